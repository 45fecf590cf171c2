// The continuous value editor: values from pointer positions, fine steps, limits and clamping,
// the value bubble's side, and how often a drag is reported.
#include <gtest/gtest.h>

#include <vector>

#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/ModifierComponent.h"

namespace {

struct Recorder : ModifierComponentListener {
    explicit Recorder(std::vector<std::pair<int, int>>* log, int id) : log(log), id(id) {}
    void ModifierValueChanged(ModifierComponent*, int raw) override { log->push_back({id, raw}); }
    std::vector<std::pair<int, int>>* log;
    int id;
};

// A 380 x 30 editor: its bar is 300 x 30.
struct Editor {
    explicit Editor(bool fineMode = false, bool readOnly = false)
        : editor("Vol", "dB", 1000, readOnly, false, fineMode)
    {
        editor.setSize(380, 30);
        editor.AddListener(&first);
        editor.AddListener(&second);
    }
    ModifierComponent::MySlider2& bar() { return editor.GetBar(); }
    // Runs the notification timer's steps as JUCE would, until it stops.
    int Flush()
    {
        int ticks = 0;
        while (editor.isTimerRunning() && ticks < 100) {
            editor.timerCallback();
            ++ticks;
        }
        return ticks;
    }
    std::vector<std::pair<int, int>> log;
    Recorder first{&log, 1};
    Recorder second{&log, 2};
    ModifierComponent editor;
};

} // namespace

TEST(ModifierMath, ValueFromPointerPositionAndFineSteps)
{
    struct Case {
        int anchor, y, width, height;
        bool fine;
        int expected;
    };
    const Case cases[] = {
        {150, 15, 300, 30, false, 32767},          // the middle
        {150, 5, 300, 30, true, 32767 + 7},        // 10 px above the middle: 10 * 218 / 300
        {150, 25, 300, 30, true, 32767 - 7},       // below the middle takes away
        {0, 15, 300, 30, false, 0},
        {300, 15, 300, 30, false, 65535},
        {-40, 15, 300, 30, false, 0},              // left of the bar clamps
        {900, 15, 300, 30, false, 65535},          // right of it too
        {300, -5000, 300, 30, true, 65535},        // a fine step never passes the top
        {0, 5000, 300, 30, true, 0},               // nor the bottom
        {10, 15, 0, 30, false, 0},                 // a bar without width
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModifierMath::DragValue(c.anchor, c.y, c.width, c.height, c.fine), c.expected)
            << c.anchor << "," << c.y << " fine " << c.fine;
}

TEST(ModifierMath, BarGeometry)
{
    const ModifierMath::Bar bar = ModifierMath::BarFor(300, 30, false);
    EXPECT_EQ(bar.third, 10);
    EXPECT_EQ(bar.height, 10);
    EXPECT_EQ(bar.top, 10);
    EXPECT_EQ(bar.length, 280);
    EXPECT_EQ(bar.Position(0), 10);
    EXPECT_EQ(bar.Position(65535), 290);
    EXPECT_EQ(bar.Position(32768), 10 + 32768 * 280 / 65535);
    const ModifierMath::Bar thick = ModifierMath::BarFor(300, 30, true);
    EXPECT_EQ(thick.height, 26);
    EXPECT_EQ(thick.top, 2);
}

TEST(ModifierMath, ValueBubbleSide)
{
    struct Case {
        int p, textWidth, width;
        bool left;
        int x;
        bool onLeft;
    };
    const Case cases[] = {
        {100, 40, 300, false, 132, false}, // room on the right
        {100, 40, 300, true, 28, true},    // room on the left, where it was
        {250, 40, 300, false, 178, true},  // no room on the right: flips
        {20, 40, 300, true, 52, false},    // no room on the left: flips
        {140, 200, 300, false, 156, false}, // no room on either side, left half: right, nearer
        {160, 200, 300, true, -56, true},   // right half: left, nearer
    };
    for (const Case& c : cases) {
        const ModifierMath::BubbleSpot spot = ModifierMath::PlaceBubble(c.p, c.textWidth, c.width, c.left);
        EXPECT_EQ(spot.x, c.x) << c.p;
        EXPECT_EQ(spot.onLeft, c.onLeft) << c.p;
    }
}

TEST(ModifierComponent, LayoutAndProperties)
{
    Editor e;
    EXPECT_EQ(e.bar().getBounds(), juce::Rectangle<int>(40, 0, 300, 30));
    EXPECT_EQ(int(e.editor.getProperties()["NODRAG"]), 1);
    EXPECT_EQ(e.bar().origin, 1000);
    EXPECT_TRUE(e.bar().isEnabled());
    EXPECT_FALSE(Editor(false, true).bar().isEnabled());
}

TEST(ModifierComponent, DragReportsOncePerTickAndConfirmsTheLastValue)
{
    Editor e;
    e.bar().Press();
    e.bar().DragTo(150, 15, false);
    EXPECT_EQ(e.bar().value, 32767);
    ASSERT_TRUE(e.editor.isTimerRunning());
    EXPECT_EQ(e.editor.getTimerInterval(), ModifierComponent::kNotifyIntervalMs);
    e.bar().DragTo(75, 15, false);
    e.editor.timerCallback();
    // Last registered first; one value per tick however many moves came in between.
    EXPECT_EQ(e.log, (std::vector<std::pair<int, int>>{{2, 16383}, {1, 16383}}));
    e.log.clear();
    e.editor.timerCallback(); // nothing new: the timer stops
    EXPECT_TRUE(e.log.empty());
    EXPECT_FALSE(e.editor.isTimerRunning());

    // A change that comes back before the next tick is still reported once.
    e.bar().DragTo(150, 15, false);
    e.bar().DragTo(75, 15, false);
    EXPECT_EQ(e.Flush(), 2);
    EXPECT_EQ(e.log, (std::vector<std::pair<int, int>>{{2, 16383}, {1, 16383}}));
    e.log.clear();
    // A move that does not change the value starts nothing.
    e.bar().DragTo(75, 15, false);
    EXPECT_FALSE(e.editor.isTimerRunning());
}

TEST(ModifierComponent, CtrlFineTunesAroundAFixedAnchor)
{
    Editor e;
    e.bar().DragTo(150, 15, false);
    e.bar().DragTo(40, 5, true); // x ignored with Ctrl: the anchor stays at 150
    EXPECT_TRUE(e.bar().fineDrag);
    EXPECT_EQ(e.bar().anchorX, 150);
    EXPECT_EQ(e.bar().value, 32767 + 7);
    e.bar().Release();
    EXPECT_FALSE(e.bar().fineDrag);
}

TEST(ModifierComponent, FineModeFreezesTheAnchorOnceThePointerLeavesTheBar)
{
    Editor e(true);
    e.bar().Press();
    e.bar().DragTo(150, 15, false);
    EXPECT_FALSE(e.bar().fineDrag);
    e.bar().DragTo(150, -20, false); // left the bar upwards
    EXPECT_TRUE(e.bar().fineDrag);
    EXPECT_EQ(e.bar().value, 32767 + 35 * 218 / 300);
    e.bar().DragTo(10, 15, false); // back on the bar, far left: the anchor stays
    EXPECT_EQ(e.bar().anchorX, 150);
    EXPECT_EQ(e.bar().value, 32767);
    e.bar().Release();
    e.bar().DragTo(10, 15, false); // a new drag follows the pointer again
    EXPECT_EQ(e.bar().anchorX, 10);
}

TEST(ModifierComponent, DoubleClickReturnsToTheOriginAndReportsIt)
{
    Editor e;
    e.bar().DragTo(290, 15, false);
    e.Flush();
    e.log.clear();
    e.bar().ReturnToOrigin();
    EXPECT_EQ(e.bar().value, 1000);
    e.Flush();
    EXPECT_EQ(e.log, (std::vector<std::pair<int, int>>{{2, 1000}, {1, 1000}}));
}

TEST(ModifierComponent, SetValueWhileHeldKeepsThePositionButTakesTheText)
{
    Editor e;
    e.editor.SetValue("-6 dB", 20000, false);
    EXPECT_EQ(e.bar().value, 20000);
    e.bar().Press();
    e.editor.SetValue("-3 dB", 40000, true);
    EXPECT_EQ(e.bar().value, 20000);
    EXPECT_EQ(e.bar().valueText, "-3 dB");
    EXPECT_TRUE(e.bar().fromOrigin);
    e.bar().Release();
    e.editor.SetValue("-3 dB", 40000, true);
    EXPECT_EQ(e.bar().value, 40000);
    // Out-of-range raw values are held to the bar's range.
    e.editor.SetValue("x", 70000, false);
    EXPECT_EQ(e.bar().value, 65535);
    e.editor.SetValue("x", -5, false);
    EXPECT_EQ(e.bar().value, 0);
}

TEST(ModifierComponent, DisabledReadOnlyAndDisplayOnlyBarsIgnoreThePointer)
{
    Editor readOnly(false, true);
    readOnly.bar().DragTo(150, 15, false);
    readOnly.bar().ReturnToOrigin();
    EXPECT_EQ(readOnly.bar().value, 0);
    readOnly.editor.EnableEditing(); // never re-enabled
    EXPECT_FALSE(readOnly.bar().isEnabled());

    Editor e;
    e.editor.DisableEditing();
    e.bar().DragTo(150, 15, false);
    EXPECT_EQ(e.bar().value, 0);
    e.editor.EnableEditing();
    e.bar().DragTo(150, 15, false);
    EXPECT_EQ(e.bar().value, 32767);

    // A disabled parent disables the bar too.
    juce::Component parent;
    parent.addAndMakeVisible(e.editor);
    parent.setEnabled(false);
    e.bar().DragTo(10, 15, false);
    EXPECT_EQ(e.bar().value, 32767);
    parent.setEnabled(true);
    parent.removeChildComponent(&e.editor);

    e.editor.SetDisplayOnly();
    e.editor.EnableEditing();
    EXPECT_FALSE(e.bar().isEnabled());
    e.bar().DragTo(10, 15, false);
    EXPECT_EQ(e.bar().value, 32767);
}

TEST(ModifierComponent, PaintsTheBubbleOnlyWithText)
{
    Editor e;
    e.editor.SetValue("  ", 65535, false);
    const juce::Image blank = e.editor.createComponentSnapshot(e.editor.getLocalBounds(), true);
    e.editor.SetValue("12345", 65535, false);
    const juce::Image withText = e.editor.createComponentSnapshot(e.editor.getLocalBounds(), true);
    // The value sits at the right end: the bubble goes left of the thumb, in beige.
    EXPECT_TRUE(e.bar().bubbleOnLeft);
    int beige = 0;
    for (int x = 40; x < 340; ++x)
        if (withText.getPixelAt(x, 27) == juce::Colour(0xFFF5F5DC))
            ++beige;
    EXPECT_GT(beige, 10);
    for (int x = 40; x < 340; ++x)
        ASSERT_NE(blank.getPixelAt(x, 27), juce::Colour(0xFFF5F5DC));
}
