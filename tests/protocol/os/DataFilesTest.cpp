/*
 * Tests the data-file helpers inside a TempRoot, which the path checks show places the app-data
 * folder under root.path(). GetCommonAppDataPath appends a name to appdata/Zelvor and creates that
 * folder. ReadWholeFile loads a file into a caller-owned buffer padded with zeros and leaves that
 * buffer alone on any failure. WriteWholeFile replaces a file in one piece, so a reader running at
 * the same time sees either the old or the new content.
 */
#include "protocol/os/DataFiles.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace ZVG;
namespace fs = std::filesystem;

// Writes the file directly rather than through WriteWholeFile, so setup does not depend on the
// code under test and can put a plain file where a folder belongs; the temporary stream is closed
// at the end of the statement.
void WriteRaw(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class DataFilesTest : public ::testing::Test {
protected:
    // A member, so each test gets a fresh root and the expected paths can be built from
    // root.path().
    ZTest::TempRoot root;
    // The one-argument overload answers a std::string instead of filling a caller buffer.
    std::string Path(const char* name) { return GetCommonAppDataPath(name); }
};

TEST_F(DataFilesTest, PathIsTheZelvorFolderOfAppDataWithTheNameAppended)
{
    char path[kDataPathSize];
    std::strcpy(path, "untouched");
    // The buffer overload answers the caller's own pointer; the name's leading slash serves as the
    // separator after the folder.
    EXPECT_EQ(GetCommonAppDataPath("/DupRepos.dta", path), path);
    EXPECT_EQ(std::string(path), (root.path() / "appdata/Zelvor/DupRepos.dta").string());
    EXPECT_TRUE(fs::is_directory(root.path() / "appdata/Zelvor"));
    EXPECT_EQ(GetCommonAppDataPath("/bb.dta"), (root.path() / "appdata/Zelvor/bb.dta").string());

    // A result that would not fit the buffer leaves it as it was.
    std::string longName = "/" + std::string(kDataPathSize, 'n');
    // longName has kDataPathSize + 1 characters, so it cannot fit together with its terminator
    // even before the folder prefix is added.
    std::strcpy(path, "untouched");
    EXPECT_EQ(GetCommonAppDataPath(longName.c_str(), path), path);
    EXPECT_STREQ(path, "untouched");

    // A folder that cannot be made (a file stands in its place) leaves it as it was too.
    fs::remove_all(root.path() / "appdata");
    // A plain file named appdata makes creating appdata/Zelvor fail.
    WriteRaw(root.path() / "appdata", "not a folder");
    EXPECT_STREQ(GetCommonAppDataPath("/bb.dta", path), "untouched");
}

TEST_F(DataFilesTest, ReadGivesTheDataFollowedBy1024ZeroBytes)
{
    const std::string file = Path("/DupRepos.dta");
    WriteRaw(file, "0123456789");
    // The starting 4-byte buffer is too small for the file, so ReadWholeFile must replace it and
    // report the new length through allocated.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4]{9, 9, 9, 9});
    uint64_t allocated = 4, size = 0;
    ASSERT_TRUE(ReadWholeFile(allocated, file.c_str(), buffer, size));
    EXPECT_EQ(size, 10u);
    // 1034 = 10 data bytes + 1024 zero bytes; allocated counts the padding while size counts only
    // the data.
    EXPECT_EQ(allocated, 1034u);
    EXPECT_EQ(std::memcmp(buffer.get(), "0123456789", 10), 0);
    for (uint64_t i = 10; i < 1034; ++i)
        ASSERT_EQ(buffer[i], 0) << i;
}

// Empty, missing, too large: false, with the caller's buffer and allocation untouched.
TEST_F(DataFilesTest, UnreadableFilesLeaveTheCallersBuffer)
{
    const std::string empty = Path("/empty.dta");
    WriteRaw(empty, "");
    const std::string big = Path("/big.dta");
    WriteRaw(big, std::string(2000, 'b'));
    // size is the value expected back in the size out-parameter: the file's length when it opened
    // but was refused, or kWholeFileCannotOpen when it could not be opened.
    const struct {
        std::string name;
        uint64_t size;
        uint64_t cap;
    } cases[] = {
        {empty, 0, kMaxWholeFileSize},
        {Path("/missing.dta"), kWholeFileCannotOpen, kMaxWholeFileSize},
        {Path(""), kWholeFileCannotOpen, kMaxWholeFileSize}, // a folder is no data file
        {big, 2000, 1999},
    };
    for (const auto& c : cases) {
        uint8_t* original = new uint8_t[3]{1, 2, 3};
        std::unique_ptr<uint8_t[]> buffer(original);
        // size starts at 12345, so every case proves the out-parameter is overwritten.
        uint64_t allocated = 3, size = 12345;
        EXPECT_FALSE(ReadWholeFile(allocated, c.name.c_str(), buffer, size, c.cap)) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(allocated, 3u);
        // The same pointer and an intact third byte show that a refusal neither reallocates the
        // buffer nor writes into it.
        EXPECT_EQ(buffer.get(), original);
        EXPECT_EQ(buffer[2], 3);
    }
    uint64_t allocated = 0, size = 0;
    std::unique_ptr<uint8_t[]> buffer;
    // The same 2000-byte file passes with a cap of 2000 after failing with 1999, so a file exactly
    // at the cap is accepted.
    EXPECT_TRUE(ReadWholeFile(allocated, big.c_str(), buffer, size, 2000));
    EXPECT_FALSE(ReadWholeFile(allocated, nullptr, buffer, size));
    EXPECT_EQ(size, kWholeFileCannotOpen);
}

TEST_F(DataFilesTest, WriteReplacesTheFileWholeOrNotAtAll)
{
    const std::string file = Path("/bb.dta");
    const std::string first(5000, 'x');
    ASSERT_TRUE(WriteWholeFile(file.c_str(), first.data(), first.size()));
    const std::string shorter = "short";
    // The second write is much shorter than the first, so a leftover tail of the old 5000 bytes
    // would show up in the comparison.
    ASSERT_TRUE(WriteWholeFile(file.c_str(), shorter.data(), shorter.size()));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), shorter);

    // A target that cannot be replaced: false, nothing changed, no temporary left behind.
    const fs::path folderTarget = root.path() / "appdata/Zelvor/sub";
    fs::create_directories(folderTarget / "inner");
    // The target is a folder with content; replacing it fails and the folder and its inner entry
    // stay.
    EXPECT_FALSE(WriteWholeFile(folderTarget.c_str(), shorter.data(), shorter.size()));
    EXPECT_TRUE(fs::is_directory(folderTarget / "inner"));
    EXPECT_FALSE(WriteWholeFile((root.path() / "no/such/folder/x.dta").c_str(), "a", 1));
    EXPECT_FALSE(WriteWholeFile(file.c_str(), nullptr, 3));
    EXPECT_FALSE(WriteWholeFile(nullptr, "a", 1));
    // Only bb.dta and sub may remain, so a temporary file left behind by any failed write makes
    // this fail.
    for (const auto& entry : fs::directory_iterator(root.path() / "appdata/Zelvor"))
        EXPECT_TRUE(entry.path().filename() == "bb.dta" || entry.path().filename() == "sub") << entry.path();

    // Null data with length zero is accepted and empties the file, unlike null data with length 3
    // above.
    ASSERT_TRUE(WriteWholeFile(file.c_str(), nullptr, 0));
    EXPECT_EQ(fs::file_size(file), 0u);
}

// A reader running beside a writer that alternates two contents sees one or the other, never a
// truncated or mixed file.
TEST_F(DataFilesTest, ReadersNeverSeeAHalfWrittenFile)
{
    const std::string file = Path("/bb.dta");
    // The two contents differ in both length and byte, so a truncated or mixed file fails the size
    // check or the comparison.
    const std::string a(64 * 1024, 'a');
    const std::string b(32 * 1024, 'b');
    ASSERT_TRUE(WriteWholeFile(file.c_str(), a.data(), a.size()));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            // The loop starts with b because a is already on disk, so every write changes the
            // file.
            const std::string& s = (i % 2) ? a : b;
            EXPECT_TRUE(WriteWholeFile(file.c_str(), s.data(), s.size()));
        }
        done = true;
    });
    int reads = 0;
    bool whole = true;
    // Reads at least once and until the writer is done, but stops at the first bad read so a
    // failure is reported only once.
    while (whole && (!done || reads == 0)) {
        std::unique_ptr<uint8_t[]> buffer;
        uint64_t allocated = 0, size = 0;
        ++reads;
        whole = ReadWholeFile(allocated, file.c_str(), buffer, size)
                && ((size == a.size() && std::memcmp(buffer.get(), a.data(), size) == 0)
                    || (size == b.size() && std::memcmp(buffer.get(), b.data(), size) == 0));
        EXPECT_TRUE(whole) << "read " << reads << " found " << size << " bytes";
    }
    writer.join();
}

} // namespace
