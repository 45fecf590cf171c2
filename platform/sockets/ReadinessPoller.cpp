/*
 * Builds the readiness poller from epoll and an eventfd. The eventfd is registered with a null
 * tag, so Wait can tell a wake from a watched socket. Watch registers duplicated handles
 * level-triggered, Unwatch removes and closes them, and Receive reads one handle without waiting.
 */
#include "platform/sockets/ReadinessPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "platform/sockets/PosixSocket.h"

namespace ZPlatform {

namespace {
constexpr int kMaxEventsPerWait = 64;
} // namespace

CReadinessPoller::~CReadinessPoller()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool CReadinessPoller::Open()
{
    if (m_epoll >= 0)
        return true;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Whichever descriptor did open is kept and closed by the destructor.
    if (m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event e{};
    e.events = EPOLLIN;
    // Watch refuses null tags, so a null tag always stands for the wake.
    e.data.ptr = nullptr;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e) == 0;
}

int CReadinessPoller::Duplicate(int fd)
{
    // dup() rather than fcntl(F_DUPFD_CLOEXEC): race checkers follow the socket through dup only,
    // and without it they lose the ordering a peer's write gives to what this end reads.
    if (fd < 0)
        return -1;
    const int copy = ::dup(fd);
    // dup does not carry close-on-exec over, so it is set on the copy; if that fails, the copy is
    // closed.
    if (copy >= 0 && ::fcntl(copy, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(copy);
        return -1;
    }
    return copy;
}

bool CReadinessPoller::Watch(int handle, void* tag)
{
    if (m_epoll < 0 || handle < 0 || !tag)
        return false;
    epoll_event e{};
    // Level-triggered: one read per report, and a socket with more to read is reported again.
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = tag;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, handle, &e) == 0;
}

void CReadinessPoller::Unwatch(int handle)
{
    if (handle < 0)
        return;
    if (m_epoll >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, handle, nullptr);
    ::close(handle);
}

int CReadinessPoller::Wait(void** tags, int max)
{
    if (m_epoll < 0 || !tags || max <= 0)
        return -1;
    epoll_event events[kMaxEventsPerWait];
    // At most 64 events come back per call, however large max is.
    const int n = ::epoll_wait(m_epoll, events, max < kMaxEventsPerWait ? max : kMaxEventsPerWait, -1);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        tags[i] = events[i].data.ptr;
        if (!tags[i]) {
            uint64_t count = 0;
            // Reading an eventfd resets its counter to zero, so several Wakes before one Wait
            // produce one entry. The handle is non-blocking, so the read never waits.
            [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
        }
    }
    return n;
}

void CReadinessPoller::Wake()
{
    if (m_wake < 0)
        return;
    const uint64_t one = 1;
    // The counter stays nonzero until Wait reads it, and the registration is level-triggered, so a
    // Wake issued before Wait still ends the next Wait.
    [[maybe_unused]] const ssize_t w = ::write(m_wake, &one, sizeof one);
}

int CReadinessPoller::Receive(int handle, void* buffer, size_t size, size_t& received)
{
    received = 0;
    // A zero size is refused, because recv would answer 0, which reads as end of stream.
    if (handle < 0 || !buffer || size == 0)
        return kSocketIoFailed;
    for (;;) {
        const ssize_t n = ::recv(handle, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            received = size_t(n);
            return kSocketIoOk;
        }
        if (n == 0)
            return kSocketIoClosed;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketIoWouldBlock : kSocketIoFailed;
    }
}

} // namespace ZPlatform
