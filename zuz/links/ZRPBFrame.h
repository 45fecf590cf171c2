#pragma once
// ZRPB frames: boot-loader messages to and from a device in boot-loader mode behind a link-port
// plug-in port. Little-endian: 'Z','R','P','B'; the 6-byte device address; u16 payload length L
// (at most 1200); L payload bytes; padding to a multiple of 4; u32 ComputeZRPBChecksum over the
// L payload bytes. A plain codec: no threads, no clock.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "zuz/transport/BLMFrame.h"

namespace ZUZ {

constexpr size_t kZRPBTagSize = 4;
constexpr uint8_t kZRPBTag[kZRPBTagSize] = {'Z', 'R', 'P', 'B'};
constexpr size_t kZRPBAddressOffset = 4;
constexpr size_t kZRPBLengthOffset = 10;
constexpr size_t kZRPBHeaderSize = 12;
constexpr size_t kZRPBCheckSize = 4;
constexpr uint16_t kZRPBMaxPayload = ZVBLM::kMaxBootLoaderPayload;

// Payload rounded up to a multiple of 4.
constexpr uint32_t ZRPBPaddedLength(uint32_t length) { return (length + 3) & ~3u; }
constexpr uint32_t ZRPBFrameSize(uint32_t length)
{
    return uint32_t(kZRPBHeaderSize + ZRPBPaddedLength(length) + kZRPBCheckSize);
}
// The largest frame. The assembly buffer holds one whole (1216 bytes), so that a message of the
// largest payload can complete in it.
constexpr uint32_t kZRPBMaxFrameSize = ZRPBFrameSize(kZRPBMaxPayload);
static_assert(kZRPBMaxFrameSize == 1216);

// Writes one frame into out (room for outSize bytes); answers its size, or 0 when the payload is
// above the largest or out is too small. Padding bytes are 0.
uint32_t BuildZRPBFrame(uint8_t* out, size_t outSize, const uint8_t* deviceAddress, const uint8_t* payload,
                        uint16_t length);

// Reassembles ZRPB frames from stream chunks of any size.
class CZRPBFrameAssembler {
public:
    // payload and deviceAddress point into the assembler's buffer, valid for the call only.
    using FrameSink = std::function<void(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress)>;

    CZRPBFrameAssembler() = default;
    CZRPBFrameAssembler(const CZRPBFrameAssembler&) = delete;
    CZRPBFrameAssembler& operator=(const CZRPBFrameAssembler&) = delete;

    // Copies what fits behind the buffered bytes, parses, and repeats until every byte is taken.
    void Receive(const uint8_t* data, size_t n, const FrameSink& sink);
    void Reset();

    uint32_t GetBufferedSize() const { return m_writePosition; }
    uint32_t GetDeliveredCount() const { return m_delivered; }
    // Frames with a length above the largest payload or a wrong check value, and full buffers
    // thrown away.
    uint32_t GetDroppedCount() const { return m_dropped; }

private:
    void Parse(const FrameSink& sink);

    uint32_t m_writePosition = 0;
    uint8_t m_state = 0; // 0 tag, 1 header, 2 payload, 3 check
    uint16_t m_payloadLength = 0;
    uint32_t m_paddedLength = 0;
    uint32_t m_delivered = 0;
    uint32_t m_dropped = 0;
    alignas(4) uint8_t m_buffer[kZRPBMaxFrameSize] = {};
};

} // namespace ZUZ
