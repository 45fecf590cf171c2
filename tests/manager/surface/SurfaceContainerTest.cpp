// The work surface: adding and clearing items, centring, scrolling into view, zoom, the
// re-centring check, and which component a press drags (synthetic presses; the real pointer's
// drags are in SurfacePointerTest.cpp).
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/surface/ContextualBubble.h"
#include "manager/guisupport/GuiTest.h"

namespace {

using ZTest::MakePlain;
using ZTest::RecordingItem;

// The surface's size in pixels. Every expected position below comes from it; for example, centring
// a 200-wide item gives x = (800 - 200) / 2 = 300.
constexpr int kW = 800, kH = 600;

class SurfaceContainerTest : public ::testing::Test {
protected:
    // The size is set before any test runs, so the viewport starts with bounds (0, 0, 800, 600),
    // as the first test checks.
    SurfaceContainerTest() { surface.setSize(kW, kH); }
    // Scrolling, centring and dragging the content all show up as moves of the root within the
    // viewport, so the tests read the content's shift from here.
    juce::Point<int> RootAt() const { return surface.GetRoot()->getPosition(); }
    // Sends the surface a press at (5, 5) on the given component with the given modifiers. The
    // tests then read what it started through GetDragged and GetZoom.
    void Press(juce::Component& on, int modifiers)
    {
        surface.mouseDown(ZTest::MakeMouseEvent(on, {5.0f, 5.0f}, {5.0f, 5.0f}, ZTest::Mods(modifiers), &on));
    }
    // The colour is the background that the zoom snapshot test expects wherever its frame is not
    // drawn. A surface built with false instead cannot be scrolled; see the test on what
    // ScrollItemIntoView ignores.
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
};

TEST_F(SurfaceContainerTest, FirstItemCentresTheViewAndLaterOnesStackBelow)
{
    EXPECT_EQ(surface.GetViewport().getBounds(), juce::Rectangle<int>(0, 0, kW, kH));
    EXPECT_TRUE(surface.GetViewport().getProperties().contains(SurfaceProperty::kSurfaceViewport));
    EXPECT_FALSE(surface.GetRoot()->isVisible());
    EXPECT_EQ(surface.GetRoot()->GetType(), SurfaceItemType::kNone);

    auto* a = new RecordingItem("a", true, true, true, 200);
    surface.AddTopLevelItem(a);
    EXPECT_EQ(surface.GetFirstItem(), a);
    // A RecordingItem is 38 pixels high here. The first add therefore centres it at ((800 - 200) /
    // 2, (600 - 38) / 2) = (300, 281).
    EXPECT_EQ(a->getBounds(), juce::Rectangle<int>((kW - 200) / 2, (kH - 38) / 2, 200, 38));
    auto* b = new RecordingItem("b", true, true, true, 100);
    surface.AddTopLevelItem(b);
    // Each later top-level item stacks directly under the previous one, left edges aligned. It
    // does not re-centre anything.
    EXPECT_EQ(b->getPosition(), juce::Point<int>(a->getX(), a->getBottom()));
    EXPECT_EQ(surface.GetFirstItem(), a); // only the first add centres
    EXPECT_EQ(a->getX(), (kW - 200) / 2);

    // Inserting without a predecessor puts the item first and centres everything again.
    auto* c = new RecordingItem("c", true, true, true, 100);
    // A null predecessor makes c the first item: a now follows c. The whole column of c, a and b
    // is centred again.
    surface.InsertItem(nullptr, c);
    EXPECT_EQ(surface.GetFirstItem(), c);
    EXPECT_EQ(a->GetAnchor(), c);
    EXPECT_EQ(a->getY(), c->getBottom());
    const auto all = c->getBounds().getUnion(a->getBounds()).getUnion(b->getBounds());
    // The union's centre is checked rather than any single item, because the centring applies to
    // everything on the surface.
    EXPECT_EQ(all.getCentre(), juce::Point<int>(kW / 2, kH / 2));
    // With a predecessor: between it and its next sibling.
    auto* d = new RecordingItem("d", true, true, true, 100);
    // Inserting after a puts d between a and b. b is relinked to follow d, so b moves down by d's
    // height.
    surface.InsertItem(a, d);
    EXPECT_EQ(d->getY(), a->getBottom());
    EXPECT_EQ(b->GetAnchor(), d);
    EXPECT_EQ(b->getY(), d->getBottom());
}

TEST_F(SurfaceContainerTest, CenterViewOfAnEmptySurfaceShiftsTheRootByHalfTheView)
{
    // On an empty surface there is nothing to measure, so each call shifts the root by half the
    // view again. The second call lands at (800, 600), not back at the centre.
    surface.CenterView();
    EXPECT_EQ(RootAt(), juce::Point<int>(kW / 2, kH / 2));
    surface.CenterView();
    EXPECT_EQ(RootAt(), juce::Point<int>(kW, kH));
}

TEST_F(SurfaceContainerTest, ClearSurfaceStartsOverWithANewRootAtTheOrigin)
{
    auto* a = new RecordingItem("a");
    surface.AddTopLevelItem(a);
    auto* k = new RecordingItem("k");
    // A child to the right with an 8 px gap, then selected, so the clear has a selection and a
    // level-0/level-1 drill-down to reset.
    k->AddToParent(a, SurfaceRelation::kRight, 8, 0, false);
    k->Select(false);
    SurfaceItem* oldRoot = surface.GetRoot();
    // The centring of the first add moved the root away from the origin. The clear must bring it
    // back.
    EXPECT_NE(RootAt(), juce::Point<int>(0, 0));
    // Weak references turn null when their component is deleted, which proves the clear deleted
    // both items.
    juce::WeakReference<juce::Component> aRef(a), kRef(k);

    surface.ClearSurface();
    EXPECT_EQ(aRef.get(), nullptr);
    EXPECT_EQ(kRef.get(), nullptr);
    EXPECT_NE(surface.GetRoot(), nullptr);
    // After the clear the viewport holds only the new root; the old items are no longer among its
    // children.
    EXPECT_EQ(surface.GetViewport().getNumChildComponents(), 1);
    EXPECT_EQ(surface.GetViewport().getChildComponent(0), surface.GetRoot());
    EXPECT_EQ(RootAt(), juce::Point<int>(0, 0));
    EXPECT_EQ(surface.GetSelectedItem(), nullptr);
    EXPECT_EQ(surface.GetCurrentItem(0), nullptr);
    EXPECT_EQ(surface.GetCurrentItem(1), nullptr);
    EXPECT_EQ(surface.GetFirstItem(), nullptr);
    (void)oldRoot;

    // The next add is the first again and centres.
    auto* b = new RecordingItem("b", true, true, true, 100);
    surface.AddTopLevelItem(b);
    EXPECT_EQ(surface.GetFirstItem(), b);
    // The clear also resets the first-item state, so this add centres again: ((800 - 100) / 2,
    // (600 - 38) / 2) = (350, 281).
    EXPECT_EQ(b->getPosition(), juce::Point<int>((kW - 100) / 2, (kH - 38) / 2));
}

TEST_F(SurfaceContainerTest, ScrollItemIntoViewKeepsTheItemInsideTheMargins)
{
    // The tabs' margins: 40 left, top and bottom, 300 right.
    struct Case {
        // The item's bounds in viewport coordinates before the scroll.
        juce::Rectangle<int> item;
        // The expected root position after the scroll. This equals the content's shift, because
        // every case starts from a cleared surface with the root at the origin.
        juce::Point<int> shift;
    };
    // Margins are (left, top, right, bottom) = (40, 40, 300, 40). The right limit works out to 800
    // + 40 - 300 = 540 and the bottom limit to 600 + 40 - 40 = 600. Examples: x = 600, w = 100
    // shifts by 540 - 700 = -160; y = 580, h = 38 shifts by 600 - 618 = -18. An item wider than
    // 500, or taller than 560, is not moved on that axis. The case {-50, -90, 501, 38} still moves
    // down by 130, to y = 40.
    const Case cases[] = {
        {{100, 100, 100, 38}, {0, 0}},          // already inside
        {{10, 100, 100, 38}, {30, 0}},          // left of the left margin
        {{100, 10, 100, 38}, {0, 30}},          // above the top margin
        {{600, 100, 100, 38}, {800 + 40 - 300 - 100 - 600, 0}},
        {{100, 580, 100, 38}, {0, 600 + 40 - 40 - 38 - 580}},
        {{-50, 100, 501, 38}, {0, 0}},          // wider than W - Rm: no horizontal move
        {{-50, -90, 501, 38}, {0, 130}},
        {{100, -10, 50, 561}, {0, 0}},          // taller than H - B
    };
    surface.SetMargins(40, 40, 300, 40);
    for (const Case& c : cases) {
        surface.ClearSurface();
        // A plain item of the case's size, put straight on the viewport and following nothing, so
        // it stays at the given place.
        SurfaceItem* item = MakePlain(c.item.getWidth(), c.item.getHeight());
        surface.GetViewport().addAndMakeVisible(item);
        item->FollowComponent(nullptr, 0, c.item.getX(), c.item.getY());
        surface.ScrollItemIntoView(item);
        EXPECT_EQ(RootAt(), c.shift) << c.item.toString();
    }
}

// A drill-down: a top-level item, its child and grandchild to the right (the tabs' 8 px gap). The
// content was dragged so the chain's head lies off to the left, or the grandchild off to the right.
// Bringing the grandchild into view (a click on it, or a step of a replayed path) also brings back
// the items it was opened from, as far as the grandchild and the room its bubble takes still show.
TEST_F(SurfaceContainerTest, ScrollPathIntoViewBringsBackTheParentsWhileTheItemStaysInView)
{
    constexpr int kItemWidth = 150, kGap = 8, kL = 40, kRm = 300;
    // The right edge that a scrolled item may reach: 800 + 40 - 300 = 540.
    constexpr int kRightLimit = kW + kL - kRm;
    // The extra width kept free right of an item that offers a bubble. GetViewReserve reports it,
    // and the right-edge check adds it.
    constexpr int kBubbleRoom = ContextualBubble::kWidth - ContextualBubble::kOverlapX;
    struct Case {
        const char* what;
        int headX;          // where the drag left the chain's head
        bool bubble;        // the grandchild offers a bubble
        bool click;         // brought into view by a click, else by the call itself
        int expectedHeadX;
    };
    // The chain is 3 * 150 + 2 * 8 = 466 wide. From -400, the head comes to 40 and the grandchild
    // ends at 506, within 540. With a bubble, the grandchild must end at 540 minus the bubble's
    // room, so the head stops further left. From 500, the grandchild would end at 966, so only it
    // is pulled in, to end at 540, which puts the head at 74.
    const Case cases[] = {
        {"parents off to the left, all fit", -400, false, false, kL},
        {"the same, by a click", -400, false, true, kL},
        {"the bubble's room kept: the head stays partly out", -400, true, true,
         kRightLimit - kBubbleRoom - (3 * kItemWidth + 2 * kGap)},
        {"all in view already", 60, false, true, 60},
        {"grandchild off to the right: only pulled in", 500, false, true, kRightLimit - (3 * kItemWidth + 2 * kGap)},
    };
    surface.SetMargins(kL, 40, kRm, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        surface.ClearSurface();
        auto* head = new ZTest::RecordingItem("head", true, true, false, kItemWidth);
        auto* child = new ZTest::RecordingItem("child", true, true, false, kItemWidth);
        auto* grandchild = new ZTest::RecordingItem("grandchild", true, true, false, kItemWidth);
        surface.AddTopLevelItem(head);
        child->AddToParent(head, SurfaceRelation::kRight, kGap, 0, false);
        grandchild->AddToParent(child, SurfaceRelation::kRight, kGap, 0, false);
        // Giving the grandchild a bubble action makes it reserve the bubble's room, as the next
        // line checks.
        if (c.bubble)
            grandchild->SetBubbleAction(true, BaseSurfaceComponent::kActionHelp);
        EXPECT_EQ(grandchild->GetViewReserve(), c.bubble ? kBubbleRoom : 0);
        // Stands in for a drag of the content: the root moves horizontally so the head lands at
        // headX. Its children move with it because they follow it.
        surface.GetRoot()->setTopLeftPosition(surface.GetRoot()->getPosition() +
                                              juce::Point<int>(c.headX - head->getX(), 0));
        ASSERT_EQ(head->getX(), c.headX);
        // Kept so the test can show the scroll moved nothing vertically.
        const int y = grandchild->getY();
        if (c.click) {
            const juce::Point<float> at{10.0f, 10.0f};
            // The release is at the press position, a click without movement, which selects the
            // grandchild and brings its path into view.
            grandchild->mouseUp(
                ZTest::MakeMouseEvent(*grandchild, at, at, ZTest::Mods(juce::ModifierKeys::leftButtonModifier)));
            EXPECT_EQ(surface.GetSelectedItem(), grandchild);
        } else {
            surface.ScrollPathIntoView(grandchild);
        }
        // The head's new x is the one value that differs between cases. Its child and grandchild
        // must stay attached 8 px apart to its right.
        EXPECT_EQ(head->getX(), c.expectedHeadX);
        EXPECT_EQ(child->getX(), head->getRight() + kGap);
        EXPECT_EQ(grandchild->getX(), child->getRight() + kGap);
        // The grandchild and its bubble's room stay inside the margins; nothing moves vertically.
        EXPECT_GE(grandchild->getX(), kL);
        EXPECT_LE(grandchild->getRight() + grandchild->GetViewReserve(), kRightLimit);
        EXPECT_EQ(grandchild->getY(), y);
    }
}

TEST_F(SurfaceContainerTest, ScrollItemIntoViewIgnoresWhatItCannotScroll)
{
    // A surface built with false cannot scroll, so even an item at (-500, -500) leaves its root at
    // the origin.
    SurfaceContainer fixedSurface(false, juce::Colours::black);
    fixedSurface.setSize(kW, kH);
    SurfaceItem* far = MakePlain(100, 38);
    fixedSurface.GetViewport().addAndMakeVisible(far);
    far->FollowComponent(nullptr, 0, -500, -500);
    fixedSurface.ScrollItemIntoView(far);
    EXPECT_EQ(fixedSurface.GetRoot()->getPosition(), juce::Point<int>(0, 0));

    // An item of zero width is ignored, as are a null pointer and the viewport itself; the root
    // stays at the origin after all three.
    SurfaceItem* empty = MakePlain(0, 38);
    surface.GetViewport().addAndMakeVisible(empty);
    empty->FollowComponent(nullptr, 0, -500, -500);
    surface.ScrollItemIntoView(empty);
    surface.ScrollItemIntoView(nullptr);
    surface.ScrollItemIntoView(&surface.GetViewport());
    EXPECT_EQ(RootAt(), juce::Point<int>(0, 0));

    // A plain component is scrolled by its bounds.
    juce::Component widget;
    // No margins are set on this surface. A component at x = -30 is shifted right by 30 to reach x
    // = 0; y = 20 is already in view.
    widget.setBounds(-30, 20, 10, 10);
    surface.ScrollItemIntoView(&widget);
    EXPECT_EQ(RootAt(), juce::Point<int>(30, 0));
}

TEST_F(SurfaceContainerTest, ZoomHalvesTheViewAroundItsCentreAndBack)
{
    auto* a = new RecordingItem("a", true, true, true, 200);
    surface.AddTopLevelItem(a);
    const juce::Point<int> at = a->getPosition();
    // The item's centre in surface coordinates before zooming. The zoom must keep it in the same
    // place on screen.
    const juce::Point<int> screenCentreOfA = surface.getLocalPoint(a, a->getLocalBounds().getCentre());

    surface.SetZoom(SurfaceContainer::kZoomSwitch);
    EXPECT_EQ(surface.GetZoom(), SurfaceContainer::kZoomSwitch);
    EXPECT_TRUE(surface.GetViewport().isTransformed());
    // The zoom doubles the viewport to 1600 x 1200 and draws it at half size. Items move by half
    // the old view, (400, 300), so the old view's content lands in the middle of the larger area.
    EXPECT_EQ(surface.GetViewport().getBounds(), juce::Rectangle<int>(0, 0, 2 * kW, 2 * kH));
    EXPECT_EQ(a->getPosition(), at + juce::Point<int>(kW / 2, kH / 2));
    // The item in the view's centre stays there, drawn at half size.
    const auto zoomedCentre = surface.getLocalPoint(a, a->getLocalBounds().getCentre());
    EXPECT_NEAR(zoomedCentre.x, screenCentreOfA.x, 1);
    EXPECT_NEAR(zoomedCentre.y, screenCentreOfA.y, 1);
    // Drawn at half size, the 200-wide item covers 100 pixels of the surface.
    EXPECT_EQ(surface.getLocalArea(a, a->getLocalBounds()).getWidth(), 100);

    // Leaving zoom reverses both the viewport's size and the items' shift exactly.
    surface.SetZoom(SurfaceContainer::kZoomNone);
    EXPECT_FALSE(surface.GetViewport().isTransformed());
    EXPECT_EQ(surface.GetViewport().getBounds(), juce::Rectangle<int>(0, 0, kW, kH));
    EXPECT_EQ(a->getPosition(), at);
}

TEST_F(SurfaceContainerTest, RightButtonHoldsZoomUntilRelease)
{
    // A right-button press on the empty viewport both holds the zoom and starts a drag of the
    // root.
    Press(surface.GetViewport(), juce::ModifierKeys::rightButtonModifier);
    EXPECT_EQ(surface.GetZoom(), SurfaceContainer::kZoomHeld);
    EXPECT_EQ(surface.GetDragged(), surface.GetRoot());
    surface.mouseUp(ZTest::MakeMouseEvent(surface.GetViewport(), {5.0f, 5.0f}, {5.0f, 5.0f},
                                          ZTest::Mods(0)));
    EXPECT_EQ(surface.GetZoom(), SurfaceContainer::kZoomNone);
    EXPECT_EQ(surface.GetDragged(), nullptr);
    // Nothing moved between press and release, so the content returns to where it was.
    EXPECT_EQ(RootAt(), juce::Point<int>(0, 0));
}

TEST_F(SurfaceContainerTest, ZoomedSurfaceFramesTheNormalView)
{
    surface.SetZoom(SurfaceContainer::kZoomSwitch);
    const juce::Image shot = surface.createComponentSnapshot(surface.getLocalBounds(), true, 1.0f);
    // Zoomed out, a red frame marks where the normal view sits. Its left edge is at x = 800 / 4 =
    // 200 and its right edge at 200 + 400 - 1 = 599. Inside, the background shows.
    EXPECT_EQ(shot.getPixelAt(kW / 4, kH / 2), juce::Colour(255, 0, 0));
    EXPECT_EQ(shot.getPixelAt(kW / 4 + kW / 2 - 1, kH / 3), juce::Colour(255, 0, 0));
    EXPECT_EQ(shot.getPixelAt(kW / 2, kH / 2), juce::Colour(69, 77, 79));
    surface.SetZoom(SurfaceContainer::kZoomNone);
    const juce::Image normal = surface.createComponentSnapshot(surface.getLocalBounds(), true, 1.0f);
    // Without zoom, no frame is drawn; the same pixel shows the background.
    EXPECT_EQ(normal.getPixelAt(kW / 4, kH / 2), juce::Colour(69, 77, 79));
}

TEST_F(SurfaceContainerTest, APressDragsTheItemTheContentOrNothing)
{
    auto* draggable = new RecordingItem("drag", true, true, true);
    auto* fixed = new RecordingItem("fixed", true, true, false);
    surface.AddTopLevelItem(draggable);
    surface.AddTopLevelItem(fixed);
    juce::Component widget; // a widget placed on an item
    // The kNoDrag property makes a press on this widget start no drag at all, although it sits on
    // a draggable item.
    widget.getProperties().set(SurfaceProperty::kNoDrag, 1);
    draggable->AddToSubContent(&widget);
    // Without the marker, a press on a child counts as a press on its item. The item is fixed, so
    // the content is dragged instead.
    juce::Component plainChild; // no marker: the press belongs to the item
    fixed->AddToSubContent(&plainChild);
    // A press on an item's side button drags nothing either.
    BaseSurfaceButton* side = draggable->AddRightButton("More");

    const int left = juce::ModifierKeys::leftButtonModifier;
    const int right = juce::ModifierKeys::rightButtonModifier;
    struct Case {
        juce::Component* on;
        int modifiers;
        juce::Component* expected;
    };
    // Left presses drag a draggable item, and otherwise the root. Shift or Ctrl with the left
    // button drags nothing. Right with Shift on the viewport drags nothing. The right button alone
    // on an item drags that item.
    const Case cases[] = {
        {draggable, left, draggable},
        {&draggable->GetSubContent(), left, draggable},
        {&widget, left, nullptr},
        {side, left, nullptr},
        {fixed, left, surface.GetRoot()},
        {&plainChild, left, surface.GetRoot()},
        {&surface.GetViewport(), left, surface.GetRoot()},
        {draggable, left | juce::ModifierKeys::shiftModifier, nullptr},
        {draggable, left | juce::ModifierKeys::ctrlModifier, nullptr},
        {&surface.GetViewport(), right | juce::ModifierKeys::shiftModifier, nullptr},
        {draggable, right, draggable},
    };
    for (const Case& c : cases) {
        Press(*c.on, c.modifiers);
        EXPECT_EQ(surface.GetDragged(), c.expected) << c.on->getName() << " mods " << c.modifiers;
        // Each case is released before the next. The release must clear the drag and leave no zoom
        // held, even for the right-button cases.
        surface.mouseUp(ZTest::MakeMouseEvent(*c.on, {5.0f, 5.0f}, {5.0f, 5.0f}, ZTest::Mods(0), c.on));
        EXPECT_EQ(surface.GetDragged(), nullptr);
        EXPECT_EQ(surface.GetZoom(), SurfaceContainer::kZoomNone);
    }
    // Only the draggable item carries the drag mark.
    EXPECT_TRUE(draggable->GetDragMark());
    EXPECT_FALSE(fixed->GetDragMark());
    // The two stack-held components are taken off the items' sub-content before the test's locals
    // go out of scope.
    draggable->GetSubContent().removeChildComponent(&widget);
    fixed->GetSubContent().removeChildComponent(&plainChild);
}

TEST_F(SurfaceContainerTest, APressReattachesAFirstItemThatFollowsNothing)
{
    auto* a = new RecordingItem("a");
    surface.AddTopLevelItem(a);
    // Detaches the first item from the root and parks it at (300, 200).
    a->FollowComponent(nullptr, 0, 300, 200);
    Press(surface.GetViewport(), juce::ModifierKeys::leftButtonModifier);
    // Any press on the surface reattaches such an item to the root, to its right with zero
    // offsets, so it sits exactly at the root's position.
    EXPECT_EQ(a->GetAnchor(), surface.GetRoot());
    EXPECT_EQ(a->GetRelation(), SurfaceRelation::kRight);
    EXPECT_EQ(a->GetOffset(), juce::Point<int>(0, 0));
    EXPECT_EQ(a->getPosition(), RootAt());
}

TEST_F(SurfaceContainerTest, SurfaceRecentresOnlyWhenTheCheckAfterAChangeFindsNothingInSight)
{
    surface.SetMargins(40, 40, 300, 40);
    auto* a = new RecordingItem("a", true, true, true, 200);
    surface.AddTopLevelItem(a);
    // Runs the pending check at once instead of waiting for the timer.
    surface.RunVisibilityCheck();
    const juce::Point<int> centred = a->getPosition();

    // Everything dragged out of sight: nothing happens until the item set changes.
    surface.GetRoot()->setTopLeftPosition(RootAt() + juce::Point<int>(2000, 0));
    EXPECT_FALSE(surface.IsVisibilityCheckPending());
    auto* b = new RecordingItem("b", true, true, true, 200);
    // Adding an item schedules the check. The item is not moved until the check runs.
    surface.AddTopLevelItem(b);
    EXPECT_TRUE(surface.IsVisibilityCheckPending());
    EXPECT_EQ(a->getPosition(), centred + juce::Point<int>(2000, 0)); // not before the check
    surface.RunVisibilityCheck();
    EXPECT_FALSE(surface.IsVisibilityCheckPending());
    const auto all = a->getBounds().getUnion(b->getBounds());
    // The check found nothing in sight and centred the union of both items in the view.
    EXPECT_EQ(all.getCentre(), juce::Point<int>(kW / 2, kH / 2));

    // One item partly in sight: left alone.
    surface.GetRoot()->setTopLeftPosition(RootAt() + juce::Point<int>(480 - a->getX(), 0));
    const juce::Point<int> partly = a->getPosition();
    // Deleting an item changes the item set too and schedules the check again.
    delete b;
    EXPECT_TRUE(surface.IsVisibilityCheckPending());
    surface.RunVisibilityCheck();
    EXPECT_EQ(a->getPosition(), partly);

    // The check really runs from the timer once its time is up.
    surface.GetRoot()->setTopLeftPosition(RootAt() + juce::Point<int>(0, 5000));
    auto* c = new RecordingItem("c");
    surface.AddTopLevelItem(c);
    // PumpUntil runs the message loop until the check is no longer pending. This shows the timer
    // runs the check; the assertion fails if it never does.
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !surface.IsVisibilityCheckPending(); }));
    // The content was 5000 px below the view; after the timer's check, a is visible again.
    EXPECT_TRUE(a->getBounds().intersects(surface.GetVisibleArea()));
}

} // namespace
