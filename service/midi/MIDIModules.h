#pragma once
// The MIDI bridge modules: each joins one MIDI port to one sub-device of the "ZUZ Manager"
// device. A module keeps its settings in its registry sub-key and has its sub-device only while
// it is switched on; switching it on restores the device's routing from "Setup".
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "engine/local/SetupData.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/local/Output.h"
#include "service/midi/ControllerHelper.h"
#include "service/midi/ControllerLearning.h"
#include "service/midi/MIDIChunkQueue.h"
#include "service/midi/MIDIModuleSettings.h"
#include "service/midi/Win32MIDIManager.h"

#include <functional>
#include <memory>

namespace ZUZ {

constexpr uint32_t kMIDI2ZVSubDeviceOptions = 0x800000;
constexpr uint32_t kZV2MIDISubDeviceOptions = 0x1000000;
constexpr char kMIDI2ZVDeviceName[] = "MIDI->ZV";
constexpr char kZV2MIDIDeviceName[] = "ZV->MIDI";
// A changed routing is saved this long after the change.
constexpr uint32_t kRoutingSaveDelayMs = 1000;
// Snapshot requests of this kind carry a module's controller data.
constexpr uint8_t kMIDIModuleSnapshotMode = 2;

// What every module does: its settings, switching on (port open, sub-device created, routing
// restored from "Setup") and off (routing saved, port closed, sub-device deleted). Switching runs
// with the engine lock held (it is recursive); the kinds say how their port and device are made.
class CMIDIModuleBase : public ZVNS::IVESK_Timer_NotificationHandler {
public:
    ~CMIDIModuleBase() override;
    CMIDIModuleBase(const CMIDIModuleBase&) = delete;
    CMIDIModuleBase& operator=(const CMIDIModuleBase&) = delete;

    const SMIDIModuleSettings& Settings() const { return m_settings; }
    uint16_t ModuleID() const { return m_settings.moduleId; }
    bool IsActive() const { return PortIsOpen(); }

    void SwitchOn();
    // May be called with the engine lock held; the lock is let go completely (the caller's holds
    // too) while the port closes, so a caller re-reads what it needs of the engine afterwards.
    void SwitchOff();
    void Save();
    // The module's timer: its settings are saved when it fires.
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;

protected:
    CMIDIModuleBase(EMIDIModuleKind kind, CVESKCore& core, CLocalDevice* parent, std::function<void()> redeclare);
    // Saves the settings once, `ms` from now (a later call moves the time).
    void SaveLater(uint32_t ms);
    // Called by the kind's constructor once its port is there (null: no such port); virtualPort
    // is the virtual port's number for the virtual kinds.
    void Start(const std::string* portName, uint32_t virtualPort);
    void RequestRedeclare()
    {
        if (m_redeclare)
            m_redeclare();
    }

    virtual bool PortIsOpen() const = 0;
    virtual bool OpenPort() = 0;
    virtual bool ClosePort() = 0;
    // With the engine lock held.
    virtual bool CreateDevice() = 0;
    virtual void DeleteDevice() = 0;
    virtual MIDIBytes BuildSetup() = 0;
    virtual void ApplySetup(const MIDIBytes& setup) = 0;
    // With the engine lock held: whether what the port delivers reaches the device. Delivery stops
    // before the port closes, so a delivery that waited for the lock meanwhile is dropped.
    virtual void StartReceiving() {}
    virtual void StopReceiving() {}

    // The device's own setup data (its routing), refreshed first.
    static MIDIBytes DeviceSetupData(CLocalDevice* device);
    static void ApplyDeviceSetupData(CLocalDevice* device, const MIDIBytes& setup);

    EMIDIModuleKind m_kind;
    CVESKCore& m_core;
    CLocalDevice* m_parent;
    std::function<void()> m_redeclare;
    SMIDIModuleSettings m_settings;
    CTimer* m_timer = nullptr;
};

// A MIDI input port and a MIDI-to-protocol sub-device ("MIDI->ZV"): MIDI arriving at the port
// becomes protocol traffic. Physical modules also learn controllers.
class ZV2MIDIDevice;

class MIDI2ZVDevice : public CMIDIModuleBase,
                      public IZVLMIDIInPortNotification,
                      public COutputRoutingHandler,
                      public CMIDI2ZV_ControllerHelper::Listener,
                      public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    ~MIDI2ZVDevice() override;

    MIDI2ZVLocalDevice* Device() const { return m_device; }
    // The "Controllers" sub-device and its parameters (physical modules, while the device exists).
    CMIDI2ZV_ControllerHelper& Controllers() { return m_helper; }
    // The protocol-to-MIDI module on the output port of the same name: learned controllers send
    // their feedback through its port. Null: none.
    void SetPartner(ZV2MIDIDevice* partner) { m_partner = partner; }
    ZV2MIDIDevice* Partner() const { return m_partner; }
    size_t WaitingChunks() const override { return m_queue.Waiting(); }
    bool ResumeWaiting(size_t maxChunks) override;
    // Chunks of the port's MIDI given up: the device refused them, or its queue overflowed while
    // its destination took none (the event log says so once for each such stretch).
    uint64_t DroppedChunks() const { return m_queue.Dropped(); }
    // The learned controllers; they see the port's MIDI before the device (with the engine lock).
    CControllerLearning& Learning() { return m_learning; }

    // The port's MIDI, on the MIDI system's thread.
    void OnMIDIData(uint32_t length, const uint8_t* bytes) override;

    void OnActiveChanged(::Output* output, bool ready) override;
    void OnTransferAcknowledged(::Output* output) override;
    void OnDestinationChanged(::Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;

    void OnControllerSettingsChanged() override { SaveLater(kRoutingSaveDelayMs); }
    void OnControllerFeedback(const uint8_t* bytes, uint32_t length) override;
    void OnControllerOutputsRebuilt() override { RequestRedeclare(); }

    // Snapshots of kind 2: the controller data, {tag; u32 n; n bytes}, in the requested pieces.
    bool OnCollectSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie,
                               uint32_t offset, uint16_t maximum) override;
    bool OnRestoreSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie,
                               uint32_t offset, uint16_t length, bool last, const uint8_t* data) override;

protected:
    // `redeclare` is the MIDI manager's re-declare request, raised whenever the sub-device comes
    // or goes. Called with the engine lock held. The port comes from the manager, which takes it
    // back at the end.
    MIDI2ZVDevice(EMIDIModuleKind kind, IZVLMIDIManager& manager, IZVLMIDIInPort* port, uint32_t virtualPort,
                  CVESKCore& core, CLocalDevice* parent, std::function<void()> redeclare);

private:
    bool PortIsOpen() const override { return m_port && m_port->IsOpen(); }
    bool OpenPort() override { return m_port && m_port->Open(); }
    bool ClosePort() override { return m_port && m_port->Close(); }
    bool CreateDevice() override;
    void DeleteDevice() override;
    MIDIBytes BuildSetup() override;
    void ApplySetup(const MIDIBytes& setup) override;
    void StartReceiving() override { m_receiving = true; }
    void StopReceiving() override { m_receiving = false; }
    MIDIFeed Feed();
    // After the queue was fed or resumed: a drop is noted in the event log, once until the queue
    // has emptied without one. With the engine lock held.
    void NoteDrops();

    IZVLMIDIManager& m_manager;
    // A re-offer of the held chunks from the engine's dispatch (kMIDIDispatchOfferChunks there,
    // the port's owner offering the rest).
    void ResumeInDispatch();

    IZVLMIDIInPort* m_port;
    MIDI2ZVLocalDevice* m_device = nullptr;
    bool m_receiving = false; // engine lock
    CMIDIChunkQueue m_queue;
    uint64_t m_dropsNoted = 0; // the queue's drop count when NoteDrops last looked
    bool m_dropReported = false;
    CControllerLearning m_learning;
    CMIDI2ZV_ControllerHelper m_helper{m_core, m_learning};
    ZV2MIDIDevice* m_partner = nullptr;
    CMIDISnapshotGather m_snapshotIn;
    MIDIBytes m_snapshotOut;
};

// A protocol-to-MIDI sub-device ("ZV->MIDI") and a MIDI output port: what the network sends to
// the device leaves through the port.
class ZV2MIDIDevice : public CMIDIModuleBase {
public:
    ~ZV2MIDIDevice() override;

    CZV2MIDILocalDevice* Device() const { return m_device; }
    IZVLMIDIOutPort* Port() const { return m_port.get(); }
    // Whether the device sends active sensing to the port while it has sources (the MIDI
    // manager's setting for the virtual ports); kept for a device made later.
    void SetActiveSensing(bool on);
    bool ActiveSensing() const { return m_activeSensing; }

protected:
    ZV2MIDIDevice(EMIDIModuleKind kind, IZVLMIDIOutPort* port, uint32_t virtualPort, CVESKCore& core,
                  CLocalDevice* parent, std::function<void()> redeclare, bool activeSensing = true);

private:
    bool PortIsOpen() const override { return m_port && m_port->IsOpen(); }
    bool OpenPort() override { return m_port && m_port->Open(); }
    bool ClosePort() override { return m_port && m_port->Close(); }
    bool CreateDevice() override;
    void DeleteDevice() override;
    MIDIBytes BuildSetup() override;
    void ApplySetup(const MIDIBytes& setup) override;

    std::unique_ptr<IZVLMIDIOutPort> m_port;
    CZV2MIDILocalDevice* m_device = nullptr;
    bool m_activeSensing = true;
};

// The four kinds: on physical port n (identifiers from the registry), or on virtual port n
// (identifiers n + 1 and n + 129, switched on at creation).
class CPhysicalMIDI2ZV final : public MIDI2ZVDevice {
public:
    CPhysicalMIDI2ZV(IZVLMIDIManager& manager, uint32_t n, CVESKCore& core, CLocalDevice* parent,
                     std::function<void()> redeclare)
        : MIDI2ZVDevice(EMIDIModuleKind::PhysicalMIDI2ZV, manager, manager.OpenPhysicalInput(n), 0, core, parent,
                        std::move(redeclare))
    {
    }
};

class CVirtualMIDI2ZV final : public MIDI2ZVDevice {
public:
    CVirtualMIDI2ZV(IZVLMIDIManager& manager, uint32_t n, CVESKCore& core, CLocalDevice* parent,
                    std::function<void()> redeclare)
        : MIDI2ZVDevice(EMIDIModuleKind::VirtualMIDI2ZV, manager, manager.CreateVirtualInputPort(n), n, core, parent,
                        std::move(redeclare))
    {
    }
};

class CPhysicalZV2MIDI final : public ZV2MIDIDevice {
public:
    CPhysicalZV2MIDI(IZVLMIDIManager& manager, uint32_t n, CVESKCore& core, CLocalDevice* parent,
                     std::function<void()> redeclare)
        : ZV2MIDIDevice(EMIDIModuleKind::PhysicalZV2MIDI, manager.OpenPhysicalOutput(n), 0, core, parent,
                        std::move(redeclare))
    {
    }
};

class CVirtualZV2MIDI final : public ZV2MIDIDevice {
public:
    // `activeSensing`: the MIDI manager's setting for the virtual ports (SetActiveSensing changes it).
    CVirtualZV2MIDI(IZVLMIDIManager& manager, uint32_t n, CVESKCore& core, CLocalDevice* parent,
                    std::function<void()> redeclare, bool activeSensing = true)
        : ZV2MIDIDevice(EMIDIModuleKind::VirtualZV2MIDI, manager.CreateVirtualOutputPort(n), n, core, parent,
                        std::move(redeclare), activeSensing)
    {
    }
};

} // namespace ZUZ
