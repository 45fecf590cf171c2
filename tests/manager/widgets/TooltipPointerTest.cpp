// The tooltip window with the real pointer, moved and clicked by xdotool on the test's private
// display: the tip shows after resting, beside the pointer, and a click hides it.
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/MyTooltipWindow.h"

namespace {

// A bare component that can carry its own tooltip text for the tooltip window to find under the
// pointer.
class TipTarget : public juce::Component, public juce::SettableTooltipClient {};

class TooltipPointerTest : public ::testing::Test {
protected:
    // Needs a display and xdotool; the look and feel is made the default before the tooltip window
    // exists, and the window must be showing with the process in the foreground before the pointer
    // is moved.
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        juce::LookAndFeel::setDefaultLookAndFeel(&lf);
        window.setBounds(100, 100, 400, 300);
        target.setTooltip("$Warning$Cable unplugged");
        target.setBounds(50, 50, 120, 40);
        window.addAndMakeVisible(target);
        window.addToDesktop(0);
        window.setVisible(true);
        window.toFront(true);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return window.isShowing() && juce::Process::isForegroundProcess(); }));
        tips = std::make_unique<MyTooltipWindow>();
    }
    void TearDown() override
    {
        // Reverse of SetUp's order, so the tooltip window is gone before the window is removed and
        // the default look and feel is cleared.
        tips.reset();
        window.removeFromDesktop();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
    // Takes screen coordinates and succeeds only when xdotool exits with 0.
    bool MovePointer(juce::Point<int> p)
    {
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y)) == 0;
    }

    BaseLookAndFeel lf;
    juce::Component window;
    TipTarget target;
    std::unique_ptr<MyTooltipWindow> tips;
};

TEST_F(TooltipPointerTest, RestingPointerShowsTheTipAndAClickHidesIt)
{
    const auto centre = target.getScreenBounds().getCentre();
    ASSERT_TRUE(MovePointer(centre));
    // The delay is timed from just after the pointer has moved, so a tip that appeared sooner than
    // kDefaultDelayMs would fail the check below.
    const auto start = juce::Time::getMillisecondCounter();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return tips->isVisible(); }, 10000));
    // Not before the stillness delay.
    EXPECT_GE(juce::Time::getMillisecondCounter() - start, (juce::uint32)MyTooltipWindow::kDefaultDelayMs);
    EXPECT_EQ(tips->GetTipShowing(), "$Warning$Cable unplugged");
    EXPECT_TRUE(tips->isOnDesktop());
    ASSERT_NE(tips->getPeer(), nullptr);
    EXPECT_EQ(tips->getPeer()->getStyleFlags() & MyTooltipWindow::kDesktopStyle, MyTooltipWindow::kDesktopStyle);
    // The pointer is in the screen's top-left quarter: the tip is right of and below it.
    EXPECT_EQ(tips->getScreenPosition(), centre + juce::Point<int>(24, 6));

    ASSERT_EQ(ZTest::RunXTool("xdotool click 1"), 0);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return !tips->isVisible(); }, 5000));
    EXPECT_FALSE(tips->isOnDesktop());
}

TEST_F(TooltipPointerTest, SwitchedOffOnlyMarkedTipsShow)
{
    TipTarget plain;
    plain.setTooltip("Open the settings popup menu");
    plain.setBounds(220, 50, 120, 40);
    window.addAndMakeVisible(plain);
    // With showAll off, any tip already up is hidden first; then the plain tip must stay hidden
    // through 1.5 s of pumping, while the "$Warning$" one still shows.
    tips->showAll = false;
    tips->HideTip();

    ASSERT_TRUE(MovePointer(plain.getScreenBounds().getCentre()));
    ZTest::PumpMessages(1500);
    EXPECT_FALSE(tips->isVisible());

    ASSERT_TRUE(MovePointer(target.getScreenBounds().getCentre()));
    EXPECT_TRUE(ZTest::PumpUntil([&] { return tips->isVisible(); }, 10000));
    EXPECT_EQ(tips->GetTipShowing(), "$Warning$Cable unplugged");
}

} // namespace
