/*
 * Subscribes handlers to crossings of the global-time boundaries and calls them during timer
 * passes. Handlers sit in an intrusive list of items that the list owns. Removal only nulls an
 * item's handler while a pass is walking the list; Purge frees such items once the outermost walk
 * ends. Process turns the global time into a bit position, XORs it with the previous pass's bits,
 * and hands each live handler the changed bits that its mask shares.
 */
#include "engine/core/GlobalTimer.h"

#include <new>

#include "engine/core/EngineStatistics.h"
#include "protocol/runtime/Clock.h"

CGlobalTimerItem* CGlobalTimer::Find(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler) const
{
    for (CGlobalTimerItem* item = m_items.GetFirst(); item; item = ItemList::Next(item))
        if (item->handler == handler)
            return item;
    return nullptr;
}

bool CGlobalTimer::AddHandler(uint16_t mask, ZVNS::IVESK_GlobalTimer_NotificationHandler* handler)
{
    if (!handler)
        return false;
    // Adding a handler again only replaces its mask, so each handler has at most one live item.
    if (CGlobalTimerItem* item = Find(handler)) {
        item->mask = mask;
        return true;
    }
    std::unique_ptr<CGlobalTimerItem> item(new (std::nothrow) CGlobalTimerItem);
    if (!item)
        return false;
    item->mask = mask;
    item->handler = handler;
    m_items.AddTail(item.release());
    ++m_count;
    return true;
}

std::unique_ptr<CGlobalTimerItem> CGlobalTimer::TakeOut(CGlobalTimerItem* item)
{
    m_items.Unlink(item);
    return std::unique_ptr<CGlobalTimerItem>(item);
}

void CGlobalTimer::RemoveHandler(ZVNS::IVESK_GlobalTimer_NotificationHandler* handler)
{
    if (!handler)
        return;
    CGlobalTimerItem* item = Find(handler);
    if (!item)
        return;
    // A null handler makes the walk skip this item and marks it for Purge.
    item->handler = nullptr;
    --m_count;
    if (m_walking) {
        // The pass holds a pointer into the list; it frees the item when it ends.
        m_removedWhileWalking = true;
        return;
    }
    const std::unique_ptr<CGlobalTimerItem> removed = TakeOut(item);
}

void CGlobalTimer::Purge()
{
    CGlobalTimerItem* item = m_items.GetFirst();
    while (item) {
        // The successor is read first because TakeOut unlinks and frees the item.
        CGlobalTimerItem* next = ItemList::Next(item);
        if (!item->handler) {
            const std::unique_ptr<CGlobalTimerItem> removed = TakeOut(item);
        }
        item = next;
    }
    m_removedWhileWalking = false;
}

void CGlobalTimer::RemoveAll()
{
    for (CGlobalTimerItem* item = m_items.GetFirst(); item; item = ItemList::Next(item)) {
        if (item->handler) {
            item->handler = nullptr;
            --m_count;
        }
    }
    if (m_walking) {
        m_removedWhileWalking = true;
        return;
    }
    Purge();
}

uint16_t CGlobalTimer::Process(uint32_t nowMs, uint64_t globalUs)
{
    if (ZVG::ElapsedMs32(nowMs, m_lastPass) <= kMinPassIntervalMs)
        return 0;
    m_lastPass = nowMs;
    ZVG::CPerfCounter* passRecord = m_statistics ? &m_statistics->globalTimer : nullptr;
    if (passRecord)
        passRecord->Start();

    uint64_t p;
    // The cached cycle start is reused while the time stays inside that cycle. Otherwise,
    // including when the time moves backwards, the start is realigned to a multiple of kCycleUs.
    if (globalUs >= m_cycleStart && globalUs - m_cycleStart < kCycleUs) {
        p = globalUs - m_cycleStart;
    } else {
        p = globalUs % kCycleUs;
        m_cycleStart = globalUs - p;
    }

    uint16_t b = 0;
    if (p > 3 * kQuarterCycleUs)
        b = kBitHalfCycle | kBitQuarterCycle;
    else if (p > 2 * kQuarterCycleUs)
        b = kBitHalfCycle;
    else if (p > kQuarterCycleUs)
        b = kBitQuarterCycle;
    // Example: p = 7,600,000 sets the quarter-cycle bit and becomes 1,600,000. That sets the
    // second bit and leaves 600,000, which sets the half-second bit and m_half = 0. The remaining
    // 100,000 sets nothing, so b = 0x0E.
    p %= kStepUs;
    if (p > kSecondUs) {
        b |= kBitSecond;
        p -= kSecondUs;
    }
    if (p > kHalfSecondUs) {
        b |= kBitHalfSecond;
        p -= kHalfSecondUs;
        m_half = 0;
    } else {
        m_half = 1;
    }
    if (p > kQuarterSecondUs)
        b |= kBitQuarterSecond;

    // Only bits that changed since the last pass are reported. A half-second toggle also tells
    // whether a whole second or a half second began.
    uint16_t c = uint16_t(m_bits ^ b);
    if (c & kBitHalfSecond)
        c |= m_half ? kBitWholeSecondBegan : kBitHalfSecondBegan;

    if (c) {
        // Items appended by a handler wait for the next pass; removed ones are skipped and freed
        // after the walk.
        CGlobalTimerItem* last = m_items.GetLast();
        // A counter rather than a flag, so only the outermost walk purges when passes nest.
        ++m_walking;
        for (CGlobalTimerItem* item = m_items.GetFirst(); item; item = ItemList::Next(item)) {
            if (item->handler && (item->mask & c)) {
                ZVG::CPerfCounter* callbackRecord = m_statistics ? &m_statistics->callback : nullptr;
                if (callbackRecord)
                    callbackRecord->Start();
                item->handler->OnGlobalTimer(m_core, globalUs, uint16_t(c & item->mask));
                if (callbackRecord)
                    callbackRecord->Stop();
            }
            if (item == last)
                break;
        }
        if (--m_walking == 0 && m_removedWhileWalking)
            Purge();
    }

    // Saved even when nothing changed, so the next XOR compares against this position.
    m_bits = b;
    if (passRecord)
        passRecord->Stop();
    return c;
}
