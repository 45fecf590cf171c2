// The driver layer under the library: control buffers, text conversion, description overrides.
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/wire/MessagesLMTray.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <cstring>
#include <string>

using namespace ZPlatform;

namespace {

// Writes v as four bytes, least significant first, so 0x01020304 becomes 04 03 02 01; this is the
// layout the binding query fields are read in.
void PutLE32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}

// Reads little-endian 16-bit units until a zero unit, so it depends on the driver having written a
// terminator; the bytes 'e',0 give u'e'.
std::u16string TextAt(const BYTE* p)
{
    std::u16string s;
    for (; p[0] | p[1]; p += 2)
        s.push_back(char16_t(p[0] | p[1] << 8));
    return s;
}

class EthernetDriverControlTest : public ::testing::Test {
protected:
    // One fake adapter is added before the driver is created, and the driver must open before any
    // Control call in the tests.
    void SetUp() override
    {
        device.AddAdapter(u"enp3s0", u"Ethernet adapter (r8169)", {1, 2, 3, 4, 5, 6});
        driver = device.CreateDriver();
        ASSERT_EQ(driver->Open(), EthError::Success);
    }

    // Fills the buffer with 0xEE so untouched bytes show, writes index, name offset and length,
    // and description offset and length at bytes 0, 4, 8, 12 and 16, then passes the same buffer
    // as input (the first kEthBindingQuerySize bytes) and as output (all of it). Offsets count
    // from the buffer start.
    DWORD Describe(DWORD index, DWORD nameOffset, DWORD nameBytes, DWORD descOffset, DWORD descBytes,
                   DWORD bufferSize = kEthBindingBufferSize)
    {
        buffer.assign(bufferSize, 0xEE);
        PutLE32(buffer.data(), index);
        PutLE32(buffer.data() + 4, nameOffset);
        PutLE32(buffer.data() + 8, nameBytes);
        PutLE32(buffer.data() + 12, descOffset);
        PutLE32(buffer.data() + 16, descBytes);
        DWORD returned = 0;
        return driver->Control(kEthIoctlDescribeBinding, buffer.data(), kEthBindingQuerySize, buffer.data(),
                               DWORD(buffer.size()), &returned);
    }

    CFakeEthernetDevice device;
    std::unique_ptr<IEthernetDriver> driver;
    std::vector<BYTE> buffer;
};

TEST_F(EthernetDriverControlTest, BindingQueryWritesBothTextsAtTheGivenOffsets)
{
    // Name at 20 and description at 600 both fit, so both come back whole; index 1 is past the
    // single adapter from SetUp, hence NoMoreItems.
    ASSERT_EQ(Describe(0, 20, 100, 600, 200), EthError::Success);
    EXPECT_EQ(TextAt(buffer.data() + 20), u"enp3s0");
    EXPECT_EQ(TextAt(buffer.data() + 600), u"Ethernet adapter (r8169)");
    EXPECT_EQ(Describe(1, 20, 100, 600, 200), EthError::NoMoreItems);
}

TEST_F(EthernetDriverControlTest, BindingQueryCutsTextsToTheirRoomAndRefusesRangesOutsideTheBuffer)
{
    // 6 bytes: two units and the terminator; nothing written past the range.
    ASSERT_EQ(Describe(0, 20, 6, 40, 10), EthError::Success);
    // The name gets 6 bytes, which hold two units plus a two-byte terminator, so it reads "en" and
    // byte 26 (20+6) keeps its fill. The description gets 10 bytes, which hold four units plus the
    // terminator, so it reads "Ethe" and byte 50 stays 0xEE.
    EXPECT_EQ(TextAt(buffer.data() + 20), u"en");
    EXPECT_EQ(buffer[26], 0xEE);
    EXPECT_EQ(TextAt(buffer.data() + 40), u"Ethe");
    EXPECT_EQ(buffer[50], 0xEE);

    struct Case {
        DWORD nameOffset, nameBytes, descOffset, descBytes;
    };
    // Each case puts one range out of bounds while the other range stays valid, so the refusal
    // must come from that range alone.
    const Case bad[] = {
        {1020, 8, 40, 10},              // name runs past the end
        {20, 10, 1024, 2},              // description starts at the end
        {20, 0xFFFFFFF0u, 40, 10},      // length that wraps around
        {0xFFFFFFFFu, 4, 40, 10},       // offset that wraps around
        {20, 1, 40, 10},                // no room for the terminator
    };
    for (const Case& c : bad) {
        // Tags each failure with the case's name offset.
        SCOPED_TRACE(c.nameOffset);
        EXPECT_EQ(Describe(0, c.nameOffset, c.nameBytes, c.descOffset, c.descBytes), EthError::InvalidParameter);
    }
    DWORD returned = 0;
    // An input one byte shorter than the query header is refused.
    BYTE small[kEthBindingQuerySize - 1] = {};
    EXPECT_EQ(driver->Control(kEthIoctlDescribeBinding, small, sizeof small, small, sizeof small, &returned),
              EthError::InvalidParameter);
}

TEST_F(EthernetDriverControlTest, BindAndAddressQueryCheckTheirBuffers)
{
    DWORD returned = 0;
    // Three bytes are not a whole number of UTF-16 units.
    const BYTE oddName[3] = {'e', 0, 'n'};
    EXPECT_EQ(driver->Control(kEthIoctlBind, oddName, sizeof oddName, nullptr, 0, &returned),
              EthError::InvalidParameter);
    EXPECT_EQ(driver->Control(kEthIoctlBind, nullptr, 0, nullptr, 0, &returned), EthError::InvalidParameter);
    // "enp3s0" as little-endian UTF-16 with no terminator, matching the adapter name given in
    // SetUp.
    const BYTE name[] = {'e', 0, 'n', 0, 'p', 0, '3', 0, 's', 0, '0', 0};
    ASSERT_EQ(driver->Control(kEthIoctlBind, name, sizeof name, nullptr, 0, &returned), EthError::Success);

    BYTE query[kEthOidBufferSize] = {};
    // Only kOidCurrentAddress is answered; any other OID gives NotSupported.
    PutLE32(query, 0x01010101); // not the address
    EXPECT_EQ(driver->Control(kEthIoctlQueryOid, query, sizeof query, query, sizeof query, &returned),
              EthError::NotSupported);
    PutLE32(query, kOidCurrentAddress);
    // An output one byte short of the OID buffer is refused before anything is written.
    EXPECT_EQ(driver->Control(kEthIoctlQueryOid, query, sizeof query, query, sizeof query - 1, &returned),
              EthError::InvalidParameter);
    ASSERT_EQ(driver->Control(kEthIoctlQueryOid, query, sizeof query, query, sizeof query, &returned),
              EthError::Success);
    // The returned count covers the whole OID buffer, with the six address bytes at
    // kEthOidValueOffset.
    EXPECT_EQ(returned, kEthOidBufferSize);
    const BYTE expected[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(query + kEthOidValueOffset, expected, 6), 0);
    // A control code the driver does not know gives NotSupported.
    EXPECT_EQ(driver->Control(0x12C8FF, nullptr, 0, nullptr, 0, &returned), EthError::NotSupported);
}

TEST(EthernetDriverTextTest, Utf8AndUtf16ConvertBothWaysAndRefuseMalformedInput)
{
    const std::string good[] = {"", "eth0", "n\xC3\xA4t0", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB9x"};
    for (const std::string& s : good) {
        std::u16string wide;
        std::string back;
        ASSERT_TRUE(EthUtf8ToUtf16(s, &wide)) << s;
        ASSERT_TRUE(EthUtf16ToUtf8(wide, &back)) << s;
        EXPECT_EQ(back, s);
    }
    std::u16string wide;
    // A four-byte sequence becomes one character outside the 16-bit range, stored as two UTF-16
    // units.
    EXPECT_TRUE(EthUtf8ToUtf16("\xF0\x9F\x8E\xB9", &wide));
    EXPECT_EQ(wide, u"\U0001F3B9");

    const std::string bad[] = {"\xC3", "\xE2\x82", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "a\xFF"};
    // Each of these strings is malformed UTF-8, and the conversion must report failure.
    for (const std::string& s : bad)
        EXPECT_FALSE(EthUtf8ToUtf16(s, &wide)) << testing::PrintToString(s);
    std::string narrow;
    // A lone high or lone low surrogate unit cannot be converted to UTF-8.
    EXPECT_FALSE(EthUtf16ToUtf8(std::u16string(1, char16_t(0xD800)), &narrow));
    EXPECT_FALSE(EthUtf16ToUtf8(std::u16string(1, char16_t(0xDC00)), &narrow));
}

TEST(EthernetDriverTextTest, DescriptionOverridesReplaceOnlyTheNamedAdapters)
{
    std::vector<CEthAdapterInfo> adapters = {{"a0", "Ethernet adapter (veth)"}, {"b0", "Ethernet adapter"}};
    // Entries are name=description separated by semicolons; an unknown name and an entry without
    // '=' change nothing, and "a0=" sets an empty description.
    ApplyDescriptionOverrides("b0=wireless test adapter;zz=ignored;malformed;a0=", &adapters);
    EXPECT_EQ(adapters[0].description, "");
    EXPECT_EQ(adapters[1].description, "wireless test adapter");
    // A null override string leaves earlier overrides in place.
    ApplyDescriptionOverrides(nullptr, &adapters);
    EXPECT_EQ(adapters[1].description, "wireless test adapter");
}

TEST(EthernetDriverTextTest, AdapterDescriptionsNameTheInterfaceAndKeepTheKind)
{
    // The form is the kind, the interface name, then the driver in parentheses.
    EXPECT_EQ(FormatAdapterDescription(false, "enp3s0", "e1000e"), "Ethernet adapter enp3s0 (e1000e)");
    struct Case {
        bool wireless;
        const char* driver;
        const char* kind;
    };
    const Case cases[] = {
        {false, "e1000e", "Ethernet adapter "}, {false, "veth", "Ethernet adapter "},
        {false, "bridge", "Ethernet adapter "}, {true, "iwlwifi", "wireless adapter "},
        {false, "", "Ethernet adapter "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        const std::string first = FormatAdapterDescription(c.wireless, "eth0", c.driver);
        const std::string second = FormatAdapterDescription(c.wireless, "eth1", c.driver);
        // Only the interface name differs between the two calls, so equal results would mean the
        // name was lost.
        EXPECT_NE(first, second);
        EXPECT_EQ(first.rfind(std::string(c.kind) + "eth0", 0), 0u) << first;
        EXPECT_EQ(second.rfind(std::string(c.kind) + "eth1", 0), 0u) << second;
        // An empty driver name adds no parenthesised suffix.
        const std::string driverPart = *c.driver ? std::string(" (") + c.driver + ")" : "";
        EXPECT_EQ(first.substr(first.size() - driverPart.size()), driverPart) << first;
    }
}

TEST(EthernetDriverTextTest, AdapterDescriptionsFitTheListEntryAndKeepTheKind)
{
    // Any description the formatter returns fits in a transport interface list entry.
    static_assert(kEthMaxDescriptionLength <= ZVG::CTransportInterface::kMaxTextUnits,
                  "a description must fit the interface list entry");
    // The longest name the kernel gives, with the longest driver name, fits whole.
    const std::string longestName(IFNAMSIZ - 1, 'n'), longestDriver(31, 'd');
    const std::string whole = FormatAdapterDescription(true, longestName, longestDriver);
    EXPECT_EQ(whole, "wireless adapter " + longestName + " (" + longestDriver + ")");
    EXPECT_LE(whole.size(), kEthMaxDescriptionLength);

    // A driver that no longer fits is left out before the name is cut.
    const std::string name100(100, 'a');
    // With a 100-character name the driver part no longer fits, so it is dropped and the name
    // stays whole.
    EXPECT_EQ(FormatAdapterDescription(false, name100, longestDriver), "Ethernet adapter " + name100);

    // Longer names are cut to the room, on a character boundary, and stay told apart by their start.
    const std::string ascii = FormatAdapterDescription(false, std::string(300, 'x'), "veth");
    // 17 is the length of "Ethernet adapter ", so the name keeps exactly the remaining room.
    EXPECT_EQ(ascii, "Ethernet adapter " + std::string(kEthMaxDescriptionLength - 17, 'x'));
    std::string accented;
    for (int i = 0; i < 100; ++i)
        accented += "\xC3\xA9"; // U+00E9, two bytes each
    const std::string cut = FormatAdapterDescription(true, accented, "");
    EXPECT_LE(cut.size(), kEthMaxDescriptionLength);
    EXPECT_EQ(cut.rfind("wireless adapter \xC3\xA9", 0), 0u);
    std::u16string wide;
    EXPECT_TRUE(EthUtf8ToUtf16(cut, &wide)) << "cut inside a character";
    // "wireless adapter " is also 17 units, and each two-byte character is one UTF-16 unit. The
    // cut keeps (max - 17) / 2 whole characters; an odd leftover byte is dropped rather than
    // splitting a character.
    EXPECT_EQ(wide.size(), 17u + (kEthMaxDescriptionLength - 17) / 2);
}

} // namespace
