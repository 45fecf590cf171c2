/*
 * Relays boot-loader messages between one local TCP client and the devices. The accept thread
 * admits at most one client at a time, and only from the loopback network. Each client gets a
 * reader thread that feeds a pipe-frame parser and a writer thread that drains a bounded output
 * queue, and a connection-manager thread sweeps away connections once they are marked closed.
 * Frames from the client go to the plug-in sender that last reported the device address, to every
 * sender for a broadcast, and otherwise out as a pass-through frame on the Ethernet transport.
 * Device messages are wrapped as pipe frames and queued for the client. The named mutex guards the
 * device table, senders, transport, statistics and current connection, and connections taken from
 * it are destroyed after it is released.
 */
#include "zuz/transport/BootLoaderManagerServer.h"

#include <algorithm>
#include <cstring>

#include "zuz/transport/TransportEthernet.h"

namespace ZUZ {

namespace {

constexpr uint32_t kLoopbackNetwork = 127; // 127.0.0.0/8, first byte of the address

// Only a CWin32TCPIPSocket can report its peer, so any other socket type counts as not local and
// is refused.
bool IsLoopbackPeer(const ZVG::ITCPIPSocket& socket)
{
    const auto* tcp = dynamic_cast<const ZVG::CWin32TCPIPSocket*>(&socket);
    if (!tcp)
        return false;
    // Network byte order: the first byte in memory is the first byte of the dotted form.
    const uint32_t address = tcp->PeerAddress();
    uint8_t first = 0;
    // Copying one byte reads the lowest-addressed byte whatever the host's byte order.
    std::memcpy(&first, &address, 1);
    return first == kLoopbackNetwork;
}

} // namespace

// ---- CBootLoaderManagerConnection ------------------------------------------------------------

CBootLoaderManagerConnection::CBootLoaderManagerConnection(std::unique_ptr<ZVG::ITCPIPSocket> socket,
                                                           CBootLoaderManagerServer* server,
                                                           ZVG::CThreadManager* threadManager)
    : m_parser(this), m_socket(std::move(socket)), m_server(server)
{
    // Two threads per client: this one reads and parses, while the writer waits on m_writerEvent,
    // which SendToClient sets.
    m_thread.name = "BLM Connection";
    m_thread.period = kBLMConnectionThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_thread.manager = threadManager;
    m_thread.handler = this;
    m_writerThread.name = kBLMWriterThreadName;
    m_writerThread.period = kBLMWriterThreadPeriodMs;
    m_writerThread.priority = ZVG::kThreadPriorityNormal;
    m_writerThread.manager = threadManager;
    m_writerThread.event = &m_writerEvent;
    m_writerThread.handler.store(&m_writer);
    // The time-out bounds each Receive call of the reader.
    if (m_socket)
        m_socket->SetTimeout(kBLMConnectionReadTimeoutUs);
}

CBootLoaderManagerConnection::~CBootLoaderManagerConnection()
{
    // Close stops both threads first; only then are their handler pointers cleared.
    Close();
    m_thread.handler = nullptr;
    m_writerThread.handler = nullptr;
}

bool CBootLoaderManagerConnection::Start()
{
    // Without a socket the connection is marked closed at once, so the accept loop's
    // OnConnectionClosed lets the manager remove it.
    if (!m_socket) {
        m_closed = 1;
        return false;
    }
    m_open = 1;
    // The writer starts first. If either start fails, the writer is stopped again and the
    // connection ends closed.
    if (!m_writerThread.Start() || !m_thread.Start()) {
        m_writerThread.Stop();
        m_open = 0;
        m_closed = 1;
        return false;
    }
    return true;
}

void CBootLoaderManagerConnection::Close()
{
    // Closing first wakes a reader that waits in Receive.
    // ... and a writer that waits in Send.
    if (m_socket)
        m_socket->Close();
    m_thread.Stop();
    m_writerThread.Stop();
    m_open = 0;
    m_closed = 1;
    // The queue is cleared under its mutex because device threads may still be appending through
    // SendToClient.
    std::lock_guard<std::mutex> hold(m_outputMutex);
    m_output.clear();
}

void CBootLoaderManagerConnection::Fail()
{
    // Unlike Close, Fail stops no thread, so it can run on the connection's own threads. The
    // connection is removed later by the manager thread.
    m_closed = 1;
    if (m_socket)
        m_socket->Close();
}

bool CBootLoaderManagerConnection::SendToClient(const uint8_t* bytes, uint32_t length)
{
    if (!m_socket || IsClosed())
        return false;
    {
        std::lock_guard<std::mutex> hold(m_outputMutex);
        // A full queue is emptied instead of growing. The frame in hand is not added, and the
        // connection is failed below.
        if (m_output.size() >= kBLMClientQueueLimit) {
            m_output.clear();
            m_overflowed = 1;
        } else {
            m_output.emplace_back(bytes, bytes + length);
        }
    }
    // Read after the lock is released. The server reads the same flag through HasOverflowed to
    // count the client as overflowed.
    if (m_overflowed.load()) {
        Fail();
        return false;
    }
    // Wakes the writer thread, which sends the queued frames in order.
    m_writerEvent.Set();
    return true;
}

void CBootLoaderManagerConnection::FlushOutput()
{
    // Takes one frame at a time under the lock and sends it outside, so a slow Send does not hold
    // up device threads that queue more.
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> hold(m_outputMutex);
            if (m_output.empty())
                return;
            frame = std::move(m_output.front());
            m_output.pop_front();
        }
        // A closure seen between frames drops the frame just taken and leaves the rest for Close
        // to clear.
        if (IsClosed() || !m_socket)
            return;
        // A send failure fails the connection, and the remaining queue is not sent.
        if (m_socket->Send(frame.data(), uint32_t(frame.size())) != ZVG::kSocketOk) {
            Fail();
            return;
        }
    }
}

void CBootLoaderManagerConnection::OnThreadStart() { ReadUntilClosed(); }

// If the loop returns while the thread keeps running, each period re-enters it; the IsClosed check
// ends it at once after a socket failure.
void CBootLoaderManagerConnection::OnThreadTimeout() { ReadUntilClosed(); }

void CBootLoaderManagerConnection::ReadUntilClosed()
{
    if (IsClosed() || !m_socket)
        return;
    // The parser calls OnFrame on this thread for each complete pipe frame in the chunk.
    uint8_t chunk[kBLMConnectionReadSize];
    while (!m_thread.IsStopRequested()) {
        uint32_t received = 0;
        // Any status but kSocketOk marks the connection closed and reports it, including a socket
        // closed by Close or Fail. The manager thread destroys the connection later.
        if (m_socket->Receive(chunk, sizeof chunk, received) != ZVG::kSocketOk) {
            m_closed = 1;
            m_server->OnConnectionClosed(this);
            return;
        }
        if (received > 0)
            m_parser.Feed(chunk, std::min<uint32_t>(received, sizeof chunk));
    }
}

void CBootLoaderManagerConnection::OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress)
{
    // Runs on the reader thread inside Feed; RouteFromClient takes the server lock itself.
    m_server->RouteFromClient(payload, length, deviceAddress);
}

// ---- CBootLoaderManagerConnectionManager -----------------------------------------------------

CBootLoaderManagerConnectionManager::CBootLoaderManagerConnectionManager(CBootLoaderManagerServer* server)
    : m_server(server)
{
}

CBootLoaderManagerConnectionManager::~CBootLoaderManagerConnectionManager()
{
    // The sweep thread is stopped before the connection is destroyed, so it cannot run on a freed
    // connection.
    m_thread.Stop();
    m_thread.handler = nullptr;
    m_connection.reset();
}

void CBootLoaderManagerConnectionManager::Prepare(ZVG::CThreadManager* threadManager)
{
    m_thread.name = "BLM Connection Manager";
    m_thread.period = kBLMConnectionManagerPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_thread.manager = threadManager;
    m_thread.handler = this;
}

void CBootLoaderManagerConnectionManager::OnThreadTimeout()
{
    std::unique_ptr<CBootLoaderManagerConnection> closed;
    {
        ZVG::CNamedMutexLock lock(m_server->m_lock);
        // Yields the connection only when the server marked it or it closed itself; a live
        // connection stays.
        closed = m_server->TakeClosedConnectionLocked();
    }
    // Stopped outside the lock: its reader may be waiting for it.
    closed.reset();
}

// ---- CBootLoaderManagerServer ----------------------------------------------------------------

CBootLoaderManagerServer::CBootLoaderManagerServer(uint16_t port) : m_connectionManager(this), m_port(port)
{
    // Initial room only. Entries are kept sorted by address for FindDeviceLocked's binary search.
    m_devices.reserve(kBLMDeviceTableInitialRoom);
}

CBootLoaderManagerServer::~CBootLoaderManagerServer()
{
    Term();
    m_thread.Stop();
    m_thread.handler = nullptr;
}

bool CBootLoaderManagerServer::Init(ZVG::CThreadManager* threadManager)
{
    // A second Init keeps the first thread manager and still succeeds.
    if (m_initialised)
        return true;
    m_threadManager = threadManager;
    m_thread.name = "BLM Server";
    m_thread.period = kBLMServerThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_thread.manager = threadManager;
    m_thread.handler = this;
    m_connectionManager.Prepare(threadManager);
    m_initialised = 1;
    return true;
}

bool CBootLoaderManagerServer::Term()
{
    // Term before Init fails; otherwise it stops everything, and Init may be called again.
    if (!m_initialised)
        return false;
    Stop();
    m_initialised = 0;
    return true;
}

bool CBootLoaderManagerServer::Start()
{
    if (!m_initialised)
        return false;
    // Already running: Start succeeds without binding again.
    if (m_thread.IsThreadAlive())
        return true;
    m_stopping = 0;
    // The sweep thread starts before the listener exists and is stopped again on each failure
    // below.
    m_connectionManager.StartThread();
    m_listenSocket = std::make_unique<ZVG::CWin32TCPIPSocket>();
    if (!m_listenSocket->Bind(m_port) || !m_listenSocket->Listen()) {
        m_listenSocket.reset();
        m_connectionManager.StopThread();
        return false;
    }
    // Kept atomically for GetListeningPort, which reads it without the lock.
    m_boundPort = m_listenSocket->LocalPort();
    if (!m_thread.Start()) {
        m_listenSocket.reset();
        m_connectionManager.StopThread();
        return false;
    }
    return true;
}

bool CBootLoaderManagerServer::Stop()
{
    if (!m_initialised)
        return false;
    // The accept thread refuses what still arrives, then ends; only then is the client taken
    // down, so no new one can take its place.
    m_stopping = 1;
    if (m_listenSocket)
        m_listenSocket->Close();
    m_thread.Stop();
    std::unique_ptr<CBootLoaderManagerConnection> connection;
    {
        ZVG::CNamedMutexLock lock(m_lock);
        // Moved out under the lock and destroyed after it, because its reader may be blocked on
        // this lock in RouteFromClient or OnConnectionClosed.
        connection = std::move(m_connectionManager.m_connection);
        m_connectionManager.m_closed = 0;
    }
    connection.reset();
    // The sweep thread stops last, after there is nothing left for it to take.
    m_connectionManager.StopThread();
    m_listenSocket.reset();
    m_boundPort = 0;
    return true;
}

uint16_t CBootLoaderManagerServer::GetListeningPort() const { return m_boundPort.load(); }

bool CBootLoaderManagerServer::HasClient()
{
    ZVG::CNamedMutexLock lock(m_lock);
    // A connection that has failed counts as no client, even before the manager removes it.
    return m_connectionManager.m_connection && !m_connectionManager.m_connection->IsClosed();
}

size_t CBootLoaderManagerServer::GetDeviceCount()
{
    ZVG::CNamedMutexLock lock(m_lock);
    return m_devices.size();
}

CBootLoaderManagerServer::CStatistics CBootLoaderManagerServer::GetStatistics()
{
    ZVG::CNamedMutexLock lock(m_lock);
    return m_statistics;
}

void CBootLoaderManagerServer::SetEthernetTransport(CTransportEthernet* transport)
{
    ZVG::CNamedMutexLock lock(m_lock);
    m_transport = transport;
}

void CBootLoaderManagerServer::ClearEthernetTransport()
{
    ZVG::CNamedMutexLock lock(m_lock);
    m_transport = nullptr;
}

void CBootLoaderManagerServer::AddPipeSender(IBootLoaderPipeMessageSender* sender)
{
    if (!sender)
        return;
    ZVG::CNamedMutexLock lock(m_lock);
    // Listed once, so a broadcast reaches each port once.
    if (std::find(m_senders.begin(), m_senders.end(), sender) == m_senders.end())
        m_senders.push_back(sender);
}

void CBootLoaderManagerServer::RemovePipeSender(IBootLoaderPipeMessageSender* sender)
{
    ZVG::CNamedMutexLock lock(m_lock);
    // Removing a sender also forgets every device learned through it. Later messages to those
    // addresses then go out as pass-through frames, not to the removed sender.
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [sender](const CDeviceEntry& e) { return e.sender == sender; }),
                    m_devices.end());
    m_senders.erase(std::remove(m_senders.begin(), m_senders.end(), sender), m_senders.end());
}

std::vector<CBootLoaderManagerServer::CDeviceEntry>::iterator
CBootLoaderManagerServer::FindDeviceLocked(const uint8_t* deviceAddress, bool& found)
{
    // The binary search returns the insertion point when the address is absent, and
    // OnPipeMessageFrom inserts there to keep the table sorted.
    auto it = std::lower_bound(m_devices.begin(), m_devices.end(), deviceAddress,
                               [](const CDeviceEntry& e, const uint8_t* a) {
                                   return std::memcmp(e.address, a, ZVBLM::kDeviceAddressSize) < 0;
                               });
    found = it != m_devices.end() && std::memcmp(it->address, deviceAddress, ZVBLM::kDeviceAddressSize) == 0;
    return it;
}

void CBootLoaderManagerServer::OnPipeMessageFrom(const uint8_t* payload, uint16_t length,
                                                 const uint8_t* deviceAddress, IBootLoaderPipeMessageSender* sender)
{
    if (!deviceAddress || (length > 0 && !payload))
        return;
    ZVG::CNamedMutexLock lock(m_lock);
    // A message without a sender is still passed to the client but teaches nothing. With one, the
    // device's latest sender replaces an earlier one, so a device that moves ports is routed to
    // its new port.
    if (sender) {
        bool found = false;
        auto it = FindDeviceLocked(deviceAddress, found);
        if (found) {
            it->sender = sender;
        } else {
            CDeviceEntry entry{};
            std::memcpy(entry.address, deviceAddress, ZVBLM::kDeviceAddressSize);
            entry.sender = sender;
            m_devices.insert(it, entry);
        }
    }
    SendToClientLocked(deviceAddress, payload, length);
}

void CBootLoaderManagerServer::OnPipeMessage(const uint8_t* frame, uint32_t length, const uint8_t* sourceMac)
{
    const uint8_t* payload = nullptr;
    uint16_t payloadLength = 0;
    // The lock is taken before parsing so the rejected counter is updated under it.
    ZVG::CNamedMutexLock lock(m_lock);
    // The source MAC becomes the pipe frame's device address. It is not added to the device table,
    // so answers to it go back as pass-through frames.
    if (!sourceMac || !ZVBLM::ParsePassThroughFrame(frame, length, payload, payloadLength)) {
        ++m_statistics.passThroughRejected;
        return;
    }
    SendToClientLocked(sourceMac, payload, payloadLength);
}

void CBootLoaderManagerServer::SendToClientLocked(const uint8_t* deviceAddress, const uint8_t* payload,
                                                  uint16_t length)
{
    CBootLoaderManagerConnection* connection = m_connectionManager.m_connection.get();
    // Room for the largest pipe frame, 1216 bytes, on the stack; SendToClient copies it into the
    // queue.
    uint8_t frame[ZVBLM::kMaxPipeFrameSize];
    uint32_t size = sizeof frame;
    // Each failure counts one dropped message, including when no client is connected.
    if (!connection || connection->IsClosed() || length > ZVBLM::kMaxBootLoaderPayload ||
        !ZVBLM::EncodePipeFrame(deviceAddress, frame, length, size, payload)) {
        ++m_statistics.messagesDropped;
        return;
    }
    if (connection->SendToClient(frame, size)) {
        ++m_statistics.framesToClient;
        return;
    }
    ++m_statistics.messagesDropped;
    // Counted once per client: m_closed is set here, and the manager thread then removes the
    // connection.
    if (connection->HasOverflowed() && !m_connectionManager.m_closed) {
        ++m_statistics.clientsOverflowed;
        m_connectionManager.m_closed = 1;
    }
}

void CBootLoaderManagerServer::RouteFromClient(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress)
{
    ZVG::CNamedMutexLock lock(m_lock);
    ++m_statistics.framesFromClient;
    // Senders are called with the server lock held. A broadcast reaches every sender and then also
    // the pass-through path below; a directed message goes to its learned sender only, or over
    // Ethernet when no sender knows it.
    if (ZVBLM::IsBroadcastDeviceAddress(deviceAddress)) {
        for (IBootLoaderPipeMessageSender* sender : m_senders)
            sender->Send(payload, length, deviceAddress);
    } else {
        bool found = false;
        auto it = FindDeviceLocked(deviceAddress, found);
        if (found) {
            it->sender->Send(payload, length, deviceAddress);
            return;
        }
    }
    SendPassThroughLocked(payload, length, deviceAddress);
}

void CBootLoaderManagerServer::SendPassThroughLocked(const uint8_t* payload, uint16_t length,
                                                     const uint8_t* deviceAddress)
{
    if (!m_transport) {
        // A broadcast has reached the pipe senders; only a directed message is lost here.
        if (!ZVBLM::IsBroadcastDeviceAddress(deviceAddress))
            ++m_statistics.messagesDropped;
        return;
    }
    uint8_t frame[ZVBLM::kPassThroughBufferSize];
    // Example: a 212-byte message makes a 220-byte frame, 8 header bytes plus the payload; 0 means
    // it was refused.
    const uint32_t used = ZVBLM::BuildPassThroughFrame(frame, sizeof frame, payload, length);
    if (used == 0 || !m_transport->SendPassThrough(used, frame, deviceAddress))
        ++m_statistics.messagesDropped;
}

void CBootLoaderManagerServer::OnConnectionClosed(CBootLoaderManagerConnection* connection)
{
    ZVG::CNamedMutexLock lock(m_lock);
    // A report from a connection that has already been replaced is ignored, so it cannot mark the
    // new client closed.
    if (m_connectionManager.m_connection.get() == connection)
        m_connectionManager.m_closed = 1;
}

std::unique_ptr<CBootLoaderManagerConnection> CBootLoaderManagerServer::TakeClosedConnectionLocked()
{
    CBootLoaderManagerConnectionManager& manager = m_connectionManager;
    // Nothing is taken while the connection is open and unmarked.
    if (!manager.m_connection || (!manager.m_closed && !manager.m_connection->IsClosed()))
        return nullptr;
    // The mark is reset so that the next client starts unmarked.
    manager.m_closed = 0;
    return std::move(manager.m_connection);
}

void CBootLoaderManagerServer::OnThreadStart() { AcceptClients(); }

// Each period re-enters the accept loop, which returns whenever Accept yields nothing.
void CBootLoaderManagerServer::OnThreadTimeout() { AcceptClients(); }

void CBootLoaderManagerServer::AcceptClients()
{
    while (!m_thread.IsStopRequested() && !m_stopping.load()) {
        ZVG::CWin32TCPIPSocket* listener = m_listenSocket.get();
        if (!listener)
            return;
        std::unique_ptr<ZVG::ITCPIPSocket> client = listener->Accept();
        if (!client)
            return; // closed, or an error: tried again next period
        // Stop may have begun while Accept waited; a client accepted then is closed at once.
        if (m_stopping.load()) {
            client->Close();
            return;
        }
        // The upgrade tool runs on this computer; nobody else may reach the boot loaders.
        if (!IsLoopbackPeer(*client)) {
            ZVG::CNamedMutexLock lock(m_lock);
            ++m_statistics.clientsNotLocal;
            client->Close();
            continue;
        }
        std::unique_ptr<CBootLoaderManagerConnection> previous;
        CBootLoaderManagerConnection* started = nullptr;
        {
            // Only one client at a time: while a live, unmarked connection exists, the newcomer is
            // refused.
            ZVG::CNamedMutexLock lock(m_lock);
            if (m_connectionManager.m_connection && !m_connectionManager.m_connection->IsClosed() &&
                !m_connectionManager.m_closed) {
                client->Close();
                ++m_statistics.clientsRefused;
                continue;
            }
            // A closed client that the connection manager has not removed yet gives way at once.
            previous = TakeClosedConnectionLocked();
            m_connectionManager.m_connection =
                std::make_unique<CBootLoaderManagerConnection>(std::move(client), this, m_threadManager);
            m_connectionManager.m_closed = 0;
            started = m_connectionManager.m_connection.get();
            ++m_statistics.clientsAccepted;
        }
        // The replaced connection is destroyed outside the lock, because stopping its threads may
        // wait for a reader that needs the lock.
        previous.reset();
        // Registered before its reader starts, so device answers to its first frame find it. It
        // cannot go away meanwhile: it is not closed, and Stop waits for this thread first.
        if (!started->Start())
            OnConnectionClosed(started);
    }
}

} // namespace ZUZ
