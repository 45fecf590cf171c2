/*
 * Encodes and decodes the collect and restore setup-data messages. Each one lets the generic
 * reply/request base write or read its part first, then its own fields in a fixed order that
 * Serialize and Deserialize must keep alike. Two local helpers hold the variable data of the
 * collect reply and the restore request: CopyData owns an exact copy, and ReadData takes the
 * declared number of bytes from the reader. Both drop what was held before they start, so any
 * failure leaves no data and a length of 0. GetSize is a fixed size plus the held data length, and
 * it must match what Serialize writes.
 */
#include "protocol/wire/MessagesSMSetupData.h"

#include <cstring>
#include <new>

namespace ZVG {

namespace {

// Replaces `data` by an exact copy of n bytes (nothing for 0); false when memory runs out, and
// then nothing is held.
bool CopyData(std::unique_ptr<uint8_t[]>& data, uint16_t& dataLength, const uint8_t* src, uint16_t n)
{
    // Cleared first, so a failed allocation or a zero length never leaves the previous data or
    // length behind.
    data.reset();
    dataLength = 0;
    if (n == 0)
        return true;
    // nothrow form: running out of memory gives null here instead of an exception.
    data.reset(new (std::nothrow) uint8_t[n]);
    if (!data)
        return false;
    std::memcpy(data.get(), src, n);
    dataLength = n;
    return true;
}

// Reads n data bytes that must all be present.
bool ReadData(CWireReader& in, std::unique_ptr<uint8_t[]>& data, uint16_t& dataLength, uint16_t n)
{
    data.reset();
    dataLength = 0;
    // The data ends the message, so it is taken only after the fixed fields; a null view fails the
    // read without copying anything.
    const uint8_t* bytes = in.View(n);
    return bytes && CopyData(data, dataLength, bytes, n);
}

} // namespace

// ---- CZVMessage_SM_D_CollectSetupDataRequest

CZVMessage_SM_D_CollectSetupDataRequest::CZVMessage_SM_D_CollectSetupDataRequest()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

// 18 bytes of base part followed by the 12 bytes of mode, context, offset and maxLength.
uint32_t CZVMessage_SM_D_CollectSetupDataRequest::GetSize() const { return kWireSize; }

void CZVMessage_SM_D_CollectSetupDataRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    // Deserialize reads these in the same order; moving one field means moving it in both.
    PutU16(cursor, mode);
    PutU32(cursor, context);
    PutU32(cursor, offset);
    PutU16(cursor, maxLength);
}

bool CZVMessage_SM_D_CollectSetupDataRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    mode = in.U16();
    context = in.U32();
    offset = in.U32();
    maxLength = in.U16();
    return in.ok();
}

// ---- CZVMessage_SM_D_CollectSetupDataReply

CZVMessage_SM_D_CollectSetupDataReply::CZVMessage_SM_D_CollectSetupDataReply()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

bool CZVMessage_SM_D_CollectSetupDataReply::SetData(uint8_t format_, uint8_t mode_, uint8_t status_,
                                                    uint32_t context_, uint32_t nextOffset_, uint16_t dataLength_,
                                                    bool last_, const uint8_t* data_)
{
    format = format_;
    mode = mode_;
    status = status_;
    context = context_;
    nextOffset = nextOffset_;
    // Normalised to 0 or 1 before it travels as a byte.
    last = last_ ? 1 : 0;
    // A missing source carries no data rather than reading through null.
    return CopyData(data, dataLength, data_, data_ ? dataLength_ : 0);
}

// The 32 fixed bytes are the 18-byte base plus 14 bytes of fields; 100 data bytes make 132.
uint32_t CZVMessage_SM_D_CollectSetupDataReply::GetSize() const { return kFixedSize + dataLength; }

void CZVMessage_SM_D_CollectSetupDataReply::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU8(cursor, status);
    PutU8(cursor, format);
    PutU8(cursor, mode);
    PutU8(cursor, last);
    // The length goes ahead of context and nextOffset, but Deserialize uses it only once those
    // fixed fields are read.
    PutU16(cursor, dataLength);
    PutU32(cursor, context);
    PutU32(cursor, nextOffset);
    PutBytes(cursor, data.get(), dataLength);
}

bool CZVMessage_SM_D_CollectSetupDataReply::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    status = in.U8();
    format = in.U8();
    mode = in.U8();
    last = in.U8();
    uint16_t n = in.U16();
    context = in.U32();
    nextOffset = in.U32();
    // in.ok() is checked first, so a short fixed part fails before any data is read. The fields
    // read so far stay set even when the call fails.
    return in.ok() && ReadData(in, data, dataLength, n);
}

// ---- CZVMessage_SM_D_RestoreSetupDataRequest

CZVMessage_SM_D_RestoreSetupDataRequest::CZVMessage_SM_D_RestoreSetupDataRequest()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

bool CZVMessage_SM_D_RestoreSetupDataRequest::SetData(uint8_t mode_, uint32_t context_, uint32_t offset_,
                                                      uint32_t dataLength_, bool last_, const uint8_t* data_)
{
    mode = mode_;
    context = context_;
    offset = offset_;
    last = last_ ? 1 : 0;
    // A length outside 1 to 1024 sends no data, yet CopyData still returns true. For example, 2000
    // bytes give a request with dataLength 0. The bound also makes the uint16_t cast exact: 70000
    // would otherwise wrap to 4464.
    bool carried = data_ && dataLength_ >= 1 && dataLength_ <= kSetupDataMaxChunk;
    return CopyData(data, dataLength, data_, carried ? uint16_t(dataLength_) : 0);
}

uint32_t CZVMessage_SM_D_RestoreSetupDataRequest::GetSize() const { return kFixedSize + dataLength; }

void CZVMessage_SM_D_RestoreSetupDataRequest::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutU16(cursor, dataLength);
    PutU32(cursor, context);
    PutU32(cursor, offset);
    PutU8(cursor, mode);
    PutU8(cursor, last);
    PutBytes(cursor, data.get(), dataLength);
}

bool CZVMessage_SM_D_RestoreSetupDataRequest::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    // Unlike SetData, decoding takes any length up to 65535 that the message holds, including
    // lengths above kSetupDataMaxChunk.
    uint16_t n = in.U16();
    context = in.U32();
    offset = in.U32();
    mode = in.U8();
    last = in.U8();
    return in.ok() && ReadData(in, data, dataLength, n);
}

// ---- CZVMessage_SM_D_RestoreSetupDataReply

CZVMessage_SM_D_RestoreSetupDataReply::CZVMessage_SM_D_RestoreSetupDataReply()
    : CZVMessage_Generic_Reply_Request(kCode)
{
}

uint32_t CZVMessage_SM_D_RestoreSetupDataReply::GetSize() const { return kWireSize; }

void CZVMessage_SM_D_RestoreSetupDataReply::Serialize(uint8_t*& cursor) const
{
    // Padding is measured from the message's own start: the 18-byte base gets 2 pad bytes, and 20
    // + 4 + 4 + 1 gives kWireSize 29.
    const uint8_t* start = cursor;
    CZVMessage_Generic_Reply_Request::Serialize(cursor);
    PutPad(cursor, start, 4);
    PutU32(cursor, context);
    PutU32(cursor, nextOffset);
    PutU8(cursor, status);
}

bool CZVMessage_SM_D_RestoreSetupDataReply::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (!CZVMessage_Generic_Reply_Request::Deserialize(in))
        return false;
    // Skips the same pad that Serialize wrote, counted from the message start taken before the
    // base part was read.
    SkipPad(in, start, 4);
    context = in.U32();
    nextOffset = in.U32();
    status = in.U8();
    return in.ok();
}

} // namespace ZVG
