/*
 * Writes and reads the bodies of the SM enumeration page requests and of the reply that returns
 * one device; the done reply only gets its code. A request is the generic header, padding to a
 * 4-byte boundary counted from the message start, the descriptor and a one-byte result limit. The
 * reply adds a second pad, the found device and owner IDs and the property words. It may then
 * carry a name and a machine name, and the descriptor's option byte decides which of them travel.
 * That byte must therefore be set before GetSize or Serialize, and Deserialize reads it before it
 * looks for either text.
 */
#include "protocol/wire/MessagesSMEnumeration.h"

namespace ZVG {

// ---- CZVMessage_SM_DeviceEnumerationRequest (body of all four page requests)

CZVMessage_SM_DeviceEnumerationRequest::CZVMessage_SM_DeviceEnumerationRequest(uint32_t code_)
    : CZVMessage_Generic_Reply_Request(code_)
{
}

uint32_t CZVMessage_SM_DeviceEnumerationRequest::GetSize() const { return kWireSize; }

void CZVMessage_SM_DeviceEnumerationRequest::Serialize(uint8_t*& cursor) const
{
    const uint8_t* start = cursor;
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    // Alignment is measured from `start`, the first byte of this message, not from the buffer, so
    // the same body lays out the same way wherever it sits.
    PutPad(cursor, start, 4);
    descriptor.Write(cursor);
    PutU8(cursor, maxResults);
}

bool CZVMessage_SM_DeviceEnumerationRequest::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    if (!SkipPad(in, start, 4) || !descriptor.Read(in))
        return false;
    maxResults = in.U8();
    return in.ok();
}

// ---- CZVMessage_SM_DeviceEnumerationReply

CZVMessage_SM_DeviceEnumerationReply::CZVMessage_SM_DeviceEnumerationReply() : CZVMessage_Generic_Reply_Request(kCode) {}

uint32_t CZVMessage_SM_DeviceEnumerationReply::GetSize() const
{
    uint32_t size = kFixedSize;
    // The name is rounded up to an even size to match the 2-byte pad Serialize writes after it;
    // because kFixedSize (148) is even, padding from `start` and rounding the text size agree,
    // e.g. a text of wire size 7 takes 8.
    if (HasName())
        size += RoundUp2(TextWireSize(name));
    if (HasMachineName())
        size += TextWireSize(machineName);
    return size;
}

void CZVMessage_SM_DeviceEnumerationReply::Serialize(uint8_t*& cursor) const
{
    const uint8_t* start = cursor;
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutPad(cursor, start, 4);
    descriptor.Write(cursor);
    PutPad(cursor, start, 4);
    foundDevice.Write(cursor);
    owner.Write(cursor);
    for (uint32_t w : properties)
        PutU32(cursor, w);
    if (HasName()) {
        PutText(cursor, name);
        // Keeps the machine name, if one follows, on a 2-byte boundary from the message start.
        PutPad(cursor, start, 2);
    }
    if (HasMachineName())
        PutText(cursor, machineName);
}

bool CZVMessage_SM_DeviceEnumerationReply::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    if (!SkipPad(in, start, 4) || !descriptor.Read(in) || !SkipPad(in, start, 4))
        return false;
    foundDevice.Read(in);
    owner.Read(in);
    for (uint32_t& w : properties)
        w = in.U32();
    if (!in.ok())
        return false;
    // The option byte just read decides which texts follow.
    name.Clear();
    machineName.Clear();
    // Both texts were cleared just above, so a reused message whose options now leave one out
    // keeps no text from an earlier parse; the pad after the name is skipped only when the name is
    // present, as Serialize writes it.
    if (HasName() && !(ReadText(in, name) && SkipPad(in, start, 2)))
        return false;
    if (HasMachineName() && !ReadText(in, machineName))
        return false;
    return in.ok();
}

// ---- CZVMessage_SM_DeviceEnumerationDoneReply

CZVMessage_SM_DeviceEnumerationDoneReply::CZVMessage_SM_DeviceEnumerationDoneReply() : CZVMessage_Generic_Reply(kCode) {}

} // namespace ZVG
