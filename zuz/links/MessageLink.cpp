/*
 * Implements the common side of a message link: frames read from the peer come in through Deliver
 * or Enqueue and are either routed at once by the registry's frame router under the core lock, or
 * queued for the core, which takes them with Dequeue. Every arrival and every take runs checks
 * that set or clear the queue reason in the flow-control status and send on or off notices through
 * the derived link's Send, with timed repeats. The queue lock and the flow-control lock are taken
 * one at a time, and notices leave with neither held; SettleFlowControlNotice then brings the peer
 * back in line with the status. CLinkOutputBatch keeps a per-thread list of links whose output is
 * flushed when the outermost batch ends.
 */
#include "zuz/links/MessageLink.h"

#include <cstdio>
#include <cstring>

#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesLM.h"

namespace ZUZ {

CBaseMessageLinkZUZ::CBaseMessageLinkZUZ(const char* name_, uint8_t kind_)
    : name(name_), lastApplicationFrameMs(ZVG::GetMilliseconds32()), kind(kind_)
{
    // The on-notice timer starts with the link as well; every on notice resets it, so this value
    // matters only until the first one.
    lastFlowControlOnMs = lastApplicationFrameMs;
}

CBaseMessageLinkZUZ::~CBaseMessageLinkZUZ()
{
    // The registry is told before the frames are released, so that it can drop its references to
    // this link.
    if (ILinkRegistry* r = registry.load(std::memory_order_acquire))
        r->OnLinkDestroyed(this);
    ClearQueue();
}

void CBaseMessageLinkZUZ::SetCore(ZVG::CNamedMutex* lock, ZVG::CNamedEvent* event,
                                  ILinkErrorNotificationHandler* handler)
{
    coreLock = lock;
    coreEvent = event;
    errorHandler = handler;
}

void CBaseMessageLinkZUZ::ReportLinkError(uint32_t bits)
{
    // A zero bit set, or a link with no handler, reports nothing.
    if (errorHandler && bits)
        errorHandler->OnLinkError(bits);
}

bool CBaseMessageLinkZUZ::HasPending()
{
    ZVG::CNamedMutexLock hold(queueLock);
    return !queue.IsEmpty();
}

uint32_t CBaseMessageLinkZUZ::GetQueueCount()
{
    ZVG::CNamedMutexLock hold(queueLock);
    return queue.GetCount();
}

void CBaseMessageLinkZUZ::PrintReceiveQueueOverflows() const
{
    std::printf("      Dropped In, queue full: %8u\n", GetReceiveQueueOverflows());
}

uint32_t CBaseMessageLinkZUZ::GetMaxQueueCount()
{
    ZVG::CNamedMutexLock hold(queueLock);
    return maxQueueCount;
}

uint32_t CBaseMessageLinkZUZ::GetFlowControlStatus()
{
    ZVG::CNamedMutexLock hold(flowControlLock);
    return flowControlStatus;
}

uint32_t CBaseMessageLinkZUZ::GetActivationCount()
{
    ZVG::CNamedMutexLock hold(flowControlLock);
    return activationCount;
}

void CBaseMessageLinkZUZ::ClearQueue()
{
    ZVG::CNamedMutexLock hold(queueLock);
    // Each frame is unlinked, and the queue's reference is adopted so that it is released at the
    // end of the iteration.
    while (ZVG::CRefCountedBuffer* frame = queue.GetFirst()) {
        queue.Unlink(frame);
        // The queue's reference ends with it.
        const auto dropped = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(frame);
    }
}

bool CBaseMessageLinkZUZ::SendFlowControlNotice(uint8_t state)
{
    ZVG::CPacket notice;
    // A frame that cannot be built or serialised is not sent; the callers count the notice
    // whatever this answers.
    if (!notice.BuildLM_TransportFlowControl(state))
        return false;
    const auto bytes = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(notice.Serialize());
    if (!bytes)
        return false;
    return Send(bytes.Get()) == kLinkResultOK;
}

bool CBaseMessageLinkZUZ::SetFlowControl(uint32_t bit)
{
    if (IsDeleted())
        return false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        if (flowControlStatus & bit)
            return false;
        // Only the change from 0 to non-zero sends a notice. Example: with the status at 1
        // (transport), SetFlowControl(2) makes it 3 and answers false.
        if (flowControlStatus != 0) {
            // The peer has been told to stop already.
            flowControlStatus |= bit;
            return false;
        }
        flowControlStatus = bit;
        ++activationCount;
        lastFlowControlOnMs = ZVG::GetMilliseconds32();
    }
    // The notice leaves outside the lock, and SettleFlowControlNotice then corrects it if another
    // thread changed the status in the meantime.
    SendFlowControlNotice(ZVG::kFlowControlOn);
    flowControlOnSent.fetch_add(1);
    SettleFlowControlNotice(ZVG::kFlowControlOn);
    return true;
}

bool CBaseMessageLinkZUZ::ClearFlowControl(uint32_t bit)
{
    if (IsDeleted())
        return false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        if (!(flowControlStatus & bit))
            return false;
        // Example: with the status at 3, ClearFlowControl(2) leaves 1 and sends nothing; a later
        // ClearFlowControl(1) leaves 0 and sends the off notice.
        flowControlStatus &= ~bit;
        if (flowControlStatus != 0)
            return false; // another reason still holds the peer back
    }
    SendFlowControlNotice(ZVG::kFlowControlOff);
    flowControlOffSent.fetch_add(1);
    SettleFlowControlNotice(ZVG::kFlowControlOff);
    return true;
}

void CBaseMessageLinkZUZ::SettleFlowControlNotice(uint8_t sent)
{
    // Notices leave with no lock held, so a thread may send one decided before another thread's
    // change after that thread's notice: the peer would be left stopped (or running) against the
    // status, and a stopped peer sends nothing that could bring the repeats. Whoever sent a notice
    // looks again afterwards and sends the status as it stands until the two agree; the last
    // notice to leave is then always the current one.
    for (;;) {
        uint8_t current;
        {
            ZVG::CNamedMutexLock hold(flowControlLock);
            if (IsDeleted())
                return;
            // Any non-zero status maps to on. The loop ends only when the last notice sent matches
            // the status, or when the link is deleted.
            current = flowControlStatus != 0 ? ZVG::kFlowControlOn : ZVG::kFlowControlOff;
            if (current == sent)
                return;
            if (current == ZVG::kFlowControlOn)
                lastFlowControlOnMs = ZVG::GetMilliseconds32();
        }
        SendFlowControlNotice(current);
        flowControlNoticesCorrected.fetch_add(1);
        sent = current;
    }
}

namespace {

struct SFrameFacts {
    bool application;
    bool urgent;
};

SFrameFacts FactsOf(const uint8_t* bytes, uint32_t size)
{
    // Byte 2 carries the priority bits and byte 3 the frame class. A frame no longer than the
    // header has neither, so it counts as non-urgent and non-application.
    const bool hasFlags = size > kLinkFrameHeaderSize;
    const uint8_t priority = hasFlags ? uint8_t(bytes[2] & kLinkFramePriorityMask) : 0;
    // Frames at the highest priority (the peer's own flow-control traffic) never trigger a notice.
    return {hasFlags && bytes[3] == kLinkFrameClassApplication, priority == kLinkFramePriorityMask};
}

// Frame flags (bytes 2-3, little-endian) that route to devices rather than to the node itself.
constexpr uint16_t kFlagAnnouncement = 0x0010;
constexpr uint16_t kAddressingModeMask = 0x000C;
constexpr uint16_t kAddressingModeDirected = 0x0004;

} // namespace

namespace {
// The outermost batch running on this thread, or null; inner batches never replace it.
thread_local CLinkOutputBatch* t_outputBatch = nullptr;
} // namespace

// Only a batch created while no other batch runs on the thread registers itself; an inner batch
// keeps no links and flushes nothing.
CLinkOutputBatch::CLinkOutputBatch() : outermost(t_outputBatch == nullptr)
{
    if (outermost)
        t_outputBatch = this;
}

CLinkOutputBatch::~CLinkOutputBatch()
{
    if (!outermost)
        return;
    t_outputBatch = nullptr;
    // The pointer is cleared first, so a Defer made during a flush answers false and the link
    // writes at once. The flag is cleared so that the link can join a later batch.
    for (uint32_t i = 0; i < count; ++i) {
        links[i]->inOutputBatch = false;
        links[i]->FlushBatchedOutput();
    }
}

bool CLinkOutputBatch::Defer(CBaseMessageLinkZUZ* link)
{
    CLinkOutputBatch* batch = t_outputBatch;
    if (!batch)
        return false;
    // A link that has already joined stays in the list once, so it is flushed only once.
    if (link->inOutputBatch)
        return true;
    if (batch->count == kMaxLinks)
        return false;
    link->inOutputBatch = true;
    batch->links[batch->count++] = link;
    return true;
}

void CBaseMessageLinkZUZ::NotifyReady()
{
    if (ILinkRegistry* r = registry.load(std::memory_order_acquire))
        r->OnLinkReady(this);
}

bool CBaseMessageLinkZUZ::IsDirectRoutable(const uint8_t* bytes, uint32_t size)
{
    if (size <= kLinkFrameHeaderSize)
        return false;
    // Little-endian flags. Example: byte 2 = 0x04 and byte 3 = 0 give 0x0004, which is directed
    // addressing and routes straight; 0x0008 does not; any word with 0x0010 is an announcement and
    // routes straight.
    const uint16_t flags = uint16_t(bytes[2] | (bytes[3] << 8));
    return (flags & kFlagAnnouncement) || (flags & kAddressingModeMask) == kAddressingModeDirected;
}

void CBaseMessageLinkZUZ::Enqueue(ZVG::CRefCountedBuffer* frame)
{
    if (!frame || IsDeleted())
        return;
    const SFrameFacts facts = FactsOf(frame->GetData(), frame->GetSize());

    uint32_t count;
    bool full = false;
    {
        ZVG::CNamedMutexLock hold(queueLock);
        count = queue.GetCount();
        // A dropped frame takes no reference; the caller's reference stays with the caller.
        if (count >= kLinkReceiveQueueLimit) {
            full = true;
        } else {
            // The queue links through the buffer itself: it keeps a reference of its own by pointer.
            queue.AddTail(ZVG::CRefPtr<ZVG::CRefCountedBuffer>(frame).Detach());
            ++count;
            if (count > maxQueueCount)
                maxQueueCount = count;
        }
    }
    if (full) {
        receiveQueueOverflows.fetch_add(1);
        ReportLinkError(kLinkErrorReceiveQueueFull);
    } else if (count == 1) {
        NotifyReady();
    }

    // The checks also run for a dropped frame. There the count stays at the limit, 4096, which is
    // above 2048, so the queue reason stays set.
    RunArrivalChecks(count, facts.application, !facts.urgent);

    if (coreEvent)
        coreEvent->Set();
}

void CBaseMessageLinkZUZ::RunArrivalChecks(uint32_t count, bool anyApplication, bool anyNonUrgent)
{
    bool sentNow = false;
    // A queue above 2048 holding a frame that is not top priority sets the queue reason. A count
    // of 0, from frames routed at once, never does.
    if (count > kFlowControlOnQueueCount && anyNonUrgent)
        sentNow = SetFlowControl(kFlowControlReasonQueue);

    bool repeat = false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        // Neither an application frame nor a held-back peer needs the time: most frames read no clock.
        if (anyApplication || (flowControlStatus != 0 && anyNonUrgent)) {
            const uint32_t now = ZVG::GetMilliseconds32();
            if (anyApplication)
                lastApplicationFrameMs = now;
            // While the peer is held back and non-urgent frames keep arriving, the on notice is
            // repeated at most every 4 ms, and not in the same call that just sent one.
            if (!sentNow && flowControlStatus != 0 && anyNonUrgent &&
                ZVG::ElapsedMs32(now, lastFlowControlOnMs) >= kFlowControlOnRepeatMs && !IsDeleted()) {
                repeat = true;
                lastFlowControlOnMs = now;
            }
        }
    }
    if (repeat) {
        SendFlowControlNotice(ZVG::kFlowControlOn);
        flowControlOnRepeated.fetch_add(1);
        SettleFlowControlNotice(ZVG::kFlowControlOn);
    }
}

void CBaseMessageLinkZUZ::Deliver(ZVG::CRefCountedBuffer* const* frames, uint32_t count)
{
    ForEachLinkFrameStep(frames, count, [&](const SLinkFrame* step, uint32_t n) { Deliver(step, n); });
}

void CBaseMessageLinkZUZ::Deliver(const SLinkFrame* frames, uint32_t count)
{
    uint32_t routed = 0;
    ILinkRegistry* r = registry.load(std::memory_order_acquire);
    ILinkFrameRouter* router = r ? r->GetFrameRouter() : nullptr;
    // TryLock never waits: when the core lock is busy, every frame is queued instead.
    if (router && coreLock && count > 0 && !IsDeleted() && IsDirectRoutable(frames[0].bytes, frames[0].size) &&
        coreLock->TryLock()) {
        // Under the core lock nobody takes from this queue: when it is empty, nothing queued can
        // be overtaken.
        if (!IsDeleted() && !HasPending()) {
            // Only the leading run of routable frames goes directly; the first other frame ends
            // it, which keeps the frames in order.
            while (routed < count && IsDirectRoutable(frames[routed].bytes, frames[routed].size))
                ++routed;
            router->RouteReadFrames(frames, routed, this);
        }
        coreLock->Unlock();
        if (routed > 0) {
            bool anyApplication = false;
            bool anyNonUrgent = false;
            for (uint32_t i = 0; i < routed; ++i) {
                const SFrameFacts facts = FactsOf(frames[i].bytes, frames[i].size);
                anyApplication |= facts.application;
                anyNonUrgent |= !facts.urgent;
            }
            // Routed frames never enter the queue, so the count is 0. The call only updates the
            // application-frame time and may repeat the on notice.
            RunArrivalChecks(0, anyApplication, anyNonUrgent);
        }
    }
    // A frame without a buffer is copied; Enqueue takes its own reference, so the copy's reference
    // is given back at once.
    for (uint32_t i = routed; i < count; ++i) {
        if (frames[i].buffer) {
            Enqueue(frames[i].buffer);
        } else if (ZVG::CRefCountedBuffer* copy = MakeFrameBuffer(frames[i].bytes, frames[i].size)) {
            Enqueue(copy);
            ReleaseFrameBuffer(copy);
        }
    }
}

ZVG::CRefCountedBuffer* CBaseMessageLinkZUZ::MakeFrameBuffer(const uint8_t* bytes, uint32_t size)
{
    auto copy = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(ZVG::CRefCountedBuffer::Create(size));
    // A buffer of the wrong size is treated like a failed allocation.
    if (!copy || copy->GetSize() != size) {
        ReportLinkError(kLinkErrorOutOfMemory);
        return nullptr;
    }
    std::memcpy(copy->GetData(), bytes, size);
    return copy.Detach();
}

void ILinkFrameRouter::RouteReadFrames(const SLinkFrame* frames, uint32_t count, CBaseMessageLinkZUZ* source)
{
    constexpr uint32_t kStep = 64;
    ZVG::CRefCountedBuffer* step[kStep];
    bool made[kStep];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kStep ? count - done : kStep;
        uint32_t held = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const SLinkFrame& f = frames[done + i];
            // A failed copy is skipped, so `held` counts only real buffers. `made` marks the
            // copies that must be released after routing.
            ZVG::CRefCountedBuffer* b = f.buffer ? f.buffer : source->MakeFrameBuffer(f.bytes, f.size);
            if (!b)
                continue; // lost for want of memory, as a frame the reader could not hold
            made[held] = !f.buffer;
            step[held++] = b;
        }
        RouteLinkFrames(step, held, source);
        for (uint32_t i = 0; i < held; ++i)
            if (made[i])
                source->ReleaseFrameBuffer(step[i]);
        done += n;
    }
}

ZVG::CRefCountedBuffer* CBaseMessageLinkZUZ::Dequeue()
{
    ZVG::CRefCountedBuffer* frame;
    uint32_t remaining;
    {
        ZVG::CNamedMutexLock hold(queueLock);
        frame = queue.GetFirst();
        if (frame)
            queue.Unlink(frame);
        // The checks run even when nothing was taken, with frame null and remaining 0.
        remaining = queue.GetCount();
    }
    RunDequeueChecks(remaining);
    return frame;
}

void CBaseMessageLinkZUZ::RunIdleChecks() { RunDequeueChecks(GetQueueCount()); }

void CBaseMessageLinkZUZ::RunDequeueChecks(uint32_t remaining)
{
    // Hysteresis: with 300 frames left nothing changes, while at 255 the queue reason is cleared.
    if (remaining >= kFlowControlOffQueueCount)
        return;
    // When the off notice has just gone out, the idle repeat is skipped.
    if (ClearFlowControl(kFlowControlReasonQueue))
        return;

    bool idle = false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        if (flowControlStatus == 0 && !IsDeleted()) {
            const uint32_t now = ZVG::GetMilliseconds32();
            // With the status at 0 and more than 500 ms since the last application frame or the
            // last repeat, an off notice goes out again. Resetting the time keeps it to one per
            // 500 ms.
            if (ZVG::ElapsedMs32(now, lastApplicationFrameMs) > kFlowControlIdleRepeatMs) {
                idle = true;
                lastApplicationFrameMs = now;
            }
        }
    }
    if (idle) {
        // Repeated so that a peer which missed the off notice does not stay stopped for ever.
        SendFlowControlNotice(ZVG::kFlowControlOff);
        flowControlOffRepeated.fetch_add(1);
        SettleFlowControlNotice(ZVG::kFlowControlOff);
    }
}

} // namespace ZUZ
