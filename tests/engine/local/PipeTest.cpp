// Pipes between engines on the fake network manager: the two-way connection, sending both ways,
// relaying without echo, the pending frame under flow control, long messages, the sweep, the
// reachability reactions, the control traffic towards sources and the pipe index range.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/core/FlowControl.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Pipe.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"

namespace {

using ZTest::EngineNetworkRig;

// Every handler call of one pipe, in order.
class PipeLog : public ZVNS::IPipe_NotificationHandler {
public:
    // One OnDestinationChanged call: which endpoint changed and whether the pipe now counts it as
    // connected.
    struct Change {
        ZVNS::Endpoint endpoint;
        bool connected;
    };
    // One delivered message: its source, its kind, and the pitch word for events, which stays 0
    // for every other message type.
    struct Received {
        ZVNS::Endpoint source;
        uint16_t kind;
        uint16_t firstWord;
    };

    // Changes are kept in call order, so tests read the first entry for the initial connect and
    // the last one for the latest state.
    void OnDestinationChanged(Pipe*, const ZVNS::Endpoint& endpoint, bool connected) override
    {
        changes.push_back({endpoint, connected});
    }
    void OnTransferAcknowledged(Pipe*) override { ++acknowledged; }
    void OnMessage(Pipe*, BaseAppMessage* message) override
    {
        // Stays 0 when the message is not an AppEventMessage, so long data transfers still add one
        // entry each to messages.
        uint16_t word = 0;
        if (auto* event = dynamic_cast<AppEventMessage*>(message))
            word = event->words[AppEventMessage::kWordPitch];
        messages.push_back({message->GetSource(), message->GetKind(), word});
    }
    void OnParameterValue(Pipe*, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                          const ZVNS::Value&, const ZVNS::UTF8String& text, uint16_t extra) override
    {
        // Each parameter call becomes one string, so a whole sequence compares in a single
        // assertion; for example, number 12, text "vol" and extra 3 give "value 12 vol 3".
        parameters.push_back("value " + std::to_string(parameter.number) + " " + Text(text) + " " +
                             std::to_string(extra));
        parameterSources.push_back(endpoint);
    }
    void OnParameterSelectorValue(Pipe*, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                  uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b) override
    {
        parameters.push_back("selector " + std::to_string(parameter.number) + " " + std::to_string(value) + " " +
                             Text(text) + " " + std::to_string(a) + " " + std::to_string(b));
        parameterSources.push_back(endpoint);
    }
    void OnParameterKind4Value(Pipe*, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                               const ZVNS::UTF8String& text, uint16_t value) override
    {
        parameters.push_back("kind4 " + std::to_string(parameter.number) + " " + Text(text) + " " +
                             std::to_string(value));
        parameterSources.push_back(endpoint);
    }
    void OnParameterRefreshRequest(Pipe*, const ZVNS::Endpoint& endpoint) override { refreshes.push_back(endpoint); }

    // Maps a null text pointer to an empty string, so the string concatenations above never take a
    // null char pointer.
    static std::string Text(const ZVNS::UTF8String& text) { return text.GetText() ? text.GetText() : ""; }
    // The pitch words of all received messages in arrival order; used to check both what was
    // delivered and its order.
    std::vector<uint16_t> Pitches() const
    {
        std::vector<uint16_t> list;
        for (const Received& r : messages)
            list.push_back(r.firstWord);
        return list;
    }

    std::vector<Change> changes;
    std::vector<Received> messages;
    std::vector<std::string> parameters;
    std::vector<ZVNS::Endpoint> parameterSources;
    std::vector<ZVNS::Endpoint> refreshes;
    int acknowledged = 0;
};

// Control codes and device-information probes in the frames one engine sent.
struct SentTraffic {
    // Filled by Observe for each engine; tests assign a fresh SentTraffic to count only what a
    // later step sends.
    std::vector<uint8_t> controlCodes;
    int probes = 0;
};

class PipeTest : public ::testing::Test {
protected:
    // Each engine connects and is pumped before the next, so every connect settles on its own
    // before any pipe exists.
    void SetUp() override
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        // The observer is installed only after the connects, so sent[] never counts connect-time
        // traffic.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) { Observe(engine, frame); });
        for (size_t i = 0; i < rig.size(); ++i) {
            // Only the relay engine's pipe is created with true; the relay test depends on engine
            // 1 being the one that forwards.
            pipes[i] = rig.Root(i)->CreatePipe(i == kRelayEngine);
            ASSERT_NE(pipes[i], nullptr);
            CVESKCoreLock lock(Core(i));
            // The handler is added under the owning engine's lock, like every other direct call
            // into a pipe in these tests.
            pipes[i]->AddNotificationHandler(&logs[i]);
        }
    }
    // The observer lambda captures this, so it is cleared before the fixture goes away.
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    // Called for each frame an engine sends: counts device-information requests and collects the
    // code of each internal control message.
    void Observe(size_t engine, const ZVG::CPacket& frame)
    {
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            if (dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(m))
                ++sent[engine].probes;
            auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(m);
            // Only APP records whose number carries the control kind are rebuilt; every other
            // record is skipped.
            if (!record || (record->GetNumber() & BaseAppMessage::kNumberKindMask) != kAppKindControl)
                continue;
            // A record is rebuilt into a message only to read its code; a null result is skipped,
            // and anything built is released straight after.
            BaseAppMessage* built = BaseAppMessage::CreateFromRecord(*record, rig[engine].core);
            if (auto* control = dynamic_cast<CAppInternalControlMessage*>(built))
                sent[engine].controlCodes.push_back(control->code);
            if (built)
                built->Release();
        }
    }

    CVESKCore& Core(size_t i) { return *rig[i].core; }
    ZVNS::Endpoint EndpointOf(size_t i) { return pipes[i]->GetEndpoint(); }
    // The peer device answers as reachable (the probe exchange is tested with the tables).
    void Reach(size_t from, size_t to)
    {
        // Read before the lock: no engine's lock is taken while another's is held.
        const ZVNS::DeviceID peer = EndpointOf(to).device;
        CVESKCoreLock lock(Core(from));
        rig.Root(from)->OnPeerReachable(peer, false);
    }
    // Pipe `from` adds pipe `to`; both devices reachable from each other, everything settled.
    void Join(size_t from, size_t to)
    {
        // The first pump lets the connect and the probe travel; marking both sides reachable and
        // pumping again leaves no traffic in flight.
        ASSERT_EQ(pipes[from]->AddDestination(EndpointOf(to)), kResultOK);
        rig.Pump();
        Reach(from, to);
        Reach(to, from);
        rig.Pump();
    }
    // Holds its own reference to the event only for the send and returns the pipe's result
    // unchanged; immediate defaults to true.
    EEngineResult SendEvent(size_t from, uint16_t pitch, bool immediate = true)
    {
        AppEventMessage* event = AppEventMessage::Create(&Core(from));
        event->words[AppEventMessage::kWordPitch] = pitch;
        const EEngineResult result = pipes[from]->SendAppMessage(event, immediate);
        event->Release();
        return result;
    }
    // Long messages always go non-immediate; the test reads the send's result to see whether an
    // acknowledgement wait holds it back.
    EEngineResult SendLong(size_t from)
    {
        AppDataTransferMessage* data = AppDataTransferMessage::Create(&Core(from));
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // The outcome shows in what the test checks next.
        (void)data->WriteData(0, sizeof(bytes), bytes);
        const EEngineResult result = pipes[from]->SendAppMessage(data, false);
        data->Release();
        return result;
    }
    bool HasDestination(size_t at, size_t of)
    {
        const ZVNS::Endpoint endpoint = EndpointOf(of); // not under the other engine's lock
        CVESKCoreLock lock(Core(at));
        // A linear scan, because the collection is read only by index here.
        CDestinationCollection& list = pipes[at]->Destinations();
        for (uint16_t i = 0; i < list.GetCount(); ++i)
            if (list.GetAt(i) == endpoint)
                return true;
        return false;
    }
    bool HasSource(size_t at, size_t of)
    {
        const ZVNS::Endpoint endpoint = EndpointOf(of);
        CVESKCoreLock lock(Core(at));
        CSourceCollection& list = pipes[at]->Sources();
        for (uint16_t i = 0; i < list.GetCount(); ++i)
            if (list.GetAt(i) == endpoint)
                return true;
        return false;
    }

    // The engine whose pipe was created as a relay in SetUp.
    static constexpr size_t kRelayEngine = 1;
    EngineNetworkRig rig{3};
    // Entries are set to nullptr by tests whose pipes have gone, so later steps never use a
    // removed pipe.
    Pipe* pipes[3] = {};
    PipeLog logs[3];
    SentTraffic sent[3];
};

TEST_F(PipeTest, ConnectionRunsBothWaysAndMessagesRelayBothWays)
{
    // The destination is added, but no probe answer has arrived yet.
    ASSERT_EQ(pipes[0]->AddDestination(EndpointOf(2)), kResultOK);
    // Still probing: the message goes, and the caller hears so.
    EXPECT_EQ(SendEvent(0, 60), kResultProbingOnly);
    rig.Pump();
    // The connect makes the other pipe take the sender as source and destination and connect back.
    EXPECT_TRUE(HasDestination(2, 0));
    EXPECT_TRUE(HasSource(2, 0));
    EXPECT_TRUE(HasSource(0, 2));
    // Exactly one connect each way: engine 0 connects, and engine 2 connects back after taking 0
    // as destination.
    EXPECT_EQ(sent[0].controlCodes, std::vector<uint8_t>{CAppInternalControlMessage::kCodeConnect});
    EXPECT_EQ(sent[2].controlCodes, std::vector<uint8_t>{CAppInternalControlMessage::kCodeConnect});
    EXPECT_GE(sent[0].probes, 1);
    // Added, then (once the probe is answered) reachable: connected both times.
    ASSERT_FALSE(logs[0].changes.empty());
    for (const PipeLog::Change& change : logs[0].changes) {
        EXPECT_EQ(change.endpoint, EndpointOf(2));
        EXPECT_TRUE(change.connected);
    }
    ASSERT_FALSE(logs[2].changes.empty());
    EXPECT_EQ(logs[2].changes[0].endpoint, EndpointOf(0));
    EXPECT_TRUE(logs[2].changes[0].connected);

    // Marking both devices reachable is what makes the later sends answer kResultOK instead of
    // kResultProbingOnly.
    Reach(0, 2);
    Reach(2, 0);
    EXPECT_EQ(SendEvent(0, 61), kResultOK);
    EXPECT_EQ(SendEvent(2, 70), kResultOK);
    rig.Pump();
    // Pitch 60, sent while only probing, still arrives, and it arrives ahead of 61.
    EXPECT_EQ(logs[2].Pitches(), (std::vector<uint16_t>{60, 61}));
    // Only 70 comes back to engine 0; nothing engine 0 sent is returned to it.
    ASSERT_EQ(logs[0].Pitches(), std::vector<uint16_t>{70});
    EXPECT_EQ(logs[0].messages[0].source, EndpointOf(2));
    EXPECT_EQ(logs[0].messages[0].kind, kObjectTypeAppEvent);
}

TEST_F(PipeTest, HeldMessagesLeaveWithTheNextImmediateOne)
{
    Join(0, 2);
    // Non-immediate sends answer kResultOK but stay in the pending frame, so the pump below
    // delivers nothing.
    EXPECT_EQ(SendEvent(0, 1, false), kResultOK);
    EXPECT_EQ(SendEvent(0, 2, false), kResultOK);
    rig.Pump();
    EXPECT_TRUE(logs[2].messages.empty());
    EXPECT_EQ(SendEvent(0, 3, true), kResultOK);
    rig.Pump();
    // All three arrive together, in the order they were sent.
    EXPECT_EQ(logs[2].Pitches(), (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(PipeTest, RelayReachesEveryOtherDestinationButNotTheSender)
{
    // Engines 0 and 2 never join each other, so anything that passes between them has to go
    // through the relay pipe.
    Join(0, kRelayEngine);
    Join(2, kRelayEngine);
    ASSERT_TRUE(HasDestination(kRelayEngine, 0));
    ASSERT_TRUE(HasDestination(kRelayEngine, 2));

    EXPECT_EQ(SendEvent(0, 40), kResultOK);
    rig.Pump();
    EXPECT_EQ(logs[kRelayEngine].Pitches(), std::vector<uint16_t>{40});
    EXPECT_EQ(logs[2].Pitches(), std::vector<uint16_t>{40});
    // The relay forwards to each destination except the one the message came from.
    EXPECT_TRUE(logs[0].messages.empty()) << "relayed back to its sender";

    EXPECT_EQ(SendEvent(2, 41), kResultOK);
    rig.Pump();
    EXPECT_EQ(logs[0].Pitches(), std::vector<uint16_t>{41});
    // Engine 2 still holds only 40, so its own 41 was not echoed back to it.
    EXPECT_EQ(logs[2].Pitches(), std::vector<uint16_t>{40});

    // The relay's own messages still reach both.
    EXPECT_EQ(SendEvent(kRelayEngine, 42), kResultOK);
    // Messages that start at the relay go to all its destinations, since none of them is the
    // sender.
    rig.Pump();
    EXPECT_EQ(logs[0].Pitches(), (std::vector<uint16_t>{41, 42}));
    EXPECT_EQ(logs[2].Pitches(), (std::vector<uint16_t>{40, 42}));
}

TEST_F(PipeTest, AMessageFromAnUnknownPipeMakesItSourceAndDestinationWithoutAConnectBack)
{
    // A frame built by hand with engine 0's pipe endpoint as source and delivered straight to
    // engine 2's link, so pipe 0 itself never sends a connect.
    ZVG::CPacket frame;
    // Uses the same flags and groups that pipe frames use, so engine 2 treats it as pipe traffic.
    frame.SetUp(Pipe::kFrameFlags, Core(0).GetGroups());
    frame.SetSource(EndpointOf(0));
    ASSERT_EQ(frame.ReserveDestinations(1), ZVG::kPacketOK);
    ASSERT_EQ(frame.AddDestination(EndpointOf(2)), ZVG::kPacketOK);
    AppEventMessage* event = AppEventMessage::Create(&Core(0));
    event->words[AppEventMessage::kWordPitch] = 77;
    // Serialise fills in a size the test does not check.
    uint16_t size = 0;
    ASSERT_TRUE(event->Serialise(frame, size));
    event->Release();
    rig[2].link->Deliver(frame);
    rig.Pump();

    EXPECT_EQ(logs[2].Pitches(), std::vector<uint16_t>{77});
    EXPECT_TRUE(HasSource(2, 0));
    EXPECT_TRUE(HasDestination(2, 0));
    ASSERT_FALSE(logs[2].changes.empty());
    EXPECT_EQ(logs[2].changes[0].endpoint, EndpointOf(0));
    EXPECT_TRUE(logs[2].changes[0].connected);
    // Learning of an unknown sender from its message does not make engine 2 send any control
    // message.
    EXPECT_TRUE(sent[2].controlCodes.empty());
    // Pipe 0 never learns of pipe 2, because no connect came back.
    EXPECT_FALSE(HasSource(0, 2));
}

TEST_F(PipeTest, AddDestinationRules)
{
    const ZVNS::DeviceID other = EndpointOf(2).device;
    // Each of these ports is refused as a pipe endpoint even on a known device; 0xFFFE, used
    // further down, is accepted.
    for (uint16_t port : {uint16_t(0), uint16_t(5), uint16_t(0x8000), uint16_t(0xFFFF)})
        EXPECT_EQ(pipes[0]->AddDestination(ZVNS::Endpoint(other, port)), kResultNotPipeEndpoint) << port;
    // A default DeviceID is refused as well, even with a port that is otherwise in the pipe range.
    EXPECT_EQ(pipes[0]->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(), 0x8001)), kResultNotPipeEndpoint);

    Join(0, 2);
    // The change count and traffic are taken after the join, so only the effects of re-adding are
    // measured.
    const size_t changes = logs[0].changes.size();
    sent[0] = SentTraffic();
    // Already a reachable destination: nothing added or raised, but connect and probe go again.
    EXPECT_EQ(pipes[0]->AddDestination(EndpointOf(2)), kResultOK);
    rig.Pump();
    EXPECT_EQ(pipes[0]->GetDestinationCount(), 1);
    EXPECT_EQ(logs[0].changes.size(), changes);
    EXPECT_EQ(sent[0].controlCodes, std::vector<uint8_t>{CAppInternalControlMessage::kCodeConnect});
    EXPECT_EQ(sent[0].probes, 1);

    // The list holds 32.
    for (uint16_t i = 0; i < CDestinationCollection::kMaxDestinations - 1; ++i)
        EXPECT_EQ(pipes[0]->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 40, 100u + i, 0), 0xFFFE)), kResultOK);
    // The list is full, so one more destination fails instead of replacing an old one.
    EXPECT_EQ(pipes[0]->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 41, 1, 0), 0xFFFE)),
              kResultTooManyDestinations);
}

TEST_F(PipeTest, RemoveDisconnectsAndTheOtherSideLetsGo)
{
    Join(0, 2);
    sent[0] = SentTraffic();
    EXPECT_EQ(pipes[0]->RemoveDestination(EndpointOf(2)), kResultOK);
    // The first remove took the entry, so a second remove finds nothing.
    EXPECT_EQ(pipes[0]->RemoveDestination(EndpointOf(2)), kResultNotFound);
    rig.Pump();
    EXPECT_EQ(sent[0].controlCodes, std::vector<uint8_t>{CAppInternalControlMessage::kCodeDisconnect});
    EXPECT_FALSE(HasDestination(2, 0));
    // The disconnect makes engine 2 drop engine 0 both as destination and as source.
    EXPECT_FALSE(HasSource(2, 0));
    ASSERT_FALSE(logs[2].changes.empty());
    EXPECT_FALSE(logs[2].changes.back().connected);
    ASSERT_FALSE(logs[0].changes.empty());
    EXPECT_EQ(logs[0].changes.back().endpoint, EndpointOf(2));
    EXPECT_FALSE(logs[0].changes.back().connected);
}

TEST_F(PipeTest, SetSingleDestinationKeepsOnlyAReachableOne)
{
    Join(0, 1);
    Join(0, 2);
    // An endpoint that is not already a destination is refused, and both existing destinations
    // remain.
    EXPECT_EQ(pipes[0]->SetSingleDestination(ZVNS::Endpoint(ZVNS::DeviceID(2, 9, 9, 0), 0xFFFE)),
              kResultNotFound);
    EXPECT_EQ(pipes[0]->GetDestinationCount(), 2);
    EXPECT_EQ(pipes[0]->SetSingleDestination(EndpointOf(2)), kResultOK);
    rig.Pump();
    // The other destination is removed; the pump carries its disconnect to engine 1, which then
    // lets go of engine 0.
    EXPECT_EQ(pipes[0]->GetDestinationCount(), 1);
    EXPECT_EQ(pipes[0]->GetDestination(0), EndpointOf(2));
    EXPECT_FALSE(HasDestination(1, 0));
    // Searches the whole log, since the disconnect of endpoint 1 need not be the last change
    // recorded.
    bool left = false;
    for (const PipeLog::Change& change : logs[0].changes)
        left = left || (change.endpoint == EndpointOf(1) && !change.connected);
    EXPECT_TRUE(left);
}

// A pipe held back by flow control answers 30 like an output, and keeps what it holds through the
// next preparation instead of dropping it.
TEST_F(PipeTest, FlowControlHoldsTheFrameAndAnswersHeldBack)
{
    Join(0, 2);
    // Pitch 10 waits in the pending frame before flow control pauses.
    EXPECT_EQ(SendEvent(0, 10, false), kResultOK);
    CFlowControl& flow = Core(0).GetFlowControl();
    flow.SetPaused(true);
    EXPECT_EQ(pipes[0]->FlushPending(), kResultHeldBack);
    // The held-back immediate send does not join the frame: the frame still holds one message, and
    // only 10 and 12 arrive in the end.
    EXPECT_EQ(SendEvent(0, 11), kResultHeldBack);
    {
        CVESKCoreLock lock(Core(0));
        // Preparing a frame while paused also answers kResultHeldBack and leaves the pending frame
        // untouched.
        EXPECT_EQ(pipes[0]->PrepareFrame(ZVNS::Endpoint(), false), kResultHeldBack);
        EXPECT_EQ(pipes[0]->GetPendingFrame().GetMessageCount(), 1);
        // A reachability change asks for a new frame; the held one must survive that too.
        pipes[0]->OnDeviceReachable(EndpointOf(2).device);
        EXPECT_EQ(pipes[0]->GetPendingFrame().GetMessageCount(), 1);
    }
    rig.Pump();
    EXPECT_TRUE(logs[2].messages.empty());

    flow.SetPaused(false);
    EXPECT_EQ(SendEvent(0, 12), kResultOK);
    rig.Pump();
    // Once flow control resumes, the next immediate send carries out the held 10 together with 12.
    EXPECT_EQ(logs[2].Pitches(), (std::vector<uint16_t>{10, 12}));
}

TEST_F(PipeTest, LongMessageWaitsForAcknowledgementOrTwoSweeps)
{
    Join(0, 1);
    Join(0, 2);
    EXPECT_EQ(SendLong(0), kResultOK);
    // The first long message leaves and starts an acknowledgement wait, so the second one is
    // refused while that wait lasts.
    EXPECT_EQ(SendLong(0), kResultHeldBack);
    rig.Pump();
    // One long message each at engines 1 and 2; the refused one was never sent.
    EXPECT_EQ(logs[1].messages.size(), 1u);
    EXPECT_EQ(logs[2].messages.size(), 1u);

    // The receiver acknowledges towards its sources.
    EXPECT_EQ(pipes[2]->SendTransferAcknowledge(), kResultOK);
    rig.Pump();
    EXPECT_EQ(logs[0].acknowledged, 1);
    // The acknowledgement from engine 2 alone ends the wait, even though engine 1 has not
    // acknowledged.
    EXPECT_EQ(SendLong(0), kResultOK);

    // Without one, two sweeps free the next.
    EXPECT_EQ(SendLong(0), kResultHeldBack);
    {
        CVESKCoreLock lock(Core(0));
        // The first sweep alone does not end the wait.
        pipes[0]->Sweep();
    }
    EXPECT_EQ(SendLong(0), kResultHeldBack);
    {
        CVESKCoreLock lock(Core(0));
        pipes[0]->Sweep();
    }
    // After the second sweep the wait is over, and the next long message leaves and starts a new
    // one.
    EXPECT_EQ(SendLong(0), kResultOK);
    // An acknowledgement nobody waits for is not reported.
    EXPECT_EQ(pipes[1]->SendTransferAcknowledge(), kResultOK);
    EXPECT_EQ(pipes[2]->SendTransferAcknowledge(), kResultOK);
    rig.Pump();
    // Of the two acknowledgements sent, only one is counted, which brings the total to 2.
    EXPECT_EQ(logs[0].acknowledged, 2);
}

TEST_F(PipeTest, ASilentPeerIsDroppedAtTheFifthSweep)
{
    Join(0, 2);
    // Four sweeps with no traffic from engine 0 still keep it as destination.
    for (int sweep = 1; sweep <= 4; ++sweep) {
        CVESKCoreLock lock(Core(2));
        pipes[2]->Sweep();
        EXPECT_TRUE(HasDestination(2, 0)) << sweep;
    }
    // Traffic is reset so that only what the fifth sweep causes is counted.
    sent[2] = SentTraffic();
    {
        CVESKCoreLock lock(Core(2));
        pipes[2]->Sweep();
    }
    EXPECT_FALSE(HasSource(2, 0));
    EXPECT_FALSE(HasDestination(2, 0));
    EXPECT_FALSE(logs[2].changes.back().connected);
    rig.Pump();
    // Dropping the silent peer sends it one disconnect.
    EXPECT_EQ(sent[2].controlCodes, std::vector<uint8_t>{CAppInternalControlMessage::kCodeDisconnect});
}

TEST_F(PipeTest, KeepAlivesAndMessagesKeepAPeerAlive)
{
    Join(0, 2);
    for (int sweep = 0; sweep < 8; ++sweep) {
        CVESKCoreLock lock(Core(2));
        pipes[2]->Sweep();
        if (sweep % 2 == 1) {
            // A refresh on every second sweep restarts the silence count before it reaches five.
            EXPECT_TRUE(Core(2).PipesRefreshSourceDevice(rig.Root(2), EndpointOf(0).device));
        }
    }
    EXPECT_TRUE(HasDestination(2, 0));
    // Refreshing a device that no pipe knows answers false.
    EXPECT_FALSE(Core(2).PipesRefreshSourceDevice(rig.Root(2), ZVNS::DeviceID(9, 9, 9, 0)));
}

// The device's periodic work sweeps its pipes; the peer's keep-alives hold a connection, and a peer
// that falls silent is let go.
TEST_F(PipeTest, TheDeviceSweepKeepsLivePeersAndDropsSilentOnes)
{
    Join(0, 2);
    // Only engine 2's device runs periodic maintenance, so its pipe is the only one swept.
    rig.Root(2)->SetMaintenanceEnabled(true);
    // Eight maintenance periods pass, and engine 0's keep-alives hold the connection the whole
    // time.
    rig.Advance(8 * CLocalDevice::kPipeMaintenancePeriodMs);
    EXPECT_TRUE(HasSource(2, 0));
    EXPECT_TRUE(HasDestination(2, 0));

    // While engine 0's link refuses to send, engine 2 hears nothing from it and drops it within
    // the next eight periods.
    rig[0].link->RefuseSend(true);
    rig.Advance(8 * CLocalDevice::kPipeMaintenancePeriodMs);
    EXPECT_FALSE(HasSource(2, 0));
    EXPECT_FALSE(HasDestination(2, 0));
    // Sending is re-enabled so the rig is left in its usual state.
    rig[0].link->RefuseSend(false);
}

TEST_F(PipeTest, SweepDropsUnreachableDestinationsQuietly)
{
    Join(0, 2);
    const ZVNS::DeviceID peer = EndpointOf(2).device;
    {
        CVESKCoreLock lock(Core(0));
        CDeviceIDDestinationCollection& table = rig.Root(0)->GetPeerDestinations();
        table.MarkProbing(peer);
        // Advancing the probe cycle kMaxProbeCycles times ends the probing for the peer without an
        // answer.
        for (uint8_t i = 0; i < CDeviceIDDestinationCollection::kMaxProbeCycles; ++i)
            table.AdvanceProbing();
    }
    sent[0] = SentTraffic();
    // The count of warnings is taken beforehand, so that any warning the sweep raises would show.
    const size_t warnings = rig[0].handler.warnings.size();
    {
        CVESKCoreLock lock(Core(0));
        pipes[0]->Sweep();
    }
    // The unreachable destination is removed, and the removal is reported as a disconnect.
    EXPECT_EQ(pipes[0]->GetDestinationCount(), 0);
    EXPECT_FALSE(logs[0].changes.back().connected);
    rig.Pump();
    // No disconnect goes to a peer that cannot be reached, and no warning is raised for it.
    EXPECT_TRUE(sent[0].controlCodes.empty());
    EXPECT_EQ(rig[0].handler.warnings.size(), warnings);
}

TEST_F(PipeTest, ReachabilityAndIdentityReactions)
{
    Join(0, 2);
    const ZVNS::DeviceID peer = EndpointOf(2).device;
    // A long message waits for the peer's acknowledgement; the peer leaving ends the wait.
    EXPECT_EQ(SendLong(0), kResultOK);
    // The second long message is held back, showing that the wait started by the first is still in
    // place.
    EXPECT_EQ(SendLong(0), kResultHeldBack);
    rig.Pump();
    // The log is cleared so that the indices below count only the reactions that follow.
    logs[0].changes.clear();
    {
        CVESKCoreLock lock(Core(0));
        // The peer going back to probing disconnects the destination once and ends the
        // long-message wait.
        rig.Root(0)->OnPeerProbing(peer, true);
    }
    ASSERT_EQ(logs[0].changes.size(), 1u);
    EXPECT_FALSE(logs[0].changes[0].connected);
    EXPECT_EQ(pipes[0]->GetLongMessageWait(), 0);
    {
        CVESKCoreLock lock(Core(0));
        // Becoming reachable again reports the same destination as connected.
        rig.Root(0)->OnPeerReachable(peer, false);
    }
    ASSERT_EQ(logs[0].changes.size(), 2u);
    EXPECT_TRUE(logs[0].changes[1].connected);

    // Any serial that differs from the peer's current one will do here.
    const uint32_t newSerial = peer.serial + 0x100;
    {
        CVESKCoreLock lock(Core(0));
        // The identity change rewrites the destination's serial in place and reports the moved
        // endpoint as connected.
        Pipe::ForEachDeviceIdentityChanged(rig.Root(0)->GetPipes(), peer, newSerial);
    }
    ZVNS::Endpoint moved = EndpointOf(2);
    moved.device.serial = newSerial;
    EXPECT_EQ(pipes[0]->GetDestination(0).device, moved.device);
    ASSERT_EQ(logs[0].changes.size(), 3u);
    EXPECT_EQ(logs[0].changes[2].endpoint, moved);
    EXPECT_TRUE(logs[0].changes[2].connected);
}

TEST_F(PipeTest, ParameterTrafficGoesToSourcesAndRefreshToDestinations)
{
    Join(0, 2);
    ZVNS::ParameterID parameter;
    parameter.number = 12;
    // Parameter messages from pipe 2 go to its sources; engine 0 became one when it connected.
    EXPECT_EQ(pipes[2]->SendParameterValue(parameter, ZVNS::Value(), ZVNS::UTF8String("vol"), 3), kResultOK);
    EXPECT_EQ(pipes[2]->SendParameterSelectorValue(parameter, 4, ZVNS::UTF8String("sel"), 5, 6), kResultOK);
    EXPECT_EQ(pipes[2]->SendParameterKind4Value(parameter, ZVNS::UTF8String("k4"), 7), kResultOK);
    // A refresh request goes the other way, from pipe 0 to its destinations.
    EXPECT_EQ(pipes[0]->SendParameterRefreshRequest(), kResultOK);
    rig.Pump();
    EXPECT_EQ(logs[0].parameters,
              (std::vector<std::string>{"value 12 vol 3", "selector 12 4 sel 5 6", "kind4 12 k4 7"}));
    for (const ZVNS::Endpoint& source : logs[0].parameterSources) {
        EXPECT_EQ(source, EndpointOf(2));
    }
    EXPECT_EQ(logs[2].refreshes, std::vector<ZVNS::Endpoint>{EndpointOf(0)});

    // Without sources there is nobody to tell.
    EXPECT_EQ(pipes[1]->SendParameterKind4Value(parameter, ZVNS::UTF8String("k4"), 7), kResultNoDestination);
    EXPECT_EQ(pipes[1]->SendServiceMessage(0x1234, 0, 0, 0, 0, ZVNS::UTF8String()), kResultNoDestination);
    // This code is refused as a service code, while 0x1234 below is accepted and sent.
    EXPECT_EQ(pipes[0]->SendServiceMessage(0x0234, 0, 0, 0, 0, ZVNS::UTF8String()), kResultNotServiceCode);
    EXPECT_EQ(pipes[0]->SendServiceMessage(0x1234, 0, 0, 0, 0, ZVNS::UTF8String()), kResultOK);
}

TEST_F(PipeTest, PipeIndicesCountDownAndStopBefore0x8000)
{
    CLocalDevice* device = rig.Root(0);
    // The fixture's own pipe was the device's first, so it holds kFirstPipeIndex.
    EXPECT_EQ(EndpointOf(0).port, kFirstPipeIndex);
    Pipe* second = device->CreatePipe(false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetEndpoint().port, kFirstPipeIndex - 1);
    EXPECT_EQ(device->GetPipe(kFirstPipeIndex - 1), second);
    // Lookup by port does not reach 0x8000.
    EXPECT_EQ(device->GetPipe(0x8000), nullptr);

    Pipe* last = nullptr;
    // Creates pipes until the device holds kMaxPipes; each CreatePipe must succeed on the way.
    while (device->GetPipeCount() < kMaxPipes) {
        last = device->CreatePipe(false);
        ASSERT_NE(last, nullptr) << device->GetPipeCount();
    }
    ASSERT_NE(last, nullptr);
    // The last index a pipe gets is the lowest one lookups and delivery reach.
    EXPECT_EQ(last->GetEndpoint().port, kLowestPipeIndex);
    EXPECT_EQ(device->GetPipe(kLowestPipeIndex), last);
    // A full device refuses one more pipe, and its count stays at kMaxPipes.
    EXPECT_EQ(device->CreatePipe(false), nullptr);
    EXPECT_EQ(device->GetPipeCount(), kMaxPipes);
    device->RemoveAllPipes();
    // The fixture's pipe went with RemoveAllPipes, so its pointer is cleared.
    pipes[0] = nullptr;
}

// A handler that takes its pipe off the device while a message or a control message is handed out
// drops the last reference but the pipe's own: the pipe lives until the call has ended (the
// handlers after it are still told), then goes once.
TEST_F(PipeTest, AHandlerThatRemovesItsPipeDuringDeliveryEndsItOnlyAfterTheCall)
{
    // On the first message or refresh request it removes every pipe on engine 2's device,
    // including the one that is calling it.
    struct Dropper : PipeLog {
        void OnMessage(Pipe* pipe, BaseAppMessage* message) override
        {
            PipeLog::OnMessage(pipe, message);
            Drop();
        }
        void OnParameterRefreshRequest(Pipe* pipe, const ZVNS::Endpoint& endpoint) override
        {
            PipeLog::OnParameterRefreshRequest(pipe, endpoint);
            Drop();
        }
        void Drop()
        {
            if (device)
                std::exchange(device, nullptr)->RemoveAllPipes();
        }
        CLocalDevice* device = nullptr;
    };
    // Counts how often the watched pipe is destroyed.
    struct Ends : ZVNS::IObject_NotificationHandler {
        void OnObjectDestroyed(CVESKObject*) override { ++count; }
        int count = 0;
    };
    // Told after the dropper: sees the pipe still alive.
    struct After : PipeLog {
        void OnMessage(Pipe* pipe, BaseAppMessage* message) override
        {
            PipeLog::OnMessage(pipe, message);
            endsSeen.push_back(ends->count);
        }
        void OnParameterRefreshRequest(Pipe* pipe, const ZVNS::Endpoint& endpoint) override
        {
            PipeLog::OnParameterRefreshRequest(pipe, endpoint);
            endsSeen.push_back(ends->count);
        }
        const Ends* ends = nullptr;
        std::vector<int> endsSeen;
    };
    // One case delivers an app message and the other a refresh request, so both delivery paths are
    // covered.
    const struct {
        const char* name;
        std::function<void()> send;
    } cases[] = {
        {"message", [this] { EXPECT_EQ(SendEvent(0, 64), kResultOK); }},
        {"control", [this] { EXPECT_EQ(pipes[0]->SendParameterRefreshRequest(), kResultOK); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case removed engine 2's pipes, so the second case makes a new pipe before
        // joining again.
        if (!pipes[2]) {
            pipes[2] = rig.Root(2)->CreatePipe(false);
            ASSERT_NE(pipes[2], nullptr);
        }
        Join(0, 2);
        // The handlers are fresh objects for each case and are added after Join, so they see only
        // the send below.
        Dropper dropper;
        dropper.device = rig.Root(2);
        Ends ends;
        After after;
        after.ends = &ends;
        {
            // The watcher and both handlers are added under engine 2's lock, with the dropper
            // first so it is told before the second handler.
            CVESKCoreLock lock(Core(2));
            pipes[2]->AddWatcher(&ends);
            pipes[2]->AddNotificationHandler(&dropper);
            pipes[2]->AddNotificationHandler(&after);
        }
        c.send();
        rig.Pump();
        EXPECT_EQ(dropper.device, nullptr) << "the handler was not reached";
        // The second handler was told while the pipe was still alive.
        EXPECT_EQ(after.endsSeen, std::vector<int>{0});
        // Destroyed exactly once, and only after the call had ended.
        EXPECT_EQ(ends.count, 1);
        EXPECT_EQ(rig.Root(2)->GetPipeCount(), 0);
        pipes[2] = nullptr;
        // The other side forgets the pipe that went.
        ASSERT_EQ(pipes[0]->RemoveDestination(ZVNS::Endpoint(rig.Root(2)->GetID(), kFirstPipeIndex)), kResultOK);
        rig.Pump();
    }
}

} // namespace
