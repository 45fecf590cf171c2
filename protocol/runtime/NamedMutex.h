#pragma once
// A recursive lock that measures how long callers wait for it.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/runtime/PerfCounter.h"

namespace ZVG {

class CNamedMutex {
public:
    // `name` is report text and must outlive the lock (a string literal in practice).
    explicit CNamedMutex(const char* name);
    ~CNamedMutex() = default;
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    // Blocks until this thread holds the lock (recursively); records the wait. Always true. An
    // acquisition that finds the lock free (or already held by this thread) records a wait of 0
    // without reading the clock.
    bool Lock();
    // Takes the lock only when no other thread holds it; never waits.
    bool TryLock();
    void Unlock();

    // Standard spelling, so std::lock_guard / std::unique_lock work too.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    const char* GetName() const { return m_name; }
    // Holds of the owning thread (0 when free).
    int32_t GetDepth() const { return m_depth.load(std::memory_order_relaxed); }
    // A copy of the waiting-time statistics, taken consistently.
    CPerfCounter GetStatistics() const;
    void ResetStatistics();

private:
    std::atomic<int32_t> m_depth{0};
    std::recursive_mutex m_mutex;
    const char* m_name;
    // Any waiter opens a measurement and only the new owner closes it, so the record needs its
    // own small guard to stay free of data races.
    mutable std::mutex m_statisticsGuard;
    CPerfCounter m_statistics;
    // Acquisitions that did not wait: samples of 0 us, counted outside the guard and merged into
    // the record when it is read, so the common case costs neither the guard nor the clock.
    std::atomic<uint32_t> m_immediateCount{0};
    // Whether the latest sample was such an acquisition (the record's "last" is then 0).
    std::atomic<bool> m_lastImmediate{false};
};

// Holds a CNamedMutex for a scope.
class CNamedMutexLock {
public:
    explicit CNamedMutexLock(CNamedMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CNamedMutexLock() { m_mutex.Unlock(); }
    CNamedMutexLock(const CNamedMutexLock&) = delete;
    CNamedMutexLock& operator=(const CNamedMutexLock&) = delete;

private:
    CNamedMutex& m_mutex;
};

// Holds a lock for a scope when there is one (a component set up without a lock takes none).
class COptionalNamedMutexLock {
public:
    explicit COptionalNamedMutexLock(CNamedMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->Lock();
    }
    ~COptionalNamedMutexLock()
    {
        if (m_mutex)
            m_mutex->Unlock();
    }
    COptionalNamedMutexLock(const COptionalNamedMutexLock&) = delete;
    COptionalNamedMutexLock& operator=(const COptionalNamedMutexLock&) = delete;

private:
    CNamedMutex* m_mutex;
};

} // namespace ZVG
