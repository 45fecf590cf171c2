/*
 * Exercises UTF8String, a length-counted byte string with a separately tracked capacity. The tests
 * cover assignment, copying, UTF-16 conversion both ways, ordering, case-insensitive search,
 * appends and the length-prefixed wire form. Bytes reads the stored bytes by count, so comparisons
 * see exactly the counted bytes. Received builds a string the way an incoming message would.
 * Several tests check buffer addresses and capacities, so they fix when storage is reused and when
 * it is replaced, not only the resulting text.
 */
#include "protocol/wire/UTF8String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ZVNS::UTF8String;

namespace {

std::string Bytes(const UTF8String& s) { return std::string(s.GetText(), s.GetLength()); }

// Deserializes all of wire into a fresh string. A failed parse is recorded as a test failure, but
// the string is still returned so the caller's checks run.
UTF8String Received(const std::string& wire)
{
    UTF8String s;
    // Deserialize takes the end pointer first and advances the cursor it is given, so a local
    // cursor is used.
    auto* p = reinterpret_cast<const uint8_t*>(wire.data());
    EXPECT_TRUE(s.Deserialize(p + wire.size(), p));
    return s;
}

} // namespace

TEST(UTF8StringTest, AssignReusesABufferThatIsLargeEnoughAndReplacesOneThatIsNot)
{
    UTF8String s;
    // Capacity counts the terminator, so 9 bytes need 10.
    ASSERT_TRUE(s.Assign("123456789", 9));
    EXPECT_EQ(s.GetCapacity(), 10);
    // Kept to show that a shorter text lands in the same allocation.
    const char* buffer = s.GetData();

    s = "abc";
    EXPECT_EQ(s.GetData(), buffer);
    EXPECT_EQ(s.GetCapacity(), 10);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_STREQ(s.GetText(), "abc");

    // Twelve bytes plus the terminator exceed the 10 available, so a buffer of exactly 13 replaces
    // it.
    s = "abcdefghijkl";
    EXPECT_EQ(s.GetCapacity(), 13);
    EXPECT_EQ(s.GetLength(), 12);
    EXPECT_STREQ(s.GetText(), "abcdefghijkl");

    // A null source empties the string, yet GetText still yields a readable empty text.
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_STREQ(s.GetText(), "");
}

TEST(UTF8StringTest, AssignAndAppendFromTheStringsOwnBytes)
{
    UTF8String s("hello world");
    s = s.GetText(); // the source is the buffer being reused
    EXPECT_EQ(Bytes(s), "hello world");
    // The source begins 6 bytes into the destination buffer, and the result shows it was read
    // intact while being overwritten.
    s = s.GetText() + 6; // the copy overlaps
    EXPECT_EQ(Bytes(s), "world");

    UTF8String t("ab");
    ASSERT_TRUE(t.Append(t.GetText())); // grows: the source is the buffer being replaced
    EXPECT_EQ(Bytes(t), "abab");
    // Doubling from 4 to 8 bytes shows the whole source is used even though the target itself
    // grows during the call.
    ASSERT_TRUE(t.Append(t));
    EXPECT_EQ(Bytes(t), "abababab");

    UTF8String u("xyz");
    const UTF8String& same = u;
    u = same; // self-assignment keeps the text
    EXPECT_EQ(Bytes(u), "xyz");
}

TEST(UTF8StringTest, CopiesOwnTheirBuffers)
{
    UTF8String a("text");
    UTF8String b(a);
    // A copy gets its own allocation of the same capacity, so later changes to b leave a
    // untouched.
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(b.GetCapacity(), a.GetCapacity());
    b = "other";
    EXPECT_EQ(Bytes(a), "text");

    UTF8String empty;
    UTF8String c(empty);
    // Copying a string that never allocated gives another string without a buffer.
    EXPECT_EQ(c.GetData(), nullptr);
    EXPECT_STREQ(c.GetText(), "");

    UTF8String moved(std::move(b));
    EXPECT_EQ(Bytes(moved), "other");
}

TEST(UTF8StringTest, FromUTF16EncodesEachUnitAndDropsSurrogates)
{
    struct Case {
        std::u16string in;
        std::string out;
    };
    // These are the boundary code points of the one-, two- and three-byte UTF-8 forms, e.g. U+0080
    // becomes C2 80 and U+0800 becomes E0 A0 80. Units in the surrogate range give no output.
    const std::vector<Case> cases = {
        {u"A", "A"},
        {u"\u007F", "\x7F"},
        {u"\u0080", "\xC2\x80"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u07FF", "\xDF\xBF"},
        {u"\u0800", "\xE0\xA0\x80"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uD7FF", "\xED\x9F\xBF"},
        {u"\uE000", "\xEE\x80\x80"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"a\U0001F600b", "ab"},             // a pair produces nothing
        {std::u16string(u"x\xD800y"), "xy"}, // so does a lone surrogate
        {std::u16string(u"x\xDFFFy"), "xy"},
    };
    for (const auto& c : cases) {
        UTF8String s;
        ASSERT_TRUE(s.AssignUTF16(c.in.data(), c.in.size()));
        EXPECT_EQ(Bytes(s), c.out) << "input of " << c.in.size() << " units";
        // The stored bytes are also zero-terminated right after the counted length.
        EXPECT_EQ(s.GetData()[s.GetLength()], 0);
    }

    // Three bytes reserved per unit; a zero unit ends the text before the count.
    UTF8String s;
    // The array has a zero unit after ab, and the count of 5 includes the units past it.
    const char16_t text[] = u"ab\0cd";
    ASSERT_TRUE(s.AssignUTF16(text, 5));
    EXPECT_EQ(Bytes(s), "ab");
    // The reservation comes from the count, not the result: 5 units times 3 bytes plus the
    // terminator gives 16, though only 2 bytes are stored.
    EXPECT_EQ(s.GetCapacity(), 16);

    UTF8String viaConstructor(u"\u20AC1");
    EXPECT_EQ(Bytes(viaConstructor), "\xE2\x82\xAC"
                                     "1");
    UTF8String fromNull(static_cast<const char16_t*>(nullptr));
    EXPECT_STREQ(fromNull.GetText(), "");
}

TEST(UTF8StringTest, ToUTF16RoundTripsTheBasicPlane)
{
    const std::u16string text = u"Gr\u00FC\u00DFe \u20AC \u07FF\u0800\uFFFF!";
    UTF8String s(text.c_str());
    // The output is prefilled with a nonzero pattern, so reading it as a terminated string proves
    // a terminator was written.
    std::vector<char16_t> out(64, 0x5555);
    ASSERT_EQ(s.ToUTF16(out.data(), out.size()), text.size());
    EXPECT_EQ(std::u16string(out.data()), text);
}

TEST(UTF8StringTest, ToUTF16NeedsRoomForTheTerminator)
{
    UTF8String s("abc");
    char16_t out[4] = {1, 1, 1, 1};
    // Three units plus the terminator need 4 slots, so room for 3 fails and returns 0.
    EXPECT_EQ(s.ToUTF16(out, 3), 0u);
    EXPECT_EQ(out[0], 0); // never a half-written text
    EXPECT_EQ(s.ToUTF16(out, 4), 3u);
    EXPECT_EQ(std::u16string(out), u"abc");

    EXPECT_EQ(s.ToUTF16(nullptr, 4), 0u);
    out[0] = 7;
    EXPECT_EQ(s.ToUTF16(out, 0), 0u);
    EXPECT_EQ(out[0], 7); // nothing written without room

    UTF8String empty;
    out[0] = 7;
    // An empty string still writes the terminator when there is room.
    EXPECT_EQ(empty.ToUTF16(out, 4), 0u);
    EXPECT_EQ(out[0], 0);
}

TEST(UTF8StringTest, ToUTF16OnInvalidBytes)
{
    struct Case {
        std::string in;
        std::u16string out; // empty = the call answers 0
    };
    const std::vector<Case> cases = {
        {"\xE2\x82", u""},                      // sequence runs past the end
        {"a\xC3", u""},                         // same, two-byte lead last
        {"\xC3"
         "A",
         u""},                                  // continuation lacks the top bit
        {"\xE2\x82"
         "A",
         u""},
        {"\x80", u"\xFF80"},                    // a stray continuation byte is sign-extended
        {"a\xBF", u"a\xFFBF"},
        {"\xF0\x9F\x98\x80", u"\u07D8\xFF80"}, // a four-byte lead is read as a three-byte one
    };
    for (const auto& c : cases) {
        UTF8String s(c.in.data(), c.in.size());
        char16_t out[16];
        // out is not prefilled, so the empty-text checks rely on a terminator being written even
        // when the call returns 0.
        size_t n = s.ToUTF16(out, 16);
        EXPECT_EQ(n, c.out.size()) << "input " << testing::PrintToString(c.in);
        EXPECT_EQ(std::u16string(out), c.out) << "input " << testing::PrintToString(c.in);
    }
}

TEST(UTF8StringTest, CompareIsSignedBytewiseWithPrefixesFirst)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // A lone C3 byte is negative as a signed char, so it orders before a. A proper prefix orders
    // before the longer text, as ab against a shows.
    const std::vector<Case> cases = {
        {"abc", "abc", 0}, {"a", "b", -1},       {"ab", "a", 1},
        {"", "a", -1},     {"\xC3", "a", -1},    {"z", "\xC3\xA9", 1},
        {"", "", 0},       {"abd", "abc", 1},
    };
    for (const auto& c : cases) {
        UTF8String a(c.a), b(c.b);
        EXPECT_EQ(UTF8String::Compare(a, b), c.expected) << c.a << " vs " << c.b;
        // The checks require exactly -1, 0 or 1, and swapping the operands must negate the result.
        EXPECT_EQ(UTF8String::Compare(b, a), -c.expected) << c.b << " vs " << c.a;
        EXPECT_EQ(a.CompareText(c.b), c.expected) << c.a << " vs text " << c.b;
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ(a < b, c.expected < 0);
    }
    UTF8String s("a");
    // Against a null text, the nonempty string gives -1.
    EXPECT_EQ(s.CompareText(nullptr), -1);
}

TEST(UTF8StringTest, AStringWithoutABufferEqualsAReceivedEmptyText)
{
    UTF8String never;
    ASSERT_EQ(never.GetData(), nullptr);
    // A zero length word still leaves a received string with a buffer, unlike a
    // default-constructed one.
    UTF8String received = Received(std::string("\0\0", 2));
    ASSERT_NE(received.GetData(), nullptr);

    // Equality ignores whether a buffer exists, in either argument order.
    EXPECT_EQ(UTF8String::Compare(never, received), 0);
    EXPECT_EQ(UTF8String::Compare(received, never), 0);
    EXPECT_TRUE(never == received);
    EXPECT_EQ(never.CompareText(""), 0);
    // ...and it sorts before any text, as the empty text does.
    EXPECT_EQ(UTF8String::Compare(never, UTF8String("a")), -1);
    EXPECT_EQ(UTF8String::Compare(UTF8String("a"), never), 1);
}

TEST(UTF8StringTest, ContainsNoCaseFoldsTheTextOnly)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    // Only the text is case-folded, so a lowercase pattern matches any case in the text, while the
    // capitalised WiFi misses a lowercase text.
    const std::vector<Case> cases = {
        {"Intel(R) Dual Band WiFi 6", "wifi", true},
        {"WWIFI", "wifi", true}, // a partial match runs straight into the real one
        {"wiwifi", "wifi", true},
        {"WIRELESS", "wireless", true},
        {"Ethernet", "wifi", false},
        {"Wif", "wifi", false},  // the text ends inside the match
        {"wifi", "WiFi", false}, // the pattern is taken as given
        {"abc", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTF8String(c.text).ContainsNoCase(c.pattern), c.expected) << c.text << " / " << c.pattern;

    UTF8String never;
    // A string with no buffer reports false even for the empty pattern that a nonempty text
    // contains. A null pattern is false too.
    EXPECT_FALSE(never.ContainsNoCase(""));
    EXPECT_FALSE(UTF8String("abc").ContainsNoCase(nullptr));
}

TEST(UTF8StringTest, AppendGrowsToExactlyTheNeededSize)
{
    UTF8String s;
    ASSERT_TRUE(s.Append("abc")); // on an empty string it is an assignment
    // abc plus the terminator gives 4. Appending de then grows to exactly 6, with no spare room.
    EXPECT_EQ(s.GetCapacity(), 4);
    ASSERT_TRUE(s.Append("de"));
    EXPECT_EQ(Bytes(s), "abcde");
    EXPECT_EQ(s.GetCapacity(), 6);
    // Appending null or an empty string succeeds and changes nothing.
    ASSERT_TRUE(s.Append(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(s.Append(UTF8String()));
    EXPECT_EQ(Bytes(s), "abcde");

    s = "x"; // the buffer keeps its room, so the next append reuses it
    const char* buffer = s.GetData();
    ASSERT_TRUE(s.Append("yz"));
    // x plus yz needs 4 bytes, within the 6 kept from before, so the address is unchanged.
    EXPECT_EQ(s.GetData(), buffer);
    EXPECT_EQ(Bytes(s), "xyz");

    UTF8String target;
    ASSERT_TRUE(target.Append(UTF8String("copy")));
    EXPECT_EQ(Bytes(target), "copy");
}

TEST(UTF8StringTest, AppendNumbersAndHexBytes)
{
    UTF8String s("n=");
    // Decimal output keeps the sign. AppendHex writes lowercase digits with no prefix, and -1
    // appears as ffffffff.
    s.AppendDecimal(-42);
    s.Append(" h=");
    s.AppendHex(255);
    s.Append(" ");
    s.AppendHex(-1);
    EXPECT_EQ(Bytes(s), "n=-42 h=ff ffffffff");

    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    UTF8String m("mac ");
    // Each byte becomes two lowercase hex digits and a space, so six bytes give 18 characters,
    // which the next check ties to kHexBytesTextLength.
    m.AppendHexBytes(mac);
    EXPECT_EQ(Bytes(m), "mac 00 1a 2b 3c 4d 5e ");
    EXPECT_EQ(m.GetLength(), 4 + UTF8String::kHexBytesTextLength);
}

TEST(UTF8StringTest, LengthLimits)
{
    const std::string longest(UTF8String::kMaxLength, 'x');
    UTF8String s;
    ASSERT_TRUE(s.Assign(longest.data(), longest.size()));
    EXPECT_EQ(s.GetLength(), UTF8String::kMaxLength);
    // A failed append leaves the text at the limit rather than truncating it.
    EXPECT_FALSE(s.Append("y")); // would pass the limit: unchanged
    EXPECT_EQ(s.GetLength(), UTF8String::kMaxLength);

    const std::string tooLong(UTF8String::kMaxLength + 1, 'x');
    // A failed assignment empties the string instead of keeping the previous text.
    EXPECT_FALSE(s.Assign(tooLong.data(), tooLong.size()));
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_STREQ(s.GetText(), "");

    // Past 21844 units three bytes a unit no longer fit; short characters still do.
    const std::u16string ascii(UTF8String::kMaxUTF16Units + 1, u'a');
    // More units than kMaxUTF16Units still succeed when each encodes to one byte.
    ASSERT_TRUE(s.AssignUTF16(ascii.data(), ascii.size()));
    EXPECT_EQ(s.GetLength(), ascii.size());
    const std::u16string wide(UTF8String::kMaxUTF16Units + 1, u'\u20AC');
    // The same count of three-byte characters fails and empties the string, while kMaxUTF16Units
    // of them give exactly three bytes each.
    EXPECT_FALSE(s.AssignUTF16(wide.data(), wide.size()));
    EXPECT_EQ(s.GetLength(), 0);
    const std::u16string widest(UTF8String::kMaxUTF16Units, u'\u20AC');
    ASSERT_TRUE(s.AssignUTF16(widest.data(), widest.size()));
    EXPECT_EQ(s.GetLength(), 3 * UTF8String::kMaxUTF16Units);
}

TEST(UTF8StringTest, WireFormRoundTrip)
{
    UTF8String s("h\xC3\xA9llo");
    // The three spare bytes filled with EE would show any write past the 8 expected.
    std::vector<uint8_t> buf(s.GetWireSize() + 3, 0xEE);
    uint8_t* w = buf.data();
    // Write advances w past what it emitted: a little-endian length word of 6, then the six text
    // bytes, with no terminator.
    s.Write(w);
    ASSERT_EQ(size_t(w - buf.data()), 8u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
              (std::vector<uint8_t>{6, 0, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));

    const uint8_t* r = buf.data();
    UTF8String back("previous text");
    ASSERT_TRUE(back.Deserialize(buf.data() + buf.size(), r));
    // The cursor stops after the 8 consumed bytes, leaving the 3 spare ones unread.
    EXPECT_EQ(r, buf.data() + 8);
    EXPECT_EQ(back, s);
    // The old, longer text is replaced by an allocation of exactly 6 bytes plus the terminator.
    EXPECT_EQ(back.GetCapacity(), 7);

    UTF8String empty;
    uint8_t two[2] = {0xAA, 0xAA};
    uint8_t* e = two;
    // An empty string still writes a zero length word.
    empty.Write(e);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);
}

TEST(UTF8StringTest, TruncatedWireInputFailsCleanly)
{
    // Length word 5, only 4 bytes behind it.
    const uint8_t shortText[] = {5, 0, 'a', 'b', 'c', 'd'};
    UTF8String s("old");
    const uint8_t* p = shortText;
    EXPECT_FALSE(s.Deserialize(shortText + sizeof shortText, p));
    // On a short body the cursor stays just past the length word, and the string is emptied down
    // to no buffer.
    EXPECT_EQ(p, shortText + 2);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetData(), nullptr);

    // Not even the length word.
    const uint8_t one[] = {1};
    p = one;
    EXPECT_FALSE(s.Deserialize(one + 1, p));
    // With fewer than two bytes available, the cursor does not move.
    EXPECT_EQ(p, one);

    // 0xFFFF cannot be a text length, even when that many bytes follow.
    std::vector<uint8_t> huge(2 + 0xFFFF, 'x');
    huge[0] = 0xFF;
    huge[1] = 0xFF;
    p = huge.data();
    EXPECT_FALSE(s.Deserialize(huge.data() + huge.size(), p));
    // Rejecting the 0xFFFF length also leaves the string empty.
    EXPECT_EQ(s.GetLength(), 0);

    // The checked reader fails and stays failed.
    ZVG::CWireReader reader(shortText, sizeof shortText);
    // The reader overload reports failure both by its return value and through the reader's ok
    // flag.
    EXPECT_FALSE(s.Deserialize(reader));
    EXPECT_FALSE(reader.ok());

    const uint8_t two[] = {2, 0, 'h', 'i', 0, 0};
    ZVG::CWireReader ok(two, sizeof two);
    ASSERT_TRUE(s.Deserialize(ok));
    EXPECT_EQ(Bytes(s), "hi");
    // The two trailing zero bytes form a second length word of 0, which succeeds and consumes the
    // reader exactly.
    EXPECT_TRUE(s.Deserialize(ok)); // a zero length is an empty text
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(ok.left(), 0u);
}
