// The impairment relay the network tests use in place of a kernel queueing discipline: its stages on
// given times (no sockets), then the relay and its namespaces on real raw sockets (root).
#include "support/LossyRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/Netns.h"

namespace {

using namespace ZTest;
using namespace std::chrono_literals;

RelayFrame Numbered(uint8_t n) { return RelayFrame(20, n); }

std::vector<uint8_t> Numbers(const std::vector<RelayFrame>& frames)
{
    std::vector<uint8_t> out;
    for (const RelayFrame& f : frames)
        out.push_back(f.empty() ? 0 : f[0]);
    return out;
}

// Offers frames 1..n at the same time and answers, by number, what leaves at once.
std::vector<uint8_t> RunScript(const std::vector<EFrameAction>& script, uint8_t n, CImpairmentCounters* counters = nullptr)
{
    CImpairmentStage stage;
    CImpairment impairment;
    impairment.script = script;
    stage.Configure(impairment);
    const RelayClock::time_point t0{};
    std::vector<RelayFrame> out;
    for (uint8_t i = 1; i <= n; ++i) {
        stage.Offer(Numbered(i), t0);
        stage.Release(t0, &out);
    }
    if (counters)
        *counters = stage.Counters();
    return Numbers(out);
}

TEST(ImpairmentStageTest, ScriptedActionsShapeTheStream)
{
    using A = EFrameAction;
    struct Case {
        const char* what;
        std::vector<EFrameAction> script;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {1, 2, 3, 4}},
        {"drop", {A::Pass, A::Drop}, {1, 3, 4}},
        {"duplicate", {A::Duplicate}, {1, 1, 2, 3, 4}},
        {"hold goes after the next", {A::Hold}, {2, 1, 3, 4}},
        {"hold while holding: the later one is the next", {A::Hold, A::Hold}, {2, 1, 3, 4}},
        {"hold then drop: the held one waits for a frame that is sent", {A::Hold, A::Drop}, {3, 1, 4}},
        {"script ends, rates (none) apply", {A::Drop, A::Drop}, {3, 4}},
        {"all", {A::Pass, A::Drop, A::Duplicate, A::Hold}, {1, 3, 3}}, // 4 is still held
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunScript(c.script, 4), c.expected) << c.what;

    CImpairmentCounters counters;
    RunScript({A::Pass, A::Drop, A::Duplicate, A::Hold, A::Pass}, 5, &counters);
    EXPECT_EQ(counters.offered, 5u);
    EXPECT_EQ(counters.released, 5u); // 1, 3, 3, 5, 4
    EXPECT_EQ(counters.dropped, 1u);
    EXPECT_EQ(counters.duplicated, 1u);
    EXPECT_EQ(counters.reordered, 1u);
    EXPECT_EQ(counters.holdExpired, 0u);
}

TEST(ImpairmentStageTest, HeldFrameGoesAloneWhenTheHoldLimitRunsOutAndDelayedFramesWhenDue)
{
    CImpairmentStage stage;
    CImpairment impairment;
    impairment.script = {EFrameAction::Hold};
    impairment.holdLimit = 20ms;
    impairment.delay = 5ms;
    stage.Configure(impairment);
    const RelayClock::time_point t0 = RelayClock::time_point{} + 1s;
    std::vector<RelayFrame> out;

    EXPECT_EQ(stage.NextDue(), RelayClock::time_point::max());
    stage.Offer(Numbered(1), t0);
    EXPECT_EQ(stage.NextDue(), t0 + 5ms);
    stage.Release(t0 + 4ms, &out);
    EXPECT_TRUE(out.empty());
    stage.Release(t0 + 5ms, &out); // due, and held from now on
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stage.Waiting(), 1u);
    EXPECT_EQ(stage.NextDue(), t0 + 25ms);
    stage.Release(t0 + 24ms, &out);
    EXPECT_TRUE(out.empty());
    stage.Release(t0 + 25ms, &out);
    EXPECT_EQ(Numbers(out), std::vector<uint8_t>{1});
    EXPECT_EQ(stage.Counters().holdExpired, 1u);
    EXPECT_EQ(stage.Counters().reordered, 0u);
    EXPECT_EQ(stage.Waiting(), 0u);

    // Delayed frames keep their order and leave together when due.
    out.clear();
    stage.Offer(Numbered(2), t0 + 30ms);
    stage.Offer(Numbered(3), t0 + 31ms);
    stage.Release(t0 + 35ms, &out);
    EXPECT_EQ(Numbers(out), std::vector<uint8_t>{2});
    stage.Release(t0 + 36ms, &out);
    EXPECT_EQ(Numbers(out), (std::vector<uint8_t>{2, 3}));
}

// Decisions for a stream of frames from the rates alone.
std::vector<uint8_t> Fates(uint64_t seed, const CImpairment& impairment, int frames, CImpairmentCounters* counters)
{
    CImpairmentStage stage(seed);
    stage.Configure(impairment);
    std::vector<RelayFrame> out;
    const RelayClock::time_point t0{};
    for (int i = 0; i < frames; ++i) {
        stage.Offer(RelayFrame(4, uint8_t(i)), t0);
        stage.Release(t0, &out);
    }
    stage.Release(t0 + 1s, &out); // the last held frame, if any
    *counters = stage.Counters();
    return Numbers(out);
}

TEST(ImpairmentStageTest, RatesAreMetAndTheSameSeedGivesTheSameStream)
{
    CImpairment impairment;
    impairment.lossPercent = 10;
    impairment.duplicatePercent = 5;
    impairment.reorderPercent = 5;
    constexpr int kFrames = 20000;
    CImpairmentCounters c1, c2, c3;
    const std::vector<uint8_t> first = Fates(7, impairment, kFrames, &c1);
    EXPECT_EQ(Fates(7, impairment, kFrames, &c2), first);
    EXPECT_NE(Fates(8, impairment, kFrames, &c3), first);

    // Fixed seeds, so these bounds cannot flake; they are wide enough for any fair generator and
    // narrow enough to catch a rate read as a fraction or per mille.
    EXPECT_GT(c1.dropped, 1600u);
    EXPECT_LT(c1.dropped, 2400u);
    // Duplication and reordering apply to frames not lost.
    EXPECT_GT(c1.duplicated, 700u);
    EXPECT_LT(c1.duplicated, 1100u);
    EXPECT_GT(c1.reordered + c1.holdExpired, 650u);
    EXPECT_LT(c1.reordered + c1.holdExpired, 1050u);
    EXPECT_EQ(c1.released, c1.offered - c1.dropped + c1.duplicated);
    EXPECT_EQ(first.size(), c1.released);
}

TEST(ImpairmentStageTest, BurstsOfLossStopAtTheLimit)
{
    CImpairment impairment;
    impairment.lossPercent = 100;
    impairment.maxConsecutiveDrops = 2;
    CImpairmentCounters counters;
    const std::vector<uint8_t> passed = Fates(1, impairment, 9, &counters);
    EXPECT_EQ(passed, (std::vector<uint8_t>{2, 5, 8}));
    EXPECT_EQ(counters.dropped, 6u);

    // A scripted drop counts toward the burst too.
    impairment.script = {EFrameAction::Drop};
    impairment.maxConsecutiveDrops = 1;
    EXPECT_EQ(Fates(1, impairment, 5, &counters), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(counters.dropped, 3u);
}

// With a loss key, a frame is lost at most once however often it is sent, and a frame keyed as
// never lost always passes and leaves the script to the others.
TEST(ImpairmentStageTest, AKeyedFrameIsLostAtMostOnceAndANeverLostOneAlwaysPasses)
{
    CImpairment impairment;
    impairment.lossPercent = 100;
    impairment.script = {EFrameAction::Pass, EFrameAction::Drop};
    // Byte 0 is the key (0: never lost), byte 1 tells the transmissions apart.
    impairment.lossKey = [](const RelayFrame& f) { return uint64_t(f[0]); };
    CImpairmentStage stage(3);
    stage.Configure(impairment);
    const RelayClock::time_point t0{};
    std::vector<RelayFrame> out;
    const std::vector<std::pair<uint8_t, uint8_t>> sent = {
        {0, 1},                  // never lost, and the script waits for the next frame
        {5, 2}, {5, 3}, {5, 4},  // one frame sent three times: passed by the script, lost, passed
        {7, 5}, {0, 6}, {7, 7},  // another frame, lost once, with a never-lost frame between
    };
    for (const auto& [key, n] : sent) {
        stage.Offer(RelayFrame{key, n}, t0);
        stage.Release(t0, &out);
    }
    std::vector<uint8_t> passed;
    for (const RelayFrame& f : out)
        passed.push_back(f[1]);
    EXPECT_EQ(passed, (std::vector<uint8_t>{1, 2, 4, 6, 7}));
    EXPECT_EQ(stage.Counters().dropped, 2u);

    // A new configuration restarts the script and forgets the frames lost.
    stage.Configure(impairment);
    out.clear();
    stage.Offer(RelayFrame{5, 8}, t0);
    stage.Offer(RelayFrame{5, 9}, t0);
    stage.Release(t0, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1], 8);
}

// ---------------------------------------------------------------------------------------------
// On real sockets

using Mac = std::array<uint8_t, 6>;

Mac NodeMac(size_t i) { return {0x02, 0x7a, 0x00, 0x00, 0x00, uint8_t(0x10 + i)}; }
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A raw socket in a node's namespace that sends and receives frames of the relay's EtherType.
struct CNodeSocket {
    int fd = -1;
    ~CNodeSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Open(const std::string& ns, const std::string& ifname)
    {
        CNetnsPair::RunIn(ns, [&] {
            fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kRelayEtherType));
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(kRelayEtherType);
            sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
                close(fd);
                fd = -1;
            }
        });
        timeval tv{1, 0}; // never hang
        return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    bool Send(const Mac& to, const Mac& from, uint32_t tag)
    {
        std::vector<uint8_t> f(to.begin(), to.end());
        f.insert(f.end(), from.begin(), from.end());
        f.push_back(kRelayEtherType >> 8);
        f.push_back(kRelayEtherType & 0xFF);
        f.resize(60, 0);
        std::memcpy(f.data() + 14, &tag, 4);
        return send(fd, f.data(), f.size(), 0) == ssize_t(f.size());
    }
    // The tag of the next frame that arrives; 0 when none comes within a second.
    uint32_t Receive()
    {
        for (int i = 0; i < 100; ++i) {
            uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0)
                return 0;
            if (from.sll_pkttype == PACKET_OUTGOING || r < 18)
                continue;
            uint32_t tag;
            std::memcpy(&tag, buf + 14, 4);
            return tag;
        }
        return 0;
    }
};

bool NamespaceExists(const std::string& ns)
{
    struct stat st;
    return stat(("/var/run/netns/" + ns).c_str(), &st) == 0;
}

TEST(LossyRelayNetnsTest, LineForwardsBothWaysAndAppliesEachDirectionsScript)
{
    CNetnsHub line("zvrl-", 2, 3);
    const std::string why = line.SkipReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    CNodeSocket a, b;
    ASSERT_TRUE(a.Open(line.nodeNs[0], line.nodeIf[0]));
    ASSERT_TRUE(b.Open(line.nodeNs[1], line.nodeIf[1]));

    CImpairment toB;
    toB.script = {EFrameAction::Drop, EFrameAction::Hold, EFrameAction::Pass, EFrameAction::Duplicate};
    toB.holdLimit = std::chrono::seconds(1); // the frame after the held one may be late on a busy machine
    line.relay.SetImpairment(1, ERelayDirection::ToNode, toB);
    for (uint32_t tag = 1; tag <= 5; ++tag)
        ASSERT_TRUE(a.Send(NodeMac(1), NodeMac(0), tag));
    // 1 lost, 2 after 3, 4 twice, 5 as it is.
    for (uint32_t expected : {3u, 2u, 4u, 4u, 5u})
        EXPECT_EQ(b.Receive(), expected);

    // The other way is untouched.
    for (uint32_t tag = 11; tag <= 13; ++tag)
        ASSERT_TRUE(b.Send(NodeMac(0), NodeMac(1), tag));
    for (uint32_t expected : {11u, 12u, 13u})
        EXPECT_EQ(a.Receive(), expected);

    const CImpairmentCounters c = line.relay.GetCounters(1, ERelayDirection::ToNode);
    EXPECT_EQ(c.offered, 5u);
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(c.reordered, 1u);
    EXPECT_EQ(c.duplicated, 1u);
    EXPECT_EQ(line.relay.GetPortCounters(0).received, 5u);
    EXPECT_EQ(line.relay.GetPortCounters(1).sent, 5u);
    EXPECT_EQ(line.relay.GetPortCounters(1).received, 3u);
    EXPECT_EQ(line.relay.GetCounters(0, ERelayDirection::ToNode).released, 3u);

    // Stopping the relay cuts the line; removing takes every namespace away.
    line.relay.Stop();
    ASSERT_TRUE(a.Send(NodeMac(1), NodeMac(0), 99));
    EXPECT_EQ(b.Receive(), 0u);
    const std::vector<std::string> names = {line.hubNs, line.nodeNs[0], line.nodeNs[1]};
    line.Remove();
    for (const std::string& ns : names)
        EXPECT_FALSE(NamespaceExists(ns)) << ns;
}

TEST(LossyRelayNetnsTest, HubLearnsWhereEachNodeIsAndFloodsTheRest)
{
    // A namespace left by a test process that is gone (no such pid) is removed on the way; one of a
    // run in another process-id namespace (where that pid may be alive) is not ours to remove.
    const std::string stale = "zvrh-4194303-hub";
    const std::string foreign = "zvrh-4194303-1.abcd-hub";
    CNetnsHub hub("zvrh-", 3);
    if (geteuid() == 0) {
        RunCommand("ip netns add " + stale, true);
        RunCommand("ip netns add " + foreign, true);
    }
    const std::string why = hub.SkipReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    EXPECT_FALSE(NamespaceExists(stale));
    EXPECT_TRUE(NamespaceExists(foreign));
    RunCommand("ip netns del " + foreign, true);

    std::array<CNodeSocket, 3> node;
    for (size_t i = 0; i < node.size(); ++i)
        ASSERT_TRUE(node[i].Open(hub.nodeNs[i], hub.nodeIf[i]));

    // Nobody known yet: node 0's frame for node 2 reaches both others.
    ASSERT_TRUE(node[0].Send(NodeMac(2), NodeMac(0), 1));
    EXPECT_EQ(node[1].Receive(), 1u);
    EXPECT_EQ(node[2].Receive(), 1u);
    // Node 2 answers (now it is known); node 0 is known from its first frame.
    ASSERT_TRUE(node[2].Send(NodeMac(0), NodeMac(2), 2));
    EXPECT_EQ(node[0].Receive(), 2u);
    // Now a frame for node 2 goes to node 2 only: node 1's next frame is the broadcast after it.
    ASSERT_TRUE(node[0].Send(NodeMac(2), NodeMac(0), 3));
    ASSERT_TRUE(node[0].Send(kBroadcast, NodeMac(0), 4));
    EXPECT_EQ(node[2].Receive(), 3u);
    EXPECT_EQ(node[2].Receive(), 4u);
    EXPECT_EQ(node[1].Receive(), 4u);

    // Every leg can be made lossy on its own: all of node 1's frames are lost on the way in.
    CImpairment lossy;
    lossy.lossPercent = 100;
    hub.relay.SetImpairment(1, ERelayDirection::FromNode, lossy);
    ASSERT_TRUE(node[1].Send(kBroadcast, NodeMac(1), 5));
    ASSERT_TRUE(node[2].Send(kBroadcast, NodeMac(2), 6));
    EXPECT_EQ(node[0].Receive(), 6u);
    EXPECT_EQ(hub.relay.GetCounters(1, ERelayDirection::FromNode).dropped, 1u);
}

} // namespace
