// The engine core's life cycle, call frame and small services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/core/Timer.h"
#include "engine/messages/AppMessage.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/ProtocolVersion.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/EngineTickDriver.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/TempRoot.h"
#include "tests/support/WaitFor.h"

namespace {

// Mode value handed to every core this file builds; none of the tests here looks at it.
constexpr uint32_t kMode = 3;

// Counts the manager's threads carrying exactly the given name; two threads with the same name
// count twice, so a result of 1 also shows the worker was listed only once.
size_t CountThreads(ZVG::CThreadManager& manager, const std::string& name)
{
    size_t n = 0;
    for (const std::string& t : manager.GetThreadNames())
        n += t == name ? 1 : 0;
    return n;
}

using ZTest::WaitFor;

// An ST handler that runs a callback from the worker tick.
class CallbackSTHandler : public ZVVESK::IVESKSTNotificationHandler {
public:
    // Takes any callable and stores it in a std::function, so a test can swap the callback later
    // by assigning the field.
    template <class F>
    explicit CallbackSTHandler(F f) : callback(f) {}
    // Counts the call before running the callback, so a callback that detaches the handler is
    // still counted for the pass that called it.
    void OnPeriodic() override
    {
        ++calls;
        callback();
    }
    std::function<void()> callback;
    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> calls{0};
};

} // namespace

TEST(VESKCoreLifecycle, StartRunsOneWorkerOnceInTheLifeOfTheCore)
{
    ZVG::CThreadManager threads;
    // The core is made with new and ended through Destroy, never by delete, in every test of this
    // file.
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // The root device ID stays null until Start has run.
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());

    EXPECT_TRUE(core->Start());
    EXPECT_TRUE(core->IsThreadRunning());
    // The worker lists itself when it begins to run.
    EXPECT_TRUE(WaitFor([&] { return CountThreads(threads, "VESK Thread") == 1; }));
    // Start assigns the root device: major and minor 1, a serial no larger than 0x3FFF and
    // sub-index 0.
    const ZVNS::DeviceID root = core->GetRootDeviceID();
    EXPECT_EQ(root.major, 1);
    EXPECT_EQ(root.minor, 1);
    EXPECT_LE(root.serial, 0x3FFFu);
    EXPECT_EQ(root.subIndex, 0);

    // A second start changes nothing.
    EXPECT_TRUE(core->Start());
    EXPECT_EQ(CountThreads(threads, "VESK Thread"), 1u);
    EXPECT_EQ(core->GetRootDeviceID(), root);

    // Stop joins the worker, takes it off the thread manager and clears the root device ID again.
    core->Stop();
    EXPECT_FALSE(core->IsThreadRunning());
    EXPECT_EQ(CountThreads(threads, "VESK Thread"), 0u);
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());

    // Start after Stop answers true and starts nothing.
    EXPECT_TRUE(core->Start());
    // Once a worker has run and been stopped, no new worker appears and the root stays null.
    EXPECT_FALSE(core->IsThreadRunning());
    EXPECT_EQ(CountThreads(threads, "VESK Thread"), 0u);
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());

    core->Destroy();
    // Destroy leaves no thread of any name in the manager.
    EXPECT_EQ(threads.GetCount(), 0u);
}

TEST(VESKCoreLifecycle, TheMachineIdentifierIsReadWhenTheCoreIsBuilt)
{
    ZTest::TempRoot root;
    // The identifier is in the service registry before the core exists, so only the constructor
    // can have picked it up.
    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZVG::kMachineIDValue, 0x5EED1234));
    ZTest::FakeMessageLink link;
    // The core is never started here, so it gets no thread manager.
    auto* core = new CVESKCore(kMode, nullptr, kEngineSectionsMaker);
    core->SetMessageLink(&link);
    // The diagnostics header carries it until the core connects, which clears it.
    CAppDiagnosticsMessage* message = CAppDiagnosticsMessage::Create(core);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->machineId, 0x5EED1234u);
    message->Release();
    // Connect clears the identifier, so a header built afterwards carries 0.
    core->Connect();
    message = CAppDiagnosticsMessage::Create(core);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->machineId, 0u);
    message->Release();
    core->Destroy();
}

TEST(VESKCoreLifecycle, StopBeforeStartOnlyDropsTheHandlers)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    CallbackSTHandler st([] {});
    // A handler is set only so the test can see Stop drop it.
    core->SetSTNotificationHandler(&st);
    core->Stop();
    EXPECT_EQ(core->GetSTNotificationHandler(), nullptr);
    EXPECT_FALSE(core->IsThreadRunning());
    // The core can still start: Stop without a worker is not the end of its life.
    EXPECT_TRUE(core->Start());
    EXPECT_TRUE(core->IsThreadRunning());
    core->Destroy();
}

TEST(VESKCoreLifecycle, DestroyWithLinkAndWorkerDetachesTheLink)
{
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // The waker turns each delivery on the link into a wake of the worker, as a real link thread
    // would.
    link.SetWaker([core] { core->WakeWorker(); });
    core->SetMessageLink(&link);
    // Setting the link registers the core as its link-state receiver, which Destroy has to undo.
    EXPECT_EQ(link.GetReceiver(), static_cast<ZVG::ILinkStateHandler*>(core));
    ASSERT_TRUE(core->Start());

    // Frames in flight while the core goes away.
    link.Deliver(std::vector<uint8_t>{0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00});
    // The waker captures the raw core pointer, so it is cleared before Destroy frees the core.
    link.SetWaker(nullptr);
    core->Destroy();
    // The link must not tell a deleted core about a lost connection.
    EXPECT_EQ(link.GetReceiver(), nullptr);
    // Destroy also joins the worker, without any earlier Stop.
    EXPECT_EQ(CountThreads(threads, "VESK Thread"), 0u);
}

TEST(VESKCoreLifecycle, StopReleasesTheLockOfItsCallerWhileTheWorkerIsJoined)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    ASSERT_TRUE(core->Start());

    // The core's lock is recursive; taking it twice makes the depth 2, which Stop has to restore.
    core->EnterLock();
    core->EnterLock();
    // The worker wakes and blocks on the lock this thread holds twice.
    core->WakeWorker();
    // The lock's statistics report a running wait once the worker blocks on it; the wait may take
    // up to 10000 ms.
    ASSERT_TRUE(WaitFor([&] { return core->GetLock().GetStatistics().IsRunning(); }, 10000)); // a waiter
    core->Stop(); // would never return if the lock stayed held during the join
    EXPECT_FALSE(core->IsThreadRunning());
    // Both holds are back: the caller leaves as it entered.
    EXPECT_EQ(core->GetLock().GetDepth(), 2);
    core->LeaveLock();
    core->LeaveLock();
    // After two leaves the depth is 0, so Stop gave back exactly what it had released.
    EXPECT_EQ(core->GetLock().GetDepth(), 0);
    core->Destroy();
}

TEST(VESKCoreLifecycle, StopFromAHandlerOnTheWorkerIsDeferredUntilTheWorkerEnds)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // Set on the worker only after the nested Destroy has returned.
    std::atomic<bool> destroyRefused{false};
    CallbackSTHandler st([&] {
        // A handler may call back in; Destroy on the worker is refused, Stop deferred.
        core->Destroy();
        destroyRefused = true;
        // The handler runs with the core's lock held.
        EXPECT_GT(core->GetLock().GetDepth(), 0);
        core->Stop();
    });
    core->SetSTNotificationHandler(&st);
    ASSERT_TRUE(core->Start());
    // Wakes the worker so that its tick calls the handler.
    core->WakeWorker();

    // The worker ends by itself once the deferred Stop runs; the test thread never calls Stop.
    ASSERT_TRUE(WaitFor([&] { return !core->IsThreadRunning(); }));
    EXPECT_TRUE(destroyRefused);
    // One call only: the worker ended after the pass that asked to stop.
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(core->GetSTNotificationHandler(), nullptr);
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());
    EXPECT_EQ(CountThreads(threads, "VESK Thread"), 0u);
    // From the test thread Destroy is accepted and ends the core.
    core->Destroy();
}

TEST(VESKCoreLifecycle, WorkerDeliversPostedFramesWithoutBeingDrivenByHand)
{
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    link.SetWaker([core] { core->WakeWorker(); });
    core->SetMessageLink(&link);
    ASSERT_TRUE(core->Start());

    ZVG::CPacket frame;
    // A fixed header value, the core's own root device as destination and one generic application
    // message make up the frame.
    frame.SetUp(0x3704);
    ASSERT_EQ(frame.AddDestinationDevice(core->GetRootDeviceID()), ZVG::kPacketOK);
    ASSERT_NE(frame.AddAPP_Generic(4, 1), nullptr);
    {
        // SendFrame runs with the core's lock held for the scope of this block.
        CVESKCoreLock lock(*core);
        EXPECT_TRUE(core->SendFrame(frame));
    }
    // The link woke the worker, which took the frame back from the link's queue.
    EXPECT_TRUE(WaitFor([&] {
        // The sender's counter is read under the lock because the worker updates it.
        CVESKCoreLock lock(*core);
        return core->GetSender().framesReceived == 1;
    }));
    // Nothing is left queued on the link once the worker has taken the frame.
    EXPECT_EQ(link.GetQueuedCount(), 0u);
    // As before Destroy elsewhere, the waker holding the raw core pointer goes first.
    link.SetWaker(nullptr);
    core->Destroy();
}

// ---- worker tick on the fake clock -----------------------------------------------------------

TEST(VESKCoreWorkerTick, GateAndDelayFollowTheClock)
{
    // The fake clock decides when the driver's passes fall due; Start is never called, so the
    // driver runs each worker pass by hand.
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    ZTest::EngineTickDriver driver(*core, clock);
    // Each call checks that the handler runs with the core's lock held.
    CallbackSTHandler st([&] { EXPECT_GT(core->GetLock().GetDepth(), 0); });
    core->SetSTNotificationHandler(&st);

    // The first pass always ticks, so the handler runs once.
    driver.Tick();
    EXPECT_EQ(st.calls, 1);
    // Without a due timer the worker waits its longest wait.
    EXPECT_EQ(core->GetTickDelay(), CVESKCore::kMaxTickDelayMs);
    // The worker's wait is only changed on the worker itself.
    EXPECT_EQ(core->GetThreadPeriod(), CVESKCore::kConstructionPeriodMs);

    driver.Tick(); // no time passed
    // Worked number: the last tick left a delay of kMaxTickDelayMs, so a pass kMaxTickDelayMs - 1
    // ms later is too early and one more millisecond makes it due.
    clock.AdvanceMs(CVESKCore::kMaxTickDelayMs - 1);
    driver.Tick();
    EXPECT_EQ(st.calls, 1);
    clock.AdvanceMs(1);
    driver.Tick();
    EXPECT_EQ(st.calls, 2);

    // Asked for (an armed timer), the next pass ticks at once.
    core->GetEvent().Reset();
    {
        CVESKCoreLock lock(*core);
        core->RequestTick();
    }
    // Wait(0) returns at once; true shows the event is set.
    EXPECT_TRUE(core->GetEvent().Wait(0));
    driver.Tick();
    EXPECT_EQ(st.calls, 3);
    // With no timer due afterwards the delay falls back to the longest wait.
    EXPECT_EQ(core->GetTickDelay(), CVESKCore::kMaxTickDelayMs);

    // A handler may detach itself; it is not called again.
    st.callback = [&] { core->SetSTNotificationHandler(nullptr); };
    // The handler runs once more, detaches itself, and the remaining passes of the 200 ms call it
    // no more.
    driver.Advance(200);
    EXPECT_EQ(st.calls, 4);
    core->Destroy();
}

TEST(VESKCoreWorkerTick, ZeroPeriodTimerDoesNotMakeTheWorkerSpin)
{
    // Counts timer calls; the core, timer and time arguments are ignored.
    struct Counter : ZVNS::IVESK_Timer_NotificationHandler {
        void OnTimer(CVESKCore*, CTimer*, uint64_t) override { ++calls; }
        int calls = 0;
    } counter;
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    ZTest::EngineTickDriver driver(*core, clock);
    CTimer* timer = core->CreateTimer(&counter);
    ASSERT_NE(timer, nullptr);
    // Started with a period of 0.
    timer->Start(0, false);

    driver.Tick();
    EXPECT_EQ(counter.calls, 1);
    // A due zero-period timer brings the delay down to the shortest wait rather than to 0.
    EXPECT_EQ(core->GetTickDelay(), CVESKCore::kMinTickDelayMs);
    driver.Tick(); // the same millisecond: the worker waits instead of ticking again
    EXPECT_EQ(counter.calls, 1);
    clock.AdvanceMs(1);
    driver.Tick();
    // Each new millisecond fires the timer once more, so it fires at most once per millisecond.
    EXPECT_EQ(counter.calls, 2);

    // DeleteTimer reports true for a timer this core made.
    EXPECT_TRUE(core->DeleteTimer(timer));
    core->Destroy();
}

TEST(VESKCoreWorkerTick, LinkTickRunsAtMostEvery600Ms)
{
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    core->SetMessageLink(&link);
    ZTest::EngineTickDriver driver(*core, clock);

    // The first pass ticks the link at once.
    driver.Tick();
    EXPECT_EQ(link.GetTickCount(), 1u);
    driver.Advance(600);
    EXPECT_EQ(link.GetTickCount(), 1u); // exactly 600 ms is not more than 600
    driver.Advance(CVESKCore::kMaxTickDelayMs);
    // The next due pass after 600 ms, kMaxTickDelayMs later, ticks the link a second time.
    EXPECT_EQ(link.GetTickCount(), 2u);
    // Worked number: 640 ms is 16 passes of 40 ms, the first one past 600; 6000 / 640 is 9 in
    // integer division, so 11 link ticks in all.
    driver.Advance(6000);
    // Ticks every 40 ms: the link's tick comes every 640 ms.
    EXPECT_EQ(link.GetTickCount(), 2u + 6000 / 640);
    core->Destroy();
}

TEST(VESKCoreWorkerTick, LinkLostOnlyLeavesAnEstablishedConnection)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // Each row gives the state set before the link reports a loss and the state expected after the
    // next worker pass; only an established connection moves, to link-lost.
    const struct {
        uint32_t before;
        uint32_t after;
    } cases[] = {
        {kConnectionIdle, kConnectionIdle},         {kConnectionConnecting, kConnectionConnecting},
        {kConnectionEstablished, kConnectionLinkLost}, {kConnectionLinkLost, kConnectionLinkLost},
        {kConnectionLost, kConnectionLost},
    };
    ZTest::FakeClock clock;
    ZTest::EngineTickDriver driver(*core, clock);
    ZTest::FakeMessageLink link;
    core->SetMessageLink(&link);
    for (const auto& c : cases) {
        // The row's starting state is set directly on the core.
        core->SetConnectionState(c.before);
        link.Lose(); // from the link's side, as its thread would
        EXPECT_EQ(core->GetConnectionState(), c.before) << "only the worker changes it";
        // The driver's pass applies the loss the link reported.
        driver.Tick();
        EXPECT_EQ(core->GetConnectionState(), c.after) << "state " << c.before;
    }
    core->Destroy();
}

// ---- small services --------------------------------------------------------------------------

TEST(VESKCoreServices, VersionTextBeforeAndAfterTheManagerAnswered)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // The core's own protocol version as text, the first part of every expected string.
    const std::string own = ZVG::FormatProtocolVersion(ZVG::kProtocolVersion).GetText();
    // Before the manager has answered, its version shows as [newer(0)].
    EXPECT_EQ(std::string(core->GetVersionText().GetText()), "VESK: " + own + " ZUZ: [newer(0)]");

    // The test writes the manager's version field directly instead of receiving it.
    core->m_zuzProtocolVersion = 0x1101;
    // 0x1101 is formatted the same way as the core's own version.
    EXPECT_EQ(std::string(core->GetVersionText().GetText()),
              "VESK: " + own + " ZUZ: " + ZVG::FormatProtocolVersion(0x1101).GetText());
    core->m_zuzProtocolVersion = 4616;
    // 4616 is shown raw inside [newer(...)] rather than formatted.
    EXPECT_EQ(std::string(core->GetVersionText().GetText()), "VESK: " + own + " ZUZ: [newer(4616)]");

    uint16_t mine = 0, manager = 0;
    // Both numbers come back through the references: the core's own 4615 and the manager's
    // last-set 4616.
    core->GetProtocolVersions(mine, manager);
    EXPECT_EQ(mine, 4615);
    EXPECT_EQ(manager, 4616);
    core->Destroy();
}

TEST(VESKCoreServices, ApplicationNameTextIsBracketed)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
    // An empty name still gets the leading space and the brackets.
    core->SetApplicationName("");
    EXPECT_STREQ(core->GetApplicationNameText().GetText(), " []");
    core->SetApplicationName("Mixer");
    EXPECT_STREQ(core->GetApplicationNameText().GetText(), " [Mixer]");
    core->Destroy();
}

TEST(VESKCoreServices, GroupsMatch)
{
    // Each row gives two group masks and whether they match: a zero on either side matches, 6 and
    // 3 match on their shared bit 2, 1 and 2 share none, and rows with 0x80000000 on one side
    // match without a shared low bit.
    const struct {
        uint32_t a, b;
        bool match;
    } cases[] = {
        {0x80000000u, 1, true}, {0, 5, true}, {5, 0, true}, {1, 2, false},
        {6, 3, true},           {2, 0x80000004u, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVESKCore::GroupsMatch(c.a, c.b), c.match) << std::hex << c.a << " " << c.b;
}

TEST(VESKCoreServices, TypeFilterMatch)
{
    const uint64_t all = ~uint64_t(0);
    // The two classes sit in the top four bits, above the type bits.
    const uint64_t classA = uint64_t(0x1) << 60;
    const uint64_t classB = uint64_t(0x2) << 60;
    // In these rows an all-ones side matches anything, as do two zeros; otherwise class and at
    // least one low bit must both agree, so classA|0x6 and classA|0x2 match on bit 2 while classA
    // alone shares no bit with itself.
    const struct {
        uint64_t filter, entry;
        bool match;
    } cases[] = {
        {0, 0, true},
        {all, classA | 4, true},
        {classB | 1, all, true},
        {classA | 0x6, classA | 0x2, true},
        {classA | 0x6, classA | 0x1, false}, // same class, no common bit
        {classA | 0x2, classB | 0x2, false}, // common bit, other class
        {0, classA | 1, false},
        {classA, classA, false}, // the class alone shares no bit
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVESKCore::TypeFilterMatch(c.filter, c.entry), c.match) << std::hex << c.filter << " " << c.entry;
}

TEST(VESKCoreServices, ListIdentifiersWrapAndSkipThoseInUse)
{
    // Worked number: from 0xFFFE the call returns 0xFFFE and leaves 0xFFFF, then returns 0xFFFF,
    // then wraps past 0 to return 1 and leave 2.
    uint16_t counter = 0xFFFE;
    auto none = [](uint16_t) { return false; };
    EXPECT_EQ(CVESKCore::NextListId(counter, none), 0xFFFE);
    EXPECT_EQ(CVESKCore::NextListId(counter, none), 0xFFFF);
    EXPECT_EQ(CVESKCore::NextListId(counter, none), 1); // 0 is never handed out
    EXPECT_EQ(counter, 2);

    // IDs 1 to 3 count as in use.
    auto oneToThree = [](uint16_t id) { return id >= 1 && id <= 3; };
    counter = 0xFFFF;
    // From 0xFFFF the next wrap skips 0 and the three taken IDs, landing on 4.
    EXPECT_EQ(CVESKCore::NextListId(counter, oneToThree), 0xFFFF);
    EXPECT_EQ(CVESKCore::NextListId(counter, oneToThree), 4);

    auto everything = [](uint16_t) { return true; };
    // With every ID taken the search returns 0, the value it otherwise never hands out.
    EXPECT_EQ(CVESKCore::NextListId(counter, everything), 0);
}
