#pragma once
// The virtual MIDI driver: the driver core behind its device socket
// "$ZELVOR_ROOT/devices/ZVVMIDI/VMIDI01" (control requests: platform/vmidi/VMidiControl.h), one
// stream socket per port under "$ZELVOR_ROOT/devices/ZVVMIDI/ports/" for programs (what a client
// writes is read by the service on 2n + 1, SendData on 2n reaches every client; a connected client
// puts the port in use), and, where the machine has a sequencer, ALSA sequencer ports. One thread
// serves all of it. Start registers the driver's device record, so the library's device lookup
// finds it.
// The sockets are for the driver's group only (mode 0660). A port with kVMidiMaxClientsPerPort
// clients stops listening until one leaves, so a program beyond the limit is refused at its
// connect (ECONNREFUSED) instead of being accepted and dropped.
// While a port has one reader, its program connections are handed over to that reader through its
// read channel (platform/vmidi/VMidiControl.h): the driver then only watches them for hang-ups and
// writes to them what other senders send. A second reader has them given back first.
#include "drivers/vmidi/zvvmidid/VMidiAlsa.h"
#include "drivers/vmidi/zvvmidid/VMidiDriverCore.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZPlatform {

constexpr char kVMidiDeviceFolderName[] = "ZVVMIDI";
constexpr char kVMidiPortsFolderName[] = "ports";
constexpr char kVMidiDefaultInstanceId[] = "ROOT\\MEDIA\\0000";
constexpr char kVMidiDriverThreadName[] = "ZVVMIDI Driver";
// Bounds on what local programs can open at once.
constexpr size_t kVMidiMaxControlConnections = 16;
constexpr size_t kVMidiMaxClientsPerPort = 8;

struct CVMidiDriverConfig {
    DWORD initialPortCount = kVMidiDefaultPortCount;
    bool useAlsa = true;
    // The group given the sockets (the MIDI users); -1 keeps the driver's own.
    long group = -1;
};

struct CVMidiDriverStatistics {
    CVMidiCoreStatistics core;
    uint64_t malformedRequests = 0;
    uint64_t refusedConnections = 0;
    uint64_t droppedToPrograms = 0; // a port client that left kVMidiMaxClientPendingBytes unread
    uint64_t portClients = 0;       // programs connected to the port sockets now
};

class CVMidiDriver : private IVMidiPortHost {
public:
    explicit CVMidiDriver(CVMidiDriverConfig config = {});
    ~CVMidiDriver() override;
    CVMidiDriver(const CVMidiDriver&) = delete;
    CVMidiDriver& operator=(const CVMidiDriver&) = delete;

    // Creates the device and port sockets, registers the device record and starts the thread.
    bool Start();
    // Ends the thread, closes every socket and marks the device interface inactive.
    void Stop();

    bool AlsaActive() const { return m_alsaActive; }
    static std::string DeviceFolder();
    static std::string DevicePath();
    static std::string PortSocketPath(DWORD port);

    // Thread-safe snapshots.
    CVMidiDriverStatistics Statistics() const;
    std::vector<CVMidiPortInfo> Ports() const;

private:
    struct CConnection {
        CUniqueFd fd;
        uint64_t id = 0;
    };
    struct CPortClient {
        CUniqueFd fd;
        std::string pending; // for the program, not yet taken by its socket
        bool handed = false; // read by the port's reader, not by the driver
    };
    struct CPortEndpoint {
        bool exists = false;
        CUniqueFd listener;
        std::vector<CPortClient> clients;
        uint64_t handedTo = 0; // the read its clients are handed over to
        bool direct = false;   // that reader was told it may send to them straight
        bool returning = false; // asked to give them back, not answered yet
    };

    void Run();
    void CloseConnection(uint64_t id);
    void AcceptControl();
    // False when the connection is to be closed.
    bool ServeControl(CConnection& connection);
    void AcceptPortClient(DWORD port);
    // Listens on the port's socket while it has room for another client, and not while it is full.
    void UpdatePortListener(DWORD port);
    void GiveGroup(const std::string& path);
    // False when the client is to be closed.
    bool ServePortClient(DWORD port, int fd);
    // Sends what waits for the program; false when the client is to be closed.
    bool FlushPortClient(CPortClient& client);
    bool RegisterDevice(bool active);
    // Hands the port's clients over to its only reader, or asks for them back, as its reads are.
    void UpdateHandOver(DWORD port);
    // The reader of a port that was asked to give its clients back answered (or went away).
    void TakeReturn(DWORD port);

    void OnPortAdded(const CVMidiPortInfo& port) override;
    void OnPortRemoved(DWORD port) override;
    void OnPortRenamed(const CVMidiPortInfo& port) override;
    void OnDataToPrograms(DWORD port, const BYTE* data, size_t size) override;
    DWORD PortUse(DWORD port) override;
    void OnReadsChanged(DWORD port) override;

    CVMidiDriverConfig m_config;
    mutable std::mutex m_mutex; // the state below, taken by the thread while it handles an event
    std::unique_ptr<CVMidiDriverCore> m_core;
    CVMidiAlsaPorts m_alsa;
    bool m_alsaActive = false;
    CUniqueFd m_wake;
    CUniqueFd m_controlListener;
    std::vector<CConnection> m_connections;
    uint64_t m_nextConnectionId = 1;
    std::vector<CPortEndpoint> m_endpoints;
    bool m_updatingHandOver = false;
    std::vector<DWORD> m_handOverDue; // ports whose reads changed while one was being updated
    // One byte more than the largest request, so that a longer one shows as truncated.
    std::vector<BYTE> m_requestBuffer = std::vector<BYTE>(kVMidiMaxRequestSize + 1);
    std::vector<BYTE> m_replyBuffer;
    CVMidiDriverStatistics m_statistics;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace ZPlatform
