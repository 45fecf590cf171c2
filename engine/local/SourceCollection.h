#pragma once
// Peers that send to a port (an input's or pipe's sources) or watch a local device (its
// watchers), as a small ordered list over the device's source table. Each item carries an age:
// 4 when the peer was last heard of, counted down by the owner's sweep, which first pops the
// expired items and then ages the rest, so a silent peer goes at the fifth sweep.
//
// Used only under the core lock.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CPacket;
}
class CDeviceIDSourceCollection;

struct CSourceItem {
    uint16_t tableIndex = 0; // entry in the device's source table
    uint16_t port = 0;
    uint8_t age = 0; // 0: expired
    uint8_t spare = 0;
    uint16_t flags = 0; // watchers: the watch mask; port sources: kSourceFlagUpstream
};

class CSourceCollection {
public:
    static constexpr uint8_t kFreshAge = 4;
    static constexpr uint16_t kSourceFlagUpstream = 0x0001; // the peer accepts upstream control messages
    static constexpr uint16_t kGrowStep = 2;
    static constexpr uint16_t kSourceListFlags = 0x44;   // ORed into the caller's class
    static constexpr uint16_t kWatcherListFlags = 0x2344;

    explicit CSourceCollection(CDeviceIDSourceCollection* table) : m_table(table) {}
    ~CSourceCollection() { Clear(); }
    CSourceCollection(const CSourceCollection&) = delete;
    CSourceCollection& operator=(const CSourceCollection&) = delete;

    // An item for the endpoint already there is refreshed (age 4) and the answer is false;
    // otherwise a new item {age 4, upstream bit set} is appended: true. False also when the list
    // or the table cannot grow.
    // The endpoint's device is marked heard in the table (see RefreshHeard).
    bool AddSource(const ZVNS::Endpoint& endpoint);
    // The same for a watcher, whose flags are the mask (an existing item keeps its mask).
    bool AddWatcher(const ZVNS::Endpoint& endpoint, uint16_t mask);
    // The first item of the endpoint goes (its table reference released); false when none.
    bool Remove(const ZVNS::Endpoint& endpoint);
    // Removes the first expired item and answers its endpoint; the null endpoint when none.
    ZVNS::Endpoint PopExpired();
    // Every item with a non-zero age loses 1.
    void Age();
    // Items whose device the table marks heard get age 4: another port of the device sent since the
    // last sweep. The owner's device runs it on every input before their sweep.
    void RefreshHeard();
    // Items of the device (all four fields) get age 4; true when any did.
    bool RefreshDevice(const ZVNS::DeviceID& device);
    // Items whose device matches g (a root identifier matches its sub-devices) expire; true when
    // any did.
    bool ExpireDevice(const ZVNS::DeviceID& g);
    void SetUpstream(const ZVNS::Endpoint& endpoint, bool on);
    // Releases every reference and frees the array.
    void Clear();
    // Clear, and the list refers to the device's table no more (the device is going): adding
    // fails from then on.
    void DetachTable();

    // Frame header (class | 0x44, tag, source), then a destination list reserved for every item:
    // each item with a known device is added, without those lacking the upstream bit when
    // onlyUpstream, and without a second item of a device when onePerDevice. 0, or 23 when the
    // list does not fit into the frame (nothing added).
    EEngineResult BuildSourceList(ZVG::CPacket& frame, uint16_t frameClass, uint32_t tag, const ZVNS::Endpoint& source,
                        bool onePerDevice, bool onlyUpstream) const;
    // Frame header 0x2344, then one destination per device among the items whose mask shares a bit
    // with `mask` (the first item's port). 0 or 23.
    EEngineResult BuildWatcherList(ZVG::CPacket& frame, uint32_t tag, const ZVNS::Endpoint& source, uint16_t mask) const;

    uint16_t GetCount() const { return m_count; }
    uint16_t GetCapacity() const { return m_capacity; }
    // The item's endpoint (null identifier when its entry was freed); null beyond the count.
    ZVNS::Endpoint GetAt(uint16_t index) const;
    const CSourceItem* GetItem(uint16_t index) const { return index < m_count ? &m_items[index] : nullptr; }

private:
    ZVNS::DeviceID DeviceOf(const CSourceItem& item) const;
    // Index of the first item of the endpoint, or m_count.
    uint16_t IndexOf(const ZVNS::Endpoint& endpoint) const;
    bool Append(const ZVNS::Endpoint& endpoint, uint16_t flags);
    void RemoveAt(uint16_t index);
    EEngineResult BuildList(ZVG::CPacket& frame, uint16_t flags, uint32_t tag, const ZVNS::Endpoint& source,
                  bool onePerDevice, bool onlyUpstream, bool byMask, uint16_t mask) const;

    CDeviceIDSourceCollection* m_table;
    CSourceItem* m_items = nullptr;
    uint16_t m_capacity = 0;
    uint16_t m_count = 0;
};
