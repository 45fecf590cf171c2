// The in-process link between a hosted engine and the network manager core: both halves on their
// own (queues, wake-ups, refusals, flow-control notices, withdrawal), hosted applications with a
// real engine, and an engine exchanging frames with a TCP client through the link manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/apps/BaseApplication.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/links/InternalMessageLink.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/Merger.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace ZUZ;
using ZLinkTest::Bytes;

constexpr uint8_t kTestFamily = 0x10; // no blocks: an 8-byte header
constexpr uint8_t kUrgent = 0xC0;     // priority bits of the notices themselves

using ZTest::WaitFor;

void NoPause(uint32_t) {}

class RecordingDeviceTable : public IDeviceTableHandler {
public:
    void DetachLink(CBaseMessageLinkZUZ* link) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        detached.push_back(link->GetLinkID());
    }
    std::vector<int32_t> Detached()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return detached;
    }

private:
    std::mutex mutex;
    std::vector<int32_t> detached;
};

// Every frame the engine's end holds, in order, as bytes (the queue is emptied).
std::vector<Bytes> DrainEngineSide(CInternalMessageLinkVESK& link)
{
    std::vector<Bytes> out;
    ZVG::CRefCountedBuffer* b = nullptr;
    while (link.Receive(b) == ToLinkResultCode(kLinkResultOK)) {
        out.push_back(ZLinkTest::ToBytes(b));
        b->Release();
    }
    return out;
}

// ---- the two halves, with the core's collection and a stand-in for the engine's wake event ------

class InProcessLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        collection.Init(&deviceTable, &coreLock);
        merger.Init(&collection);
        link.Setup(&engineEvent, &coreEvent, &coreLock, &collection, &errors);
    }
    void TearDown() override
    {
        link.Disconnect();
        EXPECT_EQ(collection.Purge(), kLinkResultOK);
        EXPECT_EQ(collection.GetCount(), 0u);
    }

    // Sends one test frame from the engine's end; the engine's reference is dropped afterwards.
    ELinkResult EngineSends(uint8_t lowFlags, uint32_t sequence)
    {
        ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, lowFlags, 16, sequence));
        const ELinkResult rc = LinkResultFromCode(link.Send(b));
        b->Release();
        return rc;
    }

    ZVG::CNamedMutex coreLock{"ZUZCore"};
    ZVG::CNamedEvent coreEvent{"ZUZCore"};
    ZVG::CNamedEvent engineEvent{"VESKCore"};
    RecordingDeviceTable deviceTable;
    ZLinkTest::RecordingErrorHandler errors;
    CLinkCollection collection;
    CMerger merger;
    CInternalMessageLinkVESK link;
};

TEST_F(InProcessLinkTest, RefusesBeforeSetUpAndBeforeConnect)
{
    CInternalMessageLinkVESK bare;
    ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 16));
    ZVG::CRefCountedBuffer* out = b;
    EXPECT_EQ(bare.Connect(), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(bare.Disconnect(), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(bare.Send(b), ToLinkResultCode(kInProcessEngineSideNotConnected));

    // Set up, not yet connected: nothing moves and the frame stays with the caller.
    EXPECT_EQ(link.Send(b), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(link.Post(b), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(link.Receive(out), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b->GetRefCount(), 1u);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(collection.GetCount(), 0u);
    EXPECT_FALSE(coreEvent.Wait(0));

    // A core's end that was never set up gives nothing.
    CInternalMessageLinkZUZ half;
    EXPECT_EQ(half.Receive(out), kInProcessLinkNotSetUp);
    EXPECT_EQ(half.Send(b), kInProcessEngineSideNotConnected);
    EXPECT_EQ(out, nullptr);
    b->Release();
}

TEST_F(InProcessLinkTest, ConnectRegistersOneCoreEndAndFramesFromTheEngineReachItWithoutCopy)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK)); // a second Connect makes no second half
    ASSERT_EQ(collection.GetCount(), 1u);
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(collection.GetAt(0), half);
    EXPECT_EQ(half->GetLinkID(), 0);
    EXPECT_EQ(half->GetKind(), kLinkKindInProcess);
    EXPECT_EQ(half->GetName(), ZVNS::UTF8String("Internal message link"));
    EXPECT_TRUE(link.IsConnected());

    const Bytes bytes = ZLinkTest::MakeFrameBytes(kTestFamily, 0, 40, 7);
    ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(bytes);
    ASSERT_EQ(link.Send(b), ToLinkResultCode(kLinkResultOK));
    EXPECT_TRUE(coreEvent.Wait(0)); // the core's work loop is woken
    EXPECT_TRUE(half->HasPending());

    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    ASSERT_EQ(merger.GetNextFrame(packet, from), kLinkResultOK);
    EXPECT_EQ(from, half);
    EXPECT_EQ(packet.GetAttachedBuffer(), b); // the engine's own buffer, not a copy
    EXPECT_EQ(ZLinkTest::ToBytes(packet.GetAttachedBuffer()), bytes);
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoFrame);
    b->Release();

    // Counters: the first reports nothing; the second counts sent frames until a clearing read.
    ASSERT_EQ(EngineSends(0, 8), kLinkResultOK);
    EXPECT_EQ(link.GetCounter1(1), 0u);
    EXPECT_EQ(link.GetCounter2(0), 2u);
    EXPECT_EQ(link.GetCounter2(1), 2u);
    EXPECT_EQ(link.GetCounter2(0), 0u);
    uint32_t c[6] = {};
    half->GetStatistics(c[0], c[1], c[2], c[3], c[4], c[5]);
    EXPECT_EQ(std::vector<uint32_t>(c, c + 6), (std::vector<uint32_t>{1, 0, 0, 0, 1, 1}));

    testing::internal::CaptureStdout();
    half->Print();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Link: Name = Internal message link  ID:0  Deleted:N  ReadyToSend:Y\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("      Current In:        1 Current Out:        0\n"), std::string::npos) << printed;
}

TEST_F(InProcessLinkTest, AFrameObjectSentAgainWhileStillQueuedGoesAsACopy)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    const Bytes bytes = ZLinkTest::MakeFrameBytes(kTestFamily, 0, 24, 3);
    ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(bytes);
    b->AddRef(); // the frame object's own hold, besides the caller's
    ASSERT_EQ(link.Send(b), ToLinkResultCode(kLinkResultOK));
    ASSERT_EQ(link.Send(b), ToLinkResultCode(kLinkResultOK)); // a resend before the core took the first

    ZVG::CRefCountedBuffer* first = nullptr;
    ZVG::CRefCountedBuffer* second = nullptr;
    ASSERT_EQ(half->Receive(first), kLinkResultOK);
    ASSERT_EQ(half->Receive(second), kLinkResultOK);
    EXPECT_EQ(first, b);
    EXPECT_NE(second, b);
    EXPECT_EQ(ZLinkTest::ToBytes(second), bytes);
    ZVG::CRefCountedBuffer* none = nullptr;
    EXPECT_EQ(half->Receive(none), kInProcessLinkQueueEmpty);
    first->Release();
    second->Release();
    EXPECT_EQ(b->GetRefCount(), 2u);
    b->Release();
    b->Release();
}

TEST_F(InProcessLinkTest, FramesForTheEngineQueueInOrderWakeItAndMayGoToSeveralEngines)
{
    CInternalMessageLinkVESK other;
    ZVG::CNamedEvent otherEvent{"VESKCore"};
    other.Setup(&otherEvent, &coreEvent, &coreLock, &collection, &errors);
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    ASSERT_EQ(other.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    CInternalMessageLinkZUZ* otherHalf = other.GetNetworkManagerHalf();
    EXPECT_EQ(otherHalf->GetLinkID(), 1);

    // One buffer routed to both engines at once, then two more to the first.
    std::vector<Bytes> sent;
    for (uint32_t i = 1; i <= 3; ++i) {
        sent.push_back(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12 + i, i));
        ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(sent.back());
        ASSERT_EQ(half->Send(b), kLinkResultOK);
        if (i == 1) {
            ASSERT_EQ(otherHalf->Send(b), kLinkResultOK);
            EXPECT_EQ(b->GetRefCount(), 3u); // one hold per queue, no copies
        }
        b->Release();
    }
    EXPECT_TRUE(engineEvent.Wait(0));
    EXPECT_TRUE(otherEvent.Wait(0));
    EXPECT_TRUE(link.HasPending());
    EXPECT_EQ(link.GetPendingCount(), 3);
    uint32_t c[6] = {};
    half->GetStatistics(c[0], c[1], c[2], c[3], c[4], c[5]);
    EXPECT_EQ(std::vector<uint32_t>(c, c + 6), (std::vector<uint32_t>{0, 3, 3, 3, 0, 0}));

    EXPECT_EQ(DrainEngineSide(link), sent);
    EXPECT_EQ(DrainEngineSide(other), std::vector<Bytes>{sent[0]});
    ZVG::CRefCountedBuffer* none = nullptr;
    EXPECT_EQ(link.Receive(none), ToLinkResultCode(kInProcessEngineSideQueueEmpty));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(link.HasPending());
    EXPECT_EQ(link.GetMaxQueueCount(), 3u);

    // The engine's post-back uses the same queue.
    ZVG::CRefCountedBuffer* own = ZLinkTest::ToBuffer(sent[2]);
    ASSERT_EQ(link.Post(own), ToLinkResultCode(kLinkResultOK));
    own->Release();
    EXPECT_EQ(DrainEngineSide(link), std::vector<Bytes>{sent[2]});
    other.Disconnect();
}

TEST_F(InProcessLinkTest, TheQueueTowardTheEngineGrowsPastItsFirstRoomInOrder)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    // Taking some out first puts the ring's start mid-way before it has to grow.
    const uint32_t total = kInternalLinkInitialQueueCapacity * 3 + 5;
    uint32_t next = 0;
    std::vector<uint32_t> got;
    auto take = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            ZVG::CRefCountedBuffer* b = nullptr;
            ASSERT_EQ(link.Receive(b), ToLinkResultCode(kLinkResultOK));
            got.push_back(ZLinkTest::SequenceOf(ZLinkTest::ToBytes(b)));
            b->Release();
        }
    };
    auto post = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            ZVG::CRefCountedBuffer* b = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, next++));
            ASSERT_EQ(half->Send(b), kLinkResultOK);
            b->Release();
        }
    };
    post(kInternalLinkInitialQueueCapacity - 4);
    take(kInternalLinkInitialQueueCapacity - 10);
    post(total - next);
    take(link.GetQueueCount());
    ASSERT_EQ(got.size(), total);
    for (uint32_t i = 0; i < total; ++i)
        ASSERT_EQ(got[i], i);
}

TEST_F(InProcessLinkTest, FlowControlNoticesOfTheCoreEndReachTheEngine)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();

    // Up to the threshold nothing goes back; one more (not urgent) turns flow control on.
    for (uint32_t i = 0; i < kFlowControlOnQueueCount; ++i)
        ASSERT_EQ(EngineSends(0, i), kLinkResultOK);
    EXPECT_FALSE(link.HasPending());
    ASSERT_EQ(EngineSends(kUrgent, 0), kLinkResultOK); // urgent frames never trigger it
    EXPECT_FALSE(link.HasPending());
    ASSERT_EQ(EngineSends(0, 1), kLinkResultOK);
    std::vector<Bytes> notices = DrainEngineSide(link);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(ZLinkTest::NoticeState(notices[0]), 255);
    EXPECT_TRUE(engineEvent.Wait(0));
    EXPECT_EQ(half->GetFlowControlStatus(), kFlowControlReasonQueue);

    // The core drains it: the off notice comes when fewer than 256 remain, not before.
    const uint32_t queued = half->GetQueueCount();
    ZVG::CRefCountedBuffer* b = nullptr;
    for (uint32_t remaining = queued; remaining > kFlowControlOffQueueCount; --remaining) {
        ASSERT_EQ(half->Receive(b), kLinkResultOK);
        b->Release();
    }
    EXPECT_FALSE(link.HasPending());
    ASSERT_EQ(half->Receive(b), kLinkResultOK);
    b->Release();
    notices = DrainEngineSide(link);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(ZLinkTest::NoticeState(notices[0]), 0);
    EXPECT_EQ(half->GetFlowControlStatus(), 0u);
    EXPECT_EQ(half->GetFlowControlOnSent(), 1u);
    EXPECT_EQ(half->GetFlowControlOffSent(), 1u);
}

TEST_F(InProcessLinkTest, DisconnectReleasesTheEnginesFramesAndWithdrawsTheCoreEndAtOnce)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    ZVG::CRefCountedBuffer* forEngine = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 1));
    ASSERT_EQ(half->Send(forEngine), kLinkResultOK);
    ASSERT_EQ(EngineSends(0, 2), kLinkResultOK); // queued toward the core, not yet taken
    EXPECT_EQ(forEngine->GetRefCount(), 2u);

    ASSERT_EQ(link.Disconnect(), ToLinkResultCode(kLinkResultOK));
    EXPECT_EQ(forEngine->GetRefCount(), 1u);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.GetNetworkManagerHalf(), nullptr);
    EXPECT_TRUE(half->IsDeleted());
    EXPECT_EQ(deviceTable.Detached(), std::vector<int32_t>{0});
    // Before the purge: the merger passes it by, and the core's end reaches no engine any more.
    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoFrame);
    EXPECT_EQ(half->Send(forEngine), kInProcessEngineSideNotConnected);
    EXPECT_EQ(link.Send(forEngine), ToLinkResultCode(kInProcessEngineSideNotConnected));
    EXPECT_EQ(forEngine->GetRefCount(), 1u);
    forEngine->Release();

    EXPECT_EQ(collection.Purge(), kLinkResultOK); // frees the half and the frame it still held
    EXPECT_EQ(collection.GetCount(), 0u);

    // A new connection gets a new core end with the next id.
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    EXPECT_EQ(link.GetNetworkManagerHalf()->GetLinkID(), 1);
}

TEST_F(InProcessLinkTest, ACoreEndWithdrawnByTheCoreIsNotFreedUnderTheEngine)
{
    ASSERT_EQ(link.Connect(), ToLinkResultCode(kLinkResultOK));
    CInternalMessageLinkZUZ* half = link.GetNetworkManagerHalf();
    ASSERT_EQ(collection.Remove(half), kLinkResultOK);
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(collection.GetCount(), 1u); // still held by the engine's end
    // Frames would vanish in a withdrawn half: the engine is told they did not go.
    EXPECT_EQ(EngineSends(0, 1), kInProcessEngineSideNotConnected);
    ASSERT_EQ(link.Disconnect(), ToLinkResultCode(kLinkResultOK));
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(collection.GetCount(), 0u);
}

TEST_F(InProcessLinkTest, ConnectPassesOnTheCollectionsRefusal)
{
    CLinkCollection uninitialised;
    CInternalMessageLinkVESK other;
    other.Setup(&engineEvent, &coreEvent, &coreLock, &uninitialised, &errors);
    EXPECT_EQ(other.Connect(), ToLinkResultCode(kLinkCollectionNotInitialised));
    EXPECT_FALSE(other.IsConnected());
    EXPECT_EQ(other.GetNetworkManagerHalf(), nullptr);

    CInternalMessageLinkVESK noCollection;
    noCollection.Setup(&engineEvent, &coreEvent, &coreLock, nullptr, &errors);
    EXPECT_EQ(noCollection.Connect(), ToLinkResultCode(kInProcessLinkConnectFailed));
}

// ---- hosted applications with a real engine --------------------------------------------------

bool HasThread(ZVG::CThreadManager& threads, const char* name)
{
    const std::vector<std::string> names = threads.GetThreadNames();
    return std::find(names.begin(), names.end(), std::string(name)) != names.end();
}

class HostedApplicationTest : public InProcessLinkTest {
protected:
    ELinkResult Attach(CBaseApplication& app, bool hosted)
    {
        const ELinkResult rc = app.Attach(&threads, &coreLock, &collection, &errors, &coreEvent, hosted);
        if (rc == kLinkResultOK)
            app.GetEngine()->SetPauseFunction(NoPause);
        return rc;
    }

    ZVG::CThreadManager threads;
};

TEST_F(HostedApplicationTest, RefusesEverythingBeforeAttach)
{
    CBaseApplication app;
    EXPECT_EQ(app.Start(), kHostedApplicationNoEngine);
    EXPECT_EQ(app.Stop(), kHostedApplicationNoEngine);
    EXPECT_EQ(app.Detach(), kHostedApplicationNoEngine);
    EXPECT_EQ(app.GetEngine(), nullptr);
}

TEST_F(HostedApplicationTest, AnEngineIsCreatedStartedAndStoppedOverTheLink)
{
    struct Case {
        bool hosted;
        uint32_t mode;
    };
    for (const Case& c : {Case{false, kHostedEngineModeOwn}, Case{true, kHostedEngineModeHosted}}) {
        SCOPED_TRACE(c.hosted ? "hosted" : "own");
        CBaseApplication app;
        ASSERT_EQ(Attach(app, c.hosted), kLinkResultOK);
        CVESKCore* engine = app.GetEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->GetMode(), c.mode);
        EXPECT_EQ(engine->GetMessageLink(), &app.GetLink());
        EXPECT_EQ(app.GetLink().GetReceiver(), engine);
        EXPECT_EQ(Attach(app, c.hosted), kLinkResultOK); // no second engine
        EXPECT_EQ(app.GetEngine(), engine);

        ASSERT_EQ(app.Start(), kLinkResultOK);
        EXPECT_TRUE(engine->IsThreadRunning());
        // The worker lists itself from its own start.
        EXPECT_TRUE(WaitFor([&] { return HasThread(threads, CVESKCore::kThreadName); }));
        {
            CVESKCoreLock frame(*engine);
            ASSERT_EQ(engine->GetMessageLink()->Connect(), ToLinkResultCode(kLinkResultOK));
        }
        ASSERT_EQ(collection.GetCount(), 1u);

        EXPECT_EQ(app.Stop(), kLinkResultOK);
        EXPECT_FALSE(engine->IsThreadRunning());
        EXPECT_EQ(app.Start(), kHostedApplicationNoEngine); // an engine starts once

        EXPECT_EQ(app.Detach(), kLinkResultOK);
        EXPECT_FALSE(app.IsAttached());
        EXPECT_EQ(app.GetEngine(), nullptr);
        EXPECT_FALSE(app.GetLink().IsConnected());
        EXPECT_TRUE(collection.GetAt(0)->IsDeleted());
        EXPECT_EQ(threads.GetCount(), 0u);
        EXPECT_EQ(app.Detach(), kHostedApplicationNoEngine);
        EXPECT_EQ(collection.Purge(), kLinkResultOK);
        EXPECT_EQ(collection.GetCount(), 0u);
    }
}

TEST_F(HostedApplicationTest, DestroyingARunningApplicationStopsItsEngineAndWithdrawsItsLink)
{
    {
        CBaseApplication app;
        ASSERT_EQ(Attach(app, false), kLinkResultOK);
        ASSERT_EQ(app.Start(), kLinkResultOK);
        CVESKCoreLock frame(*app.GetEngine());
        ASSERT_EQ(app.GetEngine()->GetMessageLink()->Connect(), ToLinkResultCode(kLinkResultOK));
    }
    EXPECT_EQ(threads.GetCount(), 0u);
    ASSERT_EQ(collection.GetCount(), 1u);
    EXPECT_TRUE(collection.GetAt(0)->IsDeleted());
}

TEST_F(HostedApplicationTest, ARunningEngineTakesTheFramesQueuedForIt)
{
    CBaseApplication app;
    ASSERT_EQ(Attach(app, false), kLinkResultOK);
    ASSERT_EQ(app.Start(), kLinkResultOK);
    CVESKCore* engine = app.GetEngine();
    {
        CVESKCoreLock frame(*engine);
        ASSERT_EQ(engine->GetMessageLink()->Connect(), ToLinkResultCode(kLinkResultOK));
    }
    CInternalMessageLinkZUZ* half = app.GetLink().GetNetworkManagerHalf();
    ASSERT_NE(half, nullptr);

    ZVG::CPacket notice;
    ASSERT_NE(notice.BuildLM_NetworkModified(), nullptr);
    ZVG::CRefCountedBuffer* b = notice.Serialize();
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(half->Send(b), kLinkResultOK);
    b->Release();
    // The worker is woken by the link and takes every frame (its dispatch counts them).
    auto received = [&] {
        CVESKCoreLock frame(*engine);
        return engine->GetSender().framesReceived;
    };
    EXPECT_TRUE(WaitFor([&] { return received() >= 3 && !app.GetLink().HasPending(); }));
    EXPECT_GE(received(), uint64_t(half->GetFramesPassed()));
    EXPECT_EQ(app.Stop(), kLinkResultOK);
}

// Frames the core routes to a running engine inside a delivery scope: taken in on the routing
// thread when the engine's lock is free; when another thread holds it, the engine is woken instead
// and nothing is lost. The link wakes a stand-in event here, so that only the scope can have taken
// the frames in (the worker takes frames only when its own event wakes it).
TEST_F(HostedApplicationTest, FramesRoutedInADeliveryScopeAreTakenInOnTheRoutingThreadOrWakeTheEngine)
{
    CBaseApplication app;
    ASSERT_EQ(Attach(app, false), kLinkResultOK);
    ASSERT_EQ(app.Start(), kLinkResultOK);
    CVESKCore* engine = app.GetEngine();
    {
        CVESKCoreLock frame(*engine);
        ASSERT_EQ(engine->GetMessageLink()->Connect(), ToLinkResultCode(kLinkResultOK));
    }
    CInternalMessageLinkZUZ* half = app.GetLink().GetNetworkManagerHalf();
    ASSERT_NE(half, nullptr);
    ZVG::CNamedEvent standIn{"standIn"};
    app.GetLink().SetEngineEvent(&standIn, engine);
    ZVG::CPacket notice;
    ASSERT_NE(notice.BuildLM_NetworkModified(), nullptr);
    ZVG::CRefCountedBuffer* b = notice.Serialize();
    ASSERT_NE(b, nullptr);
    auto received = [&] {
        CVESKCoreLock frame(*engine);
        return engine->GetSender().framesReceived;
    };
    // Three frames routed as the core does it: posted under the core lock, claimed before it is
    // released, delivered after.
    auto route = [&] {
        CEngineDeliveryScope scope;
        {
            ZVG::CNamedMutexLock core(coreLock);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(half->Send(b), kLinkResultOK);
            scope.Claim();
        }
        scope.Deliver();
    };

    // Free: taken in here, nobody woken. The worker's timer holds the lock for a moment now and
    // then; a round that meets it wakes the stand-in, and the worker is let take the frames.
    bool takenHere = false;
    for (int round = 0; round < 20 && !takenHere; ++round) {
        const uint64_t before = received();
        route();
        takenHere = !standIn.Wait(0);
        if (takenHere) {
            EXPECT_EQ(received(), before + 3);
            EXPECT_FALSE(app.GetLink().HasPending());
        } else {
            engine->GetEvent().Set();
            ASSERT_TRUE(WaitFor([&] { return received() == before + 3; }));
        }
    }
    EXPECT_TRUE(takenHere);
    const uint64_t first = received();

    // Held by another thread: the frames wait and the engine is woken.
    std::mutex gate;
    gate.lock();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        CVESKCoreLock frame(*engine);
        holding.store(true);
        std::lock_guard<std::mutex> wait(gate);
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    route();
    gate.unlock();
    holder.join();
    EXPECT_EQ(app.GetLink().GetQueueCount(), 3u);
    EXPECT_TRUE(standIn.Wait(0));
    // Its own event again: the worker takes them.
    app.GetLink().SetEngineEvent(&engine->GetEvent(), engine);
    engine->GetEvent().Set();
    EXPECT_TRUE(WaitFor([&] { return received() == first + 3 && !app.GetLink().HasPending(); }));
    b->Release();
    EXPECT_EQ(app.Stop(), kLinkResultOK);
}

// ---- an engine and a TCP client through the link manager ---------------------------------------

CTCPIPLinkController::SSettings TestControllerSettings()
{
    CTCPIPLinkController::SSettings s;
    s.discoveryQueryPort = 0;
    s.discoveryAnswerPort = 0;
    s.acceptPeriodMs = 0;
    s.discoveryPeriodMs = 0;
    return s;
}

// A stand-in for the core's work loop: every frame taken through the merger goes to every other
// live link; withdrawn links are purged on each period. It records what it hands to in-process
// links.
class RelayHost : public ZVG::IThreadNotificationHandler {
public:
    RelayHost()
    {
        pump.handler.store(this);
        pump.event = &event;
        pump.name = "Test relay pump";
        pump.period = 20;
    }
    ~RelayHost() override
    {
        pump.Stop();
        manager.Stop();
    }

    bool Start()
    {
        manager.GetTCPIPLinkController().SetSettings(TestControllerSettings());
        if (manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, nullptr) != kLinkResultOK)
            return false;
        if (manager.Start() != kLinkResultOK)
            return false;
        port = manager.GetTCPIPLinkController().GetListenPort();
        return port != 0 && pump.Start();
    }

    void OnThreadEvent() override { Pump(); }
    void OnThreadTimeout() override
    {
        Pump();
        // The manager is initialised for the whole test, so the purge runs.
        (void)manager.PurgeDeletedLinks();
    }

    void Pump()
    {
        ZVG::CNamedMutexLock hold(lock);
        CLinkCollection& links = manager.GetLinkCollection();
        for (int i = 0; i < 256; ++i) {
            ZVG::CPacket packet;
            CBaseMessageLinkZUZ* from = nullptr;
            if (manager.GetMerger().GetNextFrame(packet, from) != kLinkResultOK)
                break;
            for (uint32_t k = 0; CBaseMessageLinkZUZ* to = links.GetAt(k); ++k) {
                if (to == from || to->IsDeleted())
                    continue;
                if (to->GetKind() == kLinkKindInProcess) {
                    std::lock_guard<std::mutex> record(recordMutex);
                    toEngine.push_back(ZLinkTest::ToBytes(packet.GetAttachedBuffer()));
                }
                // A link on its way out may refuse; the cases count what arrives.
                (void)to->Send(packet.GetAttachedBuffer());
            }
        }
    }

    std::vector<Bytes> ToEngine()
    {
        std::lock_guard<std::mutex> record(recordMutex);
        return toEngine;
    }

    // Live links of a kind.
    uint32_t LiveLinks(uint8_t kind)
    {
        ZVG::CNamedMutexLock hold(lock);
        uint32_t n = 0;
        for (uint32_t k = 0; CBaseMessageLinkZUZ* l = manager.GetLinkCollection().GetAt(k); ++k)
            n += l->GetKind() == kind && !l->IsDeleted();
        return n;
    }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    RecordingDeviceTable deviceTable;
    ZLinkTest::RecordingErrorHandler errors;
    CLinkManager manager;
    ZVG::CWin32Thread pump;
    uint16_t port = 0;

private:
    std::mutex recordMutex;
    std::vector<Bytes> toEngine;
};

// A program on this computer speaking the TCP link's framing.
class Client {
public:
    bool Connect(uint16_t port)
    {
        socket.SetTimeout(20000);
        return socket.ConnectTo("127.0.0.1", port);
    }
    bool Write(const Bytes& payload)
    {
        const Bytes framed = ZLinkTest::Framed(payload);
        return socket.Send(framed.data(), uint32_t(framed.size())) == ZVG::kSocketOk;
    }
    // Reads frames until one carries exactly `wanted`; false at the deadline. Other frames (the
    // node's notices, whatever else the engine says) are passed over.
    bool ReadUntil(const Bytes& wanted, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            Bytes payload;
            while (TakePayload(payload)) {
                if (payload == wanted)
                    return true;
            }
            uint8_t chunk[2048];
            uint32_t got = 0;
            if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk)
                break;
            pending.insert(pending.end(), chunk, chunk + got);
        }
        return false;
    }

private:
    bool TakePayload(Bytes& payload)
    {
        if (pending.size() < kTCPIPLinkHeaderSize)
            return false;
        const uint32_t length = uint32_t(pending[4]) | uint32_t(pending[5]) << 8 | uint32_t(pending[6]) << 16 |
                                uint32_t(pending[7]) << 24;
        if (!std::equal(kTCPIPLinkStartPattern, kTCPIPLinkStartPattern + 4, pending.begin()) ||
            length > kTCPIPLinkMaxReceivePayload) {
            pending.clear(); // the node's framing is tested elsewhere; a broken stream reads as nothing
            return false;
        }
        if (pending.size() < kTCPIPLinkFrameOverhead + size_t(length))
            return false;
        payload.assign(pending.begin() + kTCPIPLinkHeaderSize, pending.begin() + kTCPIPLinkHeaderSize + length);
        pending.erase(pending.begin(), pending.begin() + kTCPIPLinkFrameOverhead + length);
        return true;
    }

    ZVG::CWin32TCPIPSocket socket;
    Bytes pending;
};

TEST(InProcessEngineOverTCPTest, AnEngineInTheProcessExchangesFramesWithATCPClient)
{
    RelayHost host;
    ASSERT_TRUE(host.Start());
    CBaseApplication app;
    ASSERT_EQ(host.manager.AddApplication(&app, false), kLinkResultOK);
    CVESKCore* engine = app.GetEngine();
    ASSERT_NE(engine, nullptr);
    engine->SetPauseFunction(NoPause);
    ASSERT_EQ(app.Start(), kLinkResultOK);
    {
        CVESKCoreLock frame(*engine);
        ASSERT_EQ(engine->GetMessageLink()->Connect(), ToLinkResultCode(kLinkResultOK));
    }

    Client client;
    ASSERT_TRUE(client.Connect(host.port));
    ASSERT_TRUE(WaitFor([&] { return host.LiveLinks(kLinkKindTCPIP) == 1; }));
    ASSERT_EQ(host.LiveLinks(kLinkKindInProcess), 1u);

    // Client to engine: the frame is handed to the engine's link and the engine's worker takes it.
    ZVG::CPacket modified;
    ASSERT_NE(modified.BuildLM_NetworkModified(), nullptr);
    ZVG::CRefCountedBuffer* fromClient = modified.Serialize();
    ASSERT_NE(fromClient, nullptr);
    const Bytes clientBytes = ZLinkTest::ToBytes(fromClient);
    fromClient->Release();
    ASSERT_TRUE(client.Write(clientBytes));
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<Bytes> handed = host.ToEngine();
        return std::find(handed.begin(), handed.end(), clientBytes) != handed.end();
    }));
    CInternalMessageLinkZUZ* half = app.GetLink().GetNetworkManagerHalf();
    ASSERT_NE(half, nullptr);
    auto received = [&] {
        CVESKCoreLock frame(*engine);
        return engine->GetSender().framesReceived;
    };
    // Everything passed to the engine (the client's frame and the link's own notices) is taken. The
    // host records a frame as it hands it on, before the link's half counts it as passed: wait for the
    // engine to take at least the client's frame, not only for the counts to agree.
    EXPECT_TRUE(WaitFor([&] {
        const uint64_t taken = received();
        return taken >= 1u && !app.GetLink().HasPending() && taken >= half->GetFramesPassed();
    }));
    EXPECT_GE(received(), 1u);

    // Engine to client: a frame sent through the engine's own send path arrives byte for byte. The
    // link is listed before its socket is attached, and refuses frames until then; the client's frame
    // having come in shows that it is attached.
    ZVG::CPacket fitness;
    ASSERT_NE(fitness.BuildLM_SetFitness(7), nullptr);
    ZVG::CRefCountedBuffer* expected = fitness.Serialize();
    ASSERT_NE(expected, nullptr);
    const Bytes expectedBytes = ZLinkTest::ToBytes(expected);
    expected->Release();
    {
        CVESKCoreLock frame(*engine);
        ASSERT_TRUE(engine->SendFrame(fitness));
    }
    EXPECT_TRUE(client.ReadUntil(expectedBytes));

    // Shutdown as the service does it: the application stopped, removed, then the link manager.
    EXPECT_EQ(app.Stop(), kLinkResultOK);
    EXPECT_EQ(host.manager.RemoveApplication(&app), kLinkResultOK);
    EXPECT_FALSE(HasThread(host.threads, CVESKCore::kThreadName));
    EXPECT_EQ(host.LiveLinks(kLinkKindInProcess), 0u);
    host.pump.Stop();
    host.manager.Stop();
    EXPECT_EQ(host.manager.GetLinkCollection().GetCount(), 0u);
}

} // namespace
