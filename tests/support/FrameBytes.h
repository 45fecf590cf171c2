#pragma once
// Frame helpers for message tests: serialise a built frame to bytes, parse bytes as a received
// frame, and check that every cut of a frame's bytes is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/wire/Packet.h"

namespace ZVTest {

// The wire bytes of a built frame.
inline std::vector<uint8_t> SerializeFrame(const ZVG::CPacket& frame)
{
    std::vector<uint8_t> bytes;
    ZVG::CRefCountedBuffer* b = frame.Serialize();
    if (!b)
        return bytes;
    bytes.assign(b->GetData(), b->GetData() + b->GetSize());
    b->Release();
    return bytes;
}

// A received buffer holding the first n bytes, sized exactly so that the sanitizers see any read
// past it. The caller passes its one reference on (ParseHeader takes it).
inline ZVG::CRefCountedBuffer* ReceivedBuffer(const std::vector<uint8_t>& bytes, size_t n)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(n));
    if (b && n)
        std::memcpy(b->GetData(), bytes.data(), n);
    return b;
}

// Header and messages of the first n bytes decode.
inline bool ParsesAsFrame(ZVG::CPacket& frame, const std::vector<uint8_t>& bytes, size_t n)
{
    return frame.ParseHeader(ReceivedBuffer(bytes, n)) && frame.ParseMessages();
}

// Every cut of the frame before `needed` bytes (the end of its last message, trailing padding
// excluded) fails to decode.
inline ::testing::AssertionResult EveryCutFails(const std::vector<uint8_t>& bytes, size_t needed)
{
    for (size_t n = 0; n < needed && n <= bytes.size(); ++n) {
        ZVG::CPacket frame;
        if (ParsesAsFrame(frame, bytes, n))
            return ::testing::AssertionFailure() << "the first " << n << " of " << bytes.size() << " bytes decode";
    }
    return ::testing::AssertionSuccess();
}

} // namespace ZVTest
