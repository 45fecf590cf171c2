/*
 * Tests the little-endian put helpers and CWireReader's bounds handling. Each Put call advances
 * the cursor by its field width. A reader that runs short returns zero, reports failure through
 * ok(), and stays failed for every later read.
 */
#include "protocol/wire/WireCodec.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(WireCodec, WritesLittleEndianFieldByField)
{
    std::array<uint8_t, 15> buf{};
    uint8_t* p = buf.data();
    ZVG::PutU8(p, 0xAB);
    ZVG::PutU16(p, 0x1234);
    ZVG::PutU32(p, 0xDEADBEEF);
    ZVG::PutU64(p, 0x0102030405060708ull);
    EXPECT_EQ(p, buf.data() + buf.size());
    // 0x1234 becomes 34 12, 0xDEADBEEF becomes EF BE AD DE, and the 64-bit value is written lowest
    // byte first.
    const std::array<uint8_t, 15> expected{0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE,
                                           0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(buf, expected);
}

TEST(WireCodec, ReaderFailsOnShortInputAndStaysFailed)
{
    const uint8_t bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    ZVG::CWireReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.U32(), 0x04030201u);
    EXPECT_TRUE(r.ok());
    // Only one byte remains, so U16 fails and returns 0.
    EXPECT_EQ(r.U16(), 0u); // only one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.U8(), 0u); // a failed reader reads nothing more
    // Once failed, left() reports zero even though one byte was never read.
    EXPECT_EQ(r.left(), 0u);
}

TEST(WireCodec, ReaderViewsAndSkipsWithinBounds)
{
    const uint8_t bytes[4] = {9, 8, 7, 6};
    ZVG::CWireReader r(bytes, sizeof bytes);
    EXPECT_TRUE(r.Skip(1));
    const uint8_t* v = r.View(2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 8);
    // After Skip(1) and View(2), one byte remains, so a second View(2) returns nullptr and fails
    // the reader.
    EXPECT_EQ(r.View(2), nullptr);
    EXPECT_FALSE(r.ok());
}

} // namespace
