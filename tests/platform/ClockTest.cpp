/*
 * Tests the monotonic clock against fake time sources that read atomics, so each test sets the
 * high-resolution flag, the nanosecond counter and the millisecond tick itself. The clock is built
 * from the three source functions and turns whichever source it chose into microseconds and
 * milliseconds. The tests also cover probing the flag again, the real sources, and replacing the
 * process clock through SetClock.
 */
#include "platform/base/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace {

// Sources a test controls completely.
std::atomic<bool> g_highResolution{true};
// Shared by every test here and never reset, so each test sets the values it relies on before
// building its clock.
std::atomic<uint64_t> g_nanoseconds{0};
std::atomic<uint64_t> g_tickMs{0};

bool FakeQuery() { return g_highResolution.load(); }
uint64_t FakeNanoseconds() { return g_nanoseconds.load(); }
uint64_t FakeTickMs() { return g_tickMs.load(); }

// The order is query, nanoseconds, tick milliseconds, the same three fields the real Sources
// exposes below.
ZPlatform::CMonotonicClock::Sources FakeSources()
{
    return {&FakeQuery, &FakeNanoseconds, &FakeTickMs};
}

TEST(MonotonicClock, HighResolutionDividesNanosecondsWithoutOverflow)
{
    g_highResolution = true;
    struct Case {
        uint64_t ns;
        uint64_t us;
        uint64_t ms;
    };
    // The last two would overflow a counter x 1000000 / frequency product at a 1 GHz counter.
    const Case cases[] = {
        {0, 0, 0},
        {999, 0, 0},
        {1'234'567'890ull, 1'234'567ull, 1'234ull},
        {3'600'000'000'000'000ull, 3'600'000'000'000ull, 3'600'000'000ull},  // 1000 hours
        {0xFFFF'FFFF'FFFF'FFFFull, 0xFFFF'FFFF'FFFF'FFFFull / 1000, 0xFFFF'FFFF'FFFF'FFFFull / 1000000},
    };
    ZPlatform::CMonotonicClock clock(FakeSources());
    ASSERT_TRUE(clock.HasHighResolution());
    for (const Case& c : cases) {
        g_nanoseconds = c.ns;
        // The division truncates: 1'234'567'890 ns gives 1'234'567 us and 1'234 ms.
        EXPECT_EQ(clock.Microseconds(), c.us) << c.ns;
        EXPECT_EQ(clock.Milliseconds(), c.ms) << c.ns;
    }
}

TEST(MonotonicClock, FallbackTickCountGrowsPast32Bits)
{
    g_highResolution = false;
    g_nanoseconds = 123;  // must not be read
    ZPlatform::CMonotonicClock clock(FakeSources());
    ASSERT_FALSE(clock.HasHighResolution());
    g_tickMs = 4'294'967ull;  // 4294967000 us: just below 2^32
    EXPECT_EQ(clock.Microseconds(), 4'294'967'000ull);
    // 5'000'000 ms is 5'000'000'000 us, past 2^32, so a 32-bit product would have wrapped.
    g_tickMs = 5'000'000ull;
    EXPECT_EQ(clock.Microseconds(), 5'000'000'000ull);
    g_tickMs = 0x1'0000'0005ull;  // a tick count past 32 bits
    EXPECT_EQ(clock.Milliseconds(), 0x1'0000'0005ull);
    EXPECT_EQ(clock.Microseconds(), 0x1'0000'0005ull * 1000);
}

TEST(MonotonicClock, ProbeClearsTheFlagThenSetsItWhenTheSourceAnswers)
{
    g_highResolution = true;
    g_nanoseconds = 7'000'000;
    g_tickMs = 3;
    ZPlatform::CMonotonicClock clock(FakeSources());
    EXPECT_EQ(clock.Milliseconds(), 7u);
    g_highResolution = false;
    // Probe queries the source again and returns the new flag; with it false, Milliseconds reads
    // the tick count, 3, instead of 7'000'000 ns.
    EXPECT_FALSE(clock.Probe());
    EXPECT_EQ(clock.Milliseconds(), 3u);
    g_highResolution = true;
    EXPECT_TRUE(clock.Probe());
    EXPECT_EQ(clock.Milliseconds(), 7u);
}

TEST(MonotonicClock, RealSourcesShareOneOriginAndNeverRunBackwards)
{
    const ZPlatform::CMonotonicClock::Sources real = ZPlatform::CMonotonicClock::DefaultSources();
    ASSERT_TRUE(real.queryHighResolution());
    const uint64_t tickMs = real.readTickMilliseconds();
    const uint64_t ns = real.readNanoseconds();
    // The tick is read before the nanoseconds, so with one shared origin the later reading can
    // only be equal or ahead.
    EXPECT_GE(ns / 1000000, tickMs);
    EXPECT_LT(ns / 1000000 - tickMs, 1000u);  // generous: only a different origin would fail

    ZPlatform::CMonotonicClock& clock = ZPlatform::SystemClock();
    uint64_t previous = clock.Microseconds();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = clock.Microseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

class StubClock final : public ZPlatform::IClock {
public:
    uint64_t Microseconds() override { return 42'000; }
    uint64_t Milliseconds() override { return 42; }
};

TEST(ClockInjection, SetClockReplacesAndRestoresTheProcessClock)
{
    StubClock stub;
    EXPECT_EQ(&ZPlatform::GetClock(), &ZPlatform::SystemClock());
    // SetClock returns the override it replaces, null when there is none; passing null drops the
    // stub, and GetClock falls back to SystemClock.
    EXPECT_EQ(ZPlatform::SetClock(&stub), nullptr);
    EXPECT_EQ(ZPlatform::GetClock().Milliseconds(), 42u);
    EXPECT_EQ(ZPlatform::SetClock(nullptr), &stub);
    EXPECT_EQ(&ZPlatform::GetClock(), &ZPlatform::SystemClock());
}

} // namespace
