/*
 * Declares the two local-device section objects the core works through, one final implementation
 * each of ILocalPortSection and ILocalServiceSection. Each holds nothing but a reference to the
 * core it was built with, so it must not outlive that core. Copying is refused so that reference
 * is never duplicated. Every other member is an interface override, and neither section keeps any
 * state of its own between calls.
 */
#pragma once
// The core's local-device sections. Each operation is defined beside the code it drives: delivery
// and the inputs' work in PortControl.cpp, the outputs' in OutputCoreHooks.cpp, the pipes' in
// Pipe.cpp, parameter flushes in Parameter.cpp, parameter answers and list changes in
// ParameterAnswers.cpp, controllers in Controller.cpp, setup data in SetupData.cpp, smart connect
// in SmartConnect.cpp, the snapshot countdown in Signals.cpp.
#include "engine/core/LocalSections.h"

// A forward declaration is enough because the sections only store a reference to the core.
class CVESKCore;

// Its overrides cover frame delivery to a device's parameters, inputs and event stream, input and
// output flushing, readiness, the flags and counts combined over all ports, the periodic sweeps,
// and the reactions when a peer is reachable, probed or expired.
class CLocalPortSection final : public ILocalPortSection {
public:
    explicit CLocalPortSection(CVESKCore& core) : m_core(core) {}
    CLocalPortSection(const CLocalPortSection&) = delete;
    CLocalPortSection& operator=(const CLocalPortSection&) = delete;

    void DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) override;
    void DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) override;
    void DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                           bool recording) override;
    void DeliverApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message, uint8_t number) override;
    void FlushLocalDeviceInputs(CLocalDevice* device) override;
    void FlushLocalDeviceOutputs(CLocalDevice* device) override;
    void UpdateLocalDeviceOutputsReady(CLocalDevice* device) override;
    uint32_t CombinedOutputFlags(CLocalDevice* device) override;
    uint32_t CombinedInputFlags(CLocalDevice* device) override;
    uint16_t TotalOutputDestinations(CLocalDevice* device) override;
    uint16_t TotalInputSources(CLocalDevice* device) override;
    void SweepOutputs(CLocalDevice* device) override;
    void SweepInputs(CLocalDevice* device) override;
    void SweepPipes(CLocalDevice* device) override;
    void ReportOutputControllerChanges(CLocalDevice* device) override;
    void PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce) override;
    void PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer) override;
    void InputsExpireDevice(CLocalDevice* device, const ZVNS::DeviceID& peer) override;
    void NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item) override;
    void NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list) override;

private:
    CVESKCore& m_core;
};

// Its overrides cover information requests (parameters, controllers, selector and index-list
// texts), chunked setup-data collection and restore, controller assignment and learning, and the
// smart-connect and snapshot countdowns.
class CLocalServiceSection final : public ILocalServiceSection {
public:
    explicit CLocalServiceSection(CVESKCore& core) : m_core(core) {}
    CLocalServiceSection(const CLocalServiceSection&) = delete;
    CLocalServiceSection& operator=(const CLocalServiceSection&) = delete;

    bool AnswerParameterInfo(Input* input, CTaskProcessSMGetDeviceInfo* task, uint32_t mode) override;
    bool AnswerControllerInfo(Output* output, CTaskProcessSMGetDeviceInfo* task, uint32_t mode) override;
    bool AnswerParameterValueEntry(CLocalDevice* device, CTaskProcessSMGetDeviceInfo* task, uint16_t key,
                                   uint32_t mode) override;
    bool AnswerSelectorTexts(CTaskProcessSMGetDeviceInfo* task) override;
    bool AnswerIndexListTexts(CTaskProcessSMGetDeviceInfo* task) override;
    // Setup data moves in chunks addressed by offset, with the task ID, mode and context repeated
    // on every call. The restore side also gets the chunk length and a flag marking the last
    // chunk.
    bool CollectSetupDataChunk(CLocalDevice* device, uint16_t maximum, uint32_t taskId, uint8_t mode,
                               uint32_t context, uint32_t offset) override;
    bool RestoreSetupDataChunk(CLocalDevice* device, uint32_t offset, uint32_t taskId, uint8_t mode,
                               uint32_t context, uint16_t length, bool last, const uint8_t* data) override;
    void StartSetupDataTask(CLocalDevice* device, ZVG::CZVMessage_Generic* request,
                            const ZVNS::Endpoint& source) override;
    bool PipesRefreshSourceDevice(CLocalDevice* device, const ZVNS::DeviceID& peer) override;
    // The parameter is a fixed array of six 16-bit values bound by reference, so the compiler
    // rejects any other size.
    void AssignOutputController(Output* output, const ZVNS::ControllerID& controller,
                                const uint16_t (&parameter)[6], const ZVNS::UTF8String& name) override;
    void StartOutputControllerLearn(Output* output, const ZVNS::ControllerID& controller) override;
    void StopDeviceLearn(CLocalDevice* device) override;
    void RefreshDeviceLearning(CLocalDevice* device) override;
    void RunSmartConnectCountdown(CLocalDevice* device) override;
    void OnSmartConnectWire(CLocalDevice* device, const ZVNS::DeviceID& peer) override;
    // This is the only member without a device argument.
    void RunSnapshotCountdown() override;

private:
    CVESKCore& m_core;
};
