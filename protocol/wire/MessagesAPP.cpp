#include "protocol/wire/MessagesAPP.h"

#include <cstring>
#include <new>

#include "protocol/wire/Packet.h"

namespace ZVG {

void CZVMessage_APP_Generic::DropPayload()
{
    if (ownedPayload)
        ownedPayload.reset();
    writablePayload = nullptr;
    receivedPayload = nullptr;
    payloadLength = 0;
}

bool CZVMessage_APP_Generic::AllocatePayload(uint32_t size)
{
    if (writablePayload)
        DropPayload();
    receivedPayload = nullptr;
    payloadLength = 0;
    if (size == 0 || size > kMaxPayloadSize)
        return false;
    if (size <= kInlinePayloadSize) {
        // The whole inline area at once: a fixed size compiles to a few stores, not a call.
        std::memset(inlinePayload, 0, kInlinePayloadSize);
        writablePayload = inlinePayload;
    } else {
        ownedPayload.reset(new (std::nothrow) uint8_t[size]);
        if (!ownedPayload)
            return false;
        writablePayload = ownedPayload.get();
        std::memset(writablePayload, 0, size);
    }
    payloadLength = uint16_t(size);
    return true;
}

void CZVMessage_APP_Generic::Serialize(uint8_t*& cursor) const
{
    // The header written here with the size this final class knows: no virtual measure.
    PutU32(cursor, code);
    PutU16(cursor, uint16_t(kFixedSize + payloadLength));
    PutU16(cursor, payloadLength);
    PutBytes(cursor, GetPayload(), payloadLength);
}

bool CZVMessage_APP_Generic::Deserialize(CWireReader& in)
{
    DropPayload();
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    const uint16_t n = in.U16();
    const uint8_t* bytes = in.View(n);
    if (!in.ok())
        return false;
    payloadLength = n;
    receivedPayload = bytes;
    return true;
}

CZVMessage_APP_Generic* CPacket::AddAPP_Generic(uint32_t payloadSize, uint8_t number)
{
    auto* m = NewMessage<CZVMessage_APP_Generic>(number);
    if (!m)
        return nullptr;
    // The size is known here: no virtual measure of the new message.
    if (!m->AllocatePayload(payloadSize) || AppendMessage(m, CZVMessage_APP_Generic::kFixedSize + payloadSize) != kPacketOK) {
        DestroyMessage(m);
        return nullptr;
    }
    return m;
}

uint8_t* CPacket::AddHeldAPP_Generic(uint32_t payloadSize, uint8_t number)
{
    if (payloadSize == 0 || payloadSize > CZVMessage_APP_Generic::kMaxPayloadSize)
        return nullptr;
    const uint32_t recordSize = CZVMessage_APP_Generic::kFixedSize + payloadSize;
    uint8_t* p = AddHeldRecord(RoundUp4(recordSize));
    if (!p)
        return nullptr;
    PutU32(p, kCodeAPP_Generic | number);
    PutU16(p, uint16_t(recordSize));
    PutU16(p, uint16_t(payloadSize));
    // The record's last word zeroed before the payload goes in: its padding, whatever the
    // storage held from an earlier frame.
    StoreU32(p + RoundUp4(payloadSize) - 4, 0);
    return p;
}

} // namespace ZVG

static const ZVG::MessageFactoryEntry kAPPFactory[] = {
    {ZVG::kFamilyAPP, 0, ZVG::MessageMatch::AnyNumber, &ZVG::CreateMessageOf<ZVG::CZVMessage_APP_Generic>},
};
ZVG_REGISTER_MESSAGE_FACTORY(APP, kAPPFactory)

static_assert(sizeof(ZVG::CZVMessage_APP_Generic) <= ZVG::CPacket::kInlineMessageSize,
              "an event message lives inside its frame");
