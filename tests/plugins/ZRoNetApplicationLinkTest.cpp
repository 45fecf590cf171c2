// A program driving the real ZVVNM over a TCP connection that its ZRoNet.zrp takes as an
// application link: the open exchange and its limits, keep-alive supervision and its time-out, a
// call of the 0x0500 group and its reply, bad calls with their result codes, the close, and the
// loss of the connection giving back everything the service held for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "AppLinkClient.h"
#include "linkserver/calls/LinkResultCodes.h"
#include "plugins/tcpip/ZRoNet.h"
#include "service/ProgramRunner.h"
#include "support/TempRoot.h"

namespace {

using namespace ZServiceTest;
using ZLinkTest::Bytes;
using ZLinkTest::Message;
using ZLinkTest::SFrame;
using ZTestPlugins::AppLinkClient;
using Framing = ZRS::CStreamFraming;

// Threads and sockets of a running process: what an application link adds in the service.
struct SResources {
    int threads = 0;
    int sockets = 0;
    bool operator==(const SResources&) const = default;
};

int CountEntries(const std::string& folder, bool socketsOnly)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st{};
        if (!socketsOnly || (::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)))
            ++n;
    }
    ::closedir(dir);
    return n;
}

SResources ResourcesOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return {CountEntries(proc + "/task", false), CountEntries(proc + "/fd", true)};
}

std::string Describe(const SResources& now, const SResources& idle)
{
    return std::to_string(now.threads) + " threads and " + std::to_string(now.sockets) + " sockets, idle " +
           std::to_string(idle.threads) + " and " + std::to_string(idle.sockets);
}

// Resident memory of a process in KiB (0 when unknown).
long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Whether a socket listens on the TCP port (IPv4).
bool IsListening(uint16_t port)
{
    constexpr unsigned kListenState = 0x0A;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x", &local, &localPort, &remote, &remotePort, &state) == 5 &&
            localPort == port && state == kListenState)
            return true;
    }
    return false;
}

// Bytes that the service's end of a loopback connection has received and not yet read: the
// receive queue of the socket whose local port is the service's and whose peer is the client's
// socket (-1 when there is none).
long ServerUnread(int clientFd, uint16_t servicePort)
{
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
        return -1;
    const unsigned clientPort = ntohs(own.sin_port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local, &localPort, &remote, &remotePort, &state,
                        &tx, &rx) == 7 &&
            localPort == servicePort && remotePort == clientPort)
            return long(rx);
    }
    return -1;
}

class ZRoNetApplicationLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreePort();
        port = FreeTcpPort();
        ASSERT_NE(port, 0);
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        ASSERT_TRUE(runner.Start({"-console"}));
        ASSERT_TRUE(runner.WaitForOutput("TCPIP Port: "));
        // The menu comes once the service has started everything; the idle state is taken after.
        ASSERT_TRUE(runner.WaitForOutput("Available commands:"));
        // The plug-in listens once the service has loaded it. Seen without connecting: a probe's
        // link would still be going away, at load, when the idle state is taken below.
        ASSERT_TRUE(WaitFor([&] { return IsListening(port); }));
        ASSERT_TRUE(WaitFor([&] {
            const SResources a = ResourcesOf(runner.Pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            idle = ResourcesOf(runner.Pid());
            return a == idle;
        }));
    }
    void TearDown() override
    {
        runner.Write("x\n");
        // A clean exit of the sanitizer build also says nothing held for a link leaked.
        EXPECT_EQ(runner.Wait(), 0) << runner.Output();
        ::unsetenv(ZRoNet::kPortVariable);
    }

    ZTest::TempRoot root;
    ProgramRunner runner;
    uint16_t port = 0;
    SResources idle;
};

TEST_F(ZRoNetApplicationLinkTest, OpenKeepAliveCallsCloseAndLinkLoss)
{
    AppLinkClient app;
    ASSERT_TRUE(app.Connect(port));

    // Sizes out of range are refused with the first failing test's status, the link stays closed
    // (a call before the accepted open is answered with a close frame).
    EXPECT_EQ(app.Open(1534, 600, 0), Framing::kOpenTooLarge);
    EXPECT_EQ(app.Open(1533, 399, 0), Framing::kOpenTooSmall);
    ASSERT_TRUE(app.Send(ZLinkTest::DataFrame(Message(0, 0x8500, {5, 0, 0, 0}))));
    std::optional<SFrame> closed = app.Next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, Framing::kTypeClose);

    // Accepted, with keep-alive supervision: requests come and answering keeps the link up.
    ASSERT_EQ(app.Open(1533, 600, Framing::kOpenFlagKeepAlive), 0);
    for (int i = 0; i < 2; ++i) {
        const std::optional<SFrame> request = app.Next(3000);
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, (SFrame{Framing::kTypeKeepAliveRequest, {}}));
        ASSERT_TRUE(app.SendFrame(Framing::kTypeKeepAliveAnswer, {}));
    }

    // A call of the 0x0500 group (cancel of an asynchronous call nobody registered) and its reply.
    EXPECT_EQ(app.Call(Message(0, 0x8500, {5, 0, 0, 0})), Message(0, 0x8500, {}, ZRS::kZRResultOK));

    // Bad calls get their result codes, each echoing the caller's handle and id.
    const struct {
        uint32_t handle;
        uint16_t id;
        Bytes payload;
        uint16_t result;
    } bad[] = {
        {7, 0xBF00, {}, ZRS::kZRResultNoSuchGroup},       // no group 0x3F00
        {0, 0x8501, {}, ZRS::kZRResultNoSuchFunction},    // no such function in 0x0500
        {0, 0x8500, {1, 2, 3}, ZRS::kZRResultBadLength},  // one byte short
        {0, 0x8200, {1, 2, 3}, ZRS::kZRResultBadLength},  // one byte long
        {0, 0x8241, {}, ZRS::kZRResultNoOwner},           // the TCP port has no link owner
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(app.Call(Message(c.handle, c.id, c.payload)), Message(c.handle, c.id, {}, c.result));
    }
    // A call without the reply bit is not answered; the next call's reply is the next frame.
    ASSERT_TRUE(app.Send(ZLinkTest::DataFrame(Message(0, 0x0500, {5, 0, 0, 0}))));
    EXPECT_EQ(app.Call(Message(1, 0x8500, {5, 0, 0, 0})), Message(1, 0x8500, {}, ZRS::kZRResultOK));

    // The close: no answer, and data read after it finds the link closed. Bytes that come in one
    // read behind a close are dropped with the link, so the data goes once the service has read
    // the close.
    ASSERT_TRUE(app.SendFrame(Framing::kTypeCloseFromApp, {}));
    ASSERT_TRUE(WaitFor([&] { return ServerUnread(app.Fd(), port) == 0; }));
    ASSERT_TRUE(app.Send(ZLinkTest::DataFrame(Message(0, 0x8500, {5, 0, 0, 0}))));
    closed = app.NextOtherThanKeepAlive(false);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, Framing::kTypeClose);

    // The link works again after a new open on the same connection.
    ASSERT_EQ(app.Open(600, 400, 0), 0);
    EXPECT_EQ(app.Call(Message(2, 0x8500, {5, 0, 0, 0})), Message(2, 0x8500, {}, ZRS::kZRResultOK));

    // While connected the service holds more than when idle; the program going gives it all back.
    EXPECT_NE(ResourcesOf(runner.Pid()), idle);
    app.Close();
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; })) << Describe(ResourcesOf(runner.Pid()), idle);
}

TEST_F(ZRoNetApplicationLinkTest, UnansweredKeepAliveClosesTheLink)
{
    AppLinkClient app;
    ASSERT_TRUE(app.Connect(port));
    ASSERT_EQ(app.Open(1533, 1528, Framing::kOpenFlagKeepAlive), 0);
    const std::optional<SFrame> request = app.Next(3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, Framing::kTypeKeepAliveRequest);
    // No answer: the server closes the link without a close frame after its time-out, so a call
    // made after that finds the link closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(Framing::kKeepAliveTimeoutMs + 600));
    ASSERT_TRUE(app.Send(ZLinkTest::DataFrame(Message(0, 0x8500, {5, 0, 0, 0}))));
    const std::optional<SFrame> closed = app.NextOtherThanKeepAlive(false);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, Framing::kTypeClose);
    app.Close();
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; })) << Describe(ResourcesOf(runner.Pid()), idle);
}

// A program sends 200,000 calls through a 4 KB receive buffer before it reads a reply: their
// replies are more than every socket buffer on the way holds. The service stops reading its calls
// while it owes it too much, serves another program meanwhile, and once the program reads, every
// reply comes, whole and in order.
TEST_F(ZRoNetApplicationLinkTest, ProgramThatReadsLateGetsEveryReply)
{
    constexpr uint32_t kCalls = 200000;
    constexpr uint16_t kGetVersions = 0x8600;
    AppLinkClient app;
    ASSERT_TRUE(app.Connect(port, 4096));
    ASSERT_EQ(app.Open(1533, 1528, 0), 0);
    const long rssBefore = RssKiB(runner.Pid());

    Bytes calls;
    for (uint32_t i = 1; i <= kCalls; ++i) {
        const Bytes frame = ZLinkTest::DataFrame(Message(i, kGetVersions));
        calls.insert(calls.end(), frame.begin(), frame.end());
    }
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < calls.size(); at += kPiece) {
            const size_t n = std::min(kPiece, calls.size() - at);
            if (!ZZRPTest::WriteAll(app.Fd(), calls.data() + at, n))
                return;
            written.store(at + n);
        }
    });
    long rssMost = rssBefore;
    // Reading starts once every call is written or the writer is held back.
    size_t last = SIZE_MAX;
    WaitFor([&] {
        rssMost = std::max(rssMost, RssKiB(runner.Pid()));
        const size_t now = written.load();
        if (now == calls.size() || now == last)
            return true;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    });
    const bool heldBack = written.load() < calls.size();

    // Another program is served meanwhile.
    AppLinkClient other;
    ASSERT_TRUE(other.Connect(port));
    ASSERT_EQ(other.Open(1533, 1528, 0), 0);
    EXPECT_EQ(other.Call(Message(9, 0x8500, {5, 0, 0, 0})), Message(9, 0x8500, {}, ZRS::kZRResultOK));

    uint32_t replies = 0;
    while (replies < kCalls) {
        const std::optional<SFrame> f = app.Next(10000);
        if (!f)
            break;
        if (replies % 1000 == 0)
            rssMost = std::max(rssMost, RssKiB(runner.Pid()));
        // The call's own header and the versions behind it (their text changes once the
        // program's engine knows the node's version).
        const Bytes header = Message(replies + 1, kGetVersions, {}, ZRS::kZRResultOK);
        if (f->type != Framing::kTypeData || f->payload.size() <= header.size() + 4 ||
            !std::equal(header.begin(), header.end(), f->payload.begin()) || f->payload.back() != 0) {
            ADD_FAILURE() << "reply " << replies + 1 << " is not the answer to call " << replies + 1;
            break;
        }
        ++replies;
    }
    writer.join();
    EXPECT_EQ(written.load(), calls.size());
    EXPECT_EQ(replies, kCalls);
    EXPECT_FALSE(app.Next(200)) << "nothing beyond the replies";
    std::printf("flood: %u replies of %u calls; service RSS %ld KiB before, at most %ld KiB during the flood "
                "(writer held back: %s)\n",
                replies, kCalls, rssBefore, rssMost, heldBack ? "yes" : "no");
    RecordProperty("replies", int(replies));
    RecordProperty("rss_before_kib", int(rssBefore));
    RecordProperty("rss_most_kib", int(rssMost));
}

} // namespace
