/*
 * Tests CDuplicateRepository, which stores serials per device key in a file under the app-data
 * folder, by comparing the file's exact bytes after each operation. The layout the tests expect is
 * a four-byte magic, then records, then a zero end mark. Each record is a little-endian length
 * word that counts its own 8-byte header, then the key word (the device's first 16-bit word in the
 * high half), then one word per serial. The repository touches nothing until its first Lookup or
 * Record, which loads or creates the file. Damaged files are copied aside, their well-formed
 * records kept, and the event log is told, which tests capture through a hook.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/settings/EventLog.h"
#include "support/TempRoot.h"
#include "zuz/core/DuplicateRepository.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZUZ::CDuplicateRepository;
using ZVNS::DeviceID;

// Magic followed straight by the zero end mark: the 8-byte content of a repository with no
// records.
const Bytes kEmptyFile = {0x01, 0x00, 0x70, 0x70, 0x00, 0x00, 0x00, 0x00};
// Serial 0x1234 recorded for w0 = 0x0001, w1 = 0x0002.
const Bytes kOneRecordFile = {0x01, 0x00, 0x70, 0x70, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00,
                              0x01, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Where the tests expect the repository file, below the folder of the ZTest::TempRoot each test
// makes for itself.
std::filesystem::path RepositoryPath(const ZTest::TempRoot& root)
{
    return root.path() / "appdata" / "Zelvor" / "DupRepos.dta";
}

// Reads the whole file as raw bytes; a missing file yields an empty vector, since the stream that
// failed to open ends at once.
Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces the content with exactly these bytes, so tests can
// plant damaged or odd files before a repository loads them.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(DuplicateRepositoryTest, PathIsInTheCommonAppDataFolder)
{
    ZTest::TempRoot root;
    CDuplicateRepository repository;
    EXPECT_EQ(std::string(repository.GetPath()), RepositoryPath(root).string());
    // Nothing is touched before the first operation.
    EXPECT_FALSE(std::filesystem::exists(RepositoryPath(root)));
    // Capacity 0 shows that construction allocates no buffer either.
    EXPECT_EQ(repository.GetCapacity(), 0u);
}

TEST(DuplicateRepositoryTest, FirstUseCreatesTheEmptyFile)
{
    ZTest::TempRoot root;
    CDuplicateRepository repository;
    // A Lookup alone creates the file: it returns 0 for the absent key and leaves the 8-byte empty
    // file on disk.
    EXPECT_EQ(repository.Lookup(0x00010002, 0), 0u);
    EXPECT_EQ(ReadFile(RepositoryPath(root)), kEmptyFile);
    EXPECT_EQ(repository.GetCapacity(), ZUZ::kDuplicateRepositoryInitialCapacity);
    EXPECT_EQ(repository.GetSize(), 8u);
}

TEST(DuplicateRepositoryTest, RecordsAreWrittenByteExact)
{
    ZTest::TempRoot root;
    const auto path = RepositoryPath(root);
    CDuplicateRepository repository;

    // The file becomes 20 bytes: 4 magic, a 12-byte record (length 0x0C = 8 header + one serial)
    // and a 4-byte end mark.
    ASSERT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x1234)));
    EXPECT_EQ(ReadFile(path), kOneRecordFile);

    // A second key goes where the end mark was.
    ASSERT_TRUE(repository.Record(DeviceID(0xABCD, 0x0007, 0x11)));
    const Bytes twoKeys = {0x01, 0x00, 0x70, 0x70,                          // magic
                           0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,  // record 1
                           0x34, 0x12, 0x00, 0x00,                          //
                           0x0C, 0x00, 0x00, 0x00, 0x07, 0x00, 0xCD, 0xAB,  // record 2
                           0x11, 0x00, 0x00, 0x00,                          //
                           0x00, 0x00, 0x00, 0x00};                         // end mark
    EXPECT_EQ(ReadFile(path), twoKeys);

    // Another serial for the first key grows its record and moves the rest 4 bytes on.
    ASSERT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x5678, 0)));
    // The first record's length goes from 0x0C to 0x10 and 0x5678 follows 0x1234, so serials keep
    // their recording order; the second record and the end mark shift from offset 16 to offset 20.
    const Bytes grown = {0x01, 0x00, 0x70, 0x70,                          //
                         0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,  //
                         0x34, 0x12, 0x00, 0x00, 0x78, 0x56, 0x00, 0x00,  //
                         0x0C, 0x00, 0x00, 0x00, 0x07, 0x00, 0xCD, 0xAB,  //
                         0x11, 0x00, 0x00, 0x00,                          //
                         0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ReadFile(path), grown);

    // The second argument picks a key's n-th serial in recording order; an index past the last
    // serial or an unknown key gives 0.
    EXPECT_EQ(repository.Lookup(0x00010002, 0), 0x1234u);
    EXPECT_EQ(repository.Lookup(0x00010002, 1), 0x5678u);
    EXPECT_EQ(repository.Lookup(0x00010002, 2), 0u);
    EXPECT_EQ(repository.Lookup(0xABCD0007, 0), 0x11u);
    EXPECT_EQ(repository.Lookup(0xABCD0008, 0), 0u);

    // A serial already recorded leaves the file alone: a stand-in written behind the
    // repository's back survives.
    WriteFile(path, {0xEE});
    EXPECT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x5678)));
    EXPECT_EQ(ReadFile(path), Bytes{0xEE});
}

TEST(DuplicateRepositoryTest, SurvivesARestart)
{
    // Serials written by one instance must be read back by a fresh one over the same file.
    ZTest::TempRoot root;
    {
        CDuplicateRepository repository;
        ASSERT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x1234)));
        ASSERT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x99)));
    }
    CDuplicateRepository reloaded;
    EXPECT_EQ(reloaded.Lookup(0x00010002, 0), 0x1234u);
    EXPECT_EQ(reloaded.Lookup(0x00010002, 1), 0x99u);
    // A loaded file keeps 1024 spare bytes behind its content.
    EXPECT_EQ(reloaded.GetSize(), 24u);
    EXPECT_EQ(reloaded.GetCapacity(), 24u + 1024u);
}

TEST(DuplicateRepositoryTest, DamagedFilesKeepTheirWellFormedRecordsWhateverTheMagic)
{
    // Serial 0x1234 for key 0x00010002: a sound record.
    const Bytes good = {0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x34, 0x12, 0x00, 0x00};
    const Bytes goodMagic = {0x01, 0x00, 0x70, 0x70};
    const Bytes endMark = {0x00, 0x00, 0x00, 0x00};
    // Concatenates byte pieces into one file image.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes file;
        bool keepsGood; // the good record is still there after loading
    };
    // The false cases hold no well-formed record: too short, empty, or a bad first record. The
    // true cases show that a wrong magic alone discards nothing and that damage after the good
    // record only drops what follows it.
    const std::vector<Case> cases = {
        {"shorter than the magic", {0x01, 0x00}, false},
        {"magic only, no end mark", goodMagic, false},
        {"seven bytes", {0x01, 0x00, 0x70, 0x70, 0x00, 0x00, 0x00}, false},
        {"wrong magic, empty", {0x02, 0x00, 0x70, 0x70, 0x00, 0x00, 0x00, 0x00}, false},
        {"foreign text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, false},
        {"wrong magic before a good record", join({{0x02, 0x00, 0x70, 0x70}, good, endMark}), true},
        {"good record, then one running past the end",
         join({goodMagic, good, {0x40, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00}}), true},
        {"good record, then a length that is not a whole word",
         join({goodMagic, good, {0x0D, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}}), true},
        {"good record, then a length below the record header", join({goodMagic, good, {0x04, 0x00, 0x00, 0x00}}),
         true},
        {"end mark cut off behind a good record", join({goodMagic, good}), true},
        {"first record damaged",
         join({goodMagic, {0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x34, 0x12, 0x00, 0x00}, endMark}), false},
    };
    // Serial 0x99 for key 0x00030004.
    const Bytes added = {0x0C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x99, 0x00, 0x00, 0x00};
    // Each case gets a fresh root, so the copy always takes the plain .damaged name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZTest::TempRoot root;
        const auto path = RepositoryPath(root);
        WriteFile(path, c.file);
        {
            CDuplicateRepository repository;
            EXPECT_EQ(repository.Lookup(0x00010002, 0), c.keepsGood ? 0x1234u : 0u);
            EXPECT_EQ(repository.Lookup(0x00030004, 0), 0u);
            // 20 = magic + the 12-byte good record + end mark; 8 is the empty file.
            EXPECT_EQ(repository.GetSize(), c.keepsGood ? 20u : 8u);
            // Loading keeps the damaged file aside as it was and writes what it read at once ...
            EXPECT_EQ(ReadFile(path.string() + ".damaged"), c.file);
            EXPECT_EQ(ReadFile(path), c.keepsGood ? join({goodMagic, good, endMark}) : join({goodMagic, endMark}));
            // ... and the next record rewrites it from what was kept, behind a sound magic.
            ASSERT_TRUE(repository.Record(DeviceID(0x0003, 0x0004, 0x99)));
            EXPECT_EQ(ReadFile(path), c.keepsGood ? join({goodMagic, good, added, endMark})
                                                  : join({goodMagic, added, endMark}));
        }
        // A restart must find the added serial and, where kept, the good one, so the rewritten
        // file is sound.
        CDuplicateRepository reloaded;
        EXPECT_EQ(reloaded.Lookup(0x00030004, 0), 0x99u);
        EXPECT_EQ(reloaded.Lookup(0x00010002, 0), c.keepsGood ? 0x1234u : 0u);
    }
}

// Records behind a damaged one are found again where they begin; the damaged file is kept aside
// under a new name each time (nothing earlier is overwritten) and the event log says where.
TEST(DuplicateRepositoryTest, RecordsBehindTheDamageAreFoundAndEachDamagedFileIsKept)
{
    // Builds one well-formed record: length word 8 + 4 per serial, the key, then the serials, each
    // word little-endian; two serials give length 16.
    auto record = [](uint32_t key, std::initializer_list<uint32_t> serials) {
        Bytes out;
        auto word = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(v >> (8 * i)));
        };
        word(uint32_t(8 + 4 * serials.size()));
        word(key);
        for (uint32_t s : serials)
            word(s);
        return out;
    };
    // The image holds a good record for 0x00010002, a record of length 13, 24 zero bytes, a word
    // of all ones, three good records (the middle one repeating key 0x00010002) and the end mark.
    Bytes file = {0x01, 0x00, 0x70, 0x70};
    for (const Bytes& part : {record(0x00010002, {0x11}),
                              // a length that is no whole number of words: the walk loses its way
                              Bytes{0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x09, 0x00, 0x77, 0x00, 0x00, 0x00},
                              Bytes(24, 0), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00},
                              record(0x00030004, {0x33, 0x34}), record(0x00010002, {0x99}),
                              record(0x00050006, {0x55}), Bytes(4, 0)})
        file.insert(file.end(), part.begin(), part.end());

    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) { logged.push_back(r.message); });
    ZTest::TempRoot root;
    const auto path = RepositoryPath(root);
    // Round 2 loads the same image while round 1's copy still exists, so the copy must take the
    // next free name.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Overwrites the file the previous load rewrote, so the repository meets the same damage
        // again.
        WriteFile(path, file);
        logged.clear();
        CDuplicateRepository repository;
        EXPECT_EQ(repository.Lookup(0x00010002, 0), 0x11u);
        EXPECT_EQ(repository.Lookup(0x00010002, 1), 0u) << "a key's first record counts";
        EXPECT_EQ(repository.Lookup(0x00030004, 1), 0x34u);
        EXPECT_EQ(repository.Lookup(0x00050006, 0), 0x55u);
        // Key 0x00090002 appears only in the record of length 13, which is dropped.
        EXPECT_EQ(repository.Lookup(0x00090002, 0), 0u);
        const std::string keptAs = path.string() + (round == 1 ? ".damaged" : ".damaged.2");
        EXPECT_EQ(ReadFile(keptAs), file);
        ASSERT_EQ(logged.size(), 1u);
        // The single message must name the copy's path and report how many records were kept.
        EXPECT_NE(logged[0].find(keptAs), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find("3 well-formed records"), std::string::npos) << logged[0];
        CDuplicateRepository reloaded;
        EXPECT_EQ(reloaded.Lookup(0x00050006, 0), 0x55u) << "what was read is written at once";
    }
    // Clears the hook so later tests don't push into this test's vector.
    ZPlatform::SetEventLogHook({});
}

TEST(DuplicateRepositoryTest, EmptyFileIsReplacedAtOnceAndTrailingBytesAreDropped)
{
    {
        ZTest::TempRoot root;
        // A zero-length file is replaced by the 8-byte empty file as soon as it is loaded.
        WriteFile(RepositoryPath(root), {});
        CDuplicateRepository repository;
        EXPECT_EQ(repository.Lookup(1, 0), 0u);
        EXPECT_EQ(ReadFile(RepositoryPath(root)), kEmptyFile);
    }
    {
        ZTest::TempRoot root;
        Bytes withTail = kOneRecordFile;
        // Five bytes after the end mark count as damage: the file is copied aside, yet the record
        // before them is kept and the size stays at 20.
        withTail.insert(withTail.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x77});
        WriteFile(RepositoryPath(root), withTail);
        CDuplicateRepository repository;
        EXPECT_EQ(repository.Lookup(0x00010002, 0), 0x1234u);
        EXPECT_EQ(repository.GetSize(), kOneRecordFile.size());
        EXPECT_EQ(ReadFile(RepositoryPath(root).string() + ".damaged"), withTail);
        ASSERT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x0005)));
        // The record's length grows to 0x10 and the tail is absent from the rewritten file.
        Bytes expected = {0x01, 0x00, 0x70, 0x70, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
                          0x34, 0x12, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(ReadFile(RepositoryPath(root)), expected);
    }
}

TEST(DuplicateRepositoryTest, BufferGrowsInStepsOf256)
{
    ZTest::TempRoot root;
    CDuplicateRepository repository;
    // Each new key adds a 12-byte record: 84 of them fill 8 + 1008 of the first 1024 bytes, the
    // 85th needs a larger buffer.
    constexpr uint32_t kFits = (1024 - 8) / 12;
    // Distinct first words 0x100 + i give each index its own key, 0x01000001 for i = 0 and
    // 0x01010001 for i = 1, with serial 1000 + i.
    auto idOf = [](uint32_t i) { return DeviceID(uint16_t(0x100 + i), 0x0001, 1000 + i); };
    for (uint32_t i = 0; i < kFits; ++i)
        ASSERT_TRUE(repository.Record(idOf(i)));
    // 84 records fill 8 + 1008 = 1016 bytes, so the 85th (1028 bytes) needs more than 1024.
    EXPECT_EQ(repository.GetSize(), 8u + 12u * kFits);
    EXPECT_EQ(repository.GetCapacity(), 1024u);
    ASSERT_TRUE(repository.Record(idOf(kFits)));
    // One step of 256 suffices, since 1028 ≤ 1280.
    EXPECT_EQ(repository.GetCapacity(), 1024u + 256u);
    // A second serial for the first key moves every later record in the grown buffer.
    ASSERT_TRUE(repository.Record(DeviceID(0x100, 0x0001, 7)));
    // 8 + 12 * 85 + 4 = 1032 bytes, still within 1280.
    EXPECT_EQ(repository.GetSize(), 8u + 12u * (kFits + 1) + 4u);

    CDuplicateRepository reloaded;
    for (uint32_t i = 0; i <= kFits; ++i)
        ASSERT_EQ(reloaded.Lookup(CDuplicateRepository::MakeKey(idOf(i)), 0), 1000 + i) << i;
    // 0x01000001 is the key of idOf(0), whose second serial is 7; idOf(1) has only one.
    EXPECT_EQ(reloaded.Lookup(0x01000001, 1), 7u);
    EXPECT_EQ(reloaded.Lookup(0x01010001, 1), 0u);
    // The file holds exactly the content, without the spare capacity.
    EXPECT_EQ(std::filesystem::file_size(RepositoryPath(root)), 8u + 12u * (kFits + 1) + 4u);
}

TEST(DuplicateRepositoryTest, UnwritableFileIsWrittenWholeByTheNextRecord)
{
    ZTest::TempRoot root;
    const auto path = RepositoryPath(root);
    // A folder in the file's place can be neither read as a repository nor replaced.
    std::filesystem::create_directories(path);
    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) { logged.push_back(r.message); });
    CDuplicateRepository repository;
    // Record returns false when the write fails, yet the serial is kept.
    EXPECT_FALSE(repository.Record(DeviceID(0x0001, 0x0002, 0x1234)));
    EXPECT_EQ(repository.Lookup(0x00010002, 0), 0x1234u); // kept in memory
    // Said once, with the place, for the whole run of failed writes.
    EXPECT_FALSE(repository.Record(DeviceID(0x0001, 0x0002, 0x1234)));
    // The hook is cleared before the assertions, so a failing ASSERT cannot leave it pointing at
    // this test's vector.
    ZPlatform::SetEventLogHook({});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], path.string() +
                             " could not be written: the serials stay in memory and are written with the next one");

    // Removing the folder lets the next write succeed.
    std::filesystem::remove(path);
    // The same serial again: nothing new, but the unsaved content is written now.
    EXPECT_TRUE(repository.Record(DeviceID(0x0001, 0x0002, 0x1234)));
    // The repeated serial returns true because the pending content is written whole, giving the
    // same bytes as one plain recording.
    EXPECT_EQ(ReadFile(path), kOneRecordFile);
}

} // namespace
