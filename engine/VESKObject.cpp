/*
 * Engine object base that remembers the handlers watching it and tells each one when the object is
 * destroyed; watchers are added under the owning core's lock, and the lock helpers do nothing when
 * no core was given.
 */
#include "engine/VESKObject.h"

#include "engine/VESKCore.h"

CVESKObject::CVESKObject(uint8_t destructionOrder, uint16_t kind, CVESKCore* core)
    : ZVG::CTrashCanItem(kind, destructionOrder), m_core(core), m_owner(this)
{
}

CVESKObject::~CVESKObject()
{
    // The count is 0 here: a watcher that releases the object during its call only takes it
    // below 0, which destroys nothing.
    CEngineStatistics* statistics = m_core ? &m_core->GetStatistics() : nullptr;
    for (uint32_t i = 0; i < m_watchers.GetCount(); ++i) {
        ZVNS::IObject_NotificationHandler* watcher = m_watchers.Get(i);
        // A null entry ends the round, so any watchers stored after it are not told.
        if (!watcher)
            break;
        // Each watcher's call is timed in the core's callback statistics when there is a core.
        if (statistics)
            statistics->callback.Start();
        watcher->OnObjectDestroyed(this);
        if (statistics)
            statistics->callback.Stop();
    }
    m_watchers.Clear();
}

void CVESKObject::AddWatcher(ZVNS::IObject_NotificationHandler* watcher)
{
    LockCore();
    m_watchers.Add(watcher);
    UnlockCore();
}

void CVESKObject::LockCore()
{
    if (m_core)
        m_core->EnterLock();
}

void CVESKObject::UnlockCore()
{
    if (m_core)
        m_core->LeaveLock();
}
