/*
 * Builds and parses the frames of a TCP/IP link stream. The writers put the start pattern, the
 * length (low byte first), the payload and the check value into a caller's buffer. The parser is a
 * four-state machine that takes the stream in chunks of any size, keeping across Feed calls the
 * field index, the length, the running sum and a half-filled frame buffer. At a frame boundary,
 * Feed first tries to take a whole frame at once and otherwise goes byte by byte. A payload buffer
 * comes from the sink first and from the allocator second.
 */
#include "zuz/links/TCPIPLinkFraming.h"

#include <cstring>

#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"

namespace ZUZ {

namespace {

ZVG::CRefCountedBuffer* CreateFrameBuffer(uint32_t size) { return ZVG::CRefCountedBuffer::Create(size); }

// The sum wraps modulo 2^32; bytes {1, 2, 3} give 6.
uint32_t SumBytes(const uint8_t* bytes, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return sum;
}

} // namespace

uint32_t ComputeTCPIPLinkChecksum(const uint8_t* payload, uint32_t n)
{
    // An empty or null payload sums to 0, so its check value is the mask itself.
    return (n && payload ? SumBytes(payload, n) : 0) ^ kTCPIPLinkChecksumMask;
}

uint32_t WriteTCPIPLinkFrameChecked(const uint8_t* payload, uint32_t n, uint32_t check, uint8_t* out, uint32_t outSize)
{
    // n is bounded before n + 12 is formed, so that sum cannot overflow.
    if (n > kTCPIPLinkMaxSendPayload || (n && !payload) || !out || outSize < n + kTCPIPLinkFrameOverhead)
        return 0;
    uint8_t* p = out;
    ZVG::PutBytes(p, kTCPIPLinkStartPattern, kTCPIPLinkStartPatternSize);
    ZVG::PutU32(p, n);
    ZVG::PutBytes(p, payload, n);
    ZVG::PutU32(p, check);
    // For example, a 10-byte payload writes 22 bytes.
    return n + kTCPIPLinkFrameOverhead;
}

uint32_t WriteTCPIPLinkFrame(const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t outSize)
{
    if (n > kTCPIPLinkMaxSendPayload || (n && !payload) || !out || outSize < n + kTCPIPLinkFrameOverhead)
        return 0;
    return WriteTCPIPLinkFrameChecked(payload, n, ComputeTCPIPLinkChecksum(payload, n), out, outSize);
}

CTCPIPLinkFrameParser::CTCPIPLinkFrameParser() : m_allocator(&CreateFrameBuffer) {}

// A null allocator falls back to CreateFrameBuffer, so m_allocator is never null.
CTCPIPLinkFrameParser::CTCPIPLinkFrameParser(FrameAllocator allocator)
    : m_allocator(allocator ? allocator : &CreateFrameBuffer)
{
}

CTCPIPLinkFrameParser::~CTCPIPLinkFrameParser() { Reset(); }

void CTCPIPLinkFrameParser::Reset()
{
    m_frame.Reset();
    m_state = kStateStartPattern;
    m_index = 0;
    m_writePosition = 0;
}

void CTCPIPLinkFrameParser::BeginPayload(ITCPIPLinkFrameSink& sink)
{
    m_index = 0;
    // No buffer is taken, and the bytes after this header are searched for a start pattern again.
    if (m_length > kTCPIPLinkMaxReceivePayload) {
        ++m_counters.lengthsTooLarge;
        m_state = kStateStartPattern;
        return;
    }
    if (m_length == 0) {
        // A buffer of no bytes counts as one that could not be made: dropped, and reported as
        // link error 1 like a failed allocation.
        ++m_counters.zeroLengths;
        m_state = kStateStartPattern;
        sink.OnTCPIPLinkOutOfMemory();
        return;
    }
    // A buffer whose size differs from the length is released and counted as a failed allocation.
    m_frame.Attach(sink.TakeTCPIPLinkFrameBuffer(m_length));
    if (!m_frame)
        m_frame.Attach(m_allocator(m_length));
    if (m_frame && m_frame->GetSize() != m_length)
        m_frame.Reset();
    if (!m_frame) {
        ++m_counters.allocationFailures;
        m_state = kStateStartPattern;
        sink.OnTCPIPLinkOutOfMemory();
        return;
    }
    m_writePosition = 0;
    m_sum = 0;
    m_state = kStatePayload;
}

void CTCPIPLinkFrameParser::EndFrame(ITCPIPLinkFrameSink& sink)
{
    // The parser is already back in the start state, holding no frame, when the sink is called.
    ZVG::CRefPtr<ZVG::CRefCountedBuffer> frame = std::move(m_frame);
    m_index = 0;
    m_state = kStateStartPattern;
    if (m_check == (m_sum ^ kTCPIPLinkChecksumMask)) {
        ++m_counters.framesAccepted;
        sink.OnTCPIPLinkFrame(frame.Detach()); // the sink takes the reference
    } else {
        ++m_counters.checkMismatches;
        frame.Reset();
        sink.OnTCPIPLinkCheckMismatch();
    }
}

bool CTCPIPLinkFrameParser::TakeWholeFrame(const uint8_t* at, size_t available, size_t& i, ITCPIPLinkFrameSink& sink)
{
    // A frame that lies whole in this read is checked where it is and handed on in place or copied
    // once; anything else (a cut frame, a bad length) goes through the byte-wise states, which
    // reach the same result.
    if (std::memcmp(at, kTCPIPLinkStartPattern, kTCPIPLinkStartPatternSize) != 0)
        return false;
    // The caller guarantees available >= 12, so the subtraction cannot wrap. With 30 bytes
    // available, a length of 18 fits exactly; a length of 19 goes byte by byte.
    const uint32_t length = ZVG::LoadU32(at + kTCPIPLinkStartPatternSize);
    if (length == 0 || length > kTCPIPLinkMaxReceivePayload || available - kTCPIPLinkFrameOverhead < length)
        return false;
    const uint8_t* payload = at + kTCPIPLinkHeaderSize;
    m_length = length;
    // m_sum and m_check are stored so that EndFrame can compare them on the copying path.
    m_sum = SumBytes(payload, length);
    m_check = ZVG::LoadU32(payload + length);
    // If the check fails or the sink declines, the payload is copied. EndFrame then counts either
    // a mismatch or a frame accepted.
    if (m_check == (m_sum ^ kTCPIPLinkChecksumMask) && sink.OnTCPIPLinkFrameInPlace(at, length)) {
        ++m_counters.framesAccepted;
        i += kTCPIPLinkFrameOverhead + length;
        return true;
    }
    m_frame.Attach(sink.TakeTCPIPLinkFrameBuffer(length));
    if (!m_frame)
        m_frame.Attach(m_allocator(length));
    if (m_frame && m_frame->GetSize() != length)
        m_frame.Reset();
    if (!m_frame) {
        // As the byte-wise states do: the header is dropped and the search goes on in the payload.
        ++m_counters.allocationFailures;
        i += kTCPIPLinkHeaderSize;
        sink.OnTCPIPLinkOutOfMemory();
        return true;
    }
    std::memcpy(m_frame->GetData(), payload, length);
    i += kTCPIPLinkFrameOverhead + length;
    EndFrame(sink);
    return true;
}

void CTCPIPLinkFrameParser::Feed(const uint8_t* bytes, size_t n, ITCPIPLinkFrameSink& sink)
{
    if (!bytes)
        return;
    size_t i = 0;
    while (i < n) {
        switch (m_state) {
        case kStateStartPattern: {
            // Only with no partial pattern pending, because the fast path needs the whole pattern
            // in this chunk.
            if (m_index == 0 && n - i >= kTCPIPLinkFrameOverhead && TakeWholeFrame(bytes + i, n - i, i, sink))
                break;
            const uint8_t b = bytes[i++];
            if (b == kTCPIPLinkStartPattern[m_index]) {
                if (++m_index == kTCPIPLinkStartPatternSize) {
                    m_index = 0;
                    m_length = 0;
                    m_state = kStateLength;
                }
            } else {
                // The mismatching byte is dropped too, not tried as a new first pattern byte.
                m_index = 0;
            }
            break;
        }
        case kStateLength:
            // The length arrives low byte first; 10 00 00 00 gives 16.
            m_length |= uint32_t(bytes[i++]) << (8 * m_index);
            if (++m_index == kTCPIPLinkLengthSize)
                BeginPayload(sink);
            break;
        case kStatePayload: {
            const uint32_t remaining = m_length - m_writePosition;
            const size_t available = n - i;
            // A payload may span Feed calls: with length 100, 40 written and 30 available, take is
            // 30.
            const uint32_t take = available < remaining ? uint32_t(available) : remaining;
            std::memcpy(m_frame->GetData() + m_writePosition, bytes + i, take);
            m_sum += SumBytes(bytes + i, take);
            m_writePosition += take;
            i += take;
            if (m_writePosition == m_length) {
                m_index = 0;
                m_check = 0;
                m_state = kStateCheck;
            }
            break;
        }
        case kStateCheck:
            // The check value is read low byte first, like the length.
            m_check |= uint32_t(bytes[i++]) << (8 * m_index);
            if (++m_index == kTCPIPLinkCheckSize)
                EndFrame(sink);
            break;
        }
    }
}

} // namespace ZUZ
