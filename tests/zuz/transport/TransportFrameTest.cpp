// The transport frame codec: check value, sizes, byte layout and every refusal of the reader.
#include "zuz/transport/TransportFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire/WireCodec.h"

namespace {

using ZUZ::CEthFrameReader;
using ZUZ::CEthMessageView;
using ZUZ::EEthFrameError;

ZVG::CTransportAddress Address(uint8_t last, uint8_t qualifier = 0)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    ZVG::CTransportAddress a;
    a.SetMAC(mac, qualifier);
    return a;
}

// Writes a fresh check value at the end, as a sender would.
void Seal(std::vector<uint8_t>& f)
{
    // The check value covers every byte before the last four and is stored over those four, so the
    // vector must hold at least four bytes. Tests that edit a frame call this afterwards, so that
    // only the edited field can cause a refusal, never a stale check value.
    ZVG::StoreU32(f.data() + f.size() - 4, ZUZ::ComputeEthCheckValue(f.data(), f.size() - 4));
}

TEST(TransportFrameTest, CheckValueIsAdlerFromTheFixedStartingSums)
{
    // Worked by hand: a = 0x5A3C + bytes, b = 0x1E69 + the running a's, both mod 65521.
    EXPECT_EQ(ZUZ::ComputeEthCheckValue(nullptr, 0), 0x1E695A3Cu);
    const uint8_t two[2] = {0x01, 0x02};
    // For {1, 2}: a = 0x5A3C + 1 + 2 = 0x5A3F and b = 0x1E69 + 0x5A3D + 0x5A3F = 0xD2E5. The
    // result holds b in the high half and a in the low half, as the empty case shows with the
    // starting sums alone.
    EXPECT_EQ(ZUZ::ComputeEthCheckValue(two, 2), 0xD2E55A3Fu);
    // 300 x 0xFF: a = 23100 + 76500 = 99600 -> 34079; b = 7785 + 300*23100 + 255*45150 -> 39634.
    const std::vector<uint8_t> ff(300, 0xFF);
    // The sums from the comment above, in hex: b = 39634 = 0x9AD2 and a = 34079 = 0x851F.
    EXPECT_EQ(ZUZ::ComputeEthCheckValue(ff.data(), ff.size()), 0x9AD2851Fu);
}

TEST(TransportFrameTest, SizesFollowTheLayoutWithPaddingAndTheMinimum)
{
    // Each case pairs message lengths with the expected frame size. A frame is a 26-byte header
    // plus, per message, a 2-byte length and data padded to even. The whole is padded to a
    // multiple of 4, 4 bytes of check value follow, and 48 is the floor.
    struct Case {
        std::vector<uint32_t> lengths;
        uint32_t size;
    };
    const std::vector<Case> cases = {
        {{}, 48},              // empty: 32 bytes of content, raised to the minimum
        {{3, 4}, 48},          // 26 + 6 + 6 = 38, padded to 40, + 4 = 44 -> 48
        {{17}, 52},            // 26 + 20 = 46, padded to 48, + 4
        {{1420}, 1452},        // the largest message alone
        {{734, 732}, 1500},    // exactly the largest frame
        {{734, 733}, 1504},    // one odd byte more: too large
    };
    for (const Case& c : cases) {
        uint32_t area = 0;
        for (uint32_t l : c.lengths)
            area += ZUZ::EthMessageAreaSize(l);
        // For {734, 733}: both areas are 736, giving 26 + 1472 = 1498, padded to 1500, plus 4 =
        // 1504. EthFrameSize still reports that size; refusing it falls to BuildEthFrame below.
        EXPECT_EQ(ZUZ::EthFrameSize(area), c.size) << c.lengths.size() << " messages, area " << area;
    }
    // A pass-through frame is sized from its content alone. 18 bytes pad to 20, plus 4 is 24,
    // raised to 48. 1208 is already a multiple of 4 and gives 1212, while 1209 pads to 1212 and
    // gives 1216.
    EXPECT_EQ(ZUZ::EthPassThroughFrameSize(8 + 10), 48u);
    EXPECT_EQ(ZUZ::EthPassThroughFrameSize(8 + 1200), 1212u);
    EXPECT_EQ(ZUZ::EthPassThroughFrameSize(8 + 1201), 1216u);
}

TEST(TransportFrameTest, BuildsAcknowledgementAndDataFramesByteForByte)
{
    uint8_t out[ZUZ::kEthFrameMaxSize];
    std::memset(out, 0xEE, sizeof out); // padding must be written, not left over
    const ZVG::CTransportAddress dst = Address(0x0B), src = Address(0x0A, 0x21);

    // An acknowledgement has no messages. The 26-byte header pads to 28, plus 4 is 32, so the
    // frame is raised to 48 and bytes 26 to 43 must be zero instead of the 0xEE fill.
    ASSERT_EQ(ZUZ::BuildEthFrame(out, ZUZ::kEthSendAck, 5, dst, src, nullptr, 0), 48u);
    std::vector<uint8_t> expect = {0x11, 0x01, 0x45, 0x00, 0x05, 0x00, 0x00, 0x00, // flags, sequence
                                   0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, // destination
                                   0x07, 0x21, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, // source
                                   0x00, 0x00};                                    // no messages
    expect.resize(44, 0);
    std::vector<uint8_t> got(out, out + 48);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 44), expect);
    // The check value at offset 44 must cover exactly the 44 bytes before it.
    EXPECT_EQ(ZVG::LoadU32(out + 44), ZUZ::ComputeEthCheckValue(out, 44));

    const uint8_t m1[3] = {'a', 'b', 'c'};
    const uint8_t m2[4] = {'w', 'x', 'y', 'z'};
    const CEthMessageView views[2] = {{m1, 3}, {m2, 4}};
    std::memset(out, 0xEE, sizeof out);
    // The sequence 0xEFFFFFFF appears in bytes 4 to 7, least significant byte first. The second
    // message starts at offset 32 because the odd first one takes 2 + 3 + 1 bytes.
    ASSERT_EQ(ZUZ::BuildEthFrame(out, ZUZ::kEthSendDataRestart, 0xEFFFFFFF, dst, src, views, 2), 48u);
    expect = {0x11, 0x0C, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xEF,
              0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B,
              0x07, 0x21, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A,
              0x02, 0x00,
              0x03, 0x00, 'a', 'b', 'c', 0x00, // odd length: one pad byte
              0x04, 0x00, 'w', 'x', 'y', 'z'};
    expect.resize(44, 0);
    got.assign(out, out + 44);
    EXPECT_EQ(got, expect);

    // Refused: an empty message, one above the receiver's limit, a frame that would pass 1500.
    std::vector<uint8_t> big(1421, 1);
    const CEthMessageView empty{m1, 0}, tooBig{big.data(), 1421}, a{big.data(), 734}, b{big.data(), 733};
    const CEthMessageView pair[2] = {a, b};
    // Each refusal returns size 0 rather than a partial frame.
    EXPECT_EQ(ZUZ::BuildEthFrame(out, 0, 0, dst, src, &empty, 1), 0u);
    EXPECT_EQ(ZUZ::BuildEthFrame(out, 0, 0, dst, src, &tooBig, 1), 0u);
    EXPECT_EQ(ZUZ::BuildEthFrame(out, 0, 0, dst, src, pair, 2), 0u);
}

TEST(TransportFrameTest, PassThroughFrameIsPaddedAndSealed)
{
    uint8_t out[ZUZ::kEthFrameMaxSize];
    std::memset(out, 0xEE, sizeof out);
    uint8_t* p = out;
    ZVG::PutU32(p, ZUZ::kEthPassThroughFlags);
    ZVG::PutU32(p, 3);
    ZVG::PutBytes(p, "abc", 3);
    // Eleven bytes of content (flags, length 3, "abc") are padded with zeros up to offset 44, and
    // the check value fills 44 to 47. The size is therefore 48, and the 0xEE fill must be gone
    // from bytes 11 to 43.
    ASSERT_EQ(ZUZ::SealEthPassThroughFrame(out, 11), 48u);
    EXPECT_EQ(std::vector<uint8_t>(out + 11, out + 44), std::vector<uint8_t>(33, 0));
    CEthFrameReader reader;
    ASSERT_EQ(reader.Check(out, 48), EEthFrameError::None);
    EXPECT_TRUE(reader.IsPassThrough());
    // Zero content is refused. 1497 bytes would pad to 1500 and need 1504 with the check value,
    // past the largest frame.
    EXPECT_EQ(ZUZ::SealEthPassThroughFrame(out, 0), 0u);
    EXPECT_EQ(ZUZ::SealEthPassThroughFrame(out, 1497), 0u);
}

// A valid frame with two messages (lengths 5 and 6) to mutate.
std::vector<uint8_t> TwoMessageFrame()
{
    // The frame is built into a buffer of the largest size, then shrunk to what BuildEthFrame
    // returned: 26 + 8 + 8 = 42, padded to 44, plus 4 = 48. The first message length sits at
    // offset 26 and the second at 34; the cases below edit these.
    std::vector<uint8_t> f(ZUZ::kEthFrameMaxSize);
    const uint8_t m1[5] = {1, 2, 3, 4, 5}, m2[6] = {6, 7, 8, 9, 10, 11};
    const CEthMessageView views[2] = {{m1, 5}, {m2, 6}};
    f.resize(ZUZ::BuildEthFrame(f.data(), ZUZ::kEthSendData, 1, Address(2), Address(1), views, 2));
    return f;
}

// Runs the whole reader; the first refusal, or None.
EEthFrameError ReadAll(const std::vector<uint8_t>& f, int* messages = nullptr)
{
    CEthFrameReader reader;
    // The calls follow the reader's order: Check, then Classify unless the frame is pass-through,
    // then ReadHeader, whose count bounds the NextMessage loop. A false ReadHeader carries no
    // error code, so it is reported as TooSmall.
    EEthFrameError e = reader.Check(f.data(), uint32_t(f.size()));
    if (e != EEthFrameError::None)
        return e;
    if (!reader.IsPassThrough()) {
        e = reader.Classify();
        if (e != EEthFrameError::None)
            return e;
    }
    ZVG::CTransportAddress d, s;
    uint16_t count = 0;
    if (!reader.ReadHeader(&d, &s, &count))
        return EEthFrameError::TooSmall;
    for (uint32_t i = 0; i < count; ++i) {
        CEthMessageView v;
        e = reader.NextMessage(&v);
        if (e != EEthFrameError::None)
            return e;
        if (messages)
            ++*messages;
    }
    return EEthFrameError::None;
}

TEST(TransportFrameTest, ReaderRefusesEveryMalformedFrameBeforeReadingPastIt)
{
    struct Case {
        std::string name;
        std::vector<uint8_t> frame;
        EEthFrameError error;
    };
    std::vector<Case> cases;
    const std::vector<uint8_t> good = TwoMessageFrame();
    cases.push_back({"valid", good, EEthFrameError::None});
    cases.push_back({"12 bytes", std::vector<uint8_t>(12), EEthFrameError::TooSmall});
    cases.push_back({"50 bytes", std::vector<uint8_t>(50), EEthFrameError::InvalidSize});
    cases.push_back({"1504 bytes", std::vector<uint8_t>(1504), EEthFrameError::TooLarge});
    auto bad = good;
    // The flipped byte is not resealed, so the stored check value no longer matches.
    bad[30] ^= 1;
    cases.push_back({"check value", bad, EEthFrameError::CheckFailed});
    // Each mutated copy is resealed, so it passes the check value and reaches the field the case
    // is about.
    auto mutate = [&](const std::string& name, EEthFrameError error, auto change) {
        auto f = good;
        change(f);
        Seal(f);
        cases.push_back({name, f, error});
    };
    mutate("class 2", EEthFrameError::UnknownClass, [](auto& f) { f[3] = 0x02; });
    mutate("version 16", EEthFrameError::BadVersion, [](auto& f) { f[0] = 16; });
    mutate("length above 1420", EEthFrameError::TooLarge, [](auto& f) { ZVG::StoreU16(&f[26], 1421); });
    // 17 bytes starting at offset 28 would end at 45, past offset 44 where the check value begins.
    mutate("length past the check value", EEthFrameError::TooLarge, [](auto& f) { ZVG::StoreU16(&f[26], 17); });
    mutate("length 0", EEthFrameError::TooSmall, [](auto& f) { ZVG::StoreU16(&f[26], 0); });
    // With a count of 5 the walk goes on after the second message, which ends at 42. The two zero
    // padding bytes at 42 then read as a length of 0.
    mutate("count beyond the messages", EEthFrameError::TooSmall, [](auto& f) { ZVG::StoreU16(&f[24], 5); });
    // The second message's data starts at 36, so 9 bytes would end at 45, inside the check value.
    mutate("second length past the end", EEthFrameError::TooLarge, [](auto& f) { ZVG::StoreU16(&f[34], 9); });
    // 16 bytes pass the size checks but cannot hold the address fields.
    std::vector<uint8_t> shortFrame(16);
    // The first word gets the version and the sequenced flag, and the frame is sealed, so only its
    // short length stands against it.
    ZVG::StoreU32(shortFrame.data(), ZUZ::kEthVersion | ZUZ::kEthFlagSequenced);
    Seal(shortFrame);
    cases.push_back({"no room for the addresses", shortFrame, EEthFrameError::TooSmall});

    for (const Case& c : cases) {
        int messages = 0;
        EXPECT_EQ(ReadAll(c.frame, &messages), c.error) << c.name;
        if (c.error == EEthFrameError::None) {
            // A valid frame must also yield both of its messages rather than stop early.
            EXPECT_EQ(messages, 2) << c.name;
        }
    }
}

TEST(TransportFrameTest, EveryTruncationOfAFrameIsRefused)
{
    const std::vector<uint8_t> good = TwoMessageFrame();
    ASSERT_EQ(good.size(), 48u);
    // Cut a frame with 5 large messages at every multiple of 4 and seal it again: the message
    // walk must fail inside its bounds, never read on.
    std::vector<uint8_t> f(ZUZ::kEthFrameMaxSize);
    std::vector<uint8_t> body(250, 0x5A);
    CEthMessageView views[5];
    for (auto& v : views)
        v = {body.data(), 250};
    f.resize(ZUZ::BuildEthFrame(f.data(), ZUZ::kEthSendData, 1, Address(2), Address(1), views, 5));
    // 26 + 5 × 252 = 1286, padded to 1288, plus 4 = 1292.
    ASSERT_EQ(f.size(), 1292u);
    // Every cut from 48 up to 1288 keeps a multiple of 4 and gets a fresh check value. Size and
    // check therefore pass, while the count still claims five messages whose data runs past the
    // cut.
    for (size_t n = 48; n < f.size(); n += 4) {
        std::vector<uint8_t> cut(f.begin(), f.begin() + n);
        Seal(cut);
        EXPECT_NE(ReadAll(cut), EEthFrameError::None) << n;
    }
}

} // namespace
