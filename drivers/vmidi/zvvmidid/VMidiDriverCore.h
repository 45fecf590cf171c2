#pragma once
// The virtual MIDI driver's state and its control codes: the virtual and link ports with their
// names, and per port the reads that control connections started, each with its read channel and
// the data programs wrote that its reader has not taken yet. Beyond writing read records into the
// channels (never blocking) it does no I/O. The transports (port sockets, ALSA sequencer ports)
// and the device socket drive it from one thread; it is not thread-safe.
//
// Every control connection (owner) has reads and link ports of its own: several services may use
// the driver at once, each one gets what programs write to the ports it reads, and one's stop,
// close or link-port removal never ends another's.
#include "platform/sockets/UnixSocket.h"
#include "platform/vmidi/VMidiControl.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ZPlatform {

// What programs have of a port open (bits of IVMidiPortHost::PortUse).
constexpr DWORD kVMidiUseProgramsWrite = 0x1; // data from programs, read by the service on 2n + 1
constexpr DWORD kVMidiUseProgramsRead = 0x2;  // data to programs, written by the service on 2n

// Data a reader's channel had no room for yet, per read; beyond this, what programs write is
// dropped for that reader (and counted) until it takes its records again. Port sockets never get
// there: the driver stops reading a port's programs once a reader has kVMidiReadHoldBackBytes
// waiting, so their writes wait instead (only sequencer input, which cannot be held back, can).
constexpr size_t kVMidiMaxPendingBytes = 64 * 1024;
constexpr size_t kVMidiReadHoldBackBytes = 1024;
constexpr DWORD kVMidiDefaultPortCount = 4;

struct CVMidiPortInfo {
    DWORD port = 0;
    bool link = false;
    DWORD directions = kVMidiLinkDirections; // link ports: kVMidiLinkToNetwork | kVMidiLinkFromNetwork
    std::u16string name;
    // Link ports: the remote device's identifier.
    WORD deviceMajor = 0;
    WORD deviceMinor = 0;
    DWORD deviceSerial = 0;
    WORD deviceSubIndex = 0;
};

// The core's view of the transports.
class IVMidiPortHost {
public:
    virtual ~IVMidiPortHost() = default;
    virtual void OnPortAdded(const CVMidiPortInfo& port) = 0;
    virtual void OnPortRemoved(DWORD port) = 0;
    virtual void OnPortRenamed(const CVMidiPortInfo& port) = 0;
    // Bytes the service sent to a port's programs.
    virtual void OnDataToPrograms(DWORD port, const BYTE* data, size_t size) = 0;
    // kVMidiUse* bits of what programs have open.
    virtual DWORD PortUse(DWORD port) = 0;
    // A read of the port started or ended.
    virtual void OnReadsChanged(DWORD port) { (void)port; }
};

struct CVMidiCoreStatistics {
    uint64_t requests = 0;
    uint64_t failedRequests = 0;
    uint64_t bytesFromPrograms = 0;
    uint64_t droppedFromPrograms = 0; // nobody reading, or a reader's pending data was full
    uint64_t bytesToPrograms = 0;
    uint64_t readRecords = 0;    // written into read channels
    uint64_t refusedNoReply = 0; // no-reply requests that failed (there is nobody to tell)
};

class CVMidiDriverCore {
public:
    CVMidiDriverCore(DWORD initialPortCount, IVMidiPortHost* host);
    ~CVMidiDriverCore();
    CVMidiDriverCore(const CVMidiDriverCore&) = delete;
    CVMidiDriverCore& operator=(const CVMidiDriverCore&) = delete;

    // Announces the initial ports to the host.
    void Start();

    // One control request from the control connection owner (never 0). channel is the descriptor
    // that came with it (taken over by a start-read, closed otherwise). Answers whether a reply is
    // owed; the reply record then is in *reply.
    bool HandleRequest(uint64_t owner, const CVMidiRequest& request, CUniqueFd channel, std::vector<BYTE>* reply);
    // A control connection went away: the reads it started end and the link ports it added go.
    void OnOwnerClosed(uint64_t owner);

    // A program wrote to a port: the bytes go into the read channel of every reader of the port.
    void OnDataFromPrograms(DWORD port, const BYTE* data, size_t size);
    // Read channels that were full when their data came: the descriptors to wait on for room, and
    // the retry once there is room.
    void BlockedChannels(std::vector<int>* fds) const;
    void FlushReads();
    // Whether a reader of the port has kVMidiReadHoldBackBytes or more waiting: what the port's
    // programs write is left in their sockets until it has taken them.
    bool ReadsBacklogged(DWORD port) const;

    // The port's only reader, or 0 when it has none or several.
    uint64_t SoleReader(DWORD port) const;
    bool IsReading(DWORD port, uint64_t owner) const;
    // Puts a channel record (kind, with a copy of fd attached when fd >= 0) into the owner's read
    // channel of the port, behind every read record before it. False when there is no such read
    // or the descriptor cannot be copied.
    bool QueueChannelRecord(DWORD port, uint64_t owner, DWORD kind, int fd = -1);
    // The owner's read channel of the port (answers come back on it), or -1.
    int ReadChannel(DWORD port, uint64_t owner) const;

    DWORD PortCount() const { return m_portCount; }
    bool PortExists(DWORD port) const;
    // Every existing port, virtual ports first.
    std::vector<CVMidiPortInfo> Ports() const;
    const CVMidiCoreStatistics& Statistics() const { return m_statistics; }
    static std::u16string DefaultPortName(DWORD port);

private:
    struct CChannelRecord {
        size_t at = 0; // pending bytes that go before it
        DWORD kind = 0;
        CUniqueFd fd;
    };
    struct CRead {
        uint64_t owner = 0;
        CUniqueFd channel;
        std::string pending; // what the channel had no room for yet
        std::deque<CChannelRecord> records; // channel records among the pending bytes
        bool Waiting() const { return !pending.empty() || !records.empty(); }
        // Takes count bytes off the front of pending.
        void Consume(size_t count);
        // Pending bytes before the next channel record.
        size_t BytesBeforeRecord() const { return records.empty() ? pending.size() : records.front().at; }
    };
    struct CPortState {
        CVMidiPortInfo info;
        bool exists = false;
        uint64_t linkOwner = 0; // link ports: the connection that added it
        std::vector<CRead> reads;
    };

    DWORD Dispatch(uint64_t owner, const CVMidiRequest& request, CUniqueFd& channel, std::vector<BYTE>* output);
    DWORD GetPortRecord(const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD SendData(const CVMidiRequest& request);
    DWORD StartRead(uint64_t owner, const CVMidiRequest& request, CUniqueFd& channel, std::vector<BYTE>* output);
    DWORD StopRead(uint64_t owner, const CVMidiRequest& request);
    DWORD ReadData(uint64_t owner, const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD SetPortCount(const CVMidiRequest& request);
    DWORD SetPortName(const CVMidiRequest& request);
    DWORD AddLinkPort(uint64_t owner, const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD RemoveLinkPort(uint64_t owner, const CVMidiRequest& request);
    DWORD ListLinkPorts(const CVMidiRequest& request, std::vector<BYTE>* output);

    CRead* FindRead(CPortState& port, uint64_t owner);
    void EndRead(CPortState& port, uint64_t owner);
    // Writes the read's pending data into its channel as far as there is room; false when the
    // channel is gone (its reader closed it), the read is then to be ended.
    bool Flush(DWORD identifier, CRead& read);
    void RemovePort(DWORD port);
    void FillLinkRecord(const CPortState& port, BYTE* record);

    IVMidiPortHost* m_host;
    DWORD m_portCount;
    std::array<CPortState, kVMidiMaxPorts> m_ports;
    CVMidiCoreStatistics m_statistics;
    std::vector<BYTE> m_output; // reused from request to request
};

} // namespace ZPlatform
