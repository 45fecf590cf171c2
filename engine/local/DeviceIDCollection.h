#pragma once
// The two peer-device tables of a local device, shared by all of its ports. A port list item holds
// an index into one of them plus a port, so a peer device takes one entry per local device however
// many of its ports are addressed. Entries are reference-counted and never move while in use.
//
// The destination table also keeps the reachability of each destination device: a new entry is
// probed with a device-information request; the owner's tick sends keep-alives to reachable
// devices and probe rounds to devices still being probed, and after 60 unanswered rounds a device
// is unreachable until it answers again.
//
// Everything here runs with the core lock held; nothing takes it.
#include <cstdint>

#include "protocol/wire/ValueTypes.h"

class CLocalDevice;

// Answered by Acquire when no entry can be had (the table cannot grow).
constexpr uint16_t kDeviceIDNoEntry = 0xFFFF;

// g matches d when equal in all four fields, or when g is a root identifier (sub-index 0) of the
// same device; a null g matches every device.
bool DeviceIDMatches(const ZVNS::DeviceID& g, const ZVNS::DeviceID& d);
// Same major, minor and serial (the sub-index is not looked at).
bool DeviceIDSameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b);

// Storage shared by both tables: the entry array, its count and growth.
template <class Entry>
class CDeviceIDTable {
public:
    static constexpr uint16_t kGrowStep = 2;
    static constexpr uint16_t kEmptySize = 2; // size a table returns to when nothing is in use

    CDeviceIDTable() = default;
    ~CDeviceIDTable()
    {
        delete[] m_entries;
        m_entries = nullptr;
        m_count = 0;
        m_growStep = 0;
    }
    CDeviceIDTable(const CDeviceIDTable&) = delete;
    CDeviceIDTable& operator=(const CDeviceIDTable&) = delete;

    // Grows to n entries (new ones free), or shrinks towards n without dropping an entry in use.
    // A failed allocation leaves the table as it was.
    void Resize(uint16_t n);

    uint16_t GetCount() const { return m_count; }
    uint16_t GetGrowStep() const { return m_growStep; }
    // The entry's identifier; null for a free entry or an index beyond the table.
    ZVNS::DeviceID GetDevice(uint16_t index) const
    {
        return IsInUse(index) ? m_entries[index].device : ZVNS::DeviceID();
    }
    uint16_t GetRefCount(uint16_t index) const { return index < m_count ? m_entries[index].refCount : 0; }
    bool IsInUse(uint16_t index) const { return index < m_count && m_entries[index].refCount != 0; }
    // Index of the entry in use whose identifier equals id in all four fields, or kDeviceIDNoEntry.
    uint16_t Find(const ZVNS::DeviceID& id) const;
    uint16_t CountInUse() const;

protected:
    // One more reference on the entry of id (found is set), or a free entry taken for it (count
    // 1, found clear); kDeviceIDNoEntry when the table cannot grow or the count is at its limit.
    uint16_t Take(const ZVNS::DeviceID& id, bool& found);
    // One reference less; true when the entry became free. Shrinks an unused table to 2 entries.
    bool Drop(uint16_t index);

    Entry* m_entries = nullptr;
    uint16_t m_count = 0;
    uint16_t m_growStep = kGrowStep;
};

struct CDeviceIDSourceEntry {
    ZVNS::DeviceID device;
    uint16_t refCount = 0; // 0: free
    uint8_t heard = 0;     // the device sent to a port since the owner's last input sweep
};

// Devices that send to the local device (referred to by its inputs', pipes' and watcher lists).
class CDeviceIDSourceCollection : public CDeviceIDTable<CDeviceIDSourceEntry> {
public:
    // Index of the entry that now counts one more reference; kDeviceIDNoEntry when none can be had.
    uint16_t Acquire(const ZVNS::DeviceID& id);
    // True when this call freed the entry; an index beyond the table or a free entry: nothing.
    bool Release(uint16_t index) { return Drop(index); }
    // A device that sends to any of the owner's ports is alive, whichever port it sends from: its
    // inputs' sources from the device's other ports count as heard of at the next input sweep.
    void MarkHeard(uint16_t index)
    {
        if (index < m_count)
            m_entries[index].heard = 1;
    }
    bool WasHeard(uint16_t index) const { return index < m_count && m_entries[index].heard != 0; }
    // After the owner's input sweep; for the devices that match g (DeviceIDMatches) when a peer
    // is lost, so that its sources go at the next sweep.
    void ClearHeard()
    {
        for (uint16_t i = 0; i < m_count; ++i)
            m_entries[i].heard = 0;
    }
    void ClearHeard(const ZVNS::DeviceID& g)
    {
        for (uint16_t i = 0; i < m_count; ++i)
            if (IsInUse(i) && DeviceIDMatches(g, m_entries[i].device))
                m_entries[i].heard = 0;
    }
};

// Reachability states of a destination entry.
constexpr uint32_t kDestinationStateFree = 0;
constexpr uint32_t kDestinationStateReachable = 1;
constexpr uint32_t kDestinationStateProbing = 2;
constexpr uint32_t kDestinationStateUnreachable = 3;

struct CDeviceIDDestinationEntry {
    ZVNS::DeviceID device;
    uint16_t refCount = 0; // 0: free
    uint32_t state = kDestinationStateFree;
    uint8_t probeCycles = 0; // unanswered probe rounds since the entry last entered state 2
};

// Devices the local device sends to (referred to by its outputs' and pipes' destination lists),
// with their reachability.
class CDeviceIDDestinationCollection : public CDeviceIDTable<CDeviceIDDestinationEntry> {
public:
    // Probe rounds without an answer before a device counts as unreachable.
    static constexpr uint8_t kMaxProbeCycles = 60;
    // Periods of the owner's tick steps (each runs when more than its period has passed).
    static constexpr uint32_t kKeepAlivePeriodMs = 1500;
    static constexpr uint32_t kProbePeriodMs = 2000;
    // The first probe: a device-information request with transaction id 0.
    static constexpr uint16_t kProbeTransactionId = 0;
    static constexpr uint16_t kProbeRequest = 0x0101;
    // Sub-codes of SM_ServiceDevice.
    static constexpr uint32_t kServiceKeepAlive = 1;
    static constexpr uint32_t kServiceProbe = 2;
    static constexpr uint32_t kServiceProbeAnswer = 3;
    static constexpr uint32_t kServiceUnknownSource = 4; // keep-alive answer: not a source here
    static constexpr uint16_t kServiceFrameFlags = 0x23C4;

    // The owner's identity is the source of the probes, and its core sends them.
    explicit CDeviceIDDestinationCollection(CLocalDevice* owner) : m_owner(owner) {}

    CLocalDevice* GetOwner() const { return m_owner; }

    // One more reference on the device's entry (state kept, nothing sent); a device new to the
    // table gets an entry in state 2 and the initial probe goes out. kDeviceIDNoEntry when no
    // entry can be had.
    uint16_t Acquire(const ZVNS::DeviceID& id);
    bool Release(uint16_t index) { return Drop(index); }
    // Release of the entry in use whose identifier equals id in all four fields.
    bool ReleaseDevice(const ZVNS::DeviceID& id);

    // Every matching entry in use that is not reachable becomes reachable (0 cycles). True when
    // any entry changed.
    bool MarkReachable(const ZVNS::DeviceID& g);
    // Every matching reachable entry goes back to probing (0 cycles). True when any changed.
    bool MarkProbing(const ZVNS::DeviceID& g);
    // One probe round: each probing entry counts a cycle; at 60 it becomes unreachable. Answers
    // the entries still probing.
    uint16_t AdvanceProbing();
    uint16_t CountReachable() const { return CountInState(kDestinationStateReachable); }
    uint16_t CountInState(uint32_t state) const;

    uint32_t GetState(uint16_t index) const { return index < m_count ? m_entries[index].state : kDestinationStateFree; }
    // Grows by one or more with every change of an entry's state (a new entry included), so a
    // frame addressed from the table can tell whether its list still holds.
    uint32_t GetStateChanges() const { return m_stateChanges; }
    uint8_t GetProbeCycles(uint16_t index) const { return index < m_count ? m_entries[index].probeCycles : 0; }

    // The owner's tick steps, in this order: a keep-alive to the reachable devices when more than
    // 1500 ms have passed since keepAliveStamp, then a probe round when more than 2000 ms have
    // passed since probeStamp. Each restamps when it runs.
    void RunCycles(uint32_t nowMs, uint32_t& keepAliveStamp, uint32_t& probeStamp);
    // One SM_ServiceDevice keep-alive to every reachable device; true when a frame was sent.
    bool SendKeepAlive();
    // AdvanceProbing, then one SM_ServiceDevice probe to every device still probing; true when a
    // frame was sent.
    bool RunProbeCycle();

private:
    // A frame from the owner holding one SM_ServiceDevice with the sub-code, addressed to port 0
    // of every entry in the state. Dropped when it cannot be built or sent.
    bool SendToState(uint32_t service, uint32_t state);
    void SendInitialProbe(const ZVNS::DeviceID& id);

    CLocalDevice* m_owner;
    uint32_t m_stateChanges = 0;
};
