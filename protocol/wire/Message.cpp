/*
 * Serializes and deserializes the three base message layers: the 6-byte header, the request/reply
 * base that adds a transaction id and device, and the status reply that adds one byte. Each layer
 * chains to its base first, so fields go on the wire in base-to-derived order. DeserializeMessage
 * advances the caller's cursor only when the whole read succeeds. The file also registers the
 * status reply for LM number 0xF2 with the process-wide factory.
 */
#include "protocol/wire/Message.h"

#include "protocol/wire/MessageFactory.h"

namespace ZVG {

void CZVMessage_Generic::Serialize(uint8_t*& cursor) const
{
    PutU32(cursor, code);
    // GetSize is virtual, so the length written is the most-derived class's size, not the stored
    // length field.
    PutU16(cursor, uint16_t(GetSize()));
}

bool CZVMessage_Generic::Deserialize(CWireReader& in)
{
    uint32_t c = in.U32();
    uint16_t n = in.U16();
    // Code and length are stored only after both reads succeed, so a failed read leaves them
    // unchanged.
    if (!in.ok() || n < kHeaderSize)
        return false;
    code = c;
    length = n;
    return true;
}

void CZVMessage_Generic_Reply_Request::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, transactionId);
    device.Write(cursor);
}

bool CZVMessage_Generic_Reply_Request::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    transactionId = in.U16();
    return device.Read(in) && in.ok();
}

void CZVMessage_Generic_Reply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU8(cursor, status);
}

bool CZVMessage_Generic_Reply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    status = in.U8();
    return in.ok();
}

bool DeserializeMessage(ZVNS::ISerializable& message, const uint8_t*& cursor, const uint8_t* end)
{
    if (!cursor || !end || end < cursor)
        return false;
    CWireReader in(cursor, size_t(end - cursor));
    const bool ok = message.Deserialize(in) && in.ok();
    if (ok)
        cursor = in.cursor();
    return ok;
}

} // namespace ZVG

// The generic status reply is the reply class of the link manager's remove-Ethernet-interface
// request; the request itself is registered with the other link-manager messages.
static const ZVG::MessageFactoryEntry kGenericFactory[] = {
    {ZVG::kFamilyLM, 0xF2, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_Generic_Reply>},
};
ZVG_REGISTER_MESSAGE_FACTORY(Generic, kGenericFactory)
