/*
 * Connects a plug-in's port to a link server. The plug-in's function table supplies send,
 * start-receive, close and the packet size, and the server gets a stream transport whose static
 * callbacks find this application through their context pointer. AttachLinkServer makes the server
 * and an optional receive buffer and opens the server. Start starts the engine, the server and the
 * plug-in's receiving. Received bytes go from ReceiveCallback through OnPluginReceive to the
 * receive entry that the server handed over in TransportStartReceive. Stop and DestroyLinkServer
 * undo these steps. The server comes from a process-wide factory held in an atomic pointer.
 */
#include "zuz/apps/ZRApplication.h"

#include <atomic>
#include <cstring>
#include <new>

#include "zuz/links/LinkResultCodes.h"

namespace ZRS {

namespace {
// Null until SetLinkServerFactory is called; CreateLinkServer then yields null, and
// AttachLinkServer reports that no server could be made.
std::atomic<LinkServerFactory> g_linkServerFactory{nullptr};
}

void SetLinkServerFactory(LinkServerFactory factory) { g_linkServerFactory.store(factory); }

ILinkServer* CreateLinkServer()
{
    const LinkServerFactory factory = g_linkServerFactory.load();
    return factory ? factory() : nullptr;
}

} // namespace ZRS

namespace ZUZ {

CZRApplication::~CZRApplication() { FreeServerAndBuffer(); }

ELinkResult CZRApplication::AttachLinkServer(const ZRP_INTERFACE* table, ZRP_PORT port, ZRS::ILinkOwner* owner)
{
    if (!table)
        return kLinkApplicationNullInterface;
    // The table is copied even when a server exists, so a repeated attach takes the new functions
    // but keeps the port and the buffer.
    m_table = *table;
    if (m_linkServerCreated)
        return kLinkResultOK;
    if (!port)
        return kLinkApplicationNullPort;
    m_port = port;
    // The description is a fixed field; it need not end in a zero.
    char description[kZRPDescriptionSize + 1] = {};
    std::memcpy(description, m_table.Description, kZRPDescriptionSize);
    SetName(ZVNS::UTF8String(description));

    m_linkServer.reset(ZRS::CreateLinkServer());
    if (!m_linkServer)
        return kLinkApplicationNoMemoryForServer;
    m_flags = m_table.Flags;
    m_send = m_table.Send;
    if (!(m_flags & kZRPFlagOwnReceiveBuffers)) {
        // The plug-in's packet size is used, or the default when it gives no function or returns
        // 0.
        uint32_t size = m_table.GetMaxPacketSize ? m_table.GetMaxPacketSize(port) : 0;
        if (size == 0)
            size = kZRPDefaultReceiveBufferSize;
        // The server already exists here, so a failed allocation frees it too.
        m_receiveBuffer.reset(new (std::nothrow) uint8_t[size]);
        if (!m_receiveBuffer) {
            FreeServerAndBuffer();
            return kLinkApplicationNoMemoryForBuffer;
        }
        m_receiveBufferSize = size;
    }
    ZRS::StreamTransport transport;
    transport.send = &CZRApplication::TransportSend;
    transport.startReceive = &CZRApplication::TransportStartReceive;
    // The static callbacks recover the application from this context pointer.
    transport.context = this;
    if (!m_linkServer->Open(owner, GetEngine(), transport)) {
        FreeServerAndBuffer();
        return kLinkApplicationTransportRefused;
    }
    // Set only after Open succeeded, so a failed attach can be tried again from the start.
    m_linkServerCreated = true;
    return kLinkResultOK;
}

ELinkResult CZRApplication::Start()
{
    // Every failure of the engine's own start is reported as the engine not being started.
    if (!IsAttached() || CBaseApplication::Start() != kLinkResultOK)
        return kLinkApplicationEngineNotStarted;
    if (!m_linkServerCreated)
        return kLinkApplicationNoLinkServer;
    // A repeated Start succeeds without starting anything again.
    if (m_receiving)
        return kLinkResultOK;
    if (!m_linkServer->IsOpened())
        return kLinkApplicationServerNotReady;
    if (!m_table.StartReceive)
        return kLinkApplicationReceiveRefused;
    m_linkServer->Start();
    // When the plug-in owns its buffers, the buffer is null and its size is 0.
    if (m_table.StartReceive(m_port, m_receiveBuffer.get(), m_receiveBufferSize, m_receiveCallback) != 0) {
        // The port stays the plug-in's to free; only the server's start is undone.
        m_linkServer->Close();
        return kLinkApplicationReceiveRefused;
    }
    m_receiving = true;
    return kLinkResultOK;
}

ELinkResult CZRApplication::Stop()
{
    // The link server gives back what the application held in the engine before the engine
    // stops, since stopping deletes every engine object that is left.
    if (m_receiving) {
        // ClosePort is optional in the table.
        if (m_table.ClosePort)
            m_table.ClosePort(m_port);
        if (m_linkServer)
            m_linkServer->Close();
        m_receiving = false;
    }
    // Attached, so the base's stop has its engine and cannot fail.
    if (IsAttached())
        (void)CBaseApplication::Stop();
    return kLinkResultOK;
}

ELinkResult CZRApplication::DestroyLinkServer()
{
    FreeServerAndBuffer();
    return kLinkResultOK;
}

void CZRApplication::FreeServerAndBuffer()
{
    m_linkServer.reset();
    m_receiveBuffer.reset();
    m_receiveBufferSize = 0;
    // Without a receive entry, OnPluginReceive drops bytes until a new server hands one over.
    m_serverReceive = nullptr;
    m_serverFraming = nullptr;
    m_linkServerCreated = false;
}

void CZRApplication::OnPluginReceive(const uint8_t* data, uint32_t n)
{
    if (!m_serverReceive)
        return;
    if (!(m_flags & kZRPFlagOwnReceiveBuffers)) {
        // The plug-in read into our buffer; it cannot hold more than its size.
        data = m_receiveBuffer.get();
        // For example, 3000 bytes reported with a 2048-byte buffer pass on as 2048.
        if (n > m_receiveBufferSize)
            n = m_receiveBufferSize;
    }
    // Null or empty data is not passed on.
    if (data && n)
        m_serverReceive(data, n, m_serverFraming);
}

void CZRApplication::ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n)
{
    // A null host handle is ignored.
    if (hostHandle)
        static_cast<CZRApplication*>(hostHandle)->OnPluginReceive(data, n);
}

bool CZRApplication::TransportSend(const uint8_t* data, uint32_t n, uint32_t* written, void* context)
{
    auto* self = static_cast<CZRApplication*>(context);
    if (written)
        *written = 0;
    if (!self || !self->m_send || !data)
        return false;
    const int32_t sent = self->m_send(self->m_port, data, n);
    if (written && sent > 0)
        *written = uint32_t(sent);
    // Success only when the plug-in reports every byte: n 100 and sent 60 gives written 60 and
    // false; sent -1 gives written 0 and false.
    return sent >= 0 && uint32_t(sent) == n;
}

void CZRApplication::TransportStartReceive(ZRS::StreamReceiveEntry entry, void* framing, void* context)
{
    auto* self = static_cast<CZRApplication*>(context);
    if (!self)
        return;
    self->m_serverReceive = entry;
    self->m_serverFraming = framing;
}

} // namespace ZUZ
