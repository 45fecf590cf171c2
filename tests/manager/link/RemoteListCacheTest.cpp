// The remote list cache against a real engine: its requests really go out through a proxy and
// are answered here by calling the result operations as the engine does (core lock held).
#include "manager/link/RemoteListCache.h"

#include <gtest/gtest.h>

#include <memory>

#include "EngineQueryRig.h"

using ZManagerTest::EngineQueryRig;

namespace {

struct Listener : RemoteListCacheNotification {
    void OnSelectorTextsComplete(CRemoteListReference* list) override { selectors.push_back(list); }
    void OnIndexListComplete(CRemoteListReference* list) override { indexLists.push_back(list); }
    std::vector<CRemoteListReference*> selectors;
    std::vector<CRemoteListReference*> indexLists;
};

class RemoteListCacheTest : public ::testing::Test {
protected:
    // The one request the cache is waiting for.
    ZVG::CRequestHandle Outstanding()
    {
        const auto requests = cache.GetPool().GetRequests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? nullptr : requests[0];
    }
    // The request an answer belongs to: the outstanding one, or for the further items of a
    // multi-item answer the one that was answered last.
    ZVG::CRequestHandle Current()
    {
        const auto requests = cache.GetPool().GetRequests();
        if (!requests.empty())
            answered = requests[0];
        return answered;
    }
    void Selector(uint8_t status, CRemoteListReference* list, uint16_t index, uint16_t value, const char* text)
    {
        CVESKCoreLock lock(q.core());
        cache.OnSelectorValueTextResult(Current(), status, list, index, value, ZVNS::UTF8String(text));
    }
    void IndexItem(uint8_t status, CRemoteListReference* list, uint16_t item, const char* text)
    {
        IndexItemFor(Current(), status, list, item, text);
    }
    void SelectorFor(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list, uint16_t index,
                     uint16_t value, const char* text)
    {
        CVESKCoreLock lock(q.core());
        cache.OnSelectorValueTextResult(request, status, list, index, value, ZVNS::UTF8String(text));
    }
    void IndexItemFor(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list, uint16_t item,
                      const char* text)
    {
        CVESKCoreLock lock(q.core());
        cache.OnIndexListItemResult(request, status, list, item, ZVNS::UTF8String(text));
    }

    EngineQueryRig q;
    RemoteListCache cache;
    ZVG::CRequestHandle answered = nullptr;
};

} // namespace

TEST_F(RemoteListCacheTest, FetchesASelectorOnceAndTellsEveryInterestedItemOnce)
{
    CRemoteListReference* list = q.List(kListKindSelector, 8);
    Listener first, second, late;
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 2, &first);
    EXPECT_EQ(cache.GetSelectorState(list), RemoteListCache::kStateFetching);
    ZVG::CRequestHandle firstRequest = Outstanding();
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 2, &second);
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 2, &second);
    EXPECT_EQ(Outstanding(), firstRequest); // no second fetch

    Selector(1, list, 0, 10, "Zero");
    EXPECT_NE(Outstanding(), firstRequest); // the next item is asked for
    Selector(3, list, 1, 11, "One");
    EXPECT_TRUE(first.selectors.empty());
    Selector(1, list, 2, 12, "Two");
    EXPECT_EQ(first.selectors, std::vector<CRemoteListReference*>{list});
    EXPECT_EQ(second.selectors, std::vector<CRemoteListReference*>{list});
    EXPECT_EQ(cache.GetPool().GetCount(), 0u);

    // A complete list tells a newcomer inside its request call.
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 2, &late);
    EXPECT_EQ(late.selectors.size(), 1u);
    EXPECT_EQ(first.selectors.size(), 1u);
    EXPECT_EQ(cache.GetSelectorItemCount(list), 3);
    const RemoteListCache::SelectorItem two = cache.GetSelectorItem(list, 2);
    EXPECT_EQ(two.value, 12);
    EXPECT_EQ(two.text, "Two");
    EXPECT_EQ(cache.GetSelectorItem(list, 3).text, "----");
    EXPECT_EQ(cache.GetSelectorItem(q.List(kListKindSelector, 9), 0).value, -1);
    EXPECT_EQ(cache.GetSelectorItemCount(q.List(kListKindSelector, 9)), 0);

    // A reset fetches again on the next request, with the new count.
    cache.ResetSelector(list, 5);
    EXPECT_EQ(cache.GetSelectorItemCount(list), 5);
    EXPECT_EQ(cache.GetSelectorItem(list, 0).text, "----");
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 4, &late);
    EXPECT_EQ(cache.GetSelectorState(list), RemoteListCache::kStateFetching);
}

TEST_F(RemoteListCacheTest, AFailureCompletesWithWhatArrivedAndGapsArePadded)
{
    CRemoteListReference* list = q.List(kListKindSelector, 8);
    Listener listener;
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 9, &listener);
    // A multi-item answer that skips index 1, then the failure.
    Selector(2, list, 0, 5, "A");
    Selector(2, list, 2, 7, "C");
    Selector(0, list, 0, 0, "");
    EXPECT_EQ(listener.selectors.size(), 1u);
    const std::vector<std::pair<int, std::string>> expected = {{5, "A"}, {-1, "---"}, {7, "C"}, {-1, "----"}};
    for (uint16_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(cache.GetSelectorItem(list, i).value, expected[i].first) << i;
        EXPECT_EQ(cache.GetSelectorItem(list, i).text, expected[i].second) << i;
    }
}

TEST_F(RemoteListCacheTest, ALongSelectorStopsAfterItem1001)
{
    CRemoteListReference* list = q.List(kListKindSelector, 8);
    Listener listener;
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 1499, &listener);
    for (uint16_t i = 0; i <= 1001 && listener.selectors.empty(); ++i)
        Selector(2, list, i, i, "item");
    ASSERT_EQ(listener.selectors.size(), 1u);
    EXPECT_EQ(cache.GetSelectorItem(list, 1001).text, "item");
    EXPECT_EQ(cache.GetSelectorItem(list, 1002).text, "[TOO MANY ITEMS (>1000)]");
    EXPECT_EQ(cache.GetSelectorItem(list, 1002).value, -1);
    EXPECT_EQ(cache.GetSelectorItem(list, 1003).text, "----");
}

TEST_F(RemoteListCacheTest, IndexListsCountFromOne)
{
    CRemoteListReference* list = q.List(kListKindIndex, 4);
    Listener listener;
    cache.RequestIndexList(&q.core(), q.proxy, list, 3, &listener);
    IndexItem(1, list, 1, "First");
    IndexItem(2, list, 3, "Third"); // the last item, item 2 never came
    EXPECT_EQ(listener.indexLists, std::vector<CRemoteListReference*>{list});
    EXPECT_TRUE(listener.selectors.empty());
    const std::vector<std::string> expected = {"First", "First", "---", "Third", ""};
    for (uint16_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(cache.GetIndexListItem(list, i), expected[i]) << i;

    cache.ResetIndexList(list);
    EXPECT_EQ(cache.GetIndexListItem(list, 1), "");
    EXPECT_EQ(cache.GetIndexListState(list), RemoteListCache::kStateIdle);
}

TEST_F(RemoteListCacheTest, AListenerGoneBeforeCompletionIsNeverCalled)
{
    CRemoteListReference* list = q.List(kListKindSelector, 8);
    Listener stays;
    auto goes = std::make_unique<Listener>();
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 0, goes.get());
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 0, &stays);
    goes.reset();
    Selector(1, list, 0, 1, "Only"); // ASan reports a call to the gone listener
    EXPECT_EQ(stays.selectors.size(), 1u);
}

TEST_F(RemoteListCacheTest, ClearingCancelsNothingButDropsEveryEntry)
{
    CRemoteListReference* list = q.List(kListKindSelector, 8);
    Listener listener;
    cache.RequestSelectorTexts(&q.core(), q.proxy, list, 3, &listener);
    const int32_t held = list->GetRefCount();
    cache.Clear();
    EXPECT_EQ(list->GetRefCount(), held - 1);
    EXPECT_EQ(cache.GetSelectorItemCount(list), 0);
    // The answer to the request still out finds no entry and is ignored.
    Selector(1, list, 0, 1, "Late");
    EXPECT_TRUE(listener.selectors.empty());
    // Cancelling what remains reaches the cache, which no longer wants it.
    EXPECT_FALSE(cache.GetPool().CancelAll());
}

// A list that is reset (its remote list changed, or the tab refreshed) while a request is out
// fetches again; answers to the request from before the reset describe the old list and must not
// fill or end the new fetch, whatever their status.
TEST_F(RemoteListCacheTest, AnswersRequestedBeforeAResetAreDropped)
{
    enum Reset { kResetEntry, kClearCache };
    struct Case {
        const char* name;
        bool selector;
        Reset reset;
    };
    const Case cases[] = {
        {"selector reset", true, kResetEntry},
        {"selector after clear", true, kClearCache},
        {"index list reset", false, kResetEntry},
        {"index list after clear", false, kClearCache},
    };
    uint16_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRemoteListReference* list = q.List(c.selector ? kListKindSelector : kListKindIndex, id++);
        Listener listener;
        auto request = [&] {
            if (c.selector)
                cache.RequestSelectorTexts(&q.core(), q.proxy, list, 1, &listener);
            else
                cache.RequestIndexList(&q.core(), q.proxy, list, 2, &listener);
        };
        auto answer = [&](ZVG::CRequestHandle r, uint8_t status, uint16_t index, const char* text) {
            if (c.selector)
                SelectorFor(r, status, list, index, 40, text);
            else
                IndexItemFor(r, status, list, uint16_t(index + 1), text);
        };
        auto firstText = [&] {
            return c.selector ? cache.GetSelectorItem(list, 0).text : cache.GetIndexListItem(list, 1);
        };
        auto state = [&] { return c.selector ? cache.GetSelectorState(list) : cache.GetIndexListState(list); };

        request();
        const ZVG::CRequestHandle old = Outstanding();
        if (c.reset == kResetEntry) {
            if (c.selector)
                cache.ResetSelector(list, 2);
            else
                cache.ResetIndexList(list);
        } else {
            cache.Clear();
        }
        request();
        const auto requests = cache.GetPool().GetRequests();
        ASSERT_EQ(requests.size(), 2u);
        const ZVG::CRequestHandle fresh = requests[1];
        ASSERT_FALSE(fresh == old);

        // The old request's items, one of a multi-item answer, then its failure.
        answer(old, 1, 0, "Old");
        answer(old, 2, 1, "Old");
        answer(old, 0, 0, "");
        EXPECT_NE(firstText(), "Old");
        EXPECT_EQ(state(), RemoteListCache::kStateFetching);
        EXPECT_TRUE(listener.selectors.empty() && listener.indexLists.empty());
        EXPECT_EQ(cache.GetPool().GetRequests(), std::vector<ZVG::CRequestHandle>{fresh});

        // The new request's answer fills the list and goes on with the next item.
        answer(fresh, 1, 0, "New");
        EXPECT_EQ(firstText(), "New");
        EXPECT_EQ(state(), RemoteListCache::kStateFetching);
        const auto next = cache.GetPool().GetRequests();
        ASSERT_EQ(next.size(), 1u);
        EXPECT_FALSE(next[0] == fresh);
        cache.GetPool().CancelAll();
        cache.Clear();
    }
}
