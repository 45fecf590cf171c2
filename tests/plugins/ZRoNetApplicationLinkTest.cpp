// A program driving the real ZVVNM over a TCP connection that its ZRoNet.zrp takes as an
// application link: the open exchange and its limits, keep-alive supervision and its time-out, a
// call of the 0x0500 group and its reply, bad calls with their result codes, the close, and the
// loss of the connection giving back everything the service held for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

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
        // The plug-in listens once the service has loaded it.
        ASSERT_TRUE(WaitFor([&] {
            AppLinkClient probe;
            return probe.Connect(port);
        }));
        // The probe's link comes and goes: wait until the service is back to its idle state.
        ASSERT_TRUE(WaitFor([&] {
            const SResources a = ResourcesOf(runner.Pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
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

    // The close: no answer, and data after it finds the link closed.
    ASSERT_TRUE(app.SendFrame(Framing::kTypeCloseFromApp, {}));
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
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; }));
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
    EXPECT_TRUE(WaitFor([&] { return ResourcesOf(runner.Pid()) == idle; }));
}

} // namespace
