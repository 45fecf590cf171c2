/*
 * Keeps a component's outstanding engine requests oldest first, each with a cancelled mark, and
 * takes the core lock for every operation through CFrame. Add pools only requests the engine still
 * reports pending, once each. CancelAll marks items before cancelling them, so IsWanted answers
 * false inside the result handler, and then clears the list.
 */
#include "engine/core/AsyncPool.h"

#include <algorithm>

namespace ZVNS {

AsyncPool::CFrame::CFrame(CVESKCore* core) : m_core(core)
{
    if (m_core)
        m_core->EnterLock();
}

AsyncPool::CFrame::~CFrame()
{
    if (m_core)
        m_core->LeaveLock();
}

std::vector<AsyncPool::SItem>::iterator AsyncPool::Find(ZVG::CRequestHandle request)
{
    return std::find_if(m_items.begin(), m_items.end(), [&](const SItem& item) { return item.request == request; });
}

bool AsyncPool::Add(ZVG::CRequestHandle request)
{
    // Without an engine, or for a null handle, nothing is pooled.
    if (!m_engine || !request)
        return false;
    CFrame frame(m_engine);
    if (!m_engine->IsRequestPending(request))
        return false;
    if (Find(request) == m_items.end())
        m_items.push_back({request, false});
    return true;
}

bool AsyncPool::Remove(ZVG::CRequestHandle request)
{
    CFrame frame(m_engine);
    auto it = Find(request);
    if (it != m_items.end())
        m_items.erase(it);
    // Also true when the request was never pooled but the pool is already empty.
    return m_items.empty();
}

bool AsyncPool::CancelAll()
{
    if (!m_engine)
        return false;
    CFrame frame(m_engine);
    bool cancelledAny = false;
    // The handler usually removes its item inside CancelRequest: look the next one up afresh.
    for (;;) {
        auto it = std::find_if(m_items.begin(), m_items.end(), [](const SItem& item) { return !item.cancelled; });
        if (it == m_items.end())
            break;
        // Marking first ends the loop even when a handler leaves its item in place, since the
        // search skips marked items.
        it->cancelled = true;
        const ZVG::CRequestHandle request = it->request;
        if (m_engine->IsRequestPending(request))
            cancelledAny = m_engine->CancelRequest(request) || cancelledAny;
    }
    // Drops items that handlers did not remove, including those whose requests had already ended.
    m_items.clear();
    return cancelledAny;
}

bool AsyncPool::IsWanted(ZVG::CRequestHandle request)
{
    CFrame frame(m_engine);
    auto it = Find(request);
    return it != m_items.end() && !it->cancelled;
}

bool AsyncPool::Contains(ZVG::CRequestHandle request)
{
    CFrame frame(m_engine);
    return Find(request) != m_items.end();
}

bool AsyncPool::IsEmpty()
{
    CFrame frame(m_engine);
    return m_items.empty();
}

size_t AsyncPool::GetCount()
{
    CFrame frame(m_engine);
    return m_items.size();
}

std::vector<ZVG::CRequestHandle> AsyncPool::GetRequests()
{
    CFrame frame(m_engine);
    std::vector<ZVG::CRequestHandle> requests;
    requests.reserve(m_items.size());
    for (const SItem& item : m_items)
        requests.push_back(item.request);
    return requests;
}

} // namespace ZVNS
