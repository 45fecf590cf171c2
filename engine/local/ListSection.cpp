#include "engine/local/ListSection.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"

namespace {

// Walks the chain from its head, releasing the chain's reference on each list one at a time
// (releasing the head alone would end a long chain in nested destructors).
template <class List>
void ReleaseChain(List*& head)
{
    List* list = head;
    head = nullptr;
    while (list) {
        const auto chains = ZVG::CRefPtr<List>::Adopt(list);
        list = list->GetNext();
        chains->SetNext(nullptr);
    }
}

template <class List>
bool IdInUse(List* head, uint16_t id)
{
    for (List* list = head; list; list = list->GetNext())
        if (list->GetId() == id)
            return true;
    return false;
}

template <class List>
List* LinkNewList(CVESKCore& core, List* list, List*& head, uint16_t& counter)
{
    if (!list)
        return nullptr;
    const uint16_t id = CVESKCore::NextListId(counter, [&](uint16_t candidate) { return IdInUse(head, candidate); });
    if (id == 0 || !core.GetTrashCan().Add(list)) {
        delete list;
        return nullptr;
    }
    list->SetId(id);
    // The chain's own reference, kept in raw links: the core lets the chain go (ReleaseChain)
    // before its trash can ends what is left, an order a holder in the section would not keep.
    list->AddRef();
    list->SetNext(head);
    head = list;
    return list;
}

template <class List>
bool UnlinkList(List*& head, List* list)
{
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

} // namespace

void CListSection::ReleaseAll()
{
    CVESKCoreLock frame(m_core);
    ReleaseChain(m_indexLists);
    ReleaseChain(m_selectorLists);
}

// ---- creation ---------------------------------------------------------------------------------------

CIndexList* CListSection::CreateIndexList(uint16_t itemCount, ZVNS::IIndexList_NotificationHandler* handler)
{
    CVESKCoreLock frame(m_core);
    return LinkNewList(m_core, new (std::nothrow) CIndexList(&m_core, itemCount, nullptr, handler), m_indexLists,
                       m_core.m_nextIndexListId);
}

CSelectorItemList* CListSection::CreateSelectorItemList(uint16_t itemCount,
                                                        ZVNS::ISelectorItemList_NotificationHandler* handler)
{
    CVESKCoreLock frame(m_core);
    return LinkNewList(m_core, new (std::nothrow) CSelectorItemList(&m_core, itemCount, nullptr, handler),
                       m_selectorLists, m_core.m_nextSelectorListId);
}

CSelectorItemList* CListSection::CreateSelectorItemListFromTexts(uint16_t itemCount, const ZVNS::SelectorItem* items)
{
    CVESKCoreLock frame(m_core);
    // A table of items that is not there cannot be read.
    if (!items && itemCount != 0)
        return nullptr;
    return LinkNewList(m_core, new (std::nothrow) CSelectorItemList(&m_core, itemCount, items, nullptr),
                       m_selectorLists, m_core.m_nextSelectorListId);
}

// ---- deletion and lookup --------------------------------------------------------------------------

bool CListSection::DeleteIndexList(CIndexList* list)
{
    CVESKCoreLock frame(m_core);
    if (!list || !UnlinkList(m_indexLists, list))
        return false;
    // The chain's reference, let go once the list is emptied.
    const auto chains = ZVG::CRefPtr<CIndexList>::Adopt(list);
    list->Empty();
    return true;
}

bool CListSection::DeleteSelectorItemList(CSelectorItemList* list)
{
    CVESKCoreLock frame(m_core);
    if (!list || !UnlinkList(m_selectorLists, list))
        return false;
    // The chain's reference, let go once the list is emptied.
    const auto chains = ZVG::CRefPtr<CSelectorItemList>::Adopt(list);
    list->Empty();
    return true;
}

CIndexList* CListSection::FindIndexList(uint16_t id)
{
    CVESKCoreLock frame(m_core);
    for (CIndexList* list = m_indexLists; list; list = list->GetNext())
        if (list->GetId() == id)
            return list;
    return nullptr;
}

CSelectorItemList* CListSection::FindSelectorItemList(uint16_t id)
{
    CVESKCoreLock frame(m_core);
    for (CSelectorItemList* list = m_selectorLists; list; list = list->GetNext())
        if (list->GetId() == id)
            return list;
    return nullptr;
}

// ---- references to remote lists ----------------------------------------------------------------------

CRemoteListReference* CListSection::GetListReference(const ZVNS::DeviceID& device, uint16_t listKind,
                                                     uint16_t listId)
{
    CVESKCoreLock frame(m_core);
    if (device.IsNull())
        return nullptr;
    if (CRemoteListReference* known = m_references.Find(device, listKind, listId))
        return known;
    auto* reference = new (std::nothrow) CRemoteListReference(&m_core, device, listKind, listId);
    if (!reference)
        return nullptr;
    if (!m_references.Add(reference)) {
        delete reference;
        return nullptr;
    }
    if (!m_core.GetTrashCan().Add(reference)) {
        delete reference; // leaves the table in its destructor
        return nullptr;
    }
    return reference;
}
