// Two programs on one ZVVNM declare local devices with ports: the first hears of the second's
// device coming and going through the core notifications; routed to the second's input, its
// output's events and data-transfer objects are to arrive as input notifications.
#include "LinkServiceFixture.h"

namespace ZLinkE2E {
namespace {

constexpr uint16_t kDeclared = 0x4601;
constexpr uint16_t kDisappeared = 0x4602;
constexpr uint16_t kInputMessage = 0x4C00;
constexpr uint16_t kEventType = 0x8200;
constexpr uint16_t kDataTransferType = 0x8203;
constexpr uint16_t kDestinationReachable = 3; // an output's destination change: it answered

const SDeviceID kClass = {0x0102, 0x0304, 0x05060708, 0x090A};

CLinkClient::SNewDevice Device(uint32_t serial, const std::string& name, uint32_t userValue)
{
    CLinkClient::SNewDevice d;
    d.identity = serial;
    d.userValue = userValue;
    d.name = name;
    return d;
}

// The head of an application-message notification (after the user value): type, source
// endpoint, flag, option bits; then the content at an even offset.
struct SAppMessage {
    uint32_t userValue = 0;
    uint16_t type = 0;
    SEndpoint source;
    uint8_t flag = 0;
    uint8_t options = 0;
    size_t contentAt = 0;
};

SAppMessage ReadAppMessage(const SMessage& m)
{
    SAppMessage a;
    CReader in = m.Read();
    a.userValue = in.U32();
    a.type = in.U16();
    a.source = in.Endpoint();
    a.flag = in.U8();
    a.options = in.U8();
    EXPECT_TRUE(in.ok());
    a.contentAt = in.Position();
    return a;
}

class LinkRoutingTest : public LinkServiceTest {
protected:
    // A program with a declared device: one output (sender) or one input and one pipe (receiver).
    void SetUpPrograms()
    {
        sender = Connect();
        receiver = Connect();
        ASSERT_TRUE(WaitForSession(*sender));
        ASSERT_TRUE(WaitForSession(*receiver));
        ASSERT_EQ(sender->SetName("Sender program"), kOK);
        ASSERT_EQ(receiver->SetName("Receiver program"), kOK);
        // The sender hears of every declaration and disappearance.
        ASSERT_EQ(sender->SubscribeCore(0x1F), kOK);

        auto [senderDevice, r1] = sender->CreateLocalDevice(Device(Serial(0x10), "Keys", 0x51));
        ASSERT_EQ(r1, kOK);
        ASSERT_NE(senderDevice, 0u);
        const SHandleIndex out = sender->CreateOutput(senderDevice, 0, 0xA0A0, kClass, "Notes out");
        ASSERT_EQ(out.result, kOK);
        ASSERT_NE(out.handle, 0u);
        output = out.handle;

        auto [receiverDevice, r2] = receiver->CreateLocalDevice(Device(Serial(0x11), "Synth", 0x52));
        ASSERT_EQ(r2, kOK);
        ASSERT_NE(receiverDevice, 0u);
        this->receiverDevice = receiverDevice;
        const SHandleIndex in = receiver->CreateInput(receiverDevice, 0, 0xB0B0, kClass, "Notes in");
        ASSERT_EQ(in.result, kOK);
        ASSERT_NE(in.handle, 0u);
        input = in.handle;
        // Events and other message types reach the program.
        ASSERT_EQ(receiver->SubscribeDevice(input, 0x8C00, 0x3F1), kOK);

        EXPECT_EQ(sender->RedeclareLocalDevices(), kOK);
        EXPECT_EQ(receiver->RedeclareLocalDevices(), kOK);
        const auto endpoint = receiver->InputEndpoint(input);
        ASSERT_TRUE(endpoint);
        inputEndpoint = *endpoint;
        EXPECT_EQ(inputEndpoint.device.serial, Serial(0x11));
    }

    std::unique_ptr<CLinkClient> sender, receiver;
    uint32_t output = 0, input = 0, receiverDevice = 0;
    SEndpoint inputEndpoint;
};

TEST_F(LinkRoutingTest, CoreNotificationsAnnounceAndWithdrawAnotherProgramsDevice)
{
    SetUpPrograms();
    if (HasFatalFailure())
        return;

    // The receiver's device is announced with its identifier, its remote-device handle, the
    // descriptor values in the declaration order and its name.
    const auto declared = sender->WaitMessage(
        [&](const SMessage& m) { return m.id == kDeclared && m.Read().Device().serial == Serial(0x11); }, 15000);
    ASSERT_TRUE(declared) << "no declaration of the receiver's device";
    EXPECT_EQ(declared->handle, 0u);
    {
        CReader in = declared->Read();
        EXPECT_EQ(in.Device(), inputEndpoint.device);
        in.Take(10);
        EXPECT_NE(in.U32(), 0u); // the remote device
        in.Take(32);
        const uint8_t code = in.U8();
        EXPECT_LE(code, 2);
        EXPECT_EQ(in.Text().rfind("Synth", 0), 0u);
        EXPECT_TRUE(in.ok());
        EXPECT_EQ(in.Left(), 0u);
    }

    // The receiver deletes its device: the sender hears of its disappearance.
    EXPECT_EQ(receiver->DeleteLocalDevice(receiverDevice), kOK);
    const auto gone = sender->WaitMessage(
        [&](const SMessage& m) { return m.id == kDisappeared && m.Read().Device() == inputEndpoint.device; }, 15000);
    ASSERT_TRUE(gone) << "no disappearance of the receiver's device";
    EXPECT_EQ(gone->payload.size(), 11u);
    EXPECT_EQ(sender->BadFrames(), 0u);
    EXPECT_EQ(receiver->BadFrames(), 0u);
}

TEST_F(LinkRoutingTest, AnOutputRoutedToAnotherProgramsInputDeliversItsMessages)
{
    SetUpPrograms();
    if (HasFatalFailure())
        return;
    // Route and send: the event's nine words arrive as the receiver's input notification with the
    // input's user value and the sender's output as the source.
    ASSERT_EQ(sender->SubscribeDevice(output, 0x8D00, 0x02), kOK); // its destinations' changes
    ASSERT_EQ(sender->AddOutputDestination(output, inputEndpoint), kOK);
    const auto outputEndpoint = sender->OutputEndpoint(output);
    ASSERT_TRUE(outputEndpoint);
    // The receiver's input learns of its new source: user value, the source endpoint, the change.
    const auto source = receiver->AwaitNotification(0x4C01, input, 10000);
    ASSERT_TRUE(source) << "the input did not hear of its source";
    {
        CReader in = source->Read();
        EXPECT_EQ(in.U32(), 0xB0B0u);
        EXPECT_EQ(in.Endpoint(), *outputEndpoint);
        in.U8();
        EXPECT_TRUE(in.ok());
        EXPECT_EQ(in.Left(), 0u);
    }
    // A program sends once its destination has answered the probe (until then a send reaches it
    // as a probe's) and its output is ready for every destination.
    const auto reachable = sender->WaitMessage(
        [&](const SMessage& m) {
            if (m.IsReply() || m.id != 0x4D08 || m.handle != output)
                return false;
            CReader in = m.Read();
            in.U32();
            return in.Endpoint() == inputEndpoint && in.U16() == kDestinationReachable && in.ok();
        },
        10000);
    ASSERT_TRUE(reachable) << "the destination did not become reachable";
    EXPECT_TRUE(ZServiceTest::WaitFor(
        [&] {
            const auto ready = sender->U8Answer(output, 0x8D20);
            return ready && *ready == 1;
        },
        10000))
        << "the output never became ready";
    const uint16_t words[9] = {0x90, 60, 100, 1, 2, 3, 4, 5, 0xBEEF};
    ASSERT_EQ(sender->SendEvent(output, words), kOK);
    const auto got = receiver->AwaitNotification(kInputMessage, input, 10000);
    ASSERT_TRUE(got) << "the routed event did not arrive";
    const SAppMessage head = ReadAppMessage(*got);
    EXPECT_EQ(head.userValue, 0xB0B0u);
    EXPECT_EQ(head.type, kEventType);
    EXPECT_EQ(head.source, *outputEndpoint);
    EXPECT_EQ(head.flag, 0);
    EXPECT_EQ(head.options, 0);
    ASSERT_EQ(head.contentAt % 2, 0u);
    CReader content = got->Read(head.contentAt);
    for (uint16_t w : words)
        EXPECT_EQ(content.U16(), w);
    EXPECT_TRUE(content.ok());
    EXPECT_EQ(content.Left(), 0u);

    // A data-transfer object: written at its last bytes, refused one byte beyond, sent through the
    // output; the receiver holds the object it is handed and reads the same bytes back.
    const auto [message, created] = sender->CreateDataTransferMessage(0x0003);
    ASSERT_EQ(created, kOK);
    ASSERT_NE(message, 0u);
    EXPECT_EQ(sender->CallResult(message, 0xA000, CPayload().U16(0x0102)), kOK);
    const auto capacity = sender->Call(message, 0xA002);
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->Result(), kOK);
    EXPECT_EQ(capacity->payload, CPayload().U16(1024).Get());
    const auto flags = sender->Call(message, 0xA001);
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->payload, CPayload().U16(0x0102).Get());
    Bytes data(24);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xC0 + i);
    EXPECT_EQ(sender->CallResult(message, 0xA003, CPayload().U16(1000).U16(24).Raw(data)), kOK);
    EXPECT_EQ(sender->CallResult(message, 0xA003, CPayload().U16(1000).U16(25).Raw(Bytes(25, 1))), 11);
    const auto length = sender->Call(message, 0xA004);
    ASSERT_TRUE(length);
    EXPECT_EQ(length->payload, CPayload().U16(1024).Get());
    ASSERT_EQ(sender->SendAppMessage(output, message), kOK);

    receiver->SetAutoAcknowledge(false);
    const auto transfer = receiver->AwaitNotification(kInputMessage, input, 10000);
    ASSERT_TRUE(transfer) << "the data-transfer message did not arrive";
    const SAppMessage th = ReadAppMessage(*transfer);
    EXPECT_EQ(th.type, kDataTransferType);
    const size_t handleAt = (th.contentAt + 8 + 3) / 4 * 4 - 8; // aligned to 4 in the whole message
    CReader tr = transfer->Read(handleAt);
    const uint32_t arrived = tr.U32();
    EXPECT_TRUE(tr.ok());
    EXPECT_EQ(tr.Left(), 0u);
    ASSERT_NE(arrived, 0u);
    // Held for the program before the notification is acknowledged.
    EXPECT_EQ(receiver->AddReference(arrived), kOK);
    EXPECT_EQ(receiver->Acknowledge(), kOK);
    receiver->SetAutoAcknowledge(true);
    const auto read = receiver->Call(arrived, 0xA005, CPayload().U16(1000).U16(100));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Result(), kOK);
    EXPECT_EQ(read->payload, CPayload().U16(24).U16(0).Raw(data).Get());
    // At the end of the data nothing is left to read.
    const auto end = receiver->Call(arrived, 0xA005, CPayload().U16(1024).U16(100));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->payload, CPayload().U16(0).U16(0).Get());
    EXPECT_EQ(receiver->ReleaseReference(arrived), kOK);
    EXPECT_EQ(sender->ReleaseReference(message), kOK);

    EXPECT_EQ(sender->BadFrames(), 0u);
    EXPECT_EQ(receiver->BadFrames(), 0u);
}

} // namespace
} // namespace ZLinkE2E
