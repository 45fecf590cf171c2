#include "engine/core/Timer.h"

#include <algorithm>
#include <new>

#include "engine/core/EngineStatistics.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"

CTimer::CTimer(CVESKCore* core, CTimerCollection* collection, ZVNS::IVESK_Timer_NotificationHandler* handler)
    : CVESKObject(kOrderOther, kKind, core), m_collection(collection), m_handler(handler)
{
}

CTimer::~CTimer()
{
    m_handler = nullptr;
    // The timer is going regardless of its count (the trash can's sweep): the collection's
    // reference leaves the list without a release.
    if (m_collection)
        (void)m_collection->Unlist(this).Detach();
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
    // Room in the list first, so that nothing can fail once the trash can holds the timer.
    try {
        m_timers.reserve(m_timers.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto timer = ZVG::CRefPtr<CTimer>::Adopt(new (std::nothrow) CTimer(m_core, this, handler));
    if (!timer)
        return nullptr;
    if (!trashCan.Add(timer.Get())) {
        // Not listed: its destructor must not look for it here.
        timer->m_collection = nullptr;
        return nullptr;
    }
    m_timers.push_back(std::move(timer));
    return m_timers.back().Get();
}

ZVG::CRefPtr<CTimer> CTimerCollection::Unlist(CTimer* timer)
{
    timer->m_collection = nullptr;
    const auto listed = std::find(m_timers.begin(), m_timers.end(), timer);
    if (listed == m_timers.end())
        return nullptr;
    ZVG::CRefPtr<CTimer> held = std::move(*listed);
    m_timers.erase(listed);
    return held;
}

bool CTimerCollection::Delete(CTimer* timer)
{
    if (!timer || timer->m_collection != this)
        return false;
    timer->m_running = 0;
    // The collection's reference goes with this holder.
    const ZVG::CRefPtr<CTimer> listed = Unlist(timer);
    return true;
}

void CTimerCollection::DeleteAll()
{
    while (!m_timers.empty())
        Delete(m_timers.front().Get());
}

uint32_t CTimerCollection::Process(uint64_t nowUs, uint64_t globalUs)
{
    if (nowUs < m_nextDue)
        return uint32_t((m_nextDue - nowUs + 999) / CTimer::kMicrosecondsPerMs);
    m_currentTime = nowUs;
    m_nextDue = nowUs + kIdlePassUs;

    // Handlers may delete or create timers: walk a snapshot, each entry held by one reference,
    // and skip those that have left the collection meanwhile.
    const std::vector<ZVG::CRefPtr<CTimer>> timers(m_timers);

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
