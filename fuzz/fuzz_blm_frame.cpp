// The boot-loader pipe-frame parser on client bytes cut into reads of varying size, and the
// pass-through frame check on the same bytes. Every delivered frame must encode again to bytes
// that the parser delivers unchanged; the assembly buffer never holds more than one largest frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zuz/transport/BLMFrame.h"

namespace {

// Several client reads' worth; larger inputs only slow the search down.
constexpr size_t kMaxInput = 8192;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct CFrames : ZVBLM::IBLMParserHandler {
    std::vector<std::vector<uint8_t>> encoded;
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override
    {
        Check(length <= ZVBLM::kMaxBootLoaderPayload);
        std::vector<uint8_t> frame(ZVBLM::kMaxPipeFrameSize);
        uint32_t size = uint32_t(frame.size());
        Check(ZVBLM::EncodePipeFrame(deviceAddress, frame.data(), length, size, payload));
        frame.resize(size);
        encoded.push_back(std::move(frame));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    // The first byte picks the read size, as a client's reads would cut the stream.
    const size_t chunk = size_t(data[0]) * 8 + 1;
    ++data;
    --size;

    CFrames frames;
    ZVBLM::CBLMParser parser(&frames);
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        // A copy of exactly the read, so an overread shows up.
        std::vector<uint8_t> read(data + at, data + at + n);
        parser.Feed(read.data(), read.size());
        Check(parser.GetBufferedLength() <= ZVBLM::kPipeParserBufferSize);
    }

    // What was delivered is delivered again, unchanged, from its own encoding.
    for (const std::vector<uint8_t>& frame : frames.encoded) {
        CFrames again;
        ZVBLM::CBLMParser reparse(&again);
        reparse.Feed(frame.data(), frame.size());
        Check(again.encoded.size() == 1 && again.encoded[0] == frame);
    }

    std::vector<uint8_t> whole(data, data + size);
    const uint8_t* payload = nullptr;
    uint16_t payloadLength = 0;
    if (ZVBLM::ParsePassThroughFrame(whole.data(), uint32_t(whole.size()), payload, payloadLength))
        Check(payload + payloadLength <= whole.data() + whole.size());
    return 0;
}
