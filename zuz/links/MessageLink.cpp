#include "zuz/links/MessageLink.h"

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"

namespace ZUZ {

CBaseMessageLinkZUZ::CBaseMessageLinkZUZ(const char* name_, uint8_t kind_)
    : name(name_), lastApplicationFrameMs(ZVG::GetMilliseconds32()), kind(kind_)
{
    lastFlowControlOnMs = lastApplicationFrameMs;
}

CBaseMessageLinkZUZ::~CBaseMessageLinkZUZ() { ClearQueue(); }

void CBaseMessageLinkZUZ::SetCore(ZVG::CNamedMutex* lock, ZVG::CNamedEvent* event,
                                  ILinkErrorNotificationHandler* handler)
{
    coreLock = lock;
    coreEvent = event;
    errorHandler = handler;
}

void CBaseMessageLinkZUZ::ReportLinkError(uint32_t bits)
{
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
    while (ZVG::CRefCountedBuffer* frame = queue.GetFirst()) {
        queue.Unlink(frame);
        frame->Release();
    }
}

bool CBaseMessageLinkZUZ::SendFlowControlNotice(uint8_t state)
{
    ZVG::CPacket notice;
    if (!notice.BuildLM_TransportFlowControl(state))
        return false;
    ZVG::CRefCountedBuffer* bytes = notice.Serialize();
    if (!bytes)
        return false;
    const bool sent = Send(bytes) == kLinkResultOK;
    bytes->Release();
    return sent;
}

bool CBaseMessageLinkZUZ::SetFlowControl(uint32_t bit)
{
    if (IsDeleted())
        return false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        if (flowControlStatus & bit)
            return false;
        if (flowControlStatus != 0) {
            // The peer has been told to stop already.
            flowControlStatus |= bit;
            return false;
        }
        flowControlStatus = bit;
        ++activationCount;
        lastFlowControlOnMs = ZVG::GetMilliseconds32();
    }
    SendFlowControlNotice(ZVG::kFlowControlOn);
    flowControlOnSent.fetch_add(1);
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
        flowControlStatus &= ~bit;
        if (flowControlStatus != 0)
            return false; // another reason still holds the peer back
    }
    SendFlowControlNotice(ZVG::kFlowControlOff);
    flowControlOffSent.fetch_add(1);
    return true;
}

void CBaseMessageLinkZUZ::Enqueue(ZVG::CRefCountedBuffer* frame)
{
    if (!frame || IsDeleted())
        return;
    const uint32_t size = frame->GetSize();
    const uint8_t* bytes = frame->GetData();
    const bool hasFlags = size > kLinkFrameHeaderSize;
    const uint8_t priority = hasFlags ? uint8_t(bytes[2] & kLinkFramePriorityMask) : 0;
    const bool isApplication = hasFlags && bytes[3] == kLinkFrameClassApplication;

    frame->AddRef();
    uint32_t count;
    {
        ZVG::CNamedMutexLock hold(queueLock);
        queue.AddTail(frame);
        count = queue.GetCount();
        if (count > maxQueueCount)
            maxQueueCount = count;
    }

    // Frames at the highest priority (the peer's own flow-control traffic) never trigger a notice.
    const bool urgent = priority == kLinkFramePriorityMask;
    bool sentNow = false;
    if (count > kFlowControlOnQueueCount && !urgent)
        sentNow = SetFlowControl(kFlowControlReasonQueue);

    bool repeat = false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        const uint32_t now = ZVG::GetMilliseconds32();
        if (isApplication)
            lastApplicationFrameMs = now;
        if (!sentNow && flowControlStatus != 0 && !urgent &&
            ZVG::ElapsedMs32(now, lastFlowControlOnMs) >= kFlowControlOnRepeatMs && !IsDeleted()) {
            repeat = true;
            lastFlowControlOnMs = now;
        }
    }
    if (repeat) {
        SendFlowControlNotice(ZVG::kFlowControlOn);
        flowControlOnRepeated.fetch_add(1);
    }

    if (coreEvent)
        coreEvent->Set();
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
        remaining = queue.GetCount();
    }
    if (remaining >= kFlowControlOffQueueCount)
        return frame;
    if (ClearFlowControl(kFlowControlReasonQueue))
        return frame;

    bool idle = false;
    {
        ZVG::CNamedMutexLock hold(flowControlLock);
        const uint32_t now = ZVG::GetMilliseconds32();
        if (flowControlStatus == 0 && ZVG::ElapsedMs32(now, lastApplicationFrameMs) > kFlowControlIdleRepeatMs &&
            !IsDeleted()) {
            idle = true;
            lastApplicationFrameMs = now;
        }
    }
    if (idle) {
        // Repeated so that a peer which missed the off notice does not stay stopped for ever.
        SendFlowControlNotice(ZVG::kFlowControlOff);
        flowControlOffRepeated.fetch_add(1);
    }
    return frame;
}

} // namespace ZUZ
