/*
 * Builds firmware images for tests from a recipe: the main header, slot 0's payload, then a
 * further header and a payload for each later slot. Checksums and lengths are taken over the plain
 * bytes. Each payload is then enciphered when the flag word has the enciphered bit, using a cipher
 * keyed by the filled main header. The header checksum is sealed last, because it covers header
 * fields written earlier. SlotHeaderOffset recomputes where each slot's header sits from the same
 * recipe, so tests can damage a chosen field.
 */
#include "FirmwareImageBuilder.h"

#include <algorithm>
#include <cstring>

#include "manager/upgrade/FirmwareImage.h"
#include "protocol/wire/WireCodec.h"

namespace ZTest {

using namespace ZVBLM;

// Byte i is seed + 29·i + i/256, truncated to 8 bits. Because 29·256 is a multiple of 256, the
// first two terms repeat every 256 bytes. The i >> 8 term shifts each 256-byte run, so longer
// patterns do not repeat. With seed 1 the pattern starts 1, 30, 59.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 29 + (i >> 8));
    return b;
}

// Clamping keeps the span from kFwHeaderChecksumStart to headerLength inside the image and never
// negative. A length of 7 is raised to the start, so the checksum covers zero bytes.
void SealFirmwareHeader(Bytes& image)
{
    // A header length the test has broken on purpose is sealed over what the image holds.
    const uint32_t headerLength = std::clamp<uint32_t>(ZVG::LoadU32(image.data() + kFwHeaderLengthOffset),
                                                       kFwHeaderChecksumStart, uint32_t(image.size()));
    ZVG::StoreU32(image.data() + kFwHeaderChecksumOffset,
                  ComputeFirmwareChecksum(image.data() + kFwHeaderChecksumStart, headerLength - kFwHeaderChecksumStart));
}

// Slot 1's header follows the main header and slot 0's payload. Each later slot adds one further
// header and the payload before it. In a recipe of 64-, 32- and 0-byte slots, slot 2 sits at
// kFirmwareHeaderSize + 64 + kFurtherHeaderSize + 32.
size_t SlotHeaderOffset(const SImageSpec& recipe, size_t k)
{
    if (k == 0)
        return 0;
    size_t at = kFirmwareHeaderSize + recipe.slots[0].plain.size();
    for (size_t i = 1; i < k; ++i)
        at += kFurtherHeaderSize + recipe.slots[i].plain.size();
    return at;
}

Bytes BuildFirmwareImage(const SImageSpec& recipe)
{
    uint32_t mask = recipe.imageMask;
    // With no mask given, three slots make 0x7.
    if (mask == 0)
        for (size_t k = 0; k < recipe.slots.size(); ++k)
            mask |= 1u << k;

    Bytes header(kFirmwareHeaderSize, 0);
    uint8_t* h = header.data();
    std::memcpy(h, kFirmwareMagic, kFirmwareMagicSize);
    ZVG::StoreU32(h + kFwHeaderLengthOffset, uint32_t(kFirmwareHeaderSize));
    // The payload checksum and length describe the plain bytes, before any enciphering below.
    ZVG::StoreU32(h + kFwPayloadChecksumOffset,
                  ComputeFirmwareChecksum(recipe.slots[0].plain.data(), recipe.slots[0].plain.size()));
    ZVG::StoreU32(h + kFwPayloadLengthOffset, uint32_t(recipe.slots[0].plain.size()));
    ZVG::StoreU16(h + kFwProtocolVersionOffset, recipe.protocolVersion);
    ZVG::StoreU16(h + kFwVendorIDOffset, recipe.vendorID);
    ZVG::StoreU16(h + kFwModelIDOffset, recipe.modelID);
    ZVG::StoreU16(h + kFwRevisionOffset, recipe.revision);
    ZVG::StoreU32(h + kFwImageMaskOffset, mask);
    ZVG::StoreU16(h + kFwFlagsOffset, recipe.flags);
    ZVG::StoreU16(h + kFwAttributeOffset, recipe.slots[0].attribute);
    std::memcpy(h + kFwNameOffset, recipe.name.data(), std::min(recipe.name.size(), kFirmwareNameSize));

    const bool encipher = (recipe.flags & kFirmwareFlagEnciphered) != 0;
    // The cipher is made only after every header field the loader reads is in place, so it is
    // keyed the way the loader will key it.
    const CFirmwareCipher cipher(h);
    auto stored = [&](const Bytes& plain) {
        Bytes out = plain;
        if (encipher)
            cipher.Encipher(out.data(), out.size());
        return out;
    };

    Bytes image = header;
    const Bytes first = stored(recipe.slots[0].plain);
    image.insert(image.end(), first.begin(), first.end());
    for (size_t k = 1; k < recipe.slots.size(); ++k) {
        const SSlotSpec& slot = recipe.slots[k];
        Bytes further(kFurtherHeaderSize, 0);
        uint8_t* f = further.data();
        std::memcpy(f, kFirmwareMagic, kFirmwareMagicSize);
        ZVG::StoreU32(f + kFhPayloadChecksumOffset, ComputeFirmwareChecksum(slot.plain.data(), slot.plain.size()));
        ZVG::StoreU32(f + kFhPayloadLengthOffset, uint32_t(slot.plain.size()));
        ZVG::StoreU16(f + kFhRevisionOffset, slot.revision);
        ZVG::StoreU16(f + kFhAttributeOffset, slot.attribute);
        image.insert(image.end(), further.begin(), further.end());
        const Bytes payload = stored(slot.plain);
        image.insert(image.end(), payload.begin(), payload.end());
    }
    // Sealing comes last so that the checksum covers every header field written above.
    SealFirmwareHeader(image);
    return image;
}

} // namespace ZTest
