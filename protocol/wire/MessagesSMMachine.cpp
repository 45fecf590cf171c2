/*
 * Writes and reads the SM machine-information request and reply and the machine-neighbourhood
 * request and reply. In the information reply, the `info` word decides the whole layout: its
 * address-selector bits say whether a second address follows the first, and its layout bits choose
 * which values block comes before the closing text. `info` must therefore be set before GetSize or
 * Serialize, and Deserialize reads it before anything that depends on it. The neighbourhood reply
 * holds two counted lists of transport addresses. SetFirstCount and SetSecondCount size them with
 * empty entries, and the caller fills those entries before serializing.
 */
#include "protocol/wire/MessagesSMMachine.h"

#include <new>

namespace ZVG {

// ---- CZVMessage_SM_MachineInformationRequest

CZVMessage_SM_MachineInformationRequest::CZVMessage_SM_MachineInformationRequest()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

uint32_t CZVMessage_SM_MachineInformationRequest::GetSize() const { return kWireSize; }

void CZVMessage_SM_MachineInformationRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU16(cursor, info);
    PutU16(cursor, index);
    address.Write(cursor);
}

bool CZVMessage_SM_MachineInformationRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    info = in.U16();
    index = in.U16();
    return in.ok() && address.Read(in);
}

// ---- CZVMessage_SM_MachineInformationReply

CZVMessage_SM_MachineInformationReply::CZVMessage_SM_MachineInformationReply()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

bool CZVMessage_SM_MachineInformationReply::HasSecondAddress() const
{
    // Only the next and previous selectors carry a second address; every other selector value
    // sends one.
    uint16_t selector = info & kMachineInfoAddressMask;
    return selector == kMachineInfoAddressNext || selector == kMachineInfoAddressPrevious;
}

uint32_t CZVMessage_SM_MachineInformationReply::GetValuesSize() const
{
    // List18 and List20 share one block and one size; any layout not named here sends no values
    // block, only the text.
    switch (info & kMachineInfoLayoutMask) {
    case kMachineInfoLayoutSummary:
        return kSummaryValuesSize;
    case kMachineInfoLayoutList10:
        return kList10ValuesSize;
    case kMachineInfoLayoutList18:
    case kMachineInfoLayoutList20:
        return kList18ValuesSize;
    default:
        return 0; // only the text
    }
}

uint32_t CZVMessage_SM_MachineInformationReply::GetSize() const
{
    return (HasSecondAddress() ? kSizeTwoAddresses : kSizeOneAddress) + GetValuesSize() + TextWireSize(text);
}

void CZVMessage_SM_MachineInformationReply::Serialize(uint8_t*& cursor) const
{
    const uint8_t* start = cursor;
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU16(cursor, info);
    address.Write(cursor);
    if (HasSecondAddress())
        address2.Write(cursor);
    PutPad(cursor, start, 4); // no bytes: 28 and 36 are multiples of 4
    switch (info & kMachineInfoLayoutMask) {
    case kMachineInfoLayoutSummary:
        // Summary layout: values[2] and values[3] go out whole first, then values[0] and
        // values[1], each split low half first, e.g. 0x00012345 goes out as 0x2345 then 0x0001.
        PutU32(cursor, values[2]);
        PutU32(cursor, values[3]);
        PutU16(cursor, uint16_t(values[0]));
        PutU16(cursor, uint16_t(values[0] >> 16));
        PutU16(cursor, uint16_t(values[1]));
        PutU16(cursor, uint16_t(values[1] >> 16));
        break;
    case kMachineInfoLayoutList10:
        // values[0] to values[5] then the index; values[6] does not travel in this layout.
        for (int i = 0; i <= 5; ++i)
            PutU32(cursor, values[i]);
        PutU16(cursor, index);
        break;
    case kMachineInfoLayoutList18:
    case kMachineInfoLayoutList20:
        // values[1] to values[6], then the index, then only the low byte of values[0] and a zero
        // byte, so values[0] above 255 does not survive the trip, e.g. 0x1FF is read back as 0xFF.
        for (int i = 1; i <= 6; ++i)
            PutU32(cursor, values[i]);
        PutU16(cursor, index);
        PutU8(cursor, uint8_t(values[0]));
        PutU8(cursor, 0);
        break;
    default:
        break;
    }
    PutText(cursor, text);
}

bool CZVMessage_SM_MachineInformationReply::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    info = in.U16();
    if (!in.ok() || !address.Read(in))
        return false;
    // `info` was read just above, so this follows the same selector rule Serialize used.
    if (HasSecondAddress() && !address2.Read(in))
        return false;
    if (!SkipPad(in, start, 4))
        return false;
    switch (info & kMachineInfoLayoutMask) {
    case kMachineInfoLayoutSummary: {
        values[2] = in.U32();
        values[3] = in.U32();
        // Rebuilds values[0] and values[1] from the low-then-high halves written by Serialize; the
        // declarators are evaluated in order, so the four reads keep wire order.
        uint32_t lo0 = in.U16(), hi0 = in.U16(), lo1 = in.U16(), hi1 = in.U16();
        values[0] = lo0 | (hi0 << 16);
        values[1] = lo1 | (hi1 << 16);
        break;
    }
    case kMachineInfoLayoutList10:
        for (int i = 0; i <= 5; ++i)
            values[i] = in.U32();
        index = in.U16();
        break;
    case kMachineInfoLayoutList18:
    case kMachineInfoLayoutList20:
        for (int i = 1; i <= 6; ++i)
            values[i] = in.U32();
        index = in.U16();
        values[0] = in.U8();
        // Skips the zero byte written after the low byte of values[0].
        in.Skip(1);
        break;
    default:
        break;
    }
    return in.ok() && ReadText(in, text);
}

// ---- CZVMessage_SM_MachineNeighbourhoodRequest

CZVMessage_SM_MachineNeighbourhoodRequest::CZVMessage_SM_MachineNeighbourhoodRequest() : CZVMessage_Generic_Reply(kCode) {}

// ---- CZVMessage_SM_MachineNeighbourhoodReply

namespace {

// Replaces a list by count addresses of kind none; an empty list for 0 and on failure.
bool AllocateAddresses(std::unique_ptr<CTransportAddress[]>& list, uint8_t& count, uint32_t n)
{
    // The old list is dropped first, so a refused or failed allocation leaves an empty list with
    // count 0, never a stale one.
    list.reset();
    count = 0;
    if (n == 0)
        return true;
    if (n > CZVMessage_SM_MachineNeighbourhoodReply::kMaxAddresses)
        return false;
    list.reset(new (std::nothrow) CTransportAddress[n]);
    if (!list)
        return false;
    // The count is set only once the array exists, so `count` never claims entries that were not
    // allocated.
    count = uint8_t(n);
    return true;
}

void WriteAddresses(uint8_t*& cursor, const CTransportAddress* list, uint8_t count)
{
    // Each list is one count byte followed by that many fixed-size addresses.
    PutU8(cursor, count);
    for (uint8_t i = 0; i < count; ++i)
        list[i].Write(cursor);
}

bool ReadAddresses(CWireReader& in, std::unique_ptr<CTransportAddress[]>& list, uint8_t& count)
{
    uint8_t n = in.U8();
    // The entries must be there before the list is sized by the count.
    if (!in.ok() || !in.Has(size_t(n) * CTransportAddress::kWireSize))
        return false;
    // The bytes for `n` entries are already known to be present, so a count in the message cannot
    // size a list beyond what the buffer holds; a count over kMaxAddresses still fails here.
    if (!AllocateAddresses(list, count, n))
        return false;
    for (uint8_t i = 0; i < count; ++i)
        list[i].Read(in);
    return in.ok();
}

} // namespace

CZVMessage_SM_MachineNeighbourhoodReply::CZVMessage_SM_MachineNeighbourhoodReply()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

bool CZVMessage_SM_MachineNeighbourhoodReply::SetFirstCount(uint32_t count)
{
    // Replaces any earlier entries with `count` default addresses; the caller fills them before
    // Serialize.
    return AllocateAddresses(firstAddresses, firstCount, count);
}

bool CZVMessage_SM_MachineNeighbourhoodReply::SetSecondCount(uint32_t count)
{
    return AllocateAddresses(secondAddresses, secondCount, count);
}

uint32_t CZVMessage_SM_MachineNeighbourhoodReply::GetSize() const
{
    // Each entry adds CTransportAddress::kWireSize, e.g. two first and one second entries add
    // three times that to kEmptySize.
    return kEmptySize + uint32_t(CTransportAddress::kWireSize) * (uint32_t(firstCount) + secondCount);
}

void CZVMessage_SM_MachineNeighbourhoodReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    address.Write(cursor);
    WriteAddresses(cursor, firstAddresses.get(), firstCount);
    WriteAddresses(cursor, secondAddresses.get(), secondCount);
}

bool CZVMessage_SM_MachineNeighbourhoodReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    if (!address.Read(in))
        return false;
    // The second list is read only if the first succeeds; a failure can leave the first list
    // already replaced.
    return ReadAddresses(in, firstAddresses, firstCount) && ReadAddresses(in, secondAddresses, secondCount);
}

} // namespace ZVG
