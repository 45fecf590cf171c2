// ZRoNet.zrp loaded as the service loads it, with TCP clients on loopback as the peers: Init's
// answers, connections becoming ports (arrival, receive, send, removal), ClosePort without a
// removal, refusal, a busy port retried, a peer that stops reading, the connection limit and the
// place a silent peer yields, and removals that never hold up arrivals.
// The last test runs it under the real plug-in link controller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingHost.h"
#include "platform/settings/EventLog.h"
#include "TestPluginSupport.h"
#include "plugins/tcpip/ZRoNet.h"
#include "zuz/apps/LinkServerInterface.h"
#include "support/FakeVESKLinkServer.h"
#include "support/TcpPorts.h"
#include "support/TempRoot.h"
#include "zuz/ZRPTestSupport.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/linkmanager/ZRPLinkController.h"

namespace {

using ZTestPlugins::LoadedPlugin;
using ZTestPlugins::PluginFile;
using ZTestPlugins::RecordingHost;
using ZZRPTest::Bytes;
using ZZRPTest::TcpClient;

// A client that connects once the plug-in listens (its thread binds shortly after Init).
std::unique_ptr<TcpClient> Connect(uint16_t port)
{
    auto client = std::make_unique<TcpClient>();
    const bool ok = ZZRPTest::WaitFor([&] {
        if (client->fd >= 0) {
            ::close(client->fd);
            client->fd = -1;
        }
        return client->Connect(port);
    });
    return ok ? std::move(client) : nullptr;
}

TEST(ZRoNetSetting, PortFromTheEnvironmentValue)
{
    struct Case {
        const char* value;
        uint16_t port;
    } cases[] = {{nullptr, 40988}, {"", 40988}, {"41000", 41000}, {"65535", 65535},
                 {"0", 40988},     {"65536", 40988}, {"-5", 40988},  {"12ab", 40988}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ZRoNet::PortFromSetting(c.value), c.port);
    }
}

class ZRoNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = ZTest::ReserveTcpPort();
        ASSERT_NE(port, 0);
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        ASSERT_TRUE(plugin.IsLoaded());
        ASSERT_TRUE(plugin.Negotiate());
        table = plugin.Record();
        // The service starts receiving inside the arrival, as it does for an application link.
        host.SetOnAccept([this](RecordingHost::Port& p) {
            if (startInArrival) {
                EXPECT_EQ(table.StartReceive(p.port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
            }
        });
    }
    void TearDown() override
    {
        plugin.Terminate();
        ::unsetenv(ZRoNet::kPortVariable);
        EXPECT_FALSE(host.SawWrongContext());
    }
    void Init()
    {
        const ZRP_CALLBACKS block = host.Callbacks(table.Version[0]);
        ASSERT_EQ(table.Init(&block), kZRPResultSuccess);
    }

    LoadedPlugin plugin{PluginFile{ZELVOR_ZRONET_PATH}};
    ZRP_INTERFACE table{};
    RecordingHost host;
    uint16_t port = 0;
    bool startInArrival = true;
};

TEST_F(ZRoNetTest, InitAnswersInTheOrderOfItsChecks)
{
    EXPECT_EQ(table.Init(nullptr), kZRPResultBadArgument);
    ZRP_CALLBACKS block = host.Callbacks(table.Version[0]);
    block.Size = 16;
    EXPECT_EQ(table.Init(&block), kZRPResultBadArgument);
    EXPECT_EQ(table.Term(), kZRPResultSuccess); // not initialised: nothing to do
    block.Size = kZRPCallbacksSize;
    EXPECT_EQ(table.Init(&block), kZRPResultSuccess);
    EXPECT_EQ(table.Init(&block), kZRPResultAlreadyInitialised);
    block.Size = 16; // already initialised is told before the size
    EXPECT_EQ(table.Init(&block), kZRPResultAlreadyInitialised);
    EXPECT_EQ(table.Term(), kZRPResultSuccess);
    // Ended cleanly: it can start again and serves a client.
    block.Size = kZRPCallbacksSize;
    EXPECT_EQ(table.Init(&block), kZRPResultSuccess);
    auto client = Connect(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(host.WaitArrivals(1));
}

TEST_F(ZRoNetTest, ClientIsAPortWithBytesBothWaysAndOneRemovalWhenItLeaves)
{
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(host.WaitArrivals(1));
    RecordingHost::Port p = host.PortAt(0);
    EXPECT_EQ(p.kind, kZRPPortKindApplicationLink);
    EXPECT_EQ(table.GetMaxPacketSize(p.port), 0u);
    EXPECT_EQ(table.StartReceive(p.port, nullptr, 0, &RecordingHost::Receive), kZRPResultAlreadyReceiving);
    EXPECT_EQ(table.StartReceive(nullptr, nullptr, 0, &RecordingHost::Receive), kZRPResultBadArgument);
    EXPECT_EQ(table.StartReceive(p.port, nullptr, 0, nullptr), kZRPResultBadArgument);

    // Client to host: more than one 512-byte chunk, in order.
    Bytes toHost(3000);
    for (size_t i = 0; i < toHost.size(); ++i)
        toHost[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(ZZRPTest::WriteAll(client->fd, toHost.data(), toHost.size()));
    ASSERT_TRUE(host.WaitReceived(0, toHost.size()));
    EXPECT_EQ(host.PortAt(0).received, toHost);

    // Host to client.
    const Bytes toClient = {1, 2, 3, 250, 251};
    EXPECT_EQ(table.Send(p.port, toClient.data(), uint32_t(toClient.size())), int32_t(toClient.size()));
    EXPECT_EQ(client->Read(toClient.size()), toClient);
    EXPECT_EQ(table.Send(nullptr, toClient.data(), 1), 0);

    // The client leaves: one removal, the port stays until ClosePort.
    ::close(client->fd);
    client->fd = -1;
    ASSERT_TRUE(host.WaitRemovals(0, 1));
    EXPECT_EQ(table.ClosePort(p.port), kZRPResultSuccess);
    EXPECT_EQ(table.Send(p.port, toClient.data(), 1), 0); // no longer a port
    EXPECT_EQ(table.ClosePort(nullptr), kZRPResultBadArgument);
    EXPECT_EQ(host.TotalRemovals(), 1u);
}

// The plug-in's end of a client's connection, found among this process's descriptors by the
// client's own address; -1 when none.
int ServerEndOf(int clientFd)
{
    sockaddr_in client{};
    socklen_t length = sizeof client;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &length) != 0)
        return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (fd != clientFd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == client.sin_port &&
            peer.sin_addr.s_addr == client.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

TEST_F(ZRoNetTest, RepliesAreNotHeldForTheProgramsAcknowledgement)
{
    // Without TCP_NODELAY a reply sent while the frame before it is unacknowledged waits for the
    // program's delayed acknowledgement, and each of its sequential calls with it.
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(host.WaitArrivals(1));
    const int server = ServerEndOf(client->fd);
    ASSERT_GE(server, 0) << "the plug-in's end of the connection was not found";
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(ZRoNetTest, ClosePortWhileTheReaderWaitsGivesNoRemoval)
{
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(host.WaitArrivals(1));
    EXPECT_EQ(table.ClosePort(host.PortAt(0).port), kZRPResultSuccess);
    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(client->fd));
    plugin.Terminate();
    EXPECT_EQ(host.TotalRemovals(), 0u);
}

TEST_F(ZRoNetTest, PeerThatComesAndGoesAtOnceIsRemovedOnceReceivingStarts)
{
    startInArrival = false;
    // The service closes the port from inside the removal, on the plug-in's reader thread.
    host.SetOnRemoval([this](RecordingHost::Port& p) { EXPECT_EQ(table.ClosePort(p.port), kZRPResultSuccess); });
    Init();
    {
        auto client = Connect(port);
        ASSERT_TRUE(client);
    }
    ASSERT_TRUE(host.WaitArrivals(1));
    EXPECT_EQ(host.TotalRemovals(), 0u); // nobody reads yet, so nobody notices
    EXPECT_EQ(table.StartReceive(host.PortAt(0).port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    ASSERT_TRUE(host.WaitRemovals(0, 1));
    // Many more such peers: each reader that closed its own port is joined, and Term ends clean.
    for (int i = 0; i < 20; ++i) {
        auto client = Connect(port);
        ASSERT_TRUE(client);
        ASSERT_TRUE(host.WaitArrivals(size_t(i) + 2));
        EXPECT_EQ(table.StartReceive(host.PortAt(size_t(i) + 1).port, nullptr, 0, &RecordingHost::Receive),
                  kZRPResultSuccess);
    }
    EXPECT_TRUE(ZZRPTest::WaitFor([&] { return host.TotalRemovals() == 21; }));
}

TEST_F(ZRoNetTest, RefusedConnectionIsClosedAtOnce)
{
    host.SetArrivalAnswer(kZRPResultFailure);
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(client->fd));
    ASSERT_EQ(host.ArrivalCount(), 1u);
    const uint8_t b = 1;
    EXPECT_EQ(table.Send(host.PortAt(0).port, &b, 1), 0); // forgotten
    // The plug-in still listens and accepts the next one.
    host.SetArrivalAnswer(kZRPResultSuccess);
    auto second = Connect(port);
    ASSERT_TRUE(second);
    ASSERT_TRUE(host.WaitArrivals(2));
    EXPECT_EQ(table.Send(host.PortAt(1).port, &b, 1), 1);
}

TEST_F(ZRoNetTest, BusyPortIsRetriedUntilItFrees)
{
    // Another process holds the port.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 5), 0);
    Init();
    {
        // Connections go to the other listener, never to the plug-in.
        TcpClient client;
        ASSERT_TRUE(client.Connect(port));
        pollfd waiting = {other, POLLIN, 0}; // the connection waits in the other's backlog
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        EXPECT_EQ(host.ArrivalCount(), 0u);
    }
    ::close(other);
    // Within a retry or two the plug-in listens.
    auto client = Connect(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(host.WaitArrivals(1));
}

// Bytes a port's host sends back as it receives them, as a link server answers calls; a Send that
// does not take the whole chunk is counted.
struct SEcho {
    static void Receive(void* hostHandle, const uint8_t* data, uint32_t length)
    {
        auto* port = static_cast<RecordingHost::Port*>(hostHandle);
        if (table->Send(port->port, data, length) != int32_t(length))
            shortSends.fetch_add(1);
    }
    static inline const ZRP_INTERFACE* table = nullptr;
    static inline std::atomic<int> shortSends{0};
};

// The event-log file of the test's root, as the service keeps it (the plug-in follows the
// environment of the program that loaded it).
std::string EventLogText(const ZTest::TempRoot& root)
{
    std::ifstream in(root.path() / "log" / "events.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ZRoNetQueueTest : public ZRoNetTest {
protected:
    void SetUp() override
    {
        ::setenv(ZPlatform::kEventLogFileVariable, "1", 1);
        ZRoNetTest::SetUp();
        startInArrival = false;
        SEcho::table = &table;
        SEcho::shortSends = 0;
        host.SetOnAccept([this](RecordingHost::Port& p) {
            EXPECT_EQ(table.StartReceive(p.port, nullptr, 0, &SEcho::Receive), kZRPResultSuccess);
        });
    }
    void TearDown() override
    {
        ZRoNetTest::TearDown();
        ::unsetenv(ZRoNet::kStallLimitVariable);
        ::unsetenv(ZPlatform::kEventLogFileVariable);
    }

    ZTest::TempRoot root;
};

// A client sends far more than every buffer on the way holds before it reads anything, through a
// 4 KB receive buffer. The host answers each chunk in full; the plug-in stops reading while it owes
// the client too much, and once the client reads, every byte comes back, in order.
TEST_F(ZRoNetQueueTest, PeerThatReadsLateGetsEveryByteInOrder)
{
    Init();
    TcpClient client;
    ASSERT_TRUE(ZZRPTest::WaitFor([&] {
        if (client.fd >= 0)
            ::close(client.fd);
        client.fd = -1;
        return client.Connect(port, 4096);
    }));
    ASSERT_TRUE(host.WaitArrivals(1));
    constexpr size_t kTotal = 16 * 1024 * 1024;
    Bytes sent(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        sent[i] = uint8_t(i * 7 + i / 251);
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        constexpr size_t kPiece = 64 * 1024;
        for (size_t at = 0; at < kTotal; at += kPiece) {
            if (!ZZRPTest::WriteAll(client.fd, sent.data() + at, std::min(kPiece, kTotal - at)))
                return;
            written.store(at + std::min(kPiece, kTotal - at));
        }
    });
    // Reading starts once the writer is done or held back.
    size_t last = SIZE_MAX;
    ZZRPTest::WaitFor(
        [&] {
            const size_t now = written.load();
            if (now == kTotal || now == last)
                return true;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return false;
        },
        20000);
    const Bytes got = client.Read(kTotal, 60000);
    writer.join();
    EXPECT_EQ(written.load(), kTotal);
    EXPECT_EQ(SEcho::shortSends.load(), 0);
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(host.PortAt(0).removals, 0u);
}

// A client that never reads: the plug-in holds its calls back and, after the stall limit, closes
// the connection (a removal for the host) with a line in the event log.
TEST_F(ZRoNetQueueTest, PeerThatReadsNothingIsClosedAfterTheStallLimitWithALogLine)
{
    ::setenv(ZRoNet::kStallLimitVariable, "300", 1);
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(host.WaitArrivals(1));
    std::thread writer([&] {
        const Bytes piece(64 * 1024, 0x33);
        while (ZZRPTest::WriteAll(client->fd, piece.data(), piece.size())) {
        }
    });
    EXPECT_TRUE(host.WaitRemovals(0, 1, 20000));
    ::shutdown(client->fd, SHUT_RDWR); // ends the writer should the connection still stand
    writer.join();
    EXPECT_EQ(SEcho::shortSends.load(), 0);
    const std::string log = EventLogText(root);
    EXPECT_NE(log.find("ZRoNet["), std::string::npos) << log;
    EXPECT_NE(log.find("closed: the program read none of its replies for 300 ms"), std::string::npos) << log;
}

TEST(ZRoNetSetting, StallLimitFromTheEnvironmentValue)
{
    struct Case {
        const char* value;
        uint32_t ms;
    } cases[] = {{nullptr, ZRoNet::kStallLimitMs}, {"", ZRoNet::kStallLimitMs}, {"250", 250},
                 {"0", ZRoNet::kStallLimitMs},     {"86400001", ZRoNet::kStallLimitMs}, {"1x", ZRoNet::kStallLimitMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ZRoNet::StallLimitFromSetting(c.value), c.ms);
    }
}

// Sends never block and never cut: what the socket does not take waits in the connection's
// queue. A peer that reads nothing while more than the queue's limit is sent to it loses its
// connection (Send fails, the host hears of a removal, the event log says why); what it did get is
// an unbroken start of what was taken.
TEST_F(ZRoNetQueueTest, PeerThatStopsReadingCannotGrowMemoryOrBlockSend)
{
    startInArrival = true;
    host.SetOnAccept([this](RecordingHost::Port& p) {
        EXPECT_EQ(table.StartReceive(p.port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    });
    Init();
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(host.WaitArrivals(1));
    const ZRP_PORT p = host.PortAt(0).port;
    Bytes chunk(64 * 1024);
    constexpr size_t kOffered = 256 * 1024 * 1024;
    size_t taken = 0;
    int32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t offered = 0; offered < kOffered; offered += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = uint8_t((offered + i) % 253);
        n = table.Send(p, chunk.data(), uint32_t(chunk.size()));
        if (n <= 0)
            break;
        EXPECT_EQ(n, int32_t(chunk.size()));
        taken += size_t(n);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(n, -1);
    EXPECT_LT(taken, size_t(32) * 1024 * 1024);
    EXPECT_EQ(table.Send(p, chunk.data(), 16), -1);
    EXPECT_TRUE(host.WaitRemovals(0, 1));
    const Bytes drained = client->Read(taken, 20000);
    EXPECT_LE(drained.size(), taken);
    for (size_t i = 0; i < drained.size(); ++i)
        if (drained[i] != uint8_t(i % 253))
            FAIL() << "byte " << i << " differs";
    EXPECT_NE(EventLogText(root).find("bytes of replies waiting for the program"), std::string::npos);
}

// Every place taken by peers heard from just now: a newcomer is closed at accept and the event
// log says so; a place freed is a place for the next peer.
TEST_F(ZRoNetQueueTest, ConnectionsBeyondTheLimitAreClosedWithALogLine)
{
    ::setenv(ZRoNet::kIdleYieldVariable, "86400000", 1);
    Init();
    ::unsetenv(ZRoNet::kIdleYieldVariable);
    std::vector<std::unique_ptr<TcpClient>> clients;
    // One at a time: a backlog of 5 overrun makes the kernel drop SYNs, retried only after 1 s.
    for (size_t i = 0; i < ZRoNet::kMaxConnections; ++i) {
        clients.push_back(Connect(port));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(host.WaitArrivals(i + 1));
    }
    auto extra = Connect(port);
    ASSERT_TRUE(extra);
    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(extra->fd));
    EXPECT_EQ(host.ArrivalCount(), ZRoNet::kMaxConnections);
    EXPECT_EQ(host.TotalRemovals(), 0u);
    EXPECT_TRUE(ZZRPTest::WaitFor([&] { return EventLogText(root).find("refused: all 64 places") != std::string::npos; }))
        << EventLogText(root);
    // A place freed is a place for the next peer.
    EXPECT_EQ(table.ClosePort(host.PortAt(0).port), kZRPResultSuccess);
    auto next = Connect(port);
    ASSERT_TRUE(next);
    EXPECT_TRUE(host.WaitArrivals(ZRoNet::kMaxConnections + 1));
}

// Every place taken, a newcomer takes the place of the peer silent longest: that one is closed (a
// removal for its host, a line in the event log) and the newcomer arrives; a peer heard from more
// lately keeps its place.
TEST_F(ZRoNetQueueTest, TheConnectionSilentLongestYieldsItsPlaceToANewcomer)
{
    // Any peer not heard from within the last millisecond counts as silent.
    ::setenv(ZRoNet::kIdleYieldVariable, "1", 1);
    Init();
    ::unsetenv(ZRoNet::kIdleYieldVariable);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (size_t i = 0; i < ZRoNet::kMaxConnections; ++i) {
        clients.push_back(Connect(port));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(host.WaitArrivals(i + 1));
    }
    // The first peer speaks (and is echoed): the second is now the one silent longest.
    const uint8_t hello = 7;
    ASSERT_TRUE(ZZRPTest::WriteAll(clients[0]->fd, &hello, 1));
    ASSERT_EQ(clients[0]->Read(1, 5000).size(), 1u);

    auto newcomer = Connect(port);
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(host.WaitArrivals(ZRoNet::kMaxConnections + 1));
    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(clients[1]->fd, 5000));
    EXPECT_TRUE(host.WaitRemovals(1, 1));
    EXPECT_EQ(host.TotalRemovals(), 1u);
    // The first peer and the newcomer are served.
    ASSERT_TRUE(ZZRPTest::WriteAll(clients[0]->fd, &hello, 1));
    EXPECT_EQ(clients[0]->Read(1, 5000).size(), 1u);
    ASSERT_TRUE(ZZRPTest::WriteAll(newcomer->fd, &hello, 1));
    EXPECT_EQ(newcomer->Read(1, 5000).size(), 1u);
    EXPECT_NE(EventLogText(root).find("while a new program needed its place"), std::string::npos)
        << EventLogText(root);
}

// A host that takes long over a removal (stopping a link's engine) holds up neither the arrival
// of the next peer nor the removal of another.
TEST_F(ZRoNetTest, ASlowRemovalHoldsUpNoArrivalAndNoOtherRemoval)
{
    // Removals can still come in after the test body (a connection that Connect retried, the
    // plug-in's end in TearDown): the callback's state lives as long as the callback.
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> removalsSeen{0};
    };
    const auto gate = std::make_shared<Gate>();
    host.SetOnRemoval([this, gate](RecordingHost::Port& p) {
        if (gate->removalsSeen.fetch_add(1) == 0) {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->cv.wait_for(hold, std::chrono::seconds(20), [&] { return gate->open; });
        }
        table.ClosePort(p.port);
    });
    const auto openGate = [&gate] {
        {
            std::lock_guard<std::mutex> hold(gate->lock);
            gate->open = true;
        }
        gate->cv.notify_all();
    };
    Init();
    auto first = Connect(port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(host.WaitArrivals(1));
    first.reset(); // its removal now waits at the gate
    ASSERT_TRUE(ZZRPTest::WaitFor([&] { return gate->removalsSeen.load() == 1; }));

    auto second = Connect(port);
    if (!second)
        openGate();
    ASSERT_TRUE(second);
    EXPECT_TRUE(host.WaitArrivals(2, 3000)) << "the arrival waited for the first removal";
    second.reset();
    EXPECT_TRUE(host.WaitRemovals(1, 1, 3000)) << "the second removal waited for the first";
    openGate();
    EXPECT_TRUE(host.WaitRemovals(0, 1));
}

// The plug-in under the service's own link controller: a client is an application link served by
// a link server while it stays, and leaves no trace when it goes.
TEST(ZRoNetUnderTheLinkController, ClientBecomesAnApplicationLink)
{
    namespace LinkServerDouble = ZTest::LinkServerDouble;
    const uint16_t port = ZTest::ReserveTcpPort();
    ASSERT_NE(port, 0);
    ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
    ZTest::TempRoot root; // the folder's other plug-ins keep their state there
    LinkServerDouble::Reset();
    ZZRPTest::Node node;
    ZUZ::CLinkManager manager;
    ZUZ::CZRPLinkController controller;
    ASSERT_EQ(manager.Init(&node.deviceTable, 0, &node.threads, &node.event, &node.lock, &node.errors, nullptr),
              ZUZ::kLinkResultOK);
    const std::string file = ZELVOR_ZRONET_PATH;
    controller.SetPluginFolder(file.substr(0, file.rfind('/') + 1));
    ASSERT_EQ(controller.Init(&manager.GetLinkCollection(), &manager, &node.event, &node.lock, &node.errors,
                              &node.threads, nullptr),
              ZUZ::kLinkResultOK);
    ASSERT_EQ(controller.Start(), ZUZ::kLinkResultOK);
    // Whatever fails below, the controller and the manager end before the node goes.
    struct SStop {
        ZUZ::CZRPLinkController& controller;
        ZUZ::CLinkManager& manager;
        ~SStop()
        {
            controller.Term();
            manager.Stop();
            LinkServerDouble::Reset();
            ::unsetenv(ZRoNet::kPortVariable);
        }
    } stop{controller, manager};
    {
        auto client = Connect(port);
        ASSERT_TRUE(client);
        // The server is made after the context is listed: wait for it to be receiving.
        ZRS::ILinkServer* server = nullptr;
        ASSERT_TRUE(ZZRPTest::WaitFor([&] {
            server = LinkServerDouble::Latest();
            return server && server->IsStarted();
        }));
        EXPECT_EQ(controller.GetContextCount(), 1u);
        EXPECT_EQ(manager.GetApplicationCount(), 1u);
        const Bytes hello = {'Z', 'V', 0, 1, 2};
        ASSERT_TRUE(ZZRPTest::WriteAll(client->fd, hello.data(), hello.size()));
        LinkServerDouble::SState state;
        EXPECT_TRUE(ZZRPTest::WaitFor([&] { return LinkServerDouble::GetState(server, state) && state.received.size() >= hello.size(); }));
        EXPECT_EQ(state.received, hello);
        const Bytes answer = {9, 8, 7};
        ASSERT_TRUE(LinkServerDouble::SendThroughTransport(server, answer));
        EXPECT_EQ(client->Read(answer.size()), answer);
    }
    EXPECT_TRUE(ZZRPTest::WaitFor([&] { return controller.GetContextCount() == 0 && manager.GetApplicationCount() == 0; }));
    EXPECT_EQ(LinkServerDouble::LiveCount(), 0u);
}

// Programs that connect while the service starts its link manager: the plug-in's thread lists and
// starts their applications while the start runs. Each must become one application link whose
// server stays started (a second start of the same application would close it), and under
// ThreadSanitizer the start must not touch the application list behind the arrivals' backs. Many
// rounds, since the window is the start itself.
TEST(ZRoNetUnderTheLinkManager, ProgramsConnectingWhileTheManagerStartsGetTheirLinks)
{
    namespace LinkServerDouble = ZTest::LinkServerDouble;
    constexpr int kRounds = 20;
    constexpr int kClients = 4;
    ZTest::TempRoot root; // the folder's other plug-ins keep their state there
    const std::string file = ZELVOR_ZRONET_PATH;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const uint16_t port = ZTest::ReserveTcpPort();
        ASSERT_NE(port, 0);
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        LinkServerDouble::Reset();
        ZZRPTest::Node node;
        ZUZ::CLinkManager manager;
        manager.GetZRPLinkController().SetPluginFolder(file.substr(0, file.rfind('/') + 1));
        ASSERT_EQ(manager.Init(&node.deviceTable, 0, &node.threads, &node.event, &node.lock, &node.errors, nullptr),
                  ZUZ::kLinkResultOK);
        std::vector<std::unique_ptr<TcpClient>> clients(kClients);
        std::vector<std::thread> connecting;
        for (int i = 0; i < kClients; ++i) {
            connecting.emplace_back([&, i] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (std::chrono::steady_clock::now() < end) {
                    auto client = std::make_unique<TcpClient>();
                    if (client->Connect(port)) {
                        clients[i] = std::move(client);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        EXPECT_EQ(manager.Start(), ZUZ::kLinkResultOK);
        for (std::thread& t : connecting)
            t.join();
        for (const auto& client : clients)
            EXPECT_TRUE(client);
        EXPECT_TRUE(ZZRPTest::WaitFor(
            [&] { return manager.GetApplicationCount() == kClients && LinkServerDouble::LiveCount() == kClients; },
            10000));
        EXPECT_EQ(LinkServerDouble::CloseCount(), 0u) << "a link server was closed while its program stayed";
        clients.clear();
        EXPECT_TRUE(ZZRPTest::WaitFor([&] { return manager.GetApplicationCount() == 0; }, 10000));
        manager.Stop();
        EXPECT_EQ(LinkServerDouble::LiveCount(), 0u);
        if (HasFailure())
            break;
    }
    LinkServerDouble::Reset();
    ::unsetenv(ZRoNet::kPortVariable);
}

} // namespace
