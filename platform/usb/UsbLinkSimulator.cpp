/*
 * Simulates a USB link device for tests by building the folder layout the driver reads.
 * BuildUsbLinkConfiguration makes a configuration descriptor, optionally broken in one named way,
 * and CUsbLinkSimDevice publishes it. Plug builds the device under a hidden name, writes the
 * configuration, binds a listening socket per endpoint descriptor, renames the folder into place
 * and starts the Run thread. Unplug stops that thread, closes every socket and renames the folder
 * to a hidden name before removing it. Run accepts host connections and collects packets from OUT
 * pipes under m_lock, notifying m_changed so that SendToHost, ReceivedFromHost and
 * WaitForPipeOpens can wait on that shared state.
 */
#include "platform/usb/UsbLinkSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/base/ZelvorRoot.h"

namespace ZPlatform {

namespace {

// Backlog passed to listen for each pipe's socket.
constexpr int kPipeBacklog = 4;
// Largest packet the simulator takes from the host in one read (larger ones are cut and counted
// as that size).
constexpr size_t kHostPacketBufferSize = 65536;
// Number of the extra interface written before the link interface when otherEndpointsBefore is
// nonzero.
constexpr uint8_t kOtherInterfaceNumber = 1;

struct SFaultName {
    EUsbLinkSimFault fault;
    const char* name;
};
// The single table behind both name lookups and AllUsbLinkSimFaults; its order is the order that
// list follows.
constexpr SFaultName kFaultNames[] = {
    {EUsbLinkSimFault::None, "none"},
    {EUsbLinkSimFault::ThreeEndpoints, "three-endpoints"},
    {EUsbLinkSimFault::MixedPacketSizes, "mixed-packet-sizes"},
    {EUsbLinkSimFault::WrongInterfaceClass, "wrong-class"},
    {EUsbLinkSimFault::NoClassDescriptor, "no-class-descriptor"},
    {EUsbLinkSimFault::WrongTotalLength, "wrong-total-length"},
    {EUsbLinkSimFault::InterruptEndpoints, "interrupt-endpoints"},
};

// USB descriptors store multi-byte fields little-endian, low byte first.
void PutU16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(uint8_t(value & 0xFF));
    out.push_back(uint8_t(value >> 8));
}

// Interface descriptor bytes: length, type, interface number, alternate setting 0, endpoint count,
// class, subclass, protocol, string index 0.
void PutInterface(std::vector<uint8_t>& out, uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t sub, uint8_t protocol)
{
    for (uint8_t byte : {kUsbInterfaceLength, kUsbDescriptorInterface, number, uint8_t(0), endpoints, cls, sub, protocol, uint8_t(0)})
        out.push_back(byte);
}

// Endpoint descriptor bytes: length, type, address, attributes, packet size low and high,
// interval.
void PutEndpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t packetSize)
{
    out.insert(out.end(), {kUsbEndpointLength, kUsbDescriptorEndpoint, address, attributes});
    PutU16(out, packetSize);
    out.push_back(0); // interval
}

// Unique hidden name for a device folder on its way out.
std::string GoneName(const std::string& folder, const std::string& name)
{
    // The process id and the counter together keep names distinct across devices in this process
    // and across processes sharing the folder.
    static std::atomic<uint32_t> counter{0};
    return folder + "/" + kUsbLinkHiddenPrefix + name + ".gone." + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1));
}

} // namespace

// Values not in the table answer "?".
const char* UsbLinkSimFaultName(EUsbLinkSimFault fault)
{
    for (const SFaultName& f : kFaultNames)
        if (f.fault == fault)
            return f.name;
    return "?";
}

// An exact, case-sensitive match; fault is left untouched when nothing matches.
bool ParseUsbLinkSimFault(const std::string& name, EUsbLinkSimFault& fault)
{
    for (const SFaultName& f : kFaultNames) {
        if (name == f.name) {
            fault = f.fault;
            return true;
        }
    }
    return false;
}

std::vector<EUsbLinkSimFault> AllUsbLinkSimFaults()
{
    std::vector<EUsbLinkSimFault> faults;
    for (const SFaultName& f : kFaultNames)
        if (f.fault != EUsbLinkSimFault::None)
            faults.push_back(f.fault);
    return faults;
}

// Bytes 2 and 3 of the header hold the total length, written as 0 here and filled in once every
// descriptor is appended; byte 4 counts the interfaces, 2 with the extra one and 1 without.
std::vector<uint8_t> BuildUsbLinkConfiguration(const SUsbLinkSimConfiguration& c, EUsbLinkSimFault fault)
{
    std::vector<uint8_t> out = {kUsbConfigurationLength, kUsbDescriptorConfiguration, 0, 0,
                                uint8_t(c.otherEndpointsBefore ? 2 : 1), 1, 0, 0x80, 50};
    // The extra endpoints alternate OUT and IN over addresses 8 to 14: i = 0 gives 0x08, i = 1
    // gives 0x89, i = 7 gives 0x88. Because they come first, they take the low pipe numbers and
    // push the link's pipes up.
    if (c.otherEndpointsBefore) {
        PutInterface(out, kOtherInterfaceNumber, c.otherEndpointsBefore, 0xFF, 0, 0);
        for (uint8_t i = 0; i < c.otherEndpointsBefore; ++i)
            PutEndpoint(out, uint8_t((i % 2 ? kUsbEndpointDirectionIn : 0) | (8 + i % 7)), kUsbTransferBulk, 64);
    }
    const bool wrongClass = fault == EUsbLinkSimFault::WrongInterfaceClass;
    PutInterface(out, c.interfaceNumber, fault == EUsbLinkSimFault::ThreeEndpoints ? 3 : 2, kUsbLinkInterfaceClass,
                 wrongClass ? 0x00 : kUsbLinkInterfaceSubClass, wrongClass ? 0x00 : kUsbLinkInterfaceProtocol);
    if (fault != EUsbLinkSimFault::NoClassDescriptor)
        out.insert(out.end(), {kUsbLinkClassDescriptorLength, kUsbLinkClassDescriptorType, c.interfaceNumber,
                               kUsbLinkClassDescriptorSubType, c.kind});
    const uint8_t type = fault == EUsbLinkSimFault::InterruptEndpoints ? 0x03 : kUsbTransferBulk;
    uint16_t outSize = c.outPacketSize;
    // Only equal sizes are changed: 64 becomes 512 and anything else becomes 64; sizes that
    // already differ stay as given.
    if (fault == EUsbLinkSimFault::MixedPacketSizes && outSize == c.inPacketSize)
        outSize = uint16_t(c.inPacketSize == 64 ? 512 : 64);
    // The IN endpoint comes before the OUT one, so without an extra interface the link's pipes are
    // 0 (IN) and 1 (OUT).
    PutEndpoint(out, kUsbEndpointDirectionIn | 1, type, c.inPacketSize);
    PutEndpoint(out, 2, type, outSize);
    if (fault == EUsbLinkSimFault::ThreeEndpoints)
        PutEndpoint(out, kUsbEndpointDirectionIn | 3, kUsbTransferBulk, c.inPacketSize);
    // Without faults or an extra interface the total is 9 + 9 + 5 + 7 + 7 = 37; WrongTotalLength
    // claims 41 for those same 37 bytes.
    uint16_t total = uint16_t(out.size());
    if (fault == EUsbLinkSimFault::WrongTotalLength)
        total = uint16_t(total + 4);
    out[2] = uint8_t(total & 0xFF);
    out[3] = uint8_t(total >> 8);
    return out;
}

CUsbLinkSimDevice::CUsbLinkSimDevice(std::string name, std::vector<uint8_t> configuration, std::string classGuid)
    : m_name(std::move(name)), m_configuration(std::move(configuration)), m_classGuid(std::move(classGuid))
{
}

CUsbLinkSimDevice::~CUsbLinkSimDevice() { Unplug(); }

std::string CUsbLinkSimDevice::DevicePath() const { return GetUsbLinkClassFolder(m_classGuid) + "/" + m_name; }

bool CUsbLinkSimDevice::IsPlugged() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_plugged;
}

// Plug holds m_lock to the end, so the Run thread it starts blocks on its first lock until the
// pipe list and m_plugged are final.
bool CUsbLinkSimDevice::Plug()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_plugged || m_name.empty() || m_name[0] == kUsbLinkHiddenPrefix || m_name.find('/') != std::string::npos)
        return false;
    const std::string folder = GetUsbLinkClassFolder(m_classGuid);
    const std::string hidden = folder + "/" + kUsbLinkHiddenPrefix + m_name;
    const std::string path = folder + "/" + m_name;
    std::error_code error;
    if (!MakeDirectories(folder) || std::filesystem::exists(path, error))
        return false;
    // Clears a hidden folder left by an earlier attempt that did not finish, so mkdir can succeed.
    std::filesystem::remove_all(hidden, error);
    if (::mkdir(hidden.c_str(), 0755) != 0)
        return false;

    bool ok = false;
    const std::string file = hidden + "/" + kUsbLinkConfigurationFileName;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = ::write(fd, m_configuration.data(), m_configuration.size()) == ssize_t(m_configuration.size());
        ::close(fd);
    }

    // One listening socket per endpoint descriptor, numbered by position.
    m_pipes.clear();
    // Walks descriptors by their length byte, stopping at a length under 2 or one running past the
    // end. Pipe numbers count endpoint descriptors across all interfaces, which is the numbering
    // OpenPipe's path uses.
    for (size_t at = 0; ok && at + 2 <= m_configuration.size();) {
        const uint8_t length = m_configuration[at];
        if (length < 2 || at + length > m_configuration.size())
            break;
        if (m_configuration[at + 1] == kUsbDescriptorEndpoint && length >= kUsbEndpointLength) {
            SPipe pipe;
            pipe.number = unsigned(m_pipes.size());
            pipe.in = (m_configuration[at + 2] & kUsbEndpointDirectionIn) != 0;
            pipe.packetSize = uint16_t(m_configuration[at + 4] | (m_configuration[at + 5] << 8));
            pipe.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Binding inside the hidden folder lets the sockets move with the rename. A pipe is
            // kept even when this fails, and CloseAll then closes any listener it got.
            ok = pipe.listener >= 0 && BindUnixSocketToPath(pipe.listener, UsbLinkPipePath(hidden, pipe.number)) == 0 &&
                 ::listen(pipe.listener, kPipeBacklog) == 0;
            m_pipes.push_back(std::move(pipe));
        }
        at += length;
    }
    m_stop = std::make_unique<CStopSignal>();
    // The rename makes the finished device appear in one step, as a single IN_MOVED_TO for
    // watchers.
    ok = ok && m_stop->IsValid() && ::rename(hidden.c_str(), path.c_str()) == 0;
    if (ok) {
        // When the thread cannot start, the folder is moved back to its hidden name so the cleanup
        // below removes it.
        try {
            m_thread = std::thread(&CUsbLinkSimDevice::Run, this);
        } catch (const std::system_error&) {
            ok = false;
            ::rename(path.c_str(), hidden.c_str());
        }
    }
    if (!ok) {
        CloseAll();
        std::filesystem::remove_all(hidden, error);
        return false;
    }
    m_plugged = true;
    m_changed.notify_all();
    return true;
}

// m_plugged is cleared under the lock so a second call returns early. The lock is released during
// join because Run takes it, and Run must have ended before CloseAll closes the descriptors it
// polls.
void CUsbLinkSimDevice::Unplug()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_plugged)
            return;
        m_plugged = false;
    }
    m_stop->Set();
    m_thread.join();
    std::lock_guard<std::mutex> hold(m_lock);
    // The streams end first (the host's reads see it), then the device leaves the class folder.
    CloseAll();
    const std::string folder = GetUsbLinkClassFolder(m_classGuid);
    const std::string gone = GoneName(folder, m_name);
    std::error_code error;
    // Renaming first makes the removal one IN_MOVED_FROM for watchers instead of a folder emptying
    // in place; removing in place is the fallback when the rename fails.
    if (::rename(DevicePath().c_str(), gone.c_str()) == 0)
        std::filesystem::remove_all(gone, error);
    else
        std::filesystem::remove_all(DevicePath(), error);
    m_changed.notify_all();
}

// shutdown acts on the socket itself, so the host sees its stream end even while another
// descriptor, such as a dup held by SendToHost, still refers to it.
void CUsbLinkSimDevice::CloseAll() // caller holds m_lock
{
    for (SPipe& pipe : m_pipes) {
        for (int fd : pipe.connections) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        pipe.connections.clear();
        if (pipe.listener >= 0)
            ::close(pipe.listener);
        pipe.listener = -1;
    }
}

// The poll list is rebuilt each pass from m_pipes, so connections accepted or dropped in the last
// pass are included. The stop signal is never reset here, so once set it ends the thread.
void CUsbLinkSimDevice::Run()
{
    std::vector<uint8_t> buffer(kHostPacketBufferSize);
    for (;;) {
        // Who is who in the poll list: the stop signal, then each pipe's listener and connections.
        struct SEntry {
            size_t pipe;
            int fd;
            bool listener;
        };
        std::vector<pollfd> fds = {{m_stop->Descriptor(), POLLIN, 0}};
        // entries runs parallel to fds; the first entry only fills the stop signal's slot.
        std::vector<SEntry> entries = {{0, -1, false}};
        {
            std::lock_guard<std::mutex> hold(m_lock);
            for (size_t i = 0; i < m_pipes.size(); ++i) {
                fds.push_back({m_pipes[i].listener, POLLIN, 0});
                entries.push_back({i, m_pipes[i].listener, true});
                for (int fd : m_pipes[i].connections) {
                    // IN connections are only watched for the host closing them.
                    fds.push_back({fd, short(m_pipes[i].in ? 0 : POLLIN), 0});
                    entries.push_back({i, fd, false});
                }
            }
        }
        // After an interruption every revents is still the 0 it was built with, so the pass does
        // nothing and the list is rebuilt.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        for (size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            const SEntry& e = entries[k];
            if (e.listener) {
                // Failures, EAGAIN among them, are skipped and the listener is polled again.
                // m_opens counts every accepted connection, including those closed later.
                const int fd = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_pipes[e.pipe].connections.push_back(fd);
                    ++m_opens;
                    m_changed.notify_all();
                }
                continue;
            }
            ssize_t n = -1;
            if (fds[k].revents & POLLIN)
                n = ::recv(e.fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n > 0) {
                const size_t length = std::min(size_t(n), buffer.size());
                // The handler is copied under the lock and called after it is released, so it may
                // call back into the device, for instance SendToHost, without deadlocking on
                // m_lock.
                HostDataHandler handler;
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_fromHost.insert(m_fromHost.end(), buffer.begin(), buffer.begin() + ptrdiff_t(length));
                    m_packetSizes.push_back(size_t(n));
                    handler = m_handler;
                    m_changed.notify_all();
                }
                if (handler)
                    handler(buffer.data(), length);
                continue;
            }
            // Zero bytes, or hangup without POLLIN, reach the close below.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The host closed its end (or it broke).
            std::lock_guard<std::mutex> hold(m_lock);
            std::erase(m_pipes[e.pipe].connections, e.fd);
            ::close(e.fd);
            m_changed.notify_all();
        }
    }
}

// Waits, within one deadline, until the first IN pipe has a connection, then sends on a dup of the
// newest connection so the lock is not held while sending. Bytes go out in packets of at most
// packetSize: 150 bytes at 64 are sent as 64, 64 and 22. Empty bytes succeed with no packet once
// connected.
bool CUsbLinkSimDevice::SendToHost(const std::vector<uint8_t>& bytes, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    uint16_t packetSize = 0;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        auto ready = [&] {
            for (const SPipe& pipe : m_pipes) {
                if (pipe.in) {
                    if (!m_plugged || pipe.connections.empty() || pipe.packetSize == 0)
                        return false;
                    fd = ::dup(pipe.connections.back());
                    packetSize = pipe.packetSize;
                    return fd >= 0;
                }
            }
            return false;
        };
        if (!m_changed.wait_until(hold, deadline, ready))
            return false;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const size_t n = std::min(bytes.size() - at, size_t(packetSize));
        pollfd p{fd, POLLOUT, 0};
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The remaining time is recomputed before each packet so that the whole send keeps to the
        // original deadline.
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ok = false;
            break;
        }
        const ssize_t w = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A packet that could not be sent yet is retried at the same offset.
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        ok = w == ssize_t(n);
        at += n;
    }
    ::close(fd);
    return ok;
}

// m_fromHost accumulates every packet and is not cleared, so this answers everything received so
// far, even when fewer than atLeast bytes arrived in time.
std::vector<uint8_t> CUsbLinkSimDevice::ReceivedFromHost(size_t atLeast, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_fromHost.size() >= atLeast; });
    return m_fromHost;
}

std::vector<size_t> CUsbLinkSimDevice::HostPacketSizes() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_packetSizes;
}

uint32_t CUsbLinkSimDevice::PipeOpenCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_opens;
}

// m_opens is a running total, so count must include earlier opens.
bool CUsbLinkSimDevice::WaitForPipeOpens(uint32_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_opens >= count; });
}

void CUsbLinkSimDevice::SetHostDataHandler(HostDataHandler handler)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_handler = std::move(handler);
}

} // namespace ZPlatform
