// A whole upgrade through the service's own boot-loader manager server: the manager connects to
// it on loopback, the server relays to a device scripted by the test behind its Ethernet
// transport (on the in-memory Ethernet driver), and every frame on the wire is checked byte for
// byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "DevicePayloads.h"
#include "PassThroughFrames.h"
#include "UpgradeHandler.h"
#include "ScriptedBLMServer.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "manager/upgrade/BootLoaderManager.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"

using namespace ZVBLM;
using namespace ZTest;

namespace {

const Mac kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kDevice = {0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};
const Mac kEveryDevice = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes PassThroughOnWire(const Mac& to, const Bytes& payload) { return ZTest::PassThroughOnWire(kOwnMac, to, payload); }

class BootLoaderManagerServerPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Init(&threads));
        ASSERT_TRUE(server.Start());
        ethernet.AddAdapter(u"eth0", u"Ethernet adapter", kOwnMac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return ethernet.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        transport = std::make_unique<ZUZ::CTransportEthernet>(&wake, nullptr, nullptr, &server);
        ASSERT_TRUE(transport->Init());
        ASSERT_TRUE(transport->Open(u"eth0", false));
        server.SetEthernetTransport(transport.get());

        manager = CreateBootLoaderManager(&handler, server.GetListeningPort());
        ASSERT_TRUE(manager->Start());
        ASSERT_TRUE(Eventually([&] { return server.HasClient(); }));
    }

    void TearDown() override
    {
        if (manager)
            manager->Release();
        server.ClearEthernetTransport();
        transport->Close();
        transport.reset();
        ZVEth::ResetHooks();
        EXPECT_TRUE(server.Term());
    }

    // The device sends a payload from its MAC, as its boot loader does.
    void FromDevice(const Bytes& payload) { ethernet.InjectFrame(FromDeviceOnWire(kOwnMac, kDevice, payload)); }

    // The n-th Ethernet frame the transport wrote (from 1), once it is there.
    Bytes Written(size_t n)
    {
        EXPECT_TRUE(Eventually([&] { return ethernet.WrittenFrames().size() >= n; })) << n;
        const auto all = ethernet.WrittenFrames();
        return all.size() >= n ? all[n - 1] : Bytes{};
    }

    ZVG::CThreadManager threads;
    ZUZ::CBootLoaderManagerServer server{0};
    ZPlatform::CFakeEthernetDevice ethernet;
    ZVG::CNamedEvent wake{"upgrade test wake"};
    std::unique_ptr<ZUZ::CTransportEthernet> transport;
    CUpgradeHandler handler;
    IBootLoaderManager* manager = nullptr;
};

} // namespace

TEST_F(BootLoaderManagerServerPathTest, AWholeUpgradeCrossesTheServerAndTheEthernetByteForByte)
{
    // Discovery goes out as a pass-through broadcast.
    ASSERT_TRUE(manager->Refresh());
    EXPECT_EQ(Written(1), PassThroughOnWire(kEveryDevice, kDiscoveryBytes));

    // The device answers from its boot loader; its MAC is its address.
    SImageSpec recipe;
    recipe.flags = kFirmwareFlagEnciphered;
    recipe.slots = {SSlotSpec{Pattern(1040, 3), 0, 1}, SSlotSpec{Pattern(16, 4), 0x0202, 2}};
    const SDeviceIdentity loader{recipe.protocolVersion, recipe.vendorID, recipe.modelID, 0x0100, 0x3};
    FromDevice(AnnouncementBytes(0x8001, loader, "Boot loader"));
    ASSERT_TRUE(Eventually([&] { return handler.Device() != nullptr; }));
    IRemoteDevice* device = handler.Device();
    EXPECT_EQ(Mac(*reinterpret_cast<const Mac*>(device->GetAddress())), kDevice);
    EXPECT_EQ(device->GetState(), kDeviceStateBootLoaderReady);

    const Bytes image = BuildFirmwareImage(recipe);
    CFirmware* fw = nullptr;
    ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
    ASSERT_TRUE(device->StartUpgrade(fw));
    uint8_t start[kMaxBuiltPayloadSize];
    ASSERT_EQ(BuildUpgradeStartPayload(start, sizeof start, *fw), 472u);
    EXPECT_EQ(Written(2), PassThroughOnWire(kDevice, Bytes(start, start + 472)));

    // The device asks for everything block by block, each answered with the stored bytes.
    const SDeviceIdentity fwId{recipe.protocolVersion, recipe.vendorID, recipe.modelID, recipe.revision, 0x3};
    const Bytes slot0(image.begin() + 100, image.begin() + 100 + 1040);
    const size_t slot1At = SlotHeaderOffset(recipe, 1) + 84;
    const Bytes slot1(image.begin() + long(slot1At), image.begin() + long(slot1At + 16));
    struct SStep {
        uint32_t mask, offset;
        uint16_t requested;
        Bytes data;
        uint32_t progress;
    };
    const SStep steps[] = {
        {0x1, 0, 4096, Bytes(slot0.begin(), slot0.begin() + 1024), 1024 * 100 / 1056},
        {0x1, 1024, 4096, Bytes(slot0.begin() + 1024, slot0.end()), 1040 * 100 / 1056},
        {0x2, 0, 16, slot1, 100},
    };
    size_t written = 2;
    for (const SStep& s : steps) {
        FromDevice(DataRequestBytes(fwId, s.mask, s.offset, s.requested));
        EXPECT_EQ(Written(++written), PassThroughOnWire(kDevice, ExpectedDataBlock(fwId, s.mask, s.offset, s.requested, s.data)));
        ASSERT_TRUE(Eventually([&] { return handler.Events().size() == written - 2; }));
        EXPECT_EQ(handler.Events().back(), std::make_pair(kDeviceEventProgress, s.progress));
    }

    FromDevice(PayloadBytes(0x8006, fwId, WordBody(0)));
    ASSERT_TRUE(Eventually([&] { return handler.Events().size() == 4; }));
    EXPECT_EQ(handler.Events().back(), std::make_pair(kDeviceEventUpgradeEnded, 0u));
    EXPECT_EQ(device->GetState(), kDeviceStateUpgradeDone);
    EXPECT_EQ(device->GetRevision(), recipe.revision);
    fw->Release();

    // The service stops: the manager's connection ends and nothing more can be sent.
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(Eventually([&] { return !dynamic_cast<CBootLoaderManager*>(manager)->IsConnected(); }));
    EXPECT_FALSE(manager->Refresh());
}
