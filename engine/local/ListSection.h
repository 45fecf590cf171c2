#pragma once
// The core's list section: its index and selector lists, each kind a linked list with its id
// counter on the core, and the table of references to lists of remote devices.
#include "engine/core/EngineSections.h"
#include "engine/local/IndexSelectorLists.h"

class CListSection final : public IListSection {
public:
    explicit CListSection(CVESKCore& core) : m_core(core) {}
    CListSection(const CListSection&) = delete;
    CListSection& operator=(const CListSection&) = delete;

    void ReleaseAll() override;
    CIndexList* CreateIndexList(uint16_t itemCount, ZVNS::IIndexList_NotificationHandler* handler) override;
    CSelectorItemList* CreateSelectorItemList(uint16_t itemCount,
                                              ZVNS::ISelectorItemList_NotificationHandler* handler) override;
    CSelectorItemList* CreateSelectorItemListFromTexts(uint16_t itemCount, const ZVNS::SelectorItem* items) override;
    bool DeleteIndexList(CIndexList* list) override;
    bool DeleteSelectorItemList(CSelectorItemList* list) override;
    CIndexList* FindIndexList(uint16_t id) override;
    CSelectorItemList* FindSelectorItemList(uint16_t id) override;
    CRemoteListReference* GetListReference(const ZVNS::DeviceID& device, uint16_t listKind,
                                           uint16_t listId) override;

private:
    CVESKCore& m_core;
    CIndexList* m_indexLists = nullptr;           // head; one reference held
    CSelectorItemList* m_selectorLists = nullptr; // head; one reference held
    CRemoteListReferenceTable m_references;
};
