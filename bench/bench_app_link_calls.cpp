// Sequential calls of a program on an application link, each sent only after the reply to the one
// before has been read, beside a raw TCP echo on loopback that moves the same byte counts, in one
// run.
//
// The link path is a node whose plug-in link controller loads the TCP link-port plug-in ZRoNet.zrp
// from the build: the program is a TCP client on 127.0.0.1 that opens the link and then calls
// 0x8600 (the engine's versions; nothing but the reply) and 0x8621 / 0x8622 (create a local
// device, delete it again), as a program that sets itself up does. The baseline is a thread that
// reads each call's bytes and writes back as many bytes as the link's reply had.
//
// Blocks of round trips alternate between the paths; each benchmark reports p50 and p99 per round
// trip, and the ratio link / raw of the block p50s as min, median and max. Run it also pinned to
// one CPU (taskset -c 0) to take the cross-CPU wake-ups out.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LinkServerEnd.h"
#include "linkserver/framing/StreamFraming.h"
#include "linkserver/server/VESKLinkServer.h"
#include "plugins/tcpip/ZRoNet.h"
#include "zuz/core/VNMCore.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using ZRS::CStreamFraming;

constexpr int kBlocks = 10;
constexpr int kRoundTripsPerBlock = 100;
constexpr int kWarmUp = 20;

// A call on handle 0: header (handle, id, result 0) and payload.
Bytes Call(uint16_t id, const Bytes& payload = {})
{
    Bytes m = {0, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), 0, 0};
    m.insert(m.end(), payload.begin(), payload.end());
    return ZBench::LinkFrame(CStreamFraming::kTypeDataFromApp, m);
}

void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A base local device with its own identity, named "bench".
Bytes CreateDeviceCall(uint32_t identity)
{
    Bytes p;
    PutU32(p, identity);
    PutU32(p, 0); // identity policy
    PutU32(p, 0); // user value
    p.insert(p.end(), {0x00, 0x01, 0, 0, 0, 0});
    p.insert(p.end(), {'b', 'e', 'n', 'c', 'h', 0});
    return Call(0x8621, p);
}

// One whole frame from the link; its payload, none when the link failed.
bool ReadFrame(int fd, Bytes& payload)
{
    uint8_t header[CStreamFraming::kHeaderSize];
    if (!ZBench::RecvAll(fd, header, sizeof header) || header[0] != CStreamFraming::kSync0)
        return false;
    const uint32_t length = uint32_t(header[2] | (header[3] << 8)) & CStreamFraming::kLengthMask;
    payload.resize(length + 1);
    if (!ZBench::RecvAll(fd, payload.data(), payload.size()))
        return false;
    payload.pop_back();
    return true;
}

uint16_t ResultOf(const Bytes& reply) { return reply.size() >= 8 ? uint16_t(reply[6] | (reply[7] << 8)) : 0xFFFF; }
uint32_t U32At(const Bytes& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24))
                              : 0;
}

// The node with the plug-in, and the program's open link to it.
class CLinkEnd {
public:
    bool Start() { return m_end.Start(); }
    // One call and its reply (the whole frame's length in frameSize).
    bool RoundTrip(const Bytes& call, Bytes& reply, size_t& frameSize)
    {
        if (!ZBench::SendAll(m_end.Client(), call.data(), call.size()) || !ReadFrame(m_end.Client(), reply))
            return false;
        frameSize = reply.size() + CStreamFraming::kOverhead;
        return true;
    }

private:
    ZBench::CLinkServerEnd m_end;
};

// The baseline: reads `in` bytes, writes `out` bytes back, for every round trip.
class CRawEcho {
public:
    CRawEcho(size_t in, size_t out) : m_in(in), m_out(out) {}
    bool Start()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const bool listening = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                               ::listen(listener, 1) == 0 &&
                               ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        if (listening && (m_client = ZBench::ConnectLoopback(ntohs(a.sin_port))) >= 0)
            m_server = ::accept(listener, nullptr, nullptr);
        if (listener >= 0)
            ::close(listener);
        if (m_client < 0 || m_server < 0)
            return false;
        ZBench::NoDelay(m_client);
        ZBench::NoDelay(m_server);
        m_thread = std::thread([this] {
            std::vector<uint8_t> in(m_in), out(m_out);
            while (ZBench::RecvAll(m_server, in.data(), in.size()) && ZBench::SendAll(m_server, out.data(), out.size())) {
            }
        });
        return true;
    }
    ~CRawEcho()
    {
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_client, m_server})
            if (fd >= 0)
                ::close(fd);
    }
    bool RoundTrip()
    {
        std::vector<uint8_t> in(m_in, 0), out(m_out);
        return ZBench::SendAll(m_client, in.data(), in.size()) && ZBench::RecvAll(m_client, out.data(), out.size());
    }

private:
    size_t m_in, m_out;
    int m_client = -1;
    int m_server = -1;
    std::thread m_thread;
};

struct SResults {
    std::vector<double> link, raw, ratios;
    bool ok = false;
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs blocks of `linkTrip` (one sample per call) and of the raw echo sized like its calls,
// alternating which goes first.
template <class LinkTrip>
SResults Measure(size_t callSize, size_t replySize, LinkTrip linkTrip)
{
    SResults r;
    CRawEcho raw(callSize, replySize);
    if (!raw.Start())
        return r;
    for (int block = 0; block < kBlocks; ++block) {
        std::vector<double> samples[2]; // link, raw
        for (int path = 0; path < 2; ++path) {
            const bool isLink = (path == 0) == (block % 2 == 0);
            for (int i = 0; i < kRoundTripsPerBlock; ++i) {
                if (isLink) {
                    if (!linkTrip(samples[0]))
                        return r;
                } else {
                    const auto t0 = Clock::now();
                    if (!raw.RoundTrip())
                        return r;
                    samples[1].push_back(Seconds(t0));
                }
            }
        }
        const double rawP50 = ZBench::Quantile(samples[1], 0.5);
        if (rawP50 > 0)
            r.ratios.push_back(ZBench::Quantile(samples[0], 0.5) / rawP50);
        r.link.insert(r.link.end(), samples[0].begin(), samples[0].end());
        r.raw.insert(r.raw.end(), samples[1].begin(), samples[1].end());
    }
    r.ok = true;
    return r;
}

struct SAllResults {
    SResults versions, devices;
};

// Both call kinds on one link, once per process.
const SAllResults& Results()
{
    static SAllResults all = [] {
        SAllResults a;
        CLinkEnd link;
        if (!link.Start())
            return a;
        const Bytes versions = Call(0x8600);
        Bytes reply;
        size_t versionsReply = 0;
        for (int i = 0; i < kWarmUp; ++i)
            if (!link.RoundTrip(versions, reply, versionsReply) || ResultOf(reply) != 0)
                return a;
        a.versions = Measure(versions.size(), versionsReply, [&](std::vector<double>& samples) {
            size_t size = 0;
            const auto t0 = Clock::now();
            if (!link.RoundTrip(versions, reply, size))
                return false;
            samples.push_back(Seconds(t0));
            return ResultOf(reply) == 0;
        });

        // A creation and the deletion of the device it made, each a sample.
        uint32_t identity = 0x10000;
        const size_t createSize = CreateDeviceCall(identity).size();
        size_t createReply = 0;
        if (!link.RoundTrip(CreateDeviceCall(identity++), reply, createReply) || ResultOf(reply) != 0)
            return a;
        Bytes handle;
        PutU32(handle, U32At(reply, 8));
        size_t deleteReply = 0;
        if (!link.RoundTrip(Call(0x8622, handle), reply, deleteReply) || ResultOf(reply) != 0)
            return a;
        a.devices = Measure(createSize, createReply, [&](std::vector<double>& samples) {
            size_t size = 0;
            auto t0 = Clock::now();
            if (!link.RoundTrip(CreateDeviceCall(identity++), reply, size) || ResultOf(reply) != 0)
                return false;
            samples.push_back(Seconds(t0));
            Bytes h;
            PutU32(h, U32At(reply, 8));
            return link.RoundTrip(Call(0x8622, h), reply, size) && ResultOf(reply) == 0;
        });
        return a;
    }();
    return all;
}

void Report(benchmark::State& state, const SResults& r, bool link)
{
    for (auto _ : state) {
    }
    if (!r.ok) {
        state.SkipWithError("the loopback link could not be set up or a call failed");
        return;
    }
    const std::vector<double>& samples = link ? r.link : r.raw;
    state.counters["p50_us"] = ZBench::Quantile(samples, 0.50) * 1e6;
    state.counters["p99_us"] = ZBench::Quantile(samples, 0.99) * 1e6;
    state.counters["round_trips"] = double(samples.size());
    if (link) {
        state.counters["ratio_min"] = ZBench::Quantile(r.ratios, 0.0);
        state.counters["ratio_median"] = ZBench::Quantile(r.ratios, 0.5);
        state.counters["ratio_max"] = ZBench::Quantile(r.ratios, 1.0);
    }
}

void BM_SequentialVersionsCall(benchmark::State& state) { Report(state, Results().versions, true); }
BENCHMARK(BM_SequentialVersionsCall)->Iterations(1);
void BM_RawTcpEchoLikeVersionsCall(benchmark::State& state) { Report(state, Results().versions, false); }
BENCHMARK(BM_RawTcpEchoLikeVersionsCall)->Iterations(1);
void BM_SequentialDeviceCreation(benchmark::State& state) { Report(state, Results().devices, true); }
BENCHMARK(BM_SequentialDeviceCreation)->Iterations(1);
void BM_RawTcpEchoLikeDeviceCreation(benchmark::State& state) { Report(state, Results().devices, false); }
BENCHMARK(BM_RawTcpEchoLikeDeviceCreation)->Iterations(1);

} // namespace
