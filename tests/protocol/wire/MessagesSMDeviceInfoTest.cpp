// Device-information request and reply: the fixed request, the reply's sections in their order
// with their pads, every kind setter, the text lists and their 1024-byte bound, and the readers'
// checks of what arrives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;

namespace {

using Reply = CZVMessage_SM_GetDeviceInfoReply;

// Every part holds distinct bytes so the expected arrays show the little-endian order of each
// field: 0x0102 is written 0x02, 0x01 and 0x05060708 as 0x08, 0x07, 0x06, 0x05.
const DeviceID kDev1(0x0102, 0x0304, 0x05060708, 0x090A);
// Made of repeated byte pairs, so wherever it lands in a layout it reads as runs: 0x11, 0x11,
// 0x22, 0x22, four 0x33, then 0x44, 0x44.
const DeviceID kDev2(0x1111, 0x2222, 0x33333333, 0x4444);
// The lengths, 5, 4 and 3 words, match the request's selector arrays, which the copies in
// RequestBytes fill whole. Every word differs, so a shifted or swapped selector changes the bytes.
const uint16_t kSelA[5] = {0xA001, 0xA002, 0xA003, 0xA004, 0xA005};
const uint16_t kSelB[4] = {0xB001, 0xB002, 0xB003, 0xB004};
const uint16_t kSelC[3] = {0xC001, 0xC002, 0xC003};
const uint16_t kShorts[6] = {0x5001, 0x5002, 0x5003, 0x5004, 0x5005, 0x5006};

std::vector<uint8_t> Bytes(const CZVMessage_Generic& m) { return ZVTest::SerializeMessage(m); }

// Reads straight into a reply object rather than through the factory. The decode counts as failed
// unless Deserialize returns true and leaves no byte unread, and nullptr stands for either
// failure.
std::unique_ptr<Reply> DecodeReply(const std::vector<uint8_t>& bytes)
{
    auto r = std::make_unique<Reply>();
    CWireReader in(bytes.data(), bytes.size());
    if (!r->Deserialize(in) || in.left() != 0)
        return nullptr;
    return r;
}

// Each field is derived from the seed, so values made from different seeds differ in every word:
// seed 2 gives word0 2, word1 3, dword0 0x20000 and dword1 0xFFFFFFFD.
ZVNS::Value MakeValue(uint16_t seed)
{
    ZVNS::Value v;
    v.word0 = seed;
    v.word1 = uint16_t(seed + 1);
    v.dword0 = 0x10000u * seed;
    v.dword1 = 0xFFFFFFFFu - seed;
    return v;
}

} // namespace

TEST(MessagesSMDeviceInfoLayout, RequestBytes)
{
    CZVMessage_SM_GetDeviceInfoRequest m;
    m.transactionId = 0x0102;
    m.device = kDev1;
    m.request = 0x0101;
    m.operand1 = 0x1111;
    m.operand2 = 0x2222;
    m.operand3 = 0x3333;
    m.operand4 = 0x4444;
    std::copy(std::begin(kSelA), std::end(kSelA), m.selectorA);
    std::copy(std::begin(kSelB), std::end(kSelB), m.selectorB);
    std::copy(std::begin(kSelC), std::end(kSelC), m.selectorC);
    // The header is 18 bytes: the code 0x10042301 low byte first, the 16-bit length, the
    // transaction id and the asking device. The body adds request 2, operands 8 and selectors 10 +
    // 8 + 6, so 18 + 2 + 8 + 24 = 52.
    const std::vector<uint8_t> expected = {
        0x01, 0x23, 0x04, 0x10, 52, 0,                              // code, length
        0x02, 0x01,                                                 // transaction id
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, // asking device
        0x01, 0x01,                                                 // request
        0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44,             // operands
        0x01, 0xA0, 0x02, 0xA0, 0x03, 0xA0, 0x04, 0xA0, 0x05, 0xA0, // selector A
        0x01, 0xB0, 0x02, 0xB0, 0x03, 0xB0, 0x04, 0xB0,             // selector B
        0x01, 0xC0, 0x02, 0xC0, 0x03, 0xC0,                         // selector C
    };
    EXPECT_EQ(Bytes(m), expected);
    // Whatever the values, the request is 52 bytes.
    EXPECT_EQ(CZVMessage_SM_GetDeviceInfoRequest().GetSize(), 52u);
    EXPECT_TRUE(ZVTest::RoundTripsViaFactory(m));
}

TEST(MessagesSMDeviceInfoLayout, ReplyWithSectionsBytes)
{
    Reply m;
    m.transactionId = 0x0102;
    m.device = kDev1;
    // On the wire the eight numbers after the device appear as the pairs 1 and 4, then 2 and 5,
    // then 3, 6 and 7, with 0x10 last. The decode below finds 0x10 in numbers[0] and 7 in
    // numbers[7].
    m.SetKind0001F302(kDev2, 1, 2, 3, 4, 5, 6, 7, 0x10, "ab", "xyz");
    // Trace of 80: header 18, pad 2 and contents 4 give 24. Text A (2 + 2) ends at 28, already a
    // multiple of 4. Device A runs to 38, padded to 40. The numbers (8 + 8 + 12) run to 68, text B
    // (2 + 3) to 73, the pad to 76 and number 0 to 80.
    const std::vector<uint8_t> expected = {
        0x01, 0x23, 0x02, 0x10, 80, 0,                              // code, length
        0x02, 0x01,                                                 // transaction id
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, // asking device
        0, 0,                                                       // pad to 4
        0x02, 0xF3, 0x01, 0x00,                                     // contents
        2, 0, 'a', 'b',                                             // text A (then no pad: at 28)
        0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, // device A
        0, 0,                                                       // pad to 4
        1, 0, 0, 0, 4, 0, 0, 0,                                     // numbers 1, 4
        2, 0, 0, 0, 5, 0, 0, 0,                                     // numbers 2, 5
        3, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0,                         // numbers 3, 6, 7
        3, 0, 'x', 'y', 'z',                                        // text B
        0, 0, 0,                                                    // pad to 4
        0x10, 0, 0, 0,                                              // number 0
    };
    EXPECT_EQ(m.GetSize(), 80u);
    EXPECT_EQ(Bytes(m), expected);
    // Decoding the hand-written array rather than the serializer's output checks the reader
    // against the layout on its own.
    auto back = DecodeReply(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetContents(), 0x0001F302u);
    EXPECT_EQ(back->deviceA, kDev2);
    EXPECT_EQ(back->numbers[0], 0x10u);
    EXPECT_EQ(back->numbers[7], 7u);
    EXPECT_STREQ(back->GetTextA().GetText(), "ab");
    EXPECT_STREQ(back->GetTextB().GetText(), "xyz");
}

TEST(MessagesSMDeviceInfoLayout, IndexedTextListBytes)
{
    Reply m;
    m.transactionId = 1;
    // The arguments land as shorts 0 and 1 (5, 6), the first index (7) and the first text.
    // AddIndexedText then appends one index and one text, so both counts become 2.
    ASSERT_TRUE(m.BeginIndexedTextList(5, 6, 7, "a"));
    ASSERT_TRUE(m.AddIndexedText(9, "bc"));
    // Trace of 44: 24 up to the contents, shorts to 28, the index count and two indexes to 34, the
    // text count to 36, "a" to 39, one pad byte so the next text starts even at 40, then "bc" to
    // 44. The contents word 0xC0060022 has the kind 0x22 in its low byte.
    const std::vector<uint8_t> expected = {
        0x01, 0x23, 0x02, 0x10, 44, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // header
        0, 0,                                                                // pad to 4
        0x22, 0x00, 0x06, 0xC0,                                              // contents
        5, 0, 6, 0,                                                          // shorts 0, 1
        2, 0, 7, 0, 9, 0,                                                    // index list
        2, 0,                                                                // text count
        1, 0, 'a',                                                           // text (at an even offset)
        0, 2, 0, 'b', 'c',                                                   // pad to 2, text
    };
    EXPECT_EQ(Bytes(m), expected);
    auto back = DecodeReply(expected);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->GetIndexCount(), 2);
    ASSERT_EQ(back->GetTextCount(), 2);
    EXPECT_EQ(back->GetIndexAt(1), 9);
    EXPECT_STREQ(back->GetTextAt(1).GetText(), "bc");
    EXPECT_STREQ(back->GetTextAt(2).GetText(), ""); // past the end
}

TEST(MessagesSMDeviceInfo, ReplySizesFromTheEdgeCases)
{
    Reply empty;
    // An empty reply keeps only the 18-byte header, its pad to 4 and the contents word.
    EXPECT_EQ(empty.GetSize(), 24u);
    EXPECT_EQ(Bytes(empty).size(), 24u);

    // Header 18, pad 2, contents 4, text 2, pad 2, the short 2, final pad 2.
    Reply kind1;
    // A null text is written as an empty one, so the length word at 24 is 0 and the short comes at
    // 28, after the pad.
    kind1.SetKind00020101(0xBEEF, nullptr);
    EXPECT_EQ(kind1.GetSize(), 32u);
    std::vector<uint8_t> b = Bytes(kind1);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(LoadU16(&b[24]), 0); // empty text A
    EXPECT_EQ(LoadU16(&b[28]), 0xBEEF);
}

// Every kind the answering side produces round-trips (size, length field, bytes, truncations).
TEST(MessagesSMDeviceInfo, EveryKindRoundTrips)
{
    // Pairs the expected contents word with the setter that should produce it; the name only
    // labels failures through SCOPED_TRACE.
    struct KindCase {
        const char* name;
        uint32_t contents;
        std::function<void(Reply&)> set;
    };
    // Three seeds give three values that differ in every word, so a value written to the wrong
    // slot breaks the round trip.
    const ZVNS::Value vA = MakeValue(1), vB = MakeValue(2), vC = MakeValue(3);
    const std::vector<KindCase> cases = {
        {"00020101", 0x00020101, [](Reply& r) { r.SetKind00020101(7, "name"); }},
        {"0001F302", 0x0001F302, [](Reply& r) { r.SetKind0001F302(kDev2, 1, 2, 3, 4, 5, 6, 7, 8, "abc", "de"); }},
        {"10024303", 0x10024303, [](Reply& r) { r.SetKind10024303("in", 3, 0x22, kSelA, "section"); }},
        {"10022104", 0x10022104, [](Reply& r) { r.SetKind10022104("out", 4, 0x11, kSelA); }},
        {"001E1005", 0x001E1005, [](Reply& r) { r.SetKind001E1005(1, 2, 3, 4, kDev1); }},
        {"187E0F18", 0x187E0F18, [](Reply& r) { r.SetKind187E0F18(kSelA, kSelB, "a", "bb", "ccc", "dddd", kShorts); }},
        {"187E0119", 0x187E0119, [](Reply& r) { r.SetKind187E0119(kSelA, kSelB, "param", kShorts); }},
        {"181E011A", 0x181E011A, [](Reply& r) { r.SetKind181E011A(kSelA, kSelB, "sel", 1, 2, 3, 4); }},
        {"0F00001E", 0x0F00001E, [&](Reply& r) { r.SetKind0F00001E(kSelB, vA, vB, vC); }},
        {"000E011F", 0x000E011F, [](Reply& r) { r.SetKind000E011F(1, 2, 3, "t"); }},
        {"307E0120", 0x307E0120, [](Reply& r) { r.SetKind307E0120(kSelA, kSelC, "ctl", kShorts); }},
        {"00060121", 0x00060121, [](Reply& r) { r.SetKind00060121("odd", 1, 2); }},
        {"IndexedTextList", 0xC0060022, [](Reply& r) {
             // After "first" come 12 more texts whose lengths cycle 0, 1, 2, so empty, odd and
             // even texts each pass through the pad between texts.
             ASSERT_TRUE(r.BeginIndexedTextList(1, 2, 10, "first"));
             for (uint16_t i = 0; i < 12; ++i) // past the first growth step
                 ASSERT_TRUE(r.AddIndexedText(uint16_t(11 + i), std::string(i % 3, 'x').c_str()));
         }},
        {"TextList", 0x80060023, [](Reply& r) {
             // A null first text is followed by texts of 0 to 10 characters, so both parities and
             // the empty text are read back.
             ASSERT_TRUE(r.BeginTextList(1, 2, nullptr));
             for (int i = 0; i < 11; ++i)
                 ASSERT_TRUE(r.AddText(std::string(size_t(i), 'y').c_str()));
         }},
        // Every section at once, with value64, both odd-placed texts and every pad in play.
        {"AllSections", 0xFFFFFF99, [](Reply& r) {
             // The setters run first because each sets its own contents word. SetContents then
             // replaces it with every section bit, and the fields no setter reached are filled so
             // each section carries data.
             r.SetKind187E0F18(kSelA, kSelB, "a", "bb", "c", "ddd", kShorts);
             ASSERT_TRUE(r.BeginIndexedTextList(1, 2, 3, "zz"));
             ASSERT_TRUE(r.AddIndexedText(4, "q"));
             r.SetContents(0xFFFFFF99);
             r.value64[0] = 0x01234567;
             r.value64[1] = 0x89ABCDEF;
             r.selectorC[2] = 0x7777;
             r.deviceA = kDev2;
             for (int i = 0; i < Reply::kNumberCount; ++i)
                 r.numbers[i] = uint32_t(0x1000 + i);
             r.valueA = MakeValue(9);
         }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply m;
        m.transactionId = 0x55AA;
        m.device = kDev1;
        c.set(m);
        EXPECT_EQ(m.GetContents(), c.contents);
        // The kind is the low byte of the contents word, e.g. 0x22 for the indexed text list.
        EXPECT_EQ(m.GetKind(), uint8_t(c.contents));
        EXPECT_TRUE(ZVTest::RoundTripsViaFactory(m));
    }
}

TEST(MessagesSMDeviceInfo, SettersStoreTheirArgumentsOnly)
{
    Reply m;
    m.SetKind10024303("in", 3, 0x22, kSelA, "sec");
    EXPECT_EQ(m.numbers[5], 0u); // the section's other number stays 0
    // The 3 lands in shorts[0] and kSelA whole in selectorA; the two text arguments become texts A
    // and B, as the size trace below counts them.
    EXPECT_EQ(m.shorts[0], 3);
    EXPECT_EQ(m.selectorA[4], 0xA005);
    // 24 + text A 4, numbers 8, selector A 10, short 2, text B 5, pad to 56. The size follows a
    // later setter (the cached size is refreshed): text B of 14 bytes ends at 64.
    EXPECT_EQ(m.GetSize(), 56u);
    m.SetTextB("longer section");
    EXPECT_EQ(m.GetSize(), 64u);
    EXPECT_EQ(Bytes(m).size(), 64u);
}

TEST(MessagesSMDeviceInfo, TextListStopsBelowTheBound)
{
    Reply m;
    ASSERT_TRUE(m.BeginTextList(1, 2, "first"));
    const std::string text(40, 't');
    int added = 0;
    // Each 40-character text costs its 2-byte length, the text and at most one pad byte, so the
    // loop runs until the 1024-byte bound refuses one.
    while (m.AddText(text.c_str()))
        ++added;
    EXPECT_GT(added, 10);
    const uint32_t size = m.GetSize();
    const std::vector<uint8_t> before = Bytes(m);
    EXPECT_LE(size, Reply::kMaxListReplySize);
    // The next text would pass 1024 bytes; a refused add changes nothing.
    EXPECT_GT(RoundUp2(size) + 2 + text.size(), Reply::kMaxListReplySize);
    EXPECT_FALSE(m.AddText(text.c_str()));
    // The count includes the first text from BeginTextList, hence added + 1.
    EXPECT_EQ(m.GetTextCount(), added + 1);
    EXPECT_EQ(Bytes(m), before);
    // A text that still fits is taken.
    const uint32_t room = Reply::kMaxListReplySize - RoundUp2(size) - 2;
    // Room under 40 bytes confirms that the bound is what stopped the loop.
    ASSERT_LT(room, text.size());
    EXPECT_TRUE(m.AddText(std::string(room, 's').c_str()));
    // The new text ends exactly at the bound, so a size of 1024 is allowed. For example, a size of
    // 1001 rounds up to 1002, which leaves 20 bytes of room after the length word.
    EXPECT_EQ(m.GetSize(), Reply::kMaxListReplySize);
}

TEST(MessagesSMDeviceInfo, IndexedListCountsTheIndexInTheBound)
{
    Reply m;
    ASSERT_TRUE(m.BeginIndexedTextList(1, 2, 0, "first"));
    const std::string text(30, 'i');
    // Each entry costs a 2-byte index as well as the text, and the loop stops at the first
    // refusal.
    while (m.AddIndexedText(1, text.c_str())) {
    }
    const uint32_t size = m.GetSize();
    EXPECT_LE(size, Reply::kMaxListReplySize);
    // Room for the text alone but not for its index as well.
    const uint32_t room = Reply::kMaxListReplySize - RoundUp2(size) - 2;
    // The two adds take room - 1 and room - 2 characters, so they run only with at least two bytes
    // of room. With room - 1 characters, the text and its index need one byte more than 1024; with
    // room - 2 they end exactly at 1024.
    if (room >= 2) {
        EXPECT_FALSE(m.AddIndexedText(1, std::string(room - 1, 'j').c_str()));
        EXPECT_TRUE(m.AddIndexedText(1, std::string(room - 2, 'k').c_str()));
        EXPECT_EQ(m.GetSize(), Reply::kMaxListReplySize);
    }
    // Accepted adds keep one index per text, starting with the pair from BeginIndexedTextList.
    EXPECT_EQ(m.GetIndexCount(), m.GetTextCount());
}

TEST(MessagesSMDeviceInfo, BeginDropsEarlierLists)
{
    Reply m;
    ASSERT_TRUE(m.BeginIndexedTextList(1, 2, 3, "a"));
    ASSERT_TRUE(m.AddIndexedText(4, "b"));
    // Starting a plain text list discards the index list and the earlier texts. Only the new first
    // text remains, under the plain list's contents word 0x80060023.
    ASSERT_TRUE(m.BeginTextList(5, 6, "c"));
    EXPECT_EQ(m.GetIndexCount(), 0);
    EXPECT_EQ(m.GetTextCount(), 1);
    EXPECT_EQ(m.GetContents(), 0x80060023u);
    EXPECT_STREQ(m.GetTextAt(0).GetText(), "c");
}

TEST(MessagesSMDeviceInfo, ReaderRejectsSectionsThatDoNotFit)
{
    // value64 announced with only 4 bytes left at that point.
    Reply m;
    // With only the value64 bit set, the reply is 24 bytes plus the 8-byte section, 32 in all.
    m.SetContents(Reply::kValue64);
    std::vector<uint8_t> bytes = Bytes(m);
    ASSERT_EQ(bytes.size(), 32u);
    bytes.resize(28);
    // The length field at offset 4 is rewritten to 28 so the header agrees with the cut buffer;
    // only the missing value64 bytes can make the read fail.
    StoreU16(&bytes[4], 28);
    EXPECT_EQ(DecodeReply(bytes), nullptr);

    // Index and text lists whose counts announce more entries than the bytes behind them.
    for (uint32_t bit : {Reply::kIndexList, Reply::kTextList}) {
        SCOPED_TRACE(bit);
        Reply list;
        list.SetContents(bit);
        // Only the 2-byte count word at 24 follows the 24 fixed bytes. Setting it to 0xFFFF with
        // just six bytes behind it announces far more entries than arrive.
        std::vector<uint8_t> b = Bytes(list);
        ASSERT_EQ(b.size(), 26u);
        StoreU16(&b[24], 0xFFFF);
        b.resize(b.size() + 6, 0);
        StoreU16(&b[4], uint16_t(b.size()));
        Reply target;
        CWireReader in(b.data(), b.size());
        // A refused read leaves both counts at 0, so no partly read list stays in the object.
        EXPECT_FALSE(target.Deserialize(in));
        EXPECT_EQ(target.GetIndexCount(), 0);
        EXPECT_EQ(target.GetTextCount(), 0);
    }
}
