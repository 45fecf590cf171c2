// JUCE declares its X connection and Xlib's entry points only with the X headers asked for.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "manager/app/XEventWaker.h"

XEventWaker::XEventWaker(juce::Component& w) : window(w) { startTimer(kPeriodMs); }

XEventWaker::~XEventWaker() { stopTimer(); }

int XEventWaker::QueuedEvents()
{
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (!display)
        return 0;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued(display, QueuedAlready);
}

bool XEventWaker::WakeIfQueued()
{
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::ComponentPeer* peer = window.getPeer();
    if (!display || !peer)
        return false;
    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    if (x->xEventsQueued(display, QueuedAlready) <= 0)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = (::Window)(juce::pointer_sized_uint)peer->getNativeHandle();
    event.xclient.message_type = x->xInternAtom(display, kWakeAtom, False);
    event.xclient.format = 32;
    x->xSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    x->xFlush(display);
    return true;
}
