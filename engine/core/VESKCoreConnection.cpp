// Connection to the network manager: connecting and reconnecting, the declaration of the local
// devices and the manager's answers about them, the network-state machine that decides when the
// network has settled, global learning mode and the device manager's periodic passes.
#include <chrono>
#include <thread>
#include <vector>

#include "engine/core/DeviceTable.h"
#include "engine/core/LocalDeviceKinds.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"

namespace {

// Forgets the declaration state of a local device when the device ends.
class CDeclarationWatcher final : public ZVNS::IObject_NotificationHandler {
public:
    // Erases the ended object's entry from its own core's declaration map. The map's key would
    // otherwise outlive the object. One global watcher serves every core, since the core is found
    // through the object.
    void OnObjectDestroyed(CVESKObject* object) override
    {
        if (CVESKCore* core = object->GetCore())
            core->m_declarationStates.erase(object);
    }
};

// SetDeclarationState registers this watcher on an object only when it first adds that object to
// the map, so each entry is watched once.
CDeclarationWatcher g_declarationWatcher;

// The local devices in tree order, each held by one reference while a pass walks them: a handler
// called on the way may remove devices.
class CDeviceSnapshot {
public:
    // TakeAllDevices fills the vector with the devices and takes one reference on each. The
    // destructor gives exactly those back, so the table's references stay balanced whatever
    // happens during the walk.
    explicit CDeviceSnapshot(IDeviceTable& table) : m_table(table) { table.TakeAllDevices(devices); }
    ~CDeviceSnapshot()
    {
        for (CLocalDevice* d : devices)
            m_table.GiveBackDevice(d);
    }
    // Copying is removed: two snapshots giving back the same references would release each device
    // twice.
    CDeviceSnapshot(const CDeviceSnapshot&) = delete;
    CDeviceSnapshot& operator=(const CDeviceSnapshot&) = delete;

    // The vector keeps every taken device, even one the table has since removed. Walkers must
    // check IsListed before acting on an entry.
    std::vector<CLocalDevice*> devices;

private:
    IDeviceTable& m_table;
};

// Still one of the table's devices (not removed by a handler meanwhile).
bool IsListed(IDeviceTable& table, CLocalDevice* device) { return table.Contains(device); }

// A missing link counts as not connected, so callers need no separate null check.
bool IsLinkConnected(ZVG::IMessageLinkVESK* link) { return link && link->IsConnected(); }

// The eight property words of a declaration.
void DeclarationProperties(const IDeviceTable& table, const CLocalDevice* device, uint32_t groups,
                           uint32_t (&words)[ZVG::kLMPropertyCount])
{
    // The table's property words plus one group word must fill the declaration exactly.
    static_assert(IDeviceTable::kPropertyWords + 1 == ZVG::kLMPropertyCount);
    uint32_t deviceWords[IDeviceTable::kPropertyWords];
    table.GetPropertyWords(device, deviceWords);
    for (uint32_t i = 0; i < IDeviceTable::kPropertyWords; ++i)
        words[i] = deviceWords[i];
    // The group mask goes in the last word. This is why ApplyNetworkGroups redeclares: every
    // declaration and modification sent afterwards carries the new groups.
    words[IDeviceTable::kPropertyWords] = groups;
}

} // namespace

// ---- connecting ------------------------------------------------------------------------------

int CVESKCore::Connect()
{
    CVESKCoreLock frame(*this);
    // The connect time is recorded on every call, whether or not the link was already up.
    m_lastConnectTime = ZVG::GetMilliseconds32();
    ZVG::IMessageLinkVESK* link = m_sender.link;
    // On an already open link, an established core only refreshes its declarations. Any other
    // state restarts declaring from the Connecting state.
    if (IsLinkConnected(link)) {
        if (m_connectionState == kConnectionEstablished) {
            RedeclareAll();
        } else {
            m_connectionState = kConnectionConnecting;
            DeclareAll();
        }
        return 0;
    }
    // The manager's info is cleared before a fresh connection. With a protocol version of 0,
    // StepNetworkState cannot reach Stable until a new reply arrives.
    m_zuzProtocolVersion = 0;
    m_infoRequestOutstanding = false;
    m_zuzValue = 0;
    m_zuzValueWord = 0;
    m_machineID = 0;
    m_connectionState = kConnectionConnecting;
    // Returns 0 once the link connects and declaring has begun. It returns 1 when there is no link
    // or the link's Connect fails, and the state is then left at Connecting.
    if (link && link->Connect() == 0) {
        DeclareAll();
        return 0;
    }
    return 1;
}

int CVESKCore::Disconnect()
{
    CVESKCoreLock frame(*this);
    m_zuzProtocolVersion = 0;
    m_infoRequestOutstanding = false;
    m_zuzValue = 0;
    m_zuzValueWord = 0;
    m_machineID = 0;
    // The manager's info, tasks and connection state are reset even when the link was already
    // down. Disconnect always returns 0.
    m_taskManager.RemoveAll();
    m_connectionState = kConnectionIdle;
    ZVG::IMessageLinkVESK* link = m_sender.link;
    if (IsLinkConnected(link)) {
        link->Disconnect();
        // Every declaration is reset before the network-changed mark and the notification. A
        // handler run by the notification therefore sees all devices Undeclared.
        ResetAllDeclarations();
        MarkNetworkChanged();
        NotifyNetwork(ZVNS::CNT_Disconnected, ZVNS::Endpoint());
        // Lets the link wind down; with no connection to end there is nothing to wait for.
        Pause(kDisconnectPauseMs);
    }
    return 0;
}

void CVESKCore::RedeclareLocalDevices()
{
    CVESKCoreLock frame(*this);
    // Before the connection is established, DeclareAll or the duplicate-resolution replies take
    // care of declaring, so nothing is sent here.
    if (m_connectionState == kConnectionEstablished)
        RedeclareAll();
}

void CVESKCore::SetFitness(uint8_t value)
{
    CVESKCoreLock frame(*this);
    ZVG::CPacket packet;
    // If the packet cannot be built, nothing is sent and no error is reported.
    if (packet.BuildLM_SetFitness(value))
        SendFrame(packet);
}

void CVESKCore::Pause(uint32_t ms)
{
    // A configured pause function takes the place of the thread sleep for every pause the core
    // makes, including those between declarations.
    if (m_pause)
        m_pause(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CVESKCore::OnConnectionEstablished()
{
    // Only a connection being made is established: a late answer after a disconnection or a
    // loss must not declare the core connected over a link that is down.
    if (m_connectionState != kConnectionConnecting)
        return;
    // RedeclareAll runs while the state is still Connecting. It sends modifications for declared
    // devices, declares their sub-devices, and starts declaring any root still Undeclared.
    RedeclareAll();
    m_connectionState = kConnectionEstablished;
    MarkNetworkChanged();
    m_flowControl.ResetOutgoing(ZVNS::DeviceID());
    m_flowControl.OnConnected();
    NotifyNetwork(ZVNS::CNT_Connected, ZVNS::Endpoint());
}

void CVESKCore::HandleLinkLost()
{
    // Declarations are reset first, so the disconnection notification sent by OnConnectionLost
    // finds every device Undeclared.
    ResetAllDeclarations();
    OnConnectionLost();
}

void CVESKCore::OnConnectionLost()
{
    // The change time restarts here, but unlike MarkNetworkChanged the network state is left as it
    // is.
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
    switch (m_connectionState) {
    // A core that is already idle or lost sends no second disconnection notification.
    case kConnectionIdle:
    case kConnectionLost:
        return;
    // A link loss during LinkLost ends in Lost. Connecting and Established, and any other state,
    // fall back to Idle.
    case kConnectionLinkLost:
        m_connectionState = kConnectionLost;
        break;
    default:
        m_connectionState = kConnectionIdle;
        break;
    }
    NotifyNetwork(ZVNS::CNT_Disconnected, ZVNS::Endpoint());
}

// ---- the picture of the network ----------------------------------------------------------------

void CVESKCore::MarkNetworkChanged()
{
    // The settle timer restarts on every change. Only states from WaitRemote on, in enum order,
    // fall back to Changed, so an earlier state keeps its course but waits again from now.
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
    if (m_networkState >= kNetworkStateWaitRemote)
        m_networkState = kNetworkStateChanged;
}

void CVESKCore::OnNetworkModified(bool notify)
{
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
    // If the network is already settling, only the timer restarts: no second notification is sent
    // and the remote devices are not checked again.
    if (m_networkState == kNetworkStateChanged || m_networkState == kNetworkStateDeclared)
        return;
    // A silent change takes the short path: Changed, then Asking after kNetworkChangeSettleMs.
    if (!notify) {
        m_networkState = kNetworkStateChanged;
        return;
    }
    // A notified change waits kNetworkDeclaredSettleMs in Declared, then stays in WaitRemote until
    // no remote work is pending.
    NotifyNetwork(ZVNS::CNT_NetworkChanged, ZVNS::Endpoint());
    MarkRemoteDevicesForCheck();
    m_networkState = kNetworkStateDeclared;
}

bool CVESKCore::StepNetworkState()
{
    const uint32_t now = ZVG::GetMilliseconds32();
    // The time since the change is measured from the last restart of the timer. Any change made
    // meanwhile pushes the next step back.
    const uint32_t sinceChange = ZVG::ElapsedMs32(now, m_networkChangeTime);
    switch (m_networkState) {
    // For example, if the change was at 1000 ms, Asking is reached at the first call after 1000 +
    // kNetworkChangeSettleMs.
    case kNetworkStateChanged:
        if (sinceChange > kNetworkChangeSettleMs)
            m_networkState = kNetworkStateAsking;
        break;
    case kNetworkStateDeclared:
        if (sinceChange > kNetworkDeclaredSettleMs)
            m_networkState = kNetworkStateWaitRemote;
        break;
    case kNetworkStateWaitRemote:
        if (!HasPendingRemoteWork())
            m_networkState = kNetworkStateAsking;
        break;
    default:
        break;
    }
    // A state reached in the switch above is acted on in the same call, so the first info request
    // goes out on the step that enters Asking.
    if (m_networkState == kNetworkStateAsking) {
        // A version that is already known, with no request waiting, skips the request entirely.
        // This happens when a reply arrived while the network was still settling.
        if (m_zuzProtocolVersion != 0 && !m_infoRequestOutstanding) {
            m_networkState = kNetworkStateStable;
        } else if (!m_infoRequestOutstanding ||
                   ZVG::ElapsedMs32(now, m_infoRequestTime) > kInfoRequestRetryMs) {
            // One request at a time; asked again only when its answer is overdue.
            // A refused send waits out the same time-out as a lost answer.
            m_infoRequestOutstanding = true;
            m_infoRequestTime = now;
            ZVG::CPacket packet;
            if (packet.BuildLM_GetZUZInfoRequest(GetRootDeviceID()))
                SendFrame(packet);
        }
    } else if (m_networkState == kNetworkStateAnswered) {
        // Answered is set only by OnGetZUZInfoReply. It lasts until the next step.
        m_networkState = kNetworkStateStable;
    }
    // Only Stable counts as settled. Every other state returns false, including one that asks
    // again.
    return m_networkState == kNetworkStateStable;
}

void CVESKCore::OnGetZUZInfoReply(uint16_t version, const ZVNS::UTF8String& name, const uint8_t* value)
{
    // A reply clears the outstanding request in any state. This also stops further retries.
    m_zuzProtocolVersion = version;
    m_infoRequestOutstanding = false;
    m_zuzName = name;
    if (value) {
        // The value bytes are read little-endian: bytes 01 02 03 04 give 0x04030201, and bytes 4
        // and 5 form the word. A non-null value must therefore hold six bytes. A null value keeps
        // the previous numbers.
        m_zuzValue = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
        m_zuzValueWord = uint16_t(value[4] | value[5] << 8);
    }
    // An incompatible version is still stored, and the state still moves on. The notification is
    // the only effect.
    if (version < kZUZOldestCompatibleVersion)
        NotifyNetwork(ZVNS::CNT_ZUZNotCompatible, ZVNS::Endpoint());
    // A reply that arrives outside Asking leaves the state alone. The stored version then lets the
    // next Asking step go straight to Stable.
    if (m_networkState == kNetworkStateAsking)
        m_networkState = kNetworkStateAnswered;
}

void CVESKCore::ApplyNetworkGroups(uint32_t mask)
{
    // The mask is stored and notified in every state. It is sent only when the connection is
    // established; otherwise it goes out with the next declarations.
    m_groupMask = mask;
    NotifyNetwork(ZVNS::CNT_GroupsChanged, ZVNS::Endpoint());
    if (m_connectionState == kConnectionEstablished)
        RedeclareAll();
}

// ---- declaration of the local devices --------------------------------------------------------

uint32_t CVESKCore::GetDeclarationState(const CLocalDevice* device) const
{
    // Declaration states are kept per object, not per device pointer.
    auto it = m_declarationStates.find(GetDeviceTable()->ObjectOf(device));
    // A device with no entry, never declared or erased by the watcher, counts as Undeclared.
    return it == m_declarationStates.end() ? uint32_t(kDeclarationUndeclared) : it->second;
}

void CVESKCore::SetDeclarationState(CLocalDevice* device, uint32_t state, uint32_t event)
{
    const IDeviceTable& table = *GetDeviceTable();
    CVESKObject* object = table.ObjectOf(device);
    // emplace inserts only when the object is new. For an existing entry the state is overwritten
    // below.
    auto [it, added] = m_declarationStates.emplace(object, state);
    if (added)
        object->AddWatcher(&g_declarationWatcher);
    else
        it->second = state;
    // The device event and the network-changed mark follow on every call, even when the state does
    // not change.
    table.NotifyDeviceEvent(device, event);
    MarkNetworkChanged();
}

bool CVESKCore::AnyDeviceDeclaring()
{
    // Devices of the tree only: a removed device that its application still holds does not count.
    IDeviceTable& table = *GetDeviceTable();
    for (CLocalDevice* d = table.GetFirstDevice(); d; d = table.NextDevice(d))
        if (GetDeclarationState(d) == kDeclarationDeclaring)
            return true;
    return false;
}

void CVESKCore::StartDeclaration(CLocalDevice* device)
{
    const IDeviceTable& table = *GetDeviceTable();
    // Only a root device, one without a parent, goes through duplicate resolution. Sub-devices are
    // declared directly by DeclareSubDevices.
    if (!IsLinkConnected(m_sender.link) || table.ParentOf(device))
        return;
    // The state becomes Declaring before the request is sent, so AnyDeviceDeclaring holds back
    // OnConnectionEstablished until the reply comes through ApplyIdentity or a refusal.
    SetDeclarationState(device, kDeclarationDeclaring, kDeviceEventDeclarationReset);
    ZVG::CPacket packet;
    if (packet.BuildLM_RootDeviceDuplicateResolutionRequest(table.IdentityOf(device),
                                                            table.HasFixedIdentity(device)))
        SendFrame(packet);
}

void CVESKCore::MarkDeclared(CLocalDevice* device, bool serialChanged)
{
    // Peer tables are reset before the Declared event, so handlers of that event start from empty
    // tables.
    ResetPeerTables(device);
    if (serialChanged)
        GetDeviceTable()->NotifyDeviceEvent(device, kDeviceEventSerialChanged);
    // A device that is already Declared gets no second Declared event, but its declaration is
    // still sent again below.
    if (GetDeclarationState(device) != kDeclarationDeclared)
        SetDeclarationState(device, kDeclarationDeclared, kDeviceEventDeclared);
    SendDeclaration(device, serialChanged);
}

void CVESKCore::SendDeclaration(CLocalDevice* device, bool serialChanged)
{
    const IDeviceTable& table = *GetDeviceTable();
    if (!IsLinkConnected(m_sender.link))
        return;
    MarkNetworkChanged();
    uint32_t words[ZVG::kLMPropertyCount];
    DeclarationProperties(table, device, m_groupMask, words);
    const CLocalDevice* parent = table.ParentOf(device);
    // A root device is declared with a null owner.
    const ZVNS::DeviceID owner = parent ? table.IdentityOf(parent) : ZVNS::DeviceID();
    const ZVNS::UTF8String name = table.DeclaredNameOf(device);
    const ZVNS::DeviceID& id = table.IdentityOf(device);
    ZVG::CPacket packet;
    bool built;
    // A sub-index of 0 marks a top device. Any other index is sent as a sub-device naming its top,
    // or the owner when no top is found.
    if (id.subIndex == 0) {
        built = packet.BuildLM_DeviceDeclared(id, owner, words, name, serialChanged ? 1 : 0) != nullptr;
    } else {
        const CLocalDevice* top = table.TopOf(device);
        built = packet.BuildLM_SubDeviceDeclared(id, owner, top ? table.IdentityOf(top) : owner, words,
                                                 name, serialChanged ? 1 : 0) != nullptr;
    }
    if (built)
        SendFrame(packet);
}

void CVESKCore::SendModified(CLocalDevice* device)
{
    const IDeviceTable& table = *GetDeviceTable();
    // Modifications are sent only for Declared devices. Undeclared and Declaring devices are
    // skipped without a network-changed mark.
    if (!IsLinkConnected(m_sender.link) || GetDeclarationState(device) != kDeclarationDeclared)
        return;
    MarkNetworkChanged();
    uint32_t words[ZVG::kLMPropertyCount];
    DeclarationProperties(table, device, m_groupMask, words);
    const CLocalDevice* parent = table.ParentOf(device);
    ZVG::CPacket packet;
    if (packet.BuildLM_DeviceModified(table.IdentityOf(device),
                                      parent ? table.IdentityOf(parent) : ZVNS::DeviceID(), words,
                                      table.DeclaredNameOf(device)))
        SendFrame(packet);
}

void CVESKCore::DeclareAll()
{
    IDeviceTable& table = *GetDeviceTable();
    {
        // The inner block gives back the snapshot's references before OnConnectionEstablished runs
        // its own walk.
        CDeviceSnapshot snapshot(table);
        for (CLocalDevice* device : snapshot.devices) {
            // Only roots are declared here, with a pause after each one. Sub-devices follow when
            // the root's identity is granted.
            if (table.ParentOf(device) || !IsListed(table, device))
                continue;
            RecomputeAggregates(device);
            StartDeclaration(device);
            Pause(kDeclarationPauseMs);
        }
    }
    // If no root ended up Declaring, for example because there is none, the connection is
    // established at once.
    if (!AnyDeviceDeclaring())
        OnConnectionEstablished();
}

void CVESKCore::RedeclareAll()
{
    IDeviceTable& table = *GetDeviceTable();
    CDeviceSnapshot snapshot(table);
    for (CLocalDevice* device : snapshot.devices) {
        // This walk picks top devices by sub-index 0, where DeclareAll picks them by having no
        // parent.
        if (table.IdentityOf(device).subIndex != 0 || !IsListed(table, device))
            continue;
        const uint32_t state = GetDeclarationState(device);
        // A device still waiting for its resolution reply is left alone, but the pause is still
        // taken.
        if (state != kDeclarationDeclaring) {
            RecomputeAggregates(device);
            if (state == kDeclarationDeclared) {
                SendModified(device);
                DeclareSubDevices(device);
            } else {
                StartDeclaration(device);
            }
        }
        // Every top device, whether acted on or skipped, costs one declaration pause.
        Pause(kDeclarationPauseMs);
    }
}

void CVESKCore::DeclareSubDevices(CLocalDevice* top)
{
    IDeviceTable& table = *GetDeviceTable();
    CDeviceSnapshot snapshot(table);
    for (CLocalDevice* device : snapshot.devices) {
        // Only devices whose top is the given device are visited, each once, in tree order.
        if (table.TopOf(device) != top || !IsListed(table, device))
            continue;
        // A Declaring or Declared sub-device gets a modification, which SendModified sends only
        // when it is Declared.
        if (GetDeclarationState(device) != kDeclarationUndeclared) {
            SendModified(device);
            continue;
        }
        // An Undeclared sub-device is declared directly, with no duplicate resolution, and is
        // never marked as having a changed serial.
        ResetPeerTables(device);
        SetDeclarationState(device, kDeclarationDeclared, kDeviceEventDeclared);
        SendDeclaration(device, false);
    }
}

void CVESKCore::ResetAllDeclarations()
{
    IDeviceTable& table = *GetDeviceTable();
    CDeviceSnapshot snapshot(table);
    // Every listed device is reset, roots and sub-devices alike. Each reset also raises a reset
    // event and marks the network changed.
    for (CLocalDevice* device : snapshot.devices)
        if (IsListed(table, device))
            SetDeclarationState(device, kDeclarationUndeclared, kDeviceEventDeclarationReset);
}

void CVESKCore::ResetSubDeclarations(const ZVNS::DeviceID& top)
{
    IDeviceTable& table = *GetDeviceTable();
    CDeviceSnapshot snapshot(table);
    for (CLocalDevice* device : snapshot.devices) {
        const CLocalDevice* deviceTop = table.TopOf(device);
        // Sub-devices are matched by their top's current identity, so a top that has already
        // changed identity matches only under its new one.
        if (deviceTop && table.IdentityOf(deviceTop) == top && IsListed(table, device))
            SetDeclarationState(device, kDeclarationUndeclared, kDeviceEventDeclarationReset);
    }
}

void CVESKCore::ApplyIdentity(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity, bool granted)
{
    IDeviceTable& table = *GetDeviceTable();
    // The device is looked up by its previous identity. An unknown identity ends the call with no
    // declaration and no connection step.
    CLocalDevice* device = table.TakeDevice(previous);
    if (!device)
        return;
    // TakeDevice's reference is adopted, so the device stays alive through the handlers below and
    // is released when the call returns.
    const CHeldObject held = CHeldObject::Adopt(table.ObjectOf(device));
    bool serialChanged = identity.serial != previous.serial;
    // A serial that counts as changed must also be applied locally. After a refusal the
    // declaration goes out with serialChanged false.
    if (serialChanged && !ChangeLocalSerial(device, identity.serial))
        serialChanged = false; // the new serial is taken here: the device keeps its identity
    // A top device declares its sub-devices when its serial moved or a grant arrived. A plain
    // identity change with the same serial does not.
    if (table.IdentityOf(device).subIndex == 0 && (serialChanged || granted)) {
        if (serialChanged) {
            // The serial is pushed to each sub-device of this top whose serial differs, before any
            // of them is declared.
            CDeviceSnapshot snapshot(table);
            for (CLocalDevice* sub : snapshot.devices)
                if (table.TopOf(sub) == device && table.IdentityOf(sub).serial != identity.serial)
                    ChangeLocalSerial(sub, identity.serial);
        }
        DeclareSubDevices(device);
    }
    // The sub-devices are declared before the top itself is marked Declared and its declaration is
    // sent.
    MarkDeclared(device, serialChanged);
    // The last root to leave Declaring establishes the connection. Outside Connecting this call
    // does nothing.
    if (!AnyDeviceDeclaring())
        OnConnectionEstablished();
}

void CVESKCore::OnDuplicateResolutionReply(const ZVNS::DeviceID& sent, const ZVNS::DeviceID& granted, uint16_t result)
{
    // A grant applies the granted identity. A memory shortage only notifies and leaves the device
    // Declaring.
    switch (result) {
    case kDuplicateGranted:
        ApplyIdentity(sent, granted, true);
        return;
    case kDuplicateNoMemory:
        NotifyNetwork(ZVNS::CNT_ZUZNotEnoughMemory, ZVNS::Endpoint());
        return;
    default:
        break;
    }
    uint32_t event;
    // Only codes 3, 4 and 5 undeclare the device, each with its own refusal event. Any other code
    // is ignored.
    switch (result) {
    case 3:
        event = kDeviceEventRefused;
        break;
    case 4:
        event = kDeviceEventRefusedFixed;
        break;
    case 5:
        event = kDeviceEventRefusedOther;
        break;
    default:
        return;
    }
    // The device is looked up by the identity that was sent. One that is no longer local is
    // ignored.
    if (CLocalDevice* device = GetDeviceTable()->FindLocalDevice(sent))
        SetDeclarationState(device, kDeclarationUndeclared, event);
}

void CVESKCore::OnLocalIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    ApplyIdentity(previous, identity, false);
}

uint32_t CVESKCore::LostReason(uint16_t kind)
{
    // Only these kinds map to a reason. Any other kind gives DDR_None.
    switch (kind) {
    case 1:
        return ZVNS::DDR_LocalFixedDuplicateConflict;
    case 3:
        return ZVNS::DDR_Timeout;
    case 4:
    case 5:
        return ZVNS::DDR_TooManyNodesInDeviceTable;
    case 16:
        return ZVNS::DDR_CannotModifyDevice;
    case 17:
        return ZVNS::DDR_CannotRemoveDevice;
    case 18:
        return ZVNS::DDR_CannotDeclareDevice;
    case 19:
        return ZVNS::DDR_DeviceNotFound;
    case 20:
        return ZVNS::DDR_DeviceMachineNotFound;
    default:
        return ZVNS::DDR_None;
    }
}

void CVESKCore::OnDeviceLostOrNotFound(uint16_t kind, const ZVNS::DeviceID& device)
{
    const uint32_t reason = LostReason(kind);
    // The declaration counts as lost for kinds 1, 3 to 5 and 16 to 18. Kinds 19 and 20, and
    // unmapped kinds, only report the disappearance.
    const bool declarationLost = kind == 1 || (kind >= 3 && kind <= 5) || (kind >= 16 && kind <= 18);
    if (declarationLost) {
        if (CLocalDevice* local = GetDeviceTable()->FindLocalDevice(device)) {
            SetDeclarationState(local, kDeclarationUndeclared, kDeviceEventDeclarationReset);
            ResetSubDeclarations(device);
        }
    }
    // The disappearance is reported for every kind, whether or not the device is local.
    OnDeviceDisappeared(device, reason);
}

// ---- global learning mode ----------------------------------------------------------------------

void CVESKCore::SetGlobalLearning(bool on, const ZVNS::Endpoint& endpoint)
{
    CDevicePassState& pass = GetDeviceTable()->GetPassState();
    if (on) {
        // The first endpoint to turn learning on keeps it. Later calls from any endpoint only push
        // the expiry back and send no notification.
        if (pass.m_learningEndpoint == ZVNS::Endpoint()) {
            pass.m_learningEndpoint = endpoint;
            NotifyNetwork(ZVNS::CNT_GlobalLearningModeRunning, endpoint);
        }
        // 0 means no expiry: a clock reading of 0 moves on by one.
        const uint32_t expiry = ZVG::GetMilliseconds32() + kLearningExpiryMs;
        pass.m_learningExpiry = expiry == 0 ? 1 : expiry;
        return;
    }
    // Turning learning off from any endpoint ends it. The leave notification names the endpoint
    // that started it, and nothing is sent when learning was not running.
    if (pass.m_learningEndpoint != ZVNS::Endpoint()) {
        const ZVNS::Endpoint learning = pass.m_learningEndpoint;
        pass.m_learningEndpoint = ZVNS::Endpoint();
        pass.m_learningExpiry = 0;
        NotifyNetwork(ZVNS::CNT_GlobalLearningModeLeaved, learning);
    }
}

void CVESKCore::CheckLearningExpiry(uint32_t nowMs)
{
    const CDevicePassState& pass = GetDeviceTable()->GetPassState();
    if (pass.m_learningExpiry == 0)
        return;
    // The signed difference handles clock wraparound. With an expiry of 0xFFFFFFF0 and a reading
    // of 5, the difference is 21, so learning has expired.
    if (int32_t(nowMs - pass.m_learningExpiry) >= 0) {
        CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobLearningExpiry]);
        SetGlobalLearning(false, ZVNS::Endpoint());
    }
}

// ---- device manager passes --------------------------------------------------------------------

void CVESKCore::RunDeviceSweep(uint32_t nowMs)
{
    IDeviceTable& table = *GetDeviceTable();
    CDevicePassState& pass = table.GetPassState();
    // The sweep runs at most once per kSweepPeriodMs.
    if (ZVG::ElapsedMs32(nowMs, pass.m_lastSweep) <= kSweepPeriodMs)
        return;
    // The period restarts even when no sweep was asked for, so a request waits until the next
    // period has passed.
    pass.m_lastSweep = nowMs;
    if (!pass.m_sweep)
        return;
    // The flag is cleared before the walk, so a request raised during the walk schedules another
    // sweep.
    pass.m_sweep = false;
    CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobDeviceSweep]);
    CDeviceSnapshot snapshot(table);
    // Only devices with pending parameter changes flush their inputs. TakePendingChanges takes the
    // pending bit away as it reports it.
    for (CLocalDevice* device : snapshot.devices)
        if (IsListed(table, device) && TakePendingChanges(device, kPendingChangeParameters))
            FlushLocalDeviceInputs(device);
}

bool CVESKCore::RunDevicePass(uint32_t nowMs)
{
    IDeviceTable& table = *GetDeviceTable();
    CDevicePassState& pass = table.GetPassState();
    if (ZVG::ElapsedMs32(nowMs, pass.m_lastPass) < pass.m_passInterval)
        return false;
    pass.m_lastPass = nowMs;
    // The walk resumes at the device where the last busy pass stopped, or at the first device.
    CLocalDevice* start = pass.m_passCursor ? pass.m_passCursor : table.GetFirstDevice();
    if (!start)
        return false;
    CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobDevicePass]);
    // Bounded by the device count: a device removed on the way cannot make the walk go round.
    const uint32_t count = table.GetDeviceCount();
    CLocalDevice* device = start;
    // The walk wraps from the last device to the first and stops on reaching its start again.
    for (uint32_t visited = 0; device && visited < count; ++visited) {
        bool busy = false;
        bool listed = false;
        CLocalDevice* next = nullptr;
        {
            // The hold keeps the device alive until its tick is done and its successor is found,
            // even if the tick removes it.
            const CHeldObject held(table.ObjectOf(device));
            busy = TickLocalDevice(device, nowMs);
            listed = IsListed(table, device);
            next = listed ? table.NextDevice(device) : nullptr;
        }
        // A busy device that is still listed stops the pass. The next pass starts from that same
        // device after the shorter busy interval.
        if (busy && listed) {
            pass.m_passCursor = device;
            pass.m_passInterval = kPassBusyIntervalMs;
            return true;
        }
        // A removed device has no successor here, so the walk goes on from the first device.
        if (!next)
            next = table.GetFirstDevice();
        if (next == start)
            break;
        device = next;
    }
    // A full walk with no busy device restarts the next pass from the first device at the idle
    // interval.
    pass.m_passCursor = nullptr;
    pass.m_passInterval = kPassIdleIntervalMs;
    return false;
}

void CVESKCore::FlushDeviceOutputs()
{
    IDeviceTable& table = *GetDeviceTable();
    CDeviceSnapshot snapshot(table);
    // Every output is flushed before any readiness update, so each readiness check sees the state
    // after all the flushes.
    for (CLocalDevice* device : snapshot.devices)
        if (IsListed(table, device))
            FlushLocalDeviceOutputs(device);
    // The flush follows a change of flow control or reachability: an application that keeps
    // messages back while an output cannot send learns here that it can again, since nothing
    // else tells it when it has no more to send of its own.
    for (CLocalDevice* device : snapshot.devices)
        if (IsListed(table, device))
            UpdateLocalDeviceOutputsReady(device);
}
