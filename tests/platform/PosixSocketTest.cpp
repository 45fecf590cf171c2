/*
 * Tests the POSIX socket wrapper over loopback. A send to a peer that never reads must time out
 * after its stall time, and closing the socket from another thread must end a blocked send with a
 * failure and let the socket be created again. ParseIPv4 must accept only full dotted quads.
 * StalledPair builds the connected pair that the first two tests share.
 */
#include "platform/sockets/PosixSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/WaitFor.h"

namespace {

using namespace ZPlatform;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A connected pair whose receiving side never reads.
struct StalledPair {
    CPosixSocket listener, client, server;
    void Connect()
    {
        ASSERT_TRUE(listener.Create(ESocketType::Stream));
        ASSERT_TRUE(listener.Bind(kLoopback, 0));
        ASSERT_TRUE(listener.Listen());
        ASSERT_TRUE(client.Create(ESocketType::Stream));
        // A small send buffer fills quickly, so SendAll blocks early.
        ASSERT_TRUE(client.SetSendBufferSize(1500));
        ASSERT_TRUE(client.Connect(kLoopback, listener.LocalPort()));
        uint32_t addr = 0;
        uint16_t port = 0;
        // The accepted server side is never read, so the data backs up in the buffers.
        ASSERT_TRUE(listener.Accept(server, addr, port));
    }
};

TEST(PosixSocketTest, SendToAPeerThatNeverReadsGivesUpAfterTheStallTime)
{
    StalledPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    std::vector<uint8_t> data(16 * 1024 * 1024, 0x5A);
    auto start = std::chrono::steady_clock::now();
    // 16 MiB cannot fit in the buffers; a stall of 50 gives timed out, and the 45 to 2000 ms range
    // allows for scheduling slack.
    EXPECT_EQ(p.client.SendAll(data.data(), data.size(), 50), kSocketIoTimedOut);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 2000);
}

TEST(PosixSocketTest, CloseWakesAStalledSend)
{
    StalledPair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    std::vector<uint8_t> data(16 * 1024 * 1024, 0x5A);
    std::atomic<pid_t> sender{0};
    auto sending = std::async(std::launch::async, [&] {
        sender = ::gettid();
        return p.client.SendAll(data.data(), data.size(), 20000);
    });
    // Close is called only once the sending thread sleeps, so it meets a send that is already
    // blocked.
    ASSERT_TRUE(ZTest::WaitFor([&] { return sender.load() != 0 && ZTest::ThreadSleeps(sender.load()); }, 10000));
    p.client.Close();
    EXPECT_EQ(sending.get(), kSocketIoFailed);
    // The descriptor is released once the sender has left; a new socket can be made in its place.
    EXPECT_TRUE(p.client.Create(ESocketType::Stream));
}

TEST(PosixSocketTest, ParseIPv4)
{
    const struct {
        const char* text;
        bool ok;
        uint32_t hostOrder;
    } cases[] = {{"127.0.0.1", true, 0x7F000001}, {"255.255.255.255", true, 0xFFFFFFFF}, {"0.0.0.0", true, 0},
                 {"127.0.0.256", false, 0},     {"127.1", false, 0},                   {"", false, 0},
                 {nullptr, false, 0},           {" 127.0.0.1", false, 0}};
    for (const auto& c : cases) {
        // The result comes back in network order, hence ntohl; it is checked only when parsing
        // succeeds.
        uint32_t a = 0xDEAD;
        EXPECT_EQ(CPosixSocket::ParseIPv4(c.text, a), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(ntohl(a), c.hostOrder);
        }
    }
}

} // namespace
