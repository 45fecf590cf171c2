// Engine-internal control messages: creators, payload layouts by code, and the rebuild from a
// received payload.
#include <new>

#include "engine/messages/AppMessage.h"
#include "protocol/wire/Message.h"
#include "protocol/wire/WireCodec.h"

namespace {

using Msg = CAppInternalControlMessage;

// The pad step of the layouts: up to an even offset from the payload start.
constexpr uint32_t kPadAlign = 2;

uint32_t TextSize(const ZVNS::UTF8String& text) { return uint32_t(text.GetWireSize()); }

void PutPad2(uint8_t*& cursor, const uint8_t* start) { ZVG::PutPad(cursor, start, kPadAlign); }

bool SkipPad2(ZVG::CWireReader& in, const uint8_t* start) { return ZVG::SkipPad(in, start, kPadAlign); }

bool IsUpstreamCode(uint8_t code)
{
    switch (code) {
    case Msg::kCodeClockDivision:
    case Msg::kCodeTransferAcknowledge:
    case Msg::kCodeInputClass:
    case Msg::kCodeParametersChanged:
    case Msg::kCodeValueParameter:
    case Msg::kCodeSelectorParameter:
    case Msg::kCodeKind4Parameter:
    case Msg::kCodeIndexListChanged:
    case Msg::kCodeSelectorListChanged:
        return true;
    default:
        return false;
    }
}

// A creator's message with the code's fixed upstream flag.
Msg* New(CVESKCore* core, uint8_t code) { return Msg::Create(core, code, IsUpstreamCode(code)); }

// A creator's message whose first identity is `identity`.
Msg* NewWithIdentity(CVESKCore* core, uint8_t code, const ZVNS::DeviceID& identity)
{
    Msg* message = New(core, code);
    if (message && !message->SetIdentities(&identity, 1)) {
        message->Release();
        return nullptr;
    }
    return message;
}

// Releases a message that the rebuild could not fill.
Msg* Discard(Msg* message)
{
    message->Release();
    return nullptr;
}

} // namespace

CAppInternalControlMessage::CAppInternalControlMessage(CVESKCore* core, uint8_t code_, bool upstream)
    : BaseAppMessage(kObjectTypeAppInternal, core, 0), code(code_)
{
    SetFlowControlled(IsFlowControlledCode(code_));
    SetUpstream(upstream);
}

CAppInternalControlMessage* CAppInternalControlMessage::Create(CVESKCore* core, uint8_t code, bool upstream)
{
    return new (std::nothrow) CAppInternalControlMessage(core, code, upstream);
}

bool CAppInternalControlMessage::SetIdentities(const ZVNS::DeviceID* identities, uint16_t count)
{
    m_identities.reset();
    m_identityCount = 0;
    if (count == 0)
        return true;
    if (!identities)
        return false;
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
    return m_identityCount > 0 ? m_identities[0] : ZVNS::DeviceID();
}

uint8_t CAppInternalControlMessage::GetAppKind() const
{
    return code >= kCodeDisplayFirst && code <= kCodeDisplayLast ? kAppKindSourceControl : kAppKindControl;
}

// ---- creators ---------------------------------------------------------------------------------

Msg* Msg::CreateConnect(CVESKCore* core, bool upstreamAllowed)
{
    Msg* m = New(core, kCodeConnect);
    if (m)
        m->p1 = upstreamAllowed ? 1 : 0;
    return m;
}

Msg* Msg::CreateClockResolution(CVESKCore* core, uint16_t clockId, uint8_t resolution)
{
    Msg* m = New(core, kCodeClockResolution);
    if (m) {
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
        m->p3 = count;
        m->p1 = limit;
    }
    return m;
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
    if (m)
        m->p1 = classMask;
    return m;
}

Msg* Msg::CreateSmartConnectIdentities(CVESKCore* core, const ZVNS::DeviceID* identities, uint16_t count)
{
    // The receiver would refuse a longer list.
    if (count > kMaxIdentities)
        return nullptr;
    Msg* m = New(core, kCodeSmartConnectIdentities);
    if (m && !m->SetIdentities(identities, count)) {
        m->Release();
        return nullptr;
    }
    return m;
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
    m->p2 = controller.words[1];
    m->p3 = controller.words[0];
    m->p4 = controller.words[2];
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
    Msg* m = Create(core, kCodeClockValue, upstream);
    if (m)
        m->p1 = value;
    return m;
}

Msg* Msg::CreateClockCommand(CVESKCore* core, uint8_t command, bool relay, uint32_t argument, bool upstream)
{
    Msg* m = Create(core, kCodeClockCommand, upstream);
    if (m) {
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
    constexpr uint32_t id = ZVNS::DeviceID::kWireSize;
    constexpr uint32_t ep = ZVNS::Endpoint::kWireSize;
    constexpr uint32_t pid = ZVNS::ParameterID::kWireSize;
    constexpr uint32_t val = ZVNS::Value::kWireSize;
    const uint32_t h = kHeaderSize;
    switch (code) {
    case kCodeConnect:
        return h + 1;
    case kCodeClockResolution:
        return h + 3;
    case kCodeFlowAcknowledge:
        return h + 6;
    case kCodeClockDivision:
    case kCodeClockValue:
        return h + 1;
    case kCodeInputClass:
        return h + 10;
    case kCodeSmartConnectIdentities:
        return h + 2 + id * m_identityCount;
    case kCodeSmartConnect97:
    case kCodeIndexListChanged:
        return h + 2;
    case kCodeSmartConnect98:
        return h + id + 2;
    case kCodeSmartConnect99:
        return h + id + 4;
    case kCodeSmartConnect100:
        return h + id + ep;
    case kCodeSmartConnect101:
        return h + id + 14;
    case kCodeSmartConnect102:
        return ZVG::RoundUp2(h + id + ep + pid + 6 + TextSize(text1)) + 2;
    case kCodeSmartConnect103:
        return h + id;
    case kCodeClockCommand:
        return h + 6;
    case kCodeClockTicks:
        return h + 6;
    case kCodeValueParameter:
        return ZVG::RoundUp2(h + pid + 2 + val + TextSize(text1)) + TextSize(text2);
    case kCodeSelectorParameter:
        return ZVG::RoundUp2(h + pid + 4 + TextSize(text1)) + 2;
    case kCodeKind4Parameter:
        return h + pid + 2 + TextSize(text1);
    case kCodeSelectorListChanged:
        return h + 4;
    case kCodeDisplay240:
        return h + 6;
    case kCodeDisplay242:
        return h + 4 + TextSize(text1);
    case kCodeDisplay243:
        return h + 5;
    case kCodeDisplay244:
        return h + 2 + TextSize(text1);
    default:
        return h;
    }
}

void CAppInternalControlMessage::WritePayload(uint8_t* payload) const
{
    const uint8_t* start = payload;
    uint8_t*& c = payload;
    ZVG::PutU8(c, code);
    ZVG::PutU8(c, 0);
    switch (code) {
    case kCodeConnect:
        ZVG::PutU8(c, p1 != 0 ? 1 : 0);
        break;
    case kCodeClockResolution:
        ZVG::PutU16(c, uint16_t(p1));
        ZVG::PutU8(c, uint8_t(p2));
        break;
    case kCodeFlowAcknowledge:
        ZVG::PutU16(c, p3);
        ZVG::PutU32(c, p1);
        break;
    case kCodeClockDivision:
    case kCodeClockValue:
        ZVG::PutU8(c, uint8_t(p1));
        break;
    case kCodeInputClass:
        ZVG::PutU16(c, 0);
        ZVG::PutU32(c, p1);
        ZVG::PutU32(c, 0);
        break;
    case kCodeSmartConnectIdentities:
        ZVG::PutU16(c, m_identityCount);
        for (uint16_t i = 0; i < m_identityCount; ++i)
            m_identities[i].Write(c);
        break;
    case kCodeSmartConnect97:
    case kCodeIndexListChanged:
        ZVG::PutU16(c, uint16_t(p1));
        break;
    case kCodeSmartConnect98:
        GetIdentity().Write(c);
        ZVG::PutU16(c, p2);
        break;
    case kCodeSmartConnect99:
        GetIdentity().Write(c);
        ZVG::PutU16(c, p2);
        ZVG::PutU16(c, p3);
        break;
    case kCodeSmartConnect100:
        GetIdentity().Write(c);
        endpoint.Write(c);
        break;
    case kCodeSmartConnect101:
        GetIdentity().Write(c);
        for (uint16_t w : {p2, p3, p4, p5, p6, p7, p8})
            ZVG::PutU16(c, w);
        break;
    case kCodeSmartConnect102:
        GetIdentity().Write(c);
        endpoint.Write(c);
        parameter.Write(c);
        ZVG::PutU16(c, p2);
        ZVG::PutU16(c, p3);
        ZVG::PutU16(c, p4);
        text1.Write(c);
        PutPad2(c, start);
        ZVG::PutU16(c, p5);
        break;
    case kCodeSmartConnect103:
        GetIdentity().Write(c);
        break;
    case kCodeClockCommand:
        ZVG::PutU8(c, uint8_t(p3));
        ZVG::PutU8(c, p5 != 0 ? 1 : 0);
        ZVG::PutU32(c, p1);
        break;
    case kCodeClockTicks:
    case kCodeDisplay240:
        ZVG::PutU16(c, uint16_t(p1));
        ZVG::PutU16(c, p2);
        ZVG::PutU16(c, p3);
        break;
    case kCodeValueParameter:
        parameter.Write(c);
        ZVG::PutU16(c, uint16_t(p1));
        value.Write(c);
        text1.Write(c);
        PutPad2(c, start);
        text2.Write(c);
        break;
    case kCodeSelectorParameter:
        parameter.Write(c);
        ZVG::PutU16(c, p2);
        ZVG::PutU16(c, uint16_t(p1));
        text1.Write(c);
        PutPad2(c, start);
        ZVG::PutU16(c, p4);
        break;
    case kCodeKind4Parameter:
        parameter.Write(c);
        ZVG::PutU16(c, uint16_t(p1));
        text1.Write(c);
        break;
    case kCodeSelectorListChanged:
        ZVG::PutU16(c, uint16_t(p1));
        ZVG::PutU16(c, p2);
        break;
    case kCodeDisplay242:
        ZVG::PutU16(c, uint16_t(p1));
        ZVG::PutU16(c, p2);
        text1.Write(c);
        break;
    case kCodeDisplay243:
        ZVG::PutU16(c, uint16_t(p1));
        ZVG::PutU16(c, p2);
        ZVG::PutU8(c, uint8_t(p3));
        break;
    case kCodeDisplay244:
        ZVG::PutU16(c, uint16_t(p1));
        text1.Write(c);
        break;
    default:
        break;
    }
}

CAppInternalControlMessage* CAppInternalControlMessage::FromPayload(const uint8_t* start, const uint8_t* end,
                                                                    CVESKCore* core, bool upstream, bool flowBit)
{
    ZVG::CWireReader in(start, start && end > start ? size_t(end - start) : 0);
    const uint8_t code = in.U8();
    in.U8();
    if (!in.ok())
        return nullptr;
    Msg* m = Create(core, code, upstream);
    if (!m)
        return nullptr;
    ZVNS::DeviceID identity;
    switch (code) {
    case kCodeConnect:
        // An older sender puts no byte: connecting allows upstream traffic.
        m->p1 = in.left() >= 1 ? (in.U8() != 0 ? 1 : 0) : 1;
        break;
    case kCodeClockResolution:
        m->p1 = in.U16();
        m->p2 = in.U8();
        break;
    case kCodeFlowAcknowledge:
        m->p3 = in.U16();
        m->p1 = in.U32();
        break;
    case kCodeClockDivision:
    case kCodeClockValue:
        m->p1 = in.U8();
        break;
    case kCodeInputClass:
        in.U16();
        m->p1 = in.U32();
        in.U32();
        break;
    case kCodeSmartConnectIdentities: {
        const uint16_t count = in.U16();
        if (!in.ok() || count > kMaxIdentities || !in.Has(size_t(count) * ZVNS::DeviceID::kWireSize))
            return Discard(m);
        ZVNS::DeviceID identities[kMaxIdentities];
        for (uint16_t i = 0; i < count; ++i)
            identities[i].Read(in);
        if (!m->SetIdentities(identities, count))
            return Discard(m);
        break;
    }
    case kCodeSmartConnect97:
    case kCodeIndexListChanged:
        m->p1 = in.U16();
        break;
    case kCodeSmartConnect98:
        identity.Read(in);
        m->p2 = in.U16();
        break;
    case kCodeSmartConnect99:
        identity.Read(in);
        m->p2 = in.U16();
        m->p3 = in.U16();
        break;
    case kCodeSmartConnect100:
        identity.Read(in);
        m->endpoint.Read(in);
        break;
    case kCodeSmartConnect101:
        identity.Read(in);
        for (uint16_t* w : {&m->p2, &m->p3, &m->p4, &m->p5, &m->p6, &m->p7, &m->p8})
            *w = in.U16();
        break;
    case kCodeSmartConnect102:
        identity.Read(in);
        m->endpoint.Read(in);
        m->parameter.Read(in);
        m->p2 = in.U16();
        m->p3 = in.U16();
        m->p4 = in.U16();
        m->text1.Deserialize(in);
        SkipPad2(in, start);
        m->p5 = in.U16();
        break;
    case kCodeSmartConnect103:
        identity.Read(in);
        break;
    case kCodeClockCommand:
        m->p3 = in.U8();
        m->p5 = in.U8() != 0 ? 1 : 0;
        m->p1 = in.U32();
        break;
    case kCodeClockTicks:
    case kCodeDisplay240:
        m->p1 = in.U16();
        m->p2 = in.U16();
        m->p3 = in.U16();
        break;
    case kCodeValueParameter:
        m->parameter.Read(in);
        m->p1 = in.U16();
        m->value.Read(in);
        m->text1.Deserialize(in);
        SkipPad2(in, start);
        m->text2.Deserialize(in);
        break;
    case kCodeSelectorParameter:
        m->parameter.Read(in);
        m->p2 = in.U16();
        m->p1 = in.U16();
        m->text1.Deserialize(in);
        SkipPad2(in, start);
        m->p4 = in.U16();
        break;
    case kCodeKind4Parameter:
        m->parameter.Read(in);
        m->p1 = in.U16();
        m->text1.Deserialize(in);
        break;
    case kCodeSelectorListChanged:
        m->p1 = in.U16();
        m->p2 = in.U16();
        break;
    case kCodeDisplay242:
        m->p1 = in.U16();
        m->p2 = in.U16();
        m->text1.Deserialize(in);
        break;
    case kCodeDisplay243:
        m->p1 = in.U16();
        m->p2 = in.U16();
        m->p3 = in.U8();
        break;
    case kCodeDisplay244:
        m->p1 = in.U16();
        m->text1.Deserialize(in);
        break;
    default:
        break;
    }
    if (!in.ok())
        return Discard(m);
    if (code >= kCodeSmartConnect98 && code <= kCodeSmartConnect103 && !m->SetIdentities(&identity, 1))
        return Discard(m);
    m->SetReceivedFlowSize(flowBit, uint32_t(in.cursor() - start));
    return m;
}
