#pragma once
// The virtual MIDI driver's state and its control codes, without any I/O: the virtual and link
// ports with their names, the read event each port was given, the data programs wrote that the
// service has not read yet. The transports (port sockets, ALSA sequencer ports) and the device
// socket drive it from one thread; it is not thread-safe.
#include "platform/UnixSocket.h"
#include "platform/VMidiControl.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ZPlatform {

// What programs have of a port open (bits of IVMidiPortHost::PortUse).
constexpr DWORD kVMidiUseProgramsWrite = 0x1; // data from programs, read by the service on 2n + 1
constexpr DWORD kVMidiUseProgramsRead = 0x2;  // data to programs, written by the service on 2n

// Data the service has not read yet, per port; beyond this, what programs write is dropped (and
// counted) until the service reads again.
constexpr size_t kVMidiMaxPendingBytes = 64 * 1024;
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
};

struct CVMidiCoreStatistics {
    uint64_t requests = 0;
    uint64_t failedRequests = 0;
    uint64_t bytesFromPrograms = 0;
    uint64_t droppedFromPrograms = 0; // nobody reading, or the pending data was full
    uint64_t bytesToPrograms = 0;
};

class CVMidiDriverCore {
public:
    CVMidiDriverCore(DWORD initialPortCount, IVMidiPortHost* host);
    ~CVMidiDriverCore();
    CVMidiDriverCore(const CVMidiDriverCore&) = delete;
    CVMidiDriverCore& operator=(const CVMidiDriverCore&) = delete;

    // Announces the initial ports to the host.
    void Start();

    // One control request from the control connection owner. event is the descriptor that came
    // with it (taken over by a start-read, closed otherwise). The reply record goes to *reply.
    void HandleRequest(uint64_t owner, const CVMidiRequest& request, CUniqueFd event, std::vector<BYTE>* reply);
    // A control connection went away: the reads it started end.
    void OnOwnerClosed(uint64_t owner);

    // A program wrote to a port.
    void OnDataFromPrograms(DWORD port, const BYTE* data, size_t size);

    DWORD PortCount() const { return m_portCount; }
    bool PortExists(DWORD port) const;
    // Every existing port, virtual ports first.
    std::vector<CVMidiPortInfo> Ports() const;
    const CVMidiCoreStatistics& Statistics() const { return m_statistics; }
    static std::u16string DefaultPortName(DWORD port);

private:
    struct CPortState {
        CVMidiPortInfo info;
        bool exists = false;
        CUniqueFd readEvent;
        uint64_t readOwner = 0;
        std::string pending;
    };

    DWORD Dispatch(uint64_t owner, const CVMidiRequest& request, CUniqueFd& event, std::vector<BYTE>* output);
    DWORD GetPortRecord(const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD SendData(const CVMidiRequest& request);
    DWORD StartRead(uint64_t owner, const CVMidiRequest& request, CUniqueFd& event, std::vector<BYTE>* output);
    DWORD StopRead(const CVMidiRequest& request);
    DWORD ReadData(const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD SetPortCount(const CVMidiRequest& request);
    DWORD SetPortName(const CVMidiRequest& request);
    DWORD AddLinkPort(const CVMidiRequest& request, std::vector<BYTE>* output);
    DWORD RemoveLinkPort(const CVMidiRequest& request);
    DWORD ListLinkPorts(const CVMidiRequest& request, std::vector<BYTE>* output);

    void EndRead(CPortState& port);
    void RemovePort(DWORD port);
    void FillLinkRecord(const CPortState& port, BYTE* record);
    static void Signal(int eventFd);

    IVMidiPortHost* m_host;
    DWORD m_portCount;
    std::array<CPortState, kVMidiMaxPorts> m_ports;
    CVMidiCoreStatistics m_statistics;
    std::vector<BYTE> m_output; // reused from request to request
};

} // namespace ZPlatform
