#pragma once
// An auto-reset event that measures how long its worker takes to react to it.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/runtime/PerfCounter.h"

namespace ZVG {

// Wait time that never runs out.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class CNamedEvent {
public:
    // Created non-signalled. `name` is report text and must outlive the event.
    explicit CNamedEvent(const char* name);
    ~CNamedEvent() = default;
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    // Opens a reaction-time measurement unless one runs, then signals. A Set while nobody waits
    // stays until the next Wait takes it, so it is never lost.
    void Set();

    // Waits up to `timeoutMs` (kInfinite: for ever; 0: just looks) for the event. True when it
    // was signalled; the signal is consumed (auto-reset). Real time, not the injected clock.
    bool Wait(uint32_t timeoutMs);

    // Drops a pending signal.
    void Reset();

    // Called by the worker when it handles the wake-up: closes the reaction-time measurement.
    void StopMeasurement();

    const char* GetName() const { return m_name; }
    CPerfCounter GetStatistics() const;
    void ResetStatistics();

private:
    const char* m_name;
    // The flag (1: signalled) is the word waiters sleep on; a Set makes the system call that wakes
    // one only when somebody sleeps, and a wait takes no lock, so a wake-up costs one call on each
    // side and no lock hand-off.
    std::atomic<uint32_t> m_signalled{0};
    std::atomic<uint32_t> m_sleepers{0};
    mutable std::mutex m_mutex;  // guards the statistics
    CPerfCounter m_statistics;
};

} // namespace ZVG
