// The checks between a downloaded package and a started program: the signature, the entries'
// names and kinds, the unpacking and the choice of the program to start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TestPackages.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "support/TempRoot.h"

namespace {

using ZTest::ZipItem;

// Each test gets its own temporary folder. Write replaces a file there and returns it.
class SoftwarePackageTest : public ::testing::Test {
protected:
    juce::File Write(const std::string& name, const std::string& bytes)
    {
        const juce::File f = root.getChildFile(name);
        f.replaceWithData(bytes.data(), bytes.size());
        return f;
    }
    ZTest::TempRoot m_root;
    // Members are initialised in declaration order, so m_root already exists when root takes its
    // path.
    juce::File root{juce::String(m_root.path().string())};
};

TEST_F(SoftwarePackageTest, PublicKeyIsExactlySixtyFourHexDigits)
{
    SoftwarePackage::PublicKey key{};
    const std::string good(64, 'a');
    // 64 'a's give 32 bytes of 0xAA each. Surrounding whitespace is ignored and upper-case digits
    // are accepted. An empty string, 63 or 66 digits, or a non-hex digit is refused.
    EXPECT_TRUE(SoftwarePackage::ParsePublicKey(good, key));
    EXPECT_EQ(key[0], 0xAA);
    EXPECT_TRUE(SoftwarePackage::ParsePublicKey(" " + std::string(64, 'F') + "\n", key));
    EXPECT_EQ(key[31], 0xFF);
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g"})
        EXPECT_FALSE(SoftwarePackage::ParsePublicKey(bad, key)) << bad;
}

TEST_F(SoftwarePackageTest, SignatureMustMatchTheWholePackageAndTheKey)
{
    ZTest::SigningKey signer, other;
    const std::string zip = ZTest::MakeZip({{"setup.sh", "#!/bin/sh\n", 0100755}});
    const juce::File package = Write("package.zip", zip);
    SoftwarePackage::PublicKey key{}, otherKey{};
    ASSERT_TRUE(SoftwarePackage::ParsePublicKey(signer.PublicHex(), key));
    ASSERT_TRUE(SoftwarePackage::ParsePublicKey(other.PublicHex(), otherKey));

    const juce::File sig = Write("package.zip.sig", signer.Sign(zip));
    // The same signature fails against a different key, so the check uses the key and not only the
    // file.
    EXPECT_TRUE(SoftwarePackage::VerifySignature(package, sig, key).wasOk());
    EXPECT_TRUE(SoftwarePackage::VerifySignature(package, sig, otherKey).failed());

    // One byte changed, a byte missing at the end, a signature of the wrong size.
    std::string changed = zip;
    // This flips the lowest bit of byte 10. Both the changed package and the one missing its last
    // byte must fail against the original signature.
    changed[10] ^= 1;
    EXPECT_TRUE(SoftwarePackage::VerifySignature(Write("changed.zip", changed), sig, key).failed());
    EXPECT_TRUE(SoftwarePackage::VerifySignature(Write("short.zip", zip.substr(0, zip.size() - 1)), sig, key).failed());
    // One extra byte after a valid signature fails, so the signature's size must be exact.
    EXPECT_TRUE(SoftwarePackage::VerifySignature(package, Write("long.sig", signer.Sign(zip) + "x"), key).failed());
    // A signature file that does not exist gives a failed result.
    EXPECT_TRUE(SoftwarePackage::VerifySignature(package, root.getChildFile("missing.sig"), key).failed());
}

TEST_F(SoftwarePackageTest, EntriesLeavingTheFolderOrLinksRefuseTheWholePackage)
{
    struct Case {
        ZipItem bad;
        const char* says;
    };
    // JUCE checks an entry's place folder by folder, recursively: a name of thousands of folders
    // ended the manager.
    std::string deep;
    // 30000 levels make a name of over 60000 characters, which is refused for its length before
    // any folder check.
    for (int i = 0; i < 30000; ++i)
        deep += "a/";
    std::string deepShort;
    // One level beyond kMaxEntryDepth with a short name exercises the depth limit on its own.
    for (int i = 0; i < SoftwarePackage::kMaxEntryDepth + 1; ++i)
        deepShort += "a/";
    const Case cases[] = {
        {{deep + "x", "x", 0100644}, "longer than"},
        {{deepShort + "x", "x", 0100644}, "deeper than"},
        // Malformed UTF-8 in a name sent JUCE's folder check into endless recursion.
        {{"setup\xF0,", "x", 0100644}, "not UTF-8"},
        {{"ctl\x01name", "x", 0100644}, "control characters"},
        {{"../evil.sh", "x", 0100755}, "leaves"},
        {{"sub/../../evil.sh", "x", 0100644}, "leaves"},
        {{"sub\\..\\..\\evil.sh", "x", 0100644}, "leaves"},
        {{"/tmp/evil.sh", "x", 0100644}, "absolute"},
        {{"C:/evil.sh", "x", 0100644}, "absolute"},
        // A home folder to JUCE; a user that does not exist sent its folder check into endless
        // recursion.
        {{"~/evil.sh", "x", 0100644}, "absolute"},
        {{"~nosuchuser,,/evil.sh", "x", 0100644}, "absolute"},
        {{"link", "/etc/passwd", 0120777}, "link"},
        // JUCE lists no such name: it stayed behind when the folder was removed.
        {{"...", "x", 0100644}, "only of dots"},
        {{"sub/........../x", "x", 0100644}, "only of dots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad.name);
        // The bad entry comes after a good one: nothing at all may be written.
        const juce::File package = Write("p.zip", ZTest::MakeZip({{"setup.sh", "#!/bin/sh\n", 0100755}, c.bad}));
        const juce::File folder = root.getChildFile("unpacked");
        juce::File program;
        const juce::Result r = SoftwarePackage::Unpack(package, folder, program);
        ASSERT_TRUE(r.failed());
        EXPECT_TRUE(r.getErrorMessage().contains(c.says)) << r.getErrorMessage();
        EXPECT_TRUE(r.getErrorMessage().contains("nothing was installed"));
        EXPECT_FALSE(folder.exists());
        EXPECT_FALSE(root.getChildFile("evil.sh").exists());
        // On failure the out parameter is left as the default File.
        EXPECT_EQ(program, juce::File());
    }
    // Names that merely contain dots are fine.
    const juce::File package = Write("p.zip", ZTest::MakeZip({{"..setup", "x", 0100644}, {"a/b..c/d", "y", 0100644}}));
    juce::File program;
    EXPECT_TRUE(SoftwarePackage::Unpack(package, root.getChildFile("dots"), program).wasOk());
    EXPECT_EQ(root.getChildFile("dots/a/b..c/d").loadFileAsString(), "y");
}

// Only the first entry is considered for the program. It must be a regular file with an executable
// mode. A folder or an entry with mode 0 first means no program, even when an executable follows.
TEST_F(SoftwarePackageTest, OnlyAnExecutableFirstFileBecomesTheProgram)
{
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        const char* program; // relative to the folder, "" for none
    };
    const Case cases[] = {
        {"executable first file", {{"setup.sh", "#!/bin/sh\n", 0100755}, {"data/readme.txt", "hi", 0100644}}, "setup.sh"},
        {"executable in a sub-folder", {{"bin/setup", "#!/bin/sh\n", 0100700}}, "bin/setup"},
        {"first file not executable", {{"readme.txt", "hi", 0100644}, {"setup.sh", "#!/bin/sh\n", 0100755}}, ""},
        {"first entry a folder", {{"bin/", "", 040755}, {"bin/setup", "#!/bin/sh\n", 0100755}}, ""},
        {"no Unix mode (another system's zip)", {{"setup.exe", "MZ", 0}}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::File package = Write("p.zip", ZTest::MakeZip(c.items));
        // Each case gets a new folder, so files left by an earlier case cannot satisfy the
        // existence checks.
        const juce::File folder = root.getChildFile("unpacked" + juce::String(n++));
        juce::File program;
        ASSERT_TRUE(SoftwarePackage::Unpack(package, folder, program).wasOk());
        for (const ZipItem& item : c.items)
            EXPECT_TRUE(folder.getChildFile(item.name).exists()) << item.name;
        if (*c.program) {
            EXPECT_EQ(program, folder.getChildFile(c.program));
            struct stat st {};
            ASSERT_EQ(stat(program.getFullPathName().toRawUTF8(), &st), 0);
            // The program must end up executable by its owner on disk, not only in the zip.
            EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        } else {
            EXPECT_EQ(program, juce::File());
        }
    }
}

// Input that is not a zip fails before the target folder is created.
TEST_F(SoftwarePackageTest, NotAZipUnpacksNothing)
{
    juce::File program;
    const juce::File folder = root.getChildFile("unpacked");
    const juce::Result r = SoftwarePackage::Unpack(Write("p.zip", "this is not a zip"), folder, program);
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(folder.exists());
}

// TMPDIR points into the test's root and is removed right after the calls, so later tests use the
// usual temporary folder.
TEST_F(SoftwarePackageTest, PrivateFolderIsNewAndOnlyForThisUser)
{
    setenv("TMPDIR", root.getFullPathName().toRawUTF8(), 1);
    juce::String error;
    const juce::File a = SoftwarePackage::CreatePrivateFolder(error);
    const juce::File b = SoftwarePackage::CreatePrivateFolder(error);
    unsetenv("TMPDIR");
    ASSERT_TRUE(a.isDirectory());
    ASSERT_TRUE(b.isDirectory());
    // Two calls give two different folders, so each download gets one of its own.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.isAChildOf(root));
    EXPECT_TRUE(a.getFileName().startsWith(SoftwarePackage::kFolderPrefix));
    struct stat st {};
    ASSERT_EQ(stat(a.getFullPathName().toRawUTF8(), &st), 0);
    // The permission bits must be exactly 0700, with no group or other access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    setenv("TMPDIR", root.getChildFile("missing").getFullPathName().toRawUTF8(), 1);
    // When TMPDIR names a folder that does not exist, the result is an empty File and the error is
    // set.
    EXPECT_EQ(SoftwarePackage::CreatePrivateFolder(error), juce::File());
    unsetenv("TMPDIR");
    EXPECT_TRUE(error.contains("No folder"));
}

} // namespace
