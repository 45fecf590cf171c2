#pragma once
// Boot-loader framings: the pipe frame on the boot-loader manager's TCP stream, the pass-through
// frame carried by the Ethernet transport, and the check value of the ZRPB frames exchanged with
// devices behind link-port plug-ins. Plain codecs: no threads, sockets or clocks.
#include "protocol/wire/FrameCheckValues.h"
#include <cstddef>
#include <cstdint>

#include "zuz/transport/TransportFrame.h"

namespace ZVBLM {

constexpr size_t kDeviceAddressSize = 6;
// FF FF FF FF FF FF: every device.
constexpr uint8_t kBroadcastDeviceAddress[kDeviceAddressSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
bool IsBroadcastDeviceAddress(const uint8_t* deviceAddress);

// TCP port of the boot-loader manager server on the local computer.
constexpr uint16_t kBootLoaderManagerPort = 40989;

// Largest boot-loader message, in every framing.
constexpr uint16_t kMaxBootLoaderPayload = 1200;

// ---- Pipe frame: "ZVBL", device address, u16 length L, L payload bytes, "LBVZ" --------------
constexpr size_t kPipeTagSize = 4;
constexpr uint8_t kPipeStartTag[kPipeTagSize] = {'Z', 'V', 'B', 'L'};
constexpr uint8_t kPipeEndTag[kPipeTagSize] = {'L', 'B', 'V', 'Z'};
constexpr size_t kPipeAddressOffset = 4;
constexpr size_t kPipeLengthOffset = 10;
constexpr size_t kPipeHeaderSize = 12;
constexpr size_t kPipeFrameOverhead = kPipeHeaderSize + kPipeTagSize; // 16
constexpr size_t kMaxPipeFrameSize = kPipeFrameOverhead + kMaxBootLoaderPayload; // 1216
// The parser's assembly buffer holds exactly one largest frame.
constexpr size_t kPipeParserBufferSize = kMaxPipeFrameSize;

// Writes one pipe frame into buffer. False when size is below L + 16 or L is above the largest
// payload (the peer would skip such a frame); otherwise size = L + 16.
bool EncodePipeFrame(const uint8_t* deviceAddress, uint8_t* buffer, uint16_t length, uint32_t& size,
                     const uint8_t* payload);

class IBLMParserHandler {
public:
    virtual ~IBLMParserHandler() = default;
    // payload and deviceAddress point into the parser's buffer and are valid for the call only.
    virtual void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) = 0;
};

// Reassembles pipe frames from stream chunks of any size. Not thread-safe: one reader feeds it.
class CBLMParser {
public:
    enum EState : uint8_t {
        kStateSeekTag = 0,
        kStateHeader = 1,
        kStatePayload = 2,
        kStateEndTag = 3,
        kStateDeliver = 4,
    };

    explicit CBLMParser(IBLMParserHandler* handler) : m_handler(handler) {}

    // Takes any number of bytes: copies what fits behind the buffered bytes, parses, repeats.
    void Feed(const uint8_t* data, size_t length);
    void Reset();

    size_t GetBufferedLength() const { return m_writePosition; }
    uint8_t GetState() const { return m_state; }
    uint32_t GetFramesDelivered() const { return m_framesDelivered; }
    // Frames with a length above the largest payload or a wrong end tag.
    uint32_t GetFramesSkipped() const { return m_framesSkipped; }
    // Bytes thrown away while looking for a start tag, or with a full buffer holding no frame.
    uint32_t GetBytesDropped() const { return m_bytesDropped; }

private:
    void Parse();
    void SeekStartTag();
    void SkipStartTag();
    void RemoveFront(size_t count);

    IBLMParserHandler* m_handler;
    size_t m_writePosition = 0;
    uint8_t m_state = kStateSeekTag;
    uint8_t m_buffer[kPipeParserBufferSize] = {};
    uint16_t m_payloadLength = 0;
    uint32_t m_framesDelivered = 0;
    uint32_t m_framesSkipped = 0;
    uint32_t m_bytesDropped = 0;
};

// ---- Pass-through frame (class 1 of the Ethernet transport frame) ---------------------------
// u32 flags, u32 payload length, the payload; the transport pads it and appends its check value.
// The flags sent and the header size are the transport's (TransportFrame.h); a device may answer
// with any flags of this range.
constexpr uint32_t kPassThroughFlagsMin = ZUZ::kEthClassPassThrough;
constexpr uint32_t kPassThroughFlagsMax = 0x010000FF;
constexpr size_t kPassThroughBufferSize = ZUZ::kEthPassThroughHeaderSize + kMaxBootLoaderPayload;
static_assert(kMaxBootLoaderPayload == ZUZ::kEthPassThroughMaxPayload);

// Writes flags, length and payload; answers the bytes written (8 + L), 0 when L is above the
// largest payload or size is below 8 + L.
uint32_t BuildPassThroughFrame(uint8_t* buffer, size_t size, const uint8_t* payload, uint16_t length);

// Checks a received pass-through frame (flags onward, check value already removed): flags in
// range, payload length at most the largest payload and within length. On success points
// payload into frame.
bool ParsePassThroughFrame(const uint8_t* frame, uint32_t length, const uint8_t*& payload,
                           uint16_t& payloadLength);

// ---- ZRPB check value ------------------------------------------------------------------------
// Adler-32 from the ZRPB starting sums of protocol/wire/FrameCheckValues.h.
using ZVG::kZRPBInitialFirstSum;
using ZVG::kZRPBInitialSecondSum;
using ZVG::kZRPBCheckStart;

uint32_t ComputeZRPBChecksum(uint32_t length, const uint8_t* data);

} // namespace ZVBLM
