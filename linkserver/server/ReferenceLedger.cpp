#include "linkserver/server/ReferenceLedger.h"

#include <new>

#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

bool CReferenceLedger::Record(ZVG::CTrashCanItem* object, uint32_t userValue)
{
    // The reference given goes into the ledger's count, or is let go on the way out.
    auto held = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(object);
    if (!held)
        return false;
    auto found = m_entries.find(object->GetHandle());
    if (found != m_entries.end() && found->second.object == object) {
        ++found->second.count;
        (void)held.Detach();
        return true;
    }
    // A handle reused by a new object replaces a stale record; that cannot happen while the
    // record holds its object alive, so a mismatch only guards against a foreign pointer.
    if (found != m_entries.end())
        return false;
    try {
        m_entries.emplace(object->GetHandle(), SEntry{object, 1, userValue});
    } catch (const std::bad_alloc&) {
        return false;
    }
    (void)held.Detach();
    return true;
}

uint32_t CReferenceLedger::Give(ZVG::CTrashCanItem* object, uint32_t userValue)
{
    if (!object)
        return 0;
    object->AddRef();
    return Record(object, userValue) ? object->GetHandle() : 0;
}

uint32_t CReferenceLedger::CountOf(uint32_t handle) const
{
    auto found = m_entries.find(handle);
    return found == m_entries.end() ? 0 : found->second.count;
}

uint32_t CReferenceLedger::UserValueOf(uint32_t handle) const
{
    auto found = m_entries.find(handle);
    return found == m_entries.end() ? 0 : found->second.userValue;
}

bool CReferenceLedger::Release(uint32_t handle)
{
    auto found = m_entries.find(handle);
    if (found == m_entries.end())
        return false;
    ZVG::CTrashCanItem* object = found->second.object;
    if (--found->second.count == 0)
        m_entries.erase(found);
    object->Release();
    return true;
}

void CReferenceLedger::ReleaseAll()
{
    while (!m_entries.empty()) {
        auto first = m_entries.begin();
        ZVG::CTrashCanItem* object = first->second.object;
        const uint32_t count = first->second.count;
        m_entries.erase(first);
        for (uint32_t i = 0; i < count; ++i)
            object->Release();
    }
}

} // namespace ZRS
