#include "engine/core/Timer.h"

#include <vector>

#include "engine/core/EngineStatistics.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"

CTimer::CTimer(CVESKCore* core, CTimerCollection* collection, ZVNS::IVESK_Timer_NotificationHandler* handler)
    : CVESKObject(kOrderOther, kKind, core), m_collection(collection), m_handler(handler)
{
}

CTimer::~CTimer()
{
    m_handler = nullptr;
    if (m_collection)
        m_collection->Unlist(this);
}

void CTimer::Arm(uint64_t periodUs, bool oneShot)
{
    LockCore();
    const uint64_t now = ZVG::GetMicroseconds();
    m_period = periodUs;
    m_oneShot = oneShot ? 1 : 0;
    m_running = 1;
    m_deadline = now + periodUs;
    if (m_collection)
        m_collection->Rearm(now);
    if (CVESKCore* core = GetCore())
        core->WakeWorker();
    UnlockCore();
}

void CTimer::Start(uint32_t ms, bool oneShot)
{
    Arm(uint64_t(ms) * kMicrosecondsPerMs, oneShot);
}

bool CTimer::StartTempo(uint16_t tempo, bool oneShot)
{
    if (tempo == 0)
        return false;
    Arm(kMicrosecondsPerMinute / tempo, oneShot);
    return true;
}

void CTimer::Stop()
{
    LockCore();
    m_running = 0;
    UnlockCore();
}

bool CTimer::IsRunning()
{
    LockCore();
    const bool running = m_running != 0;
    UnlockCore();
    return running;
}

CTimer* CTimerCollection::Create(ZVNS::IVESK_Timer_NotificationHandler* handler, ZVG::CTrashCan& trashCan)
{
    auto* timer = new (std::nothrow) CTimer(m_core, this, handler);
    if (!timer)
        return nullptr;
    if (!trashCan.Add(timer)) {
        timer->m_collection = nullptr;
        timer->Release();
        return nullptr;
    }
    m_list.AddTail(timer);
    return timer;
}

void CTimerCollection::Unlist(CTimer* timer)
{
    m_list.Unlink(timer);
    timer->m_collection = nullptr;
}

bool CTimerCollection::Delete(CTimer* timer)
{
    if (!timer || timer->m_collection != this)
        return false;
    timer->m_running = 0;
    Unlist(timer);
    timer->Release();
    return true;
}

void CTimerCollection::DeleteAll()
{
    while (CTimer* timer = m_list.GetFirst())
        Delete(timer);
}

uint32_t CTimerCollection::Process(uint64_t nowUs, uint64_t globalUs)
{
    if (nowUs < m_nextDue)
        return uint32_t((m_nextDue - nowUs + 999) / CTimer::kMicrosecondsPerMs);
    m_currentTime = nowUs;
    m_nextDue = nowUs + kIdlePassUs;

    // Handlers may delete or create timers: walk a snapshot, each entry held by one reference,
    // and skip those that have left the collection meanwhile.
    std::vector<ZVG::CRefPtr<CTimer>> timers;
    timers.reserve(m_list.GetCount());
    for (CTimer* timer = m_list.GetFirst(); timer; timer = TimerList::Next(timer))
        timers.emplace_back(timer);

    for (const ZVG::CRefPtr<CTimer>& held : timers) {
        CTimer* timer = held.Get();
        if (timer->m_collection == this && timer->m_running && nowUs >= timer->m_deadline) {
            if (timer->m_oneShot)
                timer->m_running = 0;
            if (ZVNS::IVESK_Timer_NotificationHandler* handler = timer->m_handler) {
                if (m_statistics)
                    m_statistics->callback.Start();
                handler->OnTimer(m_core, timer, globalUs);
                if (m_statistics)
                    m_statistics->callback.Stop();
            }
            // From the firing time: a late tick does not make the timer catch up.
            timer->m_deadline = nowUs + timer->m_period;
        }
        if (timer->m_collection == this && timer->m_running && timer->m_deadline < m_nextDue)
            m_nextDue = timer->m_deadline;
    }

    uint32_t delay = uint32_t((m_nextDue - nowUs + 999) / CTimer::kMicrosecondsPerMs);
    return delay < kMinDelayMs ? kMinDelayMs : delay;
}
