// Three network nodes in one process, each with its Ethernet adapter in a network namespace of its
// own; the namespaces meet at a relay (a switch that can lose frames). Scripted programs speak to
// every node over TCP links on 127.0.0.1. The nodes run on the real clock (their pings, the
// clock settling and the transport's repeat times are real time), so every wait is a bounded
// deadline. Needs root; skipped with the reason otherwise.
//
// The three nodes are built once for the suite; a test that uses programs an earlier one left
// connected makes them itself when it runs alone. The last one takes node 3 off the network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "E2ETestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMMachine.h"
#include "support/Netns.h"
#include "zuz/transport/TransportEthernet.h"

namespace {

using namespace ZNodeTest;
using namespace ZE2E;
using ZVNS::DeviceID;

constexpr size_t kNodes = 3;
constexpr uint64_t kRelaySeed = 20261212;

uint8_t LastMacByte(size_t node) { return uint8_t(node + 1); }

bool IsAppSequence(const Bytes& p) { return IsAPP(p); }

// A program kept from one test to the next (held by pointer; final, so it is deleted as itself).
class Program final : public NodeClient {};

class Network {
public:
    Network() : hub("zvmn-", kNodes, kRelaySeed) {}
    ~Network() { Stop(); }

    // Empty when all three nodes run and see each other; otherwise why not.
    std::string Start()
    {
        std::string why = hub.SkipReason();
        if (!why.empty())
            return why;
        for (size_t i = 0; i < kNodes; ++i) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", LastMacByte(i));
            if (ZTest::RunCommand("ip -n " + hub.nodeNs[i] + " link set dev " + hub.nodeIf[i] + " address " + mac,
                                  true) != 0)
                return "cannot set the MAC address of " + hub.nodeIf[i];
        }
        for (size_t i = 0; i < kNodes; ++i) {
            cores[i] = std::make_unique<ZUZ::CVNMCore>(0);
            ZUZ::CTCPIPLinkController::SSettings s;
            s.discoveryQueryPort = 0;
            s.discoveryAnswerPort = 0;
            s.acceptPeriodMs = 0;
            s.discoveryPeriodMs = 0;
            cores[i]->GetLinkManager().GetTCPIPLinkController().SetSettings(s);
            cores[i]->SetOwnApplicationFactory(nullptr);
            if (!cores[i]->Start())
                return "node " + std::to_string(i + 1) + " did not start";
            started[i] = true;
            cores[i]->SetMachineName(Wide("node" + std::to_string(i + 1)).c_str());
            ports[i] = cores[i]->GetLinkManager().GetTCPIPLinkController().GetListenPort();
            bool opened = false;
            // The raw socket belongs to the namespace of the thread that makes it.
            const std::u16string name = Wide(hub.nodeIf[i]);
            if (!ZTest::CNetnsPair::RunIn(hub.nodeNs[i],
                                          [&] { opened = cores[i]->OpenAdapter(name.c_str(), nullptr, false); }) ||
                !opened)
                return "cannot open " + hub.nodeIf[i] + " in " + hub.nodeNs[i];
        }
        return {};
    }

    void Stop()
    {
        for (size_t i = 0; i < kNodes; ++i) {
            if (started[i])
                cores[i]->Stop();
            started[i] = false;
            cores[i].reset();
        }
        hub.Remove();
    }

    ZVG::CTransportAddress Address(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        return cores[i]->GetNetworkControl().GetOwnAddress();
    }
    size_t Neighbours(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        return cores[i]->GetNetworkControl().GetPreviousList().GetCount() +
               cores[i]->GetNetworkControl().GetNextList().GetCount();
    }
    bool IsMaster(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        return cores[i]->GetNetworkControl().IsClockMaster();
    }
    uint32_t PingsHeard(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        return cores[i]->GetNetworkControl().GetPingsHeard();
    }
    uint32_t WhereIsSent(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        return cores[i]->GetDestinationCache().GetWhereIsSent();
    }
    // Peers node i's transport gave up after unanswered transmissions.
    uint32_t GivenUp(size_t i)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        ZUZ::CTransportEthernet* t = cores[i]->GetTransportManager().GetTransport();
        return t ? t->GetCounter(ZUZ::kEthSentTooManyRetries) : 0;
    }
    bool IsResolvedOn(size_t i, const DeviceID& d)
    {
        ZVG::CNamedMutexLock hold(cores[i]->GetLock());
        ZUZ::CDeviceEntry* e = cores[i]->GetDeviceTable().Find(d);
        return e && e->GetState() == ZUZ::kDeviceStateResolved;
    }
    std::set<DeviceID> ResolvedDevices()
    {
        std::set<DeviceID> all;
        for (size_t i = 0; i < kNodes; ++i) {
            if (!cores[i])
                continue;
            ZVG::CNamedMutexLock hold(cores[i]->GetLock());
            for (ZUZ::CDeviceEntry* e = cores[i]->GetDeviceTable().GetFirst(); e; e = ZUZ::CDeviceTable::GetNext(e))
                if (e->GetState() == ZUZ::kDeviceStateResolved)
                    all.insert(e->identifier);
        }
        return all;
    }

    ZTest::CNetnsHub hub;
    std::unique_ptr<ZUZ::CVNMCore> cores[kNodes];
    uint16_t ports[kNodes] = {};
    bool started[kNodes] = {};
};

class MultiNodeNetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZVEth::ResetHooks();
        root = new ZTest::TempRoot();
        net = new Network();
        skipReason = net->Start();
        if (!skipReason.empty())
            return;
        // The nodes hear each other's pings within a few seconds.
        if (!WaitUntil([] { return net->Neighbours(0) == 2 && net->Neighbours(1) == 2 && net->Neighbours(2) == 2; },
                       6000))
            skipReason = "the nodes did not hear each other";
    }
    static void TearDownTestSuite()
    {
        for (std::unique_ptr<Program>* c : {&sender1, &receiver3, &keep2, &keep3})
            c->reset();
        delete net;
        net = nullptr;
        delete root;
        root = nullptr;
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << "multi-node network not available: " << skipReason;
    }

    static void Connect(NodeClient& client, size_t node)
    {
        ZUZ::CLinkCollection& links = net->cores[node]->GetLinkManager().GetLinkCollection();
        const uint32_t before = links.GetCount();
        ASSERT_TRUE(client.Connect(net->ports[node]));
        // Links of earlier programs may be purged meanwhile: wait for the count to move at all.
        WaitUntil([&] { return links.GetCount() != before; }, 1000);
    }

    // Asks the node for the identifier and declares what it grants; the identifier.
    static DeviceID Declare(NodeClient& client, size_t node, const DeviceID& wanted)
    {
        ZVG::CPacket request;
        EXPECT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false));
        EXPECT_TRUE(client.Send(request));
        return FinishDeclaration(client, node);
    }
    static DeviceID FinishDeclaration(NodeClient& client, size_t node)
    {
        const Bytes reply = client.WaitFor(IsResolutionReply, 5000);
        ZVG::CPacket parsed;
        ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply* m = nullptr;
        if (!ParseFirst(reply, ZVG::kCodeLM_RootDeviceDuplicateResolutionReply, parsed, m)) {
            ADD_FAILURE() << "no identity from node " << node + 1;
            return {};
        }
        EXPECT_EQ(m->result, ZUZ::kResolutionGranted);
        const DeviceID granted = m->resolvedDevice;
        uint32_t words[ZVG::kLMPropertyCount] = {};
        ZVG::CPacket declare;
        EXPECT_TRUE(declare.BuildLM_DeviceDeclared(granted, ZVNS::DeviceID(), words, "Device", 0));
        EXPECT_TRUE(client.Send(declare));
        EXPECT_TRUE(WaitUntil([&] { return net->IsResolvedOn(node, granted); }, 3000));
        return granted;
    }

    static ZTest::TempRoot* root;
    static Network* net;
    static std::string skipReason;
    // Programs that stay connected from one test to the next.
    static void EnsureStreamPrograms();
    static void EnsureKeptPrograms();

    static std::unique_ptr<Program> sender1;   // on node 1
    static std::unique_ptr<Program> receiver3; // on node 3
    static std::unique_ptr<Program> keep2;     // on node 2 and node 3, with the same identity asked for
    static std::unique_ptr<Program> keep3;
    static DeviceID device1, device3;
};

ZTest::TempRoot* MultiNodeNetnsTest::root = nullptr;
Network* MultiNodeNetnsTest::net = nullptr;
std::string MultiNodeNetnsTest::skipReason;
std::unique_ptr<Program> MultiNodeNetnsTest::sender1;
std::unique_ptr<Program> MultiNodeNetnsTest::receiver3;
std::unique_ptr<Program> MultiNodeNetnsTest::keep2;
std::unique_ptr<Program> MultiNodeNetnsTest::keep3;
DeviceID MultiNodeNetnsTest::device1;
DeviceID MultiNodeNetnsTest::device3;

TEST_F(MultiNodeNetnsTest, NodesPingEverySecondAndOnlyTheLowestGivesTheClock)
{
    NodeClient clients[kNodes];
    for (size_t i = 0; i < kNodes; ++i)
        ASSERT_NO_FATAL_FAILURE(Connect(clients[i], i));

    // Settling ends a few seconds after start; then node 1 announces its clock and the others
    // relay it.
    ASSERT_TRUE(WaitUntil([] { return !net->cores[0]->IsSettling() && !net->cores[1]->IsSettling() &&
                                      !net->cores[2]->IsSettling(); },
                          8000));
    EXPECT_TRUE(net->IsMaster(0));
    EXPECT_FALSE(net->IsMaster(1));
    EXPECT_FALSE(net->IsMaster(2));
    for (size_t i = 1; i < kNodes; ++i)
        EXPECT_TRUE(WaitUntil([&] { return net->cores[i]->GetClockMaster() == net->Address(0); }, 3000))
            << "node " << i + 1;

    // Node 1 announces its clock once a second and every ping of it is relayed once by each other
    // node, with the time the announcement carried. Collected until each node has shown a few,
    // then judged by the times the notices carry rather than by when the test happened to read
    // them, which load decides.
    struct Notice {
        int kind;
        uint64_t time;
    };
    auto clockNotice = [](const Bytes& b, Notice& n) {
        ZVG::CPacket f;
        ZVG::CZVMessage_LM_GlobalSynchronizedClock* m = nullptr;
        if (!ParseFirst(b, ZVG::kCodeLM_GlobalSynchronizedClock, f, m))
            return false;
        n = {m->flag1 ? 1 : 0, m->time};
        return true;
    };
    uint32_t before[kNodes];
    for (size_t i = 0; i < kNodes; ++i) {
        clients[i].Drain(0); // notices from before the window
        before[i] = net->PingsHeard(i);
    }
    constexpr size_t kWanted = 4;
    std::vector<Notice> seen[kNodes];
    const auto start = SteadyClock::now();
    auto enough = [&] {
        for (size_t i = 0; i < kNodes; ++i)
            if (seen[i].size() < kWanted + (i ? 0 : 1))
                return false;
        return true;
    };
    while (!enough() && SteadyClock::now() - start < std::chrono::seconds(30)) {
        for (size_t i = 0; i < kNodes; ++i) {
            const Bytes p = clients[i].WaitFor([](const Bytes& b) { return ClockKind(b) >= 0; }, i ? 10 : 50);
            Notice n;
            if (!p.empty() && clockNotice(p, n))
                seen[i].push_back(n);
        }
    }
    const double elapsedS = std::chrono::duration<double>(SteadyClock::now() - start).count();
    ASSERT_TRUE(enough()) << "clock notices in " << elapsedS << " s: " << seen[0].size() << ", " << seen[1].size()
                          << ", " << seen[2].size();

    std::set<uint64_t> announced;
    for (size_t k = 0; k < seen[0].size(); ++k) {
        EXPECT_EQ(seen[0][k].kind, 1) << "node 1 gives its own clock";
        if (k) {
            EXPECT_GT(seen[0][k].time, seen[0][k - 1].time);
        }
        announced.insert(seen[0][k].time);
    }
    // Once a second by the node's own clock: never faster, and not far slower even at load.
    const double meanS = double(seen[0].back().time - seen[0].front().time) / 1e6 / double(seen[0].size() - 1);
    EXPECT_GE(meanS, 0.9);
    EXPECT_LE(meanS, 2.5);
    for (size_t i = 1; i < kNodes; ++i) {
        for (size_t k = 0; k < seen[i].size(); ++k) {
            SCOPED_TRACE("node " + std::to_string(i + 1) + " notice " + std::to_string(k));
            EXPECT_EQ(seen[i][k].kind, 0) << "only relays";
            if (k) {
                EXPECT_GT(seen[i][k].time, seen[i][k - 1].time) << "each ping relayed once";
            }
            // A relay of an announcement read before the window is older than all the test saw.
            if (seen[i][k].time >= *announced.begin() && seen[i][k].time <= *announced.rbegin()) {
                EXPECT_EQ(announced.count(seen[i][k].time), 1u) << "the relay carries node 1's time";
            }
        }
    }
    // Every node hears both others' pings, about two a second.
    for (size_t i = 0; i < kNodes; ++i) {
        const double heard = double(net->PingsHeard(i) - before[i]);
        EXPECT_GE(heard, elapsedS - 2) << "node " << i + 1;
        EXPECT_LE(heard, 2 * elapsedS + 4) << "node " << i + 1;
    }
}

// The suite shares one network, and some tests use programs an earlier one left connected. Each
// test that needs them makes them when it runs alone (ctest runs every test in a process of its
// own).
void MultiNodeNetnsTest::EnsureStreamPrograms()
{
    if (sender1 && receiver3 && !device1.IsNull() && !device3.IsNull())
        return;
    sender1 = std::make_unique<Program>();
    receiver3 = std::make_unique<Program>();
    ASSERT_NO_FATAL_FAILURE(Connect(*sender1, 0));
    ASSERT_NO_FATAL_FAILURE(Connect(*receiver3, 2));
    device1 = Declare(*sender1, 0, DeviceID(0x30, 1, 1));
    device3 = Declare(*receiver3, 2, DeviceID(0x30, 3, 3));
    ASSERT_FALSE(device1.IsNull());
    ASSERT_FALSE(device3.IsNull());
    receiver3->Drain();
}

void MultiNodeNetnsTest::EnsureKeptPrograms()
{
    if (keep2 && keep3)
        return;
    keep2 = std::make_unique<Program>();
    keep3 = std::make_unique<Program>();
    ASSERT_NO_FATAL_FAILURE(Connect(*keep2, 1));
    ASSERT_NO_FATAL_FAILURE(Connect(*keep3, 2));
    ASSERT_FALSE(Declare(*keep2, 1, DeviceID(0x20, 1, 600)).IsNull());
    ASSERT_FALSE(Declare(*keep3, 2, DeviceID(0x20, 1, 601)).IsNull());
}

TEST_F(MultiNodeNetnsTest, TwoNodesAskingForTheSameIdentityAtOnceGetDifferentOnes)
{
    // Both stay connected for the enumeration below.
    keep2 = std::make_unique<Program>();
    keep3 = std::make_unique<Program>();
    NodeClient& on2 = *keep2;
    NodeClient& on3 = *keep3;
    ASSERT_NO_FATAL_FAILURE(Connect(on2, 1));
    ASSERT_NO_FATAL_FAILURE(Connect(on3, 2));
    const DeviceID wanted(0x20, 1, 500);
    ZVG::CPacket request;
    ASSERT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false));
    ASSERT_TRUE(on2.Send(request));
    ASSERT_TRUE(on3.Send(request));
    const DeviceID got2 = FinishDeclaration(on2, 1);
    const DeviceID got3 = FinishDeclaration(on3, 2);
    ASSERT_FALSE(got2.IsNull());
    ASSERT_FALSE(got3.IsNull());
    EXPECT_NE(got2, got3);
}

TEST_F(MultiNodeNetnsTest, TwoHundredFramesCrossTheNetworkInOrderOnceAfterOneWhereIs)
{
    sender1.reset();
    receiver3.reset();
    device1 = device3 = DeviceID();
    ASSERT_NO_FATAL_FAILURE(EnsureStreamPrograms());

    auto stream = [&](uint32_t first, uint32_t count, int timeoutMs) {
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < count; ++i) {
            sent.push_back(OutputFrame(device1, device3, first + i));
            EXPECT_TRUE(sender1->Send(sent.back()));
        }
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        uint32_t got = 0;
        while (got < count && SteadyClock::now() < deadline) {
            const Bytes p = receiver3->WaitFor(IsAppSequence, 200);
            if (p.empty())
                continue;
            ASSERT_EQ(p, sent[got]) << "frame " << got;
            ++got;
        }
        ASSERT_EQ(got, count);
        EXPECT_FALSE(receiver3->Gets(IsAppSequence, 300)) << "a frame came twice";
    };

    const uint32_t whereIsBefore = net->WhereIsSent(0);
    ASSERT_NO_FATAL_FAILURE(stream(0, 200, 10000));
    EXPECT_EQ(net->WhereIsSent(0), whereIsBefore + 1);

    // The legs to nodes 2 and 3 now lose a fifth of what they carry: the data, the pings and the
    // broadcasts. What arrives arrives in order and once. A sender gives its peer up when four
    // transmissions of one frame go unanswered, which the losses make a matter of chance within a
    // few hundred frames: the frames that waited for it are then dropped, as designed, and the
    // program sends them again.
    ZTest::CImpairment loss;
    loss.lossPercent = 20;
    loss.maxConsecutiveDrops = 1;
    for (size_t i = 1; i < kNodes; ++i)
        net->hub.relay.SetImpairment(i, ZTest::ERelayDirection::ToNode, loss);
    const uint32_t givenUpBefore = net->GivenUp(0);
    const std::vector<uint32_t> missing =
        StreamAllowingGiveUp(*sender1, *receiver3, device1, device3, 1000, 200, 25000);
    for (size_t i = 0; i < kNodes; ++i)
        net->hub.relay.SetImpairment(i, ZTest::ERelayDirection::ToNode, ZTest::CImpairment());
    EXPECT_GT(net->hub.relay.GetCounters(2, ZTest::ERelayDirection::ToNode).dropped, 0u);
    if (missing.empty()) {
        EXPECT_EQ(net->WhereIsSent(0), whereIsBefore + 1) << "the device stayed known";
    } else {
        EXPECT_GT(net->GivenUp(0), givenUpBefore) << missing.size() << " frames lost without a give-up";
        std::vector<Bytes> again;
        for (uint32_t i : missing) {
            again.push_back(OutputFrame(device1, device3, 1000 + i));
            ASSERT_TRUE(sender1->Send(again.back()));
        }
        for (size_t k = 0; k < again.size(); ++k)
            EXPECT_EQ(receiver3->WaitFor(IsAppSequence, 10000), again[k]) << "resent frame " << k;
    }
}

TEST_F(MultiNodeNetnsTest, EnumerationFromNodeTwoReturnsEveryDeviceOnceAndEnds)
{
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, 1));
    const DeviceID requester = Declare(client, 1, DeviceID(0x40, 2, 2));
    ASSERT_FALSE(requester.IsNull());
    ASSERT_NO_FATAL_FAILURE(EnsureStreamPrograms());
    ASSERT_NO_FATAL_FAILURE(EnsureKeptPrograms());
    const std::set<DeviceID> expected = net->ResolvedDevices();
    ASSERT_GE(expected.size(), 5u);

    ZVG::CDeviceDescriptor::Numbers any;
    any.flagsIncludeA = any.flagsIncludeB = any.flagsIncludeC = ZVG::CDeviceDescriptor::kNoMaskTest;
    any.majorFilter = any.minorFilter = ZVG::CDeviceDescriptor::kAnyU16;
    any.serialMin = any.serialMax = 0xFFFFFFFF;
    any.subIndexMin = any.subIndexMax = 0xFFFF;
    ZVG::CPacket first;
    ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, 1, DeviceID(), any, true, false, false,
                                                                false, false));
    ASSERT_TRUE(client.Send(first));

    std::multiset<DeviceID> found;
    uint8_t doneStatus = 0xFF;
    for (uint16_t step = 2; step < 64 && doneStatus == 0xFF; ++step) {
        const Bytes p = client.WaitFor(
            [](const Bytes& b) {
                const uint32_t c = FirstCode(b);
                return c == ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode ||
                       c == ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode;
            },
            4000);
        ASSERT_FALSE(p.empty()) << "no answer at step " << step;
        ZVG::CPacket f;
        ZVG::CZVMessage_SM_DeviceEnumerationDoneReply* done = nullptr;
        if (ParseFirst(p, ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode, f, done)) {
            doneStatus = done->status;
            break;
        }
        ZVG::CZVMessage_SM_DeviceEnumerationReply* reply = nullptr;
        ASSERT_TRUE(ParseFirst(p, ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode, f, reply));
        found.insert(reply->foundDevice);
        ZVG::CPacket next;
        ASSERT_TRUE(next.BuildSM_DeviceEnumerationFindNextRequest(requester, step, reply->descriptor));
        ASSERT_TRUE(client.Send(next));
    }
    EXPECT_EQ(doneStatus, ZUZ::kEnumerationDoneNetworkEnd);
    EXPECT_EQ(std::set<DeviceID>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), expected.size()) << "a device came twice";
}

TEST_F(MultiNodeNetnsTest, MachineInformationAndNeighbourhoodAreAnswered)
{
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, 1));
    const DeviceID requester = Declare(client, 1, DeviceID(0x41, 2, 2));
    ASSERT_FALSE(requester.IsNull());

    // The lowest node's summary, with its higher neighbour.
    ZVG::CPacket info;
    ASSERT_TRUE(info.BuildSM_MachineInformationRequest(requester, 7, ZUZ::kMachineInfoKindLowest |
                                                                          ZUZ::kMachineInfoItemSummary));
    ASSERT_TRUE(client.Send(info));
    const Bytes p = client.WaitFor([](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineInformationReply::kCode; }, 4000);
    ZVG::CPacket f;
    ZVG::CZVMessage_SM_MachineInformationReply* m = nullptr;
    ASSERT_TRUE(ParseFirst(p, ZVG::CZVMessage_SM_MachineInformationReply::kCode, f, m));
    EXPECT_EQ(m->transactionId, 7);
    EXPECT_EQ(m->address, net->Address(0));
    EXPECT_EQ(m->address2, net->Address(1));
    EXPECT_EQ(std::string(m->text.GetText() ? m->text.GetText() : ""), "node1");
    EXPECT_TRUE(m->info & ZUZ::kMachineInfoFlagLast);
    EXPECT_FALSE(m->info & ZUZ::kMachineInfoFlagNoHigher);

    // Neighbourhood: this node answers, and so do the two others.
    ZVG::CPacket hood;
    hood.SetUp(0x2340);
    hood.SetSourceDevice(requester);
    auto* q = new ZVG::CZVMessage_SM_MachineNeighbourhoodRequest();
    q->device = requester;
    q->status = 2;
    ASSERT_NE(hood.AddBuiltMessage(q), nullptr);
    ASSERT_TRUE(client.Send(hood));
    std::set<uint8_t> answered;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = client.WaitFor(
            [](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode; }, 4000);
        ZVG::CPacket rf;
        ZVG::CZVMessage_SM_MachineNeighbourhoodReply* n = nullptr;
        ASSERT_TRUE(ParseFirst(r, ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode, rf, n)) << "answer " << i;
        answered.insert(n->address.mac[5]);
        ASSERT_EQ(n->firstCount, 2);
        ASSERT_EQ(n->secondCount, 2);
        if (n->address == net->Address(1)) {
            EXPECT_EQ(n->firstAddresses[0], net->Address(0));
            EXPECT_EQ(n->firstAddresses[1].type, ZVG::CTransportAddress::kTypeNone);
            EXPECT_EQ(n->secondAddresses[0], net->Address(2));
        }
    }
    EXPECT_EQ(answered, (std::set<uint8_t>{1, 2, 3}));
}

TEST_F(MultiNodeNetnsTest, DisconnectingProgramIsReportedDiscardedOnTheOtherNodes)
{
    NodeClient leaving, watcher1, watcher3;
    ASSERT_NO_FATAL_FAILURE(Connect(watcher1, 0));
    ASSERT_NO_FATAL_FAILURE(Connect(watcher3, 2));
    ASSERT_NO_FATAL_FAILURE(Connect(leaving, 1));
    const DeviceID gone = Declare(leaving, 1, DeviceID(0x50, 1, 9));
    ASSERT_FALSE(gone.IsNull());
    leaving.Close();
    auto isDiscarded = [&](const Bytes& b) {
        ZVG::CPacket f;
        ZVG::CZVMessage_SM_DeviceDiscarded* m = nullptr;
        return ParseFirst(b, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, f, m) && m->device == gone;
    };
    EXPECT_TRUE(watcher1.Gets(isDiscarded, 5000));
    EXPECT_TRUE(watcher3.Gets(isDiscarded, 5000));
}

TEST_F(MultiNodeNetnsTest, NodeThatDiesWhileReceivingIsReportedLostAndTheNetworkModified)
{
    ASSERT_NO_FATAL_FAILURE(EnsureStreamPrograms());
    // The sender's node knows where the device is before node 3 goes.
    ASSERT_TRUE(sender1->Send(OutputFrame(device1, device3, 4999)));
    ASSERT_TRUE(receiver3->Gets(IsAppSequence, 5000));
    NodeClient watcher2;
    ASSERT_NO_FATAL_FAILURE(Connect(watcher2, 1));
    // Notices of the declarations above must not pass for the ones this test waits for.
    watcher2.Drain(300);
    sender1->Drain(300);

    // Node 3 falls off the network: nothing reaches it, nothing leaves it.
    ZTest::CImpairment cut;
    cut.lossPercent = 100;
    net->hub.relay.SetImpairment(2, ZTest::ERelayDirection::ToNode, cut);
    net->hub.relay.SetImpairment(2, ZTest::ERelayDirection::FromNode, cut);
    const auto killed = SteadyClock::now();

    auto isLost = [&](const Bytes& b) {
        ZVG::CPacket f;
        ZVG::CZVMessage_LM_DeviceLostOrNotFound* m = nullptr;
        return ParseFirst(b, ZVG::kCodeLM_DeviceLostOrNotFound, f, m) && m->device == device3 &&
               m->reason == ZUZ::kDestinationAddressLost;
    };
    bool lost = false;
    for (uint32_t i = 0; i < 100 && !lost; ++i) {
        ASSERT_TRUE(sender1->Send(OutputFrame(device1, device3, 5000 + i)));
        lost = sender1->Gets(isLost, 100);
    }
    const Bytes lostLater = lost ? Bytes{1} : sender1->WaitFor(isLost, 4000);
    const auto lostAfter = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killed).count();
    ASSERT_FALSE(lostLater.empty()) << "no loss reported";
    // The transport gives the address up after about two seconds of repeats; the cache tells at
    // its next one-second step.
    EXPECT_LE(lostAfter, 5000);

    // Node 3's pings stop: after five seconds node 2 loses its only higher neighbour and tells
    // the network; node 1 carries the notice out after its delay.
    auto isModified = [](const Bytes& b) { return FirstCode(b) == ZVG::kCodeLM_NetworkModified; };
    EXPECT_TRUE(watcher2.Gets(isModified, 9000));
    EXPECT_TRUE(sender1->Gets(isModified, 3000));
    const auto modifiedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killed).count();
    EXPECT_LE(modifiedAfter, 10000);
    EXPECT_TRUE(WaitUntil([] { return net->Neighbours(1) == 1u && net->Neighbours(0) == 1u; }, 8000))
        << "neighbours " << net->Neighbours(0) << ", " << net->Neighbours(1);
}

} // namespace
