#pragma once
// The Ethernet transport frame: the payload of an Ethernet frame of EtherType 0x8927 between two
// network managers (or a network manager and a device). Plain codec, no threads or driver here.
//
// Layout (little-endian):
//   0  u32 flags            4  u32 sequence number
//   8  destination address (8)   16 source address (8)   24 u16 message count
//   26 messages: u16 length L (1..1420), L bytes, one zero byte when L is odd
//   zero padding to a multiple of 4, then the u32 check value; at least 48, at most 1500 bytes.
// Pass-through frames (class 1) carry u32 flags, u32 payload length, the payload, padding and the
// same check value.
#include <cstddef>
#include <cstdint>

#include "protocol/wire/FrameCheckValues.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

constexpr uint32_t kEthVersion = 17;
constexpr uint32_t kEthVersionMask = 0xFF;

// Flags word.
constexpr uint32_t kEthFlagAck = 0x100;
constexpr uint32_t kEthFlagNak = 0x200;
constexpr uint32_t kEthFlagSequenced = 0x400;
constexpr uint32_t kEthFlagRestart = 0x800; // only together with kEthFlagSequenced
constexpr uint32_t kEthRestartMask = kEthFlagSequenced | kEthFlagRestart;
constexpr uint32_t kEthNakReasonMask = 0xFF00; // reason nibble together with the ack/nak bits
constexpr uint32_t kEthNakPlain = 0x0200;
constexpr uint32_t kEthNakStop = 0x1200;
constexpr uint32_t kEthNakResume = 0x2200;
constexpr uint32_t kEthNakDuplicate = 0x4200;
constexpr uint32_t kEthWindowShift = 16;    // log2 of the granted window
constexpr uint32_t kEthWindowMask = 0xF0000;
constexpr uint32_t kEthWindowMaxField = 0x90000;
constexpr uint32_t kEthQueueShift = 20;     // log2 of (queue limit / 128)
constexpr uint32_t kEthQueueMask = 0xF00000;
constexpr uint32_t kEthQueueMaxField = 0x500000;
constexpr uint32_t kEthClassMask = 0xFF000000;
constexpr uint32_t kEthClassPassThrough = 0x01000000;

// Flag values this transport sends (the version is added when the frame is built).
constexpr uint32_t kEthSendData = kEthFlagSequenced;
constexpr uint32_t kEthSendDataRestart = kEthFlagSequenced | kEthFlagRestart;
constexpr uint32_t kEthSendBroadcast = 0;
constexpr uint32_t kEthSendAck = 0x450100;         // window 32, queue limit 2048
constexpr uint32_t kEthSendNak = 0x450200;
constexpr uint32_t kEthSendNakStop = 0x451200;
constexpr uint32_t kEthSendNakDuplicate = 0x454200;
constexpr uint32_t kEthSendResume = 0x2200;

// Pass-through frames.
constexpr uint32_t kEthPassThroughFlags = 0x01000011;
constexpr uint32_t kEthPassThroughHeaderSize = 8; // flags, payload length
constexpr uint32_t kEthPassThroughMaxPayload = 1200;

constexpr uint32_t kEthBroadcastSequence = 0xF0F0F0F0;
constexpr uint32_t kEthSequenceModulo = 0xF0000000; // sequence numbers run 0 .. 0xEFFFFFFF

constexpr uint32_t kEthFrameMinSize = 48;
constexpr uint32_t kEthFrameMaxSize = 1500;
constexpr uint32_t kEthReceiveMinSize = 14;
constexpr uint32_t kEthCheckSize = 4;
constexpr uint32_t kEthAddressOffset = 8;
constexpr uint32_t kEthHeaderSize = 26;       // through the message count
constexpr uint32_t kEthFixedOverhead = 28;    // header without the count, plus the check value
constexpr uint32_t kEthMessageLengthSize = 2;
constexpr uint32_t kEthMaxMessageSize = 1420; // the largest protocol frame a receiver takes
constexpr uint32_t kEthMaxMessagesPerFrame = 19;

// The check value continues Adler-32 from the Ethernet starting sums of
// protocol/wire/FrameCheckValues.h.
using ZVG::kEthCheckStartSum1;
using ZVG::kEthCheckStartSum2;
using ZVG::kEthCheckStart;

// Over the n bytes in front of the check value.
uint32_t ComputeEthCheckValue(const uint8_t* data, size_t n);

// Room a message takes in the message area: its length word, its bytes and the odd-length pad.
constexpr uint32_t EthMessageAreaSize(uint32_t length) { return kEthMessageLengthSize + length + (length & 1); }
// Exact size of a frame whose message area (sum of EthMessageAreaSize) is `messageArea` bytes.
constexpr uint32_t EthFrameSize(uint32_t messageArea)
{
    const uint32_t n = kEthFixedOverhead + ((kEthMessageLengthSize + messageArea + 3) & ~3u);
    return n < kEthFrameMinSize ? kEthFrameMinSize : n;
}
// Exact size of a pass-through frame holding `length` bytes of flags, length and payload.
constexpr uint32_t EthPassThroughFrameSize(uint32_t length)
{
    const uint32_t n = (length + kEthCheckSize + 3) & ~3u;
    return n < kEthFrameMinSize ? kEthFrameMinSize : n;
}

// One message to put into a frame.
struct CEthMessageView {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Writes a transport frame into `out` (room for kEthFrameMaxSize bytes). Flags get the version.
// Padding is zeroed. Answers the frame size, 0 when the messages do not fit or one is empty or
// longer than kEthMaxMessageSize, or there are more than kEthMaxMessagesPerFrame.
uint32_t BuildEthFrame(uint8_t* out, uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                       const ZVG::CTransportAddress& source, const CEthMessageView* messages, uint32_t count);

// Completes a pass-through frame in `out` (room for kEthFrameMaxSize bytes) whose first `length`
// bytes hold flags, payload length and payload: pads and appends the check value. Answers the
// frame size, 0 when length is 0 or the frame would exceed kEthFrameMaxSize.
uint32_t SealEthPassThroughFrame(uint8_t* out, uint32_t length);

// Why a received frame is refused; one statistics counter each.
enum class [[nodiscard]] EEthFrameError {
    None,
    TooSmall,
    InvalidSize,
    TooLarge,
    CheckFailed,
    UnknownClass,
    BadVersion,
};

// A received frame, checked before anything is read from it. Holds pointers into the caller's
// bytes, which must stay valid while it is used.
class CEthFrameReader {
public:
    // Size checks (in this order: too small, not a multiple of 4, too large), then the check value;
    // then flags and sequence are readable.
    EEthFrameError Check(const uint8_t* data, uint32_t n);
    // The class of a checked frame: None for a transport frame of this version, or why not;
    // UnknownClass also for a pass-through frame (IsPassThrough tells them apart).
    EEthFrameError Classify() const;
    bool IsPassThrough() const { return (m_flags & kEthClassMask) == kEthClassPassThrough; }

    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetSequence() const { return m_sequence; }
    const uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }

    // Both address fields and the message count; false when the frame is too short for them.
    bool ReadHeader(ZVG::CTransportAddress* destination, ZVG::CTransportAddress* source, uint16_t* count);

    // The next message of the area in front of the check value (call ReadHeader first). TooLarge
    // for a length above kEthMaxMessageSize or above the bytes left; TooSmall for a length of 0 or
    // a length word that does not fit.
    EEthFrameError NextMessage(CEthMessageView* message);

private:
    const uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_flags = 0;
    uint32_t m_sequence = 0;
    uint32_t m_cursor = 0;
    uint32_t m_end = 0; // where the check value starts
};

} // namespace ZUZ
