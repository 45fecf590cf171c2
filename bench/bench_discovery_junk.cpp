// A discovery query's answer time while 5,000 junk datagrams a second reach the query port, for
// the node's responder (on the service's settings) beside the plainest responder: one thread in a
// blocking read that answers every query at once. Both run in this process on 127.0.0.1, the junk
// goes to both at the same rate throughout, and the queries alternate between them in blocks.
//
// Each benchmark reports p50, p99 and the slowest answer; the responder's also the ratio of the
// block p50s (min, median, max) and how many queries went unanswered within 5 s.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/links/TCPIPLinkController.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ten blocks of twenty queries per responder, so each responder gets 200 queries in all, and each
// block can add one ratio of medians.
constexpr int kBlocks = 10;
constexpr int kQueriesPerBlock = 20;
constexpr int kJunkPerSecond = 5000;
// At 5,000 a second, 50 datagrams per port make one slice of 1000000 * 50 / 5000 = 10000 us, so
// the sender wakes 100 times a second.
constexpr int kJunkPerSlice = 50;
// Used as whole seconds in a timeval: 5000 / 1000 gives 5 s, and any remainder below a second
// would be dropped.
constexpr int kAnswerLimitMs = 5000;

int UdpSocket(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// True only when the whole datagram went out in one sendto.
bool SendTo(int fd, const void* bytes, size_t n, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::sendto(fd, bytes, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(n);
}

// The baseline: a blocking read, a comparison, an answer to the asker's answer port.
class CPlainResponder {
public:
    // answerPort is where answers are sent; the responder's own query port, chosen by UdpSocket,
    // is what Port reports.
    bool Start(uint16_t answerPort)
    {
        m_fd = UdpSocket(m_port);
        if (m_fd < 0)
            return false;
        // The result of setsockopt is not checked: when it fails, the socket keeps its default
        // receive buffer and the responder still starts.
        const int bytes = ZUZ::kDiscoverySocketReceiveBytes;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        m_thread = std::thread([this, answerPort] {
            uint8_t d[ZUZ::kDiscoveryReceiveBufferSize];
            for (;;) {
                const ssize_t n = ::recv(m_fd, d, sizeof d, 0);
                // A recv that fails after the destructor's shutdown ends the thread, and so does
                // any datagram read once m_stop is set; neither case sends an answer.
                if (n < 0 || m_stop.load())
                    return;
                if (ZUZ::IsDiscoveryQuery(d, uint32_t(n)))
                    SendTo(m_fd, ZUZ::kDiscoveryAnswer, ZUZ::kDiscoveryDatagramSize, answerPort);
            }
        });
        return true;
    }
    // The order matters: shutdown wakes the thread blocked in recv, join waits for it to leave,
    // and only then is the descriptor closed under it.
    ~CPlainResponder()
    {
        m_stop = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// 5,000 junk datagrams a second to each port, paced in slices of 10 ms.
class CJunkSender {
public:
    bool Start(std::vector<uint16_t> ports)
    {
        uint16_t own = 0;
        m_fd = UdpSocket(own);
        if (m_fd < 0)
            return false;
        m_thread = std::thread([this, ports] {
            // Only the first byte is set; the other 63 are zero.
            const uint8_t junk[64] = {'j'};
            const auto slice = std::chrono::microseconds(1000000 * kJunkPerSlice / kJunkPerSecond);
            auto next = Clock::now();
            while (!m_stop.load()) {
                for (int i = 0; i < kJunkPerSlice; ++i)
                    for (uint16_t port : ports)
                        SendTo(m_fd, junk, sizeof junk, port);
                // next moves by whole slices from the first start, so time spent sending is taken
                // out of the sleep; a slice that runs late makes sleep_until return at once, and
                // the average rate catches up.
                next += slice;
                std::this_thread::sleep_until(next);
            }
        });
        return true;
    }
    // The thread checks m_stop once per slice, so join waits for at most about one slice plus its
    // sends.
    ~CJunkSender()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends a query and waits for the answer at the answer socket; seconds, or -1 without one.
double AskOnce(int asker, int answers, uint16_t queryPort)
{
    uint8_t d[64];
    // Throws away answers already queued, so a late answer to an earlier query is not taken as the
    // answer to this one.
    while (::recv(answers, d, sizeof d, MSG_DONTWAIT) > 0) {
    }
    const auto t0 = Clock::now();
    if (!SendTo(asker, ZUZ::kDiscoveryQuery, ZUZ::kDiscoveryDatagramSize, queryPort))
        return -1;
    timeval limit{kAnswerLimitMs / 1000, 0};
    ::setsockopt(answers, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const ssize_t n = ::recv(answers, d, sizeof d, 0);
    // A time-out (-1) or a datagram of another size counts as no answer.
    if (n != ssize_t(ZUZ::kDiscoveryDatagramSize))
        return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct SResults {
    std::vector<double> node, plain, ratios;
    int nodeLost = 0, plainLost = 0;
    bool ok = false;
};

// The lambda runs the whole measurement once, on the first call; both benchmarks read the same
// results. On any setup failure it returns with ok still false, and every later call gets that
// same result.
const SResults& Results()
{
    static SResults r = [] {
        SResults r;
        uint16_t answerPort = 0, askerPort = 0;
        const int answers = UdpSocket(answerPort);
        const int asker = UdpSocket(askerPort);
        ZVG::CThreadManager threads;
        ZUZ::CTCPIPLinkController controller;
        auto& responder = controller.GetResponder();
        responder.Init(&threads);
        CPlainResponder plain;
        if (answers < 0 || asker < 0 ||
            !responder.Start(0, answerPort, ZUZ::CTCPIPLinkController::SSettings().discoveryPeriodMs) ||
            !plain.Start(answerPort))
            return r;
        {
            CJunkSender junk;
            if (!junk.Start({responder.GetQueryPort(), plain.Port()}))
                return r;
            // Gives the junk 200 ms to reach its steady rate before the first query is timed.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int block = 0; block < kBlocks; ++block) {
                std::vector<double> samples[2]; // node, plain
                for (int path = 0; path < 2; ++path) {
                    // Even blocks ask the node first and odd blocks ask the plain responder first,
                    // so neither always goes second.
                    const bool isNode = (path == 0) == (block % 2 == 0);
                    for (int q = 0; q < kQueriesPerBlock; ++q) {
                        const double s = AskOnce(asker, answers, isNode ? responder.GetQueryPort() : plain.Port());
                        if (s < 0)
                            ++(isNode ? r.nodeLost : r.plainLost);
                        else
                            samples[isNode ? 0 : 1].push_back(s);
                    }
                }
                const double plainP50 = ZBench::Quantile(samples[1], 0.5);
                // A block adds a ratio only when the plain median is positive and the node
                // answered at least once in it.
                if (plainP50 > 0 && !samples[0].empty())
                    r.ratios.push_back(ZBench::Quantile(samples[0], 0.5) / plainP50);
                r.node.insert(r.node.end(), samples[0].begin(), samples[0].end());
                r.plain.insert(r.plain.end(), samples[1].begin(), samples[1].end());
            }
        }
        // The junk sender has already been destroyed at the closing brace, so the junk stops
        // before the responder does.
        responder.Stop();
        ::close(answers);
        ::close(asker);
        r.ok = true;
        return r;
    }();
    return r;
}

void Report(benchmark::State& state, bool node)
{
    const SResults& r = Results();
    // The loop is empty because the times were all taken in Results; the benchmark only reports
    // them.
    for (auto _ : state) {
    }
    if (!r.ok) {
        state.SkipWithError("the responders could not be set up");
        return;
    }
    const std::vector<double>& samples = node ? r.node : r.plain;
    // Samples are in seconds, so 1e6 turns them into microseconds.
    state.counters["p50_us"] = ZBench::Quantile(samples, 0.5) * 1e6;
    state.counters["p99_us"] = ZBench::Quantile(samples, 0.99) * 1e6;
    state.counters["max_us"] = ZBench::Quantile(samples, 1.0) * 1e6;
    state.counters["unanswered"] = node ? r.nodeLost : r.plainLost;
    // Only the node's benchmark reports the ratios, since each ratio is node over plain.
    if (node) {
        state.counters["ratio_min"] = ZBench::Quantile(r.ratios, 0.0);
        state.counters["ratio_median"] = ZBench::Quantile(r.ratios, 0.5);
        state.counters["ratio_max"] = ZBench::Quantile(r.ratios, 1.0);
    }
}

void BM_DiscoveryAnswerUnderJunk(benchmark::State& state) { Report(state, true); }
BENCHMARK(BM_DiscoveryAnswerUnderJunk)->Iterations(1);
void BM_PlainResponderAnswerUnderJunk(benchmark::State& state) { Report(state, false); }
BENCHMARK(BM_PlainResponderAnswerUnderJunk)->Iterations(1);

} // namespace
