// One frame through a TCP/IP message link to a node on 127.0.0.1 and back, beside a raw TCP
// ping-pong of the same stream bytes on loopback, in interleaved blocks of one run: p50 and p99
// per round trip of both, and the ratio node / raw of the block medians as min, median and max
// (1.0 = as fast as raw TCP). Two ways through the node: a frame for the node itself goes through
// the merger to a pump thread that sends it back on its link; a frame directed to devices is sent
// back by a router on the links' receive thread, as the core routes such frames. Run it also
// pinned to one CPU (taskset -c 0).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/WireCodec.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "tests/support/TcpPorts.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReplyTimeoutMs = 5000;
constexpr uint32_t kReadPollUs = 100000;
constexpr int kWarmUpRoundTrips = 50;
constexpr uint8_t kPlainFamily = 0x10; // a family without blocks: an 8-byte frame header
constexpr uint16_t kNoticeFlags = 0x42D8; // the node's own flow-control notices
constexpr uint8_t kDirectedFlags = 0x04;  // low flags byte: directed to devices

// Payload sizes: a small frame, a middling one, the largest a link sends.
constexpr int64_t kFrameSizes[] = {64, 512, ZUZ::kTCPIPLinkMaxSendPayload};

// The stream form of a frame-shaped payload of `size` bytes.
std::vector<uint8_t> StreamFrame(uint32_t size, bool directed)
{
    std::vector<uint8_t> payload(size);
    for (uint32_t i = 0; i < size; ++i)
        payload[i] = uint8_t(i * 13);
    payload[0] = 0x00;
    payload[1] = 0x01;
    payload[2] = directed ? kDirectedFlags : 0x00;
    payload[3] = kPlainFamily;
    std::vector<uint8_t> out(size + ZUZ::kTCPIPLinkFrameOverhead);
    out.resize(ZUZ::WriteTCPIPLinkFrame(payload.data(), size, out.data(), uint32_t(out.size())));
    return out;
}

// The client side, the same for both paths: writes the stream bytes and reads until the same
// bytes have come back. Notices from the node are read past.
class CClient {
public:
    bool Connect(uint16_t port)
    {
        socket.SetTimeout(kReadPollUs);
        return socket.ConnectTo(ZVG::kLoopbackAddressText, port);
    }

    bool RoundTrip(const std::vector<uint8_t>& frame)
    {
        if (socket.Send(frame.data(), uint32_t(frame.size())) != ZVG::kSocketOk)
            return false;
        const auto end = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        for (;;) {
            while (pending.size() >= ZUZ::kTCPIPLinkHeaderSize) {
                const uint8_t* p = pending.data() + ZUZ::kTCPIPLinkStartPatternSize;
                const size_t whole = ZUZ::kTCPIPLinkFrameOverhead + size_t(ZVG::GetU32(p));
                if (pending.size() < whole)
                    break;
                const bool notice = whole > ZUZ::kTCPIPLinkFrameOverhead + 4 &&
                                    (pending[10] | uint16_t(pending[11]) << 8) == kNoticeFlags;
                if (notice) {
                    pending.erase(pending.begin(), pending.begin() + whole);
                    continue;
                }
                const bool same = whole == frame.size() && std::memcmp(pending.data(), frame.data(), whole) == 0;
                pending.erase(pending.begin(), pending.begin() + whole);
                return same;
            }
            if (Clock::now() > end)
                return false;
            uint8_t chunk[4096];
            uint32_t got = 0;
            if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk)
                return false;
            pending.insert(pending.end(), chunk, chunk + got);
        }
    }

private:
    ZVG::CWin32TCPIPSocket socket;
    std::vector<uint8_t> pending;
};

// Raw baseline: a thread that writes back whatever it reads, on a socket bound to 127.0.0.1.
class CRawEchoServer {
public:
    ~CRawEchoServer()
    {
        if (listenFd >= 0)
            ::shutdown(listenFd, SHUT_RDWR);
        if (connFd >= 0)
            ::shutdown(connFd, SHUT_RDWR);
        if (worker.joinable())
            worker.join();
        if (connFd >= 0)
            ::close(connFd);
        if (listenFd >= 0)
            ::close(listenFd);
    }

    uint16_t Start()
    {
        uint16_t port = 0;
        listenFd = ZTest::BindLoopbackTcp(port);
        if (listenFd < 0 || ::listen(listenFd, 1) != 0)
            return 0;
        worker = std::thread([this] { Serve(); });
        return port;
    }

private:
    void Serve()
    {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connFd = fd;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::send(fd, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                sent += w;
            }
        }
    }

    int listenFd = -1;
    std::atomic<int> connFd{-1};
    std::thread worker;
};

class CNoDeviceTable : public ZUZ::IDeviceTableHandler {
public:
    void DetachLink(ZUZ::CBaseMessageLinkZUZ*) override {}
};

class CNoErrors : public ZUZ::ILinkErrorNotificationHandler {
public:
    void OnLinkError(uint32_t) override {}
};

// The node: the link manager and a pump woken by the links' wake event; with routeOnReceive, also
// a router that sends directed frames back from the receive thread, under the core lock.
class CEchoNode : public ZVG::IThreadNotificationHandler, public ZUZ::ILinkFrameRouter {
public:
    explicit CEchoNode(bool routeOnReceive) : router(routeOnReceive)
    {
        pump.handler.store(this);
        pump.event = &event;
        pump.name = "Bench echo pump";
        pump.period = 100;
    }
    ~CEchoNode() override
    {
        pump.Stop();
        manager.Stop();
    }

    uint16_t Start()
    {
        ZUZ::CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = 0;
        s.acceptPeriodMs = 0;
        s.discoveryPeriodMs = 0;
        manager.GetTCPIPLinkController().SetSettings(s);
        if (manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, nullptr) != ZUZ::kLinkResultOK)
            return 0;
        if (router)
            manager.GetLinkCollection().SetFrameRouter(this);
        if (manager.Start() != ZUZ::kLinkResultOK || !pump.Start())
            return 0;
        return manager.GetTCPIPLinkController().GetListenPort();
    }

    void OnThreadEvent() override { Pump(); }
    void RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count, ZUZ::CBaseMessageLinkZUZ* source) override
    {
        ZUZ::CLinkOutputBatch batch;
        // An echo lost on a closing link only ends that round trip early.
        for (uint32_t i = 0; i < count; ++i)
            (void)source->Send(frames[i]);
    }
    void OnThreadTimeout() override
    {
        Pump();
        // Initialised for the whole run, so the purge runs.
        (void)manager.PurgeDeletedLinks();
    }

private:
    void Pump()
    {
        ZVG::CNamedMutexLock hold(lock);
        for (;;) {
            ZVG::CPacket packet;
            ZUZ::CBaseMessageLinkZUZ* from = nullptr;
            if (manager.GetMerger().GetNextFrame(packet, from) != ZUZ::kLinkResultOK)
                return;
            // An echo lost on a closing link only ends that round trip early.
            (void)from->Send(packet.GetAttachedBuffer());
        }
    }

    const bool router;
    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    CNoDeviceTable deviceTable;
    CNoErrors errors;
    ZUZ::CLinkManager manager;
    ZVG::CWin32Thread pump;
};

constexpr uint32_t kBlocks = 20;
constexpr int kRoundTripsPerBlock = 200;

// One block of round trips of `frame`, each timed (microseconds); false on a missing echo.
bool TimeBlock(CClient& client, const std::vector<uint8_t>& frame, std::vector<double>& samples)
{
    for (int i = 0; i < kRoundTripsPerBlock; ++i) {
        const auto t0 = Clock::now();
        if (!client.RoundTrip(frame))
            return false;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

// The raw echo and the node run side by side in one process; their blocks of round trips
// alternate, so both meet the same machine load.
void BM_TcpLinkSideBySide(benchmark::State& state)
{
    const bool directed = state.range(1) != 0;
    const std::vector<uint8_t> frame = StreamFrame(uint32_t(state.range(0)), directed);
    CRawEchoServer server;
    CEchoNode node(directed);
    CClient rawClient;
    CClient linkClient;
    const uint16_t rawPort = server.Start();
    const uint16_t linkPort = node.Start();
    if (rawPort == 0 || linkPort == 0 || !rawClient.Connect(rawPort) || !linkClient.Connect(linkPort)) {
        state.SkipWithError("raw echo or node not reachable");
        return;
    }
    for (int i = 0; i < kWarmUpRoundTrips; ++i) {
        if (!rawClient.RoundTrip(frame) || !linkClient.RoundTrip(frame)) {
            state.SkipWithError("no echo during warm-up");
            return;
        }
    }
    ZBench::SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kBlocks, [&](std::vector<double>& o) { return TimeBlock(rawClient, frame, o); },
                        [&](std::vector<double>& o) { return TimeBlock(linkClient, frame, o); })) {
            state.SkipWithError("echo missing or different");
            return;
        }
    }
    result.Report(state, "us");
    state.counters["round_trips"] = double(result.subject.size());
}
// Arguments: payload size, and 1 for a directed frame routed on the receive thread.
BENCHMARK(BM_TcpLinkSideBySide)
    ->Args({kFrameSizes[0], 0})
    ->Args({kFrameSizes[1], 0})
    ->Args({kFrameSizes[2], 0})
    ->Args({kFrameSizes[0], 1})
    ->Args({kFrameSizes[2], 1})
    ->Iterations(1)
    ->UseRealTime();

} // namespace
