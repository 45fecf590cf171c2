/*
 * Implements RemoteDevice, the engine's proxy for a device on the network, together with the tasks
 * that serve it and the core's table of all proxies. A proxy joins the core's table on
 * construction and the trash can on Register. It leaves the table in its destructor, which may let
 * the core free the table once it is empty. Actions check reachability under the core lock and
 * send one built frame. The identity query runs a device-info task whose reply fills in the
 * properties and calls one ready handler once. The table's methods apply incoming events to every
 * proxy that matches.
 */
#include "engine/remote/RemoteDevice.h"

#include <new>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"

namespace {

// Property words as declarations and search replies carry them.
enum WireWord : int {
    // These indices follow the order of the eight property words in declarations and search
    // replies; SetWireProperties and GetWireProperties both depend on it.
    kWireOptions = 0,
    kWireFlags,
    kWireOwnInput,
    kWireOwnOutput,
    kWireAggregate,
    kWireAllInput,
    kWireAllOutput,
    kWireGroups,
};

// The form in which learn and assignment messages carry a controller: first two words exchanged.
ZVNS::ControllerID Exchanged(const ZVNS::ControllerID& controller)
{
    // For example, words {a, b, c} become {b, a, c}; applying the exchange twice gives back the
    // original.
    ZVNS::ControllerID out;
    out.words[0] = controller.words[1];
    out.words[1] = controller.words[0];
    out.words[2] = controller.words[2];
    return out;
}

bool SameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b)
{
    // subIndex is not compared, so a device and its sub-devices count as the same device here.
    return a.major == b.major && a.minor == b.minor && a.serial == b.serial;
}

} // namespace

// ---- creation ---------------------------------------------------------------------------------

RemoteDevice::RemoteDevice(CVESKCore* core) : CVESKObject(kOrderShared, kKind, core)
{
    // Without a core, or when the table refuses the proxy, table stays null; Register then treats
    // the proxy as a failure and deletes it.
    if (core) {
        table = core->GetRemoteDeviceTable();
        if (table && !table->Add(this))
            table = nullptr;
    }
}

RemoteDevice::~RemoteDevice()
{
    LockCore();
    // The task is detached before the abort. Its OnInfo and OnEnd then find m_proxy null and leave
    // this object alone, and its destructor adds no statistics.
    if (identityQuery) {
        // Only a forced end (the trash can's sweep) gets here while the task still holds us.
        CTaskDeviceInfoGetInfo* task = identityQuery;
        identityQuery = nullptr;
        readyHandler = nullptr;
        readyHandler2 = nullptr;
        task->DetachProxy();
        if (m_core)
            m_core->GetTaskManager().AbortTask(task);
    }
    // The proxy is removed before FreeRemoteDeviceTableIfEmpty, so the last proxy to leave lets
    // the table go.
    if (table) {
        table->Remove(this);
        table = nullptr;
        if (m_core)
            m_core->FreeRemoteDeviceTableIfEmpty();
    }
    UnlockCore();
}

RemoteDevice* RemoteDevice::Register(RemoteDevice* proxy)
{
    if (!proxy)
        return nullptr;
    // The proxy is deleted when it has no table, no core, or the trash can refuses it; the caller
    // gets null back.
    if (!proxy->table || !proxy->m_core || !proxy->m_core->GetTrashCan().Add(proxy)) {
        delete proxy;
        return nullptr;
    }
    return proxy;
}

RemoteDevice* RemoteDevice::Create(CVESKCore* core)
{
    return Register(new (std::nothrow) RemoteDevice(core));
}

RemoteDevice* RemoteDevice::CreateFromDeclaration(CVESKCore* core, const ZVG::CZVMessage_SM_DeviceDeclarationXXX& d)
{
    RemoteDevice* proxy = Create(core);
    if (!proxy)
        return nullptr;
    proxy->device = d.device;
    proxy->owner = d.owner;
    proxy->SetWireProperties(d.properties);
    proxy->name = d.name;
    proxy->hostName = d.machineName;
    // Assigning rather than OR-ing leaves kStateIdentified as the only state bit.
    proxy->state = kStateIdentified;
    return proxy;
}

RemoteDevice* RemoteDevice::CreateFromLocalDevice(CVESKCore* core, CLocalDevice* local, bool withOwner)
{
    if (!local)
        return nullptr;
    RemoteDevice* proxy = Create(core);
    if (!proxy)
        return nullptr;
    proxy->device = local->GetID();
    // The owner stays default when withOwner is false or the device has no parent.
    if (withOwner && local->GetParent())
        proxy->owner = local->GetParent()->GetID();
    proxy->flags = local->GetFlags();
    proxy->ownOutputFlags = local->GetOwnOutputFlags();
    proxy->ownInputFlags = local->GetOwnInputFlags();
    proxy->aggregateFlags = local->GetAggregateFlags();
    proxy->allOutputFlags = local->GetAllOutputFlags();
    proxy->allInputFlags = local->GetAllInputFlags();
    proxy->options = local->GetOptions();
    // A local device carries no group mask.
    proxy->groupMask = 0;
    proxy->name = local->GetNameText(CLocalDevice::kNameDisplay);
    proxy->hostName = local->GetCoreName();
    proxy->state = kStateIdentified;
    return proxy;
}

void RemoteDevice::SetWireProperties(const uint32_t (&words)[8])
{
    // For example, words[3] ends up in ownOutputFlags.
    options = words[kWireOptions];
    flags = words[kWireFlags];
    ownInputFlags = words[kWireOwnInput];
    ownOutputFlags = words[kWireOwnOutput];
    aggregateFlags = words[kWireAggregate];
    allInputFlags = words[kWireAllInput];
    allOutputFlags = words[kWireAllOutput];
    groupMask = words[kWireGroups];
}

void RemoteDevice::GetWireProperties(uint32_t (&words)[8]) const
{
    words[kWireOptions] = options;
    words[kWireFlags] = flags;
    words[kWireOwnInput] = ownInputFlags;
    words[kWireOwnOutput] = ownOutputFlags;
    words[kWireAggregate] = aggregateFlags;
    words[kWireAllInput] = allInputFlags;
    words[kWireAllOutput] = allOutputFlags;
    words[kWireGroups] = groupMask;
}

ZVNS::UTF8String RemoteDevice::CopyName()
{
    // The copy is taken with the core lock held, so it is not read while another locked path
    // rewrites the name.
    CVESKCoreLock frame(*m_core);
    return name;
}

ZVNS::UTF8String RemoteDevice::CopyMachineName()
{
    CVESKCoreLock frame(*m_core);
    return hostName;
}

void RemoteDevice::AddQueryStatistics(uint64_t elapsedUs)
{
    // queryTime sums microseconds over every query; dividing by queryCount gives the mean.
    queryTime += elapsedUs;
    ++queryCount;
}

// ---- actions ----------------------------------------------------------------------------------

template <class Build>
EEngineResult RemoteDevice::SendAction(Build build)
{
    // A builder that returns false sends nothing. Both a build failure and a failed SendFrame come
    // back as kResultNotSent.
    ZVG::CPacket frame;
    if (!build(frame))
        return kResultNotSent;
    return m_core->SendFrame(frame) ? kResultOK : kResultNotSent;
}

EEngineResult RemoteDevice::SendDestinationOperation(uint16_t operation, uint16_t index, const ZVNS::Endpoint& endpoint,
                                           const ZVNS::Endpoint& endpoint2)
{
    // The sender is the core's root device, and the tag is the core's groups.
    const ZVNS::DeviceID sender = m_core->GetRootDeviceID();
    const uint32_t tag = m_core->GetGroups();
    return SendAction([&](ZVG::CPacket& frame) {
        return frame.BuildSM_Remote_Destination(sender, device, tag, operation, index, endpoint, endpoint2) != nullptr;
    });
}

namespace {

// The frame of an action and its result, in the core's call frame.
class ActionFrame {
public:
    // The core lock is held for the whole action and released by the destructor on every return
    // path.
    explicit ActionFrame(RemoteDevice& proxy) : m_proxy(proxy) { m_proxy.LockCore(); }
    ~ActionFrame() { m_proxy.UnlockCore(); }
    ActionFrame(const ActionFrame&) = delete;
    ActionFrame& operator=(const ActionFrame&) = delete;

private:
    RemoteDevice& m_proxy;
};

} // namespace

EEngineResult RemoteDevice::AddDestination(const ZVNS::Endpoint& endpoint, uint16_t outputIndex)
{
    ActionFrame frame(*this);
    // A null core or an unreachable proxy returns before any frame is built.
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    // A null device in the endpoint is refused here before anything is sent.
    if (endpoint.device.IsNull())
        return kResultNullEndpoint;
    return SendDestinationOperation(kOpAddDestination, outputIndex, endpoint, ZVNS::Endpoint());
}

EEngineResult RemoteDevice::RemoveDestination(const ZVNS::Endpoint& endpoint, uint16_t outputIndex)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    if (endpoint.device.IsNull())
        return kResultNullEndpoint;
    return SendDestinationOperation(kOpRemoveDestination, outputIndex, endpoint, ZVNS::Endpoint());
}

EEngineResult RemoteDevice::ReplaceDestination(const ZVNS::Endpoint& oldEndpoint, uint16_t outputIndex,
                                     const ZVNS::Endpoint& newEndpoint)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    if (oldEndpoint.device.IsNull() || newEndpoint.device.IsNull())
        return kResultNullEndpoint;
    return SendDestinationOperation(kOpReplaceDestination, outputIndex, oldEndpoint, newEndpoint);
}

EEngineResult RemoteDevice::ClearDestinations(uint16_t outputIndex)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(kOpClearDestinations, outputIndex, ZVNS::Endpoint(), ZVNS::Endpoint());
}

EEngineResult RemoteDevice::ClearAllDestinations(bool withSubDevices)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    // withSubDevices selects the operation code; the output index is sent as 0.
    return SendDestinationOperation(withSubDevices ? kOpClearAllDestinationsWithSubDevices : kOpClearAllDestinations,
                                    0, ZVNS::Endpoint(), ZVNS::Endpoint());
}

EEngineResult RemoteDevice::AddRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& endpoint)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(kOpAddRecordingDestination, outputIndex, endpoint, ZVNS::Endpoint());
}

EEngineResult RemoteDevice::RemoveRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& endpoint)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(kOpRemoveRecordingDestination, outputIndex, endpoint, ZVNS::Endpoint());
}

EEngineResult RemoteDevice::ReplaceRecordingDestination(uint16_t outputIndex, const ZVNS::Endpoint& oldEndpoint,
                                              const ZVNS::Endpoint& newEndpoint)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(kOpReplaceRecordingDestination, outputIndex, oldEndpoint, newEndpoint);
}

EEngineResult RemoteDevice::ClearRecordingDestinations(uint16_t outputIndex)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(kOpClearRecordingDestinations, outputIndex, ZVNS::Endpoint(), ZVNS::Endpoint());
}

EEngineResult RemoteDevice::ClearAllRecordingDestinations(bool withSubDevices)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendDestinationOperation(
        withSubDevices ? kOpClearAllRecordingDestinationsWithSubDevices : kOpClearAllRecordingDestinations, 0,
        ZVNS::Endpoint(), ZVNS::Endpoint());
}

EEngineResult RemoteDevice::SmartConnectWire(const ZVNS::DeviceID& peer)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendAction(
        [&](ZVG::CPacket& packet) { return packet.BuildSM_SmartConnectWire(device, peer) != nullptr; });
}

EEngineResult RemoteDevice::Learn(bool on, const ZVNS::ControllerID& controller)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    CDeviceManager* manager = m_core->GetDeviceManager();
    // While the device manager's m_learningExpiry is nonzero, the request returns
    // kResultLearnPending and nothing is sent.
    if (manager && manager->m_learningExpiry != 0)
        return kResultLearnPending;
    const uint16_t learn = on ? ZVG::CZVMessage_SM_Learn::kLearnStart : ZVG::CZVMessage_SM_Learn::kLearnStop;
    // The controller goes out in its exchanged form.
    return SendAction(
        [&](ZVG::CPacket& packet) { return packet.BuildSM_Learn(device, learn, Exchanged(controller)) != nullptr; });
}

EEngineResult RemoteDevice::AssignController(const uint16_t (&assignment)[kAssignmentWordCount],
                                   const ZVNS::ControllerID& controller, const ZVNS::UTF8String& text)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    return SendAction([&](ZVG::CPacket& packet) {
        return packet.BuildSM_AssignController(device, Exchanged(controller), assignment, text.GetText()) != nullptr;
    });
}

EEngineResult RemoteDevice::SendGenericChange(const ZVNS::UTF8String& text, uint8_t kind, uint32_t value1, uint32_t value2)
{
    ActionFrame frame(*this);
    if (!m_core || IsUnreachable())
        return kResultUnreachable;
    // groupMask takes value2 before the send and keeps it even when the send fails.
    groupMask = value2;
    return SendAction([&](ZVG::CPacket& packet) {
        return packet.BuildSM_Remote_GenericChange(device, text.GetText(), kind, value1, value2) != nullptr;
    });
}

// ---- identity ---------------------------------------------------------------------------------

bool RemoteDevice::QueryIdentity()
{
    return StartIdentityQuery(kIdentityOfDevice);
}

bool RemoteDevice::QueryEndpointIdentity(uint16_t portKind)
{
    return StartIdentityQuery(portKind);
}

bool RemoteDevice::StartIdentityQuery(uint16_t portKind)
{
    // Only one identity query runs at a time: a second call while one is outstanding returns
    // false.
    if (!m_core || identityQuery)
        return false;
    auto* task = new (std::nothrow) CTaskDeviceInfoGetInfo(this);
    if (!task)
        return false;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = kRequestIdentity;
    // operand1 is the proxy's port and operand2 the port kind; QueryIdentity passes
    // kIdentityOfDevice.
    values.operand1 = port;
    values.operand2 = portKind;
    ZVG::CTaskManager& manager = m_core->GetTaskManager();
    // identityQuery is set before the task starts; OnInfo and OnEnd act only while it still points
    // at their own task.
    identityQuery = task;
    task->Start(m_core->GetRootDeviceID(), device, true, values, &manager, nullptr, this, nullptr);
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    m_core->WakeWorker();
    return true;
}

void RemoteDevice::SetIdentity(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply)
{
    // Success needs a reply whose contents are of the expected kind; anything else marks the proxy
    // unreachable.
    const bool success = reply && reply->GetContents() == ZVG::CZVMessage_SM_GetDeviceInfoReply::kContents0001F302;
    ZVNS::UTF8String nameText;
    ZVNS::UTF8String hostText;
    if (success) {
        nameText = reply->GetTextA();
        hostText = reply->GetTextB();
        // A group word that does not match the core's groups leaves every stored property
        // unchanged and marks the proxy unreachable.
        if (CVESKCore::GroupsMatch(reply->numbers[0], m_core->GetGroups())) {
            owner = reply->deviceA;
            ownInputFlags = reply->numbers[1];
            ownOutputFlags = reply->numbers[2];
            flags = reply->numbers[3];
            allInputFlags = reply->numbers[4];
            allOutputFlags = reply->numbers[5];
            aggregateFlags = reply->numbers[6];
            options = reply->numbers[7];
            groupMask = reply->numbers[0];
            name = nameText;
            hostName = hostText;
            state |= kStateIdentified;
        } else {
            state |= kStateUnreachable;
        }
    } else {
        state |= kStateUnreachable;
    }
    // The handler may drop the last reference the application holds.
    const ZVG::CRefPtr<RemoteDevice> self(this);
    // The handlers and the query are cleared before the call, so a handler may start a new
    // identity query.
    ZVNS::IRemoteDevice_NotificationHandler* handler = readyHandler;
    ZVNS::IRemoteDevice_NotificationHandler2* handler2 = readyHandler2;
    readyHandler = nullptr;
    readyHandler2 = nullptr;
    identityQuery = nullptr;
    CEngineStatistics& statistics = m_core->GetStatistics();
    // At most one handler is called, and readyHandler takes precedence over readyHandler2.
    if (handler) {
        statistics.callback.Start();
        handler->OnRemoteDeviceReady(this, success);
        statistics.callback.Stop();
    } else if (handler2) {
        statistics.callback.Start();
        handler2->OnRemoteDeviceReady(this, success, nameText, hostText);
        statistics.callback.Stop();
    }
}

void RemoteDevice::CancelIdentityQuery()
{
    // The handlers are cleared before the abort, so any end callback the task still runs finds
    // none to call.
    readyHandler = nullptr;
    readyHandler2 = nullptr;
    if (identityQuery && m_core)
        m_core->GetTaskManager().AbortTask(identityQuery);
    identityQuery = nullptr;
}

void RemoteDevice::CancelReadyNotification(ZVNS::IRemoteDevice_NotificationHandler* handler)
{
    // Only this handler is cancelled: in readyHandler and in every delayed notice task for this
    // proxy.
    if (!handler || !m_core)
        return;
    CVESKCoreLock frame(*m_core);
    if (readyHandler == handler)
        readyHandler = nullptr;
    ZVG::CTaskManager& tasks = m_core->GetTaskManager();
    // Tasks are fetched by index until GetTaskAt returns null. Each task returned is passed to
    // ReleaseInUse, whether it matched or not.
    for (uint32_t i = 0;; ++i) {
        ZVG::CBaseTask* task = tasks.GetTaskAt(i);
        if (!task)
            break;
        // The request code narrows the candidates before the dynamic_cast confirms the type.
        if (task->GetRequestCode() == CTaskRemoteDeviceDelayedNotification::kTaskKind)
            if (auto* notice = dynamic_cast<CTaskRemoteDeviceDelayedNotification*>(task))
                if (notice->GetProxy() == this)
                    notice->Withdraw(handler);
        task->ReleaseInUse();
    }
}

// ---- identity task ----------------------------------------------------------------------------

CTaskDeviceInfoGetInfo::~CTaskDeviceInfoGetInfo()
{
    // The task's elapsed time is added to the proxy's query statistics, unless the task was
    // detached.
    if (m_proxy)
        m_proxy->AddQueryStatistics(GetElapsedUs());
}

bool CTaskDeviceInfoGetInfo::OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply)
{
    // A reply from a task that is no longer the proxy's query is ignored; true is returned either
    // way.
    if (m_proxy && m_proxy->identityQuery == this)
        m_proxy->SetIdentity(reply);
    return true;
}

void CTaskDeviceInfoGetInfo::OnEnd(bool failed)
{
    if (!m_proxy || m_proxy->identityQuery != this)
        return;
    if (failed) {
        // A failed query marks the proxy unreachable and tells the handler false.
        m_proxy->SetIdentity(nullptr);
    } else {
        // Shutdown: the handlers are dropped without a call.
        m_proxy->readyHandler = nullptr;
        m_proxy->readyHandler2 = nullptr;
        m_proxy->identityQuery = nullptr;
    }
}

void CTaskDeviceInfoGetInfo::DetachProxy()
{
    m_proxy = nullptr;
    object = nullptr; // the proxy is dying: nothing to release
}

// ---- delayed ready notice ---------------------------------------------------------------------

void CTaskRemoteDeviceDelayedNotification::Notify(bool success)
{
    // Clearing first means the handler is called at most once across Send, Withdraw and OnEnd.
    ZVNS::IRemoteDevice_NotificationHandler* handler = m_handler;
    m_handler = nullptr;
    if (!handler || !m_proxy)
        return;
    CVESKCore* core = m_proxy->GetCore();
    if (core)
        core->GetStatistics().callback.Start();
    handler->OnRemoteDeviceReady(m_proxy, success);
    if (core)
        core->GetStatistics().callback.Stop();
}

void CTaskRemoteDeviceDelayedNotification::Send()
{
    CVESKCoreLock frame(*m_proxy->GetCore());
    // Success is reported unless the proxy is marked unreachable at the time of sending; the task
    // then finishes.
    Notify(!m_proxy->IsUnreachable());
    MarkFinished();
}

void CTaskRemoteDeviceDelayedNotification::Withdraw(ZVNS::IRemoteDevice_NotificationHandler* handler)
{
    // Only the registered handler can withdraw the notice; any other value leaves it pending.
    if (!handler || m_handler != handler)
        return;
    m_handler = nullptr;
    Terminate();
}

void CTaskRemoteDeviceDelayedNotification::OnEnd(bool failed)
{
    // A failed task reports false; a normal end drops the handler without a call.
    if (failed)
        Notify(false);
    else
        m_handler = nullptr;
}

// ---- the table ----------------------------------------------------------------------------------

CRemoteDeviceTable::~CRemoteDeviceTable()
{
    // Clearing each back pointer means a proxy destroyed later does not remove itself from this
    // table.
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i)
        m_entries[i]->table = nullptr;
}

bool CRemoteDeviceTable::Add(RemoteDevice* proxy)
{
    return m_entries.Add(proxy);
}

void CRemoteDeviceTable::Remove(RemoteDevice* proxy)
{
    m_entries.Remove(proxy);
}

RemoteDevice* CRemoteDeviceTable::Find(const ZVNS::DeviceID& device)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        // A match needs an identified proxy with the exact ID, subIndex included. TryAddRef skips
        // a proxy whose count has reached 0, and the proxy returned carries a reference the caller
        // must adopt.
        if (proxy->IsIdentified() && proxy->device == device && proxy->TryAddRef())
            return proxy;
    }
    return nullptr;
}

void CRemoteDeviceTable::ReplaceIdentity(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        if (!SameDevice(proxy->device, previous))
            continue;
        // subIndex is kept. For example, with previous 1/2/100 and identity 1/2/200, the proxy for
        // 1/2/100 sub 3 becomes 1/2/200 sub 3.
        proxy->device.major = identity.major;
        proxy->device.minor = identity.minor;
        proxy->device.serial = identity.serial;
    }
}

void CRemoteDeviceTable::MarkUnreachable(const ZVNS::DeviceID& device)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        // A subIndex of 0 marks the device and all its sub-devices; a nonzero subIndex marks only
        // the exact proxy.
        const bool hit = device.subIndex != 0 ? proxy->device == device : SameDevice(proxy->device, device);
        if (hit)
            proxy->state |= RemoteDevice::kStateUnreachable;
    }
}

void CRemoteDeviceTable::MarkReachable(const ZVNS::DeviceID& device)
{
    // Clearing ignores subIndex, so the device and all its sub-devices become reachable together.
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i)
        if (SameDevice(m_entries[i]->device, device))
            m_entries[i]->state &= uint8_t(~RemoteDevice::kStateUnreachable);
}

void CRemoteDeviceTable::UpdateFromDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        if (proxy->device != declaration.device)
            continue;
        proxy->owner = declaration.owner;
        proxy->SetWireProperties(declaration.properties);
        proxy->name = declaration.name;
        proxy->hostName = declaration.machineName;
        // Assigning the state clears any unreachable or check-pending bit.
        proxy->state = RemoteDevice::kStateIdentified;
    }
}

void CRemoteDeviceTable::MarkForCheck(uint16_t major, uint16_t minor)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        if (proxy->device.major == major && proxy->device.minor == minor)
            proxy->state |= RemoteDevice::kStateCheckPending;
    }
}

void CRemoteDeviceTable::MarkAllForCheck()
{
    // Only whole devices (subIndex 0) are marked.
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i)
        if (m_entries[i]->device.subIndex == 0)
            m_entries[i]->state |= RemoteDevice::kStateCheckPending;
}

bool CRemoteDeviceTable::RunCheck()
{
    // Each call handles one pending proxy and returns true; false means none are left, so the
    // caller repeats until false. The flag is cleared even when building or sending fails.
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        if (!(proxy->state & RemoteDevice::kStateCheckPending))
            continue;
        proxy->state &= uint8_t(~RemoteDevice::kStateCheckPending);
        ZVG::CPacket frame;
        if (frame.BuildSM_ServiceDevice(m_core->GetRootDeviceID(), m_core->GetGroups(),
                                        RemoteDevice::kServicePresenceCheck) &&
            frame.AddDestinationDevice(proxy->device) == ZVG::kPacketOK)
            m_core->SendFrame(frame);
        return true;
    }
    return false;
}

void CRemoteDeviceTable::RenewWatches()
{
    CRootDeviceInputHandler* root = m_core->GetRootDeviceInputHandler();
    CLocalDevice* rootDevice = root ? root->GetRootDevice() : nullptr;
    if (!rootDevice)
        return;
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        // Unreachable proxies and proxies without a watcher are skipped.
        if (proxy->IsUnreachable() || !proxy->watchers.Get(0))
            continue;
        // Signals are best effort: receivers time out on a lost one.
        (void)rootDevice->SendServiceMessageWithData(proxy->device, CVESKCore::kSignalWatchDevice, proxy->watchMask, 0, 0,
                                               0, ZVNS::UTF8String(), ZVNS::Endpoint());
    }
}

void CRemoteDeviceTable::NotifyWatchers(uint32_t notice, const ZVNS::DeviceID& device, uint32_t value)
{
    // An out-of-range notice is ignored; notice indexes both the mask-bit table and the switch
    // below.
    if (notice >= CVESKCore::kWatcherNoticeCount)
        return;
    const uint16_t maskBit = CVESKCore::kWatcherNoticeMaskBits[notice];
    // The proxies to tell are held first: a watcher may release its proxy or make new ones, which
    // reshapes the table under a running walk.
    std::vector<ZVG::CRefPtr<RemoteDevice>> chosen;
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        RemoteDevice* proxy = m_entries[i];
        // A proxy already on its way out (count at 0) is not revived.
        if (proxy->device == device && (proxy->watchMask & maskBit) && proxy->watchers.Get(0) && proxy->TryAddRef())
            chosen.push_back(ZVG::CRefPtr<RemoteDevice>::Adopt(proxy));
    }
    // Nothing of the table is touched after the first release: the last proxy takes the table
    // with it.
    CEngineStatistics& statistics = m_core->GetStatistics();
    const ZVNS::Endpoint output(device, uint16_t(value));
    for (ZVG::CRefPtr<RemoteDevice>& held : chosen) {
        // Each proxy is let go as soon as its watchers have been told.
        const ZVG::CRefPtr<RemoteDevice> proxy = std::move(held);
        CallEachHandler(statistics, proxy->watchers,
                        [&](ZVNS::IRemoteDevice_WatcherNotificationHandler* h) {
                            switch (notice) {
                            case 0: h->OnDestinationsChanged(value); break;
                            case 1: h->OnSourcesChanged(value); break;
                            case 2: h->OnOutputDestinationsChanged(output); break;
                            case 3: h->OnSmartConnectExchange(value); break;
                            case 4: h->OnSmartConnectExchangeReply(value); break;
                            // Every notice from 5 up to the count goes here.
                            default: h->OnApplicationPropertyChanged(value); break;
                            }
                        });
    }
}
