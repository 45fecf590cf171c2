// A link-port plug-in for tests. Each port is one end of a socketpair; the test holds the other
// end (ZRPTest_AddPort answers it) and plays the peer: what it writes arrives through the port's
// receive callback, what the host sends can be read from it, and closing it makes the port end
// on its own (removal callback).
//
// Built in several variants from compile definitions: the interface version
// (ZRP_TEST_VERSION_MAJOR / _MINOR; 0.x plug-ins call the three-argument arrival callback).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/ZRPInterface.h"

#ifndef ZRP_TEST_VERSION_MAJOR
#define ZRP_TEST_VERSION_MAJOR 1
#endif
#ifndef ZRP_TEST_VERSION_MINOR
#define ZRP_TEST_VERSION_MINOR 0
#endif

namespace {

// Size of the buffers the plug-in reads into when it supplies its own.
constexpr uint32_t kOwnBufferSize = 300;
// Default answer of GetMaxPacketSize (tests can change it).
constexpr uint16_t kDefaultMaxPacketSize = 256;

struct Port {
    int fd = -1; // the plug-in's end of the socketpair
    void* hostHandle = nullptr;
    std::thread reader;
    std::atomic<bool> stop{false};
    bool receiving = false;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    ZRP_ReceiveCallback callback = nullptr;
    uint8_t own[kOwnBufferSize];
};

// The plug-in's global lock: held around the arrival and removal callbacks.
std::recursive_mutex g_lock;
bool g_initialised = false;
ZRP_CALLBACKS g_callbacks{};
// Shared with the port's reader thread, which may outlive the port's place in the list when the
// port is closed from its own callback.
std::vector<std::shared_ptr<Port>> g_ports;
uint16_t g_flags = 0;
uint16_t g_maxPacketSize = kDefaultMaxPacketSize;

Port* FindPort(ZRP_PORT handle)
{
    for (auto& p : g_ports)
        if (p.get() == handle)
            return p.get();
    return nullptr;
}

std::shared_ptr<Port> TakePort(ZRP_PORT handle)
{
    auto it = std::find_if(g_ports.begin(), g_ports.end(),
                           [&](const std::shared_ptr<Port>& p) { return p.get() == handle; });
    if (it == g_ports.end())
        return nullptr;
    std::shared_ptr<Port> port = std::move(*it);
    g_ports.erase(it);
    return port;
}

// Ends a port already taken out of the list. Must not be called with g_lock held by a thread the
// reader might wait for (see ReportRemoval).
void FreePort(std::shared_ptr<Port> port)
{
    port->stop = true;
    ::shutdown(port->fd, SHUT_RDWR);
    if (port->reader.joinable()) {
        if (port->reader.get_id() == std::this_thread::get_id())
            port->reader.detach(); // closed from its own receive or removal callback
        else
            port->reader.join();
    }
    ::close(port->fd);
}

// The peer closed its end: tell the host, unless the port is being closed meanwhile. Try the
// lock rather than wait for it, so ClosePort/Term can join this thread while they hold it.
void ReportRemoval(Port* port)
{
    while (!port->stop) {
        std::unique_lock<std::recursive_mutex> lock(g_lock, std::try_to_lock);
        if (!lock.owns_lock()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (g_initialised && !port->stop && FindPort(port) && g_callbacks.Removal)
            g_callbacks.Removal(port, g_callbacks.RemovalContext, port->hostHandle);
        return;
    }
}

void ReadLoop(std::shared_ptr<Port> port)
{
    while (!port->stop) {
        uint8_t* into = (g_flags & kZRPFlagOwnReceiveBuffers) ? port->own : port->buffer;
        uint32_t room = (g_flags & kZRPFlagOwnReceiveBuffers) ? kOwnBufferSize : port->size;
        ssize_t n = ::read(port->fd, into, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (port->stop)
            return;
        if (n <= 0) {
            ReportRemoval(port.get());
            return;
        }
        port->callback(port->hostHandle, into, uint32_t(n));
    }
}

uint32_t Init(const ZRP_CALLBACKS* callbacks)
{
    if (!callbacks || callbacks->Size != kZRPCallbacksSize)
        return kZRPResultBadArgument;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (g_initialised)
        return kZRPResultAlreadyInitialised;
    g_callbacks = *callbacks;
    g_initialised = true;
    return kZRPResultSuccess;
}

uint32_t Term()
{
    std::vector<std::shared_ptr<Port>> ports;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        g_initialised = false;
        ports.swap(g_ports);
    }
    for (auto& p : ports)
        FreePort(std::move(p));
    return kZRPResultSuccess;
}

uint16_t GetMaxPacketSize(ZRP_PORT)
{
    return g_maxPacketSize;
}

uint32_t StartReceive(ZRP_PORT handle, uint8_t* buffer, uint32_t size, ZRP_ReceiveCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    Port* port = FindPort(handle);
    if (!port || !callback)
        return kZRPResultBadArgument;
    if (!(g_flags & kZRPFlagOwnReceiveBuffers) && (!buffer || size == 0))
        return kZRPResultBadArgument;
    if (port->receiving)
        return kZRPResultAlreadyReceiving;
    port->buffer = buffer;
    port->size = size;
    port->callback = callback;
    port->receiving = true;
    std::shared_ptr<Port> shared;
    for (auto& p : g_ports)
        if (p.get() == port)
            shared = p;
    port->reader = std::thread(ReadLoop, shared);
    return kZRPResultSuccess;
}

uint32_t ClosePort(ZRP_PORT handle)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        port = TakePort(handle);
    }
    if (!port)
        return kZRPResultBadArgument;
    FreePort(std::move(port));
    return kZRPResultSuccess;
}

int32_t Send(ZRP_PORT handle, const uint8_t* data, uint32_t length)
{
    int fd = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        Port* port = FindPort(handle);
        if (!port || !data)
            return 0;
        fd = port->fd;
    }
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    return n > 0 ? int32_t(n) : 0;
}

ZRP_INTERFACE MakeRecord()
{
    ZRP_INTERFACE r{};
    r.Size = kZRPInterfaceSize;
    r.Version[0] = ZRP_TEST_VERSION_MAJOR;
    r.Version[1] = ZRP_TEST_VERSION_MINOR;
    r.Version[2] = 0;
    r.Version[3] = 1;
    static const uint8_t kPortType[kZRPPortTypeIdSize] = {0x5A, 0x54, 0x45, 0x53, 0x54, 0x2D, 0x4C, 0x49,
                                                          0x4E, 0x4B, 0x2D, 0x50, 0x4F, 0x52, 0x54, 0x01};
    std::memcpy(r.PortTypeId, kPortType, sizeof kPortType);
    r.Init = Init;
    r.Term = Term;
    r.GetMaxPacketSize = GetMaxPacketSize;
    r.StartReceive = StartReceive;
    r.ClosePort = ClosePort;
    r.Send = Send;
    r.Properties[0] = 1;
    r.Flags = g_flags;
    std::strncpy(r.Vendor, "Zelvor Test", sizeof r.Vendor - 1);
    std::strncpy(r.Description, "Zelvor Test Link Port", sizeof r.Description - 1);
    return r;
}

} // namespace

extern "C" ZRP_EXPORT uint32_t ZRP_GetInterface(ZRP_INTERFACE* buffer, uint32_t* size)
{
    if (!size)
        return kZRPResultBadArgument;
    if (*size < kZRPInterfaceSize) {
        *size = kZRPInterfaceSize;
        return kZRPResultBufferTooSmall;
    }
    if (!buffer)
        return kZRPResultBadArgument;
    ZRP_INTERFACE record = MakeRecord();
    std::memcpy(buffer, &record, sizeof record);
    *size = kZRPInterfaceSize;
    return kZRPResultSuccess;
}

// ---- Test controls ----------------------------------------------------------------------------

// Flags word of the record handed out by later ZRP_GetInterface calls.
extern "C" ZRP_EXPORT void ZRPTest_SetFlags(uint16_t flags)
{
    g_flags = flags;
}

extern "C" ZRP_EXPORT void ZRPTest_SetMaxPacketSize(uint16_t size)
{
    g_maxPacketSize = size;
}

// Makes a port of the given kind and reports it to the host. Answers the peer's end of the
// socketpair (the caller closes it), or -1 when the plug-in is not initialised or out of
// resources. A refused port is freed at once, so the peer then reads end-of-file.
extern "C" ZRP_EXPORT int ZRPTest_AddPort(uint32_t kind)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    auto owned = std::make_shared<Port>();
    Port* port = owned.get();
    port->fd = fds[0];
    uint32_t answer;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        if (!g_initialised || !g_callbacks.Arrival.v1) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
        g_ports.push_back(std::move(owned));
#if ZRP_TEST_VERSION_MAJOR >= 1
        answer = g_callbacks.Arrival.v1(port, g_callbacks.ArrivalContext, &port->hostHandle, kind);
#else
        (void)kind;
        answer = g_callbacks.Arrival.v0(port, g_callbacks.ArrivalContext, &port->hostHandle);
#endif
        if (answer != kZRPResultSuccess)
            owned = TakePort(port);
    }
    if (owned)
        FreePort(std::move(owned));
    return fds[1];
}

extern "C" ZRP_EXPORT uint32_t ZRPTest_PortCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return uint32_t(g_ports.size());
}
