#include "manager/upgrade/EthBLManagerClient.h"

#include <chrono>
#include <memory>
#include <thread>

#include "protocol/runtime/Clock.h"

namespace ZVBLM {

ZVG::CThreadManager& GetBootLoaderThreadManager()
{
    // The manager's lock reads the system clock even while the manager is destroyed at exit:
    // touching that clock first makes it outlive the manager.
    static ZVG::CThreadManager& manager = []() -> ZVG::CThreadManager& {
        ZVG::HasPerformanceCounter();
        static ZVG::CThreadManager threads;
        return threads;
    }();
    return manager;
}

CEthBLManagerClient::CEthBLManagerClient()
{
    m_parser.Reset();
    m_thread.period = kBLMTransportThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
}

CEthBLManagerClient::~CEthBLManagerClient()
{
    if (IsEnabled())
        Shutdown();
    else
        Disconnect();
    m_thread.Stop();
}

bool CEthBLManagerClient::Init(IEthBLManagerClientHandler* handler, uint16_t port)
{
    ZVG::CNamedMutexLock lock(m_lock);
    m_port = port;
    m_enabled.store(true, std::memory_order_release);
    m_thread.name = "BLM Transport";
    m_thread.manager = &GetBootLoaderThreadManager();
    m_thread.handler.store(this);
    m_handler.store(handler, std::memory_order_release);
    return handler != nullptr;
}

bool CEthBLManagerClient::Connect()
{
    if (!IsEnabled())
        return false;
    ZVG::CNamedMutexLock lock(m_lock);
    if (m_socket.load(std::memory_order_acquire))
        return false;
    auto socket = std::make_unique<ZVG::CWin32TCPIPSocket>();
    socket->SetTimeout(kClientReceiveTimeoutUs);
    if (!socket->ConnectTo(ZVG::kLoopbackAddressText, m_port))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kGreetingDelayMs));
    if (socket->Send(kClientGreeting, sizeof kClientGreeting) != ZVG::kSocketOk)
        return false;
    // A new stream: nothing of an earlier connection may join its frames.
    m_parser.Reset();
    m_socket.store(socket.release(), std::memory_order_release);
    m_thread.Start();
    return true;
}

bool CEthBLManagerClient::Disconnect()
{
    std::unique_ptr<ZVG::CWin32TCPIPSocket> closing;
    {
        ZVG::CNamedMutexLock lock(m_lock);
        closing.reset(m_socket.exchange(nullptr, std::memory_order_acq_rel));
        // Closing wakes a receive that waits on this socket; the loop then finds no socket.
        if (closing)
            closing->Close();
    }
    if (m_thread.state.load() != ZVG::kThreadStateStopped)
        m_thread.Stop();
    // The socket goes only once the receive thread no longer uses it.
    closing.reset();
    return true;
}

bool CEthBLManagerClient::Send(const uint8_t* payload, size_t length, const uint8_t* address)
{
    if (!payload || !address || length > kMaxBootLoaderPayload)
        return false;
    uint8_t frame[kMaxPipeFrameSize];
    uint32_t size = sizeof frame;
    ZVG::CNamedMutexLock lock(m_lock);
    ZVG::CWin32TCPIPSocket* socket = m_socket.load(std::memory_order_acquire);
    if (!socket || !EncodePipeFrame(address, frame, uint16_t(length), size, payload))
        return false;
    // No waiting for a server that has stopped reading (every later send would wait as long): a
    // frame the socket does not take whole gives the connection up. Closing it ends the receive
    // loop's read, which then drops the connection as it does when the server closes it.
    uint32_t sent = 0;
    if (socket->TrySend(frame, size, sent) != ZVG::kSocketOk || sent != size) {
        m_sendStalls.fetch_add(1, std::memory_order_relaxed);
        socket->Close();
        return false;
    }
    return true;
}

void CEthBLManagerClient::Shutdown()
{
    {
        ZVG::CNamedMutexLock lock(m_lock);
        m_enabled.store(false, std::memory_order_release);
        m_handler.store(nullptr, std::memory_order_release);
    }
    Disconnect();
}

void CEthBLManagerClient::OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address)
{
    if (length > kMaxBootLoaderPayload)
        return;
    if (IEthBLManagerClientHandler* handler = m_handler.load(std::memory_order_acquire))
        handler->OnFrame(payload, length, address);
}

void CEthBLManagerClient::ReceiveLoop()
{
    uint8_t chunk[kClientReceiveSize];
    while (!m_thread.IsStopRequested()) {
        ZVG::CWin32TCPIPSocket* socket = m_socket.load(std::memory_order_acquire);
        if (!socket)
            return;
        uint32_t received = 0;
        if (socket->Receive(chunk, sizeof chunk, received) != ZVG::kSocketOk) {
            // The server closed the connection or it failed: no reconnection from here.
            ZVG::CNamedMutexLock lock(m_lock);
            if (m_socket.load(std::memory_order_acquire) == socket) {
                m_socket.store(nullptr, std::memory_order_release);
                delete socket;
            }
            return;
        }
        if (received > 0)
            m_parser.Feed(chunk, received);
    }
}

} // namespace ZVBLM
