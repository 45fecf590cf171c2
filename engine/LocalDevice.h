#pragma once
// Local devices: the devices an application puts on the network through its engine core. The
// core's device manager creates them (through the factory of their kind), keeps them ordered by
// identity and removes them. `CLocalDevice` is the base of every kind; `BaseLocalDevice` is the
// plain application device.
#include <cstdint>

#include "engine/VESKObject.h"
#include "protocol/RTAATree.h"
#include "protocol/UTF8String.h"
#include "protocol/ValueTypes.h"

class CDeviceManager;
class CLocalDevice;

namespace ZVNS {

class IBaseLocalDevice_NotificationHandler {
public:
    virtual void OnDeviceEvent(CLocalDevice* device, uint32_t code) = 0;
    virtual ~IBaseLocalDevice_NotificationHandler() = default;
};

class IBaseLocalDevice_SignalNotificationHandler {
public:
    virtual void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                          const UTF8String& text, const Endpoint& endpoint, const DeviceID& sender) = 0;
    virtual ~IBaseLocalDevice_SignalNotificationHandler() = default;
};

} // namespace ZVNS

// Local-device kinds (their engine object type codes).
constexpr uint16_t kKindBaseLocalDevice = 0x100;
constexpr uint16_t kKindMIDI2ZVLocalDevice = 0x101;
constexpr uint16_t kKindZV2MIDILocalDevice = 0x102;
constexpr uint16_t kKindHybridMIDILocalDevice = 0x103;
constexpr uint16_t kKindSharedDisplayLocalDevice = 0x104;
constexpr uint16_t kKindSharedDisplayClientLocalDevice = 0x105;
constexpr uint16_t kKindVMIDILinkInLocalDevice = 0x106;
constexpr uint16_t kKindVMIDILinkOutLocalDevice = 0x107;
constexpr uint16_t kKindVMIDILinkInOutLocalDevice = 0x108;
constexpr uint16_t kKindFirstLocalDevice = kKindBaseLocalDevice;
constexpr uint16_t kKindLastLocalDevice = kKindVMIDILinkInOutLocalDevice;

// Device flags.
constexpr uint32_t kDeviceFlagOption = 0x00000001;
constexpr uint32_t kDeviceFlagCreation8000 = 0x00008000;
constexpr uint32_t kDeviceFlagCreation10000 = 0x00010000;
constexpr uint32_t kDeviceFlagCreation20000 = 0x00020000;
constexpr uint32_t kDeviceFlagHasSubDevices = 0x02000000;
constexpr uint32_t kDeviceFlagRoot = 0x80000000; // the core's root device; its major is 1

// Identity policies.
constexpr uint32_t kIdentityPolicyFixed = 0;
constexpr uint32_t kIdentityPolicyResolvable = 1;

// Declaration states.
constexpr uint32_t kDeclarationUndeclared = 0;
constexpr uint32_t kDeclarationDeclaring = 1;
constexpr uint32_t kDeclarationDeclared = 2;

class CLocalDevice : public CVESKObject {
public:
    static constexpr uint32_t kInitialPendingChanges = 0x02; // parameter values to flush
    static constexpr uint16_t kRootMajor = 1;

    // Empty arrays, identity policy 1, not in the device manager; registered by InitIdentity.
    CLocalDevice(uint16_t kind, CDeviceManager* manager);
    // Leaves the device manager's tree, its parent's sub-device array and every device's parent
    // and top links, whatever order the devices of a core are destroyed in.
    ~CLocalDevice() override;

    // Identity, flags, options and name; registers the device in the core's trash can, whose
    // answer is the result.
    bool InitIdentity(const ZVNS::UTF8String& name, uint16_t minor, uint32_t serial, uint16_t subIndex,
                      uint32_t identityPolicy, uint32_t flags, uint32_t options);

    // With the core lock held.
    const ZVNS::DeviceID& GetID() const { return m_id; }
    uint32_t GetIdentityPolicy() const { return m_identityPolicy; }
    uint32_t GetDeclarationState() const { return m_declarationState; }
    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetAggregateFlags() const { return m_aggregateFlags; }
    uint32_t GetOptions() const { return m_options; }
    const ZVNS::UTF8String& GetNameRef() const { return m_name; }
    const ZVNS::UTF8String& GetUserNameRef() const { return m_userName; }
    CDeviceManager* GetDeviceManager() const { return m_manager; }
    CLocalDevice* GetParent() const { return m_parent; }
    CLocalDevice* GetTop() const { return m_top; }
    const CPointerArray<CLocalDevice>& GetSubDevices() const { return m_subDevices; }
    uint8_t GetPendingChanges() const { return m_pendingChanges; }

    // Public operations (each takes the core lock).
    ZVNS::UTF8String GetName();
    void SetUserName(const ZVNS::UTF8String& name);
    ZVNS::DeviceID GetParentDeviceID();
    ZVNS::DeviceID GetTopDeviceID();
    int SetOptionFlag(bool on);
    void AddNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler);
    void AddSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler);
    void RemoveSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler);
    // Broadcasts an SM_Signal from this device to every device: 20 when the code lacks 0x2000,
    // 1 when the frame was not handed to the link, else 0.
    int SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                           const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint);

    // A sub-device of this device (this device's identity with the sub-index, its identity
    // policy), appended to the sub-device array; none when the identity is taken. A null name
    // takes this device's name.
    CLocalDevice* CreateSubDevice(uint16_t subIndex, bool option, uint32_t options, const ZVNS::UTF8String* name);
    CLocalDevice* CreateSubDeviceOfKind(uint16_t kind, uint16_t subIndex, bool option, uint32_t options,
                                        const ZVNS::UTF8String* name);

    // With the core lock held: OnDeviceEvent on every handler, each call timed.
    void NotifyDeviceEvent(uint32_t code);
    // Empties both handler arrays (the device is on its way out).
    void ReleaseResources();

    // Used by the device manager when it links sub-devices.
    void SetFamily(CLocalDevice* parent, CLocalDevice* top)
    {
        m_parent = parent;
        m_top = top;
    }
    bool AddSubDevice(CLocalDevice* device) { return m_subDevices.Add(device) >= 0; }
    void RemoveSubDevice(CLocalDevice* device) { m_subDevices.Remove(device); }
    void UpdateSubDeviceFlag();

    static constexpr uint32_t kServiceCodeBroadcastBit = 0x2000;
    static constexpr int kResultWrongSignalForm = 20;

private:
    friend class CDeviceManager;
    friend struct LocalDeviceTreeTraits;

    ZVNS::DeviceID m_id;
    uint32_t m_identityPolicy = kIdentityPolicyResolvable;
    uint32_t m_declarationState = kDeclarationUndeclared;
    ZVNS::UTF8String m_name;
    ZVNS::UTF8String m_userName;
    uint32_t m_flags = 0;
    uint32_t m_aggregateFlags = 0;
    uint32_t m_options = 0;
    CDeviceManager* m_manager;
    CPointerArray<CLocalDevice> m_subDevices;
    CPointerArray<ZVNS::IBaseLocalDevice_NotificationHandler> m_deviceHandlers;
    CPointerArray<ZVNS::IBaseLocalDevice_SignalNotificationHandler> m_signalHandlers;
    CLocalDevice* m_parent = nullptr;
    CLocalDevice* m_top = nullptr;
    uint8_t m_pendingChanges = kInitialPendingChanges;

    // Device manager bookkeeping: the identity tree, and the chain of every live device of the
    // manager (in the tree or not) so that a dying device can clear links that point at it.
    ZVG::CRTAANode<CLocalDevice> m_treeLinks;
    bool m_inTree = false;
    CLocalDevice* m_livePrevious = nullptr;
    CLocalDevice* m_liveNext = nullptr;
};

struct LocalDeviceTreeTraits {
    using Key = ZVNS::DeviceID;
    static ZVG::CRTAANode<CLocalDevice>& Node(CLocalDevice& device) { return device.m_treeLinks; }
    static const ZVNS::DeviceID& KeyOf(const CLocalDevice& device) { return device.m_id; }
    static int Compare(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b) { return ZVNS::DeviceID::Compare(a, b); }
};

class BaseLocalDevice : public CLocalDevice {
public:
    explicit BaseLocalDevice(CDeviceManager* manager) : CLocalDevice(kKindBaseLocalDevice, manager) {}

    // The factory of the kind: a registered device with one reference, or none.
    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);
};
