/*
 * Parse walks the frame once, checking each block's size against the bytes left before reading it.
 * It keeps the header fields and pointers to the two endpoint lists, then checks every record so
 * that Next can step through them without checks. Parse and Next step records alike: by the
 * declared length rounded up to four, capped at the bytes left. EntryAt decodes one list entry
 * when asked.
 */
#include "protocol/wire/EventFrameReader.h"

#include <algorithm>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"

namespace ZVG {

int CEventFrameReader::Parse(const uint8_t* bytes, uint32_t size)
{
    // Cleared first so that after any refusal Next answers false at once.
    recordsLeft = 0;
    records = nullptr;
    if (!bytes)
        return kEventFrameMalformed;
    const uint8_t* const start = bytes;
    end = start + size;
    const uint8_t* p = start;
    // Each block's size is checked against the bytes left before its fields are read.
    auto has = [&](size_t n) { return size_t(end - p) >= n; };
    if (!has(kPacketHeaderSize))
        return kEventFrameMalformed;
    p += 2; // header word, not examined
    flags = GetU16(p);
    tag = 0;
    if (flags & kPacketFlagTag) {
        if (!has(4))
            return kEventFrameMalformed;
        tag = GetU32(p);
    }
    // Reset before the addressing block so a frame without one reports the null endpoint and empty
    // lists.
    source = ZVNS::Endpoint();
    destinations = recording = nullptr;
    destinationCount = recordingCount = 0;
    if (flags & kPacketFlagAddressing) {
        if (!has(kPacketEndpointWireSize))
            return kEventFrameMalformed;
        source.Read(p);
        if (!(flags & kPacketFlagSourceOnly)) {
            if (!has(2))
                return kEventFrameMalformed;
            const uint16_t r = GetU16(p);
            // The recording entries and the two-byte destination count after them must both fit
            // before either is read.
            if (!has(size_t(r) * kPacketEndpointWireSize + 2))
                return kEventFrameMalformed;
            recording = p;
            p += size_t(r) * kPacketEndpointWireSize;
            const uint16_t d = GetU16(p);
            if (!has(size_t(d) * kPacketEndpointWireSize))
                return kEventFrameMalformed;
            destinations = p;
            p += size_t(d) * kPacketEndpointWireSize;
            recordingCount = r;
            destinationCount = d;
        }
        // Pads the offset from the frame's start up to a multiple of four: at offset 22 the pad is
        // 2, at 24 it is 0.
        const size_t pad = (4u - (size_t(p - start) & 3u)) & 3u;
        if (!has(pad))
            return kEventFrameMalformed;
        p += pad;
    }
    extensionBits = 0;
    extensionValue = 0;
    timestamp = 0;
    if ((flags & kPacketFlagExtension) && (flags & kPacketFlagExtensionSet)) {
        if (!has(4))
            return kEventFrameMalformed;
        // The bits byte leads a four-byte word whose other three bytes are skipped.
        extensionBits = *p;
        p += 4;
        const size_t fields = ((extensionBits & kPacketExtensionValue) ? 4 : 0) +
                              ((extensionBits & kPacketExtensionTimestamp) ? 8 : 0);
        if (!has(fields))
            return kEventFrameMalformed;
        if (extensionBits & kPacketExtensionValue)
            extensionValue = GetU32(p);
        if (extensionBits & kPacketExtensionTimestamp)
            timestamp = GetU64(p);
    }
    if (!has(kPacketMessageCountSize))
        return kEventFrameMalformed;
    recordCount = GetU16(p);
    p += 2;

    // Every record checked now, so that Next needs no checks; stepping as the general parse does:
    // by the declared length rounded up to 4, never past the end.
    const uint8_t* const first = p;
    for (uint32_t i = 0; i < recordCount; ++i) {
        const size_t left = size_t(end - p);
        if (left < CZVMessage_Generic::kHeaderSize)
            return kEventFrameMalformed;
        const uint32_t code = LoadU32(p);
        const uint16_t length = LoadU16(p + 4);
        if (length < CZVMessage_Generic::kHeaderSize || length > left)
            return kEventFrameMalformed;
        // A record of another family ends the scan here, leaving later records unchecked for the
        // general parse.
        if (MessageFamily(code) != kFamilyAPP)
            return kEventFrameOther;
        // The record must hold the fixed application part, and its payload length must fit in the
        // rest of the record.
        if (length < CZVMessage_APP_Generic::kFixedSize ||
            LoadU16(p + CZVMessage_Generic::kHeaderSize) > length - CZVMessage_APP_Generic::kFixedSize)
            return kEventFrameMalformed;
        // The last record may lack its padding: length 13 with 13 bytes left steps 13, not 16.
        p += std::min<size_t>(RoundUp4(length), left);
    }
    records = first;
    recordsLeft = recordCount;
    return kEventFrameOK;
}

bool CEventFrameReader::Next(SEventRecord& record)
{
    if (recordsLeft == 0)
        return false;
    const uint8_t* p = records;
    record.code = LoadU32(p);
    record.length = LoadU16(p + 4);
    record.payloadLength = LoadU16(p + CZVMessage_Generic::kHeaderSize);
    record.payload = p + CZVMessage_APP_Generic::kFixedSize;
    records = p + std::min<size_t>(RoundUp4(record.length), size_t(end - p));
    --recordsLeft;
    return true;
}

ZVNS::Endpoint CEventFrameReader::EntryAt(const uint8_t* list, uint16_t i)
{
    ZVNS::Endpoint e;
    // i must stay below the list's count, which Parse checked fits in the frame.
    const uint8_t* p = list + size_t(i) * kPacketEndpointWireSize;
    e.Read(p);
    return e;
}

} // namespace ZVG
