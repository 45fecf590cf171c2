// The whole MIDI path between two computers: a 3-byte note written by a program on virtual port 0
// of node A's virtual MIDI driver, through node A's ZVVNM ("MIDI->ZV"), the veth pair, node B's
// ZVVNM ("ZV->MIDI") and node B's driver, read by a program on B's port 0. Two real ZVVNM programs
// and two zvvmidid programs, each node in a network namespace of its own. One-way latency is taken
// by one thread that writes on A and reads on B (one clock, no synchronisation), beside the
// plainest one-way hop on the same pair: a raw AF_PACKET frame sent in A's namespace and read in
// B's, in interleaved blocks of one run. A second benchmark splits the path where the frame crosses
// the wire (the kernel's receive time of node A's frame on B's end of the pair), and a third times
// the virtual MIDI driver's own hop (a program's write on a port to the ZVVMidi library's receive
// callback), which the path takes on both nodes. Needs root; skips otherwise.
//
// The note is also put beside the plainest program on the same path: a program writes to a Unix
// socket, a one-thread relay process in A's namespace sends the bytes as one raw frame (another
// EtherType), a one-thread relay process in B's namespace writes them to a Unix socket, and the
// program reads them there. Besides the times, the wakes of the nodes' threads (both ZVVNM and both
// zvvmidid processes) are counted per note from the scheduler's counters: those between the
// program's write and the note's arrival (every wake the note can have waited for, and any other
// that fell into that time: an upper bound of the serial wakes), and all of them. The last line
// printed sums it up: "midi one-way: node p50 .. us p99 .. us; relay p50 .. us p99 .. us; ratio
// p50 .. p99 ..; serial wakes ..".
//
// Notes go in two patterns: back to back (the next note as soon as the last arrived), and played
// as a musician plays them, at random gaps of 2-20 ms (a seeded pattern: the same gaps for the
// nodes and the relays, block by block). Between spaced notes the nodes' timers run (held
// acknowledgements, the background threads) and caches go cold, which back-to-back notes hide.
// Each pattern adds a line of the same form, named by the pattern ("midi one-way back-to-back:
// ..", "midi one-way played: .."); the first line stays that of the back-to-back notes.
//
// Run it also pinned to one CPU (taskset -c N): on these virtual machines a wake-up on another CPU
// costs tens of microseconds, and the path has several hand-overs between threads and processes.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "drivers/vmidi/ZVVMidi.h"
#include "tests/e2e/midi/MIDINodePair.h"
#include "tests/e2e/midi/MIDIRelayBaseline.h"
#include "platform/ethernet/EthernetDriver.h"

namespace {

using Clock = std::chrono::steady_clock;
using ZE2E::MIDIBytes;

constexpr uint16_t kRawEtherType = 0x88B5; // local experimental: not the nodes' own frames
constexpr size_t kRawFrameSize = 64;       // the minimum Ethernet frame, as a short MIDI frame is
constexpr uint32_t kBlocks = 20;
constexpr uint32_t kSamplesPerBlock = 50;
constexpr int kSampleTimeoutMs = 1000;
constexpr uint32_t kVirtualPort = 0;

double MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int64_t RealtimeNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A raw socket on one end of the pair, inside its namespace.
class CRawEnd {
public:
    ~CRawEnd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool Open(const std::string& ns, const std::string& ifname, uint16_t etherType)
    {
        ZBench::RunIn(ns, [&] {
            fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(etherType);
            sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
            sockaddr_ll own{};
            socklen_t len = sizeof own;
            if (fd < 0 || sll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
                if (fd >= 0)
                    ::close(fd);
                fd = -1;
                return;
            }
            std::memcpy(mac.data(), own.sll_addr, 6);
        });
        m_etherType = etherType;
        return fd >= 0;
    }
    bool SendTo(const std::array<uint8_t, 6>& to)
    {
        uint8_t frame[kRawFrameSize] = {};
        std::memcpy(frame, to.data(), 6);
        std::memcpy(frame + 6, mac.data(), 6);
        frame[12] = uint8_t(m_etherType >> 8);
        frame[13] = uint8_t(m_etherType);
        return ::send(fd, frame, sizeof frame, 0) == ssize_t(sizeof frame);
    }
    // The next frame addressed to this end (not one it sent, not a broadcast); false on time-out.
    bool ReceiveUnicast(int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t frame[2048];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left < 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
                return false;
            if (from.sll_pkttype == PACKET_HOST)
                return true;
        }
    }
    // Asks the kernel for the receive time of every frame (SO_TIMESTAMPNS, CLOCK_REALTIME).
    bool EnableTimestamps()
    {
        const int one = 1;
        return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
    }
    // As ReceiveUnicast; the kernel's receive time of the frame in nanoseconds, or -1.
    int64_t ReceiveUnicastAt(int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t frame[2048];
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left < 0 || ::poll(&p, 1, int(left)) <= 0)
                return -1;
            sockaddr_ll from{};
            iovec io{frame, sizeof frame};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            if (::recvmsg(fd, &m, 0) < 0)
                return -1;
            if (from.sll_pkttype != PACKET_HOST)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
                }
            return -1;
        }
    }
    // Throws away what is queued.
    void Drain()
    {
        uint8_t frame[2048];
        while (::recv(fd, frame, sizeof frame, MSG_DONTWAIT) > 0) {
        }
    }

    int fd = -1;
    std::array<uint8_t, 6> mac{};

private:
    uint16_t m_etherType = 0;
};


// ---- The relay baseline ------------------------------------------------------------------------

// One note through the relays (the program's part); the one-way time in microseconds, or -1.
double RelayOnce(ZE2E::CMIDIRelayBaseline& relay, const MIDIBytes& note)
{
    const auto start = Clock::now();
    if (::send(relay.In(), note.data(), note.size(), MSG_NOSIGNAL) != ssize_t(note.size()))
        return -1;
    size_t got = 0;
    uint8_t buffer[64];
    while (got < note.size()) {
        pollfd p{relay.Out(), POLLIN, 0};
        if (::poll(&p, 1, kSampleTimeoutMs) <= 0)
            return -1;
        const ssize_t n = ::recv(relay.Out(), buffer + got, sizeof buffer - got, 0);
        if (n <= 0)
            return -1;
        got += size_t(n);
    }
    if (got != note.size() || std::memcmp(buffer, note.data(), got) != 0)
        return -1;
    return MicrosecondsSince(start);
}

// ---- Wakes of the nodes' threads ---------------------------------------------------------------

// Per thread of the given processes, the scheduler's count of times it was put on a CPU (the
// third field of /proc/<pid>/task/<tid>/schedstat: a wake, or a return after being preempted), and
// its count of waits that ended (voluntary_ctxt_switches of .../status: every sleep, on a socket, a
// poll or a lock, ends in a wake; a preemption does not count).
class CWakeCounter {
public:
    ~CWakeCounter()
    {
        for (int fd : m_fds)
            ::close(fd);
        for (int fd : m_statusFds)
            ::close(fd);
    }
    bool Open(const std::vector<pid_t>& pids)
    {
        for (pid_t pid : pids) {
            const std::string dir = "/proc/" + std::to_string(pid) + "/task";
            DIR* d = ::opendir(dir.c_str());
            if (!d)
                return false;
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                const std::string task = dir + "/" + e->d_name;
                const int fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                const int statusFd = ::open((task + "/status").c_str(), O_RDONLY | O_CLOEXEC);
                if (statusFd < 0) {
                    ::close(fd);
                    continue;
                }
                m_fds.push_back(fd);
                m_statusFds.push_back(statusFd);
                char comm[32] = {};
                if (FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
                    if (!std::fgets(comm, sizeof comm, f))
                        comm[0] = 0;
                    std::fclose(f);
                }
                std::string name(comm);
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                m_names.push_back(std::to_string(pid) + ":" + name);
            }
            ::closedir(d);
        }
        return !m_fds.empty();
    }
    // Per thread, in the order of Names.
    std::vector<uint64_t> Each() const
    {
        std::vector<uint64_t> each(m_fds.size());
        char text[128];
        for (size_t i = 0; i < m_fds.size(); ++i) {
            const ssize_t n = ::pread(m_fds[i], text, sizeof text - 1, 0);
            if (n <= 0)
                continue;
            text[n] = 0;
            unsigned long long run = 0, wait = 0, slices = 0;
            if (std::sscanf(text, "%llu %llu %llu", &run, &wait, &slices) == 3)
                each[i] = slices;
        }
        return each;
    }
    // Waits that ended, per thread, in the order of Names.
    std::vector<uint64_t> Sleeps() const
    {
        static constexpr char kField[] = "\nvoluntary_ctxt_switches:";
        std::vector<uint64_t> each(m_statusFds.size());
        char text[4096];
        for (size_t i = 0; i < m_statusFds.size(); ++i) {
            const ssize_t n = ::pread(m_statusFds[i], text, sizeof text - 1, 0);
            if (n <= 0)
                continue;
            text[n] = 0;
            if (const char* field = std::strstr(text, kField))
                each[i] = std::strtoull(field + sizeof kField - 1, nullptr, 10);
        }
        return each;
    }
    static uint64_t Sum(const std::vector<uint64_t>& each)
    {
        uint64_t total = 0;
        for (uint64_t n : each)
            total += n;
        return total;
    }
    // "<pid>:<thread name>" of each thread.
    const std::vector<std::string>& Names() const { return m_names; }
    size_t Threads() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
    std::vector<int> m_statusFds;
    std::vector<std::string> m_names;
};

// How the notes are spaced. Played notes wait a gap drawn from a generator seeded per block, so
// that the nodes' block and the relays' block of one round get the same gaps.
enum ENotePattern : uint32_t { kBackToBack = 0, kPlayed = 1, kPatternCount = 2 };
constexpr const char* kPatternNames[kPatternCount] = {"back-to-back", "played"};
constexpr uint32_t kPlayedGapMinUs = 2000;
constexpr uint32_t kPlayedGapMaxUs = 20000;
constexpr uint32_t kPlayedSeed = 0x5EED0060;

class CNoteGaps {
public:
    CNoteGaps(ENotePattern pattern, uint32_t block) : m_pattern(pattern), m_random(kPlayedSeed + block) {}
    // Waits the next gap (none back to back), less the time already waited since the last note;
    // call it before each note.
    void Wait(uint32_t waitedUs = 0)
    {
        if (m_pattern == kBackToBack)
            return;
        const uint32_t gap = std::uniform_int_distribution<uint32_t>(kPlayedGapMinUs, kPlayedGapMaxUs)(m_random);
        if (gap <= waitedUs)
            return;
        const uint32_t us = gap - waitedUs;
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        const int64_t ns = int64_t(until.tv_nsec) + int64_t(us) * 1000;
        until.tv_sec += time_t(ns / 1000000000);
        until.tv_nsec = long(ns % 1000000000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

private:
    ENotePattern m_pattern;
    std::mt19937 m_random;
};

// What the last lines say, filled by the benchmarks as they run and printed at exit.
struct SSummaryLine {
    std::optional<double> nodeP50, nodeP99, relayP50, relayP99, serialWakes;
    void Print(const char* name) const
    {
        if (!nodeP50 || !relayP50)
            return;
        char wakes[32] = "not measured";
        if (serialWakes)
            std::snprintf(wakes, sizeof wakes, "%.1f", *serialWakes);
        std::printf("midi one-way%s%s: node p50 %.0f us p99 %.0f us; relay p50 %.0f us p99 %.0f us; ratio p50 %.2f p99 "
                    "%.2f; serial wakes %s\n",
                    name[0] ? " " : "", name, *nodeP50, *nodeP99, *relayP50, *relayP99, *nodeP50 / *relayP50,
                    *nodeP99 / *relayP99, wakes);
    }
};
struct SSummary {
    SSummaryLine lines[kPatternCount];
    ~SSummary()
    {
        lines[kBackToBack].Print("");
        for (uint32_t p = 0; p < kPatternCount; ++p)
            lines[p].Print(kPatternNames[p]);
        std::fflush(stdout);
    }
};
SSummary g_summary;

// Namespaces, both nodes with their drivers, the route from A's port 0 to B's port 0, a program on
// each port and the raw ends; made once, removed at exit.
class CRig {
public:
    static CRig& Get()
    {
        static CRig rig;
        return rig;
    }
    ~CRig()
    {
        in.Close();
        out.Close();
        nodes.Stop();
    }

    bool ready = false;
    std::string why;
    ZE2E::CMIDIPortClient in, out;
    CRawEnd rawA, rawB, wireB;
    ZE2E::CMIDIRelayBaseline relay;

    // Both nodes' ZVVNM and zvvmidid processes.
    std::vector<pid_t> NodePids() const
    {
        return {nodes.nodes[0].program.Pid(), nodes.nodes[1].program.Pid(), nodes.nodes[0].driver.Pid(),
                nodes.nodes[1].driver.Pid()};
    }

private:
    CRig()
    {
        why = pair.SkipReason();
        if (!why.empty())
            return;
        why = nodes.Start(pair.nsA, pair.ifA, pair.nsB, pair.ifB);
        if (why.empty() && (!in.Connect(nodes.nodes[0].PortPath(kVirtualPort)) ||
                            !out.Connect(nodes.nodes[1].PortPath(kVirtualPort))))
            why = "cannot connect to the virtual MIDI ports";
        if (why.empty())
            why = nodes.Route(kVirtualPort, kVirtualPort);
        if (why.empty())
            why = ZE2E::WaitForMIDIThrough(in, out);
        if (why.empty() && (!rawA.Open(pair.nsA, pair.ifA, kRawEtherType) || !rawB.Open(pair.nsB, pair.ifB, kRawEtherType) ||
                            !wireB.Open(pair.nsB, pair.ifB, ZPlatform::kZelvorEtherType) || !wireB.EnableTimestamps()))
            why = "cannot open raw sockets on the pair";
        if (why.empty())
            why = relay.Start(pair.nsA, pair.ifA, pair.nsB, pair.ifB);
        ready = why.empty();
        if (!ready && !nodes.nodes[0].root.empty())
            why += "\n" + nodes.Logs(10);
    }

    ZE2E::CMIDINodePair nodes;

public:
    ZTest::CNetnsPair pair{"zvmb-"};
};

// Alternates note on and note off, so that every sample is a complete 3-byte message.
const MIDIBytes& NextNote(uint32_t i)
{
    static const MIDIBytes on = {0x90, 0x3C, 0x64};
    static const MIDIBytes off = {0x80, 0x3C, 0x40};
    return (i & 1) ? off : on;
}

// The rig, or null once the benchmark is marked skipped with the reason the rig is not there.
template <class Rig>
Rig* ReadyRig(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (rig.ready)
        return &rig;
    state.SkipWithError(rig.why.c_str());
    return nullptr;
}

// Counters <prefix>p50_us and <prefix>p99_us of the samples (microseconds).
void ReportPercentiles(benchmark::State& state, const std::vector<double>& samples, const std::string& prefix = "")
{
    state.counters[prefix + "p50_us"] = ZBench::Quantile(samples, 0.5);
    state.counters[prefix + "p99_us"] = ZBench::Quantile(samples, 0.99);
}

// One note from A's port program to B's; the one-way time in microseconds, or -1 when it did not
// arrive whole and unchanged.
double NoteOnce(CRig& rig, uint32_t i)
{
    const MIDIBytes& note = NextNote(i);
    MIDIBytes got;
    const auto start = Clock::now();
    if (!rig.in.Write(note) || !rig.out.ReadUntil(got, note.size(), kSampleTimeoutMs))
        return -1;
    const double us = MicrosecondsSince(start);
    return got == note ? us : -1;
}

double RawOnce(CRig& rig)
{
    const auto start = Clock::now();
    if (!rig.rawA.SendTo(rig.rawB.mac) || !rig.rawB.ReceiveUnicast(kSampleTimeoutMs))
        return -1;
    return MicrosecondsSince(start);
}

// Played notes take long: fewer per block, the same number of blocks.
constexpr uint32_t kPlayedSamplesPerBlock = 25;

uint32_t SamplesPerBlock(ENotePattern pattern) { return pattern == kPlayed ? kPlayedSamplesPerBlock : kSamplesPerBlock; }

bool NoteBlock(CRig& rig, std::vector<double>& samples, ENotePattern pattern, uint32_t block)
{
    CNoteGaps gaps(pattern, block);
    for (uint32_t i = 0; i < SamplesPerBlock(pattern); ++i) {
        gaps.Wait();
        const double us = NoteOnce(rig, i);
        if (us < 0)
            return false;
        samples.push_back(us);
    }
    return true;
}

bool RawBlock(CRig& rig, std::vector<double>& samples)
{
    for (uint32_t i = 0; i < kSamplesPerBlock; ++i) {
        const double us = RawOnce(rig);
        if (us < 0)
            return false;
        samples.push_back(us);
    }
    return true;
}

// p50/p99 of the note beside the raw hop, and the per-block ratio of their medians.
void BM_MIDINoteOneWayBesideRawHop(benchmark::State& state)
{
    CRig* ready = ReadyRig<CRig>(state);
    if (!ready)
        return;
    CRig& rig = *ready;
    for (auto _ : state) {
        ZBench::SSideBySide side;
        if (!side.Run(kBlocks, [&](std::vector<double>& b) { return RawBlock(rig, b); },
                      [&](std::vector<double>& s) { return NoteBlock(rig, s, kBackToBack, 0); })) {
            state.SkipWithError("a note or a raw frame did not arrive (or arrived changed)");
            return;
        }
        side.Report(state, "us");
        state.counters["samples"] = double(side.subject.size());
    }
}
BENCHMARK(BM_MIDINoteOneWayBesideRawHop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

bool RelayBlock(CRig& rig, std::vector<double>& samples, ENotePattern pattern, uint32_t block)
{
    CNoteGaps gaps(pattern, block);
    for (uint32_t i = 0; i < SamplesPerBlock(pattern); ++i) {
        gaps.Wait();
        const double us = RelayOnce(rig.relay, NextNote(i));
        if (us < 0)
            return false;
        samples.push_back(us);
    }
    return true;
}

// The note beside the relay baseline, in the pattern given by the argument: p50/p99 of both and
// the per-block ratio of their medians.
void BM_MIDINoteOneWayBesideRelay(benchmark::State& state)
{
    CRig* ready = ReadyRig<CRig>(state);
    if (!ready)
        return;
    CRig& rig = *ready;
    const auto pattern = ENotePattern(state.range(0));
    state.SetLabel(kPatternNames[pattern]);
    for (auto _ : state) {
        ZBench::SSideBySide side;
        uint32_t relayBlock = 0, nodeBlock = 0;
        if (!side.Run(kBlocks, [&](std::vector<double>& b) { return RelayBlock(rig, b, pattern, relayBlock++); },
                      [&](std::vector<double>& s) { return NoteBlock(rig, s, pattern, nodeBlock++); })) {
            state.SkipWithError("a note did not arrive through the nodes or the relays (or arrived changed)");
            return;
        }
        side.Report(state, "us");
        state.counters["samples"] = double(side.subject.size());
        SSummaryLine& line = g_summary.lines[pattern];
        line.nodeP50 = ZBench::Quantile(side.subject, 0.5);
        line.nodeP99 = ZBench::Quantile(side.subject, 0.99);
        line.relayP50 = ZBench::Quantile(side.baseline, 0.5);
        line.relayP99 = ZBench::Quantile(side.baseline, 0.99);
    }
}
BENCHMARK(BM_MIDINoteOneWayBesideRelay)
    ->Arg(kBackToBack)
    ->Arg(kPlayed)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Wakes of the nodes' threads per note, one note at a time: between the program's write and the
// note's arrival (median over the notes: a timer that fires in one note's time does not count),
// and in all, up to a quiet moment after the note (the mean, timers included). Counted twice: as
// waits that ended (the wakes; the serial ones are among them, beside any that ran alongside, such
// as the sender's taking of its acknowledgement) and as times put on a CPU (wakes and returns after
// a preemption).
constexpr uint32_t kWakeNotes = 400;
constexpr auto kWakeQuiet = std::chrono::milliseconds(3);

// "<thread> <per note>; " for each thread with at least one count in ten notes.
std::string PerThread(const CWakeCounter& counter, const std::vector<uint64_t>& perThread)
{
    std::string threads;
    for (size_t t = 0; t < perThread.size(); ++t)
        if (perThread[t] * 10 >= kWakeNotes) {
            char line[96];
            std::snprintf(line, sizeof line, "%s %.2f; ", counter.Names()[t].c_str(), double(perThread[t]) / kWakeNotes);
            threads += line;
        }
    return threads;
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

void BM_MIDINoteWakes(benchmark::State& state)
{
    CRig* ready = ReadyRig<CRig>(state);
    if (!ready)
        return;
    CRig& rig = *ready;
    const auto pattern = ENotePattern(state.range(0));
    state.SetLabel(kPatternNames[pattern]);
    CNoteGaps gaps(pattern, 0);
    CWakeCounter counter;
    if (!counter.Open(rig.NodePids())) {
        state.SkipWithError("cannot read the nodes' scheduler counters");
        return;
    }
    std::vector<double> wakesInWindow, slicesInWindow;
    double allSlices = 0;
    // Per thread: counts within the notes' times, over all notes.
    std::vector<uint64_t> wakesPerThread(counter.Names().size()), slicesPerThread(counter.Names().size());
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWakeNotes; ++i) {
            const MIDIBytes& note = NextNote(i);
            MIDIBytes got;
            // The quiet time after the last note is part of the gap.
            gaps.Wait(i == 0 ? 0 : uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(kWakeQuiet).count()));
            const std::vector<uint64_t> sleptBefore = counter.Sleeps();
            const std::vector<uint64_t> before = counter.Each();
            if (!rig.in.Write(note) || !rig.out.ReadUntil(got, note.size(), kSampleTimeoutMs) || got != note) {
                state.SkipWithError("a note did not arrive (or arrived changed)");
                return;
            }
            const std::vector<uint64_t> arrived = counter.Each();
            const std::vector<uint64_t> sleptArrived = counter.Sleeps();
            std::this_thread::sleep_for(kWakeQuiet);
            const uint64_t settled = CWakeCounter::Sum(counter.Each());
            for (size_t t = 0; t < slicesPerThread.size(); ++t) {
                slicesPerThread[t] += arrived[t] - before[t];
                wakesPerThread[t] += sleptArrived[t] - sleptBefore[t];
            }
            slicesInWindow.push_back(double(CWakeCounter::Sum(arrived) - CWakeCounter::Sum(before)));
            wakesInWindow.push_back(double(CWakeCounter::Sum(sleptArrived) - CWakeCounter::Sum(sleptBefore)));
            allSlices += double(settled - CWakeCounter::Sum(before));
        }
    }
    // The process id tells the node (ZVVNM A, ZVVNM B, zvvmidid A, zvvmidid B, in that order of ids
    // given).
    std::printf("%s: wakes per note within its time, by thread: %s\n", kPatternNames[pattern],
                PerThread(counter, wakesPerThread).c_str());
    std::printf("%s: times put on a CPU per note within its time, by thread: %s\n", kPatternNames[pattern],
                PerThread(counter, slicesPerThread).c_str());
    state.counters["threads"] = double(counter.Threads());
    state.counters["serial_wakes_p50"] = ZBench::Quantile(wakesInWindow, 0.5);
    state.counters["serial_wakes_mean"] = Mean(wakesInWindow);
    state.counters["on_cpu_p50"] = ZBench::Quantile(slicesInWindow, 0.5);
    state.counters["on_cpu_mean"] = Mean(slicesInWindow);
    state.counters["all_on_cpu_mean"] = allSlices / double(kWakeNotes);
    g_summary.lines[pattern].serialWakes = ZBench::Quantile(wakesInWindow, 0.5);
}
BENCHMARK(BM_MIDINoteWakes)->Arg(kBackToBack)->Arg(kPlayed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the note's time goes: from A's port program to node A's frame arriving on B's end of the
// pair (the kernel's receive time), and from there to B's port program, in the pattern given by
// the argument. Wall-clock time on both sides of the split, so that the waking of this thread is
// not counted on A's side.
void BM_MIDINoteSplitAtTheWire(benchmark::State& state)
{
    CRig* ready = ReadyRig<CRig>(state);
    if (!ready)
        return;
    CRig& rig = *ready;
    const auto pattern = ENotePattern(state.range(0));
    state.SetLabel(kPatternNames[pattern]);
    CNoteGaps gaps(pattern, 0);
    std::vector<double> toWire, fromWire, total;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlocks * SamplesPerBlock(pattern); ++i) {
            gaps.Wait();
            const MIDIBytes& note = NextNote(i);
            rig.wireB.Drain();
            MIDIBytes got;
            const int64_t start = RealtimeNs();
            if (!rig.in.Write(note)) {
                state.SkipWithError("cannot write to A's port");
                return;
            }
            const int64_t wire = rig.wireB.ReceiveUnicastAt(kSampleTimeoutMs);
            if (wire < 0) {
                state.SkipWithError("node A's frame was not seen on the wire");
                return;
            }
            if (!rig.out.ReadUntil(got, note.size(), kSampleTimeoutMs) || got != note) {
                state.SkipWithError("a note did not arrive (or arrived changed)");
                return;
            }
            const int64_t end = RealtimeNs();
            toWire.push_back(double(wire - start) / 1000.0);
            fromWire.push_back(double(end - wire) / 1000.0);
            total.push_back(double(end - start) / 1000.0);
        }
    }
    ReportPercentiles(state, toWire, "a_to_wire_");
    ReportPercentiles(state, fromWire, "wire_to_b_");
    ReportPercentiles(state, total, "total_");
}
BENCHMARK(BM_MIDINoteSplitAtTheWire)->Arg(kBackToBack)->Arg(kPlayed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The virtual MIDI driver alone, on a driver of its own: a program writes a note on port 0 and the
// time runs until the ZVVMidi library's receive callback has it (taken in the callback, so the
// waking of this thread is not counted); and the other way, ZVVMidi_SendData on port 0 until the
// program has read the note.
class CDriverHop {
public:
    static CDriverHop& Get()
    {
        static CDriverHop hop;
        return hop;
    }
    ~CDriverHop()
    {
        client.Close();
        if (handle)
            ZVVMidi_Close(handle);
        driver.Kill();
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

    static void OnData(uint32_t, void* context, const void* data, uint32_t)
    {
        auto* self = static_cast<CDriverHop*>(context);
        uint32_t count = 0;
        std::memcpy(&count, static_cast<const uint8_t*>(data) + 4, 4);
        self->arrivedNs.store(RealtimeNs());
        self->received.fetch_add(count);
    }

    bool ready = false;
    std::string why;
    std::string root;
    ZE2E::CVMidiDriverProcess driver;
    ZE2E::CMIDIPortClient client;
    ZVVMIDI_HANDLE handle = nullptr;
    std::atomic<uint32_t> received{0};
    std::atomic<int64_t> arrivedNs{0};

private:
    CDriverHop()
    {
        char pattern[] = "/tmp/zvmd-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why = "cannot make the driver's folder";
            return;
        }
        root = pattern;
        // The driver runs in A's namespace of the rig (it serves only Unix sockets).
        CRig& rig = CRig::Get();
        if (!rig.ready) {
            why = rig.why;
            return;
        }
        why = driver.Start(rig.pair.nsA, root, root + "/zvvmidid.log");
        if (!why.empty())
            return;
        {
            ZE2E::CScopedRoot scoped(root);
            handle = ZVVMidi_Open(&CDriverHop::OnData, this);
        }
        if (!handle) {
            why = "cannot open the driver";
            return;
        }
        if (!ZVVMidi_StartRead(handle, 2 * kVirtualPort + 1) || !client.Connect(ZE2E::PortSocketPath(root, kVirtualPort))) {
            why = "cannot open the driver's port 0";
            return;
        }
        ready = true;
    }
};

void BM_VMidiDriverHop(benchmark::State& state)
{
    CDriverHop* ready = ReadyRig<CDriverHop>(state);
    if (!ready)
        return;
    CDriverHop& hop = *ready;
    std::vector<double> samples;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlocks * kSamplesPerBlock; ++i) {
            const MIDIBytes& note = NextNote(i);
            const uint32_t bytesBefore = hop.received.load();
            const int64_t start = RealtimeNs();
            if (!hop.client.Write(note)) {
                state.SkipWithError("cannot write to the port");
                return;
            }
            const auto deadline = Clock::now() + std::chrono::milliseconds(kSampleTimeoutMs);
            while (hop.received.load() - bytesBefore < note.size()) {
                if (Clock::now() > deadline) {
                    state.SkipWithError("the note did not reach the callback");
                    return;
                }
                // The arrival time is taken in the callback: polling here costs the sample nothing.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            samples.push_back(double(hop.arrivedNs.load() - start) / 1000.0);
        }
    }
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_VMidiDriverHop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VMidiDriverHopToProgram(benchmark::State& state)
{
    CDriverHop* ready = ReadyRig<CDriverHop>(state);
    if (!ready)
        return;
    CDriverHop& hop = *ready;
    std::vector<double> samples;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlocks * kSamplesPerBlock; ++i) {
            const MIDIBytes& note = NextNote(i);
            MIDIBytes got;
            const auto start = Clock::now();
            if (!ZVVMidi_SendData(hop.handle, 2 * kVirtualPort, note.data(), uint32_t(note.size())) ||
                !hop.client.ReadUntil(got, note.size(), kSampleTimeoutMs) || got != note) {
                state.SkipWithError("the note did not reach the program");
                return;
            }
            samples.push_back(MicrosecondsSince(start));
        }
    }
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_VMidiDriverHopToProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
