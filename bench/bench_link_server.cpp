// A call of the 0x0500 group (cancel of an unknown asynchronous call) and its reply through an
// application-link server, beside a raw TCP echo that moves the same byte counts, in one run.
//
// The program side is the same for both paths: a TCP client on 127.0.0.1 that writes one call
// frame and reads one reply frame. On the server side the link path is a node whose plug-in link
// controller loads the TCP link-port plug-in ZRoNet.zrp from the build: the client connects to the
// plug-in's port, the plug-in's reader hands the bytes to the link server the node opened for the
// connection, and the server's reply goes back through the plug-in. The baseline is a thread that
// reads the call's bytes and writes the reply's count back.
//
// Blocks of round trips alternate between the paths; each reports p50 and p99 per round trip, and
// the last benchmark the ratio link / raw of the block p50s as min, median and max. Run it also
// pinned to one CPU (taskset -c 0) to take the cross-CPU wake-ups out.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LinkServerEnd.h"
#include "linkserver/server/VESKLinkServer.h"
#include "plugins/tcpip/ZRoNet.h"
#include "zuz/core/VNMCore.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kBlocks = 20;
constexpr int kRoundTripsPerBlock = 200;
constexpr int kWarmUp = 100;

// The call: handle 0, id 0x8500, call id 0x7FFFFFFF (never registered). Its reply: 8 bytes.
const Bytes kCall = ZBench::LinkFrame(ZRS::CStreamFraming::kTypeDataFromApp, {0, 0, 0, 0, 0x00, 0x85, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
constexpr size_t kReplyFrameSize = ZRS::kZRHeaderSize + ZRS::CStreamFraming::kOverhead;

// A connected loopback pair: client and server ends.
bool LoopbackPair(int& client, int& server)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    (server = ::accept(listener, nullptr, nullptr)) >= 0;
    ::close(listener);
    if (ok) {
        ZBench::NoDelay(client);
        ZBench::NoDelay(server);
    }
    return ok;
}

// The baseline: reads the call's byte count, writes the reply's byte count back.
class CRawEchoEnd {
public:
    bool Start()
    {
        if (!LoopbackPair(m_client, m_server))
            return false;
        m_thread = std::thread([this] {
            uint8_t in[64];
            const uint8_t out[kReplyFrameSize] = {};
            while (ZBench::RecvAll(m_server, in, kCall.size()) && ZBench::SendAll(m_server, out, sizeof out)) {
            }
        });
        return true;
    }
    ~CRawEchoEnd()
    {
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_client, m_server})
            if (fd >= 0)
                ::close(fd);
    }
    int Client() const { return m_client; }

private:
    int m_client = -1;
    int m_server = -1;
    std::thread m_thread;
};

bool RoundTrip(int client)
{
    uint8_t reply[kReplyFrameSize];
    return ZBench::SendAll(client, kCall.data(), kCall.size()) && ZBench::RecvAll(client, reply, sizeof reply);
}

struct SResults {
    std::vector<double> link, raw, ratios;
    bool ok = false;
};

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Both paths, blocks interleaved, once per process.
const SResults& Results()
{
    static SResults results = [] {
        SResults r;
        ZBench::CLinkServerEnd link;
        CRawEchoEnd raw;
        if (!link.Start() || !raw.Start())
            return r;
        for (int i = 0; i < kWarmUp; ++i)
            if (!RoundTrip(link.Client()) || !RoundTrip(raw.Client()))
                return r;
        for (int block = 0; block < kBlocks; ++block) {
            std::vector<double> blockSamples[2]; // link, raw
            for (int path = 0; path < 2; ++path) {
                // Alternate which path goes first, so neither always runs on a warmer CPU.
                const bool isLink = (path == 0) == (block % 2 == 0);
                const int fd = isLink ? link.Client() : raw.Client();
                for (int i = 0; i < kRoundTripsPerBlock; ++i) {
                    const auto t0 = Clock::now();
                    if (!RoundTrip(fd))
                        return r;
                    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                    (isLink ? r.link : r.raw).push_back(s);
                    blockSamples[isLink ? 0 : 1].push_back(s);
                }
            }
            // Medians, not means: one stalled round trip must not decide a block.
            const double rawP50 = ZBench::Quantile(blockSamples[1], 0.5);
            if (rawP50 > 0)
                r.ratios.push_back(ZBench::Quantile(blockSamples[0], 0.5) / rawP50);
        }
        r.ok = true;
        return r;
    }();
    return results;
}

void ReportPath(benchmark::State& state, const std::vector<double>& samples)
{
    for (auto _ : state) {
    }
    state.counters["p50_us"] = Percentile(samples, 0.50) * 1e6;
    state.counters["p99_us"] = Percentile(samples, 0.99) * 1e6;
    state.counters["round_trips"] = double(samples.size());
}

void BM_LinkServerCallRoundTrip(benchmark::State& state)
{
    const SResults& r = Results();
    if (!r.ok) {
        state.SkipWithError("the loopback link could not be set up");
        return;
    }
    ReportPath(state, r.link);
}
BENCHMARK(BM_LinkServerCallRoundTrip)->Iterations(1);

void BM_RawTcpEchoRoundTrip(benchmark::State& state)
{
    const SResults& r = Results();
    if (!r.ok) {
        state.SkipWithError("the loopback link could not be set up");
        return;
    }
    ReportPath(state, r.raw);
}
BENCHMARK(BM_RawTcpEchoRoundTrip)->Iterations(1);

// Link / raw of the block p50s (1.0 = as fast as the raw echo), and of the p50s of all samples.
void BM_LinkServerOverRawRatio(benchmark::State& state)
{
    const SResults& r = Results();
    for (auto _ : state) {
    }
    if (!r.ok)
        return;
    state.counters["ratio_min"] = Percentile(r.ratios, 0.0);
    state.counters["ratio_median"] = Percentile(r.ratios, 0.5);
    state.counters["ratio_max"] = Percentile(r.ratios, 1.0);
    const double rawP50 = Percentile(r.raw, 0.5);
    if (rawP50 > 0)
        state.counters["p50_ratio"] = Percentile(r.link, 0.5) / rawP50;
}
BENCHMARK(BM_LinkServerOverRawRatio)->Iterations(1);

} // namespace
