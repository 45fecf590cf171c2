// Engine-internal control messages: creators, payload layouts by code, and the rebuild from a
// received payload.
#include <array>
#include <new>
#include <utility>

#include "engine/messages/AppMessage.h"
#include "engine/core/FlowControl.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/Message.h"
#include "protocol/wire/WireCodec.h"

namespace {

using Msg = CAppInternalControlMessage;

// The pad step of the layouts: up to an even offset from the payload start.
constexpr uint32_t kPadAlign = 2;

// Wire size of a text as its own Write puts it, without padding; padding is a separate kPad field.
uint32_t TextSize(const ZVNS::UTF8String& text) { return uint32_t(text.GetWireSize()); }

// Padding is measured from the payload start, code and zero byte included. This is the same origin
// AddFieldSize uses by starting its total at kHeaderSize.
void PutPad2(uint8_t*& cursor, const uint8_t* start) { ZVG::PutPad(cursor, start, kPadAlign); }

// ReadField ignores the returned bool and relies on the reader's state checked later.
bool SkipPad2(ZVG::CWireReader& in, const uint8_t* start) { return ZVG::SkipPad(in, start, kPadAlign); }

// ---- wire layouts -----------------------------------------------------------------------------

// One field of a code's payload after the code and zero bytes. Sizing, writing and reading all
// walk the same list, so a layout cannot disagree with itself.
enum class EField : uint8_t {
    kU8,          // a word's low byte
    kU16,         // a word's low half
    kU32,         // p1 whole
    kFlag,        // 1 when the word is not 0
    kFlagOrOne,   // kFlag; a payload that ends before it reads as 1
    kZero16,      // written 0, skipped on reading
    kZero32,      //   "
    kIdentity,    // the message's single identity
    kIdentities,  // count, then that many identities
    // kEndpoint, kParameter and kValue write the message's member of that type at its fixed wire
    // size.
    kEndpoint,
    kParameter,
    kValue,
    // kText1 and kText2 are the message's two texts, each at its own wire size.
    kText1,
    kText2,
    kPad,         // up to an even offset from the payload start
};

// Which of the message's numbered words a field carries (p1 is 32 bits, the others 16).
enum class EWord : uint8_t { kNone, kP1, kP2, kP3, kP4, kP5, kP6, kP7, kP8 };

// A field kind plus the word it carries. Fields without a word use kNone, which GetWord reads as
// 0.
struct SField {
    EField field;
    EWord word = EWord::kNone;
};

// Fits the longest row, kCodeSmartConnect102, with nine fields. Row refuses more at compile time.
constexpr size_t kMaxFields = 9;

// One table row: count says how many of fields are used. The rest stay default and are never
// walked.
struct SLayout {
    uint8_t code;
    bool upstream; // creators' upstream flag for the code
    uint8_t count;
    SField fields[kMaxFields];
};

// Shorthands for the table: U8 and U16 carry a word's low bits, and F is a field that carries no
// word.
constexpr SField U8(EWord w) { return {EField::kU8, w}; }
constexpr SField U16(EWord w) { return {EField::kU16, w}; }
constexpr SField F(EField f) { return {f, EWord::kNone}; }

using enum EWord;
constexpr SField kP5Flag{EField::kFlag, kP5};
constexpr SField kP1U32{EField::kU32, kP1};

// count comes from the number of arguments, so SizeRow, WriteRow and ReadRow walk exactly the
// fields given here.
template <class... Fields>
constexpr SLayout Row(uint8_t code, bool upstream, Fields... fields)
{
    static_assert(sizeof...(Fields) <= kMaxFields);
    return SLayout{code, upstream, uint8_t(sizeof...(Fields)), {fields...}};
}

constexpr bool kUp = true;
constexpr bool kDown = false;

// Every code with a layout or a fixed upstream flag; any other code is the header alone, sent
// downstream by the creators.
constexpr SLayout kLayouts[] = {
    Row(Msg::kCodeConnect, kDown, SField{EField::kFlagOrOne, kP1}),
    Row(Msg::kCodeClockResolution, kDown, U16(kP1), U8(kP2)),
    Row(Msg::kCodeFlowAcknowledge, kDown, U16(kP3), kP1U32),
    Row(Msg::kCodeClockDivision, kUp, U8(kP1)),
    Row(Msg::kCodeTransferAcknowledge, kUp),
    Row(Msg::kCodeInputClass, kUp, F(EField::kZero16), kP1U32, F(EField::kZero32)),
    Row(Msg::kCodeSmartConnectIdentities, kDown, F(EField::kIdentities)),
    Row(Msg::kCodeSmartConnect97, kDown, U16(kP1)),
    Row(Msg::kCodeSmartConnect98, kDown, F(EField::kIdentity), U16(kP2)),
    Row(Msg::kCodeSmartConnect99, kDown, F(EField::kIdentity), U16(kP2), U16(kP3)),
    Row(Msg::kCodeSmartConnect100, kDown, F(EField::kIdentity), F(EField::kEndpoint)),
    Row(Msg::kCodeSmartConnect101, kDown, F(EField::kIdentity), U16(kP2), U16(kP3), U16(kP4), U16(kP5), U16(kP6),
        U16(kP7), U16(kP8)),
    Row(Msg::kCodeSmartConnect102, kDown, F(EField::kIdentity), F(EField::kEndpoint), F(EField::kParameter), U16(kP2),
        U16(kP3), U16(kP4), F(EField::kText1), F(EField::kPad), U16(kP5)),
    Row(Msg::kCodeSmartConnect103, kDown, F(EField::kIdentity)),
    Row(Msg::kCodeClockValue, kDown, U8(kP1)),
    Row(Msg::kCodeClockCommand, kDown, U8(kP3), kP5Flag, kP1U32),
    Row(Msg::kCodeClockTicks, kDown, U16(kP1), U16(kP2), U16(kP3)),
    Row(Msg::kCodeParametersChanged, kUp),
    Row(Msg::kCodeValueParameter, kUp, F(EField::kParameter), U16(kP1), F(EField::kValue), F(EField::kText1),
        F(EField::kPad), F(EField::kText2)),
    Row(Msg::kCodeSelectorParameter, kUp, F(EField::kParameter), U16(kP2), U16(kP1), F(EField::kText1),
        F(EField::kPad), U16(kP4)),
    Row(Msg::kCodeKind4Parameter, kUp, F(EField::kParameter), U16(kP1), F(EField::kText1)),
    Row(Msg::kCodeIndexListChanged, kUp, U16(kP1)),
    Row(Msg::kCodeSelectorListChanged, kUp, U16(kP1), U16(kP2)),
    Row(Msg::kCodeDisplay240, kDown, U16(kP1), U16(kP2), U16(kP3)),
    Row(Msg::kCodeDisplay242, kDown, U16(kP1), U16(kP2), F(EField::kText1)),
    Row(Msg::kCodeDisplay243, kDown, U16(kP1), U16(kP2), U8(kP3)),
    Row(Msg::kCodeDisplay244, kDown, U16(kP1), F(EField::kText1)),
};

// Marks a code with no row. The static_assert below keeps every real row index below this value.
constexpr uint8_t kNoLayout = 0xFF;
constexpr size_t kCodeCount = 256;

// Code -> row of kLayouts; a code listed twice fails the build.
constexpr std::array<uint8_t, kCodeCount> MakeLayoutIndex()
{
    // Built at compile time. A throw during constant evaluation stops the build, which is how a
    // code listed twice is caught.
    std::array<uint8_t, kCodeCount> index{};
    index.fill(kNoLayout);
    for (size_t row = 0; row < std::size(kLayouts); ++row) {
        if (index[kLayouts[row].code] != kNoLayout)
            throw "code listed twice";
        index[kLayouts[row].code] = uint8_t(row);
    }
    return index;
}

constexpr std::array<uint8_t, kCodeCount> kLayoutIndex = MakeLayoutIndex();
static_assert(std::size(kLayouts) < kNoLayout);

// Constant-time lookup through the 256-entry index; every uint8_t value is a valid position in it.
const SLayout* FindLayout(uint8_t code)
{
    const uint8_t row = kLayoutIndex[code];
    return row == kNoLayout ? nullptr : &kLayouts[row];
}

// Codes without a row count as downstream.
bool IsUpstreamCode(uint8_t code)
{
    const SLayout* layout = FindLayout(code);
    return layout && layout->upstream;
}

// p1 comes back whole and p2 to p8 as 16 bits. kNone gives 0, so a field without a word writes
// zeros.
uint32_t GetWord(const Msg& m, EWord w)
{
    switch (w) {
    case kP1: return m.p1;
    case kP2: return m.p2;
    case kP3: return m.p3;
    case kP4: return m.p4;
    case kP5: return m.p5;
    case kP6: return m.p6;
    case kP7: return m.p7;
    case kP8: return m.p8;
    case kNone: break;
    }
    return 0;
}

// Narrow words are stored truncated: 0x12345 into p2 keeps 0x2345, while p1 takes all 32 bits.
void SetWord(Msg& m, EWord w, uint32_t value)
{
    switch (w) {
    case kP1: m.p1 = value; break;
    case kP2: m.p2 = uint16_t(value); break;
    case kP3: m.p3 = uint16_t(value); break;
    case kP4: m.p4 = uint16_t(value); break;
    case kP5: m.p5 = uint16_t(value); break;
    case kP6: m.p6 = uint16_t(value); break;
    case kP7: m.p7 = uint16_t(value); break;
    case kP8: m.p8 = uint16_t(value); break;
    case kNone: break;
    }
}

// Each field as code of its own, so that a row's fields run straight through without a dispatch
// per field (the field is a constant in every instance).
template <SField F>
uint32_t AddFieldSize(const Msg& m, uint32_t size)
{
    // Every case adds its byte count except kPad, which rounds the running total. Because the
    // total starts at kHeaderSize it is an offset from the payload start, so 37 becomes 38 and 38
    // stays.
    switch (F.field) {
    case EField::kU8:
    case EField::kFlag:
    case EField::kFlagOrOne: return size + 1;
    case EField::kU16:
    case EField::kZero16: return size + 2;
    case EField::kU32:
    case EField::kZero32: return size + 4;
    case EField::kIdentity: return size + ZVNS::DeviceID::kWireSize;
    // Two count bytes plus one wire identity per stored identity; three identities add 2 + 3 ×
    // DeviceID::kWireSize.
    case EField::kIdentities: return size + 2 + ZVNS::DeviceID::kWireSize * m.GetIdentityCount();
    case EField::kEndpoint: return size + ZVNS::Endpoint::kWireSize;
    case EField::kParameter: return size + ZVNS::ParameterID::kWireSize;
    case EField::kValue: return size + ZVNS::Value::kWireSize;
    case EField::kText1: return size + TextSize(m.text1);
    case EField::kText2: return size + TextSize(m.text2);
    case EField::kPad: return ZVG::RoundUp2(size);
    }
    return size;
}

template <SField F>
void WriteField(const Msg& m, uint8_t*& c, const uint8_t* start)
{
    // The word is fetched even for fields that ignore it.
    const uint32_t word = GetWord(m, F.word);
    switch (F.field) {
    case EField::kU8: ZVG::PutU8(c, uint8_t(word)); break;
    case EField::kU16: ZVG::PutU16(c, uint16_t(word)); break;
    case EField::kU32: ZVG::PutU32(c, word); break;
    case EField::kFlag:
    // Flags are normalised to 0 or 1: p5 = 7 is written as 1.
    case EField::kFlagOrOne: ZVG::PutU8(c, word != 0 ? 1 : 0); break;
    case EField::kZero16: ZVG::PutU16(c, 0); break;
    case EField::kZero32: ZVG::PutU32(c, 0); break;
    // With no identities stored, GetIdentity gives a default DeviceID, which is written in its
    // place.
    case EField::kIdentity: m.GetIdentity().Write(c); break;
    case EField::kIdentities:
        // Count first, then the identities, matching the 2 + count × kWireSize that AddFieldSize
        // adds.
        ZVG::PutU16(c, m.GetIdentityCount());
        for (uint16_t i = 0; i < m.GetIdentityCount(); ++i)
            m.GetIdentities()[i].Write(c);
        break;
    case EField::kEndpoint: m.endpoint.Write(c); break;
    case EField::kParameter: m.parameter.Write(c); break;
    case EField::kValue: m.value.Write(c); break;
    case EField::kText1: m.text1.Write(c); break;
    case EField::kText2: m.text2.Write(c); break;
    case EField::kPad: PutPad2(c, start); break;
    }
}

// False when the message cannot be filled (the reader's own failures are looked at afterwards).
template <SField F>
bool ReadField(Msg& m, ZVG::CWireReader& in, const uint8_t* start, ZVNS::DeviceID& identity, bool& hasIdentity)
{
    // Reads past the end are not checked per field. They show up in the reader's ok state, which
    // FromPayload checks after the row.
    switch (F.field) {
    case EField::kU8: SetWord(m, F.word, in.U8()); break;
    case EField::kU16: SetWord(m, F.word, in.U16()); break;
    case EField::kU32: SetWord(m, F.word, in.U32()); break;
    case EField::kFlag: SetWord(m, F.word, in.U8() != 0 ? 1 : 0); break;
    case EField::kFlagOrOne:
        // An older sender puts no byte: connecting allows upstream traffic.
        SetWord(m, F.word, in.left() >= 1 ? (in.U8() != 0 ? 1 : 0) : 1);
        break;
    // Reserved zeros are read and dropped without checking their value.
    case EField::kZero16: in.U16(); break;
    case EField::kZero32: in.U32(); break;
    case EField::kIdentity:
        // The single identity goes to the caller's local rather than the message. FromPayload
        // stores it only after the whole payload has read without failure.
        identity.Read(in);
        hasIdentity = true;
        break;
    case EField::kIdentities: {
        const uint16_t count = in.U16();
        // Fails when the count could not be read, exceeds kMaxIdentities, or needs more bytes than
        // are left. Only then are identities read into the stack array of kMaxIdentities entries.
        if (!in.ok() || count > Msg::kMaxIdentities || !in.Has(size_t(count) * ZVNS::DeviceID::kWireSize))
            return false;
        ZVNS::DeviceID identities[Msg::kMaxIdentities];
        for (uint16_t i = 0; i < count; ++i)
            identities[i].Read(in);
        // SetIdentities copies the list out of the stack array. Its false, when allocation fails,
        // ends the read.
        return m.SetIdentities(identities, count);
    }
    case EField::kEndpoint: m.endpoint.Read(in); break;
    case EField::kParameter: m.parameter.Read(in); break;
    case EField::kValue: m.value.Read(in); break;
    case EField::kText1: m.text1.Deserialize(in); break;
    case EField::kText2: m.text2.Deserialize(in); break;
    case EField::kPad: SkipPad2(in, start); break;
    }
    return true;
}

// A row's layout as three functions.
struct SCodec {
    uint32_t (*size)(const Msg& m);
    void (*write)(const Msg& m, uint8_t*& c, const uint8_t* start);
    bool (*read)(Msg& m, ZVG::CWireReader& in, const uint8_t* start, ZVNS::DeviceID& identity, bool& hasIdentity);
};

template <size_t Row>
uint32_t SizeRow(const Msg& m)
{
    // The comma fold runs left to right, so each kPad sees the size of everything before it.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        uint32_t size = Msg::kHeaderSize;
        ((size = AddFieldSize<kLayouts[Row].fields[I]>(m, size)), ...);
        return size;
    }(std::make_index_sequence<kLayouts[Row].count>());
}

template <size_t Row>
void WriteRow(const Msg& m, uint8_t*& c, const uint8_t* start)
{
    // Writes after the code and zero byte already put by WritePayload, in the row's order.
    [&]<size_t... I>(std::index_sequence<I...>) {
        (WriteField<kLayouts[Row].fields[I]>(m, c, start), ...);
    }(std::make_index_sequence<kLayouts[Row].count>());
}

template <size_t Row>
bool ReadRow(Msg& m, ZVG::CWireReader& in, const uint8_t* start, ZVNS::DeviceID& identity, bool& hasIdentity)
{
    return [&]<size_t... I>(std::index_sequence<I...>) {
        // The && fold stops at the first field that returns false; later fields are not read.
        return (ReadField<kLayouts[Row].fields[I]>(m, in, start, identity, hasIdentity) && ...);
    }(std::make_index_sequence<kLayouts[Row].count>());
}

template <size_t... Row>
constexpr std::array<SCodec, sizeof...(Row)> MakeCodecs(std::index_sequence<Row...>)
{
    // One size, write and read instantiation per row index.
    return {SCodec{&SizeRow<Row>, &WriteRow<Row>, &ReadRow<Row>}...};
}

constexpr auto kCodecs = MakeCodecs(std::make_index_sequence<std::size(kLayouts)>());

// Null for codes with no row, which then have a header-only payload.
const SCodec* FindCodec(uint8_t code)
{
    const uint8_t row = kLayoutIndex[code];
    return row == kNoLayout ? nullptr : &kCodecs[row];
}

// A creator's message with the code's fixed upstream flag.
Msg* New(CVESKCore* core, uint8_t code) { return Msg::Create(core, code, IsUpstreamCode(code)); }

// A creator's message whose first identity is `identity`.
Msg* NewWithIdentity(CVESKCore* core, uint8_t code, const ZVNS::DeviceID& identity)
{
    // If storing the identity fails, the adopted message is dropped and null is returned.
    auto message = ZVG::CRefPtr<Msg>::Adopt(New(core, code));
    if (message && !message->SetIdentities(&identity, 1))
        return nullptr;
    return message.Detach();
}

} // namespace

CAppInternalControlMessage::CAppInternalControlMessage(CVESKCore* core, uint8_t code_, bool upstream)
    : BaseAppMessage(kObjectTypeAppInternal, core, 0), code(code_)
{
    // Flow control depends only on the code. The upstream flag is the caller's: the creators take
    // it from the table or from their own argument.
    SetFlowControlled(IsFlowControlledCode(code_));
    SetUpstream(upstream);
}

CAppInternalControlMessage* CAppInternalControlMessage::Create(CVESKCore* core, uint8_t code, bool upstream)
{
    return new (std::nothrow) CAppInternalControlMessage(core, code, upstream);
}

bool CAppInternalControlMessage::SetIdentities(const ZVNS::DeviceID* identities, uint16_t count)
{
    // The old list is dropped first, so any failure below leaves the message with no identities
    // rather than the old ones.
    m_identities.reset();
    m_identityCount = 0;
    // Zero identities is a valid empty list, even with a null pointer.
    if (count == 0)
        return true;
    if (!identities)
        return false;
    // Allocates exactly count entries. Running out of memory gives false rather than throwing.
    m_identities.reset(new (std::nothrow) ZVNS::DeviceID[count]);
    if (!m_identities)
        return false;
    for (uint16_t i = 0; i < count; ++i)
        m_identities[i] = identities[i];
    m_identityCount = count;
    return true;
}

ZVNS::DeviceID CAppInternalControlMessage::GetIdentity() const
{
    // A message with no identities yields a default-constructed DeviceID.
    return m_identityCount > 0 ? m_identities[0] : ZVNS::DeviceID();
}

uint8_t CAppInternalControlMessage::GetAppKind() const
{
    // Codes from kCodeDisplayFirst through kCodeDisplayLast inclusive are source-control messages;
    // every other code is a control message.
    return code >= kCodeDisplayFirst && code <= kCodeDisplayLast ? kAppKindSourceControl : kAppKindControl;
}

// ---- creators ---------------------------------------------------------------------------------

Msg* Msg::CreateConnect(CVESKCore* core, bool upstreamAllowed)
{
    // p1 holds the flag as 0 or 1, which the row writes as one kFlagOrOne byte.
    Msg* m = New(core, kCodeConnect);
    if (m)
        m->p1 = upstreamAllowed ? 1 : 0;
    return m;
}

Msg* Msg::CreateClockResolution(CVESKCore* core, uint16_t clockId, uint8_t resolution)
{
    Msg* m = New(core, kCodeClockResolution);
    if (m) {
        // The row writes p1 as 16 bits and p2 as one byte, so only those low bits of the clock id
        // and resolution travel.
        m->p1 = clockId;
        m->p2 = resolution;
    }
    return m;
}

Msg* Msg::CreateDisconnect(CVESKCore* core) { return New(core, kCodeDisconnect); }

Msg* Msg::CreateFlowAcknowledge(CVESKCore* core, uint16_t count, uint32_t limit)
{
    Msg* m = New(core, kCodeFlowAcknowledge);
    if (m) {
        // The row writes p3 as 16 bits, then p1 as 32 bits: six bytes after the header, which the
        // static_asserts below tie to the flow control's constants.
        m->p3 = count;
        m->p1 = limit;
    }
    return m;
}

static_assert(CFlowControl::kAcknowledgementCode == Msg::kCodeFlowAcknowledge);
static_assert(CFlowControl::kAcknowledgementPayloadSize == Msg::kHeaderSize + 6);

// Serialises into the given frame and reports whether it fit; the message itself is dropped on
// return.
bool Msg::WriteFlowAcknowledge(CVESKCore& core, ZVG::CPacket& frame, uint16_t count, uint32_t limit)
{
    const auto message = ZVG::CRefPtr<Msg>::Adopt(CreateFlowAcknowledge(&core, count, limit));
    if (!message)
        return false;
    uint16_t size = 0;
    return message->Serialise(frame, size);
}

bool Msg::ReadFlowAcknowledge(const uint8_t* payload, uint32_t size, uint16_t& count, uint32_t& limit)
{
    if (!payload)
        return false;
    // Parsed with no core and as downstream. A payload with any other code gives false and leaves
    // count and limit untouched.
    const auto message = ZVG::CRefPtr<Msg>::Adopt(FromPayload(payload, payload + size, nullptr, false, false));
    if (!message)
        return false;
    const bool isAcknowledgement = message->code == kCodeFlowAcknowledge;
    if (isAcknowledgement) {
        count = message->p3;
        limit = message->p1;
    }
    return isAcknowledgement;
}

Msg* Msg::CreateClockDivision(CVESKCore* core, uint8_t division)
{
    Msg* m = New(core, kCodeClockDivision);
    if (m)
        m->p1 = division;
    return m;
}

Msg* Msg::CreateTransferAcknowledge(CVESKCore* core) { return New(core, kCodeTransferAcknowledge); }

Msg* Msg::CreateInputClass(CVESKCore* core, uint32_t classMask)
{
    Msg* m = New(core, kCodeInputClass);
    // The row writes two zero bytes, the 32-bit mask, then four zero bytes.
    if (m)
        m->p1 = classMask;
    return m;
}

Msg* Msg::CreateSmartConnectIdentities(CVESKCore* core, const ZVNS::DeviceID* identities, uint16_t count)
{
    // The receiver would refuse a longer list.
    if (count > kMaxIdentities)
        return nullptr;
    auto m = ZVG::CRefPtr<Msg>::Adopt(New(core, kCodeSmartConnectIdentities));
    if (m && !m->SetIdentities(identities, count))
        return nullptr;
    return m.Detach();
}

Msg* Msg::CreateSmartConnect97(CVESKCore* core, uint16_t p1)
{
    Msg* m = New(core, kCodeSmartConnect97);
    if (m)
        m->p1 = p1;
    return m;
}

Msg* Msg::CreateSmartConnect98(CVESKCore* core, const ZVNS::DeviceID& identity, uint16_t p2)
{
    Msg* m = NewWithIdentity(core, kCodeSmartConnect98, identity);
    if (m)
        m->p2 = p2;
    return m;
}

Msg* Msg::CreateSmartConnect99(CVESKCore* core, const ZVNS::DeviceID& identity, uint16_t p2, uint16_t p3)
{
    Msg* m = NewWithIdentity(core, kCodeSmartConnect99, identity);
    if (m) {
        m->p2 = p2;
        m->p3 = p3;
    }
    return m;
}

Msg* Msg::CreateSmartConnect100(CVESKCore* core, const ZVNS::DeviceID& identity, const ZVNS::Endpoint& endpoint)
{
    Msg* m = NewWithIdentity(core, kCodeSmartConnect100, identity);
    if (m)
        m->endpoint = endpoint;
    return m;
}

Msg* Msg::CreateSmartConnect101(CVESKCore* core, const ZVNS::DeviceID& identity, const ZVNS::ControllerID& controller,
                                const uint16_t words[4])
{
    Msg* m = NewWithIdentity(core, kCodeSmartConnect101, identity);
    if (!m)
        return nullptr;
    // Controller words go out in a different order: word 1 into p2, word 0 into p3, word 2 into
    // p4. The row writes p2 through p4 in that order.
    m->p2 = controller.words[1];
    m->p3 = controller.words[0];
    m->p4 = controller.words[2];
    // Without words, p5 to p8 keep the values they had at construction.
    if (words) {
        m->p5 = words[0];
        m->p6 = words[1];
        m->p7 = words[2];
        m->p8 = words[3];
    }
    return m;
}

Msg* Msg::CreateSmartConnect102(CVESKCore* core, const ZVNS::DeviceID& identity, const ZVNS::Endpoint& endpoint,
                                const ZVNS::ParameterID& parameter, uint16_t p2, uint16_t p3, uint16_t p4,
                                const ZVNS::UTF8String& text, uint16_t p5)
{
    Msg* m = NewWithIdentity(core, kCodeSmartConnect102, identity);
    if (!m)
        return nullptr;
    m->endpoint = endpoint;
    m->parameter = parameter;
    m->p2 = p2;
    m->p3 = p3;
    m->p4 = p4;
    // The row puts padding to an even offset between this text and p5.
    m->text1 = text;
    m->p5 = p5;
    return m;
}

Msg* Msg::CreateSmartConnect103(CVESKCore* core, const ZVNS::DeviceID& identity)
{
    return NewWithIdentity(core, kCodeSmartConnect103, identity);
}

Msg* Msg::CreateParameterRefresh(CVESKCore* core) { return New(core, kCodeParameterRefresh); }

Msg* Msg::CreateClockValue(CVESKCore* core, uint8_t value, bool upstream)
{
    // Clock value and command messages take the caller's upstream flag rather than the table's.
    Msg* m = Create(core, kCodeClockValue, upstream);
    if (m)
        m->p1 = value;
    return m;
}

Msg* Msg::CreateClockCommand(CVESKCore* core, uint8_t command, bool relay, uint32_t argument, bool upstream)
{
    Msg* m = Create(core, kCodeClockCommand, upstream);
    if (m) {
        // The row writes p3 as one byte, p5 as a 0/1 flag and p1 as 32 bits, in that order.
        m->p3 = command;
        m->p5 = relay ? 1 : 0;
        m->p1 = argument;
    }
    return m;
}

Msg* Msg::CreateClockTicks(CVESKCore* core, uint16_t clockId, uint16_t pulses, uint16_t tick)
{
    Msg* m = New(core, kCodeClockTicks);
    if (m) {
        m->p1 = clockId;
        m->p2 = pulses;
        m->p3 = tick;
    }
    return m;
}

Msg* Msg::CreateParametersChanged(CVESKCore* core) { return New(core, kCodeParametersChanged); }

Msg* Msg::CreateValueParameter(CVESKCore* core, const ZVNS::ParameterID& parameter, uint16_t p1,
                               const ZVNS::Value& value, const ZVNS::UTF8String& text1, const ZVNS::UTF8String& text2)
{
    // Row order: parameter, p1, value, text1, padding to an even offset, text2.
    Msg* m = New(core, kCodeValueParameter);
    if (m) {
        m->parameter = parameter;
        m->p1 = p1;
        m->value = value;
        m->text1 = text1;
        m->text2 = text2;
    }
    return m;
}

Msg* Msg::CreateSelectorParameter(CVESKCore* core, const ZVNS::ParameterID& parameter, uint16_t value, uint16_t p2,
                                  const ZVNS::UTF8String& text, uint16_t p4)
{
    // The row writes p2 before p1, then text1, padding and p4.
    Msg* m = New(core, kCodeSelectorParameter);
    if (m) {
        m->parameter = parameter;
        m->p1 = value;
        m->p2 = p2;
        m->p3 = 1;
        m->text1 = text;
        m->p4 = p4;
    }
    return m;
}

Msg* Msg::CreateKind4Parameter(CVESKCore* core, const ZVNS::ParameterID& parameter, uint16_t value,
                               const ZVNS::UTF8String& text)
{
    Msg* m = New(core, kCodeKind4Parameter);
    if (m) {
        m->parameter = parameter;
        m->p1 = value;
        m->text1 = text;
    }
    return m;
}

Msg* Msg::CreateIndexListChanged(CVESKCore* core, uint16_t list)
{
    Msg* m = New(core, kCodeIndexListChanged);
    if (m)
        m->p1 = list;
    return m;
}

Msg* Msg::CreateSelectorListChanged(CVESKCore* core, uint16_t list, uint16_t item)
{
    Msg* m = New(core, kCodeSelectorListChanged);
    if (m) {
        m->p1 = list;
        m->p2 = item;
    }
    return m;
}

Msg* Msg::CreateDisplay240(CVESKCore* core, uint16_t p1, uint16_t p2, uint16_t p3)
{
    Msg* m = New(core, kCodeDisplay240);
    if (m) {
        m->p1 = p1;
        m->p2 = p2;
        m->p3 = p3;
    }
    return m;
}

Msg* Msg::CreateDisplay241(CVESKCore* core) { return New(core, kCodeDisplay241); }

Msg* Msg::CreateDisplay242(CVESKCore* core, uint16_t p1, uint16_t p2, const ZVNS::UTF8String& text)
{
    Msg* m = New(core, kCodeDisplay242);
    if (m) {
        m->p1 = p1;
        m->p2 = p2;
        m->text1 = text;
    }
    return m;
}

Msg* Msg::CreateDisplay243(CVESKCore* core, uint16_t p1, uint16_t p2, uint8_t p3)
{
    Msg* m = New(core, kCodeDisplay243);
    if (m) {
        m->p1 = p1;
        m->p2 = p2;
        m->p3 = p3;
    }
    return m;
}

Msg* Msg::CreateDisplay244(CVESKCore* core, uint16_t p1, const ZVNS::UTF8String& text)
{
    Msg* m = New(core, kCodeDisplay244);
    if (m) {
        m->p1 = p1;
        m->text1 = text;
    }
    return m;
}

// ---- wire layout ------------------------------------------------------------------------------

uint32_t CAppInternalControlMessage::GetPayloadSize() const
{
    // Codes with no row send the header alone.
    const SCodec* codec = FindCodec(code);
    return codec ? codec->size(*this) : kHeaderSize;
}

void CAppInternalControlMessage::WritePayload(uint8_t* payload) const
{
    const uint8_t* start = payload;
    uint8_t*& c = payload;
    // The code and a zero byte make the header; the row's fields follow.
    ZVG::PutU8(c, code);
    ZVG::PutU8(c, 0);
    if (const SCodec* codec = FindCodec(code))
        codec->write(*this, c, start);
}

CAppInternalControlMessage* CAppInternalControlMessage::FromPayload(const uint8_t* start, const uint8_t* end,
                                                                    CVESKCore* core, bool upstream, bool flowBit)
{
    // A payload shorter than two bytes fails the reader and gives null at the ok check.
    ZVG::CWireReader in(start, start && end > start ? size_t(end - start) : 0);
    const uint8_t code = in.U8();
    in.U8();
    if (!in.ok())
        return nullptr;
    // The received upstream flag is used, not the table's.
    auto m = ZVG::CRefPtr<Msg>::Adopt(Create(core, code, upstream));
    if (!m)
        return nullptr;
    ZVNS::DeviceID identity;
    bool hasIdentity = false;
    // A message the payload cannot fill goes with the holder.
    const SCodec* codec = FindCodec(code);
    // For a code with no row, anything after the header is ignored.
    if (codec && !codec->read(*m, in, start, identity, hasIdentity))
        return nullptr;
    if (!in.ok())
        return nullptr;
    // The identity is stored only after the row has read without failing.
    if (hasIdentity && !m->SetIdentities(&identity, 1))
        return nullptr;
    // The flow size counts the bytes consumed, header included; trailing bytes beyond the row are
    // not counted.
    m->SetReceivedFlowSize(flowBit, uint32_t(in.cursor() - start));
    return m.Detach();
}
