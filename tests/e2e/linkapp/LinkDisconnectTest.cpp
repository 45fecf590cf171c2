// A program that goes away in the middle of its calls - by closing its side of the link, by
// dropping the connection with half a call sent, or by falling silent under keep-alive
// supervision - leaves the real ZVVNM with nothing of it: its device leaves the network, a new
// open on the same connection finds none of its old handles and no late result, and the service
// still ends cleanly (the sanitizer build's leak check and use-after-free checks run at its end).
#include "LinkServiceFixture.h"

namespace ZLinkE2E {
namespace {

enum class ELeave { kCloseFrame, kDropMidCall, kKeepAliveSilence };

const SDeviceID kClass = {1, 2, 3, 4};

class LinkDisconnectTest : public LinkServiceTest, public ::testing::WithParamInterface<ELeave> {
protected:
    // One handle of every kind the program held, with a call its group answers while it exists.
    struct SHeld {
        const char* what;
        uint32_t handle;
        uint16_t id;
        Bytes payload;
    };

    // Every call family leaves something in the service: a device with an input, an output with
    // its controller, a pipe and parameters on server-side lists, subscriptions, a data-transfer
    // object, a remote proxy with an extra reference and its search cursor.
    void HoldSomethingOfEveryFamily(CLinkClient& app, uint32_t observerSerial)
    {
        CLinkClient::SNewDevice d;
        d.identity = Serial(0x30);
        d.name = "Leaving";
        const auto [device, r] = app.CreateLocalDevice(d);
        ASSERT_EQ(r, kOK);
        ASSERT_NE(device, 0u);
        const SHandleIndex in = app.CreateInput(device, 0, 1, kClass, "In");
        ASSERT_NE(in.handle, 0u);
        const uint16_t settings[4] = {1, 2, 3, 4};
        const auto out = app.CreateOutputWithController(device, 0, 2, 3, kClass, settings, "Out");
        ASSERT_EQ(out.result, kOK);
        ASSERT_NE(out.output, 0u);
        ASSERT_NE(out.controller, 0u);
        const SHandleIndex pipe = app.CreatePipe(device, 4, 0);
        ASSERT_NE(pipe.handle, 0u);
        const auto [index, r1] = app.CreateIndexList(2);
        ASSERT_EQ(app.AppendIndexItems(index, {"low", "high"}), kOK);
        const auto [selector, r2] = app.CreateSelectorList(2);
        ASSERT_EQ(app.AppendSelectorItems(selector, {{1, "on"}, {0, "off"}}), kOK);
        const auto [value, r3] = app.CreateValueParameter(in.handle, index, 5, 1, "Level");
        ASSERT_EQ(r3, kOK);
        ASSERT_NE(value, 0u);
        const auto [choice, r4] = app.CreateSelectorParameter(in.handle, 0, selector, 6, 2, "Mode");
        ASSERT_EQ(r4, kOK);
        ASSERT_NE(choice, 0u);
        EXPECT_EQ(app.SubscribeDevice(in.handle, 0x8C00, 0x3F1), kOK);
        EXPECT_EQ(app.SubscribeDevice(out.output, 0x8D00, 0x1FF), kOK);
        EXPECT_EQ(app.SubscribeDevice(device, 0x8810, 1), kOK);
        EXPECT_EQ(app.SubscribeCore(0x1F), kOK);
        const auto [message, r5] = app.CreateDataTransferMessage(1);
        ASSERT_NE(message, 0u);
        EXPECT_EQ(app.CallResult(message, 0xA003, CPayload().U16(0).U16(3).Raw({1, 2, 3})), kOK);
        EXPECT_EQ(app.RedeclareLocalDevices(), kOK);

        const auto found = FindUntilFound(app, 0x99, observerSerial, observerSerial);
        ASSERT_TRUE(found);
        CReader f = found->Read(4);
        const uint32_t remote = f.U32();
        const uint32_t cursor = f.U32();
        EXPECT_EQ(app.AddReference(remote), kOK);

        held = {
            {"device", device, 0x8820, {}},
            {"input", in.handle, 0x8C10, {}},
            {"output", out.output, 0x8D08, {}},
            {"controller", out.controller, 0x9201, {}},
            {"pipe", pipe.handle, 0x8E10, {}},
            {"value parameter", value, 0x9103, CPayload().U16(0).U16(0)},
            {"selector parameter", choice, 0x9103, CPayload().U16(0).U16(0)},
            {"index list", 0, 0x86C2, CPayload().U32(index)},
            {"selector list", 0, 0x86CA, CPayload().U32(selector)},
            {"data-transfer object", message, 0xA004, {}},
            {"remote device", remote, 0x8402, {}},
            {"search cursor", cursor, 0x8402, {}},
        };
        for (const SHeld& h : held) {
            SCOPED_TRACE(h.what);
            EXPECT_NE(app.CallResult(h.handle, h.id, h.payload), kNoSuchObject);
        }
        remoteProxy = remote;
    }

    std::vector<SHeld> held;
    uint32_t remoteProxy = 0;
};

TEST_P(LinkDisconnectTest, NothingOfALeavingProgramStaysBehind)
{
    // The observer has a device of its own (for the leaving program to find) and hears of
    // devices appearing and disappearing.
    auto observer = Connect();
    ASSERT_TRUE(WaitForSession(*observer));
    ASSERT_EQ(observer->SubscribeCore(0x1F), kOK);
    CLinkClient::SNewDevice own;
    own.identity = Serial(0x31);
    own.name = "Observer";
    const auto [ownDevice, created] = observer->CreateLocalDevice(own);
    ASSERT_NE(ownDevice, 0u);
    ASSERT_EQ(observer->RedeclareLocalDevices(), kOK);

    const ELeave leave = GetParam();
    auto app = Connect(leave == ELeave::kKeepAliveSilence ? kOpenKeepAlive : 0);
    ASSERT_TRUE(WaitForSession(*app));
    HoldSomethingOfEveryFamily(*app, Serial(0x31));
    if (HasFatalFailure())
        return;
    // The observer sees the leaving program's device come.
    ASSERT_TRUE(observer->WaitMessage(
        [&](const SMessage& m) { return m.id == 0x4601 && m.Read().Device().serial == Serial(0x30); }, 15000));

    // The last write: a query whose result is still to come, then the way of leaving.
    Bytes last = Frame(kFrameDataFromApp, MessageBytes(remoteProxy, 0x8710, CPayload().U32(0x5151).U16(5)));
    switch (leave) {
    case ELeave::kCloseFrame: {
        const Bytes close = Frame(kFrameCloseFromApp, {});
        last.insert(last.end(), close.begin(), close.end());
        ASSERT_TRUE(app->SendRaw(last));
        break;
    }
    case ELeave::kDropMidCall: {
        const Bytes half = Frame(kFrameDataFromApp, MessageBytes(0, 0x8621, CLinkClient::NewDevicePayload(own)));
        last.insert(last.end(), half.begin(), half.begin() + long(half.size() / 2));
        ASSERT_TRUE(app->SendRaw(last));
        app->Disconnect();
        break;
    }
    case ELeave::kKeepAliveSilence:
        ASSERT_TRUE(app->SendRaw(last));
        // Nothing is read (so nothing is answered) while the observer waits for the supervision
        // to end the link.
        app->SetAnswerKeepAlive(false);
        break;
    }

    // The device leaves the network.
    EXPECT_TRUE(observer->WaitMessage(
        [&](const SMessage& m) { return m.id == 0x4602 && m.Read().Device().serial == Serial(0x30); }, 15000))
        << "the leaving program's device did not disappear";

    if (leave != ELeave::kDropMidCall) {
        // The same connection opens again: a clean link, none of the old handles, no late result.
        if (leave == ELeave::kKeepAliveSilence) {
            // The server closed the link without a word: a call finds it closed. What is read on
            // the way belongs to the closed link and stays unanswered (no keep-alive answer, no
            // acknowledgement): the server refuses each with a reset that drops the bytes behind
            // it, the open among them.
            app->SetAutoAcknowledge(false);
            ASSERT_TRUE(app->Send(0, 0x8632));
            ASSERT_TRUE(app->NextFrame(5000, [](const SFrame& f) { return f.type == kFrameClose; }));
            app->SetAutoAcknowledge(true);
        }
        app->SetAnswerKeepAlive(true);
        ASSERT_EQ(app->Open(), 0);
        for (const SHeld& h : held) {
            SCOPED_TRACE(h.what);
            EXPECT_EQ(app->CallResult(h.handle, h.id, h.payload), kNoSuchObject);
        }
        EXPECT_FALSE(app->AwaitAnyResult(0x5151, 1000)) << "a result outlived the link";
        // Nothing the old link subscribed to is forwarded any more.
        EXPECT_EQ(observer->DeleteLocalDevice(ownDevice), kOK);
        const auto late = app->WaitMessage([](const SMessage& m) { return !m.IsReply(); }, 1000);
        EXPECT_FALSE(late) << "message " << std::hex << late->id << " on handle " << late->handle;
    }
    // The observer's link is untouched.
    EXPECT_EQ(observer->SetName("Still here"), kOK);
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkDisconnectTest,
                         ::testing::Values(ELeave::kCloseFrame, ELeave::kDropMidCall, ELeave::kKeepAliveSilence),
                         [](const ::testing::TestParamInfo<ELeave>& info) {
                             switch (info.param) {
                             case ELeave::kCloseFrame:
                                 return std::string("CloseFrame");
                             case ELeave::kDropMidCall:
                                 return std::string("DropMidCall");
                             default:
                                 return std::string("KeepAliveSilence");
                             }
                         });

} // namespace
} // namespace ZLinkE2E
