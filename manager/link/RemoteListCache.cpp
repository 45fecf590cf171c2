/*
 * Fetches and caches the texts of remote lists, one engine request per item, in two maps keyed by
 * list: selector value texts counted from 0 and index-list items counted from 1. An entry goes
 * from idle to fetching to complete: Request starts the first fetch, each result handler stores
 * its item and asks for the next through AfterItem, and Complete tells the waiting listeners once.
 * Requests in flight are held in an AsyncPool so the destructor can cancel them, and every
 * operation holds the engine's core lock because results arrive on engine threads. Listeners and
 * the cache keep pointers to each other, and whichever goes first unhooks the other.
 */
#include "manager/link/RemoteListCache.h"

#include <algorithm>

#include "engine/core/VESKObject.h"
#include "engine/local/IndexSelectorLists.h"
#include "manager/link/CoreFrame.h"

// Unregisters from every entry and from any notification in progress, so the cache never calls a
// destroyed listener.
RemoteListCacheNotification::~RemoteListCacheNotification()
{
    if (cache)
        cache->RemoveListener(this);
}

RemoteListCache::Entry::Entry(CVESKCore* core, RemoteDevice* proxy, CRemoteListReference* listObject,
                              uint16_t last)
    : engine(core), device(proxy), list(listObject), lastIndex(last)
{
}

RemoteListCache::Entry::~Entry()
{
    device.Reset();
    list.Reset();
}

// Outstanding requests are cancelled before the entries are freed, so no result handler finds a
// freed entry. Listeners are then detached so their destructors do not call back into this cache.
RemoteListCache::~RemoteListCache()
{
    CoreFrame frame(pool.GetEngine());
    pool.CancelAll();
    Clear();
    for (RemoteListCacheNotification* listener : registered)
        listener->cache = nullptr;
    registered.clear();
}

void RemoteListCache::RequestSelectorTexts(CVESKCore* core, RemoteDevice* device, CRemoteListReference* list,
                                           uint16_t lastIndex, RemoteListCacheNotification* listener)
{
    Request(selectors, true, core, device, list, lastIndex, listener);
}

void RemoteListCache::RequestIndexList(CVESKCore* core, RemoteDevice* device, CRemoteListReference* list,
                                       uint16_t lastIndex, RemoteListCacheNotification* listener)
{
    Request(indexLists, false, core, device, list, lastIndex, listener);
}

void RemoteListCache::Request(EntryMap& map, bool selector, CVESKCore* core, RemoteDevice* device,
                              CRemoteListReference* list, uint16_t lastIndex, RemoteListCacheNotification* listener)
{
    if (!core || !list)
        return;
    // The pool keeps the first engine it is given; later calls with another core do not change it.
    if (!pool.GetEngine())
        pool.SetEngine(core);
    CoreFrame frame(core);
    // operator[] creates an empty slot for a list not seen before, which is then filled with an
    // idle entry.
    std::unique_ptr<Entry>& slot = map[list];
    if (!slot)
        slot = std::make_unique<Entry>(core, device, list, lastIndex);
    Entry& entry = *slot;
    // Registered even when the list is complete, so the listener's destructor can unregister it.
    if (listener) {
        listener->cache = this;
        registered.insert(listener);
    }
    // A complete list answers at once, in this call, without fetching.
    if (entry.state == kStateComplete) {
        if (listener) {
            if (selector)
                listener->OnSelectorTextsComplete(list);
            else
                listener->OnIndexListComplete(list);
        }
        return;
    }
    if (listener && std::find(entry.listeners.begin(), entry.listeners.end(), listener) == entry.listeners.end())
        entry.listeners.push_back(listener);
    // The fetch already running will also tell the listener just added.
    if (entry.state == kStateFetching)
        return;
    // Only a new, non-null device replaces the one held; a null device keeps the old one.
    if (device && entry.device != device) {
        entry.device.Reset(device);
    }
    entry.state = kStateFetching;
    Fetch(entry, selector, selector ? 0 : 1);
}

void RemoteListCache::Fetch(Entry& entry, bool selector, uint16_t index)
{
    // With no device the request stays null, and the list completes at once with what it holds.
    ZVG::CRequestHandle request = nullptr;
    if (entry.device) {
        request = selector ? entry.device->GetSelectorParameterValueText(this, entry.list.Get(), index, false)
                           : entry.device->GetIndexListItem(this, entry.list.Get(), index, false);
    }
    entry.request = request;
    // A request that cannot start ends the list with what it has.
    if (!request || !pool.Add(request))
        Complete(entry, selector);
}

void RemoteListCache::Complete(Entry& entry, bool selector)
{
    entry.state = kStateComplete;
    // Listeners are moved out before the calls because a listener may request again or clear the
    // cache while it is told. RemoveListener nulls entries of told through notifying, which is why
    // null entries are skipped.
    std::vector<RemoteListCacheNotification*> told;
    told.swap(entry.listeners);
    CRemoteListReference* list = entry.list.Get();
    CHeldObject held(list); // a listener may clear the cache while it is told
    // Saves the list of an enclosing Complete, as a listener's callback may lead to another
    // completion.
    std::vector<RemoteListCacheNotification*>* outer = notifying;
    notifying = &told;
    for (size_t i = 0; i < told.size(); ++i) {
        RemoteListCacheNotification* listener = told[i];
        if (!listener)
            continue;
        if (selector)
            listener->OnSelectorTextsComplete(list);
        else
            listener->OnIndexListComplete(list);
    }
    notifying = outer;
}

RemoteListCache::Entry* RemoteListCache::TakeResult(EntryMap& map, ZVG::CRequestHandle request,
                                                    CRemoteListReference* list)
{
    // A multi-item answer reports several items for one request: the entry, not the pool, says
    // whether the result is still wanted.
    pool.Remove(request);
    auto it = map.find(list);
    // Only a fetching entry whose current request matches is fed; a result that arrives after
    // completion or a reset is dropped.
    if (it == map.end() || it->second->state != kStateFetching || !request || !(it->second->request == request))
        return nullptr;
    return it->second.get();
}

void RemoteListCache::AfterItem(Entry& entry, bool selector, uint8_t status, uint16_t index)
{
    // Past the cap, a marker item is appended and the list ends.
    if (index > kMaxItemIndex) {
        if (selector)
            entry.selectorItems.push_back({-1, kTooManyItemsText});
        else
            entry.indexItems.emplace_back(kTooManyItemsText);
        Complete(entry, selector);
        return;
    }
    // lastIndex is inclusive: with lastIndex 3 a selector list fetches items 0 to 3, and the
    // result for item 3 completes it.
    if (index < entry.lastIndex) {
        // Status 2 is one item of a multi-item answer: the next one comes by itself.
        if (status == 1 || status == 3)
            Fetch(entry, selector, uint16_t(index + 1));
        return;
    }
    Complete(entry, selector);
}

void RemoteListCache::OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                                uint16_t position, uint16_t value, const ZVNS::UTF8String& text)
{
    CoreFrame frame(pool.GetEngine());
    Entry* entry = TakeResult(selectors, request, list);
    if (!entry)
        return;
    // Status 0 ends the list with the items gathered so far.
    if (status == 0) {
        Complete(*entry, true);
        return;
    }
    // Gaps are padded, so an item lands at its own position: position 3 in an empty list gives
    // three padding items followed by the text.
    if (entry->selectorItems.size() <= position)
        entry->selectorItems.resize(size_t(position) + 1, SelectorItem{-1, kPaddingText});
    entry->selectorItems[position] = {int(value), text.GetText()};
    AfterItem(*entry, true, status, position);
}

void RemoteListCache::OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                            uint16_t item, const ZVNS::UTF8String& text)
{
    CoreFrame frame(pool.GetEngine());
    Entry* entry = TakeResult(indexLists, request, list);
    if (!entry)
        return;
    if (status == 0) {
        Complete(*entry, false);
        return;
    }
    // Item n is stored at n - 1; item 2 in an empty list gives padding at 0 and the text at 1.
    const uint16_t index = item == 0 ? 1 : item; // items count from 1
    if (entry->indexItems.size() < index)
        entry->indexItems.resize(index, kPaddingText);
    entry->indexItems[index - 1] = text.GetText();
    AfterItem(*entry, false, status, index);
}

RemoteListCache::SelectorItem RemoteListCache::GetSelectorItem(CRemoteListReference* list, uint16_t index)
{
    CoreFrame frame(pool.GetEngine());
    auto it = selectors.find(list);
    if (it == selectors.end() || index >= it->second->selectorItems.size())
        return {-1, kMissingSelectorText};
    return it->second->selectorItems[index];
}

uint16_t RemoteListCache::GetSelectorItemCount(CRemoteListReference* list)
{
    CoreFrame frame(pool.GetEngine());
    auto it = selectors.find(list);
    // The count comes from lastIndex, not from the items fetched: lastIndex 4 gives 5 even while
    // the list is still being fetched.
    return it == selectors.end() ? 0 : uint16_t(it->second->lastIndex + 1);
}

std::string RemoteListCache::GetIndexListItem(CRemoteListReference* list, uint16_t index)
{
    CoreFrame frame(pool.GetEngine());
    auto it = indexLists.find(list);
    // Items 0 and 1 both read slot 0, matching how results store item 0.
    const size_t at = index == 0 ? 0 : size_t(index) - 1;
    if (it == indexLists.end() || at >= it->second->indexItems.size())
        return {};
    return it->second->indexItems[at];
}

int RemoteListCache::StateOf(EntryMap& map, CRemoteListReference* list)
{
    CoreFrame frame(pool.GetEngine());
    auto it = map.find(list);
    return it == map.end() ? kStateIdle : it->second->state;
}

int RemoteListCache::GetSelectorState(CRemoteListReference* list) { return StateOf(selectors, list); }

int RemoteListCache::GetIndexListState(CRemoteListReference* list) { return StateOf(indexLists, list); }

// The entry and its listeners stay, but its items and request are forgotten, so a late result of
// the old request fails the match in TakeResult and the next Request fetches again.
void RemoteListCache::ResetSelector(CRemoteListReference* list, uint16_t itemCount)
{
    CoreFrame frame(pool.GetEngine());
    auto it = selectors.find(list);
    if (it == selectors.end())
        return;
    it->second->lastIndex = uint16_t(itemCount - 1);
    it->second->selectorItems.clear();
    it->second->request = nullptr;
    it->second->state = kStateIdle;
}

void RemoteListCache::ResetIndexList(CRemoteListReference* list)
{
    CoreFrame frame(pool.GetEngine());
    auto it = indexLists.find(list);
    if (it == indexLists.end())
        return;
    it->second->indexItems.clear();
    it->second->request = nullptr;
    it->second->state = kStateIdle;
}

// The old maps are destroyed on return, while the members already read as empty.
void RemoteListCache::Clear()
{
    CoreFrame frame(pool.GetEngine());
    EntryMap oldSelectors, oldIndexLists;
    oldSelectors.swap(selectors);
    oldIndexLists.swap(indexLists);
}

void RemoteListCache::RemoveListener(RemoteListCacheNotification* listener)
{
    CoreFrame frame(pool.GetEngine());
    for (EntryMap* map : {&selectors, &indexLists}) {
        for (auto& [list, entry] : *map) {
            auto& l = entry->listeners;
            l.erase(std::remove(l.begin(), l.end(), listener), l.end());
        }
    }
    // Complete holds the listeners it is calling in a local vector; nulling this listener there
    // stops it from being called after it has unregistered.
    if (notifying)
        std::replace(notifying->begin(), notifying->end(), listener, static_cast<RemoteListCacheNotification*>(nullptr));
    registered.erase(listener);
    if (listener->cache == this)
        listener->cache = nullptr;
}
