// Local devices of the core: the device table and the root-device input handler, the reset of
// all devices at start and stop, the public creation and deletion operations, and the receivers
// that hand a device's own work to the table.
#include "engine/core/DeviceTable.h"
#include "engine/core/LocalDeviceKinds.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"

namespace {
// Network states: a change restarts the settling from 0.
constexpr uint32_t kChangedNetworkState = 0;
constexpr uint32_t kDeclaredNetworkState = 1;
} // namespace

struct CVESKCore::DeviceSection {
    DeviceSection(std::unique_ptr<IRootDeviceInputHandler> handler, std::unique_ptr<IDeviceTable> devices)
        : rootHandler(std::move(handler)), table(std::move(devices))
    {
    }
    // The table goes first: it tells the root handler when it lets the root device go.
    std::unique_ptr<IRootDeviceInputHandler> rootHandler;
    std::unique_ptr<IDeviceTable> table;
};

void CVESKCore::BuildDeviceSection()
{
    m_devices = new DeviceSection(std::move(m_sections.rootHandler), std::move(m_sections.deviceTable));
}

void CVESKCore::FreeDeviceSection()
{
    delete m_devices;
    m_devices = nullptr;
}

IDeviceTable* CVESKCore::GetDeviceTable() const { return m_devices->table.get(); }

IRootDeviceInputHandler* CVESKCore::GetRootHandler() { return m_devices->rootHandler.get(); }

void CVESKCore::ResetLocalDevices(bool createRoot)
{
    CVESKCoreLock frame(*this);
    Disconnect();
    m_devices->rootHandler->ForgetRootDevice();
    m_devices->table->RemoveAll();
    if (createRoot) {
        m_devices->rootHandler->SetRootDevice(m_devices->table->CreateRootDevice());
        // The echo service: what reaches the root's "Mirror" input goes back to its sender.
        if (m_devices->rootHandler->GetRootDevice())
            m_devices->rootHandler->CreateMirror();
    } else
        m_trashCan.DeleteAll();
}

ZVNS::DeviceID CVESKCore::GetRootDeviceID()
{
    CVESKCoreLock frame(*this);
    return m_devices->rootHandler->GetRootDeviceID();
}

bool CVESKCore::HasLocalDevice(const ZVNS::DeviceID& device)
{
    return !device.IsNull() && m_devices->table->FindLocalDevice(device) != nullptr;
}

void CVESKCore::RequestFlush() { m_devices->table->RequestFlush(); }

bool CVESKCore::TakeFlushRequest() { return m_devices->table->TakeFlushRequest(); }

void CVESKCore::RenameRootDevice(const ZVNS::UTF8String& name)
{
    m_devices->rootHandler->RenameRootDevice(name);
}

CLocalDevice* CVESKCore::CreateLocalDeviceOfKind(uint16_t kind, uint16_t minor, uint32_t serial,
                                                 uint32_t identityPolicy, bool option, uint32_t options,
                                                 const ZVNS::UTF8String& name)
{
    // The virtual MIDI link kinds exist only as sub-devices of another device.
    if (kind >= kKindVMIDILinkInLocalDevice && kind <= kKindVMIDILinkInOutLocalDevice)
        return nullptr;
    CVESKCoreLock frame(*this);
    return m_devices->table->CreateDevice(kind, minor, serial, identityPolicy, option ? kDeviceFlagOption : 0,
                                          options, name);
}

CLocalDevice* CVESKCore::CreateLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy, bool option,
                                           uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindBaseLocalDevice, minor, serial, identityPolicy, option, options, name);
}

CLocalDevice* CVESKCore::CreateMIDI2ZVLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                  bool option, uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindMIDI2ZVLocalDevice, minor, serial, identityPolicy, option, options, name);
}

CLocalDevice* CVESKCore::CreateZV2MIDILocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                  bool option, uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindZV2MIDILocalDevice, minor, serial, identityPolicy, option, options, name);
}

CLocalDevice* CVESKCore::CreateHybridMIDILocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                     bool option, uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindHybridMIDILocalDevice, minor, serial, identityPolicy, option, options, name);
}

CLocalDevice* CVESKCore::CreateSharedDisplayLocalDevice(uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                                        bool option, uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindSharedDisplayLocalDevice, minor, serial, identityPolicy, option, options,
                                   name);
}

CLocalDevice* CVESKCore::CreateSharedDisplayClientLocalDevice(uint16_t minor, uint32_t serial,
                                                              uint32_t identityPolicy, bool option, uint32_t options,
                                                              const ZVNS::UTF8String& name)
{
    return CreateLocalDeviceOfKind(kKindSharedDisplayClientLocalDevice, minor, serial, identityPolicy, option,
                                   options, name);
}

void CVESKCore::DeleteLocalDevice(CVESKObject* object)
{
    CVESKCoreLock frame(*this);
    // Only a device of this core that is still in its tree: a stale or foreign object does nothing.
    CLocalDevice* device = m_devices->table->FindDeviceOfObject(object);
    if (!device)
        return;
    // The picture of the network changes without a notification.
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
    if (m_networkState > kDeclaredNetworkState)
        m_networkState = kChangedNetworkState;
    m_devices->table->RemoveDevice(device);
}

// ---- receivers of the local devices -----------------------------------------------------------

void CVESKCore::RecomputeAggregates(CLocalDevice* device) { m_devices->table->RecomputeAggregates(device); }

void CVESKCore::ResetPeerTables(CLocalDevice* device) { m_devices->table->ResetPeerTables(device); }

bool CVESKCore::TickLocalDevice(CLocalDevice* device, uint32_t nowMs)
{
    return m_devices->table->TickDevice(device, nowMs);
}

bool CVESKCore::TakePendingChanges(CLocalDevice* device, uint8_t mask)
{
    return m_devices->table->TakePendingChanges(device, mask);
}

void CVESKCore::MarkPeerReachable(const ZVNS::DeviceID& device, bool force)
{
    m_devices->table->MarkPeerReachable(device, force);
}

void CVESKCore::MarkPeerForProbe(const ZVNS::DeviceID& device, bool lost)
{
    m_devices->table->MarkPeerForProbe(device, lost);
}

void CVESKCore::PortsIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity)
{
    m_devices->table->PeerIdentityChanged(previous, identity);
}
