/*
 * Bridges the core and one engine device over the device context's transport. Incoming payloads
 * are copied into new buffers and queued for the core's Receive. Outgoing urgent frames are
 * written at once. Other outgoing frames wait in m_deviceQueue until the queue thread's Pump
 * writes them. m_queueLock guards that queue and its peak count; flags and counters are atomics
 * read across threads. Shutdown only marks the link and drops its queues, while the destructor
 * stops the thread before releasing the context.
 */
#include "zuz/linkmanager/ZRPVESKMsgLink.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "zuz/linkmanager/ZRPDeviceContext.h"

namespace ZUZ {

CZRPVESKMsgLinkZUZ::CZRPVESKMsgLinkZUZ() : CBaseMessageLinkZUZ(kZRPMessageLinkName, kLinkKindPluginEngine)
{
    // The queue thread calls OnThreadTimeout every period and OnThreadEvent whenever m_queueEvent
    // is set; both only run Pump.
    m_thread.handler.store(static_cast<ZVG::IThreadNotificationHandler*>(this));
    m_thread.event = &m_queueEvent;
    m_thread.name = kZRPQueueThreadName;
    m_thread.period = kZRPQueueThreadPeriodMs;
    m_thread.priority = ZVG::kThreadPriorityNormal;
}

CZRPVESKMsgLinkZUZ::~CZRPVESKMsgLinkZUZ()
{
    // Set before stopping the thread, so a pump already running returns at its next check instead
    // of writing further frames.
    m_shutDown = true;
    m_thread.Stop();
    ReleaseDeviceQueue();
    // Only once the queue thread has stopped.
    m_context.Reset();
}

ELinkResult CZRPVESKMsgLinkZUZ::Init(ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock,
                                     ILinkErrorNotificationHandler* linkErrorHandler,
                                     CZRPDeviceContextVESK* deviceContext, ZVG::CThreadManager* threadManager)
{
    SetCore(lock, event, linkErrorHandler);
    // Only the first context is kept: a repeated Init never replaces or re-references it.
    if (deviceContext && !m_context)
        m_context.Reset(deviceContext);
    m_thread.manager = threadManager;
    m_setUp = true;
    m_thread.Start();
    return kLinkResultOK;
}

bool CZRPVESKMsgLinkZUZ::IsDeviceConnected()
{
    return m_context && !m_shutDown.load() && m_context->GetTransport().IsConnected();
}

bool CZRPVESKMsgLinkZUZ::WriteToDevice(const ZVG::CRefCountedBuffer* frame)
{
    return m_context && m_context->GetTransport().SendData(frame);
}

ELinkResult CZRPVESKMsgLinkZUZ::Send(ZVG::CRefCountedBuffer* frame)
{
    if (!m_setUp.load() || !IsDeviceConnected())
        return kPluginEngineLinkNotConnected;
    if (!frame)
        return kPluginEngineLinkSendFailed;
    const uint32_t size = frame->GetSize();
    // A frame is urgent only when it is longer than the header and all the priority bits of its
    // third byte are set. With the bits 0xC0, a byte 0xC3 is urgent and 0x83 is not.
    const bool urgent = size > kLinkFrameHeaderSize &&
                        (frame->GetData()[2] & kLinkFramePriorityMask) == kLinkFramePriorityMask;
    if (urgent) {
        if (!WriteToDevice(frame))
            return kPluginEngineLinkSendFailed;
        // Urgent frames skip the queue, so they can overtake ordinary frames still waiting there.
        m_totalOut.fetch_add(1);
        return kLinkResultOK;
    }
    {
        ZVG::CNamedMutexLock hold(m_queueLock);
        try {
            // The deque entry holds its own reference, so the caller keeps its own as before.
            m_deviceQueue.emplace_back(frame);
        } catch (const std::bad_alloc&) {
            return kPluginEngineLinkSendFailed;
        }
        if (m_deviceQueue.size() > m_maxDeviceQueueCount)
            m_maxDeviceQueueCount = uint32_t(m_deviceQueue.size());
    }
    // While sending is disabled the frame only waits. Pump returns at once, and EnableSend(true)
    // sets the event later.
    if (m_sendEnabled.load())
        m_queueEvent.Set();
    return kLinkResultOK;
}

ELinkResult CZRPVESKMsgLinkZUZ::Receive(ZVG::CRefCountedBuffer*& frame)
{
    // Cleared first so that every failure path hands back null.
    frame = nullptr;
    if (!m_setUp.load() || !IsDeviceConnected())
        return kPluginEngineLinkNotConnected;
    frame = Dequeue();
    return frame ? kLinkResultOK : kPluginEngineLinkNothingQueued;
}

void CZRPVESKMsgLinkZUZ::GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1,
                                       uint32_t& maxQueued1, uint32_t& queued2, uint32_t& maxQueued2)
{
    totalIn = m_totalIn.load();
    totalOut = m_totalOut.load();
    queued1 = GetQueueCount();
    maxQueued1 = GetMaxQueueCount();
    // This link has a single core-bound queue, so the second pair always reads zero.
    queued2 = 0;
    maxQueued2 = 0;
}

uint32_t CZRPVESKMsgLinkZUZ::GetDeviceQueueCount()
{
    ZVG::CNamedMutexLock hold(m_queueLock);
    return uint32_t(m_deviceQueue.size());
}

void CZRPVESKMsgLinkZUZ::Print()
{
    uint32_t deviceQueued = 0;
    uint32_t deviceMax = 0;
    {
        ZVG::CNamedMutexLock hold(m_queueLock);
        deviceQueued = uint32_t(m_deviceQueue.size());
        deviceMax = m_maxDeviceQueueCount;
    }
    std::printf("Link: Type = ZRP  ID:%d  Deleted:%c  ReadyToSend:%c\n", GetLinkID(), IsDeleted() ? 'Y' : 'N',
                IsDeviceConnected() ? 'Y' : 'N');
    std::printf("      Total In:   %8u Total Out:   %8d\n", m_totalIn.load(), int(m_totalOut.load()));
    std::printf("      Current In: %8u Current Out: %8u\n", GetQueueCount(), deviceQueued);
    std::printf("      Max In:     %8u Max Out: %8u\n", GetMaxQueueCount(), deviceMax);
    PrintReceiveQueueOverflows();
    std::printf("      To VESK Queue deactivation count: %u, Send To VESK Active=%s\n", m_disabledCount.load(),
                m_sendEnabled.load() ? "True" : "False");
    std::printf("      Flow Control Status=0x%08x, Activation count=%u\n", GetFlowControlStatus(),
                GetActivationCount());
    std::printf("      FCon sent=%u, FCon resent=%u, FCoff sent=%u, FCoff resent=%u\n", GetFlowControlOnSent(),
                GetFlowControlOnRepeated(), GetFlowControlOffSent(), GetFlowControlOffRepeated());
}

void CZRPVESKMsgLinkZUZ::EnableSend(bool enabled)
{
    m_sendEnabled = enabled;
    if (enabled) {
        // Wakes the queue thread to drain whatever was queued while sending was off.
        m_queueEvent.Set();
        std::printf("EnableSendToVESK : TRUE\n");
    } else {
        m_disabledCount.fetch_add(1);
        std::printf("EnableSendToVESK : FALSE;\n");
    }
}

void CZRPVESKMsgLinkZUZ::OnDeviceData(const uint8_t* payload, uint32_t length)
{
    // An empty or null payload gets no buffer and is reported as the same out-of-memory error as a
    // failed allocation.
    const auto frame = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(
        length && payload ? ZVG::CRefCountedBuffer::Create(length) : nullptr);
    if (!frame) {
        ReportLinkError(kLinkErrorOutOfMemory);
        return;
    }
    std::memcpy(frame->GetData(), payload, length);
    m_totalIn.fetch_add(1);
    Enqueue(frame.Get());
}

void CZRPVESKMsgLinkZUZ::Pump()
{
    // Each round writes at most kZRPFramesPerPump frames. Ten queued frames therefore leave in
    // rounds of 4, 4 and 2. The write happens outside the lock, so Send is never blocked by a slow
    // device.
    if (!m_sendEnabled.load() || !IsDeviceConnected())
        return;
    for (uint32_t i = 0; i < kZRPFramesPerPump; ++i) {
        if (m_shutDown.load() || m_thread.IsStopRequested() || !m_sendEnabled.load())
            return;
        ZVG::CRefPtr<ZVG::CRefCountedBuffer> frame;
        {
            // Our own reference for the write: Shutdown may release the queue meanwhile.
            ZVG::CNamedMutexLock hold(m_queueLock);
            if (m_deviceQueue.empty())
                return;
            frame = m_deviceQueue.front();
        }
        // On failure the frame stays at the front and is retried on the next tick or event,
        // keeping the order.
        const bool written = WriteToDevice(frame.Get());
        if (written) {
            ZVG::CNamedMutexLock hold(m_queueLock);
            // Only this thread takes frames off the front; Shutdown may have emptied the queue.
            if (!m_deviceQueue.empty() && m_deviceQueue.front() == frame)
                m_deviceQueue.pop_front();
            m_totalOut.fetch_add(1);
        }
        if (!written)
            return; // stays first for the next round
    }
    // Frames left after a full round re-arm the event, so the next round follows at once instead
    // of after the period.
    if (GetDeviceQueueCount() > 0)
        m_queueEvent.Set();
}

void CZRPVESKMsgLinkZUZ::ReleaseDeviceQueue()
{
    // The frames are released as `frames` goes, outside the lock.
    std::deque<ZVG::CRefPtr<ZVG::CRefCountedBuffer>> frames;
    // Declared after `frames`, so the lock is released before the swapped-out frames are
    // destroyed.
    ZVG::CNamedMutexLock hold(m_queueLock);
    frames.swap(m_deviceQueue);
}

ELinkResult CZRPVESKMsgLinkZUZ::Shutdown()
{
    // Never waits for the queue thread: the caller may hold locks that a write of that thread
    // waits for. The thread sees the mark and ends; the purge waits until it has.
    m_shutDown = true;
    m_setUp = false;
    ClearQueue();
    // Only requests the stop. Setting the event wakes a waiting thread so that it sees the mark
    // and ends.
    m_thread.RequestStop();
    m_queueEvent.Set();
    ReleaseDeviceQueue();
    // Last: from here on the purge may delete the link.
    m_shutDownDone = true;
    return kLinkResultOK;
}

} // namespace ZUZ
