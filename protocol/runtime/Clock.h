#pragma once
// The process clocks in microseconds and milliseconds. Both read the injectable clock of
// platform/base/Clock.h, so tests can run time-outs on a fake clock (tests/support/FakeClock.h).
#include <cstdint>

namespace ZVG {

// Microseconds since an arbitrary origin; only differences are used. 64 bits: never wraps.
uint64_t GetMicroseconds();

// Milliseconds on the same clock.
uint64_t GetMilliseconds();

// Re-reads whether the high-resolution source is available (each core does this at its start):
// the flag is cleared, then set when the source answers. Answers the flag.
bool InitPerformanceCounter();
bool HasPerformanceCounter();

// Fields that keep milliseconds in 32 bits wrap after 49.7 days; compare them only through these.
inline uint32_t GetMilliseconds32() { return static_cast<uint32_t>(GetMilliseconds()); }

// Milliseconds from `since` to `now`, correct across one wrap of the 32-bit value.
constexpr uint32_t ElapsedMs32(uint32_t now, uint32_t since) { return now - since; }

// True when `now` is at or after `deadline` (both within 2^31 ms of each other).
constexpr bool IsTimeReached32(uint32_t now, uint32_t deadline)
{
    return static_cast<int32_t>(now - deadline) >= 0;
}

} // namespace ZVG
