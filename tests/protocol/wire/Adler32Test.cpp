/*
 * Checks the Adler-32 routine three ways: against a known value from the standard start of 1, with
 * an empty input, which must return the start unchanged, and over data fed in 1000-byte pieces,
 * where each call continues from the previous result and must give the same sum as one call over
 * the whole data.
 */
#include "protocol/wire/Adler32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

TEST(Adler32, MatchesTheStandardValueFromTheStandardStart)
{
    const char* text = "Wikipedia";
    EXPECT_EQ(ZVG::ComputeAdler32(reinterpret_cast<const uint8_t*>(text), 1, std::strlen(text)),
              0x11E60398u);
}

TEST(Adler32, EmptyInputAnswersTheStartUnchanged)
{
    EXPECT_EQ(ZVG::ComputeAdler32(nullptr, 0x12345678u, 0), 0x12345678u);
}

TEST(Adler32, ContinuingInPiecesEqualsOneRunAcrossBlockBoundaries)
{
    // All-0xFF bytes push both sums as high as they go: a missed reduction would overflow.
    std::vector<uint8_t> data(3 * 5521 + 17, 0xFF);
    const uint32_t start = 0x5042'5A52;
    uint32_t whole = ZVG::ComputeAdler32(data.data(), start, data.size());
    uint32_t piecewise = start;
    // 16580 bytes give sixteen full pieces and a last one of 580, each call starting from the sum
    // left by the one before.
    for (size_t at = 0; at < data.size(); at += 1000) {
        size_t n = std::min<size_t>(1000, data.size() - at);
        piecewise = ZVG::ComputeAdler32(data.data() + at, piecewise, n);
    }
    EXPECT_EQ(whole, piecewise);
    // Both 16-bit halves must come out reduced below the modulus 65521.
    EXPECT_LT(whole & 0xFFFF, 65521u);
    EXPECT_LT(whole >> 16, 65521u);
}

} // namespace
