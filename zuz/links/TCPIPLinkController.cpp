#include "zuz/links/TCPIPLinkController.h"

#include <cstdio>
#include <cstring>

#include "zuz/links/LinkCollection.h"
#include "zuz/links/TCPIPMessageLink.h"

namespace ZUZ {

// ---- discovery responder ---------------------------------------------------------------------

bool IsDiscoveryQuery(const uint8_t* datagram, uint32_t length)
{
    return datagram && length == kDiscoveryDatagramSize &&
           std::memcmp(datagram, kDiscoveryQuery, kDiscoveryDatagramSize) == 0;
}

using CResponder = CTCPIPLinkController::CTCPIPLinkControllerIPAddressBroadcaster;

CResponder::CTCPIPLinkControllerIPAddressBroadcaster()
{
    m_thread.handler.store(this);
    m_thread.name = kDiscoveryThreadName;
    m_thread.period = kDiscoveryPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
    m_thread.stopTimeoutMs = kTCPIPLinkControllerStopTimeoutMs;
}

CResponder::~CTCPIPLinkControllerIPAddressBroadcaster() { Stop(); }

void CResponder::Init(ZVG::CThreadManager* threadManager) { m_thread.manager = threadManager; }

bool CResponder::Start(uint16_t queryPort, uint16_t answerPort, uint32_t periodMs)
{
    Stop();
    m_answerPort.store(answerPort);
    // Blocking, on every local address.
    if (!m_socket.Open(nullptr, false))
        return false;
    // A smaller queue than asked for still works, only less of a burst waits for the next wake.
    m_socket.SetReceiveBufferSize(kDiscoverySocketReceiveBytes);
    if (!m_socket.Bind(queryPort)) {
        m_socket.Close();
        return false;
    }
    m_thread.period = periodMs;
    if (!m_thread.Start()) {
        m_socket.Close();
        return false;
    }
    return true;
}

void CResponder::Stop()
{
    m_socket.Close();
    m_thread.Stop();
}

void CResponder::OnThreadTimeout()
{
    if (!HandleOne())
        return;
    for (uint32_t read = 1; read < kDiscoveryReadsPerWake && m_socket.HasPending(); ++read)
        if (!HandleOne())
            return;
}

bool CResponder::HandleOne()
{
    uint8_t datagram[kDiscoveryReceiveBufferSize];
    uint32_t length = 0;
    uint32_t senderAddress = 0;
    uint16_t senderPort = 0;
    const int rc = m_socket.ReceiveFrom(datagram, sizeof datagram, length, senderAddress, senderPort);
    if (rc == ZVG::kSocketNoSocket || (rc != ZVG::kSocketOk && !m_socket.IsOpen()))
        return false; // closed by Stop
    if (rc != ZVG::kSocketOk || !IsDiscoveryQuery(datagram, length)) {
        m_ignored.fetch_add(1);
        return true;
    }
    ZVG::CWin32UDPSocket answer;
    if (answer.OpenAddress(senderAddress, false) &&
        answer.SendTo(kDiscoveryAnswer, kDiscoveryDatagramSize, m_answerPort.load()) == ZVG::kSocketOk)
        m_answered.fetch_add(1);
    answer.Close();
    return true;
}

// ---- controller ------------------------------------------------------------------------------

CTCPIPLinkController::CTCPIPLinkController()
{
    m_acceptThread.handler.store(static_cast<ZVG::IThreadNotificationHandler*>(this));
    m_acceptThread.name = kTCPIPAcceptThreadName;
    m_acceptThread.period = kTCPIPAcceptPeriodMs;
    m_acceptThread.priority = ZVG::kThreadPriorityNormal;
    m_acceptThread.stopTimeoutMs = kTCPIPLinkControllerStopTimeoutMs;
}

CTCPIPLinkController::~CTCPIPLinkController()
{
    // The threads block in socket calls: close the sockets before waiting for them. Stop does
    // not fail.
    (void)Stop();
}

ELinkResult CTCPIPLinkController::Init(uint16_t port, CLinkCollection* collection, ZVG::CNamedEvent* event,
                                       ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                                       ZVG::CThreadManager* threadManager)
{
    m_port = port;
    m_collection = collection;
    m_event = event;
    m_lock = lock;
    m_linkErrorHandler = linkErrorHandler;
    m_threadManager = threadManager;
    m_acceptThread.manager = threadManager;
    m_responder.Init(threadManager);
    m_initialised = true;
    return kLinkResultOK;
}

ELinkResult CTCPIPLinkController::Start()
{
    if (!m_initialised)
        return kTCPIPLinkControllerNotInitialised;
    // Initialised, so stopping what may run cannot fail.
    (void)Stop();
    m_listenSocket = std::make_unique<ZVG::CWin32TCPIPSocket>();
    if (!m_listenSocket->Bind(m_port)) {
        m_listenSocket->Close();
        return kTCPIPLinkControllerBindFailed;
    }
    if (!m_listenSocket->Listen()) {
        m_listenSocket->Close();
        return kTCPIPLinkControllerListenFailed;
    }
    m_acceptThread.period = m_settings.acceptPeriodMs;
    m_acceptThread.Start();
    // Without discovery, programs that know the address still connect.
    m_responder.Start(m_settings.discoveryQueryPort, m_settings.discoveryAnswerPort, m_settings.discoveryPeriodMs);
    return kLinkResultOK;
}

ELinkResult CTCPIPLinkController::Stop()
{
    m_responder.Stop();
    if (m_listenSocket)
        m_listenSocket->Close();
    m_acceptThread.Stop();
    // The links still open keep the receive thread until they are deleted; it ends with the last.
    std::shared_ptr<CTCPIPLinkReceiver> last;
    {
        std::lock_guard<std::mutex> hold(m_receiverGuard);
        last.swap(m_receiver);
    }
    return kLinkResultOK;
}

bool CTCPIPLinkController::Term()
{
    const ELinkResult rc = Stop();
    m_initialised = false;
    return rc == kLinkResultOK;
}

std::shared_ptr<CTCPIPLinkReceiver> CTCPIPLinkController::GetReceiver() const
{
    std::lock_guard<std::mutex> hold(m_receiverGuard);
    return m_receiver;
}

uint16_t CTCPIPLinkController::GetListenPort() const
{
    return m_listenSocket && m_listenSocket->IsOpen() ? m_listenSocket->LocalPort() : 0;
}

void CTCPIPLinkController::OnThreadTimeout()
{
    if (!m_listenSocket || !AcceptOne())
        return;
    for (uint32_t accepted = 1; accepted < m_settings.acceptsPerWake && m_listenSocket->HasPending(); ++accepted)
        if (!AcceptOne())
            return;
}

bool CTCPIPLinkController::AcceptOne()
{
    std::unique_ptr<ZVG::ITCPIPSocket> connection = m_listenSocket->Accept();
    if (!connection)
        return false;
    if (m_acceptThread.IsStopRequested()) {
        connection->Close();
        return false;
    }
    m_accepted.fetch_add(1);
    // Links waiting for their purge still hold their threads, so they count.
    const uint32_t open = m_collection ? m_collection->CountOfKind(kLinkKindTCPIP) : 0;
    if (open >= m_settings.maxLinks) {
        m_refused.fetch_add(1);
        connection->Close();
        std::printf("TCP/IP connection refused: %u links open (MaxTCPIPLinks %u)\n", unsigned(open),
                    unsigned(m_settings.maxLinks));
        return true;
    }
    CreateLink(std::move(connection));
    return true;
}

void CTCPIPLinkController::CreateLink(std::unique_ptr<ZVG::ITCPIPSocket> connection)
{
    std::unique_ptr<CTCPIPMessageLinkZUZ> link(new (std::nothrow) CTCPIPMessageLinkZUZ());
    if (!link) {
        m_linkFailures.fetch_add(1);
        connection->Close();
        return;
    }
    if (link->Init(m_event, m_lock, m_linkErrorHandler, m_threadManager) != kLinkResultOK || !m_collection) {
        m_linkFailures.fetch_add(1);
        connection->Close();
        return; // never registered: deleted here
    }
    // Before the link is registered: from there on the core may send to it, and a frame sent
    // before AttachSocket is refused.
    {
        std::lock_guard<std::mutex> hold(m_receiverGuard);
        if (!m_receiver)
            m_receiver = CTCPIPLinkReceiver::Create(m_threadManager);
        // Without a shared receiver the link makes its own (or fails to attach).
        link->SetReceiver(m_receiver);
    }
    if (m_collection->Add(link.get()) != kLinkResultOK) {
        m_linkFailures.fetch_add(1);
        connection->Close();
        return; // refused links carry no id and are not the collection's
    }
    // Registered: from here on the collection owns the link and its purge deletes it.
    CTCPIPMessageLinkZUZ* registered = link.release();
    registered->SetLinkCollection(m_collection);
    if (registered->AttachSocket(std::move(connection)) != kLinkResultOK) {
        m_linkFailures.fetch_add(1);
        registered->SetLinkCollection(nullptr);
        // Registered just above, so it has its identifier and is taken back.
        (void)m_collection->Remove(registered);
    }
}

} // namespace ZUZ
