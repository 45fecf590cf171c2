// The core's side of the remote-device table: the table itself, the operations that hand out
// proxies, and the receivers through which the dispatch and the notifications keep it current.
#include <new>

#include "engine/core/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/tasks/TaskManager.h"

// RemoteDeviceSection wraps the remote-device table so the core holds it behind a single pointer,
// m_remoteDevices, that stays null until a proxy is first needed; the table is built with the
// owning core.
struct CVESKCore::RemoteDeviceSection {
    explicit RemoteDeviceSection(CVESKCore* core) : table(core) {}
    CRemoteDeviceTable table;
};

// Builds the section on first use with nothrow new. If that allocation fails it returns null and
// leaves the pointer null, so the next call tries again; callers must handle a null table.
CRemoteDeviceTable* CVESKCore::GetRemoteDeviceTable()
{
    if (!m_remoteDevices)
        m_remoteDevices = new (std::nothrow) RemoteDeviceSection(this);
    return m_remoteDevices ? &m_remoteDevices->table : nullptr;
}

// Unlike GetRemoteDeviceTable, this never allocates. It lets receivers that only update existing
// proxies do nothing when no table exists yet.
CRemoteDeviceTable* CVESKCore::PeekRemoteDeviceTable()
{
    return m_remoteDevices ? &m_remoteDevices->table : nullptr;
}

void CVESKCore::FreeRemoteDeviceTableIfEmpty()
{
    // The table holds nothing but its proxies: without one it goes, and the core ends without
    // anything of it left over.
    if (m_remoteDevices && m_remoteDevices->table.GetCount() == 0) {
        delete m_remoteDevices;
        // Cleared so that Peek sees no table and the next GetRemoteDeviceTable builds a fresh one.
        m_remoteDevices = nullptr;
    }
}

// ---- proxies handed out -------------------------------------------------------------------------

RemoteDevice* CVESKCore::GetRemoteDevice(const ZVNS::DeviceID& device, ZVNS::IRemoteDevice_NotificationHandler* handler)
{
    // The lock covers both the lookup and the creation of a new proxy.
    CVESKCoreLock frame(*this);
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable()) {
        // A proxy already in the table for this device ID is returned as is, and no second proxy
        // is made. The caller's handler still gets its notification, through a task started on the
        // core's task manager, not from inside this call.
        if (RemoteDevice* known = table->Find(device)) {
            // If the task cannot be allocated, the known proxy is still returned, but this handler
            // is not notified by this call.
            if (auto* notice = new (std::nothrow) CTaskRemoteDeviceDelayedNotification(known, handler)) {
                ZVG::CTaskManager::StartTask(known, &m_taskManager, notice, ZVNS::DeviceID(), nullptr,
                                             ZVG::CBaseTask::kNoTimeout, 0, nullptr);
                // The start delay is set to now after StartTask, and the worker is woken so it
                // picks the task up without waiting for its next pass.
                notice->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
                WakeWorker();
            }
            return known;
        }
    }
    RemoteDevice* proxy = RemoteDevice::Create(this);
    if (!proxy)
        return nullptr;
    // The device ID and handler are stored before QueryIdentity, since the query runs on this
    // proxy.
    proxy->device = device;
    proxy->readyHandler = handler;
    // If the identity query cannot be started, the handler is detached before Release so the
    // dropped proxy has no route back to the caller. The caller gets null.
    if (!proxy->QueryIdentity()) {
        proxy->readyHandler = nullptr;
        proxy->Release();
        return nullptr;
    }
    return proxy;
}

RemoteDevice* CVESKCore::GetRemoteDeviceForEndpoint(const ZVNS::Endpoint& endpoint, bool output,
                                                    ZVNS::IRemoteDevice_NotificationHandler2* handler)
{
    // This skips the table lookup, so each call makes a new proxy, even for the same endpoint. The
    // disabled flag is reduced to 0 or 1, and `output` picks whether the identity of the output or
    // the input is queried.
    CVESKCoreLock frame(*this);
    RemoteDevice* proxy = RemoteDevice::Create(this);
    if (!proxy)
        return nullptr;
    proxy->device = endpoint.device;
    proxy->port = endpoint.port;
    proxy->portDisabled = endpoint.disabled != 0 ? 1 : 0;
    proxy->readyHandler2 = handler;
    if (!proxy->QueryEndpointIdentity(output ? RemoteDevice::kIdentityOfOutput : RemoteDevice::kIdentityOfInput)) {
        proxy->readyHandler2 = nullptr;
        proxy->Release();
        return nullptr;
    }
    return proxy;
}

RemoteDevice* CVESKCore::GetRemoteDeviceOfObject(CLocalDevice* device)
{
    // The lock is taken before the null check. An existing proxy keyed by the local device's ID is
    // reused; otherwise one is built from the local device itself.
    CVESKCoreLock frame(*this);
    if (!device)
        return nullptr;
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        if (RemoteDevice* known = table->Find(device->GetID()))
            return known;
    return RemoteDevice::CreateFromLocalDevice(this, device, false);
}

// ---- receivers of the dispatch, the notifications and the connection -------------------------

bool CVESKCore::HasPendingRemoteWork()
{
    // False when no table exists; otherwise the table's RunCheck result. This takes no core lock
    // itself.
    CRemoteDeviceTable* table = PeekRemoteDeviceTable();
    return table && table->RunCheck();
}

void CVESKCore::MarkRemoteDevicesForCheck()
{
    // Does nothing when no table exists, and never creates one; the same holds for the other
    // receivers below that use Peek.
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->MarkAllForCheck();
}

void CVESKCore::RemoteDevicesMarkForCheck(uint16_t major, uint16_t minor)
{
    // Limits the marking to the devices matching this major and minor pair.
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->MarkForCheck(major, minor);
}

void CVESKCore::RemoteDevicesMarkReachable(const ZVNS::DeviceID& device)
{
    CVESKCoreLock frame(*this);
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->MarkReachable(device);
}

void CVESKCore::RemoteDevicesMarkUnreachable(const ZVNS::DeviceID& device)
{
    CVESKCoreLock frame(*this);
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->MarkUnreachable(device);
}

void CVESKCore::RemoteDevicesUpdateFromDeclaration(ZVG::CZVMessage_Generic* message)
{
    CVESKCoreLock frame(*this);
    // A message of another type gives null from dynamic_cast and is ignored, as it is when no
    // table exists.
    auto* declaration = dynamic_cast<ZVG::CZVMessage_SM_DeviceDeclarationXXX*>(message);
    CRemoteDeviceTable* table = PeekRemoteDeviceTable();
    if (declaration && table)
        table->UpdateFromDeclaration(*declaration);
}

void CVESKCore::RemoteDevicesIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    CVESKCoreLock frame(*this);
    // Moves the proxy known under `previous` to the new identity.
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->ReplaceIdentity(previous, identity);
}

RemoteDevice* CVESKCore::TakeRemoteDeviceForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration)
{
    // Reuses a proxy already keyed by the declared device and marks it identified; otherwise
    // builds a new one from the declaration. No lock is taken here.
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable()) {
        if (RemoteDevice* known = table->Find(declaration.device)) {
            known->state = RemoteDevice::kStateIdentified;
            return known;
        }
    }
    return RemoteDevice::CreateFromDeclaration(this, declaration);
}

void CVESKCore::ReleaseRemoteDevice(RemoteDevice* device)
{
    // The proxy is handed to the trash can's Release, not deleted directly.
    ZVG::CTrashCanItem::Release(device);
}
