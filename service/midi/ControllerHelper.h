#pragma once
// The controller helper of a physical MIDI-to-protocol module: the learned controllers (see
// CControllerLearning) put on the engine. A "Controllers" sub-device of the module's device has an
// input "Controllers Settings" whose parameters switch learn mode and delete learned controllers,
// and one output per learned controller with a protocol controller "CC <number>" on it, so that a
// remote parameter can be assigned to the hardware control. Changes of that remote parameter come
// back as control changes for the module's partner output port.
//
// Everything runs with the engine lock held.
#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "protocol/runtime/RefPtr.h"
#include "service/midi/ControllerLearning.h"
#include "service/midi/SmartConnectClient.h"

#include <map>
#include <vector>

class CSelectorItemList;

namespace ZUZ {

constexpr uint16_t kControllersSubIndexOffset = 4096;
constexpr uint32_t kControllersSubDeviceOptions = 0x800000;
constexpr char kControllersDeviceName[] = "Controllers";
constexpr char kControllersSettingsInputName[] = "Controllers Settings";
constexpr char kLearningParameterName[] = "CC Learning";
constexpr uint16_t kLearningParameterId = 0xFFFD;
// Learned controller k (from 1) has the parameter 0xFFFC - k.
constexpr uint16_t kControllerParameterBase = 0xFFFC;
constexpr uint32_t kControllersSettingsInputClass = 0x40000;
constexpr uint32_t kControllerOutputClass = 0x4040000;
constexpr uint16_t kControllerAcceptMask = 0x3003;

// The sub-device's own setup data (its routing), refreshed first; empty without a device.
MIDIBytes ReadDeviceSetupData(CLocalDevice* device);
// Sets and applies stored setup data; nothing for an empty value.
void WriteDeviceSetupData(CLocalDevice* device, const MIDIBytes& setup);

class CMIDI2ZV_ControllerHelper : public COutputRoutingHandler,
                                  public ZVNS::IOutput_ControllerNotificationHandler,
                                  public ZVNS::IInput_ParameterNotificationHandler,
                                  public ZVNS::IInput_NotificationHandler,
                                  public SmartConnectClient::Listener {
public:
    // What the helper asks of its module.
    class Listener {
    public:
        // The learned list or its routing changed: save the settings soon.
        virtual void OnControllerSettingsChanged() = 0;
        // A control change for the hardware (the partner output port).
        virtual void OnControllerFeedback(const uint8_t* bytes, uint32_t length) = 0;
        // The sub-device's outputs were made anew: the manager re-declares.
        virtual void OnControllerOutputsRebuilt() = 0;
        virtual ~Listener() = default;
    };

    CMIDI2ZV_ControllerHelper(CVESKCore& core, CControllerLearning& learning) : m_core(core), m_learning(learning) {}
    ~CMIDI2ZV_ControllerHelper() override;
    CMIDI2ZV_ControllerHelper(const CMIDI2ZV_ControllerHelper&) = delete;
    CMIDI2ZV_ControllerHelper& operator=(const CMIDI2ZV_ControllerHelper&) = delete;

    // When the module has created its device: the "Controllers" sub-device (identifier field
    // moduleId + 4096), its settings input and parameters, and the outputs of what is learned.
    bool Setup(Listener* listener, CLocalDevice* device, uint16_t moduleId);
    // Before the module deletes its device (which has saved the learned list in its "Setup").
    void Teardown();

    CLocalDevice* Device() const { return m_device; }
    Input* SettingsInput() const { return m_input; }
    // Offers the learned controllers to a target device's smart connect.
    SmartConnectClient& SmartConnect() { return m_smartConnect; }
    void OnSmartConnectRouted() override { SettingsChanged(); }
    // The protocol controller of learned controller `index` (from 0), when its outputs are built.
    CController* ControllerAt(size_t index) const;

    // One MIDI chunk from the port: true when it was a control change the helper consumed.
    bool Filter(const uint8_t* bytes, size_t length);
    void SetLearning(bool learning);
    // Removes learned controller k (from 1).
    bool RemoveController(size_t k);

    // The controller data of the module's "Setup" value and snapshots.
    MIDIBytes BuildControllerData();
    // Data of another tag, or whose lengths do not fit, change nothing (false).
    bool ApplyControllerData(const uint8_t* bytes, size_t size);

    // Input handlers of "Controllers Settings".
    // A value request: "CC Learning" answers the learn mode, a learned controller's parameter its
    // controller ("Delete" while learning).
    void OnParameterValueChanged(CParameter* parameter, uint16_t item) override;
    void OnParameterModifier(CParameter*, uint16_t, BaseAppMessage*) override {}
    void OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String* text,
                             BaseAppMessage* message) override;
    void OnParameterText(CParameter*, BaseAppMessage*) override {}
    void OnMessage(Input* input, BaseAppMessage* message, bool recording) override;
    void OnSourceChanged(Input*, const ZVNS::Endpoint&, uint32_t) override {}

    // Output handlers of the controller outputs.
    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output*) override {}
    void OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;

    // Controller handlers: the remote parameter's value comes back.
    void OnControllerValue(CController* controller, const ZVNS::Value& value, const ZVNS::UTF8String&,
                           uint16_t) override;
    void OnControllerSelectorValue(CController* controller, uint16_t value, const ZVNS::UTF8String&, uint16_t,
                                   uint16_t) override;
    void OnControllerKind4Value(CController*, const ZVNS::UTF8String&, uint16_t) override {}
    void OnLearnAssigned(CController* controller, const ControllerAssignment& assignment,
                         const ZVNS::UTF8String&) override;
    void OnLearnChanged(CController*, bool) override {}

private:
    // What a learned controller keeps of its output while the outputs are made anew.
    struct SRouting {
        ZVNS::Endpoint destination;
        bool hasDestination = false;
        ControllerAssignment assignment;
    };
    struct SPort {
        uint16_t key = 0; // of the learned controller it was made for
        Output* output = nullptr;
        CController* controller = nullptr;
    };

    void RebuildParameters();
    void RebuildOutputs();
    void RemoveOutputs();
    void SettingsChanged();
    void Feedback(CController* controller, uint16_t value);
    // The learned controller (its index in the list) a port was made for; SIZE_MAX when none.
    size_t LearnedIndexOf(const SPort* port) const;
    const SPort* PortOf(const CController* controller) const;
    const SPort* PortOf(const Output* output) const;

    CVESKCore& m_core;
    CControllerLearning& m_learning;
    Listener* m_listener = nullptr;
    CLocalDevice* m_device = nullptr;
    Input* m_input = nullptr;
    ZVG::CRefPtr<CSelectorItemList> m_learnList;
    ZVG::CRefPtr<CSelectorItemList> m_deleteList;
    std::vector<SPort> m_ports;                // in output order, while the outputs are built
    std::map<uint16_t, SRouting> m_routing;    // by key
    SmartConnectClient m_smartConnect;
};

} // namespace ZUZ
