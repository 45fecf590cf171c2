#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "protocol/runtime/Random.h"

namespace {

TEST(RandomTest, MinimalStandardSequenceFromSeedOne)
{
    ZVG::SeedRandom(1);
    const uint32_t first[] = {16807u, 282475249u, 1622650073u, 984943658u, 1144108930u,
                              470211272u, 101027544u, 1457850878u, 1458777923u, 2007237709u};
    for (uint32_t expected : first)
        EXPECT_EQ(ZVG::GetNextRandom(), expected);

    // The published check value: the 10,000th number from seed 1.
    ZVG::SeedRandom(1);
    uint32_t value = 0;
    for (int i = 0; i < 10000; ++i)
        value = ZVG::GetNextRandom();
    EXPECT_EQ(value, 1043618065u);
}

TEST(RandomTest, ClockSeedsTheGeneratorCannotLeaveAreMappedAway)
{
    // 0 and 2^31 - 1 would repeat one number for ever; a 32-bit clock can produce both.
    for (uint32_t seed : {0u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(seed);
        ZVG::SeedRandom(seed);
        std::set<uint32_t> seen;
        for (int i = 0; i < 8; ++i) {
            uint32_t v = ZVG::GetNextRandom();
            EXPECT_GE(v, 1u);
            EXPECT_LT(v, 0x7FFFFFFFu);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), 8u);
    }
    ZVG::SeedRandom(1);
}

} // namespace
