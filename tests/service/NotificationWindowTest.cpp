// The device-change and resume watcher, driven by a scripted source on the fake clock: the real
// thread runs, but time moves only when the script says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ProgramRunner.h"
#include "service/NotificationWindow.h"
#include "service/ServiceHost.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/core/VNMCore.h"
#include "service/ZVVNMController.h"

namespace {

using ZServiceTest::WaitFor;

// Answers each wait from a list of device-change times: a change due within the wait moves the
// clock to it; otherwise the whole wait passes. After endMs the source asks the thread to end.
class ScriptedSource final : public ZPlatform::IDeviceChangeSource {
public:
    // The change times are used only from the front of the list, so they should be given in rising
    // order. The clock is shared with the detector and the target, so every reading in the test
    // uses the same fake time.
    ScriptedSource(ZTest::FakeClock& clock, std::deque<uint64_t> changesMs, uint64_t endMs)
        : m_clock(clock), m_changes(std::move(changesMs)), m_endMs(endMs)
    {
    }
    bool Open() override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Clearing the stop flag here means a stop requested before an earlier Open does not end a
        // new run.
        m_stop = false;
        ++opens;
        return openResult;
    }
    void Close() override { ++closes; }
    int Wait(uint32_t timeoutMs) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // A stop request is checked first, so it wins over any change that is still due.
        if (m_stop)
            return ZPlatform::kDeviceWaitStop;
        const uint64_t now = m_clock.Milliseconds();
        // Example: at now 1000 with a 250 ms wait, a change at 1100 sets the clock to 1100 and is
        // reported. A change at 1300 is not due yet, so the clock moves to 1250 and the wait times
        // out.
        if (!m_changes.empty() && m_changes.front() <= now + timeoutMs) {
            // A change time that has already passed leaves the clock where it is instead of moving
            // it back.
            m_clock.SetMs(std::max(now, m_changes.front()));
            m_changes.pop_front();
            return ZPlatform::kDeviceWaitChange;
        }
        // The end is checked only when no change is due within the wait, so every listed change is
        // delivered before the thread is asked to end.
        if (now >= m_endMs)
            return ZPlatform::kDeviceWaitStop;
        // The whole wait passes at once in fake time, so the test spends no real time waiting.
        m_clock.AdvanceMs(timeoutMs);
        return ZPlatform::kDeviceWaitTimeout;
    }
    void RequestStop() override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_stop = true;
    }

    bool openResult = true;
    // These counters are atomic because the watcher thread bumps them while the test thread reads
    // them.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};

private:
    ZTest::FakeClock& m_clock;
    std::mutex m_mutex;
    std::deque<uint64_t> m_changes;
    uint64_t m_endMs;
    bool m_stop = false;
};

// The gap between the boot-time and the monotonic clock, set by the test at given fake times.
std::unique_ptr<ZPlatform::CResumeDetector> GapDetector(ZTest::FakeClock& clock, uint64_t jumpAtMs, int64_t jumpMs)
{
    ZPlatform::CResumeDetector::Sources sources;
    // Monotonic time is the fake milliseconds in nanoseconds.
    sources.readMonotonicNs = [&clock] { return clock.Milliseconds() * 1000000ull; };
    sources.readBootTimeNs = [&clock, jumpAtMs, jumpMs] {
        // Boot time runs a fixed 7 s ahead of monotonic time. From jumpAtMs on, the gap grows by
        // jumpMs: for example, 5000 turns a 7 s gap into 12 s. A jumpAtMs of ~0ull is never
        // reached, so the gap never changes.
        const uint64_t base = clock.Milliseconds() * 1000000ull + 7000000000ull;
        return clock.Milliseconds() >= jumpAtMs ? uint64_t(int64_t(base) + jumpMs * 1000000) : base;
    };
    return std::make_unique<ZPlatform::CResumeDetector>(sources);
}

struct RecordedEvent {
    int event;
    uint64_t atMs;
};

class RecordingTarget final : public ISystemEventTarget {
public:
    explicit RecordingTarget(ZTest::FakeClock& clock) : m_clock(clock) {}
    // This runs on the watcher thread and stamps each event with the fake time at delivery.
    void OnSystemEvent(int event) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back({event, m_clock.Milliseconds()});
    }
    // Returns a copy taken under the lock, so the test can read it while the thread goes on.
    std::vector<RecordedEvent> Events()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<RecordedEvent> events;

private:
    ZTest::FakeClock& m_clock;
};

TEST(NotificationWindowTest, ABurstOfDeviceChangesGivesOneRescanAfterTheQuietTime)
{
    // Several phases of the burst against the 250 ms wake-ups.
    for (uint64_t offset : {0u, 1u, 137u, 249u, 250u}) {
        ZTest::FakeClock clock;
        // The burst starts offset ms after the clock's start. Ten changes 100 ms apart span first
        // to first + 900.
        const uint64_t first = clock.Milliseconds() + offset;
        std::deque<uint64_t> changes;
        for (int i = 0; i < 10; ++i)
            changes.push_back(first + 100u * i);
        const uint64_t last = changes.back();
        // The script ends 3000 ms after the last change, which leaves ample time for the quiet
        // time to pass.
        auto source = std::make_unique<ScriptedSource>(clock, changes, last + 3000);
        ScriptedSource* script = source.get();
        RecordingTarget target(clock);
        // The gap never changes, so any event recorded here can only come from the device changes.
        CNotificationWindow window(std::move(source), GapDetector(clock, ~0ull, 0));
        ASSERT_EQ(window.Start(&target), kNotificationWindowStarted);
        // This waits in real time for the script's end to stop the thread.
        ASSERT_TRUE(WaitFor([&] { return !window.IsRunning(); })) << "the script did not end the thread";
        window.Stop();

        const auto events = target.Events();
        ASSERT_EQ(events.size(), 1u) << "offset " << offset;
        EXPECT_EQ(events[0].event, kSystemEventDevicesChanged);
        // The rescan must come more than 500 ms and at most 750 ms after the last change: one 250
        // ms wake-up of slack, whatever the burst's phase.
        EXPECT_GT(events[0].atMs - last, 500u) << "offset " << offset;
        EXPECT_LE(events[0].atMs - last, 750u) << "offset " << offset;
        // The source is opened once and closed once for the whole run.
        EXPECT_EQ(script->opens.load(), 1);
        EXPECT_EQ(script->closes.load(), 1);
    }
}

TEST(NotificationWindowTest, SeparateBurstsGiveOneRescanEach)
{
    ZTest::FakeClock clock;
    const uint64_t t = clock.Milliseconds();
    // The first burst ends at t + 20 and the second at t + 2400. The long quiet between them makes
    // them two separate bursts.
    std::deque<uint64_t> changes = {t + 10, t + 20, t + 2000, t + 2400};
    RecordingTarget target(clock);
    CNotificationWindow window(std::make_unique<ScriptedSource>(clock, changes, t + 5000), GapDetector(clock, ~0ull, 0));
    ASSERT_EQ(window.Start(&target), kNotificationWindowStarted);
    ASSERT_TRUE(WaitFor([&] { return !window.IsRunning(); }));
    const auto events = target.Events();
    ASSERT_EQ(events.size(), 2u);
    // Each bound is the last change of its burst plus the same (500, 750] ms window used in the
    // first test.
    EXPECT_GT(events[0].atMs, t + 520);
    EXPECT_LE(events[0].atMs, t + 770);
    EXPECT_GT(events[1].atMs, t + 2900);
    EXPECT_LE(events[1].atMs, t + 3150);
}

TEST(NotificationWindowTest, AResumeResetsOnceAndSmallerClockChangesDoNothing)
{
    struct Case {
        int64_t jumpMs;
        size_t resets;
    };
    // A sleep of 5 s; a gap growth under the threshold; a gap that shrinks.
    const Case cases[] = {{5000, 1}, {900, 0}, {-5000, 0}};
    for (const Case& c : cases) {
        ZTest::FakeClock clock;
        const uint64_t t = clock.Milliseconds();
        RecordingTarget target(clock);
        // There are no device changes here, so any event recorded must be a resume.
        CNotificationWindow window(std::make_unique<ScriptedSource>(clock, std::deque<uint64_t>{}, t + 3000),
                                   GapDetector(clock, t + 1000, c.jumpMs));
        ASSERT_EQ(window.Start(&target), kNotificationWindowStarted);
        ASSERT_TRUE(WaitFor([&] { return !window.IsRunning(); }));
        size_t resets = 0;
        // Every recorded event must be a resume, and each one is counted.
        for (const RecordedEvent& e : target.Events()) {
            EXPECT_EQ(e.event, kSystemEventResumed);
            EXPECT_GE(e.atMs, t + 1000);
            EXPECT_LE(e.atMs, t + 1250); // noticed at the next wake-up
            ++resets;
        }
        EXPECT_EQ(resets, c.resets) << c.jumpMs;
    }
}

// Waits in real time until stopped, like the uevent listener with nothing happening.
class IdleSource final : public ZPlatform::IDeviceChangeSource {
public:
    bool Open() override
    {
        ++opens;
        return openResult;
    }
    void Close() override { ++closes; }
    int Wait(uint32_t timeoutMs) override
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        ++waits;
        // The wait lasts up to timeoutMs in real time. The predicate makes a stop requested before
        // the wait began end it at once.
        const bool stopped = m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_stop; });
        return stopped ? ZPlatform::kDeviceWaitStop : ZPlatform::kDeviceWaitTimeout;
    }
    void RequestStop() override
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stop = true;
        }
        // Waiters are notified after the lock is released, with the flag already set.
        m_changed.notify_all();
    }

    bool openResult = true;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> waits{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
};

TEST(NotificationWindowTest, StopEndsAWaitingThread)
{
    ZTest::FakeClock clock;
    RecordingTarget target(clock);
    auto source = std::make_unique<IdleSource>();
    IdleSource* idle = source.get();
    CNotificationWindow window(std::move(source), GapDetector(clock, ~0ull, 0));
    // Calling Stop before Start must return without effect.
    window.Stop(); // nothing started yet
    ASSERT_EQ(window.Start(&target), kNotificationWindowStarted);
    // The thread must be blocked inside Wait before Stop, so this shows that Stop ends a wait in
    // progress.
    ASSERT_TRUE(WaitFor([&] { return idle->waits.load() > 0; }));
    window.Stop();
    EXPECT_FALSE(window.IsRunning());
    EXPECT_EQ(idle->closes.load(), 1);
    // An idle source only times out, so no event reaches the target.
    EXPECT_TRUE(target.Events().empty());
}

TEST(NotificationWindowTest, EndsAtOnceWithoutTargetOrSource)
{
    {
        auto source = std::make_unique<IdleSource>();
        IdleSource* idle = source.get();
        // The watcher is built with a source only, without a resume detector.
        CNotificationWindow window(std::move(source));
        // Start reports success even with no target, but the thread ends without opening the
        // source.
        ASSERT_EQ(window.Start(nullptr), kNotificationWindowStarted);
        ASSERT_TRUE(WaitFor([&] { return !window.IsRunning(); }));
        EXPECT_EQ(idle->opens.load(), 0);
    }
    {
        ZTest::FakeClock clock;
        RecordingTarget target(clock);
        auto source = std::make_unique<IdleSource>();
        // A failed Open ends the thread: the failure is kept for HasOpenFailed, and Wait and Close
        // are never called.
        source->openResult = false;
        IdleSource* idle = source.get();
        CNotificationWindow window(std::move(source));
        ASSERT_EQ(window.Start(&target), kNotificationWindowStarted);
        ASSERT_TRUE(WaitFor([&] { return !window.IsRunning(); }));
        EXPECT_TRUE(window.HasOpenFailed());
        EXPECT_EQ(idle->waits.load(), 0);
        EXPECT_EQ(idle->closes.load(), 0);
    }
}

// The host hands the watcher's events to its core: a device change raises the own application's
// flag (the script ends before the application's timer could consume it), a resume makes the
// network control forget its neighbours.
TEST(NotificationWindowTest, TheHostForwardsToTheCore)
{
    ZTest::TempRoot root;
    // This writes the free port as TCPIPPort for the temporary root's service.
    const uint16_t port = ZServiceTest::UseFreePort();
    ::setenv(kDiscoveryPortVariable, "0", 0); // the node runs in this process
    ZTest::FakeClock clock;
    const uint64_t t = clock.Milliseconds();
    SServiceHostSeams seams;
    seams.createBootLoaderManager = [] { return new ZUZ::CBootLoaderManagerServer(0); };
    // The script gives one device change at t + 100, a 5 s gap jump at t + 800 and the end at t +
    // 1000.
    seams.createNotificationWindow = [&] {
        return std::make_unique<CNotificationWindow>(
            std::make_unique<ScriptedSource>(clock, std::deque<uint64_t>{t + 100}, t + 1000),
            GapDetector(clock, t + 800, 5000));
    };
    // This keeps the core made by the seam, so the test can check that the host uses that very
    // core.
    std::atomic<ZUZ::CVNMCore*> created{nullptr};
    seams.createCore = [&](uint16_t p) {
        auto* core = new ZUZ::CVNMCore(p);
        // A neighbour heard before the machine slept (the lists have no public way in).
        ZVG::CTransportAddress neighbour;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        neighbour.SetMAC(mac, 64);
        // The const_cast is the only way the test has to seed the previous list before start-up.
        auto& previous = const_cast<ZUZ::CNeighbourList&>(core->GetNetworkControl().GetPreviousList());
        EXPECT_TRUE(previous.Insert(neighbour, ZUZ::kNeighbourListLimit, -1));
        created.store(core);
        return core;
    };
    SetServiceHostSeams(seams);

    CServiceHost& host = CServiceHost::Instance();
    ASSERT_EQ(host.StartUp(port, false), kStartUpOK);
    ZUZ::CVNMCore* core = host.GetCore();
    ASSERT_EQ(core, created.load());
    ASSERT_NE(core->GetOwnApplication(), nullptr);
    // The device change at t + 100 must reach the own application's flag.
    EXPECT_TRUE(WaitFor([&] { return static_cast<CZVVNMController*>(core->GetOwnApplication())->GetDevicesChanged(); }));
    EXPECT_TRUE(WaitFor([&] {
        // The core's lock is held while reading the list, because the watcher's resume clears it
        // from another thread.
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetNetworkControl().GetPreviousList().GetCount() == 0;
    }));
    host.Shutdown();
    // Shutdown must drop the core and the global boot-loader manager.
    EXPECT_EQ(host.GetCore(), nullptr);
    EXPECT_EQ(ZUZ::g_pBootLoaderManagerServer, nullptr);
    // Resetting the seams gives later tests the default creators.
    SetServiceHostSeams(SServiceHostSeams{});
}

} // namespace
