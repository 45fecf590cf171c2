#pragma once
// Server-side index and selector lists: a linked application cannot answer the engine's on-demand
// questions for list items in time, so it uploads the items and the server list answers them.
// Each is an engine object with a handle (the application's) and supplies one engine list, which
// is what parameters refer to.
#include <cstdint>
#include <memory>

#include "engine/core/VESKObject.h"
#include "engine/local/IndexSelectorLists.h"
#include "linkserver/server/FctCallManager.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

class CZRSIndexList : public CVESKObject, public ZVNS::IIndexList_NotificationHandler {
public:
    static constexpr uint16_t kKind = 0x7F00;

    // Registered in the core's trash can with one reference (the caller's); none for capacity 0
    // or when the engine list or memory cannot be had. Takes the core lock.
    static CZRSIndexList* Create(CVESKCore* core, uint16_t capacity);
    ~CZRSIndexList() override;

    // The next free slot takes the text; beyond the capacity nothing happens. Core lock held.
    void Append(const char* text, uint32_t length);
    void GetItemText(CIndexList* list, uint16_t index, ZVNS::UTF8String& text) override;

    CIndexList* GetEngineList() const { return m_list.Get(); }
    uint16_t GetFillCount() const { return m_fill; }

private:
    CZRSIndexList(CVESKCore* core, uint16_t capacity);

    ZVG::CRefPtr<CIndexList> m_list;
    uint16_t m_capacity;
    uint16_t m_fill = 0;
    std::unique_ptr<ZVNS::UTF8String[]> m_texts;
};

class CZRSSelectorList : public CVESKObject, public ZVNS::ISelectorItemList_NotificationHandler {
public:
    static constexpr uint16_t kKind = 0x7F01;

    static CZRSSelectorList* Create(CVESKCore* core, uint16_t capacity);
    ~CZRSSelectorList() override;

    void Append(uint16_t value, const char* text, uint32_t length);
    void GetItem(CSelectorItemList* list, uint16_t index, ZVNS::UTF8String& text, uint16_t& value) override;

    CSelectorItemList* GetEngineList() const { return m_list.Get(); }
    uint16_t GetFillCount() const { return m_fill; }

private:
    CZRSSelectorList(CVESKCore* core, uint16_t capacity);

    ZVG::CRefPtr<CSelectorItemList> m_list;
    uint16_t m_capacity;
    uint16_t m_fill = 0;
    std::unique_ptr<ZVNS::UTF8String[]> m_texts;
    std::unique_ptr<uint16_t[]> m_values;
};

// The engine list a parameter call names, with one reference for the caller: the engine list of
// that handle, or the one a server list of that handle supplies; none otherwise. Core lock held.
template <class EngineList, class ServerList>
EngineList* LookupEngineList(CVESKCore& core, uint32_t handle);
inline CIndexList* LookupIndexList(CVESKCore& core, uint32_t handle)
{
    return LookupEngineList<CIndexList, CZRSIndexList>(core, handle);
}
inline CSelectorItemList* LookupSelectorList(CVESKCore& core, uint32_t handle)
{
    return LookupEngineList<CSelectorItemList, CZRSSelectorList>(core, handle);
}

// The list calls of the core group.
uint16_t CreateIndexListCall(SFctCall& call);
uint16_t AppendIndexListCall(SFctCall& call);
uint16_t CreateSelectorListCall(SFctCall& call);
uint16_t AppendSelectorListCall(SFctCall& call);
// Gives back the application's reference on a list of that kind.
uint16_t DeleteServerListCall(SFctCall& call);

} // namespace ZRS
