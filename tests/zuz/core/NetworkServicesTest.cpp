// One node with the in-memory Ethernet driver behind its transport, on the fake clock, and
// scripted programs on TCP links: the ping and clock step, pings from another node, devices that
// other nodes announce, and the enumeration, machine-information and neighbourhood requests.
#include <gtest/gtest.h>

#include <array>

#include "VNMCoreTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMMachine.h"
#include "zuz/transport/TransportFrame.h"

namespace {

using namespace ZNodeTest;
using ZVNS::DeviceID;

// The own MAC's last byte, 0x10, lies between kLowerPeer and kHigherPeer, so the tests have one
// peer that sorts below this node and one that sorts above it.
constexpr std::array<uint8_t, 6> kOwnMac = {0x02, 0, 0, 0, 0, 0x10};
constexpr uint8_t kLowerPeer = 0x01;
constexpr uint8_t kHigherPeer = 0x20;

// Same shape as the own address, with only the last byte varying; the fitness defaults to
// kVNMCoreInitialFitness.
ZVG::CTransportAddress Peer(uint8_t last, uint8_t fitness = ZUZ::kVNMCoreInitialFitness)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    ZVG::CTransportAddress a;
    a.SetMAC(mac, fitness);
    return a;
}

// Parses p into the caller's frame only when its first message code matches, and returns a pointer
// into that frame, so the frame must outlive the pointer. A wrong code or a failed parse gives
// null.
template <class M>
M* ParseAs(const Bytes& p, uint32_t code, ZVG::CPacket& frame)
{
    if (FirstCode(p) != code || !Parse(p, frame))
        return nullptr;
    return static_cast<M*>(frame.GetFirstMessage());
}

// Matches on the first message code alone, without parsing.
bool IsClock(const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_GlobalSynchronizedClock; }

// Returns a copy, so the local frame can go. A failed parse is recorded as a test failure and a
// default message is returned, so callers can still read its fields.
ZVG::CZVMessage_LM_GlobalSynchronizedClock Clock(const Bytes& p)
{
    ZVG::CPacket f;
    auto* m = ParseAs<ZVG::CZVMessage_LM_GlobalSynchronizedClock>(p, ZVG::kCodeLM_GlobalSynchronizedClock, f);
    EXPECT_NE(m, nullptr);
    return m ? *m : ZVG::CZVMessage_LM_GlobalSynchronizedClock();
}

class NetworkServicesTest : public NodeFixture {
protected:
    void SetUp() override
    {
        // The adapter must exist on the fake device, and the hooks must send driver creation to
        // it, before StartNode and OpenAdapter open eth0; only then is program a connected.
        device.AddAdapter(u"eth0", u"Ethernet", kOwnMac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return device.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        ASSERT_NO_FATAL_FAILURE(StartNode());
        core->SetMachineName(u"Studio");
        ASSERT_TRUE(core->OpenAdapter(u"eth0", nullptr, false));
        ASSERT_NO_FATAL_FAILURE(Connect(a));
    }
    void TearDown() override
    {
        // The node is torn down first, while the hooks still point at the device, and the hooks
        // are reset afterwards.
        NodeFixture::TearDown();
        ZVEth::ResetHooks();
    }

    // A broadcast transport frame from the node at `from` carrying one protocol frame.
    void Inject(const Bytes& message, const ZVG::CTransportAddress& from)
    {
        uint8_t payload[ZUZ::kEthFrameMaxSize];
        ZUZ::CEthMessageView view{message.data(), uint32_t(message.size())};
        ZVG::CTransportAddress all;
        const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        all.SetMAC(everyone, 0);
        // Builds the transport payload as a broadcast from `from` holding one message view; a size
        // of 0 means the build failed.
        const uint32_t size =
            ZUZ::BuildEthFrame(payload, ZUZ::kEthSendBroadcast, ZUZ::kEthBroadcastSequence, all, from, &view, 1);
        ASSERT_GT(size, 0u);
        // Builds the Ethernet header by hand: the broadcast destination, then the sender's MAC as
        // source, then the two EtherType bytes 0x89 0x27, followed by the payload.
        Bytes eth(everyone, everyone + 6);
        eth.insert(eth.end(), from.mac, from.mac + 6);
        eth.push_back(0x89);
        eth.push_back(0x27);
        eth.insert(eth.end(), payload, payload + size);
        device.InjectFrame(eth);
    }

    // A ping as the node at `from` sends it, as the core has handled it.
    void Ping(const ZVG::CTransportAddress& from, uint8_t flags, uint64_t time = 0, uint32_t value = 0,
              const ZVG::CTransportAddress* claimed = nullptr)
    {
        // Snapshots both counters, injects the ping and waits until either counter grows. It
        // therefore returns once the core has handled the ping, whether the ping was heard or
        // rejected as malformed. `claimed` lets the ping carry a different address from the
        // frame's source.
        const uint32_t before = PingsHeard();
        const uint32_t badBefore = core->GetCounters().badFormat;
        ZVG::CPacket ping;
        ASSERT_TRUE(ping.BuildNCM_Ping(flags, time, value, claimed ? *claimed : from));
        Inject(Serialize(ping), from);
        ASSERT_TRUE(WaitUntil([&] { return PingsHeard() > before || core->GetCounters().badFormat > badBefore; }));
    }

    uint32_t PingsHeard()
    {
        // The core thread updates the network control concurrently, so these reads hold the core
        // lock.
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetNetworkControl().GetPingsHeard();
    }
    size_t PreviousCount()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetNetworkControl().GetPreviousList().GetCount();
    }

    // Ends the settling time by a ping from a node that is not master, heard 2 s after start.
    void SettleWithLowerPeer()
    {
        // 2.5 s of fake time pass before the ping, and the assertion confirms that this ping is
        // what ends settling.
        Advance(2500);
        ASSERT_NO_FATAL_FAILURE(Ping(Peer(kLowerPeer), 0));
        ASSERT_FALSE(core->IsSettling());
    }

    Bytes WrittenTo(const uint8_t* mac)
    {
        Bytes all;
        // Keeps frames longer than the 14-byte Ethernet header whose first six bytes, the
        // destination MAC, match, and joins them so a message can be searched for in everything
        // sent to that address.
        for (const auto& f : device.WrittenFrames())
            if (f.size() > 14 && std::equal(mac, mac + 6, f.begin()))
                all.insert(all.end(), f.begin(), f.end());
        return all;
    }

    // The fake device serves as the driver through the hooks; a is the program on a TCP link that
    // sees what the node sends.
    ZPlatform::CFakeEthernetDevice device;
    NodeClient a;
};

TEST_F(NetworkServicesTest, LoneNodeAnnouncesItsOwnClockFiveSecondsAfterStartAndThenEverySecond)
{
    // At 4 s the node is still settling and sends no clock. By 5.1 s it has sent its first
    // announcement with flag1 set and value 0, settling is over, and its own address is the clock
    // master.
    Advance(4000);
    EXPECT_TRUE(core->IsSettling());
    EXPECT_FALSE(a.Gets(IsClock, 50));
    Advance(1100);
    const Bytes first = a.WaitFor(IsClock, 2000);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(Clock(first).flag1);
    EXPECT_EQ(Clock(first).value, 0u);
    EXPECT_FALSE(core->IsSettling());
    EXPECT_EQ(core->GetClockMaster(), core->GetNetworkControl().GetOwnAddress());
    // One announcement comes per Advance(1000), and no extra one is queued after the third.
    for (int i = 0; i < 3; ++i) {
        Advance(1000);
        const Bytes next = a.WaitFor(IsClock, 2000);
        ASSERT_FALSE(next.empty()) << "second " << i;
        EXPECT_TRUE(Clock(next).flag1);
    }
    EXPECT_FALSE(a.Gets(IsClock, 50));
}

TEST_F(NetworkServicesTest, SetClockOnTheMasterIsAnnouncedWithItsFlag)
{
    Advance(5100);
    a.WaitFor(IsClock, 2000);
    // The clock is set on the master after settling. The announcement carrying flag2 holds a time
    // from the set value up to 2,000,000 above it. Drain clears what follows, so the last check
    // sees a fresh announcement, and that one no longer has flag2.
    core->SetGlobalClock(5000000000ull);
    Advance(1000);
    // An announcement of the old clock may still be under way (the background thread ticks too):
    // the set clock is the first one that carries the flag, and nothing after it does.
    const Bytes set = a.WaitFor([](const Bytes& p) { return IsClock(p) && Clock(p).flag2; }, 2000);
    ASSERT_FALSE(set.empty());
    a.Drain();
    const ZVG::CZVMessage_LM_GlobalSynchronizedClock c = Clock(set);
    EXPECT_GE(c.time, 5000000000ull);
    EXPECT_LT(c.time, 5000000000ull + 2000000);
    Advance(1000);
    EXPECT_FALSE(Clock(a.WaitFor(IsClock, 2000)).flag2);
}

TEST_F(NetworkServicesTest, LowerMasterIsRelayedAndThisNodeStopsClaiming)
{
    ASSERT_NO_FATAL_FAILURE(SettleWithLowerPeer());
    a.Drain();
    struct Case {
        uint8_t flags;
        bool flag2;
    };
    // The first ping from a new master always carries flag2.
    const Case cases[] = {{ZUZ::kPingFlagMaster, true},
                          {ZUZ::kPingFlagMaster, false},
                          {ZUZ::kPingFlagMaster | ZUZ::kPingFlagClockNotSet, true},
                          {0, false}};
    // value is raised before each ping, so each relayed clock can be matched to its own ping. A
    // relay copies the value and time, clears flag1 and sets flag2 as the case gives it;
    // ClockNotSet brings flag2 back on a later ping.
    uint32_t value = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        ++value;
        ASSERT_NO_FATAL_FAILURE(Ping(Peer(kLowerPeer), c.flags, 123456789, value));
        if (!(c.flags & ZUZ::kPingFlagMaster)) {
            EXPECT_FALSE(a.Gets(IsClock, 50)); // only masters are relayed
            continue;
        }
        const ZVG::CZVMessage_LM_GlobalSynchronizedClock m = Clock(a.WaitFor(IsClock, 2000));
        EXPECT_FALSE(m.flag1);
        EXPECT_EQ(m.flag2, c.flag2);
        EXPECT_EQ(m.value, value);
        EXPECT_EQ(m.time, 123456789u);
    }
    // After the four pings, the clock master this node reports is the lower peer.
    EXPECT_EQ(core->GetClockMaster(), Peer(kLowerPeer));
    // Not master: no clock of its own at the next steps.
    Advance(2000);
    EXPECT_FALSE(a.Gets(IsClock, 50));
    EXPECT_FALSE(core->GetNetworkControl().IsClockMaster());
}

TEST_F(NetworkServicesTest, LowerNodeTakesTheClockOverFromAHigherMasterWithoutAJump)
{
    // A higher node gave the clock before this one started; this node is lower, so it becomes
    // master, and carries the network's time on.
    constexpr uint64_t kNetworkTime = 9000000000ull;
    // At 0.5 s the higher peer pings as master with the network time, yet the node keeps settling.
    // At 2.5 s a second such ping ends settling, and the node adopts that latest time, 2,000,000
    // above the first. A second later it announces as master with flag1 set and a time at most
    // 1,000,000 further on.
    Advance(500);
    ASSERT_NO_FATAL_FAILURE(Ping(Peer(kHigherPeer), ZUZ::kPingFlagMaster | ZUZ::kPingFlagClockNotSet, kNetworkTime));
    EXPECT_TRUE(core->IsSettling());
    Advance(2000);
    ASSERT_NO_FATAL_FAILURE(
        Ping(Peer(kHigherPeer), ZUZ::kPingFlagMaster | ZUZ::kPingFlagClockNotSet, kNetworkTime + 2000000));
    EXPECT_FALSE(core->IsSettling());
    EXPECT_EQ(core->GetGlobalClock(), kNetworkTime + 2000000);
    Advance(1000);
    const ZVG::CZVMessage_LM_GlobalSynchronizedClock c = Clock(a.WaitFor(IsClock, 2000));
    EXPECT_TRUE(c.flag1);
    EXPECT_GE(c.time, kNetworkTime + 2000000);
    EXPECT_LE(c.time, kNetworkTime + 3000000);
}

TEST_F(NetworkServicesTest, SetClockOnANodeThatIsNotMasterChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(SettleWithLowerPeer());
    const uint64_t before = core->GetGlobalClock();
    core->SetGlobalClock(before + 777000000ull);
    // An accepted set would show here, so the unchanged value shows that a node that is not master
    // ignores it.
    EXPECT_EQ(core->GetGlobalClock(), before); // the fake clock stands still
}

TEST_F(NetworkServicesTest, TwoNetworkNoticesASecondApartAreCarriedOutOnceAfterTheSecond)
{
    auto isModified = [](const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_NetworkModified; };
    a.Drain();
    ZVG::CPacket notice;
    // Restart the checks and tell the links.
    ASSERT_TRUE(notice.BuildNCM_NetworkModified(Peer(kHigherPeer), false, true, true));
    // The same bytes are injected twice, a second apart, and msgUp growing after each injection
    // confirms arrival. Nothing comes 1.4 s after the second notice, one NetworkModified arrives
    // by 1.6 s, and none follows in the next 2 s: the second notice moves the deadline rather than
    // adding another run.
    const Bytes bytes = Serialize(notice);
    Inject(bytes, Peer(kHigherPeer));
    ASSERT_TRUE(WaitUntil([&] { return core->GetCounters().msgUp >= 1; }));
    Advance(1000);
    const uint32_t up = core->GetCounters().msgUp;
    Inject(bytes, Peer(kHigherPeer));
    ASSERT_TRUE(WaitUntil([&] { return core->GetCounters().msgUp > up; }));
    Advance(1400);
    EXPECT_FALSE(a.Gets(isModified, 50)); // postponed by the second notice
    Advance(200);
    EXPECT_TRUE(a.Gets(isModified, 2000));
    Advance(2000);
    EXPECT_FALSE(a.Gets(isModified, 50));
}

TEST_F(NetworkServicesTest, PingWhoseAddressIsNotItsSenderIsDropped)
{
    // A ping whose carried address differs from its frame's source is counted once in badFormat
    // and changes nothing: no previous neighbour appears and the node stays master. The Ping
    // helper returns because badFormat grew.
    const uint32_t bad = core->GetCounters().badFormat;
    const ZVG::CTransportAddress claimed = Peer(kLowerPeer);
    ASSERT_NO_FATAL_FAILURE(Ping(Peer(kHigherPeer), ZUZ::kPingFlagMaster, 0, 0, &claimed));
    EXPECT_EQ(core->GetCounters().badFormat, bad + 1);
    EXPECT_EQ(PreviousCount(), 0u);
    EXPECT_TRUE(core->GetNetworkControl().IsClockMaster());
}

TEST_F(NetworkServicesTest, NodeThatStopsPingingIsForgottenAndTheNetworkToldOnce)
{
    auto isModified = [](const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_NetworkModified; };
    ASSERT_NO_FATAL_FAILURE(SettleWithLowerPeer());
    // The core thread may still be sending what the settling caused.
    a.Drain(300);
    // The lower peer was last heard when settling ended. After 4 more seconds it is still listed
    // and no notice has gone out; at 5 seconds it is dropped and a notice goes out at once. This
    // matches the record's aging, where four ages keep a node and the fifth drops it.
    Advance(4000);
    EXPECT_EQ(PreviousCount(), 1u);
    EXPECT_FALSE(a.Gets(isModified, 50));
    Advance(1000);
    EXPECT_EQ(PreviousCount(), 0u);
    EXPECT_TRUE(a.Gets(isModified, 2000)); // at once
    // The scheduled notice follows about 1.5 s later, once.
    Advance(1000);
    EXPECT_FALSE(a.Gets(isModified, 50));
    Advance(1000);
    EXPECT_TRUE(a.Gets(isModified, 2000));
    Advance(3000);
    EXPECT_FALSE(a.Gets(isModified, 50));
}

TEST_F(NetworkServicesTest, DeclarationFromTheNetworkSendsTheFramesThatWaitedForTheDevice)
{
    // The frame for the unknown remote device is held, so the delayed count reaches 1.
    const DeviceID a1 = ResolveAndDeclare(a, DeviceID(0x10, 1, 1));
    const DeviceID remote(0x10, 7, 7);
    const Bytes waiting = AppFrame(a1, {remote}, 0, 1);
    ASSERT_TRUE(a.Send(waiting));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 1; }));
    a.Drain();

    // When the remote's declaration arrives from the higher peer, the held frame leaves. The
    // delayed count returns to 0 and its bytes appear among the frames written to the peer's MAC,
    // so the declaring node became the destination.
    ZVG::CPacket declaration;
    uint32_t words[8] = {};
    ASSERT_TRUE(declaration.BuildSM_DeviceDeclarationF0(remote, DeviceID(), words, ZVNS::UTF8String("Synth"),
                                                        ZVNS::UTF8String("Other")));
    const ZVG::CTransportAddress peer = Peer(kHigherPeer);
    Inject(Serialize(declaration), peer);
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        const Bytes sent = WrittenTo(peer.mac);
        return std::search(sent.begin(), sent.end(), waiting.begin(), waiting.end()) != sent.end();
    }));
    // The announcement reaches the local programs too.
    EXPECT_TRUE(a.Gets([](const Bytes& p) { return FirstCode(p) == ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared; },
                       2000));

    // A discard announced by that node drops the cache entry at the next aging, silently.
    ZVG::CPacket discard;
    ASSERT_TRUE(discard.BuildSM_DeviceDiscarded(remote, 3));
    Inject(Serialize(discard), peer);
    ASSERT_TRUE(a.Gets([](const Bytes& p) { return FirstCode(p) == ZVG::CZVMessage_SM_DeviceDiscarded::kCode; }, 2000));
    // One second of aging after the discard removes the cache entry. Find runs under the core lock
    // because the core thread shares the cache, and the lock is held to the end of the test.
    Advance(1000);
    ZVG::CNamedMutexLock hold(core->GetLock());
    EXPECT_EQ(core->GetDestinationCache().Find(remote), nullptr);
}

// ---- enumeration, machine information, neighbourhood ----

class NodeRequestsTest : public NetworkServicesTest {
protected:
    void SetUp() override
    {
        // Declares two devices on program a, the requester and second, which the enumeration tests
        // expect to find in that order; the drain clears their replies.
        NetworkServicesTest::SetUp();
        requester = ResolveAndDeclare(a, DeviceID(0x10, 1, 1));
        second = ResolveAndDeclare(a, DeviceID(0x10, 1, 2));
        a.Drain();
    }

    static ZVG::CDeviceDescriptor::Numbers AnyDevice()
    {
        // Turns mask tests off, allows any major and minor, and uses all-ones serial and sub-index
        // bounds; the tests use this filter to match every declared device.
        ZVG::CDeviceDescriptor::Numbers any;
        any.flagsIncludeA = any.flagsIncludeB = any.flagsIncludeC = ZVG::CDeviceDescriptor::kNoMaskTest;
        any.majorFilter = any.minorFilter = ZVG::CDeviceDescriptor::kAnyU16;
        any.serialMin = any.serialMax = 0xFFFFFFFF;
        any.subIndexMin = any.subIndexMax = 0xFFFF;
        return any;
    }

    static bool IsEnumerationAnswer(const Bytes& b)
    {
        const uint32_t c = FirstCode(b);
        return c == ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode ||
               c == ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode;
    }

    // The next answer: the device found (null for Done) and the Done status (0xFF for a device).
    std::pair<ZVG::CZVMessage_SM_DeviceEnumerationReply, uint8_t> Answer()
    {
        const Bytes p = a.WaitFor(IsEnumerationAnswer, 2000);
        ZVG::CPacket f;
        if (auto* done = ParseAs<ZVG::CZVMessage_SM_DeviceEnumerationDoneReply>(
                p, ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode, f))
            return {ZVG::CZVMessage_SM_DeviceEnumerationReply(), done->status};
        // The parsed message lives in the local frame f, so only three fields are copied into a
        // fresh reply; 0xEE marks that no answer came, after the failure has been recorded.
        auto* reply = ParseAs<ZVG::CZVMessage_SM_DeviceEnumerationReply>(
            p, ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode, f);
        EXPECT_NE(reply, nullptr) << "no enumeration answer";
        if (!reply)
            return {ZVG::CZVMessage_SM_DeviceEnumerationReply(), 0xEE};
        ZVG::CZVMessage_SM_DeviceEnumerationReply copy;
        copy.transactionId = reply->transactionId;
        copy.descriptor = reply->descriptor;
        copy.foundDevice = reply->foundDevice;
        return {copy, 0xFF};
    }

    DeviceID requester, second;
};

TEST_F(NodeRequestsTest, EnumerationWalksTheTableAndEndsWhenNoHigherNodeExists)
{
    ZVG::CPacket first;
    // Find-first returns the requester with this node's own address in the descriptor; each later
    // request passes back the last descriptor it got.
    ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, 5, DeviceID(), AnyDevice(), true, false,
                                                                false, false, false));
    ASSERT_TRUE(a.Send(first));
    auto r = Answer();
    ASSERT_EQ(r.second, 0xFF);
    EXPECT_EQ(r.first.transactionId, 5);
    EXPECT_EQ(r.first.foundDevice, requester);
    EXPECT_EQ(r.first.descriptor.address, core->GetNetworkControl().GetOwnAddress());

    ZVG::CPacket next;
    ASSERT_TRUE(next.BuildSM_DeviceEnumerationFindNextRequest(requester, 6, r.first.descriptor));
    ASSERT_TRUE(a.Send(next));
    r = Answer();
    ASSERT_EQ(r.second, 0xFF);
    EXPECT_EQ(r.first.foundDevice, second);

    ZVG::CPacket last;
    ASSERT_TRUE(last.BuildSM_DeviceEnumerationFindNextRequest(requester, 7, r.first.descriptor));
    ASSERT_TRUE(a.Send(last));
    // With no higher node, the step past the last device ends with kEnumerationDoneNetworkEnd.
    EXPECT_EQ(Answer().second, ZUZ::kEnumerationDoneNetworkEnd);

    // Staying on this node ends with status 0 instead.
    ZVG::CDeviceDescriptor stay = r.first.descriptor;
    stay.options |= ZUZ::kEnumerationStayOnNode;
    ZVG::CPacket stayNext;
    ASSERT_TRUE(stayNext.BuildSM_DeviceEnumerationFindNextRequest(requester, 8, stay));
    ASSERT_TRUE(a.Send(stayNext));
    EXPECT_EQ(Answer().second, ZUZ::kEnumerationDoneEnd);

    // Back from the end: find previous gives the one before.
    ZVG::CPacket previous;
    ASSERT_TRUE(previous.BuildSM_DeviceEnumerationFindPreviousRequest(requester, 9, r.first.descriptor));
    ASSERT_TRUE(a.Send(previous));
    r = Answer();
    ASSERT_EQ(r.second, 0xFF);
    EXPECT_EQ(r.first.foundDevice, requester);
}

TEST_F(NodeRequestsTest, FiltersSelectDevicesAndAFilterMatchingNothingEnds)
{
    struct Case {
        const char* name;
        uint32_t includeA;
        uint16_t serialMin, serialMax;
        uint8_t expected; // serial of the first match, 0: Done
    };
    // An expected value of 0 means a Done with kEnumerationDoneEnd. A required mask of 0, or a
    // serial range beyond the devices, matches nothing. The serial bounds are set only when
    // serialMin is not the 0xFFFF marker; otherwise AnyDevice's bounds stay.
    const Case cases[] = {
        {"no mask test", ZVG::CDeviceDescriptor::kNoMaskTest, 0xFFFF, 0xFFFF, 1},
        {"required mask 0 matches nothing", 0, 0xFFFF, 0xFFFF, 0},
        {"serial range 2..2", ZVG::CDeviceDescriptor::kNoMaskTest, 2, 2, 2},
        {"serial range beyond", ZVG::CDeviceDescriptor::kNoMaskTest, 9, 20, 0},
    };
    // Pre-incremented, so the requests use ids 21 onward, one per case.
    uint16_t tid = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVG::CDeviceDescriptor::Numbers n = AnyDevice();
        n.flagsIncludeA = c.includeA;
        if (c.serialMin != 0xFFFF) {
            n.serialMin = c.serialMin;
            n.serialMax = c.serialMax;
        }
        ZVG::CPacket first;
        ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, ++tid, DeviceID(), n, true, false,
                                                                    false, false, false));
        ASSERT_TRUE(a.Send(first));
        const auto r = Answer();
        if (c.expected == 0) {
            EXPECT_EQ(r.second, ZUZ::kEnumerationDoneEnd);
        } else {
            ASSERT_EQ(r.second, 0xFF);
            EXPECT_EQ(r.first.foundDevice.serial, c.expected);
        }
    }
}

TEST_F(NodeRequestsTest, StartDeviceOfThisNodeKeepsTheSearchHere)
{
    ZVG::CPacket first;
    ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, 30, DeviceID(), AnyDevice(), false, false,
                                                                false, false, true));
    auto* m = static_cast<ZVG::CZVMessage_SM_DeviceEnumerationRequest*>(first.GetFirstMessage());
    ASSERT_NE(m, nullptr);
    // Putting a local device in the cursor keeps the search on this node, and the answer carries
    // kEnumerationStayOnNode in its options.
    m->descriptor.cursor = second;
    ASSERT_TRUE(a.Send(first));
    // The scope (the second identifier) is null for both devices, so the first one matches.
    const auto r = Answer();
    ASSERT_EQ(r.second, 0xFF);
    EXPECT_EQ(r.first.foundDevice, requester);
    EXPECT_TRUE(r.first.descriptor.options & ZUZ::kEnumerationStayOnNode);
}

TEST_F(NodeRequestsTest, EnumerationFromALinkStartsAtTheLowestNode)
{
    // Once a lower peer is known, a find-first from a link goes out to the network: the request
    // bytes appear in frames written to the lower peer's MAC, and no answer reaches the program.
    ASSERT_NO_FATAL_FAILURE(SettleWithLowerPeer());
    const size_t before = device.WrittenFrames().size();
    ZVG::CPacket first;
    ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, 40, DeviceID(), AnyDevice(), true, false,
                                                                false, false, false));
    const Bytes request = Serialize(first);
    ASSERT_TRUE(a.Send(request));
    const ZVG::CTransportAddress lower = Peer(kLowerPeer);
    ASSERT_TRUE(WaitUntil([&] {
        const Bytes sent = WrittenTo(lower.mac);
        return std::search(sent.begin(), sent.end(), request.begin(), request.end()) != sent.end();
    }));
    EXPECT_GT(device.WrittenFrames().size(), before);
    EXPECT_FALSE(a.Gets(IsEnumerationAnswer, 50)); // the lowest node answers
}

TEST_F(NodeRequestsTest, SummaryOfThisNodeIsAnswered)
{
    ZVG::CPacket info;
    // Asks for kind Lowest with the summary item. With no peer heard, the reply adds Last and
    // NoHigher and carries the machine name set in SetUp. values[0] packs the table count into its
    // low 16 bits and the thread count above them; values[1] packs the link count and the
    // transport flag the same way.
    ASSERT_TRUE(info.BuildSM_MachineInformationRequest(requester, 50, ZUZ::kMachineInfoKindLowest |
                                                                          ZUZ::kMachineInfoItemSummary));
    ASSERT_TRUE(a.Send(info));
    const Bytes p = a.WaitFor([](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineInformationReply::kCode; }, 2000);
    ZVG::CPacket f;
    auto* m = ParseAs<ZVG::CZVMessage_SM_MachineInformationReply>(p, ZVG::CZVMessage_SM_MachineInformationReply::kCode, f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->transactionId, 50);
    EXPECT_EQ(m->info, ZUZ::kMachineInfoKindLowest | ZUZ::kMachineInfoItemSummary | ZUZ::kMachineInfoFlagLast |
                           ZUZ::kMachineInfoFlagNoHigher);
    EXPECT_EQ(std::string(m->text.GetText()), "Studio");
    EXPECT_EQ(m->values[0] & 0xFFFF, TableCount());
    EXPECT_GE(m->values[0] >> 16, 2u); // threads
    EXPECT_EQ(m->values[1] & 0xFFFF, LinkCount());
    EXPECT_EQ(m->values[1] >> 16, 1u); // transport present
}

TEST_F(NodeRequestsTest, LinkItemsAreListedToTheLastOne)
{
    const uint32_t links = LinkCount();
    ASSERT_GE(links, 1u);
    // The index runs up to links inclusive, one past the last link. Last is expected from index
    // links - 1 on, so both the last link and the index past it carry it.
    for (uint16_t index = 0; index <= links; ++index) {
        SCOPED_TRACE(index);
        ZVG::CPacket info;
        auto* q = info.BuildSM_MachineInformationRequest(requester, uint16_t(60 + index), 3 | ZUZ::kMachineInfoItemLink);
        ASSERT_NE(q, nullptr);
        q->index = index;
        q->address = core->GetNetworkControl().GetOwnAddress();
        ASSERT_TRUE(a.Send(info));
        const Bytes p = a.WaitFor([](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineInformationReply::kCode; }, 2000);
        ZVG::CPacket f;
        auto* m = ParseAs<ZVG::CZVMessage_SM_MachineInformationReply>(p, ZVG::CZVMessage_SM_MachineInformationReply::kCode, f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->index, index);
        EXPECT_EQ((m->info & ZUZ::kMachineInfoFlagLast) != 0, index + 1u >= links);
        EXPECT_FALSE(m->info & ZUZ::kMachineInfoFlagNoHigher); // kind 3 has no second address
    }
}

TEST_F(NodeRequestsTest, NeighbourhoodRepeatsAShortListAfterAnEmptyPlace)
{
    ASSERT_NO_FATAL_FAILURE(SettleWithLowerPeer());
    ZVG::CPacket hood;
    hood.SetUp(0x2340);
    hood.SetSourceDevice(requester);
    auto* q = hood.AddBuiltMessage(new ZVG::CZVMessage_SM_MachineNeighbourhoodRequest());
    ASSERT_NE(q, nullptr);
    q->device = requester;
    // Asked after settling with the lower peer, status 3 gives three places in each list. The
    // first list holds the lower peer, then an empty place, then the lower peer again; the second
    // list is all empty.
    q->status = 3;
    const Bytes request = Serialize(hood);
    ASSERT_TRUE(a.Send(request));
    const Bytes p = a.WaitFor([](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode; }, 2000);
    ZVG::CPacket f;
    auto* m = ParseAs<ZVG::CZVMessage_SM_MachineNeighbourhoodReply>(p, ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode, f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->address, core->GetNetworkControl().GetOwnAddress());
    ASSERT_EQ(m->firstCount, 3);
    EXPECT_EQ(m->firstAddresses[0], Peer(kLowerPeer));
    EXPECT_EQ(m->firstAddresses[1].type, ZVG::CTransportAddress::kTypeNone);
    EXPECT_EQ(m->firstAddresses[2], Peer(kLowerPeer));
    ASSERT_EQ(m->secondCount, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m->secondAddresses[i].type, ZVG::CTransportAddress::kTypeNone);
    // The other nodes are asked too.
    const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(WaitUntil([&] {
        const Bytes sent = WrittenTo(everyone);
        return std::search(sent.begin(), sent.end(), request.begin(), request.end()) != sent.end();
    }));
}

TEST_F(NodeRequestsTest, MalformedRequestIsCountedAndTheNextOneStillAnswered)
{
    // The frame holds two messages: a generic request carrying only the find-first code and a
    // transaction id, then a summary request. badFormat grows by exactly one and the summary is
    // still answered, so the bad message does not stop the rest of the frame.
    ZVG::CPacket frame;
    frame.SetUp(0x2340);
    frame.SetSourceDevice(requester);
    // A find-first cut short to its header, then a good summary request.
    auto* cut = frame.AddBuiltMessage(new ZVG::CZVMessage_Generic_Reply_Request(
        ZVG::CZVMessage_SM_DeviceEnumerationFindFirstRequest::kCode, 1, requester));
    ASSERT_NE(cut, nullptr);
    auto* info = frame.AddBuiltMessage(new ZVG::CZVMessage_SM_MachineInformationRequest());
    ASSERT_NE(info, nullptr);
    info->device = requester;
    info->transactionId = 2;
    info->info = ZUZ::kMachineInfoItemSummary;
    const uint32_t bad = core->GetCounters().badFormat;
    ASSERT_TRUE(a.Send(frame));
    EXPECT_TRUE(a.Gets([](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineInformationReply::kCode; }, 2000));
    EXPECT_EQ(core->GetCounters().badFormat, bad + 1);
}

} // namespace
