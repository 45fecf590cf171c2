/*
 * Implements the auto-reset event with an atomic flag and a sleeper count. Set raises the flag and
 * makes the wake call only while a sleeper is counted. Wait consumes the flag, or else sleeps on
 * it until the deadline.
 */
#include "protocol/runtime/NamedEvent.h"

#include <chrono>

#include "platform/base/WaitWord.h"

namespace ZVG {

CNamedEvent::CNamedEvent(const char* name) : m_name(name ? name : "") {}

void CNamedEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statistics.Start();
    }
    // Sequentially consistent with the sleeper's count and look at the flag in Wait: either this
    // sees the sleeper, or the sleeper sees the flag.
    m_signalled.store(1);
    if (m_sleepers.load() != 0)
        ZPlatform::WakeWord(m_signalled, 1);
}

bool CNamedEvent::Wait(uint32_t timeoutMs)
{
    // A pending signal is taken without touching the sleeper count or the clock.
    if (m_signalled.exchange(0) == 1)
        return true;
    if (timeoutMs == 0)
        return false;
    using RealClock = std::chrono::steady_clock;
    const auto deadline = RealClock::now() + std::chrono::milliseconds(timeoutMs);
    // Counted before the loop checks the flag again, which the ordering in Set relies on.
    m_sleepers.fetch_add(1);
    bool signalled = false;
    for (;;) {
        if (m_signalled.exchange(0) == 1) {
            signalled = true;
            break;
        }
        int64_t leftNs = ZPlatform::kWaitWordForever;
        if (timeoutMs != kInfinite) {
            leftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - RealClock::now()).count();
            if (leftNs <= 0)
                break;
        }
        // The loop checks the flag and the deadline again after every return, so an early wake-up
        // only costs one more round.
        ZPlatform::WaitOnWord(m_signalled, 0, leftNs);
    }
    m_sleepers.fetch_sub(1);
    return signalled;
}

void CNamedEvent::Reset() { m_signalled.store(0); }

void CNamedEvent::StopMeasurement()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statistics.Stop();
}

CPerfCounter CNamedEvent::GetStatistics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statistics;
}

void CNamedEvent::ResetStatistics()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statistics.Reset();
}

} // namespace ZVG
