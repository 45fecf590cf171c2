#pragma once
// Texts of remote selector parameters and index lists, fetched once item by item and kept, with
// every interested item told when its list is complete. One request per item; each request is
// tracked in the cache's AsyncPool.
//
// Thread safety: every operation takes the engine's core lock for its whole run; results arrive
// on engine threads under the same lock, so readers on the GUI thread see consistent entries.
// Listeners are called on the engine thread, with the core lock held; they post to themselves.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/remote/RemoteQuery.h"
#include "engine/core/AsyncPool.h"
#include "protocol/runtime/RefPtr.h"

class RemoteListCache;

// An item interested in a list; its destructor takes it out of the cache it registered with.
class RemoteListCacheNotification {
public:
    RemoteListCacheNotification() = default;
    virtual ~RemoteListCacheNotification();
    RemoteListCacheNotification(const RemoteListCacheNotification&) = delete;
    RemoteListCacheNotification& operator=(const RemoteListCacheNotification&) = delete;

    virtual void OnSelectorTextsComplete(CRemoteListReference* list) = 0;
    virtual void OnIndexListComplete(CRemoteListReference* list) = 0;

private:
    friend class RemoteListCache;
    RemoteListCache* cache = nullptr;
};

class RemoteListCache : public ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler {
public:
    static constexpr int kStateIdle = 0;
    static constexpr int kStateFetching = 1;
    static constexpr int kStateComplete = 2;
    // Items past this index are not fetched; the list then ends with kTooManyItemsText.
    static constexpr uint16_t kMaxItemIndex = 1000;
    static constexpr const char* kTooManyItemsText = "[TOO MANY ITEMS (>1000)]";
    static constexpr const char* kPaddingText = "---";
    static constexpr const char* kMissingSelectorText = "----";

    struct SelectorItem {
        int value = -1;
        std::string text;
    };

    RemoteListCache() = default;
    // Cancels the outstanding requests and releases every entry.
    ~RemoteListCache() override;
    RemoteListCache(const RemoteListCache&) = delete;
    RemoteListCache& operator=(const RemoteListCache&) = delete;

    // Asks for the texts of a selector list (items 0..lastIndex) of the proxy's device. A list
    // being fetched adds the listener; a complete list tells it at once; an idle one starts
    // fetching at item 0. The engine of the first call is the cache's engine.
    void RequestSelectorTexts(CVESKCore* core, RemoteDevice* device, CRemoteListReference* list, uint16_t lastIndex,
                              RemoteListCacheNotification* listener);
    // The same for an index list (items 1..lastIndex).
    void RequestIndexList(CVESKCore* core, RemoteDevice* device, CRemoteListReference* list, uint16_t lastIndex,
                          RemoteListCacheNotification* listener);

    // {-1, "----"} unless the entry holds an item at that index.
    SelectorItem GetSelectorItem(CRemoteListReference* list, uint16_t index);
    // lastIndex + 1, or 0 without an entry.
    uint16_t GetSelectorItemCount(CRemoteListReference* list);
    // Empty unless the entry holds that item (index 0 reads item 1).
    std::string GetIndexListItem(CRemoteListReference* list, uint16_t index);
    // The state of the entry (kStateIdle without one).
    int GetSelectorState(CRemoteListReference* list);
    int GetIndexListState(CRemoteListReference* list);

    // The entry forgets its items and becomes idle (the next request fetches again).
    void ResetSelector(CRemoteListReference* list, uint16_t itemCount);
    void ResetIndexList(CRemoteListReference* list);
    // Releases every entry of both maps.
    void Clear();
    void RemoveListener(RemoteListCacheNotification* listener);

    ZVNS::AsyncPool& GetPool() { return pool; }

    // Results (engine thread, core lock held).
    void OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                   uint16_t position, uint16_t value, const ZVNS::UTF8String& text) override;
    void OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list, uint16_t item,
                               const ZVNS::UTF8String& text) override;

private:
    struct Entry {
        Entry(CVESKCore* core, RemoteDevice* device, CRemoteListReference* list, uint16_t lastIndex);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        int state = kStateIdle;
        std::vector<RemoteListCacheNotification*> listeners;
        CVESKCore* engine;
        ZVG::CRefPtr<RemoteDevice> device;
        ZVG::CRefPtr<CRemoteListReference> list;
        uint16_t lastIndex;
        // The request whose answers fill the entry; a reset forgets it, so answers to a request
        // made before the reset (they describe the old list) are dropped.
        ZVG::CRequestHandle request;
        std::vector<SelectorItem> selectorItems;
        std::vector<std::string> indexItems;
    };
    using EntryMap = std::unordered_map<CRemoteListReference*, std::unique_ptr<Entry>>;

    void Request(EntryMap& map, bool selector, CVESKCore* core, RemoteDevice* device, CRemoteListReference* list,
                 uint16_t lastIndex, RemoteListCacheNotification* listener);
    void Fetch(Entry& entry, bool selector, uint16_t index);
    void Complete(Entry& entry, bool selector);
    // Takes a result for the list's entry; null when the result is not wanted: no entry, an
    // entry not fetching, or a result of another request than the entry's current one.
    Entry* TakeResult(EntryMap& map, ZVG::CRequestHandle request, CRemoteListReference* list);
    void AfterItem(Entry& entry, bool selector, uint8_t status, uint16_t index);
    int StateOf(EntryMap& map, CRemoteListReference* list);

    ZVNS::AsyncPool pool;
    EntryMap selectors;
    EntryMap indexLists;
    std::unordered_set<RemoteListCacheNotification*> registered;
    // Listeners being told right now; RemoveListener clears the ones that go away meanwhile.
    std::vector<RemoteListCacheNotification*>* notifying = nullptr;
};
