#pragma once
// Keeps the manager's message loop quiet while nothing changes, without losing input or repaints.
//
// JUCE draws the repaints its windows ask for only from a refresh timer that every window runs at
// the display's rate (100 Hz where the server gives none), whether or not anything is to be
// drawn: a hundred wake-ups a second at rest. SlowWindowRefresh, called before the first window
// is made, turns that timer down to once a second; the waker draws instead, promptly, whenever
// there is something to draw: it watches the repaint requests of every window of the program and
// the X connection (any input), and while either is active flushes every window's
// pending repaints on a short timer of its own, which stops again one period after the last
// activity once no drawing is still in flight.
//
// It also wakes the reader for input left in Xlib's queue. JUCE reads the X server's events only
// when the connection's socket becomes readable; any Xlib call that waits for a reply or flushes
// output may move the events that arrived meanwhile into Xlib's own queue, where they stay until
// something else arrives on the socket. After each flush, and on every (slowed) refresh tick, the
// waker looks at Xlib's queue and, when events are left in it, sends the window an event of no
// meaning so that the socket wakes the reader, which takes the whole queue.
//
// GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class XEventWaker : private juce::Timer {
public:
    // The flush period while something is drawn or typed (JUCE's own refresh at 100 Hz).
    static constexpr int kPeriodMs = 10;
    // How long the flush timer waits at most for the server to confirm a drawing.
    static constexpr int kMaxInFlightPeriods = 50;
    // JUCE's refresh timer once slowed: the waker's backstop for anything drawn unseen.
    static constexpr int kIdleRefreshHz = 1;
    static constexpr const char* kWakeAtom = "ZELVOR_WAKE";

    // Sets every display's refresh rate, as JUCE's windows read it when they are made, to
    // kIdleRefreshHz. Windows made before keep their rate.
    static void SlowWindowRefresh();

    explicit XEventWaker(juce::Component& window);
    ~XEventWaker() override;
    XEventWaker(const XEventWaker&) = delete;
    XEventWaker& operator=(const XEventWaker&) = delete;

    // Sends the wake-up when Xlib holds events the reader has not taken; true when it did.
    bool WakeIfQueued();
    // Events Xlib holds that nobody has taken yet (0 without a display).
    static int QueuedEvents();

    // Something is to be drawn or input came: the flush timer runs.
    void Kick();
    bool IsPumping() const { return isTimerRunning(); }
    // One period of the flush timer: draws every window's pending repaints, wakes the reader for
    // queued input, and stops the timer when nothing happened since the last period and no
    // drawing is still in flight.
    void Flush();

private:
    class RepaintWatch;

    void timerCallback() override { Flush(); }
    // Gives every window on the desktop that has no cached image of its own a repaint watch.
    void WatchWindows();

    juce::Component& window;
    std::shared_ptr<XEventWaker*> self;
    bool kicked = false;
    int inFlightPeriods = 0;
    int inputFd = -1;
    std::unique_ptr<juce::VBlankAttachment> refreshTick;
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
