/*
 * Encodes and decodes the human-monitor warning and builds it into a packet. The layout is the
 * generic header, warning code, domain, the title text, padding to an even offset counted from the
 * message start, then the content text. GetSize, Serialize and Deserialize keep the same padding
 * rule, so the three must change together.
 */
#include "protocol/wire/MessagesHM.h"

#include <new>

#include "protocol/wire/Packet.h"

namespace ZVG {

namespace {
constexpr uint32_t kContentAlign = 2; // the content text starts at an even offset
}

// The title ends at 12 + its length; the content follows at the next even offset.
uint32_t CZVMessage_HM_Warning::GetSize() const
{
    // A three-byte title ends at 15, which rounds up to 16, so the content starts at 16.
    return RoundUp2(kFixedSize + TextWireSize(title)) + TextWireSize(content);
}

void CZVMessage_HM_Warning::Serialize(uint8_t*& cursor) const
{
    // Captured before the generic header so the padding is measured from the message's first byte,
    // as SkipPad measures it in Deserialize.
    const uint8_t* start = cursor;
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, warningCode);
    PutU16(cursor, domain);
    PutText(cursor, title);
    PutPad(cursor, start, kContentAlign);
    PutText(cursor, content);
}

void CZVMessage_HM_Warning::Clear()
{
    warningCode = 0;
    domain = 0;
    title.Clear();
    content.Clear();
}

bool CZVMessage_HM_Warning::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (CZVMessage_Generic::Deserialize(in)) {
        warningCode = in.U16();
        domain = in.U16();
        if (in.ok() && ReadText(in, title) && SkipPad(in, start, kContentAlign) && ReadText(in, content) && in.ok())
            return true;
    }
    // Reached on any failed read, including a failed base header, so a partly read warning never
    // keeps a stale code, domain or text.
    Clear();
    return false;
}

CZVMessage_HM_Warning* CPacket::BuildHM_Warning(uint32_t tag_, const ZVNS::Endpoint& source_, uint16_t warningCode,
                                               uint16_t domain, const char* title, const char* content)
{
    SetUp(kFlagsHM_Warning, tag_);
    SetSource(source_);
    // Only a non-null, non-empty input that leaves its text empty counts as a failed copy, and the
    // message is then deleted.
    auto* m = new (std::nothrow) CZVMessage_HM_Warning();
    if (m) {
        m->warningCode = warningCode;
        m->domain = domain;
        m->title = title;
        m->content = content;
        // Assignment leaves a text empty when memory runs out.
        if ((title && *title && m->title.IsEmpty()) || (content && *content && m->content.IsEmpty())) {
            delete m;
            m = nullptr;
        }
    }
    // On failure m is null here, and SetUp and SetSource have already run on the packet.
    return AddBuiltMessage(m);
}

} // namespace ZVG

static const ZVG::MessageFactoryEntry kHMFactory[] = {
    {ZVG::kFamilyHM, 0x01, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_HM_Warning>},
};
ZVG_REGISTER_MESSAGE_FACTORY(HM, kHMFactory)
