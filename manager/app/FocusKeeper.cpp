// JUCE declares its X connection and Xlib's entry points only with the X headers asked for.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "manager/app/FocusKeeper.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <vector>

#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace {

// The windowing layer reaches Xlib through a table of entry points; the keeper takes the one that
// asks for the input focus, and, while it hands reports over, the two its event reader takes
// events with.
struct Seam {
    bool installed = false;
    juce::X11Symbols::XSetInputFocus sendRequest = nullptr;
    juce::X11Symbols::XPending readerPending = nullptr;
    juce::X11Symbols::XNextEvent readerNext = nullptr;
    std::deque<XEvent> reports;
    bool delivering = false;
    int refused = 0;
};
Seam seam;

// Rounds of reports one request may lead to (a window given the focus may ask for it again, or
// another window may); what is left after them is read by the event reader in its turn.
constexpr int kMaxRounds = 4;

bool TakesNoKeys(::Window window)
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::ComponentPeer* peer = juce::ComponentPeer::getPeer(i);
        if ((::Window)(juce::pointer_sized_uint)peer->getNativeHandle() == window)
            return (peer->getStyleFlags() & juce::ComponentPeer::windowIgnoresKeyPresses) != 0;
    }
    return false;
}

Bool IsFocusReport(::Display*, XEvent* event, XPointer) { return event->type == FocusIn || event->type == FocusOut; }

void RestoreReader()
{
    if (seam.readerPending == nullptr)
        return;
    juce::X11Symbols& x = *juce::X11Symbols::getInstance();
    x.xPending = seam.readerPending;
    x.xNextEvent = seam.readerNext;
    seam.readerPending = nullptr;
    seam.readerNext = nullptr;
}

// The event reader, while reports are handed over, sees only them; once they are taken it reads
// the connection again (a modal loop run by a window's focus handler reads everything as usual).
int PendingReports(::Display*)
{
    if (!seam.reports.empty())
        return static_cast<int>(seam.reports.size());
    RestoreReader();
    return 0;
}

int NextReport(::Display* display, XEvent* event)
{
    if (seam.reports.empty()) {
        RestoreReader();
        return juce::X11Symbols::getInstance()->xNextEvent(display, event);
    }
    *event = seam.reports.front();
    seam.reports.pop_front();
    return 0;
}

// Waits for the server to carry out what was asked and hands every focus report it sent to the
// windows, through the windowing layer's own event reader, before returning.
void DeliverReports(::Display* display)
{
    juce::X11Symbols& x = *juce::X11Symbols::getInstance();
    x.xSync(display, False);
    if (seam.delivering)
        return; // a request made by a window's focus handler: the delivery under way takes its reports
    seam.delivering = true;
    const int connection = x.xConnectionNumber(display);
    for (int round = 0; round < kMaxRounds; ++round) {
        XEvent event;
        while (XCheckIfEvent(display, &event, IsFocusReport, nullptr))
            seam.reports.push_back(event);
        if (seam.reports.empty())
            break;
        seam.readerPending = x.xPending;
        seam.readerNext = x.xNextEvent;
        x.xPending = PendingReports;
        x.xNextEvent = NextReport;
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
        RestoreReader();
        if (!seam.reports.empty()) {
            // No reader took them (none is registered): they go back to the front of the queue, in order.
            for (auto it = seam.reports.rbegin(); it != seam.reports.rend(); ++it)
                XPutBackEvent(display, &*it);
            seam.reports.clear();
            break;
        }
    }
    seam.delivering = false;
}

void SetInputFocus(::Display* display, ::Window window, int revertTo, ::Time time)
{
    if (TakesNoKeys(window)) {
        ++seam.refused;
        return;
    }
    seam.sendRequest(display, window, revertTo, time);
    DeliverReports(display);
}

} // namespace

FocusKeeper::FocusKeeper()
{
    if (seam.installed)
        return;
    juce::XWindowSystem* system = juce::XWindowSystem::getInstance();
    if (system == nullptr || system->getDisplay() == nullptr)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols& x = *juce::X11Symbols::getInstance();
    seam.sendRequest = x.xSetInputFocus;
    x.xSetInputFocus = SetInputFocus;
    seam.refused = 0;
    seam.installed = true;
    active = true;
}

FocusKeeper::~FocusKeeper()
{
    if (!active)
        return;
    if (juce::X11Symbols* x = juce::X11Symbols::getInstanceWithoutCreating())
        x->xSetInputFocus = seam.sendRequest;
    seam.sendRequest = nullptr;
    seam.installed = false;
}

int FocusKeeper::RefusedRequests() const { return active ? seam.refused : 0; }
