#include "protocol/runtime/NamedEvent.h"

#include <chrono>

namespace ZVG {

CNamedEvent::CNamedEvent(const char* name) : m_name(name ? name : "") {}

void CNamedEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statistics.Start();
        m_signalled = true;
    }
    m_condition.notify_one();
}

bool CNamedEvent::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == kInfinite)
        m_condition.wait(lock, [this] { return m_signalled; });
    else if (!m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; }))
        return false;
    m_signalled = false;
    return true;
}

void CNamedEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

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
