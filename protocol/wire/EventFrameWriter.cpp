#include "protocol/wire/EventFrameWriter.h"

#include <cstring>

#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/WireCodec.h"

namespace ZVG {

namespace {

void WriteList(uint8_t*& p, const ZVNS::Endpoint* entries, uint16_t n)
{
    PutU16(p, n);
    for (uint16_t i = 0; i < n; ++i)
        entries[i].Write(p);
}

} // namespace

int CEventFrameWriter::Begin(const SEventFrameHeader& h)
{
    Abandon();
    if (h.flags == 0)
        return kPacketNotInitialised;
    const bool lists = (h.flags & kPacketFlagAddressing) && !(h.flags & kPacketFlagSourceOnly);
    const uint32_t listed = uint32_t(h.recordingCount) + h.destinationCount;
    if (listed != 0 &&
        (!lists || (h.flags & kPacketAddressingModeMask) != kPacketAddressingMode4 ||
         (h.recordingCount && !h.recordingDestinations) || (h.destinationCount && !h.destinations)))
        return kPacketNoDestinationLists;
    const bool extension = (h.flags & kPacketFlagExtension) && (h.flags & kPacketFlagExtensionSet);

    // The header's size first: a header that cannot fit writes nothing.
    uint32_t n = kPacketHeaderSize;
    if (h.flags & kPacketFlagTag)
        n += 4;
    if (h.flags & kPacketFlagAddressing)
        n = RoundUp4(n + kPacketEndpointWireSize + (lists ? 4 + kPacketEndpointWireSize * listed : 0));
    if (extension)
        n += 4 + ((h.extensionBits & kPacketExtensionValue) ? 4 : 0) +
             ((h.extensionBits & kPacketExtensionTimestamp) ? 8 : 0);
    n += kPacketMessageCountSize;
    if (n >= kMaxPacketSize)
        return kPacketTooLarge;

    kept = reusable.TakeKept();
    out = kept ? kept->GetData() : scratch;
    uint8_t* const start = out;
    uint8_t* p = start;
    PutU16(p, kPacketHeaderWord);
    PutU16(p, h.flags);
    if (h.flags & kPacketFlagTag)
        PutU32(p, h.tag);
    if (h.flags & kPacketFlagAddressing) {
        h.source.Write(p);
        if (lists) {
            WriteList(p, h.recordingDestinations, h.recordingCount);
            WriteList(p, h.destinations, h.destinationCount);
        }
        PutPad(p, start, 4);
    }
    if (extension) {
        PutU8(p, h.extensionBits);
        PutU8(p, 0);
        PutU16(p, 0);
        if (h.extensionBits & kPacketExtensionValue)
            PutU32(p, h.extensionValue);
        if (h.extensionBits & kPacketExtensionTimestamp)
            PutU64(p, h.timestamp);
    }
    countOffset = uint32_t(p - start);
    PutU32(p, 0); // record count, filled in by Finish, and the reserved word
    size = uint32_t(p - start);
    records = 0;
    return kPacketOK;
}

uint8_t* CEventFrameWriter::AddEvent(uint8_t number, uint32_t payloadSize)
{
    if (!out || payloadSize == 0 || payloadSize > CZVMessage_APP_Generic::kMaxPayloadSize)
        return nullptr;
    const uint32_t recordSize = CZVMessage_APP_Generic::kFixedSize + payloadSize;
    const uint32_t padded = RoundUp4(recordSize);
    if (size + padded >= kMaxPacketSize)
        return nullptr;
    uint8_t* p = out + size;
    PutU32(p, kCodeAPP_Generic | number);
    PutU16(p, uint16_t(recordSize));
    PutU16(p, uint16_t(payloadSize));
    // Payload and padding zeroed: a reused buffer still holds the bytes of an earlier frame.
    std::memset(p, 0, padded - CZVMessage_APP_Generic::kFixedSize);
    size += padded;
    ++records;
    return p;
}

CRefCountedBuffer* CEventFrameWriter::Finish()
{
    if (!out)
        return nullptr;
    StoreU16(out + countOffset, records);
    CRefCountedBuffer* b = kept;
    if (b) {
        b->SetSize(size);
    } else {
        // The reusable buffer was still on its way when the frame began: a buffer of its own.
        b = CRefCountedBuffer::Create(size);
        if (b)
            std::memcpy(b->GetData(), scratch, size);
    }
    kept = nullptr;
    out = nullptr;
    size = 0;
    records = 0;
    return b;
}

void CEventFrameWriter::Abandon()
{
    if (kept)
        kept->Release();
    kept = nullptr;
    out = nullptr;
    size = 0;
    records = 0;
}

} // namespace ZVG
