// ZRoUSB.zrp: a notification thread follows the USB link driver's devices as they arrive and
// leave; every qualifying device becomes a port with its two bulk pipes open, and one reader
// thread per started port passes what the device sends on, reopening the pipes every 500 ms
// while they are broken (an unplugged device ends its streams).
//
// Locks, outermost first: the global lock (the arrival and removal callbacks; held by whoever
// reports), a port's own lock (its reader thread), its pipe lock (its pipes, swapped by its
// reader's reopen while Send writes), the list's lock (held only briefly, never while calling the
// host or waiting for a thread). Send takes no global lock, so a host that sends under its own locks never waits for an
// arrival or removal in progress. Ports are shared between the list and a Send under way, so a
// closed port is freed only when no Send still uses it.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/ThreadSupport.h"
#include "platform/usb/UsbLink.h"
#include "plugins/ZRPPortList.h"
#include "plugins/ZRPRecord.h"
#include "plugins/usb/UsbLinkConfiguration.h"
#include "plugins/usb/ZRoUSB.h"

namespace ZRoUSB {
namespace {

using ZPlatform::CStopSignal;
using ZPlatform::IUsbLinkDriver;
using ZPlatform::IUsbLinkPipe;

struct SPort {
    std::mutex lock; // guards receiving and reader
    bool receiving = false;
    std::thread reader;
    ZRP_ReceiveCallback callback = nullptr;
    void* hostHandle = nullptr;
    std::mutex pipeLock; // guards the two pipes
    std::unique_ptr<IUsbLinkPipe> readPipe;
    std::unique_ptr<IUsbLinkPipe> writePipe;
    CStopSignal readerStop;
    SUsbLinkPipes pipes;
    std::string devicePath;
};

using PortPtr = std::shared_ptr<SPort>;

std::recursive_mutex g_lock;
bool g_initialised = false; // under g_lock
ZRP_CALLBACKS g_callbacks{}; // under g_lock
// The notification thread and what it waits with; made by Init, ended by Term.
std::unique_ptr<CStopSignal> g_notifyStop;
std::unique_ptr<ZPlatform::IUsbLinkWatcher> g_watcher;
std::thread g_notifier;

CZRPPortList<SPort> g_ports;

IUsbLinkDriver& Driver() { return ZPlatform::GetUsbLinkDriver(); }

bool SamePath(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

PortPtr FindPortByPath(const std::string& path)
{
    return g_ports.FindIf([&](const SPort& p) { return SamePath(p.devicePath, path); });
}

// Opens both pipes (the caller holds the port's pipe lock, or owns the port alone). On failure
// both stay closed.
bool OpenPipes(SPort& port)
{
    port.readPipe = Driver().OpenPipe(port.devicePath, port.pipes.readPipe, true);
    port.writePipe = port.readPipe ? Driver().OpenPipe(port.devicePath, port.pipes.writePipe, false) : nullptr;
    if (!port.writePipe)
        port.readPipe.reset();
    return port.readPipe != nullptr;
}

void ReaderLoop(PortPtr port)
{
    ZPlatform::SetThreadPriorityLevel(ZPlatform::CurrentThreadId(), ZPlatform::ThreadPriorityLevel::TimeCritical);
    // Reading less than a whole packet would cut it, so the chunk grows to the packet size.
    std::vector<uint8_t> buffer(std::max<size_t>(kReadChunkSize, port->pipes.maxPacketSize));
    for (;;) {
        IUsbLinkPipe* pipe = nullptr;
        {
            std::lock_guard<std::mutex> hold(port->pipeLock);
            pipe = port->readPipe.get(); // replaced only by this thread
        }
        const ssize_t n = pipe ? pipe->Read(buffer.data(), buffer.size(), port->readerStop) : ZPlatform::kUsbLinkReadFailed;
        if (n > 0) {
            port->callback(port->hostHandle, buffer.data(), uint32_t(n));
            if (port->readerStop.IsSet())
                return;
            continue;
        }
        if (n == ZPlatform::kUsbLinkReadStopped || port->readerStop.Wait(kReopenDelayMs))
            return;
        std::lock_guard<std::mutex> hold(port->pipeLock);
        port->readPipe.reset();
        port->writePipe.reset();
        OpenPipes(*port);
    }
}

// Stops the port's reader, takes the port out of the list and lets it go. False when the handle
// is not a listed port.
bool ClosePortInternal(ZRP_PORT handle)
{
    PortPtr port = g_ports.Find(handle);
    if (!port)
        return false;
    std::thread reader;
    {
        std::lock_guard<std::mutex> hold(port->lock);
        reader = std::move(port->reader);
    }
    port->readerStop.Set();
    if (reader.joinable()) {
        // A host closing the port from its own receive callback cannot wait for itself.
        if (reader.get_id() == std::this_thread::get_id())
            reader.detach();
        else
            reader.join();
    }
    // No global lock: a host may close a port while an arrival holds it.
    g_ports.Take(handle);
    return true;
}

void HandleArrival(const std::string& path)
{
    if (path.size() > kMaxDevicePathLength)
        return;
    if (FindPortByPath(path))
        return;
    std::vector<uint8_t> answer(ZPlatform::kUsbLinkConfigurationBufferSize);
    size_t returned = 0;
    SUsbLinkPipes pipes;
    if (!Driver().GetConfiguration(path, answer.data(), answer.size(), returned) ||
        !CheckUsbLinkConfiguration(answer.data(), returned, pipes))
        return;
    PortPtr port;
    try {
        port = std::make_shared<SPort>();
    } catch (const std::bad_alloc&) {
        return;
    }
    port->pipes = pipes;
    port->devicePath = path;
    if (!port->readerStop.IsValid() || !OpenPipes(*port))
        return;

    std::lock_guard<std::recursive_mutex> global(g_lock);
    if (!g_initialised || !g_callbacks.Arrival.v1)
        return;
    const bool added = g_ports.AddFront(port, [&](const std::vector<PortPtr>& all) {
        return std::any_of(all.begin(), all.end(), [&](const PortPtr& p) { return SamePath(p->devicePath, path); });
    });
    if (!added)
        return;
    if (g_callbacks.Arrival.v1(port.get(), g_callbacks.ArrivalContext, &port->hostHandle, pipes.kind) !=
        kZRPResultSuccess)
        ClosePortInternal(port.get());
}

void HandleRemoval(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> global(g_lock);
    const PortPtr port = FindPortByPath(path);
    if (port && g_initialised && g_callbacks.Removal)
        g_callbacks.Removal(port.get(), g_callbacks.RemovalContext, port->hostHandle);
}

void NotifyLoop()
{
    std::vector<ZPlatform::SUsbLinkChange> changes;
    while (g_watcher->Wait(changes, *g_notifyStop)) {
        for (const ZPlatform::SUsbLinkChange& change : changes) {
            if (change.arrival)
                HandleArrival(change.devicePath);
            else
                HandleRemoval(change.devicePath);
        }
        changes.clear();
    }
}

uint32_t Term()
{
    {
        std::lock_guard<std::recursive_mutex> global(g_lock);
        if (!g_initialised && !g_notifyStop)
            return kZRPResultSuccess;
        if (g_notifyStop)
            g_notifyStop->Set();
    }
    // Not under the global lock: the notification thread may be waiting for it.
    if (g_notifier.joinable())
        g_notifier.join();
    for (ZRP_PORT port : g_ports.Handles())
        ClosePortInternal(port);
    std::lock_guard<std::recursive_mutex> global(g_lock);
    g_watcher.reset();
    g_notifyStop.reset();
    g_initialised = false;
    g_callbacks = ZRP_CALLBACKS{};
    return kZRPResultSuccess;
}

uint32_t Init(const ZRP_CALLBACKS* callbacks)
{
    if (!callbacks || callbacks->Size != kZRPCallbacksSize)
        return kZRPResultBadArgument;
    std::lock_guard<std::recursive_mutex> global(g_lock);
    if (g_initialised || g_notifyStop)
        return kZRPResultAlreadyInitialised;
    g_callbacks = *callbacks;
    g_notifyStop = std::make_unique<CStopSignal>();
    // Watching starts before the scan, so that no device falls between the two; one seen by
    // both is known by its path the second time.
    g_watcher = g_notifyStop->IsValid() ? Driver().Watch(ZPlatform::kUsbLinkClassGuid) : nullptr;
    if (!g_watcher) {
        Term();
        return kZRPResultFailure;
    }
    g_initialised = true;
    for (const std::string& path : Driver().EnumerateDevices(ZPlatform::kUsbLinkClassGuid))
        HandleArrival(path);
    try {
        g_notifier = std::thread(NotifyLoop);
    } catch (const std::system_error&) {
        Term();
        return kZRPResultFailure;
    }
    return kZRPResultSuccess;
}

uint16_t GetMaxPacketSize(ZRP_PORT handle)
{
    const PortPtr port = g_ports.Find(handle);
    return port ? port->pipes.maxPacketSize : 0;
}

uint32_t StartReceive(ZRP_PORT handle, uint8_t*, uint32_t, ZRP_ReceiveCallback callback)
{
    return ZRPStartReceive(g_ports, handle, callback, ReaderLoop);
}

uint32_t ClosePort(ZRP_PORT port)
{
    return port && ClosePortInternal(port) ? kZRPResultSuccess : kZRPResultBadArgument;
}

// Writes in packets of the endpoints' size; the bytes written (0 when none could be).
int32_t Send(ZRP_PORT handle, const uint8_t* data, uint32_t length)
{
    if (!handle || (!data && length))
        return 0;
    const PortPtr port = g_ports.Find(handle);
    if (!port)
        return 0;
    {
        std::lock_guard<std::mutex> hold(port->lock);
        if (!port->receiving)
            return 0;
    }
    std::lock_guard<std::mutex> hold(port->pipeLock);
    if (!port->writePipe)
        return 0;
    const size_t packet = port->pipes.maxPacketSize;
    uint32_t written = 0;
    while (written < length) {
        const size_t n = std::min<size_t>(packet, length - written);
        const ssize_t w = port->writePipe->Write(data + written, n);
        if (w <= 0)
            break;
        written += uint32_t(w);
        if (size_t(w) < n)
            break;
    }
    return int32_t(std::min<uint32_t>(written, INT32_MAX));
}

// A host that unloads the plug-in without Term still leaves no thread of it running.
struct SUnloadGuard {
    ~SUnloadGuard() { Term(); }
} g_unloadGuard;

} // namespace
} // namespace ZRoUSB

extern "C" ZRP_EXPORT uint32_t ZRP_GetInterface(ZRP_INTERFACE* buffer, uint32_t* size)
{
    using namespace ZRoUSB;
    static const ZRP_INTERFACE record = ZRPMakeRecord({kVersion, kPortTypeId, kProperties, kFlags, kVendor, kDescription},
                                                      {Init, Term, GetMaxPacketSize, StartReceive, ClosePort, Send});
    return ZRPCopyInterface(record, buffer, size);
}
