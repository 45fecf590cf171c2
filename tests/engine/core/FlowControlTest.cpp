// Flow control: acknowledgements on the wire, send windows, pause and ageing.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/messages/AppMessage.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/EngineTickDriver.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/FrameBytes.h"

namespace {

// The two remote senders sort as {2,5,...} before {2,6,...}, and that order fixes the order of
// their acknowledgements. kReceiver is the local endpoint whose received bytes get acknowledged.
const ZVNS::DeviceID kSender(2, 5, 0x77, 0);
const ZVNS::DeviceID kOtherSender(2, 6, 0x10, 0);
const ZVNS::Endpoint kReceiver(ZVNS::DeviceID(1, 1, 0x123, 0), 3);

// Holds what DecodeAck reads back from an acknowledgement: its source and single destination from
// the frame's addressing, and the count and limit from its payload.
struct Ack {
    ZVNS::Endpoint source;
    ZVNS::Endpoint destination;
    uint16_t count = 0;
    uint32_t limit = 0;
};

// Decodes a frame the core sent as a flow-control acknowledgement.
::testing::AssertionResult DecodeAck(const std::vector<uint8_t>& bytes, Ack& ack)
{
    ZVG::CPacket frame;
    // A frame counts as an acknowledgement only if it parses, carries the acknowledgement flags
    // with exactly one destination, starts with a generic APP record of the acknowledgement kind,
    // and has a payload that reads as a flow acknowledgement. Each failure returns a reason for
    // the test output.
    if (!ZVTest::ParsesAsFrame(frame, bytes, bytes.size()))
        return ::testing::AssertionFailure() << "does not parse";
    if (frame.GetFlags() != CFlowControl::kAcknowledgementFlags || frame.GetDestinations().GetCount() != 1)
        return ::testing::AssertionFailure() << "not an acknowledgement frame";
    auto* message = static_cast<ZVG::CZVMessage_APP_Generic*>(frame.GetFirstMessage());
    if (!message || message->code != (ZVG::kCodeAPP_Generic | CFlowControl::kAcknowledgementAppKind))
        return ::testing::AssertionFailure() << "no acknowledgement record";
    if (!CAppInternalControlMessage::ReadFlowAcknowledge(message->GetPayload(), message->GetPayloadLength(), ack.count, ack.limit))
        return ::testing::AssertionFailure() << "payload is not an acknowledgement";
    ack.source = frame.GetSource();
    ack.destination = frame.GetDestinations().GetAt(0);
    return ::testing::AssertionSuccess();
}

// A message as the senders hand it to the flow control.
struct FakeAppMessage {
    // Serialise reports size as the bytes written and returns serialises; serialiseCalls shows
    // whether the flow control asked for serialisation at all.
    bool serialises = true;
    bool flowControlled = true;
    uint16_t size = 0;
    int serialiseCalls = 0;
    bool Serialise(ZVG::CPacket&, uint16_t& out)
    {
        ++serialiseCalls;
        out = size;
        return serialises;
    }
    bool IsFlowControlled() const { return flowControlled; }
};

class FlowControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link is attached here, so acknowledgements the flow control sends show up in
        // link.TakeSent. flow points into the core and is valid until TearDown destroys it.
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        core->SetMessageLink(&link);
        flow = &core->GetFlowControl();
    }
    void TearDown() override { core->Destroy(); }

    std::vector<Ack> SentAcks()
    {
        std::vector<Ack> acks;
        // TakeSent clears the link's list. A frame that fails to decode fails the test but is
        // still appended, so the size of the result always matches the number of frames sent.
        for (const auto& bytes : link.TakeSent()) {
            Ack ack;
            EXPECT_TRUE(DecodeAck(bytes, ack));
            acks.push_back(ack);
        }
        return acks;
    }

    // A frame to the devices (port 1 each), as an output addresses it.
    static void Address(ZVG::CPacket& frame, const std::vector<ZVNS::DeviceID>& devices,
                        const std::vector<ZVNS::DeviceID>& recording = {})
    {
        // No message record is added: these frames serve only to carry destinations to
        // AccountSentBytes and AccountSend.
        frame.SetUp(0x3704);
        ASSERT_EQ(frame.ReserveDestinations(uint32_t(devices.size())), ZVG::kPacketOK);
        for (const auto& d : devices)
            ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(d, 1)), ZVG::kPacketOK);
        ASSERT_EQ(frame.ReserveRecordingDestinations(uint32_t(recording.size())), ZVG::kPacketOK);
        for (const auto& d : recording)
            ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(d, 1)), ZVG::kPacketOK);
    }

    uint8_t AccountBytes(const std::vector<ZVNS::DeviceID>& devices, uint16_t size)
    {
        ZVG::CPacket frame;
        Address(frame, devices);
        // Accounts size bytes against every listed device and returns the flow control's verdict
        // as one of the kAccount codes.
        return flow->AccountSentBytes(frame, size);
    }

    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    CVESKCore* core = nullptr;
    CFlowControl* flow = nullptr;
};

} // namespace

TEST_F(FlowControlTest, AcknowledgementFrameIsByteExact)
{
    flow->SetWindow(500);
    // With a 500-byte window, 100 received bytes become due for acknowledgement, and the worker's
    // pass sends them.
    flow->AccountReceivedBytes(kSender, kReceiver, 100);
    ZTest::EngineTickDriver(*core, clock).EventPass();

    const std::vector<uint8_t> expected = {
        0x00, 0x01, 0xC4, 0x37,                         // header word, flags 0x37C4
        0x00, 0x00, 0x00, 0x00,                         // tag 0
        0x01, 0x00, 0x01, 0x00, 0x23, 0x01, 0x00, 0x00, // source {1, 1, 0x123,
        0x00, 0x00, 0x03, 0x00,                         //   0} port 3
        0x00, 0x00,                                     // no recording destinations
        0x01, 0x00,                                     // one destination
        0x02, 0x00, 0x05, 0x00, 0x77, 0x00, 0x00, 0x00, // {2, 5, 0x77,
        0x00, 0x00, 0x00, 0x00,                         //   0} port 0
        0x01, 0x00, 0x00, 0x00,                         // one message
        0x08, 0x37, 0x00, 0x10, 0x10, 0x00,             // APP kind 8, 16 bytes
        0x08, 0x00,                                     // payload of 8
        0x44, 0x00, 0x64, 0x00,                         // code 68, count 100
        0xF4, 0x01, 0x00, 0x00,                         // limit 500
    };
    // TakeSent also empties the link, so the count checked after the second pass covers only that
    // pass.
    const auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expected);

    // Acknowledged: the next pass has nothing to say.
    ZTest::EngineTickDriver(*core, clock).EventPass();
    EXPECT_EQ(link.GetSentCount(), 0u);
}

TEST_F(FlowControlTest, FlowControlOffCountsNothing)
{
    // No window has been set, so flow control is off: the received bytes are not recorded, and
    // sending acknowledgements succeeds with nothing to send.
    flow->AccountReceivedBytes(kSender, kReceiver, 100);
    EXPECT_EQ(flow->GetIncomingCount(), 0u);
    EXPECT_TRUE(flow->SendAcknowledgements());
    EXPECT_EQ(link.GetSentCount(), 0u);
}

TEST_F(FlowControlTest, NewWindowIsAcknowledgedToEveryKnownSenderWithTheFullCount)
{
    flow->SetWindow(500);
    flow->AccountReceivedBytes(kOtherSender, kReceiver, 10);
    flow->AccountReceivedBytes(kSender, kReceiver, 20);
    // Both senders are acknowledged once so the flow control knows them, and that list is taken so
    // only the window change's acknowledgements remain.
    ASSERT_TRUE(flow->SendAcknowledgements());
    ASSERT_EQ(SentAcks().size(), 2u);

    // Setting a new window sends at once, without a pass, to every known sender, with count 0xFFFF
    // and the new limit 800.
    flow->SetWindow(800);
    const std::vector<Ack> acks = SentAcks();
    ASSERT_EQ(acks.size(), 2u);
    // In key order: sender {2,5,...} before {2,6,...}.
    EXPECT_EQ(acks[0].destination, ZVNS::Endpoint(kSender, 0));
    EXPECT_EQ(acks[1].destination, ZVNS::Endpoint(kOtherSender, 0));
    for (const Ack& ack : acks) {
        EXPECT_EQ(ack.source, kReceiver);
        EXPECT_EQ(ack.count, 0xFFFF);
        EXPECT_EQ(ack.limit, 800u);
    }
}

TEST_F(FlowControlTest, HoldGrantsOneByteUntilReleased)
{
    // While held, received bytes are counted even with flow control off. 70000 does not fit a
    // 16-bit count, so the count saturates at 0xFFFF and the limit granted is kHeldLimit.
    flow->Hold();
    flow->AccountReceivedBytes(kSender, kReceiver, 70000); // counted while held, even without a window
    ASSERT_TRUE(flow->SendAcknowledgements());
    std::vector<Ack> acks = SentAcks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].count, 0xFFFF) << "a count past 16 bits is acknowledged as the most it can say";
    EXPECT_EQ(acks[0].limit, CFlowControl::kHeldLimit);

    // Holds nest: after a second Hold, one ReleaseHold still leaves the flow control held and
    // sends nothing.
    flow->Hold();
    flow->ReleaseHold();
    EXPECT_EQ(link.GetSentCount(), 0u) << "still held once";
    // The event is cleared so the last release can be shown to wake the worker.
    core->GetEvent().Reset();
    // The last release acknowledges at once with count 0 and limit 0, since no window was set, and
    // it signals the event.
    flow->ReleaseHold();
    acks = SentAcks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].count, 0);
    EXPECT_EQ(acks[0].limit, 0u); // the window: flow control is off
    EXPECT_TRUE(core->GetEvent().Wait(0));

    flow->ReleaseHold(); // not held: nothing
    EXPECT_EQ(flow->GetHoldCount(), 0u);
    EXPECT_EQ(link.GetSentCount(), 0u);
}

TEST_F(FlowControlTest, RefusedAcknowledgementStaysPending)
{
    flow->SetWindow(500);
    flow->AccountReceivedBytes(kSender, kReceiver, 10);
    flow->AccountReceivedBytes(kOtherSender, kReceiver, 20);
    // The link refuses, so SendAcknowledgements reports false. Both counts stay pending, and the
    // next pass sends them intact: 10 to kSender, then 20 to kOtherSender, in key order.
    link.RefuseSend(true);
    EXPECT_FALSE(flow->SendAcknowledgements());
    link.RefuseSend(false);
    ZTest::EngineTickDriver(*core, clock).EventPass();
    const std::vector<Ack> acks = SentAcks();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].count, 10);
    EXPECT_EQ(acks[1].count, 20);
}

TEST_F(FlowControlTest, MarkForSenderAcknowledgesOnlyTheDeviceItself)
{
    flow->SetWindow(500);
    const ZVNS::DeviceID device(1, 1, 0x200, 0);
    // Two ports of one device and a third device all receive bytes, so three acknowledgements go
    // out first and are taken.
    flow->AccountReceivedBytes(kSender, ZVNS::Endpoint(device, 0), 1);
    flow->AccountReceivedBytes(kSender, ZVNS::Endpoint(device, 3), 1);
    flow->AccountReceivedBytes(kOtherSender, ZVNS::Endpoint(ZVNS::DeviceID(1, 1, 0x300, 0), 0), 1);
    ASSERT_TRUE(flow->SendAcknowledgements());
    ASSERT_EQ(SentAcks().size(), 3u);

    // Only the device's port-0 endpoint is acknowledged again, with count 0 since nothing new
    // arrived; port 3 and the other device get nothing.
    flow->MarkForSender(device);
    const std::vector<Ack> acks = SentAcks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].source, ZVNS::Endpoint(device, 0));
    EXPECT_EQ(acks[0].destination, ZVNS::Endpoint(kSender, 0));
    EXPECT_EQ(acks[0].count, 0);
}

TEST_F(FlowControlTest, ResendAllWithTagAcknowledgesEverySenderAgain)
{
    flow->SetWindow(500);
    flow->AccountReceivedBytes(kSender, kReceiver, 10);
    flow->AccountReceivedBytes(kOtherSender, kReceiver, 20);
    ASSERT_TRUE(flow->SendAcknowledgements());
    ASSERT_EQ(SentAcks().size(), 2u);

    // The tag is stored, and every known sender is acknowledged again with count 0 and the current
    // 500-byte window, each to its own destination.
    flow->ResendAllWithTag(0xA1B2C3D4);
    EXPECT_EQ(flow->GetResendTag(), 0xA1B2C3D4u);
    const std::vector<Ack> acks = SentAcks();
    ASSERT_EQ(acks.size(), 2u);
    for (const Ack& ack : acks) {
        EXPECT_EQ(ack.count, 0);
        EXPECT_EQ(ack.limit, 500u);
    }
    EXPECT_NE(acks[0].destination, acks[1].destination);
}

TEST_F(FlowControlTest, SendWindowFollowsTheAcknowledgements)
{
    // Before any acknowledgement there is no limit.
    EXPECT_EQ(AccountBytes({kSender}, 1000), CFlowControl::kAccountAccepted);
    EXPECT_FALSE(flow->IsBlocked(kSender));
    EXPECT_EQ(flow->FindOutgoing(kSender)->used, 0);

    // An acknowledgement from a device never sent to creates nothing.
    const uint32_t entries = flow->GetOutgoingCount();
    flow->OnAcknowledgement(ZVNS::DeviceID(9, 9, 9, 0), 0, 100);
    EXPECT_EQ(flow->GetOutgoingCount(), entries);

    // With limit 100, the first 60 bytes fit. The next 60 bring used to 120, past 100, so that
    // call reports over window, and the device becomes blocked with a non-zero blockedSince.
    flow->OnAcknowledgement(kSender, 0, 100);
    EXPECT_EQ(AccountBytes({kSender}, 60), CFlowControl::kAccountAccepted);
    EXPECT_EQ(AccountBytes({kSender}, 60), CFlowControl::kAccountOverWindow);
    EXPECT_TRUE(flow->IsBlocked(kSender));
    EXPECT_NE(flow->FindOutgoing(kSender)->blockedSince, 0u);
    // Sub-devices share the window of their device.
    EXPECT_TRUE(flow->IsBlocked(ZVNS::DeviceID(kSender.major, kSender.minor, kSender.serial, 2)));

    // The receiver caught up: held messages may go.
    core->TakeFlushRequest();
    flow->OnAcknowledgement(kSender, 0, 100);
    EXPECT_FALSE(flow->IsBlocked(kSender));
    EXPECT_EQ(flow->FindOutgoing(kSender)->blockedSince, 0u);
    // Unblocking clears blockedSince and asks the core to flush held messages.
    EXPECT_TRUE(core->TakeFlushRequest());

    // Recording destinations are accounted as well.
    ASSERT_FALSE(flow->IsBlocked(kOtherSender));
    // kOtherSender gets a 10-byte limit. 50 bytes to a frame that lists it only as a recording
    // destination exceed that limit, so it alone is blocked while kSender stays open.
    flow->OnAcknowledgement(kOtherSender, 0, 10);
    ZVG::CPacket frame;
    Address(frame, {kSender}, {kOtherSender});
    EXPECT_EQ(flow->AccountSentBytes(frame, 50), CFlowControl::kAccountOverWindow);
    EXPECT_TRUE(flow->IsBlocked(kOtherSender));
    EXPECT_FALSE(flow->IsBlocked(kSender));
}

TEST_F(FlowControlTest, LimitZeroMeansNoLimit)
{
    ASSERT_FALSE(flow->IsBlocked(kSender)); // creates the entry
    // A receiver with flow control off acknowledges what it got with limit 0.
    flow->OnAcknowledgement(kSender, 500, 0);
    EXPECT_FALSE(flow->IsBlocked(kSender));
    // With limit 0, even 500 bytes at once are accepted.
    EXPECT_EQ(AccountBytes({kSender}, 500), CFlowControl::kAccountAccepted);
}

TEST_F(FlowControlTest, AgeingReopensAWindowBlockedForMoreThan500Ms)
{
    ZTest::EngineTickDriver driver(*core, clock);
    driver.Tick();
    ASSERT_FALSE(flow->IsBlocked(kSender));
    // After a first tick, an acknowledgement of 200 with limit 100 leaves the device blocked, as
    // the next assert checks.
    flow->OnAcknowledgement(kSender, 200, 100);
    ASSERT_TRUE(flow->IsBlocked(kSender));

    // Advancing exactly kBlockedTimeoutMs is not enough, because ageing needs a block longer than
    // that.
    driver.Advance(CFlowControl::kBlockedTimeoutMs);
    EXPECT_TRUE(flow->IsBlocked(kSender)) << "500 ms is not more than 500";
    core->TakeFlushRequest();
    // The ageing pass runs every 230 ms, on the worker's ticks.
    driver.Advance(CFlowControl::kAgeingPeriodMs + CVESKCore::kMaxTickDelayMs);
    EXPECT_FALSE(flow->IsBlocked(kSender));
    // Ageing reopens the window by setting the limit to 0, which means no limit, and it asks the
    // core for a flush.
    EXPECT_EQ(flow->FindOutgoing(kSender)->limit, 0u);
    EXPECT_TRUE(core->TakeFlushRequest());
}

TEST_F(FlowControlTest, AgeingBoundaries)
{
    const uint32_t t = ZVG::GetMilliseconds32();
    ASSERT_FALSE(flow->IsBlocked(kSender));
    flow->OnAcknowledgement(kSender, 200, 100); // blocked from t
    // Age is called directly with explicit times. At t+500 the pass runs, but the block has lasted
    // exactly 500 ms, not more. At t+501 the pass is skipped, only 1 ms after the last one. At
    // t+730 it runs again, the block has lasted over 500 ms, and the window opens.
    flow->Age(t);
    flow->Age(t + CFlowControl::kBlockedTimeoutMs);
    EXPECT_TRUE(flow->IsBlocked(kSender)) << "blocked for exactly 500 ms";
    flow->Age(t + CFlowControl::kBlockedTimeoutMs + 1);
    EXPECT_TRUE(flow->IsBlocked(kSender)) << "the pass runs at most every 230 ms";
    flow->Age(t + CFlowControl::kBlockedTimeoutMs + CFlowControl::kAgeingPeriodMs);
    EXPECT_FALSE(flow->IsBlocked(kSender));
}

TEST_F(FlowControlTest, NetworkManagerPauseHoldsUntilResumedOrReconnected)
{
    core->TakeFlushRequest();
    // Pausing asks for a flush and blocks every device; AccountSend then reports paused without
    // serialising the message.
    flow->SetPaused(true);
    EXPECT_TRUE(core->TakeFlushRequest());
    EXPECT_TRUE(flow->IsBlocked(kSender));
    FakeAppMessage message;
    ZVG::CPacket frame;
    EXPECT_EQ(flow->AccountSend(&message, frame), CFlowControl::kAccountPaused);
    EXPECT_EQ(message.serialiseCalls, 0);

    // Opening the windows leaves the manager's pause alone: it says so only once.
    flow->ResetOutgoing(ZVNS::DeviceID());
    EXPECT_TRUE(flow->IsPaused());
    flow->SetPaused(true);
    EXPECT_FALSE(core->TakeFlushRequest()) << "no change, no flush";

    flow->SetPaused(false);
    EXPECT_TRUE(core->TakeFlushRequest());
    EXPECT_FALSE(flow->IsBlocked(kSender));

    // A new connection clears the pause.
    flow->SetPaused(true);
    flow->OnConnected();
    EXPECT_FALSE(flow->IsPaused());
}

TEST_F(FlowControlTest, ResetOutgoingOpensOneDeviceOrAll)
{
    // IsBlocked creates the entries, and each acknowledgement of 200 with limit 100 then blocks
    // its device.
    flow->IsBlocked(kSender);
    flow->IsBlocked(kOtherSender);
    flow->OnAcknowledgement(kSender, 200, 100);
    flow->OnAcknowledgement(kOtherSender, 200, 100);

    // A sub-device ID opens the window of its whole device, and the null ID opens every device.
    flow->ResetOutgoing(ZVNS::DeviceID(kSender.major, kSender.minor, kSender.serial, 4));
    EXPECT_FALSE(flow->IsBlocked(kSender));
    EXPECT_TRUE(flow->IsBlocked(kOtherSender));
    flow->ResetOutgoing(ZVNS::DeviceID());
    EXPECT_FALSE(flow->IsBlocked(kOtherSender));
}

TEST_F(FlowControlTest, AccountSendSerialisesThenAccountsOnlyFlowControlledMessages)
{
    flow->IsBlocked(kSender);
    // Each row sends an 80-byte message against kSender's 100-byte limit. A message that fails to
    // serialise is refused and not counted. One that is not flow-controlled is accepted without
    // counting. A flow-controlled one adds 80 to used. The next brings used to 160, over the
    // limit, and its bytes are still counted.
    flow->OnAcknowledgement(kSender, 0, 100);
    const struct {
        const char* what;
        bool serialises;
        bool flowControlled;
        uint8_t result;
        uint16_t used;
    } cases[] = {
        {"does not serialise", false, true, CFlowControl::kAccountNotSerialised, 0},
        {"not flow-controlled", true, false, CFlowControl::kAccountAccepted, 0},
        {"flow-controlled", true, true, CFlowControl::kAccountAccepted, 80},
        {"flow-controlled again", true, true, CFlowControl::kAccountOverWindow, 160},
    };
    for (const auto& c : cases) {
        FakeAppMessage message;
        message.serialises = c.serialises;
        message.flowControlled = c.flowControlled;
        message.size = 80;
        ZVG::CPacket frame;
        Address(frame, {kSender});
        EXPECT_EQ(flow->AccountSend(&message, frame), c.result) << c.what;
        EXPECT_EQ(flow->FindOutgoing(kSender)->used, c.used) << c.what;
    }
    ZVG::CPacket frame;
    // A null message is accepted without any accounting.
    EXPECT_EQ(flow->AccountSend(static_cast<FakeAppMessage*>(nullptr), frame), CFlowControl::kAccountAccepted);
}

TEST(FlowControlAcknowledgement, ReadRefusesWhatIsNotOne)
{
    // A good payload: code 68 in two little-endian bytes, then a little-endian 16-bit count and a
    // little-endian 32-bit limit.
    const uint8_t good[] = {68, 0, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    uint16_t count = 0;
    uint32_t limit = 0;
    ASSERT_TRUE(CAppInternalControlMessage::ReadFlowAcknowledge(good, sizeof good, count, limit));
    EXPECT_EQ(count, 0x1234);
    EXPECT_EQ(limit, 0x12345678u);
    // Every shorter length, down to zero bytes, must be refused.
    for (uint32_t n = 0; n < sizeof good; ++n)
        EXPECT_FALSE(CAppInternalControlMessage::ReadFlowAcknowledge(good, n, count, limit)) << n << " bytes";
    // A payload with another code, here 70, is refused even at full length.
    const uint8_t otherCode[] = {70, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(CAppInternalControlMessage::ReadFlowAcknowledge(otherCode, sizeof otherCode, count, limit));
}
