// The Ethernet transport between two network namespaces joined by a veth pair, beside raw AF_PACKET
// frames on the same pair in the same run: message round trip and one-way throughput. The last
// benchmark reports the transport's figures as ratios of the raw ones. BM_SideBySideRoundTrip
// puts the transport's round trip beside a two-party raw ping-pong (an echo thread on the far side
// for both) in interleaved blocks: p50/p99 and the ratio's min/median/max over the blocks. Needs
// root; skips otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/transport/TransportEthernet.h"

namespace {

using namespace ZBench;

using Clock = std::chrono::steady_clock;
// The raw baseline's EtherType (IEEE local experimental): not the transport's, so neither side
// reads the other's frames and the baseline's ping-pong never picks up a stale transport frame.
constexpr uint16_t kEtherType = 0x88B5;
constexpr uint32_t kMessageSize = 256;
constexpr uint32_t kBurst = 1000;
constexpr auto kWaitLimit = std::chrono::seconds(5);

// Ignores transport errors and lost addresses. The flow-control state goes into congested, which
// BM_TransportThroughput reads to stop sending while A is congested.
class CNullHandler : public ZUZ::ITransportNotificationHandler {
public:
    void OnTransportError(uint32_t) override {}
    void OnAddressLost(const ZVG::CTransportAddress&) override {}
    bool OnFlowControl(bool on, const ZVG::CTransportAddress&, bool) override
    {
        congested.store(on);
        return true;
    }
    // With an echo set, as the node's core does: every message is taken and answered on the
    // transport's receive thread; otherwise the owner's thread is woken.
    bool OnMessagesQueued() override
    {
        ZUZ::CTransportEthernet* t = echo.load();
        if (!t)
            return false;
        ZVG::CRefCountedBuffer* got = nullptr;
        // Drains the queue until Receive finds nothing, so one wake answers every message queued
        // by then. Each message goes back to echoTo, and then this handler drops its own
        // reference.
        while (t->Receive(&got, nullptr, nullptr, nullptr)) {
            t->SendTo(got, echoTo);
            got->Release();
        }
        return true;
    }
    // Written by the transport's callback and read by the benchmark thread, hence atomic.
    std::atomic<bool> congested{false};
    std::atomic<ZUZ::CTransportEthernet*> echo{nullptr};
    // Not atomic: it is written before echo is stored, so a receive thread that loads a non-null
    // echo sees the address already set.
    ZVG::CTransportAddress echoTo;
};

// A raw socket bound to the pair's interface in one namespace.
struct CRaw {
    int fd = -1;
    std::array<uint8_t, 6> mac{};
    ~CRaw()
    {
        if (fd >= 0)
            close(fd);
    }
    // Opens a socket that takes only kEtherType frames from the interface. The one-second receive
    // timeout makes Receive fail instead of blocking forever. The larger receive buffer is
    // requested but not checked, and mac is read back from the bound address.
    bool Open(const std::string& ifname)
    {
        // A failed socket call is caught below together with bind, once the address is filled in.
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kEtherType);
        sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        timeval tv{1, 0};
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return false;
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll own{};
        socklen_t len = sizeof own;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0)
            return false;
        std::memcpy(mac.data(), own.sll_addr, 6);
        return true;
    }
    // Builds an Ethernet header (destination, own mac, EtherType high byte first) ahead of a zero
    // payload. payload must be at most 1500, the room in the buffer; for example, 256 sends 270
    // bytes.
    bool Send(const std::array<uint8_t, 6>& to, uint32_t payload)
    {
        uint8_t frame[14 + 1500] = {};
        std::memcpy(frame, to.data(), 6);
        std::memcpy(frame + 6, mac.data(), 6);
        frame[12] = uint8_t(kEtherType >> 8);
        frame[13] = uint8_t(kEtherType);
        return send(fd, frame, 14 + payload, 0) == ssize_t(14 + payload);
    }
    // A packet socket also sees the frames it sends itself, tagged PACKET_OUTGOING; those are
    // skipped. This returns true on the first frame from elsewhere, whatever its content, and
    // false on timeout, error, or 16 outgoing frames in a row.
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

// Namespaces, transports and raw sockets, made once for the whole run and removed at exit.
class CBench {
public:
    // When not running as root, or when any step fails, why says so and ready stays false. Every
    // benchmark then skips with that text.
    CBench()
    {
        if (geteuid() != 0) {
            why = "needs root: network namespaces and raw sockets";
            return;
        }
        // The process id keeps names apart between runs: pid 4321 gives namespace zvbt-4321-a and
        // interface zvbt4321a.
        const std::string pid = std::to_string(getpid());
        nsA = "zvbt-" + pid + "-a";
        nsB = "zvbt-" + pid + "-b";
        ifA = "zvbt" + pid + "a";
        ifB = "zvbt" + pid + "b";
        // The chain stops at the first command whose Run result is nonzero, so later steps never
        // run on a half-made pair.
        if (Run("ip netns add " + nsA) || Run("ip netns add " + nsB) ||
            Run("ip -n " + nsA + " link add " + ifA + " type veth peer name " + ifB + " netns " + nsB) ||
            Run("ip -n " + nsA + " link set " + ifA + " up") || Run("ip -n " + nsB + " link set " + ifB + " up")) {
            why = "cannot make the network namespaces";
            return;
        }
        // Both transports are made and initialised here. Each is opened through RunIn with the
        // namespace that holds its end of the veth pair.
        a = std::make_unique<ZUZ::CTransportEthernet>(&wakeA, &handlerA, nullptr, nullptr);
        b = std::make_unique<ZUZ::CTransportEthernet>(&wakeB, &handlerB, nullptr, nullptr);
        a->Init();
        b->Init();
        bool ok = true;
        // ok short-circuits, so once one open fails the later opens are skipped.
        RunIn(nsA, [&] {
            // The interface name is widened char by char, which holds for the ASCII names built
            // above.
            ok = ok && a->Open(std::u16string(ifA.begin(), ifA.end()).c_str()) && rawA.Open(ifA);
        });
        RunIn(nsB, [&] {
            ok = ok && b->Open(std::u16string(ifB.begin(), ifB.end()).c_str()) && rawB.Open(ifB);
        });
        if (!ok || !a->GetOwnAddress(&addressA) || !b->GetOwnAddress(&addressB)) {
            why = "cannot open the transports or raw sockets";
            return;
        }
        ready = true;
    }
    // The transports go first, while their interfaces still exist. Deleting a namespace removes
    // its veth end and with it the peer. nsA stays empty when the constructor stopped at the root
    // check, so nothing is deleted then.
    ~CBench()
    {
        a.reset();
        b.reset();
        if (!nsA.empty()) {
            Run("ip netns del " + nsA);
            Run("ip netns del " + nsB);
        }
    }

    // Waits for the next message at the transport; false after the time limit.
    static bool Take(ZUZ::CTransportEthernet& t, ZVG::CNamedEvent& wake)
    {
        const auto deadline = Clock::now() + kWaitLimit;
        while (Clock::now() < deadline) {
            ZVG::CRefCountedBuffer* m = nullptr;
            if (t.Receive(&m, nullptr, nullptr, nullptr)) {
                m->Release();
                return true;
            }
            wake.Wait(1);
        }
        return false;
    }

    // The caller owns the returned buffer and must release it. It is zeroed, and only its first
    // two 16-bit words are set.
    ZVG::CRefCountedBuffer* Message()
    {
        ZVG::CRefCountedBuffer* m = ZVG::CRefCountedBuffer::Create(kMessageSize);
        std::memset(m->GetData(), 0, kMessageSize);
        ZVG::StoreU16(m->GetData(), 0x0100);
        ZVG::StoreU16(m->GetData() + 2, 0x3780);
        return m;
    }

    bool ready = false;
    std::string why;
    std::string nsA, nsB, ifA, ifB;
    ZVG::CNamedEvent wakeA{"benchWakeA"}, wakeB{"benchWakeB"};
    CNullHandler handlerA, handlerB;
    std::unique_ptr<ZUZ::CTransportEthernet> a, b;
    ZVG::CTransportAddress addressA, addressB;
    CRaw rawA, rawB;

    // Seconds per operation, for the ratios.
    double transportRoundTrip = 0, rawRoundTrip = 0, transportPerMessage = 0, rawPerFrame = 0;
};

// Function-local static: the namespaces are made on the first call, shared by every benchmark, and
// torn down at process exit.
CBench& Bench()
{
    static CBench bench;
    return bench;
}

bool Ready(benchmark::State& state)
{
    if (!Bench().ready)
        state.SkipWithError(Bench().why.c_str());
    return Bench().ready;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A sends to B, B takes it and sends the same buffer back, and A takes the reply. One buffer m
// serves both directions in every iteration.
void BM_TransportRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    ZVG::CRefCountedBuffer* m = x.Message();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!x.a->SendTo(m, x.addressB) || !CBench::Take(*x.b, x.wakeB) || !x.b->SendTo(m, x.addressA) ||
            !CBench::Take(*x.a, x.wakeA)) {
            state.SkipWithError("a message did not come back");
            break;
        }
    }
    // Wall time over the whole loop divided by iterations gives seconds per round trip for the
    // ratio.
    x.transportRoundTrip = SecondsSince(start) / double(state.iterations());
    m->Release();
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

// Same shape with raw frames: this thread plays both sides, so no echo thread is involved.
void BM_RawRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!x.rawA.Send(x.rawB.mac, kMessageSize) || !x.rawB.Receive() || !x.rawB.Send(x.rawA.mac, kMessageSize) ||
            !x.rawA.Receive()) {
            state.SkipWithError("a raw frame did not come back");
            break;
        }
    }
    x.rawRoundTrip = SecondsSince(start) / double(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

// 15 blocks of 200 give 3000 timed round trips per side.
constexpr uint32_t kSideBySideBlocks = 15;
constexpr uint32_t kRoundTripsPerBlock = 200;

// Answers every message (or raw frame) that reaches B while it runs.
class CEcho {
public:
    template <class F>
    explicit CEcho(F&& answerOne) : worker([this, answerOne] {
          while (!stop.load())
              answerOne();
      })
    {
    }
    ~CEcho()
    {
        stop.store(true);
        worker.join();
    }
    // Declared before worker, so stop is constructed before the thread starts reading it.
    std::atomic<bool> stop{false};

private:
    std::thread worker;
};

// Each block starts its own echo thread on B and stops it at the block's end, so only one echo
// thread reads B at a time.
void BM_SideBySideRoundTrip(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    ZVG::CRefCountedBuffer* m = x.Message();
    auto micros = [](Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); };
    // Times A's send until B's answer arrives at A. rawA.Receive skips A's own outgoing copy.
    auto rawBlock = [&](std::vector<double>& out) {
        CEcho echo([&] {
            if (x.rawB.Receive())
                x.rawB.Send(x.rawA.mac, kMessageSize);
        });
        for (uint32_t i = 0; i < kRoundTripsPerBlock; ++i) {
            const auto t0 = Clock::now();
            if (!x.rawA.Send(x.rawB.mac, kMessageSize) || !x.rawA.Receive())
                return false;
            out.push_back(micros(t0));
        }
        return true;
    };
    auto transportBlock = [&](std::vector<double>& out) {
        CEcho echo([&] {
            ZVG::CRefCountedBuffer* got = nullptr;
            if (x.b->Receive(&got, nullptr, nullptr, nullptr)) {
                x.b->SendTo(got, x.addressA);
                got->Release();
            } else {
                // Nothing queued: sleeps up to 20 ms on B's wake event instead of spinning.
                x.wakeB.Wait(20);
            }
        });
        for (uint32_t i = 0; i < kRoundTripsPerBlock; ++i) {
            const auto t0 = Clock::now();
            if (!x.a->SendTo(m, x.addressB) || !CBench::Take(*x.a, x.wakeA))
                return false;
            out.push_back(micros(t0));
        }
        return true;
    };
    SSideBySide result;
    for (auto _ : state) {
        // The raw block is passed first and the transport block second.
        if (!result.Run(kSideBySideBlocks, rawBlock, transportBlock)) {
            state.SkipWithError("a message did not come back");
            break;
        }
    }
    m->Release();
    result.Report(state, "us");
}
BENCHMARK(BM_SideBySideRoundTrip)->Iterations(1)->UseRealTime();

// As above, but B answers on its transport's receive thread, as the node delivers there: the raw
// side is the same two-party ping-pong.
void BM_SideBySideRoundTripOnReceiveThread(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    ZVG::CRefCountedBuffer* m = x.Message();
    auto micros = [](Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); };
    auto rawBlock = [&](std::vector<double>& out) {
        CEcho echo([&] {
            if (x.rawB.Receive())
                x.rawB.Send(x.rawA.mac, kMessageSize);
        });
        for (uint32_t i = 0; i < kRoundTripsPerBlock; ++i) {
            const auto t0 = Clock::now();
            if (!x.rawA.Send(x.rawB.mac, kMessageSize) || !x.rawA.Receive())
                return false;
            out.push_back(micros(t0));
        }
        return true;
    };
    auto transportBlock = [&](std::vector<double>& out) {
        // echoTo is set before echo is published; see the field comments in CNullHandler.
        x.handlerB.echoTo = x.addressA;
        x.handlerB.echo.store(x.b.get());
        bool ok = true;
        // ok in the loop condition stops at the first lost reply, yet still reaches the reset of
        // echo below.
        for (uint32_t i = 0; ok && i < kRoundTripsPerBlock; ++i) {
            const auto t0 = Clock::now();
            ok = x.a->SendTo(m, x.addressB) && CBench::Take(*x.a, x.wakeA);
            if (ok)
                out.push_back(micros(t0));
        }
        // Cleared on success and failure alike, so B's messages in later benchmarks stay queued
        // for Take and Receive instead of being echoed.
        x.handlerB.echo.store(nullptr);
        return ok;
    };
    SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kSideBySideBlocks, rawBlock, transportBlock)) {
            state.SkipWithError("a message did not come back");
            break;
        }
    }
    m->Release();
    result.Report(state, "us");
}
BENCHMARK(BM_SideBySideRoundTripOnReceiveThread)->Iterations(1)->UseRealTime();

// Each iteration sends kBurst messages and counts them at B. No more than 512 are in flight
// unanswered, and sending pauses while A reports congestion. With 512 sent and none received, this
// thread only drains B until some arrive.
void BM_TransportThroughput(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    ZVG::CRefCountedBuffer* m = x.Message();
    const auto start = Clock::now();
    for (auto _ : state) {
        uint32_t sent = 0, got = 0;
        const auto deadline = Clock::now() + kWaitLimit;
        while (got < kBurst && Clock::now() < deadline) {
            while (sent < kBurst && !x.handlerA.congested.load() && sent - got < 512) {
                x.a->SendTo(m, x.addressB);
                ++sent;
            }
            ZVG::CRefCountedBuffer* r = nullptr;
            bool any = false;
            while (x.b->Receive(&r, nullptr, nullptr, nullptr)) {
                r->Release();
                ++got;
                any = true;
            }
            // Waits up to 1 ms for B's wake only when the drain found nothing.
            if (!any)
                x.wakeB.Wait(1);
        }
        if (got < kBurst) {
            state.SkipWithError("messages did not arrive in time");
            break;
        }
    }
    const double seconds = SecondsSince(start);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kMessageSize);
    // Seconds per message over all iterations, the figure the ratio compares with rawPerFrame.
    x.transportPerMessage = seconds / double(state.iterations() * kBurst);
    m->Release();
}
BENCHMARK(BM_TransportThroughput)->UseRealTime();

// Raw frames have no flow control: sent in windows of 32 so the receiver's buffer never overflows.
void BM_RawThroughput(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CBench& x = Bench();
    const auto start = Clock::now();
    for (auto _ : state) {
        uint32_t got = 0;
        bool ok = true;
        for (uint32_t sent = 0; sent < kBurst && ok; sent += 32) {
            for (uint32_t i = 0; i < 32; ++i)
                ok = ok && x.rawA.Send(x.rawB.mac, kMessageSize);
            // The whole window is taken before the next is sent, so at most 32 frames wait at B.
            for (uint32_t i = 0; i < 32 && ok; ++i, ++got)
                ok = x.rawB.Receive();
        }
        if (!ok) {
            state.SkipWithError("raw frames were lost");
            break;
        }
        // Keeps got alive so the receive loop is not dropped as unused.
        benchmark::DoNotOptimize(got);
    }
    const double seconds = SecondsSince(start);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * kMessageSize);
    x.rawPerFrame = seconds / double(state.iterations() * kBurst);
}
BENCHMARK(BM_RawThroughput)->UseRealTime();

// transport time / raw time for the round trip and per message (1.0 = as fast as raw frames).
void BM_TransportOverRawRatios(benchmark::State& state)
{
    // Must run after the four benchmarks that fill the fields; it relies on the order of
    // registration. A ratio whose raw figure is still zero is left out. For example, 40 µs over 20
    // µs gives round_trip_ratio 2.0.
    CBench& x = Bench();
    if (!Ready(state))
        return;
    // The one iteration the framework expects; it does no work.
    for (auto _ : state) {
    }
    if (x.rawRoundTrip > 0)
        state.counters["round_trip_ratio"] = x.transportRoundTrip / x.rawRoundTrip;
    if (x.rawPerFrame > 0)
        state.counters["per_message_ratio"] = x.transportPerMessage / x.rawPerFrame;
}
BENCHMARK(BM_TransportOverRawRatios)->Iterations(1);

} // namespace
