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

#include "plugins/ZRPRecord.h"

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
    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // The last holder (the list, the reader or a Send in progress) closes the descriptor, so a
    // Send racing a close never writes to a reused descriptor.
    ~Port()
    {
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1; // the plug-in's end of the socketpair
    void* hostHandle = nullptr;
    std::thread reader; // under g_listLock
    std::atomic<bool> stop{false};
    bool receiving = false;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    ZRP_ReceiveCallback callback = nullptr;
    uint8_t own[kOwnBufferSize];
};

// The plug-in's global lock: held around the arrival and removal callbacks, as the real plug-ins
// do. Send never takes it (a host may hold its own send lock while it waits for a removal).
std::recursive_mutex g_lock;
bool g_initialised = false; // under g_lock
ZRP_CALLBACKS g_callbacks{};
// Guards the port list and the reader threads. Innermost, held only briefly: never while calling
// the host or waiting for a thread.
std::mutex g_listLock;
// Shared with the port's reader thread, which may outlive the port's place in the list.
std::vector<std::shared_ptr<Port>> g_ports;
// Readers that closed their own port from a callback: they cannot join themselves, so Term joins
// them. No thread of the plug-in runs after Term, and the library can be unloaded.
std::vector<std::thread> g_selfClosedReaders;
std::atomic<uint16_t> g_flags{0};
std::atomic<uint16_t> g_maxPacketSize{kDefaultMaxPacketSize};

// The caller holds g_listLock.
std::shared_ptr<Port> FindPort(ZRP_PORT handle)
{
    for (auto& p : g_ports)
        if (p.get() == handle)
            return p;
    return nullptr;
}

// The caller holds g_listLock.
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

// Stops a port already taken out of the list; the caller holds g_listLock. Answers the reader
// for the caller to join once it holds no lock; a reader that is closing its own port is handed
// to Term instead.
std::thread StopPort(Port& port)
{
    port.stop = true;
    ::shutdown(port.fd, SHUT_RDWR); // wakes the reader and fails any Send still under way
    std::thread reader = std::move(port.reader);
    if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) {
        g_selfClosedReaders.push_back(std::move(reader));
        return std::thread();
    }
    return reader;
}

void Join(std::thread& reader)
{
    if (!reader.joinable())
        return;
    if (reader.get_id() == std::this_thread::get_id())
        reader.detach(); // Term called from a port's own callback: the host's mistake, not a hang
    else
        reader.join();
}

// A host that unloads the plug-in without Term still leaves no joinable thread behind (its
// destruction would end the process). Defined after the list, so it goes first.
struct SReaderReaper {
    ~SReaderReaper()
    {
        for (auto& reader : g_selfClosedReaders)
            Join(reader);
    }
} g_readerReaper;

// The peer closed its end: tell the host, unless the port is being closed meanwhile. Try the
// lock rather than wait for it, so a host holding it in an arrival callback can close this port.
void ReportRemoval(Port* port)
{
    while (!port->stop) {
        std::unique_lock<std::recursive_mutex> lock(g_lock, std::try_to_lock);
        if (!lock.owns_lock()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        bool listed = false;
        {
            std::lock_guard<std::mutex> list(g_listLock);
            listed = FindPort(port) != nullptr;
        }
        if (g_initialised && !port->stop && listed && g_callbacks.Removal)
            g_callbacks.Removal(port, g_callbacks.RemovalContext, port->hostHandle);
        return;
    }
}

void ReadLoop(std::shared_ptr<Port> port)
{
    const bool ownBuffers = (g_flags & kZRPFlagOwnReceiveBuffers) != 0;
    while (!port->stop) {
        uint8_t* into = ownBuffers ? port->own : port->buffer;
        uint32_t room = ownBuffers ? kOwnBufferSize : port->size;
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

// Closes every port and joins every reader the plug-in started.
uint32_t Term()
{
    {
        // Waits for an arrival or removal callback under way; none starts after this.
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        g_initialised = false;
    }
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> list(g_listLock);
        for (auto& port : g_ports)
            readers.push_back(StopPort(*port));
        g_ports.clear();
        for (auto& reader : g_selfClosedReaders)
            readers.push_back(std::move(reader));
        g_selfClosedReaders.clear();
    }
    for (auto& reader : readers)
        Join(reader);
    return kZRPResultSuccess;
}

uint16_t GetMaxPacketSize(ZRP_PORT)
{
    return g_maxPacketSize;
}

uint32_t StartReceive(ZRP_PORT handle, uint8_t* buffer, uint32_t size, ZRP_ReceiveCallback callback)
{
    std::lock_guard<std::mutex> list(g_listLock);
    std::shared_ptr<Port> port = FindPort(handle);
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
    port->reader = std::thread(ReadLoop, port);
    return kZRPResultSuccess;
}

// Frees the port once its reader has ended (joined here, or by Term when this is that reader).
uint32_t ClosePort(ZRP_PORT handle)
{
    std::thread reader;
    {
        std::lock_guard<std::mutex> list(g_listLock);
        std::shared_ptr<Port> port = TakePort(handle);
        if (!port)
            return kZRPResultBadArgument;
        reader = StopPort(*port);
    }
    Join(reader);
    return kZRPResultSuccess;
}

int32_t Send(ZRP_PORT handle, const uint8_t* data, uint32_t length)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> list(g_listLock);
        port = FindPort(handle);
    }
    if (!port || !data)
        return 0;
    ssize_t n = ::send(port->fd, data, length, MSG_NOSIGNAL);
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
    // Made on each call: the flags word follows ZRPTest_SetFlags.
    return ZRPCopyInterface(MakeRecord(), buffer, size);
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
    std::thread reader;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        if (!g_initialised || !g_callbacks.Arrival.v1) {
            ::close(fds[1]);
            return -1; // the port closes fds[0]
        }
        {
            std::lock_guard<std::mutex> list(g_listLock);
            g_ports.push_back(std::move(owned));
        }
#if ZRP_TEST_VERSION_MAJOR >= 1
        const uint32_t answer = g_callbacks.Arrival.v1(port, g_callbacks.ArrivalContext, &port->hostHandle, kind);
#else
        (void)kind;
        const uint32_t answer = g_callbacks.Arrival.v0(port, g_callbacks.ArrivalContext, &port->hostHandle);
#endif
        if (answer != kZRPResultSuccess) {
            std::lock_guard<std::mutex> list(g_listLock);
            if (std::shared_ptr<Port> refused = TakePort(port))
                reader = StopPort(*refused);
        }
    }
    Join(reader);
    return fds[1];
}

extern "C" ZRP_EXPORT uint32_t ZRPTest_PortCount()
{
    std::lock_guard<std::mutex> list(g_listLock);
    return uint32_t(g_ports.size());
}
