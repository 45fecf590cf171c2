#pragma once
// Builds firmware images the way the image tool does: checksums from the format's own starting
// sums, payloads enciphered when the flag word asks for it, the header checksum last.
#include <cstdint>
#include <string>
#include <vector>

namespace ZTest {

using Bytes = std::vector<uint8_t>;

struct SSlotSpec {
    Bytes plain;            // a multiple of 16 bytes for a valid image
    uint16_t revision = 0;  // slot 0 takes the image's revision instead
    uint16_t attribute = 0;
};

struct SImageSpec {
    uint16_t protocolVersion = 2;
    uint16_t vendorID = 0x0101;
    uint16_t modelID = 0x0033;
    uint16_t revision = 0x0107;
    uint32_t imageMask = 0; // 0: one bit per slot given
    uint16_t flags = 0;
    std::string name = "Test firmware";
    std::vector<SSlotSpec> slots = {SSlotSpec{}};
};

Bytes BuildFirmwareImage(const SImageSpec& recipe);
// Recomputes the main header's checksum after a test has changed header bytes.
void SealFirmwareHeader(Bytes& image);
// Offset of slot k's header (0: the main header) in an image built from recipe.
size_t SlotHeaderOffset(const SImageSpec& recipe, size_t k);

// n bytes of a varied pattern.
Bytes Pattern(size_t n, uint8_t seed);

} // namespace ZTest
