// Answers to snapshot and signal requests between two engines: setup-data collect and restore
// statuses, and the connected-devices walk.
#include <gtest/gtest.h>

#include <vector>

#include "EngineNetworkRig.h"
#include "PortTestSupport.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/Output.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/SetupData.h"
#include "engine/local/SnapshotTasks.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"

using ZTest::EngineNetworkRig;

namespace {

// The application's snapshot handler: records the requests and takes them when told to.
class SnapshotHandler : public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    // One request as passed to the handler, copied so tests can check it after the call returns.
    struct Request {
        uint32_t taskId;
        uint8_t mode;
        uint32_t cookie;
        uint32_t offset;
        uint16_t size; // maximum (collect) or length (restore)
        bool last;
        std::vector<uint8_t> data;
    };
    bool OnCollectSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset,
                               uint16_t maximum) override
    {
        // Returns `take`: `true` takes the request, `false` declines it.
        collects.push_back({taskId, mode, cookie, offset, maximum, false, {}});
        return take;
    }
    bool OnRestoreSnapshotData(CLocalDevice*, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset,
                               uint16_t length, bool last, const uint8_t* data) override
    {
        restores.push_back({taskId, mode, cookie, offset, length, last,
                            data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
        return take;
    }
    // Tests set this to `false` to make the handler decline.
    bool take = true;
    std::vector<Request> collects;
    std::vector<Request> restores;
};

// A reply or answer signal engine 1 sent, with the time it left.
struct Answer {
    // Rig time when the observer saw the frame leave, used to check the time-out bounds.
    uint32_t atMs;
    ZVNS::DeviceID from;
    ZVNS::DeviceID to;
    // Fields a message kind does not carry stay 0, so checks on them compare against zero.
    uint16_t transactionId = 0;
    uint8_t status = 0;
    uint8_t format = 0;
    uint8_t mode = 0;
    uint8_t last = 0;
    uint32_t context = 0;
    uint32_t nextOffset = 0;
    std::vector<uint8_t> data;
    // Only filled for connected-devices answers: `words[1]` tells a device answer from the end.
    uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {};
    ZVNS::Endpoint endpoint;
};

// One device, "Snap", on engine 1 answers requests sent by engine 0's root device.
class SnapshotAnswerTest : public ::testing::Test {
protected:
    // Sent with every request and expected back unchanged in each reply.
    static constexpr uint16_t kTransaction = 0x4321;
    // Sent as the context of each request. Replies show whether they echo it or give 0.
    static constexpr uint32_t kContext = 0xC0FFEE;

    void SetUp() override
    {
        // Created before the cores connect.
        device = rig[1].core->CreateLocalDevice(40, 0x40, kIdentityPolicyResolvable, false, 0,
                                                ZVNS::UTF8String("Snap"));
        ASSERT_NE(device, nullptr);
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(1000);
        // Requests come from engine 0's root device, and every answer must be addressed back to
        // it.
        asking = rig[0].core->GetRootDeviceID();
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            // Only engine 1's frames are recorded, so only the device's answers are seen and not
            // the requests.
            if (engine != 1)
                return;
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
                Answer a;
                a.atMs = rig.Now();
                a.from = frame.GetSource().device;
                a.to = frame.GetDestinations().GetCount() ? frame.GetDestinations().GetAt(0).device : ZVNS::DeviceID();
                if (auto* c = dynamic_cast<ZVG::CZVMessage_SM_D_CollectSetupDataReply*>(m)) {
                    a.transactionId = c->transactionId;
                    a.status = c->status;
                    a.format = c->format;
                    a.mode = c->mode;
                    a.last = c->last;
                    a.context = c->context;
                    a.nextOffset = c->nextOffset;
                    if (c->GetData())
                        a.data.assign(c->GetData(), c->GetData() + c->GetDataLength());
                    collectReplies.push_back(a);
                } else if (auto* r = dynamic_cast<ZVG::CZVMessage_SM_D_RestoreSetupDataReply*>(m)) {
                    a.transactionId = r->transactionId;
                    a.status = r->status;
                    a.context = r->context;
                    a.nextOffset = r->nextOffset;
                    restoreReplies.push_back(a);
                } else if (auto* s = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(m);
                           s && s->words[0] == CTaskProcessSIGConnectedDevices::kSignalAnswer) {
                    std::copy(s->words, s->words + ZVG::CZVMessage_SM_Signal::kWordCount, a.words);
                    a.endpoint = s->endpoint;
                    signals.push_back(a);
                }
            }
        });
    }
    void TearDown() override { rig.manager.SetObserver(nullptr); }

    // The pump lets any immediate answer be recorded before the function returns.
    void SendFromA(ZVG::CPacket& frame)
    {
        CVESKCore& core = *rig[0].core;
        {
            CVESKCoreLock lock(core);
            ASSERT_TRUE(core.SendFrame(frame));
        }
        rig.Pump();
    }
    // Sends a collect request with context `kContext` and the given mode, offset and maximum
    // length.
    void Collect(uint16_t mode, uint32_t offset, uint16_t maxLength)
    {
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_D_CollectSetupDataRequest(asking, device->GetID(), 0, kTransaction, mode, kContext,
                                                          offset, maxLength),
                  nullptr);
        SendFromA(frame);
    }
    // Sends a restore request whose length is the data size, with the given last flag.
    void Restore(uint8_t mode, uint32_t offset, const std::vector<uint8_t>& data, bool last)
    {
        ZVG::CPacket frame;
        auto* m = frame.BuildSM_D_RestoreSetupDataRequest(asking, device->GetID(), 0, kTransaction);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->SetData(mode, kContext, offset, uint32_t(data.size()), last, data.data()));
        SendFromA(frame);
    }
    // Every answer comes from the device, goes to engine 0's root, and echoes the transaction.
    void AddressedToAsker(const Answer& a)
    {
        EXPECT_EQ(a.from, device->GetID());
        EXPECT_EQ(a.to, asking);
        EXPECT_EQ(a.transactionId, kTransaction);
    }

    EngineNetworkRig rig{2};
    CLocalDevice* device = nullptr;
    ZVNS::DeviceID asking;
    SnapshotHandler handler;
    std::vector<Answer> collectReplies, restoreReplies, signals;
};

TEST_F(SnapshotAnswerTest, CollectWithoutTakerIsRefusedAtOnce)
{
    // No handler is set, so the device refuses at once.
    Collect(2, 0, 512);
    ASSERT_EQ(collectReplies.size(), 1u);
    const Answer& a = collectReplies[0];
    AddressedToAsker(a);
    EXPECT_EQ(a.status, CTaskProcessSMCollectSnapshotData::kStatusRefused);
    // A refusal carries no format, mode or context, but marks itself last.
    EXPECT_EQ(a.format, 0);
    EXPECT_EQ(a.mode, 0);
    EXPECT_EQ(a.context, 0u);
    EXPECT_EQ(a.nextOffset, 0u);
    EXPECT_EQ(a.last, 1);
    EXPECT_TRUE(a.data.empty());
    // Nothing is left to answer again later.
    rig.Advance(3000);
    EXPECT_EQ(collectReplies.size(), 1u);
}

TEST_F(SnapshotAnswerTest, CollectIsCappedAndAnsweredWithTheHandlersChunk)
{
    device->SetSnapshotNotificationHandler(&handler);
    // The maximum asked for, 4000, is more than one chunk. The handler sees `kSetupDataMaxChunk`
    // instead.
    Collect(3, 16, 4000);
    ASSERT_EQ(handler.collects.size(), 1u);
    const SnapshotHandler::Request& r = handler.collects[0];
    EXPECT_EQ(r.size, ZVG::kSetupDataMaxChunk);
    EXPECT_EQ(r.mode, 3);
    EXPECT_EQ(r.cookie, kContext);
    EXPECT_EQ(r.offset, 16u);
    // A handler that takes the request answers later, so no reply has gone out yet.
    EXPECT_TRUE(collectReplies.empty());

    const uint8_t chunk[5] = {1, 2, 3, 4, 5};
    // The reply goes out inside this call; it is recorded without a pump.
    EXPECT_EQ(device->CollectSnapshotDataReply(r.taskId, 0x11, 21, sizeof(chunk), true, chunk), kResultOK);
    ASSERT_EQ(collectReplies.size(), 1u);
    const Answer& a = collectReplies[0];
    AddressedToAsker(a);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.format, 0x11);
    // Mode and context come from the request; format, next offset and data come from the
    // application's reply.
    EXPECT_EQ(a.mode, 3);
    EXPECT_EQ(a.context, kContext);
    EXPECT_EQ(a.nextOffset, 21u);
    EXPECT_EQ(a.last, 1);
    EXPECT_EQ(a.data, std::vector<uint8_t>(chunk, chunk + sizeof(chunk)));
    // Answered once: a second reply finds no task, and the time-out sends nothing more.
    EXPECT_EQ(device->CollectSnapshotDataReply(r.taskId, 0x11, 21, sizeof(chunk), true, chunk),
              kResultNoTask);
    rig.Advance(3000);
    EXPECT_EQ(collectReplies.size(), 1u);
}

TEST_F(SnapshotAnswerTest, UnansweredRequestsTimeOutAfterTwoSeconds)
{
    device->SetSnapshotNotificationHandler(&handler);
    const uint32_t start = rig.Now();
    Collect(3, 0, 100);
    // The collect and the restore wait side by side; the handler takes both and never answers.
    Restore(3, 0, {9, 9}, false);
    ASSERT_EQ(handler.restores.size(), 1u);
    EXPECT_EQ(handler.restores[0].data, (std::vector<uint8_t>{9, 9}));
    ASSERT_TRUE(rig.AdvanceUntil([&] { return !collectReplies.empty() && !restoreReplies.empty(); }, 4000));

    const Answer& c = collectReplies[0];
    AddressedToAsker(c);
    EXPECT_EQ(c.status, CTaskProcessSMCollectSnapshotData::kStatusNoAnswer);
    EXPECT_EQ(c.mode, 3);
    // The no-answer collect keeps the request's mode and context, but carries no data.
    EXPECT_EQ(c.context, kContext);
    EXPECT_EQ(c.last, 1);
    EXPECT_TRUE(c.data.empty());
    const Answer& r = restoreReplies[0];
    AddressedToAsker(r);
    EXPECT_EQ(r.status, CTaskProcessSMRestoreSnapshotData::kStatusNoAnswer);
    // The no-answer restore gives context 0, unlike the collect.
    EXPECT_EQ(r.context, 0u);
    EXPECT_EQ(r.nextOffset, 0u);
    // Both replies must leave after the time-out, but no later than the time-out plus a task's
    // start delay and two maximum tick delays.
    for (const Answer* a : {&c, &r}) {
        EXPECT_GT(a->atMs - start, CTaskProcessSMCollectSnapshotData::kAnswerTimeoutMs);
        EXPECT_LE(a->atMs - start, CTaskProcessSMCollectSnapshotData::kAnswerTimeoutMs + ZVG::CBaseTask::kDefaultStartDelayMs +
                                       2 * CVESKCore::kMaxTickDelayMs);
    }
    // A reply after the time-out has no task to go to.
    EXPECT_EQ(device->RestoreSnapshotDataReply(handler.restores[0].taskId, 0, 2), kResultNoTask);
    rig.Advance(1000);
    EXPECT_EQ(collectReplies.size(), 1u);
    EXPECT_EQ(restoreReplies.size(), 1u);
}

TEST_F(SnapshotAnswerTest, RestoreStatusesComeFromTheTakerOrSeven)
{
    // No handler for the mode: 7, context and next offset 0, at once.
    Restore(2, 0, {1, 2, 3}, true);
    ASSERT_EQ(restoreReplies.size(), 1u);
    AddressedToAsker(restoreReplies[0]);
    EXPECT_EQ(restoreReplies[0].status, CTaskProcessSMRestoreSnapshotData::kStatusNoTaker);
    EXPECT_EQ(restoreReplies[0].context, 0u);
    EXPECT_EQ(restoreReplies[0].nextOffset, 0u);

    // A handler that declines: the same.
    device->SetSnapshotNotificationHandler(&handler);
    handler.take = false;
    // A handler that returns `false` gets the same status as no handler at all.
    Restore(2, 0, {1}, true);
    ASSERT_EQ(restoreReplies.size(), 2u);
    EXPECT_EQ(restoreReplies[1].status, CTaskProcessSMRestoreSnapshotData::kStatusNoTaker);

    // A handler that takes it answers with its own status and the request's context.
    handler.take = true;
    Restore(2, 8, {4, 5, 6}, false);
    ASSERT_EQ(handler.restores.size(), 2u);
    const SnapshotHandler::Request& r = handler.restores[1];
    EXPECT_EQ(r.offset, 8u);
    // For a restore, `size` holds the data length: three bytes here.
    EXPECT_EQ(r.size, 3);
    EXPECT_FALSE(r.last);
    // Taking the request holds the reply back until the application answers.
    EXPECT_EQ(restoreReplies.size(), 2u);
    // Status 17 and next offset 11 are passed through unchanged. The context is filled in from the
    // request.
    EXPECT_EQ(device->RestoreSnapshotDataReply(r.taskId, 17, 11), kResultOK);
    ASSERT_EQ(restoreReplies.size(), 3u);
    AddressedToAsker(restoreReplies[2]);
    EXPECT_EQ(restoreReplies[2].status, 17);
    EXPECT_EQ(restoreReplies[2].context, kContext);
    EXPECT_EQ(restoreReplies[2].nextOffset, 11u);
}

TEST_F(SnapshotAnswerTest, TasksStillWaitingWhenTheEngineGoesAnswerOnce)
{
    device->SetSnapshotNotificationHandler(&handler);
    Collect(3, 0, 64);
    Restore(3, 0, {1}, true);
    ASSERT_EQ(handler.collects.size(), 1u);
    ASSERT_EQ(handler.restores.size(), 1u);
    // What the core's end does with its task manager: each task ends once with its no-answer
    // reply, and a late reply from the application finds nothing.
    {
        CVESKCoreLock lock(*rig[1].core);
        // `RemoveAll` ends both tasks inside this call, each with its no-answer reply, so no pump
        // is needed before the checks.
        rig[1].core->GetTaskManager().RemoveAll();
    }
    ASSERT_EQ(collectReplies.size(), 1u);
    ASSERT_EQ(restoreReplies.size(), 1u);
    EXPECT_EQ(collectReplies[0].status, CTaskProcessSMCollectSnapshotData::kStatusNoAnswer);
    EXPECT_EQ(restoreReplies[0].status, CTaskProcessSMRestoreSnapshotData::kStatusNoAnswer);
    EXPECT_EQ(device->CollectSnapshotDataReply(handler.collects[0].taskId, 0, 0, 0, true, nullptr),
              kResultNoTask);
}

// ---- connected devices ---------------------------------------------------------------------------------

class ConnectedDevicesTest : public SnapshotAnswerTest {
protected:
    // Each pass of B's worker: the task manager's processing.
    void Pass()
    {
        // Runs engine 1's task manager once at the rig's current time, standing in for one worker
        // pass.
        CVESKCore& core = *rig[1].core;
        CVESKCoreLock lock(core);
        core.GetTaskManager().Process(rig.Now());
    }
    void Query(uint16_t walkMode)
    {
        // Each query starts from an empty `signals` list, so its answers count from zero.
        signals.clear();
        ASSERT_EQ(rig[0].core->SendSignalToDevice(device->GetID(), CLocalDevice::kSignalConnectedDevicesQuery, walkMode,
                                                  0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint()),
                  kVESKResultOK);
        rig.Pump();
    }
    // Adds each peer to the device's destinations. Only peers marked reachable are reported by the
    // walk.
    void Sends(CLocalDevice* d, const std::vector<ZVNS::DeviceID>& peers, bool reachable = true)
    {
        CVESKCoreLock lock(*rig[1].core);
        for (const ZVNS::DeviceID& peer : peers) {
            ASSERT_NE(d->GetPeerDestinations().Acquire(peer), kDeviceIDNoEntry);
            if (reachable)
                d->GetPeerDestinations().MarkReachable(peer);
        }
    }
    // Runs passes until the end answer; the devices reported, one per pass.
    std::vector<ZVNS::DeviceID> Walk()
    {
        std::vector<ZVNS::DeviceID> reported;
        for (int pass = 0; pass < 16; ++pass) {
            const size_t before = signals.size();
            Pass();
            rig.Pump();
            EXPECT_LE(signals.size(), before + 1) << "one answer per pass";
            if (signals.size() == before)
                continue;
            const Answer& a = signals.back();
            EXPECT_EQ(a.to, asking);
            if (a.words[1] == CTaskProcessSIGConnectedDevices::kAnswerEnd) {
                EXPECT_EQ(a.endpoint, ZVNS::Endpoint());
                return reported;
            }
            EXPECT_EQ(a.words[1], CTaskProcessSIGConnectedDevices::kAnswerDevice);
            EXPECT_EQ(a.endpoint.port, 0);
            reported.push_back(a.endpoint.device);
        }
        ADD_FAILURE() << "no end answer";
        return reported;
    }

    // Distinct IDs, so a device reported twice would show in the list.
    const ZVNS::DeviceID d1{3, 1, 1, 0}, d2{3, 2, 2, 0}, d3{3, 3, 3, 0}, d4{3, 4, 4, 0}, d5{3, 5, 5, 0},
        d6{3, 6, 6, 0};
};

TEST_F(ConnectedDevicesTest, ReachableDestinationsOnePerPassThenTheEnd)
{
    Sends(device, {d1});
    Sends(device, {d2}, false); // still probing
    Sends(device, {d3});
    Query(CTaskProcessSIGConnectedDevices::kWalkDeviceOnly);
    EXPECT_TRUE(signals.empty()); // nothing before the worker's next pass
    // d2 is not reachable and is skipped. The others come in the order they were added.
    EXPECT_EQ(Walk(), (std::vector<ZVNS::DeviceID>{d1, d3}));
    // Three answers, all from the device.
    ASSERT_EQ(signals.size(), 3u);
    for (const Answer& a : signals)
        EXPECT_EQ(a.from, device->GetID());
    // The task is gone: further passes send nothing.
    Pass();
    rig.Pump();
    EXPECT_EQ(signals.size(), 3u);
}

TEST_F(ConnectedDevicesTest, SubDevicesAreWalkedByModeAndReportEachDeviceOnce)
{
    // s2 is made with the flag set, and s21 hangs below s2.
    CLocalDevice* s1 = device->CreateSubDevice(1, false, 0, nullptr);
    CLocalDevice* s2 = device->CreateSubDevice(2, true, 0, nullptr); // flag 0x01
    ASSERT_TRUE(s1 && s2);
    CLocalDevice* s21 = s2->CreateSubDevice(3, false, 0, nullptr);
    ASSERT_NE(s21, nullptr);
    Sends(device, {d1});
    Sends(s1, {d1, d4});
    Sends(s2, {d5});
    Sends(s21, {d6});

    struct Case {
        uint16_t mode;
        std::vector<ZVNS::DeviceID> expected;
    };
    // Mode 0 reports the device's own d1. Mode 1 adds s1's d4 but not s2's d5. Mode 2 also reaches
    // s2 and its sub-device s21. d1 is held by both the device and s1, yet reported once.
    const Case cases[] = {
        {0, {d1}},
        {1, {d1, d4}},
        {2, {d1, d4, d5, d6}},
    };
    for (const Case& c : cases) {
        Query(c.mode);
        EXPECT_EQ(Walk(), c.expected) << c.mode;
    }
}

TEST_F(ConnectedDevicesTest, DeviceWithoutDestinationsAnswersTheEndOnly)
{
    Query(2);
    // With no destinations the first answer is already the end.
    EXPECT_TRUE(Walk().empty());
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].from, device->GetID());
}

// ---- the "Mirror" echo -----------------------------------------------------------------------------------

class MirrorEchoTest : public ZTest::TwoEnginePorts {
protected:
    void SetUp() override
    {
        ZTest::TwoEnginePorts::SetUp();
        // The handler is read under engine 1's lock.
        CVESKCoreLock lock(Core(1));
        handler = Core(1).GetRootDeviceInputHandler();
        // Every root device gets its "Mirror" ports when it is made.
        mirror = handler->GetMirrorOutput();
        ASSERT_NE(mirror, nullptr);
        ASSERT_STREQ(mirror->GetName().GetText(), "Mirror");
        // Finds the receiver's input named "Mirror", which must be its first input.
        for (uint16_t i = 0; i < Receiver()->GetInputs().GetCount(); ++i)
            if (Input* input = Receiver()->GetInputs().GetAt(i); input && std::string(input->GetNameRef().GetText()) == "Mirror")
                mirrorInput = input;
        ASSERT_NE(mirrorInput, nullptr);
        EXPECT_EQ(mirrorInput->GetIndex(), 0);
    }
    // Sends an event from output `index` of engine 0's root to the "Mirror" input.
    void SendFrom(Output* output, uint16_t pitch)
    {
        AppEventMessage* event = AppEventMessage::Create(&Core(0));
        ASSERT_NE(event, nullptr);
        event->words[AppEventMessage::kWordPitch] = pitch;
        EXPECT_EQ(output->SendAppMessage(event, true), kResultOK);
        event->Release();
        rig.Pump();
    }

    CRootDeviceInputHandler* handler = nullptr;
    Output* mirror = nullptr;
    Input* mirrorInput = nullptr;
};

TEST_F(MirrorEchoTest, MessageGoesBackToThePortItCameFrom)
{
    // Six ports each way on the sender: the echo must come back to port 5, not 0.
    std::vector<Output*> outputs;
    std::vector<Input*> inputs;
    std::vector<ZTest::InputLog> logs(6);
    for (int i = 0; i < 6; ++i) {
        outputs.push_back(NewOutput(0, 0));
        inputs.push_back(NewInput(0, 0));
        ASSERT_TRUE(outputs.back() && inputs.back());
        inputs.back()->AddNotificationHandler(&logs[i]);
    }
    Output* sender = outputs[5];
    // The sender and the input that should get the echo share an index.
    ASSERT_EQ(sender->GetIndex(), inputs[5]->GetIndex());
    Connect(sender, mirrorInput);
    // Engine 1 must be able to reach the sender's device for the echo to go out.
    Reach(1, Sender()->GetID());
    {
        CVESKCoreLock lock(Core(1));
        Receiver()->GetPeerDestinations().MarkReachable(Sender()->GetID());
    }

    SendFrom(sender, 61);
    ASSERT_EQ(mirror->GetDestinationCount(), 1);
    // The first message sets the mirror's one destination to the sending output's endpoint.
    EXPECT_EQ(mirror->GetDestination(0), sender->GetEndpoint());
    const std::vector<ZTest::InputLog::Entry> echoed = logs[5].Only("message");
    ASSERT_EQ(echoed.size(), 1u);
    // The echo comes from the mirror output, with the pitch unchanged.
    EXPECT_EQ(echoed[0].endpoint, mirror->GetEndpoint());
    EXPECT_EQ(echoed[0].words[AppEventMessage::kWordPitch], 61);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(logs[i].Only("message").empty()) << i;

    // The same sender again: the destination stays as it is.
    ZTest::OutputRecorder recorder;
    // The recorder catches any destination change the second message might make.
    mirror->AddNotificationHandler(&recorder);
    SendFrom(sender, 62);
    EXPECT_TRUE(recorder.changes.empty());
    ASSERT_EQ(logs[5].Only("message").size(), 2u);
    EXPECT_EQ(logs[5].Only("message")[1].words[AppEventMessage::kWordPitch], 62);

    // Another sender takes the single destination over.
    Output* other = outputs[2];
    Connect(other, mirrorInput);
    SendFrom(other, 63);
    ASSERT_EQ(mirror->GetDestinationCount(), 1);
    // The new sender replaces the old one; there is still just one destination.
    EXPECT_EQ(mirror->GetDestination(0), other->GetEndpoint());
    ASSERT_EQ(logs[2].Only("message").size(), 1u);
    mirror->RemoveNotificationHandler(&recorder);
}

TEST_F(MirrorEchoTest, NoEchoOnceTheApplicationRemovedTheOutput)
{
    Output* sender = NewOutput(0, 0);
    Input* back = NewInput(0, 0);
    ASSERT_TRUE(sender && back);
    ZTest::InputLog log;
    back->AddNotificationHandler(&log);
    Connect(sender, mirrorInput);
    Reach(1, Sender()->GetID());
    SendFrom(sender, 1);
    ASSERT_EQ(log.Only("message").size(), 1u);

    // Removing the receiver's outputs clears the handler's mirror output.
    Receiver()->RemoveAllOutputs();
    {
        CVESKCoreLock lock(Core(1));
        EXPECT_EQ(handler->GetMirrorOutput(), nullptr);
    }
    // With no mirror output the message still arrives, but nothing comes back.
    SendFrom(sender, 2); // delivered, not echoed
    EXPECT_EQ(log.Only("message").size(), 1u);
}

} // namespace
