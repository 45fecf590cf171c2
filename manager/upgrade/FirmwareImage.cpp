/*
 * Computes image checksums and implements the image cipher. A CFirmwareCipher derives 64 key words
 * from the main header once. EncipherBlock and DecipherBlock then run a 16-byte block through key
 * addition, a bit-sliced 4-bit substitution and a word-mixing step for 14 rounds, in opposite
 * orders, so each undoes the other. Decipher and Encipher apply the block functions to each whole
 * block of a buffer.
 */
#include "manager/upgrade/FirmwareImage.h"

#include <array>

#include "protocol/wire/Adler32.h"
#include "protocol/wire/WireCodec.h"

namespace ZVBLM {

uint32_t ComputeFirmwareChecksum(const uint8_t* data, size_t length)
{
    return ZVG::ComputeAdler32(data, kFirmwareCheckStart, length);
}

namespace {

// The 4-bit substitution, applied across the 32 bit positions of the four block words.
constexpr std::array<uint8_t, 16> kSubstitution = {0x6, 0xB, 0x3, 0xE, 0x9, 0x0, 0xD, 0x4,
                                                   0xF, 0x8, 0x2, 0x7, 0xC, 0x5, 0x1, 0xA};

// The result maps each output back to its input; it is exact only because the table holds each
// value from 0 to 15 once.
constexpr std::array<uint8_t, 16> Inverse(const std::array<uint8_t, 16>& table)
{
    std::array<uint8_t, 16> inverse{};
    for (uint8_t i = 0; i < 16; ++i)
        inverse[table[i]] = i;
    return inverse;
}
constexpr std::array<uint8_t, 16> kInverseSubstitution = Inverse(kSubstitution);

// Added into every intermediate key word so that an all-zero header still gives varied keys.
constexpr uint32_t kKeyScheduleConstant = 0x9E3779B9;
constexpr int kKeyScheduleRotation = 11;
constexpr size_t kKeyMaterialWords = 8;

// Callers pass rotation counts from 1 to 31.
constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

struct SBlock {
    uint32_t x[4];
};

// Works bit-sliced: bit position b of the four words forms one 4-bit input, with word 0 as its
// lowest bit, and the substituted value goes back to the same position. One call therefore makes
// 32 substitutions.
void Substitute(SBlock& b, const std::array<uint8_t, 16>& table)
{
    // Results go to a separate array because each output bit depends on all four input words.
    uint32_t y[4] = {0, 0, 0, 0};
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t in = ((b.x[0] >> bit) & 1) | (((b.x[1] >> bit) & 1) << 1) |
                            (((b.x[2] >> bit) & 1) << 2) | (((b.x[3] >> bit) & 1) << 3);
        const uint32_t out = table[in];
        for (int w = 0; w < 4; ++w)
            y[w] |= ((out >> w) & 1) << bit;
    }
    for (int w = 0; w < 4; ++w)
        b.x[w] = y[w];
}

// Each step either rotates one word or XORs other words into it, so each step is invertible and
// Unmix can reverse them one by one.
void Mix(SBlock& b)
{
    uint32_t* x = b.x;
    x[0] = Rotl(x[0], 11);
    x[2] = Rotl(x[2], 5);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 5);
    x[1] = Rotl(x[1], 3);
    x[3] = Rotl(x[3], 9);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 9);
    x[0] = Rotl(x[0], 7);
    x[2] = Rotl(x[2], 19);
}

// Undoes Mix by running its ten steps in reverse with right rotations; any change to Mix must be
// mirrored here, or deciphering no longer restores the payload.
void Unmix(SBlock& b)
{
    uint32_t* x = b.x;
    x[2] = Rotr(x[2], 19);
    x[0] = Rotr(x[0], 7);
    x[2] ^= x[3] ^ (x[1] << 9);
    x[0] ^= x[1] ^ x[3];
    x[3] = Rotr(x[3], 9);
    x[1] = Rotr(x[1], 3);
    x[3] ^= x[2] ^ (x[0] << 5);
    x[1] ^= x[0] ^ x[2];
    x[2] = Rotr(x[2], 5);
    x[0] = Rotr(x[0], 11);
}

void AddKey(SBlock& b, const uint32_t* key)
{
    for (int w = 0; w < 4; ++w)
        b.x[w] ^= key[w];
}

SBlock Load(const uint8_t* p)
{
    return SBlock{{ZVG::LoadU32(p), ZVG::LoadU32(p + 4), ZVG::LoadU32(p + 8), ZVG::LoadU32(p + 12)}};
}

void Store(uint8_t* p, const SBlock& b)
{
    for (int w = 0; w < 4; ++w)
        ZVG::StoreU32(p + 4 * w, b.x[w]);
}

} // namespace

CFirmwareCipher::CFirmwareCipher(const uint8_t* mainHeader)
{
    // Eight words of key material are read from fixed header fields, four of them from the first
    // 16 bytes of the name.
    uint32_t ring[kKeyMaterialWords] = {
        ZVG::LoadU32(mainHeader + kFwPayloadChecksumOffset),
        ZVG::LoadU32(mainHeader + kFwImageMaskOffset),
        ZVG::LoadU32(mainHeader + kFwProtocolVersionOffset), // protocol version, vendor
        ZVG::LoadU32(mainHeader + kFwModelIDOffset),         // model, revision
        ZVG::LoadU32(mainHeader + kFwNameOffset),
        ZVG::LoadU32(mainHeader + kFwNameOffset + 4),
        ZVG::LoadU32(mainHeader + kFwNameOffset + 8),
        ZVG::LoadU32(mainHeader + kFwNameOffset + 12),
    };
    // Intermediate words from a feedback over the last eight, then each group of four through the
    // substitution.
    uint32_t intermediate[kKeyWordCount];
    // Each word XORs four ring entries, the constant and its index, is rotated, and replaces
    // ring[i % 8], so later words depend on earlier outputs: word 9 reads entries 1, 4, 6 and 0,
    // and entry 0 already holds word 8.
    for (size_t i = 0; i < kKeyWordCount; ++i) {
        const size_t at = i % kKeyMaterialWords;
        const uint32_t w = ring[at] ^ ring[(i + 3) % kKeyMaterialWords] ^ ring[(i + 5) % kKeyMaterialWords] ^
                           ring[(i + 7) % kKeyMaterialWords] ^ kKeyScheduleConstant ^ uint32_t(i);
        ring[at] = Rotl(w, kKeyScheduleRotation);
        intermediate[i] = ring[at];
    }
    // The 64 words form 16 four-word keys: words 0 to 3 are used before the rounds, 4 to 59 one
    // key per round for 14 rounds, and 60 to 63 after them.
    for (size_t g = 0; g < kKeyWordCount; g += 4) {
        SBlock b{{intermediate[g], intermediate[g + 1], intermediate[g + 2], intermediate[g + 3]}};
        Substitute(b, kSubstitution);
        for (int w = 0; w < 4; ++w)
            m_keys[g + size_t(w)] = b.x[w];
    }
}

void CFirmwareCipher::EncipherBlock(uint8_t* block) const
{
    SBlock b = Load(block);
    AddKey(b, m_keys);
    // Round r ends by adding words 4 + 4r to 7 + 4r, so round 13 adds words 56 to 59.
    for (int r = 0; r < kRounds; ++r) {
        Substitute(b, kSubstitution);
        Mix(b);
        AddKey(b, m_keys + 4 + 4 * r);
    }
    AddKey(b, m_keys + kKeyWordCount - 4);
    Store(block, b);
}

// Reverses EncipherBlock: the last key comes off first, then each round from 13 down to 0 removes
// its key and then undoes Mix and the substitution.
void CFirmwareCipher::DecipherBlock(uint8_t* block) const
{
    SBlock b = Load(block);
    AddKey(b, m_keys + kKeyWordCount - 4);
    for (int r = kRounds - 1; r >= 0; --r) {
        AddKey(b, m_keys + 4 + 4 * r);
        Unmix(b);
        Substitute(b, kInverseSubstitution);
    }
    AddKey(b, m_keys);
    Store(block, b);
}

void CFirmwareCipher::Decipher(uint8_t* data, size_t length) const
{
    // Only whole blocks are processed: a length of 40 deciphers bytes 0 to 31 and leaves the last
    // 8 as they are.
    for (size_t at = 0; at + kFirmwareCipherBlockSize <= length; at += kFirmwareCipherBlockSize)
        DecipherBlock(data + at);
}

void CFirmwareCipher::Encipher(uint8_t* data, size_t length) const
{
    for (size_t at = 0; at + kFirmwareCipherBlockSize <= length; at += kFirmwareCipherBlockSize)
        EncipherBlock(data + at);
}

} // namespace ZVBLM
