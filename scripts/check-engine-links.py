#!/usr/bin/env python3
"""Fails on a symbol that an engine floor's objects use and only a floor above it defines.

The build runs it over the object files of each engine sub-folder, given lowest first as in
scripts/layering.txt ("--floor core <objects> --floor messages <objects> ..."). An include that runs
up a floor is caught by check-layering.py; this catches the link side: a call into a floor above,
which would need that floor in the link of the one below.

The uses still to be turned round are listed in scripts/layering-engine-upward-links.txt
("<floor> -> <floor above>: <symbol>", symbols demangled, one a line); the check passes them and
fails on any other. A listed use that does not occur is reported, not failed: the builds differ
(the sanitizers' type checks use the classes' type information, optimisation inlines calls away),
so a line goes once no build uses it, and the list only shrinks. ("--list" prints every upward use
of the build in that form.)
"""
import argparse
import os
import subprocess
import sys

LIST_FILE = os.path.join("scripts", "layering-engine-upward-links.txt")


class FloorsAction(argparse.Action):
    """--floor <name> <object>...: appends (name, objects) in the order given."""

    def __call__(self, parser, namespace, values, option_string=None):
        floors = getattr(namespace, self.dest) or []
        floors.append((values[0], values[1:]))
        setattr(namespace, self.dest, floors)


def symbols(objects):
    """The (defined, used) global symbols of the objects, demangled."""
    defined, used = set(), set()
    if not objects:
        return defined, used
    out = subprocess.run(["nm", "-C", *objects], check=True, capture_output=True, text=True).stdout
    headers = {f"{o}:" for o in objects}
    for line in out.splitlines():
        if not line.strip() or line in headers:
            continue
        if line.lstrip().startswith("U "):
            used.add(line.lstrip()[2:])
            continue
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] and (parts[1].isupper() or parts[1] == "u"):
            defined.add(parts[2])
    return defined, used


def read_list(path):
    known = {}
    if not os.path.exists(path):
        return known
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.strip() and not line.startswith("#"):
                known[line] = number
    return known


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--floor", nargs="+", action=FloorsAction, dest="floors", required=True,
                        metavar="NAME OBJECT", help="a floor's name and its object files, lowest floor first")
    parser.add_argument("--list", action="store_true", help="print every upward use and pass")
    args = parser.parse_args()

    floors = [(name, symbols(objects)) for name, objects in args.floors]
    uses = []
    for index, (name, (defined, used)) in enumerate(floors):
        wanted = used - defined
        for above, (above_defined, _) in floors[index + 1:]:
            for symbol in sorted(wanted & above_defined):
                uses.append(f"{name} -> {above}: {symbol}")
    if args.list:
        print("\n".join(uses))
        return 0

    list_path = os.path.join(args.root, LIST_FILE)
    known = read_list(list_path)
    new = [use for use in uses if use not in known]
    gone = sorted((number, line) for line, number in known.items() if line not in set(uses))
    for number, line in gone:
        print(f"{LIST_FILE}:{number}: not used in this build (remove the line once no build uses it): {line}")
    if new:
        print("\n".join(f"upward use: {use}" for use in new))
        print(f"engine links: {len(new)} symbol(s) used from a floor above ({LIST_FILE} lists the known ones)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
