// Engines joining the fake network manager: the connect handshake, the declaration of the local
// devices, the network-state machine with its information request, link loss and reconnection,
// refused identities, and global learning mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineNetworkRig.h"
#include "engine/local/Input.h"
#include "engine/local/Output.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/ProtocolVersion.h"

using ZTest::EngineNetworkRig;
using ZTest::MessageCodes;

namespace {

using Codes = std::vector<uint32_t>;

// Connects engine i and lets the manager's answers arrive.
void ConnectAndSettle(EngineNetworkRig& rig, size_t i)
{
    // Connect returns 0 when the link accepts the connection; the unreachable-manager test below
    // expects 1 otherwise. A failure here returns only from this helper.
    ASSERT_EQ(rig[i].core->Connect(), 0);
    rig.Pump();
    // One pump is enough for the grant to arrive and reach kConnectionEstablished; the network is
    // not yet stable at this point.
    ASSERT_EQ(rig[i].core->GetConnectionState(), kConnectionEstablished);
}

} // namespace

TEST(EngineConnection, HandshakeDeclaresTheRootThenConnectsThenSettles)
{
    EngineNetworkRig rig(2);
    auto& a = rig[0];
    const ZVNS::DeviceID root = a.core->GetRootDeviceID();
    // start is taken before Connect, so the timing of stability below counts from the connect
    // call.
    const uint32_t start = rig.Now();

    EXPECT_EQ(a.core->Connect(), 0);
    // Only the duplicate resolution goes out before the manager answers.
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionConnecting);
    // TakeSent empties the link's queue, so later checks see only the frames sent after this
    // point.
    EXPECT_EQ(MessageCodes(a.link->TakeSent()), Codes{ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest});
    EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationDeclaring);
    EXPECT_TRUE(a.handler.notices.empty());

    rig.Pump();
    // The grant declares the root; the connection then redeclares it as modified.
    EXPECT_EQ(MessageCodes(a.link->TakeSent()), (Codes{ZVG::kCodeLM_DeviceDeclared, ZVG::kCodeLM_DeviceModified}));
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionEstablished);
    EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationDeclared);
    EXPECT_EQ(a.handler.Codes(), Codes{ZVNS::CNT_Connected});
    ZTest::FakeNetworkManager::DeviceEntry entry;
    // The manager keeps an entry for the root that names the index of the engine that declared it.
    ASSERT_TRUE(rig.manager.FindDevice(root, entry));
    EXPECT_EQ(entry.engine, 0u);

    // The network settles 500 ms after the last change; only then is the manager asked.
    rig.Advance(500);
    // At exactly 500 ms the request has not gone out, so the wait is strictly longer than 500 ms.
    EXPECT_EQ(rig.manager.GetInfoRequestCount(), 0u);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_NetworkStable) == 1; }, 200));
    EXPECT_EQ(rig.manager.GetInfoRequestCount(), 1u);
    const uint32_t stable = a.handler.TimeOf(ZVNS::CNT_NetworkStable);
    // The difference is unsigned; it exceeds 500 because the information request itself goes out
    // only after the wait.
    EXPECT_GT(stable - start, 500u);
    // Ticks come at most every 40 ms: one to ask, one to settle after the answer.
    EXPECT_LE(stable - start, 500u + 2 * CVESKCore::kMaxTickDelayMs + EngineNetworkRig::kStepMs);
    EXPECT_EQ(a.handler.Codes(), (Codes{ZVNS::CNT_Connected, ZVNS::CNT_NetworkStable}));
    uint16_t own = 0, manager = 0;
    // Both versions are written by reference; the manager's reads kProtocolVersion because the
    // fake manager reports it unless a test sets another, as the old-manager test does.
    a.core->GetProtocolVersions(own, manager);
    EXPECT_EQ(own, ZVG::kProtocolVersion);
    EXPECT_EQ(manager, ZVG::kProtocolVersion);

    // A settled network with a known version asks nothing more.
    rig.Advance(3000);
    // Three further seconds bring neither a second request nor a second stable notice.
    EXPECT_EQ(rig.manager.GetInfoRequestCount(), 1u);
    EXPECT_EQ(a.handler.Count(ZVNS::CNT_NetworkStable), 1u);
}

TEST(EngineConnection, TwoEnginesSeeEachOthersDeclarationsAndSettle)
{
    EngineNetworkRig rig(2);
    ConnectAndSettle(rig, 0);
    ConnectAndSettle(rig, 1);
    // Each engine contributes its root, so the manager lists two devices.
    EXPECT_EQ(rig.manager.GetDevices().size(), 2u);
    ASSERT_TRUE(rig.AdvanceUntil(
        [&] {
            return rig[0].handler.Count(ZVNS::CNT_NetworkStable) > 0 && rig[1].handler.Count(ZVNS::CNT_NetworkStable) > 0;
        },
        2000));

    // A directed frame from one engine's device reaches the other engine only.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {0x1234, 0, 0, 0, 0};
    ZVG::CPacket frame;
    // The signal goes from engine 0's root to engine 1's root, with text "x" and an empty
    // endpoint.
    ASSERT_NE(frame.BuildSM_Signal(rig[0].core->GetRootDeviceID(), rig[1].core->GetRootDeviceID(), 0, words, "x",
                                   ZVNS::Endpoint()),
              nullptr);
    // The counts are read before sending, so the checks compare increments rather than totals,
    // which the handshake has already raised.
    const uint64_t receivedBefore = rig[1].core->GetSender().framesReceived;
    const uint64_t ownBefore = rig[0].core->GetSender().framesReceived;
    {
        CVESKCoreLock lock(*rig[0].core);
        // SendFrame is called under the core lock, and the lock is released before pumping so that
        // the rig can carry the frame.
        EXPECT_TRUE(rig[0].core->SendFrame(frame));
    }
    rig.Pump();
    EXPECT_EQ(rig[1].core->GetSender().framesReceived, receivedBefore + 1);
    // The sender's own received count stays unchanged, so the frame was not delivered back to it.
    EXPECT_EQ(rig[0].core->GetSender().framesReceived, ownBefore);
}

// Mended: one information request used to be sent and never repeated, so a lost answer kept the
// network unstable for good while the version read 65535.
TEST(EngineConnection, LostInformationAnswerIsAskedForAgainAndVersionReadsZeroMeanwhile)
{
    EngineNetworkRig rig(1);
    auto& a = rig[0];
    // The fake manager still counts information requests but leaves them unanswered until this is
    // switched back on.
    rig.manager.SetAnswerInfoRequests(false);
    ConnectAndSettle(rig, 0);

    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.GetInfoRequestCount() == 1; }, 1000));
    const uint32_t asked = rig.Now();
    // manager starts at 1, so the check proves that GetProtocolVersions wrote 0 and did not leave
    // the value untouched.
    uint16_t own = 0, manager = 1;
    a.core->GetProtocolVersions(own, manager);
    EXPECT_EQ(manager, 0);
    EXPECT_TRUE(a.core->IsInfoRequestOutstanding());

    // While the answer is due, no second request.
    rig.Advance(CVESKCore::kInfoRequestRetryMs - 2 * EngineNetworkRig::kStepMs);
    // Two steps short of kInfoRequestRetryMs after the first request, the count is still 1.
    EXPECT_EQ(rig.manager.GetInfoRequestCount(), 1u);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.manager.GetInfoRequestCount() == 2; }, 200));
    // The retry comes strictly after the retry period, measured from the first request.
    EXPECT_GT(rig.Now() - asked, CVESKCore::kInfoRequestRetryMs);
    // Without an answer the network never reports stable.
    EXPECT_EQ(a.handler.Count(ZVNS::CNT_NetworkStable), 0u);

    rig.manager.SetAnswerInfoRequests(true);
    // The wait allows a full retry period, since the next request, which is answered, may be up to
    // a period away.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_NetworkStable) == 1; },
                                 CVESKCore::kInfoRequestRetryMs + 200));
    a.core->GetProtocolVersions(own, manager);
    EXPECT_EQ(manager, ZVG::kProtocolVersion);
    // The answer clears the outstanding flag.
    EXPECT_FALSE(a.core->IsInfoRequestOutstanding());
}

TEST(EngineConnection, OldManagerIsReportedButTheNetworkStillSettles)
{
    EngineNetworkRig rig(1);
    // One below the oldest compatible version triggers the incompatibility notice.
    rig.manager.SetProtocolVersion(CVESKCore::kZUZOldestCompatibleVersion - 1);
    ConnectAndSettle(rig, 0);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig[0].handler.Count(ZVNS::CNT_NetworkStable) == 1; }, 1000));
    // The incompatibility notice comes between connected and stable; it stops neither the
    // connection nor the settling.
    EXPECT_EQ(rig[0].handler.Codes(),
              (Codes{ZVNS::CNT_Connected, ZVNS::CNT_ZUZNotCompatible, ZVNS::CNT_NetworkStable}));
    EXPECT_EQ(rig[0].core->GetConnectionState(), kConnectionEstablished);
}

TEST(EngineConnection, LinkLossDisconnectsWithinTwoSecondsAndReconnectsEveryFourSeconds)
{
    EngineNetworkRig rig(2);
    auto& a = rig[0];
    ConnectAndSettle(rig, 0);
    ConnectAndSettle(rig, 1);
    rig.Advance(1000);
    // The notice count and connect count are taken after a second of running, so later checks see
    // only what the loss causes.
    const size_t before = a.handler.notices.size();
    const uint32_t firstConnects = a.link->GetConnectCount();

    // The manager cannot be reached again for a while.
    a.link->SetConnectResult(ZTest::FakeMessageLink::kRefused);
    // Dropping engine 0 removes its root from the manager, as the failed lookup below shows.
    rig.manager.LoseEngine(0);
    const uint32_t lost = rig.Now();
    ZTest::FakeNetworkManager::DeviceEntry gone;
    EXPECT_FALSE(rig.manager.FindDevice(a.core->GetRootDeviceID(), gone));

    // The loss is found by the periodic connection check, so the wait is one check period plus a
    // margin.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_Disconnected) == 1; },
                                 CVESKCore::kConnectionCheckPeriodMs + 100));
    // Measured from the moment of the loss, the notice comes within one check period plus two rig
    // steps.
    EXPECT_LE(a.handler.TimeOf(ZVNS::CNT_Disconnected, before) - lost,
              CVESKCore::kConnectionCheckPeriodMs + 2 * EngineNetworkRig::kStepMs);
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionLost);
    // Losing the link also undeclares the root.
    EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationUndeclared);

    // Attempts come more than 4 s apart, at the 2 s job that follows.
    std::vector<uint32_t> attempts;
    uint32_t seen = a.link->GetConnectCount();
    // Steps through at most 20 s, one rig step at a time, and notes the time of each new connect
    // attempt until three are seen.
    for (uint32_t passed = 0; passed < 20000 && attempts.size() < 3; passed += EngineNetworkRig::kStepMs) {
        rig.Advance(EngineNetworkRig::kStepMs);
        if (a.link->GetConnectCount() != seen) {
            seen = a.link->GetConnectCount();
            attempts.push_back(rig.Now());
        }
    }
    ASSERT_EQ(attempts.size(), 3u);
    // Each attempt raises the link's connect count by exactly one.
    EXPECT_EQ(seen, firstConnects + 3);
    for (size_t i = 1; i < attempts.size(); ++i) {
        // Consecutive attempts are strictly more than kReconnectDelayMs apart, and at most one
        // check period and one step more, because an attempt waits for the next check job after
        // the delay.
        EXPECT_GT(attempts[i] - attempts[i - 1], CVESKCore::kReconnectDelayMs);
        EXPECT_LE(attempts[i] - attempts[i - 1],
                  CVESKCore::kReconnectDelayMs + CVESKCore::kConnectionCheckPeriodMs + EngineNetworkRig::kStepMs);
    }
    // Between refused attempts the state stays connecting, and no second disconnect notice is
    // raised.
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionConnecting);
    EXPECT_EQ(a.handler.Count(ZVNS::CNT_Disconnected), 1u);

    // Once the manager is back, the next attempt declares again and connects.
    a.link->SetConnectResult(0);
    // Success shows as a second CNT_Connected, the first one being from the initial connect.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_Connected) == 2; },
                                 CVESKCore::kReconnectDelayMs + CVESKCore::kConnectionCheckPeriodMs + 100));
    ZTest::FakeNetworkManager::DeviceEntry entry;
    // The reconnection declares the root again, so the manager finds it.
    EXPECT_TRUE(rig.manager.FindDevice(a.core->GetRootDeviceID(), entry));
    ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_NetworkStable) == 2; }, 2000));
}

TEST(EngineConnection, RefusedIdentityLeavesTheDeviceUndeclaredAndIsAskedAgain)
{
    struct Case {
        // The duplicate-resolution result that the manager is forced to send.
        uint16_t result;
        uint32_t event;
    };
    // Results 3, 4 and 5 each map to a different refusal event.
    const Case cases[] = {
        {3, CVESKCore::kDeviceEventRefused},
        {4, CVESKCore::kDeviceEventRefusedFixed},
        {5, CVESKCore::kDeviceEventRefusedOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // A fresh rig per case keeps counts such as the duplicate-request count independent
        // between cases.
        EngineNetworkRig rig(1);
        auto& a = rig[0];
        ZTest::RecordingDeviceHandler events;
        rig.Root(0)->AddNotificationHandler(&events);
        rig.manager.ForceDuplicateResult(c.result);

        EXPECT_EQ(a.core->Connect(), 0);
        rig.Pump();
        // Declaration started (3), then refused with the answer's event; no connection.
        EXPECT_EQ(events.events, (Codes{CVESKCore::kDeviceEventDeclarationReset, c.event}));
        EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationUndeclared);
        EXPECT_EQ(a.core->GetConnectionState(), kConnectionConnecting);
        EXPECT_EQ(a.handler.Count(ZVNS::CNT_Connected), 0u);
        // Only the duplicate-resolution request went out; no declaration follows a refusal.
        EXPECT_EQ(MessageCodes(a.link->TakeSent()), Codes{ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest});

        // The worker tries again after 4 s; this time the manager grants the identity.
        rig.manager.ForceDuplicateResult(0);
        ASSERT_TRUE(rig.AdvanceUntil([&] { return a.handler.Count(ZVNS::CNT_Connected) == 1; },
                                     CVESKCore::kReconnectDelayMs + CVESKCore::kConnectionCheckPeriodMs + 100));
        // Two requests: the refused one and the granted retry.
        EXPECT_EQ(rig.manager.GetDuplicateRequestCount(), 2u);
        EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationDeclared);
        // The handler is removed before events goes out of scope at the end of the iteration, so
        // the device keeps no pointer to it.
        rig.Root(0)->RemoveNotificationHandler(&events);
    }
}

TEST(EngineConnection, ManagerOutOfMemoryIsReportedAndTheDeviceStaysDeclaring)
{
    EngineNetworkRig rig(1);
    // kDuplicateNoMemory is neither a grant nor a refusal: the engine reports a notice and leaves
    // the device declaring.
    rig.manager.ForceDuplicateResult(CVESKCore::kDuplicateNoMemory);
    EXPECT_EQ(rig[0].core->Connect(), 0);
    rig.Pump();
    // The memory notice is the only network notice; no CNT_Connected follows.
    EXPECT_EQ(rig[0].handler.Codes(), Codes{ZVNS::CNT_ZUZNotEnoughMemory});
    EXPECT_EQ(rig[0].core->GetDeclarationState(rig.Root(0)), kDeclarationDeclaring);
    EXPECT_EQ(rig[0].core->GetConnectionState(), kConnectionConnecting);
}

TEST(EngineConnection, ConnectWithoutAReachableManager)
{
    EngineNetworkRig rig(1);
    auto& a = rig[0];
    a.link->SetConnectResult(ZTest::FakeMessageLink::kRefused);
    // A refusing link makes Connect return 1, and nothing is sent.
    EXPECT_EQ(a.core->Connect(), 1);
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionConnecting);
    EXPECT_EQ(a.link->GetSentCount(), 0u);

    // Without any link the answer is the same.
    a.core->SetMessageLink(nullptr);
    // With no link at all, Connect reports the same failure.
    EXPECT_EQ(a.core->Connect(), 1);
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionConnecting);
    // Puts the rig's link back, so the core refers to it again.
    a.core->SetMessageLink(a.link);
}

TEST(EngineConnection, DisconnectEndsTheConnectionAndPausesOnlyWhenThereWasOne)
{
    EngineNetworkRig rig(1);
    auto& a = rig[0];
    // Pauses() is called on the class, not on a rig, so it is cleared before each check to show
    // only the pauses of that one Disconnect.
    EngineNetworkRig::Pauses().clear();
    // Disconnecting a core that never connected asks for no pause and raises no notice.
    a.core->Disconnect();
    EXPECT_TRUE(EngineNetworkRig::Pauses().empty());
    EXPECT_TRUE(a.handler.notices.empty());

    ConnectAndSettle(rig, 0);
    EngineNetworkRig::Pauses().clear();
    a.core->Disconnect();
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionIdle);
    EXPECT_FALSE(a.link->IsConnected());
    EXPECT_EQ(a.link->GetDisconnectCount(), 1u);
    EXPECT_EQ(a.core->GetDeclarationState(rig.Root(0)), kDeclarationUndeclared);
    EXPECT_EQ(a.handler.Codes(), (Codes{ZVNS::CNT_Connected, ZVNS::CNT_Disconnected}));
    // A real disconnection asks for exactly one pause of kDisconnectPauseMs.
    EXPECT_EQ(EngineNetworkRig::Pauses(), Codes{CVESKCore::kDisconnectPauseMs});

    // Idle: the worker does not reconnect on its own.
    const uint32_t connects = a.link->GetConnectCount();
    // This is longer than a reconnect delay plus a check period, which is enough for an attempt
    // after a loss but brings none after a disconnect.
    rig.Advance(CVESKCore::kReconnectDelayMs + CVESKCore::kConnectionCheckPeriodMs + 100);
    EXPECT_EQ(a.link->GetConnectCount(), connects);
}

TEST(EngineConnection, LateGrantAfterDisconnectDoesNotConnect)
{
    EngineNetworkRig rig(1);
    auto& a = rig[0];
    EXPECT_EQ(a.core->Connect(), 0);
    // The grant is on its way when the application disconnects.
    a.core->Disconnect();
    // Pumping hands the grant to a core that is already idle; the core neither connects nor
    // notifies.
    rig.Pump();
    EXPECT_EQ(a.core->GetConnectionState(), kConnectionIdle);
    EXPECT_EQ(a.handler.Count(ZVNS::CNT_Connected), 0u);
}

TEST(EngineConnection, SetFitnessReachesTheManager)
{
    EngineNetworkRig rig(1);
    ConnectAndSettle(rig, 0);
    rig[0].core->SetFitness(42);
    // The fitness is read back from the manager right after the call, with no pump in between.
    EXPECT_EQ(rig.manager.GetLastFitness(), 42);
}

TEST(EngineConnection, GlobalLearningModeRunsWhileAnnouncedAndEndsTwoSecondsAfterTheLast)
{
    EngineNetworkRig rig(2);
    ConnectAndSettle(rig, 0);
    ConnectAndSettle(rig, 1);
    auto& b = rig[1];
    // Port 3 of engine 0's root; engine 1 must name it as the source of the running notice.
    const ZVNS::Endpoint learner(rig[0].core->GetRootDeviceID(), 3);
    // Builds a source-only signal with kSignalGlobalLearning in word 0 and the on flag in word 1,
    // and sends it from engine 0 under its lock.
    auto announce = [&](uint16_t on) {
        const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {CVESKCore::kSignalGlobalLearning, on, 0, 0, 0};
        ZVG::CPacket frame;
        ASSERT_NE(frame.BuildSM_SignalSourceOnly(rig[0].core->GetRootDeviceID(), 0, words, nullptr, learner), nullptr);
        CVESKCoreLock lock(*rig[0].core);
        EXPECT_TRUE(rig[0].core->SendFrame(frame));
    };

    const size_t before = b.handler.notices.size();
    // Three announcements one second apart keep the mode running; only the first one starts it.
    for (int i = 0; i < 3; ++i) {
        announce(1);
        rig.Pump();
        rig.Advance(1000);
    }
    EXPECT_EQ(b.handler.Count(ZVNS::CNT_GlobalLearningModeRunning), 1u);
    // The running notice is the first one after before, and it names the learner.
    EXPECT_EQ(b.handler.notices.at(before).endpoint, learner);
    EXPECT_EQ(b.handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 0u);
    // last is the time of the third announcement, one second before now.
    const uint32_t last = rig.Now() - 1000;
    ASSERT_TRUE(rig.AdvanceUntil([&] { return b.handler.Count(ZVNS::CNT_GlobalLearningModeLeaved) == 1; }, 2000));
    const uint32_t left = b.handler.TimeOf(ZVNS::CNT_GlobalLearningModeLeaved, before);
    // The mode ends no earlier than kLearningExpiryMs after the last announcement, and at most two
    // rig steps later.
    EXPECT_GE(left - last, CVESKCore::kLearningExpiryMs);
    EXPECT_LE(left - last, CVESKCore::kLearningExpiryMs + 2 * EngineNetworkRig::kStepMs);

    // Switched off by the learner: at once.
    announce(1);
    rig.Pump();
    // An explicit off ends the mode without waiting, which gives the second running and the second
    // leaved notice.
    announce(0);
    rig.Pump();
    EXPECT_EQ(b.handler.Count(ZVNS::CNT_GlobalLearningModeRunning), 2u);
    EXPECT_EQ(b.handler.Count(ZVNS::CNT_GlobalLearningModeLeaved), 2u);
}

namespace {

// Counts network notices from whichever thread runs the core.
class CountingHandler : public ZVNS::IVESK_NotificationHandler {
public:
    void OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&) override
    {
        if (code == ZVNS::CNT_Connected)
            ++connected;
    }
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override {}
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    // Atomic because the worker threads increment it while the test thread polls it.
    std::atomic<int> connected{0};
};

// A pause function that returns at once, so the workers never sleep in real time.
void NoPause(uint32_t) {}

} // namespace

// The same handshake with running workers: the link wakes each worker, which answers on its own.
TEST(EngineConnection, RunningWorkersConnectThroughTheManager)
{
    ZVG::CThreadManager threads;
    ZTest::FakeNetworkManager manager;
    CVESKCore* cores[2];
    CountingHandler handlers[2];
    for (int i = 0; i < 2; ++i) {
        ZTest::FakeMessageLink& link = manager.AddEngine();
        // Each core gets its own link from the manager and runs without the rig, on real worker
        // threads.
        cores[i] = new CVESKCore(EngineNetworkRig::kMode, &threads, kEngineSectionsMaker);
        CVESKCore* core = cores[i];
        // core is captured by value, so each link's waker wakes its own core's worker whenever
        // something is delivered.
        link.SetWaker([core] { core->WakeWorker(); });
        core->SetPauseFunction(&NoPause);
        core->SetMessageLink(&link);
        core->AddNotificationHandler(&handlers[i]);
        ASSERT_TRUE(core->Start());
    }
    for (CVESKCore* core : cores)
        EXPECT_EQ(core->Connect(), 0);

    // Polls in real time with a 5 s limit, since the workers run on their own threads and not on
    // the rig's clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((handlers[0].connected == 0 || handlers[1].connected == 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handlers[0].connected, 1);
    EXPECT_EQ(handlers[1].connected, 1);
    EXPECT_EQ(manager.GetDevices().size(), 2u);
    // Each core is destroyed while the handlers and the manager, which live on the stack, are
    // still alive.
    for (CVESKCore* core : cores)
        core->Destroy();
}

namespace {

// Records which local devices the device pass ticks; a chosen device keeps reporting more work.
class TickRecordingCore : public CVESKCore {
public:
    explicit TickRecordingCore(ZVG::CThreadManager* threads)
        : CVESKCore(EngineNetworkRig::kMode, threads, kEngineSectionsMaker)
    {
    }
    // Records each tick with the device and the time; returning true only for the busy device
    // reports that it has more work.
    bool TickLocalDevice(CLocalDevice* device, uint32_t nowMs) override
    {
        ticks.push_back({device->GetID(), nowMs});
        return device->GetID() == busy;
    }
    size_t TicksOf(const ZVNS::DeviceID& id) const
    {
        size_t n = 0;
        for (const auto& t : ticks)
            n += t.first == id ? 1 : 0;
        return n;
    }
    std::vector<std::pair<ZVNS::DeviceID, uint32_t>> ticks;
    // A default-constructed ID matches no device, so by default every device reports no more work.
    ZVNS::DeviceID busy;
};

} // namespace

TEST(EngineDevicePass, IdleDevicesAreTickedOncePerPassEveryHundredMilliseconds)
{
    // The factory makes the rig build the recording core in place of a plain CVESKCore, which
    // makes the static_cast below valid.
    EngineNetworkRig rig(1, [](ZVG::CThreadManager* threads) { return new TickRecordingCore(threads); });
    auto& core = static_cast<TickRecordingCore&>(*rig[0].core);
    CDeviceManager& manager = *core.GetDeviceManager();
    CLocalDevice* first = manager.CreateDevice(kKindBaseLocalDevice, 2, 10, kIdentityPolicyResolvable, 0, 0,
                                               ZVNS::UTF8String("one"));
    CLocalDevice* second = manager.CreateDevice(kKindBaseLocalDevice, 2, 11, kIdentityPolicyResolvable, 0, 0,
                                                ZVNS::UTF8String("two"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The expected tree order: the root first, then the two devices in creation order.
    const ZVNS::DeviceID ids[] = {core.GetRootDeviceID(), first->GetID(), second->GetID()};

    rig.Advance(1000);
    const size_t passes = core.TicksOf(ids[0]);
    // Passes are at most kPassIdleIntervalMs plus kMaxTickDelayMs apart, and at least
    // kPassIdleIntervalMs apart, plus one for a pass at the start; with 100 and 40 ms, 1000 ms
    // gives 7 to 11 passes.
    EXPECT_GE(passes, 1000u / (CVESKCore::kPassIdleIntervalMs + CVESKCore::kMaxTickDelayMs));
    EXPECT_LE(passes, 1000u / CVESKCore::kPassIdleIntervalMs + 1);
    // Every device, the root included, is ticked once in each pass.
    for (const ZVNS::DeviceID& id : ids)
        EXPECT_EQ(core.TicksOf(id), passes);
    // Within a pass the devices come in tree order, one pass at least 100 ms after the other.
    for (size_t i = 3; i < core.ticks.size(); i += 3)
        EXPECT_GE(core.ticks[i].second - core.ticks[i - 3].second, CVESKCore::kPassIdleIntervalMs);
    // Ticks come in groups of three, one group per pass; the bound i + 2 stops the loop before an
    // incomplete last group.
    for (size_t i = 0; i + 2 < core.ticks.size(); i += 3)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(core.ticks[i + k].first, ids[k]);
}

TEST(EngineDevicePass, BusyDeviceIsTickedEveryFiveMillisecondsAndHoldsTheOtherJobsBack)
{
    EngineNetworkRig rig(1, [](ZVG::CThreadManager* threads) { return new TickRecordingCore(threads); });
    auto& core = static_cast<TickRecordingCore&>(*rig[0].core);
    CLocalDevice* busy = core.GetDeviceManager()->CreateDevice(kKindBaseLocalDevice, 2, 10, kIdentityPolicyResolvable,
                                                               0, 0, ZVNS::UTF8String("busy"));
    ASSERT_NE(busy, nullptr);
    core.busy = busy->GetID();
    // The link's tick count before the busy period; it must not move while the device keeps
    // reporting work.
    const uint32_t linkTicks = rig[0].link->GetTickCount();

    // The worker as it would run: woken after each tick delay.
    for (int ms = 0; ms < 1000; ++ms) {
        // Advances 1 ms at a time and calls the worker's timeout directly, so the pass can run at
        // every busy interval and need not wait for a rig step.
        rig.clock.AdvanceMs(1);
        core.OnThreadTimeout();
    }
    const size_t busyTicks = core.TicksOf(busy->GetID());
    // With a busy interval of 5 ms, 1000 ms gives between 166 (1000/6) and 201 ticks.
    EXPECT_GE(busyTicks, 1000u / (CVESKCore::kPassBusyIntervalMs + 1));
    EXPECT_LE(busyTicks, 1000u / CVESKCore::kPassBusyIntervalMs + 1);
    // The tick delay stays at the busy delay while the device reports work.
    EXPECT_EQ(core.GetTickDelay(), CVESKCore::kBusyTickDelayMs);
    // The periodic jobs behind the device pass (the link's tick among them) did not run.
    EXPECT_EQ(rig[0].link->GetTickCount(), linkTicks);

    // Once the device has no more work, the pass goes on and so do the jobs.
    core.busy = ZVNS::DeviceID();
    // After busy is cleared, advancing with the rig lets the pass finish and the jobs that were
    // held back run.
    rig.Advance(1000);
    EXPECT_GT(rig[0].link->GetTickCount(), linkTicks);
}

TEST(EngineConnection, DeclarationsCarryThePortClassMasksAndTheDisplayName)
{
    EngineNetworkRig rig(1);
    auto& a = rig[0];
    CLocalDevice* device = a.core->GetDeviceManager()->CreateDevice(kKindBaseLocalDevice, 2, 10,
                                                                    kIdentityPolicyResolvable, 0, 0,
                                                                    ZVNS::UTF8String("synth"));
    ASSERT_NE(device, nullptr);
    // One visible input and one visible output give the masks their expected values.
    ASSERT_NE(device->CreateInput(Input::kClassClockListener, ZVNS::UTF8String("in"), ZVNS::SectionID()), nullptr);
    ASSERT_NE(device->CreateOutput(Output::kClassController2000, ZVNS::UTF8String("out"), ZVNS::SectionID()),
              nullptr);
    // A hidden port stays out of the masks.
    ASSERT_NE(device->CreateInput(Input::kClassHidden | 0x1, ZVNS::UTF8String("hidden"), ZVNS::SectionID()),
              nullptr);
    // The declarations must carry this user name and not the creation name "synth".
    device->SetUserName(ZVNS::UTF8String("Stage left"));

    ConnectAndSettle(rig, 0);
    size_t declared = 0, modified = 0;
    // Every frame sent while connecting is parsed and searched for declarations of this device.
    for (const auto& bytes : a.link->TakeSent()) {
        ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
        ASSERT_NE(buffer, nullptr);
        std::copy(bytes.begin(), bytes.end(), buffer->GetData());
        ZVG::CPacket frame;
        ASSERT_TRUE(frame.ParseHeader(buffer) && frame.ParseMessages());
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            const auto* d = dynamic_cast<const ZVG::CZVMessage_LM_DeviceDeclaredOrModified*>(m);
            // Declarations of other devices, such as the root, are skipped.
            if (!d || d->device != device->GetID())
                continue;
            (d->code == ZVG::kCodeLM_DeviceDeclared ? declared : modified)++;
            SCOPED_TRACE(d->code);
            // Each pair of properties carries exactly the visible port classes, so the hidden
            // input's extra 0x1 bit appears in neither.
            EXPECT_EQ(d->properties[2], Input::kClassClockListener);
            EXPECT_EQ(d->properties[3], Output::kClassController2000);
            EXPECT_EQ(d->properties[5], Input::kClassClockListener);
            EXPECT_EQ(d->properties[6], Output::kClassController2000);
            EXPECT_EQ(d->properties[1], device->GetFlags());
            EXPECT_EQ(d->properties[4], device->GetAggregateFlags());
            EXPECT_STREQ(d->name.GetText(), "Stage left") << "the name the user gave, not the creation name";
        }
    }
    EXPECT_EQ(declared, 1u);
    // One declaration, and at least one modification from the redeclaration that follows the
    // connection.
    EXPECT_GE(modified, 1u);
}

TEST(EngineConnection, SubDevicesAreDeclaredWithTheirTopDevice)
{
    EngineNetworkRig rig(2);
    auto& a = rig[0];
    CLocalDevice* top = a.core->GetDeviceManager()->CreateDevice(kKindBaseLocalDevice, 2, 10, kIdentityPolicyResolvable,
                                                                 0, 0, ZVNS::UTF8String("top"));
    ASSERT_NE(top, nullptr);
    CLocalDevice* sub = top->CreateSubDevice(1, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);

    EXPECT_EQ(a.core->Connect(), 0);
    // Every top-level device asks for its identity; the sub-device waits for its top device.
    EXPECT_EQ(MessageCodes(a.link->TakeSent()), (Codes{ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest,
                                                       ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest}));
    // Before the pump the sub-device is still undeclared: it waits for its top device's grant.
    EXPECT_EQ(a.core->GetDeclarationState(sub), kDeclarationUndeclared);
    rig.Pump();
    // Within the grant for top, the sub-device's declaration goes out before top's own
    // declaration.
    EXPECT_EQ(MessageCodes(a.link->TakeSent()),
              (Codes{ZVG::kCodeLM_DeviceDeclared,                                   // root granted
                     ZVG::kCodeLM_SubDeviceDeclared, ZVG::kCodeLM_DeviceDeclared,   // top granted
                     ZVG::kCodeLM_DeviceModified, ZVG::kCodeLM_DeviceModified,      // connected: redeclared
                     ZVG::kCodeLM_DeviceModified}));
    EXPECT_EQ(a.core->GetDeclarationState(sub), kDeclarationDeclared);
    EXPECT_EQ(a.handler.Codes(), Codes{ZVNS::CNT_Connected});
    ZTest::FakeNetworkManager::DeviceEntry entry;
    ASSERT_TRUE(rig.manager.FindDevice(sub->GetID(), entry));
    // The manager records top as the owner of the sub-device.
    EXPECT_EQ(entry.owner, top->GetID());

    // The manager losing the top device undeclares it and its sub-device.
    ZVG::CPacket lost;
    // Built for top and delivered straight into engine 0's link, as if it came from the manager.
    ASSERT_NE(lost.BuildLM_DeviceLostOrNotFoundSourceOnly(top->GetID(), 3), nullptr);
    a.link->Deliver(lost);
    rig.Pump();
    EXPECT_EQ(a.core->GetDeclarationState(top), kDeclarationUndeclared);
    EXPECT_EQ(a.core->GetDeclarationState(sub), kDeclarationUndeclared);
    // Only one disappearance is reported, although the sub-device is undeclared too.
    ASSERT_EQ(a.handler.disappearances.size(), 1u);
    EXPECT_EQ(a.handler.disappearances[0].reason, ZVNS::DDR_Timeout);

    // A redeclaration asks for the top device's identity again.
    a.core->RedeclareLocalDevices();
    // A modification goes out first, followed by one duplicate-resolution request.
    EXPECT_EQ(MessageCodes(a.link->TakeSent()), (Codes{ZVG::kCodeLM_DeviceModified,
                                                       ZVG::kCodeLM_RootDeviceDuplicateResolutionRequest}));
}
