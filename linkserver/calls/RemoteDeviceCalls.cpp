// Calls on a remote device proxy (group 0x0700, type 0x8001): its descriptor and availability,
// destination editing, learning and smart connect, and the remote queries, which answer a call
// id at once and deliver their result later as a result message.
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

namespace {

// The cast relies on the group at the end of the file, which sets kind mask 0xFFFF and value
// RemoteDevice::kKind, so only an object of exactly that type code is meant to reach these
// handlers.
RemoteDevice& DeviceOf(SFctCall& call) { return *static_cast<RemoteDevice*>(call.object); }
// Each remote query hands this manager to the device, and the query's result comes back through it
// later as a result message rather than in the call's reply.
CAsyncReturnHandlerManager& Handler(SFctCall& call) { return call.server.GetAsyncResults(); }

uint16_t GetDescriptor(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    WriteRemoteDeviceDescriptor(call.reply, DeviceOf(call));
    return kZRResultOK;
}

uint16_t GetAvailability(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    // The reply flips the engine's flag: 1 means reachable, 0 means unreachable.
    call.reply.WriteU8(DeviceOf(call).IsUnreachable() ? 0 : 1);
    return kZRResultOK;
}

uint16_t SendGenericChange(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The wire order is value1, value2, kind, then text. The device call takes text and kind
    // first. The table's minimum of 10 leaves at least one byte for the text after these 9 fixed
    // bytes.
    const uint32_t value1 = r.U32();
    const uint32_t value2 = r.U32();
    const uint8_t kind = r.U8();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(DeviceOf(call).SendGenericChange(text, kind, value1, value2));
}

uint16_t GetName(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The payload is exactly 6 bytes: a 4-byte tag, then a 2-byte selector.
    const uint32_t tag = r.U32();
    const uint16_t selector = r.U16();
    return RunAsyncCall(call, tag, [&] { return DeviceOf(call).GetName(&Handler(call), selector); });
}

uint16_t GetProperty(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint16_t key = r.U16();
    // The payload is 7 bytes: tag, key, then mode. Mode is passed to the device ahead of key.
    const uint8_t mode = r.U8();
    return RunAsyncCall(call, tag, [&] { return DeviceOf(call).GetProperty(&Handler(call), mode, key, nullptr); });
}

// 0x8712 and 0x8713: input or output information by index and mode.
uint16_t GetPortInfo(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint16_t index = r.U16();
    const uint8_t mode = r.U8();
    return RunAsyncCall(call, tag, [&] {
        // Only 0x8712 and 0x8713 route here, so any id other than 0x8712 asks for output
        // information.
        return call.id == 0x8712 ? DeviceOf(call).GetInputInfo(&Handler(call), mode, index)
                                 : DeviceOf(call).GetOutputInfo(&Handler(call), mode, index);
    });
}

// 0x8722 (plain) and 0x8723 (detailed): one destination of an output.
uint16_t GetDestination(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint16_t output = r.U16();
    const uint16_t ordinal = r.U16();
    // The payload is 9 bytes: tag 4, output 2, ordinal 2, recording flag 1.
    const bool recording = r.U8() != 0;
    // Device and handler are fetched before the lambda, which captures them by reference.
    RemoteDevice& device = DeviceOf(call);
    CAsyncReturnHandlerManager* handler = &Handler(call);
    return RunAsyncCall(call, tag, [&] {
        // Two ids and the flag select one of four requests. For example, 0x8723 with a non-zero
        // flag byte asks for the detailed recording destination.
        if (call.id == 0x8722)
            return recording ? device.GetRecordingDestination(handler, output, ordinal)
                             : device.GetDestination(handler, output, ordinal);
        return recording ? device.GetDetailedRecordingDestination(handler, output, ordinal)
                         : device.GetDetailedDestination(handler, output, ordinal);
    });
}

uint16_t GetModifierDataTypeInfo(SFctCall& call)
{
    const uint32_t tag = call.in.Reader().U32();
    ZVNS::ParameterID parameter;
    // The exact length of 15 less the 7 bytes of tag, index and the last byte leaves 8 bytes for
    // the parameter ID.
    call.in.ReadParameterID(parameter);
    const uint16_t index = call.in.Reader().U16();
    const uint8_t second = call.in.Reader().U8();
    return RunAsyncCall(call, tag,
                        [&] { return DeviceOf(call).GetModifierDataTypeInfo(&Handler(call), parameter, second, index); });
}

uint16_t CollectSnapshotData(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint32_t context = r.U32();
    const uint32_t offset = r.U32();
    const uint16_t maximum = r.U16();
    // The payload is 15 bytes: tag, context and offset at 4 each, maximum 2, mode 1.
    const uint8_t mode = r.U8();
    return RunAsyncCall(call, tag, [&] {
        return DeviceOf(call).CollectSnapshotData(&Handler(call), mode, context, offset, maximum);
    });
}

uint16_t RestoreSnapshotData(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint32_t context = r.U32();
    const uint32_t offset = r.U32();
    const uint16_t n = r.U16();
    const uint8_t mode = r.U8();
    // The fixed part is 16 bytes (4+4+4+2+1+1), so the table's minimum of 16 allows a restore with
    // no data.
    const uint8_t last = r.U8();
    // Exactly n data bytes follow.
    if (r.left() != n)
        return kZRResultBadLength;
    // The pointer refers into the received payload itself, not to a copy.
    const uint8_t* data = r.cursor();
    return RunAsyncCall(call, tag, [&] {
        return DeviceOf(call).RestoreSnapshotData(&Handler(call), mode, context, offset, n, last, data);
    });
}

ZVNS::SectionID ReadWordReversedSection(SFctCall& call)
{
    ZVNS::SectionID section;
    // The section arrives word-reversed, as in the port calls. This helper returns it for use as
    // the filter of the info queries.
    call.in.ReadWordReversedSectionID(section);
    return section;
}

// Kinds 1 to 5 are accepted. Outside that range the lambda returns a null handle instead of
// querying the device, so kind 0 or 6 never reaches it.
constexpr uint8_t kFirstInfoKind = 1;
constexpr uint8_t kLastInfoKind = 5;

uint16_t GetParameterInfo(SFctCall& call)
{
    const uint32_t tag = call.in.Reader().U32();
    // Of the 25 bytes, tag 4, the 8-byte parameter ID, index 2 and kind 1 leave 10 for the
    // section.
    const ZVNS::SectionID filter = ReadWordReversedSection(call);
    ZVNS::ParameterID parameter;
    call.in.ReadParameterID(parameter);
    const uint16_t index = call.in.Reader().U16();
    const uint8_t kind = call.in.Reader().U8();
    return RunAsyncCall(call, tag, [&]() -> ZVG::CRequestHandle {
        if (kind < kFirstInfoKind || kind > kLastInfoKind)
            return nullptr;
        return DeviceOf(call).GetParameterInfo(&Handler(call), kind, filter, index, parameter);
    });
}

uint16_t GetControllerInfo(SFctCall& call)
{
    const uint32_t tag = call.in.Reader().U32();
    const ZVNS::SectionID filter = ReadWordReversedSection(call);
    ZVNS::ControllerID controller;
    // With the same 10-byte section, the 23-byte payload leaves 6 bytes for the controller ID.
    // This agrees with Learn's 7 bytes, which are the controller plus a flag.
    call.in.ReadControllerID(controller);
    const uint16_t index = call.in.Reader().U16();
    const uint8_t kind = call.in.Reader().U8();
    return RunAsyncCall(call, tag, [&]() -> ZVG::CRequestHandle {
        if (kind < kFirstInfoKind || kind > kLastInfoKind)
            return nullptr;
        return DeviceOf(call).GetControllerInfo(&Handler(call), kind, filter, index, controller);
    });
}

uint16_t ClearAllDestinations(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The payload is two flag bytes, recording first, then whether sub-devices are included.
    const bool recording = r.U8() != 0;
    const bool withSubDevices = r.U8() != 0;
    RemoteDevice& device = DeviceOf(call);
    return EngineResult(recording ? device.ClearAllRecordingDestinations(withSubDevices)
                                  : device.ClearAllDestinations(withSubDevices));
}

uint16_t ClearDestinations(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t output = r.U16();
    // The payload is 3 bytes: the output number, then the recording flag.
    const bool recording = r.U8() != 0;
    RemoteDevice& device = DeviceOf(call);
    return EngineResult(recording ? device.ClearRecordingDestinations(output) : device.ClearDestinations(output));
}

uint16_t GetDestinationCount(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint16_t output = r.U16();
    // The payload is 6 bytes: tag, then the output whose destinations are counted.
    return RunAsyncCall(call, tag, [&] { return DeviceOf(call).GetDestinationCount(&Handler(call), output); });
}

uint16_t GetConnectedDevices(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    // The payload is 5 bytes: tag, then the sub-device flag.
    const bool withSubDevices = r.U8() != 0;
    return RunAsyncCall(call, tag, [&] { return DeviceOf(call).GetConnectedDevices(&Handler(call), withSubDevices); });
}

uint16_t EditDestination(SFctCall& call)
{
    const uint16_t output = call.in.Reader().U16();
    ZVNS::Endpoint endpoint;
    // Of the 15 bytes, output 2 and flag 1 leave 12 for the endpoint.
    call.in.ReadEndpoint(endpoint);
    const bool recording = call.in.Reader().U8() != 0;
    RemoteDevice& device = DeviceOf(call);
    // 0x8728 adds and the only other id routed here, 0x872A, removes. The recording variants take
    // the output first, while the plain ones take the endpoint first.
    if (call.id == 0x8728)
        return EngineResult(recording ? device.AddRecordingDestination(output, endpoint)
                                      : device.AddDestination(endpoint, output));
    return EngineResult(recording ? device.RemoveRecordingDestination(output, endpoint)
                                  : device.RemoveDestination(endpoint, output));
}

uint16_t ReplaceDestination(SFctCall& call)
{
    const uint16_t output = call.in.Reader().U16();
    ZVNS::Endpoint oldEndpoint;
    ZVNS::Endpoint newEndpoint;
    call.in.ReadEndpoint(oldEndpoint);
    // The old endpoint precedes the new one, and 2 + 12 + 12 + 1 gives the table's 27 bytes.
    call.in.ReadEndpoint(newEndpoint);
    const bool recording = call.in.Reader().U8() != 0;
    RemoteDevice& device = DeviceOf(call);
    return EngineResult(recording ? device.ReplaceRecordingDestination(output, oldEndpoint, newEndpoint)
                                  : device.ReplaceDestination(oldEndpoint, output, newEndpoint));
}

// 0x8732 and 0x873C: a query on a list reference of the device, named by its handle.
uint16_t ListQuery(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    // The payload is 11 bytes: tag 4, list handle 4, index 2, all flag 1.
    const uint32_t listHandle = r.U32();
    const uint16_t index = r.U16();
    const bool all = r.U8() != 0;
    CVESKCore& core = *call.server.GetCore();
    // The lookup yields null for an unknown handle or an object of another kind, and the call then
    // fails before any request. Adopt takes over the lookup's reference, which is dropped when
    // this function returns, after RunAsyncCall.
    const auto list = ZVG::CRefPtr<CRemoteListReference>::Adopt(LookupOfKind<CRemoteListReference>(core, listHandle));
    if (!list)
        return kZRResultNoSuchObject;
    return RunAsyncCall(call, tag, [&] {
        // 0x8732 asks for selector parameter value text and 0x873C for an index list item, both
        // against the same list reference.
        return call.id == 0x8732 ? DeviceOf(call).GetSelectorParameterValueText(&Handler(call), list.Get(), index, all)
                                 : DeviceOf(call).GetIndexListItem(&Handler(call), list.Get(), index, all);
    });
}

uint16_t Learn(SFctCall& call)
{
    ZVNS::ControllerID controller;
    call.in.ReadControllerID(controller);
    // The payload is the 6-byte controller ID followed by the on/off flag.
    const bool on = call.in.Reader().U8() != 0;
    return EngineResult(DeviceOf(call).Learn(on, controller));
}

uint16_t AssignController(SFctCall& call)
{
    ZVNS::ControllerID controller;
    call.in.ReadControllerID(controller);
    // The words start zeroed and are then read in order, one u16 each. Their number is fixed by
    // RemoteDevice::kAssignmentWordCount, not by the payload.
    uint16_t assignment[RemoteDevice::kAssignmentWordCount] = {};
    for (uint16_t& word : assignment)
        word = call.in.Reader().U16();
    ZVNS::UTF8String name;
    // The text after the controller and assignment words is what the table's minimum length leaves
    // room for.
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    return EngineResult(DeviceOf(call).AssignController(assignment, controller, name));
}

uint16_t SmartConnectWire(SFctCall& call)
{
    ZVNS::DeviceID peer;
    // The whole 10-byte payload is the peer's device ID.
    call.in.ReadDeviceID(peer);
    return EngineResult(DeviceOf(call).SmartConnectWire(peer));
}

// Payload lengths: the whole-message lengths of the calls less the 8 header bytes.
const SFctEntry kRemoteDeviceFunctions[] = {
    {0x8700, EPayloadRule::kExact, 0, &GetDescriptor},
    {0x8701, EPayloadRule::kExact, 0, &GetAvailability},
    {0x8708, EPayloadRule::kAtLeast, 10, &SendGenericChange},
    {0x8710, EPayloadRule::kExact, 6, &GetName},
    {0x8711, EPayloadRule::kExact, 7, &GetProperty},
    {0x8712, EPayloadRule::kExact, 7, &GetPortInfo},
    {0x8713, EPayloadRule::kExact, 7, &GetPortInfo},
    {0x8720, EPayloadRule::kExact, 2, &ClearAllDestinations},
    {0x8721, EPayloadRule::kExact, 3, &ClearDestinations},
    {0x8722, EPayloadRule::kExact, 9, &GetDestination},
    {0x8723, EPayloadRule::kExact, 9, &GetDestination},
    {0x8724, EPayloadRule::kExact, 6, &GetDestinationCount},
    {0x8725, EPayloadRule::kExact, 5, &GetConnectedDevices},
    {0x8728, EPayloadRule::kExact, 15, &EditDestination},
    {0x8729, EPayloadRule::kExact, 27, &ReplaceDestination},
    {0x872A, EPayloadRule::kExact, 15, &EditDestination},
    {0x8730, EPayloadRule::kExact, 25, &GetParameterInfo},
    {0x8731, EPayloadRule::kExact, 15, &GetModifierDataTypeInfo},
    {0x8732, EPayloadRule::kExact, 11, &ListQuery},
    {0x8738, EPayloadRule::kExact, 23, &GetControllerInfo},
    {0x873C, EPayloadRule::kExact, 11, &ListQuery},
    {0x8740, EPayloadRule::kAtLeast, 19, &AssignController},
    {0x8750, EPayloadRule::kExact, 7, &Learn},
    {0x8760, EPayloadRule::kExact, 10, &SmartConnectWire},
    {0x8770, EPayloadRule::kExact, 15, &CollectSnapshotData},
    {0x8771, EPayloadRule::kAtLeast, 16, &RestoreSnapshotData},
};

} // namespace

// There is no extra group argument here (nullptr), and every function of the group passes its
// payload through the length rules in the table above.
const SFctGroup kRemoteDeviceGroup = {0x0700, EObjectRule::kKindMask, 0xFFFF, RemoteDevice::kKind, nullptr,
                                      kRemoteDeviceFunctions, std::size(kRemoteDeviceFunctions)};

} // namespace ZRS
