// The core's side of the index and selector lists: the two linked lists with their id counters,
// and the table of references to lists of remote devices.
#include <new>

#include "engine/local/IndexSelectorLists.h"
#include "engine/core/VESKCore.h"

// The two chain heads and the reference table are created together. All three are reached only
// through m_lists.
struct CVESKCore::ListSection {
    CIndexList* indexLists = nullptr;           // head; one reference held
    CSelectorItemList* selectorLists = nullptr; // head; one reference held
    // Looked up by device, list kind and list id in GetListReference.
    CRemoteListReferenceTable references;
};

void CVESKCore::BuildListSections()
{
    // If allocation fails, m_lists stays null. Every list method then returns null, false or
    // nothing instead of touching it.
    m_lists = new (std::nothrow) ListSection;
}

void CVESKCore::FreeListSections()
{
    // ListSection's destructor does not release the two chains. Their references are dropped by
    // ReleaseAllLists.
    delete m_lists;
    m_lists = nullptr;
}

namespace {

// Walks the chain from its head, releasing the chain's reference on each list one at a time
// (releasing the head alone would end a long chain in nested destructors).
template <class List>
void ReleaseChain(List*& head)
{
    // The head is cleared before the walk. A lookup made after this call then finds an empty
    // chain.
    List* list = head;
    head = nullptr;
    while (list) {
        List* next = list->GetNext();
        // The link is cut before Release, so a list that is destroyed does not reach the rest of
        // the chain.
        list->SetNext(nullptr);
        list->Release();
        list = next;
    }
}

} // namespace

void CVESKCore::ReleaseAllLists()
{
    // Runs under the core lock, like every other list operation here.
    CVESKCoreLock frame(*this);
    if (!m_lists)
        return;
    ReleaseChain(m_lists->indexLists);
    ReleaseChain(m_lists->selectorLists);
}

// ---- creation ---------------------------------------------------------------------------------------

namespace {

template <class List>
bool IdInUse(List* head, uint16_t id)
{
    // Linear scan of one chain; ids are unique only within their own chain.
    for (List* list = head; list; list = list->GetNext())
        if (list->GetId() == id)
            return true;
    return false;
}

} // namespace

// A null list (failed allocation) gives null. An id of 0 means no free id was found. Either
// failure to get an id or a failed trash-can add deletes the list and gives null.
template <class List>
static List* LinkNewList(CVESKCore& core, List* list, List*& head, uint16_t& counter)
{
    if (!list)
        return nullptr;
    const uint16_t id = CVESKCore::NextListId(counter, [&](uint16_t candidate) { return IdInUse(head, candidate); });
    if (id == 0 || !core.GetTrashCan().Add(list)) {
        delete list;
        return nullptr;
    }
    list->SetId(id);
    // This is the chain's reference, released by DeleteIndexList, DeleteSelectorItemList or
    // ReleaseAllLists.
    list->AddRef(); // the chain's
    // New lists are pushed at the head, so the chains run from newest to oldest.
    list->SetNext(head);
    head = list;
    return list;
}

CIndexList* CVESKCore::CreateIndexList(uint16_t itemCount, ZVNS::IIndexList_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    if (!m_lists)
        return nullptr;
    return LinkNewList(*this, new (std::nothrow) CIndexList(this, itemCount, nullptr, handler), m_lists->indexLists,
                       m_nextIndexListId);
}

CSelectorItemList* CVESKCore::CreateSelectorItemList(uint16_t itemCount,
                                                     ZVNS::ISelectorItemList_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    if (!m_lists)
        return nullptr;
    return LinkNewList(*this, new (std::nothrow) CSelectorItemList(this, itemCount, nullptr, handler),
                       m_lists->selectorLists, m_nextSelectorListId);
}

CSelectorItemList* CVESKCore::CreateSelectorItemListFromTexts(uint16_t itemCount, const ZVNS::SelectorItem* items)
{
    CVESKCoreLock frame(*this);
    // A table of items that is not there cannot be read.
    if (!m_lists || (!items && itemCount != 0))
        return nullptr;
    return LinkNewList(*this, new (std::nothrow) CSelectorItemList(this, itemCount, items, nullptr),
                       m_lists->selectorLists, m_nextSelectorListId);
}

// ---- deletion and lookup --------------------------------------------------------------------------

template <class List>
static bool UnlinkList(List*& head, List* list)
{
    // Returns false when the list is not in the chain. The Delete methods then refuse it, for
    // example for a second delete of the same list.
    if (head == list) {
        head = list->GetNext();
        list->SetNext(nullptr);
        return true;
    }
    for (List* before = head; before; before = before->GetNext()) {
        if (before->GetNext() != list)
            continue;
        before->SetNext(list->GetNext());
        list->SetNext(nullptr);
        return true;
    }
    return false;
}

bool CVESKCore::DeleteIndexList(CIndexList* list)
{
    CVESKCoreLock frame(*this);
    if (!m_lists || !list || !UnlinkList(m_lists->indexLists, list))
        return false;
    // The list is emptied before the chain's reference is dropped.
    list->Empty();
    list->Release();
    return true;
}

bool CVESKCore::DeleteSelectorItemList(CSelectorItemList* list)
{
    CVESKCoreLock frame(*this);
    if (!m_lists || !list || !UnlinkList(m_lists->selectorLists, list))
        return false;
    list->Empty();
    list->Release();
    return true;
}

CIndexList* CVESKCore::FindIndexList(uint16_t id)
{
    CVESKCoreLock frame(*this);
    // The pointer is returned without taking a reference. It stays in the chain until the list is
    // deleted or the chains are released.
    for (CIndexList* list = m_lists ? m_lists->indexLists : nullptr; list; list = list->GetNext())
        if (list->GetId() == id)
            return list;
    return nullptr;
}

CSelectorItemList* CVESKCore::FindSelectorItemList(uint16_t id)
{
    CVESKCoreLock frame(*this);
    for (CSelectorItemList* list = m_lists ? m_lists->selectorLists : nullptr; list; list = list->GetNext())
        if (list->GetId() == id)
            return list;
    return nullptr;
}

// ---- references to remote lists ----------------------------------------------------------------------

CRemoteListReference* CVESKCore::GetListReference(const ZVNS::DeviceID& device, uint16_t listKind, uint16_t listId)
{
    CVESKCoreLock frame(*this);
    // A null device gives null. An existing reference for the same device, kind and id is returned
    // as is, so callers share one object.
    if (!m_lists || device.IsNull())
        return nullptr;
    if (CRemoteListReference* known = m_lists->references.Find(device, listKind, listId))
        return known;
    auto* reference = new (std::nothrow) CRemoteListReference(this, device, listKind, listId);
    if (!reference)
        return nullptr;
    // The reference enters the table before the trash can. If the trash-can add fails, deleting
    // the reference takes it out of the table again.
    if (!m_lists->references.Add(reference)) {
        delete reference;
        return nullptr;
    }
    if (!m_trashCan.Add(reference)) {
        delete reference; // leaves the table in its destructor
        return nullptr;
    }
    return reference;
}
