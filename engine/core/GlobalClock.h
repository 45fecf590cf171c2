#pragma once
// The network's global time as one engine core sees it: the local microsecond clock plus an offset
// learnt from the network manager's clock announcements. Used with the core lock held.
#include <cstdint>

namespace ZVG {
class CZVMessage_LM_GlobalSynchronizedClock;
}

class CGlobalClock {
public:
    static constexpr uint32_t kSampleCount = 32;
    static constexpr uint32_t kSampleShift = 5; // kSampleCount == 1 << kSampleShift
    // An offset this large (about 9000 years) only comes from a broken announcement; clamping to it
    // keeps the sum of all samples inside 64 bits.
    static constexpr int64_t kMaxOffsetUs = INT64_MAX / kSampleCount;
    static constexpr uint8_t kInitialFlag = 1;

    // The global time at local time localUs: never below an earlier answer, so it jumps forwards
    // when the offset grows and waits when the offset shrinks.
    uint64_t Read(uint64_t localUs);

    // One announcement received at local time localUs. While the announcing manager uses its own
    // clock (flag1) or asks for it (flag2), every sample restarts the average; otherwise the
    // offset is the mean of the last 32 samples.
    void ApplySample(uint64_t announcedUs, uint32_t value, bool flag1, bool flag2, uint64_t localUs);
    void ApplySample(const ZVG::CZVMessage_LM_GlobalSynchronizedClock& message, uint64_t localUs);

    uint8_t GetFlag() const { return m_flag; }
    uint32_t GetValue() const { return m_value; }
    int64_t GetAverageOffset() const { return m_average; }
    uint64_t GetLastSampleTime() const { return m_lastSampleTime; }
    uint64_t GetLastReturned() const { return m_lastReturned; }

private:
    uint32_t m_value = 0;
    uint8_t m_flag = kInitialFlag;
    uint64_t m_lastReturned = 0;
    uint64_t m_lastSampleTime = 0;
    uint8_t m_index = 0;
    uint8_t m_full = 0;
    int64_t m_average = 0;
    int64_t m_sum = 0;
    int64_t m_samples[kSampleCount] = {};
};

class CVESKCore;

// The core's handling of a clock announcement from its network manager (incoming dispatch, with
// the core lock held): one sample at the current local time.
void ApplyGlobalClockSample(CVESKCore& core, const ZVG::CZVMessage_LM_GlobalSynchronizedClock& message);
