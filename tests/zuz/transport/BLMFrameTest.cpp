// Boot-loader framings: pipe frame encoding and reassembly, pass-through frames, ZRPB check value.
#include "zuz/transport/BLMFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ZVBLM;

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kDevice[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Built by hand, independently of EncodePipeFrame.
Bytes PipeFrame(const uint8_t* device, const Bytes& payload, uint16_t declared, const char* endTag = "LBVZ")
{
    // The pipe frame is laid out as a 4-byte start tag, the 6-byte device address, the declared
    // payload length in little-endian order, the payload, then the 4-byte end tag, so a frame is
    // always the payload plus 16 bytes.
    Bytes f = {'Z', 'V', 'B', 'L'};
    f.insert(f.end(), device, device + 6);
    f.push_back(uint8_t(declared));
    f.push_back(uint8_t(declared >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), endTag, endTag + 4);
    return f;
}

Bytes PipeFrame(const uint8_t* device, const Bytes& payload)
{
    // The declared length is the real payload size cut to 16 bits, which gives a well-formed frame
    // for any payload up to 65535 bytes.
    return PipeFrame(device, payload, uint16_t(payload.size()));
}

Bytes Pattern(size_t n, uint8_t seed)
{
    // Each byte is seed + 7·i modulo 256, so Pattern(5, 1) gives 1, 8, 15, 22, 29.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

struct CFrame {
    Bytes payload;
    Bytes device;
};

struct CCollector : IBLMParserHandler {
    std::vector<CFrame> frames;
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override
    {
        // The payload and the 6 address bytes are copied into owned vectors so the test can
        // compare them after Feed returns.
        frames.push_back({Bytes(payload, payload + length), Bytes(deviceAddress, deviceAddress + 6)});
    }
};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST(BLMFrame, EncodePipeFrameIsByteExactAndChecksRoom)
{
    const Bytes payload = Pattern(5, 1);
    uint8_t buffer[64];
    uint32_t size = sizeof buffer;
    ASSERT_TRUE(EncodePipeFrame(kDevice, buffer, 5, size, payload.data()));
    // 5 payload bytes + 16 bytes of framing = 21.
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(Bytes(buffer, buffer + size), PipeFrame(kDevice, payload));

    size = 20; // one byte short of L + 16
    EXPECT_FALSE(EncodePipeFrame(kDevice, buffer, 5, size, payload.data()));
    // A refused encode leaves the size argument unchanged.
    EXPECT_EQ(size, 20u);

    size = 16;
    // An empty payload with a null pointer still gives a 16-byte frame: header and end tag only.
    ASSERT_TRUE(EncodePipeFrame(kDevice, buffer, 0, size, nullptr));
    EXPECT_EQ(Bytes(buffer, buffer + 16), PipeFrame(kDevice, {}));

    // The receiver skips payloads above 1200, so the sender never builds one.
    std::vector<uint8_t> big(2000);
    size = uint32_t(big.size());
    // The 2000-byte buffer has room for 1201 + 16 bytes, so the refusal comes from the length
    // limit alone.
    EXPECT_FALSE(EncodePipeFrame(kDevice, big.data(), 1201, size, big.data()));
}

TEST(BLMFrame, FrameSplitAtEveryPointIsReassembled)
{
    const Bytes payload = Pattern(40, 3);
    const Bytes frame = PipeFrame(kDevice, payload);
    // A 40-byte payload makes a 56-byte frame, so the cuts fall inside the start tag, the address,
    // the length, the payload and the end tag in turn.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        CCollector c;
        CBLMParser parser(&c);
        parser.Feed(frame.data(), cut);
        EXPECT_TRUE(c.frames.empty()) << cut;
        parser.Feed(frame.data() + cut, frame.size() - cut);
        ASSERT_EQ(c.frames.size(), 1u) << "split at " << cut;
        EXPECT_EQ(c.frames[0].payload, payload);
        EXPECT_EQ(c.frames[0].device, Bytes(kDevice, kDevice + 6));
        // After delivery the parser keeps none of the frame's bytes.
        EXPECT_EQ(parser.GetBufferedLength(), 0u);
    }
    // One byte at a time, after garbage that ends in a tag's first bytes.
    CCollector c;
    CBLMParser parser(&c);
    // "ZVB" followed by 'Z' breaks a partial tag, and the next "ZV" is a prefix that only the real
    // "ZVBL" completes, so tag matching must restart at each 'Z'.
    const Bytes stream = Cat({{'x', 'Z', 'V', 'B', 'Z', 'V'}, frame});
    for (uint8_t b : stream)
        parser.Feed(&b, 1);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].payload, payload);
}

TEST(BLMFrame, SeveralFramesInOneReadAreAllDelivered)
{
    const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    const Bytes a = Pattern(1, 9), b = Pattern(300, 2);
    // Three frames back to back, with a different address and an empty payload in the middle,
    // checking that one Feed delivers each frame in order.
    const Bytes stream = Cat({PipeFrame(kDevice, a), PipeFrame(other, {}), PipeFrame(kDevice, b)});
    CCollector c;
    CBLMParser parser(&c);
    parser.Feed(stream.data(), stream.size());
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[0].payload, a);
    EXPECT_TRUE(c.frames[1].payload.empty());
    EXPECT_EQ(c.frames[1].device, Bytes(other, other + 6));
    EXPECT_EQ(c.frames[2].payload, b);
    EXPECT_EQ(parser.GetFramesDelivered(), 3u);
}

// A client read is up to 1600 bytes and the buffer holds 1216: the rest of a read must not be
// lost or written past the buffer.
TEST(BLMFrame, LargestFrameFillsTheBufferAndReadsLargerThanItAreTakenInTurns)
{
    const Bytes largest = Pattern(kMaxBootLoaderPayload, 5);
    const Bytes full = PipeFrame(kDevice, largest);
    // The largest payload plus 16 bytes of framing exactly fills the parser buffer, so a frame of
    // this size leaves no spare room.
    ASSERT_EQ(full.size(), kPipeParserBufferSize);
    const Bytes small = Pattern(17, 8);

    struct Case {
        const char* name;
        Bytes stream;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"largest alone", full, 1},
        {"largest, then a small one in the same read", Cat({full, PipeFrame(kDevice, small)}), 2},
        {"garbage, largest and a small one (1600 bytes)",
         Cat({Bytes(1600 - 1216 - 33, 0xAA), full, PipeFrame(kDevice, small)}), 2},
        {"three largest in one feed", Cat({full, full, full}), 3},
    };
    for (const Case& k : cases) {
        CCollector c;
        CBLMParser parser(&c);
        parser.Feed(k.stream.data(), k.stream.size());
        ASSERT_EQ(c.frames.size(), k.expected) << k.name;
        // In every case the largest frame comes first, so the first delivery must be the full
        // payload.
        EXPECT_EQ(c.frames[0].payload, largest) << k.name;
        EXPECT_LE(parser.GetBufferedLength(), kPipeParserBufferSize);
    }
}

TEST(BLMFrame, MalformedFramesAreSkippedAndTheNextFrameIsFound)
{
    const Bytes good = Pattern(10, 4);
    const Bytes goodFrame = PipeFrame(kDevice, good);
    struct Case {
        const char* name;
        Bytes bad;
    };
    const std::vector<Case> cases = {
        {"length 1201", PipeFrame(kDevice, Pattern(1201, 1))},
        {"length 0xFFFF with nothing behind", PipeFrame(kDevice, {}, 0xFFFF)},
        {"wrong end tag", PipeFrame(kDevice, good, 10, "LBVX")},
        {"length longer than the bytes sent", PipeFrame(kDevice, Pattern(4, 0), 8)},
    };
    for (const Case& k : cases) {
        CCollector c;
        CBLMParser parser(&c);
        const Bytes stream = Cat({k.bad, goodFrame});
        parser.Feed(stream.data(), stream.size());
        ASSERT_EQ(c.frames.size(), 1u) << k.name;
        EXPECT_EQ(c.frames[0].payload, good) << k.name;
        // Each bad frame counts as exactly one skip, however many bytes it held.
        EXPECT_EQ(parser.GetFramesSkipped(), 1u) << k.name;
    }

    // A frame hidden in the payload of one with a wrong end tag is found by the renewed search.
    CCollector c;
    CBLMParser parser(&c);
    Bytes inner = goodFrame;
    // The outer payload is the whole 26-byte good frame. After the "XXXX" end tag fails, searching
    // again from just past the outer start tag reaches the inner frame.
    Bytes outer = PipeFrame(kDevice, inner, uint16_t(inner.size()), "XXXX");
    parser.Feed(outer.data(), outer.size());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].payload, good);
}

TEST(BLMFrame, GarbageNeverGrowsTheBufferAndDoesNotBlockLaterFrames)
{
    CCollector c;
    CBLMParser parser(&c);
    Bytes noise(5000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 31 + 7) == 'Z' ? 0 : uint8_t(i * 31 + 7);
    parser.Feed(noise.data(), noise.size());
    EXPECT_LE(parser.GetBufferedLength(), kPipeTagSize - 1);
    // Of the 5000 noise bytes, at most a possible tag prefix stays in the buffer, so at least 4990
    // are dropped.
    EXPECT_GE(parser.GetBytesDropped(), 4990u);

    // A start tag with a plausible header and then endless payload bytes.
    const Bytes header = PipeFrame(kDevice, {}, 1200);
    // Only the 12 header bytes, declaring 1200 payload bytes, are kept. The 0x55 fill up to 3000
    // bytes supplies payload but never a valid end tag.
    Bytes stuck(header.begin(), header.begin() + kPipeHeaderSize);
    stuck.resize(3000, 0x55);
    parser.Feed(stuck.data(), stuck.size());
    EXPECT_LE(parser.GetBufferedLength(), kPipeParserBufferSize);
    EXPECT_TRUE(c.frames.empty());

    const Bytes frame = PipeFrame(kDevice, Pattern(3, 3));
    parser.Feed(frame.data(), frame.size());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].payload, Pattern(3, 3));
}

TEST(BLMFrame, PassThroughFramesAreBuiltAndCheckedWithinTheirLength)
{
    const Bytes payload = Pattern(6, 2);
    uint8_t buffer[kPassThroughBufferSize + 8];
    // 8 header bytes (flags 0x01000011 and length 6, both little-endian) + 6 payload bytes = 14.
    const uint32_t used = BuildPassThroughFrame(buffer, sizeof buffer, payload.data(), 6);
    ASSERT_EQ(used, 14u);
    const Bytes expected = Cat({{0x11, 0x00, 0x00, 0x01, 6, 0, 0, 0}, payload});
    EXPECT_EQ(Bytes(buffer, buffer + used), expected);
    // A buffer of 13 bytes, one short of the 14 needed, gives 0 and not a partial frame.
    EXPECT_EQ(BuildPassThroughFrame(buffer, 13, payload.data(), 6), 0u);
    EXPECT_EQ(BuildPassThroughFrame(buffer, sizeof buffer, payload.data(), 1201), 0u);

    // Builds a pass-through frame with little-endian flags and declared length, followed by
    // `actual` bytes of 0x42. The declared and actual lengths can differ.
    auto frame = [](uint32_t flags, uint32_t declared, size_t actual) {
        Bytes f = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24),
                   uint8_t(declared), uint8_t(declared >> 8), uint8_t(declared >> 16), uint8_t(declared >> 24)};
        f.resize(8 + actual, 0x42);
        return f;
    };
    struct Case {
        const char* name;
        Bytes frame;
        size_t cut; // bytes given to the parser
        bool ok;
    };
    const std::vector<Case> cases = {
        {"lowest flags", frame(0x01000000, 4, 4), 12, true},
        {"highest flags, padding behind", frame(0x010000FF, 4, 40), 48, true},
        {"largest payload", frame(0x01000011, 1200, 1200), 1208, true},
        {"empty payload", frame(0x01000011, 0, 0), 8, true},
        {"flags below the class", frame(0x00FFFFFF, 4, 4), 12, false},
        {"flags above the range", frame(0x01000100, 4, 4), 12, false},
        {"payload above 1200", frame(0x01000011, 1201, 1201), 1209, false},
        {"declared beyond the frame", frame(0x01000011, 5, 4), 12, false},
        {"huge declared length", frame(0x01000011, 0xFFFFFFF8u, 4), 12, false},
        {"shorter than the header", frame(0x01000011, 0, 0), 7, false},
    };
    for (const Case& k : cases) {
        const uint8_t* p = nullptr;
        // p and n start at values that a successful parse must overwrite. They are checked only
        // when the case is expected to pass.
        uint16_t n = 0xFFFF;
        EXPECT_EQ(ParsePassThroughFrame(k.frame.data(), uint32_t(k.cut), p, n), k.ok) << k.name;
        if (k.ok) {
            EXPECT_EQ(p, k.frame.data() + 8) << k.name;
            // The length returned is the declared length, read back as a little-endian 16-bit
            // value from bytes 4 and 5.
            EXPECT_EQ(n, uint16_t(k.frame[4] | (k.frame[5] << 8))) << k.name;
        }
    }
}

TEST(BLMFrame, ZRPBCheckValueIsAdlerFromItsOwnStartingSums)
{
    // Reference: reduce after every byte, no blocks.
    auto reference = [](const Bytes& data) {
        // The reference reduces modulo 65521 after every byte and packs the second sum in the high
        // 16 bits and the first in the low 16 bits.
        uint32_t a = kZRPBInitialFirstSum, b = kZRPBInitialSecondSum;
        for (uint8_t x : data) {
            a = (a + x) % 65521;
            b = (b + a) % 65521;
        }
        return (b << 16) | a;
    };
    // Starting sums are not the usual (1, 0): an ordinary Adler-32 of the same bytes differs.
    EXPECT_NE(ComputeZRPBChecksum(0, nullptr), 1u);
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(1200), size_t(5521), size_t(5522), size_t(20000)}) {
        // All-0xFF input makes the sums grow fastest, so any reduction the implementation defers
        // is compared against the per-byte reference.
        const Bytes allHigh(n, 0xFF);
        EXPECT_EQ(ComputeZRPBChecksum(uint32_t(n), allHigh.data()), reference(allHigh)) << n;
        const Bytes mixed = Pattern(n, uint8_t(n));
        EXPECT_EQ(ComputeZRPBChecksum(uint32_t(n), mixed.data()), reference(mixed)) << n;
    }
}
