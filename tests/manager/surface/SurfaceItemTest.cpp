// Surface items: placement against the anchor, following it, the item tree, selection and the
// click that selects. Driven on a surface that is never shown; no display needed.
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"

namespace {

using ZTest::MakePlain;
using ZTest::RecordingItem;

class SurfaceItemTest : public ::testing::Test {
protected:
    // All positions in these tests are in viewport coordinates of this unshown 800 x 600 surface.
    SurfaceItemTest() { surface.setSize(800, 600); }
    // A free item on the viewport at a given place (follows nothing).
    SurfaceItem* Free(int x, int y, int w, int h)
    {
        // A bare item of the given size, placed on the viewport directly rather than added as a
        // top-level item.
        SurfaceItem* item = MakePlain(w, h);
        surface.GetViewport().addAndMakeVisible(item);
        // Following nothing, the item takes the offsets as its position, here (x, y).
        item->FollowComponent(nullptr, SurfaceRelation::kRight, x, y);
        return item;
    }
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
};

TEST_F(SurfaceItemTest, TargetFollowsRelationAndOffsets)
{
    // The anchor covers (100, 50) to (180, 80). The tested item is 40 x 20.
    SurfaceItem* anchor = Free(100, 50, 80, 30);
    juce::Component notAnItem;
    notAnItem.setBounds(300, 300, 50, 50);
    struct Case {
        juce::Component* anchor;
        int relation, dx, dy;
        juce::Point<int> expected;
    };
    // Traced from the anchor at (100, 50, 80, 30): kAbove gives y = 50 - 20 - 7 = 23; kRight gives
    // x = 100 + 80 + 5 = 185; kBelow gives y = 50 + 30 + 7 = 87; kLeft gives x = 100 - 40 - 5 =
    // 55. Unknown relations, non-items and null all yield the bare offsets (5, 7). With kLeft and
    // dx = 10000, x would be 100 - 40 - 10000 = -9940, and the bare offsets are used instead.
    const Case cases[] = {
        {anchor, SurfaceRelation::kAbove, 5, 7, {105, 23}},
        {anchor, SurfaceRelation::kRight, 5, 7, {185, 57}},
        {anchor, SurfaceRelation::kBelow, 5, 7, {105, 87}},
        {anchor, SurfaceRelation::kLeft, 5, 7, {55, 57}},
        // No previous sibling: below the anchor's own height.
        {anchor, SurfaceRelation::kBelowSubtree, 5, 7, {105, 87}},
        {anchor, 9, 5, 7, {5, 7}},
        {anchor, -1, 5, 7, {5, 7}},
        // Parked far to the left: the bare offsets.
        {anchor, SurfaceRelation::kLeft, 10000, 7, {10000, 7}},
        // Not an item: an empty rectangle at the origin.
        {&notAnItem, SurfaceRelation::kRight, 5, 7, {5, 7}},
        {&notAnItem, SurfaceRelation::kBelow, 5, 7, {5, 7}},
        {nullptr, SurfaceRelation::kBelow, 5, 7, {5, 7}},
    };
    SurfaceItem* item = MakePlain(40, 20);
    surface.GetViewport().addAndMakeVisible(item);
    for (const Case& c : cases) {
        item->FollowComponent(c.anchor, c.relation, c.dx, c.dy);
        EXPECT_EQ(item->getPosition(), c.expected) << "relation " << c.relation << " dx " << c.dx;
        // The target and the actual position agree when nothing else moved the item.
        EXPECT_EQ(item->GetTarget(), c.expected);
    }
    // The item is set to follow nothing before notAnItem, a local, goes out of scope.
    item->FollowComponent(nullptr, 0, 0, 0);
}

TEST_F(SurfaceItemTest, HiddenAnchorsArePassedUntilOneFollowsNothing)
{
    SurfaceItem* a = Free(100, 50, 80, 30);
    SurfaceItem* b = MakePlain(80, 30);
    SurfaceItem* c = MakePlain(80, 30);
    surface.GetViewport().addAndMakeVisible(b);
    surface.GetViewport().addAndMakeVisible(c);
    b->FollowComponent(a, SurfaceRelation::kBelow, 0, 0);
    c->FollowComponent(b, SurfaceRelation::kBelow, 0, 0);
    // c sits below b, which sits below a: y = 50 + 30 + 30 = 110.
    EXPECT_EQ(c->getPosition(), juce::Point<int>(100, 110));

    // Hiding b makes c skip it and place itself against b's anchor, a, at y = 80. No explicit
    // Reposition is needed.
    b->setVisible(false); // c closes the gap at once
    EXPECT_EQ(c->getPosition(), juce::Point<int>(100, 80));
    // A hidden anchor is passed over only while it follows something. a follows nothing, so both b
    // and c still place themselves at y = 80 against it.
    a->setVisible(false); // a follows nothing: still the reference
    c->Reposition();
    b->Reposition();
    EXPECT_EQ(c->getPosition(), juce::Point<int>(100, 80));
    EXPECT_EQ(b->getPosition(), juce::Point<int>(100, 80));
    b->setVisible(true);
    // Showing b again restores the chain, and c returns to y = 110.
    EXPECT_EQ(c->getPosition(), juce::Point<int>(100, 110));
}

TEST_F(SurfaceItemTest, ItemMovedByHandKeepsItsDistanceWhenTheAnchorMoves)
{
    // Runs once for each relation value 0 to 4, with a fresh anchor and item every time.
    for (int relation = 0; relation <= 4; ++relation) {
        SurfaceItem* anchor = Free(200, 200, 80, 30);
        SurfaceItem* item = MakePlain(40, 20);
        surface.GetViewport().addAndMakeVisible(item);
        item->FollowComponent(anchor, relation, 6, 4);
        const juce::Point<int> placed = item->getPosition();

        // A hand move by (13, 9) becomes the item's new target rather than being undone.
        item->setTopLeftPosition(placed + juce::Point<int>(13, 9));
        EXPECT_EQ(item->GetTarget(), placed + juce::Point<int>(13, 9));
        anchor->setTopLeftPosition(anchor->getPosition() + juce::Point<int>(20, -30));
        // The anchor's move of (20, -30) is added to the hand offset: (13 + 20, 9 - 30) = (33,
        // -21).
        EXPECT_EQ(item->getPosition(), placed + juce::Point<int>(33, -21)) << "relation " << relation;
        item->Reposition();
        EXPECT_EQ(item->getPosition(), placed + juce::Point<int>(33, -21)) << "relation " << relation;
        // The item is deleted before its anchor, so the anchor never goes while something still
        // follows it.
        delete item;
        delete anchor;
    }
}

TEST_F(SurfaceItemTest, SiblingBelowSubtreeMakesRoomForChildrenAddedLater)
{
    SurfaceItem* parent = MakePlain(100, 40);
    surface.AddTopLevelItem(parent);
    SurfaceItem* below = MakePlain(100, 40);
    // AppendSibling with true makes below follow parent with kBelowSubtree. It sits under the
    // parent's whole subtree, which starts as just the parent's 40 px.
    below->AppendSibling(parent, true);
    EXPECT_EQ(below->GetRelation(), SurfaceRelation::kBelowSubtree);
    EXPECT_EQ(below->getY(), parent->getY() + 40);

    SurfaceItem* c1 = MakePlain(50, 30);
    // A child indented 16 px and placed 4 px below the parent.
    c1->AddToParent(parent, SurfaceRelation::kBelowSubtree, 16, 4, true);
    SurfaceItem* c2 = MakePlain(50, 30);
    c2->AddToParent(parent, SurfaceRelation::kBelowSubtree, 16, 4, true);
    EXPECT_EQ(c1->GetDepth(), 1u);
    EXPECT_EQ(c2->GetPreviousSibling(), c1);
    // Only the first child uses its dy. The second follows its previous sibling with no gap, so
    // the subtree is 40 + 4 + 30 + 30 = 104 high.
    EXPECT_EQ(parent->GetSubtreeHeight(), 40 + (30 + 4) + (30 + 0));
    // Told by each add that its previous sibling's subtree grew.
    EXPECT_EQ(below->getY(), parent->getY() + parent->GetSubtreeHeight());
    EXPECT_EQ(c1->getPosition(), parent->getPosition() + juce::Point<int>(16, 40 + 4));
    EXPECT_EQ(c2->getY(), c1->getY() + 30);
}

TEST_F(SurfaceItemTest, DeletingItemsRelinksTheTree)
{
    SurfaceItem* top1 = MakePlain(100, 40);
    SurfaceItem* top2 = MakePlain(100, 40);
    surface.AddTopLevelItem(top1);
    surface.AddTopLevelItem(top2);
    EXPECT_EQ(surface.GetFirstItem(), top1);
    EXPECT_EQ(top2->GetAnchor(), top1);

    SurfaceItem* kids[3];
    for (auto*& k : kids) {
        k = MakePlain(60, 20);
        // The first kid follows top1 to its right with the 8 px gap. Each later kid follows its
        // previous sibling, below it.
        k->AddToParent(top1, SurfaceRelation::kRight, 8, 0, false);
    }
    EXPECT_EQ(top1->GetFirstChild(), kids[0]);
    EXPECT_EQ(kids[2]->GetAnchor(), kids[1]);
    // 100 px of top1's width plus the 8 px gap gives an x offset of 108.
    EXPECT_EQ(kids[0]->getPosition(), top1->getPosition() + juce::Point<int>(108, 0));

    // Deleting a middle kid relinks its siblings. kids[2] now follows kids[0] directly below it.
    delete kids[1];
    EXPECT_EQ(kids[0]->GetNextSibling(), kids[2]);
    EXPECT_EQ(kids[2]->GetPreviousSibling(), kids[0]);
    EXPECT_EQ(kids[2]->GetAnchor(), kids[0]);
    EXPECT_EQ(kids[2]->GetRelation(), SurfaceRelation::kBelow);
    EXPECT_EQ(kids[2]->getY(), kids[0]->getBottom());

    // The first child goes: the next one follows the parent to its right, offsets 0.
    delete kids[0];
    EXPECT_EQ(top1->GetFirstChild(), kids[2]);
    EXPECT_EQ(kids[2]->GetAnchor(), top1);
    EXPECT_EQ(kids[2]->GetRelation(), SurfaceRelation::kRight);
    EXPECT_EQ(kids[2]->GetOffset(), juce::Point<int>(0, 0));
    // The 8 px gap is gone: zero offsets put kids[2] right against top1's right edge.
    EXPECT_EQ(kids[2]->getPosition(), juce::Point<int>(top1->getRight(), top1->getY()));

    // The first item goes with its children; the next top-level item becomes the first.
    juce::WeakReference<juce::Component> kid(kids[2]);
    const juce::Point<int> rootAt = surface.GetRoot()->getPosition();
    // Deleting a top-level item also deletes its children. The next item is reattached to the root
    // at the root's own position.
    delete top1;
    EXPECT_EQ(kid.get(), nullptr);
    EXPECT_EQ(surface.GetFirstItem(), top2);
    EXPECT_EQ(top2->GetAnchor(), surface.GetRoot());
    EXPECT_EQ(top2->getPosition(), rootAt);
    // Only two children remain: the root and top2.
    EXPECT_EQ(surface.GetViewport().getNumChildComponents(), 2); // root and top2
}

TEST_F(SurfaceItemTest, FollowersOfADeletedItemTakeOverItsAnchor)
{
    SurfaceItem* a = Free(100, 100, 80, 30);
    SurfaceItem* y = MakePlain(80, 30);
    SurfaceItem* x = MakePlain(80, 30);
    surface.GetViewport().addAndMakeVisible(y);
    surface.GetViewport().addAndMakeVisible(x);
    y->FollowComponent(a, SurfaceRelation::kBelow, 3, 4);
    x->FollowComponent(y, SurfaceRelation::kRight, 5, 0);
    // x inherits y's anchor, relation and offsets: (100 + 3, 100 + 30 + 4) = (103, 134). Its own
    // kRight offset of 5 is dropped.
    delete y;
    EXPECT_EQ(x->GetAnchor(), a);
    EXPECT_EQ(x->GetRelation(), SurfaceRelation::kBelow);
    EXPECT_EQ(x->GetOffset(), juce::Point<int>(3, 4));
    EXPECT_EQ(x->getPosition(), juce::Point<int>(103, 134));
    // Later moves of the new anchor still carry it along.
    a->setTopLeftPosition(110, 100);
    EXPECT_EQ(x->getPosition(), juce::Point<int>(113, 134));
}

TEST_F(SurfaceItemTest, SelectingAtOneLevelPrunesOnlyThePreviousItemOfThatLevel)
{
    auto* d1 = new RecordingItem("d1");
    auto* d2 = new RecordingItem("d2");
    surface.AddTopLevelItem(d1);
    surface.AddTopLevelItem(d2);
    auto* k1 = new RecordingItem("k1");
    auto* k2 = new RecordingItem("k2");
    k1->AddToParent(d1, SurfaceRelation::kRight, 8, 0, false);
    k2->AddToParent(d1, SurfaceRelation::kRight, 8, 0, false);
    auto* g1 = new RecordingItem("g1");
    g1->AddToParent(k1, SurfaceRelation::kRight, 8, 0, false);
    juce::WeakReference<juce::Component> g1Ref(g1), k1Ref(k1);

    // d1, k1 and g1 become current at levels 0, 1 and 2, and g1 ends up the selected item.
    d1->Select(false);
    k1->Select(false);
    g1->Select(false);
    EXPECT_EQ(surface.GetCurrentItem(0), d1);
    EXPECT_EQ(surface.GetCurrentItem(1), k1);
    EXPECT_EQ(surface.GetItem(2), g1);
    EXPECT_EQ(surface.GetSelectedItem(), g1);
    EXPECT_EQ(d1->selectedCalls, 1);
    // Being current at its level keeps d1 selected, though it is no longer the surface's selected
    // item.
    EXPECT_TRUE(d1->IsSelected()); // current of its level, though not the selected item
    // Levels out of range, negative or beyond the drill-down, give null.
    EXPECT_EQ(surface.GetItem(-1), nullptr);
    EXPECT_EQ(surface.GetItem(7), nullptr);

    // Selecting k2 at level 1 deletes only k1's drill-down (g1). k1 survives, gets one
    // OnDeselected call, and level 2 is cleared.
    k2->Select(false);
    EXPECT_EQ(g1Ref.get(), nullptr);
    EXPECT_NE(k1Ref.get(), nullptr);
    EXPECT_EQ(k1->deselectedCalls, 1);
    EXPECT_EQ(surface.GetCurrentItem(0), d1);
    EXPECT_EQ(surface.GetCurrentItem(1), k2);
    EXPECT_EQ(surface.GetCurrentItem(2), nullptr);
    EXPECT_FALSE(k1->IsSelected());

    // Selecting the current item again deletes nothing; only force calls OnSelected.
    auto* h = new RecordingItem("h");
    h->AddToParent(k2, SurfaceRelation::kRight, 8, 0, false);
    juce::WeakReference<juce::Component> hRef(h);
    const int before = k2->selectedCalls;
    // Reselecting the current item does nothing. With force it calls OnSelected again but still
    // deletes nothing, so h survives.
    k2->Select(false);
    EXPECT_EQ(k2->selectedCalls, before);
    k2->Select(true);
    EXPECT_EQ(k2->selectedCalls, before + 1);
    EXPECT_NE(hRef.get(), nullptr);

    // Another item of level 0 takes the whole drill-down of the previous one away.
    d2->Select(false);
    EXPECT_EQ(k1Ref.get(), nullptr);
    EXPECT_EQ(hRef.get(), nullptr);
    EXPECT_EQ(d1->GetFirstChild(), nullptr);
    EXPECT_EQ(d1->deselectedCalls, 1);
}

TEST_F(SurfaceItemTest, SelectableOnlyItemsAndDisabledItems)
{
    // With false as the second argument, the item can be selected but never becomes current at a
    // level.
    auto* plain = new RecordingItem("plain", true, false);
    auto* other = new RecordingItem("other");
    surface.AddTopLevelItem(plain);
    surface.AddTopLevelItem(other);
    plain->Select(false);
    EXPECT_EQ(surface.GetSelectedItem(), plain);
    // A selectable-only item becomes the selected item without being current at level 0. A plain
    // Select does not call OnSelected; only force does.
    EXPECT_EQ(surface.GetCurrentItem(0), nullptr);
    EXPECT_EQ(plain->selectedCalls, 0);
    plain->Select(true);
    EXPECT_EQ(plain->selectedCalls, 1);

    other->setEnabled(false);
    // A disabled item ignores even a forced Select, and the selected item stays plain.
    other->Select(true);
    EXPECT_EQ(surface.GetSelectedItem(), plain);
    EXPECT_EQ(other->selectedCalls, 0);
    other->setEnabled(true);
    // With the item enabled again but its parent disabled, the forced Select is still ignored.
    surface.GetViewport().setEnabled(false); // a disabled parent counts too
    other->Select(true);
    EXPECT_EQ(other->selectedCalls, 0);
}

TEST_F(SurfaceItemTest, AClickSelectsOnlyWhenThePointerMovedLessThanEightPixels)
{
    struct Case {
        float dx, dy;
        bool selects;
    };
    // The cut-off is a distance of 8 pixels between press and release. (5, 5) is about 7.07 away
    // and selects; (6, 6) is about 8.49 away and does not. Straight moves select up to 7 but not
    // at 8.
    const Case cases[] = {{0, 0, true}, {7, 0, true}, {0, -7, true}, {5, 5, true},
                          {8, 0, false}, {0, 8, false}, {6, 6, false}, {-20, 3, false}};
    for (const Case& c : cases) {
        // Each case starts on an empty surface, so a selection left from an earlier case cannot
        // pass the check.
        surface.ClearSurface();
        auto* item = new RecordingItem("item");
        surface.AddTopLevelItem(item);
        const juce::Point<float> down(20.0f, 10.0f);
        // The event is built with the release position first and the press position second. Their
        // difference is the case's movement.
        item->mouseUp(ZTest::MakeMouseEvent(*item, down + juce::Point<float>(c.dx, c.dy), down,
                                            ZTest::Mods(juce::ModifierKeys::leftButtonModifier)));
        EXPECT_EQ(surface.GetSelectedItem() == item, c.selects) << c.dx << "," << c.dy;
        EXPECT_EQ(item->selectedCalls, c.selects ? 1 : 0);
    }
}

} // namespace
