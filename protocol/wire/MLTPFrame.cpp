/*
 * Builds and receives link-port frames: two start bytes, a word of type bits and payload length,
 * the payload, zero padding, then an Adler-32 check value started from the MLTP sums.
 * CMLTPFrameAssembler copies chunks into one fixed buffer; after each chunk Parse resyncs on the
 * start bytes, checks frames, hands good payloads to the sink and moves the unused tail to the
 * front. Drops and skipped bytes are counted with relaxed atomics.
 */
#include "protocol/wire/MLTPFrame.h"

#include <cstring>

#include "protocol/wire/Adler32.h"
#include "protocol/wire/FrameCheckValues.h"
#include "protocol/wire/WireCodec.h"

namespace ZVG {

// ---- Frame -------------------------------------------------------------------------------------

uint32_t BuildMLTPFrame(uint8_t* out, size_t outSize, uint16_t type, const uint8_t* payload,
                        uint32_t length)
{
    // Type and length share one word, so a type with bits outside the type mask is refused, as is
    // a missing payload for a nonzero length.
    if (length > kMLTPMaxPayload || (type & ~kMLTPTypeMask) != 0 || (length && !payload))
        return 0;
    const uint32_t size = MLTPFrameSize(length);
    if (!out || outSize < size)
        return 0;
    uint8_t* p = out;
    PutU8(p, kMLTPStartByte0);
    PutU8(p, kMLTPStartByte1);
    PutU16(p, uint16_t(type | length));
    PutBytes(p, payload, length);
    const uint32_t checked = size - kMLTPCheckValueSize;
    // Zeroes the padding between payload and check value, so the check covers only defined bytes.
    PutZeros(p, checked - kMLTPHeaderSize - length);
    PutU32(p, ComputeAdler32(out, kMLTPCheckStart, checked));
    return size;
}

void CMLTPFrameAssembler::Reset()
{
    m_writePosition = 0;
    m_type = 0;
    m_length = 0;
    m_parseState = 0;
}

void CMLTPFrameAssembler::Receive(const uint8_t* data, size_t n, const FrameSink& sink)
{
    if (!data)
        return;
    // The buffer holds one frame at most: take what fits, parse (which frees the handled
    // frames), and go on with the rest.
    while (n > 0) {
        uint32_t room = kMLTPMaxFrameSize - m_writePosition;
        if (room == 0) {
            // Full and still no complete frame: start afresh.
            m_droppedFrames.fetch_add(1, std::memory_order_relaxed);
            Reset();
            room = kMLTPMaxFrameSize;
        }
        const uint32_t take = n < room ? uint32_t(n) : room;
        std::memcpy(m_buffer + m_writePosition, data, take);
        m_writePosition += take;
        data += take;
        n -= take;
        // Parsing after each chunk frees the handled frames' room before the next copy.
        Parse(sink);
    }
}

void CMLTPFrameAssembler::Parse(const FrameSink& sink)
{
    uint32_t pos = 0;
    for (;;) {
        // Look for the start bytes.
        m_parseState = 0;
        uint32_t start = pos;
        while (start + 1 < m_writePosition &&
               !(m_buffer[start] == kMLTPStartByte0 && m_buffer[start + 1] == kMLTPStartByte1))
            ++start;
        if (start + 1 >= m_writePosition) {
            // None: keep a last start byte whose partner may come with the next chunk.
            uint32_t keep = (m_writePosition > pos && m_buffer[m_writePosition - 1] == kMLTPStartByte0) ? 1 : 0;
            m_skippedBytes.fetch_add(m_writePosition - pos - keep, std::memory_order_relaxed);
            pos = m_writePosition - keep;
            break;
        }
        m_skippedBytes.fetch_add(start - pos, std::memory_order_relaxed);
        pos = start;

        m_parseState = 1;
        const uint32_t available = m_writePosition - pos;
        if (available < kMLTPHeaderSize)
            break;
        const uint16_t word = LoadU16(m_buffer + pos + 2);
        m_type = word & kMLTPTypeMask;
        m_length = word & kMLTPLengthMask;
        if (m_length > kMLTPMaxPayload) {
            // Not a frame: pass over its start bytes and search on.
            m_droppedFrames.fetch_add(1, std::memory_order_relaxed);
            m_skippedBytes.fetch_add(1, std::memory_order_relaxed);
            pos += 1;
            continue;
        }
        const uint32_t size = MLTPFrameSize(m_length);
        const uint32_t checked = size - kMLTPCheckValueSize;
        // States 2 and 3 mark a frame still waiting for its payload or its check value; its bytes
        // stay for the next chunk.
        if (available < checked) {
            m_parseState = 2;
            break;
        }
        if (available < size) {
            m_parseState = 3;
            break;
        }
        const uint32_t check = LoadU32(m_buffer + pos + checked);
        // A failed check skips the whole declared frame, not just its start bytes.
        if (check != ComputeAdler32(m_buffer + pos, kMLTPCheckStart, checked)) {
            m_droppedFrames.fetch_add(1, std::memory_order_relaxed);
            pos += size;
            continue;
        }
        m_parseState = 4;
        // The payload points into the buffer, which the compaction below overwrites, so the sink
        // must use it before returning.
        sink(m_type, m_buffer + pos + kMLTPHeaderSize, m_length);
        pos += size;
    }
    if (pos > 0) {
        // Keeps the unparsed bytes, such as a partial frame or a lone start byte, at the buffer's
        // front.
        std::memmove(m_buffer, m_buffer + pos, m_writePosition - pos);
        m_writePosition -= pos;
    }
}

} // namespace ZVG
