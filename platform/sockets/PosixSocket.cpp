/*
 * Wraps one IPv4 socket descriptor behind a mutex and a user count, so that Close on one thread
 * can wake a call blocked on another while the descriptor number stays valid until that call ends.
 * Each operation builds a CUse, which calls Acquire (the descriptor, or -1 once closed) and later
 * Release. After Close, the Release that brings the count to zero closes the descriptor. Adopt
 * installs a descriptor only when none is held, so Create and Accept fail while an older
 * descriptor still waits for its last user. Most system calls are retried on EINTR, and every send
 * passes MSG_NOSIGNAL.
 */
#include "platform/sockets/PosixSocket.h"
#include "platform/sockets/ReadinessPoller.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

// Readiness without progress: a socket that keeps reporting writable while send still says
// would-block is given up on after this many rounds rather than spun on.
constexpr int kMaxIdleSendRounds = 1000;

// The address is stored as given, because callers pass it in network order; only the port goes
// through htons (8080 becomes the bytes 0x1F 0x90).
sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

} // namespace

// Holds the descriptor for the length of one call.
class CPosixSocket::CUse {
public:
    // Acquire answers -1 without counting a user when the socket is already closed, so the
    // destructor must not Release then; that is the reason for the check below.
    explicit CUse(const CPosixSocket& s) : m_socket(s), m_fd(s.Acquire()) {}
    ~CUse()
    {
        if (m_fd >= 0)
            m_socket.Release();
    }
    CUse(const CUse&) = delete;
    CUse& operator=(const CUse&) = delete;
    int fd() const { return m_fd; }

private:
    const CPosixSocket& m_socket;
    int m_fd;
};

CPosixSocket::~CPosixSocket() { Close(); }

// The count rises only while the socket is open, so no new call can begin on a descriptor that
// Close has given up.
int CPosixSocket::Acquire() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return -1;
    ++m_users;
    return m_fd;
}

// Close leaves m_fd set while users remain; the Release that takes the count to zero after Close
// does the close that Close skipped.
void CPosixSocket::Release() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_users == 0 && !m_open && m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// m_fd is still >= 0 when the socket is closed but has users, so Adopt refuses a new descriptor
// until the last user leaves.
bool CPosixSocket::Adopt(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0 || fd < 0)
        return false;
    m_fd = fd;
    m_open = true;
    return true;
}

bool CPosixSocket::Create(ESocketType type)
{
    Close();
    int fd = ::socket(AF_INET, (type == ESocketType::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Adopt fails when an old descriptor is still in use; the new one is then closed here so it
    // does not leak.
    if (!Adopt(fd)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool CPosixSocket::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

void CPosixSocket::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return;
    // m_open is cleared under the lock before shutdown, so no new Acquire can succeed, while m_fd
    // stays valid for the calls already running.
    m_open = false;
    ::shutdown(m_fd, SHUT_RDWR); // unconnected sockets answer ENOTCONN but still wake waiters
    if (m_users == 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool CPosixSocket::SetIntOption(int level, int option, int value)
{
    CUse use(*this);
    return use.fd() >= 0 && ::setsockopt(use.fd(), level, option, &value, sizeof value) == 0;
}

bool CPosixSocket::SetNonBlocking(bool nonBlocking)
{
    CUse use(*this);
    if (use.fd() < 0)
        return false;
    int flags = ::fcntl(use.fd(), F_GETFL);
    if (flags < 0)
        return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(use.fd(), F_SETFL, flags) == 0;
}

bool CPosixSocket::SetReuseAddress() { return SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1); }
bool CPosixSocket::SetNoDelay() { return SetIntOption(IPPROTO_TCP, TCP_NODELAY, 1); }
bool CPosixSocket::SetSendBufferSize(int bytes) { return SetIntOption(SOL_SOCKET, SO_SNDBUF, bytes); }
bool CPosixSocket::SetReceiveBufferSize(int bytes)
{
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it the call fails and SO_RCVBUF, capped by the
    // system maximum, is tried.
    return SetIntOption(SOL_SOCKET, SO_RCVBUFFORCE, bytes) || SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes);
}
bool CPosixSocket::SetBroadcast() { return SetIntOption(SOL_SOCKET, SO_BROADCAST, 1); }

bool CPosixSocket::Bind(uint32_t address, uint16_t port)
{
    CUse use(*this);
    sockaddr_in sa = MakeAddress(address, port);
    return use.fd() >= 0 && ::bind(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool CPosixSocket::Listen()
{
    CUse use(*this);
    return use.fd() >= 0 && ::listen(use.fd(), SOMAXCONN) == 0;
}

bool CPosixSocket::Accept(CPosixSocket& accepted, uint32_t& peerAddress, uint16_t& peerPort)
{
    CUse use(*this);
    if (use.fd() < 0)
        return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    // An aborted pending connection or a signal retries accept, but only while the socket is open;
    // after Close the shutdown makes accept fail and the loop ends.
    do
        fd = ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    while (fd < 0 && (errno == EINTR || errno == ECONNABORTED) && IsOpen());
    if (fd < 0)
        return false;
    accepted.Close();
    // Adopt fails while `accepted` still has users of an earlier descriptor; the new connection is
    // closed rather than leaked.
    if (!accepted.Adopt(fd)) {
        ::close(fd);
        return false;
    }
    accepted.SetNoDelay();
    peerAddress = sa.sin_addr.s_addr;
    peerPort = ntohs(sa.sin_port);
    return true;
}

bool CPosixSocket::Connect(uint32_t address, uint16_t port)
{
    CUse use(*this);
    if (use.fd() < 0)
        return false;
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return true;
    // Errors other than EINTR are final for a blocking connect. After EINTR the kernel carries on
    // with the attempt, so its result is read back from SO_ERROR.
    if (errno != EINTR)
        return false;
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd p{use.fd(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool CPosixSocket::Connect(uint32_t address, uint16_t port, int timeoutMs)
{
    CUse use(*this);
    if (use.fd() < 0)
        return false;
    // O_NONBLOCK is set for this call only, so that connect answers EINPROGRESS at once and the
    // wait can be limited by poll.
    const int flags = ::fcntl(use.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(use.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    sockaddr_in sa = MakeAddress(address, port);
    bool connected = ::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
        pollfd p{use.fd(), POLLOUT, 0};
        int rc;
        // After each interruption poll starts again with the whole timeoutMs.
        while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        // rc == 0 means the time ran out, which counts as not connected; otherwise SO_ERROR holds
        // the result of the attempt.
        connected = rc > 0 && ::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // The original flags come back whether or not the connect worked; if they cannot be restored,
    // the call reports failure.
    return ::fcntl(use.fd(), F_SETFL, flags) == 0 && connected;
}

uint16_t CPosixSocket::LocalPort() const
{
    CUse use(*this);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (use.fd() < 0 || ::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

int CPosixSocket::WaitReadable(int64_t timeoutMicroseconds)
{
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    if (timeoutMicroseconds < 0)
        timeoutMicroseconds = 0;
    // A negative timeout becomes 0, which only checks. For example, 1500000 µs gives 1 s and
    // 500000000 ns.
    timespec ts{time_t(timeoutMicroseconds / 1000000), long(timeoutMicroseconds % 1000000) * 1000};
    pollfd p{use.fd(), POLLIN, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0)
        return kSocketIoOk;
    // An interrupted wait is reported as a timeout, so callers loop as they would after an empty
    // wait.
    if (rc == 0 || errno == EINTR)
        return kSocketIoTimedOut;
    return kSocketIoFailed;
}

int CPosixSocket::Duplicate() const
{
    CUse use(*this);
    // When the socket is closed, use.fd() is -1 and Duplicate answers -1 for it.
    return CReadinessPoller::Duplicate(use.fd());
}

int CPosixSocket::WaitReadable()
{
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    pollfd p{use.fd(), POLLIN, 0};
    // With no time limit, poll never answers 0, so the timeout result below comes only from EINTR.
    const int rc = ::poll(&p, 1, -1);
    if (rc > 0)
        return kSocketIoOk;
    if (rc == 0 || errno == EINTR)
        return kSocketIoTimedOut;
    return kSocketIoFailed;
}

int CPosixSocket::SendAll(const void* bytes, size_t size, int stallTimeoutMs)
{
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Counts would-block answers in a row and returns to 0 after any progress. The 1001st stall in
    // a row fails the call even though poll keeps reporting writable.
    int idleRounds = 0;
    while (size > 0) {
        ssize_t n = ::send(use.fd(), p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= size_t(n);
            idleRounds = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // send returning 0 for a nonzero size is treated as a failure.
        if (n == 0 || !WouldBlock(errno) || ++idleRounds > kMaxIdleSendRounds)
            return kSocketIoFailed;
        pollfd pf{use.fd(), POLLOUT, 0};
        int rc = ::poll(&pf, 1, stallTimeoutMs);
        if (rc == 0)
            return kSocketIoTimedOut;
        if (rc < 0 && errno != EINTR)
            return kSocketIoFailed;
        // Close shuts the socket down, which ends the poll; this check turns that into a failure
        // instead of another send.
        if (!IsOpen())
            return kSocketIoFailed;
    }
    return kSocketIoOk;
}

int CPosixSocket::SendSome(const void* bytes, size_t size, size_t& sent)
{
    sent = 0;
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    // A zero-byte send would return 0, which the check below would treat as a failure, so it
    // answers here instead.
    if (size == 0)
        return kSocketIoOk;
    ssize_t n;
    do
        n = ::send(use.fd(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        sent = size_t(n);
        return kSocketIoOk;
    }
    // A full socket is not an error: kSocketIoOk with sent still 0.
    return n < 0 && WouldBlock(errno) ? kSocketIoOk : kSocketIoFailed;
}

int CPosixSocket::ReceiveSome(void* buffer, size_t size, size_t& received)
{
    received = 0;
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    ssize_t n;
    do
        n = ::recv(use.fd(), buffer, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        received = size_t(n);
        return kSocketIoOk;
    }
    if (n == 0)
        return size == 0 ? kSocketIoWouldBlock : kSocketIoClosed;
    return WouldBlock(errno) ? kSocketIoWouldBlock : kSocketIoFailed;
}

int CPosixSocket::SendDatagram(const void* bytes, size_t size, uint32_t address, uint16_t port)
{
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    sockaddr_in sa = MakeAddress(address, port);
    ssize_t n;
    // There is no MSG_DONTWAIT, so on a blocking socket this waits for buffer room. A datagram
    // sent only in part counts as failed.
    do
        n = ::sendto(use.fd(), bytes, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return WouldBlock(errno) ? kSocketIoWouldBlock : kSocketIoFailed;
    return size_t(n) == size ? kSocketIoOk : kSocketIoFailed;
}

int CPosixSocket::ReceiveDatagram(void* buffer, size_t size, size_t& received, uint32_t& address, uint16_t& port)
{
    received = 0;
    CUse use(*this);
    if (use.fd() < 0)
        return kSocketIoFailed;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n;
    do
        n = ::recvfrom(use.fd(), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    while (n < 0 && errno == EINTR && IsOpen());
    // A Close during the wait wakes recvfrom through shutdown; whatever it returned is then
    // reported as closed.
    if (!IsOpen())
        return kSocketIoClosed;
    if (n < 0)
        return WouldBlock(errno) ? kSocketIoWouldBlock : kSocketIoFailed;
    if (size_t(n) > size)
        return kSocketIoTruncated;
    received = size_t(n);
    address = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return kSocketIoOk;
}

bool CPosixSocket::ParseIPv4(const char* text, uint32_t& address)
{
    in_addr a{};
    // inet_pton returns 1 only for valid dotted-decimal text; a null pointer is refused before the
    // call.
    if (!text || ::inet_pton(AF_INET, text, &a) != 1)
        return false;
    address = a.s_addr;
    return true;
}

} // namespace ZPlatform
