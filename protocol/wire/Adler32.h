#pragma once
// The Adler-32 update shared by every framing that carries a check value (link-port transport,
// Ethernet transport, boot-loader frames). Each framing continues it from its own fixed starting
// sums, defined beside that framing.
#include <cstddef>
#include <cstdint>

namespace ZVG {

constexpr uint32_t kAdlerModulus = 65521;
// Largest run of bytes after which both sums must be reduced to stay within 32 bits.
constexpr uint32_t kAdlerBlockSize = 5521;

// Continues an Adler-32 over `length` bytes from `start` (low 16 bits: first sum, high 16 bits:
// second sum); answers second << 16 | first, or `start` unchanged for length 0.
uint32_t ComputeAdler32(const uint8_t* data, uint32_t start, size_t length);

} // namespace ZVG
