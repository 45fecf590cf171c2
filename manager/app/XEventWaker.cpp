// JUCE declares its X connection and Xlib's entry points only with the X headers asked for.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "manager/app/XEventWaker.h"

#include <X11/Xproto.h>
#include <X11/extensions/XShm.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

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

// Hears every event Xlib takes off the connection, whoever made it read: Xlib converts each one
// from the wire through a procedure per event type, and the hook wraps those of the core events
// and of the shared-memory drawing's confirmation. It only counts on an eventfd, which wakes the
// message loop; the waker's callback, on the GUI thread, then runs the reader at once and asks for
// a flush for the drawing.
class XEventWaker::QueueHook {
public:
    using WireProc = Bool (*)(Display*, XEvent*, xEvent*);

    QueueHook(::Display* d, std::function<void()> onEvents) : display(d), callback(std::move(onEvents))
    {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            return;
        juce::LinuxEventLoop::registerFdCallback(fd, [this](int f) {
            uint64_t count = 0;
            while (::read(f, &count, sizeof count) == sizeof count) {
            }
            callback();
        });
        library = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (library)
            setWire = reinterpret_cast<SetWire>(::dlsym(library, "XESetWireToEvent"));
        if (!setWire)
            return;
        // The core events, from KeyPress (2) to MappingNotify (34); X.h's names are hidden by JUCE.
        for (int type = 2; type <= 34; ++type)
            types.push_back(type);
        auto& x = *juce::X11Symbols::getInstance();
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (x.xShmQueryVersion && x.xShmQueryVersion(display, &major, &minor, &pixmaps))
            types.push_back(x.xShmGetEventBase(display) + ShmCompletion);
        juce::XWindowSystemUtilities::ScopedXLock lock;
        activeFd.store(fd);
        for (int type : types)
            if (type > 0 && type < kTypes)
                previous[type] = setWire(display, type, &Hook);
    }

    ~QueueHook()
    {
        activeFd.store(-1);
        if (setWire) {
            juce::XWindowSystemUtilities::ScopedXLock lock;
            for (int type : types) {
                if (type <= 0 || type >= kTypes)
                    continue;
                // Another hook put on top of this one stays; this one then only hands on.
                const WireProc current = setWire(display, type, previous[type]);
                if (current != &Hook)
                    setWire(display, type, current);
            }
        }
        if (library)
            ::dlclose(library);
        if (fd >= 0) {
            juce::LinuxEventLoop::unregisterFdCallback(fd);
            ::close(fd);
        }
    }
    QueueHook(const QueueHook&) = delete;
    QueueHook& operator=(const QueueHook&) = delete;

    bool Active() const { return setWire != nullptr && fd >= 0; }

private:
    using SetWire = WireProc (*)(Display*, int, WireProc);
    static constexpr int kTypes = 128;

    // Called by Xlib, on whatever thread reads, with the display locked: only hand on and count.
    static Bool Hook(Display* d, XEvent* re, xEvent* event)
    {
        const int type = event->u.u.type & 0x7f;
        const WireProc next = previous[type];
        const Bool keep = next ? next(d, re, event) : False;
        if (const int f = activeFd.load(); f >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(f, &one, sizeof one);
        }
        return keep;
    }

    static inline WireProc previous[kTypes] = {};
    static inline std::atomic<int> activeFd{-1};

    ::Display* display;
    std::function<void()> callback;
    int fd = -1;
    void* library = nullptr;
    SetWire setWire = nullptr;
    std::vector<int> types;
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
    if (::Display* display = juce::XWindowSystem::getInstance()->getDisplay())
        queueHook = std::make_unique<QueueHook>(display, [this] {
            // Input first, on this wake of the loop: a flush asked for now would run only after
            // every message queued before it.
            ReadIfQueued();
            Kick();
        });
    // Without the hook (an Xlib that has none), the old way: look at the queue now and then.
    if (!queueHook || !queueHook->Active())
        startTimer(kFallbackPeriodMs);
    // Whatever came before the hook is looked at once.
    Kick();
}

XEventWaker::~XEventWaker()
{
    *self = nullptr;
    stopTimer();
    cancelPendingUpdate();
    queueHook.reset();
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::Component& c = juce::ComponentPeer::getPeer(i)->getComponent();
        if (dynamic_cast<RepaintWatch*>(c.getCachedComponentImage()))
            c.setCachedComponentImage(nullptr);
    }
}

void XEventWaker::WatchWindows()
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::Component& c = juce::ComponentPeer::getPeer(i)->getComponent();
        if (&c == &window ? !dynamic_cast<RepaintWatch*>(c.getCachedComponentImage())
                          : c.getCachedComponentImage() == nullptr)
            c.setCachedComponentImage(new RepaintWatch(c, self));
    }
}

void XEventWaker::Kick() { triggerAsyncUpdate(); }

void XEventWaker::Flush()
{
    ++flushes;
    // A refresh of the displays' list (a scale change) brings back the display's own rate.
    SlowWindowRefresh();
    WatchWindows();
    auto* xws = juce::XWindowSystem::getInstance();
    ::Display* display = xws->getDisplay();
    if (!display)
        return;
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::ComponentPeer* peer = juce::ComponentPeer::getPeer(i);
        const auto handle = (::Window)(juce::pointer_sized_uint)peer->getNativeHandle();
        // A drawing not yet confirmed holds the window's repaints back; its confirmation, when it
        // comes, is an event and brings the next flush.
        xws->processPendingPaintsForWindow(handle);
        peer->performAnyPendingRepaintsNow();
    }
    {
        // JUCE leaves its drawing and window requests in Xlib's buffer for the next read.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xFlush(display);
    }
    ReadIfQueued();
}

int XEventWaker::QueuedEvents()
{
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (!display)
        return 0;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued(display, QueuedAlready);
}

bool XEventWaker::ReadIfQueued()
{
    if (QueuedEvents() <= 0)
        return false;
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    const int connection = juce::X11Symbols::getInstance()->xConnectionNumber(display);
    // The reader takes the X lock itself, event by event, and hands each one on as the socket's
    // callback would.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
    return true;
}

bool XEventWaker::HearsEvents() const { return queueHook && queueHook->Active(); }
