/*
 * Runs the TCP and UDP socket wrappers over loopback. TcpPair binds a listener to port 0, reads
 * back the port the system chose, connects a client and accepts the server end, so each TCP test
 * starts from one live connection. ReceiveAll collects bytes over repeated Receive calls and
 * treats a zero-byte result as a time-out. The tests cover time-out settings, peer close, Close
 * from another thread, the winsock user count and UDP datagram handling. Cross-thread close tests
 * first wait, through WaitFor and ThreadSleeps, until the blocked call is under way, so Close
 * lands while it blocks rather than before it starts.
 */
#include "protocol/os/Win32Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/TcpPorts.h"
#include "support/WaitFor.h"

namespace {

using namespace ZVG;
using Clock = std::chrono::steady_clock;

// Network byte order, the form in which PeerAddress, Address and ReceiveFrom report addresses in
// the comparisons below.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Whole milliseconds on the steady clock, truncated by duration_cast; used to put bounds on how
// long a wait or a wake-up took.
long ElapsedMs(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A listener on an ephemeral loopback-reachable port and one connected pair.
struct TcpPair {
    CWin32TCPIPSocket listener;
    CWin32TCPIPSocket client;
    std::unique_ptr<ITCPIPSocket> server;
    uint16_t port = 0;

    // ASSERT macros in a void function only return from Connect, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Connect()
    {
        ASSERT_TRUE(listener.Bind(0));
        ASSERT_TRUE(listener.Listen());
        // Bind(0) lets the system pick a free port; LocalPort must report it, or the client has
        // nothing to connect to.
        port = listener.LocalPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(client.ConnectTo("127.0.0.1", port));
        // Accept hands back the server end as an owned interface pointer; null means nothing was
        // accepted.
        server = listener.Accept();
        ASSERT_NE(server, nullptr);
    }
};

// Receives until `want` bytes arrived, the peer failed or two time-outs in a row brought nothing.
std::vector<uint8_t> ReceiveAll(ITCPIPSocket& s, size_t want)
{
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    // Counts consecutive empty receives; any data resets it. With want 10, results of 4, 0 and 6
    // bytes return all 10, while 4, 0 and 0 stop early with 4.
    int idle = 0;
    while (got.size() < want && idle < 2) {
        uint32_t n = 0;
        // A failure (closed here or by the peer) ends the loop with whatever had already arrived.
        if (s.Receive(buf, sizeof buf, n) != kSocketOk)
            break;
        idle = n == 0 ? idle + 1 : 0;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(Win32TCPIPSocketTest, ConnectAcceptAndExchangeBothWays)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    // The accepted end is cast to the concrete class to reach PeerAddress and PeerPort, which the
    // test relies on the listener returning.
    auto* accepted = static_cast<CWin32TCPIPSocket*>(p.server.get());
    EXPECT_EQ(accepted->PeerAddress(), kLoopback);
    // The server's view of the peer port matches the client's local port, so both sides describe
    // the same connection.
    EXPECT_EQ(accepted->PeerPort(), p.client.LocalPort());
    EXPECT_EQ(accepted->Timeout().seconds, kSocketDefaultTimeoutSeconds);

    const char hello[] = "QVNM link";
    // sizeof includes the terminating zero, so the terminator travels and is compared as well.
    ASSERT_EQ(p.client.Send(hello, sizeof hello), kSocketOk);
    EXPECT_EQ(ReceiveAll(*p.server, sizeof hello), std::vector<uint8_t>(hello, hello + sizeof hello));
    const uint8_t reply[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(p.server->Send(reply, sizeof reply), kSocketOk);
    EXPECT_EQ(ReceiveAll(p.client, sizeof reply), std::vector<uint8_t>(reply, reply + sizeof reply));

    // A plain Connect works as well.
    CWin32TCPIPSocket second;
    // Connect takes the numeric address in network order. The listener is still listening, so
    // Accept yields a second connection.
    ASSERT_TRUE(second.Connect(kLoopback, p.port));
    EXPECT_NE(p.listener.Accept(), nullptr);
}

TEST(Win32TCPIPSocketTest, ReceiveOnAnIdleLinkTimesOutWithNothing)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    EXPECT_EQ(p.client.Timeout().seconds, 1u);
    EXPECT_EQ(p.client.Timeout().microseconds, 0u);
    // SetTimeout takes microseconds and splits them: 2500000 becomes 2 s and 500000 us.
    p.client.SetTimeout(2500000);
    EXPECT_EQ(p.client.Timeout().seconds, 2u);
    EXPECT_EQ(p.client.Timeout().microseconds, 500000u);

    // 60000 us is 60 ms. A time-out is kSocketOk with n set to 0, not a failure. The lower bound
    // leaves slack for timer granularity; the upper bound shows the 1 s default no longer applies.
    p.client.SetTimeout(60000);
    uint8_t buf[16];
    uint32_t n = 99;
    auto start = Clock::now();
    EXPECT_EQ(p.client.Receive(buf, sizeof buf, n), kSocketOk);
    long waited = ElapsedMs(start);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(waited, 55);
    EXPECT_LT(waited, 1000);
}

TEST(Win32TCPIPSocketTest, PeerCloseEndsReceiveAndSend)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    const uint8_t last[] = {7, 7, 7};
    ASSERT_EQ(p.server->Send(last, sizeof last), kSocketOk);
    p.server->Close();
    p.server.reset();

    // Data sent before the close still arrives; then the close is a failure.
    EXPECT_EQ(ReceiveAll(p.client, sizeof last).size(), sizeof last);
    uint8_t buf[16];
    uint32_t n = 0;
    // Once the buffered bytes are drained, the orderly close shows as kSocketFailed, and n is
    // cleared.
    EXPECT_EQ(p.client.Receive(buf, sizeof buf, n), kSocketFailed);
    EXPECT_EQ(n, 0u);

    // Writing into a connection the peer closed fails (without a SIGPIPE ending the process).
    int rc = kSocketOk;
    // The first sends after the peer closed may still succeed while the peer's reset is on its
    // way, so up to 50 attempts give the error time to appear.
    for (int i = 0; i < 50 && rc == kSocketOk; ++i)
        rc = p.client.Send(last, sizeof last);
    EXPECT_EQ(rc, kSocketFailed);
}

// The client's send buffer is small and the socket non-blocking, so a large Send meets partial
// writes and would-block many times; every byte must still arrive, in order.
TEST(Win32TCPIPSocketTest, LargeSendDeliversEveryByte)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    // 768 KiB whose byte value depends on both the index and its 2 KiB block, so a lost,
    // duplicated or reordered chunk changes the comparison.
    std::vector<uint8_t> data(768 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 131) ^ (i >> 11));

    // The server reads concurrently; without a reader the buffers fill and Send could not finish.
    auto reader = std::async(std::launch::async, [&] { return ReceiveAll(*p.server, data.size()); });
    EXPECT_EQ(p.client.Send(data.data(), uint32_t(data.size())), kSocketOk);
    std::vector<uint8_t> got = reader.get();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(Win32TCPIPSocketTest, CloseFromAnotherThreadWakesReceiveAndAccept)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    // A 20 s time-out keeps Receive blocked, so finishing well under 2000 ms shows that Close woke
    // it.
    p.server->SetTimeout(20 * kMicrosecondsPerSecond);
    // Thread ids stay 0 until each worker records its own, which the wait below checks first.
    std::atomic<pid_t> receiver{0}, acceptor{0};
    auto receiving = std::async(std::launch::async, [&] {
        receiver = ::gettid();
        uint8_t buf[16];
        uint32_t n = 0;
        return p.server->Receive(buf, sizeof buf, n);
    });
    auto accepting = std::async(std::launch::async, [&] {
        acceptor = ::gettid();
        return p.listener.Accept();
    });
    // The limit of 10000 is passed to WaitFor; if it runs out, the test stops here.
    ASSERT_TRUE(ZTest::WaitFor([&] {
        return receiver.load() != 0 && acceptor.load() != 0 && ZTest::ThreadSleeps(receiver.load()) &&
               ZTest::ThreadSleeps(acceptor.load());
    }, 10000));
    auto start = Clock::now();
    p.server->Close();
    p.listener.Close();
    EXPECT_EQ(receiving.get(), kSocketFailed);
    EXPECT_EQ(accepting.get(), nullptr);
    EXPECT_LT(ElapsedMs(start), 2000);
}

// The link's receive loop waits with no time-out: the wait outlasts the socket's time-out, ends
// with the bytes once they come, and ends with a failure when the socket is closed here or by the
// peer.
TEST(Win32TCPIPSocketTest, ReceiveWhenReadyWaitsWithoutTimeOutUntilDataOrClose)
{
    enum class EEnd { Data, CloseHere, PeerClose };
    for (EEnd end : {EEnd::Data, EEnd::CloseHere, EEnd::PeerClose}) {
        SCOPED_TRACE(int(end));
        TcpPair p;
        ASSERT_NO_FATAL_FAILURE(p.Connect());
        p.server->SetTimeout(10000);
        uint8_t buf[16] = {};
        uint32_t n = 99;
        // The wait runs on a worker, so this thread can end it in one of three ways.
        auto waiting = std::async(std::launch::async, [&] { return p.server->ReceiveWhenReady(buf, sizeof buf, n); });
        // Ten of the socket's time-outs pass without the wait ending.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        const uint8_t data[] = {1, 2, 3};
        if (end == EEnd::Data)
            ASSERT_EQ(p.client.Send(data, sizeof data), kSocketOk);
        else if (end == EEnd::CloseHere)
            p.server->Close();
        else
            p.client.Close();
        if (end == EEnd::Data) {
            EXPECT_EQ(waiting.get(), kSocketOk);
            ASSERT_EQ(n, sizeof data);
            EXPECT_EQ(std::memcmp(buf, data, sizeof data), 0);
        } else {
            // Both a local and a peer close report kSocketFailed, and n is reset from 99 to 0.
            EXPECT_EQ(waiting.get(), kSocketFailed);
            EXPECT_EQ(n, 0u);
        }
    }
}

TEST(Win32TCPIPSocketTest, FailuresAreReportedNotRaised)
{
    // A port nobody listens on, which no other test program takes meanwhile.
    const uint16_t freePort = ZTest::ReserveTcpPort();
    ASSERT_NE(freePort, 0);
    CWin32TCPIPSocket refused;
    EXPECT_FALSE(refused.ConnectTo("127.0.0.1", freePort));
    CWin32TCPIPSocket badText;
    // An octet above 255 cannot be parsed, so the call fails before any connection attempt; a null
    // address fails too.
    EXPECT_FALSE(badText.ConnectTo("127.0.0.300", freePort));
    EXPECT_FALSE(badText.ConnectTo(nullptr, freePort));

    CWin32TCPIPSocket closed;
    // Close on a socket that was never connected is accepted. Afterwards every operation fails,
    // and Receive still clears n.
    closed.Close();
    closed.Close(); // twice is fine
    uint8_t buf[4] = {};
    uint32_t n = 5;
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_FALSE(closed.Bind(0));
    EXPECT_FALSE(closed.Listen());
    EXPECT_EQ(closed.Accept(), nullptr);
    EXPECT_FALSE(closed.Connect(kLoopback, freePort));
    EXPECT_FALSE(closed.ConnectTo("127.0.0.1", freePort));
    EXPECT_EQ(closed.Send(buf, sizeof buf), kSocketFailed);
    EXPECT_EQ(closed.Receive(buf, sizeof buf, n), kSocketFailed);
    EXPECT_EQ(n, 0u);
}

TEST(Win32SocketsTest, EverySocketCountsAsOneUser)
{
    // The count is measured relative to its starting value. Each socket of either kind adds one on
    // construction and removes it on destruction, as the inner scope shows.
    int32_t before = CWin32Winsocks::UserCount();
    {
        CWin32TCPIPSocket tcp;
        CWin32UDPSocket udp;
        EXPECT_EQ(CWin32Winsocks::UserCount(), before + 2);
    }
    EXPECT_EQ(CWin32Winsocks::UserCount(), before);
}

// Out values are preset to marker values, so a test can tell whether ReceiveFrom wrote them.
struct Datagram {
    uint32_t length = 0xEEEE;
    uint32_t address = 0xEEEE;
    uint16_t port = 0xEE;
};

TEST(Win32UDPSocketTest, LoopbackDatagramsReachTheBoundPort)
{
    CWin32UDPSocket receiver;
    ASSERT_TRUE(receiver.OpenLoopback());
    ASSERT_TRUE(receiver.Bind(0));
    uint16_t port = receiver.LocalPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(receiver.Address(), kLoopback);

    // Non-blocking with nothing waiting: success, outputs untouched.
    uint8_t buf[256];
    Datagram d;
    // On a non-blocking socket, kSocketOk with nothing queued leaves every output untouched.
    // Success alone therefore does not mean a datagram arrived.
    EXPECT_EQ(receiver.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketOk);
    EXPECT_EQ(d.length, 0xEEEEu);
    EXPECT_EQ(d.address, 0xEEEEu);
    EXPECT_EQ(d.port, 0xEE);

    // The same port read through a blocking socket, so that the test waits for the datagrams.
    receiver.Close();
    CWin32UDPSocket blocking;
    ASSERT_TRUE(blocking.Open("127.0.0.1", false));
    ASSERT_TRUE(blocking.Bind(port));
    CWin32UDPSocket sender;
    ASSERT_TRUE(sender.OpenLoopback());
    const uint8_t query[7] = {'Q', 'V', 'N', 'M', 'I', 'P', 0};
    ASSERT_EQ(sender.SendTo(query, sizeof query, port), kSocketOk);
    // The empty datagram arrives as a separate receive of length 0.
    ASSERT_EQ(sender.SendTo(nullptr, 0, port), kSocketOk); // an empty datagram is a datagram

    ASSERT_EQ(blocking.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketOk);
    EXPECT_EQ(d.length, sizeof query);
    EXPECT_EQ(std::memcmp(buf, query, sizeof query), 0);
    EXPECT_EQ(d.address, kLoopback);
    // The reported address and port identify the sender's socket.
    EXPECT_EQ(d.port, sender.LocalPort());
    ASSERT_EQ(blocking.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketOk);
    EXPECT_EQ(d.length, 0u);
}

TEST(Win32UDPSocketTest, TruncatedDatagramIsAFailureAndDropped)
{
    CWin32UDPSocket receiver;
    ASSERT_TRUE(receiver.Open("127.0.0.1", false));
    ASSERT_TRUE(receiver.Bind(0));
    CWin32UDPSocket sender;
    ASSERT_TRUE(sender.OpenLoopback());
    const uint8_t big[300] = {1};
    const uint8_t small[7] = {'Q', 'V', 'N', 'M', 'I', 'P', 0};
    ASSERT_EQ(sender.SendTo(big, sizeof big, receiver.LocalPort()), kSocketOk);
    ASSERT_EQ(sender.SendTo(small, sizeof small, receiver.LocalPort()), kSocketOk);

    uint8_t buf[256];
    Datagram d;
    // The 300-byte datagram does not fit the 256-byte buffer. ReceiveFrom fails, leaves length at
    // its marker and drops the datagram, so the next call gets the 7-byte one.
    EXPECT_EQ(receiver.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketFailed);
    EXPECT_EQ(d.length, 0xEEEEu);
    ASSERT_EQ(receiver.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketOk);
    EXPECT_EQ(d.length, sizeof small);
}

TEST(Win32UDPSocketTest, WithoutASocketOrAfterCloseNothingHappens)
{
    CWin32UDPSocket udp;
    uint8_t buf[8] = {};
    Datagram d;
    // Without an open socket the result is kSocketNoSocket, not kSocketFailed. An unparsable
    // address leaves the socket closed, but the time-out can still be set: 1500000 us becomes 1 s
    // and 500000 us.
    EXPECT_EQ(udp.SendTo(buf, sizeof buf, 40988), kSocketNoSocket);
    EXPECT_EQ(udp.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port), kSocketNoSocket);
    EXPECT_FALSE(udp.Bind(0));
    EXPECT_FALSE(udp.Open("not an address", true));
    EXPECT_FALSE(udp.IsOpen());
    EXPECT_EQ(udp.Timeout().seconds, 1u);
    udp.SetTimeout(1500000);
    EXPECT_EQ(udp.Timeout().seconds, 1u);
    EXPECT_EQ(udp.Timeout().microseconds, 500000u);

    // A null address means any local address, reported as 0.
    ASSERT_TRUE(udp.Open(nullptr, false)); // any local address
    EXPECT_EQ(udp.Address(), 0u);
    ASSERT_TRUE(udp.Bind(0));
    EXPECT_NE(udp.LocalPort(), 0);
    udp.Close();
    // After Close a UDP socket is back to kSocketNoSocket, unlike a closed TCP socket, which
    // reports kSocketFailed.
    EXPECT_EQ(udp.SendTo(buf, sizeof buf, 40988), kSocketNoSocket);

    // The same object can be opened again after Close, this time for broadcast.
    ASSERT_TRUE(udp.OpenBroadcast());
    EXPECT_EQ(udp.Address(), kBroadcastAddress);
}

TEST(Win32UDPSocketTest, CloseFromAnotherThreadWakesABlockedReceive)
{
    CWin32UDPSocket responder;
    // No sender exists, so the blocking ReceiveFrom can only end through Close.
    ASSERT_TRUE(responder.Open(nullptr, false));
    ASSERT_TRUE(responder.Bind(0));
    std::atomic<pid_t> receiver{0};
    auto receiving = std::async(std::launch::async, [&] {
        receiver = ::gettid();
        uint8_t buf[256];
        Datagram d;
        return responder.ReceiveFrom(buf, sizeof buf, d.length, d.address, d.port);
    });
    ASSERT_TRUE(ZTest::WaitFor([&] { return receiver.load() != 0 && ZTest::ThreadSleeps(receiver.load()); }, 10000));
    auto start = Clock::now();
    responder.Close();
    EXPECT_EQ(receiving.get(), kSocketFailed);
    EXPECT_LT(ElapsedMs(start), 2000);
}

} // namespace
