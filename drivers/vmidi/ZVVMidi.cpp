#include "drivers/vmidi/ZVVMidi.h"

#include "platform/base/ThreadSupport.h"
#include "platform/sockets/UnixSocket.h"
#include "platform/vmidi/VMidiControl.h"
#include "platform/vmidi/VMidiDeviceLookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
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
// A device that broke is opened again after this wait, and again after each failed attempt.
constexpr int kReopenWaitMs = 500;
// Read records taken from one channel per wake, so that one busy port does not starve the rest.
constexpr int kRecordsPerWake = 64;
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
    std::mutex lock;   // the control codes that change reading, the reader threads, reopening
    std::mutex ioLock; // one round trip at a time on the device
    // The device socket: held shared while used, exclusively while a reopen replaces it.
    std::shared_mutex deviceLock;
    CUniqueFd device;
    std::atomic<bool> broken{false};
    std::atomic<DWORD> portCount{0};

    // Event 0 stops the readers; its duplicate stops the link reader. The broken event asks the
    // port reader to reopen the device.
    std::array<CEventFd, 1> events;
    CUniqueFd stopDuplicate;
    CEventFd brokenEvent;
    // Port n's read channel: the driver writes what programs write to the port into driverEnd (a
    // copy goes with every start-read), the readers take it from readerEnd.
    struct SChannel {
        CUniqueFd readerEnd;
        CUniqueFd driverEnd;
    };
    std::array<SChannel, kVMidiMaxPorts> channels;

    // Program connections the driver handed over (guarded by handedLock): the port's reader reads
    // them, and once the driver has said so, sends go into them straight.
    struct SConnection {
        CUniqueFd fd;
        std::string pending; // for the program, not yet taken by its socket
        uint64_t serial = 0; // tells a new connection from a closed one that had the same number
    };
    struct SHanded {
        std::vector<SConnection> connections;
        bool active = false; // reading: hand-overs are taken
        bool direct = false;
    };
    std::mutex handedLock;
    std::array<SHanded, kVMidiMaxPorts> handed;
    uint64_t connectionSerial = 0; // the last connection's serial (guarded by handedLock)
    // Counts the changes of what the readers watch (guarded by handedLock): a connection taken or
    // closed, bytes starting or ending to wait for one. A reader rebuilds its watch list only then.
    uint64_t handedChanges = 0;
    // Wakes the port reader (0) or the link reader (1) when a connection has bytes waiting to go.
    std::array<CEventFd, 2> readerWakes;
    std::atomic<uint64_t> droppedToPrograms{0};

    std::thread portReader;
    std::thread linkReader;

    ZVVMIDI_RECEIVE_CALLBACK callback = nullptr;
    void* context = nullptr;

    // What this handle told the driver, told again to a reopened device (guarded by stateLock).
    std::mutex stateLock;
    std::optional<DWORD> requestedCount;
    std::array<std::optional<std::u16string>, kVMidiMaxPorts> names;
    std::array<std::optional<std::array<BYTE, kVMidiLinkRecordSize>>, kVMidiMaxLinkPorts> links;
    std::array<bool, kVMidiMaxPorts> reading{};

    // Raised (release) by every start-read and taken (acquire) by a reader before it calls back:
    // what the caller did before it started the read is visible to the callback, as it was when
    // the reader fetched the bytes with a round trip of its own.
    std::atomic<uint64_t> readsStarted{0};

    // Set while the port reader gives a reopened device its state: its own calls go through.
    std::atomic<std::thread::id> restoringThread{};
    std::atomic<bool> restoreFailed{false};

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

    bool Usable() const { return !broken || restoringThread.load() == std::this_thread::get_id(); }

    // The device failed to carry a request: every call fails at once until the port reader has
    // opened it again.
    void MarkBroken()
    {
        if (restoringThread.load() == std::this_thread::get_id())
            restoreFailed = true;
        // The connections go at once: a program must see its driver leave, as it would if the
        // driver had never handed it over.
        DropConnections(0, kVMidiMaxPorts, false);
        if (!broken.exchange(true))
            brokenEvent.Set();
    }

    // Closes the connections of the ports handed over; inactive also ends taking hand-overs.
    void DropConnections(DWORD firstPort, DWORD endPort, bool inactive)
    {
        std::array<bool, 2> wake{};
        {
            std::lock_guard<std::mutex> held(handedLock);
            for (DWORD port = firstPort; port < endPort; ++port) {
                wake[ReaderOf(port)] = wake[ReaderOf(port)] || !handed[port].connections.empty();
                handed[port].connections.clear();
                handed[port].direct = false;
                if (inactive)
                    handed[port].active = false;
            }
            ++handedChanges;
        }
        // A reader waiting on a closed connection holds it open until it wakes.
        for (size_t reader = 0; reader < wake.size(); ++reader)
            if (wake[reader])
                readerWakes[reader].Set();
    }

    // Hand-overs are taken from a driver that is reachable, or that is being given the state.
    bool TakesHandOvers(DWORD port) const
    {
        return handed[port].active && (!broken || restoringThread.load() != std::thread::id());
    }

    static DWORD ReaderOf(DWORD port) { return port < kVMidiFirstLinkPort ? 0 : 1; }

    // Sends what waits for one connection; false when it is to be closed.
    static bool FlushConnection(SConnection& connection)
    {
        while (!connection.pending.empty()) {
            const ssize_t sent = send(connection.fd.Get(), connection.pending.data(), connection.pending.size(),
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            connection.pending.erase(0, size_t(sent));
        }
        return true;
    }

    // Whether the driver's end of the device is still open: a send to a driver that is gone fails
    // as it would through the driver.
    bool DriverStillThere()
    {
        std::shared_lock<std::shared_mutex> dev(deviceLock);
        pollfd p{device.Get(), 0, 0};
        if (poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return true;
        dev.unlock();
        MarkBroken();
        return false;
    }

    // Sends straight to the port's programs when the driver has said so: 1 done, 0 failed (the
    // driver is gone), -1 when the send is the driver's to make.
    int SendDirect(DWORD port, const BYTE* bytes, DWORD length)
    {
        // A driver that is gone is seen by the port reader, which watches the device for its
        // hang-up, closes the connections (so the programs see their driver leave) and marks the
        // handle broken. Until then the programs are still connected and the bytes reach them.
        if (!Usable())
            return 0;
        bool wake = false;
        {
            std::unique_lock<std::mutex> held(handedLock);
            SHanded& state = handed[port];
            if (!state.direct)
                return -1;
            if (state.connections.empty()) {
                held.unlock();
                return DriverStillThere() ? 1 : 0; // no program: nothing to send
            }
            for (auto it = state.connections.begin(); it != state.connections.end();) {
                // Behind what already waits, in order; beyond the room, dropped and counted.
                size_t done = 0;
                bool keep = true;
                if (it->pending.empty()) {
                    const ssize_t sent = send(it->fd.Get(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent >= 0)
                        done = size_t(sent);
                    else
                        keep = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
                }
                if (!keep) {
                    it = state.connections.erase(it); // the program left; the driver sees it too
                    ++handedChanges;
                    wake = true;
                    continue;
                }
                const size_t rest = length - done;
                const size_t room =
                    kVMidiMaxClientPendingBytes - std::min(it->pending.size(), kVMidiMaxClientPendingBytes);
                const size_t kept = std::min(rest, room);
                if (kept && it->pending.empty()) {
                    ++handedChanges; // its reader now waits for room as well
                    wake = true;
                }
                it->pending.append(reinterpret_cast<const char*>(bytes) + done, kept);
                droppedToPrograms += rest - kept;
                ++it;
            }
        }
        if (wake)
            readerWakes[ReaderOf(port)].Set();
        return 1;
    }

    // One control code: in bytes in, at most outCapacity bytes back into out. channel rides with
    // the request when >= 0. Answers whether the driver reported success; a device that fails to
    // carry a request or answers out of shape is broken until it is reopened.
    bool Control(DWORD code, const void* in, DWORD inLength, void* out, DWORD outCapacity, DWORD* returned,
                 int channel = -1)
    {
        if (returned)
            *returned = 0;
        if (!Usable())
            return false;
        // Per-thread buffers: the data path allocates nothing. A call made after this thread's
        // buffers are gone (a handle closed by a static destructor at exit) uses buffers of its own.
        std::optional<SControlBuffers> own;
        SControlBuffers& buffers = tControlBuffersGone ? own.emplace() : ThreadControlBuffers();
        std::vector<BYTE>& request = buffers.request;
        std::vector<BYTE>& reply = buffers.reply;
        EncodeVMidiRequest(code, in, inLength, outCapacity, &request);
        std::shared_lock<std::shared_mutex> dev(deviceLock);
        std::lock_guard<std::mutex> io(ioLock);
        if (UnixSendWithFd(device.Get(), request.data(), request.size(), channel, 0) != ssize_t(request.size())) {
            MarkBroken();
            return false;
        }
        bool truncated = false;
        const ssize_t received = UnixReceiveWithFd(device.Get(), reply.data(), reply.size(), nullptr, &truncated, 0);
        CVMidiReply parsed;
        if (received <= 0 || truncated || !ParseVMidiReply(reply.data(), size_t(received), &parsed) ||
            parsed.outputLength > outCapacity) {
            MarkBroken();
            return false;
        }
        if (!parsed.ok)
            return false;
        if (parsed.outputLength && out)
            std::memcpy(out, parsed.output, parsed.outputLength);
        if (returned)
            *returned = parsed.outputLength;
        return true;
    }

    // A send without a reply: done once the driver's socket has taken it. Not serialised with the
    // round trips (each request is one message), so the data path never waits for another call.
    bool SendNoReply(const BYTE* input, DWORD inputLength)
    {
        if (!Usable())
            return false;
        std::optional<SControlBuffers> own;
        SControlBuffers& buffers = tControlBuffersGone ? own.emplace() : ThreadControlBuffers();
        std::vector<BYTE>& request = buffers.request;
        EncodeVMidiRequest(VMidiIoctl::SendData | kVMidiRequestNoReply, input, inputLength, 0, &request);
        std::shared_lock<std::shared_mutex> dev(deviceLock);
        if (UnixSendWithFd(device.Get(), request.data(), request.size(), -1, 0) != ssize_t(request.size())) {
            MarkBroken();
            return false;
        }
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

    bool StartReadControl(DWORD identifier)
    {
        // The handle field is the channel's descriptor in this process; the channel itself travels
        // with the request. Its width follows the pointer width.
        const int fd = channels[identifier / 2].driverEnd.Get();
        BYTE in[kVMidiStartReadSize64] = {};
        VMidiPut32(in, identifier);
        DWORD inLength = kVMidiStartReadSize32;
        if (sizeof(void*) == 8) {
            VMidiPut32(in + 8, DWORD(fd));
            inLength = kVMidiStartReadSize64;
        } else {
            VMidiPut32(in + 4, DWORD(fd));
        }
        BYTE out[kVMidiStartReadOutputSize];
        {
            std::lock_guard<std::mutex> held(handedLock);
            handed[identifier / 2].active = true;
        }
        readsStarted.fetch_add(1, std::memory_order_release);
        return Control(VMidiIoctl::StartRead, in, inLength, out, sizeof out, nullptr, fd);
    }

    // Takes the records waiting on a port's channel to the callback. stopAfter bounds the records
    // per call; discard drops them instead (what a stopped read left behind).
    void TakeRecords(DWORD port, int stopAfter, bool discard)
    {
        const DWORD identifier = 2 * port + 1;
        // One byte more than a record, so that a longer message shows as malformed.
        BYTE buffer[kVMidiMaxReadRecordSize + 1];
        for (int n = 0; n < stopAfter; ++n) {
            CUniqueFd fd;
            bool truncated = false;
            const ssize_t received = UnixReceiveWithFd(channels[port].readerEnd.Get(), buffer, sizeof buffer, &fd,
                                                       &truncated, MSG_DONTWAIT);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0)
                return;
            DWORD kind = 0;
            if (!truncated && ParseVMidiChannelRecord(buffer, size_t(received), identifier, &kind)) {
                TakeChannelRecord(port, kind, std::move(fd), discard);
                continue;
            }
            DWORD count = 0;
            // A record that is not exactly one chunk of this port's identifier is dropped.
            if (discard || truncated || !ParseVMidiReadRecord(buffer, size_t(received), identifier, &count))
                continue;
            (void)readsStarted.load(std::memory_order_acquire);
            callback(0, context, buffer, 0);
        }
    }

    void TakeChannelRecord(DWORD port, DWORD kind, CUniqueFd fd, bool discard)
    {
        std::unique_lock<std::mutex> held(handedLock);
        SHanded& state = handed[port];
        switch (kind) {
        case VMidiChannelRecord::HandOver:
            if (fd.Valid() && !discard && TakesHandOvers(port))
            {
                state.connections.push_back({std::move(fd), {}, ++connectionSerial});
                ++handedChanges;
            }
            break;
        case VMidiChannelRecord::Direct:
            if (!discard && TakesHandOvers(port))
                state.direct = true;
            break;
        case VMidiChannelRecord::GiveBack: {
            state.connections.clear();
            ++handedChanges;
            state.direct = false;
            held.unlock();
            // A stopped read is not answered: the driver waits for nothing there.
            if (discard)
                break;
            BYTE answer[kVMidiChannelRecordSize];
            EncodeVMidiChannelRecord(2 * port + 1, VMidiChannelRecord::Returned, answer);
            UnixSendWithFd(channels[port].readerEnd.Get(), answer, sizeof answer, -1, MSG_DONTWAIT);
            break;
        }
        default:
            break;
        }
    }

    // Reads what a program wrote on a connection handed over, in records of the usual layout, to
    // the callback; and sends what waits for it.
    void ServeConnection(DWORD port, int fd, short revents)
    {
        const DWORD identifier = 2 * port + 1;
        BYTE buffer[kVMidiMaxReadRecordSize];
        VMidiPut32(buffer, identifier);
        if (revents & POLLOUT) {
            std::lock_guard<std::mutex> held(handedLock);
            auto& connections = handed[port].connections;
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->fd.Get() != fd)
                    continue;
                if (!FlushConnection(*it))
                    connections.erase(it);
                ++handedChanges;
                break;
            }
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        for (int n = 0; n < kRecordsPerWake; ++n) {
            ssize_t received = -1;
            {
                // Read under the lock: a stop on another thread closes the descriptor.
                std::lock_guard<std::mutex> held(handedLock);
                auto& connections = handed[port].connections;
                auto it = std::find_if(connections.begin(), connections.end(),
                                       [fd](const SConnection& c) { return c.fd.Get() == fd; });
                if (it == connections.end())
                    return;
                do {
                    received = recv(fd, buffer + kVMidiReadRecordHeaderSize, kVMidiMaxReadChunk, MSG_DONTWAIT);
                } while (received < 0 && errno == EINTR);
                if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    connections.erase(it); // the program left
                    ++handedChanges;
                }
            }
            if (received <= 0)
                return;
            VMidiPut32(buffer + 4, DWORD(received));
            (void)readsStarted.load(std::memory_order_acquire);
            callback(0, context, buffer, 0);
            // A stream read short of the room took all there was: what comes later wakes the
            // wait again, so the read that would only find the socket empty is left out.
            if (size_t(received) < kVMidiMaxReadChunk)
                return;
        }
    }

    // Waits on the stop descriptor and the ports' channels; the channel of index i is that of port
    // firstPort + i. The port reader also watches the device and opens it again when it broke.
    void Reader(std::atomic<std::thread::id>& id, int stopFd, DWORD firstPort, DWORD ports, bool watchDevice,
                const char* name)
    {
        id = std::this_thread::get_id();
        ReadUntilStopped(stopFd, firstPort, ports, watchDevice, name);
        id = std::thread::id();
    }

    // What one pass of a reader waits on, in the order of its poll list: a connection by its
    // serial as well as its number, so a new connection that got a closed one's number is seen.
    struct SWatch {
        int fd = -1;
        short events = 0;
        uint64_t serial = 0;
        bool operator==(const SWatch&) const = default;
    };

    // Adds or changes the watch of fd in set epfd, for poll's events, as entry index of the poll list.
    static bool WatchInSet(int epfd, int op, int fd, short events, size_t index)
    {
        epoll_event e{};
        e.events = uint32_t(uint16_t(events));
        e.data.u32 = uint32_t(index);
        return epoll_ctl(epfd, op, fd, &e) == 0;
    }

    // Makes waitSet watch fds as watched records it; entries that differ in their events only are
    // changed in place, any other change makes a new set. False when the set cannot be made (the
    // caller then waits with poll).
    static bool UpdateWaitSet(CUniqueFd& waitSet, std::vector<SWatch>& watched, const std::vector<SWatch>& wanted,
                              const std::vector<pollfd>& fds)
    {
        bool eventsOnly = waitSet.Valid() && watched.size() == wanted.size();
        for (size_t i = 0; eventsOnly && i < wanted.size(); ++i)
            eventsOnly = watched[i].fd == wanted[i].fd && watched[i].serial == wanted[i].serial;
        if (eventsOnly) {
            for (size_t i = 0; i < wanted.size(); ++i) {
                if (watched[i].events == wanted[i].events || wanted[i].fd < 0)
                    continue;
                if (!WatchInSet(waitSet.Get(), EPOLL_CTL_MOD, wanted[i].fd, wanted[i].events, i))
                    return false;
            }
            watched = wanted;
            return true;
        }
        CUniqueFd fresh(epoll_create1(EPOLL_CLOEXEC));
        if (!fresh.Valid())
            return false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0)
                continue;
            if (!WatchInSet(fresh.Get(), EPOLL_CTL_ADD, fds[i].fd, fds[i].events, i))
                return false;
        }
        waitSet = std::move(fresh);
        watched = wanted;
        return true;
    }

    // Waits on the stop descriptor and the ports' channels; the channel of index i is that of port
    // firstPort + i. The port reader also watches the device and opens it again when it broke.
    // The wait is an epoll set kept from pass to pass: a wake costs the descriptor that is ready,
    // where a poll looks at every channel and connection again and links the thread to each.
    void ReadUntilStopped(int stopFd, DWORD firstPort, DWORD ports, bool watchDevice, const char* name)
    {
        using Clock = std::chrono::steady_clock;
        SetCurrentThreadName(name);
        constexpr size_t kFixed = 4; // stop, broken event, device, wake
        const CEventFd& wake = readerWakes[ReaderOf(firstPort)];
        std::vector<pollfd> fds(kFixed + ports);
        fds[0] = {stopFd, POLLIN, 0};
        fds[1] = {watchDevice ? brokenEvent.fd.Get() : -1, POLLIN, 0};
        fds[3] = {wake.fd.Get(), POLLIN, 0};
        for (DWORD i = 0; i < ports; ++i)
            fds[kFixed + i] = {channels[firstPort + i].readerEnd.Get(), POLLIN, 0};
        // The connections handed over follow the channels: their port, in the same order.
        std::vector<DWORD> connectionPorts;
        const size_t room = kFixed + ports + kVMidiMaxPorts * 8;
        fds.reserve(room);
        std::vector<SWatch> watched, wanted;
        watched.reserve(room);
        wanted.reserve(room);
        std::vector<epoll_event> events(room);
        CUniqueFd waitSet(epoll_create1(EPOLL_CLOEXEC));
        bool useWaitSet = waitSet.Valid();
        std::optional<Clock::time_point> reopenAt;
        if (watchDevice && broken)
            reopenAt = Clock::now() + std::chrono::milliseconds(kReopenWaitMs);
        // The watch list is built again only when what it holds has changed: a note's wake costs
        // the lock and a look at the count of changes, not a walk over every channel.
        bool built = false;
        uint64_t builtChanges = 0;
        for (;;) {
            // Only hang-ups are asked of the device: its replies belong to the calls that wait
            // for them. A broken device is left out until it is replaced.
            const int deviceFd = watchDevice && !broken ? device.Get() : -1;
            {
                std::lock_guard<std::mutex> held(handedLock);
                if (!built || builtChanges != handedChanges || fds[2].fd != deviceFd) {
                    fds.resize(kFixed + ports);
                    connectionPorts.clear();
                    wanted.clear();
                    fds[2] = {deviceFd, 0, 0};
                    for (const pollfd& p : fds)
                        wanted.push_back({p.fd, p.events, 0});
                    for (DWORD i = 0; i < ports; ++i) {
                        for (const SConnection& connection : handed[firstPort + i].connections) {
                            fds.push_back({connection.fd.Get(),
                                           short(POLLIN | (connection.pending.empty() ? 0 : POLLOUT)), 0});
                            wanted.push_back({connection.fd.Get(), fds.back().events, connection.serial});
                            connectionPorts.push_back(firstPort + i);
                        }
                    }
                    built = true;
                    builtChanges = handedChanges;
                    // Under the lock: a connection is closed only under it, so every number added
                    // to the set is the connection's.
                    if (useWaitSet && (wanted != watched || !waitSet.Valid()))
                        useWaitSet = UpdateWaitSet(waitSet, watched, wanted, fds);
                }
            }
            int timeout = -1;
            if (reopenAt)
                timeout = int(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(*reopenAt - Clock::now()).count() + 1));
            int ready;
            if (useWaitSet) {
                events.resize(std::max(events.size(), fds.size()));
                ready = epoll_wait(waitSet.Get(), events.data(), int(events.size()), timeout);
                for (pollfd& p : fds)
                    p.revents = 0;
                for (int i = 0; i < ready; ++i)
                    if (events[size_t(i)].data.u32 < fds.size())
                        fds[events[size_t(i)].data.u32].revents = short(events[size_t(i)].events);
            } else {
                ready = poll(fds.data(), fds.size(), timeout);
            }
            if (ready < 0) {
                if (errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitSleepMs));
                continue;
            }
            if (fds[0].revents)
                return;
            if (fds[2].revents & (POLLHUP | POLLERR))
                MarkBroken();
            if (fds[1].revents) {
                brokenEvent.Clear();
                if (!reopenAt && broken)
                    reopenAt = Clock::now() + std::chrono::milliseconds(kReopenWaitMs);
            }
            if (fds[3].revents)
                wake.Clear();
            for (DWORD i = 0; i < ports; ++i)
                if (fds[kFixed + i].revents)
                    TakeRecords(firstPort + i, kRecordsPerWake, false);
            for (size_t i = 0; i < connectionPorts.size(); ++i)
                if (fds[kFixed + ports + i].revents)
                    ServeConnection(connectionPorts[i], fds[kFixed + ports + i].fd, fds[kFixed + ports + i].revents);
            if (reopenAt && Clock::now() >= *reopenAt) {
                // The device has a new descriptor, which may have the old one's number.
                watched.clear();
                built = false;
                if (Reopen())
                    reopenAt.reset();
                else
                    reopenAt = Clock::now() + std::chrono::milliseconds(kReopenWaitMs);
            }
        }
    }

    // Opens the device again and gives it this handle's state: the port count it set, the names,
    // its link ports under their numbers, and its reads. True once the handle works again.
    bool Reopen()
    {
        std::unique_lock<std::mutex> held;
        if (!Lock(held))
            return false;
        const DWORD needed = GetVMidiDevicePath(nullptr, 0);
        if (!needed)
            return false;
        std::vector<char> path(needed);
        if (GetVMidiDevicePath(path.data(), needed) != needed)
            return false;
        CUniqueFd fresh = UnixConnect(path.data(), SOCK_SEQPACKET);
        if (!fresh.Valid())
            return false;
        SetTimeout(fresh.Get(), SO_RCVTIMEO, kControlTimeoutMs);
        SetTimeout(fresh.Get(), SO_SNDTIMEO, kControlTimeoutMs);
        {
            std::unique_lock<std::shared_mutex> dev(deviceLock);
            device = std::move(fresh);
        }
        brokenEvent.Clear();
        restoreFailed = false;
        restoringThread = std::this_thread::get_id();
        Restore();
        restoringThread = std::thread::id();
        if (restoreFailed)
            return false;
        broken = false;
        return true;
    }

    void Restore()
    {
        std::optional<DWORD> count;
        decltype(names) namesNow;
        decltype(links) linksNow;
        decltype(reading) readingNow;
        {
            std::lock_guard<std::mutex> state(stateLock);
            count = requestedCount;
            namesNow = names;
            linksNow = links;
            readingNow = reading;
        }
        DWORD current = 0;
        if (!ReadPortCount(&current))
            return;
        if (count && *count != current) {
            BYTE in[4];
            VMidiPut32(in, *count);
            Control(VMidiIoctl::SetPortCount, in, sizeof in, nullptr, 0, nullptr);
            if (ReadPortCount(&current))
                portCount = current;
        } else {
            portCount = current;
        }
        for (const auto& record : linksNow) {
            if (!record)
                continue;
            BYTE out[kVMidiLinkRecordSize];
            Control(VMidiIoctl::AddLinkPort, record->data(), kVMidiLinkRecordSize, out, sizeof out, nullptr);
        }
        for (DWORD port = 0; port < kVMidiMaxPorts; ++port) {
            if (!namesNow[port])
                continue;
            BYTE in[kVMidiPortNameSize] = {};
            VMidiPut32(in, port);
            VMidiPutName(in + 4, (kVMidiPortNameSize - 4) / 2, *namesNow[port]);
            Control(VMidiIoctl::SetPortName, in, sizeof in, nullptr, 0, nullptr);
        }
        for (DWORD port = 0; port < kVMidiMaxPorts; ++port)
            if (readingNow[port])
                StartReadControl(2 * port + 1);
    }

    bool StartReaders()
    {
        stopping = false;
        events[0].Clear();
        try {
            // The port reader watches every virtual port's channel: a port the driver does not
            // have carries nothing.
            portReader = std::thread([this] {
                Reader(portReaderId, events[0].fd.Get(), 0, kVMidiMaxVirtualPorts, true, kPortReaderName);
            });
            linkReader = std::thread([this] {
                Reader(linkReaderId, stopDuplicate.Get(), kVMidiFirstLinkPort, kVMidiMaxLinkPorts, false,
                       kLinkReaderName);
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
    // The connections handed over are closed before the driver reads them again, so that the two
    // never read one at the same time.
    if (identifier & 1)
        h->DropConnections(identifier / 2, identifier / 2 + 1, true);
    BYTE in[4];
    VMidiPut32(in, identifier);
    const bool ok = h->Control(VMidiIoctl::StopRead, in, sizeof in, nullptr, 0, nullptr);
    if (identifier & 1) {
        const DWORD port = identifier / 2;
        if (ok) {
            std::lock_guard<std::mutex> state(h->stateLock);
            h->reading[port] = false;
        }
        // The driver wrote its last record before it answered: what is left is dropped.
        h->TakeRecords(port, std::numeric_limits<int>::max(), true);
    }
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
    if (!h->events[0].Create() || !h->brokenEvent.Create() || !h->readerWakes[0].Create() ||
        !h->readerWakes[1].Create())
        return nullptr;
    h->stopDuplicate.Reset(fcntl(h->events[0].fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!h->stopDuplicate.Valid())
        return nullptr;
    for (auto& channel : h->channels) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return nullptr;
        // The driver writes into its end; the readers read theirs and answer a give-back there.
        channel.readerEnd.Reset(pair[0]);
        channel.driverEnd.Reset(pair[1]);
    }
    h->callback = callback;
    h->context = context;

    const DWORD needed = GetVMidiDevicePath(nullptr, 0);
    if (!needed)
        return nullptr;
    std::vector<char> path(needed);
    if (GetVMidiDevicePath(path.data(), needed) != needed)
        return nullptr;
    h->device = UnixConnect(path.data(), SOCK_SEQPACKET);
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
    if ((identifier & 1) || identifier > kLastReadIdentifier)
        return 0;
    // A port this handle knows the driver writes goes without a reply; any other gets the driver's
    // answer (it refuses ports it does not have, and link ports the network does not write).
    const DWORD port = identifier / 2;
    bool known = port < h->portCount;
    if (port >= kVMidiFirstLinkPort) {
        std::lock_guard<std::mutex> state(h->stateLock);
        const auto& record = h->links[port - kVMidiFirstLinkPort];
        known = record && (VMidiGet32(record->data() + 4) & kVMidiLinkFromNetwork);
    }
    if (known) {
        const int direct = h->SendDirect(port, static_cast<const BYTE*>(data), length);
        if (direct >= 0)
            return direct;
    }
    // Longer messages (long system-exclusive dumps) go in consecutive pieces, in order.
    const BYTE* bytes = static_cast<const BYTE*>(data);
    BYTE buffer[kVMidiMaxControlBytes];
    while (length) {
        const DWORD chunk = std::min(length, kMaxSendChunk);
        const DWORD size = chunk + kVMidiSendHeaderSize + kVMidiSendSpareBytes;
        VMidiPut32(buffer, identifier);
        VMidiPut32(buffer + 4, chunk);
        std::memcpy(buffer + kVMidiSendHeaderSize, bytes, chunk);
        std::memset(buffer + kVMidiSendHeaderSize + chunk, 0, kVMidiSendSpareBytes);
        const bool sent = known ? h->SendNoReply(buffer, size)
                                : h->Control(VMidiIoctl::SendData, buffer, size, nullptr, 0, nullptr);
        if (!sent)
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
    std::unique_lock<std::mutex> held;
    if (!h->Lock(held))
        return 0;
    if (!h->StartReadControl(identifier))
        return 0;
    std::lock_guard<std::mutex> state(h->stateLock);
    h->reading[identifier / 2] = true;
    return 1;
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
    if (count == h->portCount) {
        std::lock_guard<std::mutex> state(h->stateLock);
        h->requestedCount = count;
        return 1;
    }
    if (h->OnReaderThread())
        return 0;
    std::lock_guard<std::mutex> lock(h->lock);
    h->StopReaders();
    BYTE in[4];
    VMidiPut32(in, count);
    bool ok = h->Control(VMidiIoctl::SetPortCount, in, sizeof in, nullptr, 0, nullptr);
    if (ok) {
        std::lock_guard<std::mutex> state(h->stateLock);
        h->requestedCount = count;
    }
    DWORD current = 0;
    if (h->ReadPortCount(&current)) {
        h->portCount = current;
        // The driver closed the ports beyond the count: their programs must see it.
        h->DropConnections(std::min<DWORD>(current, kVMidiMaxVirtualPorts), kVMidiMaxVirtualPorts, true);
    } else {
        ok = false;
    }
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
    if (!h->Control(VMidiIoctl::SetPortName, in, sizeof in, nullptr, 0, nullptr))
        return 0;
    std::lock_guard<std::mutex> state(h->stateLock);
    h->names[port] = text;
    return 1;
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
    BYTE request[kVMidiLinkRecordSize];
    std::memcpy(request, record, sizeof record);
    DWORD returned = 0;
    if (!h->Control(VMidiIoctl::AddLinkPort, record, sizeof record, record, sizeof record, &returned) ||
        returned < 4)
        return 0;
    const DWORD number = VMidiGet32(record);
    if (number < kVMidiFirstLinkPort || number >= kVMidiMaxPorts)
        return 0;
    *port = int(number);
    {
        // Kept with its number, so that a reopened device gets the same port.
        std::lock_guard<std::mutex> state(h->stateLock);
        auto& kept = h->links[number - kVMidiFirstLinkPort].emplace();
        std::memcpy(kept.data(), request, sizeof request);
        VMidiPut32(kept.data(), number);
    }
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
    if (!h->Control(VMidiIoctl::RemoveLinkPort, in, sizeof in, nullptr, 0, nullptr))
        return 0;
    std::lock_guard<std::mutex> state(h->stateLock);
    h->links[port - kVMidiFirstLinkPort].reset();
    h->names[port].reset();
    h->reading[port] = false;
    return 1;
}

} // extern "C"
