// The receive check on boot-loader payloads, and the payloads the manager builds, against layouts
// written out by hand.
#include "manager/upgrade/BootLoaderPayload.h"

#include <gtest/gtest.h>

#include "DevicePayloads.h"
#include "manager/upgrade/BootLoaderManager.h"

using namespace ZVBLM;
using namespace ZTest;

TEST(BootLoaderPayload, ReceiveCheckTakesEveryKnownTypeWithItsBodyAndDropsTheRest)
{
    const SDeviceIdentity id;
    struct SCase {
        const char* what;
        Bytes payload;
        bool accepted;
    };
    // Built from an upgrade-end payload that the table accepts, so the altered first byte of the
    // mark is the only reason for refusal.
    Bytes wrongMark = PayloadBytes(0x8006, id, Bytes(4));
    wrongMark[0] = 0x11;
    // A data block for mask 1, offset 0, requested 4 and four pattern bytes: 20 header bytes, then
    // offset at bytes 20 to 23 and n at bytes 24 and 25, then the data.
    Bytes block = ExpectedDataBlock(id, 1, 0, 4, Pattern(4, 1));
    Bytes blockBadN = block;
    // Byte 24 is the low byte of n, so n now reads 5 while only 4 data bytes follow.
    blockBadN[24] = 5; // n says 5, the body carries 4
    // Each case pairs a payload with the answer the parser must give. A data block must match n
    // exactly, so one extra byte is refused. An announcement must hold its full 128 + 64 body;
    // bytes after that are allowed. A payload under the 20-byte header, an empty body with a
    // declared length, and an unknown type are all refused.
    const SCase cases[] = {
        {"upgrade start", PayloadBytes(0x0002, id, Bytes(452)), true},
        {"data block", block, true},
        {"data block, n disagrees", blockBadN, false},
        {"data block, trailing byte", [&] { Bytes b = block; b.push_back(0); return b; }(), false},
        {"data block, no block header", PayloadBytes(0x0005, id, Bytes(4)), false},
        {"0x0008", PayloadBytes(0x0008, id, {}), true},
        {"0x0009", PayloadBytes(0x0009, id, Bytes(384)), true},
        {"discovery", kDiscoveryBytes, true},
        {"enter boot loader", PayloadBytes(0x0042, id, {}), true},
        {"announcement", AnnouncementBytes(0x8001, id, "A"), true},
        {"announcement, trailing bytes", [&] { Bytes b = AnnouncementBytes(0x8001, id, "A"); b.resize(b.size() + 9); return b; }(), true},
        {"announcement, 191 bytes declared", PayloadBytes(0x8001, id, Bytes(192), 191), false},
        {"announcement, body cut", [&] { Bytes b = AnnouncementBytes(0x8041, id, "A"); b.pop_back(); return b; }(), false},
        {"refusal", PayloadBytes(0x8003, id, Bytes(4)), true},
        {"data request", DataRequestBytes(id, 1, 0, 16), true},
        {"upgrade end", PayloadBytes(0x8006, id, Bytes(4)), true},
        {"0x8007", PayloadBytes(0x8007, id, Bytes(128)), true},
        {"0x800A", PayloadBytes(0x800A, id, Bytes(4)), true},
        {"application announcement", AnnouncementBytes(0x8041, id, "A"), true},
        {"empty body with a length", PayloadBytes(0x0040, id, {}, 2), false},
        {"unknown type", PayloadBytes(0x8002, id, Bytes(4)), false},
        {"wrong mark", wrongMark, false},
        {"19 bytes", Bytes(kDiscoveryBytes.begin(), kDiscoveryBytes.end() - 1), false},
        {"nothing", Bytes{}, false},
    };
    // The trace names the failing case, and each case gets a fresh result so that nothing carries
    // over from the case before.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SBootLoaderPayload parsed;
        EXPECT_EQ(ParseBootLoaderPayload(c.payload.data(), c.payload.size(), parsed), c.accepted);
    }

    SBootLoaderPayload parsed;
    // Every identity field holds a different value, so a swapped or misplaced field fails the
    // check on the identity.
    const SDeviceIdentity device{3, 0x0A0B, 0x0C0D, 0x0E0F, 0x80000003};
    const Bytes refusal = PayloadBytes(0x8003, device, WordBody(77));
    ASSERT_TRUE(ParseBootLoaderPayload(refusal.data(), refusal.size(), parsed));
    EXPECT_EQ(parsed.type, 0x8003);
    EXPECT_EQ(parsed.identity, (SBootLoaderIdentity{3, 0x0A0B, 0x0C0D, 0x0E0F, 0x80000003}));
    // The body is a pointer into the caller's buffer just past the 20-byte header, so that buffer
    // must outlive the parsed result.
    EXPECT_EQ(parsed.body, refusal.data() + 20);
}

TEST(BootLoaderPayload, BuiltPayloadsMatchTheWireLayout)
{
    // The buffer is larger than any payload, so a size of 0 from a builder below comes from the
    // arguments and not from lack of room.
    uint8_t out[kMaxBuiltPayloadSize + 1024];
    ASSERT_EQ(BuildDiscoveryPayload(out, sizeof out), 20u);
    EXPECT_EQ(Bytes(out, out + 20), kDiscoveryBytes);
    // One byte short of the 20 the payload needs gives 0, and nothing partial is reported.
    EXPECT_EQ(BuildDiscoveryPayload(out, 19), 0u);

    const SDeviceIdentity device{2, 0x0101, 0x0033, 0x0100, 0x5};
    ASSERT_EQ(BuildEnterBootLoaderPayload(out, sizeof out, SBootLoaderIdentity{2, 0x0101, 0x0033, 0x0100, 0x5}), 20u);
    EXPECT_EQ(Bytes(out, out + 20), PayloadBytes(0x0042, device, {}));

    const Bytes data = Pattern(1024, 9);
    // Mask 0x2, offset 4096, n 1024 and requested 5000. The header takes the mask argument and not
    // the identity's 0x7, as the expected layout shows.
    const size_t n = BuildDataBlockPayload(out, sizeof out, SBootLoaderIdentity{2, 0x0101, 0x0033, 0x0100, 0x7}, 0x2,
                                           4096, 1024, 5000, data.data());
    // 28 = 20 header bytes + u32 offset + u16 n + u16 requested.
    ASSERT_EQ(n, 28u + 1024u);
    EXPECT_EQ(Bytes(out, out + n), ExpectedDataBlock(SDeviceIdentity{2, 0x0101, 0x0033, 0x0100, 0x7}, 0x2, 4096, 5000, data));
    // A 1025-byte block is refused even though out has room for it.
    EXPECT_EQ(BuildDataBlockPayload(out, sizeof out, {}, 1, 0, 1025, 1025, data.data()), 0u);
    // Room for the 28 fixed bytes plus 15, one short of the 16 data bytes, gives 0.
    EXPECT_EQ(BuildDataBlockPayload(out, 28 + 15, {}, 1, 0, 16, 16, data.data()), 0u);
}

TEST(BootLoaderPayload, UpgradeStartCarriesTheDescriptorOfTheFirmware)
{
    SImageSpec recipe;
    recipe.flags = 1;
    recipe.name = "Descriptor test";
    recipe.slots = {SSlotSpec{Pattern(32, 1), 0, 0x0A0A}, SSlotSpec{Pattern(16, 2), 0x0B0B, 0x0C0C}};
    const Bytes image = BuildFirmwareImage(recipe);
    CFirmware* fw = nullptr;
    ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
    uint8_t out[kMaxBuiltPayloadSize];
    // 472 = 20 header bytes + a 452-byte descriptor body.
    ASSERT_EQ(BuildUpgradeStartPayload(out, sizeof out, *fw), 472u);

    // The expected body is written field by field: u32 slot lengths from byte 0, u32 checksums
    // from 128, u16 revisions from 256 (slot 0 takes the image's revision), u16 attributes from
    // 320, the flag word at 384 and the name at 386. Bytes that are not written stay zero.
    Bytes body(452, 0);
    auto store32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) body[at + size_t(i)] = uint8_t(v >> (8 * i)); };
    auto store16 = [&](size_t at, uint16_t v) { body[at] = uint8_t(v); body[at + 1] = uint8_t(v >> 8); };
    store32(0, 32);
    store32(4, 16);
    store32(128, ComputeFirmwareChecksum(recipe.slots[0].plain.data(), 32));
    store32(132, ComputeFirmwareChecksum(recipe.slots[1].plain.data(), 16));
    store16(256, recipe.revision);
    store16(258, 0x0B0B);
    store16(320, 0x0A0A);
    store16(322, 0x0C0C);
    store16(384, 1);
    std::memcpy(body.data() + 386, "Descriptor test", 15);
    // The mask is 0x3 because the recipe leaves imageMask at 0, which the builder turns into one
    // bit for each of the two slots.
    const SDeviceIdentity id{recipe.protocolVersion, recipe.vendorID, recipe.modelID, recipe.revision, 0x3};
    EXPECT_EQ(Bytes(out, out + 472), PayloadBytes(0x0002, id, body));
    // One byte short of 472 gives 0.
    EXPECT_EQ(BuildUpgradeStartPayload(out, 471, *fw), 0u);
    fw->Release();
}
