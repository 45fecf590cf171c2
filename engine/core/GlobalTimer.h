#pragma once
// Subscriptions to boundaries of the network's global time: every global-timer pass works out
// where the global time stands in a 20-second cycle and tells each subscriber whose mask shares a
// bit with the boundaries crossed since the previous pass. Runs in the worker tick with the core
// lock held.
#include <cstdint>
#include <memory>

#include "protocol/runtime/ZVList.h"

class CVESKCore;
class CEngineStatistics;

namespace ZVNS {

class IVESK_GlobalTimer_NotificationHandler {
public:
    // bits: the boundaries crossed that the subscriber's mask asks for (CGlobalTimer::kBit...).
    virtual void OnGlobalTimer(CVESKCore* core, uint64_t globalUs, uint16_t bits) = 0;
    virtual ~IVESK_GlobalTimer_NotificationHandler() = default;
};

} // namespace ZVNS

struct CGlobalTimerItem {
    uint16_t mask = 0;
    ZVNS::IVESK_GlobalTimer_NotificationHandler* handler = nullptr; // null once removed
    ZVG::ZVListLinks<CGlobalTimerItem> links;
};

class CGlobalTimer {
public:
    static constexpr uint32_t kMinPassIntervalMs = 124; // a pass runs when more than this passed
    static constexpr uint64_t kCycleUs = 20000000;
    static constexpr uint64_t kQuarterCycleUs = 5000000;
    static constexpr uint64_t kStepUs = 2000000;
    static constexpr uint64_t kSecondUs = 1000000;
    static constexpr uint64_t kHalfSecondUs = 500000;
    static constexpr uint64_t kQuarterSecondUs = 250000;

    // Boundary bits.
    static constexpr uint16_t kBitQuarterSecond = 0x01;
    static constexpr uint16_t kBitHalfSecond = 0x02;
    static constexpr uint16_t kBitSecond = 0x04;
    static constexpr uint16_t kBitQuarterCycle = 0x08;
    static constexpr uint16_t kBitHalfCycle = 0x10;
    static constexpr uint16_t kBitWholeSecondBegan = 0x2000;
    static constexpr uint16_t kBitHalfSecondBegan = 0x4000;
    // Not a position the cycle can have, so the first pass always reports a change.
    static constexpr uint16_t kInitialBits = 0x4000;

    // statistics: where the passes and the handler calls are timed (may be null).
    CGlobalTimer(CVESKCore* core, CEngineStatistics* statistics) : m_core(core), m_statistics(statistics) {}
    ~CGlobalTimer() { RemoveAll(); }
    CGlobalTimer(const CGlobalTimer&) = delete;
    CGlobalTimer& operator=(const CGlobalTimer&) = delete;

    // A handler that already has an item gets the new mask; otherwise an item is appended. False
    // for a null handler or when memory runs out.
    bool AddHandler(uint16_t mask, ZVNS::IVESK_GlobalTimer_NotificationHandler* handler);
    // Removes and frees the handler's item (deferred to the end of a pass that is running).
    void RemoveHandler(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler);
    // Frees every item.
    void RemoveAll();

    // The worker tick's pass; answers the boundary bits crossed (0 when the pass did not run).
    uint16_t Process(uint32_t nowMs, uint64_t globalUs);

    uint32_t GetCount() const { return m_count; }
    uint16_t GetBits() const { return m_bits; }
    uint64_t GetCycleStart() const { return m_cycleStart; }

private:
    using ItemList = ZVG::ZVList<CGlobalTimerItem, &CGlobalTimerItem::links>;

    CGlobalTimerItem* Find(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler) const;
    // The list owns its items: one enters by releasing its unique_ptr into the list and leaves
    // through TakeOut, whose unique_ptr frees it.
    [[nodiscard]] std::unique_ptr<CGlobalTimerItem> TakeOut(CGlobalTimerItem* item);
    // Frees the items removed while a pass was walking the list.
    void Purge();

    ItemList m_items;
    uint32_t m_count = 0; // live items
    uint32_t m_lastPass = 0;
    uint64_t m_cycleStart = 0;
    CVESKCore* m_core;
    CEngineStatistics* m_statistics;
    uint16_t m_bits = kInitialBits;
    uint8_t m_half = 0;
    uint32_t m_walking = 0;
    bool m_removedWhileWalking = false;
};
