#pragma once
// The message link to one engine device behind a link-port plug-in. It rides on the link-port
// transport endpoint of the device's context: frames from the device arrive as transport data
// and are queued for the core; frames for the device go out as transport data, urgent ones at
// once and the others through a queue that the link's own thread empties while the device lets
// it send.
//
// Life: the device context creates, Inits and registers it when the device's transport
// connection comes up; when the connection goes down or the port goes away the context withdraws
// it from the collection and calls Shutdown, after which the link no longer touches the context.
// The collection's purge deletes it once it is shut down.
#include <atomic>
#include <cstdint>
#include <deque>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "zuz/links/MessageLink.h"

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

class CZRPDeviceContextVESK;

constexpr char kZRPMessageLinkName[] = "ZRP message link";
constexpr char kZRPQueueThreadName[] = "ZRPVESKMsgFIFO";
constexpr uint32_t kZRPQueueThreadPeriodMs = 50;
// Queued frames written per pump round.
constexpr uint32_t kZRPFramesPerPump = 4;
// Receive found nothing queued toward the core.
constexpr ELinkResult kPluginEngineLinkNothingQueued = ELinkResult{0x1606};

// Threads: Send on the core's threads (core lock held); OnDeviceData and EnableSend on the
// plug-in's receive thread; the pump on the link's queue thread; Shutdown under the core lock on
// whichever thread ends the connection.
class CZRPVESKMsgLinkZUZ : public CBaseMessageLinkZUZ, public ZVG::IThreadNotificationHandler {
public:
    CZRPVESKMsgLinkZUZ();
    ~CZRPVESKMsgLinkZUZ() override;

    // Stores the core's event, lock and error handler and the context, starts the queue thread. 0.
    ELinkResult Init(ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* linkErrorHandler,
                     CZRPDeviceContextVESK* deviceContext, ZVG::CThreadManager* threadManager);

    // 0x1604 when not set up or the device is not connected; 0x1605 when an urgent frame could not
    // be written. Urgent frames (priority bits 0xC0) go out at once, the rest through the queue.
    ELinkResult Send(ZVG::CRefCountedBuffer* frame) override;
    // 0x1604 when not set up or not connected, 0x1606 when nothing waits.
    ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override;
    void GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1,
                       uint32_t& queued2, uint32_t& maxQueued2) override;
    void Print() override;
    // Only once shut down (until then the context may still use the link) and the queue thread
    // has ended.
    bool IsReadyForDeletion() override { return m_shutDownDone.load() && !m_thread.IsThreadAlive(); }

    // The device's flow-control message, and the link coming up.
    void EnableSend(bool enabled);
    // A protocol frame from the device (transport data); link error 1 when it cannot be queued.
    void OnDeviceData(const uint8_t* payload, uint32_t length);
    // Empties both queues, stops the queue thread and lets go of the context. 0.
    ELinkResult Shutdown();

    bool IsSendEnabled() const { return m_sendEnabled.load(); }
    uint32_t GetDeviceQueueCount();
    uint32_t GetSendDisabledCount() const { return m_disabledCount.load(); }
    uint32_t GetFramesSent() const { return m_totalOut.load(); }
    uint32_t GetFramesReceived() const { return m_totalIn.load(); }

    // Queue thread.
    void OnThreadTimeout() override { Pump(); }
    void OnThreadEvent() override { Pump(); }

private:
    bool IsDeviceConnected();
    // Writes one frame to the device as transport data.
    bool WriteToDevice(const ZVG::CRefCountedBuffer* frame);
    void Pump();
    void ReleaseDeviceQueue();

    ZVG::CWin32Thread m_thread;
    // Frames for the device. Held as references, not linked through the frames: the core may
    // send one frame to several links.
    std::deque<ZVG::CRefPtr<ZVG::CRefCountedBuffer>> m_deviceQueue;
    ZVG::CNamedMutex m_queueLock{"ZRPToVESKMsgFIFOMtx"};
    ZVG::CNamedEvent m_queueEvent{"ZRPToVESKMsgFIFOEvt"};
    uint32_t m_maxDeviceQueueCount = 0; // under the queue lock
    std::atomic<uint32_t> m_disabledCount{0};
    // One reference on the context, so that it outlives every use by the queue thread.
    ZVG::CRefPtr<CZRPDeviceContextVESK> m_context;
    std::atomic<uint32_t> m_totalOut{0};
    std::atomic<uint32_t> m_totalIn{0};
    std::atomic<bool> m_setUp{false};
    std::atomic<bool> m_sendEnabled{true};
    std::atomic<bool> m_shutDown{false};     // the pump stops
    std::atomic<bool> m_shutDownDone{false}; // Shutdown has finished with the object
};

} // namespace ZUZ
