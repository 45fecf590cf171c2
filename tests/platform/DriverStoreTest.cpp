// The driver store the installer changes: version headers, driver information files, the INF
// store with its oemN numbering, setup classes and network components with their write lock.
#include "platform/driverstore/DriverStore.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace ZPlatform;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so a test can write straight into pkg or the INF store.
void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds INF text with a leading comment line, a Version section whose quoted Provider carries a
// trailing comment, optional extra lines, and a Strings section whose own Provider key must not be
// taken.
std::string Inf(const std::string& provider, const std::string& classGuid, const std::string& extra = "")
{
    return "; a driver\n[Version]\nSignature=\"$Windows NT$\"\nProvider=\"" + provider + "\" ; maker\nClassGUID=" +
           classGuid + "\n" + extra + "[Strings]\nProvider=Other\n";
}

constexpr char kClassA[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kClassB[] = "{5B6356E1-F844-4372-9D2B-5932E95366C2}";

} // namespace

TEST(DriverStoreTest, VersionHeaderRoundTripsAndRejectsShortOrForeignBytes)
{
    // Revision 0xFFFF checks that the top value comes back unchanged after encoding.
    const SDriverVersion version{1, 20, 0x1234, 0xFFFF};
    uint8_t bytes[kDriverVersionHeaderSize];
    EncodeDriverVersionHeader(version, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "ZVDV");
    EXPECT_EQ(bytes[8], 0x34); // build, little-endian
    EXPECT_EQ(bytes[9], 0x12);
    SDriverVersion parsed;
    ASSERT_TRUE(ParseDriverVersionHeader(bytes, sizeof bytes, &parsed));
    EXPECT_EQ(CompareDriverVersions(parsed, version), 0);
    EXPECT_EQ(parsed.revision, 0xFFFF);

    // A header one byte short is refused, and so is a full header whose magic no longer matches.
    EXPECT_FALSE(ParseDriverVersionHeader(bytes, sizeof bytes - 1, &parsed));
    bytes[0] = 'X';
    EXPECT_FALSE(ParseDriverVersionHeader(bytes, sizeof bytes, &parsed));

    ZTest::TempRoot root;
    EXPECT_FALSE(ReadDriverFileVersion((root.path() / "missing.sys").string(), &parsed));
    // The magic and one more byte are too short for a header, so the read fails.
    WriteFile(root.path() / "short.sys", "ZVDV\x01");
    EXPECT_FALSE(ReadDriverFileVersion((root.path() / "short.sys").string(), &parsed));
}

TEST(DriverStoreTest, VersionsCompareFromMajorToRevision)
{
    struct Case {
        SDriverVersion a, b;
        int expected;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, {1, 0, 0, 0}, 0},
        {{1, 0, 0, 0}, {0, 9, 9, 9}, 1},
        {{1, 9, 0, 0}, {1, 10, 0, 0}, -1},
        {{1, 10, 1, 1}, {1, 10, 1, 2}, -1},
        {{2, 0, 0, 0}, {1, 65535, 65535, 65535}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareDriverVersions(c.a, c.b), c.expected);
        // Swapping the arguments must negate the result; minor 9 against minor 10 gives -1, so the
        // parts compare as numbers.
        EXPECT_EQ(CompareDriverVersions(c.b, c.a), -c.expected);
    }
}

TEST(DriverStoreTest, InfVersionSectionIsFoundInAnyCaseWithQuotesAndCommentsRemoved)
{
    SInfVersion version;
    // Only the outer quotes are stripped: the semicolon and quotes inside the value stay, while
    // the comment after the closing quote is dropped.
    ASSERT_TRUE(ParseInfVersion(Inf("Nalt Ltd; \"x\"", kClassA), &version));
    EXPECT_EQ(version.provider, "Nalt Ltd; \"x\"");
    EXPECT_EQ(version.classGuid, kClassA);

    // A section name with spaces, keys in lower case and CRLF line ends still match, and the
    // Provider in the later section is ignored.
    ASSERT_TRUE(ParseInfVersion("[ version ]\r\nprovider = Nalt\r\nclassguid={X}\r\n[Other]\nProvider=No\n", &version));
    EXPECT_EQ(version.provider, "Nalt");
    EXPECT_EQ(version.classGuid, "{X}");

    EXPECT_FALSE(ParseInfVersion("[Strings]\nProvider=Nalt\n", &version));
    EXPECT_FALSE(ParseInfVersion("", &version));
    EXPECT_FALSE(ParseInfVersion("[Version", &version));
}

TEST(DriverStoreTest, CopiesTakeTheLowestFreeNumberAndIdenticalCopiesAreReused)
{
    ZTest::TempRoot root;
    WriteFile(root.path() / "pkg/a.inf", Inf("Nalt", kClassA));
    WriteFile(root.path() / "pkg/b.inf", Inf("Nalt", kClassB));
    WriteFile(root.path() / "pkg/c.inf", Inf("Other", kClassA));
    WriteFile(root.path() / "pkg/bad.inf", "no version section\n");

    std::string a, b, again, c;
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/a.inf").string(), &a));
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/b.inf").string(), &b));
    // Copying the same file again returns the name already stored instead of taking a new number.
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/a.inf").string(), &again));
    EXPECT_EQ(a, "oem0.inf");
    EXPECT_EQ(b, "oem1.inf");
    EXPECT_EQ(again, a);
    EXPECT_TRUE(fs::exists(fs::path(GetInfStoreFolder()) / "oem0.pnf"));
    EXPECT_FALSE(CopyOemInf((root.path() / "pkg/bad.inf").string(), &c));
    EXPECT_FALSE(CopyOemInf((root.path() / "pkg/missing.inf").string(), &c));

    // A gap left by an uninstall is filled first.
    ASSERT_TRUE(UninstallOemInf(a, false));
    EXPECT_FALSE(fs::exists(fs::path(GetInfStoreFolder()) / "oem0.inf"));
    EXPECT_FALSE(fs::exists(fs::path(GetInfStoreFolder()) / "oem0.pnf"));
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/c.inf").string(), &c));
    EXPECT_EQ(c, "oem0.inf");

    // Selection: provider part and class, in number order, bounded.
    std::string a2;
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/a.inf").string(), &a2));
    // oem2, because c now holds oem0 and b holds oem1.
    EXPECT_EQ(a2, "oem2.inf");
    // An upper-case name, a provider that only contains the searched text and a lower-case class
    // GUID still match; other.inf is skipped since it has no oem number.
    WriteFile(fs::path(GetInfStoreFolder()) / "OEM10.INF", Inf("By Nalt Inc", "{4d36e96c-e325-11ce-bfc1-08002be10318}"));
    WriteFile(fs::path(GetInfStoreFolder()) / "other.inf", Inf("Nalt", kClassA));
    // Results follow the number, so oem2 comes before OEM10; a bound of 1 keeps only the first.
    EXPECT_EQ(SelectOemInfs("Nalt", kClassA, 32), (std::vector<std::string>{"oem2.inf", "OEM10.INF"}));
    EXPECT_EQ(SelectOemInfs("Nalt", kClassA, 1), (std::vector<std::string>{"oem2.inf"}));
    EXPECT_EQ(SelectOemInfs("Nalt", kClassB, 32), (std::vector<std::string>{"oem1.inf"}));

    // A name with a parent path and a name not in the store both fail.
    EXPECT_FALSE(UninstallOemInf("../x.inf", true));
    EXPECT_FALSE(UninstallOemInf("oem99.inf", true));
    EXPECT_EQ(PrecompiledInfName("OEM10.INF"), "OEM10.PNF");
}

TEST(DriverStoreTest, AnInfNamedByAComponentIsKeptUnlessForced)
{
    ZTest::TempRoot root;
    WriteFile(root.path() / "pkg/a.inf", Inf("Nalt", kClassB));
    std::string stored;
    ASSERT_TRUE(CopyOemInf((root.path() / "pkg/a.inf").string(), &stored));
    ASSERT_TRUE(InstallNetworkComponent({"ZVOETH", kClassB, stored, false}));
    // An INF named by an installed network component stays unless the force argument is true.
    EXPECT_FALSE(UninstallOemInf(stored, false));
    EXPECT_TRUE(fs::exists(fs::path(GetInfStoreFolder()) / stored));
    EXPECT_TRUE(UninstallOemInf(stored, true));
    EXPECT_FALSE(fs::exists(fs::path(GetInfStoreFolder()) / stored));

    ASSERT_TRUE(InstallSetupClass(kClassB, stored));
    EXPECT_TRUE(IsSetupClassInstalled(kClassB));
    EXPECT_TRUE(RemoveSetupClass(kClassB));
    EXPECT_FALSE(IsSetupClassInstalled(kClassB));
    EXPECT_FALSE(InstallSetupClass("../escape", stored));
}

TEST(DriverStoreTest, NetworkComponentsAndTheWriteLockNamingItsHolder)
{
    ZTest::TempRoot root;
    // A null output pointer is accepted when only existence matters.
    EXPECT_FALSE(FindNetworkComponent("ZVOETH", nullptr));
    CNetworkConfigLock first;
    std::string holder;
    ASSERT_EQ(first.Acquire("EthernetDriverInstaller", 0, &holder), CNetworkConfigLock::EResult::Acquired);
    ASSERT_TRUE(InstallNetworkComponent({"ZVOETH", "{4D36E975-E325-11CE-BFC1-08002BE10318}", "oem0.inf", false}));
    ASSERT_TRUE(MarkNetworkComponentStarted("ZVOETH"));
    SNetworkComponent component;
    ASSERT_TRUE(FindNetworkComponent("ZVOETH", &component));
    EXPECT_TRUE(component.started);
    EXPECT_EQ(component.inf, "oem0.inf");

    // A second holder (another descriptor, as another program has) is told who holds it.
    CNetworkConfigLock second;
    // The second lock gives up after 50 with HeldByOther and fills in the first holder's name; it
    // holds nothing until the first lock is released.
    EXPECT_EQ(second.Acquire("Other", 50, &holder), CNetworkConfigLock::EResult::HeldByOther);
    EXPECT_EQ(holder, "EthernetDriverInstaller");
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Acquire("Other", 0, &holder), CNetworkConfigLock::EResult::Acquired);

    EXPECT_TRUE(RemoveNetworkComponent("ZVOETH"));
    EXPECT_FALSE(FindNetworkComponent("ZVOETH", nullptr));
    // A component name with a parent path is refused.
    EXPECT_FALSE(InstallNetworkComponent({"../x", "", "", false}));
}
