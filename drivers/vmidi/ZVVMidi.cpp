#include "drivers/vmidi/ZVVMidi.h"

#include "platform/ThreadSupport.h"
#include "platform/UnixSocket.h"
#include "platform/VMidiControl.h"
#include "platform/VMidiDeviceLookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <optional>
#include <vector>

using namespace ZPlatform;

static_assert(sizeof(ZVVMIDI_PORT_RECORD) == kVMidiPortRecordSize, "port record layout");
static_assert(sizeof(ZVVMIDI_LINK_RECORD) == kVMidiLinkRecordSize, "link record layout");

namespace {

constexpr DWORD kCapsRecordBytes = 2 * kVMidiPortRecordSize; // 264 per virtual port
constexpr uint32_t kFailedWaitSleepMs = 10;
constexpr DWORD kLastReadIdentifier = 2 * kVMidiMaxPorts - 1; // 127
// A driver that takes longer than this over one control code is taken for broken.
constexpr int kControlTimeoutMs = 5000;
constexpr DWORD kMaxSendChunk = kVMidiMaxControlBytes - kVMidiSendHeaderSize - kVMidiSendSpareBytes;
constexpr char kPortReaderName[] = "ZVVMidi Ports";
constexpr char kLinkReaderName[] = "ZVVMidi Links";

// A manual-reset event: set by writing to an eventfd, cleared by draining it.
struct CEventFd {
    CUniqueFd fd;

    bool Create()
    {
        fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return fd.Valid();
    }
    void Set() const
    {
        const uint64_t one = 1;
        if (write(fd.Get(), &one, sizeof one) < 0) {
            // A full counter is set already.
        }
    }
    void Clear() const
    {
        uint64_t value;
        if (read(fd.Get(), &value, sizeof value) < 0) {
            // Not set: nothing to take.
        }
    }
};

void SetTimeout(int fd, int option, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One thread's request and reply buffers for control round trips; the flag (trivially destroyed,
// so still readable at exit) tells when they are gone.
thread_local bool tControlBuffersGone = false;

struct SControlBuffers {
    std::vector<BYTE> request;
    std::vector<BYTE> reply = std::vector<BYTE>(kVMidiMaxReplySize + 1); // one more shows a longer reply
    bool threadOwned = false;
    ~SControlBuffers()
    {
        if (threadOwned)
            tControlBuffersGone = true;
    }
};

SControlBuffers& ThreadControlBuffers()
{
    thread_local SControlBuffers buffers;
    buffers.threadOwned = true;
    return buffers;
}

} // namespace

struct ZVVMIDI_HANDLE_RECORD {
    std::mutex lock;   // the control codes that change reading, and the reader threads
    std::mutex ioLock; // one control code at a time on the device
    CUniqueFd device;
    std::string devicePath;
    std::atomic<bool> broken{false};
    std::atomic<DWORD> portCount{0};

    // Event 0 stops the readers; event n + 1 is the read event of virtual port n.
    std::array<CEventFd, 1 + kVMidiMaxVirtualPorts> events;
    CUniqueFd stopDuplicate;
    std::array<CEventFd, kVMidiMaxLinkPorts> linkEvents;
    std::thread portReader;
    std::thread linkReader;

    ZVVMIDI_RECEIVE_CALLBACK callback = nullptr;
    void* context = nullptr;

    // Each reader notes itself here while it runs, so a call can tell whether it comes from a
    // callback without touching the thread objects another caller may be replacing.
    std::atomic<std::thread::id> portReaderId{};
    std::atomic<std::thread::id> linkReaderId{};

    bool OnReaderThread() const
    {
        const std::thread::id self = std::this_thread::get_id();
        return portReaderId.load() == self || linkReaderId.load() == self;
    }

    // Set while the readers are being stopped.
    std::atomic<bool> stopping{false};

    // Takes the lock. A receive callback (on a reader thread) gives up instead once the readers are
    // being stopped: whoever stops them holds the lock and is waiting for this very thread.
    bool Lock(std::unique_lock<std::mutex>& held)
    {
        held = std::unique_lock<std::mutex>(lock, std::defer_lock);
        if (!OnReaderThread()) {
            held.lock();
            return true;
        }
        while (!held.try_lock()) {
            if (stopping)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    const CEventFd* ReadEvent(DWORD port) const
    {
        if (port < kVMidiMaxVirtualPorts)
            return &events[port + 1];
        if (port < kVMidiMaxPorts)
            return &linkEvents[port - kVMidiFirstLinkPort];
        return nullptr;
    }

    // One control code: in bytes in, at most outCapacity bytes back into out. event rides with the
    // request when >= 0. Answers whether the driver reported success; a device that fails to carry
    // a request or answers out of shape is broken from then on, and every later code fails at once.
    bool Control(DWORD code, const void* in, DWORD inLength, void* out, DWORD outCapacity, DWORD* returned,
                 int event = -1)
    {
        if (returned)
            *returned = 0;
        if (broken)
            return false;
        // Per-thread buffers: the readers make one round trip per chunk and allocate nothing. A call
        // made after this thread's buffers are gone (a handle closed by a static destructor at
        // exit) uses buffers of its own.
        std::optional<SControlBuffers> own;
        SControlBuffers& buffers = tControlBuffersGone ? own.emplace() : ThreadControlBuffers();
        std::vector<BYTE>& request = buffers.request;
        std::vector<BYTE>& reply = buffers.reply;
        EncodeVMidiRequest(code, in, inLength, outCapacity, &request);
        std::lock_guard<std::mutex> io(ioLock);
        if (UnixSendWithFd(device.Get(), request.data(), request.size(), event, 0) != ssize_t(request.size())) {
            broken = true;
            return false;
        }
        bool truncated = false;
        const ssize_t received = UnixReceiveWithFd(device.Get(), reply.data(), reply.size(), nullptr, &truncated, 0);
        CVMidiReply parsed;
        if (received <= 0 || truncated || !ParseVMidiReply(reply.data(), size_t(received), &parsed) ||
            parsed.outputLength > outCapacity) {
            broken = true;
            return false;
        }
        if (!parsed.ok)
            return false;
        if (parsed.outputLength)
            std::memcpy(out, parsed.output, parsed.outputLength);
        if (returned)
            *returned = parsed.outputLength;
        return true;
    }

    bool ReadPortCount(DWORD* count)
    {
        BYTE out[4];
        DWORD returned = 0;
        if (!Control(VMidiIoctl::GetPortCount, nullptr, 0, out, sizeof out, &returned) || returned < 4)
            return false;
        const DWORD value = VMidiGet32(out);
        if (value > kVMidiMaxVirtualPorts)
            return false;
        *count = value;
        return true;
    }

    // Reads the port until it has nothing more: a full 1024-byte chunk means more may wait.
    void DrainPort(DWORD port)
    {
        const DWORD identifier = 2 * port + 1;
        BYTE buffer[kVMidiReadBufferSize];
        for (;;) {
            VMidiPut32(buffer, identifier);
            VMidiPut32(buffer + 4, kVMidiReadBufferSize);
            DWORD returned = 0;
            if (!Control(VMidiIoctl::ReadData, buffer, 8, buffer, sizeof buffer, &returned) ||
                returned < kVMidiReadHeaderSize)
                return;
            const DWORD count = VMidiGet32(buffer + 8);
            if (count > kVMidiMaxReadChunk || returned - kVMidiReadHeaderSize < count)
                return;
            if (count) {
                // The callback gets {identifier; count; bytes}: the size field before the count
                // is overwritten so no copy is needed.
                VMidiPut32(buffer + 4, identifier);
                callback(0, context, buffer + 4, 0);
            }
            if (count != kVMidiMaxReadChunk)
                return;
        }
    }

    // Waits on the stop descriptor and the ports' read events; port of index i is firstPort + i - 1.
    void Reader(std::atomic<std::thread::id>& id, int stopFd, const CEventFd* portEvents, DWORD ports,
                DWORD firstPort, const char* name)
    {
        id = std::this_thread::get_id();
        ReadUntilStopped(stopFd, portEvents, ports, firstPort, name);
        id = std::thread::id();
    }

    void ReadUntilStopped(int stopFd, const CEventFd* portEvents, DWORD ports, DWORD firstPort, const char* name)
    {
        SetCurrentThreadName(name);
        std::vector<pollfd> fds(1 + ports);
        fds[0] = {stopFd, POLLIN, 0};
        for (DWORD i = 0; i < ports; ++i)
            fds[i + 1] = {portEvents[i].fd.Get(), POLLIN, 0};
        for (;;) {
            const int ready = poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitSleepMs));
                continue;
            }
            if (fds[0].revents)
                return;
            for (DWORD i = 0; i < ports; ++i) {
                if (!fds[i + 1].revents)
                    continue;
                portEvents[i].Clear();
                DrainPort(firstPort + i);
            }
        }
    }

    bool StartReaders()
    {
        stopping = false;
        events[0].Clear();
        const DWORD ports = portCount;
        try {
            portReader = std::thread([this, ports] {
                Reader(portReaderId, events[0].fd.Get(), &events[1], ports, 0, kPortReaderName);
            });
            linkReader = std::thread([this] {
                Reader(linkReaderId, stopDuplicate.Get(), linkEvents.data(), kVMidiMaxLinkPorts,
                       kVMidiFirstLinkPort, kLinkReaderName);
            });
        } catch (const std::system_error&) {
            StopReaders();
            return false;
        }
        return true;
    }

    // Returns only when both readers have ended: a reader left running would read alongside its
    // successor (splitting and reordering the data) and outlive the handle.
    void StopReaders()
    {
        stopping = true;
        events[0].Set();
        if (portReader.joinable())
            portReader.join();
        if (linkReader.joinable())
            linkReader.join();
    }
};

namespace {

int StopReadLocked(ZVVMIDI_HANDLE h, uint32_t identifier)
{
    if (identifier > kLastReadIdentifier)
        return 0;
    BYTE in[4];
    VMidiPut32(in, identifier);
    const bool ok = h->Control(VMidiIoctl::StopRead, in, sizeof in, nullptr, 0, nullptr);
    if (identifier & 1)
        h->ReadEvent(identifier / 2)->Clear();
    return ok ? 1 : 0;
}

} // namespace

extern "C" {

ZVVMIDI_HANDLE ZVVMidi_Open(ZVVMIDI_RECEIVE_CALLBACK callback, void* context)
{
    if (!callback)
        return nullptr;
    std::unique_ptr<ZVVMIDI_HANDLE_RECORD> h(new (std::nothrow) ZVVMIDI_HANDLE_RECORD);
    if (!h)
        return nullptr;
    for (CEventFd& event : h->events)
        if (!event.Create())
            return nullptr;
    h->stopDuplicate.Reset(fcntl(h->events[0].fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!h->stopDuplicate.Valid())
        return nullptr;
    for (CEventFd& event : h->linkEvents)
        if (!event.Create())
            return nullptr;
    h->callback = callback;
    h->context = context;

    const DWORD needed = GetVMidiDevicePath(nullptr, 0);
    if (!needed)
        return nullptr;
    std::vector<char> path(needed);
    if (GetVMidiDevicePath(path.data(), needed) != needed)
        return nullptr;
    h->devicePath = path.data();
    h->device = UnixConnect(h->devicePath, SOCK_SEQPACKET);
    if (!h->device.Valid())
        return nullptr;
    SetTimeout(h->device.Get(), SO_RCVTIMEO, kControlTimeoutMs);
    SetTimeout(h->device.Get(), SO_SNDTIMEO, kControlTimeoutMs);

    DWORD count = 0;
    if (!h->ReadPortCount(&count))
        return nullptr;
    h->portCount = count;
    if (!h->StartReaders())
        return nullptr;
    return h.release();
}

void ZVVMidi_Close(ZVVMIDI_HANDLE h)
{
    if (!h)
        return;
    if (h->OnReaderThread()) {
        std::fprintf(stderr, "ZVVMidi: ZVVMidi_Close called from the receive callback; the handle stays open\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(h->lock);
        for (uint32_t identifier = 1; identifier <= kLastReadIdentifier; identifier += 2)
            StopReadLocked(h, identifier);
        h->StopReaders();
    }
    delete h;
}

int ZVVMidi_GetCaps(ZVVMIDI_HANDLE h, void* buffer, uint32_t* size)
{
    if (!h || !size)
        return 0;
    DWORD count = 0;
    if (!h->ReadPortCount(&count)) {
        *size = 0;
        return 0;
    }
    const DWORD needed = 4 + kCapsRecordBytes * count;
    if (!buffer || *size < needed) {
        *size = needed;
        return 0;
    }
    BYTE* out = static_cast<BYTE*>(buffer);
    for (DWORD index = 0; index < 2 * count; ++index) {
        BYTE query[kVMidiPortQuerySize] = {};
        VMidiPut32(query, index);
        DWORD returned = 0;
        if (!h->Control(VMidiIoctl::GetPortRecord, query, sizeof query, query, sizeof query, &returned) ||
            returned < kVMidiPortQuerySize) {
            *size = 0;
            return 0;
        }
        std::memcpy(out + 4 + index * kVMidiPortRecordSize, query + 4, kVMidiPortRecordSize);
    }
    VMidiPut32(out, count);
    *size = needed;
    return 1;
}

int ZVVMidi_SendData(ZVVMIDI_HANDLE h, uint32_t identifier, const void* data, uint32_t length)
{
    if (!h || !data || !length)
        return 0;
    // Longer messages (long system-exclusive dumps) go in consecutive pieces, in order.
    const BYTE* bytes = static_cast<const BYTE*>(data);
    std::vector<BYTE> buffer;
    while (length) {
        const DWORD chunk = std::min(length, kMaxSendChunk);
        buffer.assign(chunk + kVMidiSendHeaderSize + kVMidiSendSpareBytes, 0);
        VMidiPut32(buffer.data(), identifier);
        VMidiPut32(buffer.data() + 4, chunk);
        std::memcpy(buffer.data() + kVMidiSendHeaderSize, bytes, chunk);
        if (!h->Control(VMidiIoctl::SendData, buffer.data(), DWORD(buffer.size()), nullptr, 0, nullptr))
            return 0;
        bytes += chunk;
        length -= chunk;
    }
    return 1;
}

int ZVVMidi_StartRead(ZVVMIDI_HANDLE h, uint32_t identifier)
{
    if (!h || !(identifier & 1) || identifier > kLastReadIdentifier)
        return 0;
    const CEventFd* event = h->ReadEvent(identifier / 2);
    // The handle field is the event's handle in this process; the event itself travels with the
    // request. Its width follows the pointer width.
    BYTE in[kVMidiStartReadSize64] = {};
    VMidiPut32(in, identifier);
    DWORD inLength = kVMidiStartReadSize32;
    if (sizeof(void*) == 8) {
        VMidiPut32(in + 8, DWORD(event->fd.Get()));
        inLength = kVMidiStartReadSize64;
    } else {
        VMidiPut32(in + 4, DWORD(event->fd.Get()));
    }
    BYTE out[kVMidiStartReadOutputSize];
    std::unique_lock<std::mutex> held;
    if (!h->Lock(held))
        return 0;
    return h->Control(VMidiIoctl::StartRead, in, inLength, out, sizeof out, nullptr, event->fd.Get()) ? 1 : 0;
}

int ZVVMidi_StopRead(ZVVMIDI_HANDLE h, uint32_t identifier)
{
    if (!h)
        return 0;
    std::unique_lock<std::mutex> held;
    if (!h->Lock(held))
        return 0;
    return StopReadLocked(h, identifier);
}

int ZVVMidi_SetPortCount(ZVVMIDI_HANDLE h, uint32_t count)
{
    if (!h || count < 1 || count > kVMidiMaxVirtualPorts)
        return 0;
    if (count == h->portCount)
        return 1;
    if (h->OnReaderThread())
        return 0;
    std::lock_guard<std::mutex> lock(h->lock);
    h->StopReaders();
    BYTE in[4];
    VMidiPut32(in, count);
    bool ok = h->Control(VMidiIoctl::SetPortCount, in, sizeof in, nullptr, 0, nullptr);
    DWORD current = 0;
    if (h->ReadPortCount(&current))
        h->portCount = current;
    else
        ok = false;
    // The readers run again whatever the driver said, over the count it reports.
    return h->StartReaders() && ok ? 1 : 0;
}

int ZVVMidi_SetPortName(ZVVMIDI_HANDLE h, uint32_t port, const char16_t* name)
{
    if (!h || !name || port >= kVMidiMaxPorts)
        return 0;
    BYTE in[kVMidiPortNameSize] = {};
    VMidiPut32(in, port);
    std::u16string text;
    for (size_t i = 0; i < kVMidiMaxNameChars && name[i]; ++i)
        text += name[i];
    VMidiPutName(in + 4, (kVMidiPortNameSize - 4) / 2, text);
    return h->Control(VMidiIoctl::SetPortName, in, sizeof in, nullptr, 0, nullptr) ? 1 : 0;
}

int ZVVMidi_GetMIDILinkCaps(ZVVMIDI_HANDLE h, void* buffer, uint32_t* size)
{
    if (!h || !size)
        return 0;
    std::vector<BYTE> list(kVMidiLinkListSize);
    DWORD returned = 0;
    if (!h->Control(VMidiIoctl::ListLinkPorts, nullptr, 0, list.data(), DWORD(list.size()), &returned) ||
        returned < 4) {
        *size = 0;
        return 0;
    }
    const DWORD count = VMidiGet32(list.data());
    const DWORD needed = 4 + count * kVMidiLinkRecordSize;
    if (count > kVMidiMaxLinkPorts || returned < needed) {
        *size = 0;
        return 0;
    }
    const bool fits = buffer && *size >= needed;
    if (fits)
        std::memcpy(buffer, list.data(), needed);
    *size = needed;
    return fits ? 1 : 0;
}

int ZVVMidi_AddMIDILinkPort(ZVVMIDI_HANDLE h, uint32_t directions, uint16_t deviceMajor, uint16_t deviceMinor,
                            uint32_t deviceSerial, uint16_t deviceSubIndex, const char16_t* name, int* port)
{
    if (port)
        *port = -1;
    if (!h || !port || !(directions & kVMidiLinkDirections))
        return 0;
    BYTE record[kVMidiLinkRecordSize] = {};
    VMidiPut32(record + 4, directions & kVMidiLinkDirections);
    BYTE* id = record + kVMidiLinkDeviceIdOffset;
    VMidiPut16(id, deviceMajor);
    VMidiPut16(id + 2, deviceMinor);
    VMidiPut32(id + 4, deviceSerial);
    VMidiPut16(id + 8, deviceSubIndex);
    std::u16string text;
    for (size_t i = 0; name && i < kVMidiMaxNameChars && name[i]; ++i)
        text += name[i];
    VMidiPutName(record + kVMidiLinkNameOffset, kVMidiLinkNameChars, text);
    DWORD returned = 0;
    if (!h->Control(VMidiIoctl::AddLinkPort, record, sizeof record, record, sizeof record, &returned) ||
        returned < 4)
        return 0;
    const DWORD number = VMidiGet32(record);
    if (number < kVMidiFirstLinkPort || number >= kVMidiMaxPorts)
        return 0;
    *port = int(number);
    return 1;
}

int ZVVMidi_RemoveMIDILinkPort(ZVVMIDI_HANDLE h, uint32_t port)
{
    if (!h || port < kVMidiFirstLinkPort || port >= kVMidiMaxPorts)
        return 0;
    std::unique_lock<std::mutex> held;
    if (!h->Lock(held))
        return 0;
    if (!StopReadLocked(h, 2 * port + 1))
        return 0;
    BYTE in[4];
    VMidiPut32(in, port);
    return h->Control(VMidiIoctl::RemoveLinkPort, in, sizeof in, nullptr, 0, nullptr) ? 1 : 0;
}

} // extern "C"
