/*
 * Keeps the virtual MIDI driver's port table and answers control requests against it, with no I/O
 * of its own. HandleRequest passes each request through Dispatch to one handler per code. The
 * handler fills the shared m_output, and HandleRequest encodes it as the reply. The service reads
 * program data through a per-port eventfd and pending buffer. OnDataFromPrograms fills that buffer
 * and signals the eventfd, and ReadData drains it. The host is told of every port added, removed
 * or renamed, and is asked for port use when records are built.
 */
#include "platform/vmidi/VMidiDriverCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

// The number of UTF-16 units that fit in a port record after its name offset.
constexpr DWORD kPortRecordNameChars = (kVMidiPortRecordSize - kVMidiPortRecordNameOffset) / 2;
// The number of UTF-16 units in a set-name request after its 4-byte port number.
constexpr DWORD kSetNameChars = (kVMidiPortNameSize - 4) / 2;

// Identifiers are 2n for the service writing to port n and 2n + 1 for the service reading from it.
// For example, identifier 7 is port 3, read side.
DWORD PortOf(DWORD identifier) { return identifier / 2; }
bool IsReadIdentifier(DWORD identifier) { return (identifier & 1) != 0; }

// Only an eventfd is accepted as a read event: the driver writes to it, and any other kind of
// descriptor (a pipe, a socket, a file) could block the driver or be written into.
bool IsEventFd(int fd)
{
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate its output, hence the spare byte and the terminator added below.
    // A target longer than 63 bytes is cut short and cannot match.
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    return std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

} // namespace

// The count is clamped to kVMidiMaxVirtualPorts. Every slot gets its port number, and the slots
// from kVMidiFirstLinkPort up are marked as links even before they exist. The host is not called
// here, so Start must follow before it knows any port.
CVMidiDriverCore::CVMidiDriverCore(DWORD initialPortCount, IVMidiPortHost* host)
    : m_host(host), m_portCount(std::min(initialPortCount, kVMidiMaxVirtualPorts))
{
    for (DWORD n = 0; n < kVMidiMaxPorts; ++n) {
        m_ports[n].info.port = n;
        m_ports[n].info.link = n >= kVMidiFirstLinkPort;
    }
    for (DWORD n = 0; n < m_portCount; ++n) {
        m_ports[n].exists = true;
        m_ports[n].info.name = DefaultPortName(n);
    }
}

CVMidiDriverCore::~CVMidiDriverCore() = default;

void CVMidiDriverCore::Start()
{
    // Slot order puts virtual ports first, and link ports only exist after AddLinkPort.
    for (const CPortState& port : m_ports)
        if (port.exists)
            m_host->OnPortAdded(port.info);
}

std::u16string CVMidiDriverCore::DefaultPortName(DWORD port)
{
    char text[48];
    // Ports are numbered from 1 in the name, so port 0 is "Zelvor Virtual MIDI 1".
    std::snprintf(text, sizeof text, "Zelvor Virtual MIDI %u", unsigned(port + 1));
    // Each ASCII byte is widened to one UTF-16 unit.
    return std::u16string(text, text + std::strlen(text));
}

// Any slot below kVMidiMaxPorts counts, whether it is a virtual port or a link port.
bool CVMidiDriverCore::PortExists(DWORD port) const { return port < kVMidiMaxPorts && m_ports[port].exists; }

std::vector<CVMidiPortInfo> CVMidiDriverCore::Ports() const
{
    std::vector<CVMidiPortInfo> ports;
    for (const CPortState& port : m_ports)
        if (port.exists)
            ports.push_back(port.info);
    return ports;
}

void CVMidiDriverCore::HandleRequest(uint64_t owner, const CVMidiRequest& request, CUniqueFd event,
                                     std::vector<BYTE>* reply)
{
    ++m_statistics.requests;
    // m_output is reused across requests. The reply is encoded from it before the next request
    // clears it.
    std::vector<BYTE>& output = m_output;
    output.clear();
    // event stays owned by this frame. Dispatch gets a reference, so only StartRead moves it out.
    DWORD error = Dispatch(owner, request, event, &output);
    // The capacity check is made once here for every handler. For example, GetPortCount writes 4
    // bytes, and a capacity below 4 turns that into InsufficientBuffer.
    if (error == VMidiError::Success && output.size() > request.outputCapacity)
        error = VMidiError::InsufficientBuffer;
    if (error != VMidiError::Success) {
        ++m_statistics.failedRequests;
        // Any failure sends an empty payload, whatever the handler had written.
        output.clear();
    }
    EncodeVMidiReply(error == VMidiError::Success, error, output.data(), DWORD(output.size()), reply);
}

DWORD CVMidiDriverCore::Dispatch(uint64_t owner, const CVMidiRequest& request, CUniqueFd& event,
                                 std::vector<BYTE>* output)
{
    switch (request.code) {
    case VMidiIoctl::GetPortCount:
        output->resize(4);
        VMidiPut32(output->data(), m_portCount);
        return VMidiError::Success;
    case VMidiIoctl::GetPortRecord:
        return GetPortRecord(request, output);
    case VMidiIoctl::SendData:
        return SendData(request);
    case VMidiIoctl::StartRead:
        return StartRead(owner, request, event, output);
    case VMidiIoctl::StopRead:
        return StopRead(request);
    case VMidiIoctl::ReadData:
        return ReadData(request, output);
    case VMidiIoctl::SetPortCount:
        return SetPortCount(request);
    case VMidiIoctl::SetPortName:
        return SetPortName(request);
    case VMidiIoctl::AddLinkPort:
        return AddLinkPort(request, output);
    case VMidiIoctl::RemoveLinkPort:
        return RemoveLinkPort(request);
    case VMidiIoctl::ListLinkPorts:
        return ListLinkPorts(request, output);
    default:
        return VMidiError::InvalidFunction;
    }
}

DWORD CVMidiDriverCore::GetPortRecord(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < 4 || request.outputCapacity < kVMidiPortQuerySize)
        return VMidiError::InvalidParameter;
    const DWORD index = VMidiGet32(request.input);
    // Only virtual ports are enumerated here. index is an identifier, so for 3 ports the valid
    // range is 0 through 5.
    if (index >= 2 * m_portCount)
        return VMidiError::InvalidParameter;
    const CPortState& port = m_ports[index / 2];
    const bool serviceReads = (index & 1) != 0;
    const DWORD use = m_host->PortUse(port.info.port);
    DWORD flags = serviceReads ? kVMidiPortFlagServiceReads : 0;
    // A service read side is in use when programs write, and a service write side when programs
    // read.
    if (use & (serviceReads ? kVMidiUseProgramsWrite : kVMidiUseProgramsRead))
        flags |= kVMidiPortFlagInUse;
    // Layout: the index at 0, then the record at 4, made of the identifier, the flags and the
    // zero-filled name.
    output->assign(kVMidiPortQuerySize, 0);
    BYTE* record = output->data() + 4;
    VMidiPut32(output->data(), index);
    VMidiPut32(record, 2 * port.info.port + (serviceReads ? 1 : 0));
    VMidiPut32(record + 4, flags);
    VMidiPutName(record + kVMidiPortRecordNameOffset, kPortRecordNameChars, port.info.name);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::SendData(const CVMidiRequest& request)
{
    if (request.inputLength < kVMidiSendHeaderSize)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    const DWORD length = VMidiGet32(request.input + 4);
    // Only write identifiers (even ones) are accepted. The payload after the 8-byte header must
    // hold at least length bytes, and extra input bytes are ignored.
    if (IsReadIdentifier(identifier) || length > request.inputLength - kVMidiSendHeaderSize ||
        !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    const CPortState& port = m_ports[PortOf(identifier)];
    // A link port takes data only if its directions include data from the network.
    if (port.info.link && !(port.info.directions & kVMidiLinkFromNetwork))
        return VMidiError::InvalidParameter;
    m_statistics.bytesToPrograms += length;
    // An empty send succeeds and is counted without reaching the host.
    if (length)
        m_host->OnDataToPrograms(port.info.port, request.input + kVMidiSendHeaderSize, length);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::StartRead(uint64_t owner, const CVMidiRequest& request, CUniqueFd& event,
                                  std::vector<BYTE>* output)
{
    if (request.inputLength != kVMidiStartReadSize32 && request.inputLength != kVMidiStartReadSize64)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)) || !event.Valid() ||
        !IsEventFd(event.Get()))
        return VMidiError::InvalidParameter;
    // The driver must never block on it, whatever the program does with its own copy.
    const int fl = fcntl(event.Get(), F_GETFL);
    if (fl < 0 || fcntl(event.Get(), F_SETFL, fl | O_NONBLOCK) != 0)
        return VMidiError::InvalidParameter;
    CPortState& port = m_ports[PortOf(identifier)];
    // A second start on the same port replaces the first: the old event is released and unread
    // data is discarded.
    EndRead(port);
    port.readEvent = std::move(event);
    port.readOwner = owner;
    // The reply echoes the start of the request, limited by kVMidiStartReadOutputSize and the
    // caller's capacity.
    output->assign(request.input, request.input + std::min<DWORD>(kVMidiStartReadOutputSize, request.outputCapacity));
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::StopRead(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    // Pending data is discarded along with the event.
    EndRead(m_ports[PortOf(identifier)]);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::ReadData(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < 4 || request.outputCapacity < kVMidiReadHeaderSize)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    CPortState& port = m_ports[PortOf(identifier)];
    // For example, with 100 bytes pending and room for 40 after the header, 40 are returned and 60
    // stay queued. Nothing pending still succeeds, with a count of 0.
    const size_t count = std::min<size_t>({port.pending.size(), kVMidiMaxReadChunk,
                                           request.outputCapacity - kVMidiReadHeaderSize});
    output->resize(kVMidiReadHeaderSize + count);
    VMidiPut32(output->data(), identifier);
    // The second header word echoes the request's second word when one was sent, and is 0
    // otherwise.
    VMidiPut32(output->data() + 4, request.inputLength >= 8 ? VMidiGet32(request.input + 4) : 0);
    VMidiPut32(output->data() + 8, DWORD(count));
    std::memcpy(output->data() + kVMidiReadHeaderSize, port.pending.data(), count);
    port.pending.erase(0, count);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::SetPortCount(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    // The count may be 0, which removes every virtual port.
    const DWORD count = VMidiGet32(request.input);
    if (count > kVMidiMaxVirtualPorts)
        return VMidiError::InvalidParameter;
    // Shrinking removes ports from the top and reports each to the host. m_portCount keeps its old
    // value until after both loops, because they depend on it.
    for (DWORD n = count; n < m_portCount; ++n)
        RemovePort(n);
    // Growing adds slots with default names. A port removed earlier and added again loses any name
    // set before.
    for (DWORD n = m_portCount; n < count; ++n) {
        m_ports[n].exists = true;
        m_ports[n].info.name = DefaultPortName(n);
        m_host->OnPortAdded(m_ports[n].info);
    }
    m_portCount = count;
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::SetPortName(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    // This is a port number, not an identifier, and link ports can be renamed too.
    const DWORD portNumber = VMidiGet32(request.input);
    if (!PortExists(portNumber))
        return VMidiError::InvalidParameter;
    // An input of exactly 4 bytes gives an area of 0 units.
    const size_t areaChars = std::min<size_t>((request.inputLength - 4) / 2, kSetNameChars);
    CPortState& port = m_ports[portNumber];
    port.info.name = VMidiGetName(request.input + 4, areaChars, kVMidiMaxNameChars);
    m_host->OnPortRenamed(port.info);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::AddLinkPort(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < kVMidiLinkRecordSize || request.outputCapacity < 4)
        return VMidiError::InvalidParameter;
    // Unknown direction bits are masked off. A request with no known direction is refused.
    const DWORD directions = VMidiGet32(request.input + 4) & kVMidiLinkDirections;
    if (!directions)
        return VMidiError::InvalidParameter;
    // The first free link slot is taken, so numbers freed by RemoveLinkPort are reused.
    DWORD portNumber = kVMidiFirstLinkPort;
    while (portNumber < kVMidiMaxPorts && m_ports[portNumber].exists)
        ++portNumber;
    if (portNumber == kVMidiMaxPorts)
        return VMidiError::NoSystemResources;
    CPortState& port = m_ports[portNumber];
    const BYTE* id = request.input + kVMidiLinkDeviceIdOffset;
    port.exists = true;
    port.info.directions = directions;
    port.info.deviceMajor = VMidiGet16(id);
    port.info.deviceMinor = VMidiGet16(id + 2);
    port.info.deviceSerial = VMidiGet32(id + 4);
    port.info.deviceSubIndex = VMidiGet16(id + 8);
    port.info.name = VMidiGetName(request.input + kVMidiLinkNameOffset, kVMidiLinkNameChars, kVMidiMaxNameChars);
    // The host learns of the port before the reply is built, so PortUse in FillLinkRecord already
    // sees it.
    m_host->OnPortAdded(port.info);
    output->assign(kVMidiLinkRecordSize, 0);
    FillLinkRecord(port, output->data());
    // The full record is truncated to the caller's capacity. The check above guarantees at least
    // the 4-byte port number.
    output->resize(std::min<DWORD>(kVMidiLinkRecordSize, request.outputCapacity));
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::RemoveLinkPort(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD portNumber = VMidiGet32(request.input);
    // Virtual ports cannot be removed this way, only through SetPortCount.
    if (portNumber < kVMidiFirstLinkPort || !PortExists(portNumber))
        return VMidiError::InvalidParameter;
    RemovePort(portNumber);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::ListLinkPorts(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    DWORD count = 0;
    for (DWORD n = kVMidiFirstLinkPort; n < kVMidiMaxPorts; ++n)
        count += m_ports[n].exists ? 1 : 0;
    // For example, two link ports need 4 + 2 * kVMidiLinkRecordSize bytes. With none, the reply is
    // just a count of 0.
    const DWORD needed = 4 + count * kVMidiLinkRecordSize;
    // Unlike the other handlers, a short buffer fails up front rather than through the check in
    // HandleRequest.
    if (request.outputCapacity < needed)
        return VMidiError::InsufficientBuffer;
    output->assign(needed, 0);
    VMidiPut32(output->data(), count);
    BYTE* record = output->data() + 4;
    for (DWORD n = kVMidiFirstLinkPort; n < kVMidiMaxPorts; ++n) {
        if (!m_ports[n].exists)
            continue;
        FillLinkRecord(m_ports[n], record);
        record += kVMidiLinkRecordSize;
    }
    return VMidiError::Success;
}

void CVMidiDriverCore::FillLinkRecord(const CPortState& port, BYTE* record)
{
    const DWORD use = m_host->PortUse(port.info.port);
    DWORD flags = port.info.directions;
    // Data to the network comes from programs writing, so ToNetwork pairs with program writes and
    // FromNetwork with program reads.
    if ((flags & kVMidiLinkToNetwork) && (use & kVMidiUseProgramsWrite))
        flags |= kVMidiLinkInUseToNetwork;
    if ((flags & kVMidiLinkFromNetwork) && (use & kVMidiUseProgramsRead))
        flags |= kVMidiLinkInUseFromNetwork;
    std::memset(record, 0, kVMidiLinkRecordSize);
    VMidiPut32(record, port.info.port);
    VMidiPut32(record + 4, flags);
    BYTE* id = record + kVMidiLinkDeviceIdOffset;
    VMidiPut16(id, port.info.deviceMajor);
    VMidiPut16(id + 2, port.info.deviceMinor);
    VMidiPut32(id + 4, port.info.deviceSerial);
    VMidiPut16(id + 8, port.info.deviceSubIndex);
    VMidiPutName(record + kVMidiLinkNameOffset, kVMidiLinkNameChars, port.info.name);
}

void CVMidiDriverCore::EndRead(CPortState& port)
{
    // The slot is left with no reader, so OnDataFromPrograms drops data for it until the next
    // StartRead.
    port.readEvent.Reset();
    port.readOwner = 0;
    port.pending.clear();
}

void CVMidiDriverCore::RemovePort(DWORD portNumber)
{
    CPortState& port = m_ports[portNumber];
    EndRead(port);
    port.exists = false;
    port.info.name.clear();
    // Directions return to their default, so a reused slot starts as it did at construction.
    port.info.directions = kVMidiLinkDirections;
    m_host->OnPortRemoved(portNumber);
}

void CVMidiDriverCore::OnOwnerClosed(uint64_t owner)
{
    for (CPortState& port : m_ports)
        if (port.readEvent.Valid() && port.readOwner == owner)
            EndRead(port);
}

void CVMidiDriverCore::OnDataFromPrograms(DWORD portNumber, const BYTE* data, size_t size)
{
    // Empty writes are not counted at all.
    if (!size)
        return;
    // Every byte is counted here, including the ones dropped below.
    m_statistics.bytesFromPrograms += size;
    if (!PortExists(portNumber)) {
        m_statistics.droppedFromPrograms += size;
        return;
    }
    CPortState& port = m_ports[portNumber];
    if (!port.readEvent.Valid() || (port.info.link && !(port.info.directions & kVMidiLinkToNetwork))) {
        m_statistics.droppedFromPrograms += size;
        return;
    }
    // pending never exceeds the limit, because each append is capped to the room left. For
    // example, with 65000 of 65536 bytes pending, a 1000-byte write keeps 536 and drops 464.
    const size_t room = kVMidiMaxPendingBytes - port.pending.size();
    const size_t taken = std::min(room, size);
    port.pending.append(reinterpret_cast<const char*>(data), taken);
    m_statistics.droppedFromPrograms += size - taken;
    // The event is signalled even when nothing fit, so the service is still prompted to read.
    Signal(port.readEvent.Get());
}

void CVMidiDriverCore::Signal(int eventFd)
{
    // Non-blocking, and only when the counter has room: a program that fills its own event's
    // counter must not stall the driver.
    pollfd p{eventFd, POLLOUT, 0};
    // A zero timeout makes this a check, not a wait.
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
        return;
    const uint64_t one = 1;
    ssize_t rc;
    do {
        // An eventfd takes an 8-byte counter increment. Only an interrupted write is retried, and
        // any other failure is ignored.
        rc = write(eventFd, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
}

} // namespace ZPlatform
