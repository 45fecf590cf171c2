#pragma once
// The destinations (or recording destinations) of an output or pipe: a small ordered list over
// the local device's destination table, which keeps the reachability of each destination device.
// Frames go to reachable destinations, or, when none is reachable, to those still being probed.
//
// An endpoint is in the list at most once whatever the state of its device: a second item would
// put it twice into every frame and deliver every message twice.
//
// Whoever keeps a frame built from the list hands its rebuild mark to SetRebuildMark: every
// change of the list sets it, so the frame is rebuilt before its next message.
//
// Used only under the core lock.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/core/Warning.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CPacket;
}
class CDeviceIDDestinationCollection;
class CFlowControl;

// Codes of the destination-changed notifications of the ports; recording lists add 0x1000.
constexpr uint32_t kDestinationChangeAdded = 0;
constexpr uint32_t kDestinationChangeRemoved = 1;
constexpr uint32_t kDestinationChangeProbing = 2;   // the device is being probed again
constexpr uint32_t kDestinationChangeReachable = 3; // the device became reachable
constexpr uint32_t kDestinationChangeSwept = 4;     // removed by the sweep as unreachable
constexpr uint32_t kDestinationChangeEmpty = 5;     // the list became empty
constexpr uint32_t kDestinationChangeInputClass = 6;
constexpr uint32_t kDestinationChangeRecording = 0x1000;

// Content of the warning that the sweep raises.
constexpr const char* kUnreachableDestinationRemovedText = kWarningTextUnreachableDestination;

struct CDestinationItem {
    uint16_t tableIndex = 0; // entry in the device's destination table
    uint16_t port = 0;
    uint16_t flags = 0;         // kDestinationFlagInputClass
    uint8_t clockDivision = 0;  // last reported by the destination; 0 none
    uint8_t spare = 0;
};

class CDestinationCollection {
public:
    static constexpr uint16_t kMaxDestinations = 32;
    static constexpr uint16_t kMaxRecordingDestinations = 4;
    static constexpr uint16_t kGrowStep = 2;
    static constexpr uint16_t kDestinationFlagInputClass = 0x0001; // the input has class bit 0x200000
    static constexpr uint32_t kInputClassBit = 0x200000;
    static constexpr uint16_t kDestinationListFlags = 0x84; // ORed into the caller's class
    // Frame classes the ports pass: application and control messages, service messages.
    static constexpr uint16_t kClassApplication = 0x3700;
    static constexpr uint16_t kClassService = 0x2300;

    // recording: a recording-destination list (4 items, codes and warnings of recording).
    CDestinationCollection(CDeviceIDDestinationCollection* table, CFlowControl* flowControl, bool recording);
    ~CDestinationCollection() { Clear(); }
    CDestinationCollection(const CDestinationCollection&) = delete;
    CDestinationCollection& operator=(const CDestinationCollection&) = delete;

    // Every later change of the list sets `bit` in *state (null: no mark).
    void SetRebuildMark(uint8_t* state, uint8_t bit)
    {
        m_rebuildState = state;
        m_rebuildBit = bit;
    }

    // Appends an item for the endpoint: true. False with result 0 when the endpoint is already in
    // the list (in any state), 38 for a null identifier, 23 when the list is full, 22 when the
    // list or the table cannot grow. A device new to the table is probed.
    bool Add(const ZVNS::Endpoint& endpoint, EEngineResult& result);
    // Index at or beyond the count: false; else the item goes (its reference released).
    bool RemoveAt(uint16_t index);
    // RemoveAt of the item of the endpoint (identifier in all four fields and port); false: none.
    bool Remove(const ZVNS::Endpoint& endpoint);
    // The item of `from` takes the endpoint `to`: the port alone when the identifiers are equal,
    // else a new table reference (probing a new device) with flags 0, clock division kept. When
    // `to` is already in the list the item of `from` is removed instead, so `to` stays once.
    // False when `from` is not in the list, `to` has a null identifier, or no entry can be had.
    bool Replace(const ZVNS::Endpoint& from, const ZVNS::Endpoint& to);
    void Clear();
    // Clear, and the list refers to the device's table no more (the device is going): adding
    // fails from then on.
    void DetachTable();

    // {identifier, port, disabled unless reachable}; null beyond the count or for a freed entry.
    ZVNS::Endpoint GetAt(uint16_t index) const;
    // State of the item's table entry (kDestinationState...).
    uint32_t GetStateAt(uint16_t index) const;
    const CDestinationItem* GetItem(uint16_t index) const { return index < m_count ? &m_items[index] : nullptr; }
    uint16_t GetCount() const { return m_count; }
    uint16_t GetMaxCount() const { return m_maxCount; }
    bool IsRecording() const { return m_recording; }
    // The code with the recording offset of this list.
    uint32_t ChangeCode(uint32_t code) const { return m_recording ? code | kDestinationChangeRecording : code; }

    // Items whose device is reachable (or probing, when asked).
    uint16_t CountReachable(bool includeProbing) const;
    bool HasActive() const;
    bool FindReachable(const ZVNS::Endpoint& endpoint) const;
    // False when flow control holds back any reachable (or probing, when asked) item's device.
    bool CanSendToAll(bool includeProbing) const;
    void SetInputClass(const ZVNS::Endpoint& endpoint, uint32_t classMask);
    void SetClockDivision(const ZVNS::Endpoint& endpoint, uint8_t division);

    // Reserves this list's destination list of the frame (the recording list for a recording
    // collection) and adds every reachable (or probing) item: 0, or 23 with nothing added.
    EEngineResult AppendTo(ZVG::CPacket& frame, bool includeProbing) const;
    // Frame header (class | 0x84, tag, source), then AppendTo: 0; 21 when no item qualifies; 23.
    EEngineResult BuildDestinationList(ZVG::CPacket& frame, uint16_t frameClass, uint32_t tag, const ZVNS::Endpoint& source,
                             bool includeProbing) const;

    // Removes the first item whose device is unreachable and answers its endpoint in `endpoint`;
    // false when there is none. The endpoint has a null identifier when its entry was freed.
    bool PopUnreachable(ZVNS::Endpoint& endpoint);
    // The periodic sweep: removes every item whose device is unreachable, raising the warning
    // "Unreachable Destination" (recording lists: "Unreachable Recording Destination") from
    // `owner` for each, then calling onRemoved(endpoint, code 4 or 0x1004). No disconnect goes out.
    // Answers the number removed.
    template <class F>
    uint16_t SweepUnreachable(const ZVNS::Endpoint& owner, F onRemoved)
    {
        uint16_t removed = 0;
        ZVNS::Endpoint endpoint;
        // Each pass removes an item, so the loop ends even when a handler adds endpoints back.
        for (uint16_t budget = m_count; budget > 0 && PopUnreachable(endpoint); --budget) {
            ++removed;
            if (endpoint.device.IsNull())
                continue;
            WarnRemoved(owner);
            onRemoved(endpoint, ChangeCode(kDestinationChangeSwept));
        }
        return removed;
    }

    // The items of a device (same major, minor and serial), as the device-reachable reaction
    // reports them: onItem(endpoint, code 3 or 0x1003). Answers how many.
    template <class F>
    uint16_t ReportReachable(const ZVNS::DeviceID& device, F onItem) const
    {
        return Report(device, false, ChangeCode(kDestinationChangeReachable), onItem);
    }
    // The items whose device matches g (a root identifier matches its sub-devices), as the
    // probed-again reaction reports them: onItem(endpoint, code 2 or 0x1002).
    template <class F>
    uint16_t ReportProbing(const ZVNS::DeviceID& g, F onItem) const
    {
        return Report(g, true, ChangeCode(kDestinationChangeProbing), onItem);
    }
    // Every item of the old device (same major, minor and serial) moves to the new serial.
    // Answers how many were replaced.
    uint16_t ReplaceSerial(const ZVNS::DeviceID& old, uint32_t serial);

private:
    ZVNS::DeviceID DeviceOf(const CDestinationItem& item) const;
    uint32_t StateOf(const CDestinationItem& item) const;
    bool Qualifies(const CDestinationItem& item, bool includeProbing) const;
    // Index of the item of the endpoint whose entry is in use, or m_count.
    uint16_t IndexOf(const ZVNS::Endpoint& endpoint) const;
    void MarkChanged()
    {
        if (m_rebuildState)
            *m_rebuildState |= m_rebuildBit;
    }
    void WarnRemoved(const ZVNS::Endpoint& owner) const;

    // Handlers may change the list: the endpoints are collected first, then reported.
    template <class F>
    uint16_t Report(const ZVNS::DeviceID& g, bool deviceMatch, uint32_t code, F onItem) const
    {
        ZVNS::Endpoint found[kMaxDestinations];
        uint16_t n = 0;
        for (uint16_t i = 0; i < m_count && n < kMaxDestinations; ++i) {
            const ZVNS::Endpoint endpoint = GetAt(i);
            if (endpoint.device.IsNull())
                continue;
            if (deviceMatch ? Matches(g, endpoint.device) : SameDevice(g, endpoint.device))
                found[n++] = endpoint;
        }
        for (uint16_t i = 0; i < n; ++i)
            onItem(found[i], code);
        return n;
    }
    static bool Matches(const ZVNS::DeviceID& g, const ZVNS::DeviceID& d);
    static bool SameDevice(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b);

    CDeviceIDDestinationCollection* m_table;
    CFlowControl* m_flowControl;
    CDestinationItem* m_items = nullptr;
    uint16_t m_maxCount;
    uint16_t m_capacity = 0;
    uint16_t m_count = 0;
    bool m_recording;
    uint8_t* m_rebuildState = nullptr;
    uint8_t m_rebuildBit = 0;
};
