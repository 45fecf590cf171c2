#include "protocol/runtime/TrashCan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "support/FakeClock.h"

namespace {

constexpr uint16_t kKindInput = 4;
constexpr uint16_t kKindOutput = 3;
constexpr uint8_t kOrderRemote = 10;

// Records its destruction (kind, handle) in a shared log; may hold a reference to another item
// and drop it when destroyed, as engine objects do with their parents.
class TestItem : public ZVG::CTrashCanItem {
public:
    TestItem(uint16_t kind, uint8_t order, std::vector<std::pair<uint16_t, uint32_t>>* log = nullptr)
        : CTrashCanItem(kind, order), m_log(log)
    {
    }
    ~TestItem() override
    {
        if (m_log)
            m_log->emplace_back(GetKind(), m_registeredHandle);
        CTrashCanItem::Release(m_held);
    }
    void Registered() { m_registeredHandle = GetHandle(); }
    ZVG::CTrashCanItem* m_held = nullptr;

private:
    std::vector<std::pair<uint16_t, uint32_t>>* m_log;
    uint32_t m_registeredHandle = 0;
};

TestItem* AddItem(ZVG::CTrashCan& can, uint16_t kind, uint8_t order = 0,
                  std::vector<std::pair<uint16_t, uint32_t>>* log = nullptr)
{
    auto* item = new TestItem(kind, order, log);
    EXPECT_TRUE(can.Add(item));
    item->Registered();
    return item;
}

TEST(TrashCan, HandlesGrowByOneWrapPastMaxAndSkipTakenOnes)
{
    ZVG::CTrashCan can;
    ZVG::CTrashCan::SetNextHandle(1);
    TestItem* a = AddItem(can, kKindInput);
    TestItem* b = AddItem(can, kKindInput);
    EXPECT_EQ(a->GetHandle(), 1u);
    EXPECT_EQ(b->GetHandle(), 2u);
    EXPECT_EQ(a->GetOwner(), &can);

    ZVG::CTrashCan::SetNextHandle(0xFFFFFFFFu);
    TestItem* c = AddItem(can, kKindInput);
    EXPECT_EQ(c->GetHandle(), 0xFFFFFFFFu);
    // The counter wraps to 1, which a and b still hold, so the next free handle is 3; never 0.
    TestItem* d = AddItem(can, kKindInput);
    EXPECT_EQ(d->GetHandle(), 3u);
    EXPECT_EQ(ZVG::CTrashCan::GetNextHandle(), 4u);
    EXPECT_EQ(can.GetCount(), 4u);
    EXPECT_EQ(can.GetMaxCount(), 4u);

    // Released handles can be given again after a wrap.
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(can.GetCount(), 3u);
    EXPECT_EQ(can.GetMaxCount(), 4u);
    ZVG::CTrashCan::SetNextHandle(1);
    TestItem* e = AddItem(can, kKindInput);
    EXPECT_EQ(e->GetHandle(), 1u);

    EXPECT_FALSE(can.Add(nullptr));
    EXPECT_FALSE(can.Add(e)) << "an item already registered gets no second handle";
    EXPECT_EQ(e->GetHandle(), 1u);
}

TEST(TrashCan, AddStampsRegistrationTimeFromTheClock)
{
    ZTest::FakeClock clock(0x1'0000'1234ull); // only the low 32 bits are kept
    ZVG::CTrashCan can;
    TestItem* a = AddItem(can, kKindInput);
    EXPECT_EQ(a->GetRegisteredMs(), 0x1234u);
}

TEST(TrashCan, LookupByKindAddsAReferenceOnlyForTheRightKind)
{
    ZVG::CTrashCan can;
    TestItem* in = AddItem(can, kKindInput);
    const uint32_t h = in->GetHandle();

    struct Case {
        uint32_t handle;
        uint16_t kind;
        bool found;
    };
    const Case cases[] = {
        {h, kKindInput, true},
        {h, kKindOutput, false},
        {h + 1000, kKindInput, false},
        {0, kKindInput, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        SCOPED_TRACE(c.kind);
        ZVG::CTrashCanItem* got = can.LookupOfKind(c.handle, c.kind);
        EXPECT_EQ(got != nullptr, c.found);
        EXPECT_EQ(in->GetRefCount(), c.found ? 2 : 1);
        if (got) {
            EXPECT_EQ(got, in);
            EXPECT_EQ(got->Release(), 1);
        }
    }

    ZVG::CTrashCanItem* any = can.Lookup(h);
    ASSERT_EQ(any, in);
    EXPECT_EQ(in->GetRefCount(), 2);
    ZVG::CTrashCanItem* at = can.GetAt(0);
    EXPECT_EQ(at, in);
    EXPECT_EQ(in->GetRefCount(), 3);
    EXPECT_EQ(can.GetAt(1), nullptr);
    EXPECT_EQ(ZVG::CTrashCanItem::Release(any), 2);
    EXPECT_EQ(any, nullptr);
    EXPECT_EQ(ZVG::CTrashCanItem::Release(at), 1);
}

TEST(TrashCan, LastReleaseUnregistersAndDeletes)
{
    std::vector<std::pair<uint16_t, uint32_t>> log;
    ZVG::CTrashCan can;
    TestItem* item = AddItem(can, kKindInput, 0, &log);
    const uint32_t h = item->GetHandle();
    item->AddRef();
    EXPECT_EQ(item->Release(), 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(can.Lookup(h)->Release(), 1); // still registered

    ZVG::CTrashCanItem* ref = item;
    EXPECT_EQ(ZVG::CTrashCanItem::Release(ref), 0);
    EXPECT_EQ(ref, nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, h);
    EXPECT_EQ(can.GetCount(), 0u);
    EXPECT_EQ(can.Lookup(h), nullptr);
}

TEST(TrashCan, LookupNeverRevivesAnItemWhoseCountReachedZero)
{
    std::vector<std::pair<uint16_t, uint32_t>> log;
    ZVG::CTrashCan can;
    TestItem* item = AddItem(can, kKindInput, 0, &log);
    const uint32_t h = item->GetHandle();

    // Hold the trash-can lock so that the releasing thread stops between its count reaching 0
    // and taking the item out of the tree: the window in which a lookup could find it.
    can.GetMutex().Lock();
    std::thread releaser([item] { item->Release(); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (item->GetRefCount() != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(item->GetRefCount(), 0);

    EXPECT_EQ(can.Lookup(h), nullptr);
    EXPECT_EQ(can.LookupOfKind(h, kKindInput), nullptr);
    EXPECT_EQ(can.GetAt(0), nullptr);
    EXPECT_EQ(item->GetRefCount(), 0);
    can.GetMutex().Unlock();
    releaser.join();

    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(can.GetCount(), 0u);
}

TEST(TrashCan, DeleteAllDestroysHighestOrderFirstEachInHandleOrder)
{
    std::vector<std::pair<uint16_t, uint32_t>> log;
    ZVG::CTrashCan can;
    // Kinds double as labels; orders interleaved in handle order.
    std::vector<uint32_t> h(6);
    h[1] = AddItem(can, 1, 0, &log)->GetHandle();
    h[2] = AddItem(can, 2, kOrderRemote, &log)->GetHandle();
    TestItem* held = AddItem(can, 3, 0, &log);
    h[3] = held->GetHandle();
    h[4] = AddItem(can, 4, ZVG::CTrashCanItem::kDestructionOrderFirst, &log)->GetHandle();
    h[5] = AddItem(can, 5, kOrderRemote, &log)->GetHandle();
    held->AddRef(); // still held by someone: destroyed all the same

    can.DeleteAll();
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {4, h[4]}, {2, h[2]}, {5, h[5]}, {1, h[1]}, {3, h[3]}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(can.GetCount(), 0u);
    EXPECT_EQ(can.GetAt(0), nullptr);
    EXPECT_EQ(can.Lookup(h[1]), nullptr);
}

TEST(TrashCan, DeleteAllCopesWithDestructorsThatReleaseOtherItems)
{
    std::vector<std::pair<uint16_t, uint32_t>> log;
    {
        ZVG::CTrashCan can;
        // a holds the only reference to b, its neighbour in handle order and of the same order:
        // deleting a deletes b, so the walk must not step on to b afterwards.
        TestItem* a = AddItem(can, 1, kOrderRemote, &log);
        TestItem* b = AddItem(can, 2, kOrderRemote, &log);
        a->m_held = b;
        TestItem* c = AddItem(can, 3, kOrderRemote, &log);
        // d, destroyed first by its order, drops its reference to c before c's turn comes.
        TestItem* d = AddItem(can, 4, ZVG::CTrashCanItem::kDestructionOrderFirst, &log);
        c->AddRef();
        d->m_held = c;
        EXPECT_EQ(can.GetCount(), 4u);
        // The trash can's destructor runs DeleteAll.
    }
    std::vector<uint16_t> kinds;
    for (auto& e : log)
        kinds.push_back(e.first);
    EXPECT_EQ(kinds, (std::vector<uint16_t>{4, 1, 2, 3}));
}

} // namespace
