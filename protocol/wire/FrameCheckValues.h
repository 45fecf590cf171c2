#pragma once
// Starting sums of the check values of our byte-stream framings. Every framing continues
// ComputeAdler32 (protocol/Adler32.h) from its own fixed pair of sums rather than the standard
// (1, 0), so that bytes checked for another framing, or a stray standard Adler-32, never pass as
// a frame. Both ends of a link must use the same pair: devices carry these values in their
// firmware, so they never change.
#include <cstdint>

namespace ZVG {

// Link-port message transport (MLTP): the first sum starts at the bytes 'M','L', the second at
// 'T','P'.
constexpr uint32_t kMLTPCheckFirstSum = 0x4D4C;
constexpr uint32_t kMLTPCheckSecondSum = 0x5450;
constexpr uint32_t kMLTPCheckStart = (kMLTPCheckSecondSum << 16) | kMLTPCheckFirstSum;

// Boot-loader pipe frames (ZRPB) to devices behind link ports: the first sum starts at the bytes
// 'Z','R', the second at 'P','B'. Device boot loaders carry the same values.
constexpr uint32_t kZRPBInitialFirstSum = 0x5A52;
constexpr uint32_t kZRPBInitialSecondSum = 0x5042;
constexpr uint32_t kZRPBCheckStart = (kZRPBInitialSecondSum << 16) | kZRPBInitialFirstSum;

// Ethernet transport frames between network managers (and devices): Adler-32 (sum2 << 16 | sum1,
// both modulo 65521) started from these sums instead of 1 and 0, so that a stray frame of the same
// EtherType from some other protocol, or bytes checked for another of our framings, never pass.
// Every peer on the wire (devices too) uses the same pair: never change them.
constexpr uint32_t kEthCheckStartSum1 = 0x5A3C;
constexpr uint32_t kEthCheckStartSum2 = 0x1E69;
constexpr uint32_t kEthCheckStart = (kEthCheckStartSum2 << 16) | kEthCheckStartSum1;

} // namespace ZVG
