// The request pool against a real engine whose name requests stay pending until cancelled.
#include "engine/core/AsyncPool.h"

#include <gtest/gtest.h>

#include <vector>

#include "EngineNetworkRig.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"

using ZTest::EngineNetworkRig;

namespace {

const ZVNS::DeviceID kAsked(0x0102, 0x0304, 0x05060708, 0);
// One pass of the engine's tasks: a cancelled request has ended after it.
constexpr uint32_t kTaskPassMs = 50;

// A result handler that asks whether its result is wanted and then removes the request, as
// owners do.
struct PoolOwner : ZVNS::IRemoteDevice_GetName_AsyncReturnHandler {
    void OnGetNameResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t, const ZVNS::UTF8String&) override
    {
        wanted.push_back(pool.IsWanted(request));
        pooled.push_back(pool.Contains(request));
        emptyAfter.push_back(pool.Remove(request));
        results.push_back(ok);
    }
    ZVNS::AsyncPool pool;
    std::vector<bool> wanted, pooled, emptyAfter;
    std::vector<uint8_t> results;
};

class AsyncPoolTest : public testing::Test {
protected:
    AsyncPoolTest()
    {
        core().Connect();
        rig.Pump();
        CVESKCoreLock lock(core());
        proxy = RemoteDevice::Create(&core());
        proxy->device = kAsked;
        proxy->state = RemoteDevice::kStateIdentified;
    }
    ~AsyncPoolTest() override { ZVG::CTrashCanItem::Release(proxy); }

    CVESKCore& core() { return *rig[0].core; }
    ZVG::CRequestHandle Ask(ZVNS::IRemoteDevice_GetName_AsyncReturnHandler* handler, uint16_t mode)
    {
        return proxy->GetName(handler, mode);
    }

    EngineNetworkRig rig{1};
    RemoteDevice* proxy = nullptr;
};

} // namespace

TEST_F(AsyncPoolTest, PoolsPendingRequestsOnceAndForgetsThemOnRemove)
{
    PoolOwner owner;
    ZVG::CRequestHandle a = Ask(&owner, 1);
    ZVG::CRequestHandle b = Ask(&owner, 2);
    ASSERT_TRUE(a && b);

    // Without an engine nothing is pooled or cancelled.
    EXPECT_FALSE(owner.pool.Add(a));
    EXPECT_FALSE(owner.pool.CancelAll());
    EXPECT_TRUE(owner.pool.IsEmpty());

    owner.pool.SetEngine(&core());
    EXPECT_FALSE(owner.pool.Add(ZVG::CRequestHandle{}));
    EXPECT_TRUE(owner.pool.Add(a));
    EXPECT_TRUE(owner.pool.Add(b));
    EXPECT_TRUE(owner.pool.Add(a)); // already pooled: one item still
    EXPECT_EQ(owner.pool.GetRequests(), (std::vector<ZVG::CRequestHandle>{a, b}));
    EXPECT_TRUE(owner.pool.IsWanted(a) && owner.pool.Contains(b));

    EXPECT_FALSE(owner.pool.Remove(ZVG::CRequestHandle{})); // not pooled: nothing changes
    EXPECT_EQ(owner.pool.GetCount(), 2u);
    EXPECT_FALSE(owner.pool.Remove(a));
    EXPECT_FALSE(owner.pool.IsWanted(a));
    EXPECT_FALSE(owner.pool.Contains(a));
    EXPECT_TRUE(owner.pool.Remove(b));
    EXPECT_TRUE(owner.pool.Remove(b));

    // A request that has ended before it could be pooled gets no item.
    {
        CVESKCoreLock lock(core());
        EXPECT_TRUE(core().CancelRequest(a));
    }
    rig.Advance(kTaskPassMs);
    EXPECT_FALSE(owner.pool.Add(a));
    EXPECT_TRUE(owner.pool.IsEmpty());
    CVESKCoreLock lock(core());
    EXPECT_TRUE(core().CancelRequest(b));
}

TEST_F(AsyncPoolTest, CancelAllCancelsWhatIsPendingAndEmptiesThePool)
{
    PoolOwner owner;
    owner.pool.SetEngine(&core());
    ZVG::CRequestHandle a = Ask(&owner, 1);
    ZVG::CRequestHandle b = Ask(&owner, 2);
    ASSERT_TRUE(owner.pool.Add(a) && owner.pool.Add(b));

    // Each handler hears of its cancellation inside CancelAll: still pooled, no longer wanted,
    // and it removes its own item.
    EXPECT_TRUE(owner.pool.CancelAll());
    EXPECT_EQ(owner.results, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(owner.wanted, (std::vector<bool>{false, false}));
    EXPECT_EQ(owner.pooled, (std::vector<bool>{true, true}));
    EXPECT_EQ(owner.emptyAfter, (std::vector<bool>{false, true}));
    rig.Advance(kTaskPassMs);
    EXPECT_FALSE(core().IsRequestPending(a) || core().IsRequestPending(b));
    EXPECT_FALSE(owner.pool.CancelAll());

    // A handler that keeps its item: the pool is emptied all the same, and a request that ended
    // on its own is not cancelled again.
    struct Keeper : ZVNS::IRemoteDevice_GetName_AsyncReturnHandler {
        void OnGetNameResult(ZVG::CRequestHandle, uint8_t, uint16_t, const ZVNS::UTF8String&) override { ++calls; }
        int calls = 0;
    } keeper;
    ZVG::CRequestHandle c = Ask(&keeper, 3);
    ZVG::CRequestHandle d = Ask(&keeper, 4);
    ASSERT_TRUE(owner.pool.Add(c) && owner.pool.Add(d));
    {
        CVESKCoreLock lock(core());
        EXPECT_TRUE(core().CancelRequest(c));
    }
    rig.Advance(kTaskPassMs);
    EXPECT_EQ(keeper.calls, 1);
    EXPECT_TRUE(owner.pool.CancelAll());
    EXPECT_EQ(keeper.calls, 2);
    EXPECT_TRUE(owner.pool.IsEmpty());
}
