// Loading firmware images: the good, short, bad-length and bad-checksum cases, enciphered
// payloads checked on their plain bytes and kept as stored, and the slot chain of the image mask.
#include "manager/upgrade/Firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FirmwareImageBuilder.h"
#include "manager/upgrade/BootLoaderManager.h"
#include "protocol/wire/WireCodec.h"

using namespace ZVBLM;
using namespace ZTest;

namespace {

// Slots of 64, 32 and 0 bytes: 96 payload bytes and, from the default mask, 0x7. Slot 0's revision
// of 0 is not used, because slot 0 takes the image's revision.
SImageSpec ThreeSlots(uint16_t flags)
{
    SImageSpec recipe;
    recipe.flags = flags;
    recipe.slots = {SSlotSpec{Pattern(64, 1), 0, 0x0A01}, SSlotSpec{Pattern(32, 2), 0x0202, 0x0B02},
                  SSlotSpec{Pattern(0, 0), 0x0303, 0x0C03}};
    return recipe;
}

// Loads and answers the result; the firmware is released again.
EFirmwareLoadResult Load(const Bytes& image, size_t size)
{
    // Also checks that a firmware object comes back exactly when the result is kFirmwareLoadOk.
    CFirmware* firmware = nullptr;
    const EFirmwareLoadResult result = CreateFirmware(&firmware, image.data(), size);
    EXPECT_EQ(result == kFirmwareLoadOk, firmware != nullptr);
    if (firmware)
        firmware->Release();
    return result;
}
EFirmwareLoadResult Load(const Bytes& image) { return Load(image, image.size()); }

} // namespace

TEST(Firmware, GoodImagesLoadEveryFieldAndKeepPayloadsAsStored)
{
    // Each check runs for a plain image and for an enciphered one.
    for (const uint16_t flags : {uint16_t(0), kFirmwareFlagEnciphered}) {
        SCOPED_TRACE(flags);
        const SImageSpec recipe = ThreeSlots(flags);
        const Bytes image = BuildFirmwareImage(recipe);
        CFirmware* fw = nullptr;
        ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
        EXPECT_EQ(fw->GetProtocolVersion(), recipe.protocolVersion);
        EXPECT_EQ(fw->GetVendorID(), recipe.vendorID);
        EXPECT_EQ(fw->GetModelID(), recipe.modelID);
        EXPECT_EQ(fw->GetRevision(), recipe.revision);
        EXPECT_EQ(fw->GetImageMask(), 0x7u);
        EXPECT_EQ(fw->GetFlags(), flags);
        EXPECT_STREQ(fw->GetName(), "Test firmware");
        // 64 + 32 + 0.
        EXPECT_EQ(fw->GetTotalPayloadLength(), 96u);
        // Slot 0's revision word is the image's revision; the others come from their headers.
        EXPECT_EQ(ZVG::LoadU16(fw->GetRevisionWords()), recipe.revision);
        EXPECT_EQ(ZVG::LoadU16(fw->GetRevisionWords() + 2), 0x0202);
        EXPECT_EQ(ZVG::LoadU16(fw->GetRevisionWords() + 4), 0x0303);
        EXPECT_EQ(ZVG::LoadU16(fw->GetAttributeWords() + 4), 0x0C03);
        // Word 3 belongs to no slot in the mask and reads zero.
        EXPECT_EQ(ZVG::LoadU16(fw->GetRevisionWords() + 6), 0);
        for (size_t k = 0; k < 3; ++k) {
            const auto& slot = fw->GetSlot(k);
            ASSERT_TRUE(slot.loaded);
            EXPECT_EQ(slot.length, recipe.slots[k].plain.size());
            EXPECT_EQ(slot.checksum, ComputeFirmwareChecksum(recipe.slots[k].plain.data(), slot.length));
            // What is kept is the bytes of the image, enciphered or not.
            const size_t at = SlotHeaderOffset(recipe, k) + (k == 0 ? kFirmwareHeaderSize : kFurtherHeaderSize);
            EXPECT_EQ(Bytes(slot.payload.get(), slot.payload.get() + slot.length),
                      Bytes(image.begin() + long(at), image.begin() + long(at + slot.length)));
            // An enciphered payload must differ from its plain bytes. Empty slot 2 has no bytes to
            // compare, so it is skipped.
            if (flags && slot.length) {
                EXPECT_NE(Bytes(slot.payload.get(), slot.payload.get() + slot.length), recipe.slots[k].plain);
            }
        }
        EXPECT_FALSE(fw->GetSlot(3).loaded);
        fw->Release();
    }
}

TEST(Firmware, TheImageMaskChainsSlotsFromBitZeroUntilTheFirstClearBit)
{
    struct SCase {
        uint32_t mask;
        size_t slotsInImage;
        EFirmwareLoadResult result;
        size_t loaded;
    };
    // Slots load from bit 0 upward until the first clear bit, and bits after that gap are not
    // looked at. In 0x80000001 the chain stops at bit 1, yet the image is refused, so the high bit
    // alone makes it invalid.
    const SCase cases[] = {
        {0x1, 1, kFirmwareLoadOk, 1},
        {0x3, 2, kFirmwareLoadOk, 2},
        {0x3, 1, kFirmwareInvalidImage, 0}, // second header missing
        {0x5, 1, kFirmwareLoadOk, 1},       // bit 1 clear: slot 2 is not looked for
        {0x2, 2, kFirmwareInvalidImage, 0}, // bit 0 must be set
        {0xFFFF, 16, kFirmwareLoadOk, 16},
        {0x1FFFF, 16, kFirmwareInvalidImage, 0}, // names a 17th slot the object cannot hold
        {0x80000001, 1, kFirmwareInvalidImage, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.mask);
        SImageSpec recipe;
        recipe.imageMask = c.mask;
        recipe.slots.clear();
        for (size_t k = 0; k < c.slotsInImage; ++k)
            recipe.slots.push_back(SSlotSpec{Pattern(16 * (k % 3), uint8_t(k)), uint16_t(k), 0});
        const Bytes image = BuildFirmwareImage(recipe);
        CFirmware* fw = nullptr;
        ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), c.result);
        if (!fw)
            continue;
        // Exactly the first c.loaded slots are loaded, and every slot after them is not.
        for (size_t k = 0; k < kMaxImageSlots; ++k)
            EXPECT_EQ(fw->GetSlot(k).loaded, k < c.loaded) << k;
        fw->Release();
    }
}

TEST(Firmware, ShortBadLengthAndBadChecksumImagesAreRefused)
{
    const SImageSpec recipe = ThreeSlots(kFirmwareFlagEnciphered);
    const Bytes good = BuildFirmwareImage(recipe);
    ASSERT_EQ(Load(good), kFirmwareLoadOk);
    const size_t slot1 = SlotHeaderOffset(recipe, 1);
    const size_t slot2 = SlotHeaderOffset(recipe, 2);

    struct SCase {
        const char* what;
        std::function<void(Bytes&)> change;
        size_t cut; // bytes taken off the end
    };
    // put32 yields a change that stores one u32. sealed reseals the main header after the change,
    // so a main-header case fails on the field it names and not on the header checksum. The slot 1
    // and slot 2 fields lie outside the main header and need no resealing.
    auto put32 = [](size_t at, uint32_t v) { return [=](Bytes& b) { ZVG::StoreU32(b.data() + at, v); }; };
    auto sealed = [](std::function<void(Bytes&)> f) {
        return [=](Bytes& b) {
            f(b);
            SealFirmwareHeader(b);
        };
    };
    // The cut shortens the size passed to the loader, not the vector. "99 bytes" leaves 99 bytes.
    // The last case leaves slot 2's header offset plus one byte, so only one byte of slot 2's
    // header is in range.
    const SCase cases[] = {
        {"99 bytes", nullptr, good.size() - 99},
        {"last payload cut short", nullptr, 16},
        {"wrong magic", [](Bytes& b) { b[3] = 'X'; }, 0},
        {"header length below 8", sealed(put32(kFwHeaderLengthOffset, 7)), 0},
        {"header length past the image", put32(kFwHeaderLengthOffset, uint32_t(good.size() + 1)), 0},
        {"header byte changed", [](Bytes& b) { b[kFwNameOffset + 20] ^= 1; }, 0},
        {"slot 0 length 17", sealed(put32(kFwPayloadLengthOffset, 17)), 0},
        {"slot 0 length past the image", sealed(put32(kFwPayloadLengthOffset, uint32_t(good.size()))), 0},
        {"slot 0 length near 4 GiB", sealed(put32(kFwPayloadLengthOffset, 0xFFFFFFF0u)), 0},
        {"slot 1 length 17", put32(slot1 + kFhPayloadLengthOffset, 17), 0},
        {"slot 1 length past the image", put32(slot1 + kFhPayloadLengthOffset, 0xFFFFFFF0u), 0},
        {"slot 1 magic", [=](Bytes& b) { b[slot1] = 'z'; }, 0},
        {"slot 0 payload byte", [](Bytes& b) { b[kFirmwareHeaderSize + 5] ^= 0x40; }, 0},
        {"slot 0 checksum", sealed(put32(kFwPayloadChecksumOffset, 0x12345678)), 0},
        {"slot 2 checksum", put32(slot2 + kFhPayloadChecksumOffset, 1), 0},
        {"slot 2 header outside the image", nullptr, good.size() - slot2 - 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = good;
        if (c.change)
            c.change(image);
        EXPECT_EQ(Load(image, image.size() - c.cut), kFirmwareInvalidImage);
    }
}

TEST(Firmware, ChecksumsAreOnThePlainBytesAndUseTheFormatsOwnStart)
{
    // A stored checksum taken over the enciphered bytes does not pass.
    SImageSpec recipe;
    recipe.flags = kFirmwareFlagEnciphered;
    recipe.slots = {SSlotSpec{Pattern(48, 7), 0, 0}};
    Bytes image = BuildFirmwareImage(recipe);
    // The slot 0 checksum is replaced by one taken over the enciphered bytes, and the header is
    // resealed so that this is the only fault.
    ZVG::StoreU32(image.data() + kFwPayloadChecksumOffset, ComputeFirmwareChecksum(image.data() + kFirmwareHeaderSize, 48));
    SealFirmwareHeader(image);
    EXPECT_EQ(Load(image), kFirmwareInvalidImage);

    // Nor does a standard Adler-32 of the plain bytes.
    recipe.flags = 0;
    image = BuildFirmwareImage(recipe);
    // A standard Adler-32 starts at a = 1, b = 0. It is refused because the format's checksum
    // starts elsewhere, and the empty-input check below shows that start.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : recipe.slots[0].plain) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    ZVG::StoreU32(image.data() + kFwPayloadChecksumOffset, (b << 16) | a);
    SealFirmwareHeader(image);
    EXPECT_EQ(Load(image), kFirmwareInvalidImage);
    EXPECT_EQ(ComputeFirmwareChecksum(nullptr, 0), kFirmwareCheckStart);
}

TEST(Firmware, CipherIsPerBlockAndKeyedByTheMainHeader)
{
    const Bytes header = BuildFirmwareImage(SImageSpec{});
    // The key comes from the main header of a default image.
    const CFirmwareCipher cipher(header.data());
    const Bytes plain = Pattern(48, 3);
    Bytes data = plain;
    cipher.Encipher(data.data(), data.size());
    EXPECT_NE(data, plain);
    // The same block at another position gives the same bytes: no chaining, no position.
    Bytes twice(32);
    std::memcpy(twice.data(), plain.data(), 16);
    std::memcpy(twice.data() + 16, plain.data(), 16);
    cipher.Encipher(twice.data(), 32);
    EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 16), Bytes(twice.begin() + 16, twice.end()));
    // The first block of twice was enciphered from the same plain block as data's first block, so
    // the two must match.
    EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 16), Bytes(data.begin(), data.begin() + 16));
    cipher.Decipher(data.data(), data.size());
    EXPECT_EQ(data, plain);

    // Every key field of the header changes the cipher.
    for (size_t at : {kFwPayloadChecksumOffset, kFwImageMaskOffset, kFwVendorIDOffset, kFwRevisionOffset,
                      kFwNameOffset + 15}) {
        Bytes other = header;
        other[at] ^= 1;
        Bytes block = plain;
        CFirmwareCipher(other.data()).Encipher(block.data(), 16);
        EXPECT_NE(Bytes(block.begin(), block.begin() + 16), Bytes(twice.begin(), twice.begin() + 16)) << at;
    }
    // Bytes past the 16th of the name are not key material.
    Bytes other = header;
    other[kFwNameOffset + 16] ^= 1;
    Bytes block = plain;
    CFirmwareCipher(other.data()).Encipher(block.data(), 16);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16), Bytes(twice.begin(), twice.begin() + 16));
}

TEST(Firmware, ReloadingFreesWhatWasHeldAndAFailedLoadLeavesNothing)
{
    const Bytes three = BuildFirmwareImage(ThreeSlots(0));
    SImageSpec one;
    one.vendorID = 7;
    const Bytes single = BuildFirmwareImage(one);
    CFirmware* fw = nullptr;
    ASSERT_EQ(CreateFirmware(&fw, three.data(), three.size()), kFirmwareLoadOk);
    // Loading a one-slot image over a three-slot one clears slot 1 and its revision word, and
    // keeps nothing from the earlier image.
    ASSERT_EQ(fw->LoadImage(single.data(), single.size()), kFirmwareLoadOk);
    EXPECT_EQ(fw->GetVendorID(), 7);
    EXPECT_FALSE(fw->GetSlot(1).loaded);
    EXPECT_EQ(ZVG::LoadU16(fw->GetRevisionWords() + 2), 0);
    Bytes broken = three;
    // Only slot 2's checksum is broken. The whole load fails and clears even the fields held
    // before it.
    broken[SlotHeaderOffset(ThreeSlots(0), 2) + kFhPayloadChecksumOffset] ^= 1;
    EXPECT_EQ(fw->LoadImage(broken.data(), broken.size()), kFirmwareInvalidImage);
    EXPECT_FALSE(fw->GetSlot(0).loaded);
    EXPECT_EQ(fw->GetImageMask(), 0u);
    EXPECT_EQ(fw->GetTotalPayloadLength(), 0u);
    fw->Release();

    // A non-null sentinel shows that a failed CreateFirmware writes nullptr to the out pointer.
    CFirmware* none = reinterpret_cast<CFirmware*>(1);
    EXPECT_EQ(CreateFirmware(&none, nullptr, 0), kFirmwareInvalidImage);
    EXPECT_EQ(none, nullptr);
}
