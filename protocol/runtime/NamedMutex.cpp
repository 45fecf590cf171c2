/*
 * Wraps a recursive mutex with a hold depth and wait statistics. Lock calls that need not wait
 * only bump atomic counters. Calls that wait are timed in a guarded CPerfCounter, and
 * GetStatistics merges both.
 */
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
    // try_lock succeeds both when the lock is free and when this thread already holds it.
    if (m_mutex.try_lock()) {
        m_depth.fetch_add(1, std::memory_order_relaxed);
        m_immediateCount.fetch_add(1, std::memory_order_relaxed);
        m_lastImmediate.store(true, std::memory_order_relaxed);
        return true;
    }
    {
        // The first of several waiting callers opens the measurement.
        std::lock_guard<std::mutex> guard(m_statisticsGuard);
        m_statistics.Start();
    }
    m_mutex.lock();
    m_depth.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(m_statisticsGuard);
        // Only the first owner after the measurement opened finds it running. Later waiters' Stop
        // does nothing, so their waits go unrecorded and the last-sample flag is left as is.
        if (m_statistics.IsRunning())
            m_lastImmediate.store(false, std::memory_order_relaxed);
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
    CPerfCounter record;
    {
        std::lock_guard<std::mutex> guard(m_statisticsGuard);
        record = m_statistics;
    }
    const uint32_t immediate = m_immediateCount.load(std::memory_order_relaxed);
    if (immediate != 0) {
        // Immediate acquisitions count as samples of 0 us: they raise the count and pull the
        // minimum to 0 but leave total and maximum alone.
        record.count += immediate;
        record.minimum = 0;
        if (m_lastImmediate.load(std::memory_order_relaxed))
            record.last = 0;
    }
    return record;
}

void CNamedMutex::ResetStatistics()
{
    std::lock_guard<std::mutex> guard(m_statisticsGuard);
    m_statistics.Reset();
    m_immediateCount.store(0, std::memory_order_relaxed);
    m_lastImmediate.store(false, std::memory_order_relaxed);
}

} // namespace ZVG
