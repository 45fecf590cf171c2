// Two Ethernet transports on real raw sockets, one in each of two network namespaces joined by a
// veth pair, with their own background threads on the real clock. Needs root. Every loop is bounded
// in count and in time.
#include "zuz/TransportEthernet.h"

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
        const std::string why = pair.SkipReason();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        a.reset();
        b.reset();
    }

    // Opens a transport on the interface from inside its namespace, so the driver's receive thread
    // and the background thread live there.
    void OpenBoth()
    {
        a = std::make_unique<CTransportEthernet>(&wakeA, &handlerA, nullptr, nullptr);
        b = std::make_unique<CTransportEthernet>(&wakeB, &handlerB, nullptr, nullptr);
        a->Init();
        b->Init();
        bool openedA = false, openedB = false;
        ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] { openedA = a->Open(Wide(pair.ifA).c_str()); }));
        ASSERT_TRUE(CNetnsPair::RunIn(pair.nsB, [&] { openedB = b->Open(Wide(pair.ifB).c_str()); }));
        ASSERT_TRUE(openedA && openedB) << "cannot open the transports on " << pair.ifA << "/" << pair.ifB;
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

    static void ExpectInOrderOnce(const std::vector<uint32_t>& got, uint32_t count)
    {
        ASSERT_EQ(got.size(), count);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(got[i], i) << "at " << i;
    }

    CNetnsPair pair{"zvtr-"};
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

TEST_F(TransportEthernetNetnsTest, LossDuplicationAndReorderingStillDeliverInOrderOnce)
{
    // On A's side: the data frames suffer, B's answers pass unharmed.
    if (!CNetnsPair::AddNetem(pair.nsA, pair.ifA, "loss 10% duplicate 5% reorder 25% delay 1ms"))
        GTEST_SKIP() << "tc netem is not available on this kernel (sch_netem)";
    OpenBoth();
    // Every reordered or lost frame holds the window for the 500 ms repeat time, so the count is
    // kept to what passes in well under a minute.
    constexpr uint32_t kCount = 1000;
    ExpectInOrderOnce(Stream(kCount, std::chrono::seconds(60)), kCount);
    EXPECT_EQ(handlerA.LostCount(), 0u);
    EXPECT_GT(b->GetCounter(kEthReceivedMoreThanOnce) + a->GetCounter(kEthReceivedNak), 0u)
        << "the network did not disturb anything";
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
    // B's core takes nothing: its queue fills and it stops A (A is kept from congesting on its
    // own meanwhile); then A's queue grows and A reports congestion to its core.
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
    EXPECT_FALSE(handlerA.IsCongested());
    while (!handlerA.IsCongested() && sent < 20000 && Clock::now() < deadline)
        send();
    ASSERT_TRUE(handlerA.IsCongested()) << "sent " << sent;
    EXPECT_GE(b->GetCounter(kEthFlowControlRequestsSent), 1u);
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

} // namespace
