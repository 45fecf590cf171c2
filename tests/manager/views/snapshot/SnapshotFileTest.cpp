// Snapshot files: the byte layout of a written file, both magics, record order, every kind of
// damage the reader must reject, and saving that never loses the old file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "manager/views/snapshot/SnapshotFile.h"
#include "support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Fills every field a record writes; the defaults give an empty machine name and no items.
std::unique_ptr<SnapshotRecord> MakeRecord(ZVNS::DeviceID device, int order, int kind, std::string name = "Dev",
                                           std::string machine = "", std::vector<SnapshotItem> items = {})
{
    auto r = std::make_unique<SnapshotRecord>();
    r->device = device;
    r->order = order;
    r->kind = kind;
    r->deviceName = std::move(name);
    r->machineName = std::move(machine);
    r->items = std::move(items);
    return r;
}

// One record with every field distinct, so a field written in the wrong place shows.
SnapshotRecordList OneRecordList()
{
    SnapshotRecordList list;
    list.Insert(MakeRecord({0x0102, 0x0304, 0x05060708, 0x090A}, -2, 3, "Ab", "M",
                           {{0x11223344, {0xAA, 0xBB}}, {0x55, {}}}));
    return list;
}

// OneRecordList's file, written out by hand from the layout.
const Bytes kOneRecordFile = {
    0xC0, 0x5F, 0x01, 0x02,                         // magic
    0x00, 0x00, 0x00, 0x01,                         // record count
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3D, // end offset: 8 + 53
    0x00, 0x00, 0x01, 0x02,                         // identifier field 1
    0x00, 0x00, 0x03, 0x04,                         // field 2
    0x00, 0x00, 0x00, 0x00, 0x05, 0x06, 0x07, 0x08, // field 3, 64 bits
    0x00, 0x00, 0x09, 0x0A,                         // field 4
    'A',  'b',  0x00,                               // device name
    'M',  0x00,                                     // machine name
    0xFE,                                           // order -2
    0x03,                                           // kind
    0x00, 0x00, 0x00, 0x02,                         // item count
    0x11, 0x22, 0x33, 0x44, 0x00, 0x02, 0xAA, 0xBB, // item 1
    0x00, 0x00, 0x00, 0x55, 0x00, 0x00,             // item 2, empty
};

// The same file in the older layout: field 3 takes 4 bytes and the end offset moves with it.
Bytes OldLayoutOf(const Bytes& file)
{
    // Keeps bytes 0-23 (header, fields 1 and 2), drops 24-27, the zero high half of field 3, and
    // keeps the rest; then the magic's last byte becomes 0x01 and the end offset's low byte 0x3D -
    // 4 = 0x39, the new 57-byte length, which needs no borrow from the byte above.
    Bytes old(file.begin(), file.begin() + 24);
    old.insert(old.end(), file.begin() + 28, file.end());
    old[3] = 0x01;
    old[15] -= 4;
    return old;
}

Bytes ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const Bytes& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void ExpectSameRecords(const SnapshotRecordList& a, const SnapshotRecordList& b)
{
    // Records are compared position by position, so both lists must also hold them in the same
    // order.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].device, b[i].device);
        EXPECT_EQ(a[i].deviceName, b[i].deviceName);
        EXPECT_EQ(a[i].machineName, b[i].machineName);
        EXPECT_EQ(a[i].order, b[i].order);
        EXPECT_EQ(a[i].kind, b[i].kind);
        ASSERT_EQ(a[i].items.size(), b[i].items.size());
        for (size_t j = 0; j < a[i].items.size(); ++j) {
            EXPECT_EQ(a[i].items[j].offset, b[i].items[j].offset);
            EXPECT_EQ(a[i].items[j].data, b[i].items[j].data);
        }
    }
}

// An empty input still gets a one-byte allocation while the length passed stays 0; the list is
// filled in place.
ESnapshotLoadResult Decode(const Bytes& bytes, SnapshotRecordList& list)
{
    // An exact-size heap copy, so the sanitizers see any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return DecodeSnapshotFile(exact.get(), bytes.size(), list);
}

TEST(SnapshotFile, WrittenBytesMatchTheLayoutAndReadBack)
{
    const auto encoded = EncodeSnapshotFile(OneRecordList());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, kOneRecordFile);

    SnapshotRecordList back;
    ASSERT_EQ(Decode(kOneRecordFile, back), kSnapshotLoadOk);
    ExpectSameRecords(back, OneRecordList());
    EXPECT_EQ(back[0].order, -2); // signed byte
}

TEST(SnapshotFile, OldMagicLoadsTheSameRecords)
{
    SnapshotRecordList fromOld;
    ASSERT_EQ(Decode(OldLayoutOf(kOneRecordFile), fromOld), kSnapshotLoadOk);
    ExpectSameRecords(fromOld, OneRecordList());
}

TEST(SnapshotFile, HighHalfOfTheWideIdentifierFieldIsDropped)
{
    Bytes file = kOneRecordFile;
    // Index 24 is the first of field 3's eight bytes; the reader keeps only the low four, so
    // 0x05060708 comes back.
    file[24] = 0x7F; // high half of field 3
    SnapshotRecordList list;
    ASSERT_EQ(Decode(file, list), kSnapshotLoadOk);
    EXPECT_EQ(list[0].device.serial, 0x05060708u);
}

TEST(SnapshotFile, EmptyFilesLoad)
{
    // The new layout with no records is only the magic and a zero count, with no end offset; the
    // old layout with a count of 0xFFFFFFFF also loads as no records.
    for (const Bytes& file : {Bytes{0xC0, 0x5F, 0x01, 0x02, 0, 0, 0, 0}, Bytes{0xC0, 0x5F, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}}) {
        SnapshotRecordList list;
        EXPECT_EQ(Decode(file, list), kSnapshotLoadOk);
        EXPECT_TRUE(list.empty());
    }
    const auto encoded = EncodeSnapshotFile(SnapshotRecordList());
    ASSERT_TRUE(encoded);
    // The writer uses the same 8-byte form for an empty list.
    EXPECT_EQ(*encoded, (Bytes{0xC0, 0x5F, 0x01, 0x02, 0, 0, 0, 0}));
}

TEST(SnapshotFile, EveryTruncationIsDamaged)
{
    for (const Bytes& full : {kOneRecordFile, OldLayoutOf(kOneRecordFile)}) {
        // Every prefix shorter than the file, from 0 bytes up, must fail, and since the only
        // record is then incomplete nothing may be added to the list.
        for (size_t n = 0; n < full.size(); ++n) {
            SnapshotRecordList list;
            EXPECT_EQ(Decode(Bytes(full.begin(), full.begin() + std::ptrdiff_t(n)), list), kSnapshotLoadDamaged)
                << "length " << n;
            EXPECT_TRUE(list.empty());
        }
    }
}

TEST(SnapshotFile, DamagedContentIsRejected)
{
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Positions in kOneRecordFile: the magic ends at 3, the record count is 4-7, the end offset
    // 8-15, the item count 43-46 and item 1's length 51-52; 0x3C and 0x3E put the end offset one
    // byte either side of the 61-byte length, and 0xFF at 51 makes item 1 claim 0xFF02 bytes.
    const Case cases[] = {
        {"foreign magic", 3, 0x03},
        {"end offset high byte", 8, 0x01},
        {"end offset one short", 15, 0x3C},
        {"end offset one long", 15, 0x3E},
        {"item count one more", 46, 0x03},
        {"item count huge", 43, 0x7F},
        {"item count negative", 43, 0x80}, // no items read: the record ends early
        {"item length past the end", 51, 0xFF},
        {"record count one more", 7, 0x02},
    };
    for (const Case& c : cases) {
        Bytes file = kOneRecordFile;
        // Each case changes a single byte of a fresh copy, so only that damage is tested.
        file[c.at] = c.value;
        SnapshotRecordList list;
        EXPECT_EQ(Decode(file, list), kSnapshotLoadDamaged) << c.what;
    }
}

TEST(SnapshotFile, NameWithoutItsZeroIsDamaged)
{
    // Bytes 0-35 end with field 4 and 40 letters follow; since bytes 8-14 are zero, setting byte
    // 15 to 76 makes the end offset match the file size, so only the missing zero is left to fail
    // on.
    Bytes file(kOneRecordFile.begin(), kOneRecordFile.begin() + 36); // up to the device name
    file.insert(file.end(), 40, 'x');
    file[15] = uint8_t(file.size()); // an end offset that the reader could reach
    SnapshotRecordList list;
    EXPECT_EQ(Decode(file, list), kSnapshotLoadDamaged);
}

TEST(SnapshotFile, RecordsBeforeTheDamagedOneStay)
{
    SnapshotRecordList two;
    two.Insert(MakeRecord({1, 1, 1, 0}, 5, 1, "first"));
    two.Insert(MakeRecord({1, 1, 2, 0}, 0, 1, "second"));
    auto file = *EncodeSnapshotFile(two);
    file.pop_back(); // the second record loses its last byte
    SnapshotRecordList list;
    // The result is still damaged, but the first record, decoded before the failure, stays in the
    // list.
    EXPECT_EQ(Decode(file, list), kSnapshotLoadDamaged);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].deviceName, "first");
}

TEST(SnapshotFile, RecordsSortByOrderDeviceAndKind)
{
    SnapshotRecordList list;
    list.Insert(MakeRecord({1, 2, 3, 0}, 0, 3, "kind3"));
    list.Insert(MakeRecord({1, 2, 3, 0}, 0, 1, "kind1"));
    list.Insert(MakeRecord({1, 2, 2, 0}, 0, 2, "lowerSerial"));
    list.Insert(MakeRecord({0xFFFF, 0, 0, 0}, 0, 1, "highMajor")); // compared unsigned
    list.Insert(MakeRecord({9, 9, 9, 9}, 7, 2, "order7"));
    list.Insert(MakeRecord({1, 2, 3, 0}, 0, 1, "kind1again")); // equal: after the first
    list.Insert(MakeRecord({0, 0, 0, 1}, -1, 1, "orderMinus1"));

    std::vector<std::string> names;
    for (const auto& r : list)
        names.push_back(r->deviceName);
    // Higher order comes first (7, then 0, then -1); within one order devices ascend field by
    // field, {1,2,2} before {1,2,3} before {0xFFFF,...}; within one device kind ascends, and equal
    // records keep insertion order.
    const std::vector<std::string> expected = {"order7",     "lowerSerial", "kind1",      "kind1again",
                                               "kind3",      "highMajor",   "orderMinus1"};
    EXPECT_EQ(names, expected);

    // The reader inserts at the sorted place too, whatever order the file holds.
    SnapshotRecordList back;
    ASSERT_EQ(Decode(*EncodeSnapshotFile(list), back), kSnapshotLoadOk);
    ExpectSameRecords(back, list);

    // kind1 and kind1again compare equal; -1 means the first argument sorts earlier, as order7
    // does before lowerSerial.
    EXPECT_EQ(CompareSnapshotRecords(list[2], list[3]), 0);
    EXPECT_EQ(CompareSnapshotRecords(list[0], list[1]), -1);
    EXPECT_EQ(CompareSnapshotRecords(list[1], list[0]), 1);
}

TEST(SnapshotFile, DisplayTextAndTheWriterLimits)
{
    // A machine name, when not empty, follows the device name after " on ".
    EXPECT_EQ(MakeRecord({}, 0, 1, "Synth", "Studio PC")->GetDisplayText(), "Synth on Studio PC");
    EXPECT_EQ(MakeRecord({}, 0, 1, "Synth")->GetDisplayText(), "Synth");

    SnapshotRecordList list;
    // A name with an embedded zero is written only up to that zero, and an item of 0xFFFF bytes,
    // the largest its two-byte length can hold, still encodes.
    list.Insert(MakeRecord({1, 1, 1, 0}, 0, 1, std::string("cut\0here", 8), "", {{0, Bytes(0xFFFF, 7)}}));
    const auto encoded = EncodeSnapshotFile(list);
    ASSERT_TRUE(encoded);
    SnapshotRecordList back;
    ASSERT_EQ(Decode(*encoded, back), kSnapshotLoadOk);
    EXPECT_EQ(back[0].deviceName, "cut");
    EXPECT_EQ(back[0].items[0].data.size(), 0xFFFFu);

    SnapshotRecordList tooLong;
    tooLong.Insert(MakeRecord({1, 1, 1, 0}, 0, 1, "x", "", {{0, Bytes(0x10000, 7)}}));
    // One byte more, 0x10000, cannot be encoded, and EncodeSnapshotFile returns nothing.
    EXPECT_FALSE(EncodeSnapshotFile(tooLong));
}

// ---- files -----------------------------------------------------------------------------------

class SnapshotFiles : public ::testing::Test {
protected:
    // Each test gets its own fresh temporary directory.
    ZTest::TempRoot dir;
    fs::path Path(const char* name) const { return dir.path() / name; }
    // No temporary file left behind beside the target.
    void ExpectOnlyFiles(size_t n) const
    {
        // Counts every entry, folders included.
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())), n);
    }
};

TEST_F(SnapshotFiles, LoadResults)
{
    SnapshotRecordList list;
    // A missing file, a folder in the file's place and a 3-byte file each give a different result.
    EXPECT_EQ(LoadSnapshotFile(Path("none.zvs"), list), kSnapshotLoadMissing);
    fs::create_directory(Path("folder.zvs"));
    EXPECT_EQ(LoadSnapshotFile(Path("folder.zvs"), list), kSnapshotLoadCannotOpen);
    WriteFile(Path("short.zvs"), {0xC0, 0x5F, 0x01});
    EXPECT_EQ(LoadSnapshotFile(Path("short.zvs"), list), kSnapshotLoadDamaged);
    WriteFile(Path("ok.zvs"), kOneRecordFile);
    EXPECT_EQ(LoadSnapshotFile(Path("ok.zvs"), list), kSnapshotLoadOk);
    ExpectSameRecords(list, OneRecordList());
}

TEST_F(SnapshotFiles, WriteReplacesTheFileWhole)
{
    // A 500-byte file overwritten in place would keep its tail past byte 61; the test needs
    // exactly the new bytes and no temporary file beside them.
    WriteFile(Path("a.zvs"), Bytes(500, 0x99)); // longer than the new content
    ASSERT_TRUE(WriteSnapshotFile(OneRecordList(), Path("a.zvs")));
    EXPECT_EQ(ReadFile(Path("a.zvs")), kOneRecordFile);
    ExpectOnlyFiles(1);
}

TEST_F(SnapshotFiles, FailedWriteLeavesTheOldFile)
{
    const Bytes old(100, 0x42);
    WriteFile(Path("a.zvs"), old);

    SnapshotRecordList tooLong;
    tooLong.Insert(MakeRecord({1, 1, 1, 0}, 0, 1, "x", "", {{0, Bytes(0x10000, 7)}}));
    // The list cannot be encoded; the write fails and the 100 old bytes remain.
    EXPECT_FALSE(WriteSnapshotFile(tooLong, Path("a.zvs")));
    EXPECT_EQ(ReadFile(Path("a.zvs")), old);

    // The rename cannot replace a folder: the temporary file goes again.
    fs::create_directory(Path("dir.zvs"));
    EXPECT_FALSE(WriteSnapshotFile(OneRecordList(), Path("dir.zvs")));
    EXPECT_TRUE(fs::is_directory(Path("dir.zvs")));
    // A missing parent folder and an empty path fail as well.
    EXPECT_FALSE(WriteSnapshotFile(OneRecordList(), Path("missing/a.zvs")));
    EXPECT_FALSE(WriteSnapshotFile(OneRecordList(), fs::path()));
    // Only a.zvs and the folder dir.zvs remain: none of the failed writes leaves a temporary file.
    ExpectOnlyFiles(2);
}

// A file-size limit makes the disk "full" for this process: writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of ending the
        // process.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        // Only the soft limit changes, and the saved limits let the destructor put it back.
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // Restores in reverse order: the limit first, then the old signal handler.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int);
};

TEST_F(SnapshotFiles, FullDiskLeavesTheOldFile)
{
    const Bytes old(10, 0x42);
    WriteFile(Path("a.zvs"), old);
    {
        // 60 bytes allowed, one short of the new file: the write fails, the 10-byte old file
        // survives and no partial temporary file stays.
        FileSizeLimit limit(kOneRecordFile.size() - 1);
        EXPECT_FALSE(WriteSnapshotFile(OneRecordList(), Path("a.zvs")));
    }
    EXPECT_EQ(ReadFile(Path("a.zvs")), old);
    ExpectOnlyFiles(1);
    {
        // Exactly 61 bytes is enough, so the writer needs no room beyond the new file itself.
        FileSizeLimit limit(kOneRecordFile.size());
        EXPECT_TRUE(WriteSnapshotFile(OneRecordList(), Path("a.zvs")));
    }
    EXPECT_EQ(ReadFile(Path("a.zvs")), kOneRecordFile);
}

struct FakePrompts : ISnapshotSavePrompts {
    bool answerYes = true;
    std::vector<std::optional<fs::path>> choices; // handed out in order; then cancel
    int confirmations = 0;
    int chooserOpened = 0;
    // Counts each overwrite question and gives the same answer every time.
    bool ConfirmOverwrite(const fs::path&) override
    {
        ++confirmations;
        return answerYes;
    }
    std::optional<fs::path> ChooseFile() override
    {
        if (size_t(chooserOpened) >= choices.size())
            return std::nullopt;
        return choices[size_t(chooserOpened++)];
    }
};

TEST_F(SnapshotFiles, SaveAsksBeforeReplacing)
{
    struct Case {
        const char* what;
        bool exists;
        bool readOnly;
        bool answerYes;
        bool chooseOther; // else the chooser is cancelled
        bool result;
        int confirmations;
        int chooserOpened;
        bool targetWritten;
        bool otherWritten;
    };
    // Fields follow the struct order. An existing target is asked about every time, read-only or
    // not; a refusal or an unwritable target opens the chooser, and a cancelled chooser makes the
    // save fail.
    const Case cases[] = {
        {"new file", false, false, true, false, true, 0, 0, true, false},
        {"confirmed", true, false, true, false, true, 1, 0, true, false},
        {"refused, other chosen", true, false, false, true, true, 1, 1, false, true},
        {"refused, cancelled", true, false, false, false, false, 1, 0, false, false},
        {"read-only though confirmed", true, true, true, true, true, 1, 1, false, true},
        {"read-only, cancelled", true, true, true, false, false, 1, 0, false, false},
    };
    const Bytes old(10, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps files from earlier cases out of the way.
        ZTest::TempRoot folder;
        const fs::path target = folder.path() / "t.zvs";
        const fs::path other = folder.path() / "other.zvs";
        if (c.exists)
            WriteFile(target, old);
        // Removing every write bit makes the target read-only; the overwrite question is still
        // asked first.
        if (c.readOnly)
            fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        FakePrompts prompts;
        prompts.answerYes = c.answerYes;
        if (c.chooseOther)
            prompts.choices.push_back(other);
        EXPECT_EQ(SaveSnapshotFile(OneRecordList(), target, prompts), c.result);
        EXPECT_EQ(prompts.confirmations, c.confirmations);
        // A cancelled chooser was opened too; the fake counts only files handed out.
        EXPECT_EQ(prompts.chooserOpened, c.chooserOpened);
        if (c.targetWritten) {
            EXPECT_EQ(ReadFile(target), kOneRecordFile);
        } else if (c.exists) {
            EXPECT_EQ(ReadFile(target), old);
        }
        // other.zvs counts as written only if it exists and holds the new bytes.
        EXPECT_EQ(fs::exists(other) && ReadFile(other) == kOneRecordFile, c.otherWritten);
    }
}

TEST_F(SnapshotFiles, ChosenReadOnlyFileLeadsBackToTheChooser)
{
    WriteFile(Path("ro.zvs"), {1});
    WriteFile(Path("taken.zvs"), {2});
    fs::permissions(Path("ro.zvs"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    FakePrompts prompts;
    prompts.answerYes = false;
    // The first choice exists and is read-only, so the save goes back to the chooser, whose second
    // choice is a new file; neither choice gets an overwrite question.
    prompts.choices = {Path("ro.zvs"), Path("fine.zvs")};
    EXPECT_TRUE(SaveSnapshotFile(OneRecordList(), Path("taken.zvs"), prompts));
    EXPECT_EQ(prompts.confirmations, 1); // the chooser warns about its own choices
    EXPECT_EQ(prompts.chooserOpened, 2);
    // The failed choice and the refused target both keep their old single byte.
    EXPECT_EQ(ReadFile(Path("ro.zvs")), Bytes{1});
    EXPECT_EQ(ReadFile(Path("taken.zvs")), Bytes{2});
    EXPECT_EQ(ReadFile(Path("fine.zvs")), kOneRecordFile);
}

} // namespace
