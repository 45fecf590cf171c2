// What the main component shows beside its tabs: the no-interface notice from the service's
// adapter, the notices and tips from its messages, the tips file, and the menu's place.
#include <gtest/gtest.h>

#include "MenuTestSupport.h"
#include "manager/app/SettingsAndNotices.h"
#include "manager/widgets/MyTooltipWindow.h"

namespace {

class SettingsAndNoticesTest : public ZMenuTest::MenuHome {
protected:
    SettingsAndNoticesTest() { main.setSize(1000, 700); }
    SettingsAndNotices& Make()
    {
        parts = std::make_unique<SettingsAndNotices>(main, controller, nullptr, nullptr);
        return *parts;
    }
    ~SettingsAndNoticesTest() override { parts.reset(); }
    juce::Component main;
    std::unique_ptr<SettingsAndNotices> parts;
};

} // namespace

TEST_F(SettingsAndNoticesTest, MenuPlaceAndTipsFile)
{
    const juce::File tipsFile = SettingsAndNotices::TipsFile();
    tipsFile.deleteFile();
    SettingsAndNotices& p = Make();
    EXPECT_TRUE(tipsFile.existsAsFile());
    EXPECT_EQ(tipsFile.loadFileAsString(), juce::String(GetDefaultTipsText()));
    EXPECT_EQ(p.GetTips().GetTips().size(), 6);
    EXPECT_EQ(p.GetMenu().getBounds(), juce::Rectangle<int>(968, 0, 32, 32));
    EXPECT_EQ(p.GetMenu().getParentComponent(), &main);
    EXPECT_FALSE(p.GetNotices().isVisible());
    EXPECT_EQ(p.GetNotices().getPosition(), juce::Point<int>(16, 54));
    main.setSize(800, 600);
    p.Layout();
    EXPECT_EQ(p.GetMenu().getX(), 768);
    // An existing tips file is read as it stands.
    parts.reset();
    tipsFile.replaceWithText("[$TIP]only one");
    EXPECT_EQ(Make().GetTips().GetTips(), juce::StringArray("only one"));
}

// The stored help-bubble switch reaches the window's tooltip window as the menu is made, and the
// menu's row switches it afterwards.
TEST_F(SettingsAndNoticesTest, HelpBubbleSwitchDrivesTheWindowsTooltips)
{
    MyTooltipWindow tooltips;
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        SetHelpEnabled(stored);
        tooltips.showAll = !stored;
        parts = std::make_unique<SettingsAndNotices>(main, controller, nullptr, nullptr, &tooltips);
        EXPECT_EQ(tooltips.showAll, stored);
        SettingsMenu::HelpBubbleOnOff* row = nullptr;
        for (auto* r : parts->GetMenu().GetRows())
            if (auto* h = dynamic_cast<SettingsMenu::HelpBubbleOnOff*>(r))
                row = h;
        ASSERT_NE(row, nullptr);
        row->GetCheckButton().triggerClick();
        EXPECT_TRUE(ZTest::PumpUntil([&] { return tooltips.showAll == !stored; }, 2000));
        EXPECT_EQ(GetHelpEnabled(), !stored);
        parts.reset();
    }
}

TEST_F(SettingsAndNoticesTest, NoInterfaceNoticeOnlyOnTheFirstReportWithoutAnInterface)
{
    SettingsAndNotices& p = Make();
    struct Case {
        int index;
        bool pending, setting, shown;
    };
    const Case cases[] = {
        {0, true, true, true},   // nothing chosen at the first report
        {0, false, true, false}, // a later report takes it away
        {1, true, true, false},  // an interface chosen
        {0, true, false, false}, // the user switched the notice off
        {-1, true, true, false}, // not known yet: nothing changes
    };
    for (const Case& c : cases) {
        SetInfoShowNoEthernet(c.setting);
        p.GetNotices().Show(InfoComponent::kNoNetworkInterface, false);
        p.OnServiceInfo(c.index, c.pending);
        EXPECT_EQ(p.GetNotices().GetItem(InfoComponent::kNoNetworkInterface) != nullptr, c.shown) << c.index;
    }
    // Clicking the notice opens the settings menu.
    SetInfoShowNoEthernet(true);
    p.OnServiceInfo(0, true);
    InfoComponent::Item* item = p.GetNotices().GetItem(InfoComponent::kNoNetworkInterface);
    ASSERT_NE(item, nullptr);
    const juce::MouseEvent press(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, {}, {}, {}, {}, {}, item,
                                 item, juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1, false);
    item->mouseDown(press);
    EXPECT_TRUE(p.GetMenu().IsOpen());
    p.GetMenu().SetOpen(false);
}

TEST_F(SettingsAndNoticesTest, MessagesSwitchNoticesAndTips)
{
    SettingsAndNotices& p = Make();
    p.OnMessage(4, {});
    EXPECT_NE(p.GetNotices().GetItem(InfoComponent::kAssignment), nullptr);
    EXPECT_FALSE(p.GetTips().isTimerRunning()); // suspended
    p.OnMessage(5, {});
    EXPECT_EQ(p.GetNotices().GetItem(InfoComponent::kAssignment), nullptr);
    EXPECT_TRUE(p.GetTips().isTimerRunning());
    EXPECT_EQ(p.GetTips().getTimerInterval(), kTipFirstDelayMs);
    p.OnMessage(6, {});
    EXPECT_NE(p.GetNotices().GetItem(InfoComponent::kSavingSnapshot), nullptr);
    p.OnMessage(7, {});
    EXPECT_EQ(p.GetNotices().GetItem(InfoComponent::kSavingSnapshot), nullptr);
    p.OnMessage(8, {});
    EXPECT_NE(p.GetNotices().GetItem(InfoComponent::kRestoringSnapshot), nullptr);
    p.OnMessage(9, {});
    EXPECT_EQ(p.GetNotices().GetItem(InfoComponent::kRestoringSnapshot), nullptr);

    // The Support tab keeps tips away; after learning mode they stay away there.
    p.OnTabShown(true);
    EXPECT_FALSE(p.GetTips().isTimerRunning());
    p.OnMessage(4, {});
    p.OnMessage(5, {});
    EXPECT_FALSE(p.GetTips().isTimerRunning());
    p.OnTabShown(false);
    EXPECT_TRUE(p.GetTips().isTimerRunning());
}
