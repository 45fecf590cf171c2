#pragma once
// The local devices' sections as the core sees them: the work the core and the devices hand to a
// device's ports, and what a local device answers and does for other devices. The core owns one
// of each (CEngineSections) and its operations of the same names forward to them; every
// operation runs with the core lock held.
#include <cstdint>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CIndexList;
class CSelectorItemList;
class Input;
class Output;
class CTaskProcessSMGetDeviceInfo;
namespace ZVG {
class CEventFrameReader;
class CPacket;
class CZVMessage_Generic;
}

// A local device's inputs, outputs and pipes: received frames delivered to the inputs, the
// periodic flushes and sweeps, the counts the declaration carries, reactions to a peer's
// reachability, and list changes announced to the inputs' sources.
class ILocalPortSection {
public:
    virtual ~ILocalPortSection() = default;
    virtual void DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) = 0;
    virtual void DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) = 0;
    // The usual event frame, read from its bytes, for a port of the device (recording: the port is
    // among the frame's recording destinations).
    virtual void DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                   bool recording) = 0;
    virtual void DeliverApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message,
                                           uint8_t number) = 0;
    virtual void FlushLocalDeviceInputs(CLocalDevice* device) = 0;
    virtual void FlushLocalDeviceOutputs(CLocalDevice* device) = 0;
    virtual void UpdateLocalDeviceOutputsReady(CLocalDevice* device) = 0;
    virtual uint32_t CombinedOutputFlags(CLocalDevice* device) = 0;
    virtual uint32_t CombinedInputFlags(CLocalDevice* device) = 0;
    virtual uint16_t TotalOutputDestinations(CLocalDevice* device) = 0;
    virtual uint16_t TotalInputSources(CLocalDevice* device) = 0;
    virtual void SweepOutputs(CLocalDevice* device) = 0;
    virtual void SweepInputs(CLocalDevice* device) = 0;
    virtual void SweepPipes(CLocalDevice* device) = 0;
    virtual void ReportOutputControllerChanges(CLocalDevice* device) = 0;
    virtual void PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce) = 0;
    virtual void PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer) = 0;
    virtual void InputsExpireDevice(CLocalDevice* device, const ZVNS::DeviceID& peer) = 0;
    virtual void NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item) = 0;
    virtual void NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list) = 0;
};

// What a local device answers and does for other devices: device-information lookups, setup
// data, controller assignment and learning, its pipes' sources, smart connect, and the snapshot
// announcement's countdown.
class ILocalServiceSection {
public:
    virtual ~ILocalServiceSection() = default;
    virtual bool AnswerParameterInfo(Input* input, CTaskProcessSMGetDeviceInfo* task, uint32_t mode) = 0;
    virtual bool AnswerControllerInfo(Output* output, CTaskProcessSMGetDeviceInfo* task, uint32_t mode) = 0;
    virtual bool AnswerParameterValueEntry(CLocalDevice* device, CTaskProcessSMGetDeviceInfo* task, uint16_t key,
                                           uint32_t mode) = 0;
    virtual bool AnswerSelectorTexts(CTaskProcessSMGetDeviceInfo* task) = 0;
    virtual bool AnswerIndexListTexts(CTaskProcessSMGetDeviceInfo* task) = 0;
    virtual bool CollectSetupDataChunk(CLocalDevice* device, uint16_t maximum, uint32_t taskId, uint8_t mode,
                                       uint32_t context, uint32_t offset) = 0;
    virtual bool RestoreSetupDataChunk(CLocalDevice* device, uint32_t offset, uint32_t taskId, uint8_t mode,
                                       uint32_t context, uint16_t length, bool last, const uint8_t* data) = 0;
    virtual void StartSetupDataTask(CLocalDevice* device, ZVG::CZVMessage_Generic* request,
                                    const ZVNS::Endpoint& source) = 0;
    virtual bool PipesRefreshSourceDevice(CLocalDevice* device, const ZVNS::DeviceID& peer) = 0;
    virtual void AssignOutputController(Output* output, const ZVNS::ControllerID& controller,
                                        const uint16_t (&parameter)[6], const ZVNS::UTF8String& name) = 0;
    virtual void StartOutputControllerLearn(Output* output, const ZVNS::ControllerID& controller) = 0;
    virtual void StopDeviceLearn(CLocalDevice* device) = 0;
    virtual void RefreshDeviceLearning(CLocalDevice* device) = 0;
    virtual void RunSmartConnectCountdown(CLocalDevice* device) = 0;
    virtual void OnSmartConnectWire(CLocalDevice* device, const ZVNS::DeviceID& peer) = 0;
    virtual void RunSnapshotCountdown() = 0;
};
