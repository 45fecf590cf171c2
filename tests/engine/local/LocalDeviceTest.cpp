// Local devices: port index ranges, the periodic steps with the peer tables on the fake clock,
// change notices, sections, properties, names, sub-devices and aggregates, and a clean end.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Input.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/PortCollection.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/FrameBytes.h"

#include "EngineNetworkRig.h"

namespace {

// ---- port collections ------------------------------------------------------------------------------

class TestPort : public CVESKObject {
public:
    // A bare CVESKObject that counts its own destruction through a shared counter, so the tests
    // can tell when the collection's last reference went.
    explicit TestPort(int* destroyed_) : CVESKObject(kOrderOther, 0, nullptr), destroyed(destroyed_) {}
    ~TestPort() override { ++*destroyed; }
    // The collection calls this on each port it lets go; detached shows it happened even while
    // another reference keeps the port alive.
    void DetachFromDevice() { detached = true; }
    int* destroyed;
    bool detached = false;
};

TEST(PortCollection, APortLeavingTheCollectionIsDetachedEvenWhenSomeoneStillHoldsIt)
{
    int destroyed = 0;
    CPortCollection<TestPort> ports;
    auto* held = new TestPort(&destroyed);
    ASSERT_TRUE(ports.Insert(0, held));
    ASSERT_TRUE(ports.Insert(1, new TestPort(&destroyed)));
    // The extra reference stands for the application's: ReleaseAll destroys only the unheld port,
    // and the held one goes on the later Release.
    held->AddRef();
    ports.ReleaseAll();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(held->detached);
    held->Release();
    EXPECT_EQ(destroyed, 2);
}

TEST(PortCollection, AscendingIndicesStopBeforeThePipeBit)
{
    int destroyed = 0;
    {
        CPortCollection<TestPort> ports;
        // Ascending indices come from 0 upward in order, and kMaxPorts of them fill the
        // collection.
        for (uint32_t i = 0; i < kMaxPorts; ++i) {
            const uint16_t index = ports.NextAscendingIndex();
            ASSERT_EQ(index, i);
            auto* port = new TestPort(&destroyed);
            ASSERT_TRUE(ports.Insert(index, port));
        }
        // kMaxPorts is 0x7FFF, so the ports sit at 0 to 0x7FFE and no ascending index is left
        // after that.
        EXPECT_EQ(ports.GetCount(), 0x7FFF);
        EXPECT_EQ(ports.GetIndexAt(kMaxPorts - 1), 0x7FFE);
        EXPECT_EQ(ports.NextAscendingIndex(), kNoPortIndex);
        // Full: even a free index is refused, and the caller keeps its reference.
        auto* extra = new TestPort(&destroyed);
        // A refused port stays the caller's, so its own Release destroys it and the count becomes
        // 1.
        EXPECT_FALSE(ports.Insert(0x7FFF, extra));
        extra->Release();
        EXPECT_EQ(destroyed, 1);
    }
    // Leaving the scope destroys the collection with its kMaxPorts ports: 1 + kMaxPorts
    // destructions in all.
    EXPECT_EQ(destroyed, 1 + int(kMaxPorts));
}

TEST(PortCollection, PipeIndicesCountDownAndStopAt0x8001)
{
    int destroyed = 0;
    // The true flag selects pipe storage, whose indices start at 0xFFFE and count down.
    CPortCollection<TestPort> pipes(true);
    EXPECT_EQ(pipes.NextPipeIndex(), 0xFFFE);
    ASSERT_TRUE(pipes.Insert(pipes.NextPipeIndex(), new TestPort(&destroyed)));
    EXPECT_EQ(pipes.NextPipeIndex(), 0xFFFD);
    uint16_t last = 0xFFFE;
    // Each round asks twice, once to test for the end and once for the index to insert; both
    // answers agree because nothing is inserted between them.
    while (pipes.NextPipeIndex() != kNoPortIndex) {
        last = pipes.NextPipeIndex();
        ASSERT_TRUE(pipes.Insert(last, new TestPort(&destroyed)));
    }
    // 0x7FFE pipes: the last one still has an index that lookups and delivery reach.
    EXPECT_EQ(pipes.GetCount(), kMaxPipes);
    EXPECT_EQ(last, kLowestPipeIndex);
    EXPECT_NE(pipes.Get(kLowestPipeIndex), nullptr);
    // 0xFFFE down to 0x8001 is 0xFFFE - 0x8001 + 1 = 0x7FFE pipes. Storage position 0 holds the
    // lowest index, and GetLast answers kFirstPipeIndex, the index handed out first.
    EXPECT_EQ(pipes.GetIndexAt(0), kLowestPipeIndex);
    EXPECT_EQ(pipes.GetNext(kLowestPipeIndex), pipes.Get(kLowestPipeIndex + 1));
    EXPECT_EQ(pipes.GetPrevious(kFirstPipeIndex), pipes.Get(kFirstPipeIndex - 1));
    EXPECT_EQ(pipes.GetLast(), pipes.Get(kFirstPipeIndex));
    pipes.ReleaseAll();
    EXPECT_EQ(destroyed, int(kMaxPipes));
    EXPECT_EQ(pipes.GetCount(), 0);
}

class PortCollectionOrder : public ::testing::TestWithParam<bool> {};

TEST_P(PortCollectionOrder, LookupsWalkInIndexOrderWhateverTheInsertionOrder)
{
    int destroyed = 0;
    // Runs with the constructor flag false and true, so both storages must walk in index order.
    CPortCollection<TestPort> ports(GetParam());
    std::map<uint16_t, TestPort*> made;
    // Inserted out of order: lookups must still walk 2, 4, 7, 9.
    for (uint16_t index : {7, 2, 9, 4}) {
        made[index] = new TestPort(&destroyed);
        ASSERT_TRUE(ports.Insert(index, made[index]));
    }
    auto* duplicate = new TestPort(&destroyed);
    // A second port at a taken index is refused and stays with the caller, which releases it.
    EXPECT_FALSE(ports.Insert(4, duplicate));
    duplicate->Release();

    EXPECT_EQ(ports.GetFirst(), made[2]);
    EXPECT_EQ(ports.GetLast(), made[9]);
    EXPECT_EQ(ports.Get(7), made[7]);
    EXPECT_EQ(ports.Get(5), nullptr);
    struct Case {
        uint16_t index;
        uint16_t next;
        uint16_t previous; // 0xFFFF: none
    };
    // An index missing from the collection (5) has no neighbours either, although 4 and 7 lie on
    // both sides of it.
    for (const Case& c : std::vector<Case>{{2, 4, 0xFFFF}, {4, 7, 2}, {7, 9, 4}, {9, 0xFFFF, 7}, {5, 0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(ports.GetNext(c.index), c.next == 0xFFFF ? nullptr : made[c.next]);
        EXPECT_EQ(ports.GetPrevious(c.index), c.previous == 0xFFFF ? nullptr : made[c.previous]);
    }

    // Removing hands the reference to the caller and closes the gap.
    TestPort* removed = ports.Remove(4);
    EXPECT_EQ(removed, made[4]);
    EXPECT_EQ(ports.GetNext(2), made[7]);
    // Once removed, 4 is gone; destroyed counts the refused duplicate and the removed port, and
    // ReleaseAll adds the other three for 5.
    EXPECT_EQ(ports.Remove(4), nullptr);
    removed->Release();
    EXPECT_EQ(destroyed, 2);
    ports.ReleaseAll();
    EXPECT_EQ(destroyed, 5);
}

INSTANTIATE_TEST_SUITE_P(AscendingAndDescendingStorage, PortCollectionOrder, ::testing::Bool());

// ---- a core that records what the devices hand to their ports ---------------------------------------

class RecordingCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;

    // Flags come from the maps by device; a device never set reads 0, since operator[] inserts a
    // zero entry.
    uint32_t CombinedOutputFlags(CLocalDevice* d) override { return outputFlags[d]; }
    uint32_t CombinedInputFlags(CLocalDevice* d) override { return inputFlags[d]; }
    uint16_t TotalOutputDestinations(CLocalDevice*) override { return destinationTotal; }
    // Each sweep records the fake clock's time, so tests can measure the gaps between sweeps.
    void SweepOutputs(CLocalDevice*) override { outputSweeps.push_back(ZVG::GetMilliseconds32()); }
    void SweepInputs(CLocalDevice*) override { inputSweeps.push_back(ZVG::GetMilliseconds32()); }
    void SweepPipes(CLocalDevice*) override { pipeSweeps.push_back(ZVG::GetMilliseconds32()); }
    void ReportOutputControllerChanges(CLocalDevice*) override { ++controllerReports; }
    // Calls for other local devices are dropped, so the log shows only the tracked device's
    // reactions in order.
    void PortsDeviceReachable(CLocalDevice* d, const ZVNS::DeviceID& peer, bool announce) override
    {
        if (d != tracked)
            return;
        calls.push_back("reachable " + peer.ToString() + (announce ? " announce" : ""));
    }
    void PortsDeviceProbing(CLocalDevice* d, const ZVNS::DeviceID& peer) override
    {
        if (d != tracked)
            return;
        calls.push_back("probing " + peer.ToString());
    }
    void InputsExpireDevice(CLocalDevice* d, const ZVNS::DeviceID& peer) override
    {
        if (d != tracked)
            return;
        calls.push_back("expire " + peer.ToString());
    }
    // Keeps the notice code and first parameter of each change notice sent to the core's watch
    // list.
    void SendCoreChangeNotice(CLocalDevice*, uint32_t notice, uint16_t p1, uint16_t) override
    {
        coreNotices.push_back({notice, p1});
    }

    CLocalDevice* tracked = nullptr; // port reactions are recorded for this device only
    std::map<CLocalDevice*, uint32_t> outputFlags;
    std::map<CLocalDevice*, uint32_t> inputFlags;
    uint16_t destinationTotal = 0;
    std::vector<uint32_t> outputSweeps, inputSweeps, pipeSweeps;
    int controllerReports = 0;
    std::vector<std::string> calls;
    std::vector<std::pair<uint32_t, uint16_t>> coreNotices;
};

class LocalDeviceTest : public ::testing::Test {
protected:
    static constexpr uint16_t kMinor = 0x31;
    static constexpr uint32_t kSerial = 0xBEEF;

    void SetUp() override
    {
        // Builds a core on the fake message link, resets its local devices and makes the device
        // under test, "Mixer" with minor 0x31 and serial 0xBEEF under the fixed identity policy.
        core = new RecordingCore(3, &threads, kEngineSectionsMaker);
        core->SetMessageLink(&link);
        core->ResetLocalDevices(true);
        device = core->CreateLocalDevice(kMinor, kSerial, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Mixer"));
        ASSERT_NE(device, nullptr);
        core->tracked = device;
        // Frames sent while the device was made are dropped, so each test sees only its own.
        link.TakeSent();
    }
    void TearDown() override
    {
        // Tests that destroy the core themselves set it to null first, so it is not destroyed
        // twice.
        if (core)
            core->Destroy();
    }

    // Every frame sent since the last call, parsed.
    std::vector<std::unique_ptr<ZVG::CPacket>> TakeFrames()
    {
        std::vector<std::unique_ptr<ZVG::CPacket>> frames;
        // Each sent buffer must parse as a frame; a failed parse is reported, yet its packet is
        // still added, so the frame counts stay meaningful.
        for (const auto& bytes : link.TakeSent()) {
            auto frame = std::make_unique<ZVG::CPacket>();
            EXPECT_TRUE(ZVTest::ParsesAsFrame(*frame, bytes, bytes.size()));
            frames.push_back(std::move(frame));
        }
        return frames;
    }
    template <class M>
    static const M* OnlyMessage(const ZVG::CPacket& frame)
    {
        // Answers null for a frame with several messages or with one of another type, so callers
        // check count and type in one step.
        return frame.GetMessageCount() == 1 ? dynamic_cast<const M*>(frame.GetFirstMessage()) : nullptr;
    }
    static std::vector<ZVNS::DeviceID> Targets(const ZVG::CPacket& frame)
    {
        std::vector<ZVNS::DeviceID> list;
        for (uint16_t i = 0; i < frame.GetDestinations().GetCount(); ++i)
            list.push_back(frame.GetDestinations().GetAt(i).device);
        return list;
    }
    uint16_t Acquire(const ZVNS::DeviceID& peer)
    {
        CVESKCoreLock lock(*core);
        // Answers the entry index in the device's peer table (0 for the first peer) or
        // kDeviceIDNoEntry.
        return device->GetPeerDestinations().Acquire(peer);
    }
    bool Tick()
    {
        CVESKCoreLock lock(*core);
        // Ticks the device at the fake clock's current time under the core lock.
        return device->Tick(ZVG::GetMilliseconds32());
    }
    // Ticks every ms for `ms` and answers the times of the service frames of that sub-code.
    std::vector<uint32_t> TickAndCollect(uint32_t ms, uint32_t service)
    {
        // The clock moves 1 ms before each tick, so a step that fires once more than its period
        // has passed shows up one millisecond after the boundary.
        std::vector<uint32_t> times;
        for (uint32_t i = 0; i < ms; ++i) {
            clock.AdvanceMs(1);
            Tick();
            for (const auto& frame : TakeFrames()) {
                const auto* m = OnlyMessage<ZVG::CZVMessage_SM_ServiceDevice>(*frame);
                if (m && m->service == service)
                    times.push_back(ZVG::GetMilliseconds32());
            }
        }
        return times;
    }

    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    RecordingCore* core = nullptr;
    CLocalDevice* device = nullptr;
    const ZVNS::DeviceID peer{7, 3, 0x1234, 0};
};

// ---- periodic work with the peer tables ------------------------------------------------------------

TEST_F(LocalDeviceTest, AcquiringAPeerSendsExactlyOneDeviceInformationProbe)
{
    // A new peer gets one probe with transaction id 0, sent from the device's own ID to that peer
    // alone.
    ASSERT_NE(Acquire(peer), kDeviceIDNoEntry);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    const auto* probe = OnlyMessage<ZVG::CZVMessage_SM_GetDeviceInfoRequest>(*frames[0]);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->transactionId, 0);
    EXPECT_EQ(probe->request, ZVG::CZVMessage_SM_GetDeviceInfoRequest::kRequestProbe);
    EXPECT_EQ(frames[0]->GetSource().device, device->GetID());
    EXPECT_EQ(Targets(*frames[0]), std::vector<ZVNS::DeviceID>{peer});

    // A second port addressing the same device shares the entry: no second probe.
    EXPECT_EQ(Acquire(peer), 0);
    EXPECT_TRUE(TakeFrames().empty());
}

TEST_F(LocalDeviceTest, ProbesLeaveEvery2000MsAndKeepAlivesEvery1500MsOnceReachable)
{
    Tick(); // first tick: every step runs and stamps
    Acquire(peer);
    TakeFrames();

    // Probing: one probe round each time more than 2000 ms have passed, no keep-alive.
    const uint32_t start = ZVG::GetMilliseconds32();
    // With 1 ms ticks the first tick past 2000 ms is at 2001, so 6100 ms hold three rounds, at
    // 2001, 4002 and 6003 after start.
    auto probes = TickAndCollect(6100, CDeviceIDDestinationCollection::kServiceProbe);
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0] - start, 2001u);
    EXPECT_EQ(probes[1] - probes[0], 2001u);
    EXPECT_EQ(probes[2] - probes[1], 2001u);

    // The answer (the dispatch calls this for every local device) makes it reachable.
    core->MarkPeerReachable(peer, false);
    // The peer's entry (index 0) turns reachable, the tracked device's ports hear of it once
    // without announce, and the destinations are marked for the next report.
    EXPECT_EQ(device->GetPeerDestinations().GetState(0), kDestinationStateReachable);
    EXPECT_EQ(core->calls, std::vector<std::string>{"reachable " + peer.ToString()});
    EXPECT_TRUE(device->GetPendingChanges() & kPendingDestinations);

    const uint32_t reachableAt = ZVG::GetMilliseconds32();
    // 4600 ms hold three keep-alives 1501 ms apart, the first at most 1501 ms after the peer
    // became reachable.
    auto keepAlives = TickAndCollect(4600, CDeviceIDDestinationCollection::kServiceKeepAlive);
    ASSERT_EQ(keepAlives.size(), 3u);
    EXPECT_LE(keepAlives[0] - reachableAt, 1501u);
    EXPECT_EQ(keepAlives[1] - keepAlives[0], 1501u);
    EXPECT_EQ(keepAlives[2] - keepAlives[1], 1501u);
    // No probes for a reachable device.
    EXPECT_TRUE(TickAndCollect(2100, CDeviceIDDestinationCollection::kServiceProbe).empty());
}

TEST_F(LocalDeviceTest, ReachabilityNewsReachThePortsOnlyWhenSomethingChanged)
{
    Acquire(peer);
    core->MarkPeerReachable(peer, false);
    core->calls.clear();

    // Nothing changes: no reaction, unless forced (the peer asked to hear from the outputs again).
    core->MarkPeerReachable(peer, false);
    EXPECT_TRUE(core->calls.empty());
    // Forcing repeats the reachable news with announce set, though the state did not change.
    core->MarkPeerReachable(peer, true);
    EXPECT_EQ(core->calls, std::vector<std::string>{"reachable " + peer.ToString() + " announce"});
    core->calls.clear();

    // The peer was modified: probed again, its sources kept.
    core->MarkPeerForProbe(peer, false);
    EXPECT_EQ(device->GetPeerDestinations().GetState(0), kDestinationStateProbing);
    EXPECT_EQ(core->calls, (std::vector<std::string>{"probing " + peer.ToString()}));
    core->MarkPeerReachable(peer, false);
    core->calls.clear();

    // The peer left: back to probing; the inputs expire its sources either way.
    core->MarkPeerForProbe(peer, true);
    EXPECT_EQ(device->GetPeerDestinations().GetState(0), kDestinationStateProbing);
    // With true the inputs also expire the peer's sources; a second call, with the entry already
    // probing, repeats only the expire call.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"probing " + peer.ToString(), "expire " + peer.ToString()}));
    core->calls.clear();
    core->MarkPeerForProbe(peer, true);
    EXPECT_EQ(core->calls, std::vector<std::string>{"expire " + peer.ToString()});

    // A root identifier matches the peer's sub-devices too.
    const ZVNS::DeviceID sub{peer.major, peer.minor, peer.serial, 2};
    // The sub-device takes a second entry, and marking the root ID reachable turns both entries
    // reachable.
    Acquire(sub);
    core->MarkPeerReachable(peer, false);
    EXPECT_EQ(device->GetPeerDestinations().CountReachable(), 2);
}

TEST_F(LocalDeviceTest, AReplyWithoutTransactionFromThePeerMakesItReachable)
{
    Acquire(peer);
    TakeFrames();
    ZVG::CPacket reply;
    // A device-information reply with transaction 0 from the peer to the device, delivered through
    // the fake link and read by the core's receive pass, counts as the answer to the probe.
    ASSERT_TRUE(reply.BuildSM_GetDeviceInfoReply(peer, device->GetID(), 0));
    link.Deliver(reply);
    core->ReceiveFrames();
    EXPECT_EQ(device->GetPeerDestinations().GetState(0), kDestinationStateReachable);
}

TEST_F(LocalDeviceTest, MaintenanceStepsRunAtTheirPeriodsAndOutputsAndPipesOnlyWhenEnabled)
{
    const uint32_t start = ZVG::GetMilliseconds32();
    // On a 10 ms grid the steps show gaps of 1060 ms for inputs, 1110 ms for outputs and 1210 ms
    // for pipes.
    for (uint32_t i = 0; i < 3400; i += 10) {
        Tick();
        clock.AdvanceMs(10);
    }
    // Stamps start at 0: the first tick runs every step.
    EXPECT_EQ(core->inputSweeps, (std::vector<uint32_t>{start, start + 1060, start + 2120, start + 3180}));
    EXPECT_TRUE(core->outputSweeps.empty());
    EXPECT_TRUE(core->pipeSweeps.empty());

    // Enabling maintenance lets the output and pipe sweeps run, two of each in 2500 ms, none
    // before enabling.
    device->SetMaintenanceEnabled(true);
    core->inputSweeps.clear();
    const uint32_t enabled = ZVG::GetMilliseconds32();
    for (uint32_t i = 0; i < 2500; i += 10) {
        Tick();
        clock.AdvanceMs(10);
    }
    ASSERT_EQ(core->outputSweeps.size(), 2u);
    EXPECT_EQ(core->outputSweeps[1] - core->outputSweeps[0], 1110u);
    ASSERT_EQ(core->pipeSweeps.size(), 2u);
    EXPECT_EQ(core->pipeSweeps[1] - core->pipeSweeps[0], 1210u);
    EXPECT_GE(core->outputSweeps[0], enabled);

    // Disabling stops the output sweeps and leaves the pending maintenance bit clear.
    device->SetMaintenanceEnabled(false);
    core->outputSweeps.clear();
    for (uint32_t i = 0; i < 2500; i += 10) {
        Tick();
        clock.AdvanceMs(10);
    }
    EXPECT_TRUE(core->outputSweeps.empty());
    EXPECT_EQ(device->GetPendingChanges() & kPendingMaintenance, 0);
}

TEST_F(LocalDeviceTest, ChangesAreReportedToWatchersOnce450MsAfterTheLastChange)
{
    const ZVNS::DeviceID watcher{9, 9, 9, 0};
    {
        CVESKCoreLock lock(*core);
        // Adding the watcher marks changes of its own; taking every pending bit clears them, so
        // only the changes below are reported.
        ASSERT_TRUE(device->GetWatchers().AddWatcher(ZVNS::Endpoint(watcher, 0), 0x01 | 0x04));
        device->TakePendingChanges(0xFF);
    }
    // The destination total becomes the parameter of the destinations notice: {1, 3} at the core
    // and words[2] == 3 in the frame.
    core->destinationTotal = 3;
    {
        CVESKCoreLock lock(*core);
        device->MarkChanged(kPendingDestinations | kPendingSources | kPendingControllers);
    }
    // 450 ms after the change nothing is sent yet: the report needs more than 450 ms to have
    // passed.
    clock.AdvanceMs(450);
    Tick();
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_TRUE(core->coreNotices.empty());

    // At 451 ms the report runs: two notices to the core, one report of controller changes, and
    // one signal frame to the watcher.
    clock.AdvanceMs(1);
    Tick();
    // Both notices go to the core's watch list; the device's watcher holds only mask 0x01.
    EXPECT_EQ(core->coreNotices, (std::vector<std::pair<uint32_t, uint16_t>>{{1, 3}, {2, 0}}));
    EXPECT_EQ(core->controllerReports, 1);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    const auto* notice = OnlyMessage<ZVG::CZVMessage_SM_Signal>(*frames[0]);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->words[0], CLocalDevice::kSignalChangeNotice);
    EXPECT_EQ(notice->words[1], kWatcherNoticeDestinations);
    EXPECT_EQ(notice->words[2], 3);
    EXPECT_EQ(Targets(*frames[0]), std::vector<ZVNS::DeviceID>{watcher});
    // The report clears the pending bits it handled, so the later tick finds nothing to send.
    EXPECT_EQ(device->GetPendingChanges() & (kPendingDestinations | kPendingSources | kPendingControllers), 0);

    // Reported once.
    clock.AdvanceMs(1000);
    Tick();
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_EQ(core->coreNotices.size(), 2u);
}

TEST_F(LocalDeviceTest, UnrenewedWatchersAreDroppedByTheAgeingStep)
{
    const ZVNS::DeviceID watcher{9, 9, 9, 0};
    {
        CVESKCoreLock lock(*core);
        device->GetWatchers().AddWatcher(ZVNS::Endpoint(watcher, 0), 0x01);
    }
    // Age 4, one count per ageing pass (at least 2000 ms apart); gone at the fifth.
    for (int pass = 0; pass < 4; ++pass) {
        // The ticks are 2000 ms apart, so each one runs an ageing pass.
        Tick();
        EXPECT_EQ(device->GetWatchers().GetCount(), 1) << pass;
        clock.AdvanceMs(2000);
    }
    Tick();
    EXPECT_EQ(device->GetWatchers().GetCount(), 0);
}

// ---- sections, properties, names ------------------------------------------------------------------

ZVNS::SectionID Section(uint32_t low, uint32_t high, uint16_t index)
{
    // Builds a section ID from its two type halves and an index; the tests use index 0xFFFF for
    // the whole-type entry.
    ZVNS::SectionID id;
    id.SetType(low, high);
    id.index = index;
    return id;
}

TEST_F(LocalDeviceTest, SectionNamesFallBackToTheWholeTypeEntry)
{
    // The own entry first: once the whole-type entry exists, setting an index renames that.
    const auto anyKeys = Section(5, 0x48000000, 0xFFFF);
    ASSERT_TRUE(device->SetSectionName(Section(5, 0x48000000, 2), ZVNS::UTF8String("Key 2")));
    ASSERT_TRUE(device->SetSectionName(anyKeys, ZVNS::UTF8String("Keys")));

    struct Case {
        ZVNS::SectionID id;
        const char* name;
    };
    // Index 2 has its own entry; index 7 has none and falls back to "Keys"; a type differing in
    // either half finds nothing and answers an empty text.
    for (const Case& c : std::vector<Case>{{Section(5, 0x48000000, 2), "Key 2"},
                                           {Section(5, 0x48000000, 7), "Keys"},
                                           {Section(6, 0x48000000, 2), ""},
                                           {Section(5, 0x18000000, 2), ""}}) {
        EXPECT_STREQ(device->GetSectionName(c.id).GetText(), c.name);
    }

    // Setting an index that has no own entry renames the whole-type entry.
    ASSERT_TRUE(device->SetSectionName(Section(5, 0x48000000, 9), ZVNS::UTF8String("All keys")));
    // The whole-type entry now reads "All keys", while index 2 keeps its own name.
    EXPECT_STREQ(device->GetSectionName(anyKeys).GetText(), "All keys");
    EXPECT_STREQ(device->GetSectionName(Section(5, 0x48000000, 2)).GetText(), "Key 2");
}

TEST(SectionNameCollection, KeepsItemsSortedByHighThenLowThenIndexAndRefusesDuplicates)
{
    SectionNameCollection names;
    for (const auto& id : {Section(2, 1, 0), Section(1, 2, 0), Section(1, 1, 5), Section(1, 1, 3)})
        ASSERT_TRUE(names.Insert(id, ZVNS::UTF8String("x")));
    // A second entry for the same ID is refused, and the first is kept.
    EXPECT_FALSE(names.Insert(Section(1, 2, 0), ZVNS::UTF8String("y")));
    ASSERT_EQ(names.GetCount(), 4u);
    // Sorted by high half first, so (1, 2, 0) comes after every ID with high half 1; then by low
    // half, then by index, whatever the insertion order.
    const std::vector<ZVNS::SectionID> order{Section(1, 1, 3), Section(1, 1, 5), Section(2, 1, 0), Section(1, 2, 0)};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(names.GetAt(i)->id == order[i]) << i;
}

TEST_F(LocalDeviceTest, PropertiesKeepTheirKindAndKeyRange)
{
    static const char kBlob[] = "abc";
    // Keys below 256 are out of range for both kinds; 256 is the lowest key accepted.
    EXPECT_EQ(device->SetProperty(255, ZVNS::UTF8String("low")), kResultPropertyKeyRange);
    EXPECT_EQ(device->SetPropertyData(255, kBlob, 3), kResultPropertyKeyRange);
    EXPECT_EQ(device->SetPropertyData(256, kBlob, 3), kResultOK);
    EXPECT_EQ(device->SetProperty(300, ZVNS::UTF8String("first")), kResultOK);
    // Setting a text again under its key replaces it: the entry then reads "second".
    EXPECT_EQ(device->SetProperty(300, ZVNS::UTF8String("second")), kResultOK);

    // The other kind under a taken key is refused and the entry kept.
    EXPECT_EQ(device->SetPropertyData(300, kBlob, 3), kResultWrongEntryKind);
    EXPECT_EQ(device->SetProperty(256, ZVNS::UTF8String("text")), kResultWrongEntryKind);

    const LocalDeviceProperty* text = device->FindProperty(300);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->kind, LocalDeviceProperty::kKindText);
    EXPECT_STREQ(text->text.GetText(), "second");
    const LocalDeviceProperty* data = device->FindProperty(256);
    ASSERT_NE(data, nullptr);
    // The data property keeps the caller's pointer, compared here by address, which is why the
    // buffer is static.
    EXPECT_EQ(data->data, kBlob);
    EXPECT_EQ(data->size, 3u);
    // Insertion order.
    EXPECT_EQ(device->GetFirstProperty(), data);
    EXPECT_EQ(data->next, text);
}

TEST_F(LocalDeviceTest, ADataPropertyChangeNotifiesWatchersWithItsKey)
{
    const ZVNS::DeviceID watcher{9, 9, 9, 0};
    {
        CVESKCoreLock lock(*core);
        // The watcher registers with mask 0x10 and is the one target of the frame below.
        device->GetWatchers().AddWatcher(ZVNS::Endpoint(watcher, 0), 0x10);
    }
    static const uint8_t kBlob[2] = {1, 2};
    // A data property change reaches the core's watch list and the watcher with the property's
    // key, 0x1234, as parameter.
    ASSERT_EQ(device->SetPropertyData(0x1234, kBlob, 2), kResultOK);
    EXPECT_EQ(core->coreNotices, (std::vector<std::pair<uint32_t, uint16_t>>{{kWatcherNoticeProperty, 0x1234}}));
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    const auto* notice = OnlyMessage<ZVG::CZVMessage_SM_Signal>(*frames[0]);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->words[1], kWatcherNoticeProperty);
    EXPECT_EQ(notice->words[2], 0x1234);
    // A text property tells nobody.
    // The outcome shows in what the test checks next.
    (void)device->SetProperty(0x1235, ZVNS::UTF8String("t"));
    EXPECT_TRUE(TakeFrames().empty());
}

TEST_F(LocalDeviceTest, InfoItemsEnumerateBuiltInKeysThenPropertiesOnce)
{
    static const char kBlob[] = "xy";
    ASSERT_EQ(device->SetProperty(300, ZVNS::UTF8String("three hundred")), kResultOK);
    ASSERT_EQ(device->SetPropertyData(256, kBlob, 2), kResultOK);

    CVESKCoreLock lock(*core);
    std::vector<uint16_t> keys;
    LocalDeviceInfoItem item;
    // kInfoFirst ignores the key passed in (77) and starts at the first built-in key; kInfoNext
    // then steps on from the key found last.
    ASSERT_TRUE(device->FindInfoItem(77, CLocalDevice::kInfoFirst, item));
    keys.push_back(item.key);
    // The guard stops the walk after 100 steps, so a walk that never ends fails the comparison
    // instead of hanging the test.
    for (int guard = 0; guard < 100 && device->FindInfoItem(item.key, CLocalDevice::kInfoNext, item); ++guard)
        keys.push_back(item.key);
    // Built-in keys 1 to 6 and 128 to 135 come first, then the properties in insertion order: 300
    // before 256.
    const std::vector<uint16_t> expected{1, 2, 3, 4, 5, 6, 128, 129, 130, 131, 132, 133, 134, 135, 300, 256};
    EXPECT_EQ(keys, expected);

    struct Case {
        uint16_t key;
        uint32_t mode;
        bool found;
    };
    // By key, a property is found and a key with no entry (301, 7) is not; kInfoNext from 127,
    // which is no item, fails although 128 follows.
    for (const Case& c : std::vector<Case>{{300, CLocalDevice::kInfoByKey, true},
                                           {301, CLocalDevice::kInfoByKey, false},
                                           {300, 3, false}, // other modes answer built-in keys only
                                           {134, 3, true},
                                           {7, CLocalDevice::kInfoByKey, false},
                                           {127, CLocalDevice::kInfoNext, false}}) {
        LocalDeviceInfoItem found;
        EXPECT_EQ(device->FindInfoItem(c.key, c.mode, found), c.found) << c.key << " mode " << c.mode;
    }
    ASSERT_TRUE(device->FindInfoItem(134, CLocalDevice::kInfoByKey, item));
    // Key 134 answers 4615 and key 135 the identity policy; key 4 holds the creation name, and key
    // 256 the caller's data pointer.
    EXPECT_EQ(item.number, 4615u);
    ASSERT_TRUE(device->FindInfoItem(135, CLocalDevice::kInfoByKey, item));
    EXPECT_EQ(item.number, kIdentityPolicyFixed);
    ASSERT_TRUE(device->FindInfoItem(4, CLocalDevice::kInfoByKey, item));
    EXPECT_STREQ(item.text.GetText(), "Mixer");
    ASSERT_TRUE(device->FindInfoItem(256, CLocalDevice::kInfoByKey, item));
    EXPECT_EQ(item.kind, LocalDeviceInfoItem::kKindData);
    EXPECT_EQ(item.data, kBlob);
}

TEST_F(LocalDeviceTest, NameTextsFollowTheirKinds)
{
    // The application name gives the core name text " [App]", leading space included.
    core->SetApplicationName(ZVNS::UTF8String("App"));
    CLocalDevice* sub = device->CreateSubDevice(3, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    struct Case {
        CLocalDevice* d;
        uint32_t kind;
        const char* text;
    };
    // A top device's display and serial names put the serial 0xBEEF as ".beef" after its creation
    // name; an unknown kind, 99, answers an empty text.
    const std::vector<Case> cases{
        {device, CLocalDevice::kNameDisplay, "Mixer.beef"},
        {device, CLocalDevice::kNameWithSerial, "Mixer.beef"},
        {device, CLocalDevice::kNameUser, ""},
        // The core's name is its application name text.
        {device, CLocalDevice::kNameCore, " [App]"},
        {device, CLocalDevice::kNameCreation, "Mixer"},
        {device, CLocalDevice::kNameCoreAndDevice, " [App] Mixer.beef"},
        {device, 99, ""},
        // A sub-device carries no serial suffix.
        {sub, CLocalDevice::kNameDisplay, "Mixer"},
        {sub, CLocalDevice::kNameCoreAndDevice, " [App] Mixer"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.d->GetNameText(c.kind).GetText(), c.text) << c.kind;

    // A user name replaces the display name; a sub-device's full name joins its parent's display
    // name, "Desk", and its own with a slash.
    device->SetUserName(ZVNS::UTF8String("Desk"));
    EXPECT_STREQ(device->GetNameText(CLocalDevice::kNameDisplay).GetText(), "Desk");
    EXPECT_STREQ(sub->GetFullName().GetText(), "Desk/Mixer");
    CLocalDevice* grandchild = sub->CreateSubDevice(4, false, 0, nullptr);
    ASSERT_NE(grandchild, nullptr);
    grandchild->SetUserName(ZVNS::UTF8String("Fader"));
    // The grandchild's user name takes its part, giving three parts.
    EXPECT_STREQ(grandchild->GetFullName().GetText(), "Desk/Mixer/Fader");
}

// ---- sub-devices and aggregates --------------------------------------------------------------------

TEST_F(LocalDeviceTest, SubDevicesTakeTheParentIdentityAndKnowTheirFamily)
{
    ZVNS::UTF8String name("Pads");
    CLocalDevice* sub = device->CreateSubDevice(2, false, 0, &name);
    ASSERT_NE(sub, nullptr);
    // The sub-device's ID is the parent's major, minor and serial with sub-index 2, and it shares
    // the parent's identity policy.
    EXPECT_EQ(sub->GetID(), ZVNS::DeviceID(device->GetID().major, kMinor, kSerial, 2));
    EXPECT_EQ(sub->GetIdentityPolicy(), device->GetIdentityPolicy());
    EXPECT_EQ(sub->GetParentDeviceID(), device->GetID());
    EXPECT_EQ(sub->GetTopDeviceID(), device->GetID());
    // A top device has no top device above it and answers the null ID.
    EXPECT_EQ(device->GetTopDeviceID(), ZVNS::DeviceID());
    CLocalDevice* grandchild = sub->CreateSubDevice(5, false, 0, nullptr);
    ASSERT_NE(grandchild, nullptr);
    EXPECT_EQ(grandchild->GetTopDeviceID(), device->GetID());
    EXPECT_EQ(grandchild->GetParentDeviceID(), sub->GetID());

    // The same sub-index anywhere under the device is the same identity.
    EXPECT_EQ(device->CreateSubDevice(2, false, 0, nullptr), nullptr);
    EXPECT_EQ(sub->CreateSubDevice(2, false, 0, nullptr), nullptr);
    // The device's list holds only its direct sub-device; the grandchild belongs to the
    // sub-device's list.
    EXPECT_EQ(device->GetSubDevices().Get(0), sub);
    EXPECT_EQ(device->GetSubDevices().Get(1), nullptr);
}

TEST_F(LocalDeviceTest, AggregatesMergeSubDevicesAndAnOptionSubDeviceAddsOnlyItsFlags)
{
    CLocalDevice* plain = device->CreateSubDevice(1, false, 0, nullptr);
    CLocalDevice* option = device->CreateSubDevice(2, true, 0, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(option, nullptr);
    // Own flags: the device has outputs 0x10 and inputs 0x01, the plain sub-device 0x20 and 0x200,
    // the option sub-device 0x40 and 0x400.
    core->outputFlags[device] = 0x10;
    core->inputFlags[device] = 0x01;
    core->outputFlags[plain] = 0x20;
    core->inputFlags[plain] = 0x200;
    core->outputFlags[option] = 0x40;
    core->inputFlags[option] = 0x400;
    {
        CVESKCoreLock lock(*core);
        device->RecomputeAggregates();
    }
    EXPECT_TRUE(device->GetFlags() & kDeviceFlagHasSubDevices);
    EXPECT_TRUE(device->GetFlags() & kDeviceFlagPortOption); // bit 0 in the own input mask
    EXPECT_EQ(device->GetOwnOutputFlags(), 0x10u);
    // 0x10 | 0x20 = 0x30 and 0x01 | 0x200 = 0x201: the option sub-device's port flags are left out
    // of these totals.
    EXPECT_EQ(device->GetAllOutputFlags(), 0x30u);
    EXPECT_EQ(device->GetOwnInputFlags(), 0x01u);
    EXPECT_EQ(device->GetAllInputFlags(), 0x201u);
    EXPECT_FALSE(plain->GetFlags() & kDeviceFlagHasSubDevices);
    EXPECT_FALSE(plain->GetFlags() & kDeviceFlagPortOption);
    // The option sub-device's flags arrive without bit 0.
    EXPECT_TRUE(option->GetFlags() & kDeviceFlagOption);
    EXPECT_EQ(device->GetAggregateFlags() & kDeviceFlagOption, 0u);
    EXPECT_EQ(device->GetAggregateFlags(), device->GetFlags() | plain->GetAggregateFlags() |
                                               (option->GetAggregateFlags() & ~kDeviceFlagOption));
}

TEST_F(LocalDeviceTest, OutputLookupsIgnoreIndicesWithThePipeBit)
{
    // Both outputs are made with flags 0 and get indices 0 and 1 in order.
    Output* first = device->CreateOutput(0, ZVNS::UTF8String("a"), ZVNS::SectionID());
    Output* second = device->CreateOutput(0, ZVNS::UTF8String("b"), ZVNS::SectionID());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(device->GetOutputCount(), 2);
    EXPECT_EQ(device->GetOutput(1), second);
    EXPECT_EQ(device->GetFirstOutput(), first);
    EXPECT_EQ(device->GetLastOutput(), second);
    EXPECT_EQ(device->GetNextOutput(0), second);
    EXPECT_EQ(device->GetPreviousOutput(1), first);
    // 0x8000 | 1 would alias output 1 if the pipe bit were ignored.
    EXPECT_EQ(device->GetOutput(0x8001), nullptr);
    EXPECT_EQ(device->GetPreviousOutput(0x8001), nullptr);
    EXPECT_EQ(device->GetNextOutput(0x8000), nullptr);
    // An output's index names no pipe.
    EXPECT_EQ(device->GetPipe(1), nullptr);
    device->RemoveAllOutputs();
    EXPECT_EQ(device->GetOutputCount(), 0);
    EXPECT_EQ(device->GetFirstOutput(), nullptr);
}

TEST_F(LocalDeviceTest, DestinationsOfSubDeviceOutputsCountForTheTopAndAreClearedWithIt)
{
    CLocalDevice* sub = device->CreateSubDevice(1, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    Output* hidden = device->CreateOutput(kPortFlagHidden, ZVNS::UTF8String("internal"), ZVNS::SectionID());
    ASSERT_NE(hidden, nullptr);
    // A hidden output does not mark the device as having outputs.
    EXPECT_FALSE(device->GetFlags() & kDeviceFlagHasOutputs);
    // HasDestinations(false) sees the hidden output's destination, HasDestinations(true) does not.
    ASSERT_EQ(hidden->AddDestination(ZVNS::Endpoint(peer, 1)), kResultOK);
    {
        CVESKCoreLock lock(*core);
        EXPECT_TRUE(device->HasDestinations(false));
        EXPECT_FALSE(device->HasDestinations(true));
    }

    Output* out = sub->CreateOutput(0x10, ZVNS::UTF8String("out"), ZVNS::SectionID());
    ASSERT_NE(out, nullptr);
    // The sub-device's visible output sets its has-outputs flag, unlike the hidden one on the top
    // device.
    EXPECT_TRUE(sub->GetFlags() & kDeviceFlagHasOutputs);
    ASSERT_EQ(out->AddDestination(ZVNS::Endpoint(peer, 2)), kResultOK);
    {
        CVESKCoreLock lock(*core);
        // With true, the sub-device's visible output counts for the top device.
        EXPECT_TRUE(device->HasDestinations(true));
        // Without recursion the sub-device keeps its destinations; hidden outputs are never cleared.
        device->ClearDestinations(true, false, false);
        EXPECT_EQ(out->GetDestinationCount(), 1);
        // The third argument set takes in the sub-device's outputs; the hidden output keeps its
        // destination through both clears, so HasDestinations(true) ends false.
        device->ClearDestinations(true, false, true);
        EXPECT_EQ(out->GetDestinationCount(), 0);
        EXPECT_EQ(hidden->GetDestinationCount(), 1);
        EXPECT_FALSE(device->HasDestinations(true));
    }
}

TEST_F(LocalDeviceTest, HandlerSettersKeepTheirDeviceFlags)
{
    // Distinct non-null values are enough for the setters, which set one device flag each; the
    // test never calls through them.
    auto* snapshot = reinterpret_cast<ZVNS::IBaseLocalDevice_SnapshotNotificationHandler*>(0x1000);
    auto* source = reinterpret_cast<ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler*>(0x2000);
    auto* target = reinterpret_cast<ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler*>(0x3000);
    device->SetSnapshotNotificationHandler(snapshot);
    device->SetSmartConnectSourceNotificationHandler(source);
    device->SetSmartConnectTargetNotificationHandler(target);
    const uint32_t all = kDeviceFlagOwnSetupData | kDeviceFlagSmartConnectSource | kDeviceFlagSmartConnectTarget;
    EXPECT_EQ(device->GetFlags() & all, all);
    // Clearing one handler clears only its own flag.
    device->SetSmartConnectSourceNotificationHandler(nullptr);
    EXPECT_EQ(device->GetFlags() & all, kDeviceFlagOwnSetupData | kDeviceFlagSmartConnectTarget);
    {
        CVESKCoreLock lock(*core);
        // ReleaseResources drops the handlers, so the getters answer null.
        device->ReleaseResources();
    }
    EXPECT_EQ(device->GetSnapshotHandler(), nullptr);
    EXPECT_EQ(device->GetSmartConnectTargetHandler(), nullptr);
}

// Records the device, code and first parameter of each signal handed to the application.
class SignalLog : public ZVNS::IBaseLocalDevice_SignalNotificationHandler {
public:
    void OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t, uint16_t, uint16_t,
                  const ZVNS::UTF8String&, const ZVNS::Endpoint&, const ZVNS::DeviceID&) override
    {
        seen.push_back({device, code, p0});
    }
    struct Seen {
        CLocalDevice* device;
        uint16_t code;
        uint16_t p0;
    };
    std::vector<Seen> seen;
};

// Records only network notification codes; the other callbacks do nothing.
class NetworkLog : public ZVNS::IVESK_NotificationHandler {
public:
    void OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&) override { codes.push_back(code); }
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override {}
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    std::vector<uint32_t> codes;
};

TEST_F(LocalDeviceTest, SnapshotSignalsReachEveryDevicesHandlersButNotifyOnlyForTheRoot)
{
    // The root device is looked up in the device manager by the core's root ID.
    CLocalDevice* root = core->GetDeviceManager()->FindLocalDevice(core->GetRootDeviceID());
    ASSERT_NE(root, nullptr);
    SignalLog signals;
    NetworkLog network;
    root->AddSignalNotificationHandler(&signals);
    device->AddSignalNotificationHandler(&signals);
    core->AddNotificationHandler(&network);
    {
        CVESKCoreLock lock(*core);
        // Code 0x2051 goes to both devices: each one's handlers hear it, while the network handler
        // gets CNT_SnapshotSavingRunning once, from the root.
        for (CLocalDevice* d : {root, device})
            d->ProcessSignal(0x2051, 1, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
        // Engine codes never reach the application; unknown ones do.
        device->ProcessSignal(CLocalDevice::kSignalLearnCapture, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(),
                              peer);
        device->ProcessSignal(0x4711, 9, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
    }
    EXPECT_EQ(network.codes, std::vector<uint32_t>{ZVNS::CNT_SnapshotSavingRunning});
    // Three signals reach the handlers: 0x2051 from root and device, then 0x4711 from device; the
    // learn-capture code stays inside the engine.
    ASSERT_EQ(signals.seen.size(), 3u);
    EXPECT_EQ(signals.seen[0].device, root);
    EXPECT_EQ(signals.seen[1].device, device);
    EXPECT_EQ(signals.seen[2].code, 0x4711);
    core->RemoveNotificationHandler(&network);
}

// A signal handler that deletes its device while it is told: the device lives until every handler
// has heard the signal, then goes once.
TEST_F(LocalDeviceTest, ASignalHandlerThatDeletesItsDeviceEndsItOnlyAfterTheFanOut)
{
    // Deletes the device from inside its own signal callback.
    struct Deleting : SignalLog {
        void OnSignal(CLocalDevice* d, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                      const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                      const ZVNS::DeviceID& sender) override
        {
            SignalLog::OnSignal(d, code, p0, p1, p2, p3, text, endpoint, sender);
            d->GetCore()->DeleteLocalDevice(d);
        }
    } deleting;
    // Counts the destructions of the objects it watches.
    struct Ends : ZVNS::IObject_NotificationHandler {
        void OnObjectDestroyed(CVESKObject*) override { ++count; }
        int count = 0;
    } ends;
    // Runs after the deleting handler and records how many destructions had happened by then.
    struct After : SignalLog {
        void OnSignal(CLocalDevice* d, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                      const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                      const ZVNS::DeviceID& sender) override
        {
            SignalLog::OnSignal(d, code, p0, p1, p2, p3, text, endpoint, sender);
            endsSeen.push_back(ends->count);
        }
        const Ends* ends = nullptr;
        std::vector<int> endsSeen;
    } after;
    after.ends = &ends;
    const ZVNS::DeviceID id = device->GetID();
    device->AddWatcher(&ends);
    device->AddSignalNotificationHandler(&deleting);
    device->AddSignalNotificationHandler(&after);
    {
        CVESKCoreLock lock(*core);
        device->ProcessSignal(0x4711, 9, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
    }
    // The device is gone after the call, so the pointer is cleared before TearDown.
    device = nullptr;
    EXPECT_EQ(deleting.seen.size(), 1u);
    // The second handler ran before the destruction (0), and the device was destroyed once
    // afterwards.
    EXPECT_EQ(after.endsSeen, std::vector<int>{0});
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(core->GetDeviceManager()->FindLocalDevice(id), nullptr);
}

TEST_F(LocalDeviceTest, OutputQueriesAreAnsweredToTheSender)
{
    // quiet has flags 0x2 and busy 0x6; both share bit 0x2, but only busy gets destinations.
    Output* quiet = device->CreateOutput(0x2, ZVNS::UTF8String("quiet"), ZVNS::SectionID());
    Output* busy = device->CreateOutput(0x6, ZVNS::UTF8String("busy"), ZVNS::SectionID());
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_EQ(busy->AddDestination(ZVNS::Endpoint(peer, 1)), kResultOK);
    ASSERT_EQ(busy->AddRecordingDestination(ZVNS::Endpoint(peer, 2)), kResultOK);
    // The peer is marked reachable before the queries, and the frames from the setup are thrown
    // away.
    core->MarkPeerReachable(peer, false);
    TakeFrames();

    // Sends a signal from the peer to the device and answers the four words of the one signal
    // frame sent back, checking it goes to the peer alone; no frame gives an empty list.
    auto answerWords = [&](uint16_t code, uint16_t p0, uint16_t p1) {
        {
            CVESKCoreLock lock(*core);
            device->ProcessSignal(code, p0, p1, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), peer);
        }
        std::vector<uint16_t> words;
        auto frames = TakeFrames();
        if (frames.size() == 1) {
            EXPECT_EQ(Targets(*frames[0]), std::vector<ZVNS::DeviceID>{peer});
            if (const auto* signal = OnlyMessage<ZVG::CZVMessage_SM_Signal>(*frames[0]))
                words.assign(signal->words, signal->words + 4);
        }
        return words;
    };
    using W = std::vector<uint16_t>;
    // Destination counts: p1 bit 0 destinations, bit 1 recording destinations.
    EXPECT_EQ(answerWords(CLocalDevice::kSignalDestinationCountQuery, 1, 3), (W{0x9202, 1, 3, 2}));
    EXPECT_EQ(answerWords(CLocalDevice::kSignalDestinationCountQuery, 1, 2), (W{0x9202, 1, 2, 1}));
    EXPECT_EQ(answerWords(CLocalDevice::kSignalDestinationCountQuery, 0, 1), (W{0x9202, 0, 1, 0}));
    EXPECT_TRUE(answerWords(CLocalDevice::kSignalDestinationCountQuery, 5, 1).empty());
    // Output search: the first output with an active destination sharing a class bit.
    EXPECT_EQ(answerWords(CLocalDevice::kSignalOutputSearch, 0x2, 0), (W{0x920B, 0x2, 1, 0}));
    EXPECT_TRUE(answerWords(CLocalDevice::kSignalOutputSearch, 0x8, 0).empty());
}

TEST_F(LocalDeviceTest, TargetedServiceMessagesNeedTheirCodeBit)
{
    // 0x2001 lacks the 0x1000 bit and is refused with nothing sent; 0x1001 has it and goes to the
    // peer as a signal with the words and text given.
    EXPECT_EQ(device->SendServiceMessageWithData(peer, 0x2001, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint()),
              kResultWrongSignalForm);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_EQ(device->SendServiceMessageWithData(peer, 0x1001, 4, 5, 6, 7, ZVNS::UTF8String("hi"), ZVNS::Endpoint()),
              kResultOK);
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    const auto* signal = OnlyMessage<ZVG::CZVMessage_SM_Signal>(*frames[0]);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->code, ZVG::CZVMessage_SM_Signal::kCodeToDestinations);
    EXPECT_EQ(signal->words[0], 0x1001);
    EXPECT_STREQ(signal->text.GetText(), "hi");
    EXPECT_EQ(Targets(*frames[0]), std::vector<ZVNS::DeviceID>{peer});
    // With the link refusing to send, the call answers kResultNotSent.
    link.RefuseSend(true);
    EXPECT_EQ(device->SendServiceMessageWithData(peer, 0x1001, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint()),
              kResultNotSent);
}

// ---- end of life -----------------------------------------------------------------------------------

class DestructionLog : public ZVNS::IObject_NotificationHandler {
public:
    // Records each watched object as it is destroyed.
    void OnObjectDestroyed(CVESKObject* object) override { destroyed.push_back(object); }
    std::vector<CVESKObject*> destroyed;
};

TEST_F(LocalDeviceTest, RemovingADeviceWithPeersWatchersAndSubDevicesEndsBothOnce)
{
    CLocalDevice* sub = device->CreateSubDevice(1, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    const ZVNS::DeviceID subID = sub->GetID();
    DestructionLog log;
    device->AddWatcher(&log);
    sub->AddWatcher(&log);
    // Fills the tables of both devices: peer destinations on device and sub, peer sources and a
    // watcher on device, plus a section name and a property.
    Acquire(peer);
    {
        CVESKCoreLock lock(*core);
        sub->GetPeerDestinations().Acquire(peer);
        device->GetPeerSources().Acquire(peer);
        device->GetWatchers().AddWatcher(ZVNS::Endpoint(peer, 0), 1);
    }
    device->SetSectionName(Section(1, 2, 3), ZVNS::UTF8String("s"));
    // The outcome shows in what the test checks next.
    (void)device->SetProperty(400, ZVNS::UTF8String("p"));
    core->MarkPeerReachable(peer, false);
    // One tick with a reachable peer, so the periodic steps have used the tables before removal.
    Tick();
    {
        CVESKCoreLock lock(*core);
        core->GetDeviceManager()->RemoveDevice(device);
    }
    device = nullptr;
    // Removing the device ends it and its sub-device once each, and the sub-device's ID no longer
    // resolves.
    EXPECT_EQ(log.destroyed.size(), 2u);
    EXPECT_EQ(core->GetDeviceManager()->FindLocalDevice(subID), nullptr);
}

// An application may hold a port past its device: every later call answers as a port of no device
// and the last release frees the port without reaching the device. How the port got away from the
// device - the device removed, its ports removed first, or the core destroyed - does not matter.
TEST_F(LocalDeviceTest, PortsHeldPastTheirDeviceFailCleanly)
{
    enum class End { RemoveDevice, RemovePortsThenDevice, DestroyCore };
    for (End end : {End::RemoveDevice, End::RemovePortsThenDevice, End::DestroyCore}) {
        SCOPED_TRACE(int(end));
        // The round before removed the device, so a new one with the same identity is made.
        if (!device) {
            device = core->CreateLocalDevice(kMinor, kSerial, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("M"));
            ASSERT_NE(device, nullptr);
        }
        Input* input = device->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        Output* output = device->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
        Pipe* pipe = device->CreatePipe(false);
        ASSERT_TRUE(input && output && pipe);
        // The output's destination and the input's source use the same endpoint; the pipe pair
        // uses kFirstPipeIndex on the peer.
        const ZVNS::Endpoint to(peer, 2);
        const ZVNS::Endpoint toPipe(peer, kFirstPipeIndex);
        ASSERT_EQ(output->AddDestination(to), kResultOK);
        ASSERT_EQ(pipe->AddDestination(toPipe), kResultOK);
        {
            CVESKCoreLock lock(*core);
            ASSERT_TRUE(input->Sources().AddSource(to));
            ASSERT_TRUE(pipe->Sources().AddSource(toPipe));
        }
        for (CVESKObject* port : std::initializer_list<CVESKObject*>{input, output, pipe})
            port->AddRef(); // the application's
        // The indices are read now so the endpoints can be seen to keep them once the device is
        // gone.
        const uint16_t outputIndex = output->GetEndpoint().port;
        const uint16_t pipeIndex = pipe->GetEndpoint().port;

        if (end == End::DestroyCore) {
            // The core's end deletes whatever is left, held or not.
            core->Destroy();
            core = nullptr;
            device = nullptr;
            // SetUp rebuilds core and device, so TearDown has a core to destroy; DestroyCore is
            // the last case.
            SetUp();
            continue;
        }
        if (end == End::RemovePortsThenDevice) {
            device->RemoveAllInputs();
            device->RemoveAllOutputs();
            device->RemoveAllPipes();
        }
        {
            CVESKCoreLock lock(*core);
            core->GetDeviceManager()->RemoveDevice(device);
        }
        device = nullptr;

        // A port without device keeps its index but reports the null device ID.
        EXPECT_EQ(output->GetEndpoint(), ZVNS::Endpoint(ZVNS::DeviceID(), outputIndex));
        EXPECT_EQ(pipe->GetEndpoint(), ZVNS::Endpoint(ZVNS::DeviceID(), pipeIndex));
        EXPECT_TRUE(input->GetEndpoint().device.IsNull());
        EXPECT_FALSE(input->HasSources());
        link.TakeSent();
        // Adding destinations fails and sending answers kResultNoDestination, with nothing
        // reaching the link.
        EXPECT_NE(output->AddDestination(to), kResultOK);
        EXPECT_NE(pipe->AddDestination(toPipe), kResultOK);
        AppEventMessage* message = AppEventMessage::Create(core);
        EXPECT_EQ(output->SendAppMessage(message, true), kResultNoDestination);
        EXPECT_EQ(pipe->SendAppMessage(message, true), kResultNoDestination);
        message->Release();
        EXPECT_TRUE(link.TakeSent().empty()) << "a port of no device sends nothing";
        // The application's reference is now each port's last, so Release answers 0.
        for (CVESKObject* port : std::initializer_list<CVESKObject*>{input, output, pipe})
            EXPECT_EQ(port->Release(), 0);
    }
}

TEST_F(LocalDeviceTest, DestroyingTheCoreEndsDevicesThatStillHoldTheirTables)
{
    Acquire(peer);
    CLocalDevice* sub = device->CreateSubDevice(1, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    DestructionLog log;
    device->AddWatcher(&log);
    sub->AddWatcher(&log);
    {
        CVESKCoreLock lock(*core);
        sub->GetWatchers().AddWatcher(ZVNS::Endpoint(peer, 0), 1);
        sub->GetPeerSources().Acquire(peer);
    }
    // The outcome shows in what the test checks next.
    (void)device->SetProperty(400, ZVNS::UTF8String("p"));
    // Destroying the core ends device and sub-device once each, though they still hold peer
    // entries, watchers and a property.
    core->Destroy();
    core = nullptr;
    EXPECT_EQ(log.destroyed.size(), 2u);
}

// ---- on the fake network, driven by the engine's worker ---------------------------------------------

TEST(LocalDeviceOnTheNetwork, AnUnansweredPeerIsProbedEvery2000MsUntilRound60ThenKeptAliveOnceReachable)
{
    // One rig node whose core connects; Pump lets the connection settle before the root device is
    // used.
    ZTest::EngineNetworkRig rig(1);
    ASSERT_EQ(rig[0].core->Connect(), 0);
    rig.Pump();
    CLocalDevice* device = rig.Root(0);
    ASSERT_NE(device, nullptr);
    // Nobody on the network has this identity: nothing answers.
    const ZVNS::DeviceID peer{4, 4, 0x4444, 0};
    std::vector<uint32_t> infoProbes, probeRounds, keepAlives;
    // Records the time of each frame the root device sends: device-information requests with
    // transaction 0, and service frames split into probe rounds and keep-alives.
    rig.manager.SetObserver([&](size_t, const ZVG::CPacket& frame) {
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            if (frame.GetSource().device != device->GetID())
                continue;
            if (auto* request = dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(m); request && request->transactionId == 0)
                infoProbes.push_back(rig.Now());
            if (auto* service = dynamic_cast<ZVG::CZVMessage_SM_ServiceDevice*>(m))
                (service->service == CDeviceIDDestinationCollection::kServiceProbe ? probeRounds : keepAlives)
                    .push_back(rig.Now());
        }
    });
    rig.Advance(3000); // the device's first tick has stamped every step
    {
        CVESKCoreLock lock(*rig[0].core);
        ASSERT_NE(device->GetPeerDestinations().Acquire(peer), kDeviceIDNoEntry);
    }
    // The worker ticks the device only on its passes, so a round may come up to
    // kPassIdleIntervalMs after its 2000 ms; 61 such rounds bound the wait for the entry to turn
    // unreachable.
    const uint32_t roundLimit = 2000 + CVESKCore::kPassIdleIntervalMs;
    ASSERT_TRUE(rig.AdvanceUntil(
        [&] { return device->GetPeerDestinations().GetState(0) == kDestinationStateUnreachable; }, 61 * roundLimit));
    rig.Advance(2 * roundLimit); // and stays so
    // Only the acquire sent a device-information probe; the rounds send service probes, and an
    // unreachable peer gets no keep-alive.
    EXPECT_EQ(infoProbes.size(), 1u);
    EXPECT_TRUE(keepAlives.empty());
    // Rounds 1 to 59 still send; the 60th finds the peer unreachable and sends nothing.
    ASSERT_EQ(probeRounds.size(), 59u);
    for (size_t i = 1; i < probeRounds.size(); ++i) {
        EXPECT_GT(probeRounds[i] - probeRounds[i - 1], 2000u) << i;
        EXPECT_LE(probeRounds[i] - probeRounds[i - 1], roundLimit) << i;
    }

    // It answers at last: keep-alives from then on, no further probes.
    rig[0].core->MarkPeerReachable(peer, false);
    probeRounds.clear();
    rig.Advance(5000);
    EXPECT_TRUE(probeRounds.empty());
    // 5000 ms hold three keep-alives, each gap above 1500 ms and at most one idle interval longer.
    ASSERT_EQ(keepAlives.size(), 3u);
    for (size_t i = 1; i < keepAlives.size(); ++i) {
        EXPECT_GT(keepAlives[i] - keepAlives[i - 1], 1500u) << i;
        EXPECT_LE(keepAlives[i] - keepAlives[i - 1], 1500u + CVESKCore::kPassIdleIntervalMs) << i;
    }
}

} // namespace
