// A program driving the real ZVVNM over a TCP connection that its ZRoNet.zrp takes as an
// application link: the open exchange and its limits, keep-alive supervision and its time-out, a
// call of the 0x0500 group and its reply, bad calls with their result codes, the close, and the
// loss of the connection giving back everything the service held for it; hostile programs beside
// an innocent one (idle and churned connections, unopened links, a flood of local devices) and a
// stop while many links end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppLinkClient.h"
#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"
#include "plugins/tcpip/ZRoNet.h"
#include "service/ProgramRunner.h"
#include "zuz/linkmanager/ZRPLinkController.h"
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

std::string HexOf(const Bytes& bytes)
{
    std::string text;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        text += two;
    }
    return text;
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

// A well-behaved program beside hostile ones: one call every 0.5 s, each answered before the next.
class InnocentProgram {
public:
    ~InnocentProgram() { Stop(); }
    bool Start(uint16_t port)
    {
        if (!m_app.Connect(port) || m_app.Open(1533, 1528, 0) != 0)
            return false;
        m_thread = std::thread([this] {
            for (uint32_t handle = 1;; ++handle) {
                if (m_app.Call(Message(handle, 0x8500, {5, 0, 0, 0})) != Message(handle, 0x8500, {}, ZRS::kZRResultOK)) {
                    m_failedCall = handle;
                    return;
                }
                ++m_served;
                std::unique_lock<std::mutex> hold(m_lock);
                if (m_wake.wait_for(hold, std::chrono::milliseconds(500), [this] { return m_stop; }))
                    return;
            }
        });
        return true;
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        m_app.Close();
    }
    uint32_t Served() const { return m_served.load(); }
    // The first call that was not answered, 0 while every one was.
    uint32_t FailedCall() const { return m_failedCall.load(); }

private:
    AppLinkClient m_app;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false; // under m_lock
    std::atomic<uint32_t> m_served{0};
    std::atomic<uint32_t> m_failedCall{0};
};

class ZRoNetApplicationLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreePort();
        port = FreeTcpPort();
        ASSERT_NE(port, 0);
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        ASSERT_TRUE(runner.Start({"-console"}));
        ASSERT_TRUE(runner.WaitForOutput("TCPIP Port: ")) << runner.Output();
        // The menu comes once the service has started everything; the idle state is taken after.
        ASSERT_TRUE(runner.WaitForOutput("Available commands:")) << runner.Output();
        // The plug-in listens once the service has loaded it. Seen without connecting: a probe's
        // link would still be going away, at load, when the idle state is taken below.
        ASSERT_TRUE(WaitFor([&] { return IsListening(port); }));
        ASSERT_TRUE(WaitSettled(idle));
    }
    // What the service holds once it has held the same for half a second: a link's engine
    // connects to the node by itself after the open was answered.
    bool WaitSettled(SResources& settled)
    {
        return WaitFor([&] {
            const SResources a = ResourcesOf(runner.Pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            settled = ResourcesOf(runner.Pid());
            return a == settled;
        });
    }
    void TearDown() override
    {
        if (!stopped) {
            runner.Write("x\n");
            // A clean exit of the sanitizer build also says nothing held for a link leaked.
            EXPECT_EQ(runner.Wait(), 0) << runner.Output();
        }
        ::unsetenv(ZRoNet::kPortVariable);
    }
    std::string EventLogText() const
    {
        std::ifstream in(root.path() / "log" / "events.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ZTest::TempRoot root;
    ProgramRunner runner;
    uint16_t port = 0;
    SResources idle;
    bool stopped = false; // the test stopped the service itself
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

// 70 connections that never open their link, then 1,000 programs that come, open and go at once,
// beside a program that calls every 0.5 s: the innocent program is answered throughout, a fresh
// program gets a place while idle connections hold every one (the one silent longest yields), and
// once all are gone the service holds what it held before.
TEST_F(ZRoNetApplicationLinkTest, HostileConnectionsLeaveAnInnocentProgramServedAndRoomForANewOne)
{
    constexpr int kIdle = 70;
    constexpr int kChurn = 1000;
    InnocentProgram innocent;
    ASSERT_TRUE(innocent.Start(port));
    auto holdIdle = [&](std::vector<std::unique_ptr<ZZRPTest::TcpClient>>& held) {
        for (int i = 0; i < kIdle; ++i) {
            held.push_back(std::make_unique<ZZRPTest::TcpClient>());
            ASSERT_TRUE(held.back()->Connect(port));
        }
    };
    std::vector<std::unique_ptr<ZZRPTest::TcpClient>> held;
    holdIdle(held);

    // Each link's engine pauses 500 ms as it ends: programs that come and go at a steady pace
    // show that arrivals wait for no ending link.
    constexpr double kMostMsEach = 450;
    int opened = 0;
    const auto churnStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kChurn; ++i) {
        AppLinkClient c;
        ASSERT_TRUE(c.Connect(port));
        // -1: closed at accept (every place held by programs heard from lately).
        const int status = c.Open(1533, 1528, 0);
        ASSERT_TRUE(status == 0 || status == -1) << status;
        opened += status == 0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - churnStart).count();
        ASSERT_FALSE(i >= 20 && ms > kMostMsEach * (i + 1)) << i + 1 << " programs took " << ms << " ms";
    }
    const double churnMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - churnStart).count();
    EXPECT_GT(opened, 0);

    // Idle connections hold every place again; once they have been silent long enough, a fresh
    // program takes the place of one of them at its first attempt.
    held.clear();
    holdIdle(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(ZRoNet::kIdleYieldMs + 500));
    AppLinkClient fresh;
    ASSERT_TRUE(fresh.Connect(port));
    ASSERT_EQ(fresh.Open(1533, 1528, 0), 0);
    EXPECT_EQ(fresh.Call(Message(3, 0x8500, {5, 0, 0, 0})), Message(3, 0x8500, {}, ZRS::kZRResultOK));

    const uint32_t served = innocent.Served();
    EXPECT_EQ(innocent.FailedCall(), 0u);
    innocent.Stop();
    EXPECT_GE(served, 4u);
    EXPECT_NE(EventLogText().find("while a new program needed its place"), std::string::npos);
    fresh.Close();
    held.clear();
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; })) << Describe(ResourcesOf(runner.Pid()), idle);
    std::printf("slots: %zu; %d idle connections held, %d churned programs (%d opened) in %.0f ms (%.1f ms each); "
                "innocent program: %u calls answered, none missed\n",
                ZRoNet::kMaxConnections, kIdle, kChurn, opened, churnMs, churnMs / kChurn, served);
    RecordProperty("churn_ms_each", int(churnMs / kChurn));
    RecordProperty("churn_opened", opened);
}

// A stop while every place's link is ending (their programs all left at once) ends promptly: the
// links' engines stop side by side, not one after another.
TEST_F(ZRoNetApplicationLinkTest, AStopWhileManyLinksEndIsPrompt)
{
    std::vector<std::unique_ptr<AppLinkClient>> programs;
    for (size_t i = 0; i < ZRoNet::kMaxConnections; ++i) {
        programs.push_back(std::make_unique<AppLinkClient>());
        ASSERT_TRUE(programs.back()->Connect(port));
        ASSERT_EQ(programs.back()->Open(1533, 1528, 0), 0) << i;
    }
    programs.clear();
    const auto start = std::chrono::steady_clock::now();
    runner.Write("x\n");
    stopped = true;
    EXPECT_EQ(runner.Wait(), 0) << runner.Output();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Each link's engine pauses 500 ms as it disconnects: one after another would take 32 s.
    EXPECT_LT(ms, 10000.0);
    std::printf("stop with %zu links ending: %.0f ms\n", ZRoNet::kMaxConnections, ms);
    RecordProperty("stop_ms", int(ms));
}

// A program floods its engine with local devices beside a program that calls every 0.5 s: beyond
// the bound each creation is answered "could not be created", the innocent program is answered
// throughout, and when the flooding program goes the service holds what it held before.
TEST_F(ZRoNetApplicationLinkTest, AProgramFloodingLocalDevicesIsBoundedBesideAnInnocentOne)
{
    constexpr uint32_t kCreations = 3000;
    // Once the engine's declarations have all been answered it passes over every local device
    // again, pausing after each one with its lock held, so a call may wait for a whole pass: 3 s
    // for the bound's devices, stretched several times over in a sanitizer build on a busy machine.
    constexpr int kReplyWithinMs = int(10 * ZRS::CVESKLinkServer::kMaxLocalDevices * CVESKCore::kDeclarationPauseMs);
    InnocentProgram innocent;
    ASSERT_TRUE(innocent.Start(port));
    SResources withInnocent;
    ASSERT_TRUE(WaitSettled(withInnocent));
    AppLinkClient hostile;
    ASSERT_TRUE(hostile.Connect(port));
    ASSERT_EQ(hostile.Open(1533, 1528, 0), 0);
    const long rssBefore = RssKiB(runner.Pid());
    uint32_t created = 0;
    uint32_t refused = 0;
    for (uint32_t i = 1; i <= kCreations; ++i) {
        // identity, identity policy, user value, type 0x0100, minor, options, flag, name
        Bytes payload = {uint8_t(i), uint8_t(i >> 8), 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 9, 0, 0, 0, 'D', 0};
        ASSERT_TRUE(hostile.Send(ZLinkTest::DataFrame(Message(i, 0x8621, payload)))) << "creation " << i;
        const std::optional<SFrame> f = hostile.NextOtherThanKeepAlive(true, kReplyWithinMs);
        ASSERT_TRUE(f) << "creation " << i << ": no reply within " << kReplyWithinMs << " ms";
        const Bytes reply = f->type == Framing::kTypeData ? f->payload : Bytes{};
        if (reply == Message(i, 0x8621, {}, ZRS::kZRResultDeviceNotCreated)) {
            ++refused;
            continue;
        }
        const Bytes header = Message(i, 0x8621, {}, ZRS::kZRResultOK);
        ASSERT_TRUE(reply.size() == header.size() + 4 && std::equal(header.begin(), header.end(), reply.begin()))
            << "creation " << i << ": frame type " << f->type << ", payload " << HexOf(f->payload);
        ++created;
    }
    const long rssMost = RssKiB(runner.Pid());
    EXPECT_LT(created, ZRS::CVESKLinkServer::kMaxLocalDevices);
    EXPECT_GT(created, ZRS::CVESKLinkServer::kMaxLocalDevices - 8);
    EXPECT_EQ(created + refused, kCreations);
    EXPECT_EQ(innocent.FailedCall(), 0u);

    hostile.Close();
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == withInnocent; }))
        << Describe(ResourcesOf(runner.Pid()), withInnocent);
    const long rssAfter = RssKiB(runner.Pid());
    EXPECT_EQ(innocent.FailedCall(), 0u);
    innocent.Stop();
    std::printf("local devices: %u made, %u refused; service RSS %ld KiB before, %ld KiB after the flood, %ld KiB "
                "once the program left\n",
                created, refused, rssBefore, rssMost, rssAfter);
    RecordProperty("devices_made", int(created));
    RecordProperty("rss_flood_kib", int(rssMost - rssBefore));
    RecordProperty("rss_after_kib", int(rssAfter - rssBefore));
}

// With a short open time-out: a connection that never opens its link, and a link its program
// closed, are closed by the service with a line in the event log; an open link stays.
class ZRoNetOpenTimeoutTest : public ZRoNetApplicationLinkTest {
protected:
    void SetUp() override
    {
        ::setenv(ZUZ::kZRPOpenTimeoutVariable, "1500", 1);
        ZRoNetApplicationLinkTest::SetUp();
    }
    void TearDown() override
    {
        ZRoNetApplicationLinkTest::TearDown();
        ::unsetenv(ZUZ::kZRPOpenTimeoutVariable);
    }
};

TEST_F(ZRoNetOpenTimeoutTest, ALinkNotOpenedInTimeIsClosedWithALogLine)
{
    InnocentProgram innocent;
    ASSERT_TRUE(innocent.Start(port));
    ZZRPTest::TcpClient silent;
    ASSERT_TRUE(silent.Connect(port));
    AppLinkClient closer;
    ASSERT_TRUE(closer.Connect(port));
    ASSERT_EQ(closer.Open(1533, 1528, 0), 0);
    ASSERT_TRUE(closer.SendFrame(Framing::kTypeCloseFromApp, {}));

    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(silent.fd, 15000));
    EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(closer.Fd(), 15000));
    const uint32_t served = innocent.Served();
    EXPECT_TRUE(WaitFor([&] { return innocent.Served() > served + 1; }));
    EXPECT_EQ(innocent.FailedCall(), 0u);
    const std::string log = EventLogText();
    size_t lines = 0;
    for (size_t at = log.find("did not open it within 1500 ms"); at != std::string::npos;
         at = log.find("did not open it within 1500 ms", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    innocent.Stop();
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; })) << Describe(ResourcesOf(runner.Pid()), idle);
}

} // namespace
