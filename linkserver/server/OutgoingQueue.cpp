/*
 * Sends contexts to the application one at a time. Queue sends at once when nothing is in flight;
 * otherwise it appends to the results or notifications list, each a doubly linked list threaded
 * through the contexts' own next and prev. Serve and Acknowledge send the next one, results first.
 * The queue owns every context and deletes it once acknowledged, timed out or emptied.
 */
#include "linkserver/server/OutgoingQueue.h"

#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/Clock.h"

namespace ZRS {

void COutgoingQueue::SList::PushBack(CBaseAsyncContext* context)
{
    context->next = nullptr;
    context->prev = tail;
    if (tail)
        tail->next = context;
    else
        head = context;
    tail = context;
    ++count;
}

CBaseAsyncContext* COutgoingQueue::SList::PopFront()
{
    CBaseAsyncContext* context = head;
    if (!context)
        return nullptr;
    head = context->next;
    if (head)
        head->prev = nullptr;
    else
        tail = nullptr;
    context->next = context->prev = nullptr;
    --count;
    return context;
}

void COutgoingQueue::SList::Clear()
{
    while (CBaseAsyncContext* context = PopFront())
        delete context;
}

void COutgoingQueue::Queue(CBaseAsyncContext* context)
{
    if (!context)
        return;
    if (!m_inFlight)
        Send(context);
    else
        List(context->GetSelector()).PushBack(context);
}

void COutgoingQueue::Send(CBaseAsyncContext* context)
{
    m_inFlight = context;
    // Taken whatever the time-out: one set later still runs from this send.
    m_sentAt = ZVG::GetMilliseconds32();
    // A zero-length context is still marked in flight, so it holds back the queue until
    // acknowledged or timed out.
    if (context->GetLength() > 0)
        m_server.SendDataFrame(context->GetBytes(), context->GetLength());
}

void COutgoingQueue::Serve()
{
    // While the link is down the time-out never fires, and the context stays in flight.
    if (m_inFlight && m_ackTimeoutMs != 0 && m_server.IsLinkUp() &&
        ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), m_sentAt) > m_ackTimeoutMs) {
        delete m_inFlight;
        m_inFlight = nullptr;
    }
    if (m_inFlight)
        return;
    CBaseAsyncContext* next = m_results.PopFront();
    if (!next)
        next = m_notifications.PopFront();
    if (next)
        Send(next);
}

void COutgoingQueue::Acknowledge()
{
    delete m_inFlight;
    m_inFlight = nullptr;
    Serve();
}

void COutgoingQueue::Empty()
{
    delete m_inFlight;
    m_inFlight = nullptr;
    m_notifications.Clear();
    m_results.Clear();
}

} // namespace ZRS
