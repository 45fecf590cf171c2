/*
 * Checks the clock functions against FakeClock, which replaces their time source while it lives
 * and restores the previous source when destroyed, so nested fakes unwind like a stack. It then
 * checks the 32-bit millisecond helpers around the wrap.
 */
#include "protocol/runtime/Clock.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace {

TEST(Clock, ReadsTheInjectedClockAndFallsBackToTheSystemClock)
{
    {
        ZTest::FakeClock clock(5000);
        EXPECT_EQ(ZVG::GetMilliseconds(), 5000u);
        EXPECT_EQ(ZVG::GetMicroseconds(), 5'000'000u);
        // 5000 ms is 5,000,000 us; adding 1500 us gives 5,001,500 us, and the millisecond reading
        // truncates this to 5001.
        clock.AdvanceUs(1500);
        EXPECT_EQ(ZVG::GetMicroseconds(), 5'001'500u);
        EXPECT_EQ(ZVG::GetMilliseconds(), 5001u);
        {
            ZTest::FakeClock inner(1);  // nested: restores the outer one
            EXPECT_EQ(ZVG::GetMilliseconds(), 1u);
        }
        EXPECT_EQ(ZVG::GetMilliseconds(), 5001u);
    }
    // With both fakes gone, the readings come from the system clock.
    const uint64_t a = ZVG::GetMicroseconds();
    const uint64_t b = ZVG::GetMicroseconds();
    EXPECT_GE(b, a);
    EXPECT_NE(a, 5'001'500u);
    EXPECT_TRUE(ZVG::InitPerformanceCounter());
    EXPECT_TRUE(ZVG::HasPerformanceCounter());
}

TEST(Clock, ThirtyTwoBitMillisecondsCompareAcrossTheWrap)
{
    struct Case {
        uint32_t now;
        uint32_t since;
        uint32_t elapsed;
        bool reached;  // is `now` at or after `since` taken as a deadline
    };
    // ElapsedMs32 is now minus since, taken modulo 2^32. For 399 and 400 it wraps to 0xFFFFFFFF,
    // which IsTimeReached32 treats as not reached.
    const Case cases[] = {
        {1000, 400, 600, true},
        {400, 400, 0, true},
        {399, 400, 0xFFFFFFFFu, false},
        {0x00000010u, 0xFFFFFFF0u, 0x20u, true},   // the deadline lay just before the wrap
        {0xFFFFFFF0u, 0x00000010u, 0xFFFFFFE0u, false},  // the deadline lies just after the wrap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZVG::ElapsedMs32(c.now, c.since), c.elapsed) << c.now << " " << c.since;
        EXPECT_EQ(ZVG::IsTimeReached32(c.now, c.since), c.reached) << c.now << " " << c.since;
    }
    ZTest::FakeClock clock(0xFFFFFFFFull + 5);  // 2^32 + 4 ms
    // Only the low 32 bits remain, so 2^32 + 4 reads as 4.
    EXPECT_EQ(ZVG::GetMilliseconds32(), 4u);
}

} // namespace
