#include "engine/core/VESKObject.h"

#include "engine/core/VESKCore.h"

CVESKObject::CVESKObject(uint8_t destructionOrder, uint16_t kind, CVESKCore* core)
    : ZVG::CTrashCanItem(kind, destructionOrder), m_core(core), m_owner(this)
{
}

CVESKObject::~CVESKObject()
{
    // Reached with the count at 0 (last release) or anything (the trash can's sweep). While the
    // watchers run it is held far from 0, so that neither a reference taken and dropped nor a
    // holder's own release during the call starts a second destruction.
    SetRefCount(kDyingRefCount);
    CEngineStatistics* statistics = m_core ? &m_core->GetStatistics() : nullptr;
    for (uint32_t i = 0; i < m_watchers.GetCount(); ++i) {
        ZVNS::IObject_NotificationHandler* watcher = m_watchers.Get(i);
        if (!watcher)
            break;
        if (statistics)
            statistics->callback.Start();
        watcher->OnObjectDestroyed(this);
        if (statistics)
            statistics->callback.Stop();
    }
    SetRefCount(0);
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
