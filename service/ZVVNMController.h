#pragma once
// The service's own application: an engine instance inside the service, reached by the core
// through an in-process link, on which the service's "ZUZ Manager" device lives. The core creates,
// starts, stops and deletes it; the service program builds the device's settings on top.
//
// Threads: Start and Stop come from the thread that starts or stops the service; OnDevicesChanged
// from the service host's notification thread; OnTimer from the engine's worker with the engine
// lock held.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/Timer.h"
#include "engine/local/LocalDevice.h"
#include "zuz/apps/BaseApplication.h"
#include "platform/midi/MIDISystem.h"
#include "service/midi/MIDIManager.h"
#include "zuz/apps/VNMManager.h"
#include "zuz/core/VNMCore.h"

// Results of Start and Stop, in the applications' code space: the service's own application's
// codes lie below every component byte of the link layer, so they never meet a link code.
constexpr ZUZ::ELinkResult kZVVNMControllerOK = ZUZ::kLinkResultOK;
constexpr ZUZ::ELinkResult kZVVNMControllerNotEnabled = ZUZ::ELinkResult{1};
constexpr ZUZ::ELinkResult kZVVNMControllerNoEngine = ZUZ::ELinkResult{2};

constexpr char kZVVNMControllerApplicationName[] = "ZUZManager";
// The device's identifier is {1, 2, machine identifier, 0}.
constexpr uint16_t kZVVNMControllerDeviceMinor = 2;
constexpr uint32_t kZVVNMControllerDeviceClass = 0x0F000010;
constexpr char kZVVNMControllerDeviceName[] = "ZUZ Manager";
constexpr char kZVVNMControllerUserName[] = "MIDI";
// Text properties: the product name and its version line.
constexpr uint16_t kZVVNMControllerPropertyProduct = 258;
constexpr uint16_t kZVVNMControllerPropertyVersion = 259;
constexpr uint16_t kZVVNMControllerVersion = 0x1207;

// The inputs that carry the settings, in their order (also their section index).
constexpr uint32_t kZVVNMControllerInputCount = 4;
constexpr uint32_t kZVVNMControllerNetworkSettings = 0;
constexpr uint32_t kZVVNMControllerMIDISettings = 1;
constexpr uint32_t kZVVNMControllerMIDIToZV = 2;
constexpr uint32_t kZVVNMControllerZVToMIDI = 3;
constexpr const char* kZVVNMControllerInputNames[kZVVNMControllerInputCount] = {
    "Network settings", "MIDI settings", "MIDI to ZV interface", "ZV to MIDI interface"};
constexpr uint32_t kZVVNMControllerInputClasses[kZVVNMControllerInputCount] = {0x10008, 0x40000, 0x40000, 0x40000};
// Section record of the inputs: {1, 0x30000000, input index}.
constexpr uint32_t kZVVNMControllerInputTypeLow = 1;
constexpr uint32_t kZVVNMControllerInputTypeHigh = 0x30000000;
// Where the device's identifier is kept, so that a raised one survives a restart.
constexpr char kZVVNMControllerMachineIDValue[] = "MachineID";
// The bridge's client on the computer's MIDI system, and the event-log source of a missing one.
constexpr char kZVVNMControllerMIDIClientName[] = "ZVVNM";
constexpr char kZVVNMControllerEventSource[] = "ZVVNM";

// Application timer: first run and regular period; after a device change the next run comes this
// much later.
constexpr uint32_t kZVVNMControllerTimerMs = 5000;
constexpr uint32_t kZVVNMControllerDevicesChangedDelayMs = 1000;

class CZVVNMController : public ZUZ::CBaseApplication,
                         public ZVNS::IBaseLocalDevice_NotificationHandler,
                         public ZVNS::IVESK_Timer_NotificationHandler {
public:
    // midiSystem: the computer's MIDI ports for the bridge; none: the ALSA sequencer's.
    explicit CZVVNMController(std::unique_ptr<ZPlatform::IMIDISystem> midiSystem = nullptr);
    ~CZVVNMController() override;

    // kZVVNMControllerNoEngine when not attached or the engine does not start;
    // kZVVNMControllerNotEnabled before the core has enabled it; otherwise the device is declared
    // with its inputs and settings, the network settings and the watcher run, the engine connects,
    // the timer is armed, and the answer is 0.
    ZUZ::ELinkResult Start() override;
    // kZVVNMControllerNotEnabled while not enabled; otherwise stops the timer, the network
    // settings and the watcher, and the engine.
    ZUZ::ELinkResult Stop() override;

    // A device of the computer came or went: raise the flag and run the timer in 1000 ms.
    void OnDevicesChanged() override;
    // A changed device flag is consumed; otherwise the adapter list is asked for. Re-armed.
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;
    // Code 0 (the engine gave the device its identifier) on the own device: the identifier's
    // serial is kept as "MachineID".
    void OnDeviceEvent(CLocalDevice* device, uint32_t code) override;

    void SetEnabled(bool on) override { m_enabled.store(on ? 1 : 0); }
    bool IsEnabled() const { return m_enabled.load() != 0; }
    void SetMachineID(uint32_t id) override { m_machineID = id; }
    uint32_t GetMachineID() const { return m_machineID; }
    bool GetDevicesChanged() const { return m_devicesChanged.load() != 0; }
    CTimer* GetTimer() const { return m_timer; }
    // The service's "ZUZ Manager" device while started.
    CLocalDevice* GetDevice() const { return m_device; }
    Input* GetInput(uint32_t index) const { return index < kZVVNMControllerInputCount ? m_inputs[index] : nullptr; }
    ZUZ::CVNMManager& GetVNMManager() { return m_vnmManager; }
    ZUZ::CMIDIManager& GetMIDIManager() { return m_midiManager; }

private:
    Input* m_inputs[kZVVNMControllerInputCount] = {}; // held by the device
    CTimer* m_timer = nullptr; // the engine's object; released with the engine
    CLocalDevice* m_device = nullptr; // held by the engine's device tree; removed at Stop
    uint32_t m_machineID = 0;
    std::atomic<uint8_t> m_enabled{0};
    std::atomic<uint8_t> m_devicesChanged{0};
    std::unique_ptr<ZPlatform::IMIDISystem> m_midiSystem; // before the bridge, which uses it
    ZUZ::CMIDIManager m_midiManager;
    ZUZ::CVNMManager m_vnmManager;
};

// Builds the service's own application on the computer's MIDI ports for each node the service
// starts.
class CZVVNMControllerFactory : public ZUZ::IOwnApplicationFactory {
public:
    ZUZ::CBaseApplication* Create() override;
};
