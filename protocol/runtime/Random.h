#pragma once
// The process-wide pseudo-random generator shared by the engine and the network manager: the
// Park-Miller minimal standard generator. Every engine construction seeds it with the millisecond
// clock; the device table and the network control draw from it.
//
// Thread safety: any thread (the state is one atomic word).
#include <cstdint>

namespace ZVG {

constexpr uint32_t kRandomMultiplier = 16807;
constexpr uint32_t kRandomModulus = 0x7FFFFFFF; // 2^31 - 1
constexpr uint32_t kRandomInitialSeed = 1;

// Sets the state. Seeds that the generator cannot leave (0 and multiples of the modulus) are
// mapped into 1 .. 2^31 - 2, so a clock value never makes it repeat one number for ever.
void SeedRandom(uint32_t seed);
// The next value, 1 .. 2^31 - 2, which also becomes the new state.
uint32_t GetNextRandom();

} // namespace ZVG
