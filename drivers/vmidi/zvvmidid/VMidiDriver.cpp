/*
 * Runs the virtual MIDI driver on one service thread that owns every socket. Start prepares the
 * wake eventfd, one endpoint slot per possible port, the optional ALSA ports and the core, then
 * opens the device socket and writes the device record last. Run rebuilds its poll set each round
 * under m_mutex, polls without it, then handles each ready descriptor under the lock: control
 * requests go to the core, program bytes go into the core, and the core's output comes back
 * through OnDataToPrograms. While a port has a single reader, UpdateHandOver and TakeReturn pass
 * its program sockets to that reader and take them back. Stop wakes the loop through the eventfd,
 * joins it and tears everything down.
 */
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"

#include "platform/driverstore/DeviceRecords.h"
#include "platform/base/ThreadSupport.h"
#include "platform/vmidi/VMidiDeviceLookup.h"
#include "platform/base/ZelvorRoot.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

// The device and the ports are for the driver's group (the MIDI users), as a device node would be.
constexpr unsigned kDeviceSocketMode = 0660;
constexpr unsigned kPortSocketMode = 0660;
// Most bytes taken from one program socket per readiness, read into a stack buffer in
// ServePortClient.
constexpr size_t kPortReadSize = 4096;
// Requests served from one connection per wake, so that a burst of sends costs one wake and no
// connection starves the others.
constexpr int kRequestsPerWake = 32;

// What a poll entry belongs to; targets is kept index-aligned with fds, so fds[i] is handled as
// targets[i].
enum class ETarget { Wake, ControlListener, Connection, PortListener, PortClient, Alsa, ReadChannel, Return };

// The fd is kept along with the id so that a handler can tell whether the entry still refers to
// the same socket when its turn comes.
struct CTarget {
    ETarget kind;
    uint64_t id; // connection id or port number
    int fd;
};

} // namespace

CVMidiDriver::CVMidiDriver(CVMidiDriverConfig config) : m_config(config) {}

// Stop returns at once for a driver that never started, so destroying one is harmless either way.
CVMidiDriver::~CVMidiDriver() { Stop(); }

std::string CVMidiDriver::DeviceFolder() { return GetDevicesFolder() + "/" + kVMidiDeviceFolderName; }

std::string CVMidiDriver::DevicePath() { return DeviceFolder() + "/" + kVMidiInterfaceEnding; }

std::string CVMidiDriver::PortSocketPath(DWORD port)
{
    // A port socket is named by its decimal number, e.g. port 3 is ".../ports/3".
    return DeviceFolder() + "/" + kVMidiPortsFolderName + "/" + std::to_string(port);
}

bool CVMidiDriver::Start()
{
    // A second Start on a running driver fails and leaves it as it is.
    if (m_thread.joinable())
        return false;
    if (!MakeDirectories(DeviceFolder() + "/" + kVMidiPortsFolderName))
        return false;
    // A driver that answers on the device path is running already; it keeps its device.
    if (UnixConnect(DevicePath(), SOCK_SEQPACKET).Valid())
        return false;

    // Setup runs under the lock so that Statistics and Ports never see it half done.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Non-blocking, so Stop's write and Run's read of the counter never wait.
    m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.Valid())
        return false;
    m_endpoints.clear();
    // Indexed by port number for every port there can be; the port callbacks from the core index
    // it, so it is sized before the core exists.
    m_endpoints.resize(kVMidiMaxPorts);
    // A failed Open only leaves m_alsaActive false; the driver then works with its port sockets
    // alone.
    m_alsaActive = m_config.useAlsa && m_alsa.Open(kVMidiSequencerClientName);
    m_core = std::make_unique<CVMidiDriverCore>(m_config.initialPortCount, static_cast<IVMidiPortHost*>(this));
    m_core->Start();
    // The device answers last: whoever reaches it finds the ports there.
    m_controlListener = UnixListen(DevicePath(), SOCK_SEQPACKET, kDeviceSocketMode);
    GiveGroup(DevicePath());
    // On failure everything is undone in reverse: port sockets removed and unlinked, core and ALSA
    // closed, the device socket file deleted, the eventfd closed.
    if (!m_controlListener.Valid() || !RegisterDevice(true)) {
        for (DWORD n = 0; n < kVMidiMaxPorts; ++n)
            OnPortRemoved(n);
        m_core.reset();
        m_alsa.Close();
        if (m_controlListener.Valid()) {
            m_controlListener.Reset();
            unlink(DevicePath().c_str());
        }
        m_wake.Reset();
        return false;
    }
    // Cleared before the thread starts so that an earlier Stop does not end the new loop at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CVMidiDriver::Stop()
{
    if (!m_thread.joinable())
        return;
    // Set before the wake so that the loop, woken from poll, finds it and leaves.
    m_stop = true;
    const uint64_t one = 1;
    if (write(m_wake.Get(), &one, sizeof one) < 0) {
        // The loop also wakes for anything else; a full counter means it is awake already.
    }
    // Joined before taking the lock: the thread holds m_mutex while it handles a round, so
    // teardown starts only once the loop has ended.
    m_thread.join();

    std::lock_guard<std::mutex> lock(m_mutex);
    RegisterDevice(false);
    m_controlListener.Reset();
    unlink(DevicePath().c_str());
    m_connections.clear();
    // Every slot is cleared; only ports that existed have their listener closed and socket file
    // unlinked.
    for (DWORD n = 0; n < kVMidiMaxPorts; ++n)
        OnPortRemoved(n);
    m_core.reset();
    m_alsa.Close();
    m_alsaActive = false;
    m_wake.Reset();
}

// Starts from a fresh record; if an installed record has the driver's service, the media class and
// the root enumerator, the first such record is kept instead, marked present, and its interfaces
// are merged in. Returns whether writing the record succeeded.
bool CVMidiDriver::RegisterDevice(bool active)
{
    // An installed device keeps its instance (and its other interfaces); a driver started without
    // one registers its own.
    CDeviceRecord record = MakeVMidiDeviceRecord(kVMidiDefaultInstanceId, DevicePath(), active);
    for (CDeviceRecord& existing : ListDeviceRecords()) {
        if (existing.service != kVMidiServiceName || !EqualsNoCase(existing.classGuid, kMediaClassGuid) ||
            !EqualsNoCase(existing.enumerator, kRootEnumerator))
            continue;
        // The fresh record's interfaces come first; those of the installed record follow.
        std::vector<CDeviceInterfaceRecord> interfaces = std::move(record.interfaces);
        record = std::move(existing);
        record.present = true;
        // Interfaces of the audio interface class in the installed record are left out, so the
        // fresh ones take their place.
        for (CDeviceInterfaceRecord& itf : record.interfaces)
            if (!EqualsNoCase(itf.classGuid, kAudioInterfaceClassGuid))
                interfaces.push_back(std::move(itf));
        record.interfaces = std::move(interfaces);
        break;
    }
    return WriteDeviceRecord(record);
}

void CVMidiDriver::Run()
{
    SetCurrentThreadName(kVMidiDriverThreadName);
    std::vector<pollfd> fds;
    std::vector<CTarget> targets;
    std::vector<int> blocked;
    // Each round the poll set is rebuilt under the lock, so sockets opened or closed during the
    // previous round are taken into account.
    while (!m_stop) {
        fds.clear();
        targets.clear();
        // Appends to fds and targets together, keeping them index-aligned.
        auto add = [&](ETarget kind, uint64_t id, int fd, short events) {
            fds.push_back({fd, events, 0});
            targets.push_back({kind, id, fd});
        };
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            add(ETarget::Wake, 0, m_wake.Get(), POLLIN);
            add(ETarget::ControlListener, 0, m_controlListener.Get(), POLLIN);
            for (const CConnection& connection : m_connections)
                add(ETarget::Connection, connection.id, connection.fd.Get(), POLLIN);
            for (DWORD n = 0; n < kVMidiMaxPorts; ++n) {
                const CPortEndpoint& endpoint = m_endpoints[n];
                if (endpoint.listener.Valid())
                    add(ETarget::PortListener, n, endpoint.listener.Get(), POLLIN);
                // While a give-back is asked for, the reader's read channel is watched for its
                // answer, handled by TakeReturn.
                if (endpoint.returning)
                    add(ETarget::Return, n, m_core->ReadChannel(n, endpoint.handedTo), POLLIN);
                // While a reader of the port is behind, its programs' bytes stay in their sockets
                // (their writes wait) instead of piling up here; and so do they while the clients
                // are on their way back from a reader.
                const bool holdBack = m_core->ReadsBacklogged(n) || endpoint.returning;
                for (const CPortClient& client : endpoint.clients) {
                    // A handed-over client is read by its reader: only its leaving is watched here.
                    short events = client.pending.empty() ? 0 : POLLOUT;
                    if (client.handed)
                        events |= POLLRDHUP;
                    else if (!holdBack)
                        events |= POLLIN;
                    if (events)
                        add(ETarget::PortClient, n, client.fd.Get(), events);
                }
            }
            // The sequencer's own descriptors; an ALSA port set that is not open is expected to
            // return none.
            for (const pollfd& p : m_alsa.PollDescriptors())
                add(ETarget::Alsa, 0, p.fd, p.events);
            blocked.clear();
            // Read channels the core could not finish writing to; their writability triggers
            // FlushReads.
            m_core->BlockedChannels(&blocked);
            for (int fd : blocked)
                add(ETarget::ReadChannel, 0, fd, POLLOUT);
        }
        // No timeout: the wake eventfd is what breaks the wait for Stop.
        const int ready = poll(fds.data(), fds.size(), -1);
        // A signal only repeats the round; any other poll error ends the thread.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0 || m_stop)
            continue;

        std::lock_guard<std::mutex> lock(m_mutex);
        // ALSA input and core flushing are done once per round, however many of their descriptors
        // are ready.
        bool alsaDone = false;
        bool flushed = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // Handlers earlier in this round may have closed or replaced sockets, so each case
            // below looks its object up again by id or fd instead of trusting the entry.
            const CTarget& target = targets[i];
            switch (target.kind) {
            case ETarget::Wake: {
                uint64_t value;
                if (read(m_wake.Get(), &value, sizeof value) < 0) {
                    // Nothing to take: another wake-up took it.
                }
                break;
            }
            case ETarget::ControlListener:
                AcceptControl();
                break;
            case ETarget::Connection:
                for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                    if (it->id != target.id)
                        continue;
                    // A false result drops the connection and tells the core its owner closed.
                    if (!ServeControl(*it))
                        CloseConnection(target.id);
                    break;
                }
                break;
            case ETarget::ReadChannel:
                if (!flushed) {
                    flushed = true;
                    m_core->FlushReads();
                }
                break;
            case ETarget::PortListener:
                // The listener may have been closed or reopened during this round; only the same
                // fd is accepted on.
                if (m_endpoints[target.id].listener.Get() == target.fd)
                    AcceptPortClient(DWORD(target.id));
                break;
            case ETarget::PortClient: {
                auto& clients = m_endpoints[target.id].clients;
                for (auto it = clients.begin(); it != clients.end(); ++it) {
                    if (it->fd.Get() != target.fd)
                        continue;
                    const bool hadPending = !it->pending.empty();
                    // Pending bytes are flushed first; a send error drops the client.
                    bool keep = !(fds[i].revents & POLLOUT) || FlushPortClient(*it);
                    if (keep && it->handed && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                        keep = false; // the reader has its own copy and reads what is left
                    else if (keep && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        keep = ServePortClient(DWORD(target.id), target.fd);
                    // A client whose queue emptied this round can now be handed over, since
                    // UpdateHandOver skips clients with pending bytes.
                    const bool drained = keep && hadPending && it->pending.empty();
                    if (!keep) {
                        // The iterator is invalid after erase; the break below leaves the loop
                        // before it is used again.
                        clients.erase(it);
                        // A port that was full listens again once a client leaves.
                        UpdatePortListener(DWORD(target.id));
                    }
                    if (drained || !keep)
                        UpdateHandOver(DWORD(target.id));
                    break;
                }
                break;
            }
            case ETarget::Return: {
                const CPortEndpoint& endpoint = m_endpoints[target.id];
                // The give-back may have ended or the read changed during this round; only the
                // current channel is read.
                if (endpoint.returning && m_core->ReadChannel(DWORD(target.id), endpoint.handedTo) == target.fd)
                    TakeReturn(DWORD(target.id));
                break;
            }
            case ETarget::Alsa:
                if (!alsaDone) {
                    alsaDone = true;
                    // Sequencer events are fed into the core as if programs had written them.
                    m_alsa.HandleInput([this](DWORD port, const BYTE* data, size_t size) {
                        m_core->OnDataFromPrograms(port, data, size);
                    });
                }
                break;
            }
        }
    }
}

void CVMidiDriver::AcceptControl()
{
    // One accept per readiness; the next round's poll reports any further connections still
    // queued.
    CUniqueFd fd(accept4(m_controlListener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.Valid())
        return;
    if (m_connections.size() >= kVMidiMaxControlConnections) {
        ++m_statistics.refusedConnections;
        // The accepted socket closes as fd goes out of scope, so the client sees its connection
        // end at once.
        return;
    }
    m_connections.push_back({std::move(fd), m_nextConnectionId++});
}

void CVMidiDriver::CloseConnection(uint64_t id)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->id == id) {
            m_connections.erase(it);
            break;
        }
    }
    // The core is told even when the id was no longer listed.
    m_core->OnOwnerClosed(id);
}

bool CVMidiDriver::ServeControl(CConnection& connection)
{
    std::vector<BYTE>& buffer = m_requestBuffer;
    // At most kRequestsPerWake requests per call; with more waiting, the connection stays readable
    // and the next round goes on with it.
    for (int served = 0; served < kRequestsPerWake; ++served) {
        CUniqueFd channel;
        bool truncated = false;
        const ssize_t received =
            UnixReceiveWithFd(connection.fd.Get(), buffer.data(), buffer.size(), &channel, &truncated, MSG_DONTWAIT);
        // Zero bytes means the client closed its end.
        if (received == 0)
            return false;
        // No request left: keep the connection; other errors close it.
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::vector<BYTE>& reply = m_replyBuffer;
        CVMidiRequest request;
        if (truncated || !ParseVMidiRequest(buffer.data(), size_t(received), &request)) {
            // Answered all the same, so the client's requests and replies stay paired.
            ++m_statistics.malformedRequests;
            EncodeVMidiReply(false, VMidiError::InvalidParameter, nullptr, 0, &reply);
        } else if (!m_core->HandleRequest(connection.id, request, std::move(channel), &reply)) {
            continue;
        }
        // A client that does not take its replies is dropped rather than waited for.
        if (UnixSendWithFd(connection.fd.Get(), reply.data(), reply.size(), -1, MSG_DONTWAIT) != ssize_t(reply.size()))
            return false;
    }
    return true;
}

void CVMidiDriver::AcceptPortClient(DWORD port)
{
    CPortEndpoint& endpoint = m_endpoints[port];
    // Accepts until the queue is empty or the port reaches kVMidiMaxClientsPerPort; new clients
    // start with nothing pending and not handed over.
    while (endpoint.listener.Valid() && endpoint.clients.size() < kVMidiMaxClientsPerPort) {
        CUniqueFd fd(accept4(endpoint.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid())
            break;
        endpoint.clients.push_back({std::move(fd), {}, false});
    }
    // Closes the listener if the port just became full, then offers the new clients to a sole
    // reader.
    UpdatePortListener(port);
    UpdateHandOver(port);
}

void CVMidiDriver::UpdatePortListener(DWORD port)
{
    CPortEndpoint& endpoint = m_endpoints[port];
    const bool full = endpoint.clients.size() >= kVMidiMaxClientsPerPort;
    if (full && endpoint.listener.Valid()) {
        // The socket file stays, with nobody listening on it: a connect is refused at once. Programs
        // that were already queued see their connection reset.
        while (CUniqueFd(accept4(endpoint.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)).Valid())
            ++m_statistics.refusedConnections;
        endpoint.listener.Reset();
    } else if (!full && !endpoint.listener.Valid() && endpoint.exists) {
        endpoint.listener = UnixListen(PortSocketPath(port), SOCK_STREAM, kPortSocketMode);
        // Accepted until the queue is empty or the port full: never waited on.
        if (endpoint.listener.Valid() && fcntl(endpoint.listener.Get(), F_SETFL, O_NONBLOCK) != 0)
            endpoint.listener.Reset();
        if (endpoint.listener.Valid())
            GiveGroup(PortSocketPath(port));
        else
            std::fprintf(stderr, "zvvmidid: cannot create the socket of port %u\n", unsigned(port));
    }
}

void CVMidiDriver::GiveGroup(const std::string& path)
{
    // uid -1 leaves the owner as it is; a configured group of -1 skips the change.
    if (m_config.group >= 0 && chown(path.c_str(), uid_t(-1), gid_t(m_config.group)) != 0)
        std::fprintf(stderr, "zvvmidid: cannot give %s to group %ld\n", path.c_str(), m_config.group);
}

bool CVMidiDriver::ServePortClient(DWORD port, int fd)
{
    BYTE buffer[kPortReadSize];
    const ssize_t received = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero bytes means the program closed its socket.
    if (received == 0)
        return false;
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    m_core->OnDataFromPrograms(port, buffer, size_t(received));
    return true;
}

// Called by the core whenever the reads of a port change.
void CVMidiDriver::OnReadsChanged(DWORD port) { UpdateHandOver(port); }

// Guarded against re-entry: a call arriving while one runs only adds its port to m_handOverDue,
// and the running call works the list until it is empty. For each port it clears a hand-over whose
// read ended, asks for the clients back once the sole reader is no longer the one they went to, or
// else hands the clients to the sole reader.
void CVMidiDriver::UpdateHandOver(DWORD port)
{
    // Queuing a channel record can end a read, which comes back here: that port is done after.
    if (m_updatingHandOver) {
        m_handOverDue.push_back(port);
        return;
    }
    m_updatingHandOver = true;
    m_handOverDue.push_back(port);
    while (!m_handOverDue.empty()) {
        const DWORD n = m_handOverDue.back();
        m_handOverDue.pop_back();
        // Ports outside the endpoint table are skipped.
        if (n >= kVMidiMaxPorts)
            continue;
        CPortEndpoint& endpoint = m_endpoints[n];
        if (endpoint.handedTo && !m_core->IsReading(n, endpoint.handedTo)) {
            // The read ended: its reader closed its copies before stopping, or went away with them.
            endpoint.handedTo = 0;
            endpoint.direct = false;
            endpoint.returning = false;
            for (CPortClient& client : endpoint.clients)
                client.handed = false;
        }
        const uint64_t sole = m_core->SoleReader(n);
        // E.g. clients handed to read A when a second reader joins: SoleReader no longer returns
        // A, so a GiveBack is queued once and the port waits for TakeReturn.
        if (endpoint.handedTo && sole != endpoint.handedTo) {
            if (!endpoint.returning) {
                // Only an answer to this request may count: anything older on the channel goes.
                const int channel = m_core->ReadChannel(n, endpoint.handedTo);
                BYTE stale[kVMidiChannelRecordSize + 1];
                while (channel >= 0 && recv(channel, stale, sizeof stale, MSG_DONTWAIT) > 0) {
                }
                endpoint.returning = true;
                endpoint.direct = false;
                m_core->QueueChannelRecord(n, endpoint.handedTo, VMidiChannelRecord::GiveBack);
            }
            // Nothing more for this port until the answer arrives; the flag keeps a second
            // GiveBack from being queued.
            continue;
        }
        // Clients on their way back are handed over again only once they are back.
        if (!sole || !endpoint.exists || endpoint.returning)
            continue;
        endpoint.handedTo = sole;
        bool all = true;
        for (CPortClient& client : endpoint.clients) {
            if (client.handed)
                continue;
            // What the driver still has for the program goes first: the reader's sends go straight.
            if (!client.pending.empty() ||
                !m_core->QueueChannelRecord(n, sole, VMidiChannelRecord::HandOver, client.fd.Get())) {
                all = false;
                continue;
            }
            client.handed = true;
        }
        // With a sequencer the driver has sinks of its own: sends keep coming through it.
        if (all && !endpoint.direct && !m_alsaActive && m_core->IsReading(n, sole))
            endpoint.direct = m_core->QueueChannelRecord(n, sole, VMidiChannelRecord::Direct);
    }
    m_updatingHandOver = false;
}

// Reads the reader's channel until a Returned record for this port arrives or the channel closes
// or fails; a channel that would block leaves returning set, so the loop waits for more. Records
// of another kind, or for another port number, are read and discarded.
void CVMidiDriver::TakeReturn(DWORD port)
{
    CPortEndpoint& endpoint = m_endpoints[port];
    const int channel = m_core->ReadChannel(port, endpoint.handedTo);
    bool returned = channel < 0;
    BYTE record[kVMidiChannelRecordSize + 1];
    while (!returned) {
        const ssize_t received = recv(channel, record, sizeof record, MSG_DONTWAIT);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        DWORD kind = 0;
        // A reader that went away took its copies with it.
        if (received <= 0 || (ParseVMidiChannelRecord(record, size_t(received), 2 * port + 1, &kind) &&
                              kind == VMidiChannelRecord::Returned))
            returned = true;
    }
    endpoint.handedTo = 0;
    endpoint.direct = false;
    endpoint.returning = false;
    for (CPortClient& client : endpoint.clients)
        client.handed = false;
    // With the clients back, they can be handed over again, e.g. to a new sole reader.
    UpdateHandOver(port);
}

void CVMidiDriver::OnPortAdded(const CVMidiPortInfo& port)
{
    // The slot starts empty; the listener is reset before exists is set so that UpdatePortListener
    // opens a fresh socket.
    CPortEndpoint& endpoint = m_endpoints[port.port];
    endpoint.clients.clear();
    endpoint.handedTo = 0;
    endpoint.direct = false;
    endpoint.returning = false;
    endpoint.listener.Reset();
    endpoint.exists = true;
    UpdatePortListener(port.port);
    m_alsa.AddPort(port);
}

void CVMidiDriver::OnPortRemoved(DWORD port)
{
    CPortEndpoint& endpoint = m_endpoints[port];
    // Start's unwind and Stop call this for every slot, so only ports that existed have a socket
    // file unlinked.
    if (endpoint.exists) {
        endpoint.listener.Reset();
        unlink(PortSocketPath(port).c_str());
    }
    endpoint.exists = false;
    endpoint.clients.clear();
    endpoint.handedTo = 0;
    endpoint.direct = false;
    endpoint.returning = false;
    m_alsa.RemovePort(port);
}

void CVMidiDriver::OnPortRenamed(const CVMidiPortInfo& port) { m_alsa.RenamePort(port); }

bool CVMidiDriver::FlushPortClient(CPortClient& client)
{
    while (!client.pending.empty()) {
        // MSG_NOSIGNAL turns a closed program socket into an error instead of SIGPIPE; a partial
        // send removes only the bytes that went.
        const ssize_t sent = send(client.fd.Get(), client.pending.data(), client.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.pending.erase(0, size_t(sent));
    }
    return true;
}

void CVMidiDriver::OnDataToPrograms(DWORD port, const BYTE* data, size_t size)
{
    // Every client gets the bytes, handed over or not.
    for (CPortClient& client : m_endpoints[port].clients) {
        // Behind what already waits, in order; a socket that fails is found closed by the loop.
        size_t done = 0;
        // A direct send only when nothing waits, so the bytes reach the program in order.
        if (client.pending.empty()) {
            const ssize_t sent = send(client.fd.Get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            done = sent > 0 ? size_t(sent) : 0;
        }
        const size_t rest = size - done;
        // min keeps the room at zero rather than wrapping when pending is already at the cap. E.g.
        // pending 10 bytes short of the cap and 30 unsent bytes: 10 are kept and 20 counted as
        // dropped.
        const size_t room = kVMidiMaxClientPendingBytes - std::min(client.pending.size(), kVMidiMaxClientPendingBytes);
        const size_t kept = std::min(rest, room);
        client.pending.append(reinterpret_cast<const char*>(data) + done, kept);
        m_statistics.droppedToPrograms += rest - kept;
    }
    m_alsa.Send(port, data, size);
}

DWORD CVMidiDriver::PortUse(DWORD port)
{
    DWORD use = m_alsa.PortUse(port);
    // Any connected program counts as both reading and writing, added to the ALSA subscription
    // bits.
    if (!m_endpoints[port].clients.empty())
        use |= kVMidiUseProgramsRead | kVMidiUseProgramsWrite;
    return use;
}

CVMidiDriverStatistics CVMidiDriver::Statistics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CVMidiDriverStatistics statistics = m_statistics;
    if (m_core)
        statistics.core = m_core->Statistics();
    // Counted anew on each call from the current client lists.
    for (const CPortEndpoint& endpoint : m_endpoints)
        statistics.portClients += endpoint.clients.size();
    return statistics;
}

std::vector<CVMidiPortInfo> CVMidiDriver::Ports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Empty while the driver is not started.
    return m_core ? m_core->Ports() : std::vector<CVMidiPortInfo>{};
}

} // namespace ZPlatform
