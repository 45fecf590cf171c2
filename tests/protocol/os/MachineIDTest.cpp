/*
 * Tests GetMachineID, which folds a 16-byte UUID into a 32-bit identifier and keeps it as a DWORD
 * under kServiceRegistryKey and kMachineIDValue in the registry of a TempRoot. A creator callback
 * supplies the UUID, so the tests can count creations, force a failure and give concurrent callers
 * different identifiers.
 */
#include "protocol/os/MachineID.h"

#include "protocol/os/Registry.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace ZVG;

TEST(MachineIDTest, FoldAddsTheFourGroupsBytewise)
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i)
        uuid[i] = uint8_t(1 + i % 4);
    // Bytes i, i+4, i+8 and i+12 are added: position 0 gives 1+1+1+1 = 4, position 3 gives 4*4 =
    // 16 (0x10).
    EXPECT_EQ(FoldUuidToMachineID(uuid), 0x100C0804u); // bytes 04 08 0C 10, lowest first

    uint8_t wrap[16];
    std::memset(wrap, 0x80, sizeof wrap);
    wrap[3] = 0x81;
    // Each sum of four 0x80 bytes is 0x200 and wraps to 0; byte 3 sums to 0x201 and keeps 0x01 in
    // the highest byte.
    EXPECT_EQ(FoldUuidToMachineID(wrap), 0x01000000u); // each sum wraps at 8 bits
}

TEST(MachineIDTest, CreatedOnceThenKept)
{
    ZTest::TempRoot root;
    int made = 0;
    auto creator = [&made](uint8_t (&uuid)[ZPlatform::kUuidSize]) {
        ++made;
        for (unsigned i = 0; i < ZPlatform::kUuidSize; ++i)
            uuid[i] = uint8_t(made * 16 + i);
        return true;
    };
    // The creator writes different bytes on each call, so a second creation would give a different
    // identifier.
    uint32_t first = GetMachineID(creator);
    uint32_t second = GetMachineID(creator);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(first, second);
    DWORD stored = 0;
    ASSERT_TRUE(RegReadDword(stored, kServiceRegistryKey, kMachineIDValue));
    EXPECT_EQ(stored, first);

    // The real generator finds the stored value too, and a value written later wins.
    EXPECT_EQ(GetMachineID(), first);
    ASSERT_TRUE(RegWriteDword(kServiceRegistryKey, kMachineIDValue, 0x12345678));
    // A value written straight into the registry is answered as stored, and no new UUID is made.
    EXPECT_EQ(GetMachineID(creator), 0x12345678u);
    EXPECT_EQ(made, 1);
}

TEST(MachineIDTest, NoUuidMeansZeroAndNothingStored)
{
    ZTest::TempRoot root;
    EXPECT_EQ(GetMachineID([](uint8_t (&)[ZPlatform::kUuidSize]) { return false; }), 0u);
    DWORD stored = 0;
    EXPECT_FALSE(RegReadDword(stored, kServiceRegistryKey, kMachineIDValue));
}

TEST(MachineIDTest, AValueOfTheWrongTypeIsReplaced)
{
    ZTest::TempRoot root;
    // A string where a DWORD belongs is overwritten by a newly made identifier.
    ASSERT_TRUE(RegWriteString(u"garbage", kServiceRegistryKey, kMachineIDValue));
    uint32_t id = GetMachineID();
    DWORD stored = 0;
    ASSERT_TRUE(RegReadDword(stored, kServiceRegistryKey, kMachineIDValue));
    EXPECT_EQ(stored, id);
}

// Both cores ask at start. Each caller here would make a different identifier; all must end up
// with the one that was stored.
TEST(MachineIDTest, ConcurrentFirstCallsAgree)
{
    ZTest::TempRoot root;
    constexpr int kCallers = 6;
    std::atomic<int> next{0};
    std::vector<uint32_t> ids(kCallers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t)
        threads.emplace_back([&, t] {
            ids[t] = GetMachineID([&](uint8_t (&uuid)[ZPlatform::kUuidSize]) {
                std::memset(uuid, 0, sizeof uuid);
                // Every caller's UUID differs in its first byte, so its fold differs; agreement
                // then shows that only one identifier was stored and the other callers read it.
                uuid[0] = uint8_t(1 + next.fetch_add(1));
                return true;
            });
        });
    for (auto& th : threads)
        th.join();
    DWORD stored = 0;
    ASSERT_TRUE(RegReadDword(stored, kServiceRegistryKey, kMachineIDValue));
    for (uint32_t id : ids)
        EXPECT_EQ(id, stored);
}

} // namespace
