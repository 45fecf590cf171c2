// Calls on the outputs (group 0x0D00, type 3) and pipes (group 0x0E00, type 5) of the
// application's local devices: identity and names, destinations, send options, application
// messages, service and parameter messages, the clock generator and controllers. A controller
// created here carries one reference of the application's, recorded in the link's ledger.
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/Input.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/local/PortControl.h"
#include "engine/messages/AppMessage.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/calls/PortCalls.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

namespace {

// A trash-can item counts as an application message when its kind masked with 0x7F00 equals
// 0x0200. For example, 0x0203 passes and 0x0303 fails.
constexpr uint16_t kAppMessageKindMask = 0x7F00;
constexpr uint16_t kAppMessageKind = 0x0200;

// These casts are unchecked. They rely on the kind rules of kOutputGroup and kPipeGroup, so each
// must be reached only through its own table.
Output& OutputOf(SFctCall& call) { return *static_cast<Output*>(call.object); }
Pipe& PipeOf(SFctCall& call) { return *static_cast<Pipe*>(call.object); }
CVESKCore& CoreOf(SFctCall& call) { return *call.server.GetCore(); }

// ---- shared by outputs and pipes ----------------------------------------------------------------

template <class Port>
uint16_t ClearSendOptions(SFctCall& call)
{
    // Each template is instantiated once for Output and once for Pipe in the two tables, with the
    // same payload lengths in both.
    PortOf<Port>(call).ClearSendOptions();
    return kZRResultOK;
}

template <class Port>
uint16_t SetSendFrameFlag(SFctCall& call)
{
    PortOf<Port>(call).SetSendFrameFlag();
    return kZRResultOK;
}

template <class Port>
uint16_t SetSendExtensionValue(SFctCall& call)
{
    // The four payload bytes are the extension value.
    PortOf<Port>(call).SetSendExtensionValue(call.in.Reader().U32());
    return kZRResultOK;
}

// Two u32: the time's low half, then its high half.
template <class Port>
uint16_t SetSendTimestamp(SFctCall& call)
{
    const uint32_t low = call.in.Reader().U32();
    const uint32_t high = call.in.Reader().U32();
    // Example: low 0x00000010 and high 0x00000001 combine to 0x0000000100000010.
    PortOf<Port>(call).SetSendTimestamp((uint64_t(high) << 32) | low);
    return kZRResultOK;
}

template <class Port>
uint16_t SetSendTimestampNow(SFctCall& call)
{
    PortOf<Port>(call).SetSendTimestampNow();
    return kZRResultOK;
}

template <class Port>
uint16_t FlushPending(SFctCall& call)
{
    // The engine's result is translated by EngineResult.
    return EngineResult(PortOf<Port>(call).FlushPending());
}

template <class Port>
uint16_t SendParameterRefreshRequest(SFctCall& call)
{
    return EngineResult(PortOf<Port>(call).SendParameterRefreshRequest());
}

// An application-message object the application holds by handle (type 0x02xx), sent with the
// flag that follows it.
template <class Port>
uint16_t SendAppMessage(SFctCall& call)
{
    // The handle (4) and the flag (1) make the exact 5-byte payload.
    const uint32_t handle = call.in.Reader().U32();
    const bool flag = call.in.Reader().U8() != 0;
    CVESKCoreLock lock(CoreOf(call));
    // A zero handle is never looked up. The looked-up item is held through item for the rest of
    // the call.
    const auto item =
        ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(handle ? CoreOf(call).GetTrashCan().Lookup(handle) : nullptr);
    // The kind test comes before the dynamic_cast. An item failing either test, or a missing item,
    // gives kZRResultNoSuchObject.
    auto* message = (item && (item->GetKind() & kAppMessageKindMask) == kAppMessageKind)
                        ? dynamic_cast<BaseAppMessage*>(item.Get())
                        : nullptr;
    if (!message)
        return kZRResultNoSuchObject;
    return EngineResult(PortOf<Port>(call).SendAppMessage(message, flag));
}

// Create and send: the message is created first (0x030B when it cannot be), then its fields
// are read from a payload of exactly its size (0x0305 otherwise, the message released unsent),
// then it is sent with the flag that ends its fields.
constexpr uint32_t kModifierFieldBytes = 33;
// These are the payload sizes the Fill functions check. The modifier, event and selector sizes are
// exact, while the text size is a minimum because the text follows.
constexpr uint32_t kEventFieldBytes = 19;
constexpr uint32_t kSelectorFieldBytes = 23;
constexpr uint32_t kTextFieldMinimum = 22;

// As many u16 values are read as the array holds, in order.
template <size_t N>
void ReadWords(ZVG::CWireReader& r, uint16_t (&words)[N])
{
    for (uint16_t& w : words)
        w = r.U16();
}

// Each fills its message from the payload and reads the flag that ends its fields; false when
// the payload does not have exactly the message's size.
bool FillModifier(SFctCall& call, AppModifierMessage& m, bool& flag)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The size is checked before any read, so a payload of the wrong size reads nothing into the
    // message.
    if (r.left() != kModifierFieldBytes)
        return false;
    ReadWords(r, m.words);
    ZVNS::Value value;
    // The modifier's value sits between its words and the flag.
    value.Read(r);
    m.SetValue(value);
    flag = r.U8() != 0;
    return true;
}

bool FillEvent(SFctCall& call, AppEventMessage& m, bool& flag)
{
    ZVG::CWireReader& r = call.in.Reader();
    if (r.left() != kEventFieldBytes)
        return false;
    ReadWords(r, m.words);
    flag = r.U8() != 0;
    return true;
}

bool FillSelector(SFctCall& call, AppSelectorMessage& m, bool& flag)
{
    ZVG::CWireReader& r = call.in.Reader();
    if (r.left() != kSelectorFieldBytes)
        return false;
    ReadWords(r, m.words);
    flag = r.U8() != 0;
    return true;
}

// The text follows the flag.
bool FillText(SFctCall& call, AppTextMessage& m, bool& flag)
{
    ZVG::CWireReader& r = call.in.Reader();
    // Only a lower bound can be checked here. Whether the text fits its length is left to
    // ReadUTF8Text, whose failure is returned.
    if (r.left() < kTextFieldMinimum)
        return false;
    ReadWords(r, m.words);
    flag = r.U8() != 0;
    return ReadUTF8Text(call, m.text);
}

// The table lists these with kAtLeast 0, so this is the only length check. The message is created
// before the payload is examined, so a failed creation reports kZRResultNoMemory even for a
// malformed payload.
template <class Port, class Message, bool (*Fill)(SFctCall&, Message&, bool&)>
uint16_t CreateAndSend(SFctCall& call)
{
    const auto message = ZVG::CRefPtr<Message>::Adopt(Message::Create(&CoreOf(call)));
    if (!message)
        return kZRResultNoMemory;
    bool flag = false;
    if (!Fill(call, *message, flag))
        return kZRResultBadLength;
    // The message is passed by pointer. This function's hold on it ends when message leaves scope,
    // whether or not the send succeeded.
    return EngineResult(PortOf<Port>(call).SendAppMessage(message.Get(), flag));
}

// ---- outputs ------------------------------------------------------------------------------------

uint16_t GetOutputState(SFctCall& call)
{
    // The endpoint and both destination counts are read before the lock. Flags, section and state
    // are read under it.
    Output& output = OutputOf(call);
    const ZVNS::Endpoint endpoint = output.GetEndpoint();
    const uint16_t destinations = output.GetDestinationCount();
    const uint16_t recording = output.GetRecordingDestinationCount();
    CVESKCoreLock lock(CoreOf(call));
    // Reply layout: u32 flags, word-reversed section, endpoint, destination count, recording
    // destination count, then one state byte.
    call.reply.WriteU32(output.GetFlags());
    call.reply.WriteWordReversedSectionID(output.GetSection());
    call.reply.WriteEndpoint(endpoint);
    call.reply.WriteU16(destinations);
    call.reply.WriteU16(recording);
    call.reply.WriteU8(output.GetState());
    return kZRResultOK;
}

uint16_t GetOutputName(SFctCall& call)
{
    call.reply.WriteText(OutputOf(call).GetName());
    return kZRResultOK;
}

uint16_t SetOutputFlags(SFctCall& call)
{
    OutputOf(call).SetFlags(call.in.Reader().U32());
    return kZRResultOK;
}

uint16_t RemoveAllOutputDestinations(SFctCall& call)
{
    Output& output = OutputOf(call);
    // A nonzero payload byte selects the recording list and zero selects the plain list.
    if (call.in.Reader().U8() != 0)
        // Clearing a list cannot fail.
        (void)output.RemoveAllRecordingDestinations();
    else
        // Clearing a list cannot fail.
        (void)output.RemoveAllDestinations();
    return kZRResultOK;
}

// 0x8D11 adds, 0x8D12 removes an endpoint, among the destinations or the recording ones.
uint16_t EditOutputDestination(SFctCall& call)
{
    ZVNS::Endpoint endpoint;
    call.in.ReadEndpoint(endpoint);
    const bool recording = call.in.Reader().U8() != 0;
    Output& output = OutputOf(call);
    // Both ids share this handler and the exact 13-byte payload of endpoint plus flag. Only
    // call.id tells adding from removing.
    if (call.id == 0x8D11)
        return EngineResult(recording ? output.AddRecordingDestination(endpoint) : output.AddDestination(endpoint));
    return EngineResult(recording ? output.RemoveRecordingDestination(endpoint) : output.RemoveDestination(endpoint));
}

ZVNS::Endpoint OutputDestinationAt(Output& output, uint16_t index, bool recording)
{
    // The flag selects which list the index is taken from.
    return recording ? output.GetRecordingDestination(index) : output.GetDestination(index);
}

uint16_t RemoveOutputDestinationAt(SFctCall& call)
{
    const uint16_t index = call.in.Reader().U16();
    const bool recording = call.in.Reader().U8() != 0;
    Output& output = OutputOf(call);
    // The lock spans both the lookup by index and the removal, so the endpoint removed is the one
    // found at that index.
    CVESKCoreLock lock(CoreOf(call));
    const ZVNS::Endpoint endpoint = OutputDestinationAt(output, index, recording);
    return EngineResult(recording ? output.RemoveRecordingDestination(endpoint) : output.RemoveDestination(endpoint));
}

uint16_t GetOutputDestinationAt(SFctCall& call)
{
    const uint16_t index = call.in.Reader().U16();
    const bool recording = call.in.Reader().U8() != 0;
    // The index (2) and list flag (1) make the exact 3 bytes. The lookup here is not locked.
    call.reply.WriteEndpoint(OutputDestinationAt(OutputOf(call), index, recording));
    return kZRResultOK;
}

uint16_t UpdateReadyState(SFctCall& call)
{
    // The engine's ready state is replied as 1 or 0.
    call.reply.WriteU8(OutputOf(call).UpdateReadyState() ? 1 : 0);
    return kZRResultOK;
}

uint16_t SendOutputServiceMessage(SFctCall& call)
{
    SSignal s;
    if (!ReadSignal(call, s))
        return kZRResultBadLength;
    // The output's service message takes the signal's endpoint, unlike the pipe form below.
    return EngineResult(OutputOf(call).SendServiceMessage(s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text, s.endpoint));
}

uint16_t SendClockValue(SFctCall& call)
{
    // The one payload byte is the clock value.
    return EngineResult(CPortControl::SendClockValue(OutputOf(call), call.in.Reader().U8()));
}

uint16_t SetClockResolution(SFctCall& call)
{
    // The clock id (2) and resolution (1) make the exact 3 bytes.
    const uint16_t clockId = call.in.Reader().U16();
    const uint8_t resolution = call.in.Reader().U8();
    return EngineResult(CPortControl::SetClockResolution(OutputOf(call), clockId, resolution));
}

uint16_t SendClockTicks(SFctCall& call)
{
    // The two payload bytes are the tick count.
    return EngineResult(CPortControl::SendClockTicks(OutputOf(call), call.in.Reader().U16()));
}

uint16_t LinkClockInput(SFctCall& call)
{
    const uint32_t handle = call.in.Reader().U32();
    CVESKCoreLock lock(CoreOf(call));
    // The handle must resolve to an Input, or the call replies kZRResultNoSuchObject. The input's
    // own flags go along with it.
    const auto input = ZVG::CRefPtr<Input>::Adopt(LookupOfKind<Input>(CoreOf(call), handle));
    if (!input)
        return kZRResultNoSuchObject;
    return EngineResult(OutputOf(call).LinkClockInput(input.Get(), input->GetFlags()));
}

// 0x8D48 to 0x8D4A and 0x8D4D, 0x8D4E: a clock command with only the relay flag.
uint16_t SendClockCommand(SFctCall& call)
{
    Output& output = OutputOf(call);
    const uint8_t relay = call.in.Reader().U8();
    // The table routes exactly five ids here. The default branch serves 0x8D4E.
    switch (call.id) {
    case 0x8D48:
        return EngineResult(CPortControl::SendClockStart(output, relay));
    case 0x8D49:
        return EngineResult(CPortControl::SendClockContinue(output, relay));
    case 0x8D4A:
        return EngineResult(CPortControl::SendClockStop(output, relay));
    case 0x8D4D:
        return EngineResult(CPortControl::SendClockCommand6(output, relay));
    default:
        return EngineResult(CPortControl::SendClockCommand7(output, relay));
    }
}

uint16_t SendSongPosition(SFctCall& call)
{
    const uint32_t position = call.in.Reader().U32();
    const uint8_t relay = call.in.Reader().U8();
    // The wire order is position then relay, but the engine takes relay first.
    return EngineResult(CPortControl::SendSongPosition(OutputOf(call), relay, position));
}

// Command 5 carries an engine object, named by its handle (0: none).
uint16_t SendClockCommand5(SFctCall& call)
{
    const uint32_t handle = call.in.Reader().U32();
    const uint8_t relay = call.in.Reader().U8();
    CVESKCoreLock lock(CoreOf(call));
    const auto item =
        ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(handle ? CoreOf(call).GetTrashCan().Lookup(handle) : nullptr);
    auto* object = dynamic_cast<CVESKObject*>(item.Get());
    // Handle 0 sends the command with no object. A nonzero handle that does not resolve to a
    // CVESKObject gives kZRResultNoSuchObject.
    if (handle && !object)
        return kZRResultNoSuchObject;
    return EngineResult(CPortControl::SendClockCommand5(OutputOf(call), relay, object));
}

// The first byte chooses command 8 (not 0) or 9, the second is the relay flag.
uint16_t SendClockCommand8or9(SFctCall& call)
{
    const bool eight = call.in.Reader().U8() != 0;
    const uint8_t relay = call.in.Reader().U8();
    // The engine takes relay before the command choice.
    return EngineResult(CPortControl::SendClockCommand8or9(OutputOf(call), relay, eight));
}

uint16_t CreateController(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The user value (4) and four u16 settings (8) make 12 fixed bytes. The table's minimum of 13
    // leaves at least one for the name.
    const uint32_t userValue = r.U32();
    uint16_t settings[4] = {};
    ReadWords(r, settings);
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    // The lock spans creation and the handle's issue.
    CVESKCoreLock lock(CoreOf(call));
    CController* controller = OutputOf(call).CreateController(name, settings[0], settings[1], settings[2], settings[3]);
    // The output's controller chain keeps the engine's reference.
    call.reply.WriteU32(call.server.GetReferences().Give(controller, userValue));
    return kZRResultOK;
}

uint16_t DetachController(SFctCall& call)
{
    OutputOf(call).DetachController();
    return kZRResultOK;
}

uint16_t ResetOutput(SFctCall& call)
{
    OutputOf(call).Reset();
    return kZRResultOK;
}

// Payload lengths: the whole-message lengths of the calls less the 8 header bytes. The
// create-and-send calls check their lengths themselves, after creating the message.
const SFctEntry kOutputFunctions[] = {
    {0x8D00, EPayloadRule::kExact, 4, &Subscribe<kSubscribeOutput>},
    {0x8D01, EPayloadRule::kExact, 4, &Subscribe<kSubscribeOutputClock>},
    {0x8D02, EPayloadRule::kExact, 4, &Subscribe<kSubscribeOutputControllers>},
    {0x8D08, EPayloadRule::kExact, 0, &GetOutputState},
    {0x8D09, EPayloadRule::kExact, 0, &GetOutputName},
    {0x8D0A, EPayloadRule::kAtLeast, 1, &SetPortName<Output>},
    {0x8D0B, EPayloadRule::kExact, 10, &SetPortSection<Output>},
    {0x8D0C, EPayloadRule::kExact, 4, &SetOutputFlags},
    {0x8D10, EPayloadRule::kExact, 1, &RemoveAllOutputDestinations},
    {0x8D11, EPayloadRule::kExact, 13, &EditOutputDestination},
    {0x8D12, EPayloadRule::kExact, 13, &EditOutputDestination},
    {0x8D13, EPayloadRule::kExact, 3, &RemoveOutputDestinationAt},
    {0x8D14, EPayloadRule::kExact, 3, &GetOutputDestinationAt},
    {0x8D18, EPayloadRule::kExact, 0, &ClearSendOptions<Output>},
    {0x8D19, EPayloadRule::kExact, 0, &SetSendFrameFlag<Output>},
    {0x8D1A, EPayloadRule::kExact, 4, &SetSendExtensionValue<Output>},
    {0x8D1B, EPayloadRule::kExact, 8, &SetSendTimestamp<Output>},
    {0x8D1C, EPayloadRule::kExact, 0, &SetSendTimestampNow<Output>},
    {0x8D20, EPayloadRule::kExact, 0, &UpdateReadyState},
    {0x8D21, EPayloadRule::kExact, 5, &SendAppMessage<Output>},
    {0x8D22, EPayloadRule::kExact, 0, &FlushPending<Output>},
    {0x8D23, EPayloadRule::kAtLeast, 0, &CreateAndSend<Output, AppModifierMessage, &FillModifier>},
    {0x8D24, EPayloadRule::kAtLeast, 0, &CreateAndSend<Output, AppEventMessage, &FillEvent>},
    {0x8D25, EPayloadRule::kAtLeast, 0, &CreateAndSend<Output, AppSelectorMessage, &FillSelector>},
    {0x8D26, EPayloadRule::kAtLeast, 0, &CreateAndSend<Output, AppTextMessage, &FillText>},
    {0x8D30, EPayloadRule::kAtLeast, 23, &SendOutputServiceMessage},
    {0x8D40, EPayloadRule::kExact, 1, &SendClockValue},
    {0x8D41, EPayloadRule::kExact, 3, &SetClockResolution},
    {0x8D42, EPayloadRule::kExact, 2, &SendClockTicks},
    {0x8D43, EPayloadRule::kExact, 4, &LinkClockInput},
    {0x8D48, EPayloadRule::kExact, 1, &SendClockCommand},
    {0x8D49, EPayloadRule::kExact, 1, &SendClockCommand},
    {0x8D4A, EPayloadRule::kExact, 1, &SendClockCommand},
    {0x8D4B, EPayloadRule::kExact, 5, &SendSongPosition},
    {0x8D4C, EPayloadRule::kExact, 5, &SendClockCommand5},
    {0x8D4D, EPayloadRule::kExact, 1, &SendClockCommand},
    {0x8D4E, EPayloadRule::kExact, 1, &SendClockCommand},
    {0x8D4F, EPayloadRule::kExact, 2, &SendClockCommand8or9},
    {0x8D60, EPayloadRule::kExact, 0, &SendParameterRefreshRequest<Output>},
    {0x8D70, EPayloadRule::kAtLeast, 13, &CreateController},
    {0x8D71, EPayloadRule::kExact, 0, &DetachController},
    {0x8D72, EPayloadRule::kExact, 0, &ResetOutput},
};

// ---- pipes --------------------------------------------------------------------------------------

// The pipe's state byte: 1 while its frame waits to be rebuilt for its destinations.
uint16_t GetPipeState(SFctCall& call)
{
    // The destination count is read before the lock. The index and the rebuild state are read
    // under it.
    Pipe& pipe = PipeOf(call);
    const uint16_t destinations = pipe.GetDestinationCount();
    CVESKCoreLock lock(CoreOf(call));
    // Reply layout: u16 index, u16 destination count, then the state byte.
    call.reply.WriteU16(pipe.GetIndex());
    call.reply.WriteU16(destinations);
    call.reply.WriteU8(pipe.NeedsRebuild() ? 1 : 0);
    return kZRResultOK;
}

uint16_t RemoveAllPipeDestinations(SFctCall& call)
{
    PipeOf(call).RemoveAllDestinations();
    return kZRResultOK;
}

// 0x8E19 adds, 0x8E1A removes, 0x8E1B makes the endpoint the only destination.
uint16_t EditPipeDestination(SFctCall& call)
{
    // All three ids share the exact 12-byte payload, which is the endpoint alone. The default
    // branch serves 0x8E1B.
    ZVNS::Endpoint endpoint;
    call.in.ReadEndpoint(endpoint);
    Pipe& pipe = PipeOf(call);
    switch (call.id) {
    case 0x8E19:
        return EngineResult(pipe.AddDestination(endpoint));
    case 0x8E1A:
        return EngineResult(pipe.RemoveDestination(endpoint));
    default:
        return EngineResult(pipe.SetSingleDestination(endpoint));
    }
}

uint16_t RemovePipeDestinationAt(SFctCall& call)
{
    const uint16_t index = call.in.Reader().U16();
    Pipe& pipe = PipeOf(call);
    // As with outputs, the lock covers both the lookup by index and the removal of that endpoint.
    CVESKCoreLock lock(CoreOf(call));
    return EngineResult(pipe.RemoveDestination(pipe.GetDestination(index)));
}

uint16_t GetPipeDestinationAt(SFctCall& call)
{
    // The u16 payload is the index, and the endpoint at that index is the reply. The lookup is not
    // locked.
    call.reply.WriteEndpoint(PipeOf(call).GetDestination(call.in.Reader().U16()));
    return kZRResultOK;
}

uint16_t CanSend(SFctCall& call)
{
    // The pipe's readiness to send is replied as 1 or 0.
    call.reply.WriteU8(PipeOf(call).CanSend() ? 1 : 0);
    return kZRResultOK;
}

// The pipe's service message has no source endpoint: the one in the call is read and left.
uint16_t SendPipeServiceMessage(SFctCall& call)
{
    SSignal s;
    if (!ReadSignal(call, s))
        return kZRResultBadLength;
    return EngineResult(PipeOf(call).SendServiceMessage(s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text));
}

uint16_t SendParameterValue(SFctCall& call)
{
    ZVNS::ParameterID parameter;
    call.in.ReadParameterID(parameter);
    ZVG::CWireReader& r = call.in.Reader();
    ZVNS::Value value;
    value.Read(r);
    // The extra u16 follows the value on the wire but is passed last to the engine.
    const uint16_t extra = r.U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(PipeOf(call).SendParameterValue(parameter, value, text, extra));
}

uint16_t SendParameterSelectorValue(SFctCall& call)
{
    ZVNS::ParameterID parameter;
    call.in.ReadParameterID(parameter);
    ZVG::CWireReader& r = call.in.Reader();
    // The value and the two extra words precede the text. The engine takes the text before the two
    // words.
    const uint16_t value = r.U16();
    const uint16_t a = r.U16();
    const uint16_t b = r.U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(PipeOf(call).SendParameterSelectorValue(parameter, value, text, a, b));
}

uint16_t SendParameterKind4Value(SFctCall& call)
{
    ZVNS::ParameterID parameter;
    call.in.ReadParameterID(parameter);
    // The engine takes the text before the value.
    const uint16_t value = call.in.Reader().U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(PipeOf(call).SendParameterKind4Value(parameter, text, value));
}

// The engine's result is translated by EngineResult.
uint16_t SendPipeTransferAcknowledge(SFctCall& call) { return EngineResult(PipeOf(call).SendTransferAcknowledge()); }

// The payload lengths are the whole-message lengths less the 8 header bytes, as in the output
// table.
const SFctEntry kPipeFunctions[] = {
    {0x8E00, EPayloadRule::kExact, 4, &Subscribe<kSubscribePipe>},
    {0x8E08, EPayloadRule::kExact, 1, &SetPortUserByte<Pipe>},
    {0x8E10, EPayloadRule::kExact, 0, &GetPipeState},
    {0x8E18, EPayloadRule::kExact, 0, &RemoveAllPipeDestinations},
    {0x8E19, EPayloadRule::kExact, 12, &EditPipeDestination},
    {0x8E1A, EPayloadRule::kExact, 12, &EditPipeDestination},
    {0x8E1B, EPayloadRule::kExact, 12, &EditPipeDestination},
    {0x8E1C, EPayloadRule::kExact, 2, &RemovePipeDestinationAt},
    {0x8E1D, EPayloadRule::kExact, 2, &GetPipeDestinationAt},
    {0x8E20, EPayloadRule::kExact, 0, &ClearSendOptions<Pipe>},
    {0x8E21, EPayloadRule::kExact, 0, &SetSendFrameFlag<Pipe>},
    {0x8E22, EPayloadRule::kExact, 4, &SetSendExtensionValue<Pipe>},
    {0x8E23, EPayloadRule::kExact, 8, &SetSendTimestamp<Pipe>},
    {0x8E24, EPayloadRule::kExact, 0, &SetSendTimestampNow<Pipe>},
    {0x8E30, EPayloadRule::kExact, 0, &CanSend},
    {0x8E31, EPayloadRule::kExact, 5, &SendAppMessage<Pipe>},
    {0x8E32, EPayloadRule::kExact, 0, &FlushPending<Pipe>},
    {0x8E33, EPayloadRule::kAtLeast, 0, &CreateAndSend<Pipe, AppModifierMessage, &FillModifier>},
    {0x8E34, EPayloadRule::kAtLeast, 0, &CreateAndSend<Pipe, AppEventMessage, &FillEvent>},
    {0x8E35, EPayloadRule::kAtLeast, 0, &CreateAndSend<Pipe, AppSelectorMessage, &FillSelector>},
    {0x8E36, EPayloadRule::kAtLeast, 0, &CreateAndSend<Pipe, AppTextMessage, &FillText>},
    {0x8E40, EPayloadRule::kAtLeast, 23, &SendPipeServiceMessage},
    // Its fields make 31 bytes with an empty text: the parameter value (22) and the text.
    {0x8E48, EPayloadRule::kAtLeast, 23, &SendParameterValue},
    {0x8E49, EPayloadRule::kAtLeast, 15, &SendParameterSelectorValue},
    {0x8E4A, EPayloadRule::kAtLeast, 11, &SendParameterKind4Value},
    {0x8E4B, EPayloadRule::kExact, 0, &SendParameterRefreshRequest<Pipe>},
    {0x8E4C, EPayloadRule::kExact, 0, &SendPipeTransferAcknowledge},
};

} // namespace

// With mask 0xFFFF, only an object whose kind equals Output::kKind exactly is accepted, unlike the
// 0x7F00 mask of the local-device group.
const SFctGroup kOutputGroup = {0x0D00, EObjectRule::kKindMask, 0xFFFF, Output::kKind, nullptr, kOutputFunctions,
                                std::size(kOutputFunctions)};
// Pipes are matched the same way, by exact kind Pipe::kKind.
const SFctGroup kPipeGroup = {0x0E00, EObjectRule::kKindMask, 0xFFFF, Pipe::kKind, nullptr, kPipeFunctions,
                              std::size(kPipeFunctions)};

} // namespace ZRS
