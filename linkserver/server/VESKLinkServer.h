#pragma once
// The server side of one application link: owns the stream framing, dispatches the application's
// calls, sends notifications and asynchronous results through one outgoing queue with one message
// in flight, keeps the application's pending asynchronous engine requests, and relays Ethernet
// pass-through payloads and boot-loader-entry requests between the link's owner and the
// application.
//
// Threads: calls arrive on the transport's reader thread; notifications and results on engine
// threads with the engine core lock held; the tick on the engine's worker with the lock held. The
// queue, the call table and the subscriptions are touched only under the engine core lock.
#include <atomic>
#include <cstdint>

#include "engine/core/VESKSTNotificationHandler.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/StreamFraming.h"
#include "linkserver/server/AsyncContexts.h"
#include "linkserver/server/AsyncReturnHandlerManager.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "linkserver/server/OutgoingQueue.h"
#include "linkserver/server/ReferenceLedger.h"
#include "protocol/wire/EthernetPassthruHandler.h"
#include "protocol/wire/VNMEnterBootLoaderHandler.h"
#include "zuz/apps/LinkServerInterface.h"

class CVESKCore;

namespace ZRS {

class CVESKLinkServer final : public ZVVESK::IVESKSTNotificationHandler,
                              public ZVG::IEthernetPassthruHandler,
                              public ZVG::IVNMEnterBootLoaderHandler,
                              public ILinkServer {
public:
    static constexpr uint32_t kMaxPassthruLength = 1518;
    static constexpr uint32_t kDeferredCallDelayMs = 200;
    // Notifications the server itself originates (handle 0).
    static constexpr uint16_t kNotifyPassthru = 0x4280;
    static constexpr uint16_t kNotifyEnterBootLoader = 0x4281;
    // What one program may make the server keep at once. Beyond the first, a call is refused with
    // "could not be registered"; a program that lets more messages wait for its acknowledgements
    // than the second loses its link, with a line in the event log.
    static constexpr uint32_t kMaxPendingAsyncCalls = 4096;
    static constexpr uint32_t kMaxQueuedMessages = 4096;
    // Local devices (sub-devices and the engine's own root included) one program may have its
    // engine keep; a creation beyond is answered "could not be created".
    static constexpr uint32_t kMaxLocalDevices = 1024;

    CVESKLinkServer();
    // Drops the pending calls and the queue; detaches from the engine only when the owner did
    // not Close first (a deleted handler must not stay on the engine).
    ~CVESKLinkServer() override;
    CVESKLinkServer(const CVESKLinkServer&) = delete;
    CVESKLinkServer& operator=(const CVESKLinkServer&) = delete;

    // ILinkServer
    bool Open(ILinkOwner* owner, CVESKCore* core, const StreamTransport& transport) override;
    bool Start() override;
    void Close() override;
    bool IsOpened() const override { return m_opened.load(); }
    bool IsStarted() const override { return m_started.load(); }
    bool IsLinkUp() const override { return m_linkUp.load(); }

    // The engine's periodic handler: queue and keep-alive under the lock, then the deferred
    // owner call.
    void OnPeriodic() override;
    // An Ethernet pass-through payload for the application (0x4280).
    void OnPassthru(const uint8_t* bytes, uint32_t length) override;
    // The network asks the application's device into its boot loader (0x4281). True when posted.
    bool EnterBootLoader() override;

    // Queues a context whose message is complete; false (the context freed) without a context,
    // while the link is down, without memory, or when the message would exceed the payload the
    // application accepts.
    bool PostContext(CBaseAsyncContext* context);
    // A notification from the server itself: handle 0, the id, the payload.
    bool PostNotification(uint16_t id, const uint8_t* payload, uint32_t length);

    // Sends one link message as a data frame; engine core lock held. A message above the payload
    // the application accepts is dropped and counted.
    bool SendDataFrame(const uint8_t* bytes, uint32_t length);

    // Pending asynchronous engine requests. The call id is written into the request's context.
    uint32_t RegisterAsyncCall(ZVG::CRequestHandle request, uint32_t tag);
    CIAsyncContext* FindAsyncCall(uint32_t id);
    // Unlinked, for the caller to destroy; none when unknown.
    CIAsyncContext* RemoveAsyncCall(uint32_t id);
    // Asks the engine to cancel the request; the entry stays, marked cancelled, until the engine
    // reports the end, and nothing of the request is forwarded any more.
    void CancelAsyncCall(uint32_t id);
    uint32_t GetAsyncCallCount();
    // Whether one more asynchronous call may be registered; engine core lock held.
    bool HasRoomForAsyncCall() const { return m_asyncCalls.GetCount() < kMaxPendingAsyncCalls; }
    // Whether the engine may make one more local device for the program; engine core lock held.
    bool HasRoomForLocalDevice() const;

    // Link-control operations (group 0x0200).
    void SetAckTimeout(uint16_t ms);
    void Acknowledge();
    // Arms the deferred owner call with a value; with renewDue the 200 ms run from now.
    void ArmDeferredCall(uint8_t value, bool renewDue);
    bool IsDeferredCallPending() const { return m_deferredPending.load(); }

    void EnterLock();
    void LeaveLock();

    CVESKCore* GetCore() const { return m_core; }
    ILinkOwner* GetOwner() const { return m_owner; }
    uint16_t GetLargestPayload() const { return m_largestPayload.load(); }
    CStreamFraming& GetFraming() { return m_framing; }
    CFctCallManager& GetCallManager() { return m_calls; }
    CNotificationHandlerManager& GetNotificationManager() { return m_notifications; }
    COutgoingQueue& GetQueue() { return m_queue; }
    // Counts the application's holds on the engine's sending (engine core lock held): a hold always,
    // a release only when the application holds one (true then).
    bool NoteSendingHold(bool hold);
    // The engine references the application holds; engine core lock held.
    CReferenceLedger& GetReferences() { return m_references; }
    // The result handler the engine is given for the application's asynchronous requests.
    CAsyncReturnHandlerManager& GetAsyncResults() { return m_asyncResults; }
    // Messages not sent because they exceeded the payload the application accepts.
    uint32_t GetOversizeDropCount() const { return m_oversizeDrops.load(); }

    // The process-wide call-id counter (tests set it to reach the wrap).
    static void SetCallIdCounter(uint32_t value);

private:
    static void OnStatus(uint32_t code, void* context);
    static void OnData(const uint8_t* payload, uint32_t length, void* context);
    static void OnLinkState(uint32_t opened, uint32_t value, void* context);
    static void OnLock(uint32_t take, void* context);

    void LinkUp(uint16_t largestPayload);
    void LinkDown();
    // Pending calls cancelled, queue emptied, subscriptions cleared, the application's references
    // given back; engine core lock held.
    void DropApplicationState();
    void CancelAllAsyncCalls();

    CFctCallManager m_calls{*this};
    CNotificationHandlerManager m_notifications{*this};
    COutgoingQueue m_queue{*this};
    ILinkOwner* m_owner = nullptr;
    AsyncCallTable m_asyncCalls;
    CReferenceLedger m_references;
    CAsyncReturnHandlerManager m_asyncResults{*this};
    CVESKCore* m_core = nullptr;
    CStreamFraming m_framing;
    std::atomic<uint16_t> m_largestPayload{0};
    std::atomic<uint32_t> m_deferredDue{0};
    std::atomic<bool> m_deferredPending{false};
    std::atomic<uint8_t> m_deferredValue{0};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_linkUp{false};
    std::atomic<uint32_t> m_oversizeDrops{0};
    // The queue passed its bound: the next tick closes the link.
    std::atomic<bool> m_queueOverflow{false};
    uint32_t m_sendingHolds = 0;
};

// Makes the link application create these servers.
void InstallVESKLinkServer();

} // namespace ZRS
