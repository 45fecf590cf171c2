#pragma once
// The byte format of a TCP/IP message link stream, and its receive parser.
//
// Frame (little-endian, frames follow each other with no padding):
//   4 bytes  start pattern AB EB AF EC
//   u32      payload length n
//   n bytes  payload: one serialised protocol frame
//   u32      check value = ComputeTCPIPLinkChecksum(payload)
//
// Both ends of the stream use this header: the network manager's TCP/IP message link and the
// programs' engine link that connects to it. The parser has no sockets, threads or clocks in it,
// so it can be fed (and fuzzed) byte for byte.
#include <cstddef>
#include <cstdint>

#include "protocol/runtime/RefPtr.h"

namespace ZVG {
class CRefCountedBuffer;
}

namespace ZUZ {

constexpr uint8_t kTCPIPLinkStartPattern[4] = {0xAB, 0xEB, 0xAF, 0xEC};
constexpr uint32_t kTCPIPLinkStartPatternSize = 4;
constexpr uint32_t kTCPIPLinkLengthSize = 4;
constexpr uint32_t kTCPIPLinkCheckSize = 4;
constexpr uint32_t kTCPIPLinkHeaderSize = kTCPIPLinkStartPatternSize + kTCPIPLinkLengthSize; // 8
constexpr uint32_t kTCPIPLinkFrameOverhead = kTCPIPLinkHeaderSize + kTCPIPLinkCheckSize;     // 12

// Check-value mask. Every sender and receiver of this stream must use the same value (the node's
// links and the programs' engine link both take it from here); changing it cuts off every peer
// built with the old value.
constexpr uint32_t kTCPIPLinkChecksumMask = 0x9E3779B9u;

// The largest stream frame: the sender refuses payloads longer than kTCPIPLinkMaxSendPayload so a
// whole frame never exceeds it; the receiver accepts lengths up to kTCPIPLinkMaxReceivePayload.
constexpr uint32_t kTCPIPLinkMaxFrameSize = 1500;
constexpr uint32_t kTCPIPLinkMaxSendPayload = kTCPIPLinkMaxFrameSize - kTCPIPLinkFrameOverhead; // 1488
constexpr uint32_t kTCPIPLinkMaxReceivePayload = 1500;

// Sum of the payload bytes (unsigned, modulo 2^32), exclusive-or the mask.
uint32_t ComputeTCPIPLinkChecksum(const uint8_t* payload, uint32_t n);

// Writes one stream frame for the payload at `out`. Answers the bytes written (n + 12), or 0 when
// the payload is longer than kTCPIPLinkMaxSendPayload or the frame does not fit in outSize.
uint32_t WriteTCPIPLinkFrame(const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t outSize);
// The same with the check value given (one verified when the payload was received).
uint32_t WriteTCPIPLinkFrameChecked(const uint8_t* payload, uint32_t n, uint32_t check, uint8_t* out, uint32_t outSize);

// What the parser found in the stream.
class ITCPIPLinkFrameSink {
public:
    // A frame whose check value matched; the sink takes over the one reference.
    virtual void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) = 0;
    // A frame that lies whole in the bytes being fed, its check value matched: `frame` points at
    // its start pattern (the `length` payload bytes at +8, the check value behind them) and is
    // valid only until Feed returns. True: the sink took it; false: it comes again in a buffer
    // (OnTCPIPLinkFrame). Either way it counts as accepted once.
    virtual bool OnTCPIPLinkFrameInPlace(const uint8_t* frame, uint32_t length)
    {
        (void)frame;
        (void)length;
        return false;
    }
    // A frame whose check value did not match (it has been dropped).
    virtual void OnTCPIPLinkCheckMismatch() {}
    // No buffer for a frame's payload: no memory, or a length of 0 (the frame is skipped).
    virtual void OnTCPIPLinkOutOfMemory() {}
    // A buffer of exactly `size` bytes for the next frame (one reference), for a sink that keeps
    // buffers to use again; null: the parser's allocator makes one.
    virtual ZVG::CRefCountedBuffer* TakeTCPIPLinkFrameBuffer(uint32_t size)
    {
        (void)size;
        return nullptr;
    }

protected:
    ~ITCPIPLinkFrameSink() = default;
};

// Receive state machine. Input that does not form a frame is dropped on the way back to the
// start pattern: a length above kTCPIPLinkMaxReceivePayload or of 0, or a wrong check value.
// One parser belongs to one stream and one thread.
class CTCPIPLinkFrameParser {
public:
    enum EState : uint8_t {
        kStateStartPattern = 1,
        kStateLength = 2,
        kStatePayload = 3,
        kStateCheck = 4,
    };

    // Counters of what the stream held (each counts frames, not bytes).
    struct SCounters {
        uint32_t framesAccepted = 0;
        uint32_t checkMismatches = 0;
        uint32_t lengthsTooLarge = 0;
        uint32_t zeroLengths = 0;
        uint32_t allocationFailures = 0;
    };

    // Makes the buffer for a payload of `size` bytes (size > 0); null when memory runs out.
    using FrameAllocator = ZVG::CRefCountedBuffer* (*)(uint32_t size);

    CTCPIPLinkFrameParser();
    explicit CTCPIPLinkFrameParser(FrameAllocator allocator);
    ~CTCPIPLinkFrameParser();
    CTCPIPLinkFrameParser(const CTCPIPLinkFrameParser&) = delete;
    CTCPIPLinkFrameParser& operator=(const CTCPIPLinkFrameParser&) = delete;

    // Runs every byte through the state machine; complete frames and errors go to the sink as
    // they are found, in stream order.
    void Feed(const uint8_t* bytes, size_t n, ITCPIPLinkFrameSink& sink);
    // Drops a frame being assembled and looks for a start pattern again.
    void Reset();

    EState GetState() const { return m_state; }
    const SCounters& GetCounters() const { return m_counters; }
    // Within OnTCPIPLinkFrame: the frame's check value as read from the stream (it matched).
    uint32_t GetFrameCheck() const { return m_check; }

private:
    void BeginPayload(ITCPIPLinkFrameSink& sink);
    void EndFrame(ITCPIPLinkFrameSink& sink);
    // At a frame's start with at least the framing's bytes available: takes a frame that lies
    // whole in them (advancing i past what it consumed) and answers true; false leaves everything
    // to the byte-wise states.
    bool TakeWholeFrame(const uint8_t* at, size_t available, size_t& i, ITCPIPLinkFrameSink& sink);

    FrameAllocator m_allocator;
    ZVG::CRefPtr<ZVG::CRefCountedBuffer> m_frame; // being assembled
    uint32_t m_writePosition = 0;
    uint32_t m_index = 0;  // within the current field
    uint32_t m_length = 0;
    uint32_t m_check = 0;  // as read from the stream
    uint32_t m_sum = 0;    // of the payload bytes so far
    SCounters m_counters;
    EState m_state = kStateStartPattern;
};

} // namespace ZUZ
