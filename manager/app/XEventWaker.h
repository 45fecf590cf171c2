#pragma once
// Keeps the manager's message loop quiet while nothing changes, without losing input or repaints.
//
// JUCE draws the repaints its windows ask for only from a refresh timer that every window runs at
// the display's rate (100 Hz where the server gives none), whether or not anything is to be
// drawn: a hundred wake-ups a second per window at rest. SlowWindowRefresh, called before the
// first window is made, turns that timer down to once a second; the waker draws instead,
// promptly, whenever there is something to draw. It watches the repaint requests of every window
// of the program (dialogs, menus and tips too, as they come) and every event the X server sends,
// and after the message that asked for it draws every window's pending repaints and flushes the
// drawing to the server. A drawing the server has not yet confirmed holds the window's next one
// back; its confirmation is an event, which starts the next round.
//
// It also makes JUCE read input that Xlib has queued. JUCE reads the X server's events only when
// the connection's socket becomes readable; any Xlib call that waits for a reply (the pointer's
// position, the input focus, JUCE's own check for a confirmed drawing) moves the events that
// arrived meanwhile into Xlib's own queue, where they stay until something else arrives on the
// socket: a click on a dialog could wait there for good while nothing else happens. Xlib tells
// the waker of every event it takes off the connection; when one is left in Xlib's queue once
// JUCE's reader has run, the waker runs the reader itself, which takes the whole queue, on that
// same turn of the message loop, as JUCE's reader would for input come on the socket: not in a
// message of its own, which would run only after every message queued before it. Nothing
// is sent to the server for it: an event sent to wake the reader comes back through Xlib's own
// reads just as well, into the queue again, and so on for as long as the server answers faster
// than the loop turns, with the input waiting behind. No timer polls.
//
// One waker at a time. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class XEventWaker : private juce::AsyncUpdater, private juce::Timer {
public:
    // JUCE's refresh timer once slowed: the backstop for anything drawn unseen.
    static constexpr int kIdleRefreshHz = 1;
    // Where Xlib cannot tell of the events it reads: how often the queue is looked at instead.
    static constexpr int kFallbackPeriodMs = 50;

    // Sets every display's refresh rate, as JUCE's windows read it when they are made or moved,
    // to kIdleRefreshHz. Windows made before keep their rate until they move.
    static void SlowWindowRefresh();

    explicit XEventWaker(juce::Component& window);
    ~XEventWaker() override;
    XEventWaker(const XEventWaker&) = delete;
    XEventWaker& operator=(const XEventWaker&) = delete;

    // Runs JUCE's reader of the X connection when Xlib holds events it has not taken; true when it
    // did.
    bool ReadIfQueued();
    // Events Xlib holds that nobody has taken yet (0 without a display).
    static int QueuedEvents();

    // Something is to be drawn or an event came: a flush follows the current message.
    void Kick();
    bool IsFlushPending() const { return isUpdatePending(); }
    // Draws every window's pending repaints, sends the drawing to the server, and reads queued
    // input.
    void Flush();
    // Flushes run so far (for tests and measurements).
    int Flushes() const { return flushes; }
    // Xlib tells the waker of the events it reads (false: it polls instead).
    bool HearsEvents() const;

private:
    class RepaintWatch;
    class QueueHook;

    void handleAsyncUpdate() override { Flush(); }
    void timerCallback() override { Kick(); }
    // Gives every window on the desktop a repaint watch: those with no cached image of their own,
    // and the main one, whose peer never draws its cached image.
    void WatchWindows();

    juce::Component& window;
    std::shared_ptr<XEventWaker*> self;
    std::unique_ptr<QueueHook> queueHook;
    int flushes = 0;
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
