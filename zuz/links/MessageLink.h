#pragma once
// The network manager's end of one conversation with a peer that speaks protocol frames (an engine
// in the service, a program over TCP, an engine device behind a plug-in port): the queue of frames
// waiting for the core, and the flow control that tells the peer to stop or resume sending.
#include <atomic>
#include <cstdint>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/runtime/ZVList.h"
#include "zuz/links/LinkResultCodes.h"

namespace ZUZ {

class CBaseMessageLinkZUZ;

// Link kinds, as the machine-information reply reports them.
constexpr uint8_t kLinkKindTCPIP = 0;
constexpr uint8_t kLinkKindInProcess = 2;
constexpr uint8_t kLinkKindPluginEngine = 3;

constexpr int32_t kLinkIDNone = -1;

// Frames a link holds for the core at most. A peer that ignores the flow-control-on notice (sent
// above kFlowControlOnQueueCount) loses what arrives beyond this, counted and reported as
// kLinkErrorReceiveQueueFull, rather than growing the node's memory without bound.
constexpr uint32_t kLinkReceiveQueueLimit = 2 * 2048;

// Flow-control reasons (bits of the status; 0 = the peer may send).
constexpr uint32_t kFlowControlReasonTransport = 1; // set and cleared by the core
constexpr uint32_t kFlowControlReasonQueue = 2;     // set and cleared by the queue checks

// Receive-queue thresholds: the on notice leaves when the count goes above the first, the off
// notice when it falls below the second.
constexpr uint32_t kFlowControlOnQueueCount = 2048;
constexpr uint32_t kFlowControlOffQueueCount = 256;
// Least time between two flow-control-on notices.
constexpr uint32_t kFlowControlOnRepeatMs = 4;
// A peer that sends no application frames gets an off notice this often while the core polls.
constexpr uint32_t kFlowControlIdleRepeatMs = 500;

// Frame facts the queue checks read: bytes 2-3 are the flags word; frames no longer than the header
// have none.
constexpr uint32_t kLinkFrameHeaderSize = 4;
constexpr uint8_t kLinkFramePriorityMask = 0xC0;   // flags & 0xC0
constexpr uint8_t kLinkFrameClassApplication = 0x37;

// Message-link error bits, collected by the core and reported in turn.
constexpr uint32_t kLinkErrorOutOfMemory = 0x1;
constexpr uint32_t kLinkErrorInvalidCheck = 0x2;
constexpr uint32_t kLinkErrorReceiveQueueAlmostFull = 0x4;
constexpr uint32_t kLinkErrorReceiveQueueFull = 0x8;
// A link's output toward its peer overflowed or could not be written; the link was closed.
constexpr uint32_t kLinkErrorSendQueueOverflow = 0x10;

// Takes the error bits of the links (implemented by the core). Only ORs bits into a word: it may
// be called from any thread, with link locks held.
class ILinkErrorNotificationHandler {
public:
    virtual void OnLinkError(uint32_t bits) = 0;

protected:
    ~ILinkErrorNotificationHandler() = default;
};

// One frame read from a peer, as a link hands it on: its bytes, and the buffer that holds them,
// or no buffer for a frame that still lies in the link's read (valid only during the call it is
// handed to; whoever keeps it makes a buffer through the link's MakeFrameBuffer). A frame read
// from a TCP link's stream also gives the stream form it arrived in (header, bytes, check value),
// which another TCP link can write as it stands.
struct SLinkFrame {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ZVG::CRefCountedBuffer* buffer = nullptr;
    const uint8_t* streamFrame = nullptr; // size + 12 bytes, or null
    // A frame read from a TCP link without its stream form at hand (one cut across reads): the
    // check value verified on receive, so that a TCP link forwarding it need not sum it again.
    uint32_t check = 0;
    bool checked = false;
};

// Hands frames held in buffers on as SLinkFrame steps of at most 64 (no allocation per call).
template <class F>
void ForEachLinkFrameStep(ZVG::CRefCountedBuffer* const* frames, uint32_t count, F handOn)
{
    constexpr uint32_t kStep = 64;
    SLinkFrame step[kStep];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kStep ? count - done : kStep;
        for (uint32_t i = 0; i < n; ++i) {
            ZVG::CRefCountedBuffer* b = frames[done + i];
            step[i] = SLinkFrame{b->GetData(), b->GetSize(), b, nullptr};
        }
        handOn(step, n);
        done += n;
    }
}

// Routes frames taken straight from a link's receive side (implemented by the core). Called with
// the core lock held, on the link's receive thread; borrows the frames (takes its own references).
class ILinkFrameRouter {
public:
    virtual void RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count,
                                 CBaseMessageLinkZUZ* source) = 0;
    // The same for frames that may lie in the source's read; by default each such frame is
    // copied into a buffer of its own and routed as above.
    virtual void RouteReadFrames(const SLinkFrame* frames, uint32_t count, CBaseMessageLinkZUZ* source);

protected:
    ~ILinkFrameRouter() = default;
};

// The registry a link is entered in (the link collection implements it). A link whose connection
// has ended withdraws itself through Remove, on its own thread, holding none of its own locks;
// Remove marks the link deleted and the registry's purge deletes it later, once
// IsReadyForDeletion answers true.
class ILinkRegistry {
public:
    virtual ELinkResult Remove(CBaseMessageLinkZUZ* link) = 0;
    // The link's receive queue was empty and now holds a frame (any thread, no lock of the link
    // held): the registry puts it on the list the merger reads.
    virtual void OnLinkReady(CBaseMessageLinkZUZ*) {}
    // The link is being destroyed while still entered (its owner deleted it): the registry must
    // forget every reference to it.
    virtual void OnLinkDestroyed(CBaseMessageLinkZUZ*) {}
    // Who routes frames on the receiving thread; null: every frame goes through the queue.
    virtual ILinkFrameRouter* GetFrameRouter() { return nullptr; }

protected:
    ~ILinkRegistry() = default;
};

// Common base of every message link.
//
// Threads: Enqueue runs on the link's receive side (its receive thread, a plug-in callback, the
// engine's thread); Receive/Dequeue on the core's thread; SetFlowControl/ClearFlowControl on
// either. The queue lock and the flow-control lock are never held together, and notices are sent
// with no lock of this object held (the sender of a notice checks the status again afterwards, so
// the last notice the peer gets is the current status). A derived link's Send must therefore be callable from both
// sides at once.
class CBaseMessageLinkZUZ {
public:
    using Queue = ZVG::ZVList<ZVG::CRefCountedBuffer, &ZVG::CRefCountedBuffer::links>;

    CBaseMessageLinkZUZ(const char* name, uint8_t kind);
    virtual ~CBaseMessageLinkZUZ(); // releases every queued frame
    CBaseMessageLinkZUZ(const CBaseMessageLinkZUZ&) = delete;
    CBaseMessageLinkZUZ& operator=(const CBaseMessageLinkZUZ&) = delete;

    // Hands one serialised frame to the peer; the caller keeps its reference.
    virtual ELinkResult Send(ZVG::CRefCountedBuffer* frame) = 0;
    // Takes the oldest frame queued toward the core (through Dequeue); the caller receives the
    // reference. frame is null unless the result is 0.
    virtual ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) = 0;
    // Whether frames are queued toward the core.
    virtual bool HasPending();
    virtual void OnTick() {}
    virtual void GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1,
                               uint32_t& queued2, uint32_t& maxQueued2) = 0;
    virtual void Print() = 0;
    // Whether the object may be deleted now (no thread of its own still uses it). A link with
    // threads answers false while they run and makes them end soon.
    virtual bool IsReadyForDeletion() { return true; }
    // Writes what Send kept back for a CLinkOutputBatch (see there).
    virtual void FlushBatchedOutput() {}
    // Within a CLinkOutputBatch: takes a copy of a frame in the TCP/IP stream form (`size` payload
    // bytes and the 12 of the framing around them), to be written as Send would write the
    // payload. False: the link does not take it this way (the caller sends a buffer instead).
    virtual bool SendStreamFrame(const uint8_t* streamFrame, uint32_t size)
    {
        (void)streamFrame;
        (void)size;
        return false;
    }
    // The same for a frame given by its payload and its TCP/IP check value (verified on receive).
    virtual bool SendCheckedFrame(const uint8_t* payload, uint32_t size, uint32_t check)
    {
        (void)payload;
        (void)size;
        (void)check;
        return false;
    }
    // A buffer with a copy of a frame's bytes (one reference for the caller); null when memory
    // runs out, reported as the link's out-of-memory error.
    virtual ZVG::CRefCountedBuffer* MakeFrameBuffer(const uint8_t* bytes, uint32_t size);
    // Gives back the caller's reference to a buffer of MakeFrameBuffer, for the link to use again
    // when no one else holds it.
    virtual void ReleaseFrameBuffer(ZVG::CRefCountedBuffer* buffer) { buffer->Release(); }

    // Change the status; a notice goes to the peer when it changes between 0 and non-zero. Answer
    // whether a notice was sent. A deleted link changes nothing and answers false.
    bool SetFlowControl(uint32_t bit);
    bool ClearFlowControl(uint32_t bit);
    // Releases every queued frame.
    void ClearQueue();
    // The checks a take from the queue runs (the flow-control-off notice once the queue has
    // drained, the idle repeat), without taking a frame: the core runs them on its period for the
    // links that have nothing queued, which the merger no longer polls.
    void RunIdleChecks();
    // The registry that keeps the ready list (set by the link collection when it registers the link).
    void SetRegistry(ILinkRegistry* r) { registry.store(r, std::memory_order_release); }
    // Frames dropped because the receive queue was at kLinkReceiveQueueLimit.
    uint32_t GetReceiveQueueOverflows() const { return receiveQueueOverflows.load(); }
    // The link page's line of those frames (every kind of link prints it after its queue lengths).
    void PrintReceiveQueueOverflows() const;

    int32_t GetLinkID() const { return linkID; }
    void SetLinkID(int32_t id) { linkID = id; }
    bool IsDeleted() const { return deleted.load(std::memory_order_acquire) != 0; }
    void SetDeleted() { deleted.store(1, std::memory_order_release); }
    uint8_t GetKind() const { return kind; }
    const ZVNS::UTF8String& GetName() const { return name; }

    uint32_t GetFlowControlStatus();
    uint32_t GetActivationCount();
    uint32_t GetQueueCount();
    uint32_t GetMaxQueueCount();
    uint32_t GetFlowControlOnSent() const { return flowControlOnSent.load(); }
    uint32_t GetFlowControlOnRepeated() const { return flowControlOnRepeated.load(); }
    uint32_t GetFlowControlOffSent() const { return flowControlOffSent.load(); }
    uint32_t GetFlowControlOffRepeated() const { return flowControlOffRepeated.load(); }
    // Notices sent again because the status changed while an earlier one was on its way.
    uint32_t GetFlowControlNoticesCorrected() const { return flowControlNoticesCorrected.load(); }

    // Node in the link collection's tree, keyed by link id (see CMessageLinkTreeTraits).
    ZVG::CRTAANode<CBaseMessageLinkZUZ> treeNode;
    // Scratch mark of the core's multi-link send; touched only under the core lock.
    uint8_t sendMark = 0;
    // The link collection's ready list (links with frames queued for the core), under its lock.
    CBaseMessageLinkZUZ* readyNext = nullptr;
    bool onReadyList = false;
    // Whether the link sits in the running CLinkOutputBatch; only the batch's thread touches it.
    bool inOutputBatch = false;

protected:
    // The core's lock and wake event (shared, not owned) and the error handler (not owned).
    void SetCore(ZVG::CNamedMutex* lock, ZVG::CNamedEvent* event, ILinkErrorNotificationHandler* handler);
    ZVG::CNamedMutex* GetCoreLock() const { return coreLock; }
    ZVG::CNamedEvent* GetCoreEvent() const { return coreEvent; }
    void ReportLinkError(uint32_t bits);

    // Appends a frame from the peer (the queue takes its own reference), runs the flow-control
    // checks and wakes the core. The buffer must not sit in any other list. A frame beyond
    // kLinkReceiveQueueLimit is dropped and counted.
    void Enqueue(ZVG::CRefCountedBuffer* frame);
    // Hands the frames of one read to the core, in order (the caller keeps its references): routed
    // at once on this thread, all under one hold of the core lock, when nothing of this link is
    // queued and the lock is free; otherwise queued as Enqueue does. Only frames that the core
    // routes without answering the sender itself go the direct way (see IsDirectRoutable); the
    // first other frame and everything after it are queued.
    void Deliver(ZVG::CRefCountedBuffer* const* frames, uint32_t count);
    // The same for frames that may lie in the caller's read: those queued get a buffer of their
    // own (MakeFrameBuffer).
    void Deliver(const SLinkFrame* frames, uint32_t count);
    // Whether the frame is addressed to devices (directed or an announcement), so that routing it
    // is a table look-up and sends, with no request handled for the sender.
    static bool IsDirectRoutable(const ZVG::CRefCountedBuffer* frame)
    {
        return IsDirectRoutable(frame->GetData(), frame->GetSize());
    }
    static bool IsDirectRoutable(const uint8_t* bytes, uint32_t size);
    // Removes and returns the oldest frame (or null) with its reference, and runs the flow-control
    // checks; called on every Receive, also when the queue is empty.
    ZVG::CRefCountedBuffer* Dequeue();
    // Tells the registry that frames wait for the core; a link that keeps its own queue calls it
    // when that queue stops being empty (Enqueue does so itself).
    void NotifyReady();

    ZVNS::UTF8String name;

private:
    // Builds and sends one notice (255 on, 0 off) with the link's own Send.
    bool SendFlowControlNotice(uint8_t state);
    // After a notice of `sent`: sends the notice the status now calls for while it differs.
    void SettleFlowControlNotice(uint8_t sent);
    // Steps 3-5 of the enqueue checks for frames that just arrived: count is the queue length after
    // them (0 when they were routed at once).
    void RunArrivalChecks(uint32_t count, bool anyApplication, bool anyNonUrgent);
    // The dequeue checks once `remaining` frames are left.
    void RunDequeueChecks(uint32_t remaining);

    Queue queue;
    ZVG::CNamedMutex queueLock{"BaseMsgLnkZUZMtx"};
    ZVG::CNamedMutex flowControlLock{"LnkFCMtx"};
    ZVG::CNamedMutex* coreLock = nullptr;
    ZVG::CNamedEvent* coreEvent = nullptr;
    uint32_t maxQueueCount = 0; // under the queue lock
    std::atomic<uint32_t> flowControlOnSent{0};
    std::atomic<uint32_t> flowControlOnRepeated{0};
    std::atomic<uint32_t> flowControlOffSent{0};
    std::atomic<uint32_t> flowControlOffRepeated{0};
    std::atomic<uint32_t> flowControlNoticesCorrected{0};
    ILinkErrorNotificationHandler* errorHandler = nullptr;
    int32_t linkID = kLinkIDNone;
    // Under the flow-control lock.
    uint32_t flowControlStatus = 0;
    uint32_t lastFlowControlOnMs = 0;
    uint32_t lastApplicationFrameMs = 0; // also the time of the last repeated off notice
    uint32_t activationCount = 0;
    const uint8_t kind;
    std::atomic<uint8_t> deleted{0};
    std::atomic<ILinkRegistry*> registry{nullptr};
    std::atomic<uint32_t> receiveQueueOverflows{0};
};

// A routing pass that sends several frames (the core, with its lock held, for the frames of one
// read or one wake): links whose Send supports it keep their output back while the batch lives
// and write all of it with one send when it ends. One batch per thread; an inner one joins the
// outer. The links must outlive the batch (they do: they are deleted under the core lock only).
class CLinkOutputBatch {
public:
    CLinkOutputBatch();
    ~CLinkOutputBatch(); // FlushBatchedOutput of every link kept back, in the order they joined
    CLinkOutputBatch(const CLinkOutputBatch&) = delete;
    CLinkOutputBatch& operator=(const CLinkOutputBatch&) = delete;

    // Within a batch on this thread: remembers the link for the flush and answers true. False
    // without a batch, or when the batch is full (the link then writes at once).
    static bool Defer(CBaseMessageLinkZUZ* link);

private:
    static constexpr uint32_t kMaxLinks = 64;
    CBaseMessageLinkZUZ* links[kMaxLinks];
    uint32_t count = 0;
    bool outermost;
};

// Tree traits for the link collection: the links themselves are the nodes, keyed by link id.
struct CMessageLinkTreeTraits {
    using Key = int32_t;
    static ZVG::CRTAANode<CBaseMessageLinkZUZ>& Node(CBaseMessageLinkZUZ& link) { return link.treeNode; }
    static Key KeyOf(const CBaseMessageLinkZUZ& link) { return link.GetLinkID(); }
    static int Compare(Key a, Key b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

} // namespace ZUZ
