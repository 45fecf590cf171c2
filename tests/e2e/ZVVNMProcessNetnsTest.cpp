// Three ZVVNM programs, each started as a console program in a network namespace of its own with
// its own ZELVOR_ROOT, host name and "ActiveEthernet"; the namespaces meet at a relay (a switch
// that can lose frames). Scripted programs speak to every node over a TCP link on 127.0.0.1 inside
// that node's namespace. Everything is observed from outside the programs: what the scripted
// programs receive, and the frames the nodes put on their Ethernet legs (seen by a raw socket on
// the hub side of every leg). Real time throughout, so every wait is a bounded deadline. Needs
// root; skipped with the reason otherwise.
//
// The network is started once for the suite. Each test stands on its own (its own programs and
// devices), except that the last two end the nodes: one is killed, the others are told to stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2ETestSupport.h"
#include "NodeProcess.h"
#include "protocol/os/MachineID.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMMachine.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/WireCodec.h"
#include "support/Netns.h"
#include "zuz/core/DestinationCache.h"
#include "zuz/core/DeviceEnumeration.h"
#include "zuz/core/MachineInformation.h"
#include "zuz/transport/TransportFrame.h"
#include "service/ZVVNMController.h"

#ifndef ZELVOR_ZVVNM_PATH
#error "ZELVOR_ZVVNM_PATH must name the ZVVNM program"
#endif

namespace {

using namespace ZE2E;
using ZNodeTest::Bytes;
using ZNodeTest::FirstCode;
using ZNodeTest::NodeClient;
using ZVNS::DeviceID;

constexpr size_t kNodes = 3;
constexpr uint64_t kRelaySeed = 20261213;
// Distinct from the in-process suite's, so both can be on the machine at once.
constexpr char kNamespacePrefix[] = "zvpn-";
// The nodes listen on their own ports (each in its own namespace), so a start that ignored the
// setting would be seen.
constexpr uint16_t kFirstTCPIPPort = 41001;
constexpr uint32_t kFirstMachineID = 0x5A000001;

// Waits of the suite (real time).
constexpr int kStartWaitMs = 30000;   // a node's TCP link accepts (slow at load, under sanitizers)
constexpr int kSettleWaitMs = 30000;  // pings from all, only the lowest claims the clock
constexpr int kStopWaitMs = 10000;    // a told node ends
constexpr int kIdentityWaitMs = 5000; // an identity is granted (random delay plus quiet time)
constexpr int kAnswerWaitMs = 4000;
// A killed node: the transport gives its address up after about two seconds of repeats and the
// destination cache tells at its next one-second step; the network-modified notice follows the
// neighbour's ageing (five one-second steps) and the notice's 1.5 s delay.
constexpr long long kLostLatestMs = 5000;
constexpr long long kModifiedEarliestMs = 3000;
constexpr long long kModifiedLatestMs = 8000;

constexpr uint8_t LastMacByte(size_t node) { return uint8_t(node + 1); }

std::string NodeName(size_t node) { return "node" + std::to_string(node + 1); }

// ---------------------------------------------------------------------------------------------
// What the nodes put on their legs

struct SSeenMessage {
    SteadyClock::time_point when; // the kernel's receive stamp of the frame, not when the sniffer read it
    size_t node = 0;       // the leg it came from
    bool broadcast = false;
    uint32_t code = 0;
    uint8_t pingFlags = 0; // pings
    uint64_t pingTime = 0; // pings: the sender's global clock
    uint8_t modifiedFlags = 0; // network-modified notices
    DeviceID device;       // where-is requests and replies: the device asked about
    // Sequenced frames: the transport repeats a frame whose acknowledgement is late (at load it
    // is), with the same sequence number toward the same address.
    bool sequenced = false;
    uint32_t sequence = 0;
    std::array<uint8_t, 6> to{};
    uint16_t index = 0; // of the message in its frame
};

// Raw sockets on the hub side of every leg; records every message a node sends.
class CLegSniffer {
public:
    ~CLegSniffer() { Stop(); }

    std::string Open(const std::string& hubNs, const std::vector<std::string>& legs)
    {
        bool ok = true;
        ZTest::CNetnsPair::RunIn(hubNs, [&] {
            for (const std::string& leg : legs) {
                const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ZTest::kRelayEtherType));
                sockaddr_ll a = {};
                a.sll_family = AF_PACKET;
                a.sll_protocol = htons(ZTest::kRelayEtherType);
                a.sll_ifindex = int(::if_nametoindex(leg.c_str()));
                if (fd < 0 || a.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    if (fd >= 0)
                        ::close(fd);
                    ok = false;
                    return;
                }
                // The kernel stamps every frame as it arrives, so a sniffer that reads late (at
                // load) still records when each frame was on the leg.
                const int on = 1;
                if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
                    ::close(fd);
                    ok = false;
                    return;
                }
                m_fds.push_back(fd);
            }
        });
        if (!ok || m_fds.size() != legs.size())
            return "cannot watch the legs";
        m_thread = std::thread([this] { Run(); });
        return {};
    }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

    std::vector<SSeenMessage> Since(SteadyClock::time_point start)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<SSeenMessage> out;
        for (const SSeenMessage& m : m_seen)
            if (m.when >= start)
                out.push_back(m);
        return out;
    }

    // Whether every frame the leg carried up to `t` has been recorded: frames of a leg are read in
    // order, and the nodes ping every second, so a later one shows up soon.
    bool RecordedUpTo(size_t leg, SteadyClock::time_point t)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_latest[leg] > t;
    }

    // The address a node names itself by in its pings (type none until one was seen).
    ZVG::CTransportAddress Address(size_t node)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_addresses[node];
    }

private:
    void Run()
    {
        std::vector<pollfd> fds;
        for (int fd : m_fds)
            fds.push_back({fd, POLLIN, 0});
        uint8_t buffer[ZTest::kRelayReadBuffer];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), ZTest::kRelayPollMs) <= 0)
                continue;
            for (size_t leg = 0; leg < fds.size(); ++leg) {
                for (int i = 0; i < 64; ++i) { // bounded per pass
                    sockaddr_ll from = {};
                    iovec io = {buffer, sizeof buffer};
                    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
                    msghdr msg = {};
                    msg.msg_name = &from;
                    msg.msg_namelen = sizeof from;
                    msg.msg_iov = &io;
                    msg.msg_iovlen = 1;
                    msg.msg_control = control;
                    msg.msg_controllen = sizeof control;
                    const ssize_t n = ::recvmsg(fds[leg].fd, &msg, 0);
                    if (n <= 0)
                        break;
                    // Frames the relay writes out to the node are not the node's.
                    if (from.sll_pkttype != PACKET_OUTGOING)
                        Record(leg, buffer, size_t(n), Stamp(msg));
                }
            }
        }
    }

    // The frame's kernel stamp (wall time) on the steady clock; the read time when there is none.
    static SteadyClock::time_point Stamp(msghdr& msg)
    {
        const auto steadyNow = SteadyClock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
                c->cmsg_len < CMSG_LEN(sizeof(timespec)))
                continue;
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const auto stamped = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
            const auto age = std::chrono::system_clock::now() - stamped;
            if (age < std::chrono::system_clock::duration::zero())
                return steadyNow;
            return steadyNow - std::chrono::duration_cast<SteadyClock::duration>(age);
        }
        return steadyNow;
    }

    void Record(size_t leg, const uint8_t* frame, size_t size, SteadyClock::time_point now)
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_latest[leg] = std::max(m_latest[leg], now);
        }
        if (size < ZTest::kRelayEthernetHeader + ZUZ::kEthHeaderSize)
            return;
        const bool broadcast = frame[0] == 0xFF && frame[1] == 0xFF && frame[2] == 0xFF && frame[3] == 0xFF &&
                               frame[4] == 0xFF && frame[5] == 0xFF;
        const uint8_t* t = frame + ZTest::kRelayEthernetHeader;
        const size_t tsize = size - ZTest::kRelayEthernetHeader;
        if ((ZVG::LoadU32(t) & ZUZ::kEthClassMask) != 0)
            return; // pass-through
        const uint32_t flags = ZVG::LoadU32(t);
        const uint32_t sequence = ZVG::LoadU32(t + 4);
        std::array<uint8_t, 6> to{};
        std::copy(frame, frame + to.size(), to.begin());
        const uint16_t count = ZVG::LoadU16(t + ZUZ::kEthHeaderSize - 2);
        size_t at = ZUZ::kEthHeaderSize;
        std::lock_guard<std::mutex> hold(m_mutex);
        for (uint16_t k = 0; k < count && k < ZUZ::kEthMaxMessagesPerFrame; ++k) {
            if (at + ZUZ::kEthMessageLengthSize > tsize)
                return;
            const size_t length = ZVG::LoadU16(t + at);
            at += ZUZ::kEthMessageLengthSize;
            if (length == 0 || at + length > tsize)
                return;
            const Bytes message(t + at, t + at + length);
            at += length + (length & 1);
            SSeenMessage seen;
            seen.when = now;
            seen.node = leg;
            seen.broadcast = broadcast;
            seen.code = FirstCode(message);
            seen.sequenced = (flags & ZUZ::kEthFlagSequenced) != 0;
            seen.sequence = sequence;
            seen.to = to;
            seen.index = k;
            ZVG::CPacket f;
            ZVG::CZVMessage_NCM_Ping* ping = nullptr;
            ZVG::CZVMessage_NCM_WhereIsDeviceIDRequest* whereIs = nullptr;
            ZVG::CZVMessage_NCM_WhereIsDeviceIDReply* whereIsReply = nullptr;
            ZVG::CZVMessage_NCM_NetworkModified* modified = nullptr;
            if (ParseFirst(message, ZVG::kCodeNCM_Ping, f, ping)) {
                seen.pingFlags = ping->flags;
                seen.pingTime = ping->time;
                m_addresses[leg] = ping->address;
            } else if (ParseFirst(message, ZVG::kCodeNCM_WhereIsDeviceIDRequest, f, whereIs)) {
                seen.device = whereIs->device;
            } else if (ParseFirst(message, ZVG::kCodeNCM_WhereIsDeviceIDReply, f, whereIsReply)) {
                seen.device = whereIsReply->device;
            } else if (ParseFirst(message, ZVG::kCodeNCM_NetworkModified, f, modified)) {
                seen.modifiedFlags = modified->flags;
            }
            if (m_seen.size() < kMaxRecorded)
                m_seen.push_back(seen);
        }
    }

    static constexpr size_t kMaxRecorded = 200000;

    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SSeenMessage> m_seen;
    std::array<ZVG::CTransportAddress, kNodes> m_addresses{};
    std::array<SteadyClock::time_point, kNodes> m_latest{};
};

size_t Count(const std::vector<SSeenMessage>& seen, size_t node, uint32_t code)
{
    size_t n = 0;
    for (const SSeenMessage& m : seen)
        n += m.node == node && m.code == code;
    return n;
}

// Messages of the code about the device that the node sent, each once however often the transport
// repeated its frame.
size_t CountSent(const std::vector<SSeenMessage>& seen, size_t node, uint32_t code, const DeviceID& device)
{
    std::set<std::tuple<std::array<uint8_t, 6>, uint32_t, uint16_t>> repeated;
    size_t n = 0;
    for (const SSeenMessage& m : seen) {
        if (m.node != node || m.code != code || m.device != device)
            continue;
        if (!m.sequenced || repeated.insert({m.to, m.sequence, m.index}).second)
            ++n;
    }
    return n;
}

size_t CountMasterPings(const std::vector<SSeenMessage>& seen, size_t node)
{
    size_t n = 0;
    for (const SSeenMessage& m : seen)
        n += m.node == node && m.code == ZVG::kCodeNCM_Ping && (m.pingFlags & ZUZ::kPingFlagMaster);
    return n;
}

// ---------------------------------------------------------------------------------------------
// The network

// A scripted program; its socket lives in the namespace it was made in.
class Client final : public NodeClient {};

class ProcessNetwork {
public:
    ProcessNetwork() : hub(kNamespacePrefix, kNodes, kRelaySeed) {}
    ~ProcessNetwork() { Stop(); }

    // Empty when the three programs run; otherwise why not.
    std::string Start()
    {
        std::string why = hub.SkipReason();
        if (!why.empty()) {
            unavailable = true;
            return why;
        }
        char pattern[] = "/tmp/zvpn-roots-XXXXXX";
        if (!::mkdtemp(pattern))
            return "cannot make the nodes' folders";
        folder = pattern;
        for (size_t i = 0; i < kNodes; ++i) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", LastMacByte(i));
            if (ZTest::RunCommand("ip -n " + hub.nodeNs[i] + " link set dev " + hub.nodeIf[i] + " address " + mac,
                                  true) != 0)
                return "cannot set the MAC address of " + hub.nodeIf[i];
        }
        why = sniffer.Open(hub.hubNs, hub.hubIf);
        if (!why.empty())
            return why;
        for (size_t i = 0; i < kNodes; ++i) {
            roots[i] = folder + "/" + NodeName(i);
            std::error_code ec;
            std::filesystem::create_directories(roots[i], ec);
            if (ec)
                return "cannot make " + roots[i];
            {
                CScopedRoot scoped(roots[i]);
                const std::u16string adapter = Wide(hub.nodeIf[i]);
                if (!ZVG::RegWriteString(adapter.c_str(), ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet) ||
                    !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, ports[i]) ||
                    !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZVG::kMachineIDValue, MachineID(i)))
                    return "cannot write the settings of " + NodeName(i);
            }
            why = nodes[i].Start(hub.nodeNs[i], NodeName(i), roots[i], folder + "/" + NodeName(i) + ".log");
            if (!why.empty())
                return why;
        }
        for (size_t i = 0; i < kNodes; ++i) {
            if (!WaitUntil([&] { return Probe(i) || !nodes[i].Running(); }, kStartWaitMs, 50) || !nodes[i].Running())
                return NodeName(i) + " does not accept programs; its output:\n" + nodes[i].LogTail(20);
        }
        return {};
    }

    void Stop()
    {
        for (CNodeProcess& n : nodes)
            n.Kill();
        sniffer.Stop();
        hub.Remove();
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            folder.clear();
        }
    }

    // A connected program on the node, or null.
    std::unique_ptr<Client> Connect(size_t node)
    {
        std::unique_ptr<Client> c;
        bool ok = false;
        ZTest::CNetnsPair::RunIn(hub.nodeNs[node], [&] {
            c = std::make_unique<Client>();
            ok = c->Connect(ports[node]);
        });
        if (!ok)
            c.reset();
        return c;
    }

    bool Probe(size_t node) { return Connect(node) != nullptr; }

    static uint32_t MachineID(size_t node) { return kFirstMachineID + uint32_t(node); }

    // The lowest node's pings claim the clock; the others' do not, and every node pings.
    bool Settled(int windowMs)
    {
        const auto seen = sniffer.Since(SteadyClock::now() - std::chrono::milliseconds(windowMs));
        if (CountMasterPings(seen, 0) == 0)
            return false;
        for (size_t i = 1; i < kNodes; ++i)
            if (Count(seen, i, ZVG::kCodeNCM_Ping) < 2 || CountMasterPings(seen, i) != 0)
                return false;
        return true;
    }

    std::string Logs()
    {
        std::string all;
        for (size_t i = 0; i < kNodes; ++i)
            all += "---- " + NodeName(i) + " (" + nodes[i].LogPath() + ")\n" + nodes[i].LogTail(25);
        return all;
    }

    bool unavailable = false; // the machine cannot make the network (not a fault of the nodes)
    ZTest::CNetnsHub hub;
    CLegSniffer sniffer;
    std::string folder;
    std::string roots[kNodes];
    uint16_t ports[kNodes] = {kFirstTCPIPPort, kFirstTCPIPPort + 1, kFirstTCPIPPort + 2};
    CNodeProcess nodes[kNodes];
};

// ---------------------------------------------------------------------------------------------
// The suite

class ZVVNMProcessNetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net = new ProcessNetwork();
        const std::string why = net->Start();
        if (!why.empty()) {
            // A node that does not start is a failure; only a machine without namespaces skips.
            (net->unavailable ? skipReason : failReason) = why;
            return;
        }
        if (!WaitUntil([] { return net->Settled(2500); }, kSettleWaitMs, 50))
            failReason = "the nodes did not settle on one clock master within " + std::to_string(kSettleWaitMs) +
                         " ms\n" + net->Logs();
    }
    static void TearDownTestSuite()
    {
        delete net;
        net = nullptr;
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << "multi-node network of ZVVNM programs not available: " << skipReason;
        ASSERT_TRUE(failReason.empty()) << failReason;
    }
    void TearDown() override
    {
        if (HasFailure() && net)
            std::fprintf(stderr, "%s", net->Logs().c_str());
    }

    static std::unique_ptr<Client> Connect(size_t node)
    {
        std::unique_ptr<Client> c = net->Connect(node);
        EXPECT_NE(c, nullptr) << "cannot connect to " << NodeName(node);
        return c;
    }

    static DeviceID Declare(Client& client, const DeviceID& wanted)
    {
        return DeclareDevice(client, wanted, kIdentityWaitMs, kAnswerWaitMs);
    }
    static DeviceID FinishDeclaration(Client& client)
    {
        return FinishDeviceDeclaration(client, kIdentityWaitMs, kAnswerWaitMs);
    }

    // Sends `count` frames from `from` to `to` and expects each on the receiver, byte-identical,
    // in order, once.
    static void Stream(Client& sender, Client& receiver, const DeviceID& from, const DeviceID& to, uint32_t first,
                       uint32_t count, int timeoutMs)
    {
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < count; ++i) {
            sent.push_back(OutputFrame(from, to, first + i));
            ASSERT_TRUE(sender.Send(sent.back())) << "frame " << i;
        }
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        uint32_t got = 0;
        while (got < count && SteadyClock::now() < deadline) {
            const Bytes p = receiver.WaitFor(ZNodeTest::IsAPP, 200);
            if (p.empty())
                continue;
            ASSERT_EQ(p, sent[got]) << "frame " << got << " of " << count;
            ++got;
        }
        ASSERT_EQ(got, count);
        EXPECT_FALSE(receiver.Gets(ZNodeTest::IsAPP, 300)) << "a frame came twice";
    }

    static ProcessNetwork* net;
    static std::string skipReason;
    static std::string failReason;
};

ProcessNetwork* ZVVNMProcessNetnsTest::net = nullptr;
std::string ZVVNMProcessNetnsTest::skipReason;
std::string ZVVNMProcessNetnsTest::failReason;

TEST_F(ZVVNMProcessNetnsTest, NodesPingEverySecondAndOnlyTheLowestGivesTheClock)
{
    std::unique_ptr<Client> clients[kNodes];
    for (size_t i = 0; i < kNodes; ++i) {
        clients[i] = Connect(i);
        ASSERT_NE(clients[i], nullptr);
    }
    // A node takes a new program on at its next accept round: the window starts once every
    // program has heard the clock.
    for (size_t i = 0; i < kNodes; ++i)
        ASSERT_TRUE(clients[i]->Gets([](const Bytes& b) { return ClockKind(b) >= 0; }, 3000))
            << NodeName(i) << " gives its program no clock";
    for (size_t i = 0; i < kNodes; ++i)
        clients[i]->Drain(0);

    // Over four seconds every node pings about four times; only node 1's pings claim the clock,
    // and its program hears node 1's own clock while the others hear it relayed. The window is
    // judged by when the frames were on the legs (the kernel's stamps) and each notice by the ping
    // time it carries, so neither a late sniffer nor a late read of a program moves a ping in or
    // out of it.
    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::seconds(4);
    std::map<uint64_t, int> notices[kNodes]; // per program: ping time carried -> notices of it
    std::string heard;                       // when each program heard the clock, for the failure message
    auto read = [&] {
        for (size_t i = 0; i < kNodes; ++i) {
            const Bytes p = clients[i]->WaitFor([](const Bytes& b) { return ClockKind(b) >= 0; }, i ? 10 : 50);
            ZVG::CPacket f;
            ZVG::CZVMessage_LM_GlobalSynchronizedClock* m = nullptr;
            if (p.empty() || !ParseFirst(p, ZVG::kCodeLM_GlobalSynchronizedClock, f, m))
                continue;
            if (i == 0) {
                EXPECT_EQ(ClockKind(p), 1) << "node 1 gives its own clock";
            } else {
                EXPECT_EQ(ClockKind(p), 0) << NodeName(i) << " only relays";
            }
            ++notices[i][m->time];
            heard += NodeName(i) + "@" + std::to_string(MsSince(start)) + " ";
        }
    };
    auto recordedUpTo = [&](SteadyClock::time_point t) {
        for (size_t i = 0; i < kNodes; ++i)
            if (!net->sniffer.RecordedUpTo(i, t))
                return false;
        return true;
    };
    // The pings node 1 sent within the window, by the time they carry.
    auto masterPingsIn = [&](const std::vector<SSeenMessage>& seen) {
        std::set<uint64_t> times;
        for (const SSeenMessage& m : seen)
            if (m.node == 0 && m.code == ZVG::kCodeNCM_Ping && m.when <= end)
                times.insert(m.pingTime);
        return times;
    };
    // Every program has heard every ping of the window (the ones after it are not judged).
    auto allHeard = [&] {
        if (SteadyClock::now() <= end || !recordedUpTo(end))
            return false;
        for (uint64_t t : masterPingsIn(net->sniffer.Since(start)))
            for (size_t i = 0; i < kNodes; ++i)
                if (notices[i].count(t) == 0)
                    return false;
        return true;
    };
    const bool complete = WaitUntil([&] { read(); return allHeard(); }, 30000, 0);
    SCOPED_TRACE("clock heard at (ms): " + heard);
    EXPECT_TRUE(complete) << "a program missed a clock notice of the window, or the legs went quiet";
    // Every notice carries the time of one of node 1's pings, each heard once.
    const auto readUpTo = SteadyClock::now();
    EXPECT_TRUE(WaitUntil([&] { return recordedUpTo(readUpTo); }, 10000)) << "the legs went quiet";
    std::set<uint64_t> masterTimes;
    for (const SSeenMessage& m : net->sniffer.Since(start - std::chrono::seconds(2)))
        if (m.node == 0 && m.code == ZVG::kCodeNCM_Ping)
            masterTimes.insert(m.pingTime);
    for (size_t i = 0; i < kNodes; ++i) {
        for (const auto& [t, n] : notices[i]) {
            EXPECT_EQ(masterTimes.count(t), 1u) << NodeName(i) << ": a clock of " << t << " us that node 1 never sent";
            EXPECT_EQ(n, 1) << NodeName(i) << ": the clock of " << t << " us heard " << n << " times";
        }
    }
    std::vector<SSeenMessage> seen;
    for (const SSeenMessage& m : net->sniffer.Since(start))
        if (m.when <= end)
            seen.push_back(m);
    for (size_t i = 0; i < kNodes; ++i) {
        const size_t pings = Count(seen, i, ZVG::kCodeNCM_Ping);
        EXPECT_GE(pings, 3u) << NodeName(i);
        EXPECT_LE(pings, 5u) << NodeName(i);
        EXPECT_EQ(CountMasterPings(seen, i), i == 0 ? pings : 0u) << NodeName(i);
        for (const SSeenMessage& m : seen) {
            if (m.code == ZVG::kCodeNCM_Ping) {
                EXPECT_TRUE(m.broadcast);
            }
        }
    }
    // The lowest address is node 1's.
    for (size_t i = 0; i < kNodes; ++i)
        EXPECT_EQ(net->sniffer.Address(i).mac[5], LastMacByte(i));
}

TEST_F(ZVVNMProcessNetnsTest, TwoNodesAskingForTheSameIdentityAtOnceGetDifferentOnes)
{
    std::unique_ptr<Client> on2 = Connect(1);
    std::unique_ptr<Client> on3 = Connect(2);
    ASSERT_NE(on2, nullptr);
    ASSERT_NE(on3, nullptr);
    const DeviceID wanted(0x20, 1, 500);
    ZVG::CPacket request;
    ASSERT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false));
    ASSERT_TRUE(on2->Send(request));
    ASSERT_TRUE(on3->Send(request));
    const DeviceID got2 = FinishDeclaration(*on2);
    const DeviceID got3 = FinishDeclaration(*on3);
    ASSERT_FALSE(got2.IsNull());
    ASSERT_FALSE(got3.IsNull());
    EXPECT_NE(got2, got3);
}

TEST_F(ZVVNMProcessNetnsTest, TwoHundredFramesCrossTheNetworkInOrderOnceAfterOneWhereIs)
{
    std::unique_ptr<Client> sender = Connect(0);
    std::unique_ptr<Client> receiver = Connect(2);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    const DeviceID from = Declare(*sender, DeviceID(0x30, 1, 1));
    const DeviceID to = Declare(*receiver, DeviceID(0x30, 3, 3));
    ASSERT_FALSE(from.IsNull());
    ASSERT_FALSE(to.IsNull());
    receiver->Drain();

    // One request from node 1 (for that device) and one answer, from node 3 only.
    auto whereIsFromNode1 = [&](SteadyClock::time_point since) {
        size_t n = 0;
        for (const SSeenMessage& m : net->sniffer.Since(since))
            n += m.node == 0 && m.code == ZVG::kCodeNCM_WhereIsDeviceIDRequest && m.device == to;
        return n;
    };
    const auto start = SteadyClock::now();
    ASSERT_NO_FATAL_FAILURE(Stream(*sender, *receiver, from, to, 0, 200, 10000));
    EXPECT_EQ(whereIsFromNode1(start), 1u);
    const auto afterFirst = net->sniffer.Since(start);
    // Other lookups (the nodes' own applications, the identity checks) may be answered meanwhile.
    EXPECT_EQ(CountSent(afterFirst, 2, ZVG::kCodeNCM_WhereIsDeviceIDReply, to), 1u);
    EXPECT_EQ(CountSent(afterFirst, 1, ZVG::kCodeNCM_WhereIsDeviceIDReply, to), 0u);

    // The legs to nodes 2 and 3 now lose a fifth of what they carry toward the node: the data, the
    // pings and the broadcasts. What arrives arrives in order and once. A sender gives its peer up
    // when four transmissions of one frame go unanswered, which the losses make a matter of chance
    // within a few hundred frames: the frames that waited for it are then dropped, as designed,
    // and the program sends them again.
    ZTest::CImpairment loss;
    loss.lossPercent = 20;
    loss.maxConsecutiveDrops = 1;
    for (size_t i = 1; i < kNodes; ++i)
        net->hub.relay.SetImpairment(i, ZTest::ERelayDirection::ToNode, loss);
    const uint64_t droppedBefore = net->hub.relay.GetCounters(2, ZTest::ERelayDirection::ToNode).dropped;
    const std::vector<uint32_t> missing = StreamAllowingGiveUp(*sender, *receiver, from, to, 1000, 200, 25000);
    for (size_t i = 0; i < kNodes; ++i)
        net->hub.relay.SetImpairment(i, ZTest::ERelayDirection::ToNode, ZTest::CImpairment());
    EXPECT_GT(net->hub.relay.GetCounters(2, ZTest::ERelayDirection::ToNode).dropped, droppedBefore);
    if (missing.empty()) {
        EXPECT_EQ(whereIsFromNode1(start), 1u) << "the device stayed known";
    } else {
        std::vector<Bytes> again;
        for (uint32_t i : missing) {
            again.push_back(OutputFrame(from, to, 1000 + i));
            ASSERT_TRUE(sender->Send(again.back()));
        }
        for (size_t k = 0; k < again.size(); ++k)
            EXPECT_EQ(receiver->WaitFor(ZNodeTest::IsAPP, 10000), again[k]) << "resent frame " << k;
    }
}

TEST_F(ZVVNMProcessNetnsTest, EnumerationFromNodeTwoReturnsEveryDeviceOnceAndEnds)
{
    std::unique_ptr<Client> clients[kNodes];
    for (size_t i = 0; i < kNodes; ++i) {
        clients[i] = Connect(i);
        ASSERT_NE(clients[i], nullptr);
    }
    // One device of a scripted program on every node; the requester is node 2's.
    DeviceID declared[kNodes];
    for (size_t i = 0; i < kNodes; ++i) {
        declared[i] = Declare(*clients[i], DeviceID(0x40, uint16_t(i + 1), 2));
        ASSERT_FALSE(declared[i].IsNull());
    }
    const DeviceID requester = declared[1];
    clients[1]->Drain(200);

    ZVG::CDeviceDescriptor::Numbers any;
    any.flagsIncludeA = any.flagsIncludeB = any.flagsIncludeC = ZVG::CDeviceDescriptor::kNoMaskTest;
    any.majorFilter = any.minorFilter = ZVG::CDeviceDescriptor::kAnyU16;
    any.serialMin = any.serialMax = 0xFFFFFFFF;
    any.subIndexMin = any.subIndexMax = 0xFFFF;
    ZVG::CPacket first;
    // With the holding machine's name (option 0x01).
    ASSERT_TRUE(first.BuildSM_DeviceEnumerationFindFirstRequest(requester, 1, DeviceID(), any, true, false, true,
                                                                false, false));
    ASSERT_TRUE(clients[1]->Send(first));

    // Every answer names the node that holds the device, by address and by host name.
    std::multiset<DeviceID> found;
    std::map<uint8_t, std::set<DeviceID>> byNode;
    std::map<uint8_t, std::set<std::string>> machineNames;
    int doneStatus = -1;
    for (uint16_t step = 2; step < 64 && doneStatus < 0; ++step) {
        const Bytes p = clients[1]->WaitFor(
            [](const Bytes& b) {
                const uint32_t c = FirstCode(b);
                return c == ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode ||
                       c == ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode;
            },
            kAnswerWaitMs);
        ASSERT_FALSE(p.empty()) << "no answer at step " << step;
        ZVG::CPacket f;
        ZVG::CZVMessage_SM_DeviceEnumerationDoneReply* done = nullptr;
        if (ParseFirst(p, ZVG::CZVMessage_SM_DeviceEnumerationDoneReply::kCode, f, done)) {
            doneStatus = done->status;
            break;
        }
        ZVG::CZVMessage_SM_DeviceEnumerationReply* reply = nullptr;
        ASSERT_TRUE(ParseFirst(p, ZVG::CZVMessage_SM_DeviceEnumerationReply::kCode, f, reply));
        found.insert(reply->foundDevice);
        byNode[reply->descriptor.address.mac[5]].insert(reply->foundDevice);
        ASSERT_TRUE(reply->HasMachineName());
        machineNames[reply->descriptor.address.mac[5]].insert(
            reply->machineName.GetText() ? reply->machineName.GetText() : "");
        ZVG::CPacket next;
        ASSERT_TRUE(next.BuildSM_DeviceEnumerationFindNextRequest(requester, step, reply->descriptor));
        ASSERT_TRUE(clients[1]->Send(next));
    }
    EXPECT_EQ(doneStatus, ZUZ::kEnumerationDoneNetworkEnd);
    for (const DeviceID& d : found)
        EXPECT_EQ(found.count(d), 1u) << d.ToString() << " came more than once";

    // Each node holds the scripted program's device and its own application's two: the engine's
    // root device and the "ZUZ Manager" device, named by the node's machine identifier.
    EXPECT_EQ(byNode.size(), kNodes);
    for (size_t i = 0; i < kNodes; ++i) {
        std::set<DeviceID> rest = byNode[LastMacByte(i)];
        std::string all;
        for (const DeviceID& d : rest)
            all += d.ToString() + " ";
        EXPECT_EQ(machineNames[LastMacByte(i)], std::set<std::string>{NodeName(i)});
        const DeviceID manager(1, kZVVNMControllerDeviceMinor, ProcessNetwork::MachineID(i));
        EXPECT_EQ(rest.erase(declared[i]), 1u) << NodeName(i) << ": " << all;
        EXPECT_EQ(rest.erase(manager), 1u) << NodeName(i) << ": " << all;
        ASSERT_EQ(rest.size(), 1u) << NodeName(i) << ": " << all;
        const DeviceID engineRoot = *rest.begin();
        EXPECT_EQ(engineRoot.major, 1) << NodeName(i) << ": " << all;
        EXPECT_EQ(engineRoot.minor, 1) << NodeName(i) << ": " << all;
    }
}

TEST_F(ZVVNMProcessNetnsTest, MachineInformationAndNeighbourhoodAreAnswered)
{
    std::unique_ptr<Client> client = Connect(1);
    ASSERT_NE(client, nullptr);
    const DeviceID requester = Declare(*client, DeviceID(0x41, 2, 2));
    ASSERT_FALSE(requester.IsNull());
    const ZVG::CTransportAddress address[kNodes] = {net->sniffer.Address(0), net->sniffer.Address(1),
                                                    net->sniffer.Address(2)};

    // The lowest node's summary names it by its host name, with its higher neighbour.
    ZVG::CPacket info;
    ASSERT_TRUE(info.BuildSM_MachineInformationRequest(requester, 7, ZUZ::kMachineInfoKindLowest |
                                                                          ZUZ::kMachineInfoItemSummary));
    ASSERT_TRUE(client->Send(info));
    const Bytes p = client->WaitFor(
        [](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineInformationReply::kCode; },
        kAnswerWaitMs);
    ZVG::CPacket f;
    ZVG::CZVMessage_SM_MachineInformationReply* m = nullptr;
    ASSERT_TRUE(ParseFirst(p, ZVG::CZVMessage_SM_MachineInformationReply::kCode, f, m));
    EXPECT_EQ(m->transactionId, 7);
    EXPECT_EQ(m->address, address[0]);
    EXPECT_EQ(m->address2, address[1]);
    EXPECT_EQ(std::string(m->text.GetText() ? m->text.GetText() : ""), "node1");
    EXPECT_TRUE(m->info & ZUZ::kMachineInfoFlagLast);
    EXPECT_FALSE(m->info & ZUZ::kMachineInfoFlagNoHigher);

    // Neighbourhood: every node answers with its neighbours on either side.
    ZVG::CPacket hood;
    hood.SetUp(0x2340);
    hood.SetSourceDevice(requester);
    auto* q = new ZVG::CZVMessage_SM_MachineNeighbourhoodRequest();
    q->device = requester;
    q->status = 2;
    ASSERT_NE(hood.AddBuiltMessage(q), nullptr);
    ASSERT_TRUE(client->Send(hood));
    std::set<uint8_t> answered;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = client->WaitFor(
            [](const Bytes& b) { return FirstCode(b) == ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode; },
            kAnswerWaitMs);
        ZVG::CPacket rf;
        ZVG::CZVMessage_SM_MachineNeighbourhoodReply* n = nullptr;
        ASSERT_TRUE(ParseFirst(r, ZVG::CZVMessage_SM_MachineNeighbourhoodReply::kCode, rf, n)) << "answer " << i;
        answered.insert(n->address.mac[5]);
        ASSERT_EQ(n->firstCount, 2);
        ASSERT_EQ(n->secondCount, 2);
        if (n->address == address[1]) {
            EXPECT_EQ(n->firstAddresses[0], address[0]);
            EXPECT_EQ(n->firstAddresses[1].type, ZVG::CTransportAddress::kTypeNone);
            EXPECT_EQ(n->secondAddresses[0], address[2]);
        }
    }
    EXPECT_EQ(answered, (std::set<uint8_t>{LastMacByte(0), LastMacByte(1), LastMacByte(2)}));
}

TEST_F(ZVVNMProcessNetnsTest, DisconnectingProgramIsReportedDiscardedOnTheOtherNodes)
{
    std::unique_ptr<Client> watcher1 = Connect(0);
    std::unique_ptr<Client> watcher3 = Connect(2);
    std::unique_ptr<Client> leaving = Connect(1);
    ASSERT_NE(watcher1, nullptr);
    ASSERT_NE(watcher3, nullptr);
    ASSERT_NE(leaving, nullptr);
    const DeviceID gone = Declare(*leaving, DeviceID(0x50, 1, 9));
    ASSERT_FALSE(gone.IsNull());
    leaving->Close();
    auto isDiscarded = [&](const Bytes& b) {
        ZVG::CPacket f;
        ZVG::CZVMessage_SM_DeviceDiscarded* m = nullptr;
        return ParseFirst(b, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, f, m) && m->device == gone;
    };
    EXPECT_TRUE(watcher1->Gets(isDiscarded, 5000));
    EXPECT_TRUE(watcher3->Gets(isDiscarded, 5000));
}

// Ends node 3: runs after the tests above.
TEST_F(ZVVNMProcessNetnsTest, KilledNodeIsReportedLostToTheSenderAndTheNetworkModifiedToTheOthers)
{
    std::unique_ptr<Client> sender = Connect(0);
    std::unique_ptr<Client> receiver = Connect(2);
    std::unique_ptr<Client> watcher2 = Connect(1);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(watcher2, nullptr);
    const DeviceID from = Declare(*sender, DeviceID(0x60, 1, 1));
    const DeviceID to = Declare(*receiver, DeviceID(0x60, 3, 3));
    ASSERT_FALSE(from.IsNull());
    ASSERT_FALSE(to.IsNull());
    // The sender's node knows where the device is before node 3 goes.
    ASSERT_NO_FATAL_FAILURE(Stream(*sender, *receiver, from, to, 0, 5, 5000));
    sender->Drain(0);
    watcher2->Drain(0);

    net->nodes[2].Kill();
    const auto killed = SteadyClock::now();
    EXPECT_TRUE(WIFSIGNALED(net->nodes[2].Status()) && WTERMSIG(net->nodes[2].Status()) == SIGKILL);

    auto isLost = [&](const Bytes& b) {
        ZVG::CPacket f;
        ZVG::CZVMessage_LM_DeviceLostOrNotFound* m = nullptr;
        return ParseFirst(b, ZVG::kCodeLM_DeviceLostOrNotFound, f, m) && m->device == to &&
               m->reason == ZUZ::kDestinationAddressLost;
    };
    // Sending goes on (one frame every 100 ms) until the loss is told.
    bool lost = false;
    for (uint32_t i = 0; i < 60 && !lost; ++i) {
        ASSERT_TRUE(sender->Send(OutputFrame(from, to, 5000 + i)));
        lost = sender->Gets(isLost, 100);
    }
    const long long lostAfter = MsSince(killed);
    ASSERT_TRUE(lost) << "no loss reported";
    RecordProperty("lost_after_ms", std::to_string(lostAfter));
    EXPECT_LE(lostAfter, kLostLatestMs);

    // Node 3's pings stop: its last one ages out four to five of node 2's one-second steps after it
    // came, and node 2, which lost its only higher neighbour, tells the network and its programs
    // (the network's notice carries no restart of the identity checks, unlike a new neighbour's);
    // node 1 passes the notice on to its programs 1.5 s later. The ageing runs from the last ping
    // node 3 put on the wire, which on a loaded machine can be well over the usual second before
    // the kill; and a program may hear other notices meanwhile, so the one of the ageing is the
    // one node 2 puts on the wire.
    auto isModified = [](const Bytes& b) { return FirstCode(b) == ZVG::kCodeLM_NetworkModified; };
    EXPECT_TRUE(watcher2->Gets(isModified, 9000));
    SteadyClock::time_point lastPing{}, agedOut{};
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const SSeenMessage& m : net->sniffer.Since(killed - std::chrono::seconds(30))) {
                if (m.node == 2 && m.code == ZVG::kCodeNCM_Ping && m.when <= killed)
                    lastPing = std::max(lastPing, m.when);
                if (m.node == 1 && m.code == ZVG::kCodeNCM_NetworkModified && m.when > killed &&
                    !(m.modifiedFlags & ZVG::kNCMNetworkModifiedBit1) && agedOut == SteadyClock::time_point{})
                    agedOut = m.when;
            }
            return agedOut != SteadyClock::time_point{};
        },
        kModifiedLatestMs, 50))
        << "node 2 never told the network that node 3 aged out";
    ASSERT_NE(lastPing, SteadyClock::time_point{}) << "node 3 never pinged";
    const auto ms = [](SteadyClock::duration d) {
        return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const long long modifiedAfter = ms(agedOut - killed);
    RecordProperty("modified_after_ms", std::to_string(modifiedAfter));
    EXPECT_GE(ms(agedOut - lastPing), kModifiedEarliestMs)
        << "told before node 3 could have aged out (" << modifiedAfter << " ms after the kill)";
    EXPECT_LE(modifiedAfter, kModifiedLatestMs);
    EXPECT_TRUE(sender->Gets(isModified, 3000));
    EXPECT_LE(MsSince(killed), kModifiedLatestMs + 2000);
}

// Ends the remaining nodes: last.
TEST_F(ZVVNMProcessNetnsTest, RunningNodesEndOnTheStopSignal)
{
    size_t stopped = 0;
    for (size_t i = 0; i < kNodes; ++i) {
        if (!net->nodes[i].Running())
            continue;
        ASSERT_TRUE(net->nodes[i].Stop(kStopWaitMs)) << NodeName(i) << " did not end";
        const int status = net->nodes[i].Status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << NodeName(i) << " ended with wait status " << status;
        ++stopped;
    }
    EXPECT_GE(stopped, 2u);
}

} // namespace
