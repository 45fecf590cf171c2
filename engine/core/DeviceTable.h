#pragma once
// The core's table of its local devices, as the core sees it: look-ups, references handed out and
// taken back, what a declaration reads of a device, creation and removal, and the receivers that
// run a device's own work. The tree of devices and the device class belong to the local devices'
// floor (CDeviceManager); the core owns the table and reaches it only through this interface.
// Every operation runs with the core lock held.
#include <cstdint>
#include <vector>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CVESKObject;

// The learning, sweep and pass state that the core's periodic jobs and the devices share, and the
// device statistics record of the diagnostics answer.
struct CDevicePassState {
    static constexpr uint32_t kInitialPassIntervalMs = 50;
    static constexpr uint16_t kStatisticsCount = 5;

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
};

class IDeviceTable {
public:
    // Options, flags, own input and output flags, aggregate flags, all input and output flags.
    static constexpr uint32_t kPropertyWords = 7;

    virtual ~IDeviceTable() = default;

    virtual CDevicePassState& GetPassState() = 0;

    // ---- look-ups (borrowed pointers, valid while the device stays in the table) ----
    virtual CLocalDevice* FindLocalDevice(const ZVNS::DeviceID& id) const = 0;
    virtual CLocalDevice* GetFirstDevice() const = 0;
    // The device after this one in identity order, or none.
    virtual CLocalDevice* NextDevice(CLocalDevice* device) const = 0;
    virtual uint32_t GetDeviceCount() const = 0;
    // Still one of this table's devices (not removed meanwhile).
    virtual bool Contains(const CLocalDevice* device) const = 0;
    // The device that owns the engine object when it is one of this table's devices; none for a
    // stale or foreign object.
    virtual CLocalDevice* FindDeviceOfObject(CVESKObject* object) const = 0;

    // ---- references handed out and taken back ----
    // The device of the identity with a reference for the caller, or none.
    virtual CLocalDevice* TakeDevice(const ZVNS::DeviceID& id) const = 0;
    // Appends every device in identity order, each with a reference for the caller.
    virtual void TakeAllDevices(std::vector<CLocalDevice*>& devices) const = 0;
    // Lets go of a reference that TakeDevice or TakeAllDevices gave; nothing for none.
    virtual void GiveBackDevice(CLocalDevice* device) const = 0;

    // ---- what the connection to the network manager reads of a device and tells it ----
    virtual CVESKObject* ObjectOf(CLocalDevice* device) const = 0;
    virtual const CVESKObject* ObjectOf(const CLocalDevice* device) const = 0;
    virtual const ZVNS::DeviceID& IdentityOf(const CLocalDevice* device) const = 0;
    virtual CLocalDevice* ParentOf(const CLocalDevice* device) const = 0;
    virtual CLocalDevice* TopOf(const CLocalDevice* device) const = 0;
    virtual bool HasFixedIdentity(const CLocalDevice* device) const = 0;
    // The name the device is declared with.
    virtual ZVNS::UTF8String DeclaredNameOf(CLocalDevice* device) const = 0;
    virtual void GetPropertyWords(const CLocalDevice* device, uint32_t (&words)[kPropertyWords]) const = 0;
    virtual void NotifyDeviceEvent(CLocalDevice* device, uint32_t event) const = 0;

    // ---- creation and removal ----
    // A top-level device of the kind with the core's major and sub-index 0, or none; the table
    // holds its reference.
    virtual CLocalDevice* CreateDevice(uint16_t kind, uint16_t minor, uint32_t serial, uint32_t identityPolicy,
                                       uint32_t flags, uint32_t options, const ZVNS::UTF8String& name) = 0;
    // The root local device, or none.
    virtual CLocalDevice* CreateRootDevice() = 0;
    // Tells the network manager (when connected), removes the sub-devices and lets the device go.
    virtual void RemoveDevice(CLocalDevice* device) = 0;
    // Lets every device go without telling the network manager.
    virtual void RemoveAll() = 0;
    // Moves a device of the table to another serial (same major, minor and sub-index); false, with
    // nothing changed, when another device holds the new identity or the device is not in the table.
    virtual bool ChangeSerial(CLocalDevice* device, uint32_t serial) = 0;

    // Flush flag set and the worker woken; TakeFlushRequest answers and clears the flag.
    virtual void RequestFlush() = 0;
    virtual bool TakeFlushRequest() = 0;
    // Recomputes the statistics record over every device and answers it (kStatisticsCount words).
    virtual const uint16_t* GetStatistics() = 0;

    // ---- a device's own work, run by the core's passes and answers ----
    virtual void RecomputeAggregates(CLocalDevice* device) = 0;
    virtual void ResetPeerTables(CLocalDevice* device) = 0;
    // True when the device has more work.
    virtual bool TickDevice(CLocalDevice* device, uint32_t nowMs) = 0;
    // Clears the device's pending-change bits of `mask`; true when any was set.
    virtual bool TakePendingChanges(CLocalDevice* device, uint8_t mask) = 0;
    // Every device in identity order hears of a peer that is reachable, or to be probed (and,
    // when `lost`, gone), or that moved to another identity.
    virtual void MarkPeerReachable(const ZVNS::DeviceID& peer, bool force) = 0;
    virtual void MarkPeerForProbe(const ZVNS::DeviceID& peer, bool lost) = 0;
    virtual void PeerIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity) = 0;
};
