#pragma once
// The MIDI bridge of the service's own application: it keeps the bridge's settings in the
// registry and on the "ZUZ Manager" device, owns the port layer (CWin32MIDIManager) and keeps the
// bridge objects up to date: one module per physical MIDI port and per virtual port of the virtual
// MIDI driver, and one virtual MIDI link per remote device that offers one.
//
// Threads: every callback arrives on an engine thread with the engine lock held. Changing the
// driver's port count waits for the driver's reader threads, whose callback takes the engine lock,
// so it never runs under that lock: the manager hands it to its own port-count thread, which
// re-syncs the virtual modules under the lock once the driver reports the new count. The same
// thread runs a physical rebuild asked for under the lock, whose input ports must close without it.
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/Timer.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/remote/DeviceSearch.h"
#include "protocol/runtime/RefPtr.h"
#include "service/midi/Win32MIDIManager.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CVESKCore;
class CLocalDevice;
class CParameter;
class CSelectorItemList;
class RemoteDevice;

namespace ZUZ {

class CMIDIModuleBase;
class MIDI2ZVDevice;
class ZV2MIDIDevice;
class CVMIDILink;

// Registry values below the service's key.
constexpr char kNumVMIDIValue[] = "NumVMIDI";
constexpr char kActiveSensingValue[] = "ActiveSensing";
constexpr char kGroupsValue[] = "Groups";

constexpr uint16_t kDefaultVirtualPortCount = 4;
constexpr uint16_t kNumberOfPortsParameterID = 0xFFFC;
constexpr uint16_t kActiveSensingParameterID = 0xFFFB;
// Module n of an interface input has identifier kFirstModuleParameterID - n.
constexpr uint16_t kFirstModuleParameterID = 0xFFFD;

constexpr uint32_t kMIDIRescanDelayMs = 500;
constexpr uint32_t kMIDIRedeclareDelayMs = 200;

// Warnings from the "ZUZ Manager" device.
constexpr uint16_t kMIDIWarningDomain = 32;
constexpr uint16_t kWarningNoVirtualMIDI = 0x6034;
constexpr uint16_t kWarningNoVirtualMIDILink = 0x6035;
constexpr char kWarningNoVirtualMIDIText[] = "Impossible to create VMidi";
constexpr char kWarningNoVirtualMIDILinkText[] = "Impossible to create VMidiLink";

// Network notification codes the manager acts on.
constexpr uint32_t kNetworkConnected = 0;
constexpr uint32_t kNetworkGroupsChanged = 8;

// Remote-device flags: the device offers a MIDI link; the device has sub-devices that may.
constexpr uint32_t kMIDILinkDeviceFlag = 0x40000;
constexpr uint32_t kMIDILinkParentFlag = 0x2000000;

// The port layer as the physical modules see it, keeping a list of the physical input ports it
// handed out: closing such a port waits for a delivery in flight, and a delivery waits for the
// engine lock, so they are closed before their modules go, without that lock.
class CTrackedMIDIPorts final : public IZVLMIDIManager {
public:
    explicit CTrackedMIDIPorts(CWin32MIDIManager& ports) : m_ports(ports) {}

    // Closes every physical input port handed out. Not under the engine lock; a port whose module
    // goes meanwhile is deleted at the end, under that lock.
    void ClosePhysicalInputs(CVESKCore& engine);

    std::string PhysicalInputName(uint32_t n) override { return m_ports.PhysicalInputName(n); }
    uint32_t PhysicalInputCount() override { return m_ports.PhysicalInputCount(); }
    IZVLMIDIInPort* OpenPhysicalInput(uint32_t n) override;
    int32_t PhysicalInputDeviceId(uint32_t n) override { return m_ports.PhysicalInputDeviceId(n); }
    std::string VirtualInputName(uint32_t n) override { return m_ports.VirtualInputName(n); }
    uint32_t VirtualInputCount() override { return m_ports.VirtualInputCount(); }
    std::string PhysicalOutputName(uint32_t n) override { return m_ports.PhysicalOutputName(n); }
    uint32_t PhysicalOutputCount() override { return m_ports.PhysicalOutputCount(); }
    IZVLMIDIOutPort* OpenPhysicalOutput(uint32_t n) override { return m_ports.OpenPhysicalOutput(n); }
    int32_t PhysicalOutputDeviceId(uint32_t n) override { return m_ports.PhysicalOutputDeviceId(n); }
    std::string VirtualOutputName(uint32_t n) override { return m_ports.VirtualOutputName(n); }
    uint32_t VirtualOutputCount() override { return m_ports.VirtualOutputCount(); }
    IZVLMIDIInPort* CreateVirtualInputPort(uint32_t n) override { return m_ports.CreateVirtualInputPort(n); }
    IZVLMIDIOutPort* CreateVirtualOutputPort(uint32_t n) override { return m_ports.CreateVirtualOutputPort(n); }
    void ReleasePort(IZVLMIDIInPort* port) override;

private:
    CWin32MIDIManager& m_ports;
    std::mutex m_mutex;
    std::vector<IZVLMIDIInPort*> m_inputs;   // guarded by m_mutex
    std::vector<IZVLMIDIInPort*> m_released; // released while closing; guarded by m_mutex
    int m_closing = 0;                       // guarded by m_mutex
};

class CMIDIManager final : public ZVNS::IVESK_NotificationHandler,
                           public ZVNS::IVESK_Timer_NotificationHandler,
                           public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                           public ZVNS::IInput_ParameterNotificationHandler {
public:
    // `system` is the computer's MIDI (ALSA, or a fake in tests); `sleep` is the wait between the
    // checks of a port-count change.
    explicit CMIDIManager(ZPlatform::IMIDISystem& system, CWin32MIDIManager::Sleeper sleep = {});
    ~CMIDIManager() override;
    CMIDIManager(const CMIDIManager&) = delete;
    CMIDIManager& operator=(const CMIDIManager&) = delete;

    // Registers with the engine and the three inputs, creates the settings parameters, reads the
    // settings, opens the port layer and builds the virtual and physical modules. Not under the
    // engine lock. False when an argument is missing.
    bool Init(CVESKCore* engine, CLocalDevice* device, Input* midiSettings, Input* midi2zv, Input* zv2midi);
    // Deletes the timer, every module and link and the interface parameters, and closes the port
    // layer. Not under the engine lock.
    void Stop();
    // Deletes and re-creates every physical module from the current port list. Without the engine
    // lock it runs at once; called with the lock held (the application's timer) it runs shortly
    // after on the manager's own thread, so that the old input ports close without the lock.
    void RebuildPhysical();
    // Raises re-scan-pending and starts the timer once with kMIDIRescanDelayMs (after a device
    // change of the computer). Takes the engine lock.
    void RequestRescan();
    // Raises re-declare-pending and starts the timer once with kMIDIRedeclareDelayMs, so that a burst
    // of bridge-device changes ends in one re-declaration. Takes the engine lock.
    void RequestRedeclare();

    // Waits until the manager's thread has nothing left to do (a port-count change or a rebuild).
    void WaitForPortCount();

    // ---- readers (engine lock held) -------------------------------------------------------------
    uint16_t VirtualPortCount() const { return m_numVirtualPorts; }
    bool ActiveSensing() const { return m_activeSensing != 0; }
    uint32_t Groups() const { return m_groups; }
    const std::vector<std::unique_ptr<MIDI2ZVDevice>>& PhysicalMIDI2ZV() const { return m_physicalMIDI2ZV; }
    const std::vector<std::unique_ptr<ZV2MIDIDevice>>& PhysicalZV2MIDI() const { return m_physicalZV2MIDI; }
    const std::vector<std::unique_ptr<ZV2MIDIDevice>>& VirtualZV2MIDI() const { return m_virtualZV2MIDI; }
    const std::vector<std::unique_ptr<MIDI2ZVDevice>>& VirtualMIDI2ZV() const { return m_virtualMIDI2ZV; }
    const std::vector<std::unique_ptr<CVMIDILink>>& Links() const { return m_links; }
    // The output module an input module's controller feedback goes to (same port name), or null.
    ZV2MIDIDevice* Partner(const MIDI2ZVDevice* input) const;
    CWin32MIDIManager& PortLayer() { return m_win32; }
    CLocalDevice* Device() const { return m_device; }
    CVESKCore* Engine() const { return m_engine; }

    // ---- engine notifications (engine lock held) -------------------------------------------------
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) override;
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID& device, uint32_t reason) override;
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;

    // Parameters: a value request (a changed value) is answered with the current value, a
    // selector sets it.
    void OnParameterValueChanged(CParameter* parameter, uint16_t item) override;
    void OnParameterModifier(CParameter*, uint16_t, BaseAppMessage*) override {}
    void OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String* text,
                             BaseAppMessage* message) override;
    void OnParameterText(CParameter*, BaseAppMessage*) override {}

private:
    struct SPortCountJob {
        uint16_t count = 0;
        bool atInit = false;
    };

    void ReadSettings();
    void CreateSettingsParameters();
    // Engine lock held.
    void DeletePhysicalModules();
    void RebuildPhysicalNow();
    bool ThisThreadHoldsEngineLock();
    void RescanPhysical();
    // The physical ports of one side (index, name) without the links' ports.
    std::vector<std::pair<uint32_t, std::string>> PhysicalPorts(bool inputs);
    bool RescanInputs();
    bool RescanOutputs();
    void PairOutput(ZV2MIDIDevice* output);
    void ApplyActiveSensing(ZV2MIDIDevice* module);
    void SyncVirtualModules(bool dropSession);
    void RebuildModuleParameters(Input* input, bool midi2zv);
    bool IsLinkPortName(const std::string& name) const;
    void SetValue(CParameter* parameter, uint16_t value);
    // The module behind a module parameter of either interface input, or null.
    CMIDIModuleBase* ModuleOf(CParameter* parameter) const;
    void SetNumberOfPorts(uint16_t count);
    void SetActiveSensing(uint16_t value);
    void PostWarning(uint16_t code, const char* text);

    // Links (engine lock held).
    void ConsiderDevice(RemoteDevice* device, bool declared);
    void SearchSubDevices(const ZVNS::DeviceID& scope);
    void CreateLink(RemoteDevice* device);
    uint16_t FreeLinkNumber();

    // The port-count thread.
    void QueuePortCount(uint16_t count, bool atInit);
    void QueueRebuild();
    void PortCountThread();
    void FinishPortCount(const SPortCountJob& job, bool changed);

    CWin32MIDIManager m_win32;
    CTrackedMIDIPorts m_ports{m_win32};
    CVESKCore* m_engine = nullptr;
    CLocalDevice* m_device = nullptr;
    Input* m_settingsInput = nullptr;
    Input* m_midi2zvInput = nullptr;
    Input* m_zv2midiInput = nullptr;
    ZVG::CRefPtr<CSelectorItemList> m_portCountList;
    ZVG::CRefPtr<CSelectorItemList> m_offOnList;
    CParameter* m_numberOfPorts = nullptr;
    CParameter* m_sendingActiveSensing = nullptr;
    std::vector<CParameter*> m_midi2zvParameters;
    std::vector<CParameter*> m_zv2midiParameters;
    CTimer* m_timer = nullptr;

    std::vector<std::unique_ptr<MIDI2ZVDevice>> m_physicalMIDI2ZV;
    std::vector<std::unique_ptr<ZV2MIDIDevice>> m_physicalZV2MIDI;
    std::vector<std::unique_ptr<ZV2MIDIDevice>> m_virtualZV2MIDI;
    std::vector<std::unique_ptr<MIDI2ZVDevice>> m_virtualMIDI2ZV;
    std::vector<std::unique_ptr<CVMIDILink>> m_links;
    std::map<const MIDI2ZVDevice*, ZV2MIDIDevice*> m_partners;

    uint16_t m_numVirtualPorts = kDefaultVirtualPortCount;
    uint16_t m_activeSensing = 0;
    uint32_t m_groups = 0;
    bool m_rescanPending = false;
    bool m_redeclarePending = false;
    bool m_started = false;

    std::mutex m_jobMutex;
    std::condition_variable m_jobChanged;
    std::optional<SPortCountJob> m_job; // the latest request wins
    bool m_rebuildJob = false;
    bool m_jobRunning = false;
    bool m_quit = false;
    std::thread m_portCountThread;
};

} // namespace ZUZ
