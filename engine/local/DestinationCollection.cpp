/*
 * Keeps an ordered list of endpoints that packets are sent to. Each item holds a reference into a
 * shared device-ID table plus a port, flags and a clock division. The reference is acquired when
 * an item is added or retargeted and released when it is removed or cleared. Device identity and
 * reachability state are always read through the table, so an item's state can change without the
 * collection being touched. Senders count the qualifying items (reachable, optionally also
 * probing), check flow control and append them to a packet after reserving room. Unreachable items
 * can be popped one at a time and reported with WarnRemoved.
 */
#include "engine/local/DestinationCollection.h"

#include <new>

#include "engine/local/DeviceIDCollection.h"
#include "engine/core/FlowControl.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/core/Warning.h"
#include "protocol/wire/Packet.h"

// The engine's too-many-destinations result must convert to the public code of the same meaning;
// the build fails otherwise.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);

// Recording collections get their own maximum count, which Add enforces.
CDestinationCollection::CDestinationCollection(CDeviceIDDestinationCollection* table, CFlowControl* flowControl,
                                               bool recording)
    : m_table(table), m_flowControl(flowControl),
      m_maxCount(recording ? kMaxRecordingDestinations : kMaxDestinations), m_recording(recording)
{
}

bool CDestinationCollection::Matches(const ZVNS::DeviceID& g, const ZVNS::DeviceID& d)
{
    return DeviceIDMatches(g, d);
}

bool CDestinationCollection::SameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b)
{
    return DeviceIDSameDevice(a, b);
}

ZVNS::DeviceID CDestinationCollection::DeviceOf(const CDestinationItem& item) const
{
    return m_table ? m_table->GetDevice(item.tableIndex) : ZVNS::DeviceID();
}

uint32_t CDestinationCollection::StateOf(const CDestinationItem& item) const
{
    // A slot the table no longer has in use reads as free, the same as having no table at all.
    return m_table && m_table->IsInUse(item.tableIndex) ? m_table->GetState(item.tableIndex) : kDestinationStateFree;
}

bool CDestinationCollection::Qualifies(const CDestinationItem& item, bool includeProbing) const
{
    const uint32_t state = StateOf(item);
    return state == kDestinationStateReachable || (includeProbing && state == kDestinationStateProbing);
}

// Items match on port and on the device of a live table entry. The miss value is m_count, which
// callers test with "< m_count". With no table nothing is ever found, so code reached only after a
// successful lookup can rely on m_table being set.
uint16_t CDestinationCollection::IndexOf(const ZVNS::Endpoint& endpoint) const
{
    for (uint16_t i = 0; i < m_count; ++i) {
        const CDestinationItem& item = m_items[i];
        if (item.port == endpoint.port && m_table && m_table->IsInUse(item.tableIndex) &&
            DeviceOf(item) == endpoint.device)
            return i;
    }
    return m_count;
}

bool CDestinationCollection::Add(const ZVNS::Endpoint& endpoint, EEngineResult& result)
{
    result = kResultOK;
    if (endpoint.device.IsNull()) {
        result = kResultNullEndpoint;
        return false;
    }
    // A duplicate fails but leaves result at kResultOK, which is how callers tell it apart from a
    // real failure.
    if (IndexOf(endpoint) < m_count)
        return false; // already a destination, whatever the state of its device
    if (m_count >= m_maxCount) {
        result = kResultTooManyDestinations;
        return false;
    }
    if (!m_table) {
        result = kResultNoMemory;
        return false;
    }
    // The array grows before the table reference is taken, so a failed allocation costs no
    // reference. If Acquire then fails, the larger array is kept and m_count is unchanged. Each
    // growth adds kGrowStep slots and copies the existing items across.
    if (m_count == m_capacity) {
        const uint16_t capacity = uint16_t(m_capacity + kGrowStep);
        CDestinationItem* items = new (std::nothrow) CDestinationItem[capacity]();
        if (!items) {
            result = kResultNoMemory;
            return false;
        }
        for (uint16_t i = 0; i < m_count; ++i)
            items[i] = m_items[i];
        delete[] m_items;
        m_items = items;
        m_capacity = capacity;
    }
    const uint16_t index = m_table->Acquire(endpoint.device);
    if (index == kDeviceIDNoEntry) {
        result = kResultNoMemory;
        return false;
    }
    CDestinationItem& item = m_items[m_count++];
    // The slot is reset so that flags or a clock division left by an earlier item do not carry
    // over.
    item = CDestinationItem{};
    item.tableIndex = index;
    item.port = endpoint.port;
    MarkChanged();
    return true;
}

bool CDestinationCollection::RemoveAt(uint16_t index)
{
    if (index >= m_count)
        return false;
    if (m_table)
        m_table->Release(m_items[index].tableIndex);
    // Later items shift down one place, keeping their order. The vacated last slot is then reset.
    for (uint16_t j = uint16_t(index + 1); j < m_count; ++j)
        m_items[j - 1] = m_items[j];
    --m_count;
    m_items[m_count] = CDestinationItem{};
    MarkChanged();
    return true;
}

bool CDestinationCollection::Remove(const ZVNS::Endpoint& endpoint)
{
    const uint16_t i = IndexOf(endpoint);
    return i < m_count && RemoveAt(i);
}

bool CDestinationCollection::Replace(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to)
{
    const uint16_t i = IndexOf(from);
    if (i >= m_count || to.device.IsNull())
        return false;
    // An unchanged endpoint counts as success without marking a change.
    if (from == to)
        return true;
    // When the target is already a destination, the source item is dropped instead, which merges
    // the two entries into one.
    if (IndexOf(to) < m_count)
        return RemoveAt(i);
    CDestinationItem& item = m_items[i];
    if (from.device != to.device) {
        // The new reference first: when it cannot be had the item stays as it was.
        const uint16_t index = m_table->Acquire(to.device);
        if (index == kDeviceIDNoEntry)
            return false;
        m_table->Release(item.tableIndex);
        item.tableIndex = index;
        // The input-class flag belonged to the old device, so it is cleared; the clock division is
        // kept.
        item.flags = 0;
    }
    item.port = to.port;
    MarkChanged();
    return true;
}

void CDestinationCollection::Clear()
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_table)
            m_table->Release(m_items[i].tableIndex);
    }
    // Change marks are raised only when there were items to drop.
    const bool changed = m_count != 0;
    delete[] m_items;
    m_items = nullptr;
    m_capacity = 0;
    m_count = 0;
    if (changed)
        MarkChanged();
}

void CDestinationCollection::DetachTable()
{
    // References are released back into the table before the pointer to it is forgotten.
    Clear();
    m_table = nullptr;
}

ZVNS::Endpoint CDestinationCollection::GetAt(uint16_t index) const
{
    if (index >= m_count || !m_table || !m_table->IsInUse(m_items[index].tableIndex))
        return ZVNS::Endpoint();
    ZVNS::Endpoint endpoint(DeviceOf(m_items[index]), m_items[index].port);
    // Any state other than reachable, including probing, is reported as disabled.
    endpoint.disabled = StateOf(m_items[index]) == kDestinationStateReachable ? 0 : 1;
    return endpoint;
}

uint32_t CDestinationCollection::GetStateAt(uint16_t index) const
{
    return index < m_count ? StateOf(m_items[index]) : kDestinationStateFree;
}

uint16_t CDestinationCollection::CountReachable(bool includeProbing) const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < m_count; ++i)
        n += Qualifies(m_items[i], includeProbing) ? 1 : 0;
    return n;
}

bool CDestinationCollection::HasActive() const { return CountReachable(true) != 0; }

bool CDestinationCollection::FindReachable(const ZVNS::Endpoint& endpoint) const
{
    const uint16_t i = IndexOf(endpoint);
    return i < m_count && StateOf(m_items[i]) == kDestinationStateReachable;
}

bool CDestinationCollection::CanSendToAll(bool includeProbing) const
{
    // Without flow control nothing can block. Otherwise a single blocked device among the
    // qualifying items blocks the whole send.
    if (!m_flowControl)
        return true;
    for (uint16_t i = 0; i < m_count; ++i) {
        if (Qualifies(m_items[i], includeProbing) && m_flowControl->IsBlocked(DeviceOf(m_items[i])))
            return false;
    }
    return true;
}

void CDestinationCollection::SetInputClass(const ZVNS::Endpoint& endpoint, uint32_t classMask)
{
    const uint16_t i = IndexOf(endpoint);
    if (i < m_count)
        m_items[i].flags = (classMask & kInputClassBit) ? kDestinationFlagInputClass : 0;
}

void CDestinationCollection::SetClockDivision(const ZVNS::Endpoint& endpoint, uint8_t division)
{
    const uint16_t i = IndexOf(endpoint);
    if (i < m_count)
        m_items[i].clockDivision = division;
}

EEngineResult CDestinationCollection::AppendTo(ZVG::CPacket& frame, bool includeProbing) const
{
    const uint16_t n = CountReachable(includeProbing);
    // The reservation covers every qualifying item. If it fails, nothing is appended and the
    // packet's destination list is left untouched.
    const ZVG::EPacketResult reserved = m_recording ? frame.ReserveRecordingDestinations(n) : frame.ReserveDestinations(n);
    if (reserved != ZVG::kPacketOK)
        return kResultTooManyDestinations;
    for (uint16_t i = 0; i < m_count; ++i) {
        if (!Qualifies(m_items[i], includeProbing))
            continue;
        const ZVNS::DeviceID device = DeviceOf(m_items[i]);
        if (device.IsNull())
            continue;
        const ZVNS::Endpoint endpoint(device, m_items[i].port);
        // Room for every qualifying destination was reserved above, so an append cannot fail.
        if (m_recording)
            (void)frame.AddRecordingDestination(endpoint);
        else
            (void)frame.AddDestination(endpoint);
    }
    return kResultOK;
}

EEngineResult CDestinationCollection::BuildDestinationList(ZVG::CPacket& frame, uint16_t frameClass, uint32_t tag,
                                                 const ZVNS::Endpoint& source, bool includeProbing) const
{
    // The header and source are written even when there is no destination to list, so the caller
    // gets a set-up frame alongside kResultNoDestination.
    frame.SetUp(uint16_t(frameClass | kDestinationListFlags), tag);
    frame.SetSource(source);
    if (CountReachable(includeProbing) == 0)
        return kResultNoDestination;
    return AppendTo(frame, includeProbing);
}

bool CDestinationCollection::PopUnreachable(ZVNS::Endpoint& endpoint)
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (!m_table || !m_table->IsInUse(m_items[i].tableIndex) ||
            m_table->GetState(m_items[i].tableIndex) != kDestinationStateUnreachable)
            continue;
        // Only the first unreachable item is removed per call; callers loop until it returns false
        // to drain them all. The returned endpoint is marked disabled.
        endpoint = ZVNS::Endpoint(DeviceOf(m_items[i]), m_items[i].port);
        endpoint.disabled = 1;
        RemoveAt(i);
        return true;
    }
    return false;
}

void CDestinationCollection::WarnRemoved(const ZVNS::Endpoint& owner) const
{
    // A warning needs the table's owning device and its core; without either, nothing is sent.
    // Recording collections use their own title and code.
    CLocalDevice* device = m_table ? m_table->GetOwner() : nullptr;
    CVESKCore* core = device ? device->GetCore() : nullptr;
    if (!core)
        return;
    if (m_recording)
        SendWarning(kWarningTitleUnreachableRecordingDestination, core, owner,
                    kWarningCodeUnreachableRecordingDestination, kWarningDomainEngine,
                    kUnreachableDestinationRemovedText);
    else
        SendWarning(kWarningTitleUnreachableDestination, core, owner, kWarningCodeUnreachableDestination,
                    kWarningDomainEngine, kUnreachableDestinationRemovedText);
}

uint16_t CDestinationCollection::ReplaceSerial(const ZVNS::DeviceID& old, uint32_t serial)
{
    uint16_t replaced = 0;
    // Replace may remove an item (when the new endpoint is already there): walk by index with care.
    for (uint16_t i = 0; i < m_count;) {
        const ZVNS::Endpoint from = GetAt(i);
        // Items of other devices, and items that already carry the new serial, are skipped.
        if (from.device.IsNull() || !DeviceIDSameDevice(from.device, old) || from.device.serial == serial) {
            ++i;
            continue;
        }
        ZVNS::Endpoint to = from;
        to.device.serial = serial;
        const uint16_t before = m_count;
        if (!Replace(from, to)) {
            ++i;
            continue;
        }
        ++replaced;
        // When Replace merged the item away, the next item has moved into slot i, so the index
        // stays put. Example: items A1:p and A2:p with new serial 2. At i=0, A1:p becomes A2:p,
        // which already exists, so slot 0 is removed and m_count drops from 2 to 1. Slot 0 now
        // holds A2:p, which is skipped, and the result is 1.
        if (m_count == before)
            ++i;
    }
    return replaced;
}
