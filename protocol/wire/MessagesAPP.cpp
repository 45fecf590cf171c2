#include "protocol/wire/MessagesAPP.h"

#include <cstring>
#include <new>

#include "protocol/wire/Packet.h"

namespace ZVG {

bool CZVMessage_APP_Generic::AllocatePayload(uint32_t size)
{
    ownedPayload.reset();
    receivedPayload = nullptr;
    payloadLength = 0;
    if (size == 0 || size > kMaxPayloadSize)
        return false;
    ownedPayload.reset(new (std::nothrow) uint8_t[size]);
    if (!ownedPayload)
        return false;
    std::memset(ownedPayload.get(), 0, size);
    payloadLength = uint16_t(size);
    return true;
}

void CZVMessage_APP_Generic::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, payloadLength);
    PutBytes(cursor, GetPayload(), payloadLength);
}

bool CZVMessage_APP_Generic::Deserialize(CWireReader& in)
{
    ownedPayload.reset();
    receivedPayload = nullptr;
    payloadLength = 0;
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
    auto* m = new (std::nothrow) CZVMessage_APP_Generic(number);
    if (m && !m->AllocatePayload(payloadSize)) {
        delete m;
        m = nullptr;
    }
    return AddBuiltMessage(m);
}

} // namespace ZVG

static const ZVG::MessageFactoryEntry kAPPFactory[] = {
    {ZVG::kFamilyAPP, 0, ZVG::MessageMatch::AnyNumber, &ZVG::CreateMessageOf<ZVG::CZVMessage_APP_Generic>},
};
ZVG_REGISTER_MESSAGE_FACTORY(APP, kAPPFactory)
