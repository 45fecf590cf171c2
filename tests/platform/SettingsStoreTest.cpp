/*
 * Tests a settings store that keeps registry-like keys as folders under the registry folder, each
 * key with its values in a .values file. The fixture holds a TempRoot and a store; later tests
 * open more stores or fork writers over the same folder, and read the files directly to check or
 * damage them. The tests cover typed round trips and case-insensitive names, a missing key versus
 * a missing value, key names that must stay inside the folder, size and name limits, damaged files
 * and their recovery, create-if-absent, concurrent writers, and listing and deleting.
 */
#include "platform/settings/SettingsStore.h"

#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ZPlatform;

constexpr char kKey[] = "Software\\Zelvor\\ZVVNM";

// Shorthand so that expected bytes can be written as a braced list inside EXPECT_EQ.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

class SettingsStoreTest : public ::testing::Test {
protected:
    ZTest::TempRoot root;
    // Declared after root, so root is constructed first and GetRegistryFolder is called after it.
    CSettingsStore store{GetRegistryFolder()};

    // Path of a key's value file, used to read or damage it behind the store's back.
    std::string ValuesFile(const char* key) { return store.KeyFolder(key) + "/.values"; }
};

TEST_F(SettingsStoreTest, TypedValuesRoundTripAndReplace)
{
    const std::vector<uint8_t> dword = Bytes({0x78, 0x56, 0x34, 0x12});
    // Bytes are stored as given, whatever the type; the string here is two-byte characters with a
    // terminator.
    const std::vector<uint8_t> text = Bytes({'h', 0, 'i', 0, 0, 0});
    // 3000 bytes of i * 7, wrapped to 8 bits, so a shifted or dropped byte changes the comparison.
    std::vector<uint8_t> binary(3000);
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = uint8_t(i * 7);

    ASSERT_EQ(store.WriteValue(kKey, "TCPIPPort", kSettingDword, dword.data(), dword.size()), kSettingsOk);
    ASSERT_EQ(store.WriteValue(kKey, "Name", kSettingString, text.data(), text.size()), kSettingsOk);
    ASSERT_EQ(store.WriteValue(kKey, "Setup", kSettingBinary, binary.data(), binary.size()), kSettingsOk);
    // Null data with size 0 is accepted and reads back empty.
    ASSERT_EQ(store.WriteValue(kKey, "Empty", kSettingBinary, nullptr, 0), kSettingsOk);

    SSettingValue v;
    ASSERT_EQ(store.ReadValue(kKey, "TCPIPPort", v), kSettingsOk);
    EXPECT_EQ(v.type, kSettingDword);
    EXPECT_EQ(v.data, dword);
    ASSERT_EQ(store.ReadValue(kKey, "Name", v), kSettingsOk);
    EXPECT_EQ(v.type, kSettingString);
    EXPECT_EQ(v.data, text);
    ASSERT_EQ(store.ReadValue(kKey, "Setup", v), kSettingsOk);
    EXPECT_EQ(v.type, kSettingBinary);
    EXPECT_EQ(v.data, binary);
    ASSERT_EQ(store.ReadValue(kKey, "Empty", v), kSettingsOk);
    EXPECT_TRUE(v.data.empty());

    // Replacing keeps the other values; names compare without regard to case, like registry names.
    const std::vector<uint8_t> other = Bytes({1, 0, 0, 0});
    // Both the key and the value name differ in case from the first write, yet the existing value
    // is replaced, not added.
    ASSERT_EQ(store.WriteValue("SOFTWARE\\zelvor\\zvvnm", "tcpipport", kSettingDword, other.data(), other.size()),
              kSettingsOk);
    ASSERT_EQ(store.ReadValue(kKey, "TCPIPPort", v), kSettingsOk);
    EXPECT_EQ(v.data, other);
    ASSERT_EQ(store.ReadValue(kKey, "Setup", v), kSettingsOk);
    EXPECT_EQ(v.data, binary);

    // A second store object (as another process would have) sees the same data.
    CSettingsStore again(GetRegistryFolder());
    ASSERT_EQ(again.ReadValue(kKey, "Name", v), kSettingsOk);
    EXPECT_EQ(v.data, text);
}

TEST_F(SettingsStoreTest, MissingKeyAndMissingValueAreFailedReadsThatTellApart)
{
    SSettingValue v;
    // 99 shows that a failed read leaves the output untouched.
    v.type = 99;
    EXPECT_EQ(store.ReadValue(kKey, "MachineID", v), kSettingsNoKey);
    EXPECT_EQ(store.OpenKey(kKey), kSettingsNoKey);
    EXPECT_EQ(v.type, 99u);

    ASSERT_EQ(store.CreateKey(kKey), kSettingsOk);
    EXPECT_EQ(store.OpenKey(kKey), kSettingsOk);
    // Once the key exists, the same read reports a missing value instead.
    EXPECT_EQ(store.ReadValue(kKey, "MachineID", v), kSettingsNoValue);

    uint8_t one = 1;
    ASSERT_EQ(store.WriteValue(kKey, "Other", kSettingBinary, &one, 1), kSettingsOk);
    EXPECT_EQ(store.ReadValue(kKey, "MachineID", v), kSettingsNoValue);
    // A parent of an existing key exists; a child of it does not.
    EXPECT_EQ(store.OpenKey("Software\\Zelvor"), kSettingsOk);
    EXPECT_EQ(store.OpenKey("Software\\Zelvor\\ZVVNM\\Midi"), kSettingsNoKey);
}

TEST_F(SettingsStoreTest, KeyNamesCannotLeaveTheStoreFolder)
{
    const std::string base = GetRegistryFolder();
    struct Case {
        const char* key;
        bool valid;
    };
    // Valid names, however odd, map inside base; the empty name and names with empty segments map
    // to nothing and are refused as bad names.
    const Case cases[] = {
        {"Software\\Zelvor\\ZVVNM", true},
        {"..", true},                         // a name like any other, never the parent folder
        {"Software\\..\\..\\etc", true},
        {"/etc/passwd", true},
        {"a/b", true},
        {".lock", true},                      // cannot collide with the store's own files
        {".values", true},
        {"MIDI Port 1 (x)", true},
        {"", false},
        {"\\Software", false},                // empty segments
        {"Software\\", false},
        {"Software\\\\Zelvor", false},
    };
    for (const Case& c : cases) {
        std::string folder = store.KeyFolder(c.key);
        if (!c.valid) {
            EXPECT_TRUE(folder.empty()) << c.key;
            EXPECT_EQ(store.CreateKey(c.key), kSettingsBadName) << c.key;
            continue;
        }
        ASSERT_FALSE(folder.empty()) << c.key;
        // The folder must start with base and a slash.
        ASSERT_EQ(folder.compare(0, base.size() + 1, base + "/"), 0) << c.key;
        std::string rest = folder.substr(base.size());
        // No segment below base may start with a dot, so "..", ".lock" and ".values" are stored
        // under changed names.
        EXPECT_EQ(rest.find("/."), std::string::npos) << c.key << " -> " << rest;
        uint8_t b = 7;
        ASSERT_EQ(store.WriteValue(c.key, "v", kSettingBinary, &b, 1), kSettingsOk) << c.key;
        SSettingValue v;
        ASSERT_EQ(store.ReadValue(c.key, "v", v), kSettingsOk) << c.key;
        EXPECT_EQ(v.data, Bytes({7}));
    }
    // Nothing was created beside the store folder.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc"));
    // Only the registry folder stands under root.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);

    // A segment one over kMaxSettingKeySegment is refused, while one of exactly that length is
    // accepted.
    const std::string longSegment(kMaxSettingKeySegment + 1, 'k');
    EXPECT_TRUE(store.KeyFolder(longSegment).empty());
    EXPECT_TRUE(store.KeyFolder(std::string(kMaxSettingKeySegment, 'k')).size() > 0);
    // A segment that escapes past the file system's name limit is refused too.
    EXPECT_TRUE(store.KeyFolder(std::string(200, '.')).empty());
}

TEST_F(SettingsStoreTest, BadNamesAndSizesAreRefused)
{
    uint8_t b = 0;
    // The explicit length keeps the embedded NUL, so the name is three bytes long and refused as
    // bad.
    std::string nulName("a\0b", 3);
    EXPECT_EQ(store.WriteValue(kKey, nulName, kSettingBinary, &b, 1), kSettingsBadName);
    EXPECT_EQ(store.WriteValue(kKey, std::string(kMaxSettingNameSize + 1, 'n'), kSettingBinary, &b, 1),
              kSettingsBadName);
    // Null data with a non-zero size is refused as a bad name, not as too large.
    EXPECT_EQ(store.WriteValue(kKey, "v", kSettingBinary, nullptr, 4), kSettingsBadName);
    std::vector<uint8_t> big(kMaxSettingValueSize + 1);
    EXPECT_EQ(store.WriteValue(kKey, "v", kSettingBinary, big.data(), big.size()), kSettingsTooLarge);
    SSettingValue v;
    // None of the refused writes created the key.
    EXPECT_EQ(store.ReadValue(kKey, "v", v), kSettingsNoKey);
    // The longest allowed name works.
    EXPECT_EQ(store.WriteValue(kKey, std::string(kMaxSettingNameSize, 'n'), kSettingBinary, &b, 1), kSettingsOk);
    // The longest name, written in lower case, is found by its upper-case spelling.
    EXPECT_EQ(store.ReadValue(kKey, std::string(kMaxSettingNameSize, 'N'), v), kSettingsOk);
}

TEST_F(SettingsStoreTest, DamagedValuesFileIsAFailedReadAndTheNextWriteStartsAgain)
{
    uint8_t b = 5;
    ASSERT_EQ(store.WriteValue(kKey, "Good", kSettingBinary, &b, 1), kSettingsOk);
    // A valid file from one write, used as the base for each damaged variant.
    std::ifstream in(ValuesFile(kKey), std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), {});
    in.close();

    // Built from the valid file: the value count sits in bytes 4 to 7 and the first name length in
    // bytes 8 and 9.
    const std::vector<std::string> damaged = {
        "",                                                 // empty
        "ZVR",                                              // short header
        "XXXX" + whole.substr(4),                           // wrong magic
        whole.substr(0, whole.size() - 1),                  // last data byte missing
        whole + "x",                                        // trailing garbage
        whole.substr(0, 4) + std::string("\xff\xff\xff\xff", 4) + whole.substr(8), // count too large
        whole.substr(0, 8) + std::string("\xff\xff", 2) + whole.substr(10),         // name length past end
    };
    for (const std::string& content : damaged) {
        std::ofstream(ValuesFile(kKey), std::ios::binary | std::ios::trunc) << content;
        SSettingValue v;
        // Each variant is reported as corrupt rather than as a missing value.
        EXPECT_EQ(store.ReadValue(kKey, "Good", v), kSettingsCorrupt) << content.size();
    }
    // The write succeeds on a damaged file and starts a fresh one.
    ASSERT_EQ(store.WriteValue(kKey, "New", kSettingBinary, &b, 1), kSettingsOk);
    SSettingValue v;
    EXPECT_EQ(store.ReadValue(kKey, "New", v), kSettingsOk);
    // The damaged file the write replaced is kept beside, byte for byte.
    std::ifstream kept(ValuesFile(kKey) + ".damaged", std::ios::binary);
    ASSERT_TRUE(kept.is_open());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), damaged.back());
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(SettingsStoreTest, RecoverKeySetsEachDamagedFileAsideUnderItsOwnName)
{
    std::string keptAs = "untouched";
    // A key that does not exist yet gives no key.
    EXPECT_EQ(store.RecoverKey(kKey, keptAs), kSettingsNoKey);
    uint8_t b = 5;
    ASSERT_EQ(store.WriteValue(kKey, "Good", kSettingBinary, &b, 1), kSettingsOk);
    const std::string sound = ReadWhole(ValuesFile(kKey));
    // A sound file is left as it was, and keptAs is emptied.
    EXPECT_EQ(store.RecoverKey(kKey, keptAs), kSettingsOk);
    EXPECT_TRUE(keptAs.empty());
    EXPECT_EQ(ReadWhole(ValuesFile(kKey)), sound);

    // Three damaged files in turn: none overwrites an earlier one, and the key reads as empty.
    const std::string base = ValuesFile(kKey) + ".damaged";
    // The first copy takes the plain name, later ones .2 and .3.
    const std::vector<std::string> expectedNames = {base, base + ".2", base + ".3"};
    for (size_t i = 0; i < expectedNames.size(); ++i) {
        const std::string content = "damaged " + std::to_string(i);
        std::ofstream(ValuesFile(kKey), std::ios::binary | std::ios::trunc) << content;
        // Corrupt means a file was set aside; afterwards "Good" is missing, so the key was reset.
        ASSERT_EQ(store.RecoverKey(kKey, keptAs), kSettingsCorrupt);
        EXPECT_EQ(keptAs, expectedNames[i]);
        SSettingValue v;
        EXPECT_EQ(store.ReadValue(kKey, "Good", v), kSettingsNoValue);
    }
    for (size_t i = 0; i < expectedNames.size(); ++i)
        EXPECT_EQ(ReadWhole(expectedNames[i]), "damaged " + std::to_string(i));
}

TEST_F(SettingsStoreTest, CreateValueKeepsTheFirstValue)
{
    const uint8_t first[4] = {1, 2, 3, 4};
    const uint8_t second[4] = {9, 9, 9, 9};
    SSettingValue existing;
    // The value is absent, so it is written; the second call returns Exists, fills existing with
    // the stored bytes and does not overwrite them.
    ASSERT_EQ(store.CreateValue(kKey, "MachineID", kSettingDword, first, 4, existing), kSettingsOk);
    ASSERT_EQ(store.CreateValue(kKey, "MachineID", kSettingDword, second, 4, existing), kSettingsExists);
    EXPECT_EQ(existing.data, Bytes({1, 2, 3, 4}));
    SSettingValue v;
    ASSERT_EQ(store.ReadValue(kKey, "MachineID", v), kSettingsOk);
    EXPECT_EQ(v.data, Bytes({1, 2, 3, 4}));
}

// Writers in two threads of this process and in two child processes each store their own values
// in one key. The lock makes each read-modify-write whole: no value is lost, the file stays valid.
TEST_F(SettingsStoreTest, ConcurrentWritersInThreadsAndProcessesLoseNothing)
{
    // 4 writers of 15 names each give 60 distinct values, none shared between writers.
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 15;
    auto writeAll = [](int writer) {
        // Each writer has its own store object, as a separate process would.
        CSettingsStore s(GetRegistryFolder());
        bool ok = true;
        for (int i = 0; i < kValuesEach; ++i) {
            uint8_t data[4] = {uint8_t(writer), uint8_t(i), 0xAB, 0xCD};
            std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
            // The write comes before && ok, so every write runs even after a failure.
            ok = s.WriteValue(kKey, name, kSettingBinary, data, sizeof data) == kSettingsOk && ok;
        }
        return ok;
    };

    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        // The children are forked before the two threads start, so each child copies a process
        // with a single thread.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(writeAll(w) ? 0 : 1);
        children.push_back(pid);
    }
    bool threadOk[2] = {false, false};
    std::thread t2([&] { threadOk[0] = writeAll(2); });
    std::thread t3([&] { threadOk[1] = writeAll(3); });
    t2.join();
    t3.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child passes only by exiting normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(threadOk[0]);
    EXPECT_TRUE(threadOk[1]);

    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValuesEach; ++i) {
            SSettingValue v;
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            // All 60 values are present with their own bytes, so no read-modify-write lost another
            // writer's value.
            ASSERT_EQ(store.ReadValue(kKey, name, v), kSettingsOk) << name;
            EXPECT_EQ(v.data, Bytes({uint8_t(w), uint8_t(i), 0xAB, 0xCD}));
        }
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(store.KeyFolder(kKey)))
        EXPECT_EQ(entry.path().filename(), ".values");
}

} // namespace

// Listing gives the values in stored order and the sub-keys by their names (escaped characters
// decoded); deleting takes one value out, leaves the others, and never rewrites a damaged file.
TEST_F(SettingsStoreTest, ListAndDeleteValues)
{
    const uint32_t port = 41000;
    // The uint32 port is stored as its four raw bytes in host order.
    ASSERT_EQ(store.WriteValue("Software\\Z", "TCPIPPort", kSettingDword, &port, 4), kSettingsOk);
    // Two bytes with no terminator.
    ASSERT_EQ(store.WriteValue("Software\\Z", "Name", kSettingBinary, "ab", 2), kSettingsOk);
    ASSERT_EQ(store.CreateKey("Software\\Z\\MIDI2ZV\\USB Keys:Port 1"), kSettingsOk);
    ASSERT_EQ(store.CreateKey("Software\\Z\\zv2midi"), kSettingsOk);

    std::vector<SSettingsFileValue> values;
    ASSERT_EQ(store.ListValues("Software\\Z", values), kSettingsOk);
    ASSERT_EQ(values.size(), 2u);
    // Values come in stored order, not alphabetical: TCPIPPort was written first.
    EXPECT_EQ(values[0].name, "TCPIPPort");
    EXPECT_EQ(values[1].name, "Name");
    std::vector<std::string> keys;
    ASSERT_EQ(store.ListSubKeys("Software\\Z\\MIDI2ZV", keys), kSettingsOk);
    // Sub-key names come back in lower case, with the space and the colon intact.
    EXPECT_EQ(keys, (std::vector<std::string>{"usb keys:port 1"}));
    ASSERT_EQ(store.ListSubKeys("software\\z", keys), kSettingsOk);
    // MIDI2ZV was made as the parent of a deeper key and is listed beside zv2midi.
    EXPECT_EQ(keys, (std::vector<std::string>{"midi2zv", "zv2midi"}));
    // A key without values lists none; a missing key is said as such.
    EXPECT_EQ(store.ListValues("Software\\Z\\zv2midi", values), kSettingsOk);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(store.ListValues("Software\\Nothing", values), kSettingsNoKey);
    EXPECT_EQ(store.ListSubKeys("Software\\Nothing", keys), kSettingsNoKey);

    // Deleting matches the name without regard to case; a second delete finds nothing.
    EXPECT_EQ(store.DeleteValue("Software\\Z", "tcpipport"), kSettingsOk);
    EXPECT_EQ(store.DeleteValue("Software\\Z", "TCPIPPort"), kSettingsNoValue);
    EXPECT_EQ(store.DeleteValue("Software\\Nothing", "TCPIPPort"), kSettingsNoKey);
    ASSERT_EQ(store.ListValues("Software\\Z", values), kSettingsOk);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Name");

    const std::string file = store.KeyFolder("Software\\Z") + "/.values";
    // The values file is overwritten with content the store cannot read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "ZVR1junk";
    EXPECT_EQ(store.ListValues("Software\\Z", values), kSettingsCorrupt);
    EXPECT_EQ(store.DeleteValue("Software\\Z", "Name"), kSettingsCorrupt);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ZVR1junk");
}
