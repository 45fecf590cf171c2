// Engine object base: the pointer arrays of handler lists and the destruction watchers.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/core/VESKObject.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/FakeClock.h"

namespace {

int a, b, c, d;

// The entries a reader sees: from index 0 up to the count or the first empty entry.
std::vector<int*> Visible(const CPointerArray<int>& array)
{
    std::vector<int*> out;
    for (uint32_t i = 0; i < array.GetCount() && array.Get(i); ++i)
        out.push_back(array.Get(i));
    return out;
}

} // namespace

TEST(PointerArrayTest, AddReusesTrailingEmptiesAndRemoveShiftsDown)
{
    CPointerArray<int> array;
    EXPECT_EQ(array.Add(&a), 0);
    EXPECT_EQ(array.Add(&b), 1);
    EXPECT_EQ(array.Add(&c), 2);
    EXPECT_EQ(array.Add(&a), 3); // the same pointer may be there twice

    // The first equal entry goes; later ones move down, the count stays.
    array.Remove(&a);
    EXPECT_EQ(Visible(array), (std::vector<int*>{&b, &c, &a}));
    EXPECT_EQ(array.GetCount(), 4u);
    EXPECT_EQ(array.Get(3), nullptr);
    array.Remove(&d); // not there: nothing changes
    EXPECT_EQ(Visible(array), (std::vector<int*>{&b, &c, &a}));

    // Two removals leave a trailing run of two; an add takes its first entry.
    array.Remove(&b);
    array.Remove(&c);
    EXPECT_EQ(Visible(array), (std::vector<int*>{&a}));
    EXPECT_EQ(array.Add(&d), 1);
    EXPECT_EQ(array.Add(&b), 2);
    EXPECT_EQ(array.Add(&c), 3);
    EXPECT_EQ(array.GetCount(), 4u);
    // Full again: the array grows.
    EXPECT_EQ(array.Add(&c), 4);
    EXPECT_EQ(array.GetCount(), 5u);

    // A null pointer empties the array, through either operation.
    EXPECT_EQ(array.Add(nullptr), 0);
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.Add(&a), 0);
    array.Remove(nullptr);
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.Get(0), nullptr);
}

namespace {

class Watcher : public ZVNS::IObject_NotificationHandler {
public:
    void OnObjectDestroyed(CVESKObject* object) override
    {
        seen.push_back(object);
        if (releaseIt)
            object->Release();
    }
    std::vector<CVESKObject*> seen;
    bool releaseIt = false;
};

} // namespace

TEST(VESKObjectTest, WatchersHearOfTheEndOnceEvenWhenTheyReleaseTheObject)
{
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(3, &threads, kEngineSectionsMaker);

    auto* object = new CVESKObject(CVESKObject::kOrderOther, 3, core);
    EXPECT_EQ(object->GetOwner(), object);
    EXPECT_EQ(object->GetCore(), core);
    ASSERT_TRUE(core->GetTrashCan().Add(object));
    Watcher first, second;
    second.releaseIt = true; // the holder's own reference, dropped as it hears of the end
    object->AddWatcher(&first);
    object->AddWatcher(&second);
    const uint32_t callsBefore = core->GetStatistics().callback.GetCount();

    object->Release();
    EXPECT_EQ(first.seen, (std::vector<CVESKObject*>{object}));
    EXPECT_EQ(second.seen, (std::vector<CVESKObject*>{object}));
    EXPECT_EQ(core->GetStatistics().callback.GetCount(), callsBefore + 2);
    EXPECT_EQ(core->GetTrashCan().GetCount(), 0u);

    // The trash can's sweep ends objects whatever their count; watchers hear of it the same way.
    auto* held = new CVESKObject(CVESKObject::kOrderOther, 3, core);
    ASSERT_TRUE(core->GetTrashCan().Add(held));
    held->AddRef();
    Watcher third;
    held->AddWatcher(&third);
    core->GetTrashCan().DeleteAll();
    EXPECT_EQ(third.seen.size(), 1u);
    core->Destroy();
}
