#include "protocol/runtime/NamedEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/Clock.h"
#include "support/FakeClock.h"

namespace {

uint64_t RealMs() { return ZPlatform::SystemClock().Milliseconds(); }

TEST(NamedEvent, ASetWhileNobodyWaitsIsKeptForTheNextWaitAndResetsAutomatically)
{
    ZVG::CNamedEvent event("VESKEvent");
    EXPECT_STREQ(event.GetName(), "VESKEvent");
    EXPECT_FALSE(event.Wait(0));  // created non-signalled
    event.Set();
    event.Set();                  // two sets before a wait collapse into one
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(NamedEvent, WaitTimesOutAfterItsPeriodAndWakesAtOnceOnSet)
{
    ZVG::CNamedEvent event("Evt");
    const uint64_t before = RealMs();
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(RealMs() - before, 30u);

    std::atomic<bool> woke{false};
    std::atomic<bool> waiting{false};
    uint64_t wokeAfter = 0;
    std::thread waiter([&] {
        const uint64_t start = RealMs();
        waiting = true;
        woke = event.Wait(20000);
        wokeAfter = RealMs() - start;
    });
    while (!waiting.load())
        std::this_thread::yield();
    event.Set();
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_LT(wokeAfter, 10000u);  // far below the 20 s limit, even on a loaded machine
}

// A producer that sets the event while its consumer is busy handling the previous wake must not
// lose the wake-up: the consumer waits without a period and must still see every item.
TEST(NamedEvent, NoWakeUpIsLostWhileTheWaiterIsBusy)
{
    ZVG::CNamedEvent event("Evt");
    constexpr int kItems = 2000;
    std::atomic<int> produced{0};
    std::atomic<int> consumed{0};
    std::atomic<bool> timedOut{false};
    std::thread consumer([&] {
        while (consumed.load() < kItems) {
            if (!event.Wait(10000)) {
                timedOut = true;
                return;
            }
            consumed.store(produced.load());
        }
    });
    for (int i = 0; i < kItems; ++i) {
        produced.fetch_add(1);
        event.Set();
        if (i % 64 == 0)
            std::this_thread::yield();
    }
    consumer.join();
    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(consumed.load(), kItems);
}

// A Set is taken by one sleeper only; the other sleeps on until the next Set.
TEST(NamedEvent, EachSetWakesOneOfTwoSleepers)
{
    ZVG::CNamedEvent event("Evt");
    std::atomic<int> woken{0};
    const auto sleeper = [&] {
        if (event.Wait(60000))
            woken.fetch_add(1);
    };
    std::thread a(sleeper), b(sleeper);
    event.Set();
    const uint64_t start = RealMs();
    while (woken.load() == 0 && RealMs() - start < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken.load(), 1);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    // Had the first Set woken both, the second would still be pending here.
    EXPECT_FALSE(event.Wait(0));
}

TEST(NamedEvent, MeasuresTheReactionTimeFromTheFirstSetOnTheInjectedClock)
{
    ZTest::FakeClock clock;
    ZVG::CNamedEvent event("ZUZCoreEvt");
    event.Set();
    clock.AdvanceMs(10);
    event.Set();  // the measurement opened by the first Set keeps running
    clock.AdvanceMs(20);
    ASSERT_TRUE(event.Wait(0));
    event.StopMeasurement();
    ZVG::CPerfCounter stats = event.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 1u);
    EXPECT_EQ(stats.GetLast(), 30'000u);

    event.StopMeasurement();  // nothing running: no sample
    EXPECT_EQ(event.GetStatistics().GetCount(), 1u);
    event.ResetStatistics();
    EXPECT_EQ(event.GetStatistics().GetCount(), 0u);
}

} // namespace
