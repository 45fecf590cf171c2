/*
 * Provides a monotonic clock that reads CLOCK_MONOTONIC in nanoseconds when its resolution is at
 * most one microsecond, and in whole milliseconds otherwise. The readers come in as Sources, so
 * other functions can be supplied. GetClock returns an IClock set with SetClock, or else the
 * shared CMonotonicClock.
 */
#include "platform/base/Clock.h"

#include <atomic>
#include <ctime>

namespace ZPlatform {

namespace {

bool ReadMonotonic(timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts) == 0; }

bool QueryMonotonicResolution()
{
    timespec res{};
    // Only resolutions of 1 to 1000 ns pass; a 1 ms resolution (tv_nsec 1000000) fails, leaving
    // the millisecond path.
    return clock_getres(CLOCK_MONOTONIC, &res) == 0 && res.tv_sec == 0 && res.tv_nsec > 0 &&
           res.tv_nsec <= 1000;
}

uint64_t ReadMonotonicNanoseconds()
{
    timespec ts{};
    if (!ReadMonotonic(&ts))
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ReadMonotonicTickMilliseconds()
{
    timespec ts{};
    if (!ReadMonotonic(&ts))
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

std::atomic<IClock*> g_injected{nullptr};

} // namespace

CMonotonicClock::Sources CMonotonicClock::DefaultSources()
{
    return Sources{&QueryMonotonicResolution, &ReadMonotonicNanoseconds, &ReadMonotonicTickMilliseconds};
}

CMonotonicClock::CMonotonicClock(const Sources& sources) : m_sources(sources) { Probe(); }

bool CMonotonicClock::Probe()
{
    bool available = false;
    // Missing source functions count as no high resolution, rather than being called through an
    // empty function.
    if (m_sources.queryHighResolution && m_sources.readNanoseconds && m_sources.queryHighResolution())
        available = true;
    m_highResolution.store(available, std::memory_order_relaxed);
    return available;
}

bool CMonotonicClock::HasHighResolution() const { return m_highResolution.load(std::memory_order_relaxed); }

// Nanoseconds divided down directly: no counter x 1000000 / frequency product that could overflow.
uint64_t CMonotonicClock::Microseconds()
{
    if (HasHighResolution())
        return m_sources.readNanoseconds() / 1000ull;
    // Millisecond steps only: 1234 ms gives 1234000 µs.
    return m_sources.readTickMilliseconds() * 1000ull;
}

uint64_t CMonotonicClock::Milliseconds()
{
    if (HasHighResolution())
        return m_sources.readNanoseconds() / 1000000ull;
    return m_sources.readTickMilliseconds();
}

CMonotonicClock& SystemClock()
{
    static CMonotonicClock clock;
    return clock;
}

IClock& GetClock()
{
    IClock* injected = g_injected.load(std::memory_order_acquire);
    return injected ? *injected : SystemClock();
}

IClock* SetClock(IClock* clock)
{
    // Returns the previous clock so a caller can restore it; passing nullptr goes back to the
    // system clock.
    return g_injected.exchange(clock, std::memory_order_acq_rel);
}

} // namespace ZPlatform
