// Two Ethernet transports on real raw sockets, one in each of two network namespaces joined by a
// veth pair (or by two, through a relay that impairs the frames), with their own background threads
// on the real clock. Needs root. Every loop is bounded in count and in time.
#include "zuz/transport/TransportEthernet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "TransportTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "support/Netns.h"

namespace {

using namespace ZUZ;
using ZTest::CNetnsPair;
using ZTest::EthAddress;
using ZTest::Mac;
using ZTest::MakeMessage;
using ZTest::MessageId;
using Clock = std::chrono::steady_clock;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class TransportEthernetNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVEth::ResetHooks(); // the raw-socket driver
        const std::string why = MakeNamespaces();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // Makes the two namespaces and names them in nsA/ifA, nsB/ifB; empty, else why not.
    virtual std::string MakeNamespaces()
    {
        const std::string why = pair.SkipReason();
        nsA = pair.nsA;
        nsB = pair.nsB;
        ifA = pair.ifA;
        ifB = pair.ifB;
        return why;
    }

    void TearDown() override
    {
        a.reset();
        b.reset();
    }

    // Opens a transport on the interface from inside its namespace, so the driver's receive thread
    // and the background thread live there.
    void OpenBoth(bool backgroundB = true)
    {
        a = std::make_unique<CTransportEthernet>(&wakeA, &handlerA, nullptr, nullptr);
        b = std::make_unique<CTransportEthernet>(&wakeB, &handlerB, nullptr, nullptr);
        a->Init();
        b->Init();
        bool openedA = false, openedB = false;
        ASSERT_TRUE(CNetnsPair::RunIn(nsA, [&] { openedA = a->Open(Wide(ifA).c_str()); }));
        ASSERT_TRUE(CNetnsPair::RunIn(nsB, [&] { openedB = b->Open(Wide(ifB).c_str(), backgroundB); }));
        ASSERT_TRUE(openedA && openedB) << "cannot open the transports on " << ifA << "/" << ifB;
        ASSERT_TRUE(a->GetOwnAddress(&addressA));
        ASSERT_TRUE(b->GetOwnAddress(&addressB));
    }

    // A streams `count` messages to B (pausing while its core would be told to stop) and B's core
    // drains them, until all are there or the time is up. Answers the ids in the order B got them.
    std::vector<uint32_t> Stream(uint32_t count, std::chrono::seconds limit, bool drain = true)
    {
        std::vector<uint32_t> got;
        uint32_t sent = 0;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline && handlerA.LostCount() == 0) {
            for (int i = 0; i < 64 && sent < count && !handlerA.IsCongested(); ++i) {
                ZVG::CRefCountedBuffer* m = MakeMessage(sent, 8 + sent % 300);
                EXPECT_TRUE(a->SendTo(m, addressB));
                m->Release();
                ++sent;
            }
            if (drain) {
                ZVG::CRefCountedBuffer* m = nullptr;
                while (b->Receive(&m, nullptr, nullptr, nullptr)) {
                    got.push_back(MessageId(m));
                    m->Release();
                }
            }
            wakeB.Wait(2);
        }
        return got;
    }

    // Polls until the condition holds; real time, bounded.
    template <class F>
    static bool WaitUntil(F condition, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static void ExpectInOrderOnce(const std::vector<uint32_t>& got, uint32_t count)
    {
        ASSERT_EQ(got.size(), count);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(got[i], i) << "at " << i;
    }

    CNetnsPair pair{"zvtr-"};
    std::string nsA, nsB, ifA, ifB;
    ZVG::CNamedEvent wakeA{"wakeA"}, wakeB{"wakeB"};
    ZTest::CRecordingHandler handlerA, handlerB;
    std::unique_ptr<CTransportEthernet> a, b;
    ZVG::CTransportAddress addressA, addressB;
};

TEST_F(TransportEthernetNetnsTest, StreamsThousandsOfMessagesInOrderAndOpensTheWindow)
{
    OpenBoth();
    constexpr uint32_t kCount = 20000;
    ExpectInOrderOnce(Stream(kCount, std::chrono::seconds(30)), kCount);
    EXPECT_EQ(handlerA.LostCount(), 0u);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(addressB, &info));
    EXPECT_EQ(info.windowSize, 32u);
    EXPECT_FALSE(info.restartPending);
    EXPECT_EQ(b->GetCounter(kEthReceived), kCount);
}

// B runs without its background thread, so only its receive thread's own wait can send what it
// holds: a lone frame is still acknowledged long before the sender would repeat it.
TEST_F(TransportEthernetNetnsTest, LoneFramesAreAcknowledgedWhenTheHoldIsOverWithoutAnotherFrame)
{
    OpenBoth(false);
    constexpr uint32_t kCount = 20;
    for (uint32_t id = 0; id < kCount; ++id) {
        ZVG::CRefCountedBuffer* m = MakeMessage(id, 16);
        ASSERT_TRUE(a->SendTo(m, addressB));
        m->Release();
        ASSERT_TRUE(WaitUntil([&] {
            ZVG::CRefCountedBuffer* got = nullptr;
            if (!b->Receive(&got, nullptr, nullptr, nullptr))
                return false;
            EXPECT_EQ(MessageId(got), id);
            got->Release();
            return true;
        })) << "message " << id;
        CEthWindowInfo info;
        ASSERT_TRUE(WaitUntil([&] { return a->GetWindowInfo(addressB, &info) && info.framesWaiting == 0; }))
            << "message " << id << " was never acknowledged";
    }
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);
    // Every frame was answered by an acknowledgement, none by the answer to a repeat.
    EXPECT_EQ(b->GetCounter(kEthSentNak), 0u);
    EXPECT_EQ(b->GetCounter(kEthReceived), kCount);
}

TEST_F(TransportEthernetNetnsTest, PeerThatGoesAwayIsGivenUpAfterAboutTwoSecondsAndReportedLost)
{
    OpenBoth();
    ExpectInOrderOnce(Stream(10, std::chrono::seconds(5)), 10);
    b->Close();
    const auto start = Clock::now();
    ZVG::CRefCountedBuffer* m = MakeMessage(99);
    ASSERT_TRUE(a->SendTo(m, addressB));
    m->Release();
    while (handlerA.LostCount() == 0 && Clock::now() - start < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(handlerA.LostCount(), 1u);
    EXPECT_GE(took, 1900);
    EXPECT_LE(took, 3500);
    EXPECT_EQ(handlerA.lost[0], addressB);
    EXPECT_EQ(a->GetCounter(kEthSentRemoved), 1u);
    EXPECT_EQ(a->GetWindowCount(), 0u);
}

TEST_F(TransportEthernetNetnsTest, ReceiverThatStopsDrainingBringsFlowControlOnAndThenOff)
{
    OpenBoth();
    // B's core takes nothing: its queue fills and it stops A; then A's queue grows and A reports
    // congestion to its core. (A may report it a little before B's stop request reaches it: the
    // pace of A's sends is not the design's to promise.)
    uint32_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto send = [&] {
        ZVG::CRefCountedBuffer* m = MakeMessage(sent, 64);
        EXPECT_TRUE(a->SendTo(m, addressB));
        m->Release();
        ++sent;
    };
    while (b->GetStoppedSourceCount() == 0 && sent < 20000 && Clock::now() < deadline) {
        if (a->GetSendQueued() < kEthInitialQueueLimit / 4)
            send();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(b->GetStoppedSourceCount(), 1u);
    while (!handlerA.IsCongested() && sent < 20000 && Clock::now() < deadline)
        send();
    ASSERT_TRUE(handlerA.IsCongested()) << "sent " << sent;
    EXPECT_GE(b->GetCounter(kEthFlowControlRequestsSent), 1u);
    // B answers every frame of A's with a stop while it is stopped; under load A's driver thread
    // may not have read one yet.
    while (a->GetCounter(kEthFlowControlRequestsReceived) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(a->GetCounter(kEthFlowControlRequestsReceived), 1u);

    // B drains: A resumes and, once its queue is short again, tells its core.
    std::vector<uint32_t> got;
    while ((got.size() < sent || handlerA.IsCongested()) && Clock::now() < deadline + std::chrono::seconds(20)) {
        ZVG::CRefCountedBuffer* m = nullptr;
        while (b->Receive(&m, nullptr, nullptr, nullptr)) {
            got.push_back(MessageId(m));
            m->Release();
        }
        wakeB.Wait(2);
    }
    EXPECT_FALSE(handlerA.IsCongested());
    ExpectInOrderOnce(got, sent);
    std::lock_guard<std::mutex> lock(handlerA.mutex);
    ASSERT_FALSE(handlerA.flow.empty());
    EXPECT_TRUE(handlerA.flow.front().on);
    EXPECT_FALSE(handlerA.flow.back().on);
    EXPECT_TRUE(handlerA.flow.back().last);
}


// The same two transports, but the frames pass a relay in a namespace between them that loses,
// duplicates and reorders them (a kernel with the netem queueing discipline is not needed).
class TransportEthernetRelayTest : public TransportEthernetNetnsTest {
protected:
    static constexpr size_t kPortA = 0; // the relay's leg to A: ToNode carries B's frames to A
    static constexpr size_t kPortB = 1; // ... and to B: ToNode carries A's frames to B
    static constexpr uint64_t kSeed = 20261212;

    std::string MakeNamespaces() override
    {
        const std::string why = line.SkipReason();
        if (why.empty()) {
            nsA = line.nodeNs[kPortA];
            nsB = line.nodeNs[kPortB];
            ifA = line.nodeIf[kPortA];
            ifB = line.nodeIf[kPortB];
        }
        return why;
    }

    // B may have its messages before its answers have crossed the relay: true once A holds nothing
    // unanswered.
    bool WaitUntilAllAnswered()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (a->GetSendQueued() != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return a->GetSendQueued() == 0;
    }

    ZTest::CNetnsHub line{"zvtl-", 2, kSeed};
};

TEST_F(TransportEthernetRelayTest, LossDuplicationAndReorderingStillDeliverInOrderOnce)
{
    // A's data frames are lost, duplicated and reordered; B's answers duplicated and reordered.
    // Every lost or reordered data frame holds the window for the 500 ms repeat time, so the rates
    // and the count are chosen to pass in well under 30 s. A peer is given up when four
    // transmissions of a frame fail; losses are kept to one direction, in bursts of at most two,
    // so that cannot happen here (it would be right, but it is not what this shows: with 5% loss
    // both ways about one stall in a thousand ends so). A lost answer has a test of its own below.
    ZTest::CImpairment data;
    data.lossPercent = 5;
    data.duplicatePercent = 2;
    data.reorderPercent = 5;
    data.maxConsecutiveDrops = 2;
    ZTest::CImpairment answers;
    answers.duplicatePercent = 2;
    answers.reorderPercent = 5;
    // B holds its answers and sends one for many frames, the fewer the busier the machine: its
    // second answer is duplicated whatever their number.
    answers.script = {ZTest::EFrameAction::Pass, ZTest::EFrameAction::Duplicate};
    line.relay.SetImpairment(kPortB, ZTest::ERelayDirection::ToNode, data);
    line.relay.SetImpairment(kPortA, ZTest::ERelayDirection::ToNode, answers);
    OpenBoth();
    constexpr uint32_t kCount = 2000;
    const auto start = Clock::now();
    ExpectInOrderOnce(Stream(kCount, std::chrono::seconds(30)), kCount);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(handlerA.LostCount(), 0u);
    EXPECT_EQ(b->GetCounter(kEthReceived), kCount);

    // The network did disturb the stream, both ways, and the receiver saw it.
    const ZTest::CImpairmentCounters toB = line.relay.GetCounters(kPortB, ZTest::ERelayDirection::ToNode);
    const ZTest::CImpairmentCounters toA = line.relay.GetCounters(kPortA, ZTest::ERelayDirection::ToNode);
    EXPECT_GT(toB.dropped, 0u);
    EXPECT_GT(toB.duplicated, 0u);
    EXPECT_GT(toB.reordered, 0u);
    EXPECT_GT(toA.duplicated + toA.reordered, 0u);
    EXPECT_GT(b->GetCounter(kEthReceivedMoreThanOnce), 0u);
    EXPECT_EQ(line.relay.GetPortCounters(kPortA).kernelDrops + line.relay.GetPortCounters(kPortB).kernelDrops, 0u);
    RecordProperty("milliseconds", std::to_string(took));
    RecordProperty("framesToB", std::to_string(toB.offered));
    RecordProperty("droppedToB", std::to_string(toB.dropped));
    RecordProperty("reorderedToB", std::to_string(toB.reordered));
    RecordProperty("framesToA", std::to_string(toA.offered));
    RecordProperty("duplicatedToA", std::to_string(toA.duplicated));
    RecordProperty("reorderedToA", std::to_string(toA.reordered));
}

TEST_F(TransportEthernetRelayTest, WindowWhoseFirstFrameIsLostAfterThePeerWasGivenUpStillDelivers)
{
    OpenBoth();
    ExpectInOrderOnce(Stream(10, std::chrono::seconds(5)), 10);

    // B goes silent for A (everything toward B is lost): A gives B up, B keeps its record of A.
    ZTest::CImpairment cut;
    cut.lossPercent = 100;
    line.relay.SetImpairment(kPortB, ZTest::ERelayDirection::ToNode, cut);
    const auto start = Clock::now();
    ZVG::CRefCountedBuffer* m = MakeMessage(99);
    ASSERT_TRUE(a->SendTo(m, addressB));
    m->Release();
    while (handlerA.LostCount() == 0 && Clock::now() - start < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(handlerA.LostCount(), 1u);
    {
        std::lock_guard<std::mutex> lock(handlerA.mutex);
        handlerA.lost.clear();
    }

    // The link is back but the new window's first transmission is lost: its repetition must still
    // be taken as the start of a new window, not as a repeat of the old one.
    ZTest::CImpairment firstLost;
    firstLost.script = {ZTest::EFrameAction::Drop};
    line.relay.SetImpairment(kPortB, ZTest::ERelayDirection::ToNode, firstLost);
    ExpectInOrderOnce(Stream(10, std::chrono::seconds(5)), 10);
    EXPECT_EQ(handlerA.LostCount(), 0u);
    const ZTest::CImpairmentCounters toB = line.relay.GetCounters(kPortB, ZTest::ERelayDirection::ToNode);
    EXPECT_GE(toB.dropped, uint64_t(kEthMaxTransmissions) + 1);
    ASSERT_TRUE(WaitUntilAllAnswered());

    // An answer is lost: the repetition it causes is recognised and delivered no second time.
    ZTest::CImpairment answerLost;
    answerLost.script = {ZTest::EFrameAction::Drop};
    line.relay.SetImpairment(kPortA, ZTest::ERelayDirection::ToNode, answerLost);
    ExpectInOrderOnce(Stream(10, std::chrono::seconds(5)), 10);
    // The lost one comes again as the answer to the repetition.
    EXPECT_TRUE(WaitUntilAllAnswered());
    EXPECT_EQ(handlerA.LostCount(), 0u);
    EXPECT_EQ(line.relay.GetCounters(kPortA, ZTest::ERelayDirection::ToNode).dropped, 1u);
    // Message 99 was never delivered; everything else exactly once.
    EXPECT_EQ(b->GetCounter(kEthReceived), 30u);
}

} // namespace
