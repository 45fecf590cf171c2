#pragma once
// JUCE reads the X server's events only when the connection's socket becomes readable. Any Xlib
// call that waits for a reply (the pointer's position, a window property) also moves the events
// that arrived meanwhile into Xlib's own queue, where they stay until something else arrives on
// the socket: with no other traffic a click then waits, unseen, for the next event. This timer
// looks at Xlib's queue and, when events are left in it, sends the window an event of no meaning
// so that the socket wakes the reader, which takes the whole queue. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

class XEventWaker : public juce::Timer {
public:
    static constexpr int kPeriodMs = 50;
    static constexpr const char* kWakeAtom = "ZELVOR_WAKE";

    explicit XEventWaker(juce::Component& window);
    ~XEventWaker() override;

    // Sends the wake-up when Xlib holds events the reader has not taken; true when it did.
    bool WakeIfQueued();
    // Events Xlib holds that nobody has taken yet (0 without a display).
    static int QueuedEvents();

    void timerCallback() override { WakeIfQueued(); }

private:
    juce::Component& window;
};

#if JUCE_GUI_BASICS_INCLUDE_XHEADERS
// Calls f(display, Xlib's entry points, the component's window) under JUCE's X lock and returns its
// answer; false, without calling f, when there is no display or the component has no window.
template <typename F>
bool WithXWindow(juce::Component& component, F&& f)
{
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::ComponentPeer* peer = component.getPeer();
    if (!display || !peer)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return f(display, *juce::X11Symbols::getInstance(), (::Window)(juce::pointer_sized_uint)peer->getNativeHandle());
}
#endif
