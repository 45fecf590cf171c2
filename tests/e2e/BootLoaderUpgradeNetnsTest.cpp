// The manager's boot-loader client against a real ZVVNM program: the program runs in a network
// namespace with its Ethernet transport on one end of a veth pair; a device in boot-loader mode,
// scripted by the test on a raw socket, sits at the other end. The manager connects to the
// program's boot-loader manager server on 127.0.0.1:40989 inside the program's namespace, and the
// test checks the frames on the device's wire byte for byte. Real time; needs root (skipped with
// the reason otherwise).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "E2ETestSupport.h"
#include "NodeProcess.h"
#include "manager/upgrade/BootLoaderManager.h"
#include "manager/upgrade/DevicePayloads.h"
#include "manager/upgrade/PassThroughFrames.h"
#include "manager/upgrade/UpgradeHandler.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "support/Netns.h"
#include "zuz/core/VNMCore.h"

using namespace ZVBLM;
using namespace ZTest;
using namespace ZE2E;

namespace {

const EthMac kNodeMac = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
const EthMac kDeviceMac = {0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};
const EthMac kEveryDevice = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Waits for conditions: long enough for a sanitizer build of the node on a loaded two-CPU machine.
constexpr int kWaitMs = 30000;

std::string MacText(const EthMac& m)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

// The device's end of the wire: a raw socket for EtherType 0x8927 on the veth end.
class CDeviceWire {
public:
    ~CDeviceWire()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Made from inside the device's namespace; the socket stays there.
    bool Open(const std::string& ifname)
    {
        m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x8927));
        if (m_fd < 0)
            return false;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(0x8927);
        a.sll_ifindex = int(::if_nametoindex(ifname.c_str()));
        return a.sll_ifindex > 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    bool Send(const Bytes& eth) { return ::send(m_fd, eth.data(), eth.size(), 0) == ssize_t(eth.size()); }

    // The next pass-through frame (flags of class 1) from the node, skipping the node's own
    // network frames; empty when none came in time.
    Bytes NextPassThrough()
    {
        const auto end = SteadyClock::now() + std::chrono::milliseconds(kWaitMs);
        while (SteadyClock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[2048];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 14 + 8 || std::memcmp(buffer + 6, kNodeMac.data(), 6) != 0)
                continue;
            if (buffer[14 + 3] == 0x01)
                return Bytes(buffer, buffer + n);
        }
        return {};
    }

private:
    int m_fd = -1;
};

} // namespace

TEST(BootLoaderUpgradeNetns, TheManagerUpgradesADeviceThroughARunningZVVNM)
{
    CNetnsPair pair("zvbl-");
    std::string why = pair.SkipReason();
    if (why.empty())
        why = pair.Create();
    if (!why.empty())
        GTEST_SKIP() << "network namespaces not available: " << why;
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link set dev " + pair.ifA + " address " + MacText(kNodeMac), true), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set dev " + pair.ifB + " address " + MacText(kDeviceMac), true), 0);

    char pattern[] = "/tmp/zvbl-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    {
        CScopedRoot scoped(root);
        const std::u16string adapter = Wide(pair.ifA);
        ASSERT_TRUE(ZVG::RegWriteString(adapter.c_str(), ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet));
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZVG::kMachineIDValue, 0x5B000001));
    }
    CNodeProcess node;
    ASSERT_EQ(node.Start(pair.nsA, "blmnode", root, root + "/node.log"), "");

    CDeviceWire wire;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsB, [&] { ASSERT_TRUE(wire.Open(pair.ifB)); }));

    CUpgradeHandler handler;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] {
        // Threads and sockets the manager makes from here stay in the program's namespace.
        IBootLoaderManager* manager = CreateBootLoaderManager(&handler);
        ASSERT_TRUE(WaitUntil([&] { return manager->Start(); }, kWaitMs, 100)) << node.LogTail(20);

        // Discovery reaches the wire as a pass-through broadcast, byte for byte.
        ASSERT_TRUE(manager->Refresh());
        EXPECT_EQ(wire.NextPassThrough(), PassThroughOnWire(kNodeMac, kEveryDevice, kDiscoveryBytes));

        SImageSpec recipe;
        recipe.flags = kFirmwareFlagEnciphered;
        recipe.slots = {SSlotSpec{Pattern(1024 + 32, 3), 0, 1}};
        const SDeviceIdentity loader{recipe.protocolVersion, recipe.vendorID, recipe.modelID, 0x0100, 0x1};
        ASSERT_TRUE(wire.Send(FromDeviceOnWire(kNodeMac, kDeviceMac, AnnouncementBytes(0x8001, loader, "Loader"))));
        ASSERT_TRUE(WaitUntil([&] { return handler.Device() != nullptr; }, kWaitMs));
        IRemoteDevice* device = handler.Device();
        EXPECT_EQ(device->GetState(), kDeviceStateBootLoaderReady);

        const Bytes image = BuildFirmwareImage(recipe);
        CFirmware* fw = nullptr;
        ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
        ASSERT_TRUE(device->StartUpgrade(fw));
        uint8_t start[kMaxBuiltPayloadSize];
        ASSERT_EQ(BuildUpgradeStartPayload(start, sizeof start, *fw), sizeof start);
        EXPECT_EQ(wire.NextPassThrough(), PassThroughOnWire(kNodeMac, kDeviceMac, Bytes(start, start + sizeof start)));

        // Two requests: a full block of 1024 bytes and the rest.
        const SDeviceIdentity fwId{recipe.protocolVersion, recipe.vendorID, recipe.modelID, recipe.revision, 0x1};
        const Bytes slot0(image.begin() + 100, image.begin() + 100 + 1056);
        ASSERT_TRUE(wire.Send(FromDeviceOnWire(kNodeMac, kDeviceMac, DataRequestBytes(fwId, 0x1, 0, 2048))));
        EXPECT_EQ(wire.NextPassThrough(),
                  PassThroughOnWire(kNodeMac, kDeviceMac,
                                    ExpectedDataBlock(fwId, 0x1, 0, 2048, Bytes(slot0.begin(), slot0.begin() + 1024))));
        ASSERT_TRUE(wire.Send(FromDeviceOnWire(kNodeMac, kDeviceMac, DataRequestBytes(fwId, 0x1, 1024, 2048))));
        EXPECT_EQ(wire.NextPassThrough(),
                  PassThroughOnWire(kNodeMac, kDeviceMac,
                                    ExpectedDataBlock(fwId, 0x1, 1024, 2048, Bytes(slot0.begin() + 1024, slot0.end()))));

        ASSERT_TRUE(wire.Send(FromDeviceOnWire(kNodeMac, kDeviceMac, PayloadBytes(0x8006, fwId, WordBody(0)))));
        EXPECT_TRUE(WaitUntil([&] { return handler.Events().size() == 3; }, kWaitMs));
        const std::vector<std::pair<int, uint32_t>> expected = {
            {kDeviceEventProgress, 1024 * 100 / 1056}, {kDeviceEventProgress, 100}, {kDeviceEventUpgradeEnded, 0}};
        EXPECT_EQ(handler.Events(), expected);
        EXPECT_EQ(device->GetState(), kDeviceStateUpgradeDone);

        fw->Release();
        manager->Release();
    }));
    EXPECT_TRUE(node.Stop(10000)) << node.LogTail(20);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
