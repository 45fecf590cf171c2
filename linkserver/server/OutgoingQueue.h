#pragma once
// The link server's outgoing queue: notifications and asynchronous results go to the application
// one at a time; the next one leaves only when the application has acknowledged the one in flight
// (or its acknowledgement time-out, when one is set, has passed). Results are served first.
//
// Every operation runs with the engine core lock held.
#include <cstdint>

#include "linkserver/server/AsyncContexts.h"

namespace ZRS {

class CVESKLinkServer;

class COutgoingQueue {
public:
    explicit COutgoingQueue(CVESKLinkServer& server) : m_server(server) {}
    ~COutgoingQueue() { Empty(); }
    COutgoingQueue(const COutgoingQueue&) = delete;
    COutgoingQueue& operator=(const COutgoingQueue&) = delete;

    // Sends the context at once when nothing is in flight, else appends it to its list. Takes
    // ownership.
    void Queue(CBaseAsyncContext* context);
    // Drops a timed-out context in flight, then sends the next one when nothing is in flight.
    void Serve();
    // The application acknowledged: the context in flight goes, the next one is served.
    void Acknowledge();
    // Destroys the context in flight and every queued one.
    void Empty();

    // 0 waits for ever.
    void SetAckTimeout(uint16_t ms) { m_ackTimeoutMs = ms; }
    uint16_t GetAckTimeout() const { return m_ackTimeoutMs; }
    bool HasInFlight() const { return m_inFlight != nullptr; }
    uint32_t GetCount(uint8_t selector) const { return List(selector).count; }

private:
    struct SList {
        CBaseAsyncContext* head = nullptr;
        CBaseAsyncContext* tail = nullptr;
        uint32_t count = 0;

        void PushBack(CBaseAsyncContext* context);
        CBaseAsyncContext* PopFront();
        void Clear();
    };

    SList& List(uint8_t selector) { return selector == CBaseAsyncContext::kResultList ? m_results : m_notifications; }
    const SList& List(uint8_t selector) const
    {
        return selector == CBaseAsyncContext::kResultList ? m_results : m_notifications;
    }
    void Send(CBaseAsyncContext* context);

    CVESKLinkServer& m_server;
    SList m_results;
    SList m_notifications;
    CBaseAsyncContext* m_inFlight = nullptr;
    uint32_t m_sentAt = 0;
    uint16_t m_ackTimeoutMs = 0;
};

} // namespace ZRS
