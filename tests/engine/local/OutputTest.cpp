// Outputs of a local device on one core with a fake message link and a fake clock: destination
// lists and their notifications, connect and disconnect, the pending frame, long messages, flow
// control, the sweep, the spaced announce and the setup records. Reachability of the destination
// devices is set on the device's destination table directly.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocalDeviceTestSupport.h"
#include "PortTestSupport.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/core/EngineStatistics.h"
#include "engine/core/FlowControl.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"

namespace {

// Each test here starts with the core lock held, one device and its first output, and a log of
// that output's handler calls. Helpers send event, text or data messages and parse what the fake
// link carried, dropping the destination table's own frames. Tests then drive reachability, flow
// control, sweeps and clock steps, and compare the frames, result codes and handler reports that
// follow. Two fixtures built on two engines check what an input on the other engine receives, and
// how a serial change of a destination device is carried into the list. The setup record tests
// build the expected bytes field by field with the Record helper.
const ZVNS::DeviceID kPeerA(1, 7, 0x1000, 0);
const ZVNS::DeviceID kPeerB(1, 8, 0x2000, 0);
const ZVNS::DeviceID kPeerC(1, 9, 0x3000, 0);
// Port used by At when none is given.
constexpr uint16_t kInputPort = 3;

// Endpoints compare by device and port, so At(kPeerC) and At(kPeerC, 5) are two separate
// destinations of one device.
ZVNS::Endpoint At(const ZVNS::DeviceID& device, uint16_t port = kInputPort) { return ZVNS::Endpoint(device, port); }

// Every handler call as "code endpoint".
class OutputLog : public COutputRoutingHandler {
public:
    // Every readiness report is kept in order, so tests can compare whole sequences such as
    // {false, true}.
    void OnActiveChanged(Output*, bool ready) override { active.push_back(ready); }
    void OnTransferAcknowledged(Output*) override { ++acknowledged; }
    // Changes are stored in call order, so one vector equality checks both the codes and their
    // sequence.
    void OnDestinationChanged(Output*, const ZVNS::Endpoint& endpoint, uint32_t code) override
    {
        changes.push_back({code, endpoint});
    }

    // The equality operator is what lets EXPECT_EQ compare whole vectors of changes.
    struct Change {
        uint32_t code;
        ZVNS::Endpoint endpoint;
        bool operator==(const Change& o) const { return code == o.code && endpoint == o.endpoint; }
    };
    std::vector<Change> changes;
    std::vector<bool> active;
    int acknowledged = 0;
};

// The pause hook is handed over as a plain function pointer, so its counter sits at namespace
// scope and the test resets it before use.
int pauses = 0;
void CountPause(uint32_t) { ++pauses; }

// Collects device-level event codes, which the flow control test reads once the output has no
// handler of its own.
class DeviceEvents : public ZVNS::IBaseLocalDevice_NotificationHandler {
public:
    void OnDeviceEvent(CLocalDevice*, uint32_t code) override { events.push_back(code); }
    std::vector<uint32_t> events;
};

// A sent frame, parsed, with its APP records and warnings.
struct SentFrame {
    // The packet is held by pointer, so a SentFrame can be moved into a vector by moving only the
    // pointer.
    std::unique_ptr<ZVG::CPacket> frame = std::make_unique<ZVG::CPacket>();
    // Byte count of the frame as it left the link, checked against the maximum packet size.
    size_t size = 0;

    // Copies the destination list in frame order, so tests can compare it with an expected vector.
    std::vector<ZVNS::Endpoint> Destinations() const
    {
        std::vector<ZVNS::Endpoint> list;
        for (uint16_t i = 0; i < frame->GetDestinations().GetCount(); ++i)
            list.push_back(frame->GetDestinations().GetAt(i));
        return list;
    }
    std::vector<ZVNS::Endpoint> RecordingDestinations() const
    {
        std::vector<ZVNS::Endpoint> list;
        for (uint16_t i = 0; i < frame->GetRecordingDestinations().GetCount(); ++i)
            list.push_back(frame->GetRecordingDestinations().GetAt(i));
        return list;
    }
    // Walks the parsed message list and keeps only APP records, so warnings and other message
    // kinds never count in Records().size().
    std::vector<const ZVG::CZVMessage_APP_Generic*> Records() const
    {
        std::vector<const ZVG::CZVMessage_APP_Generic*> list;
        for (ZVG::CZVMessage_Generic* m = frame->GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            if (auto* app = dynamic_cast<const ZVG::CZVMessage_APP_Generic*>(m))
                list.push_back(app);
        return list;
    }
    // The control code of a frame holding one control record (kind 8); -1 otherwise.
    int ControlCode() const
    {
        const auto records = Records();
        // The kind is read from the record code through the kind mask, so the flow-controlled bit
        // and other number bits do not affect the match.
        if (records.size() != 1 || (records[0]->code & BaseAppMessage::kNumberKindMask) != kAppKindControl)
            return -1;
        // The first payload byte is the control code; the connect tests read payload byte 2 as the
        // upstream flag.
        return records[0]->GetPayload()[0];
    }
    const ZVG::CZVMessage_HM_Warning* Warning() const
    {
        // Only the first message is looked at; the result is null when that message is not a
        // warning.
        return dynamic_cast<const ZVG::CZVMessage_HM_Warning*>(frame->GetFirstMessage());
    }
};

class OutputTest : public ZTest::LocalDeviceFixture {
protected:
    // The lock taken here stays held for the whole test and is released in TearDown; the threaded
    // test gives it up only while its threads run.
    void SetUp() override
    {
        LocalDeviceFixture::SetUp();
        core->EnterLock();
        device = Create(0x42, 0x5150);
        ASSERT_NE(device, nullptr);
        device->AddNotificationHandler(&deviceEvents);
        output = NewOutput(0);
        ASSERT_NE(output, nullptr);
        output->AddNotificationHandler(&log);
        // Discards whatever creating the device and output sent, so each test starts with an empty
        // link.
        link.TakeSent();
    }
    void TearDown() override
    {
        // The lock is let go before the base fixture tears down, the reverse of SetUp's order.
        core->LeaveLock();
        LocalDeviceFixture::TearDown();
    }

    // Creates the output on the fixture's device unless another device is given; the flags pick
    // the output's class.
    Output* NewOutput(uint32_t flags, CLocalDevice* on = nullptr)
    {
        return (on ? on : device)->CreateOutput(flags, ZVNS::UTF8String("out"), ZVNS::SectionID());
    }
    CDeviceIDDestinationCollection& Table() { return device->GetPeerDestinations(); }
    // Marks the device reachable straight in the table, with no network exchange; any output
    // listing that device can then send to it.
    void Reach(const ZVNS::DeviceID& id) { Table().MarkReachable(id); }
    // Advancing probing kMaxProbeCycles times takes every device that was probing through its last
    // cycle, which leaves its destinations unreachable.
    void LetProbesRunOut()
    {
        for (int i = 0; i < CDeviceIDDestinationCollection::kMaxProbeCycles; ++i)
            Table().AdvanceProbing();
    }

    // Frames sent since the last call, without the device-information probes of new devices.
    std::vector<SentFrame> TakeFrames()
    {
        std::vector<SentFrame> frames;
        for (const auto& bytes : link.TakeSent()) {
            SentFrame sent;
            sent.size = bytes.size();
            EXPECT_TRUE(ZVTest::ParsesAsFrame(*sent.frame, bytes, bytes.size()));
            EXPECT_TRUE(sent.frame->ParseMessages());
            if (sent.frame->GetFamily() == 0x23)
                continue; // probes and keep-alives of the destination table
            frames.push_back(std::move(sent));
        }
        return frames;
    }

    // Two destinations and a recording one, all reached, and a 1000-byte frame sent first, whose
    // bytes stay behind in the output's buffers.
    void ReachThreeDestinationsAfterALargeFrame()
    {
        ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
        ASSERT_EQ(output->AddDestination(At(kPeerC, 5)), kResultOK);
        ASSERT_EQ(output->AddRecordingDestination(At(kPeerB)), kResultOK);
        for (const ZVNS::DeviceID& peer : {kPeerA, kPeerB, kPeerC})
            Reach(peer);
        // Drops the connect frames of the three adds, so the assertion below sees only the text
        // frame.
        TakeFrames();
        EXPECT_EQ(SendText(output, true, 1000), kResultOK);
        ASSERT_EQ(TakeFrames().size(), 1u);
    }
    // Flushes the pending frame; the frames that left, without the destination table's probes.
    std::vector<std::vector<uint8_t>> FlushSentFrames()
    {
        EXPECT_EQ(output->FlushPending(), kResultOK);
        std::vector<std::vector<uint8_t>> sent;
        for (auto& bytes : link.TakeSent())
            if (bytes.size() > 3 && bytes[3] != 0x23) // not a probe of the destination table
                sent.push_back(std::move(bytes));
        return sent;
    }

    // The message is released right after the call, whatever the result, so the test keeps no
    // reference of its own.
    EEngineResult SendEvent(Output* to, bool immediate, uint16_t pitch = 60)
    {
        AppEventMessage* message = AppEventMessage::Create(core);
        message->words[AppEventMessage::kWordPitch] = pitch;
        const EEngineResult result = to->SendAppMessage(message, immediate);
        message->Release();
        return result;
    }
    // The text length sets the record size: 400 fills frames, the maximum packet size overflows
    // one, and small lengths give odd record sizes.
    EEngineResult SendText(Output* to, bool immediate, size_t length)
    {
        AppTextMessage* message = AppTextMessage::Create(core);
        message->text = ZVNS::UTF8String(std::string(length, 't').c_str());
        const EEngineResult result = to->SendAppMessage(message, immediate);
        message->Release();
        return result;
    }
    // Always sent immediately; the 16-byte buffer has only its first three bytes set.
    EEngineResult SendData(Output* to)
    {
        AppDataTransferMessage* message = AppDataTransferMessage::Create(core);
        const uint8_t bytes[16] = {1, 2, 3};
        // The outcome shows in what the test checks next.
        (void)message->WriteData(0, sizeof(bytes), bytes);
        const EEngineResult result = to->SendAppMessage(message, true);
        message->Release();
        return result;
    }

    CLocalDevice* device = nullptr;
    Output* output = nullptr;
    OutputLog log;
    DeviceEvents deviceEvents;
};

} // namespace

TEST_F(OutputTest, CreationFillsEmptySectionsAndCountsPortIndices)
{
    // Output indices count up in creation order on one device, and the section index follows the
    // same count.
    Output* second = NewOutput(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(output->GetIndex(), 0);
    EXPECT_EQ(second->GetIndex(), 1);
    for (Output* o : {output, second}) {
        EXPECT_EQ(o->GetSection().TypeLow(), 0u);
        EXPECT_EQ(o->GetSection().TypeHigh(), Output::kDefaultTypeHigh);
    }
    EXPECT_EQ(output->GetSection().index, 0);
    EXPECT_EQ(second->GetSection().index, 1);
    // The endpoint's port is the output index, here 0.
    EXPECT_EQ(output->GetEndpoint(), ZVNS::Endpoint(device->GetID(), 0));
    EXPECT_EQ(output->GetState(), Output::kInitialState);
}

TEST_F(OutputTest, ListLimitsNullAndDuplicateEndpointsGiveTheirCodes)
{
    struct Case {
        bool recording;
        uint16_t limit;
    };
    // The plain list takes 32 items and the recording list 4; both run the same sequence of adds.
    for (const Case c : {Case{false, 32}, Case{true, 4}}) {
        SCOPED_TRACE(c.recording ? "recording" : "destinations");
        auto add = [&](const ZVNS::Endpoint& e) {
            return c.recording ? output->AddRecordingDestination(e) : output->AddDestination(e);
        };
        auto count = [&] {
            return c.recording ? output->GetRecordingDestinationCount() : output->GetDestinationCount();
        };
        // A null endpoint is refused before anything is in the list.
        EXPECT_EQ(add(ZVNS::Endpoint()), kResultNullEndpoint);
        for (uint16_t i = 0; i < c.limit; ++i)
            ASSERT_EQ(add(At(ZVNS::DeviceID(1, 20, 0x100u + i))), kResultOK);
        // Discards the connect frames of the adds, so the later check sees only what the refused
        // adds would send.
        TakeFrames();
        // A duplicate, probing or reachable, is refused quietly and never gets a second item.
        EXPECT_EQ(add(At(ZVNS::DeviceID(1, 20, 0x100u))), kResultOK);
        Reach(ZVNS::DeviceID(1, 20, 0x101u));
        EXPECT_EQ(add(At(ZVNS::DeviceID(1, 20, 0x101u))), kResultOK);
        EXPECT_EQ(count(), c.limit);
        // A new endpoint past the limit is refused with its own code, and the count stays at the
        // limit.
        EXPECT_EQ(add(At(kPeerC)), kResultTooManyDestinations);
        EXPECT_EQ(count(), c.limit);
        EXPECT_TRUE(TakeFrames().empty()) << "nothing goes out for refused adds";
        EXPECT_EQ(c.recording ? output->RemoveAllRecordingDestinations() : output->RemoveAllDestinations(),
                  kResultOK);
        EXPECT_EQ(count(), 0);
    }
}

TEST_F(OutputTest, ListChangesRaiseTheirCodesAndSendConnectOrDisconnect)
{
    // Recording list changes are reported with this bit on top of the same base code as plain
    // ones.
    const uint32_t rec = kDestinationChangeRecording;
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddRecordingDestination(At(kPeerB)), kResultOK);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Connect frames carry the control frame flags, not the flags of application frames.
        EXPECT_EQ(frames[i].frame->GetFlags(), Output::kControlFrameFlags);
        EXPECT_EQ(frames[i].ControlCode(), CAppInternalControlMessage::kCodeConnect);
        EXPECT_EQ(frames[i].Records()[0]->GetPayload()[2], 1) << "upstream allowed";
        EXPECT_EQ(frames[i].frame->GetSource(), output->GetEndpoint());
    }
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    EXPECT_EQ(frames[1].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerB)});

    // A null new endpoint is refused before the old one is looked up.
    EXPECT_EQ(output->ReplaceDestination(At(kPeerA), ZVNS::Endpoint()), kResultNullNewEndpoint);
    // The old endpoint must be in the list; an absent kPeerC gives not found even though the new
    // endpoint is valid.
    EXPECT_EQ(output->ReplaceDestination(At(kPeerC), At(kPeerB)), kResultNotFound);
    // A replacement sends a disconnect to the old endpoint first and then a connect to the new
    // one, in the order checked below.
    EXPECT_EQ(output->ReplaceDestination(At(kPeerA), At(kPeerC)), kResultOK);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].ControlCode(), CAppInternalControlMessage::kCodeDisconnect);
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    EXPECT_EQ(frames[1].ControlCode(), CAppInternalControlMessage::kCodeConnect);
    EXPECT_EQ(frames[1].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerC)});

    // Removing what is not there answers 2 but still reports the empty list.
    EXPECT_EQ(output->RemoveRecordingDestination(At(kPeerB)), kResultOK);
    EXPECT_EQ(output->RemoveRecordingDestination(At(kPeerB)), kResultNotFound);
    EXPECT_EQ(output->RemoveDestination(At(kPeerC)), kResultOK);
    EXPECT_EQ(TakeFrames().size(), 2u);

    // Traced from the calls: add A gives 0, add recording B gives rec|0, the replacement gives 1
    // for A and then 0 for C, removing B gives rec|1 and rec|5 once the list is empty, the failed
    // second removal gives rec|5 again with an empty endpoint, and removing C gives 1 and then 5.
    const std::vector<OutputLog::Change> expected = {
        {0, At(kPeerA)},        {rec | 0, At(kPeerB)},  {1, At(kPeerA)},       {0, At(kPeerC)},
        {rec | 1, At(kPeerB)},  {rec | 5, {}},          {rec | 5, {}},         {1, At(kPeerC)},
        {5, {}},
    };
    EXPECT_EQ(log.changes, expected);
    // List changes also set the device's pending destinations flag.
    EXPECT_TRUE(device->GetPendingChanges() & kPendingDestinations);
}

TEST_F(OutputTest, ConnectOfANoUpstreamOutputForbidsUpstreamMessages)
{
    // This output's class forbids upstream traffic, so its connect carries 0 in payload byte 2
    // where a plain output's carries 1.
    Output* closed = NewOutput(Output::kClassNoUpstream);
    ASSERT_EQ(closed->AddDestination(At(kPeerA)), kResultOK);
    const auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ControlCode(), CAppInternalControlMessage::kCodeConnect);
    EXPECT_EQ(frames[0].Records()[0]->GetPayload()[2], 0);
}

TEST_F(OutputTest, SingleDestinationOutputDropsTheItemsInFrontOfTheNewOne)
{
    // The log's handler is added to this output too, so its changes are recorded.
    Output* single = NewOutput(Output::kClassSingleDestination);
    single->AddNotificationHandler(&log);
    // Built without the rule (it would keep only one), so the list holds A, B, C.
    single->SetFlags(0);
    for (const auto& id : {kPeerA, kPeerB, kPeerC})
        ASSERT_EQ(single->AddDestination(At(id)), kResultOK);
    // The rule goes back on only after the list holds A, B and C, so the next add meets a list
    // longer than one.
    single->SetFlags(Output::kClassSingleDestination);
    TakeFrames();
    log.changes.clear();

    // Adding B, already second in the list, drops the item in front of it: the list becomes B, C,
    // only A gets a disconnect, and B gets no second connect.
    EXPECT_EQ(single->AddDestination(At(kPeerB)), kResultOK);
    EXPECT_EQ(single->GetDestinationCount(), 2);
    EXPECT_EQ(single->GetDestination(0).device, kPeerB);
    EXPECT_EQ(single->GetDestination(1).device, kPeerC);
    const auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ControlCode(), CAppInternalControlMessage::kCodeDisconnect);
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    EXPECT_EQ(log.changes, (std::vector<OutputLog::Change>{{1, At(kPeerA)}}));
}

TEST_F(OutputTest, ReachabilityReactionsReportTheirCodes)
{
    // kPeerA is listed twice, once as a plain destination and once as a recording one on port 9;
    // kPeerB is never touched, so it never shows in the log.
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddRecordingDestination(At(kPeerA, 9)), kResultOK);
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    log.changes.clear();
    Reach(kPeerA);
    // Reports code 3 for each item on kPeerA, in both lists.
    Output::ForEachDeviceReachable(device->GetOutputs(), kPeerA, false);
    Table().MarkProbing(kPeerA);
    // Returns true because outputs list kPeerA, and reports code 2 for both of its items; for
    // kPeerC, which no output lists, it returns false.
    EXPECT_TRUE(Output::ForEachDeviceProbing(device->GetOutputs(), kPeerA));
    EXPECT_FALSE(Output::ForEachDeviceProbing(device->GetOutputs(), kPeerC));
    const std::vector<OutputLog::Change> expected = {
        {3, At(kPeerA)}, {0x1003, At(kPeerA, 9)}, {2, At(kPeerA)}, {0x1002, At(kPeerA, 9)}};
    EXPECT_EQ(log.changes, expected);
}

TEST_F(OutputTest, HeldMessagesLeaveInOneFrameWithTheNextImmediateOne)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // With immediate false the event waits in the pending frame.
    EXPECT_EQ(SendEvent(output, false, 60), kResultOK);
    EXPECT_EQ(SendEvent(output, false, 62), kResultOK);
    EXPECT_TRUE(TakeFrames().empty()) << "held messages stay on the computer";
    // The immediate send flushes the pending frame, so the two held events and this one leave
    // together, in sending order.
    EXPECT_EQ(SendEvent(output, true, 64), kResultOK);
    const auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame->GetFlags(), Output::kFrameFlags);
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    const auto records = frames[0].Records();
    ASSERT_EQ(records.size(), 3u);
    const uint16_t pitches[] = {60, 62, 64};
    for (size_t i = 0; i < 3; ++i) {
        // The low byte of each record code is the event kind with the flow-controlled bit set.
        EXPECT_EQ(records[i]->code & 0xFF, kAppKindEvent | BaseAppMessage::kNumberFlowControlled);
        EXPECT_EQ(ZVG::LoadU16(records[i]->GetPayload() + 2 * AppEventMessage::kWordPitch), pitches[i]);
    }
    // The next message starts a new frame.
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    // After a flush the pending frame starts over, so this frame holds one record.
    EXPECT_EQ(TakeFrames()[0].Records().size(), 1u);
}

TEST_F(OutputTest, SendResultsForProbingMissingAndUnreachableDestinations)
{
    // With no destination at all the send is refused.
    EXPECT_EQ(SendEvent(output, true), kResultNoDestination);
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    TakeFrames();
    // Only a probing destination: it gets the message, and the caller hears 13.
    EXPECT_EQ(SendEvent(output, true), kResultProbingOnly);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    // Once the probes run out kPeerA is unreachable; with no reachable or probing destination the
    // send is refused and nothing leaves.
    LetProbesRunOut();
    EXPECT_EQ(SendEvent(output, true), kResultNoDestination);
    EXPECT_TRUE(TakeFrames().empty());

    // Nothing goes while the network is in learning mode.
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    Reach(kPeerB);
    TakeFrames();
    // Learning mode is forced by setting the device manager's expiry 1000 ms past the fake clock
    // and is ended by setting it back to 0.
    core->GetDeviceManager()->m_learningExpiry = ZVG::GetMilliseconds32() + 1000;
    EXPECT_EQ(SendEvent(output, true), kResultLearnPending);
    core->GetDeviceManager()->m_learningExpiry = 0;
    EXPECT_TRUE(TakeFrames().empty());
    // Without controllers a reset leaves the destinations alone.
    output->Reset();
    EXPECT_EQ(output->GetDestinationCount(), 2);
}

// While the network learns, an output holds application messages back (31) unless its option
// byte carries the send-while-learning bit; no other option bit lets them through, and once
// learning ends every output sends again.
TEST_F(OutputTest, OnlyTheSendWhileLearningOptionSendsDuringLearnMode)
{
    Output* plain = output;
    Output* editor = NewOutput(0);
    ASSERT_NE(editor, nullptr);
    // Both outputs list the same reachable destination, so any difference comes only from the
    // option byte.
    for (Output* o : {plain, editor})
        ASSERT_EQ(o->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    // A new output starts with no options.
    EXPECT_EQ(editor->GetOptions(), 0);
    core->SetGlobalLearning(true, At(kPeerB, 0));

    struct Case {
        uint8_t options;
        EEngineResult result;
    };
    // The second case sets every bit but send-while-learning and still waits, so that bit alone
    // decides; 0xFF passes because it includes that bit.
    const Case cases[] = {
        {0x00, kResultLearnPending},
        {uint8_t(~Output::kOptionSendWhileLearning), kResultLearnPending},
        {Output::kOptionSendWhileLearning, kResultOK},
        {0xFF, kResultOK},
    };
    // The pitch goes up in every case, so the frame that leaves shows which case's message it
    // carries.
    uint16_t pitch = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.options));
        editor->SetOptions(c.options);
        EXPECT_EQ(editor->GetOptions(), c.options);
        TakeFrames();
        // The plain output is refused in every case, so only the editor's frame can leave.
        EXPECT_EQ(SendEvent(plain, true), kResultLearnPending);
        EXPECT_EQ(SendEvent(editor, true, ++pitch), c.result);
        const auto frames = TakeFrames();
        if (c.result != kResultOK) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        // Only the marked output's message leaves, to its destination.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
        ASSERT_EQ(frames[0].Records().size(), 1u);
        EXPECT_EQ(ZVG::LoadU16(frames[0].Records()[0]->GetPayload() + 2 * AppEventMessage::kWordPitch), pitch);
    }

    // After learning ends, both outputs send with their options cleared, one frame each.
    core->SetGlobalLearning(false, ZVNS::Endpoint());
    editor->SetOptions(0);
    EXPECT_EQ(SendEvent(plain, true), kResultOK);
    EXPECT_EQ(SendEvent(editor, true), kResultOK);
    EXPECT_EQ(TakeFrames().size(), 2u);
}

TEST_F(OutputTest, FullFramesGoOutAsTheyAreAndAnOversizedMessageIsHeldBack)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    constexpr size_t kText = 400;
    // Four held 400-character texts: the fourth does not fit beside the first three, so those
    // three leave as one frame and the fourth starts a new pending frame.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(SendText(output, false, kText), kResultOK);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u) << "the fourth text did not fit, so the first three went";
    EXPECT_EQ(frames[0].Records().size(), 3u);
    EXPECT_LT(frames[0].size, ZVG::kMaxPacketSize);
    // Flushing sends the fourth text alone.
    EXPECT_EQ(output->FlushPending(), kResultOK);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Records().size(), 1u);

    // Fits in no frame at all.
    EXPECT_EQ(SendText(output, true, ZVG::kMaxPacketSize), kResultHeldBack);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_EQ(SendEvent(output, true), kResultOK) << "the output still works";
}

TEST_F(OutputTest, FlowControlHoldsMessagesBackAndReportsReadiness)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // With the log's handler removed, readiness changes go to the device's handler instead.
    output->RemoveNotificationHandler(&log);
    // The held event stays in the pending frame while the engine is paused, and leaves with the
    // final flush.
    EXPECT_EQ(SendEvent(output, false), kResultOK);
    core->GetFlowControl().SetPaused(true);
    // A paused engine refuses both a flush and an immediate send, and the output drops its ready
    // bit.
    EXPECT_EQ(output->FlushPending(), kResultHeldBack);
    EXPECT_EQ(SendEvent(output, true), kResultHeldBack);
    EXPECT_FALSE(output->GetState() & Output::kStateReady);
    EXPECT_TRUE(TakeFrames().empty());
    // With no handler the device hears of readiness, once per change.
    core->GetFlowControl().SetPaused(false);
    // UpdateReadyState returns the current readiness and reports only changes: two calls while
    // resumed give one ready event, and two while paused give one not-ready event.
    EXPECT_TRUE(output->UpdateReadyState());
    EXPECT_TRUE(output->UpdateReadyState());
    core->GetFlowControl().SetPaused(true);
    EXPECT_FALSE(output->UpdateReadyState());
    EXPECT_FALSE(output->UpdateReadyState());
    EXPECT_EQ(deviceEvents.events, (std::vector<uint32_t>{Output::kDeviceEventReady, Output::kDeviceEventNotReady}));
    core->GetFlowControl().SetPaused(false);
    // After the last resume the message held since the start leaves in one frame.
    EXPECT_EQ(output->FlushPending(), kResultOK);
    EXPECT_EQ(TakeFrames().size(), 1u);
}

// What held messages back is lifted with no send of the output's own in between: the worker's pass
// after the change is what tells the output's handler that it can send again (an application that
// keeps MIDI back until then would otherwise wait for good).
TEST_F(OutputTest, TheWorkersPassAfterAFlowControlChangeTellsTheHandlerWhetherTheOutputCanSend)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    CFlowControl& flow = core->GetFlowControl();
    // Expected reports for a pause followed by a resume.
    const std::vector<bool> notReadyThenReady = {false, true};

    // The network manager pauses the engine and resumes it.
    flow.SetPaused(true);
    // The worker's pass sees the pause and reports not ready once.
    core->OnThreadEvent();
    EXPECT_EQ(log.active, std::vector<bool>{false});
    EXPECT_EQ(SendEvent(output, true), kResultHeldBack);
    flow.SetPaused(false);
    core->OnThreadEvent();
    EXPECT_EQ(log.active, notReadyThenReady);
    EXPECT_EQ(SendEvent(output, true), kResultOK);

    // Paused and resumed again before the worker's pass, after a refused send: ready once more.
    log.active.clear();
    flow.SetPaused(true);
    EXPECT_EQ(SendEvent(output, true), kResultHeldBack);
    flow.SetPaused(false);
    core->OnThreadEvent();
    EXPECT_EQ(log.active, std::vector<bool>{true}) << "the refused send made it not ready";

    // The destination's window runs out and its acknowledgement opens it again.
    log.active.clear();
    // With the acknowledgement's last argument at 1, one send to kPeerA goes and the next is held
    // back.
    flow.OnAcknowledgement(kPeerA, 0, 1);
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    EXPECT_EQ(SendEvent(output, true), kResultHeldBack);
    // The larger acknowledgement opens the window again, and the next worker pass reports ready.
    flow.OnAcknowledgement(kPeerA, 0, 0x10000);
    core->OnThreadEvent();
    EXPECT_EQ(log.active, std::vector<bool>{true});
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    // Three sends got through since the last take, the ones at each resume and one before the
    // window closed; the three refused sends left nothing.
    EXPECT_EQ(TakeFrames().size(), 3u);

    // A pass without a change reports nothing.
    core->OnThreadEvent();
    EXPECT_EQ(log.active, std::vector<bool>{true});
}

TEST_F(OutputTest, LongMessagesWaitForTheAcknowledgementOrTwoSweeps)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // A long message starts the wait at kLongMessageSweeps, and each sweep counts it down.
    EXPECT_EQ(SendData(output), kResultOK);
    EXPECT_EQ(TakeFrames().size(), 1u);
    EXPECT_EQ(output->GetLongMessageWait(), Output::kLongMessageSweeps);
    // While the wait runs, a second long message is refused.
    EXPECT_EQ(SendData(output), kResultHeldBack);
    EXPECT_EQ(SendEvent(output, true), kResultOK) << "only long messages wait";
    output->Sweep();
    // One sweep is not enough; only after the second does the next long message go.
    EXPECT_EQ(SendData(output), kResultHeldBack);
    output->Sweep();
    EXPECT_EQ(SendData(output), kResultOK);
    TakeFrames();
    // The acknowledgement ends the wait at once.
    EXPECT_EQ(SendData(output), kResultHeldBack);
    // The acknowledgement reaches the handler once and ends the wait at once.
    output->NotifyTransferAcknowledged();
    EXPECT_EQ(log.acknowledged, 1);
    EXPECT_EQ(SendData(output), kResultOK);
    TakeFrames();
    // A destination device that leaves the network will not acknowledge: the wait ends, and the
    // next long message goes once the device is back.
    EXPECT_EQ(SendData(output), kResultHeldBack);
    // The device going back to probing zeroes the wait, so no acknowledgement is needed once it is
    // reachable again.
    Table().MarkProbing(kPeerA);
    EXPECT_TRUE(Output::ForEachDeviceProbing(device->GetOutputs(), kPeerA));
    EXPECT_EQ(output->GetLongMessageWait(), 0);
    Reach(kPeerA);
    TakeFrames();
    EXPECT_EQ(SendData(output), kResultOK);
    EXPECT_EQ(TakeFrames().size(), 1u);
    output->NotifyTransferAcknowledged();

    // Two items, one of them not reachable: still more than one destination.
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    output->Sweep();
    output->Sweep();
    EXPECT_EQ(SendData(output), kResultLongToMany);
}

TEST_F(OutputTest, SweepRemovesAnUnreachableDestinationWithItsWarningAndNoDisconnect)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    // The recording destination sits on kPeerA, so it is removed in the same sweep as A's plain
    // destination.
    ASSERT_EQ(output->AddRecordingDestination(At(kPeerA, 4)), kResultOK);
    Reach(kPeerB);
    TakeFrames();
    log.changes.clear();
    // kPeerA's probes run out while kPeerB stays reachable, so the sweep removes only kPeerA's
    // items.
    LetProbesRunOut();
    output->Sweep();
    EXPECT_EQ(output->GetDestinationCount(), 1);
    EXPECT_EQ(output->GetRecordingDestinationCount(), 0);
    // Sweep removal reports code 4 for each removed item, with the recording bit for the recording
    // one.
    EXPECT_EQ(log.changes, (std::vector<OutputLog::Change>{{4, At(kPeerA)}, {0x1004, At(kPeerA, 4)}}));
    const auto frames = TakeFrames();
    // Each removed item gets its own warning frame, and no disconnect is sent.
    ASSERT_EQ(frames.size(), 2u) << "two warnings, no disconnect";
    struct Expected {
        uint16_t code;
        const char* title;
    };
    const Expected expected[] = {{kWarningCodeUnreachableDestination, kWarningTitleUnreachableDestination},
                                 {kWarningCodeUnreachableRecordingDestination,
                                  kWarningTitleUnreachableRecordingDestination}};
    for (size_t i = 0; i < 2; ++i) {
        const ZVG::CZVMessage_HM_Warning* warning = frames[i].Warning();
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->warningCode, expected[i].code);
        EXPECT_EQ(warning->domain, kWarningDomainEngine);
        // Passes when the title starts with the expected text: rfind anchored at 0 is a prefix
        // test.
        EXPECT_EQ(std::string(warning->title.GetText()).rfind(expected[i].title, 0), 0u);
        EXPECT_STREQ(warning->content.GetText(),
                     "A unreachable destination has been automatically removed after at least 120 seconds.");
    }
}

TEST_F(OutputTest, RemoveAllSendsHeldMessagesFirstAndNeverToRemovedDestinations)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    Reach(kPeerA);
    Reach(kPeerB);
    TakeFrames();
    EXPECT_EQ(SendEvent(output, false), kResultOK);
    // Removing all destinations sends the held message first, one frame to both destinations, then
    // one disconnect to each.
    EXPECT_EQ(output->RemoveAllDestinations(), kResultOK);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Records().size(), 1u) << "the held message first";
    EXPECT_EQ(frames[0].Destinations(), (std::vector<ZVNS::Endpoint>{At(kPeerA), At(kPeerB)}));
    EXPECT_EQ(frames[1].ControlCode(), CAppInternalControlMessage::kCodeDisconnect);
    EXPECT_EQ(frames[2].ControlCode(), CAppInternalControlMessage::kCodeDisconnect);

    // Held back by flow control when the list goes: the message never reaches the old list.
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // This held message is stuck behind the pause when the list is removed, so it is never sent to
    // the old list.
    EXPECT_EQ(SendEvent(output, false, 70), kResultOK);
    core->GetFlowControl().SetPaused(true);
    EXPECT_EQ(output->RemoveAllDestinations(), kResultOK);
    core->GetFlowControl().SetPaused(false);
    ASSERT_EQ(output->AddDestination(At(kPeerC)), kResultOK);
    Reach(kPeerC);
    // The new list holds only kPeerC, and the only event that leaves is this one, pitch 72.
    EXPECT_EQ(SendEvent(output, true, 72), kResultOK);
    frames = TakeFrames();
    std::vector<uint16_t> delivered;
    for (const SentFrame& f : frames) {
        for (const auto* record : f.Records()) {
            // Events are checked for their destination and their pitch collected; control records
            // are passed by.
            if ((record->code & BaseAppMessage::kNumberKindMask) != kAppKindEvent)
                continue; // connect and disconnect
            EXPECT_EQ(f.Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerC)});
            delivered.push_back(ZVG::LoadU16(record->GetPayload() + 2 * AppEventMessage::kWordPitch));
        }
    }
    EXPECT_EQ(delivered, std::vector<uint16_t>{72}) << "the held message went nowhere";
}

TEST_F(OutputTest, RemovingOneOfSeveralDestinationsReaddressesHeldMessages)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    Reach(kPeerA);
    Reach(kPeerB);
    TakeFrames();
    EXPECT_EQ(SendEvent(output, false), kResultOK);
    // While paused, the held message cannot leave before the removal, so it stays pending.
    core->GetFlowControl().SetPaused(true);
    EXPECT_EQ(output->RemoveDestination(At(kPeerB)), kResultOK);
    core->GetFlowControl().SetPaused(false);
    // Drops the disconnect sent to kPeerB.
    TakeFrames();
    // The flush sends the held message to the list as it now stands, kPeerA alone.
    EXPECT_EQ(output->FlushPending(), kResultOK);
    const auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
}

TEST_F(OutputTest, RecordingAndSendOptionsShapeTheNextPreparedFrame)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddRecordingDestination(At(kPeerB)), kResultOK);
    Reach(kPeerA);
    Reach(kPeerB);
    TakeFrames();
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    // A recording destination is listed, but with recording off the frame carries no recording
    // list.
    EXPECT_TRUE(frames[0].RecordingDestinations().empty()) << "recording is off";

    output->SetRecording(true);
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].RecordingDestinations(), std::vector<ZVNS::Endpoint>{At(kPeerB)});
    // With recording on, the frame carries a timestamp extension equal to the fake clock's
    // milliseconds times 1000.
    EXPECT_EQ(frames[0].frame->GetExtensionBits() & ZVG::kPacketExtensionTimestamp, ZVG::kPacketExtensionTimestamp);
    EXPECT_EQ(frames[0].frame->GetTimestamp(), ZVG::GetMilliseconds() * 1000);
    output->SetRecording(false);

    // Options reach the frame prepared after them, not the one being filled.
    EXPECT_EQ(SendEvent(output, false), kResultOK);
    output->SetSendExtensionValue(0xCAFE);
    // Sends the held message with this one; the next send is the first frame prepared after the
    // option.
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame->GetFlags(), Output::kFrameFlags);
    EXPECT_EQ(frames[1].frame->GetFlags(), Output::kFrameFlagsWithOptions);
    EXPECT_EQ(frames[1].frame->GetExtensionValue(), 0xCAFEu);
    EXPECT_EQ(frames[1].frame->GetExtensionBits(), ZVG::kPacketExtensionValue);
    output->ClearSendOptions();

    // The frame flag travels in the extension byte, alone or with the value.
    output->SetSendFrameFlag();
    EXPECT_EQ(SendEvent(output, true), kResultOK);
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame->GetFlags(), Output::kFrameFlagsWithOptions);
    EXPECT_EQ(frames[0].frame->GetExtensionBits(), ZVG::kPacketExtensionFlag);
    output->ClearSendOptions();
}

// The pending frame keeps its header and lists from one frame to the next while nothing they are
// built from changes; every such change between two sends shows in the very next frame. The cases
// run in turn, each on the state the one before left.
TEST_F(OutputTest, EachChangeBetweenTwoSendsShowsInTheNextFrame)
{
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(output->AddDestination(At(kPeerB)), kResultOK);
    Reach(kPeerA);
    Reach(kPeerB);
    TakeFrames();
    // Flags of a frame with no options; a recording frame adds the extension-set flag for its
    // timestamp.
    const uint16_t plain = Output::kFrameFlags;
    const uint16_t stamped = uint16_t(Output::kFrameFlags | ZVG::kPacketFlagExtensionSet);
    // The frame tag is the core's groups, unchanged until the groups case sets 0x5.
    const uint32_t groups = core->GetGroups();
    struct Case {
        const char* name;
        std::function<void()> change;
        EEngineResult result;
        std::vector<ZVNS::Endpoint> destinations;
        std::vector<ZVNS::Endpoint> recording;
        uint16_t flags;
        uint32_t tag;
    };
    // A probing destination is left out while some item is reachable, and every item still in
    // probing gets the message when none is reachable, with the probing-only result.
    const std::vector<Case> cases = {
        {"nothing", [] {}, kResultOK, {At(kPeerA), At(kPeerB)}, {}, plain, groups},
        {"a destination added, still probed",
         [&] { ASSERT_EQ(output->AddDestination(At(kPeerC)), kResultOK); },
         kResultOK, {At(kPeerA), At(kPeerB)}, {}, plain, groups},
        {"its device answers", [&] { Reach(kPeerC); }, kResultOK, {At(kPeerA), At(kPeerB), At(kPeerC)}, {}, plain,
         groups},
        {"a device probed again", [&] { Table().MarkProbing(kPeerB); }, kResultOK, {At(kPeerA), At(kPeerC)}, {},
         plain, groups},
        {"every device probed again: the probed ones get it",
         [&] {
             // Starting at 1 advances one cycle short of kMaxProbeCycles, so kPeerB, probing since
             // the case before, is one step from running out, while kPeerA and kPeerC start
             // probing afresh.
             for (int i = 1; i < CDeviceIDDestinationCollection::kMaxProbeCycles; ++i)
                 Table().AdvanceProbing();
             Table().MarkProbing(kPeerA);
             Table().MarkProbing(kPeerC);
         },
         kResultProbingOnly, {At(kPeerA), At(kPeerB), At(kPeerC)}, {}, plain, groups},
        {"the probes of one run out", [&] { Table().AdvanceProbing(); }, kResultProbingOnly,
         {At(kPeerA), At(kPeerC)}, {}, plain, groups},
        {"all answer again",
         [&] {
             for (const ZVNS::DeviceID& peer : {kPeerA, kPeerB, kPeerC})
                 Reach(peer);
         },
         kResultOK, {At(kPeerA), At(kPeerB), At(kPeerC)}, {}, plain, groups},
        {"a destination removed", [&] { ASSERT_EQ(output->RemoveDestination(At(kPeerA)), kResultOK); }, kResultOK,
         {At(kPeerB), At(kPeerC)}, {}, plain, groups},
        {"a destination's port replaced",
         [&] { ASSERT_EQ(output->ReplaceDestination(At(kPeerC), At(kPeerC, 5)), kResultOK); }, kResultOK,
         {At(kPeerB), At(kPeerC, 5)}, {}, plain, groups},
        {"an extension value", [&] { output->SetSendExtensionValue(0xCAFE); }, kResultOK,
         {At(kPeerB), At(kPeerC, 5)}, {}, Output::kFrameFlagsWithOptions, groups},
        {"options cleared", [&] { output->ClearSendOptions(); }, kResultOK, {At(kPeerB), At(kPeerC, 5)}, {}, plain,
         groups},
        {"other groups", [&] { core->SetGroups(0x5); }, kResultOK, {At(kPeerB), At(kPeerC, 5)}, {}, plain, 0x5},
        {"recording",
         [&] {
             ASSERT_EQ(output->AddRecordingDestination(At(kPeerB, 9)), kResultOK);
             output->SetRecording(true);
         },
         kResultOK, {At(kPeerB), At(kPeerC, 5)}, {At(kPeerB, 9)}, stamped, 0x5},
        {"recording off", [&] { output->SetRecording(false); }, kResultOK, {At(kPeerB), At(kPeerC, 5)}, {}, plain,
         0x5},
        {"the device's own serial",
         [&] { ASSERT_TRUE(core->GetDeviceManager()->ChangeSerial(device, 0x6160)); }, kResultOK,
         {At(kPeerB), At(kPeerC, 5)}, {}, plain, 0x5},
    };
    // The first send of each case runs in the state the previous case left, so it must give that
    // case's result; the first case starts from kResultOK.
    EEngineResult previous = kResultOK;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame sent before the change, so that the one after it could reuse its header.
        EXPECT_EQ(SendEvent(output, true), previous);
        previous = c.result;
        ASSERT_NO_FATAL_FAILURE(c.change());
        TakeFrames();
        EXPECT_EQ(SendEvent(output, true, 70), c.result);
        const std::vector<SentFrame> frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        const ZVG::CPacket& frame = *frames[0].frame;
        EXPECT_EQ(frames[0].Destinations(), c.destinations);
        EXPECT_EQ(frames[0].RecordingDestinations(), c.recording);
        EXPECT_EQ(frame.GetFlags(), c.flags);
        EXPECT_EQ(frame.GetTag(), c.tag);
        // The source port of every frame is the output's index.
        EXPECT_EQ(frame.GetSource(), ZVNS::Endpoint(device->GetID(), output->GetIndex()));
        ASSERT_EQ(frames[0].Records().size(), 1u);
        EXPECT_EQ(ZVG::LoadU16(frames[0].Records()[0]->GetPayload() + 2 * AppEventMessage::kWordPitch), 70);
    }
    // With nothing changed, consecutive frames are the same bytes.
    EXPECT_EQ(SendEvent(output, true, 71), kResultOK);
    EXPECT_EQ(SendEvent(output, true, 71), kResultOK);
    std::vector<std::vector<uint8_t>> sent;
    // Same filter as FlushSentFrames, keeping the raw bytes.
    for (auto& bytes : link.TakeSent())
        if (bytes.size() > 3 && bytes[3] != 0x23)
            sent.push_back(std::move(bytes));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    output->ClearSendOptions();
}

// Held messages leave with exactly the bytes their frame serialises to: lists, options and the
// padding of odd-sized records, whatever a larger frame before them left in the sender's buffer.
TEST_F(OutputTest, HeldMessagesLeaveWithTheBytesOfTheirSerialisation)
{
    ASSERT_NO_FATAL_FAILURE(ReachThreeDestinationsAfterALargeFrame());

    // The text lengths 1, 2, 3 and 5 give records of different sizes, odd ones included, so
    // padding is exercised.
    struct Case {
        const char* name;
        bool recording;
        bool extensionValue;
        size_t text;
    };
    const Case cases[] = {
        {"plain", false, false, 1},
        {"recording, with its timestamp", true, false, 2},
        {"extension value", false, true, 3},
        {"both", true, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output->SetRecording(c.recording);
        if (c.extensionValue)
            output->SetSendExtensionValue(0xCAFE);
        else
            output->ClearSendOptions();
        EXPECT_EQ(SendEvent(output, false), kResultOK);
        EXPECT_EQ(SendText(output, false, c.text), kResultOK);
        // The pending frame is serialised before the flush, so the expected bytes come from the
        // same header, lists and records that then leave.
        const std::vector<uint8_t> expected = ZVTest::SerializeFrame(output->GetPendingFrame());
        ASSERT_FALSE(expected.empty());
        const std::vector<std::vector<uint8_t>> sent = FlushSentFrames();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], expected);
    }
    output->SetRecording(false);
    output->ClearSendOptions();
}

// The output gathers its messages as record bytes: what leaves is what the same messages give as
// record objects in a frame of the same header and lists, odd sizes and padding included, after a
// larger frame left its bytes in the output's record storage.
TEST_F(OutputTest, GatheredRecordsLeaveAsTheirRecordObjectsWould)
{
    ASSERT_NO_FATAL_FAILURE(ReachThreeDestinationsAfterALargeFrame());

    // The messages are kept alive until the end of the test: each one is first gathered by the
    // output and then serialised again as a record object.
    auto text = [&](size_t length) -> BaseAppMessage* {
        AppTextMessage* message = AppTextMessage::Create(core);
        message->text = ZVNS::UTF8String(std::string(length, 'u').c_str());
        return message;
    };
    auto event = [&](uint16_t pitch) -> BaseAppMessage* {
        AppEventMessage* message = AppEventMessage::Create(core);
        message->words[AppEventMessage::kWordPitch] = pitch;
        return message;
    };
    struct Case {
        const char* name;
        bool recording;
        bool extensionValue;
        std::vector<BaseAppMessage*> messages;
    };
    std::vector<Case> cases;
    cases.push_back({"one odd-sized text", false, false, {text(1)}});
    cases.push_back({"texts around the padding", false, false, {text(2), text(3), text(4), text(5)}});
    cases.push_back({"events and texts, recording", true, false, {event(61), text(7), event(62)}});
    cases.push_back({"extension value", true, true, {text(6), event(63)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output->SetRecording(c.recording);
        if (c.extensionValue)
            output->SetSendExtensionValue(0xBEEF);
        else
            output->ClearSendOptions();
        for (BaseAppMessage* message : c.messages)
            EXPECT_EQ(output->SendAppMessage(message, false), kResultOK);

        // The same header and lists, the messages serialised as record objects.
        const ZVG::CPacket& pending = output->GetPendingFrame();
        // Every message sent here went into the pending frame; nothing was flushed early.
        ASSERT_EQ(pending.GetMessageCount(), c.messages.size());
        ZVG::CPacket objects;
        // The comparison frame copies the pending frame's flags, tag, source, lists and
        // extensions, so any byte difference can only come from how the records were written.
        objects.SetUp(pending.GetFlags(), pending.GetTag());
        objects.SetSource(pending.GetSource());
        const ZVG::CEndpointList& recording = pending.GetRecordingDestinations();
        const ZVG::CEndpointList& destinations = pending.GetDestinations();
        // Each list is reserved to its full count before its items are added.
        ASSERT_EQ(objects.ReserveRecordingDestinations(recording.GetCount()), ZVG::kPacketOK);
        for (uint16_t i = 0; i < recording.GetCount(); ++i)
            ASSERT_EQ(objects.AddRecordingDestination(recording.GetAt(i)), ZVG::kPacketOK);
        ASSERT_EQ(objects.ReserveDestinations(destinations.GetCount()), ZVG::kPacketOK);
        for (uint16_t i = 0; i < destinations.GetCount(); ++i)
            ASSERT_EQ(objects.AddDestination(destinations.GetAt(i)), ZVG::kPacketOK);
        if (pending.GetExtensionBits() & ZVG::kPacketExtensionValue) {
            ASSERT_EQ(objects.SetExtensionValue(pending.GetExtensionValue()), ZVG::kPacketOK);
        }
        if (pending.GetExtensionBits() & ZVG::kPacketExtensionTimestamp) {
            ASSERT_EQ(objects.SetExtensionTimestamp(pending.GetTimestamp()), ZVG::kPacketOK);
        }
        for (BaseAppMessage* message : c.messages) {
            uint16_t size = 0;
            ASSERT_TRUE(message->Serialise(objects, size));
        }
        // No message is left waiting in the comparison frame, so all of them are in its bytes.
        ASSERT_EQ(objects.GetHeldCount(), 0u);
        const std::vector<uint8_t> expected = ZVTest::SerializeFrame(objects);
        ASSERT_FALSE(expected.empty());

        // The flush sends the gathered records; they must equal the bytes of the record objects.
        const std::vector<std::vector<uint8_t>> sent = FlushSentFrames();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], expected);
    }
    for (Case& c : cases)
        for (BaseAppMessage* message : c.messages)
            message->Release();
    output->SetRecording(false);
    output->ClearSendOptions();
}

TEST_F(OutputTest, ThreadsSendingThroughOneCoreTimeEverySendOnce)
{
    // Two application threads, each with its own output, send through the same core: every call
    // must be timed as one whole send (a measurement opened outside the core lock is shared and
    // the other thread's call would close it or be lost).
    Output* second = NewOutput(0);
    ASSERT_NE(second, nullptr);
    // Each output has its own destination, so the two threads never share a list.
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    ASSERT_EQ(second->AddDestination(At(kPeerB)), kResultOK);
    Reach(kPeerA);
    Reach(kPeerB);
    CEngineStatistics& statistics = core->GetStatistics();
    const uint32_t timedBefore = statistics.send[CEngineStatistics::kSendWhole].GetCount();
    const uint64_t sentBefore = statistics.messagesSent;
    TakeFrames();

    constexpr int kSends = 300;
    std::atomic<int> failures{0};
    auto sendAll = [&](Output* through) {
        for (int i = 0; i < kSends; ++i) {
            // Each send moves the fake clock one microsecond forward, so every measured send spans
            // some time.
            clock.AdvanceUs(1);
            if (SendEvent(through, true) != kResultOK)
                ++failures;
        }
    };
    // The lock is given up so both threads can send through the core; it is taken back before the
    // checks.
    core->LeaveLock();
    std::thread a(sendAll, output);
    std::thread b(sendAll, second);
    a.join();
    b.join();
    core->EnterLock();

    EXPECT_EQ(failures.load(), 0);
    // One whole-send measurement per call: 2 × 300 = 600, and none is left running.
    EXPECT_EQ(statistics.send[CEngineStatistics::kSendWhole].GetCount() - timedBefore, uint32_t(2 * kSends));
    EXPECT_FALSE(statistics.send[CEngineStatistics::kSendWhole].IsRunning());
    EXPECT_EQ(statistics.messagesSent - sentBefore, uint64_t(2 * kSends));
    // Every send was immediate, so each left in its own frame: 600 frames.
    EXPECT_EQ(TakeFrames().size(), size_t(2 * kSends));
}

TEST_F(OutputTest, ServiceMessagesNeedTheirCodeBitAndAReachableDestination)
{
    const ZVNS::UTF8String text("svc");
    // 0x0201 lacks the code bit that 0x1201 carries, so the call is refused before the
    // destinations are looked at.
    EXPECT_EQ(output->SendServiceMessage(0x0201, 1, 2, 3, 4, text, {}), kResultNotServiceCode);
    ASSERT_EQ(output->AddDestination(At(kPeerA)), kResultOK);
    TakeFrames();
    // A destination still probing is not enough for a service message.
    EXPECT_EQ(output->SendServiceMessage(0x1201, 1, 2, 3, 4, text, {}), kResultNoDestination);
    Reach(kPeerA);
    EXPECT_EQ(output->SendServiceMessage(0x1201, 1, 2, 3, 4, text, {}), kResultOK);
    // Raw frames are parsed here rather than with TakeFrames.
    const auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ZVG::CPacket frame;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(frame, sent[0], sent[0].size()));
    ASSERT_TRUE(frame.ParseMessages());
    // Service frames carry the service class flags with the destination list flags.
    EXPECT_EQ(frame.GetFlags(), CDestinationCollection::kClassService | CDestinationCollection::kDestinationListFlags);
    const auto* signal = dynamic_cast<const ZVG::CZVMessage_SM_Signal*>(frame.GetFirstMessage());
    ASSERT_NE(signal, nullptr);
    // words[0] is the service code and words[4] the last number given.
    EXPECT_EQ(signal->words[0], 0x1201);
    EXPECT_EQ(signal->words[4], 4);
}

TEST_F(OutputTest, AnAnnounceHeldBackForSpacingIsSentByALaterDeviceTick)
{
    Output* second = NewOutput(0);
    for (Output* o : {output, second})
        ASSERT_EQ(o->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // The first announce uses the core's slot, so the second output's announce waits.
    output->Announce(kPeerA);
    second->Announce(kPeerA);
    ASSERT_TRUE(second->HasPendingAnnounce());
    TakeFrames();
    const auto announcesOfSecond = [&] {
        size_t count = 0;
        for (const auto& f : TakeFrames())
            if (f.frame->GetSource() == second->GetEndpoint() &&
                f.ControlCode() == CAppInternalControlMessage::kCodeConnect)
                ++count;
        return count;
    };
    // Half the spacing: the tick returns true because an announce still waits, and nothing is
    // sent.
    clock.AdvanceUs(Output::kAnnounceSpacingUs / 2);
    EXPECT_TRUE(device->Tick(ZVG::GetMilliseconds32())) << "a waiting announce keeps the device busy";
    EXPECT_EQ(announcesOfSecond(), 0u);
    EXPECT_TRUE(second->HasPendingAnnounce());
    // After a further full spacing the slot is free, so the tick sends the waiting announce and
    // returns false.
    clock.AdvanceUs(Output::kAnnounceSpacingUs);
    EXPECT_FALSE(device->Tick(ZVG::GetMilliseconds32()));
    EXPECT_EQ(announcesOfSecond(), 1u);
    EXPECT_FALSE(second->HasPendingAnnounce());
}

TEST_F(OutputTest, AnnouncesOfACoreAreSpacedWithoutStallingTheEngine)
{
    Output* second = NewOutput(0);
    for (Output* o : {output, second})
        ASSERT_EQ(o->AddDestination(At(kPeerA)), kResultOK);
    Reach(kPeerA);
    TakeFrames();
    // Every pause the engine takes is counted; a count of zero at the end shows the spacing was
    // done by deferring the announce, not by waiting.
    core->SetPauseFunction(&CountPause);
    pauses = 0;
    output->Announce(kPeerA);
    second->Announce(kPeerA);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u) << "the second announce waits for its slot";
    EXPECT_EQ(frames[0].ControlCode(), CAppInternalControlMessage::kCodeConnect);
    EXPECT_EQ(frames[0].frame->GetSource(), output->GetEndpoint());
    EXPECT_TRUE(second->HasPendingAnnounce());
    // Returns true while an announce still waits; before the spacing has passed nothing is sent.
    EXPECT_TRUE(Output::ForEachRunPendingAnnounce(device->GetOutputs(), ZVG::GetMicroseconds()));
    EXPECT_TRUE(TakeFrames().empty());
    clock.AdvanceUs(Output::kAnnounceSpacingUs);
    // After the spacing the second announce goes, addressed to kPeerA, and the function returns
    // false as none waits.
    EXPECT_FALSE(Output::ForEachRunPendingAnnounce(device->GetOutputs(), ZVG::GetMicroseconds()));
    frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame->GetSource(), second->GetEndpoint());
    EXPECT_EQ(frames[0].Destinations(), std::vector<ZVNS::Endpoint>{At(kPeerA)});
    EXPECT_EQ(pauses, 0) << "the engine never waited with its lock held";
}

namespace {

// The bytes of one record, as the format lays them out.
std::vector<uint8_t> Record(uint16_t output, uint8_t kind, const ZVNS::Endpoint& e, uint8_t version = 1)
{
    return {0x80,
            0x10,
            0x00,
            version,
            uint8_t(output),
            uint8_t(output >> 8),
            kind,
            uint8_t(e.device.major),
            uint8_t(e.device.major >> 8),
            uint8_t(e.device.minor),
            uint8_t(e.device.minor >> 8),
            uint8_t(e.device.serial),
            uint8_t(e.device.serial >> 8),
            uint8_t(e.device.serial >> 16),
            uint8_t(e.device.serial >> 24),
            uint8_t(e.device.subIndex),
            uint8_t(e.device.subIndex >> 8),
            uint8_t(e.port),
            uint8_t(e.port >> 8)};
}

// Concatenates records in the order given, making multi-record setup blocks.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST_F(OutputTest, SetupRecordsWriteByteExactAndRestore)
{
    const ZVNS::Endpoint a(ZVNS::DeviceID(1, 7, 0x11223344, 2), 0x0506);
    const ZVNS::Endpoint b = At(kPeerB, 9);
    const ZVNS::Endpoint c = At(kPeerC, 1);
    // The hidden output takes index 1 and writes no record, so the third output's record carries
    // index 2.
    Output* hidden = NewOutput(Output::kClassHidden);
    Output* third = NewOutput(0);
    ASSERT_EQ(output->AddDestination(a), kResultOK);
    ASSERT_EQ(output->AddRecordingDestination(b), kResultOK);
    ASSERT_EQ(hidden->AddDestination(c), kResultOK);
    ASSERT_EQ(third->AddDestination(c), kResultOK);
    // Probes run out first to show that records are written whatever the state of the device.
    LetProbesRunOut(); // written whatever the state of the device

    COutputTree& outputs = device->GetOutputs();
    EXPECT_EQ(Output::CountSetupRecords(outputs), 3);
    // Filled with 0xEE and given five spare bytes, so a write past the third record would show.
    std::vector<uint8_t> written(3 * Output::kSetupRecordSize + 5, 0xEE);
    EXPECT_EQ(Output::WriteSetupRecords(outputs, 3, written.data()), 3);
    const std::vector<uint8_t> expected = Join({Record(0, 0, a), Record(0, 1, b), Record(2, 0, c)});
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + expected.size()), expected);
    EXPECT_EQ(written[expected.size()], 0xEE) << "nothing past the records";
    // A limit of one record writes only one.
    EXPECT_EQ(Output::WriteSetupRecords(outputs, 1, written.data()), 1);

    CLocalDevice* other = Create(0x43, 0x6160);
    ASSERT_NE(other, nullptr);
    // Three plain outputs on the other device provide indices 0 to 2 for the restored records.
    for (uint32_t flags : {0u, 0u, 0u})
        ASSERT_NE(NewOutput(flags, other), nullptr);
    // Restoring returns 0 on success; writing the other device's records back then gives the same
    // bytes, which shows the round trip.
    EXPECT_EQ(Output::RestoreSetupRecords(other->GetOutputs(), uint32_t(expected.size()), expected.data()), 0);
    std::vector<uint8_t> again(expected.size());
    EXPECT_EQ(Output::WriteSetupRecords(other->GetOutputs(), 3, again.data()), 3);
    EXPECT_EQ(again, expected);
}

TEST_F(OutputTest, SetupRestoreStopsAtABadRecordWithItsCode)
{
    const ZVNS::Endpoint a = At(kPeerA, 5);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        // Records are applied in order up to the first bad one, so a bad second record leaves the
        // first one in place.
        uint16_t applied; // destinations of output 0 afterwards
    };
    // Length 20 is not a multiple of the record size, so nothing is applied; an empty block
    // applies nothing and returns 0.
    const std::vector<Case> cases = {
        {"length not a multiple", std::vector<uint8_t>(20, 0), Output::kRestoreBadLength, 0},
        {"bad kind second", Join({Record(0, 0, a), Record(0, 2, At(kPeerB))}), Output::kRestoreBadKind, 1},
        {"bad version", Record(0, 0, a, 2), Output::kRestoreBadVersion, 0},
        {"index beyond the outputs", Join({Record(0, 0, a), Record(7, 0, At(kPeerB))}), Output::kRestoreBadIndex, 1},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome shows in what the test checks next.
        (void)output->RemoveAllDestinations();
        EXPECT_EQ(Output::RestoreSetupRecords(device->GetOutputs(), uint32_t(c.bytes.size()), c.bytes.data()),
                  c.result);
        EXPECT_EQ(output->GetDestinationCount(), c.applied);
    }
    // An output of class 0x1000000 is passed by.
    Output* internal = NewOutput(Output::kClassInternal);
    const auto record = Record(internal->GetIndex(), 0, a);
    // A record that names an internal output returns 0 and adds nothing to that output.
    EXPECT_EQ(Output::RestoreSetupRecords(device->GetOutputs(), uint32_t(record.size()), record.data()), 0);
    EXPECT_EQ(internal->GetDestinationCount(), 0);
}

// Two engines on the fake network manager: what an input of the other engine receives.
class OutputBetweenEnginesTest : public ZTest::TwoEnginePorts {
protected:
    void SetUp() override
    {
        TwoEnginePorts::SetUp();
        input = NewInput(0);
        ASSERT_NE(input, nullptr);
        input->AddNotificationHandler(&inputLog);
        output = NewOutput(0);
        ASSERT_NE(output, nullptr);
        // Done before the log is cleared, so whatever the connection made the input log is
        // dropped.
        Connect(output, input);
        // Frames engine 0 sends that carry events.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            if (engine != 0)
                return;
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
                if ((m->code & 0xFF & BaseAppMessage::kNumberKindMask) == kAppKindEvent &&
                    dynamic_cast<ZVG::CZVMessage_APP_Generic*>(m)) {
                    ++eventFrames;
                    break;
                }
        });
        inputLog.entries.clear();
    }
    // The observer captures this, so it is cleared before the fixture goes away.
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    EEngineResult Send(bool immediate, uint16_t pitch)
    {
        // Unlike OutputTest, this fixture holds no lock across the test, so each send takes engine
        // 0's core lock itself.
        CVESKCoreLock lock(Core(0));
        AppEventMessage* message = AppEventMessage::Create(&Core(0));
        message->words[AppEventMessage::kWordPitch] = pitch;
        const EEngineResult result = output->SendAppMessage(message, immediate);
        message->Release();
        return result;
    }
    std::vector<uint16_t> ReceivedPitches() const
    {
        std::vector<uint16_t> pitches;
        // Only "message" entries with enough words give a pitch.
        for (const auto& e : inputLog.Only("message"))
            if (e.words.size() > AppEventMessage::kWordPitch)
                pitches.push_back(e.words[AppEventMessage::kWordPitch]);
        return pitches;
    }

    Input* input = nullptr;
    Output* output = nullptr;
    ZTest::InputLog inputLog;
    int eventFrames = 0;
};

TEST_F(OutputBetweenEnginesTest, HeldEventsReachTheOtherEngineInOneFrameWithTheImmediateOne)
{
    EXPECT_EQ(Send(false, 60), kResultOK);
    EXPECT_EQ(Send(false, 61), kResultOK);
    // Pumping delivers nothing yet: the held events are still in the output.
    rig.Pump();
    EXPECT_TRUE(ReceivedPitches().empty());
    EXPECT_EQ(eventFrames, 0);
    // The immediate send flushes the two held events with itself in one frame, so the input sees
    // 60, 61, 62 and the observer counts one frame.
    EXPECT_EQ(Send(true, 62), kResultOK);
    rig.Pump();
    EXPECT_EQ(ReceivedPitches(), (std::vector<uint16_t>{60, 61, 62}));
    EXPECT_EQ(eventFrames, 1);
    for (const auto& e : inputLog.Only("message"))
        EXPECT_EQ(e.endpoint, output->GetEndpoint());
}

TEST_F(OutputBetweenEnginesTest, RemoveAllDeliversTheHeldEventBeforeTheDisconnect)
{
    EXPECT_EQ(Send(false, 64), kResultOK);
    // The held event goes before the disconnect, so the input logs the message first and the
    // source removal after it.
    EXPECT_EQ(output->RemoveAllDestinations(), kResultOK);
    rig.Pump();
    EXPECT_EQ(inputLog.What(), (std::vector<std::string>{"message", "source-"}));
    EXPECT_EQ(ReceivedPitches(), std::vector<uint16_t>{64});
}

namespace {

class OutputIdentityTest : public ZTest::TwoEnginePorts {};

TEST_F(OutputIdentityTest, ANewSerialOfADestinationDeviceIsCarriedOverAndOthersAreLeftAlone)
{
    // The first two IDs differ only in their third field; otherKind differs in its second field.
    const ZVNS::DeviceID before(0x20, 7, 100, 0);
    const ZVNS::DeviceID after(0x20, 7, 200, 0);
    const ZVNS::DeviceID otherKind(0x20, 8, 300, 0);
    Output* output = NewOutput(0);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->AddDestination(ZVNS::Endpoint(before, 3)), kResultOK);
    ASSERT_EQ(output->AddDestination(ZVNS::Endpoint(before, 4)), kResultOK);

    struct Case {
        ZVNS::DeviceID previous, identity;
        ZVNS::DeviceID expected;
    };
    // A change to another kind of device is a different device: the destinations stay.
    const std::vector<Case> cases = {{before, otherKind, before}, {before, after, after}};
    for (const Case& c : cases) {
        ZVG::CPacket changed;
        ASSERT_NE(changed.BuildSM_DeviceIdentityChanged(c.previous, c.identity), nullptr);
        // The identity change is delivered to engine 0 and pumped, and each destination keeps its
        // port, 3 and 4, whether or not the device changes.
        rig[0].link->Deliver(changed);
        rig.Pump();
        EXPECT_EQ(output->GetDestination(0), ZVNS::Endpoint(c.expected, 3));
        EXPECT_EQ(output->GetDestination(1), ZVNS::Endpoint(c.expected, 4));
    }
}

} // namespace
