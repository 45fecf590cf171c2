// The request pool against a real engine whose requests stay pending until the test ends them.
#include "manager/link/AsyncPool.h"

#include <gtest/gtest.h>

#include "EngineQueryRig.h"

using ZManagerTest::EngineQueryRig;
using ZManagerTest::kTaskPassMs;

namespace {

// A result handler that removes its request from the pool first thing, as owners do.
struct PoolOwner : ZVNS::IRemoteDevice_GetName_AsyncReturnHandler {
    void OnGetNameResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t, const ZVNS::UTF8String&) override
    {
        emptyAfter.push_back(pool.Remove(request));
        results.push_back(ok);
    }
    AsyncPool pool;
    std::vector<bool> emptyAfter;
    std::vector<uint8_t> results;
};

} // namespace

TEST(AsyncPool, TracksPendingRequestsOnceAndForgetsThemOnRemove)
{
    EngineQueryRig q;
    PoolOwner owner;
    EXPECT_FALSE(owner.pool.Add(nullptr)); // no engine yet
    EXPECT_FALSE(owner.pool.CancelAll());
    owner.pool.SetEngine(&q.core());

    ZVG::CRequestHandle a = q.proxy->GetName(&owner, 1);
    ZVG::CRequestHandle b = q.proxy->GetName(&owner, 2);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(owner.pool.Add(a));
    EXPECT_TRUE(owner.pool.Add(b));
    EXPECT_TRUE(owner.pool.Add(a)); // the existing item is reused
    EXPECT_EQ(owner.pool.GetRequests(), (std::vector<ZVG::CRequestHandle>{a, b}));

    // A handle the pool does not hold changes nothing.
    EXPECT_FALSE(owner.pool.Remove(ZVG::CRequestHandle{}));
    EXPECT_EQ(owner.pool.GetCount(), 2);
    EXPECT_FALSE(owner.pool.Remove(a));
    EXPECT_TRUE(owner.pool.Remove(b));
    EXPECT_TRUE(owner.pool.Remove(b));

    // A request that has ended before it could be added gets no item.
    EXPECT_TRUE(q.core().CancelRequest(a));
    q.rig.Advance(kTaskPassMs);
    EXPECT_FALSE(owner.pool.Add(a));
    EXPECT_EQ(owner.pool.GetCount(), 0);
}

TEST(AsyncPool, CancelAllCancelsWhatIsPendingAndEmptiesThePool)
{
    EngineQueryRig q;
    PoolOwner owner;
    owner.pool.SetEngine(&q.core());
    ZVG::CRequestHandle a = q.proxy->GetName(&owner, 1);
    ZVG::CRequestHandle b = q.proxy->GetName(&owner, 2);
    ASSERT_TRUE(owner.pool.Add(a) && owner.pool.Add(b));

    // Each cancellation calls the handler at once; it removes its item from inside CancelAll.
    EXPECT_TRUE(owner.pool.CancelAll());
    EXPECT_EQ(owner.results, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(owner.emptyAfter, (std::vector<bool>{false, true}));
    EXPECT_EQ(owner.pool.GetCount(), 0);

    // Requests that all ended while their handler kept the items: nothing to cancel, and the
    // pool is emptied all the same.
    struct Forgetful : ZVNS::IRemoteDevice_GetName_AsyncReturnHandler {
        void OnGetNameResult(ZVG::CRequestHandle, uint8_t, uint16_t, const ZVNS::UTF8String&) override { ++calls; }
        int calls = 0;
    } forgetful;
    ZVG::CRequestHandle c = q.proxy->GetName(&forgetful, 3);
    ZVG::CRequestHandle d = q.proxy->GetName(&forgetful, 4);
    ASSERT_TRUE(owner.pool.Add(c) && owner.pool.Add(d));
    q.core().CancelRequest(c);
    q.core().CancelRequest(d);
    q.rig.Advance(kTaskPassMs);
    EXPECT_EQ(owner.pool.GetCount(), 2);
    EXPECT_FALSE(owner.pool.CancelAll());
    EXPECT_EQ(owner.pool.GetCount(), 0);
    EXPECT_EQ(forgetful.calls, 2);
}
