// Two network nodes, each with its Ethernet adapter in a network namespace of its own, joined by a
// veth pair; a program on each node's TCP link. The program-to-program round trip through both
// nodes (A -> node 1 -> Ethernet -> node 2 -> B and back) and the frames per second one way are
// measured in interleaved blocks of one run beside two baselines: a two-party raw AF_PACKET
// ping-pong over the same veth pair (each end on its own thread, another EtherType) and a relay on
// the same path (per node a one-thread poll relay: the program's TCP connection on 127.0.0.1 in,
// raw Ethernet frames over the veth pair between the two relays). Each comparison reports p50 and
// p99 of both sides and the ratio node / baseline of the block medians as min, median and max.
// Needs root; skips otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "zuz/core/VNMCore.h"

namespace {

using namespace ZBench;

using Clock = std::chrono::steady_clock;
using ZVNS::DeviceID;

constexpr uint16_t kOutputFrameFlags = 0x3784;
constexpr uint16_t kRawEtherType = 0x88B5; // local experimental: not the nodes' own frames
constexpr uint16_t kRelayEtherType = 0x88B6; // the relays' frames, apart from the ping-pong's
constexpr uint32_t kPayload = 64;
constexpr uint32_t kWindowFrames = 64;
constexpr uint32_t kBurstFrames = 1000;
constexpr int kReplyTimeoutMs = 5000;
constexpr int kNetworkUpMs = 8000;
const char* const kAddressA = "10.231.0.1";
const char* const kAddressB = "10.231.0.2";
constexpr uint32_t kBlocks = 20;
constexpr int kRoundTripsPerBlock = 100;
constexpr uint32_t kBurstsPerBlock = 2;

Bytes AppFrame(const DeviceID& from, const DeviceID& to, uint32_t sequence)
{
    ZVG::CPacket frame;
    // As an output sends it: the transport queues frames by the priority bits (0x80: medium).
    frame.SetUp(kOutputFrameFlags, 0);
    frame.SetSourceDevice(from);
    // One destination always fits a fresh frame.
    (void)frame.ReserveDestinations(1);
    (void)frame.AddDestination(ZVNS::Endpoint(to, 0));
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(kPayload, 1);
    if (m) {
        uint8_t* p = m->GetWritablePayload();
        for (uint32_t i = 0; i < kPayload; ++i)
            p[i] = uint8_t(sequence >> (8 * (i % 4)));
    }
    return Serialize(frame);
}

// A raw socket on the veth end in one namespace.
struct CRaw {
    int fd = -1;
    std::array<uint8_t, 6> mac{};
    ~CRaw()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Open(const std::string& ifname, uint16_t etherType = kRawEtherType)
    {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(etherType);
        sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        timeval tv{1, 0};
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return false;
        sockaddr_ll own{};
        socklen_t len = sizeof own;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0)
            return false;
        std::memcpy(mac.data(), own.sll_addr, 6);
        return true;
    }
    bool Send(const std::array<uint8_t, 6>& to)
    {
        uint8_t frame[14 + kPayload] = {};
        std::memcpy(frame, to.data(), 6);
        std::memcpy(frame + 6, mac.data(), 6);
        frame[12] = uint8_t(kRawEtherType >> 8);
        frame[13] = uint8_t(kRawEtherType);
        return send(fd, frame, sizeof frame, 0) == ssize_t(sizeof frame);
    }
    bool Receive()
    {
        uint8_t frame[2048];
        sockaddr_ll from{};
        for (int i = 0; i < 16; ++i) {
            socklen_t len = sizeof from;
            if (recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
                return false;
            if (from.sll_pkttype != PACKET_OUTGOING)
                return true;
        }
        return false;
    }
};

// The far end of the two-party ping-pong: a thread that answers every frame from the other side.
class CRawEcho {
public:
    ~CRawEcho() { Stop(); }
    void Start(CRaw& own, const std::array<uint8_t, 6>& peer)
    {
        worker = std::thread([this, &own, peer] {
            while (!stop.load()) {
                // The socket's read time-out lets the loop see the stop flag.
                if (own.Receive())
                    own.Send(peer);
            }
        });
    }
    void Stop()
    {
        stop.store(true);
        if (worker.joinable())
            worker.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread worker;
};

// One node's stand-in: a one-thread poll relay between a program's TCP connection (listening on
// 127.0.0.1) and raw Ethernet frames to the other relay. Like a node, it sends each frame of the
// program's stream in an Ethernet frame of its own (the stream bytes as they are), and writes the
// frames it gets to the connection.
class CRelay {
public:
    ~CRelay()
    {
        if (stopFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(stopFd, &one, sizeof one);
        }
        if (worker.joinable())
            worker.join();
        for (int fd : {listenFd, connFd, stopFd})
            if (fd >= 0)
                ::close(fd);
    }
    // The raw socket must already be open in the adapter's namespace; the port, 0 on failure.
    uint16_t Start(CRaw& ownRaw, const std::array<uint8_t, 6>& peerMac)
    {
        raw = &ownRaw;
        peer = peerMac;
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (stopFd < 0 || listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd, 1) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        worker = std::thread([this] { Serve(); });
        return ntohs(a.sin_port);
    }

private:
    static constexpr size_t kEthernetHeader = 14;
    static constexpr size_t kMaxStreamFrame = ZUZ::kTCPIPLinkFrameOverhead + ZUZ::kTCPIPLinkMaxSendPayload;

    // Sends each whole stream frame of the pending bytes; false when the stream is not framed.
    bool ForwardWholeFrames()
    {
        size_t at = 0;
        while (pendingBytes - at >= ZUZ::kTCPIPLinkHeaderSize) {
            const uint8_t* length = pending + at + ZUZ::kTCPIPLinkStartPatternSize;
            const size_t whole = ZUZ::kTCPIPLinkFrameOverhead + size_t(ZVG::GetU32(length));
            if (whole > kMaxStreamFrame)
                return false;
            if (pendingBytes - at < whole)
                break;
            std::memcpy(out + kEthernetHeader, pending + at, whole);
            if (::send(raw->fd, out, kEthernetHeader + whole, 0) != ssize_t(kEthernetHeader + whole))
                return false;
            at += whole;
        }
        std::memmove(pending, pending + at, pendingBytes - at);
        pendingBytes -= at;
        return true;
    }

    void Serve()
    {
        pollfd accepting[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(accepting, 2, -1) <= 0 || accepting[1].revents)
            return;
        connFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connFd < 0)
            return;
        const int one = 1;
        ::setsockopt(connFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::memcpy(out, peer.data(), 6);
        std::memcpy(out + 6, raw->mac.data(), 6);
        out[12] = uint8_t(kRelayEtherType >> 8);
        out[13] = uint8_t(kRelayEtherType);
        uint8_t in[2048];
        for (;;) {
            pollfd p[3] = {{connFd, POLLIN, 0}, {raw->fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[2].revents)
                return;
            if (p[0].revents) {
                const ssize_t n = ::recv(connFd, pending + pendingBytes, sizeof pending - pendingBytes, 0);
                if (n <= 0)
                    return;
                pendingBytes += size_t(n);
                if (!ForwardWholeFrames())
                    return;
            }
            if (p[1].revents) {
                sockaddr_ll from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(raw->fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < ssize_t(kEthernetHeader + ZUZ::kTCPIPLinkHeaderSize) || from.sll_pkttype == PACKET_OUTGOING)
                    continue;
                const uint8_t* length = in + kEthernetHeader + ZUZ::kTCPIPLinkStartPatternSize;
                const size_t whole = ZUZ::kTCPIPLinkFrameOverhead + size_t(ZVG::GetU32(length));
                if (whole > size_t(n) - kEthernetHeader || !SendAll(connFd, in + kEthernetHeader, whole))
                    return;
            }
        }
    }

    CRaw* raw = nullptr;
    std::array<uint8_t, 6> peer{};
    int listenFd = -1;
    int connFd = -1;
    int stopFd = -1;
    uint8_t pending[16384];
    size_t pendingBytes = 0;
    uint8_t out[kEthernetHeader + kMaxStreamFrame];
    std::thread worker;
};

class CRig {
public:
    static CRig& Get()
    {
        static CRig rig;
        return rig;
    }
    ~CRig()
    {
        echo.Stop();
        relayA.reset();
        relayB.reset();
        a.reset();
        b.reset();
        for (int i = 0; i < 2; ++i) {
            if (started[i])
                cores[i]->Stop();
            cores[i].reset();
        }
        if (!nsA.empty()) {
            Run("ip netns del " + nsA);
            Run("ip netns del " + nsB);
        }
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

    bool ready = false;
    std::string why;
    std::unique_ptr<CClient> a, b;
    DeviceID a1, b1;
    CRaw rawA, rawB;
    CRawEcho echo;
    CRaw relayRawA, relayRawB;
    std::unique_ptr<CRelay> relayA, relayB;
    std::unique_ptr<CClient> relayClientA, relayClientB;

private:
    CRig()
    {
        if (geteuid() != 0) {
            why = "needs root: network namespaces and raw sockets";
            return;
        }
        char dir[] = "/tmp/zelvor-bench-mn-XXXXXX";
        if (!::mkdtemp(dir)) {
            why = "no temporary folder";
            return;
        }
        root = dir;
        ::setenv("ZELVOR_ROOT", dir, 1);
        const std::string pid = std::to_string(getpid());
        nsA = "zvbm-" + pid + "-a";
        nsB = "zvbm-" + pid + "-b";
        ifA = "zvbm" + pid + "a";
        ifB = "zvbm" + pid + "b";
        if (Run("ip netns add " + nsA) || Run("ip netns add " + nsB) ||
            Run("ip -n " + nsA + " link add " + ifA + " type veth peer name " + ifB + " netns " + nsB) ||
            Run("ip -n " + nsA + " link set " + ifA + " up") || Run("ip -n " + nsB + " link set " + ifB + " up") ||
            Run("ip -n " + nsA + " link set lo up") || Run("ip -n " + nsB + " link set lo up") ||
            Run("ip -n " + nsA + " addr add " + kAddressA + "/30 dev " + ifA) ||
            Run("ip -n " + nsB + " addr add " + kAddressB + "/30 dev " + ifB)) {
            why = "cannot make the network namespaces";
            return;
        }
        const std::string ns[2] = {nsA, nsB};
        const std::string ifs[2] = {ifA, ifB};
        for (int i = 0; i < 2; ++i) {
            cores[i] = std::make_unique<ZUZ::CVNMCore>(0);
            ZUZ::CTCPIPLinkController::SSettings s;
            s.discoveryQueryPort = 0;
            s.discoveryAnswerPort = 0;
            s.acceptPeriodMs = 0;
            s.discoveryPeriodMs = 0;
            cores[i]->GetLinkManager().GetTCPIPLinkController().SetSettings(s);
            cores[i]->SetOwnApplicationFactory(nullptr);
            if (!cores[i]->Start()) {
                why = "a node did not start";
                return;
            }
            started[i] = true;
            bool opened = false;
            const std::u16string name(ifs[i].begin(), ifs[i].end());
            RunIn(ns[i], [&] { opened = cores[i]->OpenAdapter(name.c_str(), nullptr, false); });
            if (!opened) {
                why = "cannot open the adapters";
                return;
            }
        }
        a = std::make_unique<CClient>();
        b = std::make_unique<CClient>();
        if (!a->Connect(Port(0)) || !b->Connect(Port(1))) {
            why = "cannot connect the programs";
            return;
        }
        a1 = Declare(*a, 0, DeviceID(0x60, 1, 1));
        b1 = Declare(*b, 1, DeviceID(0x60, 2, 2));
        if (a1.IsNull() || b1.IsNull()) {
            why = "the programs' devices were not declared";
            return;
        }
        // The first frame is held until the where-is answer comes; then the path is warm.
        if (!a->SendStream(Framed(AppFrame(a1, b1, 0))) || b->CountApp(1, kNetworkUpMs) != 1 ||
            !b->SendStream(Framed(AppFrame(b1, a1, 0))) || a->CountApp(1, kNetworkUpMs) != 1) {
            why = "the nodes did not find each other's devices";
            return;
        }
        bool rawOk = false;
        RunIn(nsA, [&] { rawOk = rawA.Open(ifA) && relayRawA.Open(ifA, kRelayEtherType); });
        RunIn(nsB, [&] { rawOk = rawOk && rawB.Open(ifB) && relayRawB.Open(ifB, kRelayEtherType); });
        if (!rawOk) {
            why = "cannot open the raw sockets";
            return;
        }
        echo.Start(rawB, rawA.mac);
        relayA = std::make_unique<CRelay>();
        relayB = std::make_unique<CRelay>();
        relayClientA = std::make_unique<CClient>();
        relayClientB = std::make_unique<CClient>();
        const uint16_t relayPortA = relayA->Start(relayRawA, relayRawB.mac);
        const uint16_t relayPortB = relayB->Start(relayRawB, relayRawA.mac);
        if (relayPortA == 0 || relayPortB == 0 || !relayClientA->Connect(relayPortA) ||
            !relayClientB->Connect(relayPortB)) {
            why = "cannot start the relays";
            return;
        }
        ready = true;
    }

    uint16_t Port(int i) { return cores[i]->GetLinkManager().GetTCPIPLinkController().GetListenPort(); }

    DeviceID Declare(CClient& client, int node, const DeviceID& wanted)
    {
        ZVG::CPacket request;
        if (!request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false) || !client.Send(request))
            return {};
        const Bytes reply = client.WaitFor(
            [](const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_RootDeviceDuplicateResolutionReply; });
        ZVG::CRefCountedBuffer* buffer = reply.empty() ? nullptr : ZVG::CRefCountedBuffer::Create(uint32_t(reply.size()));
        if (!buffer)
            return {};
        std::memcpy(buffer->GetData(), reply.data(), reply.size());
        ZVG::CPacket parsed;
        if (!parsed.ParseHeader(buffer) || !parsed.ParseMessages())
            return {};
        auto* m = static_cast<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply*>(parsed.GetFirstMessage());
        if (!m || m->result != ZUZ::kResolutionGranted)
            return {};
        const DeviceID granted = m->resolvedDevice;
        uint32_t words[ZVG::kLMPropertyCount] = {};
        ZVG::CPacket declare;
        if (!declare.BuildLM_DeviceDeclared(granted, DeviceID(), words, "Device", 0) || !client.Send(declare))
            return {};
        const auto end = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        while (Clock::now() < end) {
            {
                ZVG::CNamedMutexLock hold(cores[node]->GetLock());
                ZUZ::CDeviceEntry* e = cores[node]->GetDeviceTable().Find(granted);
                if (e && e->GetState() == ZUZ::kDeviceStateResolved)
                    return granted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }

    std::string root, nsA, nsB, ifA, ifB;
    std::unique_ptr<ZUZ::CVNMCore> cores[2];
    bool started[2] = {};
};

bool Ready(benchmark::State& state)
{
    if (!CRig::Get().ready)
        state.SkipWithError(CRig::Get().why.c_str());
    return CRig::Get().ready;
}

// One round trip A -> B -> A between two programs on the node path or the relay path.
bool ProgramRoundTrip(CClient& from, CClient& to, const Bytes& toB, const Bytes& toA)
{
    return from.SendStream(toB) && to.CountApp(1, kReplyTimeoutMs) == 1 && to.SendStream(toA) &&
           from.CountApp(1, kReplyTimeoutMs) == 1;
}

// A block of timed round trips (microseconds each); false when one fails.
template <class RoundTrip>
bool TimeRoundTrips(RoundTrip&& roundTrip, std::vector<double>& samples)
{
    for (int i = 0; i < kRoundTripsPerBlock; ++i) {
        const auto t0 = Clock::now();
        if (!roundTrip())
            return false;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

bool NodeRoundTrips(std::vector<double>& samples)
{
    CRig& x = CRig::Get();
    static const Bytes toB = Framed(AppFrame(x.a1, x.b1, 1));
    static const Bytes toA = Framed(AppFrame(x.b1, x.a1, 2));
    return TimeRoundTrips([&] { return ProgramRoundTrip(*x.a, *x.b, toB, toA); }, samples);
}

// Node round trip beside the two-party raw ping-pong.
void BM_RoundTripNodeVsRawPingPong(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    auto raw = [&] { return x.rawA.Send(x.rawB.mac) && x.rawA.Receive(); };
    SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kBlocks, [&](std::vector<double>& o) { return TimeRoundTrips(raw, o); }, NodeRoundTrips)) {
            state.SkipWithError("a frame did not come back");
            return;
        }
    }
    result.Report(state, "us");
}
BENCHMARK(BM_RoundTripNodeVsRawPingPong)->Iterations(1)->UseRealTime();

// Node round trip beside the same path through the two relays.
void BM_RoundTripNodeVsRelay(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    // The relays carry the same stream bytes as the nodes do.
    const Bytes toB = Framed(AppFrame(x.a1, x.b1, 1));
    const Bytes toA = Framed(AppFrame(x.b1, x.a1, 2));
    auto relay = [&] { return ProgramRoundTrip(*x.relayClientA, *x.relayClientB, toB, toA); };
    SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kBlocks, [&](std::vector<double>& o) { return TimeRoundTrips(relay, o); }, NodeRoundTrips)) {
            state.SkipWithError("a frame did not come back");
            return;
        }
    }
    result.Report(state, "us");
}
BENCHMARK(BM_RoundTripNodeVsRelay)->Iterations(1)->UseRealTime();

// Bursts of frames one way, A -> B, in windows of 64 so that the links' queues are not what is
// measured; one sample per burst, in microseconds per frame.
bool TimeBursts(CClient& from, CClient& to, const Bytes& window, std::vector<double>& samples)
{
    for (uint32_t burst = 0; burst < kBurstsPerBlock; ++burst) {
        const auto t0 = Clock::now();
        for (uint32_t sent = 0; sent < kBurstFrames; sent += kWindowFrames) {
            if (!from.SendStream(window) || to.CountApp(kWindowFrames, kReplyTimeoutMs) != kWindowFrames)
                return false;
        }
        const uint32_t frames = (kBurstFrames + kWindowFrames - 1) / kWindowFrames * kWindowFrames;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / frames);
    }
    return true;
}

// Frames per second one way, node beside relay; node_share_of_relay is the relay's median time
// per frame over the node's (1.0 = as many frames per second as the relay).
void BM_FramesPerSecondNodeVsRelay(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    Bytes window;
    for (uint32_t i = 0; i < kWindowFrames; ++i) {
        const Bytes one = Framed(AppFrame(x.a1, x.b1, i));
        window.insert(window.end(), one.begin(), one.end());
    }
    SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kBlocks,
                        [&](std::vector<double>& o) { return TimeBursts(*x.relayClientA, *x.relayClientB, window, o); },
                        [&](std::vector<double>& o) { return TimeBursts(*x.a, *x.b, window, o); })) {
            state.SkipWithError("frames did not arrive in time");
            return;
        }
    }
    result.Report(state, "us_per_frame");
    const double node = Quantile(result.subject, 0.5);
    if (node > 0) {
        state.counters["node_frames_per_second"] = 1e6 / node;
        state.counters["node_share_of_relay"] = Quantile(result.baseline, 0.5) / node;
    }
}
BENCHMARK(BM_FramesPerSecondNodeVsRelay)->Iterations(1)->UseRealTime();

} // namespace
