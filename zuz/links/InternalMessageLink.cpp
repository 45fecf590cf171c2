#include "zuz/links/InternalMessageLink.h"

#include <cstdio>
#include <new>

#include "engine/core/VESKCore.h"
#include "zuz/links/LinkCollection.h"

namespace ZUZ {

namespace {

// An engine hands over the buffer its frame object keeps, with one more reference for the call.
// A buffer held by more may still sit in the core's queue from an earlier send of the same frame
// object (the queue is linked through the buffers); linking it in a second time would corrupt the
// queue, so such a buffer goes as a copy.
constexpr uint32_t kEngineSendOwnHolds = 2;

bool MayBeQueued(const ZVG::CRefCountedBuffer* buffer) { return buffer->GetRefCount() > kEngineSendOwnHolds; }

thread_local CEngineDeliveryScope* t_deliveryScope = nullptr;

} // namespace

// ---- delivery on the routing thread ------------------------------------------------------------

CEngineDeliveryScope::CEngineDeliveryScope() : m_outer(t_deliveryScope) { t_deliveryScope = this; }

CEngineDeliveryScope::~CEngineDeliveryScope()
{
    t_deliveryScope = m_outer;
    // Only reached without Claim when nothing was deferred (a scope's owner claims under the core
    // lock); an empty scope has nothing to wake.
    Claim();
    Deliver();
}

bool CEngineDeliveryScope::Defer(CInternalMessageLinkVESK* link)
{
    CEngineDeliveryScope* scope = t_deliveryScope;
    if (!scope || scope->m_claimedAll)
        return false;
    for (uint32_t i = 0; i < scope->m_linkCount; ++i)
        if (scope->m_links[i] == link)
            return true;
    if (scope->m_linkCount == kMaxLinks)
        return false;
    scope->m_links[scope->m_linkCount++] = link;
    return true;
}

void CEngineDeliveryScope::Claim()
{
    // Whatever is posted from here on wakes its worker as usual.
    m_claimedAll = true;
    for (uint32_t i = 0; i < m_linkCount; ++i)
        if (CVESKCore* engine = m_links[i]->ClaimEngine())
            m_claimed[m_claimedCount++] = engine;
    m_linkCount = 0;
}

void CEngineDeliveryScope::Deliver()
{
    for (uint32_t i = 0; i < m_claimedCount; ++i) {
        // The claimed lock keeps the engine (and its link) alive: it is destroyed under it.
        m_claimed[i]->RunEventPass();
        m_claimed[i]->LeaveLock();
    }
    m_claimedCount = 0;
}

// ---- the core's end ----------------------------------------------------------------------------

CInternalMessageLinkZUZ::CInternalMessageLinkZUZ() : CBaseMessageLinkZUZ(kName, kLinkKindInProcess) {}

void CInternalMessageLinkZUZ::Init(ILinkErrorNotificationHandler* linkErrorHandler, ZVG::CNamedEvent* coreEvent,
                                   ZVG::CNamedMutex* coreLock, CInternalMessageLinkVESK* peer)
{
    SetCore(coreLock, coreEvent, linkErrorHandler);
    m_peer.store(peer);
    m_setUp = true;
}

ELinkResult CInternalMessageLinkZUZ::Send(ZVG::CRefCountedBuffer* frame)
{
    CInternalMessageLinkVESK* peer = m_peer.load();
    if (!peer)
        return kInProcessEngineSideNotConnected;
    const ELinkResult rc = LinkResultFromCode(peer->Post(frame));
    if (rc == kLinkResultOK)
        m_framesPassed.fetch_add(1);
    return rc;
}

ELinkResult CInternalMessageLinkZUZ::Receive(ZVG::CRefCountedBuffer*& frame)
{
    frame = nullptr;
    if (!m_setUp)
        return kInProcessLinkNotSetUp;
    frame = Dequeue();
    if (!frame)
        return kInProcessLinkQueueEmpty;
    m_framesTaken.fetch_add(1);
    return kLinkResultOK;
}

void CInternalMessageLinkZUZ::GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1,
                                           uint32_t& maxQueued1, uint32_t& queued2, uint32_t& maxQueued2)
{
    totalIn = m_framesTaken.load();
    totalOut = m_framesPassed.load();
    CInternalMessageLinkVESK* peer = m_peer.load();
    queued1 = peer ? peer->GetQueueCount() : 0;
    maxQueued1 = peer ? peer->GetMaxQueueCount() : 0;
    queued2 = GetQueueCount();
    maxQueued2 = GetMaxQueueCount();
}

void CInternalMessageLinkZUZ::Print()
{
    CInternalMessageLinkVESK* peer = m_peer.load();
    const bool ready = peer && peer->IsConnected();
    std::printf("Link: Name = %s  ID:%d  Deleted:%c  ReadyToSend:%c\n", name.GetText(), GetLinkID(),
                IsDeleted() ? 'Y' : 'N', ready ? 'Y' : 'N');
    std::printf("      Total In:   %8d Total Out:   %8d\n", int(m_framesTaken.load()), int(m_framesPassed.load()));
    std::printf("      Current In: %8d Current Out: %8d\n", int(GetQueueCount()),
                int(peer ? peer->GetQueueCount() : 0));
    std::printf("      Max In:     %8d Max Out:     %8d\n", int(GetMaxQueueCount()),
                int(peer ? peer->GetMaxQueueCount() : 0));
    PrintReceiveQueueOverflows();
    std::printf("      Flow Control Status=0x%08x, Activation count=%u\n", GetFlowControlStatus(),
                GetActivationCount());
}

// ---- the engine's end --------------------------------------------------------------------------

CInternalMessageLinkVESK::~CInternalMessageLinkVESK()
{
    if (m_setUp)
        Disconnect();
    ZVG::CNamedMutexLock hold(m_queueLock);
    ReleaseQueue();
    m_ring.reset();
    m_capacity = 0;
}

void CInternalMessageLinkVESK::Setup(ZVG::CNamedEvent* engineEvent, ZVG::CNamedEvent* coreEvent,
                                     ZVG::CNamedMutex* coreLock, CLinkCollection* collection,
                                     ILinkErrorNotificationHandler* linkErrorHandler)
{
    SetEngineEvent(engineEvent);
    m_coreEvent = coreEvent;
    m_coreLock = coreLock;
    m_collection = collection;
    m_linkErrorHandler = linkErrorHandler;
    m_setUp = true;
}

void CInternalMessageLinkVESK::SetEngineEvent(ZVG::CNamedEvent* engineEvent, CVESKCore* engine)
{
    ZVG::CNamedMutexLock hold(m_queueLock);
    m_engineEvent = engineEvent;
    m_engine = engine;
}

CVESKCore* CInternalMessageLinkVESK::ClaimEngine()
{
    ZVG::CNamedMutexLock hold(m_queueLock);
    // Never waits: the engine's lock comes before the core lock and this one.
    if (m_engine && m_count > 0 && m_engine->TryEnterLock())
        return m_engine;
    if (m_engineEvent && m_count > 0)
        m_engineEvent->Set();
    return nullptr;
}

uint16_t CInternalMessageLinkVESK::Send(ZVG::CRefCountedBuffer* buffer)
{
    CInternalMessageLinkZUZ* half = m_half;
    // A half withdrawn by the core drops what it is given: that is not a sent frame.
    if (!m_connected.load() || !half || half->IsDeleted() || !buffer)
        return ToLinkResultCode(kInProcessEngineSideNotConnected);
    if (MayBeQueued(buffer)) {
        const auto copy = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(ZVG::CRefCountedBuffer::Clone(buffer));
        if (!copy)
            return ToLinkResultCode(kInProcessLinkConnectFailed); // no memory
        half->EnqueueFromEngine(copy.Get());
    } else {
        half->EnqueueFromEngine(buffer);
    }
    m_framesSent.fetch_add(1);
    return ToLinkResultCode(kLinkResultOK);
}

bool CInternalMessageLinkVESK::GrowQueue()
{
    const uint32_t capacity = m_capacity ? m_capacity * 2 : kInternalLinkInitialQueueCapacity;
    if (capacity > kInternalLinkMaxQueueCapacity)
        return false;
    std::unique_ptr<ZVG::CRefPtr<ZVG::CRefCountedBuffer>[]> ring(
        new (std::nothrow) ZVG::CRefPtr<ZVG::CRefCountedBuffer>[capacity]);
    if (!ring)
        return false;
    for (uint32_t i = 0; i < m_count; ++i)
        ring[i] = std::move(m_ring[(m_head + i) % m_capacity]);
    m_ring = std::move(ring);
    m_capacity = capacity;
    m_head = 0;
    return true;
}

void CInternalMessageLinkVESK::ReleaseQueue()
{
    while (m_count > 0) {
        m_ring[m_head].Reset();
        m_head = (m_head + 1) % m_capacity;
        --m_count;
    }
    m_head = 0;
}

uint16_t CInternalMessageLinkVESK::Post(ZVG::CRefCountedBuffer* buffer)
{
    if (!m_connected.load() || !buffer)
        return ToLinkResultCode(kInProcessEngineSideNotConnected);
    ZVG::CNamedMutexLock hold(m_queueLock);
    if (m_count == m_capacity && !GrowQueue())
        return ToLinkResultCode(kInProcessLinkConnectFailed); // no memory
    m_ring[(m_head + m_count) % m_capacity].Reset(buffer);
    ++m_count;
    if (m_count > m_maxCount)
        m_maxCount = m_count;
    // Under the lock: the hosting application clears the event here before its engine goes. On a
    // thread with a delivery scope the engine is claimed or woken when the routing is done.
    if (m_engineEvent && !(m_engine && CEngineDeliveryScope::Defer(this)))
        m_engineEvent->Set();
    return ToLinkResultCode(kLinkResultOK);
}

uint16_t CInternalMessageLinkVESK::Receive(ZVG::CRefCountedBuffer*& buffer)
{
    buffer = nullptr;
    if (!m_connected.load())
        return ToLinkResultCode(kInProcessEngineSideNotConnected);
    ZVG::CNamedMutexLock hold(m_queueLock);
    if (m_count == 0)
        return ToLinkResultCode(kInProcessEngineSideQueueEmpty);
    buffer = m_ring[m_head].Detach(); // the caller's reference now
    m_head = (m_head + 1) % m_capacity;
    --m_count;
    return ToLinkResultCode(kLinkResultOK);
}

bool CInternalMessageLinkVESK::HasPending() { return GetQueueCount() > 0; }

uint16_t CInternalMessageLinkVESK::GetPendingCount()
{
    const uint32_t count = GetQueueCount();
    return count > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(count);
}

uint32_t CInternalMessageLinkVESK::GetQueueCount()
{
    ZVG::CNamedMutexLock hold(m_queueLock);
    return m_count;
}

uint32_t CInternalMessageLinkVESK::GetMaxQueueCount()
{
    ZVG::CNamedMutexLock hold(m_queueLock);
    return m_maxCount;
}

uint16_t CInternalMessageLinkVESK::Connect()
{
    if (!m_setUp)
        return ToLinkResultCode(kInProcessEngineSideNotConnected);
    // A second half would leave the first registered with nobody behind it.
    if (m_connected.load() && m_half)
        return ToLinkResultCode(kLinkResultOK);
    if (!m_collection)
        return ToLinkResultCode(kInProcessLinkConnectFailed);
    CInternalMessageLinkZUZ* half = new (std::nothrow) CInternalMessageLinkZUZ();
    if (!half)
        return ToLinkResultCode(kInProcessLinkConnectFailed);
    half->Init(m_linkErrorHandler, m_coreEvent, m_coreLock, this);
    // Connected before the core can see the half, so that its first notices reach the engine.
    m_half = half;
    m_connected.store(true);
    const ELinkResult rc = m_collection->Add(half);
    if (rc != kLinkResultOK) {
        m_connected.store(false);
        m_half = nullptr;
        half->DetachPeer();
        delete half;
        return ToLinkResultCode(rc);
    }
    return ToLinkResultCode(kLinkResultOK);
}

uint16_t CInternalMessageLinkVESK::Disconnect()
{
    if (!m_setUp)
        return ToLinkResultCode(kInProcessEngineSideNotConnected);
    m_connected.store(false);
    {
        ZVG::CNamedMutexLock hold(m_queueLock);
        ReleaseQueue();
    }
    if (CInternalMessageLinkZUZ* half = m_half) {
        // Under the core lock: the core's threads call the half only with it held, so none is
        // inside a call toward this end once the half lets go of it.
        ZVG::COptionalNamedMutexLock scope(m_coreLock);
        half->DetachPeer();
        // The half was registered by Connect, so the collection takes it back.
        (void)m_collection->Remove(half);
        m_half = nullptr;
    }
    return ToLinkResultCode(kLinkResultOK);
}

uint32_t CInternalMessageLinkVESK::GetCounter1(uint32_t) { return 0; }

uint32_t CInternalMessageLinkVESK::GetCounter2(uint32_t clear)
{
    return clear ? m_framesSent.exchange(0) : m_framesSent.load();
}

} // namespace ZUZ
