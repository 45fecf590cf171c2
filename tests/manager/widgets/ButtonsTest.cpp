// Push buttons and check boxes: click behaviour, listener order, painting geometry and colours.
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/CheckButton.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/PushButton.h"

namespace {

// Logs its id on every click and, when given a flag, stores the button's toggle state as seen
// inside the callback, which shows whether the state changed before listeners ran.
struct OrderListener : juce::Button::Listener {
    OrderListener(std::vector<int>& log, int id, juce::Button& button, bool* toggleSeen = nullptr)
        : log(log), id(id), button(button), toggleSeen(toggleSeen)
    {
    }
    void buttonClicked(juce::Button*) override
    {
        log.push_back(id);
        if (toggleSeen)
            *toggleSeen = button.getToggleState();
    }
    std::vector<int>& log;
    int id;
    juce::Button& button;
    bool* toggleSeen;
};

class ButtonsTest : public ::testing::Test {
protected:
    // Each test draws with the fixture's BaseLookAndFeel; TearDown clears the default before lf is
    // destroyed with the fixture.
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel(&lf); }
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }
    static void Click(juce::Button& b)
    {
        // triggerClick posts the click as a message, so messages must be pumped before listeners
        // and toggle state can be checked.
        b.triggerClick();
        ZTest::PumpMessages(20);
    }
    BaseLookAndFeel lf;
};

TEST_F(ButtonsTest, PushButtonStartsWithPaletteColoursAndGivenSize)
{
    PushButton b("Apply", "Apply the change", 0, 80, 20);
    EXPECT_EQ(b.getName(), "Apply");
    EXPECT_EQ(b.getButtonText(), "Apply");
    EXPECT_EQ(b.getTooltip(), "Apply the change");
    EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(0, 0, 80, 20));
    EXPECT_EQ(b.GetTag(), 0);
    // Both toggle states start with the palette colours and a plain font; only after SetBoldWhenOn
    // does the on state turn bold.
    for (bool on : {false, true}) {
        EXPECT_EQ(b.GetFillColour(on), Palette::kButtonFill);
        EXPECT_EQ(b.GetTextColour(on), Palette::kButtonText);
        EXPECT_EQ(b.GetFontStyle(on), juce::Font::plain);
    }
    b.SetBoldWhenOn();
    EXPECT_EQ(b.GetFontStyle(false), juce::Font::plain);
    EXPECT_EQ(b.GetFontStyle(true), juce::Font::bold);
}

TEST_F(ButtonsTest, ToggleStyleFlipsAtEachClickBeforeListenersHear)
{
    PushButton b("Bit", {}, 1, 18, 18);
    std::vector<int> log;
    bool seen = false;
    OrderListener l(log, 1, b, &seen);
    b.addListener(&l);
    Click(b);
    EXPECT_TRUE(b.getToggleState());
    // seen is true: the state flipped before the listener ran.
    EXPECT_TRUE(seen);
    Click(b);
    EXPECT_FALSE(b.getToggleState());
    EXPECT_FALSE(seen);
    EXPECT_EQ(log.size(), 2u);

    // Set by the owner without notification: kept, and nobody hears of it.
    b.setToggleState(true, juce::dontSendNotification);
    ZTest::PumpMessages(10);
    EXPECT_TRUE(b.getToggleState());
    EXPECT_EQ(log.size(), 2u);
    b.removeListener(&l);
}

TEST_F(ButtonsTest, PlainStyleNeverChangesItsOwnToggleState)
{
    PushButton b("Go", {}, 0, 80, 20);
    std::vector<int> log;
    OrderListener l(log, 1, b);
    b.addListener(&l);
    Click(b);
    // A click leaves the toggle state alone either way, yet still reaches the listener, twice in
    // all.
    EXPECT_FALSE(b.getToggleState());
    b.setToggleState(true, juce::dontSendNotification);
    Click(b);
    EXPECT_TRUE(b.getToggleState());
    EXPECT_EQ(log.size(), 2u);
    b.removeListener(&l);
}

TEST_F(ButtonsTest, ListenersAreCalledLastRegisteredFirst)
{
    PushButton push("Go", {}, 0, 80, 20);
    CheckButton check("Include");
    // Both button kinds must report clicks to listeners in reverse order of adding.
    for (juce::Button* b : {(juce::Button*)&push, (juce::Button*)&check}) {
        std::vector<int> log;
        OrderListener a(log, 1, *b), c(log, 2, *b), d(log, 3, *b);
        b->addListener(&a);
        b->addListener(&c);
        b->addListener(&d);
        Click(*b);
        EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
        // The listeners are locals of this pass, so they are removed before they go out of scope.
        for (auto* l : {&a, &c, &d})
            b->removeListener(l);
    }
}

TEST_F(ButtonsTest, GeometryOfATwentyPixelButton)
{
    PushButton b("Apply", {}, 0, 80, 20);
    // 20 px: an indent of 4 top and bottom leaves a 12 px font; a side indent of 2 + 10 / 2 = 7 on
    // each side leaves 80 - 14 = 66 for the text.
    auto geo = b.ComputeGeometry(14.0f, false);
    EXPECT_EQ(geo.yIndent, 4);
    EXPECT_FLOAT_EQ(geo.textFontHeight, 12.0f);
    EXPECT_EQ(geo.left, 2 + 10 / 2);
    EXPECT_EQ(geo.right, 7);
    EXPECT_TRUE(geo.iconArea.isEmpty());
    EXPECT_EQ(geo.textArea, juce::Rectangle<int>(7, 4, 80 - 14, 12));

    // A low button keeps 30 % of its height as indent; connected edges shrink the side indents.
    PushButton low("x", {}, 0, 40, 10);
    EXPECT_EQ(low.ComputeGeometry(14.0f, false).yIndent, 3);
    b.setConnectedEdges(juce::Button::ConnectedOnLeft);
    geo = b.ComputeGeometry(14.0f, false);
    // With the left edge connected the left indent is min(8, 2 + 10 / 4) = min(8, 4) = 4, while
    // the right one stays 7.
    EXPECT_EQ(geo.left, std::min(8, 2 + 10 / 4)); // font 14 * 0.6 = 8.4 -> 8
    EXPECT_EQ(geo.right, 7);
}

TEST_F(ButtonsTest, IconSitsLeftOfTheTextAndThePressedIconWhileHeld)
{
    PushButton b("Save", {}, 0, 100, 24);
    juce::Image icon(juce::Image::ARGB, 16, 16, true);
    b.SetIcon(icon);
    auto geo = b.ComputeGeometry(14.0f, false);
    EXPECT_EQ(geo.iconArea, juce::Rectangle<int>(8, 4, 16, 16)); // side indent 2 + 12 / 2
    // The text starts 4 px after the 16 px icon: 8 + 16 + 4 = 28.
    EXPECT_EQ(geo.left, 8 + 16 + 4);
    EXPECT_EQ(geo.textArea.getX(), geo.left);
    // No pressed icon: nothing is drawn while held and the text keeps the whole width.
    geo = b.ComputeGeometry(14.0f, true);
    EXPECT_TRUE(geo.iconArea.isEmpty());
    b.SetIcon(icon, icon);
    EXPECT_FALSE(b.ComputeGeometry(14.0f, true).iconArea.isEmpty());
}

TEST_F(ButtonsTest, DisabledButtonTextAtHalfAlpha)
{
    juce::Component parent;
    PushButton b("Go", {}, 0, 80, 20);
    parent.addAndMakeVisible(b);
    // When on, the text takes the second colour given here, white.
    b.SetAltFillColours(juce::Colours::black, juce::Colours::white);
    EXPECT_EQ(b.CurrentTextColour().getAlpha(), 255);
    b.setEnabled(false);
    // Disabling the button brings the text alpha down to about half.
    EXPECT_NEAR(b.CurrentTextColour().getFloatAlpha(), 0.5f, 0.01f);
    b.setEnabled(true);
    parent.setEnabled(false); // a disabled parent disables the text too
    EXPECT_NEAR(b.CurrentTextColour().getFloatAlpha(), 0.5f, 0.01f);
    parent.setEnabled(true);
    b.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(b.CurrentTextColour(), juce::Colours::white);
}

TEST_F(ButtonsTest, FillFollowsToggleStateOnScreen)
{
    PushButton b("", {}, 1, 60, 30);
    b.SetFillColours(juce::Colour(0xFF2040C0), juce::Colour(0xFFFFA500));
    // Point (30, 8) sits at the horizontal centre of the 60 by 30 button, above its middle; hues
    // need only match within 0.03.
    auto hueAtCentre = [&] { return ZTest::Snapshot(b).getPixelAt(30, 8).getHue(); };
    const float offHue = hueAtCentre();
    b.setToggleState(true, juce::dontSendNotification);
    const float onHue = hueAtCentre();
    EXPECT_NEAR(offHue, juce::Colour(0xFF2040C0).getHue(), 0.03f);
    EXPECT_NEAR(onHue, juce::Colour(0xFFFFA500).getHue(), 0.03f);
}

TEST_F(ButtonsTest, ImageOnlyButtonStretchesItsIcon)
{
    PushButton b("", {}, 0, 40, 30);
    juce::Image icon(juce::Image::ARGB, 4, 4, true);
    icon.clear(icon.getBounds(), juce::Colours::red);
    b.SetIcon(icon);
    b.SetImageOnly(true);
    const auto shot = ZTest::Snapshot(b);
    // Pixels one in from the corners of the 40 by 30 button are red, so the 4 by 4 icon fills the
    // whole button.
    EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(1, 1), juce::Colours::red));
    EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(38, 28), juce::Colours::red));
}

TEST_F(ButtonsTest, CheckButtonCyclesThroughOnAndOff)
{
    struct Case {
        int before;
        int after;
    };
    const Case cases[] = {{CheckButton::kOff, CheckButton::kOn},
                          {CheckButton::kPartial, CheckButton::kOn},
                          {CheckButton::kOn, CheckButton::kOff}};
    for (const auto& c : cases) {
        CheckButton b("Include");
        // The text given goes into the tooltip; the name stays empty.
        EXPECT_EQ(b.getName(), "");
        EXPECT_EQ(b.getTooltip(), "Include");
        b.SetState(c.before);
        Click(b);
        // Off and partial both go to on; on goes to off.
        EXPECT_EQ(b.GetState(), c.after) << "from " << c.before;
    }
    CheckButton fresh("");
    EXPECT_EQ(fresh.GetState(), CheckButton::kOff);
    EXPECT_EQ(fresh.GetOwner(), nullptr);
}

TEST_F(ButtonsTest, CheckButtonMarksAndColours)
{
    const juce::Colour dim(0xFF555555), lit(0xFF90EE90);
    // The mark is dim when off or when disabled, and lit when partial or on and enabled.
    EXPECT_EQ(CheckButton::MarkColour(CheckButton::kOff, true), dim);
    EXPECT_EQ(CheckButton::MarkColour(CheckButton::kPartial, true), lit);
    EXPECT_EQ(CheckButton::MarkColour(CheckButton::kOn, true), lit);
    EXPECT_EQ(CheckButton::MarkColour(CheckButton::kOn, false), dim);
    // Off and on draw the same tick, partial a block, other values nothing.
    EXPECT_EQ(CheckButton::CreateMarkPath(CheckButton::kOff).getBounds(),
              CheckButton::CreateMarkPath(CheckButton::kOn).getBounds());
    EXPECT_EQ(CheckButton::CreateMarkPath(CheckButton::kPartial).getBounds(),
              juce::Rectangle<float>(1.5f, 1.0f, 4.5f, 4.0f));
    EXPECT_TRUE(CheckButton::CreateMarkPath(7).isEmpty());
}

TEST_F(ButtonsTest, DisabledCheckButtonHasNoBoxOnlyTheDimMark)
{
    juce::Component parent;
    parent.setSize(20, 20);
    CheckButton b("");
    parent.addAndMakeVisible(b);
    b.setBounds(0, 0, 20, 20);
    b.SetState(CheckButton::kOn);
    auto shot = ZTest::Snapshot(b);
    // Enabled: a grey box pixel at (10, 2) and more than five lit mark pixels.
    EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(10, 2), juce::Colour(0xFF808080)));
    EXPECT_GT(ZTest::CountNear(shot, shot.getBounds(), juce::Colour(0xFF90EE90)), 5);

    parent.setEnabled(false);
    shot = ZTest::Snapshot(b);
    // Disabled: that box pixel is transparent, no lit pixels remain and the mark is drawn dim.
    EXPECT_EQ(shot.getPixelAt(10, 2).getAlpha(), 0);
    EXPECT_EQ(ZTest::CountNear(shot, shot.getBounds(), juce::Colour(0xFF90EE90)), 0);
    EXPECT_GT(ZTest::CountNear(shot, shot.getBounds(), juce::Colour(0xFF555555)), 5);
}

} // namespace
