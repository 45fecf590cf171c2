#pragma once
// The registry of a core's local devices, ordered by identity, and how they come into being and
// go away: the factories of the device kinds, top-level devices and sub-devices with their
// identity rules and creation flags, the root local device, removal and the reset of all. The
// core owns it as its device table (IDeviceTable).
// Every operation runs with the core lock held.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/DeviceTable.h"
#include "engine/core/EngineSections.h"
#include "engine/core/LocalDeviceKinds.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CLocalDevice;
class CVESKObject;

class CDeviceManager : public IDeviceTable, public CDevicePassState {
public:
    // Options bits that select a creation flag, and the options bit added under flow control.
    static constexpr uint32_t kOptionsCreationMask = 0x0E000000;
    static constexpr uint32_t kOptionsCreation10000 = 0x02000000;
    static constexpr uint32_t kOptionsCreation8000 = 0x04000000;
    static constexpr uint32_t kOptionsFlowControl = 0x2;

    // Root local device.
    static constexpr uint16_t kRootMinor = 1;
    static constexpr uint32_t kRootSerialMask = 0x3FFF;
    static constexpr uint32_t kRootIdentityPolicy = kIdentityPolicyResolvable;
    static constexpr uint32_t kRootFlags = kDeviceFlagRoot | kDeviceFlagOption;
    static constexpr const char* kRootName = "VESK";

    CDeviceManager(CVESKCore* core, IRootDeviceInputHandler* rootHandler);
    // The devices are engine objects: the core's trash can ends those still alive, and each one
    // leaves this manager as it goes.
    ~CDeviceManager() override;
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    CVESKCore* GetCore() const { return m_core; }
    CDevicePassState& GetPassState() override { return *this; }

    CLocalDevice* FindLocalDevice(const ZVNS::DeviceID& id) const override;
    CLocalDevice* GetFirstDevice() const override;
    static CLocalDevice* GetNextDevice(CLocalDevice* device);
    CLocalDevice* NextDevice(CLocalDevice* device) const override { return GetNextDevice(device); }
    uint32_t GetDeviceCount() const override;
    CLocalDevice* TakeDevice(const ZVNS::DeviceID& id) const override;
    void TakeAllDevices(std::vector<CLocalDevice*>& devices) const override;
    CLocalDevice* FindDeviceOfObject(CVESKObject* object) const override;
    void GiveBackDevice(CLocalDevice* device) const override;
    bool Contains(const CLocalDevice* device) const override;

    CVESKObject* ObjectOf(CLocalDevice* device) const override;
    const CVESKObject* ObjectOf(const CLocalDevice* device) const override;
    const ZVNS::DeviceID& IdentityOf(const CLocalDevice* device) const override;
    CLocalDevice* ParentOf(const CLocalDevice* device) const override;
    CLocalDevice* TopOf(const CLocalDevice* device) const override;
    bool HasFixedIdentity(const CLocalDevice* device) const override;
    ZVNS::UTF8String DeclaredNameOf(CLocalDevice* device) const override;
    void GetPropertyWords(const CLocalDevice* device, uint32_t (&words)[kPropertyWords]) const override;
    void NotifyDeviceEvent(CLocalDevice* device, uint32_t event) const override;

    // The factory of a kind (0x100 to 0x108) that the core was given, or none.
    LocalDeviceFactory GetFactory(uint16_t kind) const;
    // The creation flags that an options word selects.
    static uint32_t CreationFlags(uint32_t options);
    // The serial of a root device created at microsecond time t.
    static uint32_t RootSerial(uint64_t t);

    CLocalDevice* CreateDevice(uint16_t kind, uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                               uint32_t flags, uint32_t options, const ZVNS::UTF8String& name) override;
    // A sub-device of the parent, or none; a null name takes the parent's. The caller adds it to
    // the parent's sub-device array.
    CLocalDevice* CreateSubDevice(uint16_t kind, CLocalDevice* parent, uint16_t subIndex, uint32_t flags,
                                  uint32_t options, const ZVNS::UTF8String* name);
    // Accepts the identity when it is free; otherwise, with a resolvable policy, moves the serial
    // on to the next free one (telling the applications); false when it cannot be made free.
    bool ResolveNewIdentity(ZVNS::DeviceID& id, uint32_t identityPolicy);
    CLocalDevice* CreateRootDevice() override;

    // Also takes the device's place in its parent and drops the tree's reference.
    void RemoveDevice(CLocalDevice* device) override;
    void RemoveAll() override;
    // Takes a device that the network manager never heard of out of the tree and releases it.
    void DiscardDevice(CLocalDevice* device);
    // Keeps the device's place in its family.
    bool ChangeSerial(CLocalDevice* device, uint32_t serial) override;

    void RequestFlush() override;
    bool TakeFlushRequest() override;
    const uint16_t* GetStatistics() override;

    void RecomputeAggregates(CLocalDevice* device) override;
    void ResetPeerTables(CLocalDevice* device) override;
    bool TickDevice(CLocalDevice* device, uint32_t nowMs) override;
    bool TakePendingChanges(CLocalDevice* device, uint8_t mask) override;
    void MarkPeerReachable(const ZVNS::DeviceID& peer, bool force) override;
    void MarkPeerForProbe(const ZVNS::DeviceID& peer, bool lost) override;
    void PeerIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity) override;

    // A handler-backed list changed: every device in tree order tells its inputs.
    void NotifyListChanged(class CSelectorItemList* list, uint16_t item);
    void NotifyIndexListChanged(class CIndexList* list);

    // Called by a dying device.
    void OnDeviceDestroyed(CLocalDevice* device);
    void OnDeviceConstructed(CLocalDevice* device);

private:
    // The devices ordered by identity; its type needs the device's class, so it lives with the
    // code that knows it. It holds one reference on each of its devices: Insert hands it the
    // reference, TakeOut hands it back.
    struct DeviceTree;

    // Options passed on to a factory: the flow-control bit when the core's window is set.
    uint32_t EffectiveOptions(uint32_t options) const;
    // Inserts a new device with the reference given; on a taken identity that reference goes and
    // the answer is none.
    CLocalDevice* Insert(ZVG::CRefPtr<CLocalDevice> device);
    // Takes the device out of the tree and its family's bookkeeping, keeping no reference.
    void Unlink(CLocalDevice* device);
    // Unlinks the device and answers the tree's reference on it (none when it was not in the tree).
    ZVG::CRefPtr<CLocalDevice> TakeOut(CLocalDevice* device);
    // Calls f on every listed device in tree order, each held by a reference while f runs.
    template <class F>
    void ForEachHeldDevice(F f);

    std::unique_ptr<DeviceTree> m_devices;
    CVESKCore* m_core;
    IRootDeviceInputHandler* m_rootHandler;
    bool m_flush = false;
    CLocalDevice* m_live = nullptr; // every live device of this manager
};
