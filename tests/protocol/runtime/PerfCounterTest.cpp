/*
 * Checks a timing counter that takes samples from Start/Stop pairs or from Record calls. It keeps
 * the count, total, last, minimum and maximum, plus an average that drops one minimum and one
 * maximum. The fake clock drives the microsecond time the counter reads, so each sample lasts
 * exactly as long as the clock was advanced between Start and Stop. The tests read results through
 * the getters and, where those cannot show it, through the counter's public fields.
 */
#include "protocol/runtime/PerfCounter.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/runtime/Clock.h"
#include "support/FakeClock.h"

namespace {

// Returns the counter by value. The shared clock keeps moving forward across calls, which does not
// matter because only differences are measured.
ZVG::CPerfCounter Measure(ZTest::FakeClock& clock, const std::vector<uint64_t>& durationsUs)
{
    ZVG::CPerfCounter counter;
    for (uint64_t d : durationsUs) {
        counter.Start();
        clock.AdvanceUs(d);
        counter.Stop();
    }
    return counter;
}

TEST(PerfCounter, AverageLeavesOutTheExtremes)
{
    ZTest::FakeClock clock;
    struct Case {
        std::vector<uint64_t> durations;
        uint64_t average, minimum, maximum, total;
    };
    // Fewer than three samples give an average of 0. Otherwise the total less the minimum and the
    // maximum is divided by the count less two: for {10, 20, 30, 1000, 0}, (1060 - 0 - 1000) / 3 =
    // 20. An empty counter reports a minimum of 0.
    const Case cases[] = {
        {{}, 0, 0, 0, 0},
        {{40}, 0, 40, 40, 40},
        {{40, 60}, 0, 40, 60, 100},          // two samples: no average yet
        {{5, 100, 7}, 7, 5, 100, 112},        // (112 - 5 - 100) / 1
        {{10, 20, 30, 1000, 0}, 20, 0, 1000, 1060},
        {{3, 3, 3}, 3, 3, 3, 9},              // equal extremes are still taken out once each
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh counter, while the clock carries on from where the
        // previous case left it.
        const ZVG::CPerfCounter counter = Measure(clock, c.durations);
        SCOPED_TRACE(testing::PrintToString(c.durations));
        EXPECT_EQ(counter.GetCount(), c.durations.size());
        EXPECT_EQ(counter.GetAverage(), c.average);
        EXPECT_EQ(counter.GetMin(), c.minimum);
        EXPECT_EQ(counter.GetMax(), c.maximum);
        EXPECT_EQ(counter.GetTotal(), c.total);
        if (!c.durations.empty()) {
            EXPECT_EQ(counter.GetLast(), c.durations.back());
        }
    }
}

TEST(PerfCounter, OnlyTheFirstStartStampsAndStopWithoutStartDoesNothing)
{
    ZTest::FakeClock clock;
    ZVG::CPerfCounter counter;
    // A fresh counter holds a sentinel minimum internally, but GetMin reports it as 0.
    EXPECT_EQ(counter.minimum, ZVG::CPerfCounter::kNoMinimum);
    EXPECT_EQ(counter.GetMin(), 0u);

    counter.Stop();
    EXPECT_EQ(counter.GetCount(), 0u);

    const uint64_t opened = ZVG::GetMicroseconds();
    counter.Start();
    clock.AdvanceUs(300);
    counter.Start();  // a second caller while one runs: the earlier stamp stays
    EXPECT_TRUE(counter.IsRunning());
    clock.AdvanceUs(200);
    counter.Stop();
    EXPECT_FALSE(counter.IsRunning());
    EXPECT_EQ(counter.GetLast(), 500u);
    // previousStart keeps the start stamp of the last finished sample.
    EXPECT_EQ(counter.previousStart, opened);
    counter.Stop();
    EXPECT_EQ(counter.GetCount(), 1u);
}

TEST(PerfCounter, RecordedLapsCountLikeMeasurementsAndLeaveARunningOneAlone)
{
    ZTest::FakeClock clock;
    ZVG::CPerfCounter counter;
    counter.Start();
    const uint64_t opened = counter.start;
    // Laps sharing their stamps: 10, 0, 30 us; a stamp set back gives 0.
    const uint64_t t0 = 1000;
    counter.Record(t0, t0 + 10);
    counter.Record(t0 + 10, t0 + 10);
    counter.Record(t0 + 10, t0 + 40);
    // The end lies before the start, so this lap counts as 0 and becomes both the minimum and the
    // last value.
    counter.Record(t0 + 40, t0 + 5);
    EXPECT_EQ(counter.GetCount(), 4u);
    EXPECT_EQ(counter.GetTotal(), 40u);
    EXPECT_EQ(counter.GetMin(), 0u);
    EXPECT_EQ(counter.GetMax(), 30u);
    EXPECT_EQ(counter.GetLast(), 0u);
    EXPECT_EQ(counter.GetAverage(), 5u); // (40 - 0 - 30) / 2
    EXPECT_EQ(counter.previousStart, t0 + 40);
    ASSERT_TRUE(counter.IsRunning());
    // Record leaves the stamp of the running measurement untouched, so the next Stop measures the
    // whole 70 us advance.
    EXPECT_EQ(counter.start, opened);

    clock.AdvanceUs(70);
    counter.Stop();
    EXPECT_EQ(counter.GetCount(), 5u);
    EXPECT_EQ(counter.GetLast(), 70u);
    EXPECT_EQ(counter.previousStart, opened);
}

TEST(PerfCounter, AClockSetBackRecordsZeroNotAWrappedDuration)
{
    ZTest::FakeClock clock;
    ZVG::CPerfCounter counter;
    counter.Start();
    // Sets the clock 10 ms before the stamp Start took. A plain unsigned subtraction would wrap to
    // a huge value; the counter records 0 instead.
    clock.SetMs(ZTest::FakeClock::kDefaultStartMs - 10);
    counter.Stop();
    EXPECT_EQ(counter.GetLast(), 0u);
    EXPECT_EQ(counter.GetMax(), 0u);
}

} // namespace
