/*
 * Implements the core's index lists, selector-item lists and remote-list references. A list reads
 * items from the caller's table when it has one, otherwise by calling the application handler
 * while the core's callback timer runs, all under the core lock. Only handler-backed lists can
 * change. Their change notices take the core lock and go to the device manager, which tells the
 * devices. A remote reference sets its table pointer when Add stores it and removes itself in its
 * destructor, and a dying table clears that pointer in each reference it still lists.
 */
#include "engine/local/IndexSelectorLists.h"

#include <new>

#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"

// ---- index lists --------------------------------------------------------------------------------

CIndexList::CIndexList(CVESKCore* core, uint16_t itemCount, const char* const* texts,
                       ZVNS::IIndexList_NotificationHandler* handler)
    : CVESKObject(kOrderOther, kKind, core), m_itemCount(itemCount), m_texts(texts), m_handler(handler)
{
}

CIndexList::~CIndexList()
{
    // Only the end of the core's chain gets here while linked; the rest of the chain goes with it
    // when nothing else holds it.
    ZVG::CTrashCanItem::Release(m_next);
}

// An in-range index with neither a table nor a handler answers true with an empty text.
bool CIndexList::GetItemText(uint16_t index, ZVNS::UTF8String& text)
{
    LockCore();
    bool ok = index < m_itemCount;
    if (ok) {
        if (m_texts) {
            text = m_texts[index]; // a null entry is the empty text
        } else if (m_handler) {
            ZVNS::UTF8String answer;
            // Time spent in the handler is added to the core's callback statistics, but only when
            // the list has a core.
            if (m_core)
                m_core->GetStatistics().callback.Start();
            m_handler->GetItemText(this, index, answer);
            if (m_core)
                m_core->GetStatistics().callback.Stop();
            text = answer;
        } else {
            text.Clear();
        }
    }
    UnlockCore();
    return ok;
}

// With a count of 0, every later read answers false, whatever sources the list had.
void CIndexList::Empty()
{
    m_itemCount = 0;
    m_texts = nullptr;
    m_handler = nullptr;
}

int CIndexList::NotifyItemsChanged()
{
    // A table-backed list, or one with no handler, answers 7 without telling anyone; a list with
    // no core answers 0, also without a notice.
    if (m_texts || !m_handler)
        return kListResultFixed;
    if (!m_core)
        return kVESKResultOK;
    // The lock is held from looking up the device manager until every device has been told.
    CVESKCoreLock frame(*m_core);
    if (CDeviceManager* manager = m_core->GetDeviceManager())
        manager->NotifyIndexListChanged(this);
    return kVESKResultOK;
}

// ---- selector-item lists --------------------------------------------------------------------------

CSelectorItemList::CSelectorItemList(CVESKCore* core, uint16_t itemCount, const ZVNS::SelectorItem* items,
                                     ZVNS::ISelectorItemList_NotificationHandler* handler)
    : CVESKObject(kOrderOther, kKind, core), m_itemCount(itemCount), m_items(items), m_handler(handler),
      m_firstValue(items ? 0 : kValueUnknown), m_lastValue(items ? 0 : kValueUnknown)
{
}

CSelectorItemList::~CSelectorItemList()
{
    ZVG::CTrashCanItem::Release(m_next);
}

// FindValue and StepValue call this while they already hold the core lock, so the lock is taken
// again inside theirs.
bool CSelectorItemList::GetItem(uint16_t index, ZVNS::UTF8String& text, uint16_t& value)
{
    LockCore();
    bool ok = index < m_itemCount;
    if (ok) {
        if (m_items) {
            text = m_items[index].text;
            value = m_items[index].value;
        } else if (m_handler) {
            ZVNS::UTF8String answerText;
            uint16_t answerValue = 0;
            if (m_core)
                m_core->GetStatistics().callback.Start();
            m_handler->GetItem(this, index, answerText, answerValue);
            if (m_core)
                m_core->GetStatistics().callback.Stop();
            text = answerText;
            value = answerValue;
        } else {
            ok = false; // emptied by the core: no items to read
        }
    }
    UnlockCore();
    return ok;
}

bool CSelectorItemList::FindValue(uint16_t value, ZVNS::UTF8String& text, uint16_t& position)
{
    LockCore();
    bool found = false;
    position = 0;
    // The loop stops at the first read that fails and answers false, with the position left at 0.
    const uint16_t count = m_itemCount;
    for (uint16_t i = 0; i < count; ++i) {
        ZVNS::UTF8String itemText;
        uint16_t itemValue = 0;
        if (!GetItem(i, itemText, itemValue))
            break;
        if (itemValue != value)
            continue;
        text = itemText;
        // The position is scaled by the count. With 4 items, a match at index 2 gives 2 * 65535 /
        // 4 = 32767, and index 3 gives 49151. Because the index is always below the count, the
        // position stays below 65535. The product fits in 32 bits.
        position = uint16_t(uint32_t(i) * kPositionRange / count);
        found = true;
        break;
    }
    UnlockCore();
    return found;
}

bool CSelectorItemList::StepValue(uint32_t mode, uint16_t current, int16_t step, uint16_t& value,
                                  ZVNS::UTF8String& text)
{
    LockCore();
    bool ok = false;
    const int32_t count = m_itemCount;
    int32_t found = -1;
    for (int32_t i = 0; i < count; ++i) {
        ZVNS::UTF8String itemText;
        uint16_t itemValue = 0;
        if (!GetItem(uint16_t(i), itemText, itemValue))
            break;
        if (itemValue == current) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        // Only the sign of the step counts. With 5 items, the current value at index 4 and a step
        // of 3, next is 5: any mode other than 2 clamps it to 4, and mode 2 wraps it to 0.
        int32_t next = found + (step < 0 ? -1 : step > 0 ? 1 : 0);
        if (next < 0)
            next = mode == kStepWrap ? count - 1 : 0;
        else if (next >= count)
            next = mode == kStepWrap ? 0 : count - 1;
        ZVNS::UTF8String nextText;
        uint16_t nextValue = 0;
        if (GetItem(uint16_t(next), nextText, nextValue)) {
            value = nextValue;
            text = nextText;
            ok = true;
        }
    }
    UnlockCore();
    return ok;
}

// Learning runs only while both end values are unknown. A failed read leaves its end unknown, and
// a handler value equal to kValueUnknown also stays unknown, so the handler is asked again next
// time. The caller already holds the lock.
void CSelectorItemList::LearnEndValues()
{
    if (!m_handler || m_itemCount == 0 || m_firstValue != kValueUnknown || m_lastValue != kValueUnknown)
        return;
    ZVNS::UTF8String text;
    uint16_t first = kValueUnknown;
    uint16_t last = kValueUnknown;
    GetItem(0, text, first);
    GetItem(uint16_t(m_itemCount - 1), text, last);
    m_firstValue = first;
    m_lastValue = last;
}

// A table-backed list compares directly, a handler-backed list uses the learned value, and a list
// with neither source answers false.
bool CSelectorItemList::IsFirstValue(uint16_t value)
{
    LockCore();
    bool is = false;
    if (m_items) {
        is = m_itemCount > 0 && m_items[0].value == value;
    } else if (m_handler) {
        LearnEndValues();
        is = m_firstValue == value;
    }
    UnlockCore();
    return is;
}

bool CSelectorItemList::IsLastValue(uint16_t value)
{
    LockCore();
    bool is = false;
    if (m_items) {
        is = m_itemCount > 0 && m_items[m_itemCount - 1].value == value;
    } else if (m_handler) {
        LearnEndValues();
        is = m_lastValue == value;
    }
    UnlockCore();
    return is;
}

void CSelectorItemList::Empty()
{
    m_itemCount = 0;
    m_items = nullptr;
    m_handler = nullptr;
}

// Only a handler-backed list accepts a new count. Without a core, the count and the reset end
// values are stored with no notice.
int CSelectorItemList::SetItemCount(uint16_t count)
{
    if (m_items || !m_handler)
        return kListResultFixed;
    if (!m_core) {
        m_itemCount = count;
        m_firstValue = kValueUnknown;
        m_lastValue = kValueUnknown;
        return kVESKResultOK;
    }
    CVESKCoreLock frame(*m_core);
    m_itemCount = count;
    // The last item is another one now: the end values are asked for again when next needed.
    m_firstValue = kValueUnknown;
    m_lastValue = kValueUnknown;
    // The devices receive the new count as the changed item.
    if (CDeviceManager* manager = m_core->GetDeviceManager())
        manager->NotifyListChanged(this, count);
    return kVESKResultOK;
}

// ---- references to remote lists -------------------------------------------------------------------

CRemoteListReference::CRemoteListReference(CVESKCore* core, const ZVNS::DeviceID& device, uint16_t listKind_,
                                           uint16_t listId_)
    : CVESKObject(kOrderShared, kKind, core), major(device.major), minor(device.minor), serial(device.serial),
      listKind(listKind_), listId(listId_)
{
}

// The reference leaves the table only while it is still listed. If the table was destroyed first,
// its pointer is already null and nothing is removed.
CRemoteListReference::~CRemoteListReference()
{
    LockCore();
    if (table)
        table->Remove(this);
    table = nullptr;
    UnlockCore();
}

bool CRemoteListReference::IsOfDevice(const ZVNS::DeviceID& device) const
{
    return device.major == major && device.minor == minor && device.serial == serial;
}

bool CRemoteListReference::Names(const ZVNS::DeviceID& device, uint16_t listKind_, uint16_t listId_) const
{
    return IsOfDevice(device) && listKind == listKind_ && listId == listId_;
}

// Clearing the back pointers keeps references that outlive the table from calling Remove on it.
CRemoteListReferenceTable::~CRemoteListReferenceTable()
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i)
        m_entries[i]->table = nullptr;
}

// The back pointer is set only when the entry was stored. A reference that failed to enter stays
// unlisted, and its destructor removes nothing.
bool CRemoteListReferenceTable::Add(CRemoteListReference* reference)
{
    if (!m_entries.Add(reference))
        return false;
    reference->table = this;
    return true;
}

void CRemoteListReferenceTable::Remove(CRemoteListReference* reference)
{
    m_entries.Remove(reference);
}

// Entries are searched in creation order, and the first live match is answered.
CRemoteListReference* CRemoteListReferenceTable::Find(const ZVNS::DeviceID& device, uint16_t listKind,
                                                      uint16_t listId)
{
    for (uint16_t i = 0; i < m_entries.GetCount(); ++i) {
        CRemoteListReference* reference = m_entries[i];
        // One on its way out (count 0) is not handed out again: a new one takes its place.
        if (reference->Names(device, listKind, listId) && reference->TryAddRef())
            return reference;
    }
    return nullptr;
}
