/*
 * Builds and reads the frames of the Ethernet transport. BuildEthFrame validates every message
 * first, then writes the header (flags with the version, sequence, destination and source
 * addresses, message count). Each message follows as a 16-bit length and its bytes, padded to an
 * even length, then zero fill up to the computed frame size and an Adler-32 check value at the
 * end. CEthFrameReader reverses this, and Check must succeed first: ReadHeader and NextMessage
 * refuse to work while its data pointer is null, and Classify only tests the flags Check loaded.
 */
#include "zuz/transport/TransportFrame.h"

#include <cstring>

#include "protocol/wire/Adler32.h"
#include "protocol/wire/WireCodec.h"

namespace ZUZ {

uint32_t ComputeEthCheckValue(const uint8_t* data, size_t n) { return ZVG::ComputeAdler32(data, kEthCheckStart, n); }

// Every message is validated before anything is written, so a rejected call returns 0 with out
// untouched: too many messages, an empty or oversized one, or a total above kEthFrameMaxSize.
uint32_t BuildEthFrame(uint8_t* out, uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                       const ZVG::CTransportAddress& source, const CEthMessageView* messages, uint32_t count)
{
    if (count > kEthMaxMessagesPerFrame)
        return 0;
    uint32_t area = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (messages[i].length == 0 || messages[i].length > kEthMaxMessageSize)
            return 0;
        area += EthMessageAreaSize(messages[i].length);
    }
    const uint32_t size = EthFrameSize(area);
    if (size > kEthFrameMaxSize)
        return 0;

    uint8_t* p = out;
    ZVG::PutU32(p, flags | kEthVersion);
    ZVG::PutU32(p, sequence);
    destination.Write(p);
    source.Write(p);
    ZVG::PutU16(p, uint16_t(count));
    for (uint32_t i = 0; i < count; ++i) {
        ZVG::PutU16(p, uint16_t(messages[i].length));
        ZVG::PutBytes(p, messages[i].data, messages[i].length);
        if (messages[i].length & 1)
            ZVG::PutU8(p, 0);
    }
    const uint32_t used = uint32_t(p - out);
    // Zero fill up to the check value, so every frame has exactly the size EthFrameSize gives.
    ZVG::PutZeros(p, size - kEthCheckSize - used);
    ZVG::PutU32(p, ComputeEthCheckValue(out, size - kEthCheckSize));
    return size;
}

// The body must already lie in out. It is zero-padded to EthPassThroughFrameSize and sealed; 0 is
// returned for an empty or oversized body.
uint32_t SealEthPassThroughFrame(uint8_t* out, uint32_t length)
{
    if (length == 0)
        return 0;
    const uint32_t size = EthPassThroughFrameSize(length);
    if (size > kEthFrameMaxSize)
        return 0;
    std::memset(out + length, 0, size - kEthCheckSize - length);
    ZVG::StoreU32(out + size - kEthCheckSize, ComputeEthCheckValue(out, size - kEthCheckSize));
    return size;
}

EEthFrameError CEthFrameReader::Check(const uint8_t* data, uint32_t n)
{
    // State is cleared first, so after a failed Check the other methods refuse to read.
    m_data = nullptr;
    m_size = m_flags = m_sequence = m_cursor = m_end = 0;
    if (!data || n < kEthReceiveMinSize)
        return EEthFrameError::TooSmall;
    if (n % 4 != 0)
        return EEthFrameError::InvalidSize;
    if (n > kEthFrameMaxSize)
        return EEthFrameError::TooLarge;
    const uint32_t end = n - kEthCheckSize;
    if (ComputeEthCheckValue(data, end) != ZVG::LoadU32(data + end))
        return EEthFrameError::CheckFailed;
    m_data = data;
    m_size = n;
    m_end = end;
    // 14 bytes at least: flags and sequence lie before the check value.
    m_flags = ZVG::LoadU32(data);
    m_sequence = ZVG::LoadU32(data + 4);
    m_cursor = kEthHeaderSize;
    return EEthFrameError::None;
}

EEthFrameError CEthFrameReader::Classify() const
{
    if ((m_flags & kEthClassMask) != 0)
        return EEthFrameError::UnknownClass;
    if ((m_flags & kEthVersionMask) != kEthVersion)
        return EEthFrameError::BadVersion;
    return EEthFrameError::None;
}

bool CEthFrameReader::ReadHeader(ZVG::CTransportAddress* destination, ZVG::CTransportAddress* source,
                                 uint16_t* count)
{
    if (!m_data || m_end < kEthHeaderSize)
        return false;
    const uint8_t* p = m_data + kEthAddressOffset;
    const uint8_t* end = m_data + m_end;
    if (!destination->Read(p, end) || !source->Read(p, end))
        return false;
    *count = ZVG::GetU16(p);
    m_cursor = kEthHeaderSize;
    return true;
}

// Returns TooSmall when no length field fits or the length is zero, and TooLarge when the length
// exceeds the limit or the bytes left. The cursor moves past the data and its pad byte.
EEthFrameError CEthFrameReader::NextMessage(CEthMessageView* message)
{
    if (!m_data || m_cursor > m_end || m_end - m_cursor < kEthMessageLengthSize)
        return EEthFrameError::TooSmall;
    const uint32_t length = ZVG::LoadU16(m_data + m_cursor);
    const uint32_t left = m_end - m_cursor - kEthMessageLengthSize;
    if (length > kEthMaxMessageSize || length > left)
        return EEthFrameError::TooLarge;
    if (length == 0)
        return EEthFrameError::TooSmall;
    message->data = m_data + m_cursor + kEthMessageLengthSize;
    message->length = length;
    m_cursor += kEthMessageLengthSize + length;
    // The pad byte of an odd length may be missing only in a frame that ends here.
    if ((length & 1) && m_cursor < m_end)
        ++m_cursor;
    return EEthFrameError::None;
}

} // namespace ZUZ
