#pragma once
// The registry of a core's local devices, ordered by identity, and how they come into being and
// go away: the factories of the device kinds, top-level devices and sub-devices with their
// identity rules and creation flags, the root local device, removal and the reset of all.
// Every operation runs with the core lock held.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/EngineSections.h"
#include "engine/core/LocalDeviceKinds.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CLocalDevice;
class CVESKObject;

class CDeviceManager {
public:
    static constexpr uint32_t kInitialPassIntervalMs = 50;
    static constexpr uint16_t kStatisticsCount = 5;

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
    ~CDeviceManager();
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    CVESKCore* GetCore() const { return m_core; }

    CLocalDevice* FindLocalDevice(const ZVNS::DeviceID& id) const;
    CLocalDevice* GetFirstDevice() const;
    static CLocalDevice* GetNextDevice(CLocalDevice* device);
    uint32_t GetDeviceCount() const;
    // The device of the identity with a reference for the caller, or none.
    CLocalDevice* TakeDevice(const ZVNS::DeviceID& id) const;
    // Appends every device in tree order, each with a reference for the caller.
    void TakeAllDevices(std::vector<CLocalDevice*>& devices) const;
    // The device that owns the engine object when it is one of this tree's devices; none for a
    // stale or foreign object.
    CLocalDevice* FindDeviceOfObject(CVESKObject* object) const;
    // Lets go of a reference that TakeDevice or TakeAllDevices gave.
    static void ReleaseDevice(CLocalDevice* device);
    // Still one of this tree's devices (not removed meanwhile).
    bool Contains(const CLocalDevice* device) const;

    // What the core's connection to the network manager reads of a device and tells it.
    static constexpr uint32_t kPropertyWords = 7;
    static CVESKObject* ObjectOf(CLocalDevice* device);
    static const CVESKObject* ObjectOf(const CLocalDevice* device);
    static const ZVNS::DeviceID& IdentityOf(const CLocalDevice* device);
    static CLocalDevice* ParentOf(const CLocalDevice* device);
    static CLocalDevice* TopOf(const CLocalDevice* device);
    static bool HasFixedIdentity(const CLocalDevice* device);
    // The name the device is declared with.
    static ZVNS::UTF8String DeclaredNameOf(CLocalDevice* device);
    // Options, flags, own input and output flags, aggregate flags, all input and output flags.
    static void GetPropertyWords(const CLocalDevice* device, uint32_t (&words)[kPropertyWords]);
    static void NotifyDeviceEvent(CLocalDevice* device, uint32_t event);

    // The factory of a kind (0x100 to 0x108) that the core was given, or none.
    LocalDeviceFactory GetFactory(uint16_t kind) const;
    // The creation flags that an options word selects.
    static uint32_t CreationFlags(uint32_t options);
    // The serial of a root device created at microsecond time t.
    static uint32_t RootSerial(uint64_t t);

    // A top-level device of the kind with the core's major and sub-index 0, or none.
    CLocalDevice* CreateDevice(uint16_t kind, uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                               uint32_t flags, uint32_t options, const ZVNS::UTF8String& name);
    // A sub-device of the parent, or none; a null name takes the parent's. The caller adds it to
    // the parent's sub-device array.
    CLocalDevice* CreateSubDevice(uint16_t kind, CLocalDevice* parent, uint16_t subIndex, uint32_t flags,
                                  uint32_t options, const ZVNS::UTF8String* name);
    // Accepts the identity when it is free; otherwise, with a resolvable policy, moves the serial
    // on to the next free one (telling the applications); false when it cannot be made free.
    bool ResolveNewIdentity(ZVNS::DeviceID& id, uint32_t identityPolicy);
    CLocalDevice* CreateRootDevice();

    // Tells the network manager (when connected), removes the sub-devices, the device's place in
    // its parent and in the tree, and drops the tree's reference.
    void RemoveDevice(CLocalDevice* device);
    // Releases every device without telling the network manager.
    void RemoveAll();
    // Takes a device that the network manager never heard of out of the tree and releases it.
    void DiscardDevice(CLocalDevice* device);
    // Moves a device of this tree to another serial (same major, minor and sub-index), keeping its
    // place in its family; false, with nothing changed, when another device holds the new
    // identity or the device is not in this tree.
    bool ChangeSerial(CLocalDevice* device, uint32_t serial);

    void RequestFlush();
    bool TakeFlushRequest();

    // A handler-backed list changed: every device in tree order tells its inputs.
    void NotifyListChanged(class CSelectorItemList* list, uint16_t item);
    void NotifyIndexListChanged(class CIndexList* list);

    // Called by a dying device.
    void OnDeviceDestroyed(CLocalDevice* device);
    void OnDeviceConstructed(CLocalDevice* device);

    // Device pass, sweep and learning state, kept for the connection services.
    ZVNS::Endpoint m_learningEndpoint;
    CLocalDevice* m_passCursor = nullptr;
    uint32_t m_learningExpiry = 0;
    uint32_t m_lastPass = 0;
    uint32_t m_passInterval = kInitialPassIntervalMs;
    bool m_sweep = false;
    uint32_t m_lastSweep = 0;
    // Device count, input total, output total, destination total (destinations and recording
    // destinations) and the largest destination total seen; only the last one keeps its value.
    uint16_t m_statistics[kStatisticsCount] = {};
    // Recomputes the record over every local device and answers it.
    const uint16_t* GetStatistics();

private:
    // The devices ordered by identity; its type needs the device's class, so it lives with the
    // code that knows it.
    struct DeviceTree;

    // Options passed on to a factory: the flow-control bit when the core's window is set.
    uint32_t EffectiveOptions(uint32_t options) const;
    // Inserts a new device; on a taken identity the device is released and the answer is false.
    bool Insert(CLocalDevice* device);
    void Unlink(CLocalDevice* device);

    std::unique_ptr<DeviceTree> m_devices;
    CVESKCore* m_core;
    IRootDeviceInputHandler* m_rootHandler;
    bool m_flush = false;
    CLocalDevice* m_live = nullptr; // every live device of this manager
};
