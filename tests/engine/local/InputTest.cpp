// Inputs between two engines on the fake network manager: delivery of application messages to the
// handlers, the source list (added by traffic, removed by disconnect or silence), the answers and
// upstream messages an input sends, and creation rules.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "PortTestSupport.h"
#include "engine/local/Input.h"
#include "engine/local/PortControl.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

using ZTest::InputLog;
using ZTest::OutputRecorder;

namespace {

// Sender identity for frames injected straight into engine 1; no test creates a device with this
// ID.
const ZVNS::DeviceID kStranger(1, 0x55, 0x7777, 0);

// Inputs from NewInput belong to Receiver(), the device the tests query on Core(1).
class InputTest : public ZTest::TwoEnginePorts {
protected:
    // An event frame from `source` straight into engine 1, as another engine's output would send
    // it (optionally with a recording destination as well).
    void DeliverEvent(const ZVNS::Endpoint& source, const ZVNS::Endpoint& to, uint16_t pitch, bool recording = false)
    {
        ZVG::CPacket frame;
        // Uses the same frame flags an output sets, so engine 1 treats the frame as output
        // traffic.
        frame.SetUp(Output::kFrameFlags, 0);
        frame.SetSource(source);
        // Room must be reserved before a destination can be added; the recording list is reserved
        // separately.
        ASSERT_EQ(frame.ReserveDestinations(1), ZVG::kPacketOK);
        ASSERT_EQ(frame.AddDestination(to), ZVG::kPacketOK);
        if (recording) {
            ASSERT_EQ(frame.ReserveRecordingDestinations(1), ZVG::kPacketOK);
            ASSERT_EQ(frame.AddRecordingDestination(to), ZVG::kPacketOK);
        }
        AppEventMessage* event = AppEventMessage::Create(&Core(1));
        event->words[AppEventMessage::kWordPitch] = pitch;
        uint16_t size = 0;
        // The event is serialised into the frame, and the test's reference is dropped once the
        // bytes are written.
        ASSERT_TRUE(event->Serialise(frame, size));
        event->Release();
        rig[1].link->Deliver(frame);
        // Pump runs both engines until the delivery has reached the input's handlers.
        rig.Pump();
    }
};

TEST_F(InputTest, ImmediateEventReachesTheOtherEngineWithItsExactWords)
{
    Input* input = NewInput(0);
    ASSERT_NE(input, nullptr);
    InputLog log;
    input->AddNotificationHandler(&log);
    Output* output = NewOutput(0);
    ASSERT_NE(output, nullptr);
    Connect(output, input);

    AppEventMessage* event = AppEventMessage::Create(&Core(0));
    // All kWordCount words are set, so the check below compares every word as delivered.
    const uint16_t words[AppEventMessage::kWordCount] = {0x0007, 0, 0x1234, 61, 100, 16, 0xAAAA, 0xBBBB, 0xCCCC};
    std::copy(words, words + AppEventMessage::kWordCount, event->words);
    // true asks for immediate delivery.
    EXPECT_EQ(output->SendAppMessage(event, true), kResultOK);
    event->Release();
    rig.Pump();

    // The connect made the output a source before any message arrived.
    ASSERT_EQ(log.What(), (std::vector<std::string>{"source+", "message"}));
    EXPECT_EQ(log.entries[0].endpoint, output->GetEndpoint());
    const InputLog::Entry& message = log.entries[1];
    EXPECT_EQ(message.a, kObjectTypeAppEvent);
    EXPECT_EQ(message.endpoint, output->GetEndpoint());
    // The input's handler sees the words exactly as the output sent them.
    EXPECT_EQ(message.words, std::vector<uint16_t>(words, words + AppEventMessage::kWordCount));
    EXPECT_TRUE(input->HasSources());
}

TEST_F(InputTest, NewSenderBecomesASourceBeforeItsMessageAndOnlyOnce)
{
    Input* input = NewInput(0);
    InputLog log;
    input->AddNotificationHandler(&log);
    const ZVNS::Endpoint stranger(kStranger, 4);

    DeliverEvent(stranger, input->GetEndpoint(), 60);
    // A second event from the same sender adds no second source+ entry.
    DeliverEvent(stranger, input->GetEndpoint(), 62);
    ASSERT_EQ(log.What(), (std::vector<std::string>{"source+", "message", "message"}));
    EXPECT_EQ(log.entries[0].endpoint, stranger);
    EXPECT_EQ(log.entries[2].words[AppEventMessage::kWordPitch], 62);
    // The new source marks the receiver device's sources as pending.
    EXPECT_EQ(Receiver()->GetPendingChanges() & kPendingSources, kPendingSources);
    // TotalInputSources is read under engine 1's lock.
    CVESKCoreLock lock(Core(1));
    EXPECT_EQ(Core(1).TotalInputSources(Receiver()), 1);
}

TEST_F(InputTest, RecordingDestinationsReachOnlyTheRecordingHandlers)
{
    Input* input = NewInput(0);
    InputLog plain;
    InputLog recording;
    input->AddNotificationHandler(&plain);
    // Adding a second, recording handler sets kClassRecording on the input.
    input->AddSecondNotificationHandler(&recording);
    EXPECT_TRUE(input->GetFlags() & Input::kClassRecording);

    // With recording set, the frame names the input in both its destination list and its recording
    // list.
    DeliverEvent(ZVNS::Endpoint(kStranger, 1), input->GetEndpoint(), 60, true);
    // The same frame names the input in both lists: once for the handlers, once for recording.
    EXPECT_EQ(plain.Only("message").size(), 1u);
    EXPECT_TRUE(plain.Only("recorded").empty());
    ASSERT_EQ(recording.Only("recorded").size(), 1u);
    EXPECT_TRUE(recording.Only("message").empty());

    input->RemoveSecondNotificationHandler(&recording);
    // Removing the last recording handler clears the class bit again.
    EXPECT_FALSE(input->GetFlags() & Input::kClassRecording);
}

TEST_F(InputTest, MessagesForAnotherInputOrAMissingOneReachNobodyElse)
{
    // A device of its own: the root's port 0 is its "Mirror" input.
    CLocalDevice* device = Core(1).CreateLocalDevice(0x20, 77, kIdentityPolicyResolvable, false, 0,
                                                     ZVNS::UTF8String("dev"));
    ASSERT_NE(device, nullptr);
    // Lets the device's creation traffic settle before its inputs are made.
    rig.Pump();
    Input* first = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    Input* second = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // On a fresh device the first input is port 0.
    ASSERT_EQ(first->GetIndex(), 0);
    InputLog log1;
    InputLog log2;
    first->AddNotificationHandler(&log1);
    second->AddNotificationHandler(&log2);

    // Addressed to the second input only.
    DeliverEvent(ZVNS::Endpoint(kStranger, 1), second->GetEndpoint(), 60);
    // Port 9 of Receiver(), where this test creates no input. That frame reaches neither log.
    DeliverEvent(ZVNS::Endpoint(kStranger, 1), ZVNS::Endpoint(Receiver()->GetID(), 9), 60);
    EXPECT_TRUE(log1.entries.empty());
    EXPECT_EQ(log2.Only("message").size(), 1u);
}

TEST_F(InputTest, ConnectIsAnsweredWithTheInputClassAndDisconnectRemovesTheSource)
{
    // The input is created with class 0x200001, which the connect answer passes back to the
    // output.
    Input* input = NewInput(0x200001);
    InputLog log;
    input->AddNotificationHandler(&log);
    Output* output = NewOutput(0);
    OutputRecorder recorder;
    output->AddNotificationHandler(&recorder);

    Connect(output, input);
    const CDestinationItem* item = ItemOf(output, input->GetEndpoint());
    ASSERT_NE(item, nullptr);
    // The output marks its destination with the input-class flag once the input's answer arrives.
    EXPECT_EQ(item->flags & CDestinationCollection::kDestinationFlagInputClass,
              CDestinationCollection::kDestinationFlagInputClass);
    // The output's handlers hear the addition first and then the input-class change.
    EXPECT_EQ(recorder.Codes(), (std::vector<uint32_t>{kDestinationChangeAdded, kDestinationChangeInputClass}));
    EXPECT_EQ(recorder.changes[1].endpoint, input->GetEndpoint());

    EXPECT_EQ(output->RemoveDestination(input->GetEndpoint()), kResultOK);
    rig.Pump();
    EXPECT_EQ(log.What(), (std::vector<std::string>{"source+", "source-"}));
    EXPECT_FALSE(input->HasSources());
    // With no source left, a transfer acknowledgement cannot be sent.
    EXPECT_EQ(input->SendTransferAcknowledge(), kResultNoSource);
}

TEST_F(InputTest, UpstreamMessagesGoOnlyToSourcesThatAllowThem)
{
    Input* input = NewInput(0);
    Output* open = NewOutput(0);
    // kClassNoUpstream makes this output refuse upstream messages from its destinations.
    Output* closed = NewOutput(Output::kClassNoUpstream);
    OutputRecorder openLog;
    OutputRecorder closedLog;
    open->AddNotificationHandler(&openLog);
    closed->AddNotificationHandler(&closedLog);
    Connect(open, input);
    Connect(closed, input);

    // Control 192 goes to every source except the one that refuses upstream messages.
    EXPECT_EQ(input->SendControl192ToSources(), kResultOK);
    rig.Pump();
    ASSERT_EQ(openLog.parametersChanged.size(), 1u);
    EXPECT_EQ(openLog.parametersChanged[0], input->GetEndpoint());
    EXPECT_TRUE(closedLog.parametersChanged.empty());

    // A transfer acknowledgement reaches the output; it tells its handlers only while it waits.
    EXPECT_EQ(input->SendTransferAcknowledge(), kResultOK);
    rig.Pump();
    // The output is not waiting for a transfer, so its handlers count no acknowledgement.
    EXPECT_EQ(openLog.acknowledged, 0);
}

TEST_F(InputTest, ServiceMessagesToSourcesNeedTheServiceBitAndSources)
{
    Input* input = NewInput(0);
    // Code 0x0001 lacks the service bit that 0x1001 has.
    EXPECT_EQ(input->SendServiceMessageToSources(0x0001, 0, 0, 0, 0, ZVNS::UTF8String(""), ZVNS::Endpoint()),
              kResultNotServiceCode);
    EXPECT_EQ(input->SendServiceMessageToSources(0x1001, 0, 0, 0, 0, ZVNS::UTF8String(""), ZVNS::Endpoint()),
              kResultNoSource);
    Output* output = NewOutput(0);
    Connect(output, input);
    // Clears the frames the connect produced, so only the service message is counted.
    rig[1].link->TakeSent();
    EXPECT_EQ(input->SendServiceMessageToSources(0x1001, 1, 2, 3, 4, ZVNS::UTF8String("x"), ZVNS::Endpoint()), kResultOK);
    const auto sent = rig[1].link->TakeSent();
    // A single frame with the to-destinations signal code is sent.
    EXPECT_EQ(ZTest::MessageCodes(sent), std::vector<uint32_t>{ZVG::CZVMessage_SM_Signal::kCodeToDestinations});
}

TEST_F(InputTest, SilentSourceLeavesAtTheFifthSweepAndTakesTheClockSourceAlong)
{
    Input* input = NewInput(Input::kClassClockListener);
    InputLog log;
    input->AddNotificationHandler(&log);
    Output* generator = NewOutput(Output::kClassClockGenerator);
    Connect(generator, input);
    // Connecting a clock generator to a clock-listener input makes the generator its clock source.
    ASSERT_EQ(input->GetClockSource(), generator->GetEndpoint());

    // The lock is held across all five sweeps.
    CVESKCoreLock lock(Core(1));
    for (int sweep = 1; sweep <= 4; ++sweep) {
        input->Sweep();
        EXPECT_TRUE(log.Only("source-").empty()) << "sweep " << sweep;
    }
    // The fifth sweep without traffic from the source removes it.
    input->Sweep();
    ASSERT_EQ(log.Only("source-").size(), 1u);
    EXPECT_EQ(log.Only("source-")[0].endpoint, generator->GetEndpoint());
    // When that source goes, the clock source is cleared as well.
    EXPECT_TRUE(input->GetClockSource().device.IsNull());
    EXPECT_FALSE(input->HasSources());
}

TEST_F(InputTest, CreationRulesForSectionIndexes)
{
    ZVNS::SectionID type;
    // The section type is set with 5 and 0x10000000, and index 3 is given explicitly.
    type.SetType(5, 0x10000000);
    type.index = 3;
    Input* a = NewInput(0, 1, type);
    ASSERT_NE(a, nullptr);
    // An explicit index already in use for the type is refused.
    EXPECT_EQ(NewInput(0, 1, type), nullptr);
    // 0xFFFF takes one more than the highest of the type.
    type.index = 0xFFFF;
    Input* b = NewInput(0, 1, type);
    ASSERT_NE(b, nullptr);
    // 0xFFFF means one more than the highest index of the type: 3 plus 1 gives 4.
    EXPECT_EQ(b->GetSection().index, 4);
    // An empty type becomes the default type, numbered on its own (after the root's "Mirror"
    // input, the one input there before).
    Input* c = NewInput(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetSection().TypeHigh(), Input::kDefaultTypeHigh);
    // In the default type the "Mirror" input holds 0, so the new input gets 1.
    EXPECT_EQ(c->GetSection().index, 1);
    // Port indexes count the inputs before.
    EXPECT_EQ(a->GetIndex(), 1);
    EXPECT_EQ(b->GetIndex(), 2);
    EXPECT_EQ(c->GetIndex(), 3);
    EXPECT_EQ(Receiver()->GetInput(2), b);
}

TEST_F(InputTest, ClockHandlerBitsFollowTheClockHandlersOnly)
{
    Input* input = NewInput(0x1);
    InputLog clock;
    InputLog recording;
    input->AddSecondNotificationHandler(&recording);
    // Adding a clock listener-control handler sets the kClassClockHandlers bits.
    input->AddClockListenerControlNotificationHandler(&clock);
    EXPECT_EQ(input->GetFlags() & Input::kClassClockHandlers, Input::kClassClockHandlers);
    input->RemoveClockListenerControlNotificationHandler(&clock);
    // Removing it clears those bits but leaves the recording bit, which belongs to the second
    // handler.
    EXPECT_EQ(input->GetFlags() & Input::kClassClockHandlers, 0u);
    EXPECT_TRUE(input->GetFlags() & Input::kClassRecording);
    // For this input's class 0x1, setting a clock division answers kResultWrongClass.
    EXPECT_EQ(input->SetClockDivision(2), kResultWrongClass);

    // Hidden inputs stay out of the device's class masks.
    Input* hidden = NewInput(Input::kClassHidden | 0x40);
    ASSERT_NE(hidden, nullptr);
    CVESKCoreLock lock(Core(1));
    // The combined mask has the visible input's 0x1 but not the hidden input's 0x40.
    const uint32_t combined = Core(1).CombinedInputFlags(Receiver());
    EXPECT_TRUE(combined & 0x1);
    EXPECT_FALSE(combined & 0x40);
}

TEST_F(InputTest, SourceMessagesReachTheAddressedInputOrPortZeroOfEveryDevice)
{
    // A device of its own: the root's port 0 is its "Mirror" input.
    CLocalDevice* device = Core(1).CreateLocalDevice(0x20, 77, kIdentityPolicyResolvable, false, 0,
                                                     ZVNS::UTF8String("dev"));
    ASSERT_NE(device, nullptr);
    rig.Pump();
    Input* first = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    Input* second = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->GetIndex(), 0);
    InputLog log1;
    InputLog log2;
    first->AddNotificationHandler(&log1);
    second->AddNotificationHandler(&log2);
    // The stranger sends from port 0x8001.
    const ZVNS::Endpoint stranger(kStranger, 0x8001);

    struct Case {
        bool everyDevice;
        size_t toFirst, toSecond;
    };
    // In the first case the frame is addressed to the second input's device and port and reaches
    // only that input. In the second it is source-only, with no destination, and reaches port 0 of
    // every device: here `first`.
    const std::vector<Case> cases = {{false, 0, 1}, {true, 1, 0}};
    for (const Case& c : cases) {
        log1.entries.clear();
        log2.entries.clear();
        ZVG::CPacket frame;
        if (c.everyDevice) {
            // The source-only flag is added to the usual output flags, and no destination is
            // listed.
            frame.SetUp(uint16_t(Output::kFrameFlags | ZVG::kPacketFlagSourceOnly), 0);
        } else {
            frame.SetUp(Output::kFrameFlags, 0);
            ASSERT_EQ(frame.AddDestinationDevice(second->GetEndpoint()), ZVG::kPacketOK);
        }
        frame.SetSource(stranger);
        CAppInternalControlMessage* message = CAppInternalControlMessage::CreateDisplay241(&Core(1));
        uint16_t size = 0;
        ASSERT_TRUE(message->Serialise(frame, size));
        message->Release();
        rig[1].link->Deliver(frame);
        rig.Pump();
        EXPECT_EQ(log1.Only("message").size(), c.toFirst) << "every device " << c.everyDevice;
        EXPECT_EQ(log2.Only("message").size(), c.toSecond) << "every device " << c.everyDevice;
        // Picks the log that the case expects to receive the message.
        const auto& delivered = c.toFirst ? log1 : log2;
        ASSERT_FALSE(delivered.Only("message").empty());
        // The display message arrives as an internal application object, with the stranger as
        // sender.
        EXPECT_EQ(delivered.Only("message")[0].a, kObjectTypeAppInternal);
        EXPECT_EQ(delivered.Only("message")[0].endpoint, stranger);
    }
}

// A handler that takes the inputs off their device while a message is handed out drops the last
// reference but the input's own: the input lives until the delivery has ended (the handlers after
// it are still told, the message is accounted), then goes once.
TEST_F(InputTest, AHandlerThatRemovesItsInputDuringDeliveryEndsItOnlyAfterTheCall)
{
    CLocalDevice* device = Core(1).CreateLocalDevice(0x20, 78, kIdentityPolicyResolvable, false, 0,
                                                     ZVNS::UTF8String("dev"));
    ASSERT_NE(device, nullptr);
    rig.Pump();
    Input* input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
    ASSERT_NE(input, nullptr);
    // Counts destruction notices for the watched input.
    struct Ends : ZVNS::IObject_NotificationHandler {
        void OnObjectDestroyed(CVESKObject*) override { ++count; }
        int count = 0;
    } ends;
    struct Dropper : InputLog {
        void OnMessage(Input* in, BaseAppMessage* message, bool recording) override
        {
            InputLog::OnMessage(in, message, recording);
            // std::exchange makes sure only the first message removes the inputs, even if more are
            // delivered.
            if (device)
                std::exchange(device, nullptr)->RemoveAllInputs();
        }
        CLocalDevice* device = nullptr;
    } dropper;
    dropper.device = device;
    struct After : InputLog {
        void OnMessage(Input* in, BaseAppMessage* message, bool recording) override
        {
            InputLog::OnMessage(in, message, recording);
            // Records how many destructions had happened when this handler ran: 0 means the input
            // was still alive.
            endsSeen.push_back(ends->count);
        }
        const Ends* ends = nullptr;
        std::vector<int> endsSeen;
    } after;
    after.ends = &ends;
    input->AddWatcher(&ends);
    // The dropper runs before `after`, so `after` is called on an input already taken off its
    // device.
    input->AddNotificationHandler(&dropper);
    input->AddNotificationHandler(&after);

    DeliverEvent(ZVNS::Endpoint(kStranger, 1), input->GetEndpoint(), 60);
    EXPECT_EQ(dropper.device, nullptr) << "the handler was not reached";
    EXPECT_EQ(after.endsSeen, std::vector<int>{0});
    // The input is destroyed exactly once, after the delivery.
    EXPECT_EQ(ends.count, 1);
    // The device has no inputs left.
    EXPECT_EQ(device->GetInputCount(), 0);
}

} // namespace
