// Link collection, merger and link manager: registration and ids, round-robin reading, withdrawal
// and purge, the application and controller lists, and a host that echoes every frame it takes
// through the merger back to TCP clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "support/FakeClock.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/apps/BaseApplication.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/Merger.h"
#include "zuz/links/TCPIPMessageLink.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace ZUZ;
using ZLinkTest::Bytes;

constexpr uint8_t kTestFamily = 0x10; // a family without blocks: the header is 8 bytes
// Client::TakeFrame compares this with the 16-bit little-endian value in stream bytes 10 and 11. A
// frame whose payload has at least 4 bytes and matches is treated as a flow-control notice, and
// the client does not return it.
constexpr uint16_t kNoticeFlags = 0x42D8;

using ZTest::WaitFor;

// A link whose receive queue the test fills directly.
class FakeLink : public CBaseMessageLinkZUZ {
public:
    // The optional counter lets a test see when the collection frees the link, because the
    // destructor bumps it once. The kind defaults to in-process, and TearDown relies on that to
    // withdraw every link with RemoveAllOfKind.
    explicit FakeLink(int* destroyed = nullptr, uint8_t kind = kLinkKindInProcess)
        : CBaseMessageLinkZUZ("Fake link", kind), m_destroyed(destroyed)
    {
    }
    ~FakeLink() override
    {
        // Frames that Receive never handed out are still owned by the fake, so each is released
        // here.
        for (ZVG::CRefCountedBuffer* b : frames)
            b->Release();
        if (m_destroyed)
            ++*m_destroyed;
    }

    // NotifyReady fires only when the queue goes from empty to one frame. Queuing three frames in
    // a row therefore notifies once.
    void Queue(const Bytes& bytes)
    {
        frames.push_back(ZLinkTest::ToBuffer(bytes));
        if (frames.size() == 1)
            NotifyReady();
    }
    bool HasPending() override { return !frames.empty(); }

    ZUZ::ELinkResult Send(ZVG::CRefCountedBuffer*) override { return kLinkResultOK; }
    // Behaves as the merger expects of a link. The frame is cleared first, and an empty queue
    // answers kInProcessLinkQueueEmpty with a null frame. Otherwise the front frame is popped and
    // handed to the caller, even when failWithFrame makes the result a failure. receiveCalls
    // counts every call, empty or not, so tests can prove a link was never polled.
    ZUZ::ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override
    {
        ++receiveCalls;
        frame = nullptr;
        if (frames.empty())
            return kInProcessLinkQueueEmpty;
        frame = frames.front();
        frames.pop_front();
        return failWithFrame ? kInProcessLinkConnectFailed : kLinkResultOK;
    }
    // Every value is fixed except queued1, which is the current queue length. With one frame
    // queued, the GetLinkInfo test reads {11, 12, 1, 14, 15, 16}. EchoHost::QueuedOn reads queued1
    // to see how many frames wait on a link.
    void GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1,
                       uint32_t& queued2, uint32_t& maxQueued2) override
    {
        totalIn = 11;
        totalOut = 12;
        queued1 = uint32_t(frames.size());
        maxQueued1 = 14;
        queued2 = 15;
        maxQueued2 = 16;
    }
    void Print() override { ++printCalls; }
    // Purge frees a withdrawn link only while this returns true; tests set ready to false to hold
    // one back.
    bool IsReadyForDeletion() override { return ready; }

    std::deque<ZVG::CRefCountedBuffer*> frames;
    int receiveCalls = 0;
    int printCalls = 0;
    bool ready = true;
    // Receive hands out the frame with a failure, as a faulty link would.
    bool failWithFrame = false;

private:
    int* m_destroyed;
};

// Records the id of each link that is detached, in order and with repeats. The mutex matters in
// the echo tests, where DetachLink may run on another thread while the test thread polls Detached
// through WaitFor.
class RecordingDeviceTable : public IDeviceTableHandler {
public:
    void DetachLink(CBaseMessageLinkZUZ* link) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        detached.push_back(link->GetLinkID());
    }
    // Returns a copy, so the caller compares it without holding the lock.
    std::vector<int32_t> Detached()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return detached;
    }

private:
    std::mutex mutex;
    std::vector<int32_t> detached;
};

// ---- link collection and merger ----------------------------------------------------------------

class LinkCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        collection.Init(&deviceTable, &lock);
        // The merger is given the collection it walks, so it sees every link added through
        // AddLink.
        merger.Init(&collection);
    }
    void TearDown() override
    {
        // The collection does not free what it still holds; withdraw and purge everything.
        for (uint32_t i = 0; i < collection.GetCount(); ++i)
            static_cast<FakeLink*>(collection.GetAt(i))->ready = true;
        // ready is forced to true above first. Without that, a link a test held back would survive
        // this purge and the count check would fail.
        collection.RemoveAllOfKind(kLinkKindInProcess);
        EXPECT_EQ(collection.Purge(), kLinkResultOK);
        EXPECT_EQ(collection.GetCount(), 0u);
    }

    // Every link added here shares the destroyed counter, so it counts frees across the whole
    // collection. EXPECT is used rather than ASSERT because gtest's fatal assertions cannot be
    // used in a function that returns a pointer.
    FakeLink* AddLink()
    {
        FakeLink* link = new FakeLink(&destroyed);
        EXPECT_EQ(collection.Add(link), kLinkResultOK);
        return link;
    }

    ZVG::CNamedMutex lock{"ZUZCore"};
    RecordingDeviceTable deviceTable;
    CLinkCollection collection;
    CMerger merger;
    int destroyed = 0;
};

TEST_F(LinkCollectionTest, IdsFollowRegistrationOrderAndAreNeverReused)
{
    FakeLink* a = AddLink();
    FakeLink* b = AddLink();
    FakeLink* c = AddLink();
    EXPECT_EQ(a->GetLinkID(), 0);
    EXPECT_EQ(b->GetLinkID(), 1);
    EXPECT_EQ(c->GetLinkID(), 2);

    // c is removed and purged, so destroyed becomes 1 before d is added. d then gets id 3: ids
    // keep counting and the freed 2 is not handed out again.
    EXPECT_EQ(collection.Remove(c), kLinkResultOK);
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(destroyed, 1);
    FakeLink* d = AddLink();
    EXPECT_EQ(d->GetLinkID(), 3);

    // Id order, the gap left by the purged link closed.
    EXPECT_EQ(collection.GetAt(0), a);
    // GetAt takes a position among registered links, not an id. Position 2 holds id 3, and
    // position 3 is past the end, so it gives null.
    EXPECT_EQ(collection.GetAt(1), b);
    EXPECT_EQ(collection.GetAt(2), d);
    EXPECT_EQ(collection.GetAt(3), nullptr);
    // Contains takes an id, so the purged id 2 is gone while 3 is present.
    EXPECT_TRUE(collection.Contains(3));
    EXPECT_FALSE(collection.Contains(2));
}

TEST_F(LinkCollectionTest, RefusesWhatItCannotRegisterOrRemove)
{
    // A collection that was never given Init refuses Add, Remove and Purge with the same code.
    CLinkCollection uninitialised;
    FakeLink loose;
    EXPECT_EQ(uninitialised.Add(&loose), kLinkCollectionNotInitialised);
    EXPECT_EQ(uninitialised.Remove(&loose), kLinkCollectionNotInitialised);
    EXPECT_EQ(uninitialised.Purge(), kLinkCollectionNotInitialised);

    EXPECT_EQ(collection.Add(nullptr), kLinkCollectionAddNullLink);
    EXPECT_EQ(collection.Remove(nullptr), kLinkCollectionRemoveNullLink);
    // loose was never added, so it has no id. The refusal leaves it unmarked, and nothing reaches
    // the device table.
    EXPECT_EQ(collection.Remove(&loose), kLinkCollectionLinkHasNoID);
    EXPECT_FALSE(loose.IsDeleted());
    EXPECT_TRUE(deviceTable.Detached().empty());

    // A second registration of the same link would link it into the tree twice.
    FakeLink* a = AddLink();
    EXPECT_EQ(collection.Add(a), kLinkCollectionInsertRefused);
    // The refused second Add leaves both the first id and the count unchanged.
    EXPECT_EQ(a->GetLinkID(), 0);
    EXPECT_EQ(collection.GetCount(), 1u);
}

TEST_F(LinkCollectionTest, RemoveTwiceDetachesTwiceAndThePurgeDeletesOnce)
{
    FakeLink* a = AddLink();
    FakeLink* b = AddLink();
    EXPECT_EQ(collection.Remove(a), kLinkResultOK);
    // The second Remove of the same link also succeeds and detaches again, as the recorded ids {0,
    // 0} show. Remove only marks the link deleted; the collection keeps it registered.
    EXPECT_EQ(collection.Remove(a), kLinkResultOK);
    EXPECT_TRUE(a->IsDeleted());
    EXPECT_FALSE(b->IsDeleted());
    EXPECT_EQ(deviceTable.Detached(), (std::vector<int32_t>{0, 0}));
    // Still registered until the purge.
    EXPECT_EQ(collection.GetCount(), 2u);
    EXPECT_EQ(destroyed, 0);

    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(collection.GetCount(), 1u);
    // A second purge finds nothing more to free, so the counter stays at 1.
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(LinkCollectionTest, PurgeKeepsADeletedLinkUntilItIsReadyForDeletion)
{
    FakeLink* a = AddLink();
    a->ready = false;
    EXPECT_EQ(collection.Remove(a), kLinkResultOK);
    // a is withdrawn but not ready, so this purge keeps it registered and alive. Once ready is
    // set, the next purge frees it.
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(collection.GetCount(), 1u);
    a->ready = true;
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(collection.GetCount(), 0u);
}

TEST_F(LinkCollectionTest, PrintAllPrintsEveryLink)
{
    FakeLink* a = AddLink();
    FakeLink* b = AddLink();
    EXPECT_EQ(collection.Remove(b), kLinkResultOK);
    // b was removed but not purged, and it still gets one Print call, so withdrawn links are
    // printed too.
    collection.PrintAll();
    EXPECT_EQ(a->printCalls, 1);
    EXPECT_EQ(b->printCalls, 1);
}

TEST_F(LinkCollectionTest, MergerReportsItsOwnStates)
{
    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    CMerger idle;
    // Three distinct codes: a merger without Init, an initialised merger over an empty collection,
    // and links present but none with a frame. In every case from stays null.
    EXPECT_EQ(idle.GetNextFrame(packet, from), kMergerNotInitialised);
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoLink);
    AddLink();
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoFrame);
    EXPECT_EQ(from, nullptr);
}

TEST_F(LinkCollectionTest, MergerTakesOneFramePerLinkInTurn)
{
    FakeLink* a = AddLink();
    FakeLink* b = AddLink();
    FakeLink* c = AddLink(); // never has anything
    a->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 1));
    a->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 2));
    b->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 3));

    std::vector<std::pair<CBaseMessageLinkZUZ*, uint32_t>> taken;
    // Four tries for three frames; the fourth must answer kMergerNoFrame and ends the loop.
    for (int i = 0; i < 4; ++i) {
        ZVG::CPacket packet;
        CBaseMessageLinkZUZ* from = nullptr;
        const ELinkResult rc = merger.GetNextFrame(packet, from);
        if (rc != kLinkResultOK) {
            EXPECT_EQ(rc, kMergerNoFrame);
            break;
        }
        ASSERT_NE(packet.GetAttachedBuffer(), nullptr);
        taken.emplace_back(from, ZLinkTest::SequenceOf(ZLinkTest::ToBytes(packet.GetAttachedBuffer())));
    }
    // The order a, b, a shows that after taking a's first frame the merger serves b before coming
    // back to a. A link with many frames therefore cannot hold back another.
    const std::vector<std::pair<CBaseMessageLinkZUZ*, uint32_t>> expected = {{a, 1}, {b, 3}, {a, 2}};
    EXPECT_EQ(taken, expected);
    // Only links with frames are visited: an idle link costs the routing nothing.
    EXPECT_EQ(c->receiveCalls, 0);
}

TEST_F(LinkCollectionTest, BadFramesCountAsProgressAndDoNotHideTheGoodOnesBehindThem)
{
    FakeLink* a = AddLink();
    for (int i = 0; i < 3; ++i)
        a->Queue(Bytes{0x00, 0x01, 0x00}); // no header
    a->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 7));

    // Each call that only drops answers "dropped" (progress), never "no frame", so the core's pass
    // goes on to the good frame behind them.
    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    std::vector<ZUZ::ELinkResult> results;
    // Five calls for four frames: three drops, then the good frame, then an empty answer.
    for (int i = 0; i < 5; ++i)
        results.push_back(merger.GetNextFrame(packet, from));
    const std::vector<ZUZ::ELinkResult> expected = {ZUZ::kMergerFrameDropped, ZUZ::kMergerFrameDropped,
                                            ZUZ::kMergerFrameDropped, kLinkResultOK, kMergerNoFrame};
    EXPECT_EQ(results, expected);
    EXPECT_EQ(merger.GetDroppedFrameCount(), 3u);
    // a was polled four times, once per frame. The fifth call found no link with frames pending
    // and did not call Receive.
    EXPECT_EQ(a->receiveCalls, 4);
}

TEST_F(LinkCollectionTest, AFrameHandedOutWithAFailureIsLetGoUnread)
{
    FakeLink* a = AddLink();
    a->failWithFrame = true;
    a->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 1));
    // watched holds its own reference, so the frame's count can still be read after the merger has
    // let go of it.
    const ZVG::CRefPtr<ZVG::CRefCountedBuffer> watched(a->frames.front());

    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    // A frame handed out together with a failure result is not returned. The answer is "no frame",
    // not "dropped", and the dropped count stays at 0.
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoFrame);
    EXPECT_EQ(from, nullptr);
    EXPECT_EQ(packet.GetAttachedBuffer(), nullptr);
    EXPECT_EQ(merger.GetDroppedFrameCount(), 0u);
    // The link's reference went with the failure, once: only the test's is left.
    EXPECT_EQ(watched->GetRefCount(), 1u);
}

TEST_F(LinkCollectionTest, IdleChecksReachLinksTheMergerDoesNotVisit)
{
    // Time is moved with the fake clock rather than by sleeping.
    ZTest::FakeClock clock;
    std::vector<FakeLink*> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(AddLink());
    FakeLink* busy = AddLink();
    busy->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 1));
    // idle[2] is withdrawn before the check, so it must not be told.
    EXPECT_EQ(collection.Remove(idle[2]), kLinkResultOK);

    // A peer that sent no application frame for over 500 ms is told again that it may send; a
    // link with frames waiting is left to the merger, a deleted one is left alone.
    clock.AdvanceMs(ZUZ::kFlowControlIdleRepeatMs + 1);
    collection.RunIdleChecks();
    EXPECT_EQ(idle[0]->GetFlowControlOffRepeated(), 1u);
    EXPECT_EQ(idle[1]->GetFlowControlOffRepeated(), 1u);
    EXPECT_EQ(idle[2]->GetFlowControlOffRepeated(), 0u);
    EXPECT_EQ(busy->GetFlowControlOffRepeated(), 0u);
    // The idle checks never poll a link for frames, so receiveCalls stays 0 on every idle link.
    for (FakeLink* link : idle)
        EXPECT_EQ(link->receiveCalls, 0);
    // Not again before the next 500 ms.
    collection.RunIdleChecks();
    EXPECT_EQ(idle[0]->GetFlowControlOffRepeated(), 1u);
}

TEST_F(LinkCollectionTest, MergerSkipsDeletedLinksAndDropsFramesWithoutHeader)
{
    FakeLink* a = AddLink();
    FakeLink* b = AddLink();
    FakeLink* c = AddLink();
    a->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 1));
    b->Queue(Bytes{0x00, 0x01, 0x00}); // shorter than any header
    b->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 2));
    c->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 3));
    // a is withdrawn with a frame still queued, and the merger must never read that frame.
    EXPECT_EQ(collection.Remove(a), kLinkResultOK);

    ZVG::CPacket packet;
    CBaseMessageLinkZUZ* from = nullptr;
    // b's first frame is dropped and polling moves on to c in the same call.
    ASSERT_EQ(merger.GetNextFrame(packet, from), kLinkResultOK);
    // In the single-link case, a drop ends the call with kMergerFrameDropped. Here the same call
    // goes on to c and returns c's frame, so b's good frame waits for the next call.
    EXPECT_EQ(from, c);
    EXPECT_EQ(merger.GetDroppedFrameCount(), 1u);
    ASSERT_EQ(merger.GetNextFrame(packet, from), kLinkResultOK);
    EXPECT_EQ(from, b);
    EXPECT_EQ(ZLinkTest::SequenceOf(ZLinkTest::ToBytes(packet.GetAttachedBuffer())), 2u);
    EXPECT_EQ(merger.GetNextFrame(packet, from), kMergerNoFrame);
    EXPECT_EQ(a->receiveCalls, 0);

    // After the purge frees the deleted link the walk goes on over the rest.
    EXPECT_EQ(collection.Purge(), kLinkResultOK);
    // The purge has freed a, and the walk still finds c's new frame.
    c->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 4));
    ASSERT_EQ(merger.GetNextFrame(packet, from), kLinkResultOK);
    EXPECT_EQ(from, c);
}

// ---- link manager ------------------------------------------------------------------------------

class FakeApplication : public CBaseApplication {
public:
    // Logs each lifecycle call under its name into a shared log, so tests can check the order
    // across applications. Attach keeps every pointer it is given and answers attachResult, which
    // lets a test make attachment fail.
    FakeApplication(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}

    ZUZ::ELinkResult Start() override
    {
        m_log.push_back(m_name + ".Start");
        return kLinkResultOK;
    }
    ZUZ::ELinkResult Stop() override
    {
        m_log.push_back(m_name + ".Stop");
        return kLinkResultOK;
    }
    ZUZ::ELinkResult Attach(ZVG::CThreadManager* threads, ZVG::CNamedMutex* lock, CLinkCollection* collection,
                            ILinkErrorNotificationHandler* handler, ZVG::CNamedEvent* event, bool isHosted) override
    {
        m_log.push_back(m_name + (isHosted ? ".Attach(hosted)" : ".Attach"));
        attachedThreads = threads;
        attachedLock = lock;
        attachedCollection = collection;
        attachedHandler = handler;
        attachedEvent = event;
        return attachResult;
    }
    ZUZ::ELinkResult Detach() override
    {
        m_log.push_back(m_name + ".Detach");
        return kLinkResultOK;
    }

    ELinkResult attachResult = kLinkResultOK;
    ZVG::CThreadManager* attachedThreads = nullptr;
    ZVG::CNamedMutex* attachedLock = nullptr;
    CLinkCollection* attachedCollection = nullptr;
    ILinkErrorNotificationHandler* attachedHandler = nullptr;
    ZVG::CNamedEvent* attachedEvent = nullptr;

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// Ports and periods for tests: any free port, no waiting between accepts and queries.
CTCPIPLinkController::SSettings TestControllerSettings()
{
    CTCPIPLinkController::SSettings s;
    s.discoveryQueryPort = 0;
    s.discoveryAnswerPort = 0;
    s.acceptPeriodMs = 0;
    s.discoveryPeriodMs = 0;
    return s;
}

class LinkManagerTest : public ::testing::Test {
protected:
    ZUZ::ELinkResult InitManager()
    {
        // The test ports and periods are set on the TCP/IP controller before Init, as
        // EchoHost::Start also does.
        manager.GetTCPIPLinkController().SetSettings(TestControllerSettings());
        // Passes the fixture's device table, threads, event, lock and error handler.
        // InitNeedsEventAndDeviceTableHandler removes one of these at a time to get each refusal.
        return manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, nullptr);
    }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    RecordingDeviceTable deviceTable;
    ZLinkTest::RecordingErrorHandler errors;
    CLinkManager manager;
    std::vector<std::string> log;
};

TEST_F(LinkManagerTest, InitNeedsEventAndDeviceTableHandler)
{
    // Before Init, both Start and PurgeDeletedLinks refuse.
    EXPECT_EQ(manager.Start(), kLinkManagerNotInitialised);
    EXPECT_EQ(manager.PurgeDeletedLinks(), kLinkManagerNotInitialised);
    // A missing event is refused, and so is a missing device table handler. Neither refusal leaves
    // the manager initialised.
    EXPECT_EQ(manager.Init(&deviceTable, 0, &threads, nullptr, &lock, &errors, nullptr), kLinkManagerNoEvent);
    EXPECT_EQ(manager.Init(nullptr, 0, &threads, &event, &lock, &errors, nullptr), kLinkManagerNoDeviceTableHandler);
    EXPECT_FALSE(manager.IsInitialised());

    ASSERT_EQ(InitManager(), kLinkResultOK);
    EXPECT_TRUE(manager.IsInitialised());
    EXPECT_EQ(manager.GetControllerCount(), 2u); // TCP/IP, then plug-ins
    EXPECT_TRUE(manager.GetZRPLinkController().IsInitialised());
    EXPECT_EQ(manager.PurgeDeletedLinks(), kLinkResultOK);
}

TEST_F(LinkManagerTest, StartRunsControllersThenApplicationsAndStopUndoesBoth)
{
    FakeApplication a(log, "A"), b(log, "B");
    ASSERT_EQ(InitManager(), kLinkResultOK);
    ASSERT_EQ(manager.AddApplication(&a, false), kLinkResultOK);
    ASSERT_EQ(manager.AddApplication(&b, true), kLinkResultOK);
    // AddApplication attaches the application at once, passing the manager's collection and the
    // pointers given to Init. B is added as hosted, which shows in its log entry.
    EXPECT_EQ(a.attachedCollection, &manager.GetLinkCollection());
    EXPECT_EQ(a.attachedLock, &lock);
    EXPECT_EQ(a.attachedEvent, &event);
    EXPECT_EQ(a.attachedThreads, &threads);
    EXPECT_EQ(a.attachedHandler, &errors);

    ASSERT_EQ(manager.Start(), kLinkResultOK);
    EXPECT_TRUE(manager.GetTCPIPLinkController().IsAccepting());
    // The listen port is read back after Start and must be a real port.
    EXPECT_NE(manager.GetTCPIPLinkController().GetListenPort(), 0);

    // Stop stops the applications in list order and unlinks them, removes the controllers, and
    // leaves the manager uninitialised. The log has no Detach entries, so Stop does not detach the
    // applications.
    manager.Stop();
    EXPECT_FALSE(manager.IsInitialised());
    EXPECT_FALSE(manager.GetTCPIPLinkController().IsAccepting());
    EXPECT_EQ(manager.GetApplicationCount(), 0u);
    EXPECT_EQ(manager.GetControllerCount(), 0u);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(b.previous, nullptr);
    const std::vector<std::string> expected = {"A.Attach", "B.Attach(hosted)", "A.Start", "B.Start", "A.Stop", "B.Stop"};
    EXPECT_EQ(log, expected);
}

TEST_F(LinkManagerTest, ApplicationListRefusals)
{
    FakeApplication a(log, "A"), b(log, "B"), failing(log, "F");
    failing.attachResult = kHostedApplicationNoMemory;
    ASSERT_EQ(InitManager(), kLinkResultOK);

    EXPECT_EQ(manager.AddApplication(nullptr, false), kLinkManagerAddNullApplication);
    EXPECT_EQ(manager.RemoveApplication(nullptr), kLinkManagerRemoveNullApplication);
    // An application whose Attach fails is not listed, and its Attach code is returned unchanged.
    EXPECT_EQ(manager.AddApplication(&failing, true), kHostedApplicationNoMemory);
    EXPECT_EQ(manager.GetApplicationCount(), 0u);

    ASSERT_EQ(manager.AddApplication(&a, false), kLinkResultOK);
    ASSERT_EQ(manager.AddApplication(&b, false), kLinkResultOK);
    EXPECT_EQ(manager.RemoveApplication(&a), kLinkResultOK);
    EXPECT_EQ(manager.GetFirstApplication(), &b);
    // Removing a second time answers "not listed", since b is now the only entry.
    EXPECT_EQ(manager.RemoveApplication(&a), kLinkManagerApplicationNotListed);
    EXPECT_EQ(manager.GetApplicationCount(), 1u);
    // Detached even when it was no longer listed.
    EXPECT_EQ(std::count(log.begin(), log.end(), "A.Detach"), 2);
    manager.Stop(); // before the applications go
}

TEST_F(LinkManagerTest, GetLinkInfoWalksTheLinksInIdOrder)
{
    ASSERT_EQ(InitManager(), kLinkResultOK);
    CLinkCollection& collection = manager.GetLinkCollection();
    // The two links have different kinds, so the kind output of GetLinkInfo can be told apart.
    FakeLink* a = new FakeLink(nullptr, kLinkKindInProcess);
    FakeLink* b = new FakeLink(nullptr, kLinkKindPluginEngine);
    ASSERT_EQ(collection.Add(a), kLinkResultOK);
    ASSERT_EQ(collection.Add(b), kLinkResultOK);
    // One frame is queued on b, so its queued count reads 1.
    b->Queue(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12));

    ZVNS::UTF8String name;
    uint8_t kind = 0xFF;
    uint32_t c[6] = {};
    // Index 1 is b, the second link in id order.
    ASSERT_TRUE(manager.GetLinkInfo(1, name, kind, c[0], c[1], c[2], c[3], c[4], c[5]));
    EXPECT_EQ(name, ZVNS::UTF8String("Fake link"));
    EXPECT_EQ(kind, kLinkKindPluginEngine);
    EXPECT_EQ(std::vector<uint32_t>(c, c + 6), (std::vector<uint32_t>{11, 12, 1, 14, 15, 16}));
    // Index 2 is past the two links, so the call answers false.
    EXPECT_FALSE(manager.GetLinkInfo(2, name, kind, c[0], c[1], c[2], c[3], c[4], c[5]));

    // The links were created with new and belong to the collection once added. Withdrawing and
    // purging frees them before the manager goes.
    EXPECT_EQ(collection.Remove(a), kLinkResultOK);
    EXPECT_EQ(collection.Remove(b), kLinkResultOK);
    EXPECT_EQ(manager.PurgeDeletedLinks(), kLinkResultOK);
    EXPECT_EQ(collection.GetCount(), 0u);
}

// ---- echo host over TCP ------------------------------------------------------------------------

// A stand-in for the core's work loop: on each wake it takes frames through the merger and sends
// each back on the link it came from; on each period it purges withdrawn links.
class EchoHost : public ZVG::IThreadNotificationHandler {
public:
    // The pump waits on the same event that Start hands to the manager, so whatever the manager
    // signals there wakes it. The 20 period drives OnThreadTimeout, which pumps and purges.
    EchoHost()
    {
        pump.handler.store(this);
        pump.event = &event;
        pump.name = "Test echo pump";
        pump.period = 20;
    }
    ~EchoHost() override
    {
        // The pump stops first, so no pass is running over a manager that is being stopped.
        pump.Stop();
        manager.Stop();
    }

    // Returns false at the first failure. The pump starts last, so it never runs before the
    // manager is initialised and started.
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

    // Under the lock, so that no pass is running once it returns.
    void Pause(bool on)
    {
        // Taking the lock waits out any pass in progress, because Pump holds the same lock for its
        // whole run.
        ZVG::CNamedMutexLock hold(lock);
        paused = on;
    }

    // Takes at most 256 frames per wake, holding the lock throughout. It stops at the first result
    // other than OK, and that includes kMergerFrameDropped. A dropped frame therefore ends the
    // pass, and the rest wait for the next event or timeout.
    void Pump()
    {
        ZVG::CNamedMutexLock hold(lock);
        if (paused.load())
            return;
        for (int i = 0; i < 256; ++i) {
            ZVG::CPacket packet;
            CBaseMessageLinkZUZ* from = nullptr;
            if (manager.GetMerger().GetNextFrame(packet, from) != kLinkResultOK)
                break;
            {
                // Recorded before the echo leaves, so a client that has it back finds it here.
                std::lock_guard<std::mutex> record(takenMutex);
                taken.push_back(from->GetLinkID());
            }
            // A client that has gone may refuse its echo; the cases count what comes back.
            (void)from->Send(packet.GetAttachedBuffer());
        }
    }

    std::vector<int32_t> Taken()
    {
        // Returns a copy taken under the lock, because Pump appends from the pump thread.
        std::lock_guard<std::mutex> record(takenMutex);
        return taken;
    }

    // Withdrawn links count until the purge frees them, as the collection tests show.
    uint32_t LinkCount() { return manager.GetLinkCollection().GetCount(); }

    // Frames queued on the index-th link, read through the statistics.
    uint32_t QueuedOn(uint32_t index)
    {
        ZVNS::UTF8String name;
        uint8_t kind = 0;
        uint32_t c[6] = {};
        // c[2] is queued1 from GetStatistics; the result is also 0 when no link has that index.
        return manager.GetLinkInfo(index, name, kind, c[0], c[1], c[2], c[3], c[4], c[5]) ? c[2] : 0;
    }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    RecordingDeviceTable deviceTable;
    ZLinkTest::RecordingErrorHandler errors;
    CLinkManager manager;
    ZVG::CWin32Thread pump;
    std::atomic<bool> paused{false};
    uint16_t port = 0;

private:
    std::mutex takenMutex;
    std::vector<int32_t> taken;
};

// A program on this computer: writes stream bytes and reads back whole stream frames, leaving out
// the flow-control notices that the node sends on its own.
class Client {
public:
    bool Connect(uint16_t port)
    {
        // The socket timeout bounds each blocking Receive in ReadFrames and SeesEnd, so those
        // calls can run past their own deadline by up to that much.
        socket.SetTimeout(20000);
        return socket.ConnectTo("127.0.0.1", port);
    }
    // The whole buffer goes to Send in one call; success means exactly kSocketOk.
    bool Write(const Bytes& bytes) { return socket.Send(bytes.data(), uint32_t(bytes.size())) == ZVG::kSocketOk; }

    // Up to n frames, each as its whole stream bytes; stops early at the deadline or when the
    // stream breaks its format (the rest is then returned as one last entry).
    std::vector<Bytes> ReadFrames(size_t n, int timeoutMs = 5000)
    {
        std::vector<Bytes> frames;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Complete frames already buffered are taken before anything more is read. Receive is
        // called only when no whole frame is pending.
        while (frames.size() < n && std::chrono::steady_clock::now() < end) {
            if (!TakeFrame(frames)) {
                uint8_t chunk[2048];
                uint32_t got = 0;
                // A receive failure, including a closed connection, ends reading; bytes already
                // pending are still parsed below.
                if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk)
                    break;
                pending.insert(pending.end(), chunk, chunk + got);
            }
        }
        // Takes the frames completed by the last receive, even when the deadline has passed.
        while (frames.size() < n && TakeFrame(frames)) {
        }
        return frames;
    }

    void Close() { socket.Close(); }

    // Whether the node ends the connection within the time (bytes still arriving are dropped).
    bool SeesEnd(int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            uint8_t chunk[2048];
            uint32_t got = 0;
            if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk)
                return true;
        }
        return false;
    }

private:
    // Returns true when it consumed bytes from pending, and false when more must be read first.
    bool TakeFrame(std::vector<Bytes>& frames)
    {
        if (pending.size() < ZUZ::kTCPIPLinkHeaderSize)
            return false;
        // Without the start pattern at the front, everything pending is returned as one entry and
        // cleared. A test comparing frames then sees the broken bytes.
        if (!std::equal(ZUZ::kTCPIPLinkStartPattern, ZUZ::kTCPIPLinkStartPattern + 4, pending.begin())) {
            frames.push_back(pending);
            pending.clear();
            return true;
        }
        // The length is little-endian in bytes 4 to 7. For example, bytes 10 00 00 00 give 16, so
        // the whole frame is kTCPIPLinkFrameOverhead plus 16 bytes.
        const uint32_t length = uint32_t(pending[4]) | uint32_t(pending[5]) << 8 | uint32_t(pending[6]) << 16 |
                                uint32_t(pending[7]) << 24;
        const size_t whole = ZUZ::kTCPIPLinkFrameOverhead + size_t(length);
        if (pending.size() < whole)
            return false;
        Bytes frame(pending.begin(), pending.begin() + whole);
        pending.erase(pending.begin(), pending.begin() + whole);
        // Bytes 10 and 11 are read little-endian only when the payload has at least 4 bytes. A
        // match with kNoticeFlags is consumed but not returned.
        const bool notice = length >= 4 && (uint16_t(frame[10]) | uint16_t(frame[11]) << 8) == kNoticeFlags;
        if (!notice)
            frames.push_back(std::move(frame));
        return true;
    }

    ZVG::CWin32TCPIPSocket socket;
    Bytes pending;
};

class LinkManagerEchoTest : public ::testing::Test {
protected:
    // If the host fails to start, the test body does not run.
    void SetUp() override { ASSERT_TRUE(host.Start()); }

    EchoHost host;
};

TEST_F(LinkManagerEchoTest, EveryWellFormedFrameComesBackByteForByte)
{
    Client client;
    ASSERT_TRUE(client.Connect(host.port));

    // Sizes from a bare header to the largest payload a link sends; several frames in one write.
    std::vector<Bytes> sent;
    Bytes burst;
    const uint32_t sizes[] = {8, 9, 64, 255, 1000, ZUZ::kTCPIPLinkMaxSendPayload};
    uint32_t sequence = 0;
    for (uint32_t size : sizes) {
        // Each frame gets its own sequence number, from 1 to 6, so a mismatch points to one frame;
        // Framed wraps it for the stream.
        sent.push_back(ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, size, ++sequence)));
        ZLinkTest::Append(burst, sent.back());
    }
    ASSERT_TRUE(client.Write(burst));
    // One frame written one byte at a time.
    sent.push_back(ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 40, ++sequence)));
    // Each byte goes out in its own write, so the node must assemble this frame over many reads.
    for (uint8_t byte : sent.back())
        ASSERT_TRUE(client.Write(Bytes{byte}));

    // All seven frames are compared whole and in order, stream framing included.
    EXPECT_EQ(client.ReadFrames(sent.size()), sent);
}

TEST_F(LinkManagerEchoTest, DamagedInputIsDroppedAndTheNextGoodFrameStillComesBack)
{
    Client client;
    ASSERT_TRUE(client.Connect(host.port));
    const Bytes good1 = ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 20, 1));
    const Bytes good2 = ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 20, 2));
    const Bytes good3 = ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 20, 3));
    const Bytes payload = ZLinkTest::MakeFrameBytes(kTestFamily, 0, 20, 9);
    Bytes wrongCheck = ZLinkTest::Framed(payload);
    // Flipping one bit of the last framed byte breaks the check, so the node drops the frame and
    // raises kLinkErrorInvalidCheck.
    wrongCheck.back() ^= 0x01;
    // A length field past the accepted maximum, with bytes behind it that are not a frame.
    const Bytes tooLong = ZLinkTest::RawStreamFrame(ZUZ::kTCPIPLinkMaxReceivePayload + 1, payload, 0);
    // A payload too short for a frame header passes the stream check but not the merger.
    const Bytes noHeader = ZLinkTest::Framed(Bytes{0x00, 0x01, 0x00});

    Bytes stream;
    // A good frame follows each damaged part, so the node must recover after every kind of damage.
    for (const Bytes* part : std::initializer_list<const Bytes*>{&good1, &wrongCheck, &good2, &tooLong, &noHeader, &good3})
        ZLinkTest::Append(stream, *part);
    ASSERT_TRUE(client.Write(stream));

    EXPECT_EQ(client.ReadFrames(3), (std::vector<Bytes>{good1, good2, good3}));
    EXPECT_NE(host.errors.bits.load() & kLinkErrorInvalidCheck, 0u);
    // At least one drop, because noHeader passes the stream and is dropped by the merger.
    EXPECT_GE(host.manager.GetMerger().GetDroppedFrameCount(), 1u);
    // Nothing else comes back.
    EXPECT_TRUE(client.ReadFrames(1, 100).empty());
}

TEST_F(LinkManagerEchoTest, FramesOfSeveralClientsAreTakenInTurn)
{
    constexpr int kClients = 3;
    constexpr uint32_t kFrames = 4;
    Client clients[kClients];
    for (Client& c : clients)
        ASSERT_TRUE(c.Connect(host.port));
    // Every client's link must be registered before the writes, or QueuedOn below could look at
    // too few links.
    ASSERT_TRUE(WaitFor([&] { return host.LinkCount() == kClients; }));

    // While paused, the pump takes nothing, so all twelve frames queue on the links first.
    // Otherwise one client's frames could be echoed before the others arrive, and the turn order
    // would not show.
    host.Pause(true);
    std::vector<std::vector<Bytes>> sent(kClients);
    for (int i = 0; i < kClients; ++i) {
        Bytes stream;
        for (uint32_t f = 0; f < kFrames; ++f) {
            // Sizes 16 to 18 and sequences 100 * i + f keep each client's frames distinct.
            sent[i].push_back(ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 16 + i, 100 * i + f)));
            ZLinkTest::Append(stream, sent[i].back());
        }
        ASSERT_TRUE(clients[i].Write(stream));
    }
    // Waits until every link reports all four of its frames queued.
    ASSERT_TRUE(WaitFor([&] {
        for (uint32_t i = 0; i < kClients; ++i)
            if (host.QueuedOn(i) != kFrames)
                return false;
        return true;
    }));
    host.Pause(false);
    // The event is set by hand so a pass runs now rather than at the next timeout.
    host.event.Set();

    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(clients[i].ReadFrames(kFrames), sent[i]) << "client " << i;

    // Every round of kClients takes holds each link once.
    const std::vector<int32_t> taken = host.Taken();
    ASSERT_EQ(taken.size(), size_t(kClients * kFrames));
    for (size_t round = 0; round < kFrames; ++round) {
        std::vector<int32_t> ids(taken.begin() + round * kClients, taken.begin() + (round + 1) * kClients);
        // Sorted because the test fixes only which links appear in a round, not their order within
        // it.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2})) << "round " << round;
    }
}

TEST_F(LinkManagerEchoTest, APeerThatClosesIsWithdrawnAndPurged)
{
    Client staying, leaving;
    ASSERT_TRUE(staying.Connect(host.port));
    // Waiting after each connection fixes the ids: staying gets 0 and leaving gets 1.
    ASSERT_TRUE(WaitFor([&] { return host.LinkCount() == 1; }));
    ASSERT_TRUE(leaving.Connect(host.port));
    ASSERT_TRUE(WaitFor([&] { return host.LinkCount() == 2; }));

    leaving.Close();
    // The closed connection is detached with id 1. LinkCount falls only once the timeout handler's
    // purge frees the link.
    ASSERT_TRUE(WaitFor([&] { return host.deviceTable.Detached() == std::vector<int32_t>{1}; }));
    ASSERT_TRUE(WaitFor([&] { return host.LinkCount() == 1; }));
    EXPECT_FALSE(host.manager.GetLinkCollection().Contains(1));

    // The other connection is untouched.
    const Bytes frame = ZLinkTest::Framed(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 12, 5));
    ASSERT_TRUE(staying.Write(frame));
    EXPECT_EQ(staying.ReadFrames(1), std::vector<Bytes>{frame});
}

TEST_F(LinkManagerEchoTest, StopEndsTheConnectionsStillOpen)
{
    Client client;
    ASSERT_TRUE(client.Connect(host.port));
    ASSERT_TRUE(WaitFor([&] { return host.LinkCount() == 1; }));
    // The pump is stopped before the manager, as in the destructor, so no pass runs while the
    // manager tears down.
    host.pump.Stop();
    host.manager.Stop();
    // The link was withdrawn and freed with its threads; the client sees the connection end.
    EXPECT_EQ(host.LinkCount(), 0u);
    EXPECT_EQ(host.deviceTable.Detached(), std::vector<int32_t>{0});
    // The node closing its end makes the client's Receive fail.
    EXPECT_TRUE(client.SeesEnd());
}

} // namespace
