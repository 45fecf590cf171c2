// Two network nodes, each with its Ethernet adapter in a network namespace of its own, joined by a
// veth pair; a program on each node's TCP link. Measured in the same run: the program-to-program
// round trip through both nodes (A -> node 1 -> Ethernet -> node 2 -> B and back) and the frames
// per second one way, beside a raw AF_PACKET ping-pong and a raw TCP ping-pong over the same veth
// pair. Round trips report their latency percentiles; the last benchmark gives the ratios. Needs
// root; skips otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "zuz/links/TCPIPLinkFraming.h"
#include "zuz/core/VNMCore.h"

namespace {

using namespace ZBench;

using Clock = std::chrono::steady_clock;
using ZVNS::DeviceID;

constexpr uint16_t kOutputFrameFlags = 0x3784;
constexpr uint16_t kRawEtherType = 0x88B5; // local experimental: not the nodes' own frames
constexpr uint32_t kPayload = 64;
constexpr uint32_t kWindowFrames = 64;
constexpr uint32_t kBurstFrames = 1000;
constexpr int kReplyTimeoutMs = 5000;
constexpr int kReceiveTimeoutUs = 20000;
constexpr int kNetworkUpMs = 8000;
constexpr uint16_t kTcpPort = 41999;
const char* const kAddressA = "10.231.0.1";
const char* const kAddressB = "10.231.0.2";

Bytes AppFrame(const DeviceID& from, const DeviceID& to, uint32_t sequence)
{
    ZVG::CPacket frame;
    // As an output sends it: the transport queues frames by the priority bits (0x80: medium).
    frame.SetUp(kOutputFrameFlags, 0);
    frame.SetSourceDevice(from);
    frame.ReserveDestinations(1);
    frame.AddDestination(ZVNS::Endpoint(to, 0));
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
    bool Open(const std::string& ifname)
    {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kRawEtherType));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kRawEtherType);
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

struct CPercentiles {
    double p50 = 0, p90 = 0, p99 = 0;
};

CPercentiles Percentiles(std::vector<double> samples)
{
    CPercentiles p;
    if (samples.empty())
        return p;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
    p.p50 = at(0.50);
    p.p90 = at(0.90);
    p.p99 = at(0.99);
    return p;
}

void Report(benchmark::State& state, const std::vector<double>& samples)
{
    const CPercentiles p = Percentiles(samples);
    state.counters["p50_us"] = p.p50 * 1e6;
    state.counters["p90_us"] = p.p90 * 1e6;
    state.counters["p99_us"] = p.p99 * 1e6;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Namespaces, nodes, programs, raw sockets and the TCP pair, made once and removed at exit.
class CRig {
public:
    static CRig& Get()
    {
        static CRig rig;
        return rig;
    }
    ~CRig()
    {
        for (int fd : {tcpA, tcpB})
            if (fd >= 0)
                ::close(fd);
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
    int tcpA = -1, tcpB = -1;
    double nodeRoundTrip = 0, rawRoundTrip = 0, tcpRoundTrip = 0, nodePerFrame = 0;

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
        RunIn(nsA, [&] { rawOk = rawA.Open(ifA); });
        RunIn(nsB, [&] { rawOk = rawOk && rawB.Open(ifB); });
        if (!rawOk || !OpenTcpPair()) {
            why = "cannot open the raw sockets or the TCP pair";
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

    // A TCP connection across the veth pair: the listener in B's namespace, the caller in A's.
    bool OpenTcpPair()
    {
        int listener = -1;
        RunIn(nsB, [&] {
            listener = TcpSocket(1000000);
            const int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kTcpPort);
            ::inet_pton(AF_INET, kAddressB, &addr.sin_addr);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
                ::close(listener);
                listener = -1;
            }
        });
        if (listener < 0)
            return false;
        RunIn(nsA, [&] {
            tcpA = TcpSocket(1000000);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kTcpPort);
            ::inet_pton(AF_INET, kAddressB, &addr.sin_addr);
            if (::connect(tcpA, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(tcpA);
                tcpA = -1;
            }
        });
        if (tcpA >= 0)
            tcpB = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (tcpB >= 0) {
            const int one = 1;
            ::setsockopt(tcpB, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return tcpA >= 0 && tcpB >= 0;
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

void BM_NodeRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    const Bytes toB = Framed(AppFrame(x.a1, x.b1, 1));
    const Bytes toA = Framed(AppFrame(x.b1, x.a1, 2));
    std::vector<double> samples;
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!x.a->SendStream(toB) || x.b->CountApp(1, kReplyTimeoutMs) != 1 || !x.b->SendStream(toA) ||
            x.a->CountApp(1, kReplyTimeoutMs) != 1) {
            state.SkipWithError("a frame did not come back");
            break;
        }
        samples.push_back(SecondsSince(t0));
    }
    x.nodeRoundTrip = SecondsSince(start) / double(state.iterations());
    Report(state, samples);
}
BENCHMARK(BM_NodeRoundTrip)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    std::vector<double> samples;
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!x.rawA.Send(x.rawB.mac) || !x.rawB.Receive() || !x.rawB.Send(x.rawA.mac) || !x.rawA.Receive()) {
            state.SkipWithError("a raw frame did not come back");
            break;
        }
        samples.push_back(SecondsSince(t0));
    }
    x.rawRoundTrip = SecondsSince(start) / double(state.iterations());
    Report(state, samples);
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    uint8_t buffer[kPayload] = {};
    std::vector<double> samples;
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!SendAll(x.tcpA, buffer, sizeof buffer) || !RecvAll(x.tcpB, buffer, sizeof buffer) ||
            !SendAll(x.tcpB, buffer, sizeof buffer) || !RecvAll(x.tcpA, buffer, sizeof buffer)) {
            state.SkipWithError("TCP ping-pong failed");
            break;
        }
        samples.push_back(SecondsSince(t0));
    }
    x.tcpRoundTrip = SecondsSince(start) / double(state.iterations());
    Report(state, samples);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

// Frames one way, A -> B, in windows of 64 so the links' queues are not what is measured.
void BM_NodeFramesPerSecond(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    Bytes window;
    for (uint32_t i = 0; i < kWindowFrames; ++i) {
        const Bytes one = Framed(AppFrame(x.a1, x.b1, i));
        window.insert(window.end(), one.begin(), one.end());
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        for (uint32_t sent = 0; sent < kBurstFrames; sent += kWindowFrames) {
            if (!x.a->SendStream(window) || x.b->CountApp(kWindowFrames, kReplyTimeoutMs) != kWindowFrames) {
                state.SkipWithError("frames did not arrive in time");
                return;
            }
        }
    }
    const double seconds = SecondsSince(start);
    const uint64_t frames = uint64_t(state.iterations()) * ((kBurstFrames + kWindowFrames - 1) / kWindowFrames) *
                            kWindowFrames;
    state.SetItemsProcessed(int64_t(frames));
    x.nodePerFrame = seconds / double(frames);
}
BENCHMARK(BM_NodeFramesPerSecond)->UseRealTime();

// Node time / baseline time (1.0 = as fast as the baseline).
void BM_NodeOverBaselineRatios(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CRig& x = CRig::Get();
    for (auto _ : state) {
    }
    if (x.rawRoundTrip > 0)
        state.counters["round_trip_over_raw"] = x.nodeRoundTrip / x.rawRoundTrip;
    if (x.tcpRoundTrip > 0)
        state.counters["round_trip_over_tcp"] = x.nodeRoundTrip / x.tcpRoundTrip;
    if (x.nodePerFrame > 0)
        state.counters["node_frames_per_second"] = 1.0 / x.nodePerFrame;
}
BENCHMARK(BM_NodeOverBaselineRatios)->Iterations(1);

} // namespace
