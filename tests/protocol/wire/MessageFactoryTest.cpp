// The message model (codes, the generic request/reply classes, texts) and the message factory:
// its matching rules, and the full code table of every family against what is registered.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"
#include "support/MessageRoundTrip.h"
// Every family's table, so that the whole code table is linked into this test.
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesDiag.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMRegistration.h"

using namespace ZVG;
using ZVNS::DeviceID;
using Bytes = std::vector<uint8_t>;

namespace {

// Distinct classes for the local factory's matching rules.
template <int N>
class CTestMessage : public CZVMessage_Generic {
public:
    // Each N gets its own class and the default code 0x10000000 + N, which is what Create hands
    // back before any decoding.
    CTestMessage() : CZVMessage_Generic(0x10000000u + N) {}
};

std::type_index ClassOf(const CMessageFactory& factory, uint32_t code)
{
    // A null from Create becomes typeid(void), so "no class" can be compared like any other class.
    std::unique_ptr<CZVMessage_Generic> m(factory.Create(code));
    if (!m)
        return typeid(void);
    const CZVMessage_Generic& ref = *m;
    // typeid on a reference to the polymorphic object gives its dynamic class, not
    // CZVMessage_Generic.
    return typeid(ref);
}

} // namespace

TEST(MessageCodeTest, FieldsOfACode)
{
    // The request flag gives 0x10042301 and the reply flag 0x10022301, with the family in bits 8
    // to 15 and the number in bits 0 to 7. The assertions below read 0x42 and 0x04 back out of
    // 0x10004204 the same way.
    EXPECT_EQ(MakeMessageCode(kFamilySM, 0x01, kMessageRequestFlag), 0x10042301u);
    EXPECT_EQ(MakeMessageCode(kFamilySM, 0x01, kMessageReplyFlag), 0x10022301u);
    EXPECT_EQ(MessageFamily(0x10004204), kFamilyLM);
    EXPECT_EQ(MessageNumber(0x10004204), 0x04);
    EXPECT_TRUE(IsRequestCode(0x10042301));
    EXPECT_FALSE(IsReplyCode(0x10042301));
}

TEST(GenericMessageTest, WireFormsByHand)
{
    const DeviceID device(0x0001, 0x0002, 0x00000003, 0x0004);
    CZVMessage_Generic_Reply_Request request(0x10042301, 0x1234, device);
    // Little-endian throughout: code 0x10042301, length 18 (an 8-byte header plus a 10-byte
    // device), 0x1234, then the device fields of 2, 2, 4 and 2 bytes.
    const Bytes requestBytes = {0x01, 0x23, 0x04, 0x10, 0x12, 0x00, 0x34, 0x12, //
                                0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00};
    EXPECT_EQ(ZVTest::SerializeMessage(request), requestBytes);
    EXPECT_TRUE(ZVTest::RoundTrips(request));

    CZVMessage_Generic_Reply reply(0x100242F2, 0x1234, device, 0xA5);
    // The reply differs only in its code (0x100242F2, bytes F2 42 02 10), its length (19) and one
    // trailing status byte 0xA5.
    Bytes replyBytes = requestBytes;
    replyBytes[0] = 0xF2;
    replyBytes[1] = 0x42;
    replyBytes[2] = 0x02;
    replyBytes[4] = 0x13;
    replyBytes.push_back(0xA5);
    EXPECT_EQ(ZVTest::SerializeMessage(reply), replyBytes);
    EXPECT_TRUE(ZVTest::RoundTrips(reply));
    EXPECT_TRUE(ZVTest::RoundTripsViaFactory(reply));

    // Decoding takes the code from the wire.
    CZVMessage_Generic_Reply decoded;
    const uint8_t* cursor = replyBytes.data();
    ASSERT_TRUE(DeserializeMessage(decoded, cursor, replyBytes.data() + replyBytes.size()));
    EXPECT_EQ(cursor, replyBytes.data() + replyBytes.size());
    EXPECT_EQ(decoded.code, 0x100242F2u);
    EXPECT_EQ(decoded.device, device);
    EXPECT_EQ(decoded.status, 0xA5);

    // A length field below the header is malformed.
    Bytes tiny = {0x01, 0x10, 0x00, 0x10, 0x05, 0x00};
    CZVMessage_Generic generic;
    cursor = tiny.data();
    EXPECT_FALSE(DeserializeMessage(generic, cursor, tiny.data() + tiny.size()));
    // On failure the cursor is left where it started, so the caller can still tell where the bad
    // message began.
    EXPECT_EQ(cursor, tiny.data());
}

TEST(GenericMessageTest, TextShorterThanItsLengthFails)
{
    // The length prefix says 10 but only 9 characters follow.
    Bytes bytes = {0x0A, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    CWireReader in(bytes.data(), bytes.size());
    ZVNS::UTF8String text("before");
    EXPECT_FALSE(ReadText(in, text));
    // The failed read empties the text instead of leaving "before" or a partial value, and marks
    // the reader as failed.
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_FALSE(in.ok());

    // With the prefix set to 9 the text fits exactly and the reader ends with nothing left.
    bytes[0] = 0x09;
    CWireReader whole(bytes.data(), bytes.size());
    ASSERT_TRUE(ReadText(whole, text));
    EXPECT_STREQ(text.GetText(), "abcdefghi");
    EXPECT_EQ(whole.left(), 0u);
}

// The round-trip check that the family tests rely on must catch the faults it is there for.
namespace {

// GetSize counts two body bytes but Serialize writes one; RoundTrips has to notice that the
// written size differs from GetSize.
class CSizeDisagrees : public CZVMessage_Generic {
public:
    uint32_t GetSize() const override { return kHeaderSize + 2; }
    void Serialize(uint8_t*& cursor) const override
    {
        CZVMessage_Generic::Serialize(cursor);
        PutU8(cursor, 1); // one byte short
    }
    bool Deserialize(CWireReader& in) override { return CZVMessage_Generic::Deserialize(in) && in.Skip(1); }
};

// Deserialize returns true whether or not U32 had four bytes to read; RoundTrips is expected to
// reject this class.
class CIgnoresShortBody : public CZVMessage_Generic {
public:
    uint32_t GetSize() const override { return kHeaderSize + 4; }
    void Serialize(uint8_t*& cursor) const override
    {
        CZVMessage_Generic::Serialize(cursor);
        PutU32(cursor, value);
    }
    bool Deserialize(CWireReader& in) override
    {
        if (!CZVMessage_Generic::Deserialize(in))
            return false;
        value = in.U32();
        return true; // forgets to test in.ok()
    }
    uint32_t value = 7;
};

// Writes four body bytes but Deserialize consumes two of them, leaving two unread.
class CReadsHalf : public CZVMessage_Generic {
public:
    uint32_t GetSize() const override { return kHeaderSize + 4; }
    void Serialize(uint8_t*& cursor) const override
    {
        CZVMessage_Generic::Serialize(cursor);
        PutU32(cursor, 0);
    }
    bool Deserialize(CWireReader& in) override { return CZVMessage_Generic::Deserialize(in) && in.Skip(2); }
};

} // namespace

TEST(MessageRoundTripTest, CatchesBrokenClasses)
{
    EXPECT_FALSE(ZVTest::RoundTrips(CSizeDisagrees()));
    EXPECT_FALSE(ZVTest::RoundTrips(CIgnoresShortBody()));
    EXPECT_FALSE(ZVTest::RoundTrips(CReadsHalf()));
    // readerMayStopEarly lets a reader that does not consume the whole message pass, so only
    // CReadsHalf changes outcome.
    ZVTest::RoundTripOptions stopsEarly;
    stopsEarly.readerMayStopEarly = true;
    EXPECT_TRUE(ZVTest::RoundTrips(CReadsHalf(), stopsEarly));
    EXPECT_TRUE(ZVTest::RoundTrips(CZVMessage_Generic(0x10001001)));
}

TEST(MessageFactoryTest, MatchingRules)
{
    // Covers the four match kinds. SM 0x01 is a pair (separate request and reply classes), NCM
    // 0x02 and Diag 0x01 are single classes whatever the flags, and APP takes every number.
    static const MessageFactoryEntry kTable[] = {
        {kFamilySM, 0x01, MessageMatch::Request, &CreateMessageOf<CTestMessage<1>>},
        {kFamilySM, 0x01, MessageMatch::Reply, &CreateMessageOf<CTestMessage<2>>},
        {kFamilyNCM, 0x02, MessageMatch::AnyFlags, &CreateMessageOf<CTestMessage<3>>},
        {kFamilyAPP, 0x00, MessageMatch::AnyNumber, &CreateMessageOf<CTestMessage<4>>},
        {kFamilyDiag, 0x01, MessageMatch::AnyFlags, &CreateMessageOf<CTestMessage<5>>},
    };
    CMessageFactory factory;
    EXPECT_EQ(factory.Register(kTable, std::size(kTable)), 0u);

    const struct {
        uint32_t code;
        std::type_index expected;
    } cases[] = {
        {0x10042301, typeid(CTestMessage<1>)},
        {0x10022301, typeid(CTestMessage<2>)},
        {0x10062301, typeid(CTestMessage<1>)}, // both flags: the request flag decides
        {0x10002301, typeid(void)},            // a pair number without either flag is unlisted
        {0x10002302, typeid(void)},
        {0x10001002, typeid(CTestMessage<3>)},
        {0x10041002, typeid(CTestMessage<3>)}, // single-class numbers ignore the flags
        {0x10021002, typeid(CTestMessage<3>)},
        {0x10003700, typeid(CTestMessage<4>)},
        {0x100437C5, typeid(CTestMessage<4>)},
        {0x10005B01, typeid(CTestMessage<5>)},
        {0x10005B02, typeid(void)},
        {0x10006301, typeid(void)}, // family not registered
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassOf(factory, c.code), c.expected) << std::hex << c.code;

    // The object comes with its class's default code; Deserialize then takes the wire's.
    std::unique_ptr<CZVMessage_Generic> m(factory.Create(0x100237C5));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 0x10000004u);
}

TEST(MessageFactoryTest, CountsConflictingRegistrations)
{
    // Registered first; the later table must not displace these entries.
    static const MessageFactoryEntry kFirst[] = {
        {kFamilySM, 0x01, MessageMatch::Request, &CreateMessageOf<CTestMessage<1>>},
        {kFamilyNCM, 0x02, MessageMatch::AnyFlags, &CreateMessageOf<CTestMessage<3>>},
    };
    // Of these five, the first four are counted as conflicts (including the one with a null
    // creator) and only NCM 0x04 is added, leaving 3 entries in all.
    static const MessageFactoryEntry kSecond[] = {
        {kFamilySM, 0x01, MessageMatch::Request, &CreateMessageOf<CTestMessage<2>>},  // twice
        {kFamilySM, 0x01, MessageMatch::AnyFlags, &CreateMessageOf<CTestMessage<2>>}, // single over a pair
        {kFamilyNCM, 0x02, MessageMatch::Reply, &CreateMessageOf<CTestMessage<2>>},   // pair over a single
        {kFamilyNCM, 0x03, MessageMatch::AnyFlags, nullptr},
        {kFamilyNCM, 0x04, MessageMatch::AnyFlags, &CreateMessageOf<CTestMessage<2>>}, // fine
    };
    CMessageFactory factory;
    EXPECT_EQ(factory.Register(kFirst, std::size(kFirst)), 0u);
    EXPECT_EQ(factory.Register(kSecond, std::size(kSecond)), 4u);
    EXPECT_EQ(factory.GetConflicts(), 4u);
    EXPECT_EQ(factory.GetEntries().size(), 3u);
    // The earlier registrations still resolve to their own classes: the first one registered wins.
    EXPECT_EQ(ClassOf(factory, 0x10042301), std::type_index(typeid(CTestMessage<1>)));
    EXPECT_EQ(ClassOf(factory, 0x10021002), std::type_index(typeid(CTestMessage<3>)));
}

// --------------------------------------------------------------------------------------------
// The process-wide factory against the full code table of every family.

namespace {

// Single: one class for a number under every flag combination. Pair: distinct request and reply
// classes and nothing without a flag. AnyNumber: one class for all 256 numbers of the family.
enum class Kind { Single, Pair, AnyNumber };

struct Row {
    uint8_t family;
    uint8_t number;
    Kind kind;
    int sameClassGroup; // rows of one group make one class (several codes of one class); 0 = none
};

// Every family and number the factory should know. Rows that share a nonzero group must resolve to
// the same class; all other rows must each get a class no other row uses.
const Row kCodeTable[] = {
    {0x10, 0x01, Kind::Pair, 0},   {0x10, 0x02, Kind::Single, 0}, {0x10, 0x03, Kind::Single, 0},
    {0x10, 0x12, Kind::Single, 0}, {0x10, 0x13, Kind::Single, 0}, {0x10, 0x14, Kind::Single, 0},
    {0x10, 0x15, Kind::Single, 0}, {0x10, 0x20, Kind::Single, 0}, {0x10, 0x21, Kind::Single, 0},

    {0x23, 0x01, Kind::Pair, 0},   {0x23, 0x10, Kind::Single, 0}, {0x23, 0x11, Kind::Single, 0},
    {0x23, 0x12, Kind::Single, 0}, {0x23, 0x13, Kind::Single, 0}, {0x23, 0x14, Kind::Single, 0},
    {0x23, 0x15, Kind::Single, 0}, {0x23, 0x20, Kind::Pair, 0},   {0x23, 0x31, Kind::Pair, 0},
    {0x23, 0x51, Kind::Single, 0}, {0x23, 0x52, Kind::Single, 0}, {0x23, 0x60, Kind::Single, 0},
    {0x23, 0x61, Kind::Single, 0}, {0x23, 0x70, Kind::Pair, 0},   {0x23, 0x71, Kind::Pair, 0},
    {0x23, 0x80, Kind::Single, 1}, {0x23, 0x81, Kind::Single, 1}, {0x23, 0x90, Kind::Single, 0},
    {0x23, 0x91, Kind::Single, 0}, {0x23, 0x92, Kind::Single, 0}, {0x23, 0x93, Kind::Single, 0},
    {0x23, 0xF0, Kind::Single, 2}, {0x23, 0xF1, Kind::Single, 2}, {0x23, 0xF4, Kind::Single, 2},
    {0x23, 0xF2, Kind::Single, 0}, {0x23, 0xF3, Kind::Single, 0},

    {0x37, 0x00, Kind::AnyNumber, 0},

    {0x42, 0x01, Kind::Single, 0}, {0x42, 0x02, Kind::Single, 0}, {0x42, 0x03, Kind::Single, 3},
    {0x42, 0x04, Kind::Single, 3}, {0x42, 0x05, Kind::Single, 0}, {0x42, 0x06, Kind::Single, 0},
    {0x42, 0x07, Kind::Single, 0}, {0x42, 0x08, Kind::Single, 0}, {0x42, 0x20, Kind::Pair, 0},
    {0x42, 0x21, Kind::Single, 0}, {0x42, 0x22, Kind::Single, 0}, {0x42, 0x30, Kind::Single, 0},
    {0x42, 0xF0, Kind::Pair, 0},   {0x42, 0xF1, Kind::Pair, 0},   {0x42, 0xF2, Kind::Pair, 0},
    {0x42, 0xF3, Kind::Single, 0}, {0x42, 0xF4, Kind::Pair, 0},   {0x42, 0xF5, Kind::Pair, 0},
    {0x42, 0xF6, Kind::Single, 0}, {0x42, 0xF7, Kind::Single, 0},

    {0x5B, 0x01, Kind::Single, 0},
    {0x63, 0x01, Kind::Single, 0},
};

// All four combinations of the two flags, tried on each code that should resolve the same way
// whatever the flags.
const uint32_t kFlagVariants[] = {0, kMessageRequestFlag, kMessageReplyFlag, kMessageRequestFlag | kMessageReplyFlag};

// Names for trace and skip messages; an unknown family prints as "?".
const char* FamilyName(uint8_t family)
{
    switch (family) {
    case kFamilyNCM: return "NCM";
    case kFamilySM: return "SM";
    case kFamilyAPP: return "APP";
    case kFamilyLM: return "LM";
    case kFamilyDiag: return "Diag";
    case kFamilyHM: return "HM";
    }
    return "?";
}

// Families whose own table is linked in (the generic status reply alone does not count).
std::set<uint8_t> RegisteredFamilies()
{
    // A family counts only if at least one of its entries creates something other than
    // CZVMessage_Generic_Reply. The status reply is registered on its own and would otherwise make
    // every family look present.
    std::set<uint8_t> families;
    for (const MessageFactoryEntry& e : GetMessageFactory().GetEntries()) {
        std::unique_ptr<CZVMessage_Generic> m(e.create());
        const CZVMessage_Generic& ref = *m;
        if (typeid(ref) != typeid(CZVMessage_Generic_Reply))
            families.insert(e.family);
    }
    return families;
}

} // namespace

TEST(MessageFactoryTest, ProcessFactoryHasNoConflicts)
{
    EXPECT_EQ(GetMessageFactoryConflicts(), 0u);
    EXPECT_EQ(ClassOf(GetMessageFactory(), 0x100242F2), std::type_index(typeid(CZVMessage_Generic_Reply)));
}

TEST(MessageFactoryTest, ResolvesEveryCodeOfEveryFamily)
{
    const CMessageFactory& factory = GetMessageFactory();
    const std::set<uint8_t> registered = RegisteredFamilies();

    std::map<std::type_index, std::pair<int, std::string>> seen; // class -> (group, first row)
    std::map<int, std::type_index> groups;
    std::string missing;
    for (const Row& row : kCodeTable) {
        // Rows of unlinked families are only collected for the skip message at the end.
        if (!registered.count(row.family)) {
            // Each family name is added to the list once, however many rows it has.
            if (missing.find(FamilyName(row.family)) == std::string::npos)
                missing += std::string(missing.empty() ? "" : ", ") + FamilyName(row.family);
            continue;
        }
        const std::string where = std::string(FamilyName(row.family)) + " number " + std::to_string(row.number);
        SCOPED_TRACE(where);
        std::vector<std::type_index> classes;
        if (row.kind == Kind::Pair) {
            const std::type_index request = ClassOf(factory, MakeMessageCode(row.family, row.number, kMessageRequestFlag));
            const std::type_index reply = ClassOf(factory, MakeMessageCode(row.family, row.number, kMessageReplyFlag));
            EXPECT_NE(request, std::type_index(typeid(void)));
            EXPECT_NE(reply, std::type_index(typeid(void)));
            EXPECT_NE(request, reply);
            // A pair number with neither flag must resolve to nothing.
            EXPECT_EQ(ClassOf(factory, MakeMessageCode(row.family, row.number)), std::type_index(typeid(void)));
            classes = {request, reply};
        } else {
            // AnyNumber rows check all 256 numbers under 4 flag variants, 1024 lookups; other rows
            // check 4.
            const int numbers = row.kind == Kind::AnyNumber ? 256 : 1;
            const std::type_index cls = ClassOf(factory, MakeMessageCode(row.family, row.number));
            EXPECT_NE(cls, std::type_index(typeid(void)));
            for (int n = 0; n < numbers; ++n)
                for (uint32_t flags : kFlagVariants) {
                    const uint8_t number = row.kind == Kind::AnyNumber ? uint8_t(n) : row.number;
                    EXPECT_EQ(ClassOf(factory, MakeMessageCode(row.family, number, flags)), cls)
                        << "number " << int(number) << " flags " << std::hex << flags;
                }
            classes = {cls};
        }
        // The object is of the family it was made for.
        std::unique_ptr<CZVMessage_Generic> m(factory.Create(MakeMessageCode(row.family, row.number, kMessageRequestFlag)));
        if (m) {
            EXPECT_EQ(m->GetFamily(), row.family);
        }
        // Rows name different classes, except the codes of one multi-code class.
        for (const std::type_index& cls : classes) {
            if (row.sameClassGroup) {
                // The first class seen for a group is stored; later rows of the group must match
                // it.
                auto g = groups.emplace(row.sameClassGroup, cls).first;
                EXPECT_EQ(g->second, cls) << "codes of one class made different classes";
            }
            // A class already seen is allowed only when both rows belong to the same nonzero
            // group.
            auto [it, fresh] = seen.emplace(cls, std::make_pair(row.sameClassGroup, where));
            if (!fresh) {
                EXPECT_TRUE(row.sameClassGroup != 0 && it->second.first == row.sameClassGroup)
                    << "class also made for " << it->second.second;
            }
        }
    }

    // Everything the table does not list is refused, whatever is registered.
    std::set<std::pair<uint8_t, uint8_t>> listed;
    std::set<uint8_t> anyNumber;
    for (const Row& row : kCodeTable) {
        if (row.kind == Kind::AnyNumber)
            anyNumber.insert(row.family);
        else
            listed.insert({row.family, row.number});
    }
    // Sweeps all 65536 family and number pairs under all four flag variants, skipping listed pairs
    // and AnyNumber families. Find must return null for every other code, whether or not its
    // family is linked.
    for (int family = 0; family < 256; ++family) {
        if (anyNumber.count(uint8_t(family)))
            continue;
        for (int number = 0; number < 256; ++number) {
            if (listed.count({uint8_t(family), uint8_t(number)}))
                continue;
            for (uint32_t flags : kFlagVariants)
                ASSERT_EQ(factory.Find(MakeMessageCode(uint8_t(family), uint8_t(number), flags)), nullptr)
                    << std::hex << MakeMessageCode(uint8_t(family), uint8_t(number), flags);
        }
    }

    // The skip comes last, so all the checks above still run for the families that are linked.
    if (!missing.empty())
        GTEST_SKIP() << "no message table linked yet for: " << missing;
}
