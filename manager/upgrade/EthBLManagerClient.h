#pragma once
// The manager's end of the link to the service's boot-loader manager server: one TCP connection
// to 127.0.0.1, a receive thread that reassembles pipe frames, and sends framed on the caller's
// thread.
//
// Thread safety: Init, Connect, Disconnect and Shutdown come from the owner's thread; Send from
// any thread, including from inside the handler's OnFrame on the receive thread (the receive
// thread calls the handler without holding the client's lock). Send never waits for the server.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/os/Win32Sockets.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/transport/BLMFrame.h"

namespace ZVBLM {

constexpr uint32_t kBLMTransportThreadPeriodMs = 1000;
// Pause between connecting and the greeting, so the server has registered the connection.
constexpr uint32_t kGreetingDelayMs = 500;
// The greeting: four bytes that are no frame, so the server's parser passes over them.
constexpr uint8_t kClientGreeting[4] = {'B', 'L', 'M', 'C'};
constexpr uint32_t kClientReceiveSize = 1500;
// How long one receive waits before the loop looks at its stop flag again.
constexpr uint32_t kClientReceiveTimeoutUs = 200000;

// The process-wide thread manager of the boot-loader client's threads.
ZVG::CThreadManager& GetBootLoaderThreadManager();

class IEthBLManagerClientHandler {
public:
    virtual ~IEthBLManagerClientHandler() = default;
    // On the receive thread; payload and address are valid for the call only.
    virtual void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address) = 0;
};

class CEthBLManagerClient : public ZVG::IThreadNotificationHandler, public IBLMParserHandler {
public:
    CEthBLManagerClient();
    ~CEthBLManagerClient() override;
    CEthBLManagerClient(const CEthBLManagerClient&) = delete;
    CEthBLManagerClient& operator=(const CEthBLManagerClient&) = delete;

    // False only for a null handler (the client is enabled all the same). port: the server's.
    bool Init(IEthBLManagerClientHandler* handler, uint16_t port = kBootLoaderManagerPort);
    // False when not enabled, already connected, or when connecting or greeting fails.
    bool Connect();
    bool Disconnect();
    // False without a connection, for a payload above the largest, or when the send fails.
    bool Send(const uint8_t* payload, size_t length, const uint8_t* address);
    void Shutdown();

    bool IsConnected() const { return m_socket.load(std::memory_order_acquire) != nullptr; }
    bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
    // Sends the socket did not take whole, each of which gave the connection up.
    uint32_t GetSendStalls() const { return m_sendStalls.load(std::memory_order_relaxed); }

    // IBLMParserHandler, on the receive thread.
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address) override;

    // IThreadNotificationHandler: the receive loop.
    void OnThreadStart() override { ReceiveLoop(); }
    void OnThreadTimeout() override { ReceiveLoop(); }

private:
    void ReceiveLoop();

    CBLMParser m_parser{this};
    ZVG::CNamedMutex m_lock{"EthBLManagerClientMtx"};
    // Written under m_lock; the receive loop reads it without, and only it or Disconnect clears it.
    std::atomic<ZVG::CWin32TCPIPSocket*> m_socket{nullptr};
    std::atomic<IEthBLManagerClientHandler*> m_handler{nullptr};
    ZVG::CWin32Thread m_thread;
    uint16_t m_port = kBootLoaderManagerPort;
    std::atomic<bool> m_enabled{false};
    std::atomic<uint32_t> m_sendStalls{0};
};

} // namespace ZVBLM
