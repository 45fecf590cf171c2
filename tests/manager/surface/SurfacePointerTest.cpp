// Dragging on the work surface with the real pointer (xdotool on the program's private Xvfb):
// an item follows the pointer, a widget on an item never starts a drag, the background drags the
// whole content, and a click without movement selects.
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"

namespace {

using ZTest::RecordingItem;

// Each test gets a 600x400 surface placed at screen point (100, 100), holding two top-level items.
// fixedItem is built with draggable false, so a press on it drags the whole content. item is
// draggable, 200x80, and carries a 60x30 widget in its sub content.
class SurfacePointerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both checks run before any component is built, so nothing is created when the display or
        // the xdotool program is not there.
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        surface.setBounds(100, 100, 600, 400);
        fixedItem = new RecordingItem("fixed", true, true, false, 200);
        item = new RecordingItem("item", true, true, true, 200);
        surface.AddTopLevelItem(fixedItem);
        surface.AddTopLevelItem(item);
        item->setSize(200, 80);
        // With kNoDrag set, a press on this widget never moves its item, as the widget tests below
        // expect.
        widget.getProperties().set(SurfaceProperty::kNoDrag, 1);
        widget.setSize(60, 30);
        item->AddToSubContent(&widget);
        // The surface gets its own window on the desktop, and the fixture waits until it shows and
        // the process is in front, so the pointer events that xdotool sends reach it.
        surface.addToDesktop(0);
        surface.setVisible(true);
        surface.toFront(true);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return surface.isShowing() && juce::Process::isForegroundProcess(); }));
    }
    void TearDown() override
    {
        // The widget is a fixture member, not a heap item, so it is taken out of the item's sub
        // content here, while the surface still exists.
        if (item)
            item->GetSubContent().removeChildComponent(&widget);
        surface.removeFromDesktop();
    }
    // Succeeds only when the xdotool command exits with status 0.
    static bool X(const std::string& command) { return ZTest::RunXTool("xdotool " + command) == 0; }
    static bool MoveTo(juce::Point<int> p)
    {
        return X("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y));
    }
    // Presses at from, moves in steps to from + by, releases; waits for each step to arrive.
    void Drag(juce::Point<int> from, juce::Point<int> by)
    {
        ASSERT_TRUE(MoveTo(from));
        // Waiting until the desktop reports the new position makes sure the press that follows
        // lands at from and not at an older pointer position.
        ASSERT_TRUE(ZTest::PumpUntil([&] { return juce::Desktop::getMousePosition() == from; }));
        ASSERT_TRUE(X("mousedown 1"));
        // The moves start only after the surface sees the button down; otherwise they could arrive
        // as plain moves instead of a drag.
        ASSERT_TRUE(ZTest::PumpUntil([] { return juce::ModifierKeys::currentModifiers.isLeftButtonDown(); }));
        constexpr int kSteps = 4;
        for (int i = 1; i <= kSteps; ++i) {
            // The multiplication comes before the division, so the last step lands exactly on from
            // + by. For by (60, 40) the steps are +(15, 10), +(30, 20), +(45, 30), +(60, 40).
            const juce::Point<int> p = from + by * i / kSteps;
            ASSERT_TRUE(MoveTo(p));
            ASSERT_TRUE(ZTest::PumpUntil([&] { return juce::Desktop::getMousePosition() == p; }));
            // The extra pumping lets the surface handle each drag event before the next move is
            // sent.
            ZTest::PumpMessages(20);
        }
        ASSERT_TRUE(X("mouseup 1"));
        ASSERT_TRUE(ZTest::PumpUntil([] { return !juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown(); }));
        // The pumping after the release lets the mouse-up handlers finish before the test checks
        // anything.
        ZTest::PumpMessages(20);
    }

    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
    RecordingItem* fixedItem = nullptr;
    RecordingItem* item = nullptr;
    juce::Component widget;
};

TEST_F(SurfacePointerTest, DraggingAnItemMovesOnlyThatItemAndDoesNotSelectIt)
{
    const auto itemAt = item->getPosition();
    const auto fixedAt = fixedItem->getPosition();
    // On the item's header, away from the widget.
    Drag(item->getScreenBounds().getPosition() + juce::Point<int>(100, 10), {60, 40});
    // The item moves by exactly the pointer's distance, and the undraggable neighbour stays where
    // it was.
    EXPECT_EQ(item->getPosition(), itemAt + juce::Point<int>(60, 40));
    EXPECT_EQ(fixedItem->getPosition(), fixedAt);
    // The stored target follows the new position, so a later layout keeps the item where it was
    // dropped.
    EXPECT_EQ(item->GetTarget(), item->getPosition());
    EXPECT_EQ(surface.GetSelectedItem(), nullptr);
    EXPECT_EQ(surface.GetDragged(), nullptr);
    // It keeps its new place against its anchor when the content moves.
    surface.CenterView();
    // Centering moves all the content, but the distance between the two items stays the one the
    // drag produced.
    EXPECT_EQ(item->getPosition() - fixedItem->getPosition(), itemAt + juce::Point<int>(60, 40) - fixedAt);
}

TEST_F(SurfacePointerTest, PressOnAWidgetOfAnItemNeverDrags)
{
    const auto itemAt = item->getPosition();
    const auto fixedAt = fixedItem->getPosition();
    Drag(widget.getScreenBounds().getCentre(), {60, 40});
    EXPECT_EQ(item->getPosition(), itemAt);
    EXPECT_EQ(fixedItem->getPosition(), fixedAt);
}

TEST_F(SurfacePointerTest, BackgroundAndUndraggableItemsDragTheWholeContent)
{
    const auto itemAt = item->getPosition();
    const auto fixedAt = fixedItem->getPosition();
    // A drag from near the surface's top-left corner starts on the background and shifts both
    // items by (-50, 30).
    Drag(surface.getScreenPosition() + juce::Point<int>(20, 20), {-50, 30});
    EXPECT_EQ(item->getPosition(), itemAt + juce::Point<int>(-50, 30));
    EXPECT_EQ(fixedItem->getPosition(), fixedAt + juce::Point<int>(-50, 30));

    Drag(fixedItem->getScreenBounds().getCentre(), {40, -20});
    // Both drags add up: (-50 + 40, 30 - 20) = (-10, 10).
    EXPECT_EQ(item->getPosition(), itemAt + juce::Point<int>(-10, 10));
    EXPECT_EQ(fixedItem->getPosition(), fixedAt + juce::Point<int>(-10, 10));
}

TEST_F(SurfacePointerTest, AClickSelectsTheItem)
{
    const auto itemAt = item->getPosition();
    // With by {0, 0}, every step moves to the pressed point, so the press and the release form a
    // click with no movement.
    Drag(item->getScreenBounds().getPosition() + juce::Point<int>(100, 10), {0, 0});
    EXPECT_EQ(surface.GetSelectedItem(), item);
    EXPECT_EQ(surface.GetCurrentItem(0), item);
    EXPECT_EQ(item->selectedCalls, 1);
    EXPECT_EQ(item->getPosition(), itemAt);
}

TEST_F(SurfacePointerTest, AClickOnTheSubContentAreaSelectsTheItemButOneOnAWidgetDoesNot)
{
    Drag(widget.getScreenBounds().getCentre(), {0, 0});
    EXPECT_EQ(surface.GetSelectedItem(), nullptr);
    auto& area = item->GetSubContent();
    // This check makes sure at least 20 px of sub content lies right of the widget, so the second
    // click hits the area and not the widget.
    ASSERT_GT(area.getWidth(), widget.getRight() + 20);
    // The widget's right edge is in the sub content's coordinates, so adding 20 to it gives a
    // point just past the widget, halfway down the area.
    Drag(area.getScreenPosition() + juce::Point<int>(widget.getRight() + 20, area.getHeight() / 2), {0, 0});
    EXPECT_EQ(surface.GetSelectedItem(), item);
}

} // namespace
