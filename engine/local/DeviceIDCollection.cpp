/*
 * Implements the two peer-device tables declared alongside it. The shared template keeps a
 * reference-counted entry array that grows by a step and shrinks back once nothing is in use. The
 * source table adds only a "heard" mark on top of this. The destination table adds the
 * reachability state machine: Acquire probes a new device, and MarkReachable and MarkProbing move
 * entries between states. RunCycles drives keep-alives and probe rounds through SendToState, and
 * every state change bumps m_stateChanges.
 */
#include "engine/local/DeviceIDCollection.h"

#include <new>

#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"

namespace {
constexpr uint16_t kMaxRefCount = 0xFFFF;
constexpr uint16_t kMaxTableSize = 0xFFFF; // kDeviceIDNoEntry is never a valid index
} // namespace

// A null g is a wildcard. A g with sub-index 0 also covers every sub-device of its major, minor
// and serial. For example, g {1,2,3,0} matches d {1,2,3,5}, but g {1,2,3,4} does not.
bool DeviceIDMatches(const ZVNS::DeviceID& g, const ZVNS::DeviceID& d)
{
    if (g.IsNull() || g == d)
        return true;
    return g.subIndex == 0 && DeviceIDSameDevice(g, d);
}

bool DeviceIDSameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b)
{
    return a.major == b.major && a.minor == b.minor && a.serial == b.serial;
}

// ---- shared table storage ----------------------------------------------------------------------

template <class Entry>
void CDeviceIDTable<Entry>::Resize(uint16_t n)
{
    if (n == m_count)
        return;
    uint16_t size = n;
    // Shrinking never cuts below the highest entry in use. With 6 entries, the highest in use at
    // index 3, and n 2, size becomes 4. If that leaves the table no smaller, nothing changes.
    if (n < m_count) {
        for (uint16_t i = m_count; i > 0; --i) {
            if (m_entries[i - 1].refCount != 0) {
                if (size < i)
                    size = i;
                break;
            }
        }
        if (size >= m_count)
            return;
    }
    Entry* entries = nullptr;
    if (size > 0) {
        // Value-initialized entries start free (refCount 0). On allocation failure the old array
        // and count stay untouched, which is how Take detects "no memory".
        entries = new (std::nothrow) Entry[size]();
        if (!entries)
            return;
        // The entries up to the smaller size keep their indices, so every index held by a list
        // item stays valid.
        const uint16_t keep = size < m_count ? size : m_count;
        for (uint16_t i = 0; i < keep; ++i)
            entries[i] = m_entries[i];
    }
    delete[] m_entries;
    m_entries = entries;
    m_count = size;
}

template <class Entry>
uint16_t CDeviceIDTable<Entry>::Find(const ZVNS::DeviceID& id) const
{
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_entries[i].refCount != 0 && m_entries[i].device == id)
            return i;
    }
    return kDeviceIDNoEntry;
}

template <class Entry>
uint16_t CDeviceIDTable<Entry>::CountInUse() const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < m_count; ++i)
        n += m_entries[i].refCount != 0 ? 1 : 0;
    return n;
}

template <class Entry>
uint16_t CDeviceIDTable<Entry>::Take(const ZVNS::DeviceID& id, bool& found)
{
    found = false;
    const uint16_t existing = Find(id);
    if (existing != kDeviceIDNoEntry) {
        // Refusing here keeps a counted entry from ever reading as free while list items still
        // refer to it.
        if (m_entries[existing].refCount == kMaxRefCount)
            return kDeviceIDNoEntry; // one more would wrap to "free"
        ++m_entries[existing].refCount;
        found = true;
        return existing;
    }
    uint16_t index = kDeviceIDNoEntry;
    // A free slot is reused before the table grows. A device seen again can therefore land at a
    // different index than before.
    for (uint16_t i = 0; i < m_count; ++i) {
        if (m_entries[i].refCount == 0) {
            index = i;
            break;
        }
    }
    if (index == kDeviceIDNoEntry) {
        const uint16_t step = m_growStep != 0 ? m_growStep : kGrowStep;
        // The check keeps m_count + step at or below 0xFFFF. For example, with a step of 2, a
        // count of 0xFFFE is refused, and 0xFFFD grows to 0xFFFF. The largest index is then
        // 0xFFFE, so an index never equals kDeviceIDNoEntry.
        if (m_count > kMaxTableSize - step)
            return kDeviceIDNoEntry;
        const uint16_t old = m_count;
        Resize(uint16_t(old + step));
        if (m_count == old)
            return kDeviceIDNoEntry; // no memory
        index = old;
    }
    // The reset clears whatever a previous occupant left (heard mark, state, probe cycles) before
    // the new identifier is stored.
    m_entries[index] = Entry{};
    m_entries[index].device = id;
    m_entries[index].refCount = 1;
    return index;
}

template <class Entry>
bool CDeviceIDTable<Entry>::Drop(uint16_t index)
{
    if (index >= m_count || m_entries[index].refCount == 0)
        return false;
    bool freed = false;
    if (--m_entries[index].refCount == 0) {
        // A freed entry is reset, so its state reads as free. AdvanceProbing and the state counts
        // then skip it.
        m_entries[index] = Entry{};
        freed = true;
    }
    // Shrinking runs only once the whole table is unused; partly used tables keep their size.
    if (CountInUse() == 0)
        Resize(kEmptySize);
    return freed;
}

template class CDeviceIDTable<CDeviceIDSourceEntry>;
template class CDeviceIDTable<CDeviceIDDestinationEntry>;

// ---- source table ------------------------------------------------------------------------------

uint16_t CDeviceIDSourceCollection::Acquire(const ZVNS::DeviceID& id)
{
    bool found = false;
    const uint16_t index = Take(id, found);
    // Only a new entry clears the mark; another reference to a known device keeps its heard state.
    if (index != kDeviceIDNoEntry && !found)
        m_entries[index].heard = 0;
    return index;
}

// ---- destination table -------------------------------------------------------------------------

uint16_t CDeviceIDDestinationCollection::Acquire(const ZVNS::DeviceID& id)
{
    bool found = false;
    const uint16_t index = Take(id, found);
    if (index == kDeviceIDNoEntry || found)
        return index;
    // A new device starts probing with 0 cycles. Its state change is counted so that frames
    // addressed from the table get rebuilt.
    m_entries[index].state = kDestinationStateProbing;
    m_entries[index].probeCycles = 0;
    ++m_stateChanges;
    SendInitialProbe(id);
    return index;
}

bool CDeviceIDDestinationCollection::ReleaseDevice(const ZVNS::DeviceID& id)
{
    const uint16_t index = Find(id);
    return index != kDeviceIDNoEntry && Drop(index);
}

bool CDeviceIDDestinationCollection::MarkReachable(const ZVNS::DeviceID& g)
{
    bool changed = false;
    for (uint16_t i = 0; i < m_count; ++i) {
        CDeviceIDDestinationEntry& e = m_entries[i];
        // Entries that are already reachable are skipped, so m_stateChanges grows only for real
        // changes. Both probing and unreachable entries become reachable here.
        if (e.refCount == 0 || e.state == kDestinationStateReachable || !DeviceIDMatches(g, e.device))
            continue;
        e.state = kDestinationStateReachable;
        e.probeCycles = 0;
        changed = true;
        ++m_stateChanges;
    }
    return changed;
}

bool CDeviceIDDestinationCollection::MarkProbing(const ZVNS::DeviceID& g)
{
    bool changed = false;
    for (uint16_t i = 0; i < m_count; ++i) {
        CDeviceIDDestinationEntry& e = m_entries[i];
        // Only reachable entries go back to probing. An unreachable device stays so until it
        // answers and MarkReachable picks it up.
        if (e.refCount == 0 || e.state != kDestinationStateReachable || !DeviceIDMatches(g, e.device))
            continue;
        e.state = kDestinationStateProbing;
        e.probeCycles = 0;
        changed = true;
        ++m_stateChanges;
    }
    return changed;
}

uint16_t CDeviceIDDestinationCollection::AdvanceProbing()
{
    uint16_t probing = 0;
    for (uint16_t i = 0; i < m_count; ++i) {
        CDeviceIDDestinationEntry& e = m_entries[i];
        if (e.state != kDestinationStateProbing)
            continue;
        // Counting stops at 60, and the round in which the count reaches 60 turns the entry
        // unreachable. A new entry with 0 cycles is therefore declared unreachable by its 60th
        // round without an answer.
        if (e.probeCycles < kMaxProbeCycles)
            ++e.probeCycles;
        if (e.probeCycles >= kMaxProbeCycles) {
            e.state = kDestinationStateUnreachable;
            ++m_stateChanges;
        } else {
            ++probing;
        }
    }
    return probing;
}

uint16_t CDeviceIDDestinationCollection::CountInState(uint32_t state) const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < m_count; ++i)
        n += (m_entries[i].refCount != 0 && m_entries[i].state == state) ? 1 : 0;
    return n;
}

void CDeviceIDDestinationCollection::RunCycles(uint32_t nowMs, uint32_t& keepAliveStamp, uint32_t& probeStamp)
{
    // The unsigned subtraction still gives the elapsed time when the millisecond clock wraps. The
    // comparison is strict, so exactly 1500 ms elapsed does not yet send.
    if (nowMs - keepAliveStamp > kKeepAlivePeriodMs) {
        keepAliveStamp = nowMs;
        SendKeepAlive();
    }
    if (nowMs - probeStamp > kProbePeriodMs) {
        probeStamp = nowMs;
        RunProbeCycle();
    }
}

bool CDeviceIDDestinationCollection::SendKeepAlive()
{
    return SendToState(kServiceKeepAlive, kDestinationStateReachable);
}

bool CDeviceIDDestinationCollection::RunProbeCycle()
{
    // Advancing first leaves devices that just turned unreachable out of this round's frame. When
    // none is still probing, nothing is sent.
    if (AdvanceProbing() == 0)
        return false;
    return SendToState(kServiceProbe, kDestinationStateProbing);
}

bool CDeviceIDDestinationCollection::SendToState(uint32_t service, uint32_t state)
{
    // The count comes first so the frame can reserve exactly that many destinations. The loop
    // below uses the same filter, so the reservation and the additions agree.
    const uint16_t n = CountInState(state);
    CVESKCore* core = m_owner ? m_owner->GetCore() : nullptr;
    if (n == 0 || !core)
        return false;
    ZVG::CPacket frame;
    if (!frame.BuildSM_ServiceDevice(m_owner->GetID(), core->GetGroups(), service))
        return false;
    if (frame.ReserveDestinations(n) != ZVG::kPacketOK)
        return false;
    for (uint16_t i = 0; i < m_count; ++i) {
        const CDeviceIDDestinationEntry& e = m_entries[i];
        // Any failure to add a destination drops the whole frame and answers false.
        if (e.refCount != 0 && e.state == state && frame.AddDestination(ZVNS::Endpoint(e.device, 0)) != ZVG::kPacketOK)
            return false;
    }
    return core->SendFrame(frame);
}

void CDeviceIDDestinationCollection::SendInitialProbe(const ZVNS::DeviceID& id)
{
    CVESKCore* core = m_owner ? m_owner->GetCore() : nullptr;
    if (!core)
        return;
    // All three selectors are left zero.
    const uint16_t selectorA[ZVG::kDeviceInfoSelectorAWords] = {};
    const uint16_t selectorB[ZVG::kDeviceInfoSelectorBWords] = {};
    const uint16_t selectorC[ZVG::kDeviceInfoSelectorCWords] = {};
    ZVG::CPacket frame;
    if (frame.BuildSM_GetDeviceInfoRequest(m_owner->GetID(), id, kProbeTransactionId, kProbeRequest, 0, 0, 0, 0,
                                           selectorA, selectorB, selectorC))
        core->SendFrame(frame); // a lost probe is made up by the probe rounds
}
