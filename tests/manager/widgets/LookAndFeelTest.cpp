// The look-and-feels: palette colours on screen, alert colours, the lozenge, the tooltip markup,
// the window artwork and title bar, headers and combo boxes.
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/CustLookAndFeel.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/WidgetArtwork.h"

namespace {

// For both panel styles, a 300 x 200 dialog is snapshotted and the point (150, 60), well inside
// its panel, is compared with the palette colour for that style, allowing 2 per channel. The pixel
// 3 px in from the left edge has to be fully transparent, so the panel is inset from the window's
// edge.
TEST(PaletteTest, DialogPanelsPaintThePaletteColours)
{
    for (bool white : {true, false}) {
        BaseDialogWindow dialog(white, "OK", "Cancel");
        dialog.setSize(300, 200);
        const auto shot = ZTest::Snapshot(dialog);
        const auto expected = white ? Palette::kWhitePanel : Palette::kDarkPanel;
        EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(150, 60), expected, 2));
        // Outside the panel the dialog window's own background shows through.
        EXPECT_EQ(shot.getPixelAt(3, 60).getAlpha(), 0);
    }
}

// Each palette role is pinned to an exact ARGB word, so changing any palette constant fails here.
TEST(PaletteTest, RolesKeepTheirValues)
{
    struct Case {
        juce::Colour colour;
        juce::uint32 argb;
    };
    const Case cases[] = {
        {Palette::kDarkPanel, 0xFF282828},     {Palette::kButtonFill, 0xFFEFDBEE},
        {Palette::kButtonText, 0xFF010101},    {Palette::kSliderThumb, 0xFFE7DBE7},
        {Palette::kDarkItemFill, 0xFF39383A},  {Palette::kActiveIndicator, 0xFF00C314},
        {Palette::kInactiveIndicator, 0xFFC0C0C0}, {Palette::kSeparator, 0xFFB4B4B4},
        {Palette::kTabFrame, 0xFF4F454D},      {Palette::kGroupFill, 0xFF373036},
        {Palette::kDotShadow, 0xFF323232},     {Palette::kHighlight, 0xFF19FD8B},
        {Palette::kHelpInk, 0x00000000},
    };
    // toDisplayString(true) includes the alpha, so a failure shows the role's full ARGB value next
    // to the expected one.
    for (const auto& c : cases)
        EXPECT_EQ(c.colour.getARGB(), c.argb) << c.colour.toDisplayString(true);
}

// The alert colours are checked twice: first by looking them up on the look-and-feel, then by
// rendering a real AlertWindow. The second part runs only where a display is available.
TEST(CustLookAndFeelTest, AlertWindowIsDarkWithWhiteTextAndOrangeOutline)
{
    CustLookAndFeel lf;
    EXPECT_EQ(lf.findColour(juce::AlertWindow::backgroundColourId), Palette::kDarkPanel);
    EXPECT_EQ(lf.findColour(juce::AlertWindow::textColourId), juce::Colours::white);
    EXPECT_EQ(lf.findColour(juce::AlertWindow::outlineColourId), juce::Colour(0xFFFFA500));

    // JUCE's alert window sizes itself on the monitor.
    ZELVOR_REQUIRE_DISPLAY();
    juce::LookAndFeel::setDefaultLookAndFeel(&lf);
    {
        juce::AlertWindow alert("Question", "Remove the device?", juce::MessageBoxIconType::NoIcon);
        alert.addButton("OK", 1);
        const int w = alert.getWidth();
        const int h = alert.getHeight();
        // These asserts keep the probe coordinates below inside the image, in particular h - 4 and
        // w / 2.
        ASSERT_GT(w, 20);
        ASSERT_GT(h, 20);
        const auto shot = ZTest::Snapshot(alert);
        // The middle of the left edge and, on the next line, the middle of the top edge must both
        // lie on the outline.
        EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(0, h / 2), Palette::kOrange, 2));
        EXPECT_TRUE(ZTest::ColourNear(shot.getPixelAt(w / 2, 0), Palette::kOrange, 2));
        // (3, h - 4) sits just inside the lower-left corner, past the outline, and must be dark:
        // brightness under 0.3.
        const auto inside = shot.getPixelAt(3, h - 4);
        EXPECT_LT(inside.getBrightness(), 0.3f) << inside.toDisplayString(true);
        // More than 20 near-white pixels (tolerance 40) in the upper half show that the message
        // text was drawn.
        EXPECT_GT(ZTest::CountNear(shot, {0, 0, w, h / 2}, juce::Colours::white, 40), 20); // the message
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

// Focus scales the brightness by 1.3 and idle by 0.9. With c = 0xFF806070 the brightness is about
// 0.502, so the expected values are about 0.653 focused and 0.452 idle, each within 0.01.
TEST(BaseLookAndFeelTest, BaseColourFollowsFocusAndHover)
{
    const juce::Colour c(0xFF806070);
    const auto focused = BaseLookAndFeel::CreateBaseColour(c, true, false);
    const auto idle = BaseLookAndFeel::CreateBaseColour(c, false, false);
    EXPECT_NEAR(focused.getBrightness(), c.getBrightness() * 1.3f, 0.01f);
    EXPECT_NEAR(idle.getBrightness(), c.getBrightness() * 0.9f, 0.01f);
    // White stays at brightness 1.0 when focused, so the 1.3 scale is capped at full brightness
    // rather than overflowing.
    EXPECT_NEAR(BaseLookAndFeel::CreateBaseColour(juce::Colours::white, true, false).getBrightness(), 1.0f, 0.001f);
    // Hover moves a bright colour toward black, a dark one toward white.
    EXPECT_LT(BaseLookAndFeel::CreateBaseColour(juce::Colours::white, false, true).getBrightness(), 0.9f);
    EXPECT_GT(BaseLookAndFeel::CreateBaseColour(juce::Colours::black, false, true).getBrightness(), 0.0f);
}

// The same 40 x 40 lozenge is drawn released and pressed, and the gradient direction is read from
// single pixels down the centre column x = 20.
TEST(BaseLookAndFeelTest, PressedLozengeFlipsItsGradient)
{
    const juce::Colour c(0xFF60A0E0);
    auto draw = [&](bool pressed) {
        return ZTest::DrawImage(40, 40, [&](juce::Graphics& g) {
            BaseLookAndFeel::DrawLozenge(g, 0, 0, 40, 40, c, 0.7f, 4.0f, pressed, false, false, false, false);
        });
    };
    const auto up = draw(false);
    const auto down = draw(true);
    // Released: light near the top (the colour at 20 %), dark at the bottom; pressed: the reverse.
    EXPECT_TRUE(ZTest::ColourNear(up.getPixelAt(20, 8), c, 8));
    EXPECT_TRUE(ZTest::ColourNear(down.getPixelAt(20, 31), c, 8));
    // A difference of more than 0.2 in brightness between top and bottom shows a real gradient,
    // not a flat fill.
    EXPECT_GT(up.getPixelAt(20, 8).getBrightness(), up.getPixelAt(20, 36).getBrightness() + 0.2f);
    EXPECT_GT(down.getPixelAt(20, 36).getBrightness(), down.getPixelAt(20, 3).getBrightness() + 0.2f);
    // Too thin for its outline: nothing drawn.
    const auto thin = ZTest::DrawImage(10, 10, [&](juce::Graphics& g) {
        // A width of 0.5 is less than the 0.7 outline, which is the "too thin" case.
        BaseLookAndFeel::DrawLozenge(g, 0, 0, 0.5f, 10, c, 0.7f, -1, false, false, false, false, false);
    });
    // All 100 pixels of the 10 x 10 image must still be exactly transparent black, with tolerance
    // 0.
    EXPECT_EQ(ZTest::CountNear(thin, thin.getBounds(), juce::Colours::transparentBlack, 0), 100);
}

// Each probe is half a pixel inside one corner of the 60 x 20 path. A rounded corner leaves the
// probe outside the path and a square corner contains it, so a flat edge has to square both
// corners on its side. For example, a flat left edge squares the top-left and bottom-left corners.
TEST(BaseLookAndFeelTest, FlatEdgesGetSquareCorners)
{
    struct Case {
        bool left, right, top, bottom;
        bool squareTopLeft, squareTopRight, squareBottomLeft, squareBottomRight;
    };
    const Case cases[] = {
        {false, false, false, false, false, false, false, false},
        {true, false, false, false, true, false, true, false},
        {false, true, false, false, false, true, false, true},
        {false, false, true, false, true, true, false, false},
        {false, false, false, true, false, false, true, true},
    };
    // The first case, with no flat edges, expects all four corners rounded.
    for (const auto& c : cases) {
        const auto p = BaseLookAndFeel::CreateLozengePath(0, 0, 60, 20, -1, c.left, c.right, c.top, c.bottom);
        EXPECT_EQ(p.contains(0.5f, 0.5f), c.squareTopLeft);
        EXPECT_EQ(p.contains(59.5f, 0.5f), c.squareTopRight);
        EXPECT_EQ(p.contains(0.5f, 19.5f), c.squareBottomLeft);
        EXPECT_EQ(p.contains(59.5f, 19.5f), c.squareBottomRight);
    }
}

// In these cases the outline is 0.7 at rest and 1.2 when hovered or pressed. It is 0.4 whenever
// the button or its parent is disabled, even while hovered or pressed.
TEST(BaseLookAndFeelTest, ButtonOutlineFollowsState)
{
    juce::Component parent;
    juce::TextButton button("b");
    parent.addAndMakeVisible(button);
    struct Case {
        bool enabled, parentEnabled, over, pressed;
        float thickness;
    };
    const Case cases[] = {
        {true, true, false, false, 0.7f}, {true, true, true, false, 1.2f}, {true, true, false, true, 1.2f},
        {false, true, true, true, 0.4f},  {true, false, true, false, 0.4f},
    };
    for (const auto& c : cases) {
        button.setEnabled(c.enabled);
        parent.setEnabled(c.parentEnabled);
        EXPECT_FLOAT_EQ(BaseLookAndFeel::ButtonOutlineThickness(button, c.over, c.pressed), c.thickness);
    }
}

// The red arrow colour makes the arrow's pixels countable. The white background keeps them apart
// from the rest of the box.
TEST(BaseLookAndFeelTest, DisabledComboBoxDrawsNoArrow)
{
    BaseLookAndFeel lf;
    juce::Component parent;
    juce::ComboBox box;
    parent.addAndMakeVisible(box);
    box.setLookAndFeel(&lf);
    box.setColour(juce::ComboBox::arrowColourId, juce::Colours::red);
    box.setColour(juce::ComboBox::backgroundColourId, juce::Colours::white);
    box.setBounds(0, 0, 120, 24);
    // The arrow is expected in the rightmost 24 px, a square as tall as the 24 px box.
    const juce::Rectangle<int> arrowArea(96, 0, 24, 24);
    EXPECT_GT(ZTest::CountNear(ZTest::Snapshot(box), arrowArea, juce::Colours::red, 20), 5);
    EXPECT_FLOAT_EQ(BaseLookAndFeel::ComboBoxOutlineThickness(box, false), 0.5f);
    EXPECT_FLOAT_EQ(BaseLookAndFeel::ComboBoxOutlineThickness(box, true), 1.2f);
    box.setEnabled(false);
    EXPECT_EQ(ZTest::CountNear(ZTest::Snapshot(box), arrowArea, juce::Colours::red, 20), 0);
    EXPECT_FLOAT_EQ(BaseLookAndFeel::ComboBoxOutlineThickness(box, false), 0.3f);

    juce::Label label;
    // The label is inset 1 px on each side of the box's height, giving 24 - 2 = 22.
    lf.positionComboBoxText(box, label);
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(1, 1, 91, 22)); // 120 - 1.2 * 24 = 91.2, truncated
    box.setLookAndFeel(nullptr);
}

// The text, colour and font style flags expected for a tooltip's single attribute run.
struct TipRun {
    juce::String text;
    juce::Colour colour;
    int style;
};

// A "$Name$" marker at the start of a line is replaced by a prefix. Warning and Note become
// orange, Error becomes red, Warning and Error are bold italic, and Note is italic only. Visible
// drops the marker and leaves plain white text, and a marker in mid-line stays verbatim. Every
// case has a single run of height 13.
TEST(TooltipMarkupTest, MarkersAtLineStartBecomeColouredPrefixes)
{
    const int boldItalic = juce::Font::bold | juce::Font::italic;
    struct Case {
        juce::String tip;
        TipRun run;
    };
    const Case cases[] = {
        {"$Warning$Cable unplugged", {"Warning: Cable unplugged", Palette::kOrange, boldItalic}},
        {"$Error$No service", {"Error: No service", Palette::kRed, boldItalic}},
        {"$Note$Takes a while", {"Note: Takes a while", Palette::kOrange, juce::Font::italic}},
        {"$Visible$Connected", {"Connected", juce::Colours::white, juce::Font::plain}},
        {"Plain text", {"Plain text", juce::Colours::white, juce::Font::plain}},
        {"Middle $Warning$ stays", {"Middle $Warning$ stays", juce::Colours::white, juce::Font::plain}},
    };
    for (const auto& c : cases) {
        const auto text = BaseLookAndFeel::CreateTooltipText(c.tip);
        // This is an ASSERT rather than an EXPECT so that getAttribute(0) is never reached on text
        // with no runs.
        ASSERT_EQ(text.getNumAttributes(), 1) << c.tip;
        const auto& a = text.getAttribute(0);
        EXPECT_EQ(text.getText(), c.run.text);
        EXPECT_EQ(a.colour, c.run.colour) << c.tip;
        EXPECT_EQ(a.font.getStyleFlags(), c.run.style) << c.tip;
        EXPECT_FLOAT_EQ(a.font.getHeight(), 13.0f);
    }
}

// Each line gets its own run, so three lines give three attributes while the newlines stay in the
// text.
TEST(TooltipMarkupTest, EachLineIsMarkedOnItsOwn)
{
    const auto text = BaseLookAndFeel::CreateTooltipText("Device A\n$Error$Lost\n$Note$Retry later");
    EXPECT_EQ(text.getText(), "Device A\nError: Lost\nNote: Retry later");
    ASSERT_EQ(text.getNumAttributes(), 3);
    // The unmarked first line keeps the default white.
    EXPECT_EQ(text.getAttribute(0).colour, juce::Colours::white);
    EXPECT_EQ(text.getAttribute(1).colour, Palette::kRed);
    EXPECT_EQ(text.getAttribute(2).colour, Palette::kOrange);
    EXPECT_EQ(text.getAttribute(2).font.getStyleFlags(), juce::Font::italic);
}

// Forty words, "word0 " to "word39 ", are far too wide for one line. The layout must wrap within
// 400 px, and getTooltipSize must add 16 to the width and 12 to the height, truncated to int.
TEST(TooltipMarkupTest, LongTipsWrapAndTheWindowAddsItsMargins)
{
    BaseLookAndFeel lf;
    juce::String longTip;
    for (int i = 0; i < 40; ++i)
        longTip << "word" << i << " ";
    const auto layout = BaseLookAndFeel::CreateTooltipLayout(longTip);
    EXPECT_LE(layout.getWidth(), 400.0f);
    EXPECT_GT(layout.getNumLines(), 1);
    int w = 0, h = 0;
    lf.getTooltipSize(longTip, w, h);
    EXPECT_EQ(w, (int)(layout.getWidth() + 16));
    EXPECT_EQ(h, (int)(layout.getHeight() + 12));

    // A one-word tip stays on one line and is under 100 px wide, so the layout is sized to its
    // text, not to the 400 px wrap width.
    const auto shortLayout = BaseLookAndFeel::CreateTooltipLayout("Short");
    EXPECT_EQ(shortLayout.getNumLines(), 1);
    EXPECT_LT(shortLayout.getWidth(), 100.0f);
}

TEST(TooltipMarkupTest, TipIsDarkWithAnOrangeFrame)
{
    BaseLookAndFeel lf;
    // Empty text isolates the frame and background from any text pixels.
    const auto image = ZTest::DrawImage(120, 30, [&](juce::Graphics& g) { lf.drawTooltip(g, "", 120, 30); });
    // x = 1 on the left and y = 28 near the bottom of the 120 x 30 tip lie on the frame.
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(1, 15), Palette::kOrange, 2));
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(60, 28), Palette::kOrange, 2));
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(60, 26), Palette::kTooltipBackground, 8));
    // Near the top, the tip is darker than the plain background colour found at y = 26.
    EXPECT_LT(image.getPixelAt(60, 3).getBrightness(), Palette::kTooltipBackground.getBrightness());
}

// The embedded images have fixed sizes. All nine title-button images (three buttons times three
// states) are 29 x 26.
TEST(ArtworkTest, EmbeddedImagesHaveTheirSizes)
{
    const auto tile = BaseLookAndFeel::GetBackgroundTile();
    EXPECT_EQ(tile.getBounds(), juce::Rectangle<int>(0, 0, 32, 32));
    EXPECT_EQ(BaseLookAndFeel::GetBandStrip().getBounds(), juce::Rectangle<int>(0, 0, 1, 26));
    EXPECT_EQ(WidgetArtwork::GetAboutImage().getBounds(), juce::Rectangle<int>(0, 0, 512, 455));
    using WidgetArtwork::ButtonState;
    using WidgetArtwork::TitleButton;
    for (auto b : {TitleButton::close, TitleButton::minimise, TitleButton::maximise})
        for (auto s : {ButtonState::normal, ButtonState::over, ButtonState::pressed})
            EXPECT_EQ(WidgetArtwork::GetTitleButtonImage(b, s).getBounds(), juce::Rectangle<int>(0, 0, 29, 26));
    // The three states of a button differ.
    EXPECT_FALSE(ZTest::SameImage(WidgetArtwork::GetTitleButtonImage(TitleButton::close, ButtonState::normal),
                                  WidgetArtwork::GetTitleButtonImage(TitleButton::close, ButtonState::over)));
}

TEST(WindowLookTest, TitleBarButtonsByType)
{
    BaseLookAndFeel lf;
    // The type numbers match JUCE's DocumentWindow closeButton (4), minimiseButton (1) and
    // maximiseButton (2) flags. Each button is named for its kind and sized to the 29 x 26
    // artwork.
    const std::pair<int, const char*> kinds[] = {{4, "close"}, {1, "minimise"}, {2, "maximise"}};
    for (const auto& [type, name] : kinds) {
        std::unique_ptr<juce::Button> b(lf.createDocumentWindowButton(type));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->getName(), name);
        EXPECT_EQ(b->getBounds().getWidth(), 29);
        EXPECT_EQ(b->getBounds().getHeight(), 26);
    }
    // 3, the minimise and maximise flags combined, and 0 both yield no button.
    EXPECT_EQ(lf.createDocumentWindowButton(3), nullptr);
    EXPECT_EQ(lf.createDocumentWindowButton(0), nullptr);
}

// The title bar starts at x = 10 and y = 5 and is 400 wide. The close button sits 4 px from the
// bar's right end, at 10 + 400 - 4 - 29 = 377, and a resizable window puts the buttons at y = 0
// instead of the bar's y.
TEST(WindowLookTest, TitleBarButtonsRightToLeftAtTheBarOrTheTop)
{
    BaseLookAndFeel lf;
    for (bool resizable : {false, true}) {
        juce::DocumentWindow window("Main", juce::Colours::black, 0, false);
        window.setResizable(resizable, false);
        std::unique_ptr<juce::Button> close(lf.createDocumentWindowButton(4));
        std::unique_ptr<juce::Button> minimise(lf.createDocumentWindowButton(1));
        // The maximise slot is passed as nullptr, which leaves the minimise button to take its
        // place.
        lf.positionDocumentWindowButtons(window, 10, 5, 400, 26, minimise.get(), nullptr, close.get(), false);
        const int y = resizable ? 0 : 5;
        EXPECT_EQ(close->getPosition(), juce::Point<int>(10 + 400 - 4 - 29, y));
        // No maximise button: the minimise button sits right beside the close button.
        EXPECT_EQ(minimise->getPosition(), juce::Point<int>(10 + 400 - 4 - 58, y));
    }
}

// In each case here the area is 20 tall at y = 0 inside the 400 x 26 bar. Centring uses the bar's
// width: (400 - 100) / 2 = 150. The result is then pushed right to the space's start or pulled
// back so that it ends where the space ends, for example 20 + 150 - 100 = 70.
TEST(WindowLookTest, TitleTextPlacement)
{
    struct Case {
        int titleWidth, spaceX, spaceW;
        bool left;
        juce::Rectangle<int> area;
    };
    const Case cases[] = {
        {100, 20, 300, true, {20, 0, 100, 20}},  // on the left: at the space's start
        {100, 20, 300, false, {150, 0, 100, 20}}, // centred in the bar
        {500, 20, 300, false, {20, 0, 300, 20}},  // too long: cut to the space, at its start
        {100, 200, 120, false, {200, 0, 100, 20}}, // centre left of the space: pushed to its start
        {100, 20, 150, false, {70, 0, 100, 20}},  // centre passes the space's end: pulled back
    };
    for (const auto& c : cases)
        EXPECT_EQ(BaseLookAndFeel::TitleTextArea(400, 26, c.titleWidth, c.spaceX, c.spaceW, c.left), c.area)
            << c.titleWidth << " " << c.spaceX << " " << c.spaceW;
}

// Both sort directions must draw the same orange triangle in the rightmost 30 px. An unsorted
// column draws no orange there.
TEST(HeaderLookTest, SortedColumnShowsTheSameTriangleEitherWay)
{
    BaseLookAndFeel lf;
    juce::TableHeaderComponent header;
    auto draw = [&](int flags) {
        return ZTest::DrawImage(100, 24, [&](juce::Graphics& g) {
            // Column id 1, 100 x 24, neither hovered nor held down, so only the sort flags vary
            // between drawings.
            lf.drawTableHeaderColumn(g, header, "", 1, 100, 24, false, false, flags);
        });
    };
    const auto forwards = draw(juce::TableHeaderComponent::sortedForwards);
    const auto backwards = draw(juce::TableHeaderComponent::sortedBackwards);
    const auto unsorted = draw(0);
    EXPECT_TRUE(ZTest::SameImage(forwards, backwards));
    EXPECT_FALSE(ZTest::SameImage(forwards, unsorted));
    EXPECT_GT(ZTest::CountNear(forwards, {70, 0, 30, 24}, Palette::kOrange, 10), 10);
    EXPECT_EQ(ZTest::CountNear(unsorted, {70, 0, 25, 24}, Palette::kOrange, 10), 0);
}

TEST(HeaderLookTest, GroupOutlineFillsAndUnderlines)
{
    BaseLookAndFeel lf;
    juce::GroupComponent group;
    const auto image = ZTest::DrawImage(200, 80, [&](juce::Graphics& g) {
        lf.drawGroupComponentOutline(g, 200, 80, "", juce::Justification::left, group);
    });
    // The inside of the group is filled with kGroupFill within a tolerance of 1.
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(100, 50), Palette::kGroupFill, 1));
    // The dotted line at y 16: a dot every 3 pixels from x 4.
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(7, 16), Palette::kOrange, 1));
    // Dots fall at x = 4, 7, 10 and so on, so x = 7 is a dot and x = 8 is a gap showing the fill.
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(8, 16), Palette::kGroupFill, 1));
}

TEST(HelperLookTest, DottedLinesAndEmbossedDots)
{
    const auto image = ZTest::DrawImage(40, 50, [&](juce::Graphics& g) {
        BaseLookAndFeel::DrawDottedLine(2, 10, g, 1, 3, juce::Colours::red);
        BaseLookAndFeel::DrawEmbossedDots(15, g, juce::Colours::white);
    });
    // With these arguments, red dots appear at x = 1 every 3 px: y = 2, 5 and 8. The row y = 11
    // lies past 10 and stays empty.
    for (int y : {2, 5, 8})
        EXPECT_EQ(image.getPixelAt(1, y), juce::Colours::red) << y;
    EXPECT_EQ(image.getPixelAt(1, 3).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(1, 11).getAlpha(), 0);
    // Each white dot on row 39 has a kDotShadow pixel one step down and to the right. No dot
    // follows at x = 17.
    for (int x : {8, 11, 14}) {
        EXPECT_EQ(image.getPixelAt(x, 39), juce::Colours::white) << x;
        EXPECT_EQ(image.getPixelAt(x + 1, 40), Palette::kDotShadow) << x;
    }
    EXPECT_EQ(image.getPixelAt(17, 39).getAlpha(), 0);
}

// With the border built as (top 5, left 7, bottom 5, right 7), the 32 x 32 tile is anchored at (7,
// 5). Image pixel (7 + x, 5 + y) matches tile pixel (x, y).
TEST(WindowLookTest, BackgroundTileStartsInsideTheBorder)
{
    BaseLookAndFeel lf;
    juce::DocumentWindow window("Main", juce::Colours::black, 0, false);
    const auto tile = BaseLookAndFeel::GetBackgroundTile();
    const auto image = ZTest::DrawImage(80, 80, [&](juce::Graphics& g) {
        lf.fillResizableWindowBackground(g, 80, 80, juce::BorderSize<int>(5, 7, 5, 7), window);
    });
    for (auto p : {juce::Point<int>(0, 0), juce::Point<int>(3, 9), juce::Point<int>(31, 31), juce::Point<int>(17, 4)})
        EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(7 + p.x, 5 + p.y), tile.getPixelAt(p.x, p.y), 1)) << p.toString();
    // Tiling wraps back to the image origin, so (0, 0) shows tile pixel (32 - 7, 32 - 5) = (25,
    // 27).
    EXPECT_TRUE(ZTest::ColourNear(image.getPixelAt(0, 0), tile.getPixelAt(32 - 7, 32 - 5), 1));
}

TEST(MenuLookTest, HighlightedItemGetsAnOrangeOutline)
{
    BaseLookAndFeel lf;
    lf.setColour(juce::PopupMenu::textColourId, juce::Colours::white);
    auto draw = [&](bool highlighted) {
        return ZTest::DrawImage(150, 24, [&](juce::Graphics& g) {
            lf.drawPopupMenuItem(g, {0, 0, 150, 24}, false, true, highlighted, false, false, "", "", nullptr, nullptr);
        });
    };
    // Over 100 of the 450 pixels in the top three rows must be near orange when the item is
    // highlighted. None may be anywhere when it is not.
    EXPECT_GT(ZTest::CountNear(draw(true), {0, 0, 150, 3}, Palette::kOrange, 30, true), 100);
    EXPECT_EQ(ZTest::CountNear(draw(false), {0, 0, 150, 24}, Palette::kOrange, 30, true), 0);

    // An item is drawn where its area is, not at the menu's origin.
    const auto moved = ZTest::DrawImage(150, 60, [&](juce::Graphics& g) {
        // The highlighted item is placed at y = 30, so no orange may appear above y = 28, and its
        // outline must fill rows 30 to 32.
        lf.drawPopupMenuItem(g, {0, 30, 150, 24}, false, true, true, false, false, "", "", nullptr, nullptr);
    });
    EXPECT_EQ(ZTest::CountNear(moved, {0, 0, 150, 28}, Palette::kOrange, 30, true), 0);
    EXPECT_GT(ZTest::CountNear(moved, {0, 30, 150, 3}, Palette::kOrange, 30, true), 100);
}

TEST(MenuLookTest, ResizerBarBrightensUnderTheMouse)
{
    BaseLookAndFeel lf;
    auto draw = [&](bool over) {
        return ZTest::DrawImage(8, 100, [&](juce::Graphics& g) {
            // A vertical bar 8 px wide, so its centre line runs down x = 4, and only the hover
            // flag changes between the two drawings.
            lf.drawStretchableLayoutResizerBar(g, 8, 100, true, over, false);
        });
    };
    const auto idle = draw(false);
    const auto hot = draw(true);
    // A dot every 3 pixels along the centre line, away from the knob in the middle.
    EXPECT_TRUE(ZTest::ColourNear(idle.getPixelAt(4, 3), Palette::kGrey.withAlpha(0.5f), 2));
    EXPECT_TRUE(ZTest::ColourNear(hot.getPixelAt(4, 3), Palette::kLightGrey, 2));
    // y = 4 is a gap between the dots at y = 3 and y = 6.
    EXPECT_EQ(hot.getPixelAt(4, 4).getAlpha(), 0);
}

TEST(HelperLookTest, GlowLineFadesFromItsMiddleAndRoundedBoxOutlineIsOptional)
{
    // The line runs along row 1 of a 101-px-wide image. Its alpha peaks in orange at x = 50, falls
    // off by x = 80 and is under 20 at both ends, and row 0 is left untouched.
    const auto glow = ZTest::DrawImage(101, 3, [&](juce::Graphics& g) { BaseLookAndFeel::DrawGlowLine(g, 1, 0, 100); });
    EXPECT_TRUE(ZTest::ColourNear(glow.getPixelAt(50, 1), Palette::kOrange, 8));
    EXPECT_GT(glow.getPixelAt(50, 1).getAlpha(), glow.getPixelAt(80, 1).getAlpha());
    EXPECT_LT(glow.getPixelAt(1, 1).getAlpha(), 20);
    EXPECT_LT(glow.getPixelAt(99, 1).getAlpha(), 20);
    EXPECT_EQ(glow.getPixelAt(50, 0).getAlpha(), 0);

    auto box = [](juce::Colour outline) {
        return ZTest::DrawImage(60, 40, [&](juce::Graphics& g) {
            BaseLookAndFeel::DrawRoundedBox(g, 0, 60, 40, juce::Colours::blue, outline);
        });
    };
    // A transparent outline colour draws no outline: the blue fill shows and not a single near-red
    // pixel appears. A red outline puts more than 40 red pixels in the top three rows.
    const auto plain = box(juce::Colours::transparentBlack);
    const auto outlined = box(juce::Colours::red);
    EXPECT_TRUE(ZTest::ColourNear(plain.getPixelAt(30, 20), juce::Colours::blue, 1));
    EXPECT_EQ(ZTest::CountNear(plain, plain.getBounds(), juce::Colours::red, 60, true), 0);
    EXPECT_GT(ZTest::CountNear(outlined, {0, 0, 60, 3}, juce::Colours::red, 60, true), 40);
}

} // namespace
