// Calls on a local device of the engine (group 0x0800, any type 0x01xx): sub-devices, outputs,
// inputs and pipes and their walks, names, sections and properties, snapshot answers, learning,
// service messages and the smart-connect steps. Every object the application creates here carries
// one reference recorded in the link's ledger, so a link that goes away gives them all back.
#include <iterator>
#include <memory>
#include <new>

#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"

namespace ZRS {

namespace {

// The cast is unchecked. Only the group's kind rule below makes call.object a local device, so the
// function must only be reached through kLocalDeviceFunctions.
CLocalDevice& DeviceOf(SFctCall& call) { return *static_cast<CLocalDevice*>(call.object); }
CVESKCore& CoreOf(SFctCall& call) { return *call.server.GetCore(); }

// A port handed to the application: u32 handle (0 for none) and, with an index, the u16 index.
template <class Port>
void WritePort(SFctCall& call, Port* port, bool withIndex)
{
    // A null port is answered with handle 0 and, when an index is wanted, index 0. The reply
    // therefore has the same length whether or not a port exists.
    call.reply.WriteU32(port ? port->GetHandle() : 0);
    if (withIndex)
        call.reply.WriteU16(port ? port->GetIndex() : 0);
}

uint16_t CreateSubDevice(SFctCall& call)
{
    // The fixed fields are options, user value, kind, sub-index and option byte: 4+4+2+2+1 = 13
    // bytes. The table's minimum of 14 leaves at least one byte for the name that follows.
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t options = r.U32();
    const uint32_t userValue = r.U32();
    const uint16_t type = r.U16();
    const uint16_t subIndex = r.U16();
    const bool option = r.U8() != 0;
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    // The kind range is checked before the core lock is taken, so a kind outside the local-device
    // range is refused without locking.
    if (type < kKindFirstLocalDevice || type > kKindLastLocalDevice)
        return kZRResultDeviceNotCreated;
    CLocalDevice& device = DeviceOf(call);
    // The lock is held from the room check through creation and the handle's issue, so the room
    // found still exists when the child is created.
    CVESKCoreLock lock(CoreOf(call));
    if (!call.server.HasRoomForLocalDevice())
        return kZRResultDeviceNotCreated;
    CLocalDevice* child = nullptr;
    // The three VMIDI link kinds use their own creators, which take neither the option byte nor
    // the options word. Every other kind in range goes to CreateSubDeviceOfKind.
    switch (type) {
    case kKindVMIDILinkInLocalDevice:
        child = device.CreateVMIDILinkInSubDevice(subIndex, &name);
        break;
    case kKindVMIDILinkOutLocalDevice:
        child = device.CreateVMIDILinkOutSubDevice(subIndex, &name);
        break;
    case kKindVMIDILinkInOutLocalDevice:
        child = device.CreateVMIDILinkInOutSubDevice(subIndex, &name);
        break;
    default:
        child = device.CreateSubDeviceOfKind(type, subIndex, option, options, &name);
        break;
    }
    // The parent's sub-device array keeps the engine's reference; the application gets its own.
    call.reply.WriteU32(call.server.GetReferences().Give(child, userValue));
    // The reply is the ledger's handle even when creation returned null. ReplyCreatedPort treats a
    // zero handle from Give as a failed creation.
    return kZRResultOK;
}

uint16_t CompleteSnapshotTask(SFctCall& call)
{
    // The task may be gone already (finished, cancelled or timed out).
    (void)DeviceOf(call).CompleteSnapshotTask(call.in.Reader().U16());
    // The engine's answer is discarded, so this call always replies kZRResultOK.
    return kZRResultOK;
}

uint16_t GetIdentity(SFctCall& call)
{
    CLocalDevice& device = DeviceOf(call);
    // The parent and top IDs are read before the lock. The device's own ID and the declaration
    // state are read under it.
    const ZVNS::DeviceID parent = device.GetParentDeviceID();
    const ZVNS::DeviceID top = device.GetTopDeviceID();
    CVESKCoreLock lock(CoreOf(call));
    call.reply.WriteDeviceID(device.GetID());
    call.reply.WriteDeviceID(parent);
    call.reply.WriteDeviceID(top);
    // Reply layout: own ID, parent ID, top ID, then the declaration state narrowed to one byte.
    call.reply.WriteU8(uint8_t(device.GetDeclarationState()));
    return kZRResultOK;
}

uint16_t SetUserName(SFctCall& call)
{
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    DeviceOf(call).SetUserName(name);
    return kZRResultOK;
}

uint16_t GetNameText(SFctCall& call)
{
    // The u16 payload selects which name text is returned.
    call.reply.WriteText(DeviceOf(call).GetNameText(call.in.Reader().U16()));
    return kZRResultOK;
}

uint16_t SetOptionBit0(SFctCall& call)
{
    const bool on = call.in.Reader().U8() != 0;
    CVESKCoreLock lock(CoreOf(call));
    DeviceOf(call).SetOptionBit0(on);
    return kZRResultOK;
}

uint16_t SetSectionName(SFctCall& call)
{
    ZVNS::SectionID section;
    // The section is read word-reversed from the payload. The 10-byte exact length of
    // GetSectionName is this section alone.
    call.in.ReadWordReversedSectionID(section);
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    // A false answer from the engine is reported as kZRResultNoMemory.
    return DeviceOf(call).SetSectionName(section, name) ? kZRResultOK : kZRResultNoMemory;
}

uint16_t GetSectionName(SFctCall& call)
{
    ZVNS::SectionID section;
    call.in.ReadWordReversedSectionID(section);
    call.reply.WriteText(DeviceOf(call).GetSectionName(section));
    return kZRResultOK;
}

// The one payload byte is reduced to a bool, and the engine's result is translated by
// EngineResult.
uint16_t SetOptionFlag(SFctCall& call) { return EngineResult(DeviceOf(call).SetOptionFlag(call.in.Reader().U8() != 0)); }

uint16_t SetProperty(SFctCall& call)
{
    // The key is two bytes. The table's minimum of 3 leaves at least one byte for the text.
    const uint16_t key = call.in.Reader().U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(DeviceOf(call).SetProperty(key, text));
}

// A binary property names its data by address in the caller's memory; an application on the far
// side of a link has no address in this process, so nothing it sends may be taken for one.
uint16_t SetPropertyData(SFctCall&) { return kZRResultFailed; }

uint16_t GetFullName(SFctCall& call)
{
    call.reply.WriteText(DeviceOf(call).GetFullName());
    return kZRResultOK;
}

// Replies with a port the application created: u32 handle and u16 index, 0 and 0 when the port
// could not be created. The device's collection keeps the engine's reference; the application
// gets its own.
template <class Port>
uint16_t ReplyCreatedPort(SFctCall& call, Port* port, uint32_t userValue)
{
    // The index is read only when the ledger gave a nonzero handle, so a port that failed to be
    // created is never dereferenced and the reply is 0 and 0.
    const uint32_t handle = call.server.GetReferences().Give(port, userValue);
    call.reply.WriteU32(handle);
    call.reply.WriteU16(handle ? port->GetIndex() : 0);
    return kZRResultOK;
}

// 0x8830 and 0x8840: flags, user value, class identifier, name.
template <class Port, Port* (CLocalDevice::*Create)(uint32_t, const ZVNS::UTF8String&, const ZVNS::SectionID&)>
uint16_t CreatePort(SFctCall& call)
{
    // Flags (4), user value (4) and the word-reversed section (10) make 18 fixed bytes. The
    // table's minimum of 19 leaves at least one for the name.
    const uint32_t flags = call.in.Reader().U32();
    const uint32_t userValue = call.in.Reader().U32();
    ZVNS::SectionID section;
    call.in.ReadWordReversedSectionID(section);
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    CVESKCoreLock lock(CoreOf(call));
    // The creator is a member pointer, so one template serves CreateOutput (0x8830) and
    // CreateInput (0x8840). The lock spans creation and the handle's issue.
    return ReplyCreatedPort(call, (DeviceOf(call).*Create)(flags, name, section), userValue);
}

uint16_t CreateOutputWithController(SFctCall& call)
{
    // The fixed fields are three u32 values (12), the section (10) and four u16 settings (8): 30
    // bytes. The table's minimum of 31 leaves at least one for the name.
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t flags = r.U32();
    const uint32_t outputUserValue = r.U32();
    const uint32_t controllerUserValue = r.U32();
    ZVNS::SectionID section;
    call.in.ReadWordReversedSectionID(section);
    uint16_t settings[4] = {};
    for (uint16_t& s : settings)
        s = r.U16();
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    CVESKCoreLock lock(CoreOf(call));
    CController* controller = DeviceOf(call).CreateOutputWithController(flags, name, section, settings[0], settings[1],
                                                                       settings[2], settings[3]);
    // The output is reached through the controller, so a controller that failed leaves no output
    // to hand out either.
    Output* output = controller ? controller->GetOutput() : nullptr;
    CReferenceLedger& references = call.server.GetReferences();
    const uint32_t outputHandle = references.Give(output, outputUserValue);
    // The controller gets a handle only if the output got one. When the output's handle is 0, the
    // reply is 0, 0, 0 and no handle is issued.
    const uint32_t controllerHandle = outputHandle ? references.Give(controller, controllerUserValue) : 0;
    call.reply.WriteU32(outputHandle);
    call.reply.WriteU32(controllerHandle);
    // Reply layout: output handle, controller handle, then the output's index.
    call.reply.WriteU16(outputHandle ? output->GetIndex() : 0);
    return kZRResultOK;
}

uint16_t CreatePipe(SFctCall& call)
{
    // The user value (4) and option byte (1) match the exact length of 5.
    const uint32_t userValue = call.in.Reader().U32();
    const bool option = call.in.Reader().U8() != 0;
    CVESKCoreLock lock(CoreOf(call));
    return ReplyCreatedPort(call, DeviceOf(call).CreatePipe(option), userValue);
}

template <uint16_t (CLocalDevice::*Count)()>
uint16_t PortCount(SFctCall& call)
{
    // The member pointer picks the output, input or pipe count, written as a u16.
    call.reply.WriteU16((DeviceOf(call).*Count)());
    return kZRResultOK;
}

// The walks through a device's ports: where a walk starts, and the port next to an index or of
// an index (the by-index form answers the handle alone).
template <class Port, Port* (CLocalDevice::*Start)()>
uint16_t PortAtStart(SFctCall& call)
{
    // Outputs and inputs start from their first port. The pipe entry passes GetLastPipe, so the
    // pipe walk starts at the end and moves with GetPreviousPipe.
    CVESKCoreLock lock(CoreOf(call));
    WritePort(call, (DeviceOf(call).*Start)(), true);
    return kZRResultOK;
}

// With WithIndex false (the 0x8835, 0x8845 and 0x8854 lookups), the reply is the 4-byte handle
// alone.
template <class Port, Port* (CLocalDevice::*Step)(uint16_t), bool WithIndex>
uint16_t PortByIndex(SFctCall& call)
{
    const uint16_t index = call.in.Reader().U16();
    CVESKCoreLock lock(CoreOf(call));
    WritePort(call, (DeviceOf(call).*Step)(index), WithIndex);
    return kZRResultOK;
}

// The device operations without arguments or results.
template <void (CLocalDevice::*Action)()>
uint16_t DeviceAction(SFctCall& call)
{
    (DeviceOf(call).*Action)();
    // Used by the remove-all, reset and stop-learn entries. None of them read the payload, and
    // each is listed with exact length 0.
    return kZRResultOK;
}

// The engine's result is translated by EngineResult rather than always being kZRResultOK.
uint16_t FlushOutputs(SFctCall& call) { return EngineResult(DeviceOf(call).FlushOutputs()); }

uint16_t IsLearning(SFctCall& call)
{
    // The learning state is replied as one byte: 1 or 0.
    call.reply.WriteU8(DeviceOf(call).IsLearning() ? 1 : 0);
    return kZRResultOK;
}

uint16_t SendServiceMessageWithData(SFctCall& call)
{
    ZVNS::DeviceID target;
    SSignal s;
    // The target device ID comes first, then the signal. A failure in either read gives
    // kZRResultBadLength before anything is sent.
    if (!call.in.ReadDeviceID(target) || !ReadSignal(call, s))
        return kZRResultBadLength;
    return EngineResult(
        DeviceOf(call).SendServiceMessageWithData(target, s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text, s.endpoint));
}

uint16_t SendServiceMessage(SFctCall& call)
{
    SSignal s;
    if (!ReadSignal(call, s))
        return kZRResultBadLength;
    // This is the same signal layout without a target. The table's minimum of 23 covers the
    // signal's fields.
    return EngineResult(DeviceOf(call).SendServiceMessage(s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text, s.endpoint));
}

uint16_t CollectSnapshotDataReply(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The fixed fields are task id (4), next offset (2), data length n (2), format (1) and the
    // last flag (1): 10 bytes, the table's minimum.
    const uint32_t taskId = r.U32();
    const uint16_t nextOffset = r.U16();
    const uint16_t n = r.U16();
    const uint8_t format = r.U8();
    const bool last = r.U8() != 0;
    // Exactly n data bytes follow.
    if (r.left() != n)
        return kZRResultBadLength;
    // The data is passed in place through the reader's cursor, not copied first. Note that format
    // comes before nextOffset in the engine's argument order.
    return EngineResult(DeviceOf(call).CollectSnapshotDataReply(taskId, format, nextOffset, n, last, r.cursor()));
}

uint16_t RestoreSnapshotDataReply(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // Task id (4), next offset (2) and status (1) make the exact 7 bytes. The engine takes status
    // before nextOffset.
    const uint32_t taskId = r.U32();
    const uint16_t nextOffset = r.U16();
    const uint8_t status = r.U8();
    return EngineResult(DeviceOf(call).RestoreSnapshotDataReply(taskId, status, nextOffset));
}

uint16_t SetInfoByte(SFctCall& call)
{
    const uint8_t value = call.in.Reader().U8();
    // The info byte is set under the core lock.
    CVESKCoreLock lock(CoreOf(call));
    DeviceOf(call).SetInfoByte(value);
    return kZRResultOK;
}

// Each device ID in a smart-connect list takes 10 bytes on the wire.
constexpr uint32_t kDeviceIDLinkSize = 10;

uint16_t SendSmartConnect96(SFctCall& call)
{
    ZVNS::DeviceID peer;
    call.in.ReadDeviceID(peer);
    const uint16_t n = call.in.Reader().U16();
    // An empty list is refused, and the remainder after the count must be exactly n items.
    // Example: n = 2 needs 20 bytes left. The product is computed in size_t.
    if (n == 0 || call.in.Reader().left() != size_t(n) * kDeviceIDLinkSize)
        return kZRResultBadLength;
    // With nothrow new, an allocation failure returns nullptr and becomes kZRResultNoMemory. The
    // unique_ptr frees the array on every return path.
    std::unique_ptr<ZVNS::DeviceID[]> items(new (std::nothrow) ZVNS::DeviceID[n]);
    if (!items)
        return kZRResultNoMemory;
    for (uint16_t i = 0; i < n; ++i)
        call.in.ReadWordReversedDeviceID(items[i]);
    uint16_t value = 0;
    // Unlike the other smart-connect calls, the engine's answer goes into the reply as one byte,
    // and the call itself returns kZRResultOK.
    call.reply.WriteU8(uint8_t(DeviceOf(call).SendSmartConnect96(peer, n, items.get(), &value)));
    return kZRResultOK;
}

uint16_t SendSmartConnect97(SFctCall& call)
{
    call.in.Reader().U16(); // not read by the engine
    // The skipped u16 and this byte make up the exact 3-byte payload.
    return EngineResult(DeviceOf(call).SendSmartConnect97(call.in.Reader().U8()));
}

uint16_t SendSmartConnect98(SFctCall& call)
{
    ZVNS::DeviceID item;
    call.in.ReadWordReversedDeviceID(item);
    // The u16 after the device ID is read only to step past it. The 10-byte ID, this word and the
    // value make up the exact 14 bytes.
    call.in.Reader().U16();
    return EngineResult(DeviceOf(call).SendSmartConnect98(item, call.in.Reader().U16()));
}

uint16_t SendSmartConnect99(SFctCall& call)
{
    ZVNS::DeviceID item;
    call.in.ReadWordReversedDeviceID(item);
    // The 10-byte device ID and the u32 value make up the exact 16 bytes.
    return EngineResult(DeviceOf(call).SendSmartConnect99(item, call.in.Reader().U32()));
}

uint16_t SendSmartConnect100(SFctCall& call)
{
    ZVNS::DeviceID item;
    ZVNS::Endpoint endpoint;
    call.in.ReadWordReversedDeviceID(item);
    call.in.ReadEndpoint(endpoint);
    return EngineResult(DeviceOf(call).SendSmartConnect100(item, endpoint));
}

uint16_t SendSmartConnect101(SFctCall& call)
{
    ZVNS::DeviceID item;
    ZVNS::ControllerID controller;
    call.in.ReadWordReversedDeviceID(item);
    call.in.ReadControllerID(controller);
    ZVG::CWireReader& r = call.in.Reader();
    // One u16 between the controller ID and the four values is skipped.
    r.U16();
    uint16_t v[4] = {};
    for (uint16_t& w : v)
        w = r.U16();
    return EngineResult(DeviceOf(call).SendSmartConnect101(item, controller, v[0], v[1], v[2], v[3]));
}

uint16_t SendSmartConnect102(SFctCall& call)
{
    ZVNS::DeviceID item;
    ZVNS::Endpoint endpoint;
    // The engine carries the assignment's twelve bytes in the shape of a second endpoint, word
    // for word as received.
    ZVNS::Endpoint assignment;
    // Device ID (10), two endpoints (12 each) and two u16 words make 38 fixed bytes. The table's
    // minimum of 39 leaves at least one for the text.
    call.in.ReadWordReversedDeviceID(item);
    call.in.ReadEndpoint(endpoint);
    call.in.ReadEndpoint(assignment);
    // This word is read only to step past it.
    call.in.Reader().U16();
    const uint16_t value = call.in.Reader().U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    // The engine takes the text before the value, the reverse of the wire order.
    return EngineResult(DeviceOf(call).SendSmartConnect102(item, endpoint, assignment, text, value));
}

uint16_t SendSmartConnect103(SFctCall& call)
{
    ZVNS::DeviceID item;
    call.in.ReadWordReversedDeviceID(item);
    return EngineResult(DeviceOf(call).SendSmartConnect103(item));
}

// The application's holds on the engine's sending are counted per link: a release it does not
// owe is ignored, and what it still holds when the link goes is given back.
uint16_t HoldSending(SFctCall& call)
{
    // Any nonzero byte asks for a hold, and zero asks for a release.
    const bool hold = call.in.Reader().U8() != 0;
    CVESKCoreLock lock(CoreOf(call));
    // A hold goes to the device first and is then counted for the link. Both happen under the core
    // lock, so the device and the link's count change together.
    if (hold) {
        DeviceOf(call).HoldSending(true);
        call.server.NoteSendingHold(true);
    } else if (call.server.NoteSendingHold(false)) {
        DeviceOf(call).HoldSending(false);
    }
    return kZRResultOK;
}

// Payload lengths: the whole-message lengths of the calls less the 8 header bytes.
const SFctEntry kLocalDeviceFunctions[] = {
    {0x8800, EPayloadRule::kAtLeast, 14, &CreateSubDevice},
    {0x8808, EPayloadRule::kExact, 2, &CompleteSnapshotTask},
    {0x8810, EPayloadRule::kExact, 4, &Subscribe<kSubscribeDevice>},
    {0x8811, EPayloadRule::kExact, 4, &Subscribe<kSubscribeDeviceSnapshot>},
    {0x8812, EPayloadRule::kExact, 4, &Subscribe<kSubscribeDeviceSignal>},
    {0x8813, EPayloadRule::kExact, 4, &Subscribe<kSubscribeSmartConnectSource>},
    {0x8814, EPayloadRule::kExact, 4, &Subscribe<kSubscribeSmartConnectTarget>},
    {0x8820, EPayloadRule::kExact, 0, &GetIdentity},
    {0x8821, EPayloadRule::kAtLeast, 1, &SetUserName},
    {0x8822, EPayloadRule::kExact, 2, &GetNameText},
    {0x8823, EPayloadRule::kExact, 1, &SetOptionBit0},
    {0x8824, EPayloadRule::kAtLeast, 11, &SetSectionName},
    {0x8825, EPayloadRule::kExact, 10, &GetSectionName},
    {0x8826, EPayloadRule::kExact, 1, &SetOptionFlag},
    {0x8827, EPayloadRule::kAtLeast, 3, &SetProperty},
    {0x8828, EPayloadRule::kExact, 10, &SetPropertyData},
    {0x8829, EPayloadRule::kExact, 0, &GetFullName},
    {0x8830, EPayloadRule::kAtLeast, 19, &CreatePort<Output, &CLocalDevice::CreateOutput>},
    {0x8831, EPayloadRule::kExact, 0, &PortCount<&CLocalDevice::GetOutputCount>},
    {0x8832, EPayloadRule::kExact, 0, &PortAtStart<Output, &CLocalDevice::GetFirstOutput>},
    {0x8833, EPayloadRule::kExact, 2, &PortByIndex<Output, &CLocalDevice::GetNextOutput, true>},
    {0x8834, EPayloadRule::kExact, 2, &PortByIndex<Output, &CLocalDevice::GetPreviousOutput, true>},
    {0x8835, EPayloadRule::kExact, 2, &PortByIndex<Output, &CLocalDevice::GetOutput, false>},
    {0x8836, EPayloadRule::kExact, 0, &DeviceAction<&CLocalDevice::RemoveAllOutputs>},
    {0x8838, EPayloadRule::kExact, 0, &FlushOutputs},
    {0x8839, EPayloadRule::kAtLeast, 31, &CreateOutputWithController},
    {0x883A, EPayloadRule::kExact, 0, &DeviceAction<&CLocalDevice::ResetOutputs>},
    {0x8840, EPayloadRule::kAtLeast, 19, &CreatePort<Input, &CLocalDevice::CreateInput>},
    {0x8841, EPayloadRule::kExact, 0, &PortCount<&CLocalDevice::GetInputCount>},
    {0x8842, EPayloadRule::kExact, 0, &PortAtStart<Input, &CLocalDevice::GetFirstInput>},
    {0x8843, EPayloadRule::kExact, 2, &PortByIndex<Input, &CLocalDevice::GetNextInput, true>},
    {0x8844, EPayloadRule::kExact, 2, &PortByIndex<Input, &CLocalDevice::GetPreviousInput, true>},
    {0x8845, EPayloadRule::kExact, 2, &PortByIndex<Input, &CLocalDevice::GetInput, false>},
    {0x8846, EPayloadRule::kExact, 0, &DeviceAction<&CLocalDevice::RemoveAllInputs>},
    {0x8850, EPayloadRule::kExact, 5, &CreatePipe},
    {0x8851, EPayloadRule::kExact, 0, &PortCount<&CLocalDevice::GetPipeCount>},
    {0x8852, EPayloadRule::kExact, 0, &PortAtStart<Pipe, &CLocalDevice::GetLastPipe>},
    {0x8853, EPayloadRule::kExact, 2, &PortByIndex<Pipe, &CLocalDevice::GetPreviousPipe, true>},
    {0x8854, EPayloadRule::kExact, 2, &PortByIndex<Pipe, &CLocalDevice::GetPipe, false>},
    {0x8855, EPayloadRule::kExact, 0, &DeviceAction<&CLocalDevice::RemoveAllPipes>},
    {0x8858, EPayloadRule::kExact, 0, &DeviceAction<&CLocalDevice::StopLearn>},
    {0x8859, EPayloadRule::kExact, 0, &IsLearning},
    {0x8860, EPayloadRule::kAtLeast, 33, &SendServiceMessageWithData},
    {0x8861, EPayloadRule::kAtLeast, 23, &SendServiceMessage},
    {0x8870, EPayloadRule::kAtLeast, 10, &CollectSnapshotDataReply},
    {0x8871, EPayloadRule::kExact, 7, &RestoreSnapshotDataReply},
    {0x8880, EPayloadRule::kExact, 1, &SetInfoByte},
    {0x8881, EPayloadRule::kAtLeast, 12, &SendSmartConnect96},
    {0x8882, EPayloadRule::kExact, 14, &SendSmartConnect98},
    {0x8883, EPayloadRule::kExact, 16, &SendSmartConnect99},
    {0x8884, EPayloadRule::kExact, 26, &SendSmartConnect101},
    {0x8885, EPayloadRule::kExact, 24, &SendSmartConnect100},
    {0x8886, EPayloadRule::kAtLeast, 39, &SendSmartConnect102},
    {0x8887, EPayloadRule::kExact, 12, &SendSmartConnect103},
    {0x8888, EPayloadRule::kExact, 3, &SendSmartConnect97},
    {0x8890, EPayloadRule::kExact, 1, &HoldSending},
};

} // namespace

// The mask 0x7F00 leaves the top bit and the low byte out of the comparison. Kinds 0x0105 and
// 0x8105 therefore both match the value 0x0100, while 0x0205 does not.
const SFctGroup kLocalDeviceGroup = {0x0800, EObjectRule::kKindMask, 0x7F00, 0x0100, nullptr, kLocalDeviceFunctions,
                                     std::size(kLocalDeviceFunctions)};

} // namespace ZRS
