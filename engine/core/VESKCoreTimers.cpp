// Timers, global-timer subscriptions and the global clock of the core.
#include "engine/core/GlobalClock.h"
#include "engine/core/GlobalTimer.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"

// Groups the timer collection, the global timer and the global clock. The two timers share the
// core's statistics record; the clock is default-built.
struct CVESKCore::TimerSection {
    explicit TimerSection(CVESKCore* core)
        : timers(core, &core->GetStatistics()), globalTimer(core, &core->GetStatistics())
    {
    }
    CTimerCollection timers;
    CGlobalTimer globalTimer;
    CGlobalClock clock;
};

// Every timer call below dereferences m_timers without a check. So this must run before any of
// them, and FreeTimerSection only after the last.
void CVESKCore::BuildTimerSection() { m_timers = new TimerSection(this); }

void CVESKCore::FreeTimerSection()
{
    delete m_timers;
    // Reset to null so a second FreeTimerSection deletes nothing.
    m_timers = nullptr;
}

// Global time is the clock's reading of the current local microsecond count.
uint64_t CVESKCore::ReadGlobalTime() { return m_timers->clock.Read(ZVG::GetMicroseconds()); }

uint32_t CVESKCore::ProcessTimers(uint64_t nowUs, uint64_t globalUs) { return m_timers->timers.Process(nowUs, globalUs); }

void CVESKCore::ProcessGlobalTimer(uint32_t nowMs, uint64_t globalUs) { m_timers->globalTimer.Process(nowMs, globalUs); }

void CVESKCore::DeleteAllTimers()
{
    CVESKCoreLock frame(*this);
    // This clears both the timers and every global-timer handler subscription.
    m_timers->timers.DeleteAll();
    m_timers->globalTimer.RemoveAll();
}

CTimer* CVESKCore::CreateTimer(ZVNS::IVESK_Timer_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    return m_timers->timers.Create(handler, m_trashCan);
}

bool CVESKCore::DeleteTimer(CVESKObject* object)
{
    CVESKCoreLock frame(*this);
    if (!object)
        return false;
    // The check is made on the object's owner, not the object. Anything whose owner is missing or
    // is not of the timer kind is refused with false.
    CVESKObject* owner = object->GetOwner();
    if (!owner || owner->GetKind() != CTimer::kKind)
        return false;
    return m_timers->timers.Delete(static_cast<CTimer*>(owner));
}

void CVESKCore::AddGlobalTimerHandler(uint16_t mask, ZVNS::IVESK_GlobalTimer_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_timers->globalTimer.AddHandler(mask, handler);
}

void CVESKCore::RemoveGlobalTimerHandler(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_timers->globalTimer.RemoveHandler(handler);
}

uint64_t CVESKCore::GetMicroseconds()
{
    CVESKCoreLock frame(*this);
    return ZVG::GetMicroseconds();
}

uint64_t CVESKCore::GetGlobalClockTime()
{
    CVESKCoreLock frame(*this);
    return ReadGlobalTime();
}

uint8_t CVESKCore::GetGlobalClockFlag()
{
    CVESKCoreLock frame(*this);
    return m_timers->clock.GetFlag();
}

// A free function that reaches the core's timer section directly. It feeds the clock one sync
// sample, stamped with the current local microseconds, under the core lock.
void ApplyGlobalClockSample(CVESKCore& core, const ZVG::CZVMessage_LM_GlobalSynchronizedClock& message)
{
    CVESKCoreLock frame(core);
    core.m_timers->clock.ApplySample(message, ZVG::GetMicroseconds());
}
