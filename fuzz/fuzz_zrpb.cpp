// ZRPB receive path of a boot-loader port: the reassembler fed the same bytes in pieces whose
// sizes come from the input. Every delivered message must be within the payload limit and must
// build again into a frame that parses back to the same message and address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zuz/links/ZRPBFrame.h"

namespace {

constexpr size_t kMaxInput = 8192;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void CheckRoundTrip(const uint8_t* payload, uint16_t length, const uint8_t* address)
{
    Check(length <= ZUZ::kZRPBMaxPayload);
    uint8_t frame[ZUZ::kZRPBMaxFrameSize];
    const uint32_t size = ZUZ::BuildZRPBFrame(frame, sizeof frame, address, payload, length);
    Check(size == ZUZ::ZRPBFrameSize(length));
    ZUZ::CZRPBFrameAssembler again;
    int seen = 0;
    again.Receive(frame, size, [&](const uint8_t* p, uint16_t l, const uint8_t* a) {
        Check(l == length && (l == 0 || std::memcmp(p, payload, l) == 0) && std::memcmp(a, address, 6) == 0);
        ++seen;
    });
    Check(seen == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    // First byte: chunk size (1..256) for the pieces.
    const size_t chunk = size_t(data[0]) + 1;
    ++data;
    --size;
    ZUZ::CZRPBFrameAssembler assembler;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        assembler.Receive(data + at, n, [](const uint8_t* p, uint16_t l, const uint8_t* a) {
            // Copy out: the round trip reuses no buffer of the assembler being fed.
            std::vector<uint8_t> payload(p, p + l);
            uint8_t address[6];
            std::memcpy(address, a, 6);
            CheckRoundTrip(payload.data(), l, address);
        });
        Check(assembler.GetBufferedSize() <= ZUZ::kZRPBMaxFrameSize);
    }
    return 0;
}
