/*
 * Encodes and decodes the boot-loader framings declared in the header. Pipe frames are written in
 * one pass by EncodePipeFrame and rebuilt from a byte stream by CBLMParser. Pass-through frames
 * are built and checked by a pair of free functions, and the ZRPB check value is an Adler-32 over
 * the data. CBLMParser keeps one buffer the size of the largest frame. Feed copies chunks into it,
 * and Parse walks a state machine (seek tag, header, payload, end tag, deliver) that either hands
 * a finished frame to the handler and removes it, or skips a bad start tag and searches again.
 */
#include "zuz/transport/BLMFrame.h"

#include <algorithm>
#include <cstring>

#include "protocol/wire/Adler32.h"
#include "protocol/wire/WireCodec.h"

namespace ZVBLM {

bool IsBroadcastDeviceAddress(const uint8_t* deviceAddress)
{
    // A null address is never the broadcast address; otherwise all six bytes must match.
    return deviceAddress && std::memcmp(deviceAddress, kBroadcastDeviceAddress, kDeviceAddressSize) == 0;
}

bool EncodePipeFrame(const uint8_t* deviceAddress, uint8_t* buffer, uint16_t length, uint32_t& size,
                     const uint8_t* payload)
{
    // An empty payload may come with a null pointer; it then needs only the 16 bytes of overhead.
    if (!deviceAddress || !buffer || (length > 0 && !payload) || length > kMaxBootLoaderPayload)
        return false;
    // Example: a 212-byte message needs 212 + 16 = 228 bytes of buffer.
    const uint32_t frameSize = uint32_t(length) + kPipeFrameOverhead;
    // size is in-out: on entry the buffer's room, on success the bytes written; on failure it is
    // left unchanged.
    if (size < frameSize)
        return false;
    uint8_t* p = buffer;
    // Fields go out in wire order, each Put advancing p, so the length lands at offset 10 where
    // the parser reads it back.
    ZVG::PutBytes(p, kPipeStartTag, kPipeTagSize);
    ZVG::PutBytes(p, deviceAddress, kDeviceAddressSize);
    ZVG::PutU16(p, length);
    ZVG::PutBytes(p, payload, length);
    ZVG::PutBytes(p, kPipeEndTag, kPipeTagSize);
    size = frameSize;
    return true;
}

// ---- CBLMParser ------------------------------------------------------------------------------

void CBLMParser::Reset()
{
    // Drops any partial frame and returns to the tag search; the delivered, skipped and dropped
    // counters are kept.
    m_writePosition = 0;
    m_state = kStateSeekTag;
    m_payloadLength = 0;
}

void CBLMParser::Feed(const uint8_t* data, size_t length)
{
    // Null data is ignored even when length is non-zero.
    if (!data)
        return;
    while (length > 0) {
        if (m_writePosition == sizeof m_buffer) {
            // Full and still no frame in it: nothing more can complete here.
            m_bytesDropped += uint32_t(m_writePosition);
            Reset();
        }
        // Copies at most the free room, so a chunk larger than the buffer is taken over several
        // passes. Example: with 1000 bytes buffered and a 500-byte chunk, 216 bytes go in now and
        // 284 on the next pass.
        const size_t take = std::min(length, sizeof m_buffer - m_writePosition);
        std::memcpy(m_buffer + m_writePosition, data, take);
        m_writePosition += take;
        data += take;
        length -= take;
        // Parsing after each copy lets delivered frames free room before the rest of the chunk is
        // copied.
        Parse();
    }
}

void CBLMParser::RemoveFront(size_t count)
{
    // Clamped so that a count beyond the buffered bytes empties the buffer instead of reading past
    // it.
    count = std::min(count, m_writePosition);
    std::memmove(m_buffer, m_buffer + count, m_writePosition - count);
    m_writePosition -= count;
}

void CBLMParser::SeekStartTag()
{
    // Bytes before the first match are counted as dropped and removed, so a found tag always
    // starts at offset 0, which the header and payload offsets rely on.
    for (size_t i = 0; i + kPipeTagSize <= m_writePosition; ++i) {
        if (std::memcmp(m_buffer + i, kPipeStartTag, kPipeTagSize) == 0) {
            m_bytesDropped += uint32_t(i);
            RemoveFront(i);
            m_state = kStateHeader;
            return;
        }
    }
    // No whole tag: keep a tail that may be the tag's beginning, split over two reads.
    size_t keep = std::min(m_writePosition, kPipeTagSize - 1);
    // Example: with "xxZV" buffered, keep starts at 3 ("xZV" is no prefix), then drops to 2 ("ZV"
    // matches), so two bytes stay and two are dropped.
    while (keep > 0 && std::memcmp(m_buffer + m_writePosition - keep, kPipeStartTag, keep) != 0)
        --keep;
    m_bytesDropped += uint32_t(m_writePosition - keep);
    RemoveFront(m_writePosition - keep);
}

void CBLMParser::SkipStartTag()
{
    // Clearing the tag's first byte makes the next search pass over it.
    m_buffer[0] = 0;
    // Counts both an oversized length and a wrong end tag. The frame's bytes stay buffered, so a
    // real start tag inside them is still found.
    ++m_framesSkipped;
    m_state = kStateSeekTag;
}

void CBLMParser::Parse()
{
    // Loops until a state needs more bytes than are buffered.
    for (;;) {
        switch (m_state) {
        case kStateSeekTag:
            SeekStartTag();
            if (m_state == kStateSeekTag)
                return;
            break;
        case kStateHeader:
            if (m_writePosition < kPipeHeaderSize)
                return;
            // Read only once the 12 header bytes are in: 4 tag, 6 address, 2 length.
            m_payloadLength = ZVG::LoadU16(m_buffer + kPipeLengthOffset);
            // A length above 1200 means the tag was a false match or the frame is damaged.
            if (m_payloadLength > kMaxBootLoaderPayload) {
                SkipStartTag();
                break;
            }
            // An empty payload goes straight to the end-tag check.
            m_state = m_payloadLength == 0 ? kStateEndTag : kStatePayload;
            break;
        case kStatePayload:
            if (m_writePosition < kPipeHeaderSize + m_payloadLength)
                return;
            m_state = kStateEndTag;
            break;
        case kStateEndTag:
            // Example: a 212-byte payload completes at 212 + 16 = 228 buffered bytes, with its end
            // tag at offset 224.
            if (m_writePosition < kPipeFrameOverhead + m_payloadLength)
                return;
            if (std::memcmp(m_buffer + kPipeHeaderSize + m_payloadLength, kPipeEndTag, kPipeTagSize) != 0) {
                SkipStartTag();
                break;
            }
            m_state = kStateDeliver;
            break;
        case kStateDeliver:
        default:
            // Counted even when there is no handler.
            ++m_framesDelivered;
            if (m_handler)
                m_handler->OnFrame(m_buffer + kPipeHeaderSize, m_payloadLength, m_buffer + kPipeAddressOffset);
            // Removed only after the handler returns, because payload and address point into the
            // buffer. Bytes after the frame move to the front for the next search.
            RemoveFront(kPipeFrameOverhead + m_payloadLength);
            m_state = kStateSeekTag;
            break;
        }
    }
}

// ---- Pass-through frame ----------------------------------------------------------------------

uint32_t BuildPassThroughFrame(uint8_t* buffer, size_t size, const uint8_t* payload, uint16_t length)
{
    // Example: a 212-byte payload needs 8 + 212 = 220 bytes of room; 0 reports any refusal.
    if (!buffer || length > kMaxBootLoaderPayload || size < ZUZ::kEthPassThroughHeaderSize + length ||
        (length > 0 && !payload))
        return 0;
    uint8_t* p = buffer;
    ZVG::PutU32(p, ZUZ::kEthPassThroughFlags);
    ZVG::PutU32(p, length);
    ZVG::PutBytes(p, payload, length);
    return uint32_t(ZUZ::kEthPassThroughHeaderSize + length);
}

bool ParsePassThroughFrame(const uint8_t* frame, uint32_t length, const uint8_t*& payload,
                           uint16_t& payloadLength)
{
    if (!frame || length < ZUZ::kEthPassThroughHeaderSize)
        return false;
    // Both header words are read before the range checks.
    const uint32_t flags = ZVG::LoadU32(frame);
    const uint32_t declared = ZVG::LoadU32(frame + 4);
    if (flags < kPassThroughFlagsMin || flags > kPassThroughFlagsMax)
        return false;
    // length is at least the header size here, so the subtraction cannot wrap. A declared length
    // above what arrived is refused, while bytes beyond the declared payload are ignored.
    if (declared > kMaxBootLoaderPayload || length - ZUZ::kEthPassThroughHeaderSize < declared)
        return false;
    payload = frame + ZUZ::kEthPassThroughHeaderSize;
    payloadLength = uint16_t(declared);
    return true;
}

// ---- ZRPB check value ------------------------------------------------------------------------

uint32_t ComputeZRPBChecksum(uint32_t length, const uint8_t* data)
{
    // With null data the length passed is forced to 0, so no bytes are read.
    return ZVG::ComputeAdler32(data, kZRPBCheckStart, data ? length : 0);
}

} // namespace ZVBLM
