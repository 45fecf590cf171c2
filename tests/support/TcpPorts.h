#pragma once
// TCP ports for programs a test starts and tells which port to listen on. A port found free by
// binding port 0 and closing the socket is not held by anyone until the program binds it, and in
// between the kernel may give the same port to anything on the machine: another test program's
// "free" port, or the local end of any outgoing connection (both come from the ephemeral range).
// So the ports handed out here come from a band outside the ephemeral range, which the kernel
// never gives out by itself, and each is held for the rest of the test program by a lock on a
// file named after it that every test program on the machine, of any worktree, takes first. The
// kernel drops the lock when the program ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZTest {

// The folder of the port lock files, shared by every test program on the machine.
constexpr char kPortLockFolder[] = "/tmp/zelvor-test-ports";

// A TCP socket bound to a port of the kernel's choosing on the loopback address, or -1; `port`
// gets the port (0 when it fails).
inline int BindLoopbackTcp(uint16_t& port)
{
    port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The band of ports handed out: the larger of those below and above the kernel's ephemeral range
// (from 16384 on); {0, 0} when neither is big enough to be worth it.
inline std::pair<uint32_t, uint32_t> ReservedPortBand()
{
    constexpr uint32_t kLowest = 16384, kHighest = 65535, kEnough = 256;
    uint32_t ephemeralLow = 32768, ephemeralHigh = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    uint32_t low = 0, high = 0;
    if (range >> low >> high && low <= high && high <= kHighest) {
        ephemeralLow = low;
        ephemeralHigh = high;
    }
    const uint32_t below = ephemeralLow > kLowest ? ephemeralLow - kLowest : 0;
    const uint32_t above = kHighest - ephemeralHigh;
    if (below < kEnough && above < kEnough)
        return {0, 0};
    if (below >= above)
        return {kLowest, ephemeralLow - 1};
    return {ephemeralHigh + 1, kHighest};
}

// Whether nothing on the machine holds the TCP port on any IPv4 address, not even a connection
// waiting out its end (no SO_REUSEADDR: stricter than the programs' own binds).
inline bool TcpPortUnused(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool unused = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return unused;
}

// A port that nothing uses now and that no other test program gets while this one runs; 0 when
// none is left. Distinct on every call within the program.
inline uint16_t ReserveTcpPort()
{
    static std::mutex lock;
    static std::vector<int> held; // the lock files, open until the program ends
    std::lock_guard<std::mutex> hold(lock);
    const auto [first, last] = ReservedPortBand();
    if (first != 0 && (::mkdir(kPortLockFolder, 0777) == 0 || errno == EEXIST)) {
        ::chmod(kPortLockFolder, 01777);
        const uint32_t count = last - first + 1;
        // Each program starts at a place of its own, so that programs rarely try the same ports.
        const uint32_t start = (uint32_t(::getpid()) * 2654435761u + uint32_t(held.size()) * 97u) % count;
        for (uint32_t i = 0; i < count; ++i) {
            const uint16_t port = uint16_t(first + (start + i) % count);
            const std::string file = std::string(kPortLockFolder) + "/" + std::to_string(port);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !TcpPortUnused(port)) {
                ::close(fd);
                continue;
            }
            held.push_back(fd);
            return port;
        }
    }
    // No band outside the ephemeral range (or no lock folder): the kernel's pick, unprotected.
    uint16_t port = 0;
    if (const int fd = BindLoopbackTcp(port); fd >= 0)
        ::close(fd);
    return port;
}

} // namespace ZTest
