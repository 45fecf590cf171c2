// The help text built into the manager.
#include <string>

#include "manager/shell/HelpProvider.h"

namespace {

// Written with LF here; the program's text ends its lines with CR LF.
constexpr const char* kHelpText = R"HELP(# Zelvor Manager help pages
# Lines starting with # are comments
# A page starts with a head line: [id_tag{|AUTO}{|ANCHOR*}]title
# AUTO: the page is offered automatically, one after the other, until the user hides it
# ANCHOR*: the bubble is anchored to the component showing the page,
#   ANCHOREDH beside it (horizontally), ANCHOREDV above or below it (vertically)
# Every following line, up to the next head line, is the body of the page
#
# ---- Automatic display pages ----
[WELCOME1_1|AUTO]Zelvor Manager V1.2
Welcome to Zelvor Manager V1.2!
Pop-ups like this one will guide you while you discover the manager.
Help is available everywhere: hover over any element to read its tooltip,
and tips appear from time to time at the bottom of the window.

The main addition of this version: the parameters of any device can now be
controlled from any physical MIDI controller connected to the network.
# ---- Pages of the current tab ----
[OVERVIEWTAB]Overview
This tab shows your whole setup: every computer and device of the network.
It is also where groups are organised. Applications without a group, and those
in the super-group, see the devices of all groups.
<How do I upgrade the firmware of my devices?>
The manager labelled "Firmware Upgrader" in the status bar detects the devices
that need a firmware upgrade and proposes it.
Accept the upgrade, or postpone it: the proposal can be recalled at any time
by clicking the blinking label in the status bar.
[CONNECTTAB]Connect
This tab lists only the equipment that can send data.
Use it to make message connections between devices and to link controls to
parameters.
[EDITTAB]Edit
This tab lists only the equipment exposing editable parameters.
<How do I drive a network target from a MIDI controller?>
1. Connect the MIDI controller to a computer of the network.
2. Switch it on in that computer's MIDI-to-network interface (and in its
network-to-MIDI interface if you want feedback).
3. Learn its knobs with the controller learning function.
4. Assign them on the Connect tab: all at once with Smart Connect, or one by one.
[SNAPSHOTTAB]Snapshot
Take a snapshot to save the state of your setup. Uncheck the elements you want
to exclude; the arrows open and close the levels of the list.
Your snapshots are listed locally: you can rename, restore or delete them.
Two restore methods exist:
- "Clean restore" resets the devices before restoring the snapshot;
- "Fill up restore" adds the snapshot's content to the current state.
[NEWSTAB]News
This tab is an information channel: news about your products and software.
# ---- Pages of the Edit tab ----
[MIDI_DEVICE|ANCHOREDV]MIDI management device
This device manages the virtual and physical MIDI ports of its machine.
[MIDI_SETTINGS|ANCHOREDV]MIDI settings
The MIDI settings of this machine, among them the number of virtual MIDI ports,
from 4 to 32.
[MIDI_BRIDGE|ANCHOREDV]MIDI port bridges
Choose which MIDI ports of this machine the network handles.
A port held by another application cannot be switched on until that
application lets it go.
[CC_LEARNING|ANCHOREDV]Creating controller for MIDI knob 
1. Activate the controller learning.
2. Move the knobs of your MIDI controller.
3. Watch the list of learnt controls fill up.
4. Close the learning.
5. Link the knobs to parameters on the Connect tab.
[VMIDI_DEVICE|ANCHOREDV]Virtual MIDI ports
Virtual MIDI ports give the MIDI applications of this computer access to the
network.
# ---- Pages of the Connect tab ----
[VMIDI_CABLE|ANCHOREDV]Virtual MIDI cables
A virtual cable connects all channels, clocks and system messages in one
operation, to one or more destinations.
[CLOCK_OUTPUT|ANCHOREDV]Clock source
Link this clock to the destinations that should follow it.
A MIDI destination listens to a single clock: the latest connection replaces
the previous one.
[CONTROLLER_OUTPUT|ANCHOREDV]Controller output
This output hosts controllers that can be assigned to remote parameters.
[MIDISYS_OUTPUT|ANCHOREDV]MIDI sys source
Links all system messages, system exclusive ones included.
Beware: when several such sources reach one destination, their messages may
conflict.
[MIDICHAN_OUTPUT|ANCHOREDV]MIDI channel source
Links the messages of one MIDI channel. When the destination's channel differs,
the messages are remapped to it.
)HELP";

// Inserts a CR before every LF and copies every other byte unchanged, so "a\nb\n" becomes
// "a\r\nb\r\n". SplitLines reads CR LF as one break, so the pages parsed from the converted text
// match those from the LF text. Text that already held CR LF would come out as CR CR LF, which
// SplitLines reads as a line end followed by an empty line, adding one empty body line per such
// break.
std::string WithCRLF(const char* text)
{
    std::string out;
    // Stops at the first NUL byte, so the literal must not contain one, or the text after it is
    // lost.
    for (const char* p = text; *p; ++p) {
        if (*p == '\n')
            out += '\r';
        // Each LF is still copied after its CR, so the result grows by exactly one byte per line.
        out += *p;
    }
    return out;
}

} // namespace

// Every default-constructed CHelpProvider parses these same bytes. The text opens with '#' lines,
// which Parse skips, and ends with a line break, which adds no empty line after the last page's
// body.
std::string_view CHelpProvider::GetBuiltInText()
{
    // A function-local static is built once, on the first call, and C++ makes its initialisation
    // thread-safe.
    static const std::string text = WithCRLF(kHelpText);
    // The view points into the static string, so it stays valid until the program ends.
    return text;
}
