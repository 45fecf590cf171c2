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
    return WithXWindow(window, [](::Display* display, juce::X11Symbols& x, ::Window target) {
        if (x.xEventsQueued(display, QueuedAlready) <= 0)
            return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = x.xInternAtom(display, kWakeAtom, False);
        event.xclient.format = 32;
        x.xSendEvent(display, target, False, NoEventMask, &event);
        x.xFlush(display);
        return true;
    });
}
