#pragma once
// The manager program's view of upgradable devices: discovery through the boot-loader manager
// server, one remote device per device address with its upgrade state machine and time-outs, and
// the data blocks that answer a device's requests from a loaded firmware image.
//
// Threads: payloads arrive on "BLM Transport", time-outs run on "Boot Loader Manager", the
// dialog calls in from its own thread. Events and OnDeviceAdded are called with the device-list
// lock held: a handler must not block, and may call device operations (the lock is re-entrant).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "manager/upgrade/BootLoaderPayload.h"
#include "manager/upgrade/EthBLManagerClient.h"
#include "manager/upgrade/Firmware.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"

namespace ZVBLM {

class IRemoteDevice;
class IBootLoaderManager;

// Device states.
constexpr int kDeviceStateNormal = 0;
constexpr int kDeviceStateBootLoaderReady = 1;
constexpr int kDeviceStateLost = 2;
constexpr int kDeviceStateUpgrading = 3;
constexpr int kDeviceStateUpgradeDone = 4;
constexpr int kDeviceStateUpgradeFailed = 5;

// Device events, with their value.
constexpr int kDeviceEventEnteredBootLoader = 0; // 0
constexpr int kDeviceEventLost = 1;              // 0
constexpr int kDeviceEventBackInBootLoader = 2;  // 0
constexpr int kDeviceEventUpgradeRefused = 3;    // the device's reason
constexpr int kDeviceEventProgress = 4;          // percent of the whole image sent
constexpr int kDeviceEventUpgradeEnded = 5;      // 0 success, the device's status, or below
constexpr uint32_t kUpgradeEndSilent = 256;      // the device fell silent during the upgrade

constexpr uint32_t kBootLoaderManagerThreadPeriodMs = 500;
constexpr uint32_t kBootLoaderSilenceMs = 3000;
constexpr uint32_t kUpgradeSilenceMs = 10000;
// Devices kept at once: announcements from further addresses are dropped, so a flood of forged
// addresses cannot grow the list without bound.
constexpr uint32_t kMaxRemoteDevices = 1024;

class IBootLoaderManagerHandler {
public:
    virtual ~IBootLoaderManagerHandler() = default;
    virtual void OnDeviceAdded(IBootLoaderManager* manager, IRemoteDevice* device) = 0;
};

class IRemoteDeviceHandler {
public:
    virtual ~IRemoteDeviceHandler() = default;
    virtual void OnDeviceEvent(IRemoteDevice* device, int event, uint32_t value) = 0;
};

class IRemoteDevice {
public:
    virtual ~IRemoteDevice() = default;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // Answers the previous handler.
    virtual IRemoteDeviceHandler* SetHandler(IRemoteDeviceHandler* handler) = 0;
    virtual int GetState() = 0;
    virtual uint16_t GetProtocolVersion() = 0;
    virtual uint16_t GetVendorID() = 0;
    virtual uint16_t GetModelID() = 0;
    virtual uint16_t GetRevision() = 0;
    virtual uint32_t GetImageMask() = 0;
    // kFirmwareNameSize bytes, the last always 0; valid while the caller holds the device.
    virtual const char* GetName() = 0;
    // kDeviceAddressSize bytes.
    virtual const uint8_t* GetAddress() = 0;
    virtual bool StartUpgrade(CFirmware* firmware) = 0;
    virtual bool EnterBootLoader() = 0;
};

class IBootLoaderManager {
public:
    virtual ~IBootLoaderManager() = default;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual uint32_t GetDeviceCount() = 0;
    // Devices in ascending address order, each with a new reference for the caller.
    virtual IRemoteDevice* GetFirstDevice() = 0;
    virtual IRemoteDevice* GetNextDevice(IRemoteDevice* device) = 0;
    virtual IRemoteDevice* FindFirstDevice(CFirmware* firmware) = 0;
    virtual IRemoteDevice* FindNextDevice(CFirmware* firmware, IRemoteDevice* device) = 0;
    virtual bool Refresh() = 0;
};

// One reference for the caller. port: the boot-loader manager server's.
IBootLoaderManager* CreateBootLoaderManager(IBootLoaderManagerHandler* handler,
                                            uint16_t port = kBootLoaderManagerPort);
// kFirmwareLoadOk with *firmware holding one reference, or the load result with *firmware null.
EFirmwareLoadResult CreateFirmware(CFirmware** firmware, const uint8_t* image, size_t size);

// The address read as a 48-bit number, most significant byte first.
uint64_t DeviceKey(const uint8_t* address);
// Whether the firmware may be sent to a device of this identity.
bool FirmwareFits(const CFirmware& firmware, const SBootLoaderIdentity& device);
// Percent of the whole image sent once a block of n bytes at offset of slot k has gone.
uint32_t UpgradeProgress(const CFirmware& firmware, size_t slot, uint32_t offset, uint32_t n);

class CBootLoaderManager;
class CRemoteDevice;

struct CRemoteDeviceTreeTraits {
    using Key = uint64_t;
    static ZVG::CRTAANode<CRemoteDevice>& Node(CRemoteDevice& device);
    static uint64_t KeyOf(const CRemoteDevice& device);
    static int Compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

// The list and its lock, shared by the manager and its devices: a device that a caller still
// holds may outlive the manager, and then finds the manager gone instead of a freed lock.
struct CDeviceList {
    ZVG::CNamedMutex lock{"BootLoader Device List"};
    ZVG::CRTAATree<CRemoteDevice, CRemoteDeviceTreeTraits> tree;
    CBootLoaderManager* manager = nullptr; // null once the manager is gone
};

class CRemoteDevice final : public IRemoteDevice {
public:
    CRemoteDevice(std::shared_ptr<CDeviceList> list, const uint8_t* address);
    CRemoteDevice(const CRemoteDevice&) = delete;
    CRemoteDevice& operator=(const CRemoteDevice&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    IRemoteDeviceHandler* SetHandler(IRemoteDeviceHandler* handler) override;
    int GetState() override;
    uint16_t GetProtocolVersion() override;
    uint16_t GetVendorID() override;
    uint16_t GetModelID() override;
    uint16_t GetRevision() override;
    uint32_t GetImageMask() override;
    const char* GetName() override;
    const uint8_t* GetAddress() override { return m_address; }
    bool StartUpgrade(CFirmware* firmware) override;
    bool EnterBootLoader() override;

    // The rest runs under the list lock.
    uint64_t GetKey() const { return m_key; }
    bool IsInList() const { return m_inList; }
    void SetInList(bool inList) { m_inList = inList; }
    SBootLoaderIdentity GetIdentity() const { return m_identity; }
    // The first announcement: state and data from it.
    void Announce(const SBootLoaderPayload& payload);
    void HandlePayload(const SBootLoaderPayload& payload);
    void CheckTimeout(uint32_t now);

private:
    friend struct CRemoteDeviceTreeTraits;
    ~CRemoteDevice() override;

    // A copy of a field taken under the list lock.
    template <typename T>
    T ReadLocked(const T& field);
    void TakeAnnouncement(const SBootLoaderPayload& payload);
    void TakeFirmwareData();
    void Report(int event, uint32_t value);
    void AnswerDataRequest(const SBootLoaderPayload& request);

    std::shared_ptr<CDeviceList> m_list;
    ZVG::CRTAANode<CRemoteDevice> m_node;
    bool m_inList = false;
    uint64_t m_key;
    int m_state = kDeviceStateNormal;
    IRemoteDeviceHandler* m_handler = nullptr;
    ZVG::CRefPtr<CFirmware> m_firmware;
    std::atomic<uint32_t> m_refs{1};
    uint32_t m_lastHeard = 0;
    SBootLoaderIdentity m_identity;
    uint8_t m_revisionWords[kImageWordsSize] = {};
    uint8_t m_attributeWords[kImageWordsSize] = {};
    char m_name[kFirmwareNameSize] = {};
    uint8_t m_address[kDeviceAddressSize];
};

class CBootLoaderManager final : public IBootLoaderManager,
                                 public IEthBLManagerClientHandler,
                                 public ZVG::IThreadNotificationHandler {
public:
    CBootLoaderManager(IBootLoaderManagerHandler* handler, uint16_t port);
    CBootLoaderManager(const CBootLoaderManager&) = delete;
    CBootLoaderManager& operator=(const CBootLoaderManager&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    bool Start() override;
    void Stop() override;
    uint32_t GetDeviceCount() override;
    IRemoteDevice* GetFirstDevice() override;
    IRemoteDevice* GetNextDevice(IRemoteDevice* device) override;
    IRemoteDevice* FindFirstDevice(CFirmware* firmware) override;
    IRemoteDevice* FindNextDevice(CFirmware* firmware, IRemoteDevice* device) override;
    bool Refresh() override;

    // From the client, on "BLM Transport".
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address) override;
    // The time-outs, every period on "Boot Loader Manager".
    void OnThreadTimeout() override;

    // Sends through the client; false when it is not connected.
    bool SendTo(const uint8_t* payload, size_t length, const uint8_t* address);
    bool IsConnected() const { return m_client.IsConnected(); }
    // Payloads that failed the receive check, and announcements dropped for a full list.
    uint32_t GetPayloadsDropped() const { return m_payloadsDropped.load(std::memory_order_relaxed); }
    uint32_t GetDevicesRefused() const { return m_devicesRefused.load(std::memory_order_relaxed); }

private:
    ~CBootLoaderManager() override;
    void ClearList();
    // From device onward, the first device the firmware fits (any device when firmware is null),
    // with a new reference. Under the list lock.
    CRemoteDevice* FindFrom(CRemoteDevice* device, const CFirmware* firmware);

    std::shared_ptr<CDeviceList> m_list;
    IBootLoaderManagerHandler* m_handler;
    CEthBLManagerClient m_client;
    ZVG::CWin32Thread m_thread;
    std::atomic<uint32_t> m_refs{1};
    std::atomic<uint32_t> m_payloadsDropped{0};
    std::atomic<uint32_t> m_devicesRefused{0};
};

} // namespace ZVBLM
