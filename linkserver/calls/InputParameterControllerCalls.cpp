// Calls on the ports of the application's local devices: inputs (group 0x0C00, type 4) with
// their parameters, parameters (group 0x1100, type 7) and controllers (group 0x1200, type 6).
// A parameter created here carries one reference of the application's, recorded in the link's
// ledger with its user value.
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/Parameter.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/calls/PortCalls.h"
#include "linkserver/calls/ServerLists.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

namespace {

// These casts do no kind check; each group at the end of the file is registered with kind mask
// 0xFFFF and one object kind.
Input& InputOf(SFctCall& call) { return *static_cast<Input*>(call.object); }
CParameter& ParameterOf(SFctCall& call) { return *static_cast<CParameter*>(call.object); }
CController& ControllerOf(SFctCall& call) { return *static_cast<CController*>(call.object); }
// This gives the engine behind the server, used for the lock and for list lookups.
CVESKCore& CoreOf(SFctCall& call) { return *call.server.GetCore(); }

// ---- inputs -------------------------------------------------------------------------------------

uint16_t GetState(SFctCall& call)
{
    // The endpoint and the sources flag are read before the lock is taken, and the flags and
    // section after. The reply is u32 flags, the section in word-reversed form, the endpoint, then
    // 1 or 0 for sources.
    Input& input = InputOf(call);
    const ZVNS::Endpoint endpoint = input.GetEndpoint();
    const bool hasSources = input.HasSources();
    CVESKCoreLock lock(CoreOf(call));
    call.reply.WriteU32(input.GetFlags());
    call.reply.WriteWordReversedSectionID(input.GetSection());
    call.reply.WriteEndpoint(endpoint);
    call.reply.WriteU8(hasSources ? 1 : 0);
    return kZRResultOK;
}

uint16_t GetName(SFctCall& call)
{
    // The name is written by reference while the lock is held.
    CVESKCoreLock lock(CoreOf(call));
    call.reply.WriteText(InputOf(call).GetNameRef());
    return kZRResultOK;
}

uint16_t SetFlags(SFctCall& call)
{
    // The flags come off the payload before locking, so the lock covers only the change.
    const uint32_t flags = call.in.Reader().U32();
    CVESKCoreLock lock(CoreOf(call));
    InputOf(call).SetFlags(flags);
    return kZRResultOK;
}

uint16_t GetFullName(SFctCall& call)
{
    // Unlike GetName, this takes no lock.
    call.reply.WriteText(InputOf(call).GetFullName());
    return kZRResultOK;
}

uint16_t SendServiceMessageToSources(SFctCall& call)
{
    // This reads the same 23-byte signal as the core SendSignal and sends it to this input's
    // sources.
    SSignal s;
    if (!ReadSignal(call, s))
        return kZRResultBadLength;
    return EngineResult(
        InputOf(call).SendServiceMessageToSources(s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text, s.endpoint));
}

uint16_t SendTransferAcknowledge(SFctCall& call) { return EngineResult(InputOf(call).SendTransferAcknowledge()); }

uint16_t SetClockDivision(SFctCall& call)
{
    // The one-byte division passes through; its range is the engine's to check.
    return EngineResult(InputOf(call).SetClockDivision(call.in.Reader().U8()));
}

// A list the parameter refers to: handle 0 names none (a parameter without items); any other
// handle must name a list of the kind, else the call answers 0x030A.
template <class List>
bool LookupOptionalList(SFctCall& call, uint32_t handle, ZVG::CRefPtr<List>& list,
                        List* (*lookup)(CVESKCore&, uint32_t))
{
    // Attach takes over the reference the lookup returns. With handle 0 the list stays empty and
    // the result is true. With handle 5 naming no list of the kind, the list is empty and the
    // result is false. With handle 5 naming one, the list is filled and the result is true.
    list.Attach(handle ? lookup(CoreOf(call), handle) : nullptr);
    return !handle || list;
}

// The parameter description numbers: the number and three attributes.
struct SParameterNumbers {
    uint16_t number = 0;
    uint16_t attributes[3] = {};
};

SParameterNumbers ReadParameterNumbers(SFctCall& call)
{
    // Four u16 words, 8 bytes, are read in payload order: the number, then attributes 0 to 2.
    SParameterNumbers d;
    d.number = call.in.Reader().U16();
    for (uint16_t& a : d.attributes)
        a = call.in.Reader().U16();
    return d;
}

// Hands a new parameter to the application: u32 handle, 0 when there is none.
uint16_t ReplyParameter(SFctCall& call, CParameter* parameter, uint32_t userValue)
{
    call.reply.WriteU32(call.server.GetReferences().Give(parameter, userValue));
    return kZRResultOK;
}

// The payload is list handle, user value, 8 bytes of numbers and two value attributes (20 fixed
// bytes), then the name and three texts. At least one byte per text gives the minimum of 24.
uint16_t CreateValueParameter(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t listHandle = r.U32();
    const uint32_t userValue = r.U32();
    const SParameterNumbers d = ReadParameterNumbers(call);
    const uint16_t valueAttribute1 = r.U16();
    const uint16_t valueAttribute2 = r.U16();
    ZVNS::UTF8String name;
    ZVNS::UTF8String texts[3];
    if (!ReadUTF8Text(call, name) || !ReadUTF8Text(call, texts[0]) || !ReadUTF8Text(call, texts[1]) ||
        !ReadUTF8Text(call, texts[2]))
        return kZRResultBadLength;
    CVESKCoreLock lock(CoreOf(call));
    ZVG::CRefPtr<CIndexList> list;
    if (!LookupOptionalList(call, listHandle, list, &LookupIndexList))
        return kZRResultNoSuchObject;
    CParameter* parameter =
        InputOf(call).CreateValueParameter(name, d.number, list.Get(), d.attributes[0], d.attributes[1],
                                           d.attributes[2]);
    // Texts and value attributes are set only on a parameter that was made; otherwise the reply
    // handle is 0.
    if (parameter) {
        parameter->SetTexts(texts[0], texts[1], texts[2]);
        parameter->SetValueAttributes(valueAttribute1, valueAttribute2);
    }
    // The list's lookup reference is dropped before the reply.
    list.Reset();
    return ReplyParameter(call, parameter, userValue);
}

// The selector items are required, unlike the optional index list, and a failed lookup answers
// kZRResultNoSuchObject. The fixed part is 20 bytes; the name brings the minimum to 21.
uint16_t CreateSelectorParameter(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t listHandle = r.U32();
    const uint32_t itemsHandle = r.U32();
    const uint32_t userValue = r.U32();
    const SParameterNumbers d = ReadParameterNumbers(call);
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    CVESKCoreLock lock(CoreOf(call));
    ZVG::CRefPtr<CIndexList> list;
    if (!LookupOptionalList(call, listHandle, list, &LookupIndexList))
        return kZRResultNoSuchObject;
    auto items = ZVG::CRefPtr<CSelectorItemList>::Adopt(LookupSelectorList(CoreOf(call), itemsHandle));
    if (!items)
        return kZRResultNoSuchObject;
    CParameter* parameter = InputOf(call).CreateSelectorParameter(name, d.number, items.Get(), list.Get(),
                                                                 d.attributes[0], d.attributes[1], d.attributes[2]);
    items.Reset();
    list.Reset();
    return ReplyParameter(call, parameter, userValue);
}

// This matches the value parameter without texts or value attributes: 16 fixed bytes plus the
// name, minimum 17.
uint16_t CreateKind4Parameter(SFctCall& call)
{
    const uint32_t listHandle = call.in.Reader().U32();
    const uint32_t userValue = call.in.Reader().U32();
    const SParameterNumbers d = ReadParameterNumbers(call);
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    CVESKCoreLock lock(CoreOf(call));
    ZVG::CRefPtr<CIndexList> list;
    if (!LookupOptionalList(call, listHandle, list, &LookupIndexList))
        return kZRResultNoSuchObject;
    CParameter* parameter =
        InputOf(call).CreateKind4Parameter(name, d.number, list.Get(), d.attributes[0], d.attributes[1],
                                           d.attributes[2]);
    list.Reset();
    return ReplyParameter(call, parameter, userValue);
}

// The engine's result is not looked at and no handle is replied. The call answers OK once the name
// is read, and takes no lock.
uint16_t CreateDefaultParameter(SFctCall& call)
{
    const uint16_t attribute = call.in.Reader().U16();
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    InputOf(call).CreateDefaultParameter(name, attribute);
    return kZRResultOK;
}

uint16_t RemoveAllParameters(SFctCall& call)
{
    // This answers OK whatever the engine does.
    InputOf(call).RemoveAllParameters();
    return kZRResultOK;
}

uint16_t SendControl192ToSources(SFctCall& call) { return EngineResult(InputOf(call).SendControl192ToSources()); }

// Payload lengths: the whole-message lengths of the calls less the 8 header bytes.
const SFctEntry kInputFunctions[] = {
    {0x8C00, EPayloadRule::kExact, 4, &Subscribe<kSubscribeInput>},
    {0x8C01, EPayloadRule::kExact, 4, &Subscribe<kSubscribeInputSecond>},
    {0x8C02, EPayloadRule::kExact, 4, &Subscribe<kSubscribeInputClock>},
    {0x8C03, EPayloadRule::kExact, 4, &Subscribe<kSubscribeInputParameters>},
    {0x8C08, EPayloadRule::kExact, 1, &SetPortUserByte<Input>},
    {0x8C10, EPayloadRule::kExact, 0, &GetState},
    {0x8C11, EPayloadRule::kExact, 0, &GetName},
    {0x8C12, EPayloadRule::kAtLeast, 1, &SetPortName<Input>},
    {0x8C13, EPayloadRule::kExact, 10, &SetPortSection<Input>},
    {0x8C14, EPayloadRule::kExact, 4, &SetFlags},
    {0x8C15, EPayloadRule::kExact, 0, &GetFullName},
    {0x8C18, EPayloadRule::kAtLeast, 23, &SendServiceMessageToSources},
    {0x8C20, EPayloadRule::kExact, 0, &SendTransferAcknowledge},
    {0x8C30, EPayloadRule::kExact, 1, &SetClockDivision},
    {0x8C40, EPayloadRule::kAtLeast, 24, &CreateValueParameter},
    {0x8C41, EPayloadRule::kAtLeast, 21, &CreateSelectorParameter},
    {0x8C42, EPayloadRule::kAtLeast, 17, &CreateKind4Parameter},
    {0x8C43, EPayloadRule::kAtLeast, 3, &CreateDefaultParameter},
    {0x8C48, EPayloadRule::kExact, 0, &RemoveAllParameters},
    {0x8C49, EPayloadRule::kExact, 0, &SendControl192ToSources},
};

// ---- parameters ---------------------------------------------------------------------------------

ZVNS::Value ReadValue(ZVG::CWireReader& r)
{
    ZVNS::Value v;
    v.Read(r);
    return v;
}

// The payload is the value, item, flags, then text. The minimum of 17 less 4 bytes of item and
// flags and one text byte leaves 12 for the value. AddValueEntry's 38 (three values plus a 2-byte
// key) gives the same 12.
uint16_t SendValue(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const ZVNS::Value value = ReadValue(r);
    const uint16_t item = r.U16();
    const uint16_t flags = r.U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(ParameterOf(call).SendValue(item, value, text, flags));
}

uint16_t SendSelectorValue(SFctCall& call)
{
    // The three u16 words are item, value, flags, 6 bytes exactly.
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t item = r.U16();
    const uint16_t value = r.U16();
    const uint16_t flags = r.U16();
    return EngineResult(ParameterOf(call).SendSelectorValue(item, value, flags));
}

uint16_t SendKind4Value(SFctCall& call)
{
    // Item and flags take 4 bytes; with at least one text byte that makes the table's minimum of
    // 5.
    const uint16_t item = call.in.Reader().U16();
    const uint16_t flags = call.in.Reader().U16();
    ZVNS::UTF8String text;
    if (!ReadUTF8Text(call, text))
        return kZRResultBadLength;
    return EngineResult(ParameterOf(call).SendKind4Value(item, text, flags));
}

uint16_t SetValue(SFctCall& call)
{
    // The item is read as signed, so 0xFFFF arrives as -1.
    const auto item = int16_t(call.in.Reader().U16());
    const uint16_t value = call.in.Reader().U16();
    ParameterOf(call).SetValue(item, value);
    return kZRResultOK;
}

uint16_t AddValueEntry(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const ZVNS::Value a = ReadValue(r);
    const ZVNS::Value b = ReadValue(r);
    const ZVNS::Value c = ReadValue(r);
    // The key comes last on the wire but goes first to the engine.
    const uint16_t key = r.U16();
    return EngineResult(ParameterOf(call).AddValueEntry(key, a, b, c));
}

const SFctEntry kParameterFunctions[] = {
    {0x9100, EPayloadRule::kAtLeast, 17, &SendValue},
    {0x9101, EPayloadRule::kExact, 6, &SendSelectorValue},
    {0x9102, EPayloadRule::kAtLeast, 5, &SendKind4Value},
    {0x9103, EPayloadRule::kExact, 4, &SetValue},
    {0x9104, EPayloadRule::kExact, 38, &AddValueEntry},
};

// ---- controllers --------------------------------------------------------------------------------

uint16_t SetAssignment(SFctCall& call)
{
    ControllerAssignment assignment;
    // The 12-byte payload is the assignment; the result of the read is not checked.
    call.in.ReadControllerAssignment(assignment);
    ControllerOf(call).SetAssignment(assignment);
    return kZRResultOK;
}

uint16_t ResetAssignment(SFctCall& call)
{
    ControllerOf(call).ResetAssignment();
    return kZRResultOK;
}

uint16_t StartLearn(SFctCall& call) { return EngineResult(ControllerOf(call).StartLearn()); }

uint16_t SendSimpleValue(SFctCall& call)
{
    // The payload is 3 bytes: u16 value, then the type byte.
    const uint16_t value = call.in.Reader().U16();
    const uint8_t type = call.in.Reader().U8();
    return EngineResult(ControllerOf(call).SendSimpleValue(value, type));
}

uint16_t SendControllerValue(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    // The payload is u16 value, type byte, two flag bytes (any non-zero is true) and an add byte,
    // 6 in all.
    const uint16_t value = r.U16();
    const uint8_t type = r.U8();
    const bool a = r.U8() != 0;
    const bool b = r.U8() != 0;
    const uint8_t add = r.U8();
    return EngineResult(ControllerOf(call).SendValue(value, type, a, b, add));
}

uint16_t SendMaximumValue(SFctCall& call) { return EngineResult(ControllerOf(call).SendMaximumValue()); }
uint16_t SendCurrentValue(SFctCall& call) { return EngineResult(ControllerOf(call).SendCurrentValue()); }

const SFctEntry kControllerFunctions[] = {
    {0x9200, EPayloadRule::kExact, 12, &SetAssignment},
    {0x9201, EPayloadRule::kExact, 0, &ResetAssignment},
    {0x9202, EPayloadRule::kExact, 0, &StartLearn},
    {0x9203, EPayloadRule::kExact, 3, &SendSimpleValue},
    {0x9204, EPayloadRule::kExact, 6, &SendControllerValue},
    {0x9205, EPayloadRule::kExact, 0, &SendMaximumValue},
    {0x9206, EPayloadRule::kExact, 0, &SendCurrentValue},
};

} // namespace

// Each group pairs its number with the object kind required under mask 0xFFFF; the casts in
// InputOf, ParameterOf and ControllerOf depend on these kinds.
const SFctGroup kInputGroup = {0x0C00, EObjectRule::kKindMask, 0xFFFF, Input::kKind, nullptr, kInputFunctions,
                               std::size(kInputFunctions)};
const SFctGroup kParameterGroup = {0x1100, EObjectRule::kKindMask, 0xFFFF, CParameter::kObjectKind, nullptr,
                                   kParameterFunctions, std::size(kParameterFunctions)};
const SFctGroup kControllerGroup = {0x1200, EObjectRule::kKindMask, 0xFFFF, CController::kObjectKind, nullptr,
                                    kControllerFunctions, std::size(kControllerFunctions)};

} // namespace ZRS
