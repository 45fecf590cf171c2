#pragma once
// An in-memory byte transport for the application-link server and the frames a program on the far
// side sends and reads.
#include <cstdint>
#include <vector>

#include "linkserver/framing/StreamFraming.h"
#include "zuz/apps/LinkServerInterface.h"

namespace ZLinkTest {

using Bytes = std::vector<uint8_t>;

struct SFrame {
    uint16_t type = 0;
    Bytes payload;
    bool operator==(const SFrame&) const = default;
};

// Frame bytes as the program sends them.
inline Bytes MakeFrame(uint16_t type, const Bytes& payload)
{
    Bytes frame = {ZRS::CStreamFraming::kSync0, ZRS::CStreamFraming::kSync1};
    const uint16_t word = uint16_t(type | payload.size());
    frame.push_back(uint8_t(word));
    frame.push_back(uint8_t(word >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(ZRS::CStreamFraming::ComputeCRC(frame.data(), uint32_t(frame.size())));
    return frame;
}

inline Bytes OpenRequest(uint16_t largestFrame, uint16_t largestPayload, uint8_t flags)
{
    return MakeFrame(ZRS::CStreamFraming::kTypeOpenRequest,
                     {uint8_t(largestFrame), uint8_t(largestFrame >> 8), uint8_t(largestPayload),
                      uint8_t(largestPayload >> 8), flags});
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Little-endian pieces of expected messages, and reads from received ones (0 past the end).
inline Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline uint16_t GetLe16(const Bytes& b, size_t at = 0)
{
    return b.size() < at + 2 ? 0 : uint16_t(b[at] | (b[at + 1] << 8));
}
inline uint32_t GetLe32(const Bytes& b, size_t at = 0)
{
    return b.size() < at + 4 ? 0 : uint32_t(GetLe16(b, at) | (uint32_t(GetLe16(b, at + 2)) << 16));
}

// A link message: handle, id, third word, payload.
inline Bytes Message(uint32_t handle, uint16_t id, const Bytes& payload = {}, uint16_t word = 0)
{
    Bytes m = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16), uint8_t(handle >> 24),
               uint8_t(id),     uint8_t(id >> 8),     uint8_t(word),         uint8_t(word >> 8)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline Bytes DataFrame(const Bytes& message) { return MakeFrame(ZRS::CStreamFraming::kTypeDataFromApp, message); }

// Records what the server sends; delivers the program's bytes to the registered receive entry.
class MemoryTransport {
public:
    ZRS::StreamTransport Get()
    {
        ZRS::StreamTransport t;
        t.send = &MemoryTransport::Send;
        t.startReceive = &MemoryTransport::StartReceive;
        t.context = this;
        return t;
    }

    void Deliver(const Bytes& bytes)
    {
        if (entry)
            entry(bytes.data(), uint32_t(bytes.size()), framing);
    }

    // Every whole frame sent since the last call, parsed; the check byte must be right.
    std::vector<SFrame> TakeFrames()
    {
        std::vector<SFrame> frames;
        size_t i = 0;
        while (i + 5 <= sent.size()) {
            const uint16_t word = uint16_t(sent[i + 2] | (sent[i + 3] << 8));
            const size_t length = word & 0x7FF;
            if (sent[i] != 0xFE || sent[i + 1] != 0xA1 || i + length + 5 > sent.size())
                break;
            const uint8_t crc = ZRS::CStreamFraming::ComputeCRC(sent.data() + i, uint32_t(length + 4));
            if (crc != sent[i + 4 + length])
                break;
            frames.push_back({uint16_t(word & 0xF800), Bytes(sent.begin() + long(i) + 4, sent.begin() + long(i + 4 + length))});
            i += length + 5;
        }
        badBytes = sent.size() - i;
        sent.clear();
        return frames;
    }

    Bytes sent;
    size_t badBytes = 0; // bytes of the last TakeFrames that formed no good frame
    bool refuse = false;
    uint32_t shortBy = 0;
    ZRS::StreamReceiveEntry entry = nullptr;
    void* framing = nullptr;

private:
    static bool Send(const uint8_t* bytes, uint32_t length, uint32_t* written, void* context)
    {
        auto* self = static_cast<MemoryTransport*>(context);
        if (self->refuse)
            return false;
        self->sent.insert(self->sent.end(), bytes, bytes + length);
        *written = length - self->shortBy;
        return true;
    }
    static void StartReceive(ZRS::StreamReceiveEntry entry, void* framing, void* context)
    {
        auto* self = static_cast<MemoryTransport*>(context);
        self->entry = entry;
        self->framing = framing;
    }
};

} // namespace ZLinkTest
