// The link-port plug-ins as shipped: both records as the service reads them, and the real ZVVNM
// loading both from the "ZRP" folder beside it: the TCP/IP plug-in taking a TCP client as an
// application link of the service for as long as the service runs, a simulated USB device taken as an engine-device port, a faulty one
// never.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AppLinkClient.h"
#include "TestPluginSupport.h"
#include "platform/usb/UsbLinkSimulator.h"
#include "plugins/tcpip/ZRoNet.h"
#include "plugins/usb/ZRoUSB.h"
#include "service/ProgramRunner.h"
#include "support/TempRoot.h"

namespace {

using ZTestPlugins::LoadedPlugin;
using ZTestPlugins::PluginFile;

TEST(ShippedPlugins, RecordsAsTheServiceReadsThem)
{
    struct Case {
        const char* path;
        const uint8_t* version;
        const uint8_t* portType;
        const uint8_t* properties;
        uint16_t flags;
        const char* description;
    } cases[] = {
        {ZELVOR_ZRONET_PATH, ZRoNet::kVersion, ZRoNet::kPortTypeId, ZRoNet::kProperties, 0x0001,
         "VESK Link over TCP/IP Ports"},
        {ZELVOR_ZROUSB_PATH, ZRoUSB::kVersion, ZRoUSB::kPortTypeId, ZRoUSB::kProperties, 0x0003,
         "VESK Link over USB Port Driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LoadedPlugin plugin{PluginFile{c.path}};
        ASSERT_TRUE(plugin.IsLoaded());
        const ZRP_GetInterfaceFunction get = plugin.GetInterface();
        ASSERT_NE(get, nullptr);
        // The two-step negotiation, and what a wrong size gets.
        EXPECT_EQ(get(nullptr, nullptr), kZRPResultBadArgument);
        uint32_t size = 0;
        EXPECT_EQ(get(nullptr, &size), kZRPResultBufferTooSmall);
        EXPECT_EQ(size, kZRPInterfaceSize);
        ZRP_INTERFACE record[2];
        std::memset(record, 0xEE, sizeof record);
        size = 100;
        EXPECT_EQ(get(record, &size), kZRPResultBufferTooSmall);
        EXPECT_EQ(size, kZRPInterfaceSize);
        EXPECT_EQ(record[0].Size, 0xEEEEEEEEu); // nothing written
        size = sizeof record;
        ASSERT_EQ(get(record, &size), kZRPResultSuccess);
        EXPECT_EQ(size, kZRPInterfaceSize);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&record[1])[0], 0xEE); // only the record copied

        const ZRP_INTERFACE& r = record[0];
        EXPECT_EQ(r.Size, kZRPInterfaceSize);
        EXPECT_EQ(0, std::memcmp(r.Version, c.version, 4));
        EXPECT_TRUE(ZRPIsSupportedVersion(r.Version[0], r.Version[1]));
        EXPECT_EQ(0, std::memcmp(r.PortTypeId, c.portType, 16));
        EXPECT_EQ(0, std::memcmp(r.Properties, c.properties, 4));
        EXPECT_EQ(r.Flags, c.flags);
        EXPECT_STREQ(r.Vendor, "Nalt S.A.");
        EXPECT_STREQ(r.Description, c.description);
        EXPECT_TRUE(r.Init && r.Term && r.GetMaxPacketSize && r.StartReceive && r.ClosePort && r.Send);
    }
    // The port-type identifiers as the design writes them.
    EXPECT_EQ(ZRoNet::kPortTypeId[0], 0xA2); // {C49376A2-...}
    EXPECT_EQ(ZRoNet::kPortTypeId[3], 0xC4);
    EXPECT_EQ(ZRoUSB::kPortTypeId[0], 0x9A); // {0BF3029A-...}
    EXPECT_EQ(ZRoUSB::kPortTypeId[15], 0x29);
}

bool Connects(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

std::unique_ptr<ZPlatform::CUsbLinkSimDevice> Device(const char* name, ZPlatform::EUsbLinkSimFault fault)
{
    ZPlatform::SUsbLinkSimConfiguration c;
    c.kind = 2;
    return std::make_unique<ZPlatform::CUsbLinkSimDevice>(name, ZPlatform::BuildUsbLinkConfiguration(c, fault));
}

TEST(ShippedPlugins, ZVVNMLoadsBothFromItsPluginFolder)
{
    using namespace ZServiceTest;
    ZTest::TempRoot root;
    UseFreePort();
    const uint16_t pluginPort = FreeTcpPort();
    ASSERT_NE(pluginPort, 0);
    ::setenv(ZRoNet::kPortVariable, std::to_string(pluginPort).c_str(), 1);
    auto present = Device("present", ZPlatform::EUsbLinkSimFault::None);
    auto faulty = Device("faulty", ZPlatform::EUsbLinkSimFault::ThreeEndpoints);
    ASSERT_TRUE(present->Plug());
    ASSERT_TRUE(faulty->Plug());

    ProgramRunner runner;
    ASSERT_TRUE(runner.Start({"-console"}));
    ASSERT_TRUE(runner.WaitForOutput("TCPIP Port: "));
    // The TCP/IP plug-in listens inside the service, and a client that connects is an
    // application link: the service's link server answers its open and its calls.
    EXPECT_TRUE(WaitFor([&] { return Connects(pluginPort); }));
    {
        ZTestPlugins::AppLinkClient app;
        ASSERT_TRUE(app.Connect(pluginPort));
        EXPECT_EQ(app.Open(1533, 1528, 0), ZRS::CStreamFraming::kOpenAccepted);
        EXPECT_EQ(app.Call(ZLinkTest::Message(3, 0x8500, {1, 0, 0, 0})), ZLinkTest::Message(3, 0x8500, {}, 0));
    }
    // The USB plug-in took the device present at start as a port: the service keeps its pipes
    // open (a refused port would be closed at once).
    EXPECT_TRUE(present->WaitForPipeOpens(2, kDeadlineMs));
    EXPECT_TRUE(present->SendToHost({0}, kDeadlineMs));
    // One plugged while it runs, too.
    auto later = Device("later", ZPlatform::EUsbLinkSimFault::None);
    ASSERT_TRUE(later->Plug());
    EXPECT_TRUE(later->SendToHost({0}, kDeadlineMs));

    runner.Write("x\n");
    EXPECT_EQ(runner.Wait(), 0) << runner.Output();
    // Stopping the service ended both plug-ins.
    EXPECT_FALSE(Connects(pluginPort));
    EXPECT_FALSE(present->SendToHost({0}, 200));
    EXPECT_EQ(faulty->PipeOpenCount(), 0u);
    ::unsetenv(ZRoNet::kPortVariable);
}

} // namespace
