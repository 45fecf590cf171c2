#include "protocol/runtime/Random.h"

#include <atomic>

namespace ZVG {

namespace {

std::atomic<uint32_t> g_randomState{kRandomInitialSeed};

uint32_t NormaliseSeed(uint32_t seed)
{
    seed %= kRandomModulus;
    return seed == 0 ? kRandomInitialSeed : seed;
}

uint32_t Step(uint32_t state)
{
    // 16807 * state stays below 2^46, so 64-bit arithmetic gives the exact remainder.
    return uint32_t((uint64_t(kRandomMultiplier) * state) % kRandomModulus);
}

} // namespace

void SeedRandom(uint32_t seed) { g_randomState.store(NormaliseSeed(seed), std::memory_order_relaxed); }

uint32_t GetNextRandom()
{
    uint32_t state = g_randomState.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // A state in 1 .. 2^31 - 2 never steps to 0 because the modulus is prime.
        next = Step(NormaliseSeed(state));
    } while (!g_randomState.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return next;
}

} // namespace ZVG
