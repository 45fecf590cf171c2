/*
 * A message-link transport protocol with two roles. A host runs over a plug-in port through its
 * ZRP_INTERFACE record; a device runs over a caller's send callback. Incoming bytes pass from
 * OnReceive through the assembler and HandleFrame to the role's handler, which updates the
 * connection state and activity stamp and reports to the owner's handler. Tick, called from
 * outside, runs the keep-alive and hello timers. Every frame is built in one shared send buffer
 * under m_sendLock. End clears m_setUp under that lock, so no send starts afterwards; Init or
 * InitDevice must run first, and only once until Term or Release.
 */
#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/Packet.h"

namespace ZVG {

// The default wait sleeps the calling thread, which is the receive thread when a handler waits.
CZRPVESKMsgLinkTransportProtocol::CZRPVESKMsgLinkTransportProtocol()
    : m_wait([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); })
{
}

CZRPVESKMsgLinkTransportProtocol::~CZRPVESKMsgLinkTransportProtocol()
{
    Term();
}

bool CZRPVESKMsgLinkTransportProtocol::Init(IMessageLinkTransportProtocolHandler* handler,
                                            const ZRP_INTERFACE* plugin, ZRP_PORT port)
{
    // A second Init while set up fails; Term or Release must come first.
    if (!handler || !plugin || !port || m_setUp)
        return false;
    // With its own receive buffers, the plug-in passes the data pointer itself. Otherwise it reads
    // into a buffer of ours, sized by GetMaxPacketSize.
    const bool ownBuffers = (plugin->Flags & kZRPFlagOwnReceiveBuffers) != 0;
    // The record comes from a plug-in: never call through a missing operation.
    if (!plugin->Send || !plugin->ClosePort || (!ownBuffers && !plugin->GetMaxPacketSize))
        return false;
    m_handler = handler;
    m_plugin = plugin;
    m_port = port;
    m_role = kRoleHost;
    m_ownBuffers = ownBuffers;
    m_keepAliveWanted = false;
    m_keepAlivePending = false;
    m_assembler.Reset();
    m_receiveBuffer.reset();
    m_receiveBufferSize = 0;
    if (!m_ownBuffers) {
        uint32_t size = plugin->GetMaxPacketSize(port);
        if (size == 0)
            size = kZRPDefaultReceiveBufferSize;
        // On an allocation failure the fields above are already stored, but m_setUp stays false,
        // so no send or receive runs.
        m_receiveBuffer.reset(new (std::nothrow) uint8_t[size]);
        if (!m_receiveBuffer)
            return false;
        m_receiveBufferSize = size;
    }
    m_setUp = true;
    return true;
}

bool CZRPVESKMsgLinkTransportProtocol::InitDevice(IMessageLinkTransportProtocolHandler* handler,
                                                  SendCallback send, void* context,
                                                  IMLTPDeviceInformationProvider* provider,
                                                  bool wantKeepAlive)
{
    if (!handler || !send || m_setUp)
        return false;
    m_handler = handler;
    m_send = send;
    m_sendContext = context;
    m_provider = provider;
    m_role = kRoleDevice;
    // A device always uses the data pointer passed to OnReceive as given.
    m_ownBuffers = true;
    m_keepAliveWanted = wantKeepAlive;
    m_keepAlivePending = false;
    m_unansweredHellos = 0;
    // Hello timing starts here: the first hello goes out once kMLTPHelloInterval has passed
    // without a send.
    m_lastActivity = GetMilliseconds32();
    m_connectionState = kNotConnected;
    m_assembler.Reset();
    m_setUp = true;
    return true;
}

void CZRPVESKMsgLinkTransportProtocol::Term()
{
    End(true);
}

void CZRPVESKMsgLinkTransportProtocol::Release()
{
    // Ends like Term but never calls ClosePort, so a host port stays open.
    End(false);
}

void CZRPVESKMsgLinkTransportProtocol::End(bool closePort)
{
    bool wasSetUp = false;
    {
        // A frame being written finishes first and none starts after, so the plug-in never gets
        // a Send for a port it is closing or has freed. The lock is not held over ClosePort, which
        // waits for the port's reader, and that reader may be sending.
        CNamedMutexLock lock(m_sendLock);
        wasSetUp = m_setUp.exchange(false);
    }
    // Only the call that cleared m_setUp closes the port, and only in the host role; a repeated
    // End leaves the port alone.
    if (wasSetUp && closePort && m_role == kRoleHost)
        m_plugin->ClosePort(m_port);
    m_receiveBuffer.reset();
    m_receiveBufferSize = 0;
}

bool CZRPVESKMsgLinkTransportProtocol::SendFrame(uint16_t type, const uint8_t* payload, uint32_t length)
{
    CNamedMutexLock lock(m_sendLock);
    if (!m_setUp)
        return false;
    const uint32_t size = BuildMLTPFrame(m_sendBuffer, sizeof m_sendBuffer, type, payload, length);
    if (size == 0)
        return false;
    // A host send counts only when the plug-in reports every byte written.
    if (m_role == kRoleHost) {
        // A partly written frame is a failure: the caller may send it again, and the peer's
        // parser passes over the broken piece.
        return m_plugin->Send(m_port, m_sendBuffer, size) == int32_t(size);
    }
    // Every device send moves the activity stamp, so hello and keep-alive intervals count from the
    // last frame sent.
    m_lastActivity = GetMilliseconds32();
    return m_send(m_sendContext, m_sendBuffer, size) != 0;
}

bool CZRPVESKMsgLinkTransportProtocol::SendData(const uint8_t* frame, uint32_t length)
{
    // An overlong payload is refused here without taking the send lock.
    if (length > kMLTPMaxPayload)
        return false;
    return SendFrame(m_role == kRoleHost ? kMLTPHostData : kMLTPDeviceData, frame, length);
}

bool CZRPVESKMsgLinkTransportProtocol::SendData(const CRefCountedBuffer* frame)
{
    return frame && SendData(frame->GetData(), frame->GetSize());
}

bool CZRPVESKMsgLinkTransportProtocol::EnterBootLoader()
{
    return SendFrame(kMLTPEnterBootLoader, nullptr, 0);
}

void CZRPVESKMsgLinkTransportProtocol::OnReceive(const uint8_t* data, uint32_t n)
{
    if (!m_setUp)
        return;
    // For a host without its own buffers, the passed pointer is ignored: the plug-in read into
    // m_receiveBuffer, and n is clipped to its size.
    if (m_role == kRoleHost && !m_ownBuffers) {
        // The plug-in read into our buffer; it cannot hold more than its size.
        data = m_receiveBuffer.get();
        if (n > m_receiveBufferSize)
            n = m_receiveBufferSize;
    }
    // The assembler calls this once for each whole frame; a frame may span several OnReceive
    // calls.
    m_assembler.Receive(data, n, [this](uint16_t type, const uint8_t* payload, uint32_t length) {
        HandleFrame(type, payload, length);
    });
}

void CZRPVESKMsgLinkTransportProtocol::HandleFrame(uint16_t type, const uint8_t* payload, uint32_t length)
{
    if (m_role == kRoleHost)
        HandleHostMessage(type, payload, length, GetMilliseconds32());
    else
        HandleDeviceMessage(type, payload, length);
}

void CZRPVESKMsgLinkTransportProtocol::HandleHostMessage(uint16_t type, const uint8_t* payload,
                                                         uint32_t length, uint32_t now)
{
    switch (type) {
    case kMLTPHello:
        // A hello must carry exactly one byte, the device's wish for keep-alives.
        if (length != 1)
            return;
        m_lastActivity = now;
        m_keepAliveWanted = payload[0] != 0;
        SendFrame(kMLTPHelloAnswer, nullptr, 0);
        // A hello while already connected means the device restarted. The owner sees the link go
        // down, a pause of kMLTPRestartGapMs on this thread, and then up again.
        if (m_connectionState.load() == kConnected) {
            // The device restarted: report it down, then up again.
            m_connectionState = kDisconnected;
            m_handler->OnLinkState(false);
            Wait(kMLTPRestartGapMs);
        }
        m_connectionState = kConnected;
        m_handler->OnLinkState(true);
        return;
    case kMLTPDisconnect:
        m_lastActivity = now;
        m_connectionState = kDisconnected;
        m_handler->OnLinkState(false);
        return;
    case kMLTPKeepAlive:
        // Keep-alives and data from a device that has not said hello are ignored and do not move
        // the activity stamp.
        if (m_connectionState.load() != kConnected)
            return;
        m_lastActivity = now;
        SendFrame(kMLTPKeepAliveAnswer, nullptr, 0);
        return;
    case kMLTPDeviceData:
        if (m_connectionState.load() != kConnected)
            return;
        m_lastActivity = now;
        m_handler->OnData(payload, length);
        return;
    case kMLTPEnteringBootLoader:
        // Only pauses the receive thread; the connection state is left as it is.
        Wait(kMLTPEnteringBootLoaderWaitMs);
        return;
    case kMLTPFlowControl:
        if (length == 1)
            m_handler->OnSendEnable(payload[0] != 0);
        return;
    case kMLTPDeviceInformation:
        // The single zero byte a device sends when it has nothing to tell is refused by both
        // tests.
        if (length != kMLTPDeviceInformationSize || payload[0] == 0)
            return;
        m_lastActivity = now;
        // Both pointers lie inside the frame's payload and are valid only during the call.
        m_handler->OnBootLoaderData(payload + kMLTPBootLoaderMessageOffset, kMLTPBootLoaderMessageSize,
                                    payload + kMLTPDeviceAddressOffset);
        return;
    case kMLTPDeviceAcknowledge:
        m_ackEvent.Set();
        return;
    default:
        return;
    }
}

void CZRPVESKMsgLinkTransportProtocol::HandleDeviceMessage(uint16_t type, const uint8_t* payload,
                                                           uint32_t length)
{
    switch (type) {
    case kMLTPHelloAnswer:
        // A hello answer counts only from NotConnected; it also clears a pending keep-alive.
        if (m_connectionState.load() != kNotConnected)
            return;
        m_keepAlivePending = false;
        m_connectionState = kConnected;
        m_handler->OnLinkState(true);
        return;
    case kMLTPKeepAliveAnswer:
        m_keepAlivePending = false;
        return;
    case kMLTPHostData:
        if (m_connectionState.load() == kConnected)
            m_handler->OnData(payload, length);
        return;
    case kMLTPEnterBootLoader:
        // The device answers first, then waits and lets the provider switch, and only then sends
        // its information.
        SendFrame(kMLTPEnteringBootLoader, nullptr, 0);
        Wait(kMLTPDeviceBootLoaderWaitMs);
        if (m_provider)
            m_provider->OnEnterBootLoader(1);
        SendDeviceInformation();
        return;
    case kMLTPSendDeviceInformation:
        SendDeviceInformation();
        return;
    case kMLTPHostAcknowledge:
        m_ackEvent.Set();
        return;
    default:
        return;
    }
}

void CZRPVESKMsgLinkTransportProtocol::SendDeviceInformation()
{
    // Zero-filled, so a failed or missing provider yields the one-byte 0 below.
    uint8_t information[kMLTPDeviceInformationSize] = {};
    if (m_provider && m_provider->GetDeviceInformation(information))
        SendFrame(kMLTPDeviceInformation, information, kMLTPDeviceInformationSize);
    else
        SendFrame(kMLTPDeviceInformation, information, 1); // a single 0: nothing to tell
}

void CZRPVESKMsgLinkTransportProtocol::Tick()
{
    if (!m_setUp)
        return;
    const uint32_t now = GetMilliseconds32();
    if (m_role == kRoleHost)
        TickHost(now);
    else
        TickDevice(now);
}

// Example: the stamp is 1000 and the clock reads 1500, giving 500 ms.
uint32_t CZRPVESKMsgLinkTransportProtocol::SinceStamp(const std::atomic<uint32_t>& stamp)
{
    // The stamp is read before the clock: the receive thread moves it forward without a lock, and
    // a clock read older than its store would count as a whole wrap of the clock.
    const uint32_t at = stamp.load();
    return ElapsedMs32(GetMilliseconds32(), at);
}

void CZRPVESKMsgLinkTransportProtocol::TickHost(uint32_t now)
{
    // The host times out only when the device asked for keep-alives and nothing has arrived for
    // longer than kMLTPHostKeepAliveTimeoutMs.
    if (!m_keepAliveWanted.load() || SinceStamp(m_lastActivity) <= kMLTPHostKeepAliveTimeoutMs)
        return;
    uint8_t connected = kConnected;
    // Only the thread that takes the link down reports it.
    if (!m_connectionState.compare_exchange_strong(connected, kDisconnected))
        return;
    m_handler->OnLinkState(false);
    // The stamp restarts, so a new timeout is counted only from this moment.
    m_lastActivity = now;
    ReportKeepAliveTimeout(now);
}

void CZRPVESKMsgLinkTransportProtocol::TickDevice(uint32_t now)
{
    const uint8_t state = m_connectionState.load();
    if (state == kConnected) {
        m_unansweredHellos = 0;
        if (!m_keepAliveWanted.load())
            return;
        // No answer within kMLTPDeviceKeepAliveMs of the keep-alive drops the device back to
        // NotConnected, where it sends hellos again.
        if (m_keepAlivePending.load()) {
            if (SinceStamp(m_lastKeepAliveSent) > kMLTPDeviceKeepAliveMs) {
                m_keepAlivePending = false;
                m_connectionState = kNotConnected;
                m_handler->OnLinkState(false);
                ReportKeepAliveTimeout(now);
            }
        } else if (SinceStamp(m_lastActivity) > kMLTPDeviceKeepAliveMs) {
            m_lastKeepAliveSent = now;
            m_keepAlivePending = true;
            SendFrame(kMLTPKeepAlive, nullptr, 0);
        }
        return;
    }
    // Because SendFrame moves m_lastActivity, a hello goes out at most once per
    // kMLTPHelloInterval.
    if (state != kNotConnected || SinceStamp(m_lastActivity) <= kMLTPHelloIntervalMs)
        return;
    // The count keeps rising past the limit. With a limit of 3, the fourth and each later
    // unanswered hello asks the provider again.
    if (++m_unansweredHellos > kMLTPMaxUnansweredHellos && m_provider && m_provider->ShouldGiveUp())
        m_provider->OnEnterBootLoader(1);
    const uint8_t wantKeepAlive = m_keepAliveWanted.load() ? 1 : 0;
    // The one-byte payload matches the host's length check for hellos.
    SendFrame(kMLTPHello, &wantKeepAlive, 1);
}

void CZRPVESKMsgLinkTransportProtocol::ReportKeepAliveTimeout(uint32_t now)
{
    // The millisecond clock is printed as a signed decimal padded to at least 9 digits.
    std::printf("%09d:MLTP Keep alive time out\n", int(now));
}

void CZRPVESKMsgLinkTransportProtocol::Wait(uint32_t ms)
{
    // An empty wait function makes every wait return at once.
    if (m_wait)
        m_wait(ms);
}

} // namespace ZVG
