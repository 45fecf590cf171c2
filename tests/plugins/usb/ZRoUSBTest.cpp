// ZRoUSB.zrp loaded as the service loads it, with simulated USB link devices as the peers: Init's
// answers, devices arriving with their kind (present at Init or plugged later), faulty ones never,
// bytes both ways in packets, an unplug giving one removal, a re-plug arriving again, a refused
// port freed, and a port the host keeps reopening its pipes once the device is back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "TestPluginSupport.h"
#include "platform/usb/UsbLinkSimulator.h"
#include "plugins/usb/ZRoUSB.h"
#include "support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZPlatform::CUsbLinkSimDevice;
using ZPlatform::EUsbLinkSimFault;
using ZTestPlugins::LoadedPlugin;
using ZTestPlugins::PluginFile;
using ZTestPlugins::RecordingHost;

std::unique_ptr<CUsbLinkSimDevice> Device(const std::string& name, uint8_t kind, uint16_t packetSize = 64,
                                          EUsbLinkSimFault fault = EUsbLinkSimFault::None)
{
    ZPlatform::SUsbLinkSimConfiguration c;
    c.kind = kind;
    c.inPacketSize = c.outPacketSize = packetSize;
    return std::make_unique<CUsbLinkSimDevice>(name, ZPlatform::BuildUsbLinkConfiguration(c, fault));
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 11 + seed);
    return b;
}

class ZRoUSBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plugin.IsLoaded());
        ASSERT_TRUE(plugin.Negotiate());
        table = plugin.Record();
    }
    void TearDown() override
    {
        plugin.Terminate();
        EXPECT_FALSE(host.SawWrongContext());
    }
    void Init()
    {
        const ZRP_CALLBACKS block = host.Callbacks(table.Version[0]);
        ASSERT_EQ(table.Init(&block), kZRPResultSuccess);
    }
    // The service's answer to a removal: close the port there and then.
    void CloseOnRemoval()
    {
        host.SetOnRemoval([this](RecordingHost::Port& p) { EXPECT_EQ(table.ClosePort(p.port), kZRPResultSuccess); });
    }
    Bytes Received(size_t index)
    {
        return host.PortAt(index).received;
    }

    ZTest::TempRoot root; // the class folder lives under it
    LoadedPlugin plugin{PluginFile{ZELVOR_ZROUSB_PATH}};
    ZRP_INTERFACE table{};
    RecordingHost host;
};

TEST_F(ZRoUSBTest, InitAnswers)
{
    EXPECT_EQ(table.Init(nullptr), kZRPResultBadArgument);
    ZRP_CALLBACKS block = host.Callbacks(table.Version[0]);
    block.Size = 16;
    EXPECT_EQ(table.Init(&block), kZRPResultBadArgument);
    block.Size = kZRPCallbacksSize;
    EXPECT_EQ(table.Init(&block), kZRPResultSuccess);
    EXPECT_EQ(table.Init(&block), kZRPResultAlreadyInitialised);
    EXPECT_EQ(table.Term(), kZRPResultSuccess);
    EXPECT_EQ(table.Term(), kZRPResultSuccess);
    // Started again, it still follows the devices.
    EXPECT_EQ(table.Init(&block), kZRPResultSuccess);
    auto device = Device("again", 2);
    ASSERT_TRUE(device->Plug());
    EXPECT_TRUE(host.WaitArrivals(1));
}

TEST_F(ZRoUSBTest, QualifyingDevicesArriveWithTheirKindAndFaultyOnesNever)
{
    std::vector<std::unique_ptr<CUsbLinkSimDevice>> devices;
    // Present before Init: reported from Init's own thread, before it returns.
    devices.push_back(Device("present", 2));
    for (EUsbLinkSimFault fault : ZPlatform::AllUsbLinkSimFaults())
        devices.push_back(Device(std::string("early-") + ZPlatform::UsbLinkSimFaultName(fault), 2, 64, fault));
    for (auto& d : devices)
        ASSERT_TRUE(d->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    EXPECT_EQ(host.PortAt(0).kind, 2u);
    EXPECT_EQ(table.GetMaxPacketSize(host.PortAt(0).port), 64u);

    // Plugged later: the faulty ones first, so that by the time the last good one arrives they
    // have all been looked at.
    for (EUsbLinkSimFault fault : ZPlatform::AllUsbLinkSimFaults()) {
        devices.push_back(Device(std::string("late-") + ZPlatform::UsbLinkSimFaultName(fault), 1, 64, fault));
        ASSERT_TRUE(devices.back()->Plug());
    }
    struct Case {
        const char* name;
        uint8_t kind;
        uint16_t packetSize;
    } cases[] = {{"boot-loader", 4, 64}, {"application", 1, 512}, {"kind-three", 3, 64}};
    for (const Case& c : cases) {
        devices.push_back(Device(c.name, c.kind, c.packetSize));
        ASSERT_TRUE(devices.back()->Plug());
    }
    // Devices are looked at in the order they were plugged: a faulty one that arrived would come
    // before the good ones and shift them from their places below.
    ASSERT_TRUE(host.WaitArrivals(4));
    ASSERT_EQ(host.ArrivalCount(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(host.PortAt(i + 1).kind, cases[i].kind);
        EXPECT_EQ(table.GetMaxPacketSize(host.PortAt(i + 1).port), cases[i].packetSize);
    }
    EXPECT_EQ(table.GetMaxPacketSize(nullptr), 0u);
}

TEST_F(ZRoUSBTest, BytesGoBothWaysInPacketsOnceReceiving)
{
    auto device = Device("dev", 2, 64);
    ASSERT_TRUE(device->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    const ZRP_PORT port = host.PortAt(0).port;
    const Bytes toDevice = Pattern(200, 1);
    EXPECT_EQ(table.Send(port, toDevice.data(), uint32_t(toDevice.size())), 0); // not receiving yet

    EXPECT_EQ(table.StartReceive(nullptr, nullptr, 0, &RecordingHost::Receive), kZRPResultBadArgument);
    EXPECT_EQ(table.StartReceive(port, nullptr, 0, nullptr), kZRPResultBadArgument);
    EXPECT_EQ(table.StartReceive(port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    EXPECT_EQ(table.StartReceive(port, nullptr, 0, &RecordingHost::Receive), kZRPResultAlreadyReceiving);

    const Bytes toHost = Pattern(300, 7);
    ASSERT_TRUE(device->SendToHost(toHost));
    ASSERT_TRUE(host.WaitReceived(0, toHost.size()));
    EXPECT_EQ(Received(0), toHost);

    EXPECT_EQ(table.Send(port, toDevice.data(), uint32_t(toDevice.size())), int32_t(toDevice.size()));
    EXPECT_EQ(device->ReceivedFromHost(toDevice.size()), toDevice);
    EXPECT_EQ(device->HostPacketSizes(), (std::vector<size_t>{64, 64, 64, 8}));
    EXPECT_EQ(table.Send(nullptr, toDevice.data(), 1), 0);
    EXPECT_EQ(table.ClosePort(nullptr), kZRPResultBadArgument);
}

TEST_F(ZRoUSBTest, UnplugGivesOneRemovalAndReplugArrivesAgain)
{
    CloseOnRemoval();
    auto device = Device("dev", 2);
    ASSERT_TRUE(device->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    const ZRP_PORT first = host.PortAt(0).port;
    ASSERT_EQ(table.StartReceive(first, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);

    device->Unplug();
    ASSERT_TRUE(host.WaitRemovals(0, 1));
    // Past a reopen period or two: still exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(ZRoUSB::kReopenDelayMs + 300));
    EXPECT_EQ(host.TotalRemovals(), 1u);
    const uint8_t b = 1;
    EXPECT_EQ(table.Send(first, &b, 1), 0); // closed by the host: forgotten

    ASSERT_TRUE(device->Plug());
    ASSERT_TRUE(host.WaitArrivals(2));
    const ZRP_PORT second = host.PortAt(1).port;
    ASSERT_EQ(table.StartReceive(second, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    ASSERT_TRUE(device->SendToHost({5, 6, 7}));
    ASSERT_TRUE(host.WaitReceived(1, 3));
    EXPECT_EQ(Received(1), (Bytes{5, 6, 7}));
    EXPECT_EQ(host.TotalRemovals(), 1u);
}

TEST_F(ZRoUSBTest, RefusedPortIsFreedAndItsPipesClosed)
{
    host.SetArrivalAnswer(kZRPResultFailure);
    auto device = Device("kind3", 3);
    ASSERT_TRUE(device->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    EXPECT_EQ(host.PortAt(0).kind, 3u);
    const ZRP_PORT port = host.PortAt(0).port;
    EXPECT_EQ(table.GetMaxPacketSize(port), 0u); // no longer a port
    EXPECT_EQ(table.StartReceive(port, nullptr, 0, &RecordingHost::Receive), kZRPResultBadArgument);
    EXPECT_TRUE(device->WaitForPipeOpens(2)); // both pipes were opened...
    EXPECT_FALSE(device->SendToHost({1}, 300)); // ...and let go
}

TEST_F(ZRoUSBTest, KeptPortReopensItsPipesWhenTheDeviceIsBack)
{
    // The host keeps the port after the removal: its reader retries every 500 ms, and the path
    // stays known, so the device coming back is no new arrival but the old port working again.
    auto device = Device("dev", 2);
    ASSERT_TRUE(device->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    const ZRP_PORT port = host.PortAt(0).port;
    ASSERT_EQ(table.StartReceive(port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    device->Unplug();
    ASSERT_TRUE(host.WaitRemovals(0, 1));
    ASSERT_TRUE(device->Plug());
    ASSERT_TRUE(device->SendToHost({9, 8}, 5000));
    ASSERT_TRUE(host.WaitReceived(0, 2));
    EXPECT_EQ(Received(0), (Bytes{9, 8}));
    EXPECT_EQ(host.ArrivalCount(), 1u);
    const uint8_t b = 3;
    EXPECT_EQ(table.Send(port, &b, 1), 1);
    EXPECT_EQ(device->ReceivedFromHost(1), (Bytes{3}));
    EXPECT_EQ(table.ClosePort(port), kZRPResultSuccess);
    EXPECT_EQ(host.TotalRemovals(), 1u);
}

TEST_F(ZRoUSBTest, TermClosesEveryPort)
{
    auto device = Device("dev", 2);
    ASSERT_TRUE(device->Plug());
    Init();
    ASSERT_EQ(host.ArrivalCount(), 1u);
    ASSERT_EQ(table.StartReceive(host.PortAt(0).port, nullptr, 0, &RecordingHost::Receive), kZRPResultSuccess);
    EXPECT_EQ(table.Term(), kZRPResultSuccess);
    EXPECT_FALSE(device->SendToHost({1}, 300));
    // Devices are no longer followed.
    auto later = Device("later", 2);
    ASSERT_TRUE(later->Plug());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.ArrivalCount(), 1u);
    EXPECT_EQ(host.TotalRemovals(), 0u);
}

} // namespace
