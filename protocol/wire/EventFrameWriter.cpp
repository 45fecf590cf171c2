#include "protocol/wire/EventFrameWriter.h"

#include <cstring>
#include <typeinfo>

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

template <class WriteLists>
EPacketResult CEventFrameWriter::BeginHeader(uint16_t flags, uint32_t tag, const ZVNS::Endpoint& source, bool lists,
                                   uint32_t listed, WriteLists writeLists, uint8_t extensionBits,
                                   uint32_t extensionValue, uint64_t timestamp, uint32_t headerSize)
{
    const bool extension = (flags & kPacketFlagExtension) && (flags & kPacketFlagExtensionSet);

    // The header's size first: a header that cannot fit writes nothing.
    uint32_t n = headerSize;
    if (n == 0) {
        n = kPacketHeaderSize;
        if (flags & kPacketFlagTag)
            n += 4;
        if (flags & kPacketFlagAddressing)
            n = RoundUp4(n + kPacketEndpointWireSize + (lists ? 4 + kPacketEndpointWireSize * listed : 0));
        if (extension)
            n += 4 + ((extensionBits & kPacketExtensionValue) ? 4 : 0) +
                 ((extensionBits & kPacketExtensionTimestamp) ? 8 : 0);
        n += kPacketMessageCountSize;
    }
    if (n >= kMaxPacketSize)
        return kPacketTooLarge;

    kept.Attach(reusable.TakeKept());
    out = kept ? kept->GetData() : scratch;
    uint8_t* const start = out;
    uint8_t* p = start;
    PutU16(p, kPacketHeaderWord);
    PutU16(p, flags);
    if (flags & kPacketFlagTag)
        PutU32(p, tag);
    if (flags & kPacketFlagAddressing) {
        source.Write(p);
        if (lists)
            writeLists(p);
        PutPad(p, start, 4);
    }
    if (extension) {
        PutU8(p, extensionBits);
        PutU8(p, 0);
        PutU16(p, 0);
        if (extensionBits & kPacketExtensionValue)
            PutU32(p, extensionValue);
        if (extensionBits & kPacketExtensionTimestamp)
            PutU64(p, timestamp);
    }
    countOffset = uint32_t(p - start);
    PutU32(p, 0); // record count, filled in by Finish, and the reserved word
    size = uint32_t(p - start);
    records = 0;
    return kPacketOK;
}

EPacketResult CEventFrameWriter::Begin(const SEventFrameHeader& h)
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
    return BeginHeader(
        h.flags, h.tag, h.source, lists, listed,
        [&](uint8_t*& p) {
            WriteList(p, h.recordingDestinations, h.recordingCount);
            WriteList(p, h.destinations, h.destinationCount);
        },
        h.extensionBits, h.extensionValue, h.timestamp, 0);
}

uint8_t* CEventFrameWriter::AddRecord(uint32_t code, uint32_t payloadSize)
{
    const uint32_t recordSize = CZVMessage_APP_Generic::kFixedSize + payloadSize;
    const uint32_t padded = RoundUp4(recordSize);
    if (size + padded >= kMaxPacketSize)
        return nullptr;
    uint8_t* p = out + size;
    PutU32(p, code);
    PutU16(p, uint16_t(recordSize));
    PutU16(p, uint16_t(payloadSize));
    size += padded;
    ++records;
    return p;
}

uint8_t* CEventFrameWriter::AddEvent(uint8_t number, uint32_t payloadSize)
{
    if (!out || payloadSize == 0 || payloadSize > CZVMessage_APP_Generic::kMaxPayloadSize)
        return nullptr;
    uint8_t* p = AddRecord(kCodeAPP_Generic | number, payloadSize);
    // Payload and padding zeroed: a reused buffer still holds the bytes of an earlier frame.
    if (p)
        std::memset(p, 0, RoundUp4(payloadSize + CZVMessage_APP_Generic::kFixedSize) - CZVMessage_APP_Generic::kFixedSize);
    return p;
}

EPacketResult CEventFrameWriter::WriteFrame(const CPacket& frame, CRefCountedBuffer*& written)
{
    written = nullptr;
    if (out)
        Abandon();
    const uint16_t flags = frame.GetFlags();
    if (flags == 0)
        return kPacketNotInitialised;
    if (!frame.GetFirstMessage()) {
        // The usual gathered frame holds only record bytes: its size is known before a byte is
        // written, so the header goes straight into the kept buffer and the records follow in one
        // copy, with no bookkeeping of a frame being written.
        const uint32_t held = frame.GetHeldSize();
        const uint32_t n = frame.GetHeaderSize() + held;
        if (n >= kMaxPacketSize)
            return kPacketTooLarge;
        if (CRefCountedBuffer* b = reusable.TakeKept()) [[likely]] {
            uint8_t* const records = frame.WriteHeader(b->GetData());
            if (held)
                std::memcpy(records, frame.GetHeldRecords(), held);
            // Below kMaxPacketSize, the size the kept buffer was made with.
            (void)b->SetSize(n);
            written = b;
            return kPacketOK;
        }
    }
    const CEndpointList& recording = frame.GetRecordingDestinations();
    const CEndpointList& destinations = frame.GetDestinations();
    const EPacketResult begun = BeginHeader(
        flags, frame.GetTag(), frame.GetSource(),
        (flags & kPacketFlagAddressing) && !(flags & kPacketFlagSourceOnly),
        uint32_t(recording.GetCount()) + destinations.GetCount(),
        [&](uint8_t*& p) {
            PutU16(p, recording.GetCount());
            p = recording.Write(p);
            PutU16(p, destinations.GetCount());
            p = destinations.Write(p);
        },
        frame.GetExtensionBits(), frame.GetExtensionValue(), frame.GetTimestamp(), frame.GetHeaderSize());
    if (begun != kPacketOK)
        return begun;
    for (const CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = CMessageList::Next(m)) {
        // The class, not the family: an event is the one class whose bytes are its payload.
        if (typeid(*m) != typeid(CZVMessage_APP_Generic)) {
            Abandon();
            return kPacketNotEventFrame;
        }
        const auto* event = static_cast<const CZVMessage_APP_Generic*>(m);
        const uint16_t n = event->GetPayloadLength();
        uint8_t* p = AddRecord(event->code, n);
        if (!p) {
            Abandon();
            return kPacketTooLarge;
        }
        // The record's last word zeroed first: its padding, whatever an earlier frame left there.
        if (n)
            StoreU32(p + RoundUp4(n) - 4, 0);
        std::memcpy(p, event->GetPayload(), n);
    }
    // Records the frame holds as bytes follow as they stand: written once, when they were gathered.
    if (const uint32_t held = frame.GetHeldSize()) {
        if (size + held >= kMaxPacketSize) {
            Abandon();
            return kPacketTooLarge;
        }
        std::memcpy(out + size, frame.GetHeldRecords(), held);
        size += held;
        records = uint16_t(records + frame.GetHeldCount());
    }
    // The usual end in line: the frame in the kept buffer.
    if (kept) {
        StoreU16(out + countOffset, records);
        kept->SetSize(size);
        written = kept.Detach();
        out = nullptr;
        size = 0;
        records = 0;
        return kPacketOK;
    }
    written = Finish();
    return written ? kPacketOK : kPacketTooLarge;
}

CRefCountedBuffer* CEventFrameWriter::Finish()
{
    if (!out)
        return nullptr;
    StoreU16(out + countOffset, records);
    CRefCountedBuffer* b = kept.Detach();
    if (b) {
        b->SetSize(size);
    } else {
        // The reusable buffer was still on its way when the frame began: a buffer of its own.
        b = CRefCountedBuffer::Create(size);
        if (b)
            std::memcpy(b->GetData(), scratch, size);
    }
    out = nullptr;
    size = 0;
    records = 0;
    return b;
}

void CEventFrameWriter::Abandon()
{
    kept.Reset();
    out = nullptr;
    size = 0;
    records = 0;
}

} // namespace ZVG
