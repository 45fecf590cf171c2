#include "protocol/runtime/PerfCounter.h"

#include "protocol/runtime/Clock.h"

namespace ZVG {

void CPerfCounter::Start()
{
    if (start == 0)
        start = GetMicroseconds();
}

void CPerfCounter::Stop()
{
    if (start == 0)
        return;
    const uint64_t now = GetMicroseconds();
    // A clock set back (only a fake clock can do that) must not record a wrapped duration.
    const uint64_t duration = now >= start ? now - start : 0;
    ++count;
    total += duration;
    last = duration;
    if (duration < minimum)
        minimum = duration;
    if (duration > maximum)
        maximum = duration;
    previousStart = start;
    start = 0;
}

uint64_t CPerfCounter::GetAverage() const
{
    if (count < 3)
        return 0;
    return (total - minimum - maximum) / (count - 2);
}

} // namespace ZVG
