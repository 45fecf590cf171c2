/*
 * Keeps the registered links in a tree keyed by id, guarded by the core lock, and a separate ready
 * list of links with frames queued, guarded by m_readyGuard alone. OnLinkReady appends to that
 * list and PopReady takes its oldest entry. Remove and RemoveAllOfKind only mark a link deleted
 * and tell the device table handler. Purge later deletes the links that are both deleted and ready
 * for deletion. Add, Remove and Purge answer 0x1401 until Init has run, and any change of
 * membership resets the merger's cursor to the first link.
 */
#include "zuz/links/LinkCollection.h"

#include "zuz/links/IDeviceTableHandler.h"

namespace ZUZ {


// The links are not deleted here, so each one's registry pointer and ready-list fields are
// cleared; otherwise a surviving link would still point back into this collection.
CLinkCollection::~CLinkCollection()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link))
        link->SetRegistry(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_readyGuard);
        for (CBaseMessageLinkZUZ* link = m_readyFirst; link;) {
            CBaseMessageLinkZUZ* next = link->readyNext;
            link->readyNext = nullptr;
            link->onReadyList = false;
            link = next;
        }
        m_readyFirst = m_readyLast = nullptr;
    }
    m_tree.Reset();
    m_cursor = nullptr;
    m_initialised = false;
}

void CLinkCollection::Init(IDeviceTableHandler* handler, ZVG::CNamedMutex* lock)
{
    // A node opens its adapter before its links start, so a receive thread may already walk the
    // collection under this lock: the lock is named while held.
    ZVG::COptionalNamedMutexLock scope(lock);
    m_lock = lock;
    m_nextID = 0;
    m_handler = handler;
    m_cursor = nullptr;
    m_initialised = true;
}

ELinkResult CLinkCollection::Add(CBaseMessageLinkZUZ* link)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    if (!m_initialised)
        return kLinkCollectionNotInitialised;
    if (!link)
        return kLinkCollectionAddNullLink;
    // Refused before an id is given, so a link is never linked into the tree twice.
    if (link->GetLinkID() != kLinkIDNone) {
        m_cursor = nullptr;
        return kLinkCollectionInsertRefused;
    }
    // Ids are never reused, so a late Remove of a purged link's id cannot hit a newer link.
    link->SetLinkID(m_nextID++);
    if (!m_tree.Insert(link)) {
        // The id is cleared again, so the refused link carries no id and a later Add may take it.
        link->SetLinkID(kLinkIDNone);
        m_cursor = nullptr;
        return kLinkCollectionInsertRefused;
    }
    // The registry is set only once the link is in the tree.
    link->SetRegistry(this);
    // Frames queued before the registration must not wait for the next one.
    if (link->HasPending())
        OnLinkReady(link);
    return kLinkResultOK;
}

void CLinkCollection::MarkRemoved(CBaseMessageLinkZUZ* link)
{
    // Runs under the core lock, taken by both of its callers.
    link->SetDeleted();
    if (m_handler)
        m_handler->DetachLink(link);
    m_cursor = nullptr;
}

ELinkResult CLinkCollection::Remove(CBaseMessageLinkZUZ* link)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    if (!m_initialised)
        return kLinkCollectionNotInitialised;
    if (!link)
        return kLinkCollectionRemoveNullLink;
    // A link that was never added, or whose Add was refused, carries no id.
    if (link->GetLinkID() == kLinkIDNone)
        return kLinkCollectionLinkHasNoID;
    MarkRemoved(link);
    return kLinkResultOK;
}

ELinkResult CLinkCollection::Purge()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    if (!m_initialised)
        return kLinkCollectionNotInitialised;
    bool removedAny = false;
    CBaseMessageLinkZUZ* link = m_tree.First();
    while (link) {
        // Next is read before the link may be deleted, since Tree::Next cannot be used on a freed
        // link.
        CBaseMessageLinkZUZ* next = Tree::Next(link);
        if (link->IsDeleted() && link->IsReadyForDeletion()) {
            link->SetRegistry(nullptr);
            // Taken off the ready list first, so PopReady never hands out a freed link.
            UnlinkReady(link);
            // Its drops are kept, so GetReceiveQueueOverflows still counts them after the delete.
            m_purgedOverflows += link->GetReceiveQueueOverflows();
            m_tree.Remove(link->GetLinkID());
            delete link;
            removedAny = true;
        }
        link = next;
    }
    if (removedAny)
        m_cursor = nullptr;
    return kLinkResultOK;
}

CBaseMessageLinkZUZ* CLinkCollection::GetAt(uint32_t index)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    return m_tree.GetAt(index);
}

uint32_t CLinkCollection::GetCount()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    return m_tree.GetCount();
}

bool CLinkCollection::Contains(int32_t linkID)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    return m_tree.Find(linkID) != nullptr;
}

uint32_t CLinkCollection::RemoveAllOfKind(uint8_t kind)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    if (!m_initialised)
        return 0;
    uint32_t removed = 0;
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link)) {
        // Links already deleted are skipped, so a second call for the same kind answers 0 for
        // them.
        if (link->GetKind() == kind && !link->IsDeleted()) {
            MarkRemoved(link);
            ++removed;
        }
    }
    return removed;
}

uint32_t CLinkCollection::CountOfKind(uint8_t kind)
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    uint32_t n = 0;
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link))
        if (link->GetKind() == kind)
            ++n;
    return n;
}

uint64_t CLinkCollection::GetReceiveQueueOverflows()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    uint64_t total = m_purgedOverflows;
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link))
        total += link->GetReceiveQueueOverflows();
    return total;
}

void CLinkCollection::PrintAll()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link))
        link->Print();
}

void CLinkCollection::RunIdleChecks()
{
    ZVG::COptionalNamedMutexLock scope(m_lock);
    for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link)) {
        bool ready;
        {
            // onReadyList is read under the ready guard, because receive threads set it without
            // the core lock.
            std::lock_guard<std::mutex> guard(m_readyGuard);
            ready = link->onReadyList;
        }
        // A link with frames runs the same checks when the merger takes them.
        if (!ready && !link->IsDeleted())
            link->RunIdleChecks();
    }
}

void CLinkCollection::OnLinkReady(CBaseMessageLinkZUZ* link)
{
    std::lock_guard<std::mutex> guard(m_readyGuard);
    // A link is listed once. With A and B ready, marking A again leaves A,B; after PopReady takes
    // A, marking it gives B,A.
    if (link->onReadyList)
        return;
    link->onReadyList = true;
    link->readyNext = nullptr;
    if (m_readyLast)
        m_readyLast->readyNext = link;
    else
        m_readyFirst = link;
    m_readyLast = link;
}

CBaseMessageLinkZUZ* CLinkCollection::PopReady()
{
    std::lock_guard<std::mutex> guard(m_readyGuard);
    CBaseMessageLinkZUZ* link = m_readyFirst;
    if (!link)
        return nullptr;
    m_readyFirst = link->readyNext;
    // The last entry was taken, so the tail is cleared as well.
    if (!m_readyFirst)
        m_readyLast = nullptr;
    link->readyNext = nullptr;
    link->onReadyList = false;
    return link;
}

void CLinkCollection::UnlinkReady(CBaseMessageLinkZUZ* link)
{
    std::lock_guard<std::mutex> guard(m_readyGuard);
    if (!link->onReadyList)
        return;
    CBaseMessageLinkZUZ* previous = nullptr;
    // A linear walk that keeps the previous entry, so the link can be spliced out and the tail
    // moved back when it was last.
    for (CBaseMessageLinkZUZ* l = m_readyFirst; l; previous = l, l = l->readyNext) {
        if (l != link)
            continue;
        if (previous)
            previous->readyNext = l->readyNext;
        else
            m_readyFirst = l->readyNext;
        if (m_readyLast == l)
            m_readyLast = previous;
        break;
    }
    link->readyNext = nullptr;
    link->onReadyList = false;
}

} // namespace ZUZ
