#include "protocol/os/Registry.h"

#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace ZVG;

constexpr char kMidiKey[] = "Software\\Zelvor\\ZVVNM\\MIDI\\Port 1";

class RegistryTest : public ::testing::Test {
protected:
    ZTest::TempRoot root;
};

TEST_F(RegistryTest, DwordWordAndActiveKeepTheirWidths)
{
    ASSERT_TRUE(RegWriteDword(kServiceRegistryKey, "MachineID", 0x89ABCDEF));
    ASSERT_TRUE(RegWriteWord(kServiceRegistryKey, "TCPIPPort", 0x1234A01B));
    ASSERT_TRUE(RegWriteActive(kMidiKey, 0x1FE));

    DWORD dword = 0;
    EXPECT_TRUE(RegReadDword(dword, kServiceRegistryKey, "MachineID"));
    EXPECT_EQ(dword, 0x89ABCDEFu);
    // The Word writer stores the low 16 bits zero-extended: read back whole, it is 0xA01B.
    EXPECT_TRUE(RegReadDword(dword, kServiceRegistryKey, "TCPIPPort"));
    EXPECT_EQ(dword, 0xA01Bu);
    EXPECT_TRUE(RegReadDword(dword, kMidiKey, "Active"));
    EXPECT_EQ(dword, 0xFEu);

    ASSERT_TRUE(RegWriteDword(kServiceRegistryKey, "Wide", 0x00051234));
    WORD word = 0;
    EXPECT_TRUE(RegReadWord(kServiceRegistryKey, "Wide", word));
    EXPECT_EQ(word, 0x1234);
    BYTE active = 0;
    ASSERT_TRUE(RegWriteDword(kMidiKey, "Active", 0x0301));
    EXPECT_TRUE(RegReadActive(kMidiKey, active));
    EXPECT_EQ(active, 1);
}

// What a failed read leaves in the out value: the Dword reader always clears it; the Word and
// Active readers clear it when the key exists and leave it alone when the key is missing.
TEST_F(RegistryTest, FailedReadsLeaveTheDocumentedOutValues)
{
    ASSERT_TRUE(RegWriteString(u"text", kServiceRegistryKey, "NotADword"));
    struct Case {
        const char* key;
        const char* value;
        WORD word;
        BYTE active;
    };
    const Case cases[] = {
        {"Software\\Missing", "TCPIPPort", 0x7777, 0x77},    // no key: untouched
        {kServiceRegistryKey, "TCPIPPort", 0, 0},            // key, no value: 0
        {kServiceRegistryKey, "NotADword", 0, 0},            // wrong type: 0
    };
    for (const Case& c : cases) {
        WORD word = 0x7777;
        BYTE active = 0x77;
        DWORD dword = 0x77777777;
        EXPECT_FALSE(RegReadWord(c.key, c.value, word)) << c.key << " " << c.value;
        EXPECT_EQ(word, c.word) << c.key << " " << c.value;
        EXPECT_FALSE(RegReadActive(c.key, active)) << c.key;
        EXPECT_EQ(active, c.active) << c.key;
        EXPECT_FALSE(RegReadDword(dword, c.key, c.value));
        EXPECT_EQ(dword, 0u);
    }
    WORD word = 5;
    EXPECT_FALSE(RegReadWord(nullptr, "TCPIPPort", word));
    EXPECT_FALSE(RegReadWord(kServiceRegistryKey, nullptr, word));
    EXPECT_FALSE(RegWriteDword(nullptr, "x", 1));
    EXPECT_EQ(word, 5);
}

TEST_F(RegistryTest, StringsCarryTheirTerminatorAndRespectTheBuffer)
{
    const char16_t name[] = u"Stüdio \U0001F3B9";
    ASSERT_TRUE(RegWriteString(name, kServiceRegistryKey, "Computer"));
    const DWORD stored = DWORD(sizeof name); // (length + 1) * 2 bytes

    char16_t buf[32];
    DWORD size = sizeof buf;
    ASSERT_TRUE(RegReadString(kServiceRegistryKey, "Computer", buf, size));
    EXPECT_EQ(size, stored);
    EXPECT_EQ(std::u16string(buf), std::u16string(name));

    // Too small: false, the size needed, the buffer untouched.
    char16_t small[4] = {u'x', u'x', u'x', u'x'};
    size = sizeof small;
    EXPECT_FALSE(RegReadString(kServiceRegistryKey, "Computer", small, size));
    EXPECT_EQ(size, stored);
    EXPECT_EQ(small[0], u'x');

    ASSERT_TRUE(RegWriteString(nullptr, kServiceRegistryKey, "Blank"));
    size = sizeof buf;
    ASSERT_TRUE(RegReadString(kServiceRegistryKey, "Blank", buf, size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(buf[0], 0);

    size = sizeof buf;
    EXPECT_FALSE(RegReadString(kServiceRegistryKey, "Missing", buf, size));
}

// A text stored without its terminator (written by another tool, or a damaged value) still comes
// back terminated, so the caller's buffer never runs on into memory behind it.
TEST_F(RegistryTest, StoredTextWithoutTerminatorIsTerminatedOnRead)
{
    ZPlatform::CSettingsStore store(ZPlatform::GetRegistryFolder());
    const uint8_t raw[] = {'a', 0, 'b', 0, 'c'}; // two units and a stray odd byte
    ASSERT_EQ(store.WriteValue(kServiceRegistryKey, "Raw", ZPlatform::kSettingString, raw, sizeof raw),
              ZPlatform::kSettingsOk);
    char16_t buf[3] = {u'x', u'x', u'x'};
    DWORD size = 4;
    EXPECT_FALSE(RegReadString(kServiceRegistryKey, "Raw", buf, size));
    EXPECT_EQ(size, 6u);
    size = sizeof buf;
    ASSERT_TRUE(RegReadString(kServiceRegistryKey, "Raw", buf, size));
    EXPECT_EQ(std::u16string(buf), u"ab");
}

TEST_F(RegistryTest, SetupIsBinaryOfAnySize)
{
    uint8_t setup[600];
    for (size_t i = 0; i < sizeof setup; ++i)
        setup[i] = uint8_t(255 - i);
    ASSERT_TRUE(RegWriteSetup(kMidiKey, setup, sizeof setup));

    uint8_t buf[1024] = {};
    DWORD size = sizeof buf;
    ASSERT_TRUE(RegReadSetup(kMidiKey, buf, size));
    ASSERT_EQ(size, sizeof setup);
    EXPECT_EQ(std::memcmp(buf, setup, sizeof setup), 0);

    size = 10;
    EXPECT_FALSE(RegReadSetup(kMidiKey, buf, size));
    EXPECT_EQ(size, sizeof setup);

    ASSERT_TRUE(RegWriteSetup(kMidiKey, nullptr, 0));
    size = sizeof buf;
    ASSERT_TRUE(RegReadSetup(kMidiKey, buf, size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(RegWriteSetup(kMidiKey, nullptr, 4));
    size = sizeof buf;
    EXPECT_FALSE(RegReadSetup("Software\\Nothing", buf, size));
}

} // namespace
