// The link-port transport over a real plug-in port: a host endpoint on a port of the test
// plug-in (receiving into its own 256-byte buffer on the plug-in's reader thread) and a device
// endpoint on the test's end of the socketpair.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "TestPluginSupport.h"
#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"
#include "support/FakeClock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZTestPlugins::LoadedPlugin;
using ZVG::CZRPVESKMsgLinkTransportProtocol;

// Host-side handler: called on the plug-in's reader thread.
struct HostSide : ZVG::IMessageLinkTransportProtocolHandler {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> data;
    std::vector<bool> linkStates;

    void OnData(const uint8_t* payload, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        data.emplace_back(payload, payload + length);
        changed.notify_all();
    }
    void OnBootLoaderData(const uint8_t*, uint32_t, const uint8_t*) override {}
    void OnLinkState(bool up) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        linkStates.push_back(up);
        changed.notify_all();
    }
    void OnSendEnable(bool) override {}

    template <typename F> bool WaitFor(F done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

// Device-side handler: called on the test thread.
struct DeviceSide : ZVG::IMessageLinkTransportProtocolHandler {
    std::vector<Bytes> data;
    std::vector<bool> linkStates;
    void OnData(const uint8_t* payload, uint32_t length) override { data.emplace_back(payload, payload + length); }
    void OnBootLoaderData(const uint8_t*, uint32_t, const uint8_t*) override {}
    void OnLinkState(bool up) override { linkStates.push_back(up); }
    void OnSendEnable(bool) override {}
};

// What the arrival callback sets up for a port of kind engine device.
struct Host {
    const ZRP_INTERFACE* plugin = nullptr;
    HostSide side;
    CZRPVESKMsgLinkTransportProtocol endpoint;
    uint32_t startReceiveResult = 0xFFFF;
};

void ReceiveToEndpoint(void* hostHandle, const uint8_t* data, uint32_t length)
{
    static_cast<CZRPVESKMsgLinkTransportProtocol*>(hostHandle)->OnReceive(data, length);
}

uint32_t OnArrival(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind)
{
    auto* host = static_cast<Host*>(context);
    if (kind != kZRPPortKindEngineDevice || !host->endpoint.Init(&host->side, host->plugin, port))
        return kZRPResultFailure;
    *hostHandle = &host->endpoint;
    host->startReceiveResult = host->plugin->StartReceive(port, host->endpoint.GetReceiveBuffer(),
                                                          host->endpoint.GetReceiveBufferSize(), ReceiveToEndpoint);
    return host->startReceiveResult;
}

void OnRemoval(ZRP_PORT, void*, void*) {}

uint32_t WriteToPort(void* context, const uint8_t* data, uint32_t length)
{
    const int fd = *static_cast<int*>(context);
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            return 0;
        data += n;
        length -= uint32_t(n);
    }
    return 1;
}

// Feeds the device endpoint what the host wrote, until `done` or nothing more comes.
template <typename F> bool DeviceReads(int fd, CZRPVESKMsgLinkTransportProtocol& device, F done)
{
    for (int i = 0; i < 200 && !done(); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 25) <= 0)
            continue;
        uint8_t buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        device.OnReceive(buffer, uint32_t(n));
    }
    return done();
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 13);
    return out;
}

TEST(MLTPOverPluginPort, HelloAndFramesBothWaysThroughTheTestPlugin)
{
    ZTest::FakeClock clock;
    // The host goes first: its endpoint closes the port while the plug-in is still loaded.
    LoadedPlugin plugin("TestLink");
    Host host;
    ASSERT_TRUE(plugin.IsLoaded());
    ASSERT_TRUE(plugin.Negotiate());
    ASSERT_EQ(plugin.Record().Flags & kZRPFlagOwnReceiveBuffers, 0);
    host.plugin = &plugin.Record();
    ZRP_CALLBACKS callbacks{};
    callbacks.Size = kZRPCallbacksSize;
    callbacks.Arrival.v1 = OnArrival;
    callbacks.ArrivalContext = &host;
    callbacks.Removal = OnRemoval;
    callbacks.RemovalContext = &host;
    ASSERT_EQ(plugin.Record().Init(&callbacks), kZRPResultSuccess);

    auto addPort = plugin.Symbol<int (*)(uint32_t)>("ZRPTest_AddPort");
    ASSERT_NE(addPort, nullptr);
    int peer = addPort(kZRPPortKindEngineDevice);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(host.startReceiveResult, kZRPResultSuccess);
    EXPECT_EQ(host.endpoint.GetReceiveBufferSize(), 256u);

    DeviceSide deviceSide;
    CZRPVESKMsgLinkTransportProtocol device;
    ASSERT_TRUE(device.InitDevice(&deviceSide, WriteToPort, &peer, nullptr, true));
    clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs + 1);
    device.Tick();
    EXPECT_TRUE(DeviceReads(peer, device, [&] { return device.IsConnected(); }));
    EXPECT_TRUE(host.side.WaitFor([&] { return !host.side.linkStates.empty(); }));
    EXPECT_EQ(host.side.linkStates, std::vector<bool>{true});

    // Larger than the host's receive buffer: it arrives in several reads.
    const Bytes up = Pattern(1400, 1);
    const Bytes down = Pattern(1000, 2);
    EXPECT_TRUE(device.SendData(up.data(), uint32_t(up.size())));
    EXPECT_TRUE(host.side.WaitFor([&] { return !host.side.data.empty(); }));
    EXPECT_EQ(host.side.data, std::vector<Bytes>{up});
    EXPECT_TRUE(host.endpoint.SendData(down.data(), uint32_t(down.size())));
    EXPECT_TRUE(DeviceReads(peer, device, [&] { return !deviceSide.data.empty(); }));
    EXPECT_EQ(deviceSide.data, std::vector<Bytes>{down});
    EXPECT_EQ(host.endpoint.GetDroppedFrameCount(), 0u);

    // Ending the endpoint closes the port: the device's end reads end-of-file.
    host.endpoint.Term();
    uint8_t byte;
    EXPECT_EQ(read(peer, &byte, 1), 0);
    close(peer);
}

} // namespace
