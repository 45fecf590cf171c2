/*
 * Forwards the protocol clock functions to the platform: time reads go to the injectable clock,
 * counter checks to the system clock.
 */
#include "protocol/runtime/Clock.h"

#include "platform/base/Clock.h"

namespace ZVG {

uint64_t GetMicroseconds() { return ZPlatform::GetClock().Microseconds(); }

uint64_t GetMilliseconds() { return ZPlatform::GetClock().Milliseconds(); }

bool InitPerformanceCounter() { return ZPlatform::SystemClock().Probe(); }

bool HasPerformanceCounter() { return ZPlatform::SystemClock().HasHighResolution(); }

} // namespace ZVG
