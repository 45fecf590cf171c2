#pragma once
// Helpers the network benchmarks share: shell commands, running code inside a network namespace,
// and frames as a program on a TCP link sends and reads them.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace ZBench {

using Bytes = std::vector<uint8_t>;

// Runs a shell command with its output hidden; its exit status, -1 when it did not end normally.
inline int Run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn on a thread of its own inside the named namespace; false when it could not be entered.
inline bool RunIn(const std::string& ns, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

inline Bytes Serialize(const ZVG::CPacket& frame)
{
    ZVG::CRefCountedBuffer* b = frame.Serialize();
    if (!b)
        return {};
    Bytes out(b->GetData(), b->GetData() + b->GetSize());
    b->Release();
    return out;
}

// The payload in the TCP link's framing.
inline Bytes Framed(const Bytes& payload)
{
    Bytes out(payload.size() + ZUZ::kTCPIPLinkFrameOverhead);
    out.resize(ZUZ::WriteTCPIPLinkFrame(payload.data(), uint32_t(payload.size()), out.data(), uint32_t(out.size())));
    return out;
}

inline bool IsAPP(const Bytes& p) { return p.size() >= 4 && p[3] == ZVG::kFamilyAPP; }

// The code of the payload's first message, 0 when it does not parse.
inline uint32_t FirstCode(const Bytes& payload)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(payload.size()));
    if (!b)
        return 0;
    std::memcpy(b->GetData(), payload.data(), payload.size());
    ZVG::CPacket frame;
    if (!frame.ParseHeader(b))
        return 0;
    ZVG::CPacketIterator it(frame);
    return it.IsValid() ? it.GetCode() : 0;
}

// The state a flow-control notice gives (ZVG::kFlowControlOn or kFlowControlOff), or -1 when the
// payload is not one.
inline int FlowControlState(const Bytes& payload)
{
    if (FirstCode(payload) != ZVG::kCodeLM_TransportFlowControl)
        return -1;
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(payload.size()));
    if (!b)
        return -1;
    std::memcpy(b->GetData(), payload.data(), payload.size());
    ZVG::CPacket frame;
    if (!frame.ParseHeader(b) || !frame.ParseMessages())
        return -1;
    const auto* m = static_cast<const ZVG::CZVMessage_LM_TransportFlowControl*>(frame.GetFirstMessage());
    return m ? int(m->state) : -1;
}

// Waits of a program on a TCP link: for one reply, and for one read of its socket.
constexpr int kClientReplyTimeoutMs = 5000;
constexpr int kClientReceiveTimeoutUs = 20000;

inline bool SendAll(int fd, const uint8_t* data, size_t n)
{
    for (size_t sent = 0; sent < n;) {
        const ssize_t w = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        sent += size_t(w);
    }
    return true;
}

// Exactly n bytes; false when the connection ends or fails first.
inline bool RecvAll(int fd, uint8_t* data, size_t n)
{
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd, data + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// A TCP socket without Nagle's delay, whose reads give up after the time given.
inline int TcpSocket(int receiveTimeoutUs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{receiveTimeoutUs / 1000000, receiveTimeoutUs % 1000000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A program on a node's TCP link (127.0.0.1 of the namespace it runs in).
class CClient final : public ZUZ::ITCPIPLinkFrameSink {
public:
    ~CClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool Connect(uint16_t port)
    {
        fd = TcpSocket(kClientReceiveTimeoutUs);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool SendStream(const Bytes& stream) { return SendAll(fd, stream.data(), stream.size()); }
    bool Send(const ZVG::CPacket& frame) { return SendStream(Framed(Serialize(frame))); }
    Bytes WaitFor(const std::function<bool(const Bytes&)>& match, int timeoutMs = kClientReplyTimeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = received.begin(); it != received.end(); ++it) {
                if (match(*it)) {
                    Bytes found = std::move(*it);
                    received.erase(it);
                    return found;
                }
            }
            if (std::chrono::steady_clock::now() >= end)
                return {};
            ReadSome();
        }
    }
    // Counts application frames until n arrived or the time is up; others are dropped.
    uint32_t CountApp(uint32_t n, int timeoutMs)
    {
        uint32_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n && std::chrono::steady_clock::now() < end) {
            while (!received.empty() && got < n) {
                got += IsAPP(received.front()) ? 1 : 0;
                received.pop_front();
            }
            if (got < n)
                ReadSome();
        }
        return got;
    }
    void Drain(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            ReadSome();
        TakeFlowControlNotices();
        received.clear();
    }
    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override
    {
        received.emplace_back(frame->GetData(), frame->GetData() + frame->GetSize());
        frame->Release();
    }
    // Honours the node's flow control as a program must: takes in what has arrived and, while the
    // last notice says stop, reads on until one says go. False when the stop outlasts the time.
    // The notices are taken out of what was received; other frames stay.
    bool WaitWhileStopped(int timeoutMs)
    {
        ReadSome(MSG_DONTWAIT);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            TakeFlowControlNotices();
            if (!stopped)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            ReadSome();
        }
    }
    // Whether the node's last flow-control notice said stop.
    bool stopped = false;

    // Takes the flow-control notices out of what was received, keeping the last one's state.
    void TakeFlowControlNotices()
    {
        for (auto it = received.begin(); it != received.end();) {
            const int state = FlowControlState(*it);
            if (state < 0) {
                ++it;
                continue;
            }
            stopped = state == ZVG::kFlowControlOn;
            it = received.erase(it);
        }
    }

private:
    void ReadSome(int flags = 0)
    {
        uint8_t chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, flags);
        if (n > 0)
            parser.Feed(chunk, size_t(n), *this);
    }

    int fd = -1;
    ZUZ::CTCPIPLinkFrameParser parser;
    std::deque<Bytes> received;
};

// ---- Side by side with a baseline --------------------------------------------------------------

// The q-quantile (0..1) of the samples, nearest rank; 0 without samples.
inline double Quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t rank = size_t(q * double(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

// Samples of a subject and its baseline taken in interleaved blocks of one run, and per block the
// ratio of the two blocks' medians (subject / baseline).
struct SSideBySide {
    std::vector<double> baseline;
    std::vector<double> subject;
    std::vector<double> ratios;

    // Runs `blocks` rounds of baselineBlock then subjectBlock (each appends its samples to the
    // vector it is given and answers false on failure).
    template <class B, class S>
    bool Run(uint32_t blocks, B&& baselineBlock, S&& subjectBlock)
    {
        for (uint32_t i = 0; i < blocks; ++i) {
            std::vector<double> b, s;
            if (!baselineBlock(b) || !subjectBlock(s) || b.empty() || s.empty())
                return false;
            const double mb = Quantile(b, 0.5);
            if (mb > 0)
                ratios.push_back(Quantile(s, 0.5) / mb);
            baseline.insert(baseline.end(), b.begin(), b.end());
            subject.insert(subject.end(), s.begin(), s.end());
        }
        return true;
    }

    // Counters: p50 and p99 of both sides (in the samples' unit), the ratio of the two p99s, and
    // the ratio of the block medians as min/median/max over the blocks.
    void Report(benchmark::State& state, const char* unit) const
    {
        state.counters[std::string("base_p50_") + unit] = Quantile(baseline, 0.5);
        state.counters[std::string("base_p99_") + unit] = Quantile(baseline, 0.99);
        state.counters[std::string("node_p50_") + unit] = Quantile(subject, 0.5);
        state.counters[std::string("node_p99_") + unit] = Quantile(subject, 0.99);
        const double baseP99 = Quantile(baseline, 0.99);
        if (baseP99 > 0)
            state.counters["p99_ratio"] = Quantile(subject, 0.99) / baseP99;
        if (ratios.empty())
            return;
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_med"] = Quantile(ratios, 0.5);
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
};

} // namespace ZBench
