/*
 * Encodes, decodes and builds the manager-application messages. Each Serialize writes its base
 * header first and then its own fields. Each Deserialize reads them back in the same order from a
 * CWireReader and stops at the first failure, and GetSize must count exactly what Serialize
 * writes. The interface list is the one body whose size varies: each CTransportInterface keeps
 * fixed-size UTF-16 name and description buffers and goes on the wire as a length word followed by
 * that many units. The CPacket builders call SetUp, add the destination device for replies,
 * allocate the message without throwing and hand the result to AddBuiltMessage, while the factory
 * table at the end maps family and number to a creator for incoming messages.
 */
#include "protocol/wire/MessagesLMTray.h"

#include <new>

#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"

namespace ZVG {

namespace {

// Bytes per UTF-16 unit on the wire; lengths kept in units are multiplied by this to get byte
// counts.
constexpr uint32_t kUTF16UnitSize = 2;

// Clamps a stored length to the buffer capacity, because the length fields are public and may
// exceed the buffer; for example, 200 becomes 128 while 40 stays 40.
uint16_t CutUnits(uint16_t n) { return n > CTransportInterface::kMaxTextUnits ? CTransportInterface::kMaxTextUnits : n; }

// Copies at most count units and at most kMaxTextUnits, stopping before the first zero unit, and
// answers how many it copied. A null source copies nothing and answers 0. For example, count 5
// over a three-unit string followed by a zero answers 3.
uint16_t CopyUnits(char16_t* to, const char16_t* from, size_t count)
{
    uint16_t n = 0;
    while (from && n < count && n < CTransportInterface::kMaxTextUnits && from[n] != 0) {
        to[n] = from[n];
        ++n;
    }
    // Zero-fills the rest of the buffer so no units from an earlier, longer value stay behind the
    // new text.
    for (uint16_t i = n; i < CTransportInterface::kMaxTextUnits; ++i)
        to[i] = 0;
    return n;
}

// Writes a length word and then n units, one 16-bit word each; callers pass a length already
// clamped by CutUnits, so n never exceeds the buffer.
void PutUnits(uint8_t*& cursor, const char16_t* units, uint16_t n)
{
    PutU16(cursor, n);
    for (uint16_t i = 0; i < n; ++i)
        PutU16(cursor, uint16_t(units[i]));
}

// Reads a length word and then that many units into a buffer of kMaxTextUnits units.
bool ReadUnits(CWireReader& in, char16_t* units, uint16_t& n)
{
    n = in.U16();
    // Rejects a length above the buffer, or one the remaining bytes cannot hold, before any unit
    // is stored, so the loop never writes past the buffer; on rejection n becomes 0 and the reader
    // is put into its failed state.
    if (!in.ok() || n > CTransportInterface::kMaxTextUnits || !in.Has(size_t(n) * kUTF16UnitSize)) {
        n = 0;
        in.Fail();
        return false;
    }
    for (uint16_t i = 0; i < n; ++i)
        units[i] = char16_t(in.U16());
    // Units beyond n keep whatever the buffer held before; only the first n are replaced.
    return in.ok();
}

} // namespace

// ---- CTransportInterface ----

void CTransportInterface::SetName(const char16_t* units, size_t count) { nameLength = CopyUnits(name, units, count); }

// Follows the same rule as SetName: the stored length is what CopyUnits copied, so it is never
// more than kMaxTextUnits.
void CTransportInterface::SetDescription(const char16_t* units, size_t count)
{
    descriptionLength = CopyUnits(description, units, count);
}

uint32_t CTransportInterface::GetWireSize() const
{
    // Adds the fixed part to two bytes per unit of both texts, using the same clamped lengths that
    // Write uses; for example, a 10-unit name and a 20-unit description give 12 + 2 × 30 = 72
    // bytes.
    return kFixedWireSize + kUTF16UnitSize * (uint32_t(CutUnits(nameLength)) + CutUnits(descriptionLength));
}

void CTransportInterface::Write(uint8_t*& cursor) const
{
    // The field order must match Read and kFixedWireSize: kind, the inUse byte, the MAC, then the
    // name and the description, each as a length followed by its units.
    PutU8(cursor, kind);
    PutU8(cursor, inUse ? 1 : 0);
    PutBytes(cursor, mac, kMACSize);
    PutUnits(cursor, name, CutUnits(nameLength));
    PutUnits(cursor, description, CutUnits(descriptionLength));
}

bool CTransportInterface::Read(CWireReader& in)
{
    kind = in.U8();
    inUse = in.U8() != 0;
    in.Bytes(mac, kMACSize);
    // Checks that the fixed fields arrived and that the kind is Ethernet before reading any text;
    // any other kind fails the reader, and with it the whole interface list.
    if (!in.ok() || kind != kKindEthernet) {
        in.Fail();
        return false;
    }
    // The description is read only when the name was read successfully.
    return ReadUnits(in, name, nameLength) && ReadUnits(in, description, descriptionLength);
}

// ---- CZVMessage_LM_ZUZTray_GetInterfacesRequest ----

void CZVMessage_LM_ZUZTray_GetInterfacesRequest::Serialize(uint8_t*& cursor) const
{
    // The reply-request header comes first, then the single options byte counted in kWireSize.
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU8(cursor, options);
}

bool CZVMessage_LM_ZUZTray_GetInterfacesRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    options = in.U8();
    return in.ok();
}

// ---- CZVMessage_LM_ZUZTray_GetInterfacesReply ----

CTransportInterface* CZVMessage_LM_ZUZTray_GetInterfacesReply::SetInterfaceCount(uint16_t n)
{
    // Drops the old array and zeroes both counters first, so a request for zero entries or a
    // failed allocation leaves an empty list rather than stale entries.
    interfaces.reset();
    allocated = 0;
    count = 0;
    if (n == 0)
        return nullptr;
    // The nothrow new yields null on failure, and each entry starts from its in-class defaults:
    // Ethernet kind and zero everywhere else.
    interfaces.reset(new (std::nothrow) CTransportInterface[n]);
    if (!interfaces)
        return nullptr;
    allocated = n;
    count = n;
    return interfaces.get();
}

uint32_t CZVMessage_LM_ZUZTray_GetInterfacesReply::GetSize() const
{
    uint32_t size = kFixedSize;
    // Sums only the entries that exist, through GetEntryCount, so a public count larger than the
    // allocation never reads past the array.
    for (uint16_t i = 0; i < GetEntryCount(); ++i)
        size += interfaces[i].GetWireSize();
    return size;
}

void CZVMessage_LM_ZUZTray_GetInterfacesReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    const uint16_t n = GetEntryCount();
    // The count word written is the same bounded count that GetSize sums over, so the size and the
    // bytes written agree.
    PutU16(cursor, n);
    for (uint16_t i = 0; i < n; ++i)
        interfaces[i].Write(cursor);
}

bool CZVMessage_LM_ZUZTray_GetInterfacesReply::Deserialize(CWireReader& in)
{
    // Starts from an empty list. A failure after the array is allocated leaves count at n, with
    // entries read up to the failing one.
    SetInterfaceCount(0);
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    const uint16_t n = in.U16();
    if (!in.ok())
        return false;
    // Every entry needs at least its fixed part: a count the bytes cannot hold sizes nothing.
    if (!in.Has(size_t(n) * CTransportInterface::kFixedWireSize)) {
        in.Fail();
        return false;
    }
    // Zero entries is a valid empty list and allocates nothing.
    if (n == 0)
        return true;
    // An allocation failure answers false without putting the reader into its failed state.
    CTransportInterface* entries = SetInterfaceCount(n);
    if (!entries)
        return false;
    for (uint16_t i = 0; i < n; ++i)
        if (!entries[i].Read(in))
            return false;
    return in.ok();
}

// ---- add / remove interface requests ----

uint32_t CZVMessage_LM_ZUZTray_AdapterRequest::GetSize() const
{
    // Counts the header, the adapter name as TextWireSize measures it, and one option byte,
    // matching PutText followed by PutU8 in Serialize.
    return CZVMessage_Generic_Reply_Request::kWireSize + TextWireSize(adapterName) + 1;
}

void CZVMessage_LM_ZUZTray_AdapterRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutText(cursor, adapterName);
    PutU8(cursor, option);
}

bool CZVMessage_LM_ZUZTray_AdapterRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    // Stops before the option byte when the name cannot be read.
    if (!ReadText(in, adapterName))
        return false;
    option = in.U8();
    return in.ok();
}

// ---- CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply ----

void CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU8(cursor, added ? 1 : 0);
    // The added flag goes as one byte, 1 or 0, followed by the MAC, which is all zero when nothing
    // was added.
    PutBytes(cursor, mac, kMACSize);
}

bool CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    added = in.U8() != 0;
    // The result of reading the MAC is the result of the whole decode; the added byte has no
    // separate check.
    return in.Bytes(mac, kMACSize);
}

// ---- statistics, fitness, port ----

uint32_t CZVMessage_LM_ZUZTray_GetStatisticsReply::GetSize() const
{
    // Counts the reply-request header plus the statistics text as TextWireSize measures it.
    return CZVMessage_Generic_Reply_Request::kWireSize + TextWireSize(statistics);
}

void CZVMessage_LM_ZUZTray_GetStatisticsReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutText(cursor, statistics);
}

bool CZVMessage_LM_ZUZTray_GetStatisticsReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    // Fails when the text cannot be read, and otherwise answers the reader's state.
    return ReadText(in, statistics) && in.ok();
}

void CZVMessage_LM_ZUZTray_GetFitnessReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU8(cursor, fitness);
}

bool CZVMessage_LM_ZUZTray_GetFitnessReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    fitness = in.U8();
    return in.ok();
}

void CZVMessage_LM_ZUZTray_SetTCPIPPort::Serialize(uint8_t*& cursor) const
{
    // Uses the plain generic header rather than the reply-request header, followed by the 16-bit
    // port.
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, port);
}

bool CZVMessage_LM_ZUZTray_SetTCPIPPort::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    port = in.U16();
    return in.ok();
}

// ---- builders ----

namespace {

// Allocates a message without throwing and sets its transaction id and device; answers null when
// memory runs out, and each builder passes that null on to AddBuiltMessage.
template <class M>
M* MakeTrayMessage(uint16_t transactionId, const ZVNS::DeviceID& device)
{
    M* m = new (std::nothrow) M();
    if (m) {
        m->transactionId = transactionId;
        m->device = device;
    }
    return m;
}

template <class M>
M* MakeAdapterRequest(uint16_t transactionId, const ZVNS::DeviceID& device, const ZVNS::UTF8String& adapterName,
                      uint8_t option)
{
    // Sets the shared adapter-request body, the name and the option, on top of the common
    // transaction fields.
    M* m = MakeTrayMessage<M>(transactionId, device);
    if (m) {
        m->adapterName = adapterName;
        m->option = option;
        if (m->adapterName.GetLength() != adapterName.GetLength()) { // out of memory copying the name
            delete m;
            m = nullptr;
        }
    }
    return m;
}

} // namespace

CZVMessage_LM_ZUZTray_GetInterfacesRequest* CPacket::BuildLM_ZUZTray_GetInterfacesRequest(uint16_t transactionId,
                                                                                         const ZVNS::DeviceID& device)
{
    // Requests are built without a destination device; the options byte asks for the interface
    // list.
    SetUp(kFlagsLM_Request);
    auto* m = MakeTrayMessage<CZVMessage_LM_ZUZTray_GetInterfacesRequest>(transactionId, device);
    if (m)
        m->options = kGetInterfacesOptionList;
    return AddBuiltMessage(m);
}

CZVMessage_LM_ZUZTray_GetInterfacesReply* CPacket::BuildLM_ZUZTray_GetInterfacesReply(uint16_t transactionId,
                                                                                     const ZVNS::DeviceID& device)
{
    SetUp(kFlagsLM_Reply);
    // Replies address the device first; if that fails, no message is allocated and the builder
    // answers null.
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    return AddBuiltMessage(MakeTrayMessage<CZVMessage_LM_ZUZTray_GetInterfacesReply>(transactionId, device));
}

CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest*
CPacket::BuildLM_ZUZTray_AddEthernetInterfaceRequest(uint16_t transactionId, const ZVNS::DeviceID& device,
                                                     const ZVNS::UTF8String& adapterName)
{
    SetUp(kFlagsLM_Request);
    // Add requests always use the keep-current option, so an adapter already in use is left as it
    // is.
    return AddBuiltMessage(MakeAdapterRequest<CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest>(
        transactionId, device, adapterName, kAddInterfaceOptionKeepCurrent));
}

CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply*
CPacket::BuildLM_ZUZTray_AddEthernetInterfaceReply(uint16_t transactionId, const ZVNS::DeviceID& device, bool added,
                                                   const uint8_t* mac)
{
    SetUp(kFlagsLM_Reply);
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    auto* m = MakeTrayMessage<CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply>(transactionId, device);
    if (m) {
        m->added = added;
        // The MAC is copied only for a successful add with a MAC given; otherwise it stays all
        // zero from its initialiser.
        if (added && mac)
            for (uint32_t i = 0; i < CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply::kMACSize; ++i)
                m->mac[i] = mac[i];
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest*
CPacket::BuildLM_ZUZTray_RemEthernetInterfaceRequest(uint16_t transactionId, const ZVNS::DeviceID& device,
                                                     const ZVNS::UTF8String& adapterName, uint8_t option)
{
    SetUp(kFlagsLM_Request);
    // Unlike the add request, the caller chooses the option here.
    return AddBuiltMessage(MakeAdapterRequest<CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest>(
        transactionId, device, adapterName, option));
}

CZVMessage_Generic_Reply* CPacket::BuildLM_ZUZTray_RemEthernetInterfaceReply(uint16_t transactionId,
                                                                            const ZVNS::DeviceID& device,
                                                                            uint8_t status)
{
    SetUp(kFlagsLM_Reply);
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    // No dedicated class exists for this reply: the generic status reply is built with this
    // message's code and the caller's status.
    return AddBuiltMessage(new (std::nothrow) CZVMessage_Generic_Reply(kCodeLM_ZUZTray_RemEthernetInterfaceReply,
                                                                      transactionId, device, status));
}

CZVMessage_LM_ZUZTray_GetStatisticsReply* CPacket::BuildLM_ZUZTray_GetStatisticsReply(uint16_t transactionId,
                                                                                     const ZVNS::DeviceID& device)
{
    SetUp(kFlagsLM_Reply);
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    auto* m = MakeTrayMessage<CZVMessage_LM_ZUZTray_GetStatisticsReply>(transactionId, device);
    // The statistics text is a fixed constant, and sizeof minus one leaves out its terminating
    // zero. A failed Assign deletes the message so that null reaches AddBuiltMessage.
    if (m && !m->statistics.Assign(kZUZTrayStatisticsText, sizeof(kZUZTrayStatisticsText) - 1)) {
        delete m;
        m = nullptr;
    }
    return AddBuiltMessage(m);
}

CZVMessage_LM_ZUZTray_GetFitnessReply* CPacket::BuildLM_ZUZTray_GetFitnessReply(uint16_t transactionId,
                                                                               const ZVNS::DeviceID& device,
                                                                               uint8_t fitness)
{
    SetUp(kFlagsLM_Reply);
    if (AddDestinationDevice(device) != kPacketOK)
        return nullptr;
    auto* m = MakeTrayMessage<CZVMessage_LM_ZUZTray_GetFitnessReply>(transactionId, device);
    // The fitness value is passed through unchanged as a single byte.
    if (m)
        m->fitness = fitness;
    return AddBuiltMessage(m);
}

} // namespace ZVG

// The reply of 0xF2 is the generic status reply, registered with the generic classes.
static const ZVG::MessageFactoryEntry kLMTrayFactory[] = {
    {ZVG::kFamilyLM, 0xF0, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesRequest>},
    {ZVG::kFamilyLM, 0xF0, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply>},
    {ZVG::kFamilyLM, 0xF1, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest>},
    {ZVG::kFamilyLM, 0xF1, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply>},
    {ZVG::kFamilyLM, 0xF2, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest>},
    {ZVG::kFamilyLM, 0xF3, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_ResetStatistics>},
    {ZVG::kFamilyLM, 0xF4, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetStatisticsRequest>},
    {ZVG::kFamilyLM, 0xF4, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetStatisticsReply>},
    {ZVG::kFamilyLM, 0xF5, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>},
    {ZVG::kFamilyLM, 0xF5, ZVG::MessageMatch::Reply, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_GetFitnessReply>},
    {ZVG::kFamilyLM, 0xF7, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_LM_ZUZTray_SetTCPIPPort>},
};
// Registers the table under the name LMTray, the same name the header passes to
// ZVG_USE_MESSAGE_FACTORY.
ZVG_REGISTER_MESSAGE_FACTORY(LMTray, kLMTrayFactory)
