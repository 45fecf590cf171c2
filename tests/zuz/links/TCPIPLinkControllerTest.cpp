// TCP/IP link controller and discovery responder on 127.0.0.1: accepted connections become
// registered links, a refused registration closes the connection, discovery queries are answered
// at the answer port and malformed ones are not answered at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/links/MessageLink.h"
#include "zuz/links/TCPIPLinkController.h"
#include "zuz/links/TCPIPLinkReceiver.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace ZUZ;
using Bytes = std::vector<uint8_t>;

using ZTest::WaitFor;

class NullDeviceTable : public IDeviceTableHandler {
public:
    void DetachLink(CBaseMessageLinkZUZ*) override {}
};

class NullErrorHandler : public ILinkErrorNotificationHandler {
public:
    void OnLinkError(uint32_t) override {}
};

// A UDP socket on 127.0.0.1 at a free port that does not wait when reading.
class LoopbackUdp {
public:
    LoopbackUdp()
    {
        EXPECT_TRUE(socket.OpenLoopback());
        EXPECT_TRUE(socket.Bind(0));
    }
    uint16_t Port() const { return socket.LocalPort(); }
    bool SendTo(const Bytes& bytes, uint16_t port)
    {
        return socket.SendTo(bytes.data(), uint32_t(bytes.size()), port) == ZVG::kSocketOk;
    }
    // The next datagram, or none within the time.
    bool Receive(Bytes& datagram, uint32_t& from, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            uint8_t buffer[512];
            uint32_t length = 0;
            uint16_t fromPort = 0;
            bool got = false;
            from = 0;
            if (socket.ReceiveFrom(buffer, sizeof buffer, length, from, fromPort) == ZVG::kSocketOk && from != 0) {
                datagram.assign(buffer, buffer + length);
                got = true;
            }
            if (got)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    ZVG::CWin32UDPSocket socket;
};

uint32_t LoopbackAddress()
{
    uint32_t a = 0;
    ZPlatform::CPosixSocket::ParseIPv4("127.0.0.1", a);
    return a;
}

class TCPIPLinkControllerTest : public ::testing::Test {
protected:
    void SetUp() override { collection.Init(&deviceTable, &lock); }
    void TearDown() override
    {
        EXPECT_EQ(controller.Stop(), kLinkResultOK);
        // Links made by the controller belong to the collection; end and free them.
        collection.RemoveAllOfKind(kLinkKindTCPIP);
        EXPECT_TRUE(WaitFor([&] {
            EXPECT_EQ(collection.Purge(), kLinkResultOK);
            return collection.GetCount() == 0;
        }));
    }

    // Any free TCP port, no waiting between accepts and queries; answers go to `answerPort`.
    void InitController(uint16_t port = 0, uint16_t answerPort = 0)
    {
        CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = answerPort;
        s.acceptPeriodMs = 0;
        s.discoveryPeriodMs = 0;
        controller.SetSettings(s);
        ASSERT_EQ(controller.Init(port, &collection, &event, &lock, &errors, &threads), kLinkResultOK);
    }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    NullDeviceTable deviceTable;
    NullErrorHandler errors;
    CLinkCollection collection;
    CTCPIPLinkController controller;
};

TEST_F(TCPIPLinkControllerTest, ConnectionsBecomeRegisteredLinks)
{
    InitController();
    ASSERT_EQ(controller.Start(), kLinkResultOK);
    const uint16_t port = controller.GetListenPort();
    ASSERT_NE(port, 0);

    // Two at once: both are accepted, in turn.
    ZVG::CWin32TCPIPSocket first, second;
    ASSERT_TRUE(first.ConnectTo("127.0.0.1", port));
    ASSERT_TRUE(second.ConnectTo("127.0.0.1", port));
    ASSERT_TRUE(WaitFor([&] { return collection.GetCount() == 2; }));
    EXPECT_EQ(controller.GetAcceptedCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        CBaseMessageLinkZUZ* link = collection.GetAt(i);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->GetLinkID(), int32_t(i));
        EXPECT_EQ(link->GetKind(), kLinkKindTCPIP);
    }
    // One receive thread reads both (each from the end of its attach, just after its registration).
    const std::shared_ptr<ZUZ::CTCPIPLinkReceiver> receiver = controller.GetReceiver();
    ASSERT_NE(receiver, nullptr);
    EXPECT_TRUE(WaitFor([&] { return receiver->GetServedCount() == 2u; }));

    // A connection that ends withdraws its link.
    first.Close();
    ASSERT_TRUE(WaitFor([&] { return collection.GetAt(0)->IsDeleted(); }));
    EXPECT_FALSE(collection.GetAt(1)->IsDeleted());
    EXPECT_TRUE(WaitFor([&] { return receiver->GetServedCount() == 1u; }));
}

TEST_F(TCPIPLinkControllerTest, ARefusedRegistrationClosesTheConnection)
{
    CLinkCollection uninitialised; // refuses every Add
    CTCPIPLinkController::SSettings s;
    s.discoveryQueryPort = 0;
    s.acceptPeriodMs = 0;
    s.discoveryPeriodMs = 0;
    controller.SetSettings(s);
    ASSERT_EQ(controller.Init(0, &uninitialised, &event, &lock, &errors, &threads), kLinkResultOK);
    ASSERT_EQ(controller.Start(), kLinkResultOK);

    ZVG::CWin32TCPIPSocket client;
    client.SetTimeout(20000);
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", controller.GetListenPort()));
    ASSERT_TRUE(WaitFor([&] { return controller.GetLinkFailureCount() == 1; }));
    // The connection ends (the link was never registered and has been freed).
    EXPECT_TRUE(WaitFor([&] {
        uint8_t byte;
        uint32_t got = 0;
        return client.Receive(&byte, 1, got) != ZVG::kSocketOk;
    }));
    EXPECT_EQ(controller.Stop(), kLinkResultOK);
}

TEST_F(TCPIPLinkControllerTest, StartFailures)
{
    EXPECT_EQ(controller.Start(), kTCPIPLinkControllerNotInitialised);

    ZVG::CWin32TCPIPSocket holder;
    ASSERT_TRUE(holder.Bind(0));
    ASSERT_TRUE(holder.Listen());
    InitController(holder.LocalPort());
    EXPECT_EQ(controller.Start(), kTCPIPLinkControllerBindFailed);
    EXPECT_FALSE(controller.IsAccepting());
    EXPECT_FALSE(controller.GetResponder().IsRunning());
}

TEST_F(TCPIPLinkControllerTest, StopReleasesBlockedThreadsAndAllowsARestart)
{
    InitController();
    ASSERT_EQ(controller.Start(), kLinkResultOK);
    ASSERT_TRUE(controller.IsAccepting());
    ASSERT_TRUE(controller.GetResponder().IsRunning());
    // Both threads are now waiting in their sockets.
    EXPECT_EQ(controller.Stop(), kLinkResultOK);
    EXPECT_FALSE(controller.IsAccepting());
    EXPECT_FALSE(controller.GetResponder().IsRunning());

    ASSERT_EQ(controller.Start(), kLinkResultOK);
    ZVG::CWin32TCPIPSocket client;
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", controller.GetListenPort()));
    EXPECT_TRUE(WaitFor([&] { return collection.GetCount() == 1; }));

    EXPECT_TRUE(controller.Term());
    EXPECT_EQ(controller.Start(), kTCPIPLinkControllerNotInitialised);
}

// A wake takes every connection that waits, up to its bound, rather than one per period; links
// beyond the cap are refused and their connections closed at once.
class TCPIPLinkControllerWakeTest : public TCPIPLinkControllerTest {
protected:
    // The thread's own wakes are an hour apart: the test calls the wake itself.
    void StartWithBounds(uint32_t acceptsPerWake, uint32_t maxLinks)
    {
        CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.acceptPeriodMs = kHourMs;
        s.discoveryPeriodMs = kHourMs;
        s.acceptsPerWake = acceptsPerWake;
        s.maxLinks = maxLinks;
        controller.SetSettings(s);
        ASSERT_EQ(controller.Init(0, &collection, &event, &lock, &errors, &threads), kLinkResultOK);
        ASSERT_EQ(controller.Start(), kLinkResultOK);
    }
    // Connects n clients; each connection waits in the listening socket's queue.
    void ConnectClients(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<ZVG::CWin32TCPIPSocket>());
            clients.back()->SetTimeout(20000);
            ASSERT_TRUE(clients.back()->ConnectTo("127.0.0.1", controller.GetListenPort()));
        }
    }
    static bool Ended(ZVG::CWin32TCPIPSocket& client)
    {
        uint8_t byte;
        uint32_t got = 0;
        return client.Receive(&byte, 1, got) != ZVG::kSocketOk;
    }

    static constexpr uint32_t kHourMs = 3600000;
    std::vector<std::unique_ptr<ZVG::CWin32TCPIPSocket>> clients;
};

TEST_F(TCPIPLinkControllerWakeTest, AWakeAcceptsEveryWaitingConnectionUpToItsBound)
{
    StartWithBounds(8, kTCPIPMaxLinksDefault);
    ConnectClients(11);
    controller.OnThreadTimeout();
    EXPECT_EQ(controller.GetAcceptedCount(), 8u);
    EXPECT_EQ(collection.GetCount(), 8u);
    controller.OnThreadTimeout();
    EXPECT_EQ(controller.GetAcceptedCount(), 11u);
    EXPECT_EQ(collection.GetCount(), 11u);
    EXPECT_EQ(controller.GetRefusedCount(), 0u);
}

TEST_F(TCPIPLinkControllerWakeTest, ConnectionsBeyondTheCapAreRefusedUntilALinkEnds)
{
    StartWithBounds(kTCPIPAcceptsPerWake, 2);
    ConnectClients(3);
    controller.OnThreadTimeout();
    EXPECT_EQ(collection.CountOfKind(kLinkKindTCPIP), 2u);
    EXPECT_EQ(controller.GetRefusedCount(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Ended(*clients[2]); }));

    // A link that ends and is purged makes room for the next connection.
    clients[0]->Close();
    ASSERT_TRUE(WaitFor([&] {
        EXPECT_EQ(collection.Purge(), kLinkResultOK);
        return collection.GetCount() == 1;
    }));
    ConnectClients(1);
    controller.OnThreadTimeout();
    EXPECT_EQ(collection.CountOfKind(kLinkKindTCPIP), 2u);
    EXPECT_EQ(controller.GetRefusedCount(), 1u);
    EXPECT_FALSE(collection.GetAt(1)->IsDeleted());
}

// ---- discovery ---------------------------------------------------------------------------------

const Bytes kQuery(kDiscoveryQuery, kDiscoveryQuery + kDiscoveryDatagramSize);
const Bytes kAnswer(kDiscoveryAnswer, kDiscoveryAnswer + kDiscoveryDatagramSize);

TEST(DiscoveryDatagramTest, TheWireTextsAreExact)
{
    EXPECT_EQ(std::string(kQuery.begin(), kQuery.end()), std::string("QVNMIP\0", 7));
    EXPECT_EQ(std::string(kAnswer.begin(), kAnswer.end()), std::string("RVNMIP\0", 7));
}

class DiscoveryResponderTest : public TCPIPLinkControllerTest {
protected:
    void SetUp() override
    {
        TCPIPLinkControllerTest::SetUp();
        InitController(0, answers.Port());
        ASSERT_EQ(controller.Start(), kLinkResultOK);
        queryPort = controller.GetResponder().GetQueryPort();
        ASSERT_NE(queryPort, 0);
    }

    LoopbackUdp asker;   // sends the queries
    LoopbackUdp answers; // stands at the answer port
    uint16_t queryPort = 0;
};

TEST_F(DiscoveryResponderTest, AQueryIsAnsweredAtTheAnswerPortOfTheAsker)
{
    ASSERT_TRUE(asker.SendTo(kQuery, queryPort));
    Bytes answer;
    uint32_t from = 0;
    ASSERT_TRUE(answers.Receive(answer, from, 5000));
    EXPECT_EQ(answer, kAnswer);
    EXPECT_EQ(from, LoopbackAddress());
    EXPECT_EQ(controller.GetResponder().GetAnsweredCount(), 1u);
    // Not to the port the query came from.
    EXPECT_FALSE(asker.Receive(answer, from, 50));
}

// A wake reads every datagram that waits, up to its bound; the next wake takes the rest, so junk
// ahead of a real query delays it by reads, not by a period.
TEST_F(TCPIPLinkControllerTest, AWakeReadsWaitingDatagramsUpToItsBound)
{
    LoopbackUdp asker, answers;
    auto& responder = controller.GetResponder();
    responder.Init(&threads);
    // The thread's own wakes are an hour apart: the test makes the wakes itself.
    constexpr uint32_t kHourMs = 3600000;
    ASSERT_TRUE(responder.Start(0, answers.Port(), kHourMs));
    const uint16_t queryPort = responder.GetQueryPort();
    constexpr uint32_t kJunk = kDiscoveryReadsPerWake + 50;
    for (uint32_t i = 0; i < kJunk; ++i)
        ASSERT_TRUE(asker.SendTo(Bytes{'j', 'u', 'n', 'k'}, queryPort));
    ASSERT_TRUE(asker.SendTo(kQuery, queryPort));

    responder.OnThreadTimeout();
    EXPECT_EQ(responder.GetIgnoredCount(), kDiscoveryReadsPerWake);
    EXPECT_EQ(responder.GetAnsweredCount(), 0u);
    responder.OnThreadTimeout();
    EXPECT_EQ(responder.GetIgnoredCount(), kJunk);
    EXPECT_EQ(responder.GetAnsweredCount(), 1u);
    Bytes answer;
    uint32_t from = 0;
    ASSERT_TRUE(answers.Receive(answer, from, 5000));
    EXPECT_EQ(answer, kAnswer);
    responder.Stop();
}

// A hostile sender floods the query port with 5,000 junk datagrams a second while an innocent
// program asks again as soon as it has its answer: the responder, on the service's own settings,
// answers every query. A responder that waited a period between its reads would answer each
// within a second at best, and would lose queries once the junk of a period passed its queue;
// the ten queries together are held to half a second each, which leaves a loaded machine plenty.
TEST_F(TCPIPLinkControllerTest, QueriesAreAnsweredUnderASteadyFloodOfJunk)
{
    LoopbackUdp innocent, answers;
    auto& responder = controller.GetResponder();
    responder.Init(&threads);
    ASSERT_TRUE(responder.Start(0, answers.Port(), CTCPIPLinkController::SSettings().discoveryPeriodMs));
    const uint16_t queryPort = responder.GetQueryPort();

    constexpr int kJunkPerSecond = 5000;
    constexpr int kJunkPerSlice = 50; // every 10 ms
    constexpr uint32_t kJunkCap = 100000;
    std::atomic<bool> flooding{true};
    std::atomic<uint32_t> junkSent{0};
    std::thread hostile([&] {
        LoopbackUdp junk;
        const Bytes datagram(64, 'j');
        const auto slice = std::chrono::microseconds(1000000 * kJunkPerSlice / kJunkPerSecond);
        auto next = std::chrono::steady_clock::now();
        // The pacing keeps the rate: a slow machine sends late, never more.
        while (flooding.load() && junkSent.load() < kJunkCap) {
            for (int i = 0; i < kJunkPerSlice; ++i)
                junkSent += junk.SendTo(datagram, queryPort) ? 1 : 0;
            next += slice;
            std::this_thread::sleep_until(next);
        }
    });
    // The flood runs before the first query.
    ASSERT_TRUE(WaitFor([&] { return junkSent.load() >= uint32_t(kJunkPerSecond / 10); }, 30000));

    constexpr int kQueries = 10;
    constexpr int kAnswerWithinMs = 10000;
    constexpr long long kAllAnswersWithinMs = kQueries * 500;
    int answered = 0;
    long long slowestMs = 0, totalMs = 0;
    for (int q = 0; q < kQueries; ++q) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(innocent.SendTo(kQuery, queryPort));
        Bytes answer;
        uint32_t from = 0;
        if (!answers.Receive(answer, from, kAnswerWithinMs) || answer != kAnswer)
            continue;
        ++answered;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        slowestMs = std::max(slowestMs, ms);
        totalMs += ms;
    }
    flooding = false;
    hostile.join();
    std::printf("discovery under junk: %d of %d queries answered in %lld ms, slowest %lld ms; %u junk datagrams "
                "sent, %u read and dropped\n",
                answered, kQueries, totalMs, slowestMs, junkSent.load(), responder.GetIgnoredCount());
    EXPECT_EQ(answered, kQueries);
    EXPECT_LT(totalMs, kAllAnswersWithinMs);
    EXPECT_EQ(responder.GetAnsweredCount(), uint32_t(kQueries));
    EXPECT_GT(responder.GetIgnoredCount(), 0u);
    responder.Stop();
}

TEST_F(DiscoveryResponderTest, MalformedQueriesGetNoAnswer)
{
    Bytes eight = kQuery;
    eight.push_back('X');
    Bytes wrongText = kQuery;
    wrongText[5] = 'Q';
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"without the zero byte", Bytes(kQuery.begin(), kQuery.begin() + 6)},
        {"with a byte more", eight},
        {"wrong text", wrongText},
        {"the answer text", kAnswer},
        {"lower case", Bytes{'q', 'v', 'n', 'm', 'i', 'p', 0}},
        {"empty", Bytes{}},
        {"larger than the read buffer", Bytes(kDiscoveryReceiveBufferSize + 44, 'Q')},
    };
    uint32_t ignored = controller.GetResponder().GetIgnoredCount();
    for (const auto& c : cases) {
        ASSERT_TRUE(asker.SendTo(c.datagram, queryPort)) << c.what;
        ASSERT_TRUE(WaitFor([&] { return controller.GetResponder().GetIgnoredCount() == ignored + 1; })) << c.what;
        ++ignored;
        Bytes answer;
        uint32_t from = 0;
        EXPECT_FALSE(answers.Receive(answer, from, 0)) << c.what;
        EXPECT_FALSE(asker.Receive(answer, from, 0)) << c.what;
    }
    EXPECT_EQ(controller.GetResponder().GetAnsweredCount(), 0u);

    // The responder still answers, and only that one query.
    ASSERT_TRUE(asker.SendTo(kQuery, queryPort));
    Bytes answer;
    uint32_t from = 0;
    ASSERT_TRUE(answers.Receive(answer, from, 5000));
    EXPECT_EQ(answer, kAnswer);
    EXPECT_FALSE(answers.Receive(answer, from, 50));
}

} // namespace
