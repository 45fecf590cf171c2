#pragma once
// The link between an engine instance that the service hosts and the network manager core, both in
// this process. Two halves: the engine's end (CInternalMessageLinkVESK, the engine's message link)
// and the core's end (CInternalMessageLinkZUZ, a message link in the link collection). Frames pass
// between them as buffer references, never copied on the way.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/MessageLinkVESK.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/links/MessageLink.h"

class CVESKCore;

namespace ZUZ {

class CInternalMessageLinkVESK;
class CLinkCollection;

// Frames that a thread routes to hosted engines inside this scope are taken in by each engine on
// this thread, when its lock is free, instead of waking its worker: the Ethernet transport's
// receive thread uses it, so that a frame from the network reaches its engine without a hand-off.
// Used with the core lock held: Claim, still under it, takes every free engine's lock (without
// waiting) and wakes the workers of the others; Deliver, after the core lock is released, runs
// the claimed engines' passes. A scope leaves no engine unwoken and no lock held, claimed or not.
class CEngineDeliveryScope {
public:
    CEngineDeliveryScope();
    ~CEngineDeliveryScope(); // Claim and Deliver when the owner did not
    CEngineDeliveryScope(const CEngineDeliveryScope&) = delete;
    CEngineDeliveryScope& operator=(const CEngineDeliveryScope&) = delete;

    // With the core lock held (it keeps every link of the scope alive).
    void Claim();
    // Without the core lock.
    void Deliver();

    // Within a scope on this thread: remembers the link (once) and answers true, and the link
    // wakes nobody. False without a scope, or when the scope is full.
    static bool Defer(CInternalMessageLinkVESK* link);

private:
    static constexpr uint32_t kMaxLinks = 16;
    CInternalMessageLinkVESK* m_links[kMaxLinks] = {};
    uint32_t m_linkCount = 0;
    CVESKCore* m_claimed[kMaxLinks] = {};
    uint32_t m_claimedCount = 0;
    bool m_claimedAll = false;
    CEngineDeliveryScope* m_outer;
};

// The queue toward the engine starts with room for this many frames and doubles when full.
constexpr uint32_t kInternalLinkInitialQueueCapacity = 64;
// Beyond this the queue refuses to grow (the engine has stopped taking frames for good).
constexpr uint32_t kInternalLinkMaxQueueCapacity = 1u << 24;

// The core's end: a message link of the collection whose peer is the engine's end.
//
// Threads: Send and Receive come from the core's threads with the core lock held; the engine's
// end hands frames here on the engine's thread (base Deliver) and detaches itself under the core
// lock, so a core-side call never meets a vanished peer.
class CInternalMessageLinkZUZ : public CBaseMessageLinkZUZ {
public:
    static constexpr const char* kName = "Internal message link";

    CInternalMessageLinkZUZ();
    ~CInternalMessageLinkZUZ() override = default;

    // Sets the link up toward the core (error handler, wake event, lock) and names its peer.
    void Init(ILinkErrorNotificationHandler* linkErrorHandler, ZVG::CNamedEvent* coreEvent,
              ZVG::CNamedMutex* coreLock, CInternalMessageLinkVESK* peer);

    // Toward the engine: the peer's Post. 0x1808 when the peer is gone or not connected.
    ELinkResult Send(ZVG::CRefCountedBuffer* frame) override;
    // The oldest frame from the engine: 0x1801 before Init, 0x1805 when none is queued.
    ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override;
    // Frames taken by the core, frames passed to the engine, the engine-side queue count and its
    // largest, this side's queue count and its largest.
    void GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1,
                       uint32_t& queued2, uint32_t& maxQueued2) override;
    void Print() override;
    // The purge must not free the half while the engine's end still points at it.
    bool IsReadyForDeletion() override { return m_peer.load() == nullptr; }

    bool IsSetUp() const { return m_setUp; }
    uint32_t GetFramesPassed() const { return m_framesPassed.load(); }
    uint32_t GetFramesTaken() const { return m_framesTaken.load(); }

private:
    friend class CInternalMessageLinkVESK;
    // From the engine's end, on the engine's thread with its lock held (the lock order allows the
    // core lock under it): a directed frame is routed at once when the core lock is free and
    // nothing of this link waits, saving the wake of the core's thread; otherwise it is queued.
    void EnqueueFromEngine(ZVG::CRefCountedBuffer* frame) { Deliver(&frame, 1); }
    void DetachPeer() { m_peer.store(nullptr); }

    std::atomic<CInternalMessageLinkVESK*> m_peer{nullptr};
    std::atomic<uint32_t> m_framesPassed{0};
    std::atomic<uint32_t> m_framesTaken{0};
    bool m_setUp = false;
};

// The engine's end: the engine's message link. Connect creates the core's end and registers it in
// the link collection; Disconnect withdraws it (the collection's next purge frees it).
//
// Threads: the engine calls every operation with its own lock held; the core's end calls Post
// from the core's threads. The queue toward the engine has its own lock ("IMLCMtx"); a delivery
// scope takes the engine's lock under it and under the core lock only by a try, which never
// waits, so the process's lock order stands (engine lock before either). Connect and
// Disconnect take the core lock (through the collection): the engine lock is taken first, so no
// caller may hold the core lock while it waits for the engine lock of a running engine.
class CInternalMessageLinkVESK : public ZVG::IMessageLinkVESK {
public:
    CInternalMessageLinkVESK() = default;
    // When set up: the Disconnect steps; then frees the queue.
    ~CInternalMessageLinkVESK() override;
    CInternalMessageLinkVESK(const CInternalMessageLinkVESK&) = delete;
    CInternalMessageLinkVESK& operator=(const CInternalMessageLinkVESK&) = delete;

    // Called by the hosting application before the engine uses the link. engineEvent wakes the
    // engine when frames arrive for it; the rest is the core's and is shared, not owned.
    void Setup(ZVG::CNamedEvent* engineEvent, ZVG::CNamedEvent* coreEvent, ZVG::CNamedMutex* coreLock,
               CLinkCollection* collection, ILinkErrorNotificationHandler* linkErrorHandler);
    // Replaces the engine's wake event (null: nobody is woken, for an engine about to go) and the
    // engine that may take frames in on a routing thread (CEngineDeliveryScope; null: none).
    void SetEngineEvent(ZVG::CNamedEvent* engineEvent, CVESKCore* engine = nullptr);
    bool IsSetUp() const { return m_setUp; }

    // ZVG::IMessageLinkVESK
    // Engine to core: 0x1808 when not connected (the frame stays with the caller). The buffer is
    // queued itself, not copied, unless more than the caller and one frame object hold it (it may
    // then still be queued from an earlier send); 0x180B when no memory is left for that copy.
    uint16_t Send(ZVG::CRefCountedBuffer* buffer) override;
    // The oldest frame for the engine: 0x1808 when not connected, 0x180D when none is queued.
    uint16_t Receive(ZVG::CRefCountedBuffer*& buffer) override;
    // Core (or the engine itself) to engine: queued with a reference of its own, engine woken.
    // 0x1808 when not connected, 0x180B when the queue cannot grow.
    uint16_t Post(ZVG::CRefCountedBuffer* buffer) override;
    bool HasPending() override;
    uint16_t GetPendingCount() override;
    // 0x1808 when not set up; 0x180B or the collection's code when the core's end cannot be made
    // or registered. Already connected: 0.
    uint16_t Connect() override;
    // 0x1808 when not set up; else releases the frames still queued for the engine and withdraws
    // the core's end; 0.
    uint16_t Disconnect() override;
    bool IsConnected() override { return m_connected.load(); }
    // Stored only: this link is never lost on its own.
    void SetReceiver(ZVG::ILinkStateHandler* handler) override { m_receiver = handler; }
    void Tick() override {}
    // No frames are counted here: 0.
    uint32_t GetCounter1(uint32_t clear) override;
    // Frames sent by the engine since the last clearing read (clear non-zero).
    uint32_t GetCounter2(uint32_t clear) override;

    ZVG::ILinkStateHandler* GetReceiver() const { return m_receiver; }
    // The core's end while connected (null otherwise).
    CInternalMessageLinkZUZ* GetNetworkManagerHalf() const { return m_half; }
    uint32_t GetQueueCount();
    uint32_t GetMaxQueueCount();

private:
    friend class CEngineDeliveryScope;
    // Under m_queueLock.
    bool GrowQueue();
    void ReleaseQueue();
    // For a delivery scope, with the core lock held: the engine with its lock taken, or null
    // when it is busy (or there is none) and its worker has been woken instead.
    CVESKCore* ClaimEngine();

    bool m_setUp = false;
    std::atomic<uint32_t> m_framesSent{0};
    ZVG::ILinkStateHandler* m_receiver = nullptr;

    // Queue toward the engine: a ring of references. Not linked through the buffers themselves:
    // the core may hand one buffer to several links at once.
    std::unique_ptr<ZVG::CRefPtr<ZVG::CRefCountedBuffer>[]> m_ring;
    uint32_t m_capacity = 0;
    uint32_t m_head = 0;
    uint32_t m_count = 0;
    uint32_t m_maxCount = 0;
    ZVG::CNamedMutex m_queueLock{"IMLCMtx"};
    ZVG::CNamedEvent* m_engineEvent = nullptr; // under m_queueLock
    CVESKCore* m_engine = nullptr;             // under m_queueLock

    ZVG::CNamedEvent* m_coreEvent = nullptr;
    ZVG::CNamedMutex* m_coreLock = nullptr;
    ILinkErrorNotificationHandler* m_linkErrorHandler = nullptr;
    // Owned while connected; after Disconnect the collection frees it.
    CInternalMessageLinkZUZ* m_half = nullptr;
    CLinkCollection* m_collection = nullptr;
    std::atomic<bool> m_connected{false};
};

} // namespace ZUZ
