#pragma once
// The application-link stream framing: finds frames in the byte stream of an application link,
// checks them, runs the small link protocol (open, keep-alive, close) and hands the payload of
// each data frame upward. It owns no thread: the transport's receive entry and the link server's
// tick drive it.
//
// Frame: FE A1, u16 word (bits 15-11 type, bits 10-0 payload length 0..1528), payload, CRC-8/DVB-S2
// over everything before it.
//
// Threads: OnReceive runs on the transport's reader thread and is the only user of the receive
// buffer. SendFrame and CheckKeepAlive run under the engine core lock; the frames the receive
// path itself sends (open answer, close) are sent inside lock(1)/lock(0), so the one transmit
// buffer is never written by two threads at once. The link flags and the activity time are
// atomics shared by both sides; a reset made on the tick side only marks the receive buffer for
// emptying, and the reader empties it before it looks at it again.
#include <atomic>
#include <cstdint>

#include "zuz/apps/LinkServerInterface.h"

namespace ZRS {

// The upper layer: status(code), data(payload, length), link state(opened, value), lock(take).
// Status, data and link state are mandatory; lock is optional.
struct StreamCallbacks {
    void (*status)(uint32_t code, void* context) = nullptr;
    void (*data)(const uint8_t* payload, uint32_t length, void* context) = nullptr;
    void (*linkState)(uint32_t opened, uint32_t value, void* context) = nullptr;
    void (*lock)(uint32_t take, void* context) = nullptr;
    void* context = nullptr;
};

class CStreamFraming {
public:
    static constexpr uint8_t kSync0 = 0xFE;
    static constexpr uint8_t kSync1 = 0xA1;
    static constexpr uint32_t kHeaderSize = 4;
    static constexpr uint32_t kOverhead = 5; // header and check byte
    static constexpr uint32_t kMaxPayload = 1528;
    static constexpr uint32_t kMaxFrame = kMaxPayload + kOverhead; // 1533
    static constexpr uint16_t kLengthMask = 0x07FF;
    static constexpr uint16_t kTypeMask = 0xF800;

    // Frame types from the application.
    static constexpr uint16_t kTypeOpenRequest = 0x8000;
    static constexpr uint16_t kTypeKeepAliveAnswer = 0x8800;
    static constexpr uint16_t kTypeCloseFromApp = 0x9000;
    static constexpr uint16_t kTypeDataFromApp = 0x9800;
    // Frame types from the server.
    static constexpr uint16_t kTypeOpenAnswer = 0x0000;
    static constexpr uint16_t kTypeKeepAliveRequest = 0x0800;
    static constexpr uint16_t kTypeClose = 0x1000;
    static constexpr uint16_t kTypeData = 0x1800;

    // Open request: u16 largest frame, u16 largest payload, open flags.
    static constexpr uint32_t kOpenRequestSize = 5;
    static constexpr uint16_t kMinFrame = 405;
    static constexpr uint16_t kMinPayload = 400;
    static constexpr uint8_t kOpenFlagKeepAlive = 0x01;
    static constexpr uint8_t kOpenFlagPassthru = 0x02;
    static constexpr uint8_t kOpenAccepted = 0;
    static constexpr uint8_t kOpenTooLarge = 6;
    static constexpr uint8_t kOpenTooSmall = 7;

    // Link flags.
    static constexpr uint32_t kFlagKeepAlive = 0x01;
    static constexpr uint32_t kFlagKeepAliveOutstanding = 0x02;
    static constexpr uint32_t kFlagOpen = 0x04;
    static constexpr uint32_t kFlagPassthru = 0x08;

    // Status codes.
    static constexpr uint32_t kStatusSendFailed = 2;
    static constexpr uint32_t kStatusPartialSend = 3;
    static constexpr uint32_t kStatusBadLength = 8;

    // Link-down reasons.
    static constexpr uint32_t kReasonKeepAliveTimeout = 1;
    static constexpr uint32_t kReasonClosedByApp = 2;
    static constexpr uint32_t kReasonReopened = 3;
    static constexpr uint32_t kReasonProtocolViolation = 4;

    static constexpr uint32_t kKeepAliveIdleMs = 500;
    static constexpr uint32_t kKeepAliveTimeoutMs = 2000;

    // Parse states.
    enum ParseState : uint8_t { kHunting = 0, kReadingHeader, kReadingPayload, kCheckingCRC, kFrameComplete };

    CStreamFraming() = default;
    CStreamFraming(const CStreamFraming&) = delete;
    CStreamFraming& operator=(const CStreamFraming&) = delete;

    // 1 when the transport, its operations, the callbacks or a mandatory callback is missing;
    // otherwise empties everything, hands the receive entry to the transport and answers 0 (also
    // when the transport's start-receive does not work out).
    int Init(const StreamTransport& transport, const StreamCallbacks& callbacks);

    // Builds one frame in the transmit buffer and sends it; false for a payload above 1528 bytes
    // or when the transport refuses the frame. Caller serialises (engine core lock).
    bool SendFrame(uint16_t typeWord, const uint8_t* payload, uint32_t length);

    // The transport's receive entry: any split of the stream.
    static void OnReceive(const uint8_t* bytes, uint32_t count, void* framing);
    void Receive(const uint8_t* bytes, uint32_t count);

    // The keep-alive step of every link-server tick (engine core lock held).
    void CheckKeepAlive();

    // Closes the link locally: flags and activity time 0, receive buffer emptied. Sends and
    // reports nothing.
    void Reset();

    uint32_t GetFlags() const { return m_flags.load(std::memory_order_acquire); }
    bool IsOpen() const { return (GetFlags() & kFlagOpen) != 0; }
    ParseState GetParseState() const { return m_parseState; }
    uint32_t GetBufferedCount() const { return m_rxLength; }

    static uint8_t ComputeCRC(const uint8_t* bytes, uint32_t length);

private:
    // Runs the parser; true when a complete, checked frame lies at the start of the buffer.
    bool Parse();
    // Handles the frame at the start of the buffer; true when the link was reset by it.
    bool HandleFrame();
    void HandleOpen(const uint8_t* payload);
    // A frame sent from the receive path, serialised with the engine's sends.
    void SendFromReceivePath(uint16_t typeWord, const uint8_t* payload, uint32_t length);
    // Close frame, reset, link state(0, protocol violation).
    void RejectFrame();
    void Consume(uint32_t count);
    void DiscardIfRequested();
    void Lock(bool take);

    StreamTransport m_transport;
    StreamCallbacks m_callbacks;
    uint8_t m_rx[kMaxFrame] = {};
    uint32_t m_rxLength = 0;
    uint8_t m_tx[kMaxFrame] = {};
    ParseState m_parseState = kHunting;
    uint16_t m_typeWord = 0;
    uint16_t m_payloadLength = 0;
    std::atomic<uint32_t> m_flags{0};
    std::atomic<uint32_t> m_lastActivity{0};
    std::atomic<bool> m_discardPending{false};
};

} // namespace ZRS
