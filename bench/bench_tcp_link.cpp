// One frame through a TCP/IP message link to a node on 127.0.0.1 (link manager and a pump that
// sends every frame it takes through the merger back on its link) and back, beside a raw TCP
// ping-pong of the same stream bytes on loopback, measured in the same run. Each link figure
// carries the raw one for its size and the ratio link / raw (1.0 = as fast as raw TCP).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/WireCodec.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/core/IDeviceTableHandler.h"
#include "zuz/links/LinkManager.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReplyTimeoutMs = 5000;
constexpr uint32_t kReadPollUs = 100000;
constexpr int kWarmUpRoundTrips = 50;
constexpr uint8_t kPlainFamily = 0x10; // a family without blocks: an 8-byte frame header
constexpr uint16_t kNoticeFlags = 0x42D8; // the node's own flow-control notices

// Payload sizes: a small frame, a middling one, the largest a link sends.
constexpr int64_t kFrameSizes[] = {64, 512, ZUZ::kTCPIPLinkMaxSendPayload};

std::map<int64_t, double> g_rawSecondsPerRoundTrip;

// The stream form of a frame-shaped payload of `size` bytes.
std::vector<uint8_t> StreamFrame(uint32_t size)
{
    std::vector<uint8_t> payload(size);
    for (uint32_t i = 0; i < size; ++i)
        payload[i] = uint8_t(i * 13);
    payload[0] = 0x00;
    payload[1] = 0x01;
    payload[2] = 0x00;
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
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 1) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        worker = std::thread([this] { Serve(); });
        return ntohs(a.sin_port);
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

// The node: the link manager and a pump woken by the links' wake event.
class CEchoNode : public ZVG::IThreadNotificationHandler {
public:
    CEchoNode()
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
        if (manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, nullptr) != ZUZ::kLinkResultOK ||
            manager.Start() != ZUZ::kLinkResultOK || !pump.Start())
            return 0;
        return manager.GetTCPIPLinkController().GetListenPort();
    }

    void OnThreadEvent() override { Pump(); }
    void OnThreadTimeout() override
    {
        Pump();
        manager.PurgeDeletedLinks();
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
            from->Send(packet.GetAttachedBuffer());
        }
    }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    CNoDeviceTable deviceTable;
    CNoErrors errors;
    ZUZ::CLinkManager manager;
    ZVG::CWin32Thread pump;
};

// Times round trips of one frame; answers seconds per round trip, or a negative value on failure.
double RunRoundTrips(benchmark::State& state, CClient& client)
{
    const uint32_t size = uint32_t(state.range(0));
    const std::vector<uint8_t> frame = StreamFrame(size);
    for (int i = 0; i < kWarmUpRoundTrips; ++i) {
        if (!client.RoundTrip(frame)) {
            state.SkipWithError("no echo during warm-up");
            return -1;
        }
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!client.RoundTrip(frame)) {
            state.SkipWithError("echo missing or different");
            return -1;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()) * 2);
    return state.iterations() > 0 ? seconds / double(state.iterations()) : -1;
}

void BM_RawTcpPingPong(benchmark::State& state)
{
    CRawEchoServer server;
    CClient client;
    const uint16_t port = server.Start();
    if (port == 0 || !client.Connect(port)) {
        state.SkipWithError("raw echo server not reachable");
        return;
    }
    const double perRoundTrip = RunRoundTrips(state, client);
    if (perRoundTrip > 0)
        g_rawSecondsPerRoundTrip[state.range(0)] = perRoundTrip;
}

void BM_TcpLinkRoundTrip(benchmark::State& state)
{
    CEchoNode node;
    CClient client;
    const uint16_t port = node.Start();
    if (port == 0 || !client.Connect(port)) {
        state.SkipWithError("node not reachable");
        return;
    }
    const double perRoundTrip = RunRoundTrips(state, client);
    const auto raw = g_rawSecondsPerRoundTrip.find(state.range(0));
    if (perRoundTrip > 0 && raw != g_rawSecondsPerRoundTrip.end()) {
        state.counters["raw_us"] = raw->second * 1e6;
        state.counters["link_over_raw"] = perRoundTrip / raw->second;
    }
}
// Raw and link alternate size by size, so that each pair runs under the same machine load.
[[maybe_unused]] const bool g_registered = [] {
    for (int64_t size : kFrameSizes) {
        benchmark::RegisterBenchmark("BM_RawTcpPingPong", BM_RawTcpPingPong)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("BM_TcpLinkRoundTrip", BM_TcpLinkRoundTrip)->Arg(size)->UseRealTime();
    }
    return true;
}();

} // namespace
