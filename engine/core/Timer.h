#pragma once
// Application timers of an engine core. They fire in the worker tick, inside the core lock: the
// collection's pass fires every running timer whose deadline has come and answers how long the
// worker may sleep until the next one.
#include <cstdint>
#include <vector>

#include "engine/core/VESKObject.h"
#include "protocol/runtime/RefPtr.h"

class CVESKCore;
class CEngineStatistics;
class CTimer;
class CTimerCollection;

namespace ZVNS {

class IVESK_Timer_NotificationHandler {
public:
    // globalUs: the global time of the pass that fired the timer.
    virtual void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) = 0;
    virtual ~IVESK_Timer_NotificationHandler() = default;
};

} // namespace ZVNS

class CTimer : public CVESKObject {
public:
    static constexpr uint16_t kKind = 8;
    static constexpr uint64_t kMicrosecondsPerMs = 1000;
    static constexpr uint64_t kMicrosecondsPerMinute = 60000000;

    // One-shot, not running, not yet listed (CTimerCollection::Create lists it).
    CTimer(CVESKCore* core, CTimerCollection* collection, ZVNS::IVESK_Timer_NotificationHandler* handler);
    // A timer destroyed while still listed (the trash can's sweep at stop) leaves its collection.
    ~CTimer() override;

    // Each under the core lock. Start and StartTempo arm the timer from the local clock and wake
    // the worker so that it recomputes its sleep at once.
    virtual void Start(uint32_t ms, bool oneShot);
    // One beat at that tempo. False for tempo 0, which has no beat; the timer is left as it was.
    virtual bool StartTempo(uint16_t tempo, bool oneShot);
    virtual void Stop();
    virtual bool IsRunning();

    uint64_t GetPeriodUs() const { return m_period; }
    uint64_t GetDeadlineUs() const { return m_deadline; }
    bool IsOneShot() const { return m_oneShot != 0; }

private:
    friend class CTimerCollection;
    void Arm(uint64_t periodUs, bool oneShot);

    CTimerCollection* m_collection; // null once unlisted
    ZVNS::IVESK_Timer_NotificationHandler* m_handler;
    uint64_t m_period = 0;
    uint64_t m_deadline = 0;
    uint8_t m_oneShot = 1;
    uint8_t m_running = 0;
};

class CTimerCollection {
public:
    // A pass with nothing due sooner sleeps this long (before the worker's own cap).
    static constexpr uint64_t kIdlePassUs = 100000;
    // A zero answer (a zero-period timer, an overdue deadline) would make the worker spin.
    static constexpr uint32_t kMinDelayMs = 1;

    // statistics: where handler calls are timed (may be null).
    CTimerCollection(CVESKCore* core, CEngineStatistics* statistics) : m_core(core), m_statistics(statistics) {}
    // Unlists and releases every timer.
    ~CTimerCollection() { DeleteAll(); }
    CTimerCollection(const CTimerCollection&) = delete;
    CTimerCollection& operator=(const CTimerCollection&) = delete;

    // A new timer registered in the trash can and appended; the collection holds the creation
    // reference. Null when memory runs out or the trash can refuses it.
    CTimer* Create(ZVNS::IVESK_Timer_NotificationHandler* handler, ZVG::CTrashCan& trashCan);
    // Stops, unlists and releases the timer; false when it is not in this collection.
    bool Delete(CTimer* timer);
    // Delete on every timer; safe to repeat.
    void DeleteAll();

    // Fires the due timers; answers the milliseconds until the next is due (at least 1).
    uint32_t Process(uint64_t nowUs, uint64_t globalUs);
    // The next pass runs in full (a timer was armed).
    void Rearm(uint64_t nowUs) { m_nextDue = nowUs; }

    uint32_t GetCount() const { return uint32_t(m_timers.size()); }
    CTimer* GetFirst() const { return m_timers.empty() ? nullptr : m_timers.front().Get(); }
    uint64_t GetNextDue() const { return m_nextDue; }
    CVESKCore* GetCore() const { return m_core; }

private:
    friend class CTimer;
    // Takes the timer out of the collection and hands back the collection's reference on it.
    ZVG::CRefPtr<CTimer> Unlist(CTimer* timer);

    // The collection's own reference on each listed timer, in creation order.
    std::vector<ZVG::CRefPtr<CTimer>> m_timers;
    CVESKCore* m_core;
    CEngineStatistics* m_statistics;
    uint64_t m_nextDue = 0;
    uint64_t m_currentTime = 0;
};
