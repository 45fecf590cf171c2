/*
 * Writes ZRPB frames into a caller's buffer and reassembles them from a byte stream. Receive
 * copies each chunk into the fixed assembly buffer and calls Parse after every copy. Parse
 * searches for the tag, checks the length and check value, and hands each good frame to the sink
 * in place. It then moves the unparsed tail to the front of the buffer. m_state records how far
 * the last partial frame got, and m_delivered and m_dropped count the outcomes.
 */
#include "zuz/links/ZRPBFrame.h"

#include <cstring>

#include "protocol/wire/WireCodec.h"

namespace ZUZ {

uint32_t BuildZRPBFrame(uint8_t* out, size_t outSize, const uint8_t* deviceAddress, const uint8_t* payload,
                        uint16_t length)
{
    // A zero-length payload may come with a null payload pointer; any other length needs one. A
    // missing device address is refused.
    if (length > kZRPBMaxPayload || !deviceAddress || (length && !payload))
        return 0;
    // Example: length 5 pads to 8, so the frame is 12 + 8 + 4 = 24 bytes; length 0 gives 16.
    const uint32_t size = ZRPBFrameSize(length);
    if (!out || outSize < size)
        return 0;
    uint8_t* p = out;
    ZVG::PutBytes(p, kZRPBTag, kZRPBTagSize);
    ZVG::PutBytes(p, deviceAddress, ZVBLM::kDeviceAddressSize);
    ZVG::PutU16(p, length);
    ZVG::PutBytes(p, payload, length);
    // For length 5 this writes 3 zero bytes, so the check value starts on a 4-byte boundary after
    // the header.
    ZVG::PutZeros(p, ZRPBPaddedLength(length) - length);
    // The check value covers only the L payload bytes, not the padding or the header.
    ZVG::PutU32(p, ZVBLM::ComputeZRPBChecksum(length, payload));
    return size;
}

void CZRPBFrameAssembler::Reset()
{
    m_writePosition = 0;
    m_state = 0;
    m_payloadLength = 0;
    m_paddedLength = 0;
}

void CZRPBFrameAssembler::Receive(const uint8_t* data, size_t n, const FrameSink& sink)
{
    if (!data)
        return;
    while (n > 0) {
        // Parse always moves consumed bytes out, so room is what is left after a partial frame. A
        // buffer with no room holds no complete frame, and all of it is discarded as one drop,
        // including any tag tail.
        uint32_t room = kZRPBMaxFrameSize - m_writePosition;
        if (room == 0) {
            // Full and no complete frame in it: start afresh.
            ++m_dropped;
            Reset();
            room = kZRPBMaxFrameSize;
        }
        // Chunks larger than the room are taken in pieces, each parsed before the next is copied.
        const uint32_t take = n < room ? uint32_t(n) : room;
        std::memcpy(m_buffer + m_writePosition, data, take);
        m_writePosition += take;
        data += take;
        n -= take;
        Parse(sink);
    }
}

void CZRPBFrameAssembler::Parse(const FrameSink& sink)
{
    // pos marks the first byte not yet consumed; everything before it is moved out at the end.
    uint32_t pos = 0;
    for (;;) {
        m_state = 0;
        // Find the tag; keep a tail that may be the start of one.
        uint32_t start = pos;
        while (start + kZRPBTagSize <= m_writePosition && std::memcmp(m_buffer + start, kZRPBTag, kZRPBTagSize) != 0)
            ++start;
        // No whole tag is left. Up to 3 trailing bytes that match the start of the tag are kept,
        // and only from the unconsumed part; a buffer ending in "ZR" keeps 2.
        if (start + kZRPBTagSize > m_writePosition) {
            uint32_t keep = 0;
            for (uint32_t k = kZRPBTagSize - 1; k > 0; --k) {
                if (m_writePosition - pos >= k && std::memcmp(m_buffer + m_writePosition - k, kZRPBTag, k) == 0) {
                    keep = k;
                    break;
                }
            }
            pos = m_writePosition - keep;
            break;
        }
        pos = start;
        m_state = 1;
        const uint32_t available = m_writePosition - pos;
        // The header is incomplete, so stop with pos on the tag and keep these bytes for the next
        // chunk.
        if (available < kZRPBHeaderSize)
            break;
        m_payloadLength = ZVG::LoadU16(m_buffer + pos + kZRPBLengthOffset);
        // Stepping one byte past a bad header, rather than a whole tag, lets a real tag that
        // starts inside it still be found.
        if (m_payloadLength > kZRPBMaxPayload) {
            // Not a frame: pass over its tag and search on.
            ++m_dropped;
            pos += 1;
            continue;
        }
        m_paddedLength = ZRPBPaddedLength(m_payloadLength);
        m_state = m_payloadLength == 0 ? 3 : 2;
        // Stop until the padded payload has arrived (state 2), then until the check value has
        // arrived (state 3).
        if (available < kZRPBHeaderSize + m_paddedLength)
            break;
        m_state = 3;
        const uint32_t size = ZRPBFrameSize(m_payloadLength);
        if (available < size)
            break;
        const uint8_t* payload = m_buffer + pos + kZRPBHeaderSize;
        const uint32_t check = ZVG::LoadU32(payload + m_paddedLength);
        // A wrong check value drops only one byte and restarts the search, so a frame hidden
        // inside the rejected bytes is not lost.
        if (check != ZVBLM::ComputeZRPBChecksum(m_payloadLength, payload)) {
            ++m_dropped;
            pos += 1;
            continue;
        }
        ++m_delivered;
        // The sink's pointers lie in m_buffer, which the memmove below overwrites, so the sink
        // must copy what it keeps.
        sink(payload, m_payloadLength, m_buffer + pos + kZRPBAddressOffset);
        pos += size;
    }
    if (pos > 0) {
        std::memmove(m_buffer, m_buffer + pos, m_writePosition - pos);
        m_writePosition -= pos;
    }
}

} // namespace ZUZ
