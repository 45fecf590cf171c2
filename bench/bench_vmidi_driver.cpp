// The virtual MIDI driver's own hop, beside the plainest program doing the same job on the same
// kind of path, in interleaved blocks:
// - program to service: a program writes a note on port 0 of zvvmidid and the time runs until the
//   ZVVMidi library's receive callback has it; the baseline is a one-thread relay process that
//   polls a Unix stream socket the program writes to and passes each read on as one packet to a
//   thread of this process blocked on its socket.
// - service to program: ZVVMidi_SendData on port 0 until the program has read the note (and how
//   long the call itself held its caller); the baseline sends the note as one packet to the relay,
//   which writes it to the program's stream socket.
// Run it also pinned to one CPU (taskset -c 0), where every hand-over is a wake on the same CPU.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "drivers/vmidi/ZVVMidi.h"
#include "platform/vmidi/VMidiDeviceLookup.h"

#ifndef ZELVOR_ZVVMIDID_PATH
#error "ZELVOR_ZVVMIDID_PATH must name the zvvmidid program"
#endif

namespace {

constexpr uint32_t kBlocks = 20;
constexpr uint32_t kSamplesPerBlock = 100;
constexpr int kSampleTimeoutMs = 2000;
constexpr int kStartMs = 5000;
constexpr uint32_t kPort = 0;
const uint8_t kNote[3] = {0x90, 0x3C, 0x40};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Connect(const std::string& path, int type)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Reads exactly n bytes within the time; false otherwise.
bool ReadExactly(int fd, uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kSampleTimeoutMs) != 1)
            return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// A one-thread relay in a process of its own: bytes from the program's stream socket go on as one
// packet to `service`, packets from `service` go to the program's stream socket.
void RelayLoop(int program, int service)
{
    uint8_t buffer[4096];
    pollfd fds[2] = {{program, POLLIN, 0}, {service, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            const ssize_t n = recv(program, buffer, sizeof buffer, 0);
            if (n <= 0)
                _exit(0);
            send(service, buffer, size_t(n), MSG_NOSIGNAL);
        }
        if (fds[1].revents) {
            const ssize_t n = recv(service, buffer, sizeof buffer, 0);
            if (n <= 0)
                _exit(0);
            send(program, buffer, size_t(n), MSG_NOSIGNAL);
        }
    }
}

class CHop {
public:
    static CHop& Get()
    {
        static CHop hop;
        return hop;
    }
    ~CHop()
    {
        if (handle)
            ZVVMidi_Close(handle);
        for (int fd : {driverClient, relayProgram, relayService})
            if (fd >= 0)
                close(fd);
        for (pid_t pid : {driverPid, relayPid})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

    static void OnData(uint32_t, void* context, const void* data, uint32_t)
    {
        auto* self = static_cast<CHop*>(context);
        uint32_t count = 0;
        std::memcpy(&count, static_cast<const uint8_t*>(data) + 4, 4);
        self->arrivedNs.store(NowNs());
        self->received.fetch_add(count);
    }

    std::string why;
    std::string root;
    pid_t driverPid = -1;
    pid_t relayPid = -1;
    ZVVMIDI_HANDLE handle = nullptr;
    int driverClient = -1; // the program on the driver's port
    int relayProgram = -1; // the program on the relay
    int relayService = -1; // this process's end of the relay
    std::atomic<uint32_t> received{0};
    std::atomic<int64_t> arrivedNs{0};

private:
    CHop()
    {
        char pattern[] = "/tmp/zvvb-XXXXXX";
        if (!mkdtemp(pattern)) {
            why = "cannot make a folder";
            return;
        }
        root = pattern;
        setenv("ZELVOR_ROOT", root.c_str(), 1);
        // Both processes start before any thread of this one.
        int relayPair[2], programPair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, relayPair) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, programPair) != 0) {
            why = "cannot make the relay's sockets";
            return;
        }
        relayPid = fork();
        if (relayPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            RelayLoop(programPair[1], relayPair[1]);
        }
        close(relayPair[1]);
        close(programPair[1]);
        relayService = relayPair[0];
        relayProgram = programPair[0];

        driverPid = fork();
        if (driverPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, STDOUT_FILENO);
            execl(ZELVOR_ZVVMIDID_PATH, ZELVOR_ZVVMIDID_PATH, "--ports", "1", "--no-alsa", nullptr);
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
        while (!handle && std::chrono::steady_clock::now() < end) {
            if (ZPlatform::GetVMidiDevicePath(nullptr, 0))
                handle = ZVVMidi_Open(&CHop::OnData, this);
            if (!handle)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!handle) {
            why = "zvvmidid did not start";
            return;
        }
        driverClient = Connect(root + "/devices/ZVVMIDI/ports/" + std::to_string(kPort), SOCK_STREAM);
        if (driverClient < 0 || !ZVVMidi_StartRead(handle, 2 * kPort + 1)) {
            why = "cannot open the driver's port";
            return;
        }
        // A first note both ways, so that the driver has taken the client.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

// The baseline's service side: a thread blocked on the relay's packets, as the library's reader is
// blocked on its channel.
class CRelayReader {
public:
    explicit CRelayReader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~CRelayReader()
    {
        m_quit = true;
        shutdown(m_fd, SHUT_RD);
        m_thread.join();
    }
    std::atomic<uint32_t> received{0};
    std::atomic<int64_t> arrivedNs{0};

private:
    void Run()
    {
        uint8_t buffer[4096];
        while (!m_quit) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            arrivedNs.store(NowNs());
            received.fetch_add(uint32_t(n));
        }
    }
    int m_fd;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

// Writes the note to `fd` and waits until `received` has grown by it; the one-way time in us, or
// -1.
template <class Receiver>
double OneWay(int fd, Receiver& receiver)
{
    const uint32_t before = receiver.received.load();
    const int64_t start = NowNs();
    if (send(fd, kNote, sizeof kNote, MSG_NOSIGNAL) != ssize_t(sizeof kNote))
        return -1;
    const int64_t deadline = start + int64_t(kSampleTimeoutMs) * 1000000;
    while (receiver.received.load() - before < sizeof kNote) {
        if (NowNs() > deadline)
            return -1;
        // The arrival time is taken by the receiving thread: this wait costs the sample nothing.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return double(receiver.arrivedNs.load() - start) / 1000.0;
}

void BM_VMidiDriverProgramToService(benchmark::State& state)
{
    CHop& hop = CHop::Get();
    if (!hop.why.empty()) {
        state.SkipWithError(hop.why.c_str());
        return;
    }
    CRelayReader relay(hop.relayService);
    ZBench::SSideBySide figures;
    for (auto _ : state) {
        const bool ok = figures.Run(
            kBlocks,
            [&](std::vector<double>& samples) {
                for (uint32_t i = 0; i < kSamplesPerBlock; ++i) {
                    const double us = OneWay(hop.relayProgram, relay);
                    if (us < 0)
                        return false;
                    samples.push_back(us);
                }
                return true;
            },
            [&](std::vector<double>& samples) {
                for (uint32_t i = 0; i < kSamplesPerBlock; ++i) {
                    const double us = OneWay(hop.driverClient, hop);
                    if (us < 0)
                        return false;
                    samples.push_back(us);
                }
                return true;
            });
        if (!ok) {
            state.SkipWithError("a note did not arrive");
            return;
        }
    }
    figures.Report(state, "us");
}
BENCHMARK(BM_VMidiDriverProgramToService)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VMidiDriverServiceToProgram(benchmark::State& state)
{
    CHop& hop = CHop::Get();
    if (!hop.why.empty()) {
        state.SkipWithError(hop.why.c_str());
        return;
    }
    ZBench::SSideBySide figures;
    std::vector<double> calls;
    uint8_t got[sizeof kNote];
    for (auto _ : state) {
        const bool ok = figures.Run(
            kBlocks,
            [&](std::vector<double>& samples) {
                for (uint32_t i = 0; i < kSamplesPerBlock; ++i) {
                    const int64_t start = NowNs();
                    if (send(hop.relayService, kNote, sizeof kNote, MSG_NOSIGNAL) != ssize_t(sizeof kNote) ||
                        !ReadExactly(hop.relayProgram, got, sizeof got))
                        return false;
                    samples.push_back(double(NowNs() - start) / 1000.0);
                }
                return true;
            },
            [&](std::vector<double>& samples) {
                for (uint32_t i = 0; i < kSamplesPerBlock; ++i) {
                    const int64_t start = NowNs();
                    if (ZVVMidi_SendData(hop.handle, 2 * kPort, kNote, sizeof kNote) != 1)
                        return false;
                    calls.push_back(double(NowNs() - start) / 1000.0);
                    if (!ReadExactly(hop.driverClient, got, sizeof got))
                        return false;
                    samples.push_back(double(NowNs() - start) / 1000.0);
                }
                return true;
            });
        if (!ok) {
            state.SkipWithError("a note did not arrive");
            return;
        }
    }
    figures.Report(state, "us");
    state.counters["call_p50_us"] = ZBench::Quantile(calls, 0.5);
    state.counters["call_p99_us"] = ZBench::Quantile(calls, 0.99);
}
BENCHMARK(BM_VMidiDriverServiceToProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
