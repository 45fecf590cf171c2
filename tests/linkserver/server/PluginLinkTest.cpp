// The link server as the node runs it: the plug-in link controller loads the test link-port
// plug-in, an application-link port arrives, the link application opens a real server on the
// port's byte stream and the hosted engine's worker ticks it. The program speaks through the
// port's peer end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LinkServerTestSupport.h"
#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "linkserver/server/VESKLinkServer.h"
#include "zuz/ZRPTestSupport.h"
#include "zuz/apps/ZRApplication.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/linkmanager/ZRPLinkController.h"
#include "zuz/transport/BootLoaderManagerServer.h"

namespace {

using namespace ZUZ;
using namespace ZLinkTest;
using ZZRPTest::WaitFor;

// What a node gives its link manager: core lock and event, threads, device table, error handler
// and the boot-loader relay.
struct SNodeParts {
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CNamedEvent event{"ZUZCoreEvt"};
    ZVG::CThreadManager threads;
    ZZRPTest::NullDeviceTable deviceTable;
    ZZRPTest::RecordingErrors errors;
    CBootLoaderManagerServer relay{0};
    CLinkManager manager;
};

class PluginLinkTest : public ::testing::Test, protected SNodeParts {
protected:
    void SetUp() override
    {
        ZRS::InstallVESKLinkServer();
        ASSERT_EQ(manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, &relay), kLinkResultOK);
        ASSERT_TRUE(relay.Init(&threads));
        controller.SetPluginFolder(ZELVOR_TEST_PLUGIN_DIR);
        ASSERT_EQ(controller.Init(&manager.GetLinkCollection(), &manager, &event, &lock, &errors, &threads, &relay),
                  kLinkResultOK);
        ASSERT_EQ(controller.Start(), kLinkResultOK);
        controls = std::make_unique<ZZRPTest::PluginControls>("TestLink");
        ASSERT_TRUE(controls->Ok());
    }
    void TearDown() override
    {
        if (fd >= 0)
            ::close(fd);
        controller.Term();
        controls.reset();
        relay.Term();
        manager.Stop();
        ZRS::SetLinkServerFactory(nullptr);
    }

    // Reads until `count` whole frames arrived (or the deadline passed).
    std::vector<SFrame> ReadFrames(size_t count, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<SFrame> frames;
        while (frames.size() < count && std::chrono::steady_clock::now() < end) {
            const Bytes more = ZZRPTest::ReadSome(fd, 100);
            reader.sent.insert(reader.sent.end(), more.begin(), more.end());
            // TakeFrames keeps nothing back, so only whole frames are taken off.
            Bytes all = reader.sent;
            std::vector<SFrame> got = reader.TakeFrames();
            size_t used = all.size() - reader.badBytes;
            reader.sent.assign(all.begin() + long(used), all.end());
            frames.insert(frames.end(), got.begin(), got.end());
        }
        return frames;
    }
    bool Write(const Bytes& bytes) { return ZZRPTest::WriteAll(fd, bytes.data(), bytes.size()); }

    CZRPLinkController controller;
    std::unique_ptr<ZZRPTest::PluginControls> controls;
    MemoryTransport reader; // used only to parse what the port's peer reads
    int fd = -1;
};

TEST_F(PluginLinkTest, OpenCallKeepAliveAndLinkLossThroughThePort)
{
    fd = controls->addPort(kZRPPortKindApplicationLink);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return manager.GetApplicationCount() == 1; }));
    auto* application = static_cast<CZRApplication*>(manager.GetFirstApplication());
    ASSERT_NE(application, nullptr);
    auto* server = dynamic_cast<ZRS::CVESKLinkServer*>(application->GetLinkServer());
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsStarted());
    CVESKCore* core = application->GetEngine();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->GetSTNotificationHandler(), server);

    // The open, written one byte at a time; keep-alive supervision asked for.
    for (uint8_t b : OpenRequest(1533, 600, ZRS::CStreamFraming::kOpenFlagKeepAlive))
        ASSERT_TRUE(Write({b}));
    std::vector<SFrame> frames = ReadFrames(1);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0], (SFrame{ZRS::CStreamFraming::kTypeOpenAnswer, {0}}));

    // The engine's worker sends keep-alive requests; answering them keeps the link up.
    for (int i = 0; i < 2; ++i) {
        const std::vector<SFrame> more = ReadFrames(1, 3000);
        ASSERT_EQ(more.size(), 1u);
        EXPECT_EQ(more[0].type, ZRS::CStreamFraming::kTypeKeepAliveRequest);
        ASSERT_TRUE(Write(MakeFrame(ZRS::CStreamFraming::kTypeKeepAliveAnswer, {})));
    }
    EXPECT_TRUE(server->IsLinkUp());

    // A call and its reply.
    ASSERT_TRUE(Write(DataFrame(Message(0, 0x8500, {5, 0, 0, 0}))));
    const auto replyIs = [](const SFrame& f) { return f.type == ZRS::CStreamFraming::kTypeData; };
    std::vector<SFrame> got;
    for (int i = 0; i < 5 && std::none_of(got.begin(), got.end(), replyIs); ++i) {
        const std::vector<SFrame> more = ReadFrames(1, 1000);
        got.insert(got.end(), more.begin(), more.end());
    }
    const auto reply = std::find_if(got.begin(), got.end(), replyIs);
    ASSERT_NE(reply, got.end());
    EXPECT_EQ(reply->payload, Message(0, 0x8500, {}, 0));

    // A device the program declared leaves with the link.
    CLocalDevice* device =
        core->CreateLocalDevice(9, 0x4242, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Program device"));
    ASSERT_NE(device, nullptr);
    const ZVNS::DeviceID id = device->GetID();
    ASSERT_TRUE(Write(MakeFrame(ZRS::CStreamFraming::kTypeCloseFromApp, {})));
    EXPECT_TRUE(WaitFor([&] { return !server->IsLinkUp(); }));
    EXPECT_TRUE(WaitFor([&] {
        CVESKCoreLock hold(*core);
        return !core->HasLocalDevice(id);
    }));

    // The port goes: the server is closed and freed with the application.
    ::close(fd);
    fd = -1;
    EXPECT_TRUE(WaitFor([&] { return manager.GetApplicationCount() == 0; }));
}

// The node stopping while a program's connection goes at the same moment: the port's removal on
// the plug-in's thread and the stop each end the application link at most once, and nothing
// touches the application after its context freed it (ASan watches). The two race, so a few
// rounds give the bad interleavings their chance.
TEST(PluginLinkStop, PortGoingWhileTheNodeStopsEndsTheLinkOnce)
{
    ZRS::InstallVESKLinkServer();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        SNodeParts node;
        CLinkManager& manager = node.manager;
        CBootLoaderManagerServer& relay = node.relay;
        CTCPIPLinkController::SSettings settings;
        settings.discoveryQueryPort = 0;
        settings.discoveryAnswerPort = 0;
        settings.discoveryPeriodMs = 0;
        manager.GetTCPIPLinkController().SetSettings(settings);
        manager.GetZRPLinkController().SetPluginFolder(ZELVOR_TEST_PLUGIN_DIR);
        ASSERT_TRUE(relay.Init(&node.threads));
        ASSERT_EQ(manager.Init(&node.deviceTable, 0, &node.threads, &node.event, &node.lock, &node.errors, &relay),
                  kLinkResultOK);
        ASSERT_EQ(manager.Start(), kLinkResultOK);
        ZZRPTest::PluginControls controls("TestLink");
        ASSERT_TRUE(controls.Ok());
        const int fd = controls.addPort(kZRPPortKindApplicationLink);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitFor([&] { return manager.GetApplicationCount() == 1; }));
        auto* application = static_cast<CZRApplication*>(manager.GetFirstApplication());
        ASSERT_NE(application, nullptr);
        ASSERT_NE(application->GetLinkServer(), nullptr);
        // The plug-in lists its ports under the lock its read thread takes before it reports the
        // port gone: asking for the count orders the read above before the server is freed there
        // (a thread sanitizer does not see the socket's close as that order).
        EXPECT_EQ(controls.portCount(), 1u);

        std::thread peer([fd] { ::close(fd); });
        manager.Stop();
        peer.join();
        EXPECT_EQ(manager.GetApplicationCount(), 0u);
        EXPECT_EQ(manager.GetFirstApplication(), nullptr);
        relay.Term();
    }
    ZRS::SetLinkServerFactory(nullptr);
}

} // namespace
