#!/usr/bin/env python3
"""Fails on any include that runs up a floor or across sibling folders against the declared order.

The order is written once, in scripts/layering.txt: for a folder, its sub-folders lowest first.
A file may include files of its own folder and of any folder that comes before its own in the
order of the folder they share; nothing after it. "." in an order stands for the files directly in
that folder, and the folder "." for the repository's top.

The engine's known upward includes, still to go, are listed in
scripts/layering-engine-upward.txt ("<file> -> <included file>", one a line); the list holds
engine/ files only, and a line whose include no longer exists fails too, so the list only shrinks.

No include cycle spans more than one folder: the order of each folder's sub-folders makes every
include across folders run down, so a cycle can only close through a listed upward include. The
script checks this too, over the include graph without the listed includes, so that the rule holds
even if the order check changes.

Usage: check-layering.py [--root DIR]   (default: the repository this script lives in)
"""
import argparse
import os
import re
import sys

ORDER_FILE = os.path.join("scripts", "layering.txt")
ENGINE_LIST_FILE = os.path.join("scripts", "layering-engine-upward.txt")
ENGINE_FOLDER = "engine"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_lines(path):
    """The file's lines without comments and blanks, with their line numbers."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                yield number, line


def read_orders(path, errors):
    orders = {}
    for number, line in read_lines(path):
        folder, sep, names = line.partition(":")
        folder = folder.strip().rstrip("/") or "."
        names = names.split()
        if not sep or not names:
            errors.append(f"{path}:{number}: expected '<folder>: <sub-folder> ...'")
            continue
        if folder in orders:
            errors.append(f"{path}:{number}: order of {folder} given twice")
        if len(set(names)) != len(names):
            errors.append(f"{path}:{number}: a name appears twice in the order of {folder}")
        orders[folder] = {name: index for index, name in enumerate(names)}
    if "." not in orders:
        errors.append(f"{path}: no order of the top folders ('.: ...')")
    return orders


def read_engine_list(path, errors):
    allowed = {}
    if not os.path.exists(path):
        return allowed
    for number, line in read_lines(path):
        source, sep, target = (part.strip() for part in line.partition("->"))
        if not sep or not source or not target:
            errors.append(f"{path}:{number}: expected '<file> -> <included file>'")
        elif not source.startswith(ENGINE_FOLDER + "/") or not target.startswith(ENGINE_FOLDER + "/"):
            errors.append(f"{path}:{number}: only includes inside {ENGINE_FOLDER}/ may be listed")
        else:
            allowed[(source, target)] = number
    return allowed


def source_files(root, top_folders):
    for top in sorted(top_folders):
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def resolve(root, source, included, top_folders):
    """The included file's path from the root; None for a file the build makes or finds elsewhere."""
    if included.split("/", 1)[0] in top_folders:
        return os.path.normpath(included).replace(os.sep, "/")
    beside = os.path.normpath(os.path.join(os.path.dirname(source), included)).replace(os.sep, "/")
    if os.path.exists(os.path.join(root, beside)):
        return beside
    return None


def check_include(source, target, orders):
    """None when the include keeps the order; otherwise why not."""
    source_dirs = source.split("/")[:-1]
    target_dirs = target.split("/")[:-1]
    if source_dirs == target_dirs:
        return None
    shared = 0
    while shared < min(len(source_dirs), len(target_dirs)) and source_dirs[shared] == target_dirs[shared]:
        shared += 1
    folder = "/".join(source_dirs[:shared]) or "."
    source_part = source_dirs[shared] if shared < len(source_dirs) else "."
    target_part = target_dirs[shared] if shared < len(target_dirs) else "."
    order = orders.get(folder)
    if order is None:
        return f"no order declared for {folder} (between {source_part} and {target_part})"
    for part in (source_part, target_part):
        if part not in order:
            return f"{part} is not in the order of {folder}"
    if order[target_part] < order[source_part]:
        return None
    return f"{target_part} comes after {source_part} in the order of {folder}"


def cross_folder_cycles(edges):
    """The strongly connected sets of files (Tarjan's, iterative) that span more than one folder."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len({os.path.dirname(m) for m in members}) > 1:
                    found.append(sorted(members))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    root = parser.parse_args().root

    errors = []
    orders = read_orders(os.path.join(root, ORDER_FILE), errors)
    engine_list = read_engine_list(os.path.join(root, ENGINE_LIST_FILE), errors)
    if errors:
        print("\n".join(errors))
        return 1
    top_folders = set(orders["."]) - {"."}
    used = set()
    checked = 0
    edges = {}
    for source in source_files(root, top_folders):
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, source, match.group(1), top_folders)
                if target is None:
                    continue
                checked += 1
                if (source, target) not in engine_list:
                    edges.setdefault(source, set()).add(target)
                reason = check_include(source, target, orders)
                if reason is None:
                    continue
                if (source, target) in engine_list:
                    used.add((source, target))
                    continue
                errors.append(f"{source}:{number}: includes {target}: {reason}")
    for (source, target), number in sorted(engine_list.items(), key=lambda item: item[1]):
        if (source, target) not in used:
            errors.append(f"{ENGINE_LIST_FILE}:{number}: {source} -> {target} is no upward include "
                          "(any more): remove the line")
    for cycle in cross_folder_cycles(edges):
        errors.append("include cycle across folders: " + " ".join(cycle))
    if errors:
        print("\n".join(errors))
        print(f"layering: {len(errors)} problem(s) in {checked} includes")
        return 1
    print(f"layering: {checked} includes keep the order ({len(used)} known upward in {ENGINE_FOLDER}/)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
