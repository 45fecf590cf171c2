/*
 * Keeps the driver's port table and turns each control request into either a change to that table
 * or a reply record. Port identifiers in requests are 2n for sending to port n and 2n + 1 for
 * reading from it. HandleRequest counts the request, Dispatch picks a handler by its code, and the
 * handler's error and output are then encoded into the reply. Bytes that programs write are
 * appended to each reader's pending string, and Flush pushes them into the read channels without
 * blocking. When a channel is full, BlockedChannels and FlushReads let the caller retry later; a
 * channel that fails ends its read.
 */
#include "drivers/vmidi/zvvmidid/VMidiDriverCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

// Name characters that fit in a port record: the bytes from the name offset to the end of the
// record, at two bytes per UTF-16 character.
constexpr DWORD kPortRecordNameChars = (kVMidiPortRecordSize - kVMidiPortRecordNameOffset) / 2;
// Name characters a set-name request can carry: kVMidiPortNameSize minus the 4-byte port number
// that leads the request, at two bytes per character.
constexpr DWORD kSetNameChars = (kVMidiPortNameSize - 4) / 2;

// Identifier 7 is port 3 and a read identifier; identifier 6 is port 3's send side.
DWORD PortOf(DWORD identifier) { return identifier / 2; }
bool IsReadIdentifier(DWORD identifier) { return (identifier & 1) != 0; }

// Only a Unix sequenced-packet socket is accepted as a read channel: the driver writes records to
// it without waiting, and each record must arrive whole and apart from the next.
bool IsReadChannel(int fd)
{
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return false;
    size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

} // namespace

// The port count is clamped to kVMidiMaxVirtualPorts. Every slot gets its number, and slots from
// kVMidiFirstLinkPort on are marked as link slots. Only the first m_portCount slots exist, each
// named by DefaultPortName. The host is not told anything here.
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

// Must be called once the host can take OnPortAdded. It announces every existing slot in array
// order.
void CVMidiDriverCore::Start()
{
    for (const CPortState& port : m_ports)
        if (port.exists)
            m_host->OnPortAdded(port.info);
}

// Port numbers are shown counting from 1, so port 0's name ends in 1. The ASCII text is widened to
// UTF-16 byte by byte.
std::u16string CVMidiDriverCore::DefaultPortName(DWORD port)
{
    char text[48];
    std::snprintf(text, sizeof text, "Zelvor Virtual MIDI %u", unsigned(port + 1));
    return std::u16string(text, text + std::strlen(text));
}

// Checks bounds before indexing, so numbers taken straight from requests can be passed in.
bool CVMidiDriverCore::PortExists(DWORD port) const { return port < kVMidiMaxPorts && m_ports[port].exists; }

std::vector<CVMidiPortInfo> CVMidiDriverCore::Ports() const
{
    std::vector<CVMidiPortInfo> ports;
    for (const CPortState& port : m_ports)
        if (port.exists)
            ports.push_back(port.info);
    return ports;
}

// channel is taken by value: unless StartRead moves it into a read, it is closed when this
// returns.
bool CVMidiDriverCore::HandleRequest(uint64_t owner, const CVMidiRequest& request, CUniqueFd channel,
                                     std::vector<BYTE>* reply)
{
    ++m_statistics.requests;
    // m_output keeps its capacity between requests, so building the output does not need a fresh
    // allocation each time.
    std::vector<BYTE>& output = m_output;
    output.clear();
    // A no-reply request gets no reply record, so its failure shows up only in the statistics.
    if (request.noReply) {
        // Only a send goes without a reply: any other code would leave its caller waiting.
        if (request.code != VMidiIoctl::SendData || SendData(request) != VMidiError::Success) {
            ++m_statistics.failedRequests;
            ++m_statistics.refusedNoReply;
        }
        return false;
    }
    DWORD error = Dispatch(owner, request, channel, &output);
    // Output larger than the caller's capacity is turned into InsufficientBuffer with empty
    // output, rather than a cut-off reply.
    if (error == VMidiError::Success && output.size() > request.outputCapacity)
        error = VMidiError::InsufficientBuffer;
    if (error != VMidiError::Success) {
        ++m_statistics.failedRequests;
        output.clear();
    }
    // The reply always carries the error code; output bytes go with it only on success.
    EncodeVMidiReply(error == VMidiError::Success, error, output.data(), DWORD(output.size()), reply);
    return true;
}

// channel is passed by reference so that only StartRead takes it over. For every other code it is
// left to close with HandleRequest's copy.
DWORD CVMidiDriverCore::Dispatch(uint64_t owner, const CVMidiRequest& request, CUniqueFd& channel,
                                 std::vector<BYTE>* output)
{
    switch (request.code) {
    case VMidiIoctl::GetPortCount:
        // Reports only the virtual port count; link ports are not included.
        output->resize(4);
        VMidiPut32(output->data(), m_portCount);
        return VMidiError::Success;
    case VMidiIoctl::GetPortRecord:
        return GetPortRecord(request, output);
    case VMidiIoctl::SendData:
        return SendData(request);
    case VMidiIoctl::StartRead:
        return StartRead(owner, request, channel, output);
    case VMidiIoctl::StopRead:
        return StopRead(owner, request);
    case VMidiIoctl::ReadData:
        return ReadData(owner, request, output);
    case VMidiIoctl::SetPortCount:
        return SetPortCount(request);
    case VMidiIoctl::SetPortName:
        return SetPortName(request);
    case VMidiIoctl::AddLinkPort:
        return AddLinkPort(owner, request, output);
    case VMidiIoctl::RemoveLinkPort:
        return RemoveLinkPort(owner, request);
    case VMidiIoctl::ListLinkPorts:
        return ListLinkPorts(request, output);
    default:
        return VMidiError::InvalidFunction;
    }
}

// Index i answers for port i / 2: an even index is its send side and an odd index its read side.
// With 3 ports, indices 0 to 5 are valid, and index 5 is port 2's read side. The in-use flag looks
// at the programs on the other end: the read side is in use when programs write, the send side
// when programs read.
DWORD CVMidiDriverCore::GetPortRecord(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < 4 || request.outputCapacity < kVMidiPortQuerySize)
        return VMidiError::InvalidParameter;
    const DWORD index = VMidiGet32(request.input);
    // The bound is 2 * m_portCount, so only virtual ports are enumerated here.
    if (index >= 2 * m_portCount)
        return VMidiError::InvalidParameter;
    const CPortState& port = m_ports[index / 2];
    const bool serviceReads = (index & 1) != 0;
    const DWORD use = m_host->PortUse(port.info.port);
    DWORD flags = serviceReads ? kVMidiPortFlagServiceReads : 0;
    if (use & (serviceReads ? kVMidiUseProgramsWrite : kVMidiUseProgramsRead))
        flags |= kVMidiPortFlagInUse;
    // The output is zero-filled first so that bytes not written stay zero. The requested index
    // leads, and the record follows at offset 4.
    output->assign(kVMidiPortQuerySize, 0);
    BYTE* record = output->data() + 4;
    VMidiPut32(output->data(), index);
    VMidiPut32(record, 2 * port.info.port + (serviceReads ? 1 : 0));
    VMidiPut32(record + 4, flags);
    VMidiPutName(record + kVMidiPortRecordNameOffset, kPortRecordNameChars, port.info.name);
    return VMidiError::Success;
}

// The header holds an identifier and a byte count, and the data follows it. The count may be
// smaller than what follows but not larger: with an input 10 bytes past the header, a count of 11
// is refused. A link port accepts data only if it was added with kVMidiLinkFromNetwork.
DWORD CVMidiDriverCore::SendData(const CVMidiRequest& request)
{
    if (request.inputLength < kVMidiSendHeaderSize)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    const DWORD length = VMidiGet32(request.input + 4);
    if (IsReadIdentifier(identifier) || length > request.inputLength - kVMidiSendHeaderSize ||
        !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    const CPortState& port = m_ports[PortOf(identifier)];
    if (port.info.link && !(port.info.directions & kVMidiLinkFromNetwork))
        return VMidiError::InvalidParameter;
    m_statistics.bytesToPrograms += length;
    // An empty send still succeeds, but the host is not called.
    if (length)
        m_host->OnDataToPrograms(port.info.port, request.input + kVMidiSendHeaderSize, length);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::StartRead(uint64_t owner, const CVMidiRequest& request, CUniqueFd& channel,
                                  std::vector<BYTE>* output)
{
    // The input must be exactly one of the two start-read sizes; only the leading identifier is
    // used.
    if (request.inputLength != kVMidiStartReadSize32 && request.inputLength != kVMidiStartReadSize64)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)) || !channel.Valid() ||
        !IsReadChannel(channel.Get()))
        return VMidiError::InvalidParameter;
    CPortState& port = m_ports[PortOf(identifier)];
    CRead* read = FindRead(port, owner);
    // The host hears only about a new read. A restart by the same owner swaps in the new channel
    // and keeps the pending bytes and queued channel records.
    const bool added = !read;
    if (!read) {
        port.reads.emplace_back();
        read = &port.reads.back();
        read->owner = owner;
    }
    // A read started again keeps what waits for it: connections handed over stay with the reader.
    read->channel = std::move(channel);
    // Echoes the input's first bytes back, at most kVMidiStartReadOutputSize and no more than the
    // caller's capacity.
    output->assign(request.input, request.input + std::min<DWORD>(kVMidiStartReadOutputSize, request.outputCapacity));
    if (added)
        m_host->OnReadsChanged(port.info.port);
    return VMidiError::Success;
}

// Stopping a read this owner never started still succeeds; EndRead then finds nothing and tells
// the host nothing.
DWORD CVMidiDriverCore::StopRead(uint64_t owner, const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    EndRead(m_ports[PortOf(identifier)], owner);
    return VMidiError::Success;
}

// Hands back pending bytes up to the next channel record, at most kVMidiMaxReadChunk and no more
// than fits after the header. An owner with no read gets a header with a count of 0. The header
// echoes the identifier and the second input word, or 0 when the input is only 4 bytes.
DWORD CVMidiDriverCore::ReadData(uint64_t owner, const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < 4 || request.outputCapacity < kVMidiReadHeaderSize)
        return VMidiError::InvalidParameter;
    const DWORD identifier = VMidiGet32(request.input);
    if (!IsReadIdentifier(identifier) || !PortExists(PortOf(identifier)))
        return VMidiError::InvalidParameter;
    // What the read channel had no room for; the channel itself carries the rest.
    CRead* read = FindRead(m_ports[PortOf(identifier)], owner);
    const size_t available = read ? read->BytesBeforeRecord() : 0;
    const size_t count =
        std::min<size_t>({available, kVMidiMaxReadChunk, request.outputCapacity - kVMidiReadHeaderSize});
    output->resize(kVMidiReadHeaderSize + count);
    VMidiPut32(output->data(), identifier);
    VMidiPut32(output->data() + 4, request.inputLength >= 8 ? VMidiGet32(request.input + 4) : 0);
    VMidiPut32(output->data() + 8, DWORD(count));
    if (count) {
        std::memcpy(output->data() + kVMidiReadHeaderSize, read->pending.data(), count);
        // Stopping at the next channel record keeps that record in its place, because Consume
        // moves its offset down by count.
        read->Consume(count);
    }
    return VMidiError::Success;
}

// Shrinking removes the ports from count up to the old count, ending their reads. Growing creates
// the new ports with default names and announces each one. Going from 4 to 2 removes ports 2 and
// 3; going back to 4 adds them again under their default names, not their old ones.
DWORD CVMidiDriverCore::SetPortCount(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD count = VMidiGet32(request.input);
    if (count > kVMidiMaxVirtualPorts)
        return VMidiError::InvalidParameter;
    for (DWORD n = count; n < m_portCount; ++n)
        RemovePort(n);
    for (DWORD n = m_portCount; n < count; ++n) {
        m_ports[n].exists = true;
        m_ports[n].info.name = DefaultPortName(n);
        m_host->OnPortAdded(m_ports[n].info);
    }
    // Updated only after both loops, since their bounds use the old value.
    m_portCount = count;
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::SetPortName(const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD portNumber = VMidiGet32(request.input);
    if (!PortExists(portNumber))
        return VMidiError::InvalidParameter;
    // The name is taken from the bytes after the port number, limited by kSetNameChars and then by
    // kVMidiMaxNameChars. PortExists also accepts link ports, so they can be renamed here too.
    const size_t areaChars = std::min<size_t>((request.inputLength - 4) / 2, kSetNameChars);
    CPortState& port = m_ports[portNumber];
    port.info.name = VMidiGetName(request.input + 4, areaChars, kVMidiMaxNameChars);
    m_host->OnPortRenamed(port.info);
    return VMidiError::Success;
}

// A wanted number of 0 asks for the lowest free link slot; any other number must be a free slot in
// the link range. Only the known direction bits are kept, and a request with none of them is
// refused.
DWORD CVMidiDriverCore::AddLinkPort(uint64_t owner, const CVMidiRequest& request, std::vector<BYTE>* output)
{
    if (request.inputLength < kVMidiLinkRecordSize || request.outputCapacity < 4)
        return VMidiError::InvalidParameter;
    const DWORD directions = VMidiGet32(request.input + 4) & kVMidiLinkDirections;
    if (!directions)
        return VMidiError::InvalidParameter;
    const DWORD wanted = VMidiGet32(request.input);
    DWORD portNumber = kVMidiFirstLinkPort;
    if (wanted) {
        if (wanted < kVMidiFirstLinkPort || wanted >= kVMidiMaxPorts || m_ports[wanted].exists)
            return VMidiError::InvalidParameter;
        portNumber = wanted;
    } else {
        while (portNumber < kVMidiMaxPorts && m_ports[portNumber].exists)
            ++portNumber;
        if (portNumber == kVMidiMaxPorts)
            return VMidiError::NoSystemResources;
    }
    CPortState& port = m_ports[portNumber];
    const BYTE* id = request.input + kVMidiLinkDeviceIdOffset;
    port.exists = true;
    // linkOwner ties the port to this connection, which is what RemoveLinkPort and OnOwnerClosed
    // check.
    port.linkOwner = owner;
    port.info.directions = directions;
    port.info.deviceMajor = VMidiGet16(id);
    port.info.deviceMinor = VMidiGet16(id + 2);
    port.info.deviceSerial = VMidiGet32(id + 4);
    port.info.deviceSubIndex = VMidiGet16(id + 8);
    port.info.name = VMidiGetName(request.input + kVMidiLinkNameOffset, kVMidiLinkNameChars, kVMidiMaxNameChars);
    m_host->OnPortAdded(port.info);
    // The full record is built and then cut to the caller's capacity. The check above keeps that
    // capacity at 4 or more, so at least the port number goes back.
    output->assign(kVMidiLinkRecordSize, 0);
    FillLinkRecord(port, output->data());
    output->resize(std::min<DWORD>(kVMidiLinkRecordSize, request.outputCapacity));
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::RemoveLinkPort(uint64_t owner, const CVMidiRequest& request)
{
    if (request.inputLength < 4)
        return VMidiError::InvalidParameter;
    const DWORD portNumber = VMidiGet32(request.input);
    // Numbers below kVMidiFirstLinkPort are refused, so virtual ports can go only through
    // SetPortCount.
    if (portNumber < kVMidiFirstLinkPort || !PortExists(portNumber))
        return VMidiError::InvalidParameter;
    // Another service's port serves that service's programs: it goes with that service.
    if (m_ports[portNumber].linkOwner != owner)
        return VMidiError::AccessDenied;
    RemovePort(portNumber);
    return VMidiError::Success;
}

DWORD CVMidiDriverCore::ListLinkPorts(const CVMidiRequest& request, std::vector<BYTE>* output)
{
    // Link ports are counted first so that the buffer check can refuse before anything is built.
    // With 3 link ports the output is 4 + 3 * kVMidiLinkRecordSize bytes: the count followed by
    // the records in slot order.
    DWORD count = 0;
    for (DWORD n = kVMidiFirstLinkPort; n < kVMidiMaxPorts; ++n)
        count += m_ports[n].exists ? 1 : 0;
    const DWORD needed = 4 + count * kVMidiLinkRecordSize;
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

// The flags start from the port's directions and add an in-use bit for a direction only when
// programs hold that end open. Programs writing feed the to-network side; programs reading take
// the from-network side.
void CVMidiDriverCore::FillLinkRecord(const CPortState& port, BYTE* record)
{
    const DWORD use = m_host->PortUse(port.info.port);
    DWORD flags = port.info.directions;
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

// An owner has at most one read per port, because StartRead reuses a read it finds instead of
// adding another.
CVMidiDriverCore::CRead* CVMidiDriverCore::FindRead(CPortState& port, uint64_t owner)
{
    for (CRead& read : port.reads)
        if (read.owner == owner)
            return &read;
    return nullptr;
}

// Erasing a read drops its pending bytes and queued descriptors with it. The host hears only when
// a read was actually removed.
void CVMidiDriverCore::EndRead(CPortState& port, uint64_t owner)
{
    const size_t before = port.reads.size();
    port.reads.erase(std::remove_if(port.reads.begin(), port.reads.end(),
                                    [owner](const CRead& read) { return read.owner == owner; }),
                     port.reads.end());
    if (port.reads.size() != before)
        m_host->OnReadsChanged(port.info.port);
}

// Each channel record's offset drops by count, floored at 0. A record at 5 sits at 2 after
// consuming 3; a record at 2 sits at 0 and goes out next.
void CVMidiDriverCore::CRead::Consume(size_t count)
{
    pending.erase(0, count);
    for (CChannelRecord& record : records)
        record.at -= std::min(record.at, count);
}

uint64_t CVMidiDriverCore::SoleReader(DWORD port) const
{
    // Returning 0 means no single reader, since owners are never 0.
    return port < kVMidiMaxPorts && m_ports[port].reads.size() == 1 ? m_ports[port].reads.front().owner : 0;
}

bool CVMidiDriverCore::IsReading(DWORD port, uint64_t owner) const
{
    if (port >= kVMidiMaxPorts)
        return false;
    for (const CRead& read : m_ports[port].reads)
        if (read.owner == owner)
            return true;
    return false;
}

// The record's offset is the current pending length, so it goes out after every byte already
// queued. The descriptor is duplicated with close-on-exec, and the caller keeps its own. If the
// flush then fails, the read ends, yet the answer is still true.
bool CVMidiDriverCore::QueueChannelRecord(DWORD portNumber, uint64_t owner, DWORD kind, int fd)
{
    if (portNumber >= kVMidiMaxPorts)
        return false;
    CPortState& port = m_ports[portNumber];
    CRead* read = FindRead(port, owner);
    if (!read)
        return false;
    CChannelRecord record;
    record.at = read->pending.size();
    record.kind = kind;
    if (fd >= 0) {
        record.fd.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!record.fd.Valid())
            return false;
    }
    read->records.push_back(std::move(record));
    // 2n + 1 is the read identifier of port n.
    if (!Flush(2 * portNumber + 1, *read))
        EndRead(port, owner);
    return true;
}

int CVMidiDriverCore::ReadChannel(DWORD port, uint64_t owner) const
{
    if (port >= kVMidiMaxPorts)
        return -1;
    for (const CRead& read : m_ports[port].reads)
        if (read.owner == owner)
            return read.channel.Get();
    return -1;
}

// Reads end before the port goes, so the host hears OnReadsChanged before OnPortRemoved.
// Directions are reset to the default, and AddLinkPort sets them again when it reuses the slot.
void CVMidiDriverCore::RemovePort(DWORD portNumber)
{
    CPortState& port = m_ports[portNumber];
    const bool hadReads = !port.reads.empty();
    port.reads.clear();
    if (hadReads)
        m_host->OnReadsChanged(portNumber);
    port.exists = false;
    port.linkOwner = 0;
    port.info.name.clear();
    port.info.directions = kVMidiLinkDirections;
    m_host->OnPortRemoved(portNumber);
}

void CVMidiDriverCore::OnOwnerClosed(uint64_t owner)
{
    // Reads end on every port first; after that, the owner's link ports are removed.
    for (CPortState& port : m_ports)
        EndRead(port, owner);
    // Nobody serves its link ports any more; a program would write into them for nothing.
    for (DWORD n = kVMidiFirstLinkPort; n < kVMidiMaxPorts; ++n)
        if (m_ports[n].exists && m_ports[n].linkOwner == owner)
            RemovePort(n);
}

void CVMidiDriverCore::OnDataFromPrograms(DWORD portNumber, const BYTE* data, size_t size)
{
    if (!size)
        return;
    // Every byte counts as received. Bytes for a missing port, a port with no reader, or a link
    // port without kVMidiLinkToNetwork are counted as dropped in full.
    m_statistics.bytesFromPrograms += size;
    if (!PortExists(portNumber)) {
        m_statistics.droppedFromPrograms += size;
        return;
    }
    CPortState& port = m_ports[portNumber];
    if (port.reads.empty() || (port.info.link && !(port.info.directions & kVMidiLinkToNetwork))) {
        m_statistics.droppedFromPrograms += size;
        return;
    }
    const DWORD identifier = 2 * portNumber + 1;
    bool ended = false;
    for (auto it = port.reads.begin(); it != port.reads.end();) {
        // Each reader takes what fits under kVMidiMaxPendingBytes, and the rest is dropped for
        // that reader alone. With 65,000 bytes pending and a 1,000-byte write, 536 bytes are taken
        // and 464 dropped.
        const size_t room = kVMidiMaxPendingBytes - std::min(it->pending.size(), kVMidiMaxPendingBytes);
        const size_t taken = std::min(room, size);
        it->pending.append(reinterpret_cast<const char*>(data), taken);
        m_statistics.droppedFromPrograms += size - taken;
        // A failing channel ends only that read, and the host is told once, after the loop.
        if (Flush(identifier, *it)) {
            ++it;
        } else {
            it = port.reads.erase(it);
            ended = true;
        }
    }
    if (ended)
        m_host->OnReadsChanged(portNumber);
}

// A channel record goes out, with its descriptor attached, once no pending bytes come before it.
// Otherwise a read record carries the bytes before the next channel record, up to
// kVMidiMaxReadChunk. A full channel leaves the rest pending; any other send error counts
// everything still pending as dropped.
bool CVMidiDriverCore::Flush(DWORD identifier, CRead& read)
{
    BYTE record[kVMidiMaxReadRecordSize];
    while (read.Waiting()) {
        const bool channelRecord = !read.records.empty() && read.records.front().at == 0;
        DWORD count = 0;
        size_t size;
        int fd = -1;
        if (channelRecord) {
            size = EncodeVMidiChannelRecord(identifier, read.records.front().kind, record);
            fd = read.records.front().fd.Get();
        } else {
            count = DWORD(std::min<size_t>(read.BytesBeforeRecord(), kVMidiMaxReadChunk));
            size = EncodeVMidiReadRecord(identifier, reinterpret_cast<const BYTE*>(read.pending.data()), count, record);
        }
        if (UnixSendWithFd(read.channel.Get(), record, size, fd, MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true; // the driver waits for room (BlockedChannels)
            m_statistics.droppedFromPrograms += read.pending.size();
            return false;
        }
        // Only a sent record is removed, so a retry after EAGAIN sends the same record again.
        if (channelRecord) {
            read.records.pop_front();
        } else {
            ++m_statistics.readRecords;
            read.Consume(count);
        }
    }
    return true;
}

// Appends to fds without clearing it. A read waits while it has pending bytes or channel records.
void CVMidiDriverCore::BlockedChannels(std::vector<int>* fds) const
{
    for (const CPortState& port : m_ports)
        for (const CRead& read : port.reads)
            if (read.Waiting())
                fds->push_back(read.channel.Get());
}

bool CVMidiDriverCore::ReadsBacklogged(DWORD port) const
{
    if (port >= kVMidiMaxPorts)
        return false;
    for (const CRead& read : m_ports[port].reads)
        if (read.pending.size() >= kVMidiReadHoldBackBytes)
            return true;
    return false;
}

void CVMidiDriverCore::FlushReads()
{
    // Reads with nothing waiting are skipped without a send; each port's read identifier is 2n +
    // 1.
    for (DWORD n = 0; n < kVMidiMaxPorts; ++n) {
        auto& reads = m_ports[n].reads;
        bool ended = false;
        for (auto it = reads.begin(); it != reads.end();) {
            if (!it->Waiting() || Flush(2 * n + 1, *it)) {
                ++it;
            } else {
                it = reads.erase(it);
                ended = true;
            }
        }
        if (ended)
            m_host->OnReadsChanged(n);
    }
}

} // namespace ZPlatform
