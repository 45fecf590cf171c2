// ZRoNet.zrp: one listening thread accepts TCP connections on the plug-in's port and offers each
// to the host as a link port; one reader thread per started port passes the received bytes on and
// writes out what the connection's queue holds.
//
// Locks, outermost first: the global lock (flags, listening socket, the arrival callback), a
// connection's own lock (its flags and reader thread), a connection's queue lock
// and the list's lock (each held only briefly, never while calling the host or waiting for a
// thread). Send takes no global lock, so a host that sends under its own locks never waits for an
// arrival or removal in progress. A removal is reported without the global lock: the host's
// teardown of one link takes a while, and neither arrivals nor other removals wait for it.
//
// A connection is shared between the list, its reader and a Send under way; the last of them
// closes its socket, so a descriptor is never reused while another thread still uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "platform/settings/EventLog.h"
#include "platform/base/ThreadSupport.h"
#include "plugins/ZRPPortList.h"
#include "plugins/ZRPRecord.h"
#include "plugins/tcpip/ZRoNet.h"

namespace ZRoNet {
namespace {

struct SConnection {
    SConnection() = default;
    SConnection(const SConnection&) = delete;
    SConnection& operator=(const SConnection&) = delete;
    ~SConnection()
    {
        if (socket >= 0)
            ::close(socket);
        if (wake >= 0)
            ::close(wake);
    }

    std::mutex lock;      // guards the fields below it
    bool closing = false; // ClosePort under way: the reader reports no removal
    bool receiving = false;
    std::thread reader;
    ZRP_ReceiveCallback callback = nullptr;
    void* hostHandle = nullptr;
    int socket = -1;
    // Readable while the reader should look at the queue again (a Send queued into an empty one).
    int wake = -1;

    std::mutex queueLock; // guards the queue fields below
    std::vector<uint8_t> queue;
    size_t queueHead = 0;  // bytes of `queue` already written
    bool queueBroken = false; // over its limit or the socket failed: the connection is ending
    // Set by the reader as its last act, so that a parked reader can be joined without waiting.
    std::shared_ptr<std::atomic<bool>> readerDone = std::make_shared<std::atomic<bool>>(false);

    // When the peer last sent anything (or connected): the connection silent longest yields its
    // place to a newcomer when every place is taken.
    std::atomic<int64_t> lastHeardMs{0};
    // Closed to make room: it no longer counts against kMaxConnections.
    std::atomic<bool> yielding{false};
};

using ConnectionPtr = std::shared_ptr<SConnection>;

// A reader that closed its own connection (from the removal callback) cannot join itself; it is
// joined once it has finished, by the listening thread or by Term.
struct SParkedReader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::recursive_mutex g_lock;
std::condition_variable_any g_wake; // ends the listening thread's retry pause early
bool g_initialised = false;         // under g_lock
bool g_shouldRun = false;           // under g_lock: the listening thread keeps going
bool g_listening = false;           // under g_lock
int g_listenSocket = -1;            // under g_lock
uint16_t g_port = kDefaultPort;     // under g_lock
ZRP_CALLBACKS g_callbacks{};        // under g_lock
std::thread g_listener;             // started by Init, joined by Term

CZRPPortList<SConnection> g_connections;
std::mutex g_parkedLock;               // may be taken under a connection's lock, never around one
std::vector<SParkedReader> g_parkedReaders; // under g_parkedLock

// Joins the parked readers that have finished; with all, every one (Term).
void ReapParkedReaders(bool all)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> hold(g_parkedLock);
        for (auto it = g_parkedReaders.begin(); it != g_parkedReaders.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = g_parkedReaders.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& t : finished)
        t.join();
}

bool IsClosing(SConnection& c)
{
    std::lock_guard<std::mutex> hold(c.lock);
    return c.closing;
}

// The peer is gone: tell the host unless the connection is being closed meanwhile. The global
// lock is tried rather than waited for, so that a ClosePort of this connection (which waits for
// this reader) can never be held up by an arrival callback that in turn waits for it; it is let go
// before the host is called. The host's removal may run beside arrivals and other removals: Term
// and every ClosePort join this reader, so the plug-in stays until the call has returned.
void ReportRemoval(SConnection& c)
{
    for (;;) {
        if (IsClosing(c))
            return;
        ZRP_RemovalCallback removal = nullptr;
        void* context = nullptr;
        {
            std::unique_lock<std::recursive_mutex> global(g_lock, std::try_to_lock);
            if (!global.owns_lock()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const bool listed = g_connections.Find(&c) != nullptr;
            if (!g_initialised || !listed || IsClosing(c) || !g_callbacks.Removal)
                return;
            removal = g_callbacks.Removal;
            context = g_callbacks.RemovalContext;
        }
        removal(&c, context, c.hostHandle);
        return;
    }
}

size_t Queued(const SConnection& c) { return c.queue.size() - c.queueHead; }

std::string PeerText(int socket)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET ||
        !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return "of an unknown peer";
    return std::string("from ") + text + ":" + std::to_string(ntohs(address.sin_port));
}

void LogClosed(const SConnection& c, const std::string& why)
{
    ZPlatform::WriteEventLog(kEventSource, ZPlatform::kEventWarning,
                             "Application link " + PeerText(c.socket) + " closed: " + why);
}

// Writes what the queue holds as far as the socket takes it now; false when the socket failed.
// Under the connection's queue lock.
bool FlushQueue(SConnection& c)
{
    while (Queued(c) > 0) {
        const ssize_t n = ::send(c.socket, c.queue.data() + c.queueHead, Queued(c), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        c.queueHead += size_t(n);
    }
    if (Queued(c) == 0) {
        c.queueHead = 0;
        if (c.queue.capacity() > kQueueKeepCapacity)
            std::vector<uint8_t>().swap(c.queue);
        else
            c.queue.clear();
    } else if (c.queueHead >= c.queue.size() / 2) {
        c.queue.erase(c.queue.begin(), c.queue.begin() + long(c.queueHead));
        c.queueHead = 0;
    }
    return true;
}

// Ends a connection from inside (queue over its limit, stalled or failed): Sends fail from now on
// and the reader, woken by the shutdown, reports the removal. Under the connection's queue lock.
void BreakConnection(SConnection& c)
{
    c.queueBroken = true;
    ::shutdown(c.socket, SHUT_RDWR);
}

std::atomic<uint32_t> g_stallLimitMs{kStallLimitMs};
std::atomic<uint32_t> g_idleYieldMs{kIdleYieldMs};

// Reads the peer's calls and writes out the queue. While the queue holds kQueueHighWater bytes or
// more the peer's calls are left unread, so the peer cannot make the service owe it more.
void ReaderLoop(ConnectionPtr c)
{
    using Clock = std::chrono::steady_clock;
    ZPlatform::SetThreadPriorityLevel(ZPlatform::CurrentThreadId(), ZPlatform::ThreadPriorityLevel::TimeCritical);
    const uint32_t stallLimitMs = g_stallLimitMs.load();
    uint8_t buffer[kReceiveChunkSize];
    bool holding = false;
    Clock::time_point holdingSince;
    for (;;) {
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> hold(c->queueLock);
            if (c->queueBroken || !FlushQueue(*c)) {
                c->queueBroken = true;
                break;
            }
            queued = Queued(*c);
        }
        int timeoutMs = -1;
        if (queued >= kQueueHighWater) {
            const Clock::time_point now = Clock::now();
            if (!holding) {
                holding = true;
                holdingSince = now;
            }
            const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - holdingSince).count();
            if (held >= stallLimitMs) {
                std::lock_guard<std::mutex> hold(c->queueLock);
                LogClosed(*c, "the program read none of its replies for " + std::to_string(stallLimitMs) + " ms (" +
                                  std::to_string(Queued(*c)) + " bytes waiting)");
                BreakConnection(*c);
                break;
            }
            timeoutMs = int(stallLimitMs - held);
        } else {
            holding = false;
        }
        pollfd fds[2] = {{c->socket, short((holding ? 0 : POLLIN) | (queued ? POLLOUT : 0)), 0},
                         {c->wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(c->wake, &count, sizeof count);
        }
        const short events = fds[0].revents;
        if (holding) {
            // Nothing is read while holding, so a connection shut down or failed ends here.
            if (events & (POLLHUP | POLLERR | POLLNVAL))
                break;
            continue;
        }
        if (!(events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            continue;
        const ssize_t n = ::recv(c->socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        c->lastHeardMs.store(NowMs(), std::memory_order_relaxed);
        c->callback(c->hostHandle, buffer, uint32_t(n));
    }
    ReportRemoval(*c);
    std::shared_ptr<std::atomic<bool>> done = c->readerDone;
    c.reset(); // may free the connection and close its socket
    done->store(true);
}

// Ends a connection: no removal after this, the reader woken and joined (or parked when it is
// the calling thread), the connection out of the list. False when the handle is not a listed
// connection. Takes only the list's and the connection's locks: a host may close a port while an
// arrival holds the global lock.
bool CloseConnection(ZRP_PORT port)
{
    ConnectionPtr c = g_connections.Find(port);
    if (!c)
        return false;
    std::thread reader;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->closing = true;
        reader = std::move(c->reader);
        // A reader closing its own connection parks itself before anyone else can see the
        // connection without its reader: a Term that closes it too then finds it parked.
        if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) {
            std::lock_guard<std::mutex> parked(g_parkedLock);
            g_parkedReaders.push_back({std::move(reader), c->readerDone});
        }
    }
    // Wakes a reader waiting in recv and fails any Send still under way; the socket itself is
    // closed with the last reference.
    ::shutdown(c->socket, SHUT_RDWR);
    if (reader.joinable())
        reader.join(); // at once when the reader has already ended
    g_connections.Take(port);
    return true;
}

// Makes the listening socket: IPv4, any address, the plug-in's port. -1 on failure.
int MakeListeningSocket(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    // Lets a restarted service bind while connections of its predecessor linger in TIME_WAIT; on
    // Linux it never lets two listeners share the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Errors of accept that belong to one connection attempt, not to the listening socket.
bool IsTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Refusals since the last line about them, and when that line was written (listening thread).
uint64_t g_refusalsUnlogged = 0;
int64_t g_refusalLoggedMs = 0;
bool g_refusalLogged = false;

void LogRefusal(int socket, int64_t now)
{
    ++g_refusalsUnlogged;
    if (g_refusalLogged && now - g_refusalLoggedMs < int64_t(kRefusalLogIntervalMs))
        return;
    std::string line = "Application link " + PeerText(socket) + " refused: all " + std::to_string(kMaxConnections) +
                       " places are taken by programs heard within the last " +
                       std::to_string(g_idleYieldMs.load()) + " ms";
    if (g_refusalsUnlogged > 1)
        line += " (" + std::to_string(g_refusalsUnlogged) + " refused since the last line)";
    ZPlatform::WriteEventLog(kEventSource, ZPlatform::kEventWarning, line);
    g_refusalsUnlogged = 0;
    g_refusalLoggedMs = now;
    g_refusalLogged = true;
}

// Lists a new connection. While every place is taken, the listed connection silent longest (for
// kIdleYieldMs at least) is marked yielding and returned in `yielder` for the caller to end;
// false when there is none, or too many are still ending, to make room.
bool ListConnection(const ConnectionPtr& c, int64_t now, ConnectionPtr& yielder)
{
    const int64_t idleMs = g_idleYieldMs.load();
    return g_connections.AddFront(c, [&](const std::vector<ConnectionPtr>& all) {
        size_t ending = 0;
        SConnection* oldest = nullptr;
        int64_t oldestHeard = 0;
        for (const ConnectionPtr& p : all) {
            if (p->yielding.load()) {
                ++ending;
                continue;
            }
            const int64_t heard = p->lastHeardMs.load(std::memory_order_relaxed);
            // The list runs newest first: of connections last heard in the same millisecond, the
            // one listed last has waited longest.
            if (now - heard >= idleMs && (!oldest || heard <= oldestHeard)) {
                oldest = p.get();
                oldestHeard = heard;
            }
        }
        if (all.size() - ending < kMaxConnections)
            return false;
        if (!oldest || ending >= kMaxConnectionsEnding)
            return true;
        oldest->yielding.store(true);
        for (const ConnectionPtr& p : all)
            if (p.get() == oldest)
                yielder = p;
        return false;
    });
}

// Offers an accepted socket to the host as a new port; a refused or unmade one is closed.
void OfferConnection(int socket)
{
    ConnectionPtr c;
    try {
        c = std::make_shared<SConnection>();
    } catch (const std::bad_alloc&) {
        ::close(socket);
        return;
    }
    c->socket = socket;
    // A call's reply and the frames behind it go out at once: with Nagle's rule a frame sent while
    // the one before is unacknowledged waits for the program's delayed acknowledgement (40 ms or
    // more), and a program's next call waits with it.
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int64_t now = NowMs();
    c->lastHeardMs.store(now);
    c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake < 0)
        return; // the connection's destructor closes the socket
    std::lock_guard<std::recursive_mutex> global(g_lock);
    if (!g_initialised || !g_shouldRun || !g_callbacks.Arrival.v0)
        return;
    ConnectionPtr yielder;
    if (!ListConnection(c, now, yielder)) {
        LogRefusal(socket, now);
        return;
    }
    if (yielder) {
        // Its reader sees the end and reports the removal; the host then closes the port.
        LogClosed(*yielder, "silent for " + std::to_string(now - yielder->lastHeardMs.load()) +
                                " ms while a new program needed its place");
        ::shutdown(yielder->socket, SHUT_RDWR);
    }
    if (g_callbacks.Arrival.v0(c.get(), g_callbacks.ArrivalContext, &c->hostHandle) != kZRPResultSuccess)
        CloseConnection(c.get());
}

void ListenLoop()
{
    for (;;) {
        int fd = -1;
        {
            std::lock_guard<std::recursive_mutex> global(g_lock);
            if (!g_shouldRun)
                break;
            g_listenSocket = fd = MakeListeningSocket(g_port);
            g_listening = fd >= 0;
        }
        while (fd >= 0) {
            const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                ReapParkedReaders(false);
                OfferConnection(accepted);
            } else if (!IsTransientAcceptError(errno)) {
                break;
            }
        }
        std::unique_lock<std::recursive_mutex> global(g_lock);
        g_listening = false;
        if (g_shouldRun)
            g_wake.wait_for(global, std::chrono::milliseconds(kListenRetryMs), [] { return !g_shouldRun; });
        if (g_listenSocket >= 0)
            ::close(g_listenSocket);
        g_listenSocket = -1;
    }
}

uint32_t Term();

uint32_t Init(const ZRP_CALLBACKS* callbacks)
{
    if (!callbacks)
        return kZRPResultBadArgument;
    std::lock_guard<std::recursive_mutex> global(g_lock);
    if (g_initialised)
        return kZRPResultAlreadyInitialised;
    if (callbacks->Size != kZRPCallbacksSize)
        return kZRPResultBadArgument;
    g_callbacks = *callbacks;
    g_port = PortFromSetting(std::getenv(kPortVariable));
    g_stallLimitMs.store(StallLimitFromSetting(std::getenv(kStallLimitVariable)));
    g_idleYieldMs.store(MillisecondsFromSetting(std::getenv(kIdleYieldVariable), kIdleYieldMs));
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0) {
        g_callbacks = ZRP_CALLBACKS{};
        return kZRPResultFailure;
    }
    ::close(probe);
    g_shouldRun = true;
    g_initialised = true;
    try {
        g_listener = std::thread(ListenLoop);
    } catch (const std::system_error&) {
        Term();
        return kZRPResultFailure;
    }
    return kZRPResultSuccess;
}

uint32_t Term()
{
    {
        std::lock_guard<std::recursive_mutex> global(g_lock);
        if (!g_initialised)
            return kZRPResultSuccess;
        if (g_shouldRun) {
            g_shouldRun = false;
            // Ends a waiting accept; the listening thread closes the socket itself.
            if (g_listenSocket >= 0)
                ::shutdown(g_listenSocket, SHUT_RDWR);
        }
        g_wake.notify_all();
    }
    if (g_listener.joinable())
        g_listener.join();
    for (ZRP_PORT port : g_connections.Handles())
        CloseConnection(port);
    ReapParkedReaders(true);
    std::lock_guard<std::recursive_mutex> global(g_lock);
    g_initialised = false;
    g_callbacks = ZRP_CALLBACKS{};
    return kZRPResultSuccess;
}

uint16_t GetMaxPacketSize(ZRP_PORT) { return 0; }

uint32_t StartReceive(ZRP_PORT port, uint8_t*, uint32_t, ZRP_ReceiveCallback callback)
{
    return ZRPStartReceive(g_connections, port, callback, ReaderLoop);
}

uint32_t ClosePort(ZRP_PORT port)
{
    if (!port || !CloseConnection(port))
        return kZRPResultBadArgument;
    return kZRPResultSuccess;
}

// Never blocks: what the socket does not take at once waits in the connection's queue, in order,
// and the whole length is reported written. -1 when the connection failed or its queue would pass
// its limit (the connection is then closed, with a line in the event log).
int32_t Send(ZRP_PORT port, const uint8_t* data, uint32_t length)
{
    if (!port || (!data && length))
        return 0;
    ConnectionPtr c = g_connections.Find(port);
    if (!c || IsClosing(*c))
        return 0;
    std::lock_guard<std::mutex> hold(c->queueLock);
    if (c->queueBroken)
        return -1;
    size_t done = 0;
    if (Queued(*c) == 0) {
        while (done < length) {
            const ssize_t n = ::send(c->socket, data + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n < 0) {
                BreakConnection(*c);
                return -1;
            }
            done += size_t(n);
        }
        if (done == length)
            return int32_t(std::min<uint32_t>(length, INT32_MAX));
    }
    const size_t rest = length - done;
    if (Queued(*c) + rest > kQueueLimit) {
        LogClosed(*c, "more than " + std::to_string(kQueueLimit) + " bytes of replies waiting for the program");
        BreakConnection(*c);
        return -1;
    }
    const bool wasEmpty = Queued(*c) == 0;
    try {
        c->queue.insert(c->queue.end(), data + done, data + length);
    } catch (const std::bad_alloc&) {
        LogClosed(*c, "no memory for its replies");
        BreakConnection(*c);
        return -1;
    }
    if (wasEmpty) {
        const uint64_t one = 1;
        (void)!::write(c->wake, &one, sizeof one);
    }
    return int32_t(std::min<uint32_t>(length, INT32_MAX));
}

// A host that unloads the plug-in without Term still leaves no joinable thread behind.
struct SUnloadGuard {
    ~SUnloadGuard() { Term(); }
} g_unloadGuard;

} // namespace
} // namespace ZRoNet

extern "C" ZRP_EXPORT uint32_t ZRP_GetInterface(ZRP_INTERFACE* buffer, uint32_t* size)
{
    using namespace ZRoNet;
    static const ZRP_INTERFACE record = ZRPMakeRecord({kVersion, kPortTypeId, kProperties, kFlags, kVendor, kDescription},
                                                      {Init, Term, GetMaxPacketSize, StartReceive, ClosePort, Send});
    return ZRPCopyInterface(record, buffer, size);
}
