// Application frames routed between two programs on TCP links through one node on 127.0.0.1,
// beside a minimal relay (a thread that only copies bytes between two sockets) measured in the
// same run; then the same with 10,000 sub-devices declared in the table, which must leave the
// cost per frame flat. Round trip: A -> B, B -> A. Throughput: a window of frames A -> B.
// Node figures carry the ratio node / relay; the loaded figures also the memory per declared
// device (process RSS before and after the declarations). The SideBySide benchmarks measure node
// and relay in interleaved blocks of one run and give p50/p99 of both and the ratio's
// min/median/max over the blocks: round trip (ratio node/relay, lower is better), and the smallest
// directed frame in windows of 64 and in a continuous stream, with 0, 10 and 30 idle programs
// connected to the node (ratio node/relay of frames/s, higher is better). Run them also pinned to
// one CPU (taskset -c 0).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "tests/support/TcpPorts.h"
#include "zuz/core/VNMCore.h"

namespace {

using namespace ZBench;

using Clock = std::chrono::steady_clock;
using ZVNS::DeviceID;

constexpr int kReplyTimeoutMs = 5000;
constexpr int kIdentityTimeoutMs = 5000;
constexpr int kDeclareTimeoutMs = 30000;
constexpr uint32_t kLoadedDevices = 10000;
// Declarations sent in one step: fewer than the link queues before it tells the sender to stop.
constexpr uint32_t kDeclareStep = 1024;
constexpr uint32_t kWindowFrames = 64;

const DeviceID kWantedA(0x10, 1, 100);
const DeviceID kWantedB(0x10, 1, 200);
const DeviceID kWantedC(0x10, 1, 300);

double g_relayRoundTripSeconds = 0;
double g_relayWindowSeconds = 0;

// A directed application frame with a payload of `payloadBytes` (8 by default), no tag.
Bytes AppFrame(const DeviceID& from, const DeviceID& to, uint32_t sequence, uint32_t payloadBytes = 8)
{
    ZVG::CPacket frame;
    frame.SetUp(uint16_t(ZVG::kFamilyAPP << 8) | ZVG::kPacketFlagAddressing | ZVG::kPacketAddressingMode4, 0);
    frame.SetSourceDevice(from);
    // One destination always fits a fresh frame.
    (void)frame.ReserveDestinations(1);
    (void)frame.AddDestination(ZVNS::Endpoint(to, 0));
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(payloadBytes, 1);
    if (m) {
        uint8_t* p = m->GetWritablePayload();
        for (uint32_t i = 0; i < payloadBytes; ++i)
            p[i] = uint8_t(sequence >> (8 * (i % 4)));
    }
    return Serialize(frame);
}

uint64_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? uint64_t(resident) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// The baseline: accepts two connections and copies bytes from each to the other.
class CRelay {
public:
    ~CRelay()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        for (int fd : {listenFd, fds[0], fds[1]})
            if (fd >= 0)
                ::close(fd);
    }

    uint16_t Start()
    {
        uint16_t port = 0;
        listenFd = ZTest::BindLoopbackTcp(port);
        if (listenFd < 0 || ::listen(listenFd, 2) != 0)
            return 0;
        worker = std::thread([this] { Serve(); });
        return port;
    }

private:
    void Serve()
    {
        for (int i = 0; i < 2; ++i) {
            pollfd p{listenFd, POLLIN, 0};
            while (!stop && ::poll(&p, 1, 50) == 0) {
            }
            if (stop)
                return;
            fds[i] = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fds[i] < 0)
                return;
            const int one = 1;
            ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        uint8_t buffer[8192];
        while (!stop) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
                if (n <= 0 || !SendAll(fds[1 - i], buffer, size_t(n)))
                    return;
            }
        }
    }

    int listenFd = -1;
    int fds[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread worker;
};

// One node with three programs: A and B exchange frames, C owns the loaded sub-devices.
class CNodeRig {
public:
    static CNodeRig& Get()
    {
        static CNodeRig rig;
        return rig;
    }

    ~CNodeRig()
    {
        if (started)
            core->Stop();
        core.reset();
        if (!root.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

    bool ok = false;
    CClient a, b, c;
    DeviceID a1, b1;
    uint16_t port = 0;
    std::vector<std::unique_ptr<CClient>> idle;

    // Connected programs that never send or read; grows only.
    bool EnsureIdle(uint32_t count)
    {
        while (idle.size() < count) {
            idle.push_back(std::make_unique<CClient>());
            if (!idle.back()->Connect(port))
                return false;
        }
        // Until the node has registered every one of them.
        const auto end = Clock::now() + std::chrono::milliseconds(kIdentityTimeoutMs);
        while (LinkCount() < 3 + count) {
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    uint32_t declared = 0;
    double bytesPerDevice = 0;
    uint32_t DeclaredCount() { return TableCount(); }
    uint64_t DroppedAtFullQueues() { return core->GetLinkManager().GetLinkCollection().GetReceiveQueueOverflows(); }

    // Declares sub-devices under C's root until there are `count`; grows only.
    bool EnsureDeclared(uint32_t count)
    {
        if (declared >= count)
            return true;
        const uint32_t before = TableCount();
        const uint64_t rssBefore = ResidentBytes();
        {
            // Freed before the second reading: only the node's side should count. Sent in steps
            // as a program that honours flow control sends: the link drops what arrives beyond its
            // queue. A stop notice only leaves once the queue is long, and the stream in the
            // sockets can be longer than the room left then, so each step also ends with a
            // request whose answer shows the core has taken the step; the next step goes when the
            // notices let it.
            Bytes stream;
            for (uint32_t i = declared; i < count; ++i) {
                ZVG::CPacket frame;
                uint32_t words[ZVG::kLMPropertyCount] = {};
                if (!frame.BuildLM_SubDeviceDeclared(DeviceID(0x10, 3, 1000 + i), DeviceID(), c1, words, "Sub", 0))
                    return false;
                const Bytes one = Framed(Serialize(frame));
                stream.insert(stream.end(), one.begin(), one.end());
                if ((i + 1 - declared) % kDeclareStep == 0 || i + 1 == count) {
                    if (!c.WaitWhileStopped(kDeclareTimeoutMs) || !c.SendStream(stream) || !TakenByTheCore(c))
                        return false;
                    stream.clear();
                }
            }
        }
        const uint32_t added = count - declared;
        const auto end = Clock::now() + std::chrono::milliseconds(kDeclareTimeoutMs);
        while (TableCount() < before + added) {
            if (Clock::now() >= end)
                return false;
            c.Drain(5);
        }
        bytesPerDevice = double(ResidentBytes() - rssBefore) / double(added);
        declared = count;
        a.Drain(20);
        b.Drain(20);
        return true;
    }

private:
    CNodeRig()
    {
        char dir[] = "/tmp/zelvor-bench-XXXXXX";
        if (!::mkdtemp(dir))
            return;
        root = dir;
        ::setenv("ZELVOR_ROOT", dir, 1);
        core = std::make_unique<ZUZ::CVNMCore>(0);
        ZUZ::CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = 0;
        s.acceptPeriodMs = 0;
        s.discoveryPeriodMs = 0;
        core->GetLinkManager().GetTCPIPLinkController().SetSettings(s);
        core->SetOwnApplicationFactory(nullptr);
        if (!core->Start())
            return;
        started = true;
        port = core->GetLinkManager().GetTCPIPLinkController().GetListenPort();
        if (port == 0 || !a.Connect(port) || !b.Connect(port) || !c.Connect(port))
            return;
        a1 = ResolveAndDeclare(a, kWantedA);
        b1 = ResolveAndDeclare(b, kWantedB);
        c1 = ResolveAndDeclare(c, kWantedC);
        if (a1.IsNull() || b1.IsNull() || c1.IsNull())
            return;
        a.Drain(50);
        b.Drain(50);
        c.Drain(50);
        ok = true;
    }

    uint32_t LinkCount() { return core->GetLinkManager().GetLinkCollection().GetCount(); }

    // Asks the node for its statistics text and waits for the answer, which the core gives once it
    // has taken everything the client sent before.
    bool TakenByTheCore(CClient& client)
    {
        ZVG::CPacket request;
        request.SetUp(ZVG::kFlagsLM_Request);
        auto* m = new ZVG::CZVMessage_LM_ZUZTray_GetStatisticsRequest();
        m->transactionId = ++transaction;
        m->device = c1;
        if (request.AddMessage(m) != ZVG::kPacketOK || !client.Send(request))
            return false;
        return !client
                    .WaitFor([](const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_ZUZTray_GetStatisticsReply; },
                             kDeclareTimeoutMs)
                    .empty();
    }
    uint16_t transaction = 0;

    uint32_t TableCount()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetDeviceTable().GetCount();
    }

    // Asks for the identifier (the node grants it after its random delay and quiet time, in real
    // time here) and declares it; the identifier granted, null on failure.
    DeviceID ResolveAndDeclare(CClient& client, const DeviceID& wanted)
    {
        ZVG::CPacket request;
        if (!request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false) || !client.Send(request))
            return {};
        const Bytes reply = client.WaitFor(
            [](const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_RootDeviceDuplicateResolutionReply; },
            kIdentityTimeoutMs);
        if (reply.empty())
            return {};
        ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(reply.size()));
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
        const auto end = Clock::now() + std::chrono::milliseconds(kIdentityTimeoutMs);
        for (;;) {
            {
                ZVG::CNamedMutexLock hold(core->GetLock());
                ZUZ::CDeviceEntry* e = core->GetDeviceTable().Find(granted);
                if (e && e->GetState() == ZUZ::kDeviceStateResolved)
                    return granted;
            }
            if (Clock::now() >= end)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string root;
    std::unique_ptr<ZUZ::CVNMCore> core;
    bool started = false;
    DeviceID c1;
};

// The relay carries the same frames as the node (addressed A -> B) so both move the same bytes.
struct SRelayRig {
    CRelay relay;
    CClient a, b;
    bool ok = false;
    SRelayRig()
    {
        const uint16_t port = relay.Start();
        ok = port != 0 && a.Connect(port) && b.Connect(port);
    }
};

// Sends from one side and waits for the byte-identical payload on the other, then back.
bool RoundTrip(CClient& a, CClient& b, const Bytes& toB, const Bytes& toA)
{
    if (!a.SendStream(Framed(toB)) || b.WaitFor(IsAPP) != toB)
        return false;
    return b.SendStream(Framed(toA)) && a.WaitFor(IsAPP) == toA;
}

bool Window(CClient& a, CClient& b, const Bytes& stream, const std::vector<Bytes>& payloads)
{
    if (!a.SendStream(stream))
        return false;
    for (const Bytes& p : payloads)
        if (b.WaitFor(IsAPP) != p)
            return false;
    return true;
}

void BuildWindow(const DeviceID& from, const DeviceID& to, Bytes& stream, std::vector<Bytes>& payloads)
{
    for (uint32_t i = 0; i < kWindowFrames; ++i) {
        payloads.push_back(AppFrame(from, to, i));
        const Bytes one = Framed(payloads.back());
        stream.insert(stream.end(), one.begin(), one.end());
    }
}

void BM_RelayRoundTrip(benchmark::State& state)
{
    SRelayRig rig;
    if (!rig.ok) {
        state.SkipWithError("relay did not start");
        return;
    }
    const Bytes toB = AppFrame(kWantedA, kWantedB, 1), toA = AppFrame(kWantedB, kWantedA, 2);
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!RoundTrip(rig.a, rig.b, toB, toA)) {
            state.SkipWithError("relay lost a frame");
            return;
        }
    }
    g_relayRoundTripSeconds =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["latency_us"] = g_relayRoundTripSeconds * 1e6;
}

void BM_RelayFrames(benchmark::State& state)
{
    SRelayRig rig;
    if (!rig.ok) {
        state.SkipWithError("relay did not start");
        return;
    }
    Bytes stream;
    std::vector<Bytes> payloads;
    BuildWindow(kWantedA, kWantedB, stream, payloads);
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!Window(rig.a, rig.b, stream, payloads)) {
            state.SkipWithError("relay lost a frame");
            return;
        }
    }
    g_relayWindowSeconds = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * kWindowFrames);
    state.counters["frames_per_s"] = double(kWindowFrames) / g_relayWindowSeconds;
}

bool PrepareNode(benchmark::State& state, CNodeRig& rig)
{
    if (!rig.ok) {
        state.SkipWithError("node did not start");
        return false;
    }
    if (!rig.EnsureDeclared(uint32_t(state.range(0)))) {
        const std::string why = "declarations did not complete (" + std::to_string(rig.DeclaredCount()) + " in the table, " +
                                std::to_string(rig.DroppedAtFullQueues()) + " frames dropped at full link queues)";
        state.SkipWithError(why.c_str());
        return false;
    }
    if (state.range(0) > 0)
        state.counters["bytes_per_device"] = rig.bytesPerDevice;
    return true;
}

void BM_NodeRoundTrip(benchmark::State& state)
{
    CNodeRig& rig = CNodeRig::Get();
    if (!PrepareNode(state, rig))
        return;
    const Bytes toB = AppFrame(rig.a1, rig.b1, 1), toA = AppFrame(rig.b1, rig.a1, 2);
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!RoundTrip(rig.a, rig.b, toB, toA)) {
            state.SkipWithError("node lost a frame");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["latency_us"] = seconds * 1e6;
    if (g_relayRoundTripSeconds > 0)
        state.counters["x_relay"] = seconds / g_relayRoundTripSeconds;
}

void BM_NodeFrames(benchmark::State& state)
{
    CNodeRig& rig = CNodeRig::Get();
    if (!PrepareNode(state, rig))
        return;
    Bytes stream;
    std::vector<Bytes> payloads;
    BuildWindow(rig.a1, rig.b1, stream, payloads);
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!Window(rig.a, rig.b, stream, payloads)) {
            state.SkipWithError("node lost a frame");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * kWindowFrames);
    state.counters["frames_per_s"] = double(kWindowFrames) / seconds;
    if (g_relayWindowSeconds > 0)
        state.counters["x_relay"] = seconds / g_relayWindowSeconds;
}

// The smallest directed application frame: one byte of payload, the sequence's low byte.
Bytes SmallFrame(const DeviceID& from, const DeviceID& to, uint32_t sequence) { return AppFrame(from, to, sequence, 1); }

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr uint32_t kSideBySideBlocks = 15;
constexpr uint32_t kRoundTripsPerBlock = 200;
constexpr uint32_t kWindowsPerBlock = 20;
constexpr uint32_t kStreamFrames = 4096;

// Round trips A -> B -> A, one sample each (us).
bool RoundTripBlock(CClient& a, CClient& b, const Bytes& toB, const Bytes& toA, std::vector<double>& out)
{
    for (uint32_t i = 0; i < kRoundTripsPerBlock; ++i) {
        const auto t0 = Clock::now();
        if (!RoundTrip(a, b, toB, toA))
            return false;
        out.push_back(Microseconds(Clock::now() - t0));
    }
    return true;
}

// Windows of 64 frames A -> B, one sample (frames/s) each.
bool WindowBlock(CClient& a, CClient& b, const Bytes& stream, const std::vector<Bytes>& payloads, std::vector<double>& out)
{
    for (uint32_t i = 0; i < kWindowsPerBlock; ++i) {
        const auto t0 = Clock::now();
        if (!Window(a, b, stream, payloads))
            return false;
        out.push_back(double(payloads.size()) * 1e6 / Microseconds(Clock::now() - t0));
    }
    return true;
}

// kStreamFrames frames written by a thread of their own as fast as the socket takes them while B
// counts them; one sample (frames/s).
bool StreamBlock(CClient& a, CClient& b, const Bytes& stream, std::vector<double>& out)
{
    const auto t0 = Clock::now();
    bool sent = false;
    std::thread writer([&] { sent = a.SendStream(stream); });
    const uint32_t got = b.CountApp(kStreamFrames, kReplyTimeoutMs);
    writer.join();
    if (!sent || got != kStreamFrames)
        return false;
    out.push_back(double(kStreamFrames) * 1e6 / Microseconds(Clock::now() - t0));
    return true;
}

void BuildSmallWindow(const DeviceID& from, const DeviceID& to, uint32_t frames, Bytes& stream,
                      std::vector<Bytes>& payloads)
{
    for (uint32_t i = 0; i < frames; ++i) {
        payloads.push_back(SmallFrame(from, to, i));
        const Bytes one = Framed(payloads.back());
        stream.insert(stream.end(), one.begin(), one.end());
    }
}

// Runs block(a, b, samples) on the relay's two programs and on the node's in interleaved blocks,
// with `idle` more programs connected to the node, and reports both sides.
template <class Block>
void SideBySide(benchmark::State& state, const char* unit, Block block)
{
    CNodeRig& node = CNodeRig::Get();
    SRelayRig relay;
    if (!node.ok || !relay.ok) {
        state.SkipWithError("node or relay did not start");
        return;
    }
    if (!node.EnsureIdle(uint32_t(state.range(0)))) {
        state.SkipWithError("idle programs did not connect");
        return;
    }
    SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kSideBySideBlocks, [&](std::vector<double>& o) { return block(relay.a, relay.b, o); },
                        [&](std::vector<double>& o) { return block(node.a, node.b, o); })) {
            state.SkipWithError("a frame was lost");
            return;
        }
    }
    result.Report(state, unit);
}

// The node's two programs' identities, which the relay's frames carry too.
const CNodeRig& Identities() { return CNodeRig::Get(); }

void BM_SideBySideRoundTrip(benchmark::State& state)
{
    const Bytes toB = SmallFrame(Identities().a1, Identities().b1, 1), toA = SmallFrame(Identities().b1, Identities().a1, 2);
    state.counters["frame_bytes"] = double(toB.size());
    SideBySide(state, "us", [&](CClient& a, CClient& b, std::vector<double>& o) { return RoundTripBlock(a, b, toB, toA, o); });
}

void BM_SideBySideFrames(benchmark::State& state)
{
    Bytes stream;
    std::vector<Bytes> payloads;
    BuildSmallWindow(Identities().a1, Identities().b1, kWindowFrames, stream, payloads);
    state.counters["frame_bytes"] = double(payloads.front().size());
    SideBySide(state, "fps",
               [&](CClient& a, CClient& b, std::vector<double>& o) { return WindowBlock(a, b, stream, payloads, o); });
}

void BM_SideBySideStream(benchmark::State& state)
{
    Bytes stream;
    std::vector<Bytes> payloads;
    BuildSmallWindow(Identities().a1, Identities().b1, kStreamFrames, stream, payloads);
    SideBySide(state, "fps", [&](CClient& a, CClient& b, std::vector<double>& o) { return StreamBlock(a, b, stream, o); });
}

BENCHMARK(BM_SideBySideRoundTrip)->Arg(0)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SideBySideFrames)->Arg(0)->Arg(10)->Arg(30)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SideBySideStream)->Arg(0)->Arg(10)->Arg(30)->Iterations(1)->UseRealTime();

// Relay first, so the node figures can carry the ratio; the loaded table last, since it only grows.
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();
BENCHMARK(BM_RelayFrames)->UseRealTime();
BENCHMARK(BM_NodeRoundTrip)->Arg(0)->UseRealTime();
BENCHMARK(BM_NodeFrames)->Arg(0)->UseRealTime();
BENCHMARK(BM_NodeRoundTrip)->Arg(kLoadedDevices)->UseRealTime();
BENCHMARK(BM_NodeFrames)->Arg(kLoadedDevices)->UseRealTime();

} // namespace
