/*
 * Keeps the engine requests in flight as a singly linked list, appended at the tail so the head is
 * the oldest, and walks it under the engine's core lock in every operation. Add asks the engine
 * whether a request is still pending before linking it, and Remove unlinks an item on the result
 * path. CancelAll cancels each request still pending, starting again from the head after each
 * cancel because the result handler may unlink items meanwhile.
 */
#include "manager/link/AsyncPool.h"

#include "manager/link/CoreFrame.h"


// Deleting one item deletes the chain after it, so each successor is unhooked before its own
// delete; otherwise every delete would recurse into the next.
AsyncPool::CItem::~CItem()
{
    // Iteratively, so a long pool does not recurse once per item.
    CItem* rest = next;
    next = nullptr;
    while (rest) {
        CItem* following = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = following;
    }
}

// Deleting the head frees the whole chain through CItem's destructor.
AsyncPool::~AsyncPool() { delete items; }

bool AsyncPool::Add(ZVG::CRequestHandle request)
{
    if (!engine || !request)
        return false;
    // The lock is held from the pending check to the append, so a handler cannot end and remove
    // the request in between.
    CoreFrame frame(engine);
    if (!engine->IsRequestPending(request))
        return false;
    // Walking a pointer to the link itself lets one loop both find a duplicate and reach the tail;
    // a request already tracked gets no second item.
    CItem** at = &items;
    for (; *at; at = &(*at)->next) {
        if ((*at)->request == request)
            return true;
    }
    *at = new CItem(request);
    return true;
}

bool AsyncPool::Remove(ZVG::CRequestHandle request)
{
    CoreFrame frame(engine);
    for (CItem** at = &items; *at; at = &(*at)->next) {
        if ((*at)->request == request) {
            CItem* item = *at;
            *at = item->next;
            item->next = nullptr;
            delete item;
            break;
        }
    }
    // Reports emptiness, not whether the request was found.
    return items == nullptr;
}

bool AsyncPool::CancelAll()
{
    if (!engine)
        return false;
    CoreFrame frame(engine);
    bool cancelledAny = false;
    CItem** at = &items;
    // Each pass either unlinks an ended item or marks one as cancelled, and marked items are
    // stepped past, so the restarts from the head come to an end.
    while (*at) {
        CItem* item = *at;
        if (!engine->IsRequestPending(item->request)) {
            *at = item->next;
            item->next = nullptr;
            delete item;
            continue;
        }
        if (item->cancelled) {
            at = &item->next;
            continue;
        }
        item->cancelled = true;
        cancelledAny = true;
        // The result handler runs inside and usually removes the item: walk again from the head.
        engine->CancelRequest(item->request);
        at = &items;
    }
    // Frees whatever the cancels left, including cancelled items whose handlers did not remove
    // them.
    delete items;
    items = nullptr;
    return cancelledAny;
}

bool AsyncPool::Contains(ZVG::CRequestHandle request)
{
    CoreFrame frame(engine);
    for (CItem* item = items; item; item = item->next) {
        if (item->request == request)
            return true;
    }
    return false;
}

int AsyncPool::GetCount()
{
    CoreFrame frame(engine);
    int n = 0;
    for (CItem* item = items; item; item = item->next)
        ++n;
    return n;
}

std::vector<ZVG::CRequestHandle> AsyncPool::GetRequests()
{
    CoreFrame frame(engine);
    std::vector<ZVG::CRequestHandle> requests;
    for (CItem* item = items; item; item = item->next)
        requests.push_back(item->request);
    return requests;
}
