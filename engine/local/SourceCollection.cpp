/*
 * Keeps an ordered array of peer items, each holding an index into a shared device table rather
 * than the device itself, so every device comparison resolves the ID through the table. Adding
 * goes through IndexOf to find an existing item and Append to grow the array and acquire a table
 * reference. Removal releases that reference and shifts later items down. Ages are reset by the
 * Add, RefreshHeard and RefreshDevice calls, lowered by Age and zeroed by ExpireDevice, and
 * PopExpired takes out one zero-aged item per call. BuildList turns the items into a packet's
 * destination list.
 */
#include "engine/local/SourceCollection.h"

#include <new>

#include "engine/local/DeviceIDCollection.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/Packet.h"

// Fails the build if ToResultCode stops mapping this engine code to the public code with the same
// meaning, which BuildList returns.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);

ZVNS::DeviceID CSourceCollection::DeviceOf(const CSourceItem& item) const
{
    // Without a table every item resolves to the null ID.
    return m_table ? m_table->GetDevice(item.tableIndex) : ZVNS::DeviceID();
}

ZVNS::Endpoint CSourceCollection::GetAt(uint16_t index) const
{
    if (index >= m_count)
        return ZVNS::Endpoint();
    return ZVNS::Endpoint(DeviceOf(m_items[index]), m_items[index].port);
}

uint16_t CSourceCollection::IndexOf(const ZVNS::Endpoint& endpoint) const
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_items[i].port == endpoint.port && DeviceOf(m_items[i]) == endpoint.device)
            return i;
    }
    // m_count is never a valid index, so callers test the answer with >= m_count.
    return m_count;
}

bool CSourceCollection::Append(const ZVNS::Endpoint& endpoint, uint16_t flags)
{
    if (!m_table)
        return false;
    if (m_count == m_capacity) {
        // This guards the 16-bit sum: at capacity 65534 adding 2 would wrap to 0, so growth stops
        // there and the list holds at most 65534 items.
        if (m_capacity > 0xFFFF - kGrowStep)
            return false;
        const uint16_t capacity = uint16_t(m_capacity + kGrowStep);
        // The trailing parentheses zero the new slots. Existing items are copied over before the
        // old array is freed.
        CSourceItem* items = new (std::nothrow) CSourceItem[capacity]();
        if (!items)
            return false;
        for (uint16_t i = 0; i < m_count; ++i)
            items[i] = m_items[i];
        delete[] m_items;
        m_items = items;
        m_capacity = capacity;
    }
    const uint16_t index = m_table->Acquire(endpoint.device);
    if (index == kDeviceIDNoEntry)
        return false;
    CSourceItem& item = m_items[m_count++];
    item = CSourceItem{};
    item.tableIndex = index;
    item.port = endpoint.port;
    item.age = kFreshAge;
    item.flags = flags;
    return true;
}

bool CSourceCollection::AddSource(const ZVNS::Endpoint& endpoint)
{
    uint16_t i = IndexOf(endpoint);
    // Append runs only when no item matched. An existing item keeps its flags, so a watcher item
    // for the same endpoint does not gain the upstream bit.
    const bool added = i >= m_count && Append(endpoint, kSourceFlagUpstream);
    if (added)
        i = uint16_t(m_count - 1);
    // This is reached only when Append failed, so nothing is refreshed or marked heard.
    if (i >= m_count)
        return false;
    m_items[i].age = kFreshAge;
    if (m_table)
        m_table->MarkHeard(m_items[i].tableIndex);
    return added;
}

bool CSourceCollection::AddWatcher(const ZVNS::Endpoint& endpoint, uint16_t mask)
{
    const uint16_t i = IndexOf(endpoint);
    if (i < m_count) {
        m_items[i].age = kFreshAge;
        return false;
    }
    return Append(endpoint, mask);
}

void CSourceCollection::RemoveAt(uint16_t index)
{
    // Callers pass index < m_count. The reference is released before the shift, while the index
    // still names this item.
    if (m_table)
        m_table->Release(m_items[index].tableIndex);
    for (uint16_t j = uint16_t(index + 1); j < m_count; ++j)
        m_items[j - 1] = m_items[j];
    --m_count;
    // Zeroing the vacated slot leaves no stale table index past the count.
    m_items[m_count] = CSourceItem{};
}

bool CSourceCollection::Remove(const ZVNS::Endpoint& endpoint)
{
    const uint16_t i = IndexOf(endpoint);
    if (i >= m_count)
        return false;
    RemoveAt(i);
    return true;
}

ZVNS::Endpoint CSourceCollection::PopExpired()
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_items[i].age != 0)
            continue;
        // The endpoint is read before RemoveAt, because its release may free the table entry and
        // turn the device into the null ID.
        const ZVNS::Endpoint endpoint = GetAt(i);
        RemoveAt(i);
        return endpoint;
    }
    return ZVNS::Endpoint();
}

void CSourceCollection::Age()
{
    for (uint16_t i = 0; i < m_count; ++i) {
        // Ages stop at 0 so an expired item cannot wrap to 255 and look fresh again.
        if (m_items[i].age != 0)
            --m_items[i].age;
    }
}

void CSourceCollection::RefreshHeard()
{
    for (uint16_t i = 0; m_table && i < m_count; ++i) {
        if (m_table->WasHeard(m_items[i].tableIndex))
            m_items[i].age = kFreshAge;
    }
}

bool CSourceCollection::RefreshDevice(const ZVNS::DeviceID& device)
{
    bool any = false;
    for (uint16_t i = 0; i < m_count; ++i) {
        // Only the device is compared, so every port of the device is refreshed.
        if (DeviceOf(m_items[i]) == device) {
            m_items[i].age = kFreshAge;
            any = true;
        }
    }
    return any;
}

bool CSourceCollection::ExpireDevice(const ZVNS::DeviceID& g)
{
    bool any = false;
    for (uint16_t i = 0; i < m_count; ++i) {
        // Unlike RefreshDevice, this uses DeviceIDMatches instead of equality, and any port
        // qualifies.
        if (DeviceIDMatches(g, DeviceOf(m_items[i]))) {
            m_items[i].age = 0;
            any = true;
        }
    }
    return any;
}

void CSourceCollection::SetUpstream(const ZVNS::Endpoint& endpoint, bool on)
{
    // Every matching item changes, not only the first as in Remove.
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_items[i].port != endpoint.port || DeviceOf(m_items[i]) != endpoint.device)
            continue;
        if (on)
            m_items[i].flags |= kSourceFlagUpstream;
        else
            m_items[i].flags &= uint16_t(~kSourceFlagUpstream);
    }
}

void CSourceCollection::Clear()
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_table)
            m_table->Release(m_items[i].tableIndex);
    }
    // Capacity returns to 0, so the next Append allocates a fresh array of two items.
    delete[] m_items;
    m_items = nullptr;
    m_capacity = 0;
    m_count = 0;
}

void CSourceCollection::DetachTable()
{
    // Clear has to run while m_table is still set, or the references would not be released.
    Clear();
    m_table = nullptr;
}

EEngineResult CSourceCollection::BuildList(ZVG::CPacket& frame, uint16_t flags, uint32_t tag, const ZVNS::Endpoint& source,
                                 bool onePerDevice, bool onlyUpstream, bool byMask, uint16_t mask) const
{
    frame.SetUp(flags, tag);
    frame.SetSource(source);
    // Every item is counted, even those that will be skipped.
    if (frame.ReserveDestinations(m_count) != ZVG::kPacketOK)
        return kResultTooManyDestinations;
    for (uint16_t i = 0; i < m_count; ++i) {
        const CSourceItem& item = m_items[i];
        const ZVNS::DeviceID device = DeviceOf(item);
        // Items with no table, or whose table entry was freed, are left out.
        if (device.IsNull())
            continue;
        if (onlyUpstream && !(item.flags & kSourceFlagUpstream))
            continue;
        // Any shared bit selects the item: flags 0x0006 pass mask 0x0004 but not mask 0x0001.
        if (byMask && !(item.flags & mask))
            continue;
        uint16_t at = 0;
        // The first item of a device wins, so its port is the one listed.
        if (onePerDevice && frame.GetDestinations().FindDevice(device, at))
            continue;
        // Every item has a reserved place, so an append cannot fail.
        (void)frame.AddDestination(ZVNS::Endpoint(device, item.port));
    }
    return kResultOK;
}

EEngineResult CSourceCollection::BuildSourceList(ZVG::CPacket& frame, uint16_t frameClass, uint32_t tag,
                                       const ZVNS::Endpoint& source, bool onePerDevice, bool onlyUpstream) const
{
    return BuildList(frame, uint16_t(frameClass | kSourceListFlags), tag, source, onePerDevice, onlyUpstream, false,
                     0);
}

EEngineResult CSourceCollection::BuildWatcherList(ZVG::CPacket& frame, uint32_t tag, const ZVNS::Endpoint& source,
                                        uint16_t mask) const
{
    // Watchers always get one destination per device and ignore the upstream bit.
    return BuildList(frame, kWatcherListFlags, tag, source, true, false, true, mask);
}
