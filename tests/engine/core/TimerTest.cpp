// Application timers, global-timer subscriptions and the global clock, on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/EngineStatistics.h"
#include "engine/core/GlobalClock.h"
#include "engine/core/GlobalTimer.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/EngineTickDriver.h"
#include "support/FakeClock.h"

namespace {

constexpr uint32_t kMode = 3;

class RecordingTimerHandler : public ZVNS::IVESK_Timer_NotificationHandler {
public:
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override
    {
        EXPECT_EQ(core, expectedCore);
        fired.push_back(timer);
        globalTimes.push_back(globalUs);
        if (onTimer)
            onTimer(timer);
    }
    size_t Count(const CTimer* timer) const
    {
        size_t n = 0;
        for (const CTimer* t : fired)
            n += t == timer ? 1 : 0;
        return n;
    }
    CVESKCore* expectedCore = nullptr;
    std::vector<CTimer*> fired;
    std::vector<uint64_t> globalTimes;
    std::function<void(CTimer*)> onTimer;
};

class DestructionWatcher : public ZVNS::IObject_NotificationHandler {
public:
    void OnObjectDestroyed(CVESKObject*) override { ++destroyed; }
    int destroyed = 0;
};

class RecordingGlobalHandler : public ZVNS::IVESK_GlobalTimer_NotificationHandler {
public:
    void OnGlobalTimer(CVESKCore*, uint64_t globalUs, uint16_t bits) override
    {
        calls.push_back({globalUs, bits});
        if (onCall)
            onCall();
    }
    struct Call {
        uint64_t globalUs;
        uint16_t bits;
    };
    std::vector<Call> calls;
    std::function<void()> onCall;
};

// A core whose worker does not run; the test ticks it by hand on the fake clock. Its first tick
// is not gated; later ones wait for the tick delay the previous tick chose.
class TimerCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        driver = std::make_unique<ZTest::EngineTickDriver>(*core, clock);
        handler.expectedCore = core;
    }
    void TearDown() override { core->Destroy(); }

    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = nullptr;
    std::unique_ptr<ZTest::EngineTickDriver> driver;
    RecordingTimerHandler handler;
};

} // namespace

TEST_F(TimerCoreTest, ZeroPeriodTimerFiresOnEveryTickWithoutSpinning)
{
    CTimer* timer = core->CreateTimer(&handler);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->IsRunning());
    timer->Start(0, false);
    EXPECT_TRUE(timer->IsRunning());

    driver->Tick();
    EXPECT_EQ(handler.Count(timer), 1u);
    // An always-due timer must not give the worker a zero wait.
    EXPECT_EQ(core->GetTickDelay(), CVESKCore::kMinTickDelayMs);

    // A tick at the same millisecond is gated; each later millisecond ticks and fires.
    driver->Tick();
    EXPECT_EQ(handler.Count(timer), 1u);
    driver->Advance(10);
    EXPECT_EQ(handler.Count(timer), 11u);
    EXPECT_TRUE(timer->IsRunning());

    timer->Stop();
    driver->Advance(10);
    EXPECT_EQ(handler.Count(timer), 11u);
    EXPECT_TRUE(core->DeleteTimer(timer));
}

TEST_F(TimerCoreTest, TempoTimerFiresOnceOneBeatAfterItsStart)
{
    CTimer* timer = core->CreateTimer(&handler);
    ASSERT_NE(timer, nullptr);
    const uint64_t startUs = clock.Microseconds();
    ASSERT_TRUE(timer->StartTempo(120, true));
    EXPECT_EQ(timer->GetPeriodUs(), 500000u);

    driver->Advance(499);
    EXPECT_TRUE(handler.fired.empty());
    driver->Advance(1);
    ASSERT_EQ(handler.fired.size(), 1u);
    // Without a clock announcement the global time is the local clock.
    EXPECT_EQ(handler.globalTimes[0], startUs + 500000);
    EXPECT_FALSE(timer->IsRunning());
    driver->Advance(2000);
    EXPECT_EQ(handler.fired.size(), 1u);

    // Started again, it runs again: the first firing waits for the worker's next tick (40 ms
    // after the last), then every 20 ms from the firing time.
    timer->Start(20, false);
    driver->Advance(100);
    EXPECT_EQ(handler.fired.size(), 1u + 4u);
    core->DeleteTimer(timer);
}

TEST_F(TimerCoreTest, TempoZeroIsRefusedAndOtherTemposGiveOneBeat)
{
    CTimer* timer = core->CreateTimer(&handler);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->StartTempo(0, false));
    EXPECT_FALSE(timer->IsRunning());
    driver->Advance(1000);
    EXPECT_TRUE(handler.fired.empty());

    const struct {
        uint16_t tempo;
        uint64_t periodUs;
    } cases[] = {{1, 60000000}, {60, 1000000}, {7, 8571428}, {65535, 915}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempo);
        EXPECT_TRUE(timer->StartTempo(c.tempo, false));
        EXPECT_EQ(timer->GetPeriodUs(), c.periodUs);
    }
    core->DeleteTimer(timer);
}

TEST_F(TimerCoreTest, TickDelayFollowsTheEarliestTimerUpToTheCap)
{
    CTimer* slow = core->CreateTimer(&handler);
    CTimer* fast = core->CreateTimer(&handler);
    slow->Start(1000, false);
    fast->Start(15, false);
    driver->Tick(); // nothing due yet, but the start asked for a full pass
    EXPECT_EQ(core->GetTickDelay(), 15u);
    fast->Stop();
    driver->Advance(15);
    EXPECT_EQ(core->GetTickDelay(), CVESKCore::kMaxTickDelayMs);
    core->DeleteTimer(slow);
    core->DeleteTimer(fast);
}

TEST_F(TimerCoreTest, HandlerThatDeletesTimersDoesNotBreakThePass)
{
    CTimer* first = core->CreateTimer(&handler);
    CTimer* second = core->CreateTimer(&handler);
    CTimer* third = core->CreateTimer(&handler);
    ASSERT_TRUE(first && second && third);
    DestructionWatcher firstWatch, thirdWatch;
    first->AddWatcher(&firstWatch);
    third->AddWatcher(&thirdWatch);

    handler.onTimer = [&](CTimer* timer) {
        if (timer != first)
            return;
        // The first deletes itself and the third; it lives until its handler has returned.
        EXPECT_TRUE(core->DeleteTimer(first));
        EXPECT_TRUE(core->DeleteTimer(third));
        EXPECT_FALSE(core->DeleteTimer(first));
        EXPECT_EQ(firstWatch.destroyed, 0);
    };
    first->Start(0, false);
    second->Start(0, false);
    third->Start(0, false);
    driver->Advance(1);

    ASSERT_EQ(handler.fired.size(), 2u);
    EXPECT_EQ(handler.fired[0], first);
    EXPECT_EQ(handler.fired[1], second);
    EXPECT_EQ(firstWatch.destroyed, 1);
    EXPECT_EQ(thirdWatch.destroyed, 1);

    handler.onTimer = nullptr;
    driver->Advance(1);
    ASSERT_EQ(handler.fired.size(), 3u);
    EXPECT_EQ(handler.fired[2], second);
    core->DeleteTimer(second);
}

TEST_F(TimerCoreTest, DeleteTimerRefusesWhatIsNotALiveTimer)
{
    EXPECT_FALSE(core->DeleteTimer(nullptr));
    CTimer* timer = core->CreateTimer(&handler);
    ASSERT_NE(timer, nullptr);
    const uint32_t handle = timer->GetHandle();
    EXPECT_NE(core->GetTrashCan().Lookup(handle), nullptr);
    timer->Release(); // the lookup's reference

    // Another engine object of the core is not a timer.
    auto* other = new CVESKObject(CVESKObject::kOrderOther, 3, core);
    EXPECT_FALSE(core->DeleteTimer(other));
    other->Release();

    EXPECT_TRUE(core->DeleteTimer(timer));
    EXPECT_EQ(core->GetTrashCan().Lookup(handle), nullptr);
}

// The trash can's sweep at stop destroys timers whatever their count; the timers must leave the
// collection then, so that later passes and the release at Destroy touch nothing freed.
TEST_F(TimerCoreTest, TimersSweptByTheTrashCanLeaveTheCollection)
{
    CTimer* held = core->CreateTimer(&handler);
    CTimer* plain = core->CreateTimer(&handler);
    ASSERT_TRUE(held && plain);
    held->AddRef(); // an application's own hold
    held->Start(0, false);
    plain->Start(0, false);
    driver->Advance(1);
    EXPECT_EQ(handler.fired.size(), 2u);

    core->GetTrashCan().DeleteAll();
    driver->Advance(5);
    EXPECT_EQ(handler.fired.size(), 2u);
    // TearDown's Destroy releases the (now empty) collection again.
}

TEST_F(TimerCoreTest, GlobalTimerHandlerWithWholeSecondMaskIsCalledOncePerSecond)
{
    // The fake clock starts on a 20-second boundary of the local (= global) time.
    RecordingGlobalHandler seconds;
    core->AddGlobalTimerHandler(CGlobalTimer::kBitWholeSecondBegan, &seconds);
    driver->Advance(5500);
    ASSERT_EQ(seconds.calls.size(), 5u);
    for (const auto& call : seconds.calls)
        EXPECT_EQ(call.bits, CGlobalTimer::kBitWholeSecondBegan);
    for (size_t i = 0; i < seconds.calls.size(); ++i) {
        // Reported at most one pass interval (the worker's 40 ms ticks) after the boundary.
        const uint64_t boundary = (uint64_t(ZTest::FakeClock::kDefaultStartMs) + 1000 * (i + 1)) * 1000;
        EXPECT_GE(seconds.calls[i].globalUs, boundary);
        EXPECT_LT(seconds.calls[i].globalUs, boundary + 200000);
    }
    core->RemoveGlobalTimerHandler(&seconds);
    driver->Advance(2000);
    EXPECT_EQ(seconds.calls.size(), 5u);
}

TEST_F(TimerCoreTest, GlobalClockOfTheCoreFollowsAnnouncements)
{
    EXPECT_EQ(core->GetGlobalClockFlag(), 1);
    const uint64_t before = core->GetGlobalClockTime();
    EXPECT_EQ(before, clock.Microseconds());

    ZVG::CZVMessage_LM_GlobalSynchronizedClock announcement;
    announcement.time = clock.Microseconds() + 7000000;
    announcement.flag1 = false;
    ApplyGlobalClockSample(*core, announcement);
    EXPECT_EQ(core->GetGlobalClockFlag(), 0);
    EXPECT_EQ(core->GetGlobalClockTime(), clock.Microseconds() + 7000000);

    // Timers hear the global time.
    CTimer* timer = core->CreateTimer(&handler);
    timer->Start(0, true);
    driver->Advance(1);
    ASSERT_EQ(handler.globalTimes.size(), 1u);
    EXPECT_EQ(handler.globalTimes[0], clock.Microseconds() + 7000000);
    core->DeleteTimer(timer);
}

// ---- global clock ------------------------------------------------------------------------------

TEST(GlobalClockTest, OwnClockAnnouncementsFollowTheLatestSample)
{
    CGlobalClock c;
    c.ApplySample(10000, 0, true, false, 1000);
    EXPECT_EQ(c.GetAverageOffset(), 9000);
    c.ApplySample(12000, 0, true, false, 2000);
    EXPECT_EQ(c.GetAverageOffset(), 10000);
    EXPECT_EQ(c.GetFlag(), 1);
}

TEST(GlobalClockTest, RelayedAnnouncementsAverageTheLast32Samples)
{
    CGlobalClock c;
    // The first sample restarts (the flag starts at 1) and then relaying keeps the history.
    c.ApplySample(1100, 5, false, false, 1000);
    c.ApplySample(2200, 6, false, false, 2000);
    EXPECT_EQ(c.GetAverageOffset(), 150);
    EXPECT_EQ(c.GetValue(), 6u);
    EXPECT_EQ(c.GetFlag(), 0);
    for (int i = 2; i < 32; ++i)
        c.ApplySample(uint64_t(1000 * i + 100), 0, false, false, uint64_t(1000 * i));
    // 100, 200 and thirty times 100.
    EXPECT_EQ(c.GetAverageOffset(), (31 * 100 + 200) / 32);
    // The 33rd replaces the first: 200, thirty times 100, and 3300.
    c.ApplySample(40000 + 3300, 0, false, false, 40000);
    EXPECT_EQ(c.GetAverageOffset(), (200 + 30 * 100 + 3300) / 32);

    // A negative offset averages with the sign (arithmetic shift once full).
    for (int i = 0; i < 32; ++i)
        c.ApplySample(50000, 0, false, false, uint64_t(50000 + 33 + i % 2));
    EXPECT_EQ(c.GetAverageOffset(), -34);

    // flag2 restarts even while relaying.
    c.ApplySample(70500, 0, false, true, 70000);
    EXPECT_EQ(c.GetAverageOffset(), 500);
}

TEST(GlobalClockTest, GlobalTimeNeverRunsBackwards)
{
    CGlobalClock c;
    c.ApplySample(1000000 + 50000, 0, false, false, 1000000);
    const uint64_t first = c.Read(1000000);
    EXPECT_EQ(first, 1050000u);

    // A restarting announcement with a clock far behind: the time waits instead of going back.
    c.ApplySample(1000000, 0, true, true, 1000000);
    EXPECT_EQ(c.GetAverageOffset(), 0);
    EXPECT_EQ(c.Read(1000000), first);
    EXPECT_EQ(c.Read(1040000), first);
    EXPECT_EQ(c.Read(1060000), 1060000u);

    // A relayed sample that lowers the average: the same.
    CGlobalClock r;
    r.ApplySample(2000000, 0, false, false, 1000000);
    r.ApplySample(2000000, 0, false, false, 2000000); // average 500000
    EXPECT_EQ(r.Read(2000000), 2500000u);
    EXPECT_GE(r.Read(2000001), 2500000u);
}

TEST(GlobalClockTest, AbsurdAnnouncementsAreClampedNotOverflowed)
{
    CGlobalClock c;
    for (int i = 0; i < 40; ++i)
        c.ApplySample(UINT64_MAX, 0, false, false, 0);
    EXPECT_EQ(c.GetAverageOffset(), -1); // UINT64_MAX - 0 is -1 as a signed difference
    CGlobalClock far;
    for (int i = 0; i < 40; ++i)
        far.ApplySample(uint64_t(INT64_MAX), 0, false, false, 0);
    EXPECT_EQ(far.GetAverageOffset(), CGlobalClock::kMaxOffsetUs);
    CGlobalClock behind;
    for (int i = 0; i < 40; ++i)
        behind.ApplySample(0, 0, false, false, uint64_t(INT64_MAX));
    EXPECT_EQ(behind.GetAverageOffset(), -CGlobalClock::kMaxOffsetUs);
    // An offset further back than the local origin reads as 0, not as a wrapped huge time.
    EXPECT_EQ(behind.Read(1000), 0u);
}

// ---- global timer ----------------------------------------------------------------------------

namespace {

// Passes spaced further apart than the minimum interval.
struct GlobalTimerRig {
    static constexpr uint32_t kStepMs = 125;
    CEngineStatistics statistics{nullptr};
    CGlobalTimer timer{nullptr, &statistics};
    uint32_t nowMs = 1000000;
    uint16_t Pass(uint64_t globalUs)
    {
        nowMs += kStepMs;
        return timer.Process(nowMs, globalUs);
    }
};

} // namespace

TEST(GlobalTimerTest, BoundaryBitsFollowThePositionInTheCycle)
{
    const struct {
        uint64_t p;
        uint16_t bits;
    } cases[] = {
        {0, 0x00},        {250000, 0x00},   {250001, 0x01},   {500000, 0x01},   {500001, 0x02},
        {750001, 0x03},   {1000000, 0x03},  {1000001, 0x04},  {1750001, 0x07},  {2000000, 0x00},
        {5000000, 0x03},  {5000001, 0x0C},  {10000001, 0x10}, {15000001, 0x1C}, {19999999, 0x1F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        GlobalTimerRig rig;
        // The first pass reports every set bit and the initial 0x4000.
        const uint16_t changed = rig.Pass(c.p);
        EXPECT_EQ(rig.timer.GetBits(), c.bits);
        uint16_t expected = uint16_t(CGlobalTimer::kInitialBits ^ c.bits);
        if (c.bits & CGlobalTimer::kBitHalfSecond)
            expected |= CGlobalTimer::kBitHalfSecondBegan;
        EXPECT_EQ(changed, expected);
    }
}

TEST(GlobalTimerTest, GlobalTimeOutsideTheCycleStartsANewOne)
{
    GlobalTimerRig rig;
    rig.Pass(1000);
    EXPECT_EQ(rig.timer.GetCycleStart(), 0u);
    rig.Pass(25000001); // 25 s after the cycle start: p = 5 000 001
    EXPECT_EQ(rig.timer.GetCycleStart(), 20000000u);
    EXPECT_EQ(rig.timer.GetBits(), 0x0C);
    // A global time before the cycle start (the clock was set back) also starts anew.
    rig.Pass(3000001);
    EXPECT_EQ(rig.timer.GetCycleStart(), 0u);
    EXPECT_EQ(rig.timer.GetBits(), 0x04);
}

TEST(GlobalTimerTest, PassesCloserThan125MsDoNothing)
{
    CEngineStatistics statistics(nullptr);
    CGlobalTimer timer(nullptr, &statistics);
    RecordingGlobalHandler all;
    timer.AddHandler(0xFFFF, &all);
    EXPECT_NE(timer.Process(1000000, 0), 0);
    EXPECT_EQ(timer.Process(1000124, 300000), 0);
    EXPECT_EQ(all.calls.size(), 1u);
    EXPECT_EQ(statistics.globalTimer.GetCount(), 1u);
    EXPECT_EQ(timer.Process(1000125, 300000), CGlobalTimer::kBitQuarterSecond);
    EXPECT_EQ(all.calls.size(), 2u);
    EXPECT_EQ(statistics.globalTimer.GetCount(), 2u);
    EXPECT_EQ(statistics.callback.GetCount(), 2u);
}

TEST(GlobalTimerTest, MasksSelectTheReportedBoundaries)
{
    GlobalTimerRig rig;
    RecordingGlobalHandler second, half, quarter;
    rig.timer.AddHandler(CGlobalTimer::kBitWholeSecondBegan, &second);
    rig.timer.AddHandler(CGlobalTimer::kBitHalfSecondBegan, &half);
    rig.timer.AddHandler(CGlobalTimer::kBitQuarterSecond | CGlobalTimer::kBitSecond, &quarter);
    // Ten seconds of passes every 125 ms, from 100 ms into the cycle.
    for (uint64_t g = 100000; g <= 10100000; g += 125000)
        rig.Pass(g);

    // Whole seconds began at 1 s .. 10 s.
    ASSERT_EQ(second.calls.size(), 10u);
    for (const auto& call : second.calls)
        EXPECT_EQ(call.bits, CGlobalTimer::kBitWholeSecondBegan);
    // Half seconds began at 0.5 s .. 9.5 s, after the first pass's initial report.
    ASSERT_EQ(half.calls.size(), 11u);
    for (const auto& call : half.calls)
        EXPECT_EQ(call.bits, CGlobalTimer::kBitHalfSecondBegan);
    // Only the asked bits reach a handler, and every call carries at least one.
    for (const auto& call : quarter.calls) {
        EXPECT_NE(call.bits, 0);
        EXPECT_EQ(call.bits & ~(CGlobalTimer::kBitQuarterSecond | CGlobalTimer::kBitSecond), 0);
    }
    EXPECT_FALSE(quarter.calls.empty());
}

TEST(GlobalTimerTest, HandlersMayChangeTheListDuringAPass)
{
    GlobalTimerRig rig;
    RecordingGlobalHandler a, b, c, added;
    rig.timer.AddHandler(0xFFFF, &a);
    rig.timer.AddHandler(0xFFFF, &b);
    rig.timer.AddHandler(0xFFFF, &c);
    a.onCall = [&] {
        rig.timer.RemoveHandler(&a);
        rig.timer.RemoveHandler(&b);
        rig.timer.AddHandler(0xFFFF, &added);
    };
    rig.Pass(0);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_TRUE(b.calls.empty());
    EXPECT_EQ(c.calls.size(), 1u);
    EXPECT_TRUE(added.calls.empty()); // from the next pass on
    EXPECT_EQ(rig.timer.GetCount(), 2u);

    rig.Pass(300000);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(added.calls.size(), 1u);

    // Adding an existing handler replaces its mask.
    rig.timer.AddHandler(CGlobalTimer::kBitSecond, &c);
    EXPECT_EQ(rig.timer.GetCount(), 2u);
    rig.Pass(600000);
    EXPECT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(added.calls.size(), 2u);

    // Removing every handler from inside a pass.
    added.onCall = [&] { rig.timer.RemoveAll(); };
    rig.Pass(1100000);
    EXPECT_EQ(rig.timer.GetCount(), 0u);
    rig.Pass(1600000);
    EXPECT_EQ(added.calls.size(), 3u);
}

// ---- timer collection on its own ---------------------------------------------------------------

TEST(TimerCollectionTest, PassAnswersTheWaitToTheNextDeadlineAndNeverZero)
{
    ZTest::FakeClock clock;
    ZVG::CTrashCan trash;
    CTimerCollection timers(nullptr, nullptr);
    RecordingTimerHandler handler;
    const uint64_t t0 = clock.Microseconds();

    // Nothing listed: the idle pass.
    EXPECT_EQ(timers.Process(t0, t0), 100u);
    // Before the next due time nothing runs; the answer rounds up to whole milliseconds.
    EXPECT_EQ(timers.Process(t0 + 99500, t0), 1u);

    CTimer* later = timers.Create(&handler, trash);
    CTimer* zero = timers.Create(&handler, trash);
    ASSERT_TRUE(later && zero);
    EXPECT_EQ(timers.GetCount(), 2u);
    later->Start(7, false);
    EXPECT_EQ(timers.Process(t0 + 500, t0), 7u);
    // An overdue deadline and a zero period both answer the floor, not 0.
    zero->Start(0, false);
    EXPECT_EQ(timers.Process(t0, t0), CTimerCollection::kMinDelayMs);
    EXPECT_EQ(timers.Process(t0 + 20000, t0), CTimerCollection::kMinDelayMs);
    EXPECT_EQ(handler.Count(later), 1u);
    EXPECT_EQ(handler.Count(zero), 2u);

    EXPECT_TRUE(timers.Delete(zero));
    EXPECT_EQ(timers.GetCount(), 1u);
    // The later timer fired at t0 + 20 ms: next due 7 ms after that.
    EXPECT_EQ(timers.Process(t0 + 20000, t0), 7u);
    timers.DeleteAll();
    EXPECT_EQ(timers.GetCount(), 0u);
    EXPECT_EQ(trash.GetCount(), 0u);
}

// ---- on the running worker -----------------------------------------------------------------------

namespace {

class CountingTimerHandler : public ZVNS::IVESK_Timer_NotificationHandler {
public:
    void OnTimer(CVESKCore* core, CTimer*, uint64_t) override
    {
        onWorker = core->IsWorkerThread();
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> onWorker{false};
};

} // namespace

// Real time: a timer started from an application thread wakes the worker, which fires it.
TEST(TimerWorkerTest, TimerStartedFromAnotherThreadFiresOnTheWorker)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    ASSERT_TRUE(core->Start());
    CountingTimerHandler handler;
    CTimer* timer = core->CreateTimer(&handler);
    ASSERT_NE(timer, nullptr);
    timer->Start(5, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (handler.calls.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handler.calls.load(), 1);
    EXPECT_TRUE(handler.onWorker.load());
    EXPECT_FALSE(timer->IsRunning());
    core->Destroy();
}
