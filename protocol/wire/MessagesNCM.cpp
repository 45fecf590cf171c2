/*
 * Encodes, decodes and builds messages that carry a device id, a transport address, or both,
 * together with small flag and value fields. Each Serialize writes its base header and then its
 * fields in a fixed order, which Deserialize reads back the same way before checking the reader's
 * state. The CPacket builders call SetUp with request or reply flags, allocate the message without
 * throwing, fill its fields and hand it to AddBuiltMessage. The table at the end registers a
 * creator for each family and number.
 */
#include "protocol/wire/MessagesNCM.h"

#include <new>

#include "protocol/wire/Packet.h"

namespace ZVG {

namespace {
constexpr uint32_t kPingPadSize = 1; // flags end at 7; the clock starts at 8
}

void CZVMessage_NCM_WhereIsDeviceIDReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    location.Write(cursor);
}

bool CZVMessage_NCM_WhereIsDeviceIDReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    // The result of location.Read is not checked directly; the in.ok() that follows catches a
    // shortfall.
    location.Read(in);
    return in.ok();
}

void CZVMessage_NCM_Ping::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU8(cursor, flags);
    // The pad byte must be written here and skipped in Deserialize, or every later field would
    // shift by one byte.
    PutZeros(cursor, kPingPadSize);
    PutU64(cursor, time);
    PutU32(cursor, value);
    address.Write(cursor);
}

bool CZVMessage_NCM_Ping::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    flags = in.U8();
    in.Skip(kPingPadSize);
    time = in.U64();
    value = in.U32();
    // The fixed fields are checked before the address is read, so a short message fails before the
    // address is touched.
    if (!in.ok())
        return false;
    return address.Read(in) && in.ok();
}

void CZVMessage_NCM_NetworkModified::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU8(cursor, flags);
    address.Write(cursor);
}

bool CZVMessage_NCM_NetworkModified::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    flags = in.U8();
    // Checks the flags byte before reading the address, as Ping does.
    if (!in.ok())
        return false;
    return address.Read(in) && in.ok();
}

void CZVMessage_NCM_Duplicate_CheckDeviceExists::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    PutU8(cursor, flag);
}

bool CZVMessage_NCM_Duplicate_CheckDeviceExists::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    // The device and the flag are read without checks in between; the single in.ok() at the end
    // covers both.
    device.Read(in);
    flag = in.U8();
    return in.ok();
}

void CZVMessage_NCM_Duplicate_DeviceExists::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    PutU32(cursor, value);
}

bool CZVMessage_NCM_Duplicate_DeviceExists::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    // The device and the 32-bit value both rest on the final in.ok() check.
    value = in.U32();
    return in.ok();
}

void CZVMessage_NCM_DeviceOnly::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // The body is the device id alone, written after the generic header.
    device.Write(cursor);
}

bool CZVMessage_NCM_DeviceOnly::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    return in.ok();
}

void CZVMessage_NCM_DevicePresenceReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    // The present flag travels as one byte, 1 or 0; on reading, any non-zero byte counts as true.
    PutU8(cursor, present ? 1 : 0);
}

bool CZVMessage_NCM_DevicePresenceReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    present = in.U8() != 0;
    return in.ok();
}

// ---- builders ----

namespace {

// Allocates without throwing and sets only the device; callers set any other fields only when the
// result is not null.
template <class M>
M* MakeDeviceMessage(const ZVNS::DeviceID& device)
{
    M* m = new (std::nothrow) M();
    if (m)
        m->device = device;
    return m;
}

} // namespace

CZVMessage_NCM_WhereIsDeviceIDRequest* CPacket::BuildNCM_WhereIsDeviceIDRequest(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsNCM_Request);
    auto* m = MakeDeviceMessage<CZVMessage_NCM_WhereIsDeviceIDRequest>(device);
    // The request is always sent with transaction id 0.
    if (m)
        m->transactionId = 0;
    return AddBuiltMessage(m);
}

CZVMessage_NCM_WhereIsDeviceIDReply* CPacket::BuildNCM_WhereIsDeviceIDReply(uint16_t transactionId,
                                                                           const ZVNS::DeviceID& device,
                                                                           const ZVNS::DeviceID& location)
{
    SetUp(kFlagsNCM_Reply);
    auto* m = MakeDeviceMessage<CZVMessage_NCM_WhereIsDeviceIDReply>(device);
    if (m) {
        // The reply carries the caller's transaction id and the location that was found.
        m->transactionId = transactionId;
        m->location = location;
    }
    return AddBuiltMessage(m);
}

CZVMessage_NCM_Ping* CPacket::BuildNCM_Ping(uint8_t flags_, uint64_t time, uint32_t value,
                                           const CTransportAddress& address)
{
    SetUp(kFlagsNCM_Request);
    auto* m = new (std::nothrow) CZVMessage_NCM_Ping();
    if (m) {
        m->flags = flags_;
        m->time = time;
        m->value = value;
        m->address = address;
    }
    return AddBuiltMessage(m);
}

CZVMessage_NCM_NetworkModified* CPacket::BuildNCM_NetworkModified(const CTransportAddress& address, bool condition0,
                                                                 bool condition1, bool condition2)
{
    SetUp(kFlagsNCM_Request);
    auto* m = new (std::nothrow) CZVMessage_NCM_NetworkModified();
    if (m) {
        // Each true condition sets its own bit in flags; for example, condition0 and condition2
        // true with condition1 false give kNCMNetworkModifiedBit0 | kNCMNetworkModifiedBit2.
        m->flags = uint8_t((condition0 ? kNCMNetworkModifiedBit0 : 0) | (condition1 ? kNCMNetworkModifiedBit1 : 0) |
                           (condition2 ? kNCMNetworkModifiedBit2 : 0));
        m->address = address;
    }
    return AddBuiltMessage(m);
}

CZVMessage_NCM_Duplicate_CheckDeviceExists* CPacket::BuildNCM_Duplicate_CheckDeviceExists(const ZVNS::DeviceID& device,
                                                                                         uint8_t flag)
{
    SetUp(kFlagsNCM_Request);
    auto* m = MakeDeviceMessage<CZVMessage_NCM_Duplicate_CheckDeviceExists>(device);
    if (m)
        m->flag = flag;
    return AddBuiltMessage(m);
}

CZVMessage_NCM_Duplicate_DeviceExists* CPacket::BuildNCM_Duplicate_DeviceExists(const ZVNS::DeviceID& device,
                                                                               uint32_t value)
{
    // Built with request flags, like the other duplicate messages.
    SetUp(kFlagsNCM_Request);
    auto* m = MakeDeviceMessage<CZVMessage_NCM_Duplicate_DeviceExists>(device);
    if (m)
        m->value = value;
    return AddBuiltMessage(m);
}

CZVMessage_NCM_Duplicate_Restart* CPacket::BuildNCM_Duplicate_Restart(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsNCM_Request);
    return AddBuiltMessage(MakeDeviceMessage<CZVMessage_NCM_Duplicate_Restart>(device));
}

CZVMessage_NCM_Duplicate_Fixed_Mismatch* CPacket::BuildNCM_Duplicate_Fixed_Mismatch(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsNCM_Request);
    return AddBuiltMessage(MakeDeviceMessage<CZVMessage_NCM_Duplicate_Fixed_Mismatch>(device));
}

CZVMessage_NCM_DevicePresenceRequest* CPacket::BuildNCM_DevicePresenceRequest(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsNCM_Request);
    return AddBuiltMessage(MakeDeviceMessage<CZVMessage_NCM_DevicePresenceRequest>(device));
}

CZVMessage_NCM_DevicePresenceReply* CPacket::BuildNCM_DevicePresenceReply(const ZVNS::DeviceID& device, bool present)
{
    // Only this builder and the where-is reply use the reply flags, and neither adds a destination
    // device.
    SetUp(kFlagsNCM_Reply);
    auto* m = MakeDeviceMessage<CZVMessage_NCM_DevicePresenceReply>(device);
    if (m)
        m->present = present;
    return AddBuiltMessage(m);
}

} // namespace ZVG

// Number 0x01 has separate request and reply creators chosen by the flags; every other number
// matches any flags.
static const ZVG::MessageFactoryEntry kNCMFactory[] = {
    {ZVG::kFamilyNCM, 0x01, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_WhereIsDeviceIDRequest>},
    {ZVG::kFamilyNCM, 0x01, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_WhereIsDeviceIDReply>},
    {ZVG::kFamilyNCM, 0x02, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_Ping>},
    {ZVG::kFamilyNCM, 0x03, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_NetworkModified>},
    {ZVG::kFamilyNCM, 0x12, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_Duplicate_CheckDeviceExists>},
    {ZVG::kFamilyNCM, 0x13, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_Duplicate_DeviceExists>},
    {ZVG::kFamilyNCM, 0x14, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_Duplicate_Restart>},
    {ZVG::kFamilyNCM, 0x15, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_Duplicate_Fixed_Mismatch>},
    {ZVG::kFamilyNCM, 0x20, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_DevicePresenceRequest>},
    {ZVG::kFamilyNCM, 0x21, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_NCM_DevicePresenceReply>},
};
// Registers the table under the name NCM.
ZVG_REGISTER_MESSAGE_FACTORY(NCM, kNCMFactory)
