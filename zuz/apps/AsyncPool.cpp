/*
 * Keeps a vector of pooled engine requests, each with a cancelled flag and its pooling time, and
 * runs every operation under the engine lock. Add appends requests the engine still reports
 * pending, a handler's Remove drops one, and CancelAll marks and cancels each item, then empties
 * the vector.
 */
#include "zuz/apps/AsyncPool.h"

#include <algorithm>

namespace ZUZ {

bool AsyncPool::Add(ZVG::CRequestHandle request)
{
    if (!m_engine || !request)
        return false;
    CVESKCoreLock frame(*m_engine);
    // A request that already ended would never reach a handler to remove it, so it is not pooled.
    if (!m_engine->IsRequestPending(request))
        return false;
    m_items.push_back({request, false, m_engine->GetMicroseconds()});
    return true;
}

bool AsyncPool::Remove(ZVG::CRequestHandle request)
{
    if (!m_engine)
        return true;
    CVESKCoreLock frame(*m_engine);
    auto it = std::find_if(m_items.begin(), m_items.end(), [&](const CItem& item) { return item.request == request; });
    if (it != m_items.end())
        m_items.erase(it);
    return m_items.empty();
}

bool AsyncPool::CancelAll()
{
    if (!m_engine)
        return false;
    CVESKCoreLock frame(*m_engine);
    bool cancelledAny = false;
    // The handler removes its item inside CancelRequest: look the next one up afresh each time.
    for (;;) {
        auto it = std::find_if(m_items.begin(), m_items.end(), [](const CItem& item) { return !item.cancelled; });
        if (it == m_items.end())
            break;
        // Marking before the cancel makes the loop skip this item if the handler leaves it in
        // place, and makes IsWanted false inside the handler.
        it->cancelled = true;
        const ZVG::CRequestHandle request = it->request;
        if (m_engine->IsRequestPending(request))
            cancelledAny = m_engine->CancelRequest(request) || cancelledAny;
    }
    // This drops any item whose handler did not remove it, or whose request had already ended.
    m_items.clear();
    return cancelledAny;
}

bool AsyncPool::IsWanted(ZVG::CRequestHandle request)
{
    if (!m_engine)
        return false;
    CVESKCoreLock frame(*m_engine);
    return std::any_of(m_items.begin(), m_items.end(),
                       [&](const CItem& item) { return item.request == request && !item.cancelled; });
}

bool AsyncPool::IsEmpty()
{
    if (!m_engine)
        return m_items.empty();
    CVESKCoreLock frame(*m_engine);
    return m_items.empty();
}

size_t AsyncPool::GetCount()
{
    if (!m_engine)
        return m_items.size();
    CVESKCoreLock frame(*m_engine);
    return m_items.size();
}

} // namespace ZUZ
