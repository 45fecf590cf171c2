// Application payload, timing-diagnostic and warning messages, and the protocol version text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesDiag.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ProtocolVersion.h"
#include "support/FrameBytes.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;
using Bytes = std::vector<uint8_t>;

namespace {

// Each field of a different size and value, so a wrong byte order or field order shows up in
// kDev1Wire, which holds each field little-endian.
const DeviceID kDev1(0x0102, 0x0304, 0x05060708, 0x090A);
const Bytes kDev1Wire = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09};

// Flags of an application frame as its senders set it up (tag, addressing, mode 4).
constexpr uint16_t kAppFrameFlags = 0x3744;
// A frame of timing messages with a tag and a source-only addressing block.
constexpr uint16_t kDiagFrameFlags = 0x5B10;

std::unique_ptr<CZVMessage_Generic> Warning(uint16_t code, uint16_t domain, const char* title, const char* content)
{
    auto* m = new CZVMessage_HM_Warning();
    m->warningCode = code;
    m->domain = domain;
    m->title = title;
    m->content = content;
    return std::unique_ptr<CZVMessage_Generic>(m);
}

// The loop is bounded by GetEntryCount, not count, and each entry gets its own stamp and point.
std::unique_ptr<CZVMessage_Generic> Timing(uint16_t count)
{
    auto* m = new CZVMessage_Diag_Timing();
    m->kind = 2;
    m->reference = 0xCAFEF00D;
    m->count = count;
    for (uint16_t i = 0; i < m->GetEntryCount(); ++i)
        m->entries[i] = {0x0102030405060708ull + i, uint16_t(0x100 + i)};
    return std::unique_ptr<CZVMessage_Generic>(m);
}

// Size 0 allocates no payload at all; otherwise bytes follow i * 7 + 1, so position errors show.
std::unique_ptr<CZVMessage_Generic> App(uint8_t number, uint32_t size)
{
    auto* m = new CZVMessage_APP_Generic(number);
    if (size) {
        EXPECT_TRUE(m->AllocatePayload(size));
        for (uint32_t i = 0; i < size; ++i)
            m->GetWritablePayload()[i] = uint8_t(i * 7 + 1);
    }
    return std::unique_ptr<CZVMessage_Generic>(m);
}

// The wire bytes of a timing message that claims `claimed` entries and carries `present` of them.
Bytes TimingWire(uint16_t claimed, uint16_t present)
{
    // 16 header bytes plus 12 per entry actually present; the count field carries the claimed
    // value. For 70 entries that is 16 + 840 = 856, written little-endian.
    const uint32_t length = 16 + 12u * present;
    Bytes b = {0x01, 0x5B, 0x04, 0x10, uint8_t(length), uint8_t(length >> 8), 0x09, 0x00,
               0x44, 0x33, 0x22, 0x11, uint8_t(claimed), uint8_t(claimed >> 8), 0x00, 0x00};
    for (uint16_t i = 0; i < present; ++i) {
        // The first bytes carry i, read as the point, and the last eight are the stamp with i in
        // its low byte and 0x80 in its top. Entry 63 therefore reads back as point 63, stamp
        // 0x800000000000003F.
        const uint8_t entry[12] = {uint8_t(i), 0x00, 0x00, 0x00, uint8_t(i), 0, 0, 0, 0, 0, 0, 0x80};
        b.insert(b.end(), entry, entry + 12);
    }
    return b;
}

} // namespace

TEST(MessagesAPPTest, EveryClassRoundTripsThroughTheFactory)
{
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CZVMessage_Generic>()> make;
    };
    const std::vector<Case> cases = {
        {"APP number 5, 10 bytes", [] { return App(0x05, 10); }},
        {"APP number 0xFF, 1 byte", [] { return App(0xFF, 1); }},
        {"APP without payload", [] { return App(0x00, 0); }},
        {"Diag, no entries", [] { return Timing(0); }},
        {"Diag, 3 entries", [] { return Timing(3); }},
        {"Diag, 64 entries", [] { return Timing(64); }},
        {"Warning, odd title", [] { return Warning(0x2000, 0x20, "Out of memory", ""); }},
        {"Warning, even title", [] { return Warning(0x7100, 0x1000, "Too many destination", "port 3 of 'Synth'"); }},
        {"Warning, both empty", [] { return Warning(1, 2, "", ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CZVMessage_Generic> m = c.make();
        EXPECT_TRUE(ZVTest::RoundTripsViaFactory(*m));
    }
}

TEST(MessagesAPPTest, FactoryCoversTheFamilies)
{
    struct Case {
        uint32_t code;
        bool listed;
    };
    const Case cases[] = {
        {0x10003700, true}, {0x100037FF, true}, {0x100637AB, true}, // every APP code
        {0x10005B01, true}, {0x10045B01, true}, {0x10005B02, false}, //
        {0x10006301, true}, {0x10006300, false}, {0x10006302, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        std::unique_ptr<CZVMessage_Generic> m(CreateMessage(c.code));
        EXPECT_EQ(m != nullptr, c.listed);
    }
    std::unique_ptr<CZVMessage_Generic> app(CreateMessage(0x100037AB));
    EXPECT_NE(dynamic_cast<CZVMessage_APP_Generic*>(app.get()), nullptr);
}

TEST(MessagesAPPTest, AppMessageIsBuiltAndReadInPlace)
{
    CPacket frame;
    frame.SetUp(kAppFrameFlags, 0x77);
    CZVMessage_APP_Generic* m = frame.AddAPP_Generic(10, 0x05);
    ASSERT_NE(m, nullptr);
    // Family 0x37 with the number given; the size is an 8-byte header plus the 10 payload bytes,
    // 18 in all.
    EXPECT_EQ(m->code, 0x10003705u);
    EXPECT_EQ(m->GetSize(), 18u);
    ASSERT_NE(m->GetWritablePayload(), nullptr);
    EXPECT_EQ(Bytes(m->GetPayload(), m->GetPayload() + 10), Bytes(10, 0)); // handed out zeroed
    for (int i = 0; i < 10; ++i)
        m->GetWritablePayload()[i] = uint8_t(0xA0 + i);
    const Bytes expected = {0x05, 0x37, 0x00, 0x10, 18, 0x00, 10, 0x00,
                            0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    EXPECT_EQ(ZVTest::SerializeMessage(*m), expected);

    // The received message refers to the bytes inside the frame's buffer.
    const Bytes bytes = ZVTest::SerializeFrame(frame);
    CPacket received;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(received, bytes, bytes.size()));
    auto* decoded = dynamic_cast<CZVMessage_APP_Generic*>(received.GetFirstMessage());
    ASSERT_NE(decoded, nullptr);
    const uint8_t* data = received.GetAttachedBuffer()->GetData();
    const uint8_t* payload = decoded->GetPayload();
    EXPECT_GE(payload, data);
    EXPECT_LE(payload + decoded->GetPayloadLength(), data + received.GetAttachedBuffer()->GetSize());
    // A decoded message has no writable payload; its bytes belong to the received frame's buffer.
    EXPECT_EQ(decoded->GetWritablePayload(), nullptr);
    EXPECT_EQ(Bytes(payload, payload + 10), Bytes(expected.begin() + 8, expected.end()));

    // Size 0, an oversized payload and an uninitialised frame give null; nothing is kept.
    EXPECT_EQ(frame.AddAPP_Generic(0, 1), nullptr);
    EXPECT_EQ(frame.AddAPP_Generic(CZVMessage_APP_Generic::kMaxPayloadSize + 1, 1), nullptr);
    // The refused adds left the frame with just the message added earlier.
    EXPECT_EQ(frame.GetMessageCount(), 1);
    CPacket blank;
    EXPECT_EQ(blank.AddAPP_Generic(4, 1), nullptr);
    EXPECT_EQ(blank.GetMessageCount(), 0);
}

// A warning frame computed by hand: header word, flags 0x6354, tag, source endpoint (device and
// port), message count 1, then the 28-byte warning: code, domain, title "Out of memory" (13
// bytes), one pad byte to an even offset, empty content.
TEST(MessagesAPPTest, WarningIsByteExact)
{
    CPacket frame;
    CZVMessage_HM_Warning* m =
        frame.BuildHM_Warning(0x00000010, ZVNS::Endpoint(kDev1, 3), 0x2000, 0x20, "Out of memory", nullptr);
    ASSERT_NE(m, nullptr);
    // 28 = 6 (code and length) + 2 code + 2 domain + 2 title length + 13 title + 1 pad + 2 content
    // length.
    EXPECT_EQ(m->GetSize(), 28u);
    Bytes expected = {0x00, 0x01, 0x54, 0x63, 0x10, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), kDev1Wire.begin(), kDev1Wire.end());
    const Bytes rest = {0x03, 0x00, 0x01, 0x00, 0x00, 0x00,                                // port, count
                        0x01, 0x63, 0x00, 0x10, 0x1C, 0x00, 0x00, 0x20, 0x20, 0x00,       // header, code, domain
                        0x0D, 0x00, 'O', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y',
                        0x00, 0x00, 0x00};                                                // pad, empty content
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(ZVTest::SerializeFrame(frame), expected);

    CPacket received;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(received, expected, expected.size()));
    EXPECT_EQ(received.GetTag(), 0x10u);
    EXPECT_EQ(received.GetSource(), ZVNS::Endpoint(kDev1, 3));
    auto* w = dynamic_cast<CZVMessage_HM_Warning*>(received.GetFirstMessage());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->warningCode, 0x2000);
    EXPECT_EQ(w->domain, 0x20);
    EXPECT_EQ(w->title.CompareText("Out of memory"), 0);
    EXPECT_TRUE(w->content.IsEmpty());
    // Every shorter length of these frame bytes must fail to parse.
    EXPECT_TRUE(ZVTest::EveryCutFails(expected, expected.size()));
}

TEST(MessagesAPPTest, FailedWarningReadClearsTheFields)
{
    std::unique_ptr<CZVMessage_Generic> full = Warning(0x7100, 0x33, "Title", "Content text");
    const Bytes bytes = ZVTest::SerializeMessage(*full);
    // Cuts at 9 (inside the domain), 14 (inside the title text) and one byte before the end
    // (inside the content length).
    for (size_t n : {size_t(9), size_t(14), bytes.size() - 1}) {
        SCOPED_TRACE(n);
        CZVMessage_HM_Warning w;
        w.warningCode = 5;
        w.domain = 6;
        w.title = "old";
        w.content = "old";
        CWireReader in(bytes.data(), n);
        EXPECT_FALSE(w.Deserialize(in));
        // However far the read got, every field is reset, not left old or half read.
        EXPECT_EQ(w.warningCode, 0);
        EXPECT_EQ(w.domain, 0);
        EXPECT_TRUE(w.title.IsEmpty());
        EXPECT_TRUE(w.content.IsEmpty());
    }
}

// A list that claims 70 entries keeps 64 and needs only their bytes.
TEST(MessagesAPPTest, DiagListIsCutTo64Entries)
{
    const Bytes wire = TimingWire(70, 70);
    // 16 header bytes plus 64 entries of 12 bytes each, 784 bytes.
    const size_t needed = 16 + 12 * 64;
    {
        CZVMessage_Diag_Timing m;
        CWireReader in(wire.data(), needed);
        ASSERT_TRUE(m.Deserialize(in));
        EXPECT_EQ(m.count, 64);
        EXPECT_EQ(in.left(), 0u);
        EXPECT_EQ(m.entries[63].point, 63);
        EXPECT_EQ(m.entries[63].stamp, 0x800000000000003Full);
        EXPECT_EQ(m.GetSize(), needed);
    }
    {
        CZVMessage_Diag_Timing m;
        CWireReader in(wire.data(), needed - 1);
        // One byte short of the 64 kept entries fails even though more entries were claimed.
        EXPECT_FALSE(m.Deserialize(in));
    }
    {
        // With every claimed entry present the reader still stops after the 64 it keeps.
        CZVMessage_Diag_Timing m;
        CWireReader in(wire.data(), wire.size());
        ASSERT_TRUE(m.Deserialize(in));
        EXPECT_EQ(wire.size() - in.left(), needed);
        // The length field keeps the declared 856 bytes although only 784 were read.
        EXPECT_EQ(m.length, wire.size());
    }
    std::unique_ptr<CZVMessage_Generic> m = Timing(64);
    EXPECT_TRUE(ZVTest::RoundTripsViaFactory(*m, {.readerMayStopEarly = true}));

    // A count set past the array in memory is written as the 64 entries it holds.
    static_cast<CZVMessage_Diag_Timing&>(*m).count = 70;
    const Bytes written = ZVTest::SerializeMessage(*m);
    EXPECT_EQ(written.size(), needed);
    // Byte 12 holds the entry count, written as 64.
    EXPECT_EQ(LoadU16(written.data() + 12), 64);
}

// In a frame, the message behind a cut list is found by the declared length, both by the decoder
// and by the iterator.
TEST(MessagesAPPTest, MessageBehindACutListIsFoundByItsDeclaredLength)
{
    const Bytes first = TimingWire(70, 70);
    const Bytes second = TimingWire(1, 1);
    // Frame header word, kDiagFrameFlags, a zero tag, a zeroed 12-byte source, then a message
    // count of 2.
    Bytes frameBytes = {0x00, 0x01, uint8_t(kDiagFrameFlags), uint8_t(kDiagFrameFlags >> 8), 0x00, 0x00, 0x00, 0x00};
    frameBytes.insert(frameBytes.end(), 12, 0x00); // source
    const Bytes count = {0x02, 0x00, 0x00, 0x00};
    frameBytes.insert(frameBytes.end(), count.begin(), count.end());
    frameBytes.insert(frameBytes.end(), first.begin(), first.end());
    frameBytes.insert(frameBytes.end(), second.begin(), second.end());

    CPacket frame;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(frame, frameBytes, frameBytes.size()));
    auto* a = dynamic_cast<CZVMessage_Diag_Timing*>(frame.GetFirstMessage());
    ASSERT_NE(a, nullptr);
    // The first message reads only its 64 kept entries.
    EXPECT_EQ(a->count, 64);
    // Next must step by the declared 856 bytes, not the 784 read, to land on the second message;
    // its reference 0x11223344 proves it started at the right byte.
    auto* b = dynamic_cast<CZVMessage_Diag_Timing*>(CMessageList::Next(a));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(b->reference, 0x11223344u);

    uint16_t seen = 0;
    // The iterator has to step over the first message by its declared length too, or it would see
    // a misaligned second message.
    for (CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        CZVMessage_Diag_Timing m;
        EXPECT_TRUE(it.ReadMessage(m));
        EXPECT_EQ(m.count, seen == 0 ? 64 : 1);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST(MessagesAPPTest, ProtocolVersionText)
{
    struct Case {
        uint16_t version;
        const char* text;
    };
    // Several versions map to one text, and every value outside the known ranges prints "V?".
    const Case cases[] = {
        {4615, "1.2(7)"},   {4353, "1.2(7)"},  {4616, "V?"},        {0xFFFF, "V?"},      {4, "V?"},
        {0, "V?"},          {256, "1.0(1)"},   {4352, "1.0(1)"},    {510, "1.0(255)"},   {511, "1.0(0)"},
        {25, "RC3.0(1)"},   {26, "RC3.0(252)"}, {30, "RC3.0(0)"},   {255, "RC3.0(225)"}, {5, "RC2.0(11)"},
        {24, "RC2.0(30)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_STREQ(FormatProtocolVersion(c.version).GetText(), c.text);
    }
}
