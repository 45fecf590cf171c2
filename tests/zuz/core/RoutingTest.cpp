// Routing through one node: scripted programs on TCP links resolve and declare devices and
// exchange application frames; frames for unknown devices wait in the delayed queue until the
// network answers or the wait runs out; the transport's congestion pauses and resumes the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "VNMCoreTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"
#include "zuz/links/TCPIPMessageLink.h"

namespace {

using namespace ZNodeTest;
using ZVNS::DeviceID;

const DeviceID kA(0x10, 1, 100);
const DeviceID kUnknown(0x10, 1, 999);

bool IsSequence(const Bytes& p, uint32_t sequence)
{
    ZVG::CPacket frame;
    if (!IsAPP(p) || !Parse(p, frame))
        return false;
    auto* m = static_cast<ZVG::CZVMessage_APP_Generic*>(frame.GetFirstMessage());
    return m && m->GetPayloadLength() == 8 && m->GetPayload()[0] == uint8_t(sequence) &&
           m->GetPayload()[1] == uint8_t(sequence >> 8);
}

bool IsLost(const Bytes& p, const DeviceID& device, uint16_t reason)
{
    ZVG::CPacket frame;
    if (FirstCode(p) != ZVG::kCodeLM_DeviceLostOrNotFound || !Parse(p, frame))
        return false;
    auto* m = static_cast<ZVG::CZVMessage_LM_DeviceLostOrNotFound*>(frame.GetFirstMessage());
    return m->device == device && m->reason == reason;
}

// Two programs, each with declared devices: A has one, B three with different group words.
class RoutingTest : public NodeFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartNode());
        ASSERT_NO_FATAL_FAILURE(Connect(a));
        ASSERT_NO_FATAL_FAILURE(Connect(b));
        a1 = ResolveAndDeclare(a, kA);
        bGroup2 = ResolveAndDeclare(b, DeviceID(0x10, 1, 201), 0x2);
        bGroup0 = ResolveAndDeclare(b, DeviceID(0x10, 1, 202), 0);
        bGroupAll = ResolveAndDeclare(b, DeviceID(0x10, 1, 203), ZUZ::kGroupAll);
        ASSERT_FALSE(bGroupAll.IsNull());
        a.Drain();
        b.Drain();
    }

    NodeClient a;
    NodeClient b;
    DeviceID a1, bGroup2, bGroup0, bGroupAll;
};

TEST_F(RoutingTest, FramesBetweenDeclaredDevicesArriveByteForByte)
{
    const Bytes toB = AppFrame(a1, {bGroup0}, 0, 1);
    ASSERT_TRUE(a.Send(toB));
    EXPECT_EQ(b.WaitFor(IsAPP), toB);
    const Bytes toA = AppFrame(bGroup0, {a1}, 0, 2);
    ASSERT_TRUE(b.Send(toA));
    EXPECT_EQ(a.WaitFor(IsAPP), toA);
    // Nobody gets a copy of their own directed frame.
    EXPECT_FALSE(a.Gets(IsAPP, 100));
    EXPECT_FALSE(b.Gets(IsAPP, 50));
    EXPECT_GE(core->GetCounters().msgDown, 2u);
}

// A directed application frame to one device with `payload` bytes carrying `sequence`.
Bytes SizedAppFrame(const DeviceID& from, const std::vector<DeviceID>& to, uint32_t tag, uint32_t sequence,
                    uint32_t payload)
{
    ZVG::CPacket frame;
    frame.SetUp(uint16_t(ZVG::kFamilyAPP << 8) | ZVG::kPacketFlagAddressing | ZVG::kPacketAddressingMode4 |
                    (tag ? ZVG::kPacketFlagTag : 0),
                tag);
    frame.SetSourceDevice(from);
    EXPECT_EQ(frame.ReserveDestinations(uint32_t(to.size())), ZVG::kPacketOK);
    for (const DeviceID& d : to)
        EXPECT_EQ(frame.AddDestination(ZVNS::Endpoint(d, 0)), ZVG::kPacketOK);
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(payload, 1);
    EXPECT_NE(m, nullptr);
    for (uint32_t i = 0; m && i < payload; ++i)
        m->GetWritablePayload()[i] = uint8_t(sequence >> (8 * (i % 4)));
    return Serialize(frame);
}

TEST_F(RoutingTest, FramesForAProgramThatFellBehindArriveWholeAndInOrderLongAfterTheirRead)
{
    // The frames lying whole in a read are forwarded from it; C reads nothing until the node has
    // had to queue C's output, so those frames wait there long after their read was used again.
    // A writes in pieces that cut some frames across reads, and mixes in frames that take the
    // full routing: one naming C's device twice (one copy) and one that no group of C takes.
    NodeClient c;
    ASSERT_TRUE(c.LimitReceiveBuffer(4096));
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    const DeviceID c1 = ResolveAndDeclare(c, DeviceID(0x10, 1, 300));
    const DeviceID cGroup2 = ResolveAndDeclare(c, DeviceID(0x10, 1, 301), 0x2);
    ASSERT_FALSE(cGroup2.IsNull());
    c.Drain();
    ZUZ::CTCPIPMessageLinkZUZ* toC = nullptr;
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ZUZ::CDeviceEntry* entry = core->GetDeviceTable().Find(c1);
        ASSERT_TRUE(entry && entry->link);
        toC = dynamic_cast<ZUZ::CTCPIPMessageLinkZUZ*>(entry->link);
    }
    ASSERT_NE(toC, nullptr);
    constexpr size_t kPiece = 4000;
    constexpr uint32_t kFramesPerRound = 30;
    constexpr uint32_t kMaxRounds = 600; // below the output queue's bound in frames (bytes: it stops first)
    std::vector<Bytes> expected;
    uint32_t sequence = 0;
    uint32_t roundsAfterQueueing = 0;
    for (uint32_t round = 0; round < kMaxRounds && roundsAfterQueueing < 5; ++round) {
        Bytes stream;
        for (uint32_t i = 0; i < kFramesPerRound; ++i, ++sequence) {
            const uint32_t payload = i % 3 == 0 ? 1300 : 8;
            Bytes f;
            if (i % 10 == 7) {
                f = SizedAppFrame(a1, {cGroup2}, 0x1, sequence, payload); // group 2 does not take tag 1
            } else {
                f = SizedAppFrame(a1, i % 10 == 3 ? std::vector<DeviceID>{c1, c1} : std::vector<DeviceID>{c1}, 0,
                                  sequence, payload);
                expected.push_back(f);
            }
            Bytes framed(f.size() + ZUZ::kTCPIPLinkFrameOverhead);
            ASSERT_NE(ZUZ::WriteTCPIPLinkFrame(f.data(), uint32_t(f.size()), framed.data(), uint32_t(framed.size())), 0u);
            stream.insert(stream.end(), framed.begin(), framed.end());
        }
        for (size_t at = 0; at < stream.size(); at += kPiece)
            ASSERT_TRUE(a.SendStream(stream.data() + at, std::min(kPiece, stream.size() - at)));
        if (toC->GetOutputQueueCount() > 0)
            ++roundsAfterQueueing;
    }
    ASSERT_GT(roundsAfterQueueing, 0u) << "C's socket took every frame at once";
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(c.WaitFor(IsAPP), expected[i]) << "frame " << i << " of " << expected.size();
    EXPECT_FALSE(c.Gets(IsAPP, 50));
    EXPECT_FALSE(toC->IsClosed());
}

TEST_F(RoutingTest, FramesWhoseHeaderDoesNotParseDoNotHoldBackTheFramesBehindThem)
{
    const Bytes good = AppFrame(a1, {bGroup0}, 0, 7);
    auto queued = [&] {
        uint32_t n = 0;
        core->GetLinkManager().GetLinkCollection().ForEach([&](ZUZ::CBaseMessageLinkZUZ* l) { n += l->GetQueueCount(); });
        return n;
    };
    {
        // All four wait for one wake of the core: it must not end its pass at the dropped ones.
        ZVG::CNamedMutexLock hold(core->GetLock());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(a.Send(Bytes{0x00, 0x01, 0x00}));
        ASSERT_TRUE(a.Send(good));
        ASSERT_TRUE(WaitUntil([&] { return queued() == 4; }));
    }
    EXPECT_EQ(b.WaitFor(IsAPP, 2000), good);
    ZVG::CNamedMutexLock hold(core->GetLock());
    EXPECT_EQ(core->GetLinkManager().GetMerger().GetDroppedFrameCount(), 3u);
}

TEST_F(RoutingTest, TheTagSelectsTheGroupsThatReceive)
{
    struct Case {
        uint32_t tag;
        DeviceID* device;
        bool delivered;
    };
    const Case cases[] = {
        {0x1, &bGroup2, false},      {0x2, &bGroup2, true},        {0x0, &bGroup2, true},
        {0x80000001, &bGroup2, true}, {0x1, &bGroup0, true},        {0x1, &bGroupAll, true},
        {0x6, &bGroup2, true},
    };
    uint32_t sequence = 100;
    for (const Case& c : cases) {
        ++sequence;
        ASSERT_TRUE(a.Send(AppFrame(a1, {*c.device}, c.tag, sequence)));
        // A later untagged frame proves the node has passed the first one.
        ASSERT_TRUE(a.Send(AppFrame(a1, {bGroup0}, 0, sequence + 1000)));
        const Bytes first = b.WaitFor(IsAPP);
        if (c.delivered) {
            EXPECT_TRUE(IsSequence(first, sequence)) << "tag " << c.tag;
            EXPECT_TRUE(IsSequence(b.WaitFor(IsAPP), sequence + 1000));
        } else {
            EXPECT_TRUE(IsSequence(first, sequence + 1000)) << "tag " << c.tag << " reached a foreign group";
        }
    }
}

TEST_F(RoutingTest, ALinkGetsOneCopyHoweverManyOfItsDevicesAreAddressed)
{
    const Bytes frame = AppFrame(a1, {bGroup2, bGroup0}, 0, 7, {bGroupAll});
    ASSERT_TRUE(a.Send(frame));
    EXPECT_EQ(b.WaitFor(IsAPP), frame);
    EXPECT_FALSE(b.Gets(IsAPP, 150));
}

TEST_F(RoutingTest, AnAnnouncementReachesEveryLinkTheSenderIncluded)
{
    const Bytes frame = AppFrame(a1, {}, 0, 9, {}, true);
    ASSERT_TRUE(a.Send(frame));
    EXPECT_EQ(b.WaitFor(IsAPP), frame);
    EXPECT_EQ(a.WaitFor(IsAPP), frame);
}

TEST_F(RoutingTest, AClientThatLeavesIsReportedDiscardedAndItsLinkGetsNothingMore)
{
    // A route the node has just used is not kept for a device that has left.
    const Bytes before = AppFrame(a1, {bGroup0}, 0, 2);
    ASSERT_TRUE(a.Send(before));
    ASSERT_EQ(b.WaitFor(IsAPP), before);
    b.Close();
    const auto discarded = [&](const Bytes& p) {
        ZVG::CPacket frame;
        if (FirstCode(p) != ZVG::CZVMessage_SM_DeviceDiscarded::kCode || !Parse(p, frame))
            return false;
        auto* m = static_cast<ZVG::CZVMessage_SM_DeviceDiscarded*>(frame.GetFirstMessage());
        return m->device == bGroup0 && m->reason == ZUZ::kDeviceDiscardedLinkGone;
    };
    EXPECT_TRUE(a.Gets(discarded, 5000));
    // Its devices left the table: a frame for one of them now waits for the network.
    ASSERT_TRUE(a.Send(AppFrame(a1, {bGroup0}, 0, 3)));
    EXPECT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 1; }));
}

TEST_F(RoutingTest, AFrameForAnUnknownDeviceWaitsThenIsReportedLostToEveryLink)
{
    ASSERT_TRUE(a.Send(AppFrame(a1, {kUnknown}, 0, 5)));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 1; }));
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ZUZ::CDestinationEntry* e = core->GetDestinationCache().Find(kUnknown);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->state, ZUZ::kDestinationRequesting);
    }
    // The where-is request has 2000 ms; aging looks once a second.
    Advance(2000);
    EXPECT_EQ(core->GetDelayedCount(), 1u);
    EXPECT_FALSE(a.Gets([](const Bytes& p) { return IsLost(p, kUnknown, ZUZ::kDestinationNoAnswer); }, 50));
    Advance(1000);
    EXPECT_EQ(core->GetDelayedCount(), 0u);
    for (NodeClient* c : {&a, &b})
        EXPECT_TRUE(c->Gets([](const Bytes& p) { return IsLost(p, kUnknown, ZUZ::kDestinationNoAnswer); }, 5000));
    EXPECT_EQ(core->GetCounters().delayedMaximum, 1u);
}

TEST_F(RoutingTest, AResolvedRootThatIsNeverDeclaredIsReportedLost)
{
    ASSERT_FALSE(RequestIdentity(a, DeviceID(0x10, 1, 300)).empty());
    // Granted somewhere within the last kIdentityGrantMs; the application then has 30 s.
    const auto lost = [](const Bytes& p) { return IsLost(p, DeviceID(0x10, 1, 300), ZUZ::kDeviceLostRemoved); };
    Advance(ZUZ::kDeviceActiveWaitMs - kIdentityGrantMs);
    EXPECT_FALSE(a.Gets(lost, 30));
    Advance(kIdentityGrantMs);
    EXPECT_TRUE(a.Gets(lost, 5000));
}

// ---- flow control between the transport and the links ----

const ZVG::CTransportAddress kPeerAddress = [] {
    ZVG::CTransportAddress a;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x99};
    a.SetMAC(mac, 0x40);
    return a;
}();

// A remote device resolved behind the peer, as a where-is reply would leave it.
void ResolveRemote(ZUZ::CVNMCore& core, const DeviceID& device)
{
    ZVG::CNamedMutexLock hold(core.GetLock());
    core.GetDestinationCache().Resolve(ZVNS::Endpoint(device, 0));
    ASSERT_TRUE(core.GetDestinationCache().OnWhereIsReply(device, DeviceID(), kPeerAddress));
}

TEST_F(RoutingTest, ACongestedAddressPausesTheSenderUntilItDrains)
{
    const DeviceID remote(0x10, 1, 500);
    ResolveRemote(*core, remote);
    EXPECT_TRUE(core->OnFlowControl(true, kPeerAddress, false));
    ASSERT_TRUE(a.Send(AppFrame(a1, {remote}, 0, 1)));
    EXPECT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 255);
    // The drain of one window that is not the last of its batch changes nothing on the links.
    EXPECT_TRUE(core->OnFlowControl(false, kPeerAddress, false));
    EXPECT_FALSE(a.Gets(IsFlowNotice, 100));
    EXPECT_TRUE(core->OnFlowControl(false, kPeerAddress, true));
    EXPECT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 0);
}

TEST_F(RoutingTest, TheLinksResumeWhenTheCongestedAddressHasAgedOutOfTheCache)
{
    const DeviceID remote(0x10, 1, 501);
    ResolveRemote(*core, remote);
    core->OnFlowControl(true, kPeerAddress, false);
    ASSERT_TRUE(a.Send(AppFrame(a1, {remote}, 0, 1)));
    ASSERT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 255);
    // Unused for more than 10 s the destination goes (the check skips the seconds in which the
    // entry is being refreshed), and its transport entry with it.
    Advance(ZUZ::kDestinationUnusedMs + 5 * ZUZ::kVNMCoreSecondPeriodMs);
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ASSERT_EQ(core->GetDestinationCache().GetTransportCount(), 0u);
    }
    a.Drain();
    // The transport's release finds no entry, and still the link resumes.
    EXPECT_FALSE(core->OnFlowControl(false, kPeerAddress, true));
    EXPECT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 0);
}

TEST_F(RoutingTest, ClearingTheCachesResumesTheLinks)
{
    const DeviceID remote(0x10, 1, 502);
    ResolveRemote(*core, remote);
    core->OnFlowControl(true, kPeerAddress, false);
    ASSERT_TRUE(a.Send(AppFrame(a1, {remote}, 0, 1)));
    ASSERT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 255);
    core->ClearDestinationCaches();
    EXPECT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 0);
}

// The same node with the in-memory Ethernet driver behind its transport.
class RoutingOverEthernetTest : public RoutingTest {
protected:
    void SetUp() override
    {
        device.AddAdapter(u"eth0", u"Ethernet", kOwnMac);
        device.AddAdapter(u"eth1", u"Other", kOtherMac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return device.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        RoutingTest::SetUp();
        ASSERT_TRUE(core->OpenAdapter(u"eth0", false));
    }
    void TearDown() override
    {
        RoutingTest::TearDown();
        ZVEth::ResetHooks();
    }

    // Injects a broadcast transport frame from the peer carrying one protocol frame.
    void InjectFromPeer(const Bytes& message)
    {
        uint8_t payload[ZUZ::kEthFrameMaxSize];
        ZUZ::CEthMessageView view{message.data(), uint32_t(message.size())};
        ZVG::CTransportAddress all;
        const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        all.SetMAC(everyone, 0);
        const uint32_t size =
            ZUZ::BuildEthFrame(payload, ZUZ::kEthSendBroadcast, ZUZ::kEthBroadcastSequence, all, kPeerAddress, &view, 1);
        ASSERT_GT(size, 0u);
        Bytes eth(everyone, everyone + 6);
        eth.insert(eth.end(), kPeerAddress.mac, kPeerAddress.mac + 6);
        eth.push_back(0x89);
        eth.push_back(0x27);
        eth.insert(eth.end(), payload, payload + size);
        device.InjectFrame(eth);
    }

    // Every written Ethernet frame toward the MAC, concatenated.
    Bytes WrittenTo(const uint8_t* mac)
    {
        Bytes all;
        for (const auto& f : device.WrittenFrames())
            if (f.size() > 14 && std::equal(mac, mac + 6, f.begin()))
                all.insert(all.end(), f.begin(), f.end());
        return all;
    }

    static constexpr size_t kNotFound = size_t(-1);

    static size_t Find(const Bytes& haystack, const Bytes& needle)
    {
        auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
        return it == haystack.end() ? kNotFound : size_t(it - haystack.begin());
    }

    static constexpr std::array<uint8_t, 6> kOwnMac = {0x02, 0, 0, 0, 0, 0x10};
    static constexpr std::array<uint8_t, 6> kOtherMac = {0x02, 0, 0, 0, 0, 0x11};
    ZPlatform::CFakeEthernetDevice device;
};

TEST_F(RoutingOverEthernetTest, TheWhereIsAnswerSendsTheWaitingFramesInTheirOrder)
{
    const Bytes first = AppFrame(a1, {kUnknown}, 0, 1);
    const Bytes second = AppFrame(a1, {kUnknown}, 0, 2);
    ASSERT_TRUE(a.Send(first));
    ASSERT_TRUE(a.Send(second));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 2; }));

    // One where-is request went to everybody.
    const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ZVG::CPacket request;
    ASSERT_TRUE(request.BuildNCM_WhereIsDeviceIDRequest(kUnknown));
    const Bytes requestBytes = Serialize(request);
    EXPECT_TRUE(WaitUntil([&] { return Find(WrittenTo(everyone), requestBytes) != kNotFound; }));

    ZVG::CPacket reply;
    ASSERT_TRUE(reply.BuildNCM_WhereIsDeviceIDReply(0, kUnknown, DeviceID()));
    InjectFromPeer(Serialize(reply));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 0; }));
    // The first leaves at once; the second may wait in the window for the peer's acknowledgement,
    // but never overtakes the first.
    ASSERT_TRUE(WaitUntil([&] { return Find(WrittenTo(kPeerAddress.mac), first) != kNotFound; }));
    const Bytes toPeer = WrittenTo(kPeerAddress.mac);
    if (Find(toPeer, second) != kNotFound) {
        EXPECT_LT(Find(toPeer, first), Find(toPeer, second));
    } else {
        ZUZ::CEthWindowInfo window;
        ASSERT_TRUE(core->GetTransportManager().GetTransport()->GetWindowInfo(kPeerAddress, &window));
        EXPECT_GE(window.messagesWaiting, 1u);
    }
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ZUZ::CDestinationEntry* e = core->GetDestinationCache().Find(kUnknown);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->state, ZUZ::kDestinationResolved);
    }
}

// Under loss the where-is answer may wait in the answering node's window behind the device's own
// frames, past the deadline. A device that is sending is there: its frames resolve it, the waiting
// frames go to the node they came through, and no link hears it lost.
TEST_F(RoutingOverEthernetTest, FramesFromAWaitedDeviceResolveItWhenTheAnswerIsLate)
{
    const Bytes waiting = AppFrame(a1, {kUnknown}, 0, 1);
    ASSERT_TRUE(a.Send(waiting));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 1; }));

    Advance(1000);
    const auto fromUnknown = [](const Bytes& p) {
        ZVG::CPacket frame;
        return IsSequence(p, 7) && Parse(p, frame) && frame.GetSource().device == kUnknown;
    };
    // A frame without a priority is not taken from the wire; the engine gives every frame one.
    Bytes sent = AppFrame(kUnknown, {a1}, 0, 7);
    sent[2] |= ZUZ::kEthPriorityMedium;
    InjectFromPeer(sent);
    ASSERT_TRUE(a.Gets(fromUnknown, 5000));
    ASSERT_TRUE(WaitUntil([&] { return core->GetDelayedCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Find(WrittenTo(kPeerAddress.mac), waiting) != kNotFound; }));

    // Well past the deadline the answer has still not come: nobody is told the device is lost.
    Advance(3000);
    for (NodeClient* c : {&a, &b})
        EXPECT_FALSE(c->Gets([](const Bytes& p) { return IsLost(p, kUnknown, ZUZ::kDestinationNoAnswer); }, 200));
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ZUZ::CDestinationEntry* e = core->GetDestinationCache().Find(kUnknown);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->state, ZUZ::kDestinationRequesting);
        ASSERT_NE(e->transport, nullptr);
        EXPECT_EQ(ZVG::CTransportAddress::CompareMAC(e->transport->address, kPeerAddress), 0);
    }
}

TEST_F(RoutingOverEthernetTest, ClosingOrReplacingTheAdapterDuringCongestionResumesTheLinks)
{
    struct Case {
        const char* what;
        std::function<void(ZUZ::CVNMCore&)> act;
    };
    const Case cases[] = {
        {"closed", [](ZUZ::CVNMCore& c) { c.CloseAdapter(); }},
        {"replaced", [](ZUZ::CVNMCore& c) { c.OpenAdapter(u"eth1", false); }},
    };
    uint32_t serial = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!core->GetTransportManager().GetTransport()) {
            ASSERT_TRUE(core->OpenAdapter(u"eth0", false));
        }
        const DeviceID remote(0x10, 1, ++serial);
        ResolveRemote(*core, remote);
        core->OnFlowControl(true, kPeerAddress, false);
        ASSERT_TRUE(a.Send(AppFrame(a1, {remote}, 0, serial)));
        ASSERT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 255);
        c.act(*core);
        EXPECT_EQ(NoticeState(a.WaitFor(IsFlowNotice)), 0);
        ZVG::CNamedMutexLock hold(core->GetLock());
        EXPECT_EQ(core->GetDestinationCache().GetTransportCount(), 0u);
    }
}

} // namespace
