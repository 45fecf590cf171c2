/*
 * Creates 32 UUIDs, checks each for version 4 and RFC 4122 variant bits in GUID byte order, and
 * requires all to differ.
 */
#include "platform/base/Uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(UuidTest, RandomVersion4InGuidLayoutAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        uint8_t uuid[ZPlatform::kUuidSize];
        std::memset(uuid, 0, sizeof uuid);
        ASSERT_TRUE(ZPlatform::CreateUuid(uuid));
        // The GUID layout stores the third field little-endian, so the version nibble sits in byte
        // 7.
        EXPECT_EQ(uuid[7] & 0xF0, 0x40);
        EXPECT_EQ(uuid[8] & 0xC0, 0x80);
        seen.insert(std::string(reinterpret_cast<char*>(uuid), sizeof uuid));
    }
    EXPECT_EQ(seen.size(), 32u);
}

} // namespace
