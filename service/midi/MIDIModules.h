#pragma once
// A bridge module that joins a physical MIDI input port to a MIDI-to-protocol sub-device
// ("MIDI->ZV") of the "ZUZ Manager" device: MIDI arriving at the port becomes protocol traffic.
// The module keeps its settings in its registry sub-key and has its sub-device only while it is
// switched on; switching it on restores the device's routing from "Setup".
#include "engine/core/VESKCore.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/local/Output.h"
#include "service/midi/MIDIChunkQueue.h"
#include "service/midi/MIDIModuleSettings.h"
#include "service/midi/Win32MIDIManager.h"

#include <functional>
#include <memory>

namespace ZUZ {

constexpr uint32_t kMIDI2ZVSubDeviceOptions = 0x800000;
constexpr char kMIDI2ZVDeviceName[] = "MIDI->ZV";

class CPhysicalMIDI2ZV final : public IZVLMIDIInPortNotification, public ZVNS::IOutput_NotificationHandler {
public:
    // `redeclare` is the MIDI manager's re-declare request, raised whenever the sub-device comes
    // or goes. Called with the engine lock held.
    CPhysicalMIDI2ZV(IZVLMIDIManager& manager, uint32_t portIndex, CVESKCore& core, CLocalDevice* parent,
                     std::function<void()> redeclare);
    ~CPhysicalMIDI2ZV() override;
    CPhysicalMIDI2ZV(const CPhysicalMIDI2ZV&) = delete;
    CPhysicalMIDI2ZV& operator=(const CPhysicalMIDI2ZV&) = delete;

    const SMIDIModuleSettings& Settings() const { return m_settings; }
    uint16_t ModuleID() const { return m_settings.moduleId; }
    bool IsActive() const { return m_port && m_port->IsOpen(); }
    MIDI2ZVLocalDevice* Device() const { return m_device; }
    size_t WaitingChunks() const { return m_queue.Waiting(); }

    // With the engine lock held.
    void SwitchOn();
    void SwitchOff();
    void Save();

    // The port's MIDI, on the MIDI system's thread.
    void OnMIDIData(uint32_t length, const uint8_t* bytes) override;

    void OnActiveChanged(::Output* output, bool ready) override;
    void OnTransferAcknowledged(::Output* output) override;
    void OnDestinationChanged(::Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    void OnDestinationParametersChanged(::Output*, const ZVNS::Endpoint&) override {}
    void OnIndexListChanged(::Output*, CVESKObject*) override {}
    void OnSelectorListChanged(::Output*, CVESKObject*, uint16_t) override {}
    void OnParameterValue(::Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::Value&,
                          const ZVNS::UTF8String&, uint16_t) override
    {
    }
    void OnParameterSelectorValue(::Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, uint16_t,
                                  const ZVNS::UTF8String&, uint16_t, uint16_t) override
    {
    }
    void OnParameterKind4Value(::Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&,
                               const ZVNS::UTF8String&, uint16_t) override
    {
    }

private:
    bool CreateDevice();
    void DeleteDevice();
    void ApplySetup(const MIDIBytes& setup);
    MIDIBytes BuildSetup();
    MIDIFeed Feed();

    CVESKCore& m_core;
    CLocalDevice* m_parent;
    std::function<void()> m_redeclare;
    std::unique_ptr<IZVLMIDIInPort> m_port;
    SMIDIModuleSettings m_settings;
    MIDI2ZVLocalDevice* m_device = nullptr;
    CMIDIChunkQueue m_queue;
};

} // namespace ZUZ
