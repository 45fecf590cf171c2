// One ZVVNM program, started as a console program in a network namespace of its own, under the
// traffic of hostile peers: frames written straight onto its Ethernet leg from the hub side
// (spoofed senders, floods of broadcasts, pass-through frames for a boot-loader client that never
// reads), junk datagrams and connections on its local ports, floods of management requests. The
// node must neither stall nor grow without bound; what it drops it counts, and the counts are read
// from its console ("T" transport, "S" statistics). Real time throughout, so every wait is a
// bounded deadline. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "E2ETestSupport.h"
#include "NodeProcess.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/WireCodec.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "support/Netns.h"
#include "zuz/core/VNMCore.h"
#include "zuz/links/TCPIPLinkController.h"
#include "zuz/transport/BLMFrame.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"

namespace {

using namespace ZE2E;
using ZNodeTest::Bytes;
using ZVNS::DeviceID;
using Mac = std::array<uint8_t, 6>;

constexpr char kNamespacePrefix[] = "zvhp-";
constexpr uint64_t kRelaySeed = 20261213;
constexpr uint16_t kNodePort = 41101;
constexpr uint32_t kMachineID = 0x5A0000A1;
constexpr uint32_t kLinkCap = 4;
const Mac kNodeMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr int kStartWaitMs = 8000;
constexpr int kIdentityWaitMs = 5000;
constexpr int kAnswerWaitMs = 4000;
constexpr int kConsoleWaitMs = 5000;

// A spoofed sender: locally administered, numbered.
Mac SpoofedMac(uint32_t i) { return {0x02, 0x66, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0x01}; }

ZVG::CTransportAddress EthernetAddress(const Mac& mac)
{
    ZVG::CTransportAddress a;
    a.type = ZVG::CTransportAddress::kTypeEthernet;
    std::memcpy(a.mac, mac.data(), mac.size());
    return a;
}

// The last number that follows `label` in the text, or -1.
long long LastNumberAfter(const std::string& text, const std::string& label)
{
    const size_t at = text.rfind(label);
    if (at == std::string::npos)
        return -1;
    size_t p = at + label.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == ':' || text[p] == '['))
        ++p;
    if (p >= text.size() || text[p] < '0' || text[p] > '9')
        return -1;
    return std::stoll(text.substr(p));
}

// Sends frames onto the node's leg from the hub side, as any peer on the wire could.
class CWire {
public:
    ~CWire()
    {
        for (int fd : {m_fd, m_readFd})
            if (fd >= 0)
                ::close(fd);
    }

    std::string Open(const std::string& hubNs, const std::string& leg)
    {
        ZTest::CNetnsPair::RunIn(hubNs, [&] {
            m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ZTest::kRelayEtherType));
            if (m_fd < 0)
                return;
            int buffer = ZTest::kRelaySocketBuffer;
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            m_address.sll_family = AF_PACKET;
            m_address.sll_protocol = htons(ZTest::kRelayEtherType);
            m_address.sll_ifindex = int(::if_nametoindex(leg.c_str()));
            m_address.sll_halen = 6;
            m_readFd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ZTest::kRelayEtherType));
            if (m_readFd >= 0 &&
                ::bind(m_readFd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
                ::close(m_readFd);
                m_readFd = -1;
            }
        });
        if (m_fd < 0 || m_readFd < 0 || m_address.sll_ifindex == 0)
            return "cannot write onto " + leg;
        return {};
    }

    // Forgets what the node has sent so far.
    void Drain()
    {
        uint8_t frame[ZTest::kRelayReadBuffer];
        while (::recv(m_readFd, frame, sizeof frame, 0) > 0) {
        }
    }

    // Whether the node sends a frame to `to` within the time.
    bool WaitForFrameTo(const Mac& to, int timeoutMs)
    {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t frame[ZTest::kRelayReadBuffer];
        while (SteadyClock::now() < deadline) {
            pollfd p{m_readFd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_ll from = {};
            socklen_t fromSize = sizeof from;
            const ssize_t n =
                ::recvfrom(m_readFd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n >= 6 && from.sll_pkttype != PACKET_OUTGOING && std::memcmp(frame, to.data(), 6) == 0)
                return true;
        }
        return false;
    }

    // One Ethernet frame of the node's EtherType carrying `payload`.
    bool Send(const Mac& to, const Mac& from, const uint8_t* payload, size_t size)
    {
        std::vector<uint8_t> frame(to.begin(), to.end());
        frame.insert(frame.end(), from.begin(), from.end());
        frame.push_back(uint8_t(ZTest::kRelayEtherType >> 8));
        frame.push_back(uint8_t(ZTest::kRelayEtherType));
        frame.insert(frame.end(), payload, payload + size);
        std::memcpy(m_address.sll_addr, to.data(), to.size());
        return ::sendto(m_fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&m_address),
                        sizeof m_address) == ssize_t(frame.size());
    }

    // An unsequenced (broadcast) transport frame from `from` carrying the messages.
    bool SendBroadcast(const Mac& from, const std::vector<Bytes>& messages)
    {
        std::vector<ZUZ::CEthMessageView> views;
        for (const Bytes& m : messages)
            views.push_back({m.data(), uint32_t(m.size())});
        uint8_t frame[ZUZ::kEthFrameMaxSize];
        const uint32_t size =
            ZUZ::BuildEthFrame(frame, ZUZ::kEthSendBroadcast, ZUZ::kEthBroadcastSequence, EthernetAddress(kBroadcastMac),
                               EthernetAddress(from), views.data(), uint32_t(views.size()));
        return size != 0 && Send(kBroadcastMac, from, frame, size);
    }

    // A pass-through frame, as a device in boot-loader mode sends it to the node.
    bool SendPassThrough(const Mac& from, const Bytes& payload)
    {
        uint8_t frame[ZUZ::kEthFrameMaxSize] = {};
        ZVG::StoreU32(frame, ZUZ::kEthPassThroughFlags);
        ZVG::StoreU32(frame + 4, uint32_t(payload.size()));
        std::memcpy(frame + ZUZ::kEthPassThroughHeaderSize, payload.data(), payload.size());
        const uint32_t size = ZUZ::SealEthPassThroughFrame(frame, uint32_t(ZUZ::kEthPassThroughHeaderSize + payload.size()));
        return size != 0 && Send(kNodeMac, from, frame, size);
    }

private:
    int m_fd = -1;
    int m_readFd = -1;
    sockaddr_ll m_address = {};
};

// A plain TCP or UDP socket made inside the node's namespace.
int SocketIn(const std::string& ns, int type)
{
    int fd = -1;
    ZTest::CNetnsPair::RunIn(ns, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    return fd;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// 1: the peer ended the stream, 0: nothing happened within the time, 2: data arrived.
int WaitForPeer(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return 0;
    uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? 2 : 1;
}

class Client final : public ZNodeTest::NodeClient {};

class HostileNode {
public:
    HostileNode() : hub(kNamespacePrefix, 1, kRelaySeed) {}
    ~HostileNode() { Stop(); }

    std::string Start()
    {
        std::string why = hub.SkipReason();
        if (!why.empty())
            return why;
        char mac[32];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", kNodeMac[0], kNodeMac[1], kNodeMac[2],
                      kNodeMac[3], kNodeMac[4], kNodeMac[5]);
        if (ZTest::RunCommand("ip -n " + hub.nodeNs[0] + " link set dev " + hub.nodeIf[0] + " address " + mac,
                              true) != 0)
            return "cannot set the MAC address of " + hub.nodeIf[0];
        char pattern[] = "/tmp/zvhp-root-XXXXXX";
        if (!::mkdtemp(pattern))
            return "cannot make the node's folder";
        folder = pattern;
        root = folder + "/node";
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec)
            return "cannot make " + root;
        {
            CScopedRoot scoped(root);
            const std::u16string adapter = Wide(hub.nodeIf[0]);
            if (!ZVG::RegWriteString(adapter.c_str(), ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet) ||
                !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, kNodePort) ||
                !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryMaxTCPIPLinks, kLinkCap) ||
                !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZVG::kMachineIDValue, kMachineID))
                return "cannot write the node's settings";
        }
        why = wire.Open(hub.hubNs, hub.hubIf[0]);
        if (!why.empty())
            return why;
        why = node.Start(hub.nodeNs[0], "victim", root, folder + "/node.log", true);
        if (!why.empty())
            return why;
        // The probes hold no link once closed and purged.
        if (!WaitUntil([&] { return Connect() != nullptr || !node.Running(); }, kStartWaitMs, 50) || !node.Running())
            return "the node does not accept programs; its output:\n" + node.LogTail(30);
        return {};
    }

    void Stop()
    {
        node.Kill();
        hub.Remove();
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            folder.clear();
        }
    }

    std::unique_ptr<Client> Connect(uint16_t port = kNodePort)
    {
        std::unique_ptr<Client> c;
        bool ok = false;
        ZTest::CNetnsPair::RunIn(hub.nodeNs[0], [&] {
            c = std::make_unique<Client>();
            ok = c->Connect(port);
        });
        if (!ok)
            c.reset();
        return c;
    }

    // Runs a console command and answers what it printed (the output up to the next command).
    std::string Console(const std::string& command, const std::string& lastLineLabel)
    {
        const size_t before = node.Log().size();
        if (!node.SendInput(command + "\n"))
            return {};
        std::string out;
        WaitUntil(
            [&] {
                const std::string log = node.Log();
                out = log.size() > before ? log.substr(before) : std::string();
                const size_t at = out.find(lastLineLabel);
                return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            kConsoleWaitMs, 20);
        return out;
    }

    ZTest::CNetnsHub hub;
    CWire wire;
    CNodeProcess node;
    std::string folder;
    std::string root;
};

class HostilePeerNetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net = new HostileNode();
        skipReason = net->Start();
    }
    static void TearDownTestSuite()
    {
        delete net;
        net = nullptr;
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << "ZVVNM in a network namespace not available: " << skipReason;
        ASSERT_TRUE(net->node.Running()) << net->node.LogTail(30);
    }
    void TearDown() override
    {
        if (HasFailure() && net)
            std::fprintf(stderr, "---- node output\n%s", net->node.LogTail(40).c_str());
    }

    // A program on the node with a device declared; its identifier in `device`.
    static std::unique_ptr<Client> Program(const DeviceID& wanted, DeviceID& device)
    {
        std::unique_ptr<Client> c = net->Connect();
        EXPECT_NE(c, nullptr);
        if (c)
            device = DeclareDevice(*c, wanted, kIdentityWaitMs, kAnswerWaitMs);
        return c;
    }

    // How long the node takes to answer a tray request (fitness), -1 when it does not within 2 s.
    static long long FitnessAnswerMs(Client& client, uint16_t tx, const DeviceID& device)
    {
        ZVG::CPacket frame;
        frame.SetUp(ZVG::kFlagsLM_Request);
        auto* m = new ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest();
        m->transactionId = tx;
        m->device = device;
        EXPECT_EQ(frame.AddMessage(m), ZVG::kPacketOK);
        const auto start = SteadyClock::now();
        if (!client.Send(frame))
            return -1;
        const bool answered = client.Gets(
            [&](const Bytes& b) {
                ZVG::CPacket f;
                ZVG::CZVMessage_LM_ZUZTray_GetFitnessReply* r = nullptr;
                return ParseFirst(b, ZVG::kCodeLM_ZUZTray_GetFitnessReply, f, r) && r->transactionId == tx;
            },
            2000);
        return answered ? MsSince(start) : -1;
    }

    static HostileNode* net;
    static std::string skipReason;
};

HostileNode* HostilePeerNetnsTest::net = nullptr;
std::string HostilePeerNetnsTest::skipReason;

// Junk ahead of a real discovery query costs it no wake: it is answered at once, not a second per
// datagram later. The node's TCP port listens a little before its discovery socket is bound, so a
// first answer, to a warm-up asker on a loopback address of its own, shows the responder is up; a
// warm-up query answered late cannot then be taken for the timed one.
TEST_F(HostilePeerNetnsTest, ADiscoveryQueryBehindFiftyJunkDatagramsIsAnsweredAtOnce)
{
    const sockaddr_in queryPort = Loopback(ZUZ::kDiscoveryQueryPort);
    auto boundSocket = [](uint32_t address, uint16_t port) {
        const int fd = SocketIn(net->hub.nodeNs[0], SOCK_DGRAM);
        sockaddr_in a = Loopback(port);
        a.sin_addr.s_addr = htonl(address);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    auto ask = [&](int from) {
        return ::sendto(from, ZUZ::kDiscoveryQuery, ZUZ::kDiscoveryDatagramSize, 0,
                        reinterpret_cast<const sockaddr*>(&queryPort), sizeof queryPort) ==
               ssize_t(ZUZ::kDiscoveryDatagramSize);
    };
    auto answered = [](int at, int timeoutMs) {
        pollfd p{at, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t answer[16];
        return ::recv(at, answer, sizeof answer, 0) == ssize_t(ZUZ::kDiscoveryDatagramSize) &&
               std::memcmp(answer, ZUZ::kDiscoveryAnswer, ZUZ::kDiscoveryDatagramSize) == 0;
    };
    constexpr uint32_t kWarmUpAddress = INADDR_LOOPBACK + 1; // 127.0.0.2
    const int warmAsker = boundSocket(kWarmUpAddress, 0);
    const int warmAnswers = boundSocket(kWarmUpAddress, ZUZ::kDiscoveryAnswerPort);
    const int asker = boundSocket(INADDR_LOOPBACK, 0);
    const int answers = boundSocket(INADDR_LOOPBACK, ZUZ::kDiscoveryAnswerPort);
    ASSERT_GE(warmAsker, 0);
    ASSERT_GE(warmAnswers, 0);
    ASSERT_GE(asker, 0);
    ASSERT_GE(answers, 0);

    bool up = false;
    const auto upDeadline = SteadyClock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!up && SteadyClock::now() < upDeadline) {
        ASSERT_TRUE(ask(warmAsker));
        up = answered(warmAnswers, 500);
    }
    ASSERT_TRUE(up) << "the node never answered a discovery query";

    const uint8_t junk[4] = {'j', 'u', 'n', 'k'};
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(::sendto(asker, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&queryPort), sizeof queryPort),
                  ssize_t(sizeof junk));
    const auto start = SteadyClock::now();
    ASSERT_TRUE(ask(asker));
    EXPECT_TRUE(answered(answers, 5000)) << "no answer behind the junk";
    EXPECT_LT(MsSince(start), 2500);
    for (int fd : {warmAsker, warmAnswers, asker, answers})
        ::close(fd);
}

// Each TCP link costs two threads: beyond the cap ("MaxTCPIPLinks") a connection is closed at once
// and the console says so; once links end, connections are accepted again.
TEST_F(HostilePeerNetnsTest, TCPLinksBeyondTheCapAreRefusedWithAConsoleLine)
{
    // The node's TCP links (those waiting for their purge too), from its link page.
    const auto tcpLinks = [&] {
        const std::string page = net->Console("M\nN", "Clock Master :");
        size_t n = 0;
        for (size_t at = page.find("Type = TCPIP"); at != std::string::npos; at = page.find("Type = TCPIP", at + 1))
            ++n;
        return n;
    };
    // Probes of the start-up and earlier tests' programs are gone once purged.
    ASSERT_TRUE(WaitUntil([&] { return tcpLinks() == 0; }, 10000, 100)) << "links left: " << tcpLinks();
    std::vector<int> open;
    int refused = -1;
    for (uint32_t i = 0; i < kLinkCap + 2 && refused < 0; ++i) {
        const int fd = SocketIn(net->hub.nodeNs[0], SOCK_STREAM);
        ASSERT_GE(fd, 0);
        const sockaddr_in to = Loopback(kNodePort);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        if (WaitForPeer(fd, 2500) == 1) {
            refused = int(i);
            ::close(fd);
        } else {
            open.push_back(fd);
        }
    }
    EXPECT_EQ(refused, int(kLinkCap)) << "connections kept before the refusal: " << open.size();
    const std::string line = "TCP/IP connection refused: " + std::to_string(kLinkCap) + " links open (MaxTCPIPLinks " +
                             std::to_string(kLinkCap) + ")";
    EXPECT_TRUE(WaitUntil([&] { return net->node.Log().find(line) != std::string::npos; }, 2000)) << line;

    for (int fd : open)
        ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return tcpLinks() == 0; }, 10000, 100)) << "links left: " << tcpLinks();
    std::unique_ptr<Client> again = net->Connect();
    ASSERT_NE(again, nullptr);
    DeviceID device;
    std::unique_ptr<Client> program = Program(DeviceID(0x60, 7, 7), device);
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(device.IsNull()) << "a connection after the others ended is served";
}

// A flood of broadcast frames from the wire is bounded: what exceeds the queue is dropped and
// counted, and the node stays responsive throughout.
TEST_F(HostilePeerNetnsTest, ABroadcastFloodIsBoundedCountedAndLeavesTheNodeResponsive)
{
    DeviceID device;
    std::unique_ptr<Client> program = Program(DeviceID(0x61, 1, 1), device);
    ASSERT_FALSE(device.IsNull());

    // Where-is requests for devices nobody has: cheap to send, each one handled by the core.
    std::vector<Bytes> messages;
    for (uint32_t i = 0; i < ZUZ::kEthMaxMessagesPerFrame; ++i) {
        ZVG::CPacket m;
        ASSERT_TRUE(m.BuildNCM_WhereIsDeviceIDRequest(DeviceID(0x7E, 1, i, 1)));
        messages.push_back(ZNodeTest::Serialize(m));
    }
    constexpr uint32_t kFrames = 40000;
    for (uint32_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(net->wire.SendBroadcast(SpoofedMac(i % 64), messages)) << "frame " << i;

    const long long answerMs = FitnessAnswerMs(*program, 1, device);
    EXPECT_GE(answerMs, 0) << "no answer after the flood";
    const std::string report = net->Console("T", "#Send windows given up to make room");
    const long long dropped = LastNumberAfter(report, "#Received broadcast dropped, queue full");
    const long long received = LastNumberAfter(report, "#Received:");
    // Whether the flood outruns the node depends on the build and the load (a fast build keeps up):
    // either way the drop counter is kept, the node took the flood in and its queue kept its bound.
    ASSERT_GE(dropped, 0) << report;
    EXPECT_GT(received, 0) << report;
    const long long queued = LastNumberAfter(report, "Hi [") + LastNumberAfter(report, "Med [") +
                              LastNumberAfter(report, "Lo [");
    EXPECT_LE(queued, ZUZ::kEthReceiveUnsequencedLimit) << report;
}

// Where-is requests from spoofed senders each make the node answer a peer that never acknowledges:
// the windows stay within their cap and are all given up within seconds.
TEST_F(HostilePeerNetnsTest, SpoofedWhereIsRequestsKeepTheSendWindowsCapped)
{
    DeviceID device;
    std::unique_ptr<Client> program = Program(DeviceID(0x62, 1, 1), device);
    ASSERT_FALSE(device.IsNull());
    ZVG::CPacket request;
    ASSERT_TRUE(request.BuildNCM_WhereIsDeviceIDRequest(device));
    const Bytes whereIs = ZNodeTest::Serialize(request);

    // More spoofed senders than the cap must reach the node while their windows last; under load
    // the kernel may drop some of a burst, so the flood goes on until the node has counted enough.
    const long long before = LastNumberAfter(net->Console("T", "#Received:"), "#Received:");
    ASSERT_GE(before, 0);
    constexpr uint32_t kMaxSpoofed = 4 * ZUZ::kEthMaxWindows;
    uint32_t sent = 0;
    for (bool enough = false; !enough && sent < kMaxSpoofed;) {
        for (uint32_t k = 0; k < 256; ++k, ++sent)
            ASSERT_TRUE(net->wire.SendBroadcast(SpoofedMac(1000 + sent), {whereIs})) << sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // within the broadcast bound
        if (sent >= ZUZ::kEthMaxWindows + 256)
            enough = LastNumberAfter(net->Console("T", "#Received:"), "#Received:") - before >
                     (long long)ZUZ::kEthMaxWindows + 100;
    }
    auto windows = [](const std::string& report) {
        size_t n = 0;
        for (size_t at = report.find("\n  MAC["); at != std::string::npos; at = report.find("\n  MAC[", at + 1))
            ++n;
        return n;
    };
    // Once the node has answered them all, the table holds at most its cap.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string report = net->Console("T", "#Send windows given up to make room");
            return LastNumberAfter(report, "#Sent directed") >= 0 &&
                   LastNumberAfter(report, "#Send windows given up to make room") > 0;
        },
        10000, 200));
    std::string report = net->Console("T", "#Send windows given up to make room");
    EXPECT_LE(windows(report), ZUZ::kEthMaxWindows) << report.substr(0, 400);
    EXPECT_GE(FitnessAnswerMs(*program, 2, device), 0);

    // Four unanswered transmissions half a second apart, then every due window goes in one pass.
    EXPECT_TRUE(WaitUntil([&] { return windows(net->Console("T", "#Send windows given up")) == 0; }, 8000, 250))
        << "windows left: " << windows(net->Console("T", "#Send windows given up"));
}

// A boot-loader client that stops reading while devices in boot-loader mode keep sending does not
// hold up the Ethernet receive path: its queue fills, it is dropped, and the node keeps answering
// the wire.
TEST_F(HostilePeerNetnsTest, ABootLoaderClientThatStopsReadingIsDroppedAndTheWireStaysServed)
{
    DeviceID device;
    std::unique_ptr<Client> program = Program(DeviceID(0x63, 1, 1), device);
    ASSERT_FALSE(device.IsNull());

    const int sleeper = SocketIn(net->hub.nodeNs[0], SOCK_STREAM);
    ASSERT_GE(sleeper, 0);
    int small = 4096;
    ::setsockopt(sleeper, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = Loopback(ZUZ::kBootLoaderManagerPort);
    ASSERT_EQ(::connect(sleeper, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

    Bytes payload(ZVBLM::kMaxBootLoaderPayload);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7);
    // Accepted on the server's next wake: served from then on (the little read here is all the
    // client ever reads).
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (!net->wire.SendPassThrough(SpoofedMac(5000), payload))
                return false;
            pollfd p{sleeper, POLLIN, 0};
            return ::poll(&p, 1, 50) == 1;
        },
        10000, 0))
        << "the boot-loader server never served the client";
    // More than the socket buffers between the node and the client hold, and the queue beyond.
    for (uint32_t i = 0; i < 32 * ZUZ::kBLMClientQueueLimit; ++i) {
        ASSERT_TRUE(net->wire.SendPassThrough(SpoofedMac(5000), payload));
        if (i % 64 == 63)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The wire is still served: a where-is request for the program's device is answered at once.
    ZVG::CPacket request;
    ASSERT_TRUE(request.BuildNCM_WhereIsDeviceIDRequest(device));
    net->wire.Drain();
    ASSERT_TRUE(net->wire.SendBroadcast(SpoofedMac(5001), {ZNodeTest::Serialize(request)}));
    EXPECT_TRUE(net->wire.WaitForFrameTo(SpoofedMac(5001), 1000)) << "the node's Ethernet receive path stalls";

    // The client was dropped: what it was sent ends with the end of the stream.
    bool ended = false;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (!ended && SteadyClock::now() < deadline) {
        pollfd p{sleeper, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        uint8_t chunk[65536];
        const ssize_t n = ::recv(sleeper, chunk, sizeof chunk, 0);
        ended = n <= 0;
    }
    EXPECT_TRUE(ended) << "the client that stopped reading is still served";
    ::close(sleeper);
}

// A flood of interface-list requests (each asks the driver for the adapters) is cut to a bounded
// backlog answered without the core lock: the node's own business goes on meanwhile.
TEST_F(HostilePeerNetnsTest, AFloodOfInterfaceListRequestsLeavesTheNodeResponsive)
{
    DeviceID device;
    std::unique_ptr<Client> tray = Program(DeviceID(0x64, 1, 1), device);
    ASSERT_FALSE(device.IsNull());
    constexpr uint16_t kPerFrame = 40;
    constexpr uint16_t kFrames = 10;
    for (uint16_t f = 0; f < kFrames; ++f) {
        ZVG::CPacket frame;
        frame.SetUp(ZVG::kFlagsLM_Request);
        for (uint16_t i = 0; i < kPerFrame; ++i) {
            auto* m = new ZVG::CZVMessage_LM_ZUZTray_GetInterfacesRequest();
            m->transactionId = uint16_t(100 + f * kPerFrame + i);
            m->device = device;
            m->options = ZVG::kGetInterfacesOptionList;
            ASSERT_EQ(frame.AddMessage(m), ZVG::kPacketOK);
        }
        ASSERT_TRUE(tray->Send(frame));
    }
    const long long answerMs = FitnessAnswerMs(*tray, 4, device);
    EXPECT_GE(answerMs, 0);
    EXPECT_LT(answerMs, 1000);
    const std::string statistics = net->Console("S", "Interface requests dropped");
    EXPECT_GT(LastNumberAfter(statistics, "Interface requests dropped (too many waiting)"), 0) << statistics;
}

// Settings the node cannot use are never silently lost: a damaged file is kept beside and the
// defaults used, an out-of-range port is refused, both said on the console.
TEST_F(HostilePeerNetnsTest, DamagedOrOutOfRangeSettingsAreSaidKeptAndReplacedByDefaults)
{
    const std::string root = net->folder + "/damaged";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    ASSERT_FALSE(ec);
    std::string values;
    {
        CScopedRoot scoped(root);
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 41999));
        values = ZPlatform::CSettingsStore(ZPlatform::GetRegistryFolder()).KeyFolder(ZVG::kServiceRegistryKey) +
                 "/.values";
    }
    const std::string damaged("ZVR1\x09\0\0\0truncated", 17);
    std::ofstream(values, std::ios::binary | std::ios::trunc) << damaged;

    auto run = [&](const std::string& expectedLine) {
        CNodeProcess second;
        ASSERT_EQ(second.Start(net->hub.nodeNs[0], "second", root, root + ".log"), "");
        EXPECT_TRUE(WaitUntil([&] { return net->Connect(ZUZ::kTCPIPLinkDefaultPort) != nullptr; }, kStartWaitMs, 50))
            << "not listening on the default port:\n" << second.LogTail(20);
        const std::string log = second.Log();
        EXPECT_NE(log.find(expectedLine), std::string::npos) << log;
        EXPECT_NE(log.find("TCPIP Port: 40987"), std::string::npos) << log;
        EXPECT_TRUE(second.Stop(10000));
    };
    run("Settings file damaged: kept as " + values + ".damaged, default settings used");
    std::ifstream kept(values + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), damaged);

    {
        CScopedRoot scoped(root);
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 70000));
    }
    run("Setting TCPIPPort = 70000 is out of range (1-65535): default 40987 used");
}

} // namespace
