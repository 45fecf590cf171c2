#pragma once
// The firmware image layout: a main header, the payload of image slot 0, then one further header
// and payload per further slot. Payloads are checked with an Adler-32 from this format's own
// starting sums, and may be enciphered with the image cipher below. Plain codec: no threads,
// sockets or clocks.
#include <cstddef>
#include <cstdint>

namespace ZVBLM {

constexpr size_t kFirmwareMagicSize = 4;
constexpr uint8_t kFirmwareMagic[kFirmwareMagicSize] = {'Z', 'V', 'F', 'W'};

// Main header.
constexpr size_t kFirmwareHeaderSize = 100;
constexpr size_t kFwHeaderChecksumOffset = 4;
constexpr size_t kFwHeaderLengthOffset = 8;
constexpr size_t kFwPayloadChecksumOffset = 12;
constexpr size_t kFwPayloadLengthOffset = 16;
constexpr size_t kFwProtocolVersionOffset = 20;
constexpr size_t kFwVendorIDOffset = 22;
constexpr size_t kFwModelIDOffset = 24;
constexpr size_t kFwRevisionOffset = 26;
constexpr size_t kFwImageMaskOffset = 28;
constexpr size_t kFwFlagsOffset = 32;
constexpr size_t kFwAttributeOffset = 34;
constexpr size_t kFwNameOffset = 36;
constexpr size_t kFirmwareNameSize = 64;
// The header checksum covers the header from here up to the stored header length.
constexpr uint32_t kFwHeaderChecksumStart = 8;

// Further image header.
constexpr size_t kFurtherHeaderSize = 84;
constexpr size_t kFhPayloadChecksumOffset = 4;
constexpr size_t kFhPayloadLengthOffset = 8;
constexpr size_t kFhRevisionOffset = 16;
constexpr size_t kFhAttributeOffset = 18;

constexpr size_t kMaxImageSlots = 16;
// Slots a device may describe (revision and attribute words travel for 32).
constexpr size_t kImageWordCount = 32;
constexpr size_t kImageWordsSize = kImageWordCount * 2;
// Bit 0 of the flag word: every payload is enciphered.
constexpr uint16_t kFirmwareFlagEnciphered = 0x0001;
// Payload lengths are whole cipher blocks.
constexpr size_t kFirmwareCipherBlockSize = 16;

// Starting sums of the image checksum: the bytes 'F','W' and 'Z','V', so that neither a standard
// Adler-32 nor a check value of another of our framings passes as an image's. The tools that
// build images use the same pair: never change them.
constexpr uint32_t kFirmwareCheckFirstSum = 0x4657;
constexpr uint32_t kFirmwareCheckSecondSum = 0x5A56;
constexpr uint32_t kFirmwareCheckStart = (kFirmwareCheckSecondSum << 16) | kFirmwareCheckFirstSum;

uint32_t ComputeFirmwareChecksum(const uint8_t* data, size_t length);

// The image cipher: a 128-bit block cipher applied to each 16-byte block on its own. Its keys come
// from fields of the image's main header (slot 0's payload checksum, the image mask, the identity
// fields and the first 16 bytes of the name), so each image carries its own key.
class CFirmwareCipher {
public:
    static constexpr size_t kKeyWordCount = 64;
    static constexpr int kRounds = 14;

    // mainHeader: at least kFirmwareHeaderSize bytes.
    explicit CFirmwareCipher(const uint8_t* mainHeader);

    // length is a multiple of the block size; a trailing partial block is left as it is.
    void Decipher(uint8_t* data, size_t length) const;
    void Encipher(uint8_t* data, size_t length) const;

    void DecipherBlock(uint8_t* block) const;
    void EncipherBlock(uint8_t* block) const;

private:
    uint32_t m_keys[kKeyWordCount];
};

} // namespace ZVBLM
