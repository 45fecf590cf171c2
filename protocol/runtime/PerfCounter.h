#pragma once
// A statistics record of durations in microseconds of ZVG::GetMicroseconds.
#include <cstdint>

namespace ZVG {

class CPerfCounter {
public:
    static constexpr uint64_t kNoMinimum = 0x7FFFFFFFFFFFFFFFull;

    // The owner serialises every call (see CNamedMutex / CNamedEvent for the shared ones).
    void Start();  // opens a measurement unless one is running
    void Stop();   // closes the running measurement, if any
    // Adds one measurement from `from` to `to` (GetMicroseconds stamps the caller took), leaving a
    // running one alone: back-to-back work can share one clock read between the end of one item
    // and the start of the next.
    void Record(uint64_t from, uint64_t to);
    void Reset() { *this = CPerfCounter(); }

    // Average without the largest and the smallest sample; 0 below three samples.
    uint64_t GetAverage() const;
    // 0 before the first sample.
    uint64_t GetMin() const { return minimum == kNoMinimum ? 0 : minimum; }
    uint64_t GetMax() const { return maximum; }
    uint64_t GetTotal() const { return total; }
    uint64_t GetLast() const { return last; }
    uint32_t GetCount() const { return count; }
    bool IsRunning() const { return start != 0; }

    uint64_t start = 0;          // 0 = no measurement running
    uint64_t previousStart = 0;
    uint64_t total = 0;
    uint32_t count = 0;
    uint64_t minimum = kNoMinimum;
    uint64_t maximum = 0;
    uint64_t last = 0;
};

} // namespace ZVG
