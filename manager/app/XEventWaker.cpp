// JUCE declares its X connection and Xlib's entry points only with the X headers asked for.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "manager/app/XEventWaker.h"

#include <fcntl.h>
#include <unistd.h>

// Sees every repaint asked anywhere in a window. It takes the place of the window's cached image,
// which the peer of a window on the desktop never draws; should the window become a child of
// another component, it is drawn whole through a snapshot. It outlives its waker harmlessly: the
// waker clears the shared pointer when it goes.
class XEventWaker::RepaintWatch : public juce::CachedComponentImage {
public:
    RepaintWatch(juce::Component& c, std::shared_ptr<XEventWaker*> w) : component(c), waker(std::move(w)) {}
    void paint(juce::Graphics& g) override
    {
        g.drawImageAt(component.createComponentSnapshot(component.getLocalBounds()), 0, 0);
    }
    bool invalidateAll() override
    {
        Kick();
        return true;
    }
    bool invalidate(const juce::Rectangle<int>&) override
    {
        Kick();
        return true;
    }
    void releaseResources() override {}

private:
    void Kick()
    {
        if (XEventWaker* w = *waker)
            w->Kick();
    }

    juce::Component& component;
    std::shared_ptr<XEventWaker*> waker;
};

void XEventWaker::SlowWindowRefresh()
{
    auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
    for (auto& d : displays.displays)
        d.verticalFrequencyHz = (double)kIdleRefreshHz;
}

XEventWaker::XEventWaker(juce::Component& w) : window(w), self(std::make_shared<XEventWaker*>(this))
{
    WatchWindows();
    // A second descriptor on the X connection: readable whenever JUCE's own is, so the waker
    // hears of input without taking it (JUCE's reader, called in the same round, reads it).
    if (::Display* display = juce::XWindowSystem::getInstance()->getDisplay()) {
        inputFd = ::fcntl(juce::X11Symbols::getInstance()->xConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
        if (inputFd >= 0)
            juce::LinuxEventLoop::registerFdCallback(inputFd, [this](int) { Kick(); });
    }
    refreshTick = std::make_unique<juce::VBlankAttachment>(&window, [this] { WakeIfQueued(); });
    Kick();
}

XEventWaker::~XEventWaker()
{
    *self = nullptr;
    stopTimer();
    refreshTick.reset();
    if (inputFd >= 0) {
        juce::LinuxEventLoop::unregisterFdCallback(inputFd);
        ::close(inputFd);
    }
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::Component& c = juce::ComponentPeer::getPeer(i)->getComponent();
        if (dynamic_cast<RepaintWatch*>(c.getCachedComponentImage()))
            c.setCachedComponentImage(nullptr);
    }
}

void XEventWaker::WatchWindows()
{
    // Every window of the program: the main one (whose own cached image its peer never draws), the
    // dialogs, menus and tips as they come.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::Component& c = juce::ComponentPeer::getPeer(i)->getComponent();
        if (&c == &window ? !dynamic_cast<RepaintWatch*>(c.getCachedComponentImage())
                          : c.getCachedComponentImage() == nullptr)
            c.setCachedComponentImage(new RepaintWatch(c, self));
    }
}

void XEventWaker::Kick()
{
    kicked = true;
    if (!isTimerRunning())
        startTimer(kPeriodMs);
}

void XEventWaker::Flush()
{
    kicked = false;
    WatchWindows();
    int inFlight = 0;
    auto* xws = juce::XWindowSystem::getInstance();
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::ComponentPeer* peer = juce::ComponentPeer::getPeer(i);
        const auto handle = (::Window)(juce::pointer_sized_uint)peer->getNativeHandle();
        xws->processPendingPaintsForWindow(handle);
        peer->performAnyPendingRepaintsNow();
        inFlight += xws->getNumPaintsPendingForWindow(handle);
    }
    WakeIfQueued();
    // A repaint asked while drawing, or a drawing the server has not yet confirmed (its
    // repaints wait for it), needs another period; a confirmation that never comes is left to
    // JUCE's own (slowed) refresh.
    inFlightPeriods = inFlight > 0 ? inFlightPeriods + 1 : 0;
    if (!kicked && (inFlight == 0 || inFlightPeriods > kMaxInFlightPeriods)) {
        inFlightPeriods = 0;
        stopTimer();
    }
}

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
