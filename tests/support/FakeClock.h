#pragma once
// A clock that only moves when the test moves it. Constructing one installs it as the process
// clock (ZVG::GetMicroseconds / GetMilliseconds read it); destroying it puts back the clock that
// was installed before. Safe to read from worker threads while the test advances it.
#include <atomic>
#include <cstdint>

#include "platform/base/Clock.h"

namespace ZTest {

class FakeClock final : public ZPlatform::IClock {
public:
    // Starts away from 0, because a statistics record reads a start of 0 as "not running".
    static constexpr uint64_t kDefaultStartMs = 1000000;

    explicit FakeClock(uint64_t startMs = kDefaultStartMs);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void SetMs(uint64_t ms) { m_us.store(ms * 1000, std::memory_order_release); }
    void SetUs(uint64_t us) { m_us.store(us, std::memory_order_release); }
    void AdvanceMs(uint64_t ms) { m_us.fetch_add(ms * 1000, std::memory_order_acq_rel); }
    void AdvanceUs(uint64_t us) { m_us.fetch_add(us, std::memory_order_acq_rel); }

    uint64_t Microseconds() override { return m_us.load(std::memory_order_acquire); }
    uint64_t Milliseconds() override { return Microseconds() / 1000; }

private:
    std::atomic<uint64_t> m_us;
    ZPlatform::IClock* m_previous;
};

} // namespace ZTest
