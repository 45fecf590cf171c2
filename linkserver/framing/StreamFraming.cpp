/*
 * Turns the byte stream of an application link into checked frames, and frames back into bytes.
 * Incoming bytes go into one bounded receive buffer, where Parse walks a hunt, header, payload and
 * check state machine over its start. Each complete frame goes to HandleFrame, which runs open,
 * keep-alive answer, close and data, and is then consumed from the buffer. SendFrame builds frames
 * in one transmit buffer. CheckKeepAlive, called from the tick, sends keep-alive requests and
 * drops a silent link. The reader side and the tick share only the atomic flags, the activity time
 * and the discard request that Reset raises and the reader carries out.
 */
#include "linkserver/framing/StreamFraming.h"

#include <array>
#include <cstring>

#include "protocol/runtime/Clock.h"

namespace ZRS {

namespace {

// CRC-8/DVB-S2: polynomial 0xD5, initial value 0, no reflection, no final XOR.
constexpr std::array<uint8_t, 256> MakeCRCTable()
{
    // Each entry is the CRC of the single byte i, shifted one bit at a time. For i = 1 the bit
    // reaches 0x80 after seven shifts and the eighth gives 0xD5, so table[1] is 0xD5.
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t crc = uint8_t(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0xD5) : uint8_t(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCRCTable = MakeCRCTable();

uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

} // namespace

uint8_t CStreamFraming::ComputeCRC(const uint8_t* bytes, uint32_t length)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < length; ++i)
        crc = kCRCTable[crc ^ bytes[i]];
    return crc;
}

int CStreamFraming::Init(const StreamTransport& transport, const StreamCallbacks& callbacks)
{
    // Receive and the handlers call status, data and linkState without checking them, so they are
    // required here; lock and the contexts may stay empty.
    if (!transport.send || !transport.startReceive || !callbacks.status || !callbacks.data || !callbacks.linkState)
        return 1;
    // All state is set before startReceive hands out the receive entry, so a first delivery finds
    // an empty buffer in the hunting state; the result of startReceive is not looked at.
    m_transport = transport;
    m_callbacks = callbacks;
    m_rxLength = 0;
    m_parseState = kHunting;
    m_flags.store(0);
    m_lastActivity.store(0);
    m_discardPending.store(false);
    m_transport.startReceive(&CStreamFraming::OnReceive, this, m_transport.context);
    return 0;
}

bool CStreamFraming::SendFrame(uint16_t typeWord, const uint8_t* payload, uint32_t length)
{
    if (length > kMaxPayload || (length > 0 && !payload))
        return false;
    // The type fills the top five bits and the length the low eleven, and the 1528 limit keeps the
    // length out of the type bits. A data frame (0x1800) with 10 payload bytes gives word 0x180A,
    // sent as FE A1 0A 18, then the payload and the CRC: 15 bytes in all.
    const uint16_t word = uint16_t((typeWord & kTypeMask) | length);
    m_tx[0] = kSync0;
    m_tx[1] = kSync1;
    m_tx[2] = uint8_t(word);
    m_tx[3] = uint8_t(word >> 8);
    if (length > 0)
        std::memcpy(m_tx + kHeaderSize, payload, length);
    // At the largest payload the check byte lands at index 1532, the last byte of the 1533-byte
    // buffer.
    m_tx[kHeaderSize + length] = ComputeCRC(m_tx, kHeaderSize + length);
    const uint32_t frameLength = length + kOverhead;
    uint32_t sent = 0;
    if (!m_transport.send || !m_transport.send(m_tx, frameLength, &sent, m_transport.context)) {
        if (m_callbacks.status)
            m_callbacks.status(kStatusSendFailed, m_callbacks.context);
        return false;
    }
    if (sent != frameLength && m_callbacks.status)
        m_callbacks.status(kStatusPartialSend, m_callbacks.context);
    return true;
}

void CStreamFraming::OnReceive(const uint8_t* bytes, uint32_t count, void* framing)
{
    if (framing && bytes)
        static_cast<CStreamFraming*>(framing)->Receive(bytes, count);
}

void CStreamFraming::Reset()
{
    m_flags.store(0, std::memory_order_release);
    m_lastActivity.store(0, std::memory_order_release);
    m_discardPending.store(true, std::memory_order_release);
}

// Reading and clearing the request in one exchange means a Reset that comes after it stays pending
// for the next check instead of being lost.
void CStreamFraming::DiscardIfRequested()
{
    if (m_discardPending.exchange(false, std::memory_order_acq_rel)) {
        m_rxLength = 0;
        m_parseState = kHunting;
    }
}

void CStreamFraming::Receive(const uint8_t* bytes, uint32_t count)
{
    DiscardIfRequested();
    while (count > 0) {
        // The buffer is full with no frame found, so the hunt restarts from empty; this also gives
        // the copy below room to work.
        if (m_rxLength == kMaxFrame) {
            m_rxLength = 0;
            m_parseState = kHunting;
        }
        // Only the free space is copied, so a large delivery goes in as chunks, and each chunk is
        // parsed before the next one is copied.
        uint32_t n = kMaxFrame - m_rxLength;
        if (n > count)
            n = count;
        std::memcpy(m_rx + m_rxLength, bytes, n);
        m_rxLength += n;
        bytes += n;
        count -= n;
        while (Parse()) {
            const uint32_t frameLength = m_payloadLength + kOverhead;
            // A frame that reset the link is not consumed here, because its bytes go with the
            // whole buffer at the discard below.
            if (!HandleFrame())
                Consume(frameLength);
            // A reset, made by the frame or meanwhile by the tick, drops everything behind it.
            DiscardIfRequested();
            m_parseState = kHunting;
        }
    }
}

void CStreamFraming::Consume(uint32_t count)
{
    if (count >= m_rxLength) {
        m_rxLength = 0;
        return;
    }
    std::memmove(m_rx, m_rx + count, m_rxLength - count);
    m_rxLength -= count;
}

bool CStreamFraming::Parse()
{
    for (;;) {
        switch (m_parseState) {
        case kHunting: {
            uint32_t i = 0;
            // For a buffer of 12 FE A1, the loop stops at i = 1 and only the junk byte is
            // consumed.
            while (i + 1 < m_rxLength && !(m_rx[i] == kSync0 && m_rx[i + 1] == kSync1))
                ++i;
            if (i + 1 >= m_rxLength) {
                // A trailing FE may be the first half of a sync pair split across deliveries.
                const bool keepLast = m_rxLength > 0 && m_rx[m_rxLength - 1] == kSync0;
                // For a buffer of 12 34 FE, only FE is kept, so an A1 in the next delivery
                // completes the pair.
                Consume(keepLast ? m_rxLength - 1 : m_rxLength);
                return false;
            }
            Consume(i);
            m_parseState = kReadingHeader;
            break;
        }
        case kReadingHeader: {
            if (m_rxLength < kHeaderSize)
                return false;
            const uint16_t word = ReadU16(m_rx + 2);
            m_typeWord = uint16_t(word & kTypeMask);
            m_payloadLength = uint16_t(word & kLengthMask);
            if (m_payloadLength > kMaxPayload) {
                // This sync pair is spoiled so that the hunt goes on behind it, at once: a good
                // frame already buffered must not wait for more bytes.
                m_rx[0] = 0;
                m_parseState = kHunting;
                m_callbacks.status(kStatusBadLength, m_callbacks.context);
                break;
            }
            m_parseState = m_payloadLength == 0 ? kCheckingCRC : kReadingPayload;
            break;
        }
        case kReadingPayload:
            if (m_rxLength < m_payloadLength + kHeaderSize)
                return false;
            m_parseState = kCheckingCRC;
            break;
        case kCheckingCRC: {
            const uint32_t covered = m_payloadLength + kHeaderSize;
            if (m_rxLength < covered + 1)
                return false;
            if (ComputeCRC(m_rx, covered) == m_rx[covered]) {
                m_parseState = kFrameComplete;
                return true;
            }
            // A failed check drops the whole candidate (header, payload and check byte), and the
            // hunt goes on behind it.
            Consume(covered + 1);
            m_parseState = kHunting;
            break;
        }
        case kFrameComplete:
            return true;
        }
    }
}

void CStreamFraming::Lock(bool take)
{
    if (m_callbacks.lock)
        m_callbacks.lock(take ? 1 : 0, m_callbacks.context);
}

void CStreamFraming::SendFromReceivePath(uint16_t typeWord, const uint8_t* payload, uint32_t length)
{
    Lock(true);
    SendFrame(typeWord, payload, length);
    Lock(false);
}

void CStreamFraming::RejectFrame()
{
    SendFromReceivePath(kTypeClose, nullptr, 0);
    Reset();
    m_callbacks.linkState(0, kReasonProtocolViolation, m_callbacks.context);
}

bool CStreamFraming::HandleFrame()
{
    const uint8_t* payload = m_rx + kHeaderSize;
    switch (m_typeWord) {
    case kTypeOpenRequest: {
        if (m_payloadLength != kOpenRequestSize)
            return false;
        uint8_t request[kOpenRequestSize];
        std::memcpy(request, payload, kOpenRequestSize); // a reset empties the buffer
        bool reset = false;
        if (IsOpen()) {
            Reset();
            m_callbacks.linkState(0, kReasonReopened, m_callbacks.context);
            reset = true;
        }
        HandleOpen(request);
        // The result is false when the link was not open, so Receive consumes the request. It is
        // true when Reset has already marked the buffer for discarding.
        return reset;
    }
    case kTypeKeepAliveAnswer: {
        const uint32_t supervised = kFlagOpen | kFlagKeepAlive;
        if ((GetFlags() & supervised) == supervised) {
            // The outstanding bit is cleared and the timer restarted inside the lock callback, so
            // these two steps do not interleave with CheckKeepAlive's read, check and set of the
            // same values.
            Lock(true);
            m_flags.fetch_and(~kFlagKeepAliveOutstanding, std::memory_order_acq_rel);
            m_lastActivity.store(ZVG::GetMilliseconds32(), std::memory_order_release);
            Lock(false);
            return false;
        }
        // An answer is accepted only on an open link that has keep-alive on; any other answer is a
        // protocol violation.
        RejectFrame();
        return true;
    }
    case kTypeCloseFromApp:
        Reset();
        m_callbacks.linkState(0, kReasonClosedByApp, m_callbacks.context);
        return true;
    case kTypeDataFromApp:
        if (IsOpen()) {
            m_lastActivity.store(ZVG::GetMilliseconds32(), std::memory_order_release);
            m_callbacks.data(payload, m_payloadLength, m_callbacks.context);
            return false;
        }
        RejectFrame();
        return true;
    // Unknown types, including the server's own, are consumed and ignored.
    default:
        return false;
    }
}

void CStreamFraming::HandleOpen(const uint8_t* request)
{
    // The frame size is checked before the payload size, each against both bounds. Frame 1533 with
    // payload 1528 is accepted, frame 1000 with payload 300 is refused as too small, and frame
    // 2000 is refused as too large whatever its payload.
    const uint16_t largestFrame = ReadU16(request);
    const uint16_t largestPayload = ReadU16(request + 2);
    const uint8_t openFlags = request[4];
    uint8_t status = kOpenAccepted;
    if (largestFrame > kMaxFrame)
        status = kOpenTooLarge;
    else if (largestFrame < kMinFrame)
        status = kOpenTooSmall;
    else if (largestPayload > kMaxPayload)
        status = kOpenTooLarge;
    else if (largestPayload < kMinPayload)
        status = kOpenTooSmall;
    // The answer goes out for both acceptance and refusal. A refused open leaves the flags as they
    // were, so a link that was reset on reopen stays closed.
    SendFromReceivePath(kTypeOpenAnswer, &status, 1);
    if (status != kOpenAccepted) {
        m_callbacks.status(status, m_callbacks.context);
        return;
    }
    uint32_t flags = kFlagOpen;
    if (openFlags & kOpenFlagPassthru)
        flags |= kFlagPassthru;
    if (openFlags & kOpenFlagKeepAlive)
        flags |= kFlagKeepAlive;
    m_flags.store(flags, std::memory_order_release);
    m_callbacks.linkState(1, largestPayload, m_callbacks.context);
}

void CStreamFraming::CheckKeepAlive()
{
    const uint32_t flags = GetFlags();
    if (!(flags & kFlagKeepAlive))
        return;
    // The last activity is read before the clock: the receive path moves it forward without the
    // lock, and a time read earlier than its store would count as a whole clock wrap of silence.
    const uint32_t last = m_lastActivity.load(std::memory_order_acquire);
    const uint32_t now = ZVG::GetMilliseconds32();
    const uint32_t idle = ZVG::ElapsedMs32(now, last);
    // Example: last activity at 1000 ms and a tick at 1600. Idle is 600, above 500, so a request
    // goes out, the bit is set and last becomes 1600. With no answer or data, a tick at 3700 sees
    // idle 2100, above 2000, and drops the link.
    if (!(flags & kFlagKeepAliveOutstanding)) {
        if (idle > kKeepAliveIdleMs) {
            SendFrame(kTypeKeepAliveRequest, nullptr, 0);
            m_flags.fetch_or(kFlagKeepAliveOutstanding, std::memory_order_acq_rel);
            m_lastActivity.store(now, std::memory_order_release);
        }
    } else if (idle > kKeepAliveTimeoutMs) {
        Reset();
        m_callbacks.linkState(0, kReasonKeepAliveTimeout, m_callbacks.context);
    }
}

} // namespace ZRS
