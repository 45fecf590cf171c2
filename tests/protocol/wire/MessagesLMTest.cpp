// Link-manager and manager-application messages: every class round-trips through the factory,
// the layouts match hand-computed bytes, the readers refuse short and oversized input, and the
// builders set the frame up as their peers expect.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the link-manager and tray messages in two ways: a table of filled-in messages run through
// ZVTest::RoundTripsViaFactory, and hand-computed byte layouts compared with SerializeMessage or
// SerializeFrame output. AllLMCases makes a fresh message for each table entry, and Own wraps it
// so that every lambda returns the base type. The layout tests call the CPacket builders and
// assemble the expected bytes with Cat from the shared identifiers and their wire forms. Decoding
// goes through CreateMessage or a directly constructed class. Each is fed a CWireReader limited to
// a chosen length, so a test proves a refusal by shortening that length or by writing counts and
// text lengths that overrun.
const DeviceID kDev1(0x0102, 0x0304, 0x05060708, 0x090A);
const DeviceID kDev2(0x1111, 0x2222, 0x33333333, 0x4444);
// kDev3 matches kDev1 in its first three fields and is zero in the last, so on the wire the two
// differ only in their last two bytes.
const DeviceID kDev3(0x0102, 0x0304, 0x05060708, 0x0000);
// The initializer holds eight values, so kLMPropertyCount must be at least eight for this to
// compile; the declaration layouts expect them as 32 little-endian bytes.
const uint32_t kProps[kLMPropertyCount] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kMac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// Wire bytes of the test identifiers.
const Bytes kDev1Wire = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09};
// Each field is written low byte first, in constructor order: kDev1's 0x05060708 becomes 08 07 06
// 05. Within each field of kDev2 the bytes repeat, so kDev2 checks the field order but not the
// byte order.
const Bytes kDev2Wire = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44};

// Joins the pieces in the order given, so an expected layout reads as named fragments; an empty
// list gives an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Takes ownership of a freshly allocated message and returns it as a pointer to the base class,
// which gives every table lambda the single return type that std::function needs.
template <class M>
std::unique_ptr<CZVMessage_Generic> Own(M* m)
{
    return std::unique_ptr<CZVMessage_Generic>(m);
}

// Text is passed as UTF-16 code units with an explicit count and no terminator; SetName cuts
// anything longer than kMaxTextUnits to 128 units, as InterfaceEntriesTakeTheirWireSize checks.
void FillInterface(CTransportInterface& e, const std::u16string& name, const std::u16string& description, bool inUse)
{
    e.SetName(name.data(), name.size());
    e.SetDescription(description.data(), description.size());
    e.inUse = inUse;
}

// what labels failures through SCOPED_TRACE; make builds a new message on each call, so no case
// sees values left by another.
struct LMCase {
    const char* what;
    std::function<std::unique_ptr<CZVMessage_Generic>()> make;
};

// Besides one case per class, the list covers edge cases: a modification carried by the
// declaration class, an interface reply with no entries, and one that holds an empty entry and
// texts at the full 128 units. Fields a case does not set keep their constructed values.
std::vector<LMCase> AllLMCases()
{
    return {
        {"RootDeviceDuplicateResolutionRequest",
         [] {
             auto* m = new CZVMessage_LM_RootDeviceDuplicateResolutionRequest();
             m->device = kDev1;
             m->identityFlag = 1;
             return Own(m);
         }},
        {"RootDeviceDuplicateResolutionReply",
         [] {
             auto* m = new CZVMessage_LM_RootDeviceDuplicateResolutionReply();
             m->device = kDev1;
             m->resolvedDevice = kDev2;
             m->result = 4;
             return Own(m);
         }},
        {"DeviceDeclared",
         [] {
             auto* m = new CZVMessage_LM_DeviceDeclaredOrModified();
             m->device = kDev1;
             m->owner = kDev2;
             // With i added to 0xA0000000, each property differs and has high bits set: index 0
             // gives A0000000 and index 7 gives A0000007. A swapped index or byte order therefore
             // changes the bytes that are compared.
             for (uint32_t i = 0; i < kLMPropertyCount; ++i)
                 m->properties[i] = 0xA0000000u + i;
             m->flags = 3;
             m->name = "Grand Piano";
             return Own(m);
         }},
        {"DeviceModified, empty name",
         [] {
             auto* m = new CZVMessage_LM_DeviceDeclaredOrModified();
             // Only the code is changed. The class that the factory makes for
             // kCodeLM_DeviceModified must read the message back under that same code.
             m->code = kCodeLM_DeviceModified;
             m->device = kDev1;
             return Own(m);
         }},
        {"SubDeviceDeclared",
         [] {
             auto* m = new CZVMessage_LM_SubDeviceDeclared();
             m->device = kDev1;
             // Because the parent differs from the device only in its last field, a swap of the
             // two would still change the compared bytes.
             m->parent = kDev3;
             m->owner = kDev2;
             // Only the last property is set, to all ones; the other seven keep their constructed
             // values.
             m->properties[7] = 0xFFFFFFFF;
             m->flags = 1;
             m->name = "Out 3";
             return Own(m);
         }},
        {"DeviceRemoved",
         [] {
             auto* m = new CZVMessage_LM_DeviceRemoved();
             m->device = kDev2;
             return Own(m);
         }},
        {"DeviceIdentityChanged",
         [] {
             auto* m = new CZVMessage_LM_DeviceIdentityChanged();
             m->previousDevice = kDev1;
             m->device = kDev2;
             return Own(m);
         }},
        {"DeviceLostOrNotFound",
         [] {
             auto* m = new CZVMessage_LM_DeviceLostOrNotFound();
             m->device = kDev1;
             m->reason = 17;
             return Own(m);
         }},
        {"GetZUZInfoRequest",
         [] {
             auto* m = new CZVMessage_LM_GetZUZInfoRequest();
             m->transactionId = 0x0102;
             m->device = kDev1;
             return Own(m);
         }},
        {"GetZUZInfoReply",
         [] {
             auto* m = new CZVMessage_LM_GetZUZInfoReply();
             m->transactionId = 0x0102;
             m->device = kDev1;
             m->machineName = "studio-pc";
             // Copies all six MAC bytes.
             std::memcpy(m->mac, kMac, sizeof kMac);
             return Own(m);
         }},
        {"GlobalSynchronizedClock",
         [] {
             auto* m = new CZVMessage_LM_GlobalSynchronizedClock();
             // Every byte of time differs from the others, so a truncated or reordered 64-bit
             // field would not round-trip unnoticed.
             m->time = 0x0123456789ABCDEFull;
             m->value = 0xDEADBEEF;
             m->flag1 = true;
             m->flag2 = false;
             return Own(m);
         }},
        {"NetworkModified", [] { return Own(new CZVMessage_LM_NetworkModified()); }},
        {"TransportFlowControl",
         [] {
             auto* m = new CZVMessage_LM_TransportFlowControl();
             m->state = kFlowControlOn;
             return Own(m);
         }},
        {"SetFitness",
         [] {
             auto* m = new CZVMessage_LM_SetFitness();
             m->fitness = 0x42;
             return Own(m);
         }},
        {"GetInterfacesRequest",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetInterfacesRequest();
             m->transactionId = 9;
             m->device = kDev2;
             m->options = kGetInterfacesOptionList;
             return Own(m);
         }},
        {"GetInterfacesReply, no entries",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetInterfacesReply();
             m->transactionId = 9;
             m->device = kDev2;
             return Own(m);
         }},
        {"GetInterfacesReply, three entries",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetInterfacesReply();
             m->transactionId = 9;
             m->device = kDev2;
             // SetInterfaceCount returns the reply's entry array, which is filled in place; the
             // reply keeps both the count and the entries.
             CTransportInterface* e = m->SetInterfaceCount(3);
             FillInterface(e[0], u"eth0", u"Onboard \u00e9thernet", true);
             FillInterface(e[1], u"", u"", false);
             // Texts of exactly kMaxTextUnits sit on the upper bound that the reader accepts; 129
             // units are refused in InterfaceReplyRefusesBadEntriesAndCounts.
             FillInterface(e[2], std::u16string(CTransportInterface::kMaxTextUnits, u'n'),
                           std::u16string(CTransportInterface::kMaxTextUnits, u'd'), false);
             return Own(m);
         }},
        {"AddEthernetInterfaceRequest",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest();
             m->transactionId = 10;
             m->device = kDev2;
             m->adapterName = "{4D36E972}";
             m->option = 1;
             return Own(m);
         }},
        {"AddEthernetInterfaceReply",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply();
             m->transactionId = 10;
             m->device = kDev2;
             m->added = true;
             std::memcpy(m->mac, kMac, sizeof kMac);
             return Own(m);
         }},
        {"RemEthernetInterfaceRequest",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest();
             m->transactionId = 11;
             m->device = kDev2;
             m->adapterName = "eth1";
             return Own(m);
         }},
        {"RemEthernetInterfaceReply (generic reply)",
         [] { return Own(new CZVMessage_Generic_Reply(kCodeLM_ZUZTray_RemEthernetInterfaceReply, 11, kDev2, 1)); }},
        {"ResetStatistics", [] { return Own(new CZVMessage_LM_ZUZTray_ResetStatistics()); }},
        {"GetStatisticsRequest",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetStatisticsRequest();
             m->transactionId = 12;
             m->device = kDev2;
             return Own(m);
         }},
        {"GetStatisticsReply",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetStatisticsReply();
             m->transactionId = 12;
             m->device = kDev2;
             // This is the same fixed text that BuildLM_ZUZTray_GetStatisticsReply fills in, which
             // StatisticsReplyCarriesTheFixedText measures at 53 bytes.
             m->statistics = kZUZTrayStatisticsText;
             return Own(m);
         }},
        {"GetFitnessRequest",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetFitnessRequest();
             m->transactionId = 13;
             m->device = kDev2;
             return Own(m);
         }},
        {"GetFitnessReply",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_GetFitnessReply();
             m->transactionId = 13;
             m->device = kDev2;
             m->fitness = 200;
             return Own(m);
         }},
        {"SetTCPIPPort",
         [] {
             auto* m = new CZVMessage_LM_ZUZTray_SetTCPIPPort();
             // 40987 fits in 16 bits.
             m->port = 40987;
             return Own(m);
         }},
    };
}

} // namespace

// Size, bytes written and length field agree; the factory makes the class for the code; reading
// back gives the same bytes; every truncation fails.
TEST(MessagesLMTest, EveryClassRoundTripsThroughTheFactory)
{
    for (const LMCase& c : AllLMCases()) {
        // The loop reports only its own line, so the trace names the case that failed.
        SCOPED_TRACE(c.what);
        std::unique_ptr<CZVMessage_Generic> m = c.make();
        EXPECT_TRUE(ZVTest::RoundTripsViaFactory(*m));
    }
}

// Decoded in place by the network manager only: the factory does not make it.
TEST(MessagesLMTest, SetGlobalClockTimeDecodesInPlaceOnly)
{
    CZVMessage_LM_SetGlobalClockTime m;
    m.time = 0x1122334455667788ull;
    EXPECT_TRUE(ZVTest::RoundTrips(m));
    // The factory returns nullptr for this code, so only a directly constructed object can decode
    // it.
    EXPECT_EQ(CreateMessage(kCodeLM_SetGlobalClockTime), nullptr);

    // Bytes 40 42 00 10 are the code 0x10004240 low byte first, and 10 00 is the length 16. Two
    // zero bytes follow, then the time low byte first: 6 + 2 + 8 = 16.
    const Bytes wire = {0x40, 0x42, 0x00, 0x10, 0x10, 0x00, 0x00, 0x00,
                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(ZVTest::SerializeMessage(m), wire);
    CZVMessage_LM_SetGlobalClockTime full;
    CWireReader in16(wire.data(), 16);
    EXPECT_TRUE(full.Deserialize(in16));
    EXPECT_EQ(full.time, 0x1122334455667788ull);
    CZVMessage_LM_SetGlobalClockTime cut;
    // With 15 bytes the time is one byte short, so Deserialize must fail.
    CWireReader in15(wire.data(), 15);
    EXPECT_FALSE(cut.Deserialize(in15));
}

TEST(MessagesLMTest, FactoryResolvesTheFamilyAndRefusesGaps)
{
    struct Case {
        uint32_t code;
        bool listed;
    };
    // The uncommented entries are 0x10024230, the flow-control number with the 0x00020000 bit,
    // which is still made, and 0x10004209 and 0x100042F8, for which CreateMessage returns nothing.
    const Case cases[] = {
        {0x10004204, true},  // modification shares the declaration class
        {0x10044204, true},  // single-class numbers ignore the flags
        {0x10004220, false}, // info request/reply without a flag
        {0x100042F2, false}, // remove-interface pair without a flag
        {0x10024230, true},
        {0x10004209, false},
        {0x100042F8, false},
        {0x10004240, false}, // set-clock is decoded in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        std::unique_ptr<CZVMessage_Generic> m(CreateMessage(c.code));
        EXPECT_EQ(m != nullptr, c.listed);
    }
    // Both codes share the 0x42F2 number. With the 0x00020000 bit the factory gives the generic
    // reply class; with 0x00040000 it gives the request class.
    std::unique_ptr<CZVMessage_Generic> reply(CreateMessage(0x100242F2));
    EXPECT_NE(dynamic_cast<CZVMessage_Generic_Reply*>(reply.get()), nullptr);
    std::unique_ptr<CZVMessage_Generic> request(CreateMessage(0x100442F2));
    EXPECT_NE(dynamic_cast<CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest*>(request.get()), nullptr);
}

// The flow-control-on notice, frame and all, computed by hand: header word, flags 0x42D8, a
// source-only addressing block (12 zero bytes: the builder sets no source), message count 1, then
// code 0x10004230, length 7, state 0xFF and one pad byte.
TEST(MessagesLMTest, FlowControlNoticeIsByteExact)
{
    CPacket frame;
    // The message the builder returns is the one the frame keeps as its first message.
    CZVMessage_LM_TransportFlowControl* m = frame.BuildLM_TransportFlowControl(kFlowControlOn);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(frame.GetFirstMessage(), m);

    // 4 + 12 + 4 + 8 = 28 bytes, which GetSize must match. The length field 7 counts the 4-byte
    // code, the 2-byte length and the 1-byte state; the frame pads the message to 8.
    const Bytes expected = Cat({{0x00, 0x01, 0xD8, 0x42},
                                Bytes(12, 0x00),
                                {0x01, 0x00, 0x00, 0x00},
                                {0x30, 0x42, 0x00, 0x10, 0x07, 0x00, 0xFF, 0x00}});
    EXPECT_EQ(frame.GetSize(), expected.size());
    EXPECT_EQ(ZVTest::SerializeFrame(frame), expected);

    CPacket received;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(received, expected, expected.size()));
    auto* decoded = dynamic_cast<CZVMessage_LM_TransportFlowControl*>(received.GetFirstMessage());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->state, kFlowControlOn);
    // The trailing pad byte is not needed; any cut into the message is.
    EXPECT_TRUE(ZVTest::EveryCutFails(expected, expected.size() - 1));
}

TEST(MessagesLMTest, DeclarationLayoutIsByteExact)
{
    CPacket frame;
    // Arguments are device, owner, properties, name and flags, which the expected bytes place in
    // that order.
    CZVMessage_LM_DeviceDeclaredOrModified* m =
        frame.BuildLM_DeviceDeclared(kDev1, kDev2, kProps, ZVNS::UTF8String("Keys"), 0x5A);
    ASSERT_NE(m, nullptr);
    // Offsets: header 0–5, device 6–15, owner 16–25, two zero bytes 26–27, properties 28–59, flags
    // 60–61, name length 62–63 and "Keys" 64–67, giving the total of 68 in the length field.
    const Bytes expected = Cat({{0x03, 0x42, 0x00, 0x10, 68, 0x00},
                                kDev1Wire,
                                kDev2Wire,
                                {0x00, 0x00},
                                {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},
                                {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0},
                                {0x5A, 0x00},
                                {0x04, 0x00, 'K', 'e', 'y', 's'}});
    EXPECT_EQ(ZVTest::SerializeMessage(*m), expected);

    // A modification of the same device: 68 bytes, code ...04, flags byte 0 at offset 60.
    CPacket modified;
    CZVMessage_LM_DeviceDeclaredOrModified* mod =
        modified.BuildLM_DeviceModified(kDev1, kDev2, kProps, ZVNS::UTF8String("Keys"));
    ASSERT_NE(mod, nullptr);
    Bytes modBytes = ZVTest::SerializeMessage(*mod);
    ASSERT_EQ(modBytes.size(), 68u);
    // LoadU32 reads the first four bytes, the code, low byte first.
    EXPECT_EQ(LoadU32(modBytes.data()), kCodeLM_DeviceModified);
    EXPECT_EQ(modBytes[60], 0);

    // Read back as a received modification keeps the wire code.
    std::unique_ptr<CZVMessage_Generic> decoded(CreateMessage(kCodeLM_DeviceModified));
    CWireReader in(modBytes.data(), modBytes.size());
    ASSERT_TRUE(decoded->Deserialize(in));
    auto* typed = dynamic_cast<CZVMessage_LM_DeviceDeclaredOrModified*>(decoded.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->code, kCodeLM_DeviceModified);
    EXPECT_EQ(typed->owner, kDev2);
    // kProps ends with 8, so the last property reads back as 8.
    EXPECT_EQ(typed->properties[7], 8u);
    EXPECT_EQ(typed->name.CompareText("Keys"), 0);
}

// Memory order puts the owner before the parent; the wire puts the parent first.
TEST(MessagesLMTest, SubDeviceDeclarationPutsParentBeforeOwner)
{
    CPacket frame;
    // The byte checks below show that the second argument, kDev2, is the owner and the third,
    // kDev3, is the parent. Null properties and an empty name are allowed, and the flags are 7.
    CZVMessage_LM_SubDeviceDeclared* m = frame.BuildLM_SubDeviceDeclared(kDev1, kDev2, kDev3, nullptr, ZVNS::UTF8String(), 7);
    ASSERT_NE(m, nullptr);
    const Bytes bytes = ZVTest::SerializeMessage(*m);
    // 72 = 6 header + 3 × 10 identifiers + 32 properties + 2 flags + 2 name length.
    ASSERT_EQ(bytes.size(), 72u);
    const Bytes parentWire = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x00, 0x00};
    EXPECT_EQ(Bytes(bytes.begin() + 6, bytes.begin() + 16), kDev1Wire);
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 26), parentWire);
    EXPECT_EQ(Bytes(bytes.begin() + 26, bytes.begin() + 36), kDev2Wire);
    // A null properties pointer is written as 32 zero bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 36, bytes.begin() + 68), Bytes(32, 0)); // null properties
    EXPECT_EQ(bytes[68], 7);
    EXPECT_EQ(bytes[69], 0);
    EXPECT_EQ(bytes[70], 0); // empty name
    EXPECT_EQ(bytes[71], 0);
}

// The info reply follows its layout: 18 + 2 + (2 + n) + 6 = 28 + n bytes, the length field says
// the same, and the version is always 4615.
TEST(MessagesLMTest, InfoReplySizeFollowsItsLayout)
{
    CPacket frame;
    CZVMessage_LM_GetZUZInfoReply* m = frame.BuildLM_GetZUZInfoReply(0x1234, kDev1, ZVNS::UTF8String("PC"), kMac);
    ASSERT_NE(m, nullptr);
    // 20 42 02 10 is the code 0x10024220 and 30 is the length. 34 12 is the transaction 0x1234,
    // followed by the device. 07 12 is the version 0x1207 = 4615, then name length 2, "PC" and the
    // MAC: 18 + 2 + 4 + 6 = 30.
    const Bytes expected = Cat({{0x20, 0x42, 0x02, 0x10, 30, 0x00, 0x34, 0x12},
                                kDev1Wire,
                                {0x07, 0x12, 0x02, 0x00, 'P', 'C'},
                                {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}});
    EXPECT_EQ(m->GetSize(), 30u);
    EXPECT_EQ(ZVTest::SerializeMessage(*m), expected);

    // Without a MAC and with an empty name: 28 bytes, MAC zero.
    CPacket bare;
    CZVMessage_LM_GetZUZInfoReply* b = bare.BuildLM_GetZUZInfoReply(1, kDev1, ZVNS::UTF8String(), nullptr);
    ASSERT_NE(b, nullptr);
    const Bytes bareBytes = ZVTest::SerializeMessage(*b);
    ASSERT_EQ(bareBytes.size(), 28u);
    // Offset 18 is just past the 8-byte prefix and the 10-byte device.
    EXPECT_EQ(LoadU16(bareBytes.data() + 18), kProtocolVersion);
    // The empty name leaves only its zero length at 20–21, so the MAC fills 22–27; with no MAC
    // pointer those bytes are zero.
    EXPECT_EQ(Bytes(bareBytes.begin() + 22, bareBytes.end()), Bytes(6, 0));

    // The MAC behind the name is required.
    CZVMessage_LM_GetZUZInfoReply cut;
    // Reading 29 of the 30 bytes leaves the MAC one byte short.
    CWireReader in(expected.data(), expected.size() - 1);
    EXPECT_FALSE(cut.Deserialize(in));
}

TEST(MessagesLMTest, InterfaceEntriesTakeTheirWireSize)
{
    CTransportInterface e;
    const std::u16string name = u"eth0";
    const std::u16string description = u"Gigabit 1a";
    e.SetName(name.data(), name.size());
    e.SetDescription(description.data(), description.size());
    // 12 fixed bytes + 2 × (4 + 10) units = 40.
    EXPECT_EQ(e.GetWireSize(), 40u);

    CZVMessage_LM_ZUZTray_GetInterfacesReply empty;
    // 20 = 4 code + 2 length + 2 transaction + 10 device + 2 entry count.
    EXPECT_EQ(ZVTest::SerializeMessage(empty).size(), 20u);

    // Names longer than the entry holds are cut to 128 units.
    const std::u16string longName(200, u'x');
    e.SetName(longName.data(), longName.size());
    // The 200 units are cut to 128.
    EXPECT_EQ(e.nameLength, CTransportInterface::kMaxTextUnits);

    // Hand-computed entry: kind 1, in use, MAC, "ab", "c" (UTF-16 little-endian).
    CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
    CTransportInterface* entries = reply.SetInterfaceCount(1);
    ASSERT_NE(entries, nullptr);
    FillInterface(entries[0], u"ab", u"c", true);
    std::memcpy(entries[0].mac, kMac, sizeof kMac);
    const Bytes bytes = ZVTest::SerializeMessage(reply);
    // Kind 1, in-use 1, six MAC bytes, name length 2, "ab", description length 1, "c": 12 + 2 × 3
    // = 18 bytes.
    const Bytes entryWire = {0x01, 0x01, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,
                             0x02, 0x00, 'a', 0x00, 'b', 0x00, 0x01, 0x00, 'c', 0x00};
    ASSERT_EQ(bytes.size(), 20u + entryWire.size());
    // The entry count sits at offset 18, just before the first entry.
    EXPECT_EQ(LoadU16(bytes.data() + 18), 1);
    EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.end()), entryWire);

    // A count or lengths set past what the entries hold are never written beyond them.
    reply.count = 5;
    entries[0].nameLength = 500;
    const Bytes clamped = ZVTest::SerializeMessage(reply);
    // The name is written at 128 units instead of 500 and "c" stays at 1 unit: 20 + 12 + 2 × 129 =
    // 290.
    EXPECT_EQ(clamped.size(), 20u + 12u + 2u * (128u + 1u));
    EXPECT_EQ(LoadU16(clamped.data() + 18), 1);
    // Offset 28 = 20 + 8 bytes of kind, in-use and MAC, which is the name length field.
    EXPECT_EQ(LoadU16(clamped.data() + 28), 128);
}

TEST(MessagesLMTest, InterfaceReplyRefusesBadEntriesAndCounts)
{
    // Header of a get-interfaces reply with the given total length and entry count.
    auto header = [](uint16_t length, uint16_t count) {
        // F0 42 02 10 is 0x100242F0, the get-interfaces reply code from the builder table. The
        // transaction is 5, and the count ends the 20-byte header.
        Bytes b = Cat({{0xF0, 0x42, 0x02, 0x10, uint8_t(length), uint8_t(length >> 8), 0x05, 0x00}, kDev1Wire});
        b.push_back(uint8_t(count));
        b.push_back(uint8_t(count >> 8));
        return b;
    };
    auto entry = [](uint8_t kind, uint16_t nameUnits, uint16_t descriptionUnits) {
        // Kind, a zero in-use byte and six zero MAC bytes come first; each text unit is filled
        // with the same byte twice.
        Bytes b = {kind, 0x00, 0, 0, 0, 0, 0, 0, uint8_t(nameUnits), uint8_t(nameUnits >> 8)};
        b.insert(b.end(), size_t(nameUnits) * 2, 'n');
        b.push_back(uint8_t(descriptionUnits));
        b.push_back(uint8_t(descriptionUnits >> 8));
        b.insert(b.end(), size_t(descriptionUnits) * 2, 'd');
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool decodes;
    };
    // The good entry is 12 + 2 × (4 + 10) = 40 bytes, so the header declares 20 + 40 = 60.
    const Bytes good = entry(1, 4, 10);
    // In the 129-unit cases the declared length matches the bytes supplied, so the refusal comes
    // from the 128-unit limit, not a short read. The cut entry declares 59 and supplies 59. A
    // count of 2, or of 65535, runs past the bytes present.
    const std::vector<Case> cases = {
        {"one good entry", Cat({header(60, 1), good}), true},
        {"name of 128 units", Cat({header(20 + 12 + 256, 1), entry(1, 128, 0)}), true},
        {"name of 129 units", Cat({header(20 + 12 + 258, 1), entry(1, 129, 0)}), false},
        {"description of 129 units", Cat({header(20 + 12 + 258, 1), entry(1, 0, 129)}), false},
        {"kind 2", Cat({header(60, 1), entry(2, 4, 10)}), false},
        {"count larger than the entries", Cat({header(60, 2), good}), false},
        {"count 65535 behind 20 bytes", header(20, 0xFFFF), false},
        {"entry cut in its description", Cat({header(59, 1), Bytes(good.begin(), good.end() - 1)}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
        CWireReader in(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(reply.Deserialize(in), c.decodes);
        if (c.decodes) {
            // An accepted reply consumes every byte, so the entry sizes add up exactly to what was
            // supplied.
            EXPECT_EQ(in.left(), 0u);
        }
    }
}

TEST(MessagesLMTest, StatisticsReplyCarriesTheFixedText)
{
    CPacket frame;
    CZVMessage_LM_ZUZTray_GetStatisticsReply* m = frame.BuildLM_ZUZTray_GetStatisticsReply(3, kDev2);
    ASSERT_NE(m, nullptr);
    // The fixed text is 53 bytes long.
    EXPECT_EQ(m->statistics.GetLength(), 53);
    const Bytes bytes = ZVTest::SerializeMessage(*m);
    // 73 = 20 + 53. The text starts at offset 20, after code, length, transaction and device (18
    // bytes) and two more bytes at offset 18.
    ASSERT_EQ(bytes.size(), 73u);
    EXPECT_EQ(std::string(bytes.begin() + 20, bytes.end()), kZUZTrayStatisticsText);
}

// Flags, tag 0, the reply destination and the code of every builder.
TEST(MessagesLMTest, BuildersSetTheFrameUp)
{
    // toAskingDevice marks the builders whose frame must carry the single destination kDev1,
    // endpoint 0.
    struct Case {
        const char* what;
        std::function<CZVMessage_Generic*(CPacket&)> build;
        uint16_t flags;
        uint32_t code;
        bool toAskingDevice;
    };
    const ZVNS::UTF8String name("n");
    // Every case with toAskingDevice has flags 0x4244. Request codes carry 0x00040000 over the
    // base number and reply codes 0x00020000, for example 0x10044220 against 0x10024220.
    // LostSourceOnly differs from Lost only in its flags.
    const std::vector<Case> cases = {
        {"RootDupRequest", [](CPacket& f) { return f.BuildLM_RootDeviceDuplicateResolutionRequest(kDev1, true); }, 0x42C8,
         0x10044201, false},
        {"RootDupReply", [](CPacket& f) { return f.BuildLM_RootDeviceDuplicateResolutionReply(kDev1, kDev2, 1); }, 0x42C8,
         0x10024202, false},
        {"Declared", [&](CPacket& f) { return f.BuildLM_DeviceDeclared(kDev1, kDev2, kProps, name, 1); }, 0x42C8, 0x10004203,
         false},
        {"Modified", [&](CPacket& f) { return f.BuildLM_DeviceModified(kDev1, kDev2, kProps, name); }, 0x42C8, 0x10004204,
         false},
        {"SubDevice", [&](CPacket& f) { return f.BuildLM_SubDeviceDeclared(kDev1, kDev2, kDev3, kProps, name, 0); }, 0x42C8,
         0x10004208, false},
        {"Removed", [](CPacket& f) { return f.BuildLM_DeviceRemoved(kDev1); }, 0x42C8, 0x10004205, false},
        {"IdentityChanged", [](CPacket& f) { return f.BuildLM_DeviceIdentityChanged(kDev1, kDev2); }, 0x42C8, 0x10004206,
         false},
        {"Lost", [](CPacket& f) { return f.BuildLM_DeviceLostOrNotFound(kDev1, 3); }, 0x42C8, 0x10004207, false},
        {"LostSourceOnly", [](CPacket& f) { return f.BuildLM_DeviceLostOrNotFoundSourceOnly(kDev1, 3); }, 0x42D8,
         0x10004207, false},
        {"InfoRequest", [](CPacket& f) { return f.BuildLM_GetZUZInfoRequest(kDev1); }, 0x4248, 0x10044220, false},
        {"InfoReply", [&](CPacket& f) { return f.BuildLM_GetZUZInfoReply(5, kDev1, name, kMac); }, 0x4244, 0x10024220, true},
        {"Clock", [](CPacket& f) { return f.BuildLM_GlobalSynchronizedClock(1, 2, true, true); }, 0x42D8, 0x10004221, false},
        {"NetworkModified", [](CPacket& f) { return f.BuildLM_NetworkModified(); }, 0x42D8, 0x10004222, false},
        {"FlowControl", [](CPacket& f) { return f.BuildLM_TransportFlowControl(kFlowControlOff); }, 0x42D8, 0x10004230,
         false},
        {"SetFitness", [](CPacket& f) { return f.BuildLM_SetFitness(9); }, 0x4248, 0x100042F6, false},
        {"GetInterfacesRequest", [](CPacket& f) { return f.BuildLM_ZUZTray_GetInterfacesRequest(7, kDev1); }, 0x4248,
         0x100442F0, false},
        {"GetInterfacesReply", [](CPacket& f) { return f.BuildLM_ZUZTray_GetInterfacesReply(7, kDev1); }, 0x4244, 0x100242F0,
         true},
        {"AddRequest", [&](CPacket& f) { return f.BuildLM_ZUZTray_AddEthernetInterfaceRequest(7, kDev1, name); }, 0x4248,
         0x100442F1, false},
        {"AddReply", [](CPacket& f) { return f.BuildLM_ZUZTray_AddEthernetInterfaceReply(7, kDev1, true, kMac); }, 0x4244,
         0x100242F1, true},
        {"RemRequest", [&](CPacket& f) { return f.BuildLM_ZUZTray_RemEthernetInterfaceRequest(7, kDev1, name, 1); }, 0x4248,
         0x100442F2, false},
        {"RemReply", [](CPacket& f) { return f.BuildLM_ZUZTray_RemEthernetInterfaceReply(7, kDev1, 1); }, 0x4244, 0x100242F2,
         true},
        {"StatisticsReply", [](CPacket& f) { return f.BuildLM_ZUZTray_GetStatisticsReply(7, kDev1); }, 0x4244, 0x100242F4,
         true},
        {"FitnessReply", [](CPacket& f) { return f.BuildLM_ZUZTray_GetFitnessReply(7, kDev1, 3); }, 0x4244, 0x100242F5,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPacket frame;
        // The tag is set to all ones first, so reading 0 afterwards shows that the builder clears
        // it.
        frame.SetTag(0xFFFFFFFF);
        CZVMessage_Generic* m = c.build(frame);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(frame.GetFirstMessage(), m);
        EXPECT_EQ(frame.GetMessageCount(), 1);
        EXPECT_EQ(frame.GetFlags(), c.flags);
        EXPECT_EQ(frame.GetTag(), 0u);
        EXPECT_EQ(m->code, c.code);
        EXPECT_TRUE(frame.GetSource().device.IsNull());
        if (c.toAskingDevice) {
            ASSERT_EQ(frame.GetDestinations().GetCount(), 1);
            // The reply goes back to the device named in the call.
            EXPECT_EQ(frame.GetDestinations().GetAt(0), ZVNS::Endpoint(kDev1, 0));
        } else {
            EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
        }
        // What the builder made decodes again from the frame's bytes.
        const Bytes bytes = ZVTest::SerializeFrame(frame);
        CPacket received;
        ASSERT_TRUE(ZVTest::ParsesAsFrame(received, bytes, bytes.size()));
        ASSERT_NE(received.GetFirstMessage(), nullptr);
        // Comparing the re-serialized message with the builder's shows that every builder's output
        // decodes back to the same bytes.
        EXPECT_EQ(ZVTest::SerializeMessage(*received.GetFirstMessage()), ZVTest::SerializeMessage(*m));
    }

    // Builder-set values that the table does not show.
    CPacket f1;
    // The boolean true is stored as identityFlag 1.
    auto* dup = f1.BuildLM_RootDeviceDuplicateResolutionRequest(kDev1, true);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->identityFlag, 1);
    CPacket f2;
    auto* add = f2.BuildLM_ZUZTray_AddEthernetInterfaceRequest(7, kDev1, name);
    ASSERT_NE(add, nullptr);
    // Without an option argument the builder sets option to 1.
    EXPECT_EQ(add->option, 1);
    CPacket f3;
    auto* notAdded = f3.BuildLM_ZUZTray_AddEthernetInterfaceReply(7, kDev1, false, kMac);
    ASSERT_NE(notAdded, nullptr);
    // The MAC is passed, but with added false the builder writes zeros.
    EXPECT_EQ(Bytes(notAdded->mac, notAdded->mac + 6), Bytes(6, 0)); // MAC only when added
    CPacket f4;
    auto* clock = f4.BuildLM_GlobalSynchronizedClock(1, 2, true, false);
    ASSERT_NE(clock, nullptr);
    // With the fourth argument false, time2 reads 0.
    EXPECT_EQ(clock->time2, 0u);
    CPacket f5;
    auto* ifs = f5.BuildLM_ZUZTray_GetInterfacesRequest(7, kDev1);
    ASSERT_NE(ifs, nullptr);
    // Without an options argument the builder requests the list option.
    EXPECT_EQ(ifs->options, kGetInterfacesOptionList);
}

// A message that would bring the frame to 1420 bytes is refused, deleted (the leak checker sees
// it) and not kept.
TEST(MessagesLMTest, RefusedBuildLeavesTheFrameEmpty)
{
    CPacket frame;
    // The declaration without its 4-byte name would be 64 bytes, so this name makes it 64 + 1400 =
    // 1464 before any frame overhead.
    const std::string longName(1400, 'x');
    EXPECT_EQ(frame.BuildLM_DeviceDeclared(kDev1, kDev2, kProps, ZVNS::UTF8String(longName.c_str()), 0), nullptr);
    // The refused build leaves no message behind.
    EXPECT_EQ(frame.GetMessageCount(), 0);
    EXPECT_EQ(frame.GetFirstMessage(), nullptr);
}
