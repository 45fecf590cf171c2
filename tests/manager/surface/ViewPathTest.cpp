// The navigation path: recording the drill-down, matching steps to items, replaying a path on a
// rebuilt surface, the view slots; and the section title item.
#include <gtest/gtest.h>

#include <functional>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/surface/TitleComponent.h"
#include "manager/surface/ViewPath.h"

namespace {

// An item that carries path keys and, when selected, can bring its children (as an item whose
// children arrive from the engine would).
class PathItem : public BaseSurfaceComponent {
public:
    // The item is selectable, level-selecting and draggable, 120 px wide, and keeps its own copy
    // of the keys it reports.
    PathItem(int type, const ViewPathStep& k, const juce::String& name)
        : BaseSurfaceComponent(true, true, type, 0, 120, false, name, {}, {}, true, nullptr), keys(k)
    {
    }
    // The whole step is overwritten with the stored keys, and the text is then set to a value that
    // never equals the recorded one. Matches that still succeed therefore rest on the keys alone.
    void FillPathStep(ViewPathStep& step) const override
    {
        step = keys;
        step.text = "not compared";
    }
    // The count rises before the callback runs, so it records the selection even when the callback
    // adds children.
    void OnSelectedHook() override
    {
        ++selectedCalls;
        if (onSelected)
            onSelected(*this);
    }
    ViewPathStep keys;
    std::function<void(PathItem&)> onSelected;
    int selectedCalls = 0;
};

// Each helper below fills only the keys of one item type and leaves every other field at its
// default.
ViewPathStep Device(uint16_t major, uint16_t minor, uint32_t serial, uint16_t sub)
{
    ViewPathStep s;
    s.deviceMajor = major;
    s.deviceMinor = minor;
    s.deviceSerial = serial;
    s.deviceSubIndex = sub;
    return s;
}
ViewPathStep Index(uint16_t i)
{
    ViewPathStep s;
    s.index = i;
    return s;
}
// paramKey1 is 32 bits wide; the cases use 70000, above the 16-bit range, so all of its bits take
// part in matching.
ViewPathStep Param(uint32_t a, uint16_t b, uint16_t c, uint16_t d)
{
    ViewPathStep s;
    s.paramKey1 = a;
    s.paramKey2 = b;
    s.paramKey3 = c;
    s.paramKey4 = d;
    return s;
}
ViewPathStep Controller(uint16_t a, uint16_t b, uint16_t c)
{
    ViewPathStep s;
    s.controller1 = a;
    s.controller2 = b;
    s.controller3 = c;
    return s;
}

class ViewPathTest : public ::testing::Test {
protected:
    // The surface is only sized and never put on the desktop, so these tests need no display.
    ViewPathTest() { surface.setSize(800, 600); }
    PathItem* AddDevice(const ViewPathStep& id, const juce::String& name)
    {
        auto* d = new PathItem(SurfaceItemType::kDevice, id, name);
        surface.AddTopLevelItem(d);
        return d;
    }
    // The child is attached to the right of its parent with the values 8 and 0, which puts it one
    // level deeper than the parent.
    static PathItem* AddChild(SurfaceItem* parent, int type, const ViewPathStep& keys, const juce::String& name)
    {
        auto* c = new PathItem(type, keys, name);
        c->AddToParent(parent, SurfaceRelation::kRight, 8, 0, false);
        return c;
    }
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
    ViewPath path;
};

TEST_F(ViewPathTest, StepsMatchOnTheKeysOfTheirTypeOnly)
{
    struct Case {
        int type;
        ViewPathStep itemKeys;
        ViewPathStep stepKeys;
        bool matches;
    };
    const Case cases[] = {
        {SurfaceItemType::kDevice, Device(1, 2, 3, 4), Device(1, 2, 3, 4), true},
        {SurfaceItemType::kDevice, Device(1, 2, 3, 4), Device(1, 2, 3, 5), false},
        {SurfaceItemType::kDevice, Device(1, 2, 3, 4), Device(9, 2, 3, 4), false},
        {SurfaceItemType::kInput, Index(3), Index(3), true},
        {SurfaceItemType::kInput, Index(3), Index(4), false},
        {SurfaceItemType::kOutput, Index(3), Index(3), true},
        {SurfaceItemType::kOutputClock, Index(0), Index(1), false},
        {SurfaceItemType::kOutputController, Index(7), Index(7), true},
        {SurfaceItemType::kParameter, Param(70000, 2, 3, 4), Param(70000, 2, 3, 4), true},
        {SurfaceItemType::kParameter, Param(70000, 2, 3, 4), Param(70000, 2, 3, 5), false},
        {SurfaceItemType::kController, Controller(1, 2, 3), Controller(1, 2, 3), true},
        {SurfaceItemType::kController, Controller(1, 2, 3), Controller(1, 0, 3), false},
        // Not a recorded type: never matches.
        {SurfaceItemType::kDestination, Index(1), Index(1), false},
    };
    // Each case is checked twice: first under its own type, then with the step's type switched.
    // Both checks use the same keys, so the second one shows that a different type alone prevents
    // a match.
    for (const Case& c : cases) {
        PathItem item(c.type, c.itemKeys, "x");
        ViewPathStep step = c.stepKeys;
        step.itemType = c.type;
        EXPECT_EQ(ViewPath::StepMatches(item, step), c.matches) << "type " << c.type;
        // Input becomes output and every other type becomes input. Input and output share the
        // index key, so only the type tells them apart.
        step.itemType = c.type == SurfaceItemType::kInput ? SurfaceItemType::kOutput : SurfaceItemType::kInput;
        EXPECT_FALSE(ViewPath::StepMatches(item, step)) << "type " << c.type << " against another type";
    }
}

TEST_F(ViewPathTest, BuildingCutsThePathToTheItemsDepth)
{
    PathItem* dev = AddDevice(Device(1, 2, 3, 0), "dev");
    PathItem* out = AddChild(dev, SurfaceItemType::kOutput, Index(2), "out");
    PathItem* param = AddChild(out, SurfaceItemType::kParameter, Param(5, 6, 7, 8), "param");
    PathItem* ctl = AddChild(param, SurfaceItemType::kController, Controller(1, 1, 1), "ctl");
    // Each call records one item of the chain dev → out → param → ctl, one level deeper each time,
    // which gives a four-step path.
    for (PathItem* i : {dev, out, param, ctl})
        path.BuildViewPath(*i);
    ASSERT_EQ(path.GetCurrentPath().size(), 4u);
    const ViewPathStep& first = path.GetCurrentPath()[0];
    EXPECT_EQ(first.itemType, SurfaceItemType::kDevice);
    EXPECT_EQ(first.deviceSerial, 3u);
    EXPECT_EQ(path.GetCurrentPath()[1].itemType, SurfaceItemType::kOutput);
    EXPECT_EQ(path.GetCurrentPath()[1].index, 2);
    EXPECT_EQ(path.GetCurrentPath()[2].paramKey4, 8);

    // A new item at depth 1 after a drill-down to depth 3.
    PathItem* input = AddChild(dev, SurfaceItemType::kInput, Index(0), "in");
    // The input sits at depth 1, so the path is cut after the device step and the input is added:
    // 2 steps, even though the path was 4 deep before.
    path.BuildViewPath(*input);
    ASSERT_EQ(path.GetCurrentPath().size(), 2u);
    EXPECT_EQ(path.GetCurrentPath()[0].deviceSerial, 3u);
    EXPECT_EQ(path.GetCurrentPath()[1].itemType, SurfaceItemType::kInput);

    // An item of a type that is not recorded only cuts.
    auto* dest = new PathItem(SurfaceItemType::kDestination, Index(0), "dest");
    dest->AddToParent(dev, SurfaceRelation::kRight, 8, 0, false);
    // The destination is also at depth 1, so the path is cut back to the device step, but a
    // destination is not a recorded type and adds no step.
    path.BuildViewPath(*dest);
    EXPECT_EQ(path.GetCurrentPath().size(), 1u);
}

TEST_F(ViewPathTest, NextStepFindsThePlaceReached)
{
    PathItem* dev = AddDevice(Device(1, 1, 1, 0), "dev");
    PathItem* out = AddChild(dev, SurfaceItemType::kOutput, Index(1), "out");
    PathItem* other = AddChild(dev, SurfaceItemType::kOutput, Index(5), "other");
    // An empty path gives no next step, whether or not an item is passed.
    EXPECT_EQ(ViewPath::NextStep({}, nullptr), nullptr);
    EXPECT_EQ(ViewPath::NextStep({}, dev), nullptr);
    path.BuildViewPath(*dev);
    path.BuildViewPath(*out);
    const ViewPath::Path& p = path.GetCurrentPath();
    // With no item the replay starts at step 0. From dev, which matches step 0, the next step is
    // step 1.
    EXPECT_EQ(ViewPath::NextStep(p, nullptr), &p[0]);
    EXPECT_EQ(ViewPath::NextStep(p, dev), &p[1]);
    EXPECT_EQ(ViewPath::NextStep(p, out), nullptr);   // the last step
    EXPECT_EQ(ViewPath::NextStep(p, other), nullptr); // no step matches
}

TEST_F(ViewPathTest, ReplayTellsEqualOutputsApartByTheirDevice)
{
    // The drill-down to device B's output 1, recorded and stored in a slot.
    PathItem* a = AddDevice(Device(1, 0, 100, 0), "A");
    // Both devices have the same keys except the serial (100 and 200), so only the serial tells
    // them apart.
    PathItem* b = AddDevice(Device(1, 0, 200, 0), "B");
    path.BuildViewPath(*b);
    path.BuildViewPath(*AddChild(b, SurfaceItemType::kOutput, Index(1), "B out 1"));
    path.SaveSlot(2);
    (void)a;

    // The surface is rebuilt; children arrive when their device is selected.
    surface.ClearSurface();
    // The outputs are added only once per device, as outputs 0 and 1, and are named after the
    // device.
    auto bringOutputs = [](PathItem& device) {
        if (device.GetFirstChild())
            return;
        for (uint16_t i = 0; i < 2; ++i)
            AddChild(&device, SurfaceItemType::kOutput, Index(i), device.GetItemName() + " out " + juce::String(i));
    };
    PathItem* a2 = AddDevice(Device(1, 0, 100, 0), "A");
    PathItem* b2 = AddDevice(Device(1, 0, 200, 0), "B");
    a2->onSelected = bringOutputs;
    b2->onSelected = bringOutputs;
    // Device A now has an output with index 1 as well, so a replay that ignored the device step
    // could pick the wrong output.
    bringOutputs(*a2); // device A's outputs are there too, with the same indexes

    path.LoadSlot(2);
    ASSERT_TRUE(path.IsReplaying());
    // The first call finds the device that matches step 0 and selects it. The selection calls
    // onSelected, which gives B its outputs.
    EXPECT_EQ(path.FollowViewPath(surface), b2);
    EXPECT_EQ(surface.GetSelectedItem(), b2);
    EXPECT_EQ(b2->selectedCalls, 1);
    ASSERT_NE(b2->GetFirstChild(), nullptr);

    // Passing b2 as the item reached means step 1 (output 1) is looked for among B's children
    // only, never among A's.
    BaseSurfaceComponent* chosen = path.FollowViewPath(surface, b2);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->GetItemName(), "B out 1");
    EXPECT_EQ(chosen->GetParentItem(), b2);
    EXPECT_TRUE(path.IsReplaying());
    // From the last step's item (the default: the selected item) the replay is over.
    EXPECT_EQ(path.FollowViewPath(surface), nullptr);
    EXPECT_FALSE(path.IsReplaying());
}

TEST_F(ViewPathTest, AReplayWhoseStepIsGoneStopsThereAndStaysFilled)
{
    PathItem* dev = AddDevice(Device(2, 0, 7, 0), "dev");
    path.BuildViewPath(*dev);
    path.BuildViewPath(*AddChild(dev, SurfaceItemType::kOutput, Index(3), "out 3"));

    surface.ClearSurface();
    PathItem* again = AddDevice(Device(2, 0, 7, 0), "dev");
    PathItem* out0 = AddChild(again, SurfaceItemType::kOutput, Index(0), "out 0"); // output 3 was removed
    path.LoadSlot(ViewPath::kSlotCount); // beyond the slots: the current path
    // Step 0 still matches the rebuilt device with serial 7, so it is found and selected.
    EXPECT_EQ(path.FollowViewPath(surface), again);
    // No child of the device has index 3, so the search returns nothing, but the replay keeps
    // running.
    EXPECT_EQ(path.FollowViewPath(surface, again), nullptr);
    EXPECT_TRUE(path.IsReplaying());
    EXPECT_EQ(surface.GetSelectedItem(), again);
    // A later step from an item that matches no step ends it.
    EXPECT_EQ(path.FollowViewPath(surface, out0), nullptr);
    EXPECT_FALSE(path.IsReplaying());
}

TEST_F(ViewPathTest, SlotsAndRestore)
{
    PathItem* dev = AddDevice(Device(3, 0, 1, 0), "dev");
    path.BuildViewPath(*dev);
    path.SaveSlot(0);
    // Slots -1 and kSlotCount are out of range; the checks show that only slot 0 received a copy.
    path.SaveSlot(-1);
    path.SaveSlot(ViewPath::kSlotCount);
    EXPECT_EQ(path.GetSlot(0).size(), 1u);
    EXPECT_TRUE(path.GetSlot(1).empty());

    // An empty slot: nothing to replay, nothing selected.
    path.LoadSlot(1);
    EXPECT_FALSE(path.IsReplaying());
    EXPECT_EQ(path.FollowViewPath(surface), nullptr);
    EXPECT_EQ(surface.GetSelectedItem(), nullptr);

    // Restore copies the current path only while no replay runs.
    path.RestoreViewPath();
    ASSERT_EQ(path.GetReplayPath().size(), 1u);
    PathItem* out = AddChild(dev, SurfaceItemType::kOutput, Index(0), "out");
    path.BuildViewPath(*out);
    // The first restore left a replay running, so this second one leaves the replay path at one
    // step.
    path.RestoreViewPath();
    EXPECT_EQ(path.GetReplayPath().size(), 1u);
    path.EndReplay();
    // Once the replay has ended, the restore copies the current two-step path.
    path.RestoreViewPath();
    EXPECT_EQ(path.GetReplayPath().size(), 2u);
    // The slot kept its own copy.
    EXPECT_EQ(path.GetSlot(0).size(), 1u);
}

TEST_F(ViewPathTest, TitleItemIsACompactUnselectableTitle)
{
    auto* title = new TitleComponent("Outputs");
    title->AddToParent(AddDevice(Device(1, 1, 1, 0), "dev"), SurfaceRelation::kRight, 8, 0, false);
    EXPECT_EQ(title->GetType(), SurfaceItemType::kSectionTitle);
    // The title item has a fixed width of 240 px.
    EXPECT_EQ(title->getWidth(), 240);
    EXPECT_TRUE(title->IsCompact());
    EXPECT_TRUE(title->IsTitleStyle());
    EXPECT_EQ(title->GetItemName(), "Outputs");
    EXPECT_EQ(title->GetMessenger(), nullptr);
    EXPECT_FALSE(title->IsSelectable() || title->IsLevelSelect() || title->IsDraggable());
    // The title is not selectable, so this call neither selects it nor makes it the current item
    // of level 1, its level under the device.
    title->Select(true);
    EXPECT_EQ(surface.GetSelectedItem(), nullptr);
    EXPECT_EQ(surface.GetCurrentItem(1), nullptr);
}

} // namespace
