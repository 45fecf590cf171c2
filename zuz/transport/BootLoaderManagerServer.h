#pragma once
// The boot-loader relay: one TCP client (the firmware-upgrade tool on this computer) exchanges
// pipe frames with devices behind link-port plug-ins (pipe senders) or on the Ethernet
// (pass-through frames of the Ethernet transport).
//
// Threads: "BLM Server" accepts, "BLM Connection" reads the client, "BLM Writer" writes to it,
// "BLM Connection Manager" removes a closed client. "EthBLManagerServerMtx" guards the device
// table, the sender list, the transport pointer and the registered connection; frames for the
// client are queued whole under it (so frames from different devices never interleave on the
// stream) and written by the writer without it, so a client that stops reading never holds up the
// Ethernet receive path: its queue fills and the client is dropped. Pipe senders and the transport
// are called under it too: they must not wait for a thread that calls into this server.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/Thread.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/transport/BLMFrame.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/transport/BootLoaderPipeMessageSender.h"

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

class CTransportEthernet;

using ZVBLM::kBootLoaderManagerPort;
constexpr uint32_t kBLMServerThreadPeriodMs = 1000;
constexpr uint32_t kBLMConnectionThreadPeriodMs = 1000;
constexpr uint32_t kBLMConnectionManagerPeriodMs = 500;
// Largest single read from the client socket.
constexpr uint32_t kBLMConnectionReadSize = 1600;
// How long one read waits before the reader looks at its stop request again.
constexpr uint32_t kBLMConnectionReadTimeoutUs = 200000;
constexpr size_t kBLMDeviceTableInitialRoom = 10;
// Frames waiting for the client; one more drops the client (it has stopped reading).
constexpr size_t kBLMClientQueueLimit = 256;
constexpr char kBLMWriterThreadName[] = "BLM Writer";
constexpr uint32_t kBLMWriterThreadPeriodMs = 1000;

class CBootLoaderManagerServer;

class CBootLoaderManagerConnection : public ZVG::IThreadNotificationHandler, public ZVBLM::IBLMParserHandler {
public:
    CBootLoaderManagerConnection(std::unique_ptr<ZVG::ITCPIPSocket> socket, CBootLoaderManagerServer* server,
                                 ZVG::CThreadManager* threadManager);
    ~CBootLoaderManagerConnection() override;
    CBootLoaderManagerConnection(const CBootLoaderManagerConnection&) = delete;
    CBootLoaderManagerConnection& operator=(const CBootLoaderManagerConnection&) = delete;

    bool Start();
    // Closes the socket and stops the reader. Never call it holding the server lock.
    void Close();
    bool IsClosed() const { return m_closed.load() != 0; }
    // Queues a whole frame for the writer; the caller holds the server lock. False when the
    // connection is closed, or when the queue is full: the client is then dropped.
    bool SendToClient(const uint8_t* bytes, uint32_t length);
    // Whether the client was dropped because it left its frames unread.
    bool HasOverflowed() const { return m_overflowed.load() != 0; }

    void OnThreadStart() override;
    void OnThreadTimeout() override;
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override;

private:
    class CWriter : public ZVG::IThreadNotificationHandler {
    public:
        explicit CWriter(CBootLoaderManagerConnection& owner) : m_owner(owner) {}
        void OnThreadTimeout() override { m_owner.FlushOutput(); }
        void OnThreadEvent() override { m_owner.FlushOutput(); }

    private:
        CBootLoaderManagerConnection& m_owner;
    };

    void ReadUntilClosed();
    // Writer thread: writes the queued frames in order until the queue is empty.
    void FlushOutput();
    // Ends the connection from any thread without waiting for its threads: the reader notices.
    void Fail();

    ZVBLM::CBLMParser m_parser;
    ZVG::CWin32Thread m_thread;
    CWriter m_writer{*this};
    ZVG::CNamedEvent m_writerEvent{"BLMWriterEvt"};
    ZVG::CWin32Thread m_writerThread;
    std::mutex m_outputMutex;
    std::deque<std::vector<uint8_t>> m_output; // under m_outputMutex
    std::atomic<uint8_t> m_overflowed{0};
    std::unique_ptr<ZVG::ITCPIPSocket> m_socket;
    CBootLoaderManagerServer* m_server;
    std::atomic<uint8_t> m_open{0};
    std::atomic<uint8_t> m_closed{0};
};

class CBootLoaderManagerConnectionManager : public ZVG::IThreadNotificationHandler {
public:
    explicit CBootLoaderManagerConnectionManager(CBootLoaderManagerServer* server);
    ~CBootLoaderManagerConnectionManager() override;
    CBootLoaderManagerConnectionManager(const CBootLoaderManagerConnectionManager&) = delete;
    CBootLoaderManagerConnectionManager& operator=(const CBootLoaderManagerConnectionManager&) = delete;

    void Prepare(ZVG::CThreadManager* threadManager);
    bool StartThread() { return m_thread.Start(); }
    void StopThread() { m_thread.Stop(); }

    void OnThreadTimeout() override;

private:
    friend class CBootLoaderManagerServer;

    ZVG::CWin32Thread m_thread;
    // Guarded by the server lock.
    std::unique_ptr<CBootLoaderManagerConnection> m_connection;
    CBootLoaderManagerServer* m_server;
    uint8_t m_closed = 0;
};

class CBootLoaderManagerServer : public IBootLoaderManager, public ZVG::IThreadNotificationHandler {
public:
    struct CStatistics {
        uint32_t clientsAccepted = 0;
        uint32_t clientsRefused = 0;      // a client was already connected
        uint32_t clientsNotLocal = 0;     // refused: not from this computer
        uint32_t framesFromClient = 0;
        uint32_t framesToClient = 0;
        uint32_t messagesDropped = 0;     // no route, no client, or too long
        uint32_t passThroughRejected = 0; // malformed pass-through frames from the Ethernet
        uint32_t clientsOverflowed = 0;   // dropped: kBLMClientQueueLimit frames left unread
    };

    // port: 0 takes any free port (tests); GetListeningPort then tells which.
    explicit CBootLoaderManagerServer(uint16_t port = kBootLoaderManagerPort);
    ~CBootLoaderManagerServer() override;
    CBootLoaderManagerServer(const CBootLoaderManagerServer&) = delete;
    CBootLoaderManagerServer& operator=(const CBootLoaderManagerServer&) = delete;

    // The relay's operations (zuz/transport/BootLoaderManager.h).
    bool Init(ZVG::CThreadManager* threadManager) override;
    bool Term() override;
    void SetEthernetTransport(CTransportEthernet* transport) override;
    void ClearEthernetTransport() override;
    void AddPipeSender(IBootLoaderPipeMessageSender* sender) override;
    void RemovePipeSender(IBootLoaderPipeMessageSender* sender) override;
    bool Start() override;
    bool Stop() override;
    void OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac) override;
    void OnPipeMessageFrom(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress,
                           IBootLoaderPipeMessageSender* sender) override;

    // A frame from the client (the connection's parser).
    void RouteFromClient(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress);
    // The connection's reader has ended.
    void OnConnectionClosed(CBootLoaderManagerConnection* connection);

    uint16_t GetListeningPort() const;
    bool HasClient();
    size_t GetDeviceCount();
    CStatistics GetStatistics();

    // Accept thread.
    void OnThreadStart() override;
    void OnThreadTimeout() override;

private:
    friend class CBootLoaderManagerConnectionManager;

    struct CDeviceEntry {
        uint8_t address[ZVBLM::kDeviceAddressSize];
        IBootLoaderPipeMessageSender* sender;
    };

    void AcceptClients();
    // Removes the registered connection when it is marked closed; the caller holds the lock and
    // stops and deletes what it gets outside it.
    std::unique_ptr<CBootLoaderManagerConnection> TakeClosedConnectionLocked();
    void SendToClientLocked(const uint8_t* deviceAddress, const uint8_t* payload, uint16_t length);
    std::vector<CDeviceEntry>::iterator FindDeviceLocked(const uint8_t* deviceAddress, bool& found);
    void SendPassThroughLocked(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress);

    ZVG::CWin32Thread m_thread;
    std::unique_ptr<ZVG::CWin32TCPIPSocket> m_listenSocket;
    ZVG::CNamedMutex m_lock{"EthBLManagerServerMtx"};
    CTransportEthernet* m_transport = nullptr;
    ZVG::CThreadManager* m_threadManager = nullptr;
    CBootLoaderManagerConnectionManager m_connectionManager;
    std::vector<CDeviceEntry> m_devices; // in address order
    std::vector<IBootLoaderPipeMessageSender*> m_senders;
    uint16_t m_port;
    uint8_t m_initialised = 0;
    std::atomic<uint8_t> m_stopping{0};
    std::atomic<uint16_t> m_boundPort{0};
    CStatistics m_statistics; // guarded by the lock
};

} // namespace ZUZ
