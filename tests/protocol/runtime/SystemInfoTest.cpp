/*
 * Checks how the operating system name and the XP flag are derived from a version record. The
 * fixture swaps the system's version query for FakeVersion, which copies g_version. Each case sets
 * that record and compares the pure function OSNameFromVersion with GetOSName, which goes through
 * the query. Windows cases are named from the NT flag, the version numbers and wow64; other
 * systems are named from the system name and release, cut to kOSNameMaxLength bytes.
 */
#include "protocol/runtime/SystemInfo.h"
#include "protocol/os/OSName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZPlatform::OSVersionInfo g_version;

// Always succeeds, so every query in a test sees exactly the record last stored in g_version.
bool FakeVersion(ZPlatform::OSVersionInfo* info)
{
    *info = g_version;
    return true;
}

// Installs a version for one test and restores the system's query after it.
class SystemInfo : public testing::Test {
protected:
    void SetUp() override { m_previous = ZPlatform::SetOSVersionQuery(&FakeVersion); }
    // Puts the saved query back and runs CheckWindowsXP again, so IsWindowsXP matches the real
    // system in later tests.
    void TearDown() override
    {
        ZPlatform::SetOSVersionQuery(m_previous);
        ZVG::CheckWindowsXP();
    }
    void Use(bool nt, uint32_t major, uint32_t minor, bool wow64)
    {
        // The system name and release stay empty; the Windows cases are named from the numbers
        // alone.
        g_version = ZPlatform::OSVersionInfo{nt, major, minor, wow64, "", ""};
    }

private:
    ZPlatform::OSVersionQuery m_previous = nullptr;
};

TEST_F(SystemInfo, NamesAndTheXPFlagFollowTheVersion)
{
    struct Case {
        bool nt;
        uint32_t major, minor;
        bool wow64;
        const char* name;
        bool xp;
    };
    // Within NT 6.x, the bitness suffix follows the wow64 field: 6.1 with wow64 set reads "Windows
    // 7(64)". Versions 4.0 and 10.0 fall outside the named range and give an empty name.
    const Case cases[] = {
        {true, 5, 0, false, "Windows 2000", false},
        {true, 5, 1, false, "Windows XP", true},
        {true, 5, 2, true, "Windows XP", false},  // a later 5.x is named XP but is not XP
        {true, 6, 0, false, "Windows Vista(32)", false},
        {true, 6, 1, true, "Windows 7(64)", false},
        {true, 6, 2, false, "Windows 8(32)", false},
        {true, 6, 3, true, "Windows > 8(64)", false},
        {true, 4, 0, false, "", false},
        {true, 10, 0, true, "", false},
        {false, 5, 1, false, "", false},  // outside the NT family nothing is named
    };
    for (const Case& c : cases) {
        Use(c.nt, c.major, c.minor, c.wow64);
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(ZVG::OSNameFromVersion(g_version), c.name);
        EXPECT_EQ(ZVNS::UTF8String(c.name), ZVG::GetOSName());
        // CheckWindowsXP is called first so that IsWindowsXP, read next, reflects this case.
        EXPECT_EQ(ZVG::CheckWindowsXP(), c.xp);
        EXPECT_EQ(ZVG::IsWindowsXP(), c.xp);
    }
}

TEST_F(SystemInfo, OtherSystemsGoByTheirNameAndReleaseWithinTheLimit)
{
    const std::string longRelease(80, 'r');
    // "é" (two bytes) straddling the limit is dropped whole rather than cut in half.
    const std::string straddling = std::string(ZVG::kOSNameMaxLength - 7, 'x') + "\xC3\xA9";
    struct Case {
        std::string systemName, release, name;
    };
    // An empty release gives the bare system name with no trailing space. In the straddling case,
    // "Linux " is 6 bytes, so the x run fills bytes up to kOSNameMaxLength - 2. The two bytes of é
    // would then sit at kOSNameMaxLength - 1 and kOSNameMaxLength, past the limit, so the name
    // stops one byte short.
    const Case cases[] = {
        {"Linux", "6.1.0-18-amd64", "Linux 6.1.0-18-amd64"},
        {"Linux", "", "Linux"},
        {"", "6.1.0", ""}, // nothing said: nothing named
        {"Linux", longRelease, ("Linux " + longRelease).substr(0, ZVG::kOSNameMaxLength)},
        {"Linux", straddling, ("Linux " + straddling).substr(0, ZVG::kOSNameMaxLength - 1)},
    };
    for (const Case& c : cases) {
        g_version = ZPlatform::OSVersionInfo{false, 0, 0, false, c.systemName, c.release};
        SCOPED_TRACE(c.systemName + " " + c.release);
        EXPECT_EQ(ZVG::OSNameFromVersion(g_version), c.name);
        EXPECT_EQ(ZVNS::UTF8String(c.name.c_str()), ZVG::GetOSName());
        // Whatever the release length, the name never exceeds kOSNameMaxLength bytes.
        EXPECT_LE(ZVG::GetOSName().GetLength(), ZVG::kOSNameMaxLength);
        EXPECT_FALSE(ZVG::CheckWindowsXP());
    }
}

// Runs against the real query of the host, which must be Linux. The record is not NT, it names the
// kernel, and the derived name begins with the system name and a space.
TEST(SystemInfoLinux, NamesTheKernelAndIsNeverXP)
{
    ZPlatform::OSVersionInfo info;
    ASSERT_TRUE(ZPlatform::QueryOSVersion(&info));
    EXPECT_FALSE(info.ntFamily);
    EXPECT_EQ(info.systemName, "Linux");
    EXPECT_FALSE(info.release.empty());
    EXPECT_FALSE(ZVG::CheckWindowsXP());
    // A null text is taken as an empty name.
    const std::string name = ZVG::GetOSName().GetText() ? ZVG::GetOSName().GetText() : "";
    // rfind starting at position 0 can only match at the start, so a result of 0 means the name
    // begins with the prefix.
    EXPECT_EQ(name.rfind("Linux ", 0), 0u) << name;
}

} // namespace
