/*
 * Keeps the core's table of remote-device proxies and hands proxies out of it. GetTable builds the
 * table on demand, and FreeTableIfEmpty drops it once it counts no entries. All other methods read
 * it through PeekTable and do nothing when it is absent, so reachability marks, checks and
 * declarations arriving while no proxy exists are ignored. A proxy already in the table is
 * returned for a known device ID; otherwise a new one comes from a RemoteDevice factory. Several
 * entry points hold the core lock for their whole body.
 */
#include "engine/remote/RemoteDeviceSection.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/tasks/TaskManager.h"
#include "protocol/wire/MessagesSMDeclaration.h"

CRemoteDeviceSection::CRemoteDeviceSection(CVESKCore& core) : m_core(core) {}

CRemoteDeviceSection::~CRemoteDeviceSection() = default;

CRemoteDeviceTable* CRemoteDeviceSection::GetTable()
{
    // Allocation uses nothrow new: if it fails, m_table stays empty and the caller gets null, and
    // the next call tries again.
    if (!m_table)
        m_table.reset(new (std::nothrow) CRemoteDeviceTable(&m_core));
    return m_table.get();
}

void CRemoteDeviceSection::FreeTableIfEmpty()
{
    // The table holds nothing but its proxies: without one it goes, and the core ends without
    // anything of it left over.
    if (m_table && m_table->GetCount() == 0)
        m_table.reset();
}

// ---- proxies handed out -------------------------------------------------------------------------

RemoteDevice* CRemoteDeviceSection::GetRemoteDevice(const ZVNS::DeviceID& device,
                                                    ZVNS::IRemoteDevice_NotificationHandler* handler)
{
    CVESKCoreLock frame(m_core);
    // PeekTable rather than GetTable: looking for an existing proxy must not create the table.
    if (CRemoteDeviceTable* table = PeekTable()) {
        if (RemoteDevice* known = table->Find(device)) {
            // The known proxy is returned at once, but the handler still gets a notification task
            // for it, started on the worker's next pass; if that task cannot be allocated the
            // proxy is returned without one.
            if (auto* notice = new (std::nothrow) CTaskRemoteDeviceDelayedNotification(known, handler)) {
                // The known proxy is the task's object; the task has no target device ID and no
                // time-out.
                ZVG::CTaskManager::StartTask(known, &m_core.GetTaskManager(), notice, ZVNS::DeviceID(), nullptr,
                                             ZVG::CBaseTask::kNoTimeout, 0, nullptr);
                notice->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
                m_core.WakeWorker();
            }
            return known;
        }
    }
    // Adopt takes over the reference Create returns, so every early return below releases the new
    // proxy.
    auto proxy = ZVG::CRefPtr<RemoteDevice>::Adopt(RemoteDevice::Create(&m_core));
    if (!proxy)
        return nullptr;
    proxy->device = device;
    proxy->readyHandler = handler;
    // On a failed identity query the handler is cleared before the proxy is released, so the
    // released proxy keeps no handler.
    if (!proxy->QueryIdentity()) {
        proxy->readyHandler = nullptr;
        return nullptr;
    }
    // Detach hands the reference to the caller without releasing it.
    return proxy.Detach();
}

RemoteDevice* CRemoteDeviceSection::GetRemoteDeviceForEndpoint(const ZVNS::Endpoint& endpoint, bool output,
                                                               ZVNS::IRemoteDevice_NotificationHandler2* handler)
{
    CVESKCoreLock frame(m_core);
    auto proxy = ZVG::CRefPtr<RemoteDevice>::Adopt(RemoteDevice::Create(&m_core));
    if (!proxy)
        return nullptr;
    proxy->device = endpoint.device;
    proxy->port = endpoint.port;
    // Any non-zero disabled value is stored as 1.
    proxy->portDisabled = endpoint.disabled != 0 ? 1 : 0;
    proxy->readyHandler2 = handler;
    // The output flag chooses which identity the query asks for: that of the endpoint's output or
    // of its input.
    if (!proxy->QueryEndpointIdentity(output ? RemoteDevice::kIdentityOfOutput : RemoteDevice::kIdentityOfInput)) {
        proxy->readyHandler2 = nullptr;
        return nullptr;
    }
    return proxy.Detach();
}

RemoteDevice* CRemoteDeviceSection::GetRemoteDeviceOfObject(CLocalDevice* device)
{
    CVESKCoreLock frame(m_core);
    // A null device gives null; the check comes after the lock is taken.
    if (!device)
        return nullptr;
    if (CRemoteDeviceTable* table = PeekTable())
        if (RemoteDevice* known = table->Find(device->GetID()))
            return known;
    // Without a table entry for the device's ID, a new proxy is built from the local device
    // itself.
    return RemoteDevice::CreateFromLocalDevice(&m_core, device, false);
}

// ---- receivers of the dispatch, the notifications and the connection -------------------------

bool CRemoteDeviceSection::HasPendingWork()
{
    CRemoteDeviceTable* table = PeekTable();
    // With no table there is nothing pending; otherwise the table's RunCheck result is the answer.
    return table && table->RunCheck();
}

void CRemoteDeviceSection::MarkAllForCheck()
{
    if (CRemoteDeviceTable* table = PeekTable())
        table->MarkAllForCheck();
}

void CRemoteDeviceSection::MarkForCheck(uint16_t major, uint16_t minor)
{
    if (CRemoteDeviceTable* table = PeekTable())
        table->MarkForCheck(major, minor);
}

void CRemoteDeviceSection::MarkReachable(const ZVNS::DeviceID& device)
{
    CVESKCoreLock frame(m_core);
    if (CRemoteDeviceTable* table = PeekTable())
        table->MarkReachable(device);
}

void CRemoteDeviceSection::MarkUnreachable(const ZVNS::DeviceID& device)
{
    CVESKCoreLock frame(m_core);
    if (CRemoteDeviceTable* table = PeekTable())
        table->MarkUnreachable(device);
}

void CRemoteDeviceSection::UpdateFromDeclaration(ZVG::CZVMessage_Generic* message)
{
    CVESKCoreLock frame(m_core);
    // Messages that are not device declarations are ignored, as is any declaration arriving while
    // no table exists.
    auto* declaration = dynamic_cast<ZVG::CZVMessage_SM_DeviceDeclarationXXX*>(message);
    CRemoteDeviceTable* table = PeekTable();
    if (declaration && table)
        table->UpdateFromDeclaration(*declaration);
}

void CRemoteDeviceSection::IdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    CVESKCoreLock frame(m_core);
    if (CRemoteDeviceTable* table = PeekTable())
        table->ReplaceIdentity(previous, identity);
}

RemoteDevice* CRemoteDeviceSection::TakeForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration)
{
    if (CRemoteDeviceTable* table = PeekTable()) {
        if (RemoteDevice* known = table->Find(declaration.device)) {
            // A proxy already in the table is marked identified and reused; only an unknown device
            // gets a new proxy built from the declaration.
            known->state = RemoteDevice::kStateIdentified;
            return known;
        }
    }
    return RemoteDevice::CreateFromDeclaration(&m_core, declaration);
}

void CRemoteDeviceSection::Release(RemoteDevice* device)
{
    // Release goes through the trash-can mechanism rather than deleting the proxy.
    ZVG::CTrashCanItem::Release(device);
}

void CRemoteDeviceSection::RunMaintenance()
{
    if (CRemoteDeviceTable* table = PeekTable())
        table->RenewWatches();
}
