#pragma once
// Index lists (the item names of an array parameter) and selector-item lists (the values a
// selector parameter chooses among, each with its text), created on a core and bound by
// parameters; and the references by which an application names a list of a remote device.
//
// A list's texts come from a fixed table given at creation or from an application handler asked
// on demand. The core's linked list of each kind holds one reference on every list in it: the
// head pointer on the first, each list's `next` on its successor.
#include <cstdint>

#include "engine/core/PointerTable.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CIndexList;
class CSelectorItemList;
class CRemoteListReferenceTable;

namespace ZVNS {

// Asked for the text of one item of a handler-backed index list; core lock held.
class IIndexList_NotificationHandler {
public:
    virtual void GetItemText(CIndexList* list, uint16_t index, UTF8String& text) = 0;
    virtual ~IIndexList_NotificationHandler() = default;
};

// Asked for the text and value of one item of a handler-backed selector-item list.
class ISelectorItemList_NotificationHandler {
public:
    virtual void GetItem(CSelectorItemList* list, uint16_t index, UTF8String& text, uint16_t& value) = 0;
    virtual ~ISelectorItemList_NotificationHandler() = default;
};

} // namespace ZVNS

// List kinds as references and device-information answers name them.
constexpr uint16_t kListKindIndex = 1;
constexpr uint16_t kListKindSelector = 2;
// Change notices on a list whose items cannot change (fixed table, or no handler).
constexpr int kListResultFixed = 7;

class CIndexList : public CVESKObject {
public:
    static constexpr uint16_t kKind = 9;

    // texts: one 8-bit text per item, or null; the table is not copied.
    CIndexList(CVESKCore* core, uint16_t itemCount, const char* const* texts,
               ZVNS::IIndexList_NotificationHandler* handler);
    // Releases the successor in the core's linked list.
    ~CIndexList() override;

    // False (text untouched) when the index is not below the item count.
    bool GetItemText(uint16_t index, ZVNS::UTF8String& text);
    // 7 for a list whose items cannot change; otherwise the devices that use it are told; 0.
    int NotifyItemsChanged();

    uint16_t GetItemCount() const { return m_itemCount; }
    uint16_t GetId() const { return m_id; }
    const char* const* GetTexts() const { return m_texts; }
    ZVNS::IIndexList_NotificationHandler* GetHandler() const { return m_handler; }

    // The core's bookkeeping (core lock held): its linked list, the id, and emptying on delete.
    CIndexList* GetNext() const { return m_next; }
    void SetNext(CIndexList* next) { m_next = next; }
    void SetId(uint16_t id) { m_id = id; }
    void Empty();

private:
    uint16_t m_itemCount;
    const char* const* m_texts;
    ZVNS::IIndexList_NotificationHandler* m_handler;
    uint16_t m_id = 0;
    CIndexList* m_next = nullptr; // one reference held while linked
};

class CSelectorItemList : public CVESKObject {
public:
    static constexpr uint16_t kKind = 10;
    // The end values of a handler-backed list before they are learned.
    static constexpr uint16_t kValueUnknown = 0xFFFF;
    // StepValue modes: stop at the ends, or wrap around.
    static constexpr uint32_t kStepClamp = 1;
    static constexpr uint32_t kStepWrap = 2;
    // FindValue positions run over 0..65535.
    static constexpr uint32_t kPositionRange = 65535;

    // items: the caller's table (not copied), or null for a handler-backed list.
    CSelectorItemList(CVESKCore* core, uint16_t itemCount, const ZVNS::SelectorItem* items,
                      ZVNS::ISelectorItemList_NotificationHandler* handler);
    ~CSelectorItemList() override;

    // False past the item count (outputs untouched).
    bool GetItem(uint16_t index, ZVNS::UTF8String& text, uint16_t& value);
    // The first item holding the value: its text and position (index * 65535 / count).
    bool FindValue(uint16_t value, ZVNS::UTF8String& text, uint16_t& position);
    // The item next to the one holding `current` in the direction of the step's sign (the same
    // for 0); at the ends it stops, or wraps in mode 2. False when no item holds `current`.
    bool StepValue(uint32_t mode, uint16_t current, int16_t step, uint16_t& value, ZVNS::UTF8String& text);
    bool IsFirstValue(uint16_t value);
    bool IsLastValue(uint16_t value);
    // 7 for a list whose items cannot change; otherwise the count changes and the devices that
    // use it are told; 0.
    int SetItemCount(uint16_t count);

    uint16_t GetItemCount() const { return m_itemCount; }
    uint16_t GetId() const { return m_id; }
    const ZVNS::SelectorItem* GetItems() const { return m_items; }
    ZVNS::ISelectorItemList_NotificationHandler* GetHandler() const { return m_handler; }

    CSelectorItemList* GetNext() const { return m_next; }
    void SetNext(CSelectorItemList* next) { m_next = next; }
    void SetId(uint16_t id) { m_id = id; }
    void Empty();

private:
    // A handler-backed list learns its end values once.
    void LearnEndValues();

    uint16_t m_itemCount;
    const ZVNS::SelectorItem* m_items;
    ZVNS::ISelectorItemList_NotificationHandler* m_handler;
    uint16_t m_id = 0;
    uint16_t m_firstValue;
    uint16_t m_lastValue;
    CSelectorItemList* m_next = nullptr; // one reference held while linked
};

// Names a list of a remote device: the device (major, minor, serial), the kind and the id. At
// most one per (device, kind, id) in a core; handed out by CVESKCore::GetListReference.
class CRemoteListReference : public CVESKObject {
public:
    static constexpr uint16_t kKind = 0x800B;

    CRemoteListReference(CVESKCore* core, const ZVNS::DeviceID& device, uint16_t listKind, uint16_t listId);
    // Leaves the core's reference table.
    ~CRemoteListReference() override;

    bool Names(const ZVNS::DeviceID& device, uint16_t listKind, uint16_t listId) const;
    // Whether the list belongs to that device (any sub-index).
    bool IsOfDevice(const ZVNS::DeviceID& device) const;

    uint16_t major;
    uint16_t minor;
    uint32_t serial;
    uint16_t listKind;
    uint16_t listId;
    CRemoteListReferenceTable* table = nullptr;
};

// The core's references in order of creation. Holds no references: an object enters when it is
// made and leaves in its destructor. Core lock held throughout.
class CRemoteListReferenceTable {
public:
    static constexpr uint16_t kGrowth = 4;

    CRemoteListReferenceTable() = default;
    ~CRemoteListReferenceTable();
    CRemoteListReferenceTable(const CRemoteListReferenceTable&) = delete;
    CRemoteListReferenceTable& operator=(const CRemoteListReferenceTable&) = delete;

    bool Add(CRemoteListReference* reference);
    void Remove(CRemoteListReference* reference);
    // The listed reference with a reference added, or none.
    CRemoteListReference* Find(const ZVNS::DeviceID& device, uint16_t listKind, uint16_t listId);
    uint16_t GetCount() const { return m_entries.GetCount(); }
    CRemoteListReference* GetAt(uint16_t index) const { return m_entries.GetAt(index); }

private:
    CPointerTable<CRemoteListReference, kGrowth> m_entries;
};
