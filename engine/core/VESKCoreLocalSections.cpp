// The core's operations on its local devices' ports and services, handed to the sections that
// know those classes (LocalSections.h).
#include "engine/core/VESKCore.h"

// ---- ports ---------------------------------------------------------------------------------------

void CVESKCore::DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port)
{
    // m_sections.localPorts is used with no null check, so it must be set before any port call.
    // DispatchParameterFrame sends its ordinary destinations here.
    m_sections.localPorts->DeliverParameterMessage(device, frame, port);
}

void CVESKCore::DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port)
{
    // DispatchParameterFrame sends parameter frames' recording destinations here rather than
    // through DeliverParameterMessage.
    m_sections.localPorts->DeliverToInputs(device, frame, port);
}

void CVESKCore::DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                  bool recording)
{
    // The recording flag is passed through unchanged. DispatchEventFrame sets it true only for
    // recording destinations.
    m_sections.localPorts->DeliverEventFrame(device, frame, port, recording);
}

void CVESKCore::DeliverApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message, uint8_t number)
{
    // `number` is the masked application number that DispatchApplicationMessage chose, either
    // kAppNumberMessage or kAppNumberSourceMessage. No device is passed, so the ports section
    // picks the receivers.
    m_sections.localPorts->DeliverApplicationMessage(frame, message, number);
}

// Inputs and outputs are flushed by separate calls; each touches one side only.
void CVESKCore::FlushLocalDeviceInputs(CLocalDevice* device) { m_sections.localPorts->FlushLocalDeviceInputs(device); }

void CVESKCore::FlushLocalDeviceOutputs(CLocalDevice* device)
{
    m_sections.localPorts->FlushLocalDeviceOutputs(device);
}

void CVESKCore::UpdateLocalDeviceOutputsReady(CLocalDevice* device)
{
    m_sections.localPorts->UpdateLocalDeviceOutputsReady(device);
}

// The flags come back as the ports section combines them. Nothing is cached here.
uint32_t CVESKCore::CombinedOutputFlags(CLocalDevice* device)
{
    return m_sections.localPorts->CombinedOutputFlags(device);
}

uint32_t CVESKCore::CombinedInputFlags(CLocalDevice* device)
{
    return m_sections.localPorts->CombinedInputFlags(device);
}

// The result is limited to uint16_t by this signature.
uint16_t CVESKCore::TotalOutputDestinations(CLocalDevice* device)
{
    return m_sections.localPorts->TotalOutputDestinations(device);
}

uint16_t CVESKCore::TotalInputSources(CLocalDevice* device) { return m_sections.localPorts->TotalInputSources(device); }

// The three sweeps are separate calls. Any order between them is left to their callers.
void CVESKCore::SweepOutputs(CLocalDevice* device) { m_sections.localPorts->SweepOutputs(device); }

void CVESKCore::SweepInputs(CLocalDevice* device) { m_sections.localPorts->SweepInputs(device); }

void CVESKCore::SweepPipes(CLocalDevice* device) { m_sections.localPorts->SweepPipes(device); }

void CVESKCore::ReportOutputControllerChanges(CLocalDevice* device)
{
    m_sections.localPorts->ReportOutputControllerChanges(device);
}

// `announce` is forwarded as given.
void CVESKCore::PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce)
{
    m_sections.localPorts->PortsDeviceReachable(device, peer, announce);
}

void CVESKCore::PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    m_sections.localPorts->PortsDeviceProbing(device, peer);
}

// Input expiry is tied to one peer identity on one local device.
void CVESKCore::InputsExpireDevice(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    m_sections.localPorts->InputsExpireDevice(device, peer);
}

void CVESKCore::NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item)
{
    m_sections.localPorts->NotifyInputsListChanged(device, list, item);
}

void CVESKCore::NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list)
{
    m_sections.localPorts->NotifyInputsIndexListChanged(device, list);
}

// ---- services ------------------------------------------------------------------------------------

bool CVESKCore::AnswerParameterInfo(Input* input, CTaskProcessSMGetDeviceInfo* task, uint32_t mode)
{
    // m_sections.localServices is used with no null check, like localPorts above. Its boolean
    // result is returned unchanged.
    return m_sections.localServices->AnswerParameterInfo(input, task, mode);
}

bool CVESKCore::AnswerControllerInfo(Output* output, CTaskProcessSMGetDeviceInfo* task, uint32_t mode)
{
    return m_sections.localServices->AnswerControllerInfo(output, task, mode);
}

bool CVESKCore::AnswerParameterValueEntry(CLocalDevice* device, CTaskProcessSMGetDeviceInfo* task, uint16_t key,
                                          uint32_t mode)
{
    return m_sections.localServices->AnswerParameterValueEntry(device, task, key, mode);
}

bool CVESKCore::AnswerSelectorTexts(CTaskProcessSMGetDeviceInfo* task)
{
    return m_sections.localServices->AnswerSelectorTexts(task);
}

bool CVESKCore::AnswerIndexListTexts(CTaskProcessSMGetDeviceInfo* task)
{
    return m_sections.localServices->AnswerIndexListTexts(task);
}

// The chunk parameters (maximum, taskId, mode, context, offset) go through in order with no checks
// here.
bool CVESKCore::CollectSetupDataChunk(CLocalDevice* device, uint16_t maximum, uint32_t taskId, uint8_t mode,
                                      uint32_t context, uint32_t offset)
{
    return m_sections.localServices->CollectSetupDataChunk(device, maximum, taskId, mode, context, offset);
}

bool CVESKCore::RestoreSetupDataChunk(CLocalDevice* device, uint32_t offset, uint32_t taskId, uint8_t mode,
                                      uint32_t context, uint16_t length, bool last, const uint8_t* data)
{
    // `data` and `length` are passed together. The `last` flag tells the services section that
    // this chunk ends the restore.
    return m_sections.localServices->RestoreSetupDataChunk(device, offset, taskId, mode, context, length, last, data);
}

void CVESKCore::StartSetupDataTask(CLocalDevice* device, ZVG::CZVMessage_Generic* request,
                                   const ZVNS::Endpoint& source)
{
    m_sections.localServices->StartSetupDataTask(device, request, source);
}

bool CVESKCore::PipesRefreshSourceDevice(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    return m_sections.localServices->PipesRefreshSourceDevice(device, peer);
}

// The parameter words are a fixed array of six, checked by the compiler at each call.
void CVESKCore::AssignOutputController(Output* output, const ZVNS::ControllerID& controller,
                                       const uint16_t (&parameter)[6], const ZVNS::UTF8String& name)
{
    m_sections.localServices->AssignOutputController(output, controller, parameter, name);
}

void CVESKCore::StartOutputControllerLearn(Output* output, const ZVNS::ControllerID& controller)
{
    m_sections.localServices->StartOutputControllerLearn(output, controller);
}

// Stopping learning applies to the whole device rather than to one output.
void CVESKCore::StopDeviceLearn(CLocalDevice* device) { m_sections.localServices->StopDeviceLearn(device); }

void CVESKCore::RefreshDeviceLearning(CLocalDevice* device) { m_sections.localServices->RefreshDeviceLearning(device); }

void CVESKCore::RunSmartConnectCountdown(CLocalDevice* device)
{
    m_sections.localServices->RunSmartConnectCountdown(device);
}

void CVESKCore::OnSmartConnectWire(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    m_sections.localServices->OnSmartConnectWire(device, peer);
}

// The snapshot countdown takes no device; it runs once for the core.
void CVESKCore::RunSnapshotCountdown() { m_sections.localServices->RunSnapshotCountdown(); }
