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
    const uint64_t from = start;
    start = 0;
    Record(from, GetMicroseconds());
}

void CPerfCounter::Record(uint64_t from, uint64_t to)
{
    // A clock set back (only a fake clock can do that) must not record a wrapped duration.
    const uint64_t duration = to >= from ? to - from : 0;
    ++count;
    total += duration;
    last = duration;
    if (duration < minimum)
        minimum = duration;
    if (duration > maximum)
        maximum = duration;
    previousStart = from;
}

uint64_t CPerfCounter::GetAverage() const
{
    if (count < 3)
        return 0;
    return (total - minimum - maximum) / (count - 2);
}

} // namespace ZVG
