// Network-control messages: every class round-trips through the factory at its fixed size, the
// ping and the network-modified layouts match hand-computed bytes, and the builders set the
// frame's flags.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the network-control messages in four ways: fixed-size round trips, factory lookups by
// code, hand-computed byte layouts, and a builder table. Each case builds a fresh message, either
// directly or through WithDevice, which sets the device field of any class that has one and
// returns the base pointer. Builder output is serialized as a frame, parsed back with
// ParsesAsFrame and compared message by message with SerializeMessage. That round trip ties the
// builders, the factory and the readers together.
const DeviceID kDev1(0x0102, 0x0304, 0x05060708, 0x090A);
const DeviceID kDev2(0x1111, 0x2222, 0x33333333, 0x4444);
const Bytes kDev1Wire = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09};

// Builds the same address on every call, so a decoded address can be compared with a fresh one.
// The 2 given to SetMAC appears as the second of its eight wire bytes.
CTransportAddress Ethernet()
{
    const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    CTransportAddress a;
    a.SetMAC(mac, 2);
    return a;
}
// An address takes eight bytes in these layouts, as the ping (28) and network-modified (15) sizes
// count it.
const Bytes kEthernetWire = {0x07, 0x02, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// M must have a device member. The result is a base pointer, so callers static_cast back to set
// other fields.
template <class M>
std::unique_ptr<CZVMessage_Generic> WithDevice(const DeviceID& device)
{
    auto* m = new M();
    m->device = device;
    return std::unique_ptr<CZVMessage_Generic>(m);
}

} // namespace

TEST(MessagesNCMTest, EveryClassRoundTripsAtItsFixedSize)
{
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CZVMessage_Generic>()> make;
        // The expected value of GetSize, checked before the round trip.
        uint32_t size;
    };
    // Sizes: where-is request 6 + 2 + 10 = 18, and the reply adds a 10-byte location for 28.
    // Network modified is 6 + 1 + 8 = 15, check-device-exists 6 + 10 + 1 = 17, device-exists 6 +
    // 10 + 4 = 20, and restart, mismatch and presence request 6 + 10 = 16.
    const std::vector<Case> cases = {
        {"WhereIsDeviceIDRequest", [] { return WithDevice<CZVMessage_NCM_WhereIsDeviceIDRequest>(kDev1); }, 18},
        {"WhereIsDeviceIDReply",
         [] {
             auto m = WithDevice<CZVMessage_NCM_WhereIsDeviceIDReply>(kDev1);
             auto* r = static_cast<CZVMessage_NCM_WhereIsDeviceIDReply*>(m.get());
             r->transactionId = 0xBEEF;
             r->location = kDev2;
             return m;
         },
         28},
        {"Ping",
         [] {
             auto* m = new CZVMessage_NCM_Ping();
             m->flags = 3;
             m->time = 0xFFEEDDCCBBAA9988ull;
             m->value = 7;
             m->address = Ethernet();
             return std::unique_ptr<CZVMessage_Generic>(m);
         },
         28},
        {"Ping without address",
         [] { return std::unique_ptr<CZVMessage_Generic>(new CZVMessage_NCM_Ping()); }, 28},
        {"NetworkModified",
         [] {
             auto* m = new CZVMessage_NCM_NetworkModified();
             m->flags = 6;
             m->address = Ethernet();
             return std::unique_ptr<CZVMessage_Generic>(m);
         },
         15},
        {"Duplicate_CheckDeviceExists",
         [] {
             auto m = WithDevice<CZVMessage_NCM_Duplicate_CheckDeviceExists>(kDev1);
             static_cast<CZVMessage_NCM_Duplicate_CheckDeviceExists*>(m.get())->flag = 0x10;
             return m;
         },
         17},
        {"Duplicate_DeviceExists",
         [] {
             auto m = WithDevice<CZVMessage_NCM_Duplicate_DeviceExists>(kDev1);
             static_cast<CZVMessage_NCM_Duplicate_DeviceExists*>(m.get())->value = 0x80000001;
             return m;
         },
         20},
        {"Duplicate_Restart", [] { return WithDevice<CZVMessage_NCM_Duplicate_Restart>(kDev2); }, 16},
        {"Duplicate_Fixed_Mismatch", [] { return WithDevice<CZVMessage_NCM_Duplicate_Fixed_Mismatch>(kDev2); }, 16},
        {"DevicePresenceRequest", [] { return WithDevice<CZVMessage_NCM_DevicePresenceRequest>(kDev2); }, 16},
        {"DevicePresenceReply",
         [] {
             auto m = WithDevice<CZVMessage_NCM_DevicePresenceReply>(kDev2);
             static_cast<CZVMessage_NCM_DevicePresenceReply*>(m.get())->present = true;
             return m;
         },
         17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CZVMessage_Generic> m = c.make();
        // A ping built with no address still reports 28, so its address is always written at full
        // size.
        EXPECT_EQ(m->GetSize(), c.size);
        EXPECT_TRUE(ZVTest::RoundTripsViaFactory(*m));
    }
}

TEST(MessagesNCMTest, FactoryFlagsRules)
{
    struct Case {
        uint32_t code;
        bool listed;
    };
    // Unlike where-is, 0x10001020 is made without a request or reply bit. 0x10001004, 0x10001016
    // and 0x10001022 are numbers for which CreateMessage returns nothing.
    const Case cases[] = {
        {0x10001001, false}, // where-is without request or reply flag
        {0x10041002, true},  // ping with the request flag is still a ping
        {0x10001004, false},
        {0x10001016, false},
        {0x10001020, true},
        {0x10001022, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        std::unique_ptr<CZVMessage_Generic> m(CreateMessage(c.code));
        EXPECT_EQ(m != nullptr, c.listed);
    }
    std::unique_ptr<CZVMessage_Generic> ping(CreateMessage(0x10041002));
    EXPECT_NE(dynamic_cast<CZVMessage_NCM_Ping*>(ping.get()), nullptr);
    // The same where-is number gives the request class with 0x00040000 and the reply class with
    // 0x00020000.
    std::unique_ptr<CZVMessage_Generic> request(CreateMessage(0x10041001));
    EXPECT_NE(dynamic_cast<CZVMessage_NCM_WhereIsDeviceIDRequest*>(request.get()), nullptr);
    std::unique_ptr<CZVMessage_Generic> reply(CreateMessage(0x10021001));
    EXPECT_NE(dynamic_cast<CZVMessage_NCM_WhereIsDeviceIDReply*>(reply.get()), nullptr);
}

// A ping frame computed by hand: header word, flags 0x10D0 (no tag, no addressing), message count
// 1, then code 0x10001002, length 28, flags 3, one pad byte, the clock low word first, value, and
// the sender's transport address.
TEST(MessagesNCMTest, PingIsByteExact)
{
    CPacket frame;
    ASSERT_NE(frame.BuildNCM_Ping(3, 0x0011223344556677ull, 0x89ABCDEF, Ethernet()), nullptr);
    // 02 10 00 10 is the code 0x10001002 and 1C 00 is the length 28. Next come flags 3 and one pad
    // byte, the time low byte first, the value EF CD AB 89 and eight address bytes: 8 frame bytes
    // + 28 = 36.
    const Bytes expected = {0x00, 0x01, 0xD0, 0x10, 0x01, 0x00, 0x00, 0x00,                   //
                            0x02, 0x10, 0x00, 0x10, 0x1C, 0x00, 0x03, 0x00,                   //
                            0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,                   //
                            0xEF, 0xCD, 0xAB, 0x89, 0x07, 0x02, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(ZVTest::SerializeFrame(frame), expected);

    CPacket received;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(received, expected, expected.size()));
    auto* ping = dynamic_cast<CZVMessage_NCM_Ping*>(received.GetFirstMessage());
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->flags, 3);
    EXPECT_EQ(ping->time, 0x0011223344556677ull);
    EXPECT_EQ(ping->value, 0x89ABCDEFu);
    EXPECT_EQ(ping->address, Ethernet());
    // The ping's 28 bytes fill whole words, so there is no trailing pad and every shorter cut must
    // fail.
    EXPECT_TRUE(ZVTest::EveryCutFails(expected, expected.size()));
}

TEST(MessagesNCMTest, NetworkModifiedPacksTheConditionsAndAnOddAddress)
{
    CPacket frame;
    CZVMessage_NCM_NetworkModified* m = frame.BuildNCM_NetworkModified(Ethernet(), true, false, true);
    ASSERT_NE(m, nullptr);
    // The conditions true, false, true pack into flags 5.
    EXPECT_EQ(m->flags, 5);
    // 03 10 00 10 is 0x10001003, followed by length 15, flags 5 and the eight address bytes; 15 is
    // odd, so the message ends inside a word.
    Bytes expected = {0x03, 0x10, 0x00, 0x10, 0x0F, 0x00, 0x05};
    expected.insert(expected.end(), kEthernetWire.begin(), kEthernetWire.end());
    EXPECT_EQ(ZVTest::SerializeMessage(*m), expected);
}

TEST(MessagesNCMTest, WhereIsReplyWithoutLocationCarriesZeros)
{
    CPacket frame;
    // A null location is written as ten zero bytes.
    CZVMessage_NCM_WhereIsDeviceIDReply* m = frame.BuildNCM_WhereIsDeviceIDReply(0x0A0B, kDev1, kNullDeviceID);
    ASSERT_NE(m, nullptr);
    // The transaction 0x0A0B is written 0B 0A, followed by the code-and-length prefix's 28 and the
    // device.
    Bytes expected = {0x01, 0x10, 0x02, 0x10, 28, 0x00, 0x0B, 0x0A};
    expected.insert(expected.end(), kDev1Wire.begin(), kDev1Wire.end());
    expected.insert(expected.end(), 10, 0x00);
    EXPECT_EQ(ZVTest::SerializeMessage(*m), expected);
}

TEST(MessagesNCMTest, BuildersSetTheFrameUp)
{
    struct Case {
        const char* what;
        std::function<CZVMessage_Generic*(CPacket&)> build;
        uint16_t flags;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"WhereIsRequest", [](CPacket& f) { return f.BuildNCM_WhereIsDeviceIDRequest(kDev1); }, 0x10D0, 0x10041001},
        {"WhereIsReply", [](CPacket& f) { return f.BuildNCM_WhereIsDeviceIDReply(4, kDev1, kDev2); }, 0x10C0, 0x10021001},
        {"Ping", [](CPacket& f) { return f.BuildNCM_Ping(1, 2, 3, Ethernet()); }, 0x10D0, 0x10001002},
        {"NetworkModified", [](CPacket& f) { return f.BuildNCM_NetworkModified(Ethernet(), false, true, false); }, 0x10D0,
         0x10001003},
        {"CheckDeviceExists", [](CPacket& f) { return f.BuildNCM_Duplicate_CheckDeviceExists(kDev1, 1); }, 0x10D0,
         0x10001012},
        {"DeviceExists", [](CPacket& f) { return f.BuildNCM_Duplicate_DeviceExists(kDev1, 5); }, 0x10D0, 0x10001013},
        {"Restart", [](CPacket& f) { return f.BuildNCM_Duplicate_Restart(kDev1); }, 0x10D0, 0x10001014},
        {"FixedMismatch", [](CPacket& f) { return f.BuildNCM_Duplicate_Fixed_Mismatch(kDev1); }, 0x10D0, 0x10001015},
        {"PresenceRequest", [](CPacket& f) { return f.BuildNCM_DevicePresenceRequest(kDev1); }, 0x10D0, 0x10041020},
        {"PresenceReply", [](CPacket& f) { return f.BuildNCM_DevicePresenceReply(kDev1, true); }, 0x10C0, 0x10021021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPacket frame;
        // A nonzero tag is set first, so reading 0 afterwards shows that the builder clears it.
        frame.SetTag(0x1234);
        CZVMessage_Generic* m = c.build(frame);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(frame.GetFirstMessage(), m);
        EXPECT_EQ(frame.GetFlags(), c.flags);
        EXPECT_EQ(frame.GetTag(), 0u);
        EXPECT_EQ(m->code, c.code);
        const Bytes bytes = ZVTest::SerializeFrame(frame);
        EXPECT_EQ(bytes.size(), 8u + RoundUp4(m->GetSize())); // no tag, no addressing block
        CPacket received;
        ASSERT_TRUE(ZVTest::ParsesAsFrame(received, bytes, bytes.size()));
        ASSERT_NE(received.GetFirstMessage(), nullptr);
        EXPECT_EQ(ZVTest::SerializeMessage(*received.GetFirstMessage()), ZVTest::SerializeMessage(*m));
    }
    CPacket frame;
    auto* request = frame.BuildNCM_WhereIsDeviceIDRequest(kDev1);
    ASSERT_NE(request, nullptr);
    // The where-is request builder takes no transaction argument and leaves transactionId at 0.
    EXPECT_EQ(request->transactionId, 0);
}
