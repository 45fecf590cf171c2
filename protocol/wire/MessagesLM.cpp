/*
 * Encodes and decodes the link-manager messages and adds the CPacket builders that create them.
 * Each message with a body writes its base header first and then its fields in a fixed order, and
 * Deserialize reads the same order back, checking the reader's state before any text is read and
 * before returning. Builders set up the frame flags first, allocate the message without throwing
 * and copy the arguments in; most then hand the result, or nullptr when allocation or a name copy
 * fails, to AddBuiltMessage. The factory table at the end maps each message number to the class
 * that decodes it.
 */
#include "protocol/wire/MessagesLM.h"

#include <new>

#include "protocol/wire/Packet.h"

namespace ZVG {

namespace {

constexpr uint32_t kDeclarationPadSize = 2; // device and owner end at 26; properties start at 28

// Writes exactly kLMPropertyCount words, 32 bytes, in array order; ReadProperties reads the same
// count back, so the two must change together.
void PutProperties(uint8_t*& cursor, const uint32_t* properties)
{
    for (uint32_t i = 0; i < kLMPropertyCount; ++i)
        PutU32(cursor, properties[i]);
}

// Reads each word without checking the reader in between; both callers check in.ok() once after
// the flags byte.
void ReadProperties(CWireReader& in, uint32_t* properties)
{
    for (uint32_t i = 0; i < kLMPropertyCount; ++i)
        properties[i] = in.U32();
}

// A null source fills all eight words with zero, so builders accept properties as nullptr.
void CopyProperties(uint32_t* to, const uint32_t* from)
{
    for (uint32_t i = 0; i < kLMPropertyCount; ++i)
        to[i] = from ? from[i] : 0;
}

} // namespace

// ---- CZVMessage_LM_DeviceDeclaredOrModified ----

uint32_t CZVMessage_LM_DeviceDeclaredOrModified::GetSize() const { return kFixedSize + name.GetLength(); }

// Header to 6, device 6 to 16, owner 16 to 26, two zero bytes, property words 28 to 60, flags at
// 60, a zero byte at 61, then the name text; a five-byte name gives 64 + 5 = 69 bytes, matching
// GetSize.
void CZVMessage_LM_DeviceDeclaredOrModified::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    owner.Write(cursor);
    PutZeros(cursor, kDeclarationPadSize);
    PutProperties(cursor, properties);
    PutU8(cursor, flags);
    PutU8(cursor, 0);
    PutText(cursor, name);
}

// Mirrors Serialize: the two padding bytes and the byte after flags are skipped, the rest read in
// the written order.
bool CZVMessage_LM_DeviceDeclaredOrModified::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    owner.Read(in);
    in.Skip(kDeclarationPadSize);
    ReadProperties(in, properties);
    flags = in.U8();
    in.Skip(1);
    // Stopping here keeps ReadText from running on a reader that already failed during the fixed
    // fields.
    if (!in.ok())
        return false;
    return ReadText(in, name) && in.ok();
}

// ---- CZVMessage_LM_SubDeviceDeclared ----

uint32_t CZVMessage_LM_SubDeviceDeclared::GetSize() const { return kFixedSize + name.GetLength(); }

// Same as the declaration but with parent between device and owner and no padding: the identities
// end at 36, properties fill 36 to 68, flags at 68, a zero byte at 69, the name from 70, so 72
// plus the name's bytes.
void CZVMessage_LM_SubDeviceDeclared::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    parent.Write(cursor);
    owner.Write(cursor);
    PutProperties(cursor, properties);
    PutU8(cursor, flags);
    PutU8(cursor, 0);
    PutText(cursor, name);
}

bool CZVMessage_LM_SubDeviceDeclared::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    // The order device, parent, owner must match Serialize; it differs from the member order and
    // from the builder's argument order.
    device.Read(in);
    parent.Read(in);
    owner.Read(in);
    ReadProperties(in, properties);
    flags = in.U8();
    in.Skip(1);
    if (!in.ok())
        return false;
    return ReadText(in, name) && in.ok();
}

// ---- fixed-size device notices ----

void CZVMessage_LM_DeviceRemoved::Serialize(uint8_t*& cursor) const
{
    // Header then one identity: 6 + 10 = 16 bytes, the kWireSize.
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
}

bool CZVMessage_LM_DeviceRemoved::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    return in.ok();
}

void CZVMessage_LM_DeviceIdentityChanged::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // Old identity first, then the new one: 6 + 10 + 10 = 26 bytes.
    previousDevice.Write(cursor);
    device.Write(cursor);
}

bool CZVMessage_LM_DeviceIdentityChanged::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    previousDevice.Read(in);
    device.Read(in);
    return in.ok();
}

void CZVMessage_LM_DeviceLostOrNotFound::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    // The reason follows the identity as a 16-bit word: 6 + 10 + 2 = 18 bytes.
    PutU16(cursor, reason);
}

bool CZVMessage_LM_DeviceLostOrNotFound::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    reason = in.U16();
    return in.ok();
}

void CZVMessage_LM_RootDeviceDuplicateResolutionRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    // identityFlag goes out as a full 16-bit word; the builder only ever stores 0 or 1 in it.
    PutU16(cursor, identityFlag);
}

bool CZVMessage_LM_RootDeviceDuplicateResolutionRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    identityFlag = in.U16();
    return in.ok();
}

void CZVMessage_LM_RootDeviceDuplicateResolutionReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    resolvedDevice.Write(cursor);
    // Both identities, then the result: 6 + 10 + 10 + 2 = 28 bytes.
    PutU16(cursor, result);
}

bool CZVMessage_LM_RootDeviceDuplicateResolutionReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    resolvedDevice.Read(in);
    result = in.U16();
    return in.ok();
}

// ---- CZVMessage_LM_GetZUZInfoReply ----

// Header 18, version 2, name 2 + n, MAC 6: the size, the bytes written and the length field all
// follow this layout.
uint32_t CZVMessage_LM_GetZUZInfoReply::GetSize() const { return kFixedSize + machineName.GetLength(); }

void CZVMessage_LM_GetZUZInfoReply::Serialize(uint8_t*& cursor) const
{
    // The request-reply base writes the 18-byte header; a five-byte machine name then gives 28 + 5
    // = 33 bytes.
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU16(cursor, protocolVersion);
    PutText(cursor, machineName);
    PutBytes(cursor, mac, kMACSize);
}

bool CZVMessage_LM_GetZUZInfoReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    protocolVersion = in.U16();
    // Checked before the name so a failed version read does not go on into ReadText; the MAC
    // read's own result is returned.
    if (!in.ok() || !ReadText(in, machineName))
        return false;
    return in.Bytes(mac, kMACSize);
}

// ---- clock, flow control, fitness ----

namespace {
constexpr uint32_t kClockPadSize = 2; // header ends at 6; the clock starts at 8
}

void CZVMessage_LM_GlobalSynchronizedClock::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // Offsets: time 8 to 16, time2 16 to 24, value 24 to 28, flag1 at 28, flag2 at 29, 30 bytes in
    // all; the booleans go out as exactly 0 or 1.
    PutZeros(cursor, kClockPadSize);
    PutU64(cursor, time);
    PutU64(cursor, time2);
    PutU32(cursor, value);
    PutU8(cursor, flag1 ? 1 : 0);
    PutU8(cursor, flag2 ? 1 : 0);
}

bool CZVMessage_LM_GlobalSynchronizedClock::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    in.Skip(kClockPadSize);
    time = in.U64();
    time2 = in.U64();
    value = in.U32();
    // Any nonzero byte reads as true, so decoding accepts more values than Serialize writes.
    flag1 = in.U8() != 0;
    flag2 = in.U8() != 0;
    return in.ok();
}

void CZVMessage_LM_SetGlobalClockTime::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // Shares the clock padding: 6 + 2 + 8 = 16 bytes.
    PutZeros(cursor, kClockPadSize);
    PutU64(cursor, time);
}

bool CZVMessage_LM_SetGlobalClockTime::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    in.Skip(kClockPadSize);
    time = in.U64();
    return in.ok();
}

void CZVMessage_LM_TransportFlowControl::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // One byte after the header, 7 in all; the value is written as stored and is not limited to
    // kFlowControlOn or kFlowControlOff.
    PutU8(cursor, state);
}

bool CZVMessage_LM_TransportFlowControl::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    state = in.U8();
    return in.ok();
}

void CZVMessage_LM_SetFitness::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU8(cursor, fitness);
}

bool CZVMessage_LM_SetFitness::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    // Any byte value is accepted; no range is checked here.
    fitness = in.U8();
    return in.ok();
}

// ---- builders ----

CZVMessage_LM_RootDeviceDuplicateResolutionRequest*
CPacket::BuildLM_RootDeviceDuplicateResolutionRequest(const ZVNS::DeviceID& device, bool identityFlag)
{
    // Uses the same notice flags as device declarations, not kFlagsLM_Request.
    SetUp(kFlagsLM_Notice);
    auto* m = new (std::nothrow) CZVMessage_LM_RootDeviceDuplicateResolutionRequest();
    if (m) {
        m->device = device;
        m->identityFlag = identityFlag ? 1 : 0;
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_RootDeviceDuplicateResolutionReply*
CPacket::BuildLM_RootDeviceDuplicateResolutionReply(const ZVNS::DeviceID& device, const ZVNS::DeviceID& resolvedDevice,
                                                    uint16_t result)
{
    SetUp(kFlagsLM_Notice);
    auto* m = new (std::nothrow) CZVMessage_LM_RootDeviceDuplicateResolutionReply();
    if (m) {
        m->device = device;
        m->resolvedDevice = resolvedDevice;
        m->result = result;
    }
    return AddBuiltMessage(m);
}

namespace {

// Shared by the declared and modified builders: code picks which of the two message codes goes
// out, since one class carries both.
CZVMessage_LM_DeviceDeclaredOrModified* MakeDeclaration(uint32_t code, const ZVNS::DeviceID& device,
                                                        const ZVNS::DeviceID& owner, const uint32_t* properties,
                                                        const ZVNS::UTF8String& name, uint8_t flags)
{
    auto* m = new (std::nothrow) CZVMessage_LM_DeviceDeclaredOrModified();
    if (!m)
        return nullptr;
    m->code = code;
    m->device = device;
    m->owner = owner;
    CopyProperties(m->properties, properties);
    m->flags = flags;
    m->name = name;
    if (m->name.GetLength() != name.GetLength()) { // out of memory copying the name
        delete m;
        return nullptr;
    }
    return m;
}

} // namespace

CZVMessage_LM_DeviceDeclaredOrModified* CPacket::BuildLM_DeviceDeclared(const ZVNS::DeviceID& device,
                                                                         const ZVNS::DeviceID& owner,
                                                                         const uint32_t* properties,
                                                                         const ZVNS::UTF8String& name, uint8_t flags)
{
    // Keeps the caller's flags; the modified builder below always sends flags 0.
    SetUp(kFlagsLM_Notice);
    return AddBuiltMessage(MakeDeclaration(kCodeLM_DeviceDeclared, device, owner, properties, name, flags));
}

CZVMessage_LM_DeviceDeclaredOrModified* CPacket::BuildLM_DeviceModified(const ZVNS::DeviceID& device,
                                                                         const ZVNS::DeviceID& owner,
                                                                         const uint32_t* properties,
                                                                         const ZVNS::UTF8String& name)
{
    SetUp(kFlagsLM_Notice);
    return AddBuiltMessage(MakeDeclaration(kCodeLM_DeviceModified, device, owner, properties, name, 0));
}

CZVMessage_LM_SubDeviceDeclared* CPacket::BuildLM_SubDeviceDeclared(const ZVNS::DeviceID& device,
                                                                   const ZVNS::DeviceID& owner,
                                                                   const ZVNS::DeviceID& parent,
                                                                   const uint32_t* properties,
                                                                   const ZVNS::UTF8String& name, uint8_t flags)
{
    SetUp(kFlagsLM_Notice);
    auto* m = new (std::nothrow) CZVMessage_LM_SubDeviceDeclared();
    if (m) {
        // Arguments arrive as device, owner, parent; only the field names decide where each lands
        // on the wire.
        m->device = device;
        m->owner = owner;
        m->parent = parent;
        CopyProperties(m->properties, properties);
        m->name = name;
        m->flags = flags;
        // A shorter copy means the name could not be copied, so the message is dropped and
        // AddBuiltMessage gets nullptr.
        if (m->name.GetLength() != name.GetLength()) {
            delete m;
            m = nullptr;
        }
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_DeviceRemoved* CPacket::BuildLM_DeviceRemoved(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsLM_Notice);
    auto* m = new (std::nothrow) CZVMessage_LM_DeviceRemoved();
    if (m)
        m->device = device;
    return AddBuiltMessage(m);
}

CZVMessage_LM_DeviceIdentityChanged* CPacket::BuildLM_DeviceIdentityChanged(const ZVNS::DeviceID& previousDevice,
                                                                           const ZVNS::DeviceID& device)
{
    SetUp(kFlagsLM_Notice);
    auto* m = new (std::nothrow) CZVMessage_LM_DeviceIdentityChanged();
    if (m) {
        m->previousDevice = previousDevice;
        m->device = device;
    }
    return AddBuiltMessage(m);
}

namespace {

// Shared by two builders that differ only in frame flags, kFlagsLM_Notice or kFlagsLM_SourceOnly.
CZVMessage_LM_DeviceLostOrNotFound* MakeLost(const ZVNS::DeviceID& device, uint16_t reason)
{
    auto* m = new (std::nothrow) CZVMessage_LM_DeviceLostOrNotFound();
    if (m) {
        m->device = device;
        m->reason = reason;
    }
    return m;
}

} // namespace

CZVMessage_LM_DeviceLostOrNotFound* CPacket::BuildLM_DeviceLostOrNotFound(const ZVNS::DeviceID& device, uint16_t reason)
{
    SetUp(kFlagsLM_Notice);
    return AddBuiltMessage(MakeLost(device, reason));
}

CZVMessage_LM_DeviceLostOrNotFound* CPacket::BuildLM_DeviceLostOrNotFoundSourceOnly(const ZVNS::DeviceID& device,
                                                                                   uint16_t reason)
{
    SetUp(kFlagsLM_SourceOnly);
    return AddBuiltMessage(MakeLost(device, reason));
}

CZVMessage_LM_GetZUZInfoRequest* CPacket::BuildLM_GetZUZInfoRequest(const ZVNS::DeviceID& device)
{
    SetUp(kFlagsLM_Request);
    auto* m = new (std::nothrow) CZVMessage_LM_GetZUZInfoRequest();
    if (m) {
        m->transactionId = 0;
        m->device = device;
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_GetZUZInfoReply* CPacket::BuildLM_GetZUZInfoReply(uint16_t transactionId, const ZVNS::DeviceID& device,
                                                               const ZVNS::UTF8String& machineName, const uint8_t* mac)
{
    SetUp(kFlagsLM_Reply);
    // The destination is added before the message is allocated; if adding fails the builder
    // returns nullptr without calling AddBuiltMessage.
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_LM_GetZUZInfoReply();
    if (m) {
        m->transactionId = transactionId;
        m->device = device;
        // The program's own protocol version; of the reply's header fields only the transaction id
        // and device come from the caller.
        m->protocolVersion = kProtocolVersion;
        m->machineName = machineName;
        // With a null mac the six bytes keep their zero default.
        if (mac)
            for (uint32_t i = 0; i < CZVMessage_LM_GetZUZInfoReply::kMACSize; ++i)
                m->mac[i] = mac[i];
        if (m->machineName.GetLength() != machineName.GetLength()) {
            delete m;
            m = nullptr;
        }
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_GlobalSynchronizedClock* CPacket::BuildLM_GlobalSynchronizedClock(uint64_t time, uint32_t value,
                                                                               bool flag1, bool flag2)
{
    SetUp(kFlagsLM_SourceOnly);
    auto* m = new (std::nothrow) CZVMessage_LM_GlobalSynchronizedClock();
    if (m) {
        m->time = time;
        m->time2 = 0;
        m->value = value;
        m->flag1 = flag1;
        m->flag2 = flag2;
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_NetworkModified* CPacket::BuildLM_NetworkModified()
{
    SetUp(kFlagsLM_SourceOnly);
    // The message is the header alone, so there is nothing to fill; a failed allocation passes
    // nullptr straight to AddBuiltMessage.
    return AddBuiltMessage(new (std::nothrow) CZVMessage_LM_NetworkModified());
}

CZVMessage_LM_TransportFlowControl* CPacket::BuildLM_TransportFlowControl(uint8_t state)
{
    SetUp(kFlagsLM_SourceOnly);
    auto* m = new (std::nothrow) CZVMessage_LM_TransportFlowControl();
    if (m)
        m->state = state;
    return AddBuiltMessage(m);
}

CZVMessage_LM_SetFitness* CPacket::BuildLM_SetFitness(uint8_t fitness)
{
    SetUp(kFlagsLM_Request);
    auto* m = new (std::nothrow) CZVMessage_LM_SetFitness();
    if (m)
        m->fitness = fitness;
    return AddBuiltMessage(m);
}

} // namespace ZVG

// SetGlobalClockTime is left out on purpose: the network manager decodes it in place.
static const ZVG::MessageFactoryEntry kLMFactory[] = {
    {ZVG::kFamilyLM, 0x01, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionRequest>},
    {ZVG::kFamilyLM, 0x02, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply>},
    {ZVG::kFamilyLM, 0x03, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_DeviceDeclaredOrModified>},
    {ZVG::kFamilyLM, 0x04, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_DeviceDeclaredOrModified>},
    {ZVG::kFamilyLM, 0x05, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_DeviceRemoved>},
    {ZVG::kFamilyLM, 0x06, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_DeviceIdentityChanged>},
    {ZVG::kFamilyLM, 0x07, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_DeviceLostOrNotFound>},
    {ZVG::kFamilyLM, 0x08, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_SubDeviceDeclared>},
    {ZVG::kFamilyLM, 0x20, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_GetZUZInfoRequest>},
    {ZVG::kFamilyLM, 0x20, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_GetZUZInfoReply>},
    {ZVG::kFamilyLM, 0x21, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_GlobalSynchronizedClock>},
    {ZVG::kFamilyLM, 0x22, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_NetworkModified>},
    {ZVG::kFamilyLM, 0x30, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_TransportFlowControl>},
    {ZVG::kFamilyLM, 0xF6, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_SetFitness>},
};
// Numbers 0x03 and 0x04 both decode into the declaration class, and 0x20 appears twice, split by
// request or reply flags so each direction gets its own class.
ZVG_REGISTER_MESSAGE_FACTORY(LM, kLMFactory)
