/*
 * Listens on the kernel's uevent netlink socket and reports changes of the watched device
 * subsystems. Open binds a nonblocking socket to the kernel's multicast group. Wait polls it
 * together with an eventfd that RequestStop writes, so a stop from another thread ends the wait at
 * once. Each readable datagram goes through ReadOne, which checks that the kernel sent it, parses
 * it with ParseUEvent and filters it by subsystem; rejected datagrams are counted in m_dropped.
 */
#include "platform/base/UEventListener.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

constexpr char kUdevMagic[] = "libudev";

// Reads CLOCK_MONOTONIC directly, so the wait deadline follows real time.
uint64_t MonotonicMs()
{
    struct timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

} // namespace

bool ParseUEvent(const uint8_t* bytes, size_t length, SUEvent& event)
{
    if (!bytes || length == 0)
        return false;
    // udev's re-broadcasts begin with "libudev" and are refused before parsing, so their header is
    // never read as fields.
    if (length >= sizeof kUdevMagic - 1 && std::memcmp(bytes, kUdevMagic, sizeof kUdevMagic - 1) == 0)
        return false;
    const char* text = reinterpret_cast<const char*>(bytes);
    SUEvent parsed;
    size_t pos = 0;
    bool first = true;
    while (pos < length) {
        const void* zero = std::memchr(text + pos, 0, length - pos);
        // Every field ends with a zero byte; a datagram cut short is refused.
        if (!zero)
            return false;
        const size_t end = size_t(static_cast<const char*>(zero) - text);
        const std::string field(text + pos, end - pos);
        if (first) {
            const size_t at = field.find('@');
            // The first field must be ACTION@DEVPATH with both parts non-empty: "add@/devices/x"
            // gives action "add" and path "/devices/x", while "@x" and "add@" are refused.
            if (at == std::string::npos || at == 0 || at + 1 >= field.size())
                return false;
            parsed.action = field.substr(0, at);
            parsed.devicePath = field.substr(at + 1);
            first = false;
        } else if (field.compare(0, 10, "SUBSYSTEM=") == 0) {
            parsed.subsystem = field.substr(10);
        }
        pos = end + 1;
    }
    // A datagram without a SUBSYSTEM value is refused; event is written only on success, so a
    // failed parse leaves the caller's event unchanged.
    if (first || parsed.subsystem.empty())
        return false;
    event = parsed;
    return true;
}

bool IsWatchedSubsystem(const std::string& subsystem)
{
    return subsystem == "sound" || subsystem == "usb" || subsystem == "net";
}

// The eventfd is nonblocking, so Open's drain of an empty counter returns at once instead of
// blocking.
CUEventListener::CUEventListener() : m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CUEventListener::~CUEventListener()
{
    Close();
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

bool CUEventListener::Open()
{
    Close();
    if (m_stopFd >= 0) {
        uint64_t count = 0;
        // A read of an eventfd returns and resets its whole counter, so one read clears any number
        // of earlier RequestStop calls.
        [[maybe_unused]] ssize_t rc = ::read(m_stopFd, &count, sizeof count); // an old stop request
    }
    // Nonblocking, so the read in ReadOne returns at once when poll reported data that is no
    // longer there.
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (m_stopFd < 0 || m_socket < 0) {
        Close();
        return false;
    }
    const int size = kUEventReceiveBufferBytes;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    // Joins the kernel's uevent multicast group; nl_pid 0 lets the kernel choose the port.
    address.nl_groups = kUEventKernelGroup;
    if (::bind(m_socket, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

void CUEventListener::Close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

void CUEventListener::RequestStop()
{
    if (m_stopFd >= 0) {
        const uint64_t one = 1;
        // Adds one to the counter; the eventfd stays readable until Open drains it, so every later
        // Wait also answers stop.
        [[maybe_unused]] ssize_t rc = ::write(m_stopFd, &one, sizeof one);
    }
}

bool CUEventListener::ReadOne()
{
    uint8_t buffer[kUEventBufferSize];
    struct sockaddr_nl sender = {};
    struct iovec io = {buffer, sizeof buffer};
    struct msghdr message = {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(m_socket, &message, 0);
    // The socket overflowed during a burst: events were lost, so something did change.
    if (n < 0 && errno == ENOBUFS)
        return true;
    // Nothing to read (EAGAIN), an empty datagram, or an error other than ENOBUFS counts as no
    // change.
    if (n <= 0)
        return false;
    // Only the kernel (port 0) speaks for the devices; anything else could be forged by a process.
    if (message.msg_namelen != sizeof sender || sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC)) {
        m_dropped.fetch_add(1);
        return false;
    }
    SUEvent event;
    if (!ParseUEvent(buffer, size_t(n), event)) {
        m_dropped.fetch_add(1);
        return false;
    }
    return IsWatchedSubsystem(event.subsystem);
}

int CUEventListener::Wait(uint32_t timeoutMs)
{
    if (m_socket < 0 || m_stopFd < 0)
        return kDeviceWaitFailed;
    // The deadline is fixed once, so events that are read and ignored do not extend the total
    // wait.
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        // Example: with a 500 ms time-out and 320 ms already spent on ignored events, the next
        // poll waits at most 180 ms.
        const int remaining = now >= deadline ? 0 : int(deadline - now);
        struct pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_socket, POLLIN, 0}};
        const int rc = ::poll(fds, 2, remaining);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return kDeviceWaitFailed;
        }
        // Stop is checked before the socket, so a pending stop wins over a pending event.
        if (fds[0].revents & POLLIN)
            return kDeviceWaitStop;
        if (rc == 0)
            return kDeviceWaitTimeout;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            // ENOBUFS after an overflow: events were lost, so something did change.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == ENOBUFS)
                return kDeviceWaitChange;
            return kDeviceWaitFailed;
        }
        if ((fds[1].revents & POLLIN) && ReadOne())
            return kDeviceWaitChange;
        // A poll with no time left found only ignored events, so the wait is over.
        if (remaining == 0)
            return kDeviceWaitTimeout;
    }
}

} // namespace ZPlatform
