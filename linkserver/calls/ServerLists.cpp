#include "linkserver/calls/ServerLists.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"

namespace ZRS {

// ---- index lists --------------------------------------------------------------------------------

CZRSIndexList::CZRSIndexList(CVESKCore* core, uint16_t capacity)
    : CVESKObject(kOrderShared, kKind, core), m_capacity(capacity)
{
}

CZRSIndexList* CZRSIndexList::Create(CVESKCore* core, uint16_t capacity)
{
    if (!core || capacity == 0)
        return nullptr;
    CVESKCoreLock lock(*core);
    // Let go on every refusal, under the core lock; the caller gets it once registered.
    auto self = ZVG::CRefPtr<CZRSIndexList>::Adopt(new (std::nothrow) CZRSIndexList(core, capacity));
    if (!self)
        return nullptr;
    self->m_texts.reset(new (std::nothrow) ZVNS::UTF8String[capacity]);
    if (self->m_texts)
        self->m_list.Attach(core->CreateIndexList(capacity, self.Get()));
    if (!self->m_list || !core->GetTrashCan().Add(self.Get()))
        return nullptr;
    return self.Detach();
}

CZRSIndexList::~CZRSIndexList()
{
    if (!m_list)
        return;
    CVESKCoreLock lock(*m_core);
    m_core->DeleteIndexList(m_list.Get());
    // Holders of the engine list keep an empty one that no longer asks this object.
    m_list->Empty();
    m_list.Reset();
}

void CZRSIndexList::Append(const char* text, uint32_t length)
{
    if (m_fill >= m_capacity)
        return;
    m_texts[m_fill++] = ZVNS::UTF8String(text, length);
}

void CZRSIndexList::GetItemText(CIndexList*, uint16_t index, ZVNS::UTF8String& text)
{
    text = index < m_capacity ? m_texts[index] : ZVNS::UTF8String();
}

template <class EngineList, class ServerList>
EngineList* LookupEngineList(CVESKCore& core, uint32_t handle)
{
    if (EngineList* list = LookupOfKind<EngineList>(core, handle))
        return list;
    const auto server = ZVG::CRefPtr<ServerList>::Adopt(LookupOfKind<ServerList>(core, handle));
    if (!server)
        return nullptr;
    // The caller's reference, taken before the lookup's reference on the server list goes.
    return ZVG::CRefPtr<EngineList>(server->GetEngineList()).Detach();
}

template CIndexList* LookupEngineList<CIndexList, CZRSIndexList>(CVESKCore&, uint32_t);
template CSelectorItemList* LookupEngineList<CSelectorItemList, CZRSSelectorList>(CVESKCore&, uint32_t);

// ---- selector lists -----------------------------------------------------------------------------

CZRSSelectorList::CZRSSelectorList(CVESKCore* core, uint16_t capacity)
    : CVESKObject(kOrderShared, kKind, core), m_capacity(capacity)
{
}

CZRSSelectorList* CZRSSelectorList::Create(CVESKCore* core, uint16_t capacity)
{
    if (!core || capacity == 0)
        return nullptr;
    CVESKCoreLock lock(*core);
    // Let go on every refusal, under the core lock; the caller gets it once registered.
    auto self = ZVG::CRefPtr<CZRSSelectorList>::Adopt(new (std::nothrow) CZRSSelectorList(core, capacity));
    if (!self)
        return nullptr;
    self->m_texts.reset(new (std::nothrow) ZVNS::UTF8String[capacity]);
    self->m_values.reset(new (std::nothrow) uint16_t[capacity]());
    if (self->m_texts && self->m_values)
        self->m_list.Attach(core->CreateSelectorItemList(capacity, self.Get()));
    if (!self->m_list || !core->GetTrashCan().Add(self.Get()))
        return nullptr;
    return self.Detach();
}

CZRSSelectorList::~CZRSSelectorList()
{
    if (!m_list)
        return;
    CVESKCoreLock lock(*m_core);
    m_core->DeleteSelectorItemList(m_list.Get());
    m_list->Empty();
    m_list.Reset();
}

void CZRSSelectorList::Append(uint16_t value, const char* text, uint32_t length)
{
    if (m_fill >= m_capacity)
        return;
    m_values[m_fill] = value;
    m_texts[m_fill++] = ZVNS::UTF8String(text, length);
}

void CZRSSelectorList::GetItem(CSelectorItemList*, uint16_t index, ZVNS::UTF8String& text, uint16_t& value)
{
    if (index < m_capacity) {
        text = m_texts[index];
        value = m_values[index];
    } else {
        text = ZVNS::UTF8String();
        value = 0;
    }
}

// ---- calls --------------------------------------------------------------------------------------

namespace {

template <class List>
uint16_t CreateList(SFctCall& call, uint16_t capacity)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    List* list = List::Create(&core, capacity);
    // The list's first reference is the application's.
    const uint32_t handle = list && call.server.GetReferences().Record(list) ? list->GetHandle() : 0;
    call.reply.WriteU32(handle);
    return kZRResultOK;
}

} // namespace

uint16_t CreateIndexListCall(SFctCall& call)
{
    // 0x86C3 carries an unused u32 before the capacity.
    if (call.id == 0x86C3)
        call.in.Reader().U32();
    return CreateList<CZRSIndexList>(call, call.in.Reader().U16());
}

uint16_t CreateSelectorListCall(SFctCall& call) { return CreateList<CZRSSelectorList>(call, call.in.Reader().U16()); }

uint16_t AppendIndexListCall(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t handle = r.U32();
    const uint16_t n = r.U16();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    const auto list = ZVG::CRefPtr<CZRSIndexList>::Adopt(LookupOfKind<CZRSIndexList>(core, handle));
    if (!list)
        return kZRResultNoSuchObject;
    uint16_t result = kZRResultOK;
    for (uint16_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        uint32_t length = 0;
        if (!call.in.ReadText(text, length)) {
            result = kZRResultBadLength;
            break;
        }
        list->Append(text, length);
    }
    return result;
}

uint16_t AppendSelectorListCall(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t handle = r.U32();
    const uint16_t n = r.U16();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    const auto list = ZVG::CRefPtr<CZRSSelectorList>::Adopt(LookupOfKind<CZRSSelectorList>(core, handle));
    if (!list)
        return kZRResultNoSuchObject;
    // Each item starts at an even offset from the start of the items: an item whose text, with
    // its zero byte, has an odd length is followed by one padding byte.
    const size_t itemsLeft = r.left();
    uint16_t result = kZRResultOK;
    for (uint16_t i = 0; i < n; ++i) {
        const size_t offset = itemsLeft - r.left();
        if (offset % 2 != 0 && !r.Skip(1)) {
            result = kZRResultBadLength;
            break;
        }
        const char* text = nullptr;
        uint32_t length = 0;
        if (r.left() < 3) {
            result = kZRResultBadLength;
            break;
        }
        const uint16_t value = r.U16();
        if (!call.in.ReadText(text, length)) {
            result = kZRResultBadLength;
            break;
        }
        list->Append(value, text, length);
    }
    return result;
}

uint16_t DeleteServerListCall(SFctCall& call)
{
    const uint32_t handle = call.in.Reader().U32();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    const auto list = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(
        call.id == 0x86C2 ? static_cast<ZVG::CTrashCanItem*>(LookupOfKind<CZRSIndexList>(core, handle))
                          : LookupOfKind<CZRSSelectorList>(core, handle));
    if (!list)
        return kZRResultNoSuchObject;
    // Only a reference the application holds is given back; the lookup's own goes after it, so
    // the list dies here when nobody else holds it.
    const bool held = call.server.GetReferences().Release(handle);
    return held ? kZRResultOK : kZRResultNoSuchObject;
}

} // namespace ZRS
