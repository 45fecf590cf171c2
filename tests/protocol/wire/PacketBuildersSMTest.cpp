// SM builders: each sets the frame's flags, tag, source and destination as its kind needs, appends
// one message with the given values, and the frame it builds travels and parses back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/wire/MessagesSM.h"
#include "protocol/wire/Packet.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

// Each field of these devices holds distinct bytes, so byte order shows in FindFirstFrameBytes:
// kSender goes out as 02 01 04 03 08 07 06 05 0A 09, with every field little-endian.
const DeviceID kSender(0x0102, 0x0304, 0x05060708, 0x090A);
const DeviceID kTarget(0x1111, 0x2222, 0x33333333, 0x4444);
const DeviceID kOther(0x0A0A, 0x0B0B, 0x0C0C0C0C, 0);
// The last property, 0x7A6B, is the tag the three declaration rows expect, and
// BuildersFillTheMessage reads it back from properties[7].
const uint32_t kProps[8] = {1, 2, 3, 4, 5, 6, 7, 0x7A6B};
// The first word, 0x9204, is read back from the source-only signal in BuildersFillTheMessage.
const uint16_t kWords[5] = {0x9204, 3, 1, 0, 0};

// One row of the builder table: build appends to the given frame and returns the appended message;
// the other fields are what the frame and that message must show afterwards.
struct BuilderCase {
    std::string name;
    std::function<CZVMessage_Generic*(CPacket&)> build;
    uint16_t flags;
    uint32_t tag;
    const DeviceID* source;      // null: the builder leaves the source alone
    const DeviceID* destination; // null: no destination
    // The expected message code; the test masks it with kMessageRequestFlag to decide whether the
    // message's asking device must be kSender.
    uint32_t code;
};

// Every field is all ones except the group mask, 0x00C0FFEE, which the find-first and find-last
// rows expect as their frame tag, and which appears in FindFirstFrameBytes as EE FF C0 00.
CDeviceDescriptor::Numbers Filter()
{
    CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = 0xFFFFFFFF;
    n.groupMask = 0x00C0FFEE;
    n.majorFilter = n.minorFilter = 0xFFFF;
    n.serialMin = n.serialMax = 0xFFFFFFFF;
    n.subIndexMin = n.subIndexMax = 0xFFFF;
    return n;
}

// Lambdas that use the locals below capture them by copy with [=], because the table outlives this
// function; the lambdas without a capture use only namespace constants and Filter().
std::vector<BuilderCase> AllBuilders()
{
    const ZVNS::UTF8String name("Synth"), machine("STUDIO");
    CDeviceDescriptor cursor;
    // Find-next, find-previous and the enumeration reply take this whole descriptor, and their
    // rows expect tag 0, unlike find-first and find-last, which build their own descriptor and put
    // the group mask in the tag.
    cursor.SetFilter(kOther, Filter(), true, true, true, false, false);
    cursor.cursor = kOther;
    CTransportAddress address;
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    address.SetMAC(mac, 1);
    ZVNS::ControllerID controller;
    controller.words[0] = 2;
    const uint16_t params[6] = {1, 0, 3, 4, 5, 6};
    const uint16_t selA[5] = {1, 2, 3, 4, 5}, selB[4] = {6, 7, 8, 9}, selC[3] = {10, 11, 12};
    // Rows with a null source (the done, machine-info and neighbourhood replies, and the change,
    // controller, learn and wire messages) expect the preset source to stay; rows with a
    // destination expect exactly that device, at port 0.
    return {
        {"DeclarationF0", [=](CPacket& f) { return f.BuildSM_DeviceDeclarationF0(kSender, kOther, kProps, name, machine); },
         0x23D4, 0x7A6B, &kSender, nullptr, 0x100023F0},
        {"DeclarationF1", [=](CPacket& f) { return f.BuildSM_DeviceDeclarationF1(kSender, kOther, kProps, name, machine); },
         0x23D4, 0x7A6B, &kSender, nullptr, 0x100023F1},
        {"DeclarationF4", [=](CPacket& f) { return f.BuildSM_DeviceDeclarationF4(kSender, kOther, kProps, name, machine); },
         0x23D4, 0x7A6B, &kSender, nullptr, 0x100023F4},
        {"Discarded", [](CPacket& f) { return f.BuildSM_DeviceDiscarded(kSender, 0x1000); }, 0x23D4, 0, &kSender, nullptr,
         0x100023F2},
        {"IdentityChanged", [](CPacket& f) { return f.BuildSM_DeviceIdentityChanged(kOther, kSender); }, 0x23D4, 0, &kSender,
         nullptr, 0x100023F3},
        {"ServiceDevice", [](CPacket& f) { return f.BuildSM_ServiceDevice(kSender, 0x99, 2); }, 0x23C4, 0x99, &kSender,
         nullptr, 0x10002390},
        {"FindFirst",
         [](CPacket& f) { return f.BuildSM_DeviceEnumerationFindFirstRequest(kSender, 7, kOther, Filter(), false, true, true, true, true); },
         0x2340, 0x00C0FFEE, &kSender, nullptr, 0x10042310},
        {"FindLast",
         [](CPacket& f) { return f.BuildSM_DeviceEnumerationFindLastRequest(kSender, 7, kOther, Filter(), true, true, true, true); },
         0x2340, 0x00C0FFEE, &kSender, nullptr, 0x10042311},
        {"FindNext", [=](CPacket& f) { return f.BuildSM_DeviceEnumerationFindNextRequest(kSender, 8, cursor); }, 0x2340, 0,
         &kSender, nullptr, 0x10042312},
        {"FindPrevious", [=](CPacket& f) { return f.BuildSM_DeviceEnumerationFindPreviousRequest(kSender, 8, cursor); },
         0x2340, 0, &kSender, nullptr, 0x10042313},
        {"EnumerationReply",
         [=](CPacket& f) {
             return f.BuildSM_DeviceEnumerationReply(kSender, kTarget, 8, cursor, kOther, kSender, kProps, name, machine);
         },
         0x2344, 0, &kSender, &kTarget, 0x10022314},
        {"EnumerationDone", [](CPacket& f) { return f.BuildSM_DeviceEnumerationDoneReply(kTarget, 8, 2); }, 0x2344, 0, nullptr,
         &kTarget, 0x10022315},
        {"MachineInfoRequest", [](CPacket& f) { return f.BuildSM_MachineInformationRequest(kSender, 3, 0x0009); }, 0x2340, 0,
         &kSender, nullptr, 0x10042320},
        {"MachineInfoReply", [=](CPacket& f) { return f.BuildSM_MachineInformationReply(kTarget, 3, 0x0001, address); },
         0x2344, 0, nullptr, &kTarget, 0x10022320},
        {"NeighbourhoodReply", [=](CPacket& f) { return f.BuildSM_MachineNeighbourhoodReply(kTarget, address); }, 0x23C4, 0,
         nullptr, &kTarget, 0x10022331},
        {"RemoteDestination",
         [](CPacket& f) {
             // Here the expected tag, 0x55, is the number passed after the devices. The same holds
             // for the service, recording and signal rows and for the collect and restore
             // requests, but not for their replies, which expect tag 0.
             return f.BuildSM_Remote_Destination(kSender, kTarget, 0x55, 0x0301, 2, Endpoint(kOther, 1), Endpoint());
         },
         0x2344, 0x55, &kSender, &kTarget, 0x10002351},
        {"GenericChange", [](CPacket& f) { return f.BuildSM_Remote_GenericChange(kTarget, nullptr, 1, 2, 3); }, 0x2344, 0,
         nullptr, &kTarget, 0x10002352},
        {"BRecording", [](CPacket& f) { return f.BuildSM_B_RecordingControl(kSender, 0x66, 1); }, 0x23D4, 0x66, &kSender,
         nullptr, 0x10002360},
        {"DRecording", [](CPacket& f) { return f.BuildSM_D_RecordingControl(kSender, kTarget, 0x67, 5, 3); }, 0x23C4, 0x67,
         &kSender, &kTarget, 0x10002361},
        {"Signal", [](CPacket& f) { return f.BuildSM_Signal(kSender, kTarget, 0x68, kWords, "x", Endpoint(kOther, 2)); },
         0x2344, 0x68, &kSender, &kTarget, 0x10002380},
        {"SignalSourceOnly", [](CPacket& f) { return f.BuildSM_SignalSourceOnly(kSender, 0x69, kWords, nullptr, Endpoint()); },
         0x2354, 0x69, &kSender, nullptr, 0x10002381},
        {"AssignController", [=](CPacket& f) { return f.BuildSM_AssignController(kTarget, controller, params, "Cut"); },
         0x2344, 0, nullptr, &kTarget, 0x10002391},
        {"Learn", [=](CPacket& f) { return f.BuildSM_Learn(kTarget, 1, controller); }, 0x2344, 0, nullptr, &kTarget,
         0x10002392},
        {"SmartConnectWire", [](CPacket& f) { return f.BuildSM_SmartConnectWire(kTarget, kOther); }, 0x2344, 0, nullptr,
         &kTarget, 0x10002393},
        {"CollectRequest",
         [](CPacket& f) { return f.BuildSM_D_CollectSetupDataRequest(kSender, kTarget, 0x70, 11, 1, 0xABCD, 0, 1024); },
         0x2344, 0x70, &kSender, &kTarget, 0x10042370},
        {"CollectReply", [](CPacket& f) { return f.BuildSM_D_CollectSetupDataReply(kSender, kTarget, 11); }, 0x2344, 0,
         &kSender, &kTarget, 0x10022370},
        {"RestoreRequest", [](CPacket& f) { return f.BuildSM_D_RestoreSetupDataRequest(kSender, kTarget, 0x71, 12); }, 0x2344,
         0x71, &kSender, &kTarget, 0x10042371},
        {"RestoreReply", [](CPacket& f) { return f.BuildSM_D_RestoreSetupDataReply(kSender, kTarget, 12); }, 0x2344, 0,
         &kSender, &kTarget, 0x10022371},
        {"DeviceInfoRequest",
         [=](CPacket& f) { return f.BuildSM_GetDeviceInfoRequest(kSender, kTarget, 13, 0x0101, 1, 2, 3, 4, selA, selB, selC); },
         0x2384, 0, &kSender, &kTarget, 0x10042301},
        {"DeviceInfoReply", [](CPacket& f) { return f.BuildSM_GetDeviceInfoReply(kSender, kTarget, 13); }, 0x2344, 0,
         &kSender, &kTarget, 0x10022301},
    };
}

// Serialises the frame and parses it back into `out`.
bool Travel(const CPacket& frame, CPacket& out)
{
    // Nothing here releases the serialised buffer: ParseHeader takes over the reference Serialize
    // hands back. A null buffer short-circuits to false before any parse.
    CRefCountedBuffer* buffer = frame.Serialize();
    return buffer && out.ParseHeader(buffer) && out.ParseMessages();
}

} // namespace

TEST(PacketBuildersSM, EachBuilderSetsUpItsFrameAndTravels)
{
    // AllBuilders() is a temporary, but the range-for keeps it alive for the whole loop, so c
    // stays valid.
    for (const BuilderCase& c : AllBuilders()) {
        SCOPED_TRACE(c.name);
        CPacket frame;
        // A source the builders that do not set one must leave alone.
        const DeviceID preset(9, 9, 9, 9);
        frame.SetSourceDevice(preset);
        CZVMessage_Generic* m = c.build(frame);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->code, c.code);
        // The builder returns the very message it appended to the frame, which makes it the first
        // and only message in the list.
        EXPECT_EQ(frame.GetFirstMessage(), m);
        EXPECT_EQ(frame.GetMessageCount(), 1);
        EXPECT_EQ(frame.GetFlags(), c.flags);
        EXPECT_EQ(frame.GetTag(), c.tag);
        EXPECT_EQ(frame.GetSource().device, c.source ? *c.source : preset);
        // Builders set only the source device, so the port stays 0 both for the rows that set a
        // source and for the preset.
        EXPECT_EQ(frame.GetSource().port, 0);
        if (c.destination) {
            ASSERT_EQ(frame.GetDestinations().GetCount(), 1);
            // A built destination is the device alone, at port 0.
            EXPECT_EQ(frame.GetDestinations().GetAt(0), Endpoint(*c.destination, 0));
        } else {
            EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
        }
        // Request/reply messages carry the transaction id and the asking device.
        if (auto* rr = dynamic_cast<CZVMessage_Generic_Reply_Request*>(m)) {
            if (c.code != 0x10022331) { // the neighbourhood reply has neither
                EXPECT_NE(rr->transactionId, 0);
            }
            if (c.code & kMessageRequestFlag) {
                EXPECT_EQ(rr->device, kSender);
            }
        }

        CPacket parsed;
        ASSERT_TRUE(Travel(frame, parsed));
        EXPECT_EQ(parsed.GetFlags(), c.flags);
        EXPECT_EQ(parsed.GetTag(), c.tag);
        CZVMessage_Generic* back = parsed.GetFirstMessage();
        ASSERT_NE(back, nullptr);
        // Binding references first lets typeid yield each object's dynamic type, so the check
        // confirms the parser made the same message class the builder did.
        const CZVMessage_Generic& backRef = *back;
        const CZVMessage_Generic& builtRef = *m;
        EXPECT_EQ(typeid(backRef), typeid(builtRef));
        // Equal serialised bytes show that every field survived the trip, not just the type.
        EXPECT_EQ(ZVTest::SerializeMessage(*back), ZVTest::SerializeMessage(*m));
    }
}

TEST(PacketBuildersSM, BuildersFillTheMessage)
{
    CPacket f1;
    // The first, third and fifth flags are true and give options 0x45. The fifth flag accounts for
    // 0x40, since find-last, which takes no fifth flag, sets only bits within 0x0F.
    auto* first = f1.BuildSM_DeviceEnumerationFindFirstRequest(kSender, 7, kOther, Filter(), true, false, true, false, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->transactionId, 7);
    EXPECT_EQ(first->descriptor.scope, kOther);
    EXPECT_TRUE(first->descriptor.cursor.IsNull());
    EXPECT_EQ(first->descriptor.options, 0x04 | 0x01 | 0x40);
    EXPECT_EQ(first->descriptor.groupMask, 0x00C0FFEEu);
    // Find-first, like find-previous below, asks for a single result.
    EXPECT_EQ(first->maxResults, 1);

    CPacket f2;
    auto* last = f2.BuildSM_DeviceEnumerationFindLastRequest(kSender, 7, kOther, Filter(), true, true, true, true);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->descriptor.options, 0x04 | 0x02 | 0x01 | 0x08); // the fifth option is 0

    CPacket f3;
    CDeviceDescriptor cursor;
    cursor.SetFilter(kOther, Filter(), false, true, false, false, false);
    // A cursor other than null shows that find-previous copies the caller's descriptor, cursor
    // included, whereas find-first leaves the cursor null.
    cursor.cursor = kTarget;
    auto* prev = f3.BuildSM_DeviceEnumerationFindPreviousRequest(kSender, 8, cursor);
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->descriptor.cursor, kTarget);
    EXPECT_EQ(prev->maxResults, 1);

    CPacket f4;
    // The string literals convert to the name arguments, and machineName keeps the text readable
    // through GetText.
    auto* decl = f4.BuildSM_DeviceDeclarationF1(kSender, kOther, kProps, "Synth", "STUDIO");
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(decl->owner, kOther);
    EXPECT_EQ(decl->properties[7], 0x7A6Bu);
    EXPECT_STREQ(decl->machineName.GetText(), "STUDIO");

    CPacket f5;
    auto* reply = f5.BuildSM_D_RestoreSetupDataReply(kSender, kTarget, 12);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->device, kTarget);
    // The reply builder takes no status or offset, so both start at zero.
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->nextOffset, 0u);

    CPacket f6;
    auto* info = f6.BuildSM_GetDeviceInfoReply(kSender, kTarget, 13);
    ASSERT_NE(info, nullptr);
    // A device-info reply is built with no contents, only the device it answers.
    EXPECT_EQ(info->GetContents(), 0u);
    EXPECT_EQ(info->device, kTarget);

    CPacket f7;
    auto* signal = f7.BuildSM_SignalSourceOnly(kSender, 1, kWords, nullptr, Endpoint());
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->words[0], 0x9204);
    // 30 bytes is the size with a null text and an empty endpoint; a text adds to it, as the
    // refused-message test shows with a 1400-byte one.
    EXPECT_EQ(signal->GetSize(), 30u);
}

// The frame of a find-first request, byte for byte: header, tag, addressing block, count words,
// then the 94-byte message padded to 96.
TEST(PacketBuildersSM, FindFirstFrameBytes)
{
    CPacket frame;
    ASSERT_NE(frame.BuildSM_DeviceEnumerationFindFirstRequest(kSender, 0x1234, kOther, Filter(), false, true, true, true, true),
              nullptr);
    CRefCountedBuffer* buffer = frame.Serialize();
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> bytes(buffer->GetData(), buffer->GetData() + buffer->GetSize());
    // No parse takes this buffer, so the reference Serialize handed back is released here, once
    // its bytes are copied.
    buffer->Release();
    // 124 = the 28 header bytes shown below + the 94-byte message padded to the next multiple of
    // 4, 96.
    ASSERT_EQ(bytes.size(), 124u);
    // Multi-byte fields go out little-endian: flags 0x2340 as 40 23 and transaction id 0x1234 as
    // 34 12.
    const std::vector<uint8_t> head = {
        0x00, 0x01, 0x40, 0x23,                                     // header word, flags
        0xEE, 0xFF, 0xC0, 0x00,                                     // tag = group mask
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, // source device
        0x00, 0x00,                                                 // source port
        0x00, 0x00, 0x00, 0x00,                                     // no recording destinations, no destinations
        0x01, 0x00, 0x00, 0x00,                                     // one message, reserved word
        0x10, 0x23, 0x04, 0x10, 94, 0, 0x34, 0x12,                  // message code, length, transaction id
    };
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(head.size())), head);
    // Offset 28 + 93 = 121 is the last of the message's 94 bytes, where maxResults sits; offsets
    // 122 and 123 are the padding up to 96.
    EXPECT_EQ(bytes[28 + 93], 1);   // maxResults
    EXPECT_EQ(bytes[122], 0);       // message padding
    EXPECT_EQ(bytes[123], 0);
}

TEST(PacketBuildersSM, RefusedMessageIsDeletedAndNullAnswered)
{
    // A text that would take the frame to 1420 bytes: the frame refuses the message (the
    // sanitizer's leak check sees it deleted).
    const std::string big(1400, 'x');
    CPacket f1;
    // On refusal the builder answers null and deletes its message, and the frame keeps no message
    // at all.
    EXPECT_EQ(f1.BuildSM_Remote_GenericChange(kTarget, big.c_str(), 1, 0, 0), nullptr);
    EXPECT_EQ(f1.GetMessageCount(), 0);

    const uint16_t words[5] = {};
    CPacket f2;
    // The source-only signal refuses the oversized text the same way, and leaves no first message
    // behind.
    EXPECT_EQ(f2.BuildSM_SignalSourceOnly(kSender, 0, words, big.c_str(), Endpoint()), nullptr);
    EXPECT_EQ(f2.GetFirstMessage(), nullptr);

    // AddSM_Signal on a frame that is not set up (flags 0).
    CPacket f3;
    // Unlike a BuildSM_ call, AddSM_Signal sets up nothing and only appends, so an unset frame
    // refuses it.
    EXPECT_EQ(f3.AddSM_Signal(words, "x", Endpoint()), nullptr);

    // Several signals fit one frame set up by its first builder.
    CPacket f4;
    // BuildSM_Signal sets up the flags, source and one destination; the AddSM_Signal after it only
    // appends a message to that frame.
    ASSERT_NE(f4.BuildSM_Signal(kSender, kTarget, 0, words, nullptr, Endpoint()), nullptr);
    ASSERT_NE(f4.AddSM_Signal(words, "second", Endpoint()), nullptr);
    EXPECT_EQ(f4.GetMessageCount(), 2);
    // The second signal added a message but no destination, so the list still holds only the one
    // that BuildSM_Signal set.
    EXPECT_EQ(f4.GetDestinations().GetCount(), 1);
}
