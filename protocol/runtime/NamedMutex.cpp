#include "protocol/runtime/NamedMutex.h"

namespace ZVG {

CNamedMutex::CNamedMutex(const char* name) : m_name(name ? name : "") {}

bool CNamedMutex::TryLock()
{
    if (!m_mutex.try_lock())
        return false;
    m_depth.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CNamedMutex::Lock()
{
    {
        // The first of several waiting callers opens the measurement.
        std::lock_guard<std::mutex> guard(m_statisticsGuard);
        m_statistics.Start();
    }
    m_mutex.lock();
    m_depth.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(m_statisticsGuard);
        m_statistics.Stop();
    }
    return true;
}

void CNamedMutex::Unlock()
{
    m_depth.fetch_sub(1, std::memory_order_relaxed);
    m_mutex.unlock();
}

CPerfCounter CNamedMutex::GetStatistics() const
{
    std::lock_guard<std::mutex> guard(m_statisticsGuard);
    return m_statistics;
}

void CNamedMutex::ResetStatistics()
{
    std::lock_guard<std::mutex> guard(m_statisticsGuard);
    m_statistics.Reset();
}

} // namespace ZVG
