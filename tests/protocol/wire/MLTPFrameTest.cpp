// The link-port message transport's frame: its layout, and the reassembling parser against broken
// and cut input.
#include "protocol/wire/MLTPFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/wire/Adler32.h"
#include "protocol/wire/FrameCheckValues.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZVG::CMLTPFrameAssembler;

// Builds into a buffer of the largest frame size, then trims it to the length BuildMLTPFrame
// returns. A refused build returns 0, so it yields an empty vector.
Bytes Frame(uint16_t type, const Bytes& payload)
{
    Bytes out(ZVG::kMLTPMaxFrameSize);
    uint32_t n = ZVG::BuildMLTPFrame(out.data(), out.size(), type, payload.data(), uint32_t(payload.size()));
    out.resize(n);
    return out;
}

// Joins the parts in order into one stream, the way they would arrive on the link.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes step by 7 from the seed. Payloads of one length but different seeds therefore differ, and
// a shifted or cut payload fails the comparison.
Bytes Pattern(size_t n, uint8_t seed = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

// Owning copy of one delivered frame, compared by type and payload bytes, so whole result vectors
// can be checked with EXPECT_EQ.
struct ParsedFrame {
    uint16_t type;
    Bytes payload;
    bool operator==(const ParsedFrame& o) const { return type == o.type && payload == o.payload; }
};

// Feeds bytes to an assembler in pieces of `chunk` and collects the frames.
std::vector<ParsedFrame> Parse(CMLTPFrameAssembler& assembler, const Bytes& bytes, size_t chunk = SIZE_MAX)
{
    std::vector<ParsedFrame> frames;
    // Copies the payload so each ParsedFrame owns its bytes after Receive has returned.
    auto sink = [&](uint16_t type, const uint8_t* payload, uint32_t length) {
        frames.push_back({type, Bytes(payload, payload + length)});
    };
    for (size_t at = 0; at < bytes.size();) {
        // With the default chunk of SIZE_MAX the min picks the remaining size, so the whole input
        // goes in one call.
        size_t n = std::min(chunk, bytes.size() - at);
        // An exactly sized copy, so the sanitizers catch any read past the chunk.
        Bytes piece(bytes.begin() + at, bytes.begin() + at + n);
        assembler.Receive(piece.data(), piece.size(), sink);
        at += n;
    }
    return frames;
}

TEST(MLTPFrame, LayoutPaddingAndCheckValue)
{
    const Bytes payload = {1, 2, 3, 4, 5, 6};
    const Bytes frame = Frame(ZVG::kMLTPDeviceData, payload);
    ASSERT_EQ(frame.size(), 16u); // 4 header, 6 payload, 2 padding, 4 check
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0xEF, 0x51, 0x06, 0xB0}));
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 10), payload);
    EXPECT_EQ(frame[10], 0);
    EXPECT_EQ(frame[11], 0);
    // The check value is Adler32 from kMLTPCheckStart over the first 12 bytes (header, payload,
    // padding), stored little-endian in the last four.
    const uint32_t check = ZVG::ComputeAdler32(frame.data(), ZVG::kMLTPCheckStart, 12);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()),
              (Bytes{uint8_t(check), uint8_t(check >> 8), uint8_t(check >> 16), uint8_t(check >> 24)}));
    // The starting sums are not the standard ones: a plain Adler-32 does not pass.
    EXPECT_NE(check, ZVG::ComputeAdler32(frame.data(), 1, 12));

    // Expected size is the 4-byte header, the payload padded up to a multiple of 4, and the 4-byte
    // check. So 0 gives 8, 1 and 4 give 12, 5 gives 16, and 1420, already a multiple of 4, gives
    // 1428.
    struct Case { uint32_t length; uint32_t size; };
    for (Case c : {Case{0, 8}, Case{1, 12}, Case{4, 12}, Case{5, 16}, Case{1420, 1428}}) {
        Bytes p = Pattern(c.length);
        EXPECT_EQ(Frame(ZVG::kMLTPHostData, p).size(), c.size) << c.length;
    }
    Bytes out(2000);
    Bytes big = Pattern(1421);
    // Each of these builds is refused with 0: one byte past the largest payload (1421), the type
    // 0x2001, and a 15-byte buffer for a 6-byte payload that needs 16.
    EXPECT_EQ(ZVG::BuildMLTPFrame(out.data(), out.size(), ZVG::kMLTPHostData, big.data(), 1421), 0u);
    EXPECT_EQ(ZVG::BuildMLTPFrame(out.data(), out.size(), 0x2001, big.data(), 4), 0u);
    EXPECT_EQ(ZVG::BuildMLTPFrame(out.data(), 15, ZVG::kMLTPHostData, big.data(), 6), 0u);
}

TEST(MLTPAssembler, FindsEveryGoodFrameAmongBrokenInput)
{
    const Bytes a = Frame(ZVG::kMLTPDeviceData, Pattern(6, 1));
    const Bytes b = Frame(ZVG::kMLTPKeepAlive, {});
    const Bytes c = Frame(ZVG::kMLTPDeviceData, Pattern(1420, 3));
    Bytes badCheck = Frame(ZVG::kMLTPDeviceData, Pattern(9, 2));
    // Flipping one payload bit leaves the header readable, so the frame is read in full and then
    // rejected on its check value, counting one drop.
    badCheck[6] ^= 0x01;
    const Bytes oversized = {0xEF, 0x51, 0x8D, 0xB5}; // length 1421
    const Bytes garbage = {0x00, 0xEF, 0xEF, 0x12, 0x51, 0xEF, 0x33, 0xFF};

    struct Case {
        const char* name;
        Bytes input;
        std::vector<ParsedFrame> expected;
        uint32_t dropped;
    };
    const std::vector<Case> cases = {
        {"two frames in one piece", Concat({a, b}), {{0xB000, Pattern(6, 1)}, {0xA000, {}}}, 0},
        {"length 1421 then a frame", Concat({oversized, a}), {{0xB000, Pattern(6, 1)}}, 1},
        {"wrong check value then a frame", Concat({badCheck, b}), {{0xA000, {}}}, 1},
        {"garbage around frames", Concat({garbage, a, garbage, c, garbage}),
         {{0xB000, Pattern(6, 1)}, {0xB000, Pattern(1420, 3)}}, 0},
        {"long garbage, then a frame", Concat({Pattern(5000, 0x10), c}), {{0xB000, Pattern(1420, 3)}}, 0},
        {"cut frame only", Bytes(c.begin(), c.end() - 1), {}, 0},
    };
    for (const Case& tc : cases) {
        // Pieces of 1 byte, 3 bytes, 97 bytes, one whole largest frame (1428) and the entire
        // input. The frames found and the drop count must be the same however the input is split.
        for (size_t chunk : {size_t(1), size_t(3), size_t(97), size_t(1428), SIZE_MAX}) {
            SCOPED_TRACE(testing::Message() << tc.name << ", pieces of " << chunk);
            CMLTPFrameAssembler assembler;
            EXPECT_EQ(Parse(assembler, tc.input, chunk), tc.expected);
            EXPECT_EQ(assembler.GetDroppedFrameCount(), tc.dropped);
        }
    }
}

TEST(MLTPAssembler, KeepsAPartialFrameAcrossCallsAndNeverOverfills)
{
    CMLTPFrameAssembler assembler;
    const Bytes c = Frame(ZVG::kMLTPDeviceData, Pattern(1420, 5));
    // Everything but the last byte waits in the buffer; more input than the buffer holds in one
    // call is taken in pieces.
    EXPECT_TRUE(Parse(assembler, Bytes(c.begin(), c.end() - 1)).empty());
    // All 1427 bytes of the cut frame are held back, none delivered or dropped.
    EXPECT_EQ(assembler.GetBufferedSize(), c.size() - 1);
    const Bytes rest = Concat({Bytes{c.back()}, c, c});
    // The first byte of rest completes the held frame; the two whole frames behind it make 2857
    // bytes in one call.
    EXPECT_EQ(Parse(assembler, rest).size(), 3u);
    EXPECT_EQ(assembler.GetBufferedSize(), 0u);
    EXPECT_EQ(assembler.GetDroppedFrameCount(), 0u);
}

} // namespace
