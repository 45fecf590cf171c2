#pragma once
// The link-port message transport's (MLTP) frame: protocol frames and a few control messages over
// the byte stream of a link-port plug-in port. The endpoint that speaks it is
// zuz/links/ZRPVESKMsgLinkTransportProtocol.h.
//
// Frame (little-endian): EF 51; u16 with the message type in the top 4 bits and the payload
// length L (0..1420) in the low 12; L payload bytes; zero padding to a multiple of 4; u32 check
// value over everything before it (ComputeAdler32 from kMLTPCheckStart).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ZVG {

// ---- Frame -------------------------------------------------------------------------------------
constexpr uint8_t kMLTPStartByte0 = 0xEF;
constexpr uint8_t kMLTPStartByte1 = 0x51;
constexpr uint32_t kMLTPHeaderSize = 4;
constexpr uint32_t kMLTPCheckValueSize = 4;
constexpr uint32_t kMLTPMaxPayload = 1420;
constexpr uint16_t kMLTPTypeMask = 0xF000;
constexpr uint16_t kMLTPLengthMask = 0x0FFF;

// Whole frame for a payload of `length` bytes: header, payload and padding rounded to 4, check.
constexpr uint32_t MLTPFrameSize(uint32_t length)
{
    return ((length + kMLTPHeaderSize + 3) & ~3u) + kMLTPCheckValueSize;
}
constexpr uint32_t kMLTPMaxFrameSize = MLTPFrameSize(kMLTPMaxPayload); // 1428
static_assert(kMLTPMaxFrameSize == 1428);

// ---- Message types ---------------------------------------------------------------------------
// Host to device.
constexpr uint16_t kMLTPHelloAnswer = 0x0000;
constexpr uint16_t kMLTPKeepAliveAnswer = 0x1000;
constexpr uint16_t kMLTPHostData = 0x2000;
constexpr uint16_t kMLTPEnterBootLoader = 0x3000;
constexpr uint16_t kMLTPSendDeviceInformation = 0x4000;
constexpr uint16_t kMLTPHostAcknowledge = 0x7000;
// Device to host.
constexpr uint16_t kMLTPHello = 0x8000;            // 1 byte: non-zero = keep-alive supervision
constexpr uint16_t kMLTPDisconnect = 0x9000;
constexpr uint16_t kMLTPKeepAlive = 0xA000;
constexpr uint16_t kMLTPDeviceData = 0xB000;
constexpr uint16_t kMLTPEnteringBootLoader = 0xC000;
constexpr uint16_t kMLTPFlowControl = 0xD000;      // 1 byte: non-zero = the host may send
constexpr uint16_t kMLTPDeviceInformation = 0xE000; // see the layout below
constexpr uint16_t kMLTPDeviceAcknowledge = 0xF000;

// Device information payload: byte 0 non-zero = valid, byte 1 = 0, the 6-byte boot-loader
// address, then the 212-byte boot-loader message.
constexpr uint32_t kMLTPDeviceInformationSize = 220;
constexpr uint32_t kMLTPDeviceAddressOffset = 2;
constexpr uint32_t kMLTPDeviceAddressSize = 6;
constexpr uint32_t kMLTPBootLoaderMessageOffset = 8;
constexpr uint32_t kMLTPBootLoaderMessageSize = 212;
static_assert(kMLTPBootLoaderMessageOffset + kMLTPBootLoaderMessageSize == kMLTPDeviceInformationSize);

// Writes one frame into `out` (room for `outSize` bytes). Answers its size, 0 when the payload
// is longer than kMLTPMaxPayload, the type has bits outside the type mask, or out is too small.
uint32_t BuildMLTPFrame(uint8_t* out, size_t outSize, uint16_t type, const uint8_t* payload,
                        uint32_t length);

// Reassembles frames from stream chunks of any size. No threads, no clock: the endpoint
// (zuz/links/ZRPVESKMsgLinkTransportProtocol.h) owns one, and the fuzz target drives one directly.
class CMLTPFrameAssembler {
public:
    // Called once per frame with a correct check value. The payload points into the assembler's
    // buffer and is valid during the call only; the sink must not feed the same assembler.
    using FrameSink = std::function<void(uint16_t type, const uint8_t* payload, uint32_t length)>;

    CMLTPFrameAssembler() = default;
    CMLTPFrameAssembler(const CMLTPFrameAssembler&) = delete;
    CMLTPFrameAssembler& operator=(const CMLTPFrameAssembler&) = delete;

    // Takes the bytes in as many pieces as fit the buffer, handling every complete frame.
    void Receive(const uint8_t* data, size_t n, const FrameSink& sink);
    void Reset();

    // Frames thrown away: oversized length, wrong check value, or an overfull buffer.
    uint32_t GetDroppedFrameCount() const { return m_droppedFrames.load(std::memory_order_relaxed); }
    // Bytes passed over while looking for the start of a frame.
    uint32_t GetSkippedByteCount() const { return m_skippedBytes.load(std::memory_order_relaxed); }
    uint32_t GetBufferedSize() const { return m_writePosition; }

private:
    void Parse(const FrameSink& sink);

    uint32_t m_writePosition = 0;
    // The frame being read, and where the parser waits (0 start, 1 header, 2 payload, 3 check).
    uint16_t m_type = 0;
    uint16_t m_length = 0;
    uint8_t m_parseState = 0;
    std::atomic<uint32_t> m_droppedFrames{0};
    std::atomic<uint32_t> m_skippedBytes{0};
    alignas(4) uint8_t m_buffer[kMLTPMaxFrameSize];
};

} // namespace ZVG
