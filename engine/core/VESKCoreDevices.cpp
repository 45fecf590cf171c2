// Local devices of the core: the device manager and the root-device input handler, the reset of
// all devices at start and stop, and the public creation and deletion operations.
#include "engine/core/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"

namespace {
// Network states: a change restarts the settling from 0.
constexpr uint32_t kChangedNetworkState = 0;
constexpr uint32_t kDeclaredNetworkState = 1;
} // namespace

struct CVESKCore::DeviceSection {
    DeviceSection(CVESKCore* core, std::unique_ptr<IRootDeviceInputHandler> handler)
        : rootHandler(std::move(handler)), manager(core, rootHandler.get())
    {
    }
    std::unique_ptr<IRootDeviceInputHandler> rootHandler;
    CDeviceManager manager;
};

void CVESKCore::BuildDeviceSection() { m_devices = new DeviceSection(this, std::move(m_sections.rootHandler)); }

void CVESKCore::FreeDeviceSection()
{
    delete m_devices;
    m_devices = nullptr;
}

CDeviceManager* CVESKCore::GetDeviceManager() { return &m_devices->manager; }

IRootDeviceInputHandler* CVESKCore::GetRootHandler() { return m_devices->rootHandler.get(); }

void CVESKCore::ResetLocalDevices(bool createRoot)
{
    CVESKCoreLock frame(*this);
    Disconnect();
    m_devices->rootHandler->ForgetRootDevice();
    m_devices->manager.RemoveAll();
    if (createRoot) {
        m_devices->rootHandler->SetRootDevice(m_devices->manager.CreateRootDevice());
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
    return !device.IsNull() && m_devices->manager.FindLocalDevice(device) != nullptr;
}

void CVESKCore::RequestFlush() { m_devices->manager.RequestFlush(); }

bool CVESKCore::TakeFlushRequest() { return m_devices->manager.TakeFlushRequest(); }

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
    return m_devices->manager.CreateDevice(kind, minor, serial, identityPolicy, option ? kDeviceFlagOption : 0,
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
    CLocalDevice* device = m_devices->manager.FindDeviceOfObject(object);
    if (!device)
        return;
    // The picture of the network changes without a notification.
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
    if (m_networkState > kDeclaredNetworkState)
        m_networkState = kChangedNetworkState;
    m_devices->manager.RemoveDevice(device);
}
