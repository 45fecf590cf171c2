#pragma once
// The plainest program on the nodes' MIDI path, for the benchmark to compare with and for tests to
// take their pace from: a program writes MIDI to a Unix socket, a one-thread relay process in A's
// namespace sends what it reads as one raw Ethernet frame (an EtherType of its own, apart from the
// nodes'), a one-thread relay process in B's namespace writes the bytes of every frame addressed to
// it to a Unix socket, and the program reads them there. Needs root (raw sockets).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/Netns.h"

namespace ZE2E {

class CMIDIRelayBaseline {
public:
    static constexpr uint16_t kEtherType = 0x88B6; // local experimental
    // The relay's frame: Ethernet header, one length byte, the bytes, in a minimum Ethernet frame.
    static constexpr size_t kFrameSize = 64;
    static constexpr size_t kHeaderSize = 15;
    static constexpr size_t kMaxBytes = kFrameSize - kHeaderSize;

    CMIDIRelayBaseline() = default;
    ~CMIDIRelayBaseline() { Stop(); }
    CMIDIRelayBaseline(const CMIDIRelayBaseline&) = delete;
    CMIDIRelayBaseline& operator=(const CMIDIRelayBaseline&) = delete;

    // Empty once both relays run; otherwise why not.
    std::string Start(const std::string& nsA, const std::string& ifA, const std::string& nsB, const std::string& ifB)
    {
        SRaw rawA, rawB;
        if (!rawA.Open(nsA, ifA) || !rawB.Open(nsB, ifB))
            return "cannot open the relays' raw sockets";
        int a[2] = {-1, -1}, b[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0)
            return "cannot make the relays' Unix sockets";
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
            ::close(a[0]);
            ::close(a[1]);
            return "cannot make the relays' Unix sockets";
        }
        m_in = a[0];
        m_out = b[0];
        const std::array<uint8_t, 6> from = rawA.mac, to = rawB.mac;
        const int rawFdA = rawA.fd, rawFdB = rawB.fd, unixA = a[1], unixB = b[1];
        m_sender = Fork([=] { SenderLoop(unixA, rawFdA, from, to); });
        m_receiver = Fork([=] { ReceiverLoop(unixB, rawFdB); });
        // The children hold their own copies.
        ::close(a[1]);
        ::close(b[1]);
        return m_sender > 0 && m_receiver > 0 ? std::string() : "cannot start the relay processes";
    }

    void Stop()
    {
        for (pid_t* pid : {&m_sender, &m_receiver}) {
            if (*pid > 0) {
                ::kill(*pid, SIGKILL);
                ::waitpid(*pid, nullptr, 0);
            }
            *pid = -1;
        }
        for (int* fd : {&m_in, &m_out}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    // The program's ends: what it writes to In comes out of Out.
    int In() const { return m_in; }
    int Out() const { return m_out; }

private:
    struct SRaw {
        int fd = -1;
        std::array<uint8_t, 6> mac{};
        ~SRaw()
        {
            if (fd >= 0)
                ::close(fd);
        }
        bool Open(const std::string& ns, const std::string& ifname)
        {
            ZTest::CNetnsPair::RunIn(ns, [&] {
                fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
                sockaddr_ll sll{};
                sll.sll_family = AF_PACKET;
                sll.sll_protocol = htons(kEtherType);
                sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
                sockaddr_ll own{};
                socklen_t len = sizeof own;
                // Room for a burst the relay has not read yet.
                const int room = 4 << 20;
                if (fd >= 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
                if (fd >= 0 && sll.sll_ifindex != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0) {
                    std::memcpy(mac.data(), own.sll_addr, 6);
                    return;
                }
                if (fd >= 0)
                    ::close(fd);
                fd = -1;
            });
            return fd >= 0;
        }
    };

    // The child makes system calls only: everything it needs was made before the fork.
    template <class Loop>
    static pid_t Fork(Loop&& loop)
    {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            loop();
            ::_exit(0);
        }
        return pid;
    }

    static void SenderLoop(int unixFd, int rawFd, std::array<uint8_t, 6> from, std::array<uint8_t, 6> to)
    {
        uint8_t frame[kFrameSize] = {};
        std::memcpy(frame, to.data(), 6);
        std::memcpy(frame + 6, from.data(), 6);
        frame[12] = uint8_t(kEtherType >> 8);
        frame[13] = uint8_t(kEtherType);
        for (;;) {
            const ssize_t n = ::recv(unixFd, frame + kHeaderSize, kMaxBytes, 0);
            if (n <= 0)
                return;
            frame[14] = uint8_t(n);
            // A full send queue: wait for room rather than lose the bytes.
            while (::send(rawFd, frame, sizeof frame, 0) < 0) {
                if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                    return;
                ::usleep(100);
            }
        }
    }

    static void ReceiverLoop(int unixFd, int rawFd)
    {
        uint8_t frame[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(rawFd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (from.sll_pkttype != PACKET_HOST || size_t(n) < kHeaderSize || frame[14] > size_t(n) - kHeaderSize)
                continue;
            if (::send(unixFd, frame + kHeaderSize, frame[14], MSG_NOSIGNAL) < 0)
                return;
        }
    }

    pid_t m_sender = -1;
    pid_t m_receiver = -1;
    int m_in = -1;
    int m_out = -1;
};

} // namespace ZE2E
