#include "linkserver/server/VESKLinkServer.h"

#include <new>

#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "protocol/os/EventLog.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/tasks/Task.h"

namespace ZRS {

namespace {

constexpr char16_t kLinkServerEventSource[] = u"ZVVNM";

// Process-wide; incremented before use, and 0 is never an id.
std::atomic<uint32_t> g_callIdCounter{1};

uint32_t NextCallId()
{
    uint32_t id = g_callIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) {
        uint32_t expected = 0;
        g_callIdCounter.compare_exchange_strong(expected, 1, std::memory_order_relaxed);
        id = 1;
    }
    return id;
}

ILinkServer* MakeVESKLinkServer() { return new (std::nothrow) CVESKLinkServer(); }

} // namespace

void InstallVESKLinkServer() { SetLinkServerFactory(&MakeVESKLinkServer); }

void CVESKLinkServer::SetCallIdCounter(uint32_t value) { g_callIdCounter.store(value); }

CVESKLinkServer::CVESKLinkServer() = default;

CVESKLinkServer::~CVESKLinkServer()
{
    if (m_core) {
        CVESKCoreLock lock(*m_core);
        if (m_core->GetSTNotificationHandler() == this)
            m_core->SetSTNotificationHandler(nullptr);
        DropApplicationState();
    } else {
        m_queue.Empty();
    }
}

void CVESKLinkServer::EnterLock()
{
    if (m_core)
        m_core->EnterLock();
}

void CVESKLinkServer::LeaveLock()
{
    if (m_core)
        m_core->LeaveLock();
}

bool CVESKLinkServer::Open(ILinkOwner* owner, CVESKCore* core, const StreamTransport& transport)
{
    m_opened = false;
    if (!core)
        return false;
    m_owner = owner;
    if (m_owner) {
        m_owner->SetPassthruHandler(this);
        m_owner->SetEnterBootLoaderHandler(this);
    }
    m_core = core;
    StreamCallbacks callbacks;
    callbacks.status = &CVESKLinkServer::OnStatus;
    callbacks.data = &CVESKLinkServer::OnData;
    callbacks.linkState = &CVESKLinkServer::OnLinkState;
    callbacks.lock = &CVESKLinkServer::OnLock;
    callbacks.context = this;
    if (m_framing.Init(transport, callbacks) != 0)
        return false;
    m_started = false;
    m_largestPayload = 0;
    m_core->SetSTNotificationHandler(this);
    m_opened = true;
    return true;
}

bool CVESKLinkServer::Start()
{
    if (!m_opened)
        return false;
    m_started = true;
    return true;
}

void CVESKLinkServer::Close()
{
    if (!m_started || !m_core)
        return;
    // The application's references, its pending calls and the queued messages (which hold engine
    // objects) are given back before the engine stops: stopping deletes every object left in the
    // engine, so releasing them afterwards would touch freed objects. With the link marked down
    // nothing new is queued in between.
    m_linkUp = false;
    {
        CVESKCoreLock lock(*m_core);
        m_core->SetSTNotificationHandler(nullptr);
        DropApplicationState();
    }
    // Stop lets go of the lock while it joins the worker.
    m_core->Stop();
    m_started = false;
}

void CVESKLinkServer::OnPeriodic()
{
    if (!m_started || !m_core)
        return;
    {
        CVESKCoreLock lock(*m_core);
        if (m_queueOverflow.exchange(false) && m_linkUp) {
            // Nothing the program is owed may be dropped while its link stays: the link goes.
            ZVG::ReportEventLog(kLinkServerEventSource, ZVG::kEventLogWarning,
                                u"Application link closed: more than %u messages waiting for the program's "
                                u"acknowledgement",
                                unsigned(kMaxQueuedMessages));
            m_framing.SendFrame(CStreamFraming::kTypeClose, nullptr, 0);
            m_framing.Reset();
            LinkDown();
        }
        m_queue.Serve();
        m_framing.CheckKeepAlive();
    }
    // The worker calls this with the engine lock held, so the owner is called under it too.
    if (m_owner && m_deferredPending.load() &&
        ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), m_deferredDue.load()) > kDeferredCallDelayMs) {
        m_deferredPending = false;
        m_owner->OnDeferredCall(m_deferredValue.load());
    }
}

void CVESKLinkServer::OnPassthru(const uint8_t* bytes, uint32_t length)
{
    if (length > kMaxPassthruLength || !bytes || !m_linkUp ||
        !(m_framing.GetFlags() & CStreamFraming::kFlagPassthru))
        return;
    uint8_t payload[2 + kMaxPassthruLength];
    ZVG::StoreU16(payload, uint16_t(length));
    std::copy(bytes, bytes + length, payload + 2);
    PostNotification(kNotifyPassthru, payload, length + 2);
}

bool CVESKLinkServer::EnterBootLoader() { return PostNotification(kNotifyEnterBootLoader, nullptr, 0); }

bool CVESKLinkServer::PostNotification(uint16_t id, const uint8_t* payload, uint32_t length)
{
    auto message = ZVG::CRefPtr<COutgoingZRMessage>::Adopt(COutgoingZRMessage::Create(kZRHeaderSize + length));
    if (!message)
        return false;
    message->WriteHeader(0, id, 0);
    message->WriteBytes(payload, length);
    CNHContext* context = new (std::nothrow) CNHContext(message.Get());
    if (!context)
        return false;
    (void)message.Detach(); // the context's now
    return PostContext(context);
}

bool CVESKLinkServer::PostContext(CBaseAsyncContext* context)
{
    if (!context)
        return false;
    if (!m_linkUp || !m_core || !context->TakeMessageBytes()) {
        delete context;
        return false;
    }
    CVESKCoreLock lock(*m_core);
    // Checked again under the lock: a link going down empties the queue under it.
    if (!m_linkUp) {
        delete context;
        return false;
    }
    // Never queued: in flight it could never be acknowledged and would block the queue.
    if (context->GetLength() > m_largestPayload.load()) {
        ++m_oversizeDrops;
        delete context;
        return false;
    }
    if (m_queue.GetCount(CBaseAsyncContext::kResultList) + m_queue.GetCount(CBaseAsyncContext::kNotificationList) >=
        kMaxQueuedMessages) {
        m_queueOverflow = true;
        delete context;
        return false;
    }
    m_queue.Queue(context);
    return true;
}

bool CVESKLinkServer::SendDataFrame(const uint8_t* bytes, uint32_t length)
{
    if (!m_linkUp)
        return false;
    if (length > m_largestPayload.load()) {
        ++m_oversizeDrops;
        return false;
    }
    return m_framing.SendFrame(CStreamFraming::kTypeData, bytes, length);
}

bool CVESKLinkServer::HasRoomForLocalDevice() const
{
    CDeviceManager* devices = m_core ? m_core->GetDeviceManager() : nullptr;
    return devices && devices->GetDeviceCount() < kMaxLocalDevices;
}

uint32_t CVESKLinkServer::RegisterAsyncCall(ZVG::CRequestHandle request, uint32_t tag)
{
    if (!request || !m_core)
        return 0;
    const uint32_t id = NextCallId();
    CIAsyncContext* context = new (std::nothrow) CIAsyncContext(request, id, tag);
    if (!context)
        return 0;
    CVESKCoreLock lock(*m_core);
    // After a wrap an id may still be pending: that call is refused rather than confused.
    if (!HasRoomForAsyncCall() || !m_asyncCalls.Insert(context)) {
        delete context;
        return 0;
    }
    request->SetContext(reinterpret_cast<void*>(uintptr_t(id)));
    return id;
}

CIAsyncContext* CVESKLinkServer::FindAsyncCall(uint32_t id)
{
    if (!m_core)
        return nullptr;
    CVESKCoreLock lock(*m_core);
    return m_asyncCalls.Find(id);
}

CIAsyncContext* CVESKLinkServer::RemoveAsyncCall(uint32_t id)
{
    if (!m_core)
        return nullptr;
    CVESKCoreLock lock(*m_core);
    return m_asyncCalls.Remove(id);
}

void CVESKLinkServer::CancelAsyncCall(uint32_t id)
{
    if (!m_core)
        return;
    CVESKCoreLock lock(*m_core);
    if (CIAsyncContext* context = m_asyncCalls.Find(id)) {
        // The engine reports the failure form of an aborted request at once: it is not forwarded.
        context->MarkCancelled();
        m_core->CancelRequest(context->GetRequest());
    }
}

uint32_t CVESKLinkServer::GetAsyncCallCount()
{
    if (!m_core)
        return 0;
    CVESKCoreLock lock(*m_core);
    return m_asyncCalls.GetCount();
}

void CVESKLinkServer::CancelAllAsyncCalls()
{
    while (CIAsyncContext* context = m_asyncCalls.First()) {
        m_asyncCalls.Remove(context->GetId());
        m_core->CancelRequest(context->GetRequest());
        delete context;
    }
}

void CVESKLinkServer::DropApplicationState()
{
    CancelAllAsyncCalls();
    m_queue.Empty();
    m_notifications.ClearSubscriptions();
    m_references.ReleaseAll();
    for (; m_sendingHolds > 0; --m_sendingHolds)
        m_core->GetFlowControl().ReleaseHold();
}

bool CVESKLinkServer::NoteSendingHold(bool hold)
{
    if (hold) {
        ++m_sendingHolds;
        return true;
    }
    if (m_sendingHolds == 0)
        return false;
    --m_sendingHolds;
    return true;
}

void CVESKLinkServer::SetAckTimeout(uint16_t ms)
{
    CVESKCoreLock lock(*m_core);
    m_queue.SetAckTimeout(ms);
}

void CVESKLinkServer::Acknowledge()
{
    CVESKCoreLock lock(*m_core);
    m_queue.Acknowledge();
}

void CVESKLinkServer::ArmDeferredCall(uint8_t value, bool renewDue)
{
    m_deferredValue = value;
    if (renewDue)
        m_deferredDue = ZVG::GetMilliseconds32();
    m_deferredPending = true;
}

void CVESKLinkServer::OnStatus(uint32_t, void*) {}

void CVESKLinkServer::OnData(const uint8_t* payload, uint32_t length, void* context)
{
    auto* self = static_cast<CVESKLinkServer*>(context);
    if (self->m_started && self->m_linkUp)
        self->m_calls.Dispatch(payload, length);
}

void CVESKLinkServer::OnLinkState(uint32_t opened, uint32_t value, void* context)
{
    auto* self = static_cast<CVESKLinkServer*>(context);
    if (opened)
        self->LinkUp(uint16_t(value));
    else
        self->LinkDown();
}

void CVESKLinkServer::OnLock(uint32_t take, void* context)
{
    auto* self = static_cast<CVESKLinkServer*>(context);
    if (take)
        self->EnterLock();
    else
        self->LeaveLock();
}

void CVESKLinkServer::LinkUp(uint16_t largestPayload)
{
    {
        CVESKCoreLock lock(*m_core);
        DropApplicationState();
        m_largestPayload = largestPayload;
        // The application works through the engine's session with the network manager: it opens
        // with the link (a link going down ends it), and the engine's worker retries it when the
        // network manager cannot be reached yet.
        if (m_started)
            m_core->Connect();
    }
    m_linkUp = true;
}

void CVESKLinkServer::LinkDown()
{
    m_linkUp = false;
    m_largestPayload = 0;
    if (!m_started)
        return;
    CVESKCoreLock lock(*m_core);
    m_core->SetSTNotificationHandler(this);
    // Everything the application declared leaves the network; the root device is made anew.
    m_core->ResetLocalDevices(true);
    DropApplicationState();
}

} // namespace ZRS
