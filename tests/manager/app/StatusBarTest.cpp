// Status bar: the state texts and tooltips, the time format, labels shown as they get their texts,
// the blinking star and firmware label, and one update per change.
#include <gtest/gtest.h>

#include "manager/app/StatusBar.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/Palette.h"

namespace {

// One row of the table below: a state value, the label text it must show, and the start its
// tooltip must have.
struct StateCase {
    int state;
    const char* text;
    const char* tooltipStart;
};

TEST(StatusBar, StatesShowTheirTextAndTooltip)
{
    // The values 2 and 5 are none of the named states: the bar must give them an empty text and an
    // empty tooltip, yet still keep the label visible.
    const StateCase cases[] = {
        {StatusBar::kStateNoZelvor, "No Zelvor", "Zelvor engine is not running on this computer."},
        {StatusBar::kStateLocal, "Local", "The Zelvor network is local to this computer."},
        {StatusBar::kStateEthernet, "Ethernet", "The Zelvor network is available through Ethernet interface."},
        {StatusBar::kStateConnecting, "Connecting", "Network found, connecting..."},
        {2, "", ""},
        {5, "", ""},
    };
    StatusBar bar;
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.state);
        bar.SetState(c.state);
        // Lets the message loop run, so that any update the bar makes asynchronously has happened
        // before the label is read.
        ZTest::PumpMessages(5);
        EXPECT_EQ(bar.GetStateLabel().getText(), c.text);
        EXPECT_TRUE(bar.GetStateLabel().getTooltip().startsWith(c.tooltipStart));
        // Ties the two together: the tooltip is empty exactly when the expected text is empty,
        // which covers the rows whose tooltip prefix is empty.
        EXPECT_EQ(bar.GetStateLabel().getTooltip().isEmpty(), std::string(c.text).empty());
        EXPECT_TRUE(bar.GetStateLabel().isVisible());
    }
}

// StateForAdapterReport is called statically, with only the report and the state now shown. A
// positive report gives Ethernet from any state, 0 gives Local, and -1 returns the current state
// unchanged.
TEST(StatusBar, TheServicesAdapterReportGivesLocalOrEthernet)
{
    using S = StatusBar;
    struct Case {
        int value;
        int current;
        int expected;
    };
    const Case cases[] = {
        {1, S::kStateLocal, S::kStateEthernet},      // an adapter bound and up
        {3, S::kStateConnecting, S::kStateEthernet}, // any adapter, whatever was shown
        {0, S::kStateEthernet, S::kStateLocal},      // unplugged or none: back to Local
        {0, S::kStateLocal, S::kStateLocal},
        {-1, S::kStateEthernet, S::kStateEthernet},  // not known yet: what is shown stays
        {-1, S::kStateLocal, S::kStateLocal},
        {-1, S::kStateNoZelvor, S::kStateNoZelvor},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::StateForAdapterReport(c.value, c.current), c.expected) << c.value << " from " << c.current;
}

// Only the time of day is shown. For example, 90061 = 86400 + 3661 gives 01:01:01. For the largest
// uint32, 4294967295 - 49710 * 86400 = 23295 = 6 * 3600 + 28 * 60 + 15, which gives 06:28:15.
TEST(StatusBar, TimeDropsWholeDays)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00:00:00"}, {90061, "01:01:01"}, {86399, "23:59:59"}, {86400, "00:00:00"}, {4294967295u, "06:28:15"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(StatusBar::FormatTime(seconds), text) << seconds;
}

TEST(StatusBar, LabelsStayHiddenUntilTheyGetATextAndTheStarBlinksWithTheSecond)
{
    StatusBar bar;
    // The width is fixed at 800 so that the right-anchored label positions checked at the end have
    // known values.
    bar.setSize(800, bar.getHeight());
    ZTest::PumpMessages(5);
    for (juce::Label* l : {&bar.GetTimeLabel(), &bar.GetStarLabel(), &bar.GetStateLabel(), &bar.GetGroupsLabel(),
                           &bar.GetFirmwareLabel()})
        EXPECT_FALSE(l->isVisible());
    EXPECT_GT(bar.getHeight(), 0);

    bar.SetGlobalTime(90061, true);
    ZTest::PumpMessages(5);
    EXPECT_TRUE(bar.GetTimeLabel().isVisible());
    EXPECT_EQ(bar.GetTimeLabel().getText(), "01:01:01");
    EXPECT_TRUE(bar.GetTimeLabel().getTooltip().startsWith("Zelvor global time."));
    // The star follows from the next half second on, once the time label shows.
    bar.SetHalfSecond();
    ZTest::PumpMessages(5);
    // A half-second tick on its own, before any later whole second, leaves the star hidden.
    EXPECT_FALSE(bar.GetStarLabel().isVisible());
    bar.SetGlobalTime(90062, false);
    ZTest::PumpMessages(5);
    EXPECT_TRUE(bar.GetStarLabel().isVisible());
    EXPECT_EQ(bar.GetTimeLabel().getText(), "01:01:02");
    EXPECT_FALSE(bar.GetClockFlag());

    bar.SetGroups("(S),1,3");
    ZTest::PumpMessages(5);
    EXPECT_TRUE(bar.GetGroupsLabel().isVisible());
    EXPECT_EQ(bar.GetGroupsLabel().getText(), "(S),1,3");
    EXPECT_EQ(bar.GetGroupsLabel().getTooltip(), StatusBar::kGroupsTooltip);
    // The firmware label has had no text yet, so it stays hidden while the other labels show.
    EXPECT_FALSE(bar.GetFirmwareLabel().isVisible());

    // Layout: fixed offsets from the left for the time, from the right for the others.
    EXPECT_EQ(bar.GetTimeLabel().getBounds(), juce::Rectangle<int>(60, 0, 60, bar.getHeight()));
    EXPECT_EQ(bar.GetStarLabel().getX(), 120);
    // The right-anchored labels, for a width of 800: the state label at 692, the groups label at
    // 492 and the firmware label at 372.
    EXPECT_EQ(bar.GetStateLabel().getX(), 800 - 108);
    EXPECT_EQ(bar.GetGroupsLabel().getX(), 800 - 308);
    EXPECT_EQ(bar.GetFirmwareLabel().getX(), 800 - 428);
}

TEST(StatusBar, SettingTheSameStateTwiceUpdatesOnce)
{
    StatusBar bar;
    int shown = 0;
    // Counts each state update that reaches the callback, so that repeating a state can be checked
    // for causing no second update.
    bar.onStateChanged = [&](int) { ++shown; };
    bar.SetState(StatusBar::kStateLocal);
    ZTest::PumpMessages(5);
    bar.SetState(StatusBar::kStateLocal);
    ZTest::PumpMessages(5);
    EXPECT_EQ(shown, 1);
    bar.SetState(StatusBar::kStateNoZelvor);
    ZTest::PumpMessages(5);
    EXPECT_EQ(shown, 2);
}

TEST(StatusBar, FirmwareLabelTooltipAndBlinking)
{
    StatusBar bar;
    bar.SetFirmwareText("Firmware Upgrader");
    ZTest::PumpMessages(5);
    EXPECT_TRUE(bar.GetFirmwareLabel().isVisible());
    EXPECT_EQ(bar.GetFirmwareLabel().getTooltip(), StatusBar::kFirmwareInfoTooltip);

    // Hardware to upgrade: the label blinks orange and white with the global second.
    bar.SetNeedsUpgrade(true);
    bar.SetFirmwareText("Upgrade!");
    ZTest::PumpMessages(5);
    EXPECT_EQ(bar.GetFirmwareLabel().getTooltip(), StatusBar::kFirmwareUpgradeTooltip);
    // Reads the label's current text colour on each call, so one lambda can check the colour after
    // each tick.
    const auto colour = [&] { return bar.GetFirmwareLabel().findColour(juce::Label::textColourId); };
    // A whole second gives orange and the following half second gives white; the next whole second
    // (11) gives orange again.
    bar.SetGlobalTime(10, false);
    ZTest::PumpMessages(5);
    EXPECT_EQ(colour(), Palette::kOrange);
    bar.SetHalfSecond();
    ZTest::PumpMessages(5);
    EXPECT_EQ(colour(), juce::Colours::white);
    bar.SetGlobalTime(11, false);
    ZTest::PumpMessages(5);
    EXPECT_EQ(colour(), Palette::kOrange);

    // Clearing the upgrade need and the text returns the label to white with an empty tooltip.
    bar.SetNeedsUpgrade(false);
    bar.SetFirmwareText("");
    ZTest::PumpMessages(5);
    EXPECT_EQ(colour(), juce::Colours::white);
    EXPECT_TRUE(bar.GetFirmwareLabel().getTooltip().isEmpty());
}

TEST(StatusBar, TimeCaptionIsOrangeWhileTheGlobalClockFlagIsSet)
{
    StatusBar bar;
    bar.setSize(600, bar.getHeight());
    const auto captionHasOrange = [&] {
        // Takes a snapshot of only the leftmost 60 pixels, the area left of the time label (which
        // starts at x = 60), where the caption is drawn.
        const juce::Image shot = bar.createComponentSnapshot({0, 0, 60, bar.getHeight()}, true, 1.0f);
        for (int y = 0; y < shot.getHeight(); ++y)
            for (int x = 0; x < shot.getWidth(); ++x) {
                const juce::Colour c = shot.getPixelAt(x, y);
                // A loose orange band: red above 200, green between 121 and 199, blue below 80.
                // The exact palette value is not needed.
                if (c.getRed() > 200 && c.getGreen() > 120 && c.getGreen() < 200 && c.getBlue() < 80)
                    return true;
            }
        return false;
    };
    bar.SetGlobalTime(1, true);
    ZTest::PumpMessages(5);
    EXPECT_TRUE(captionHasOrange());
    bar.SetGlobalTime(2, false);
    ZTest::PumpMessages(5);
    EXPECT_FALSE(captionHasOrange());
}

} // namespace
