// The manager's settings menu: its rows and settings (which survive a restart), the groups applied
// on closing, and the Ethernet interface list: odd names, a list that changes under the open menu,
// the wireless warning, and choices the service does not take.
#include <gtest/gtest.h>

#include "MenuTestSupport.h"
#include "manager/app/InfoComponent.h"
#include "manager/app/PopupSettings.h"
#include "manager/shell/Tips.h"
#include "manager/widgets/NotificationBubbles.h"

namespace {

using ZMenuTest::MenuHome;

struct NoDisplay : TipsBubbles::Display {
    void ShowTip(int, const juce::String&, const juce::String&) override {}
    void CloseCurrentTip() override {}
};

class PopupSettingsTest : public MenuHome {
protected:
    PopupSettingsTest()
    {
        owner.setSize(900, 600);
        menu = std::make_unique<PopupSettings>(&owner, controller);
        owner.addAndMakeVisible(*menu);
        menu->setBounds(868, 0, 32, 32);
        menu->SetCommandLine("");
        menu->SetWirelessQuestion([this] {
            ++wirelessAsked;
            return wirelessAnswer;
        });
    }
    ~PopupSettingsTest() override { menu.reset(); }

    void Build()
    {
        menu->Attach(&q.core(), nullptr, &tips, &notices);
        menu->BuildMenu();
    }
    juce::StringArray Listed()
    {
        juce::StringArray texts;
        for (int i = 0; i < menu->GetAdapterList()->getNumItems(); ++i)
            texts.add(menu->GetAdapterList()->getItemText(i));
        return texts;
    }
    void Choose(int itemId) { menu->GetAdapterList()->setSelectedId(itemId, juce::sendNotificationSync); }
    void Click(CheckButton* check)
    {
        const int state = check->GetState();
        check->triggerClick();
        ZTest::PumpUntil([&] { return check->GetState() != state; }, 2000);
    }

    juce::Component owner;
    NotificationBubbleManager bubbles{owner};
    InfoComponent notices{bubbles};
    NoDisplay tipsDisplay;
    TipsBubbles tips{tipsDisplay};
    std::unique_ptr<PopupSettings> menu;
    int wirelessAsked = 0;
    int wirelessAnswer = 1;
};

const char* const kCheckKeys[] = {"Info_ShowNoEthernet",    "Help_EnableTips",       "Startup_CheckUpdate",
                                  "Display_EnableSharedDisplay", "Editor_ShowAdminParams", "Editor_SliderYEnabled",
                                  "Advanced_EnableDupChg",  "Advanced_EnableGroups"};

} // namespace

TEST_F(PopupSettingsTest, RowsInOrderWithTheirSettings)
{
    Build();
    juce::StringArray labels;
    for (auto* row : menu->GetRows())
        labels.add(row->GetLabel());
    EXPECT_EQ(labels, juce::StringArray({"About", "", "Network", "Ethernet interface",
                                         "Show popup on startup if no active Ethernet interface", "", "Help",
                                         "Help bubbles", "Enable tips", "", "Startup", "Check for new version", "",
                                         "Display", "Enable Shared Display", "", "Editor tab",
                                         "Show Administrator parameters", "Enable auto slider Y fine adjustment", "",
                                         "Advanced", "Enable Duplicate editing", "Enable Group editing",
                                         "Manager's Groups"}));
    // Defaults: on, except administrator parameters and the advanced editing.
    const bool defaults[] = {true, true, true, true, false, true, false, false};
    for (size_t i = 0; i < std::size(kCheckKeys); ++i) {
        ASSERT_NE(menu->GetCheck(kCheckKeys[i]), nullptr) << kCheckKeys[i];
        EXPECT_EQ(menu->GetCheck(kCheckKeys[i])->GetState(), defaults[i] ? CheckButton::kOn : CheckButton::kOff)
            << kCheckKeys[i];
    }
    EXPECT_EQ(menu->GetGroupsEditor()->GetValue(), 0x80000000u);
    EXPECT_FALSE(menu->GetGroupsEditor()->isEnabled());
    EXPECT_EQ(menu->GetAdapterList()->getTooltip(), "Choose the Ethernet interface to be used for the Zelvor network.");
}

TEST_F(PopupSettingsTest, EveryCheckWritesItsSettingAndSurvivesARestart)
{
    Build();
    for (const char* key : kCheckKeys)
        Click(menu->GetCheck(key));
    // Tips switched off at once; group editing on enables the groups.
    EXPECT_TRUE(tips.IsDisabled());
    EXPECT_TRUE(menu->GetGroupsEditor()->isEnabled());

    menu.reset();
    Restart();
    EXPECT_FALSE(GetInfoShowNoEthernet());
    EXPECT_FALSE(GetHelpEnableTips());
    EXPECT_FALSE(GetStartupCheckUpdate());
    EXPECT_FALSE(GetDisplayEnableSharedDisplay());
    EXPECT_TRUE(GetEditorShowAdminParams());
    EXPECT_FALSE(GetEditorSliderYEnabled());
    EXPECT_TRUE(GetAdvancedEnableDupChg());
    EXPECT_TRUE(GetAdvancedEnableGroups());
    PopupSettings again(&owner, controller);
    again.BuildMenu();
    EXPECT_EQ(again.GetCheck("Editor_ShowAdminParams")->GetState(), CheckButton::kOn);
    EXPECT_EQ(again.GetCheck("Help_EnableTips")->GetState(), CheckButton::kOff);
    EXPECT_TRUE(again.GetGroupsEditor()->isEnabled());

    // Tips on again: hidden tips forgotten.
    again.Attach(nullptr, nullptr, &tips, nullptr);
    SetTipKeysToHide("1;2");
    again.GetCheck("Help_EnableTips")->triggerClick();
    ZTest::PumpUntil([&] { return GetHelpEnableTips(); }, 2000);
    EXPECT_FALSE(tips.IsDisabled());
    EXPECT_EQ(GetTipKeysToHide(), "");
}

TEST_F(PopupSettingsTest, GroupsAreAppliedWhenTheMenuCloses)
{
    SetAdvancedEnableGroups(true);
    Build();
    menu->SetOpen(true);
    menu->SetOpen(false); // nothing touched: nothing written
    EXPECT_EQ(GetVESKGroups(), int(0x80000000u));

    menu->SetOpen(true);
    menu->GetPopup().FinishOpening();
    BitfieldComponent2* bits = menu->GetGroupsEditor();
    bits->GetButton(0).triggerClick();
    bits->GetButton(2).triggerClick();
    ZTest::PumpUntil([&] { return bits->GetValue() == 0x80000005u; }, 2000);
    EXPECT_EQ(GetVESKGroups(), int(0x80000000u)); // not before closing
    menu->SetOpen(false);
    EXPECT_EQ(GetVESKGroups(), int(0x80000005u));
    EXPECT_EQ(q.core().GetGroups(), 0x80000005u);
}

TEST_F(PopupSettingsTest, OddAdapterNamesAreListedSafely)
{
    StartController();
    Build();
    const std::string longName(300, 'x');
    Report({"-- none --", "", longName, "Ethernet \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "bad \xFF\xFE bytes", "eth0\r\nx"},
           3);
    const juce::StringArray listed = Listed();
    ASSERT_EQ(listed.size(), 6);
    EXPECT_EQ(listed[1], "(unnamed interface)");
    EXPECT_EQ(listed[2].length(), PopupSettings::kMaxShownLength);
    EXPECT_TRUE(listed[2].endsWith("..."));
    EXPECT_EQ(listed[3], juce::String::fromUTF8("Ethernet \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_EQ(listed[4], "bad ?? bytes");
    EXPECT_EQ(listed[5], "eth0  x");
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 4); // current index 3
    EXPECT_TRUE(menu->GetLastProblem().isEmpty());
}

TEST_F(PopupSettingsTest, AListThatChangesUnderTheOpenMenuShowsNoStaleEntry)
{
    StartController();
    Build();
    Report({"-- none --", "eth0", "eth1"}, 1);
    menu->SetOpen(true); // asks the service again
    EXPECT_EQ(controller.GetAdapterItems().size(), 0u);
    // The user picks from the old list before the new one came: refused, said plainly.
    Choose(3);
    EXPECT_TRUE(menu->GetLastProblem().contains("changed")) << menu->GetLastProblem();
    ASSERT_NE(notices.GetLastMessage(), nullptr);
    EXPECT_EQ(notices.GetLastMessage()->GetTitle(), "Ethernet interface");
    EXPECT_TRUE(Listed().isEmpty()); // nothing stale left on show
    EXPECT_EQ(menu->GetPendingChoice(), -1);

    // The new list replaces the old one completely.
    Report({"-- none --", "eth9"}, 0);
    EXPECT_EQ(Listed(), juce::StringArray({"-- none --", "eth9"}));
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 1);
    // A shorter list with the old selection past its end selects nothing.
    controller.StartQueries();
    Report({"-- none --"}, 2);
    EXPECT_EQ(Listed(), juce::StringArray({"-- none --"}));
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 0);
    menu->SetOpen(false);
}

TEST_F(PopupSettingsTest, WirelessWarningAndNoPopup)
{
    StartController();
    Build();
    Report({"-- none --", "wlan0 wireless", "Wireless card", "eth0"}, 0);
    wirelessAnswer = 0; // "Abort"
    Choose(2);
    EXPECT_EQ(wirelessAsked, 1);
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 1); // back on the current adapter
    EXPECT_EQ(controller.GetCurrentIndex(), 0);
    EXPECT_EQ(menu->GetPendingChoice(), -1);
    // Case-sensitive: "Wireless" alone asks nothing.
    Choose(3);
    EXPECT_EQ(wirelessAsked, 1);
    // With "-nopopup" nobody is asked.
    Report({"-- none --", "wlan0 wireless", "Wireless card", "eth0"}, 0);
    menu->SetCommandLine("ZelvorManager -nopopup");
    Choose(2);
    EXPECT_EQ(wirelessAsked, 1);
}

TEST_F(PopupSettingsTest, AChoiceTheServiceCannotTakeIsSaidPlainly)
{
    StartController();
    Build();
    Report({"-- none --", "eth0"}, 0);
    // The rig's engine reaches no service: the choice cannot go out.
    Choose(2);
    const juce::String problem = menu->GetLastProblem();
    EXPECT_TRUE(problem.contains("\"eth0\"")) << problem;
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 1);
    EXPECT_EQ(controller.GetCurrentIndex(), 0);
    ASSERT_NE(notices.GetLastMessage(), nullptr);
    EXPECT_EQ(notices.GetLastMessage()->GetBodyText(), problem);
}

TEST_F(PopupSettingsTest, AChoiceTheServiceGoesBackOnIsSaidPlainly)
{
    StartController();
    Build();
    std::vector<int> sent;
    menu->SetAdapterSender([&](int index) {
        sent.push_back(index);
        return 0;
    });
    Report({"-- none --", "eth0", "eth1"}, 0);
    Choose(2);
    EXPECT_EQ(sent, std::vector<int>{1});
    EXPECT_EQ(menu->GetPendingChoice(), 1);
    EXPECT_EQ(controller.GetCurrentIndex(), 1); // the listeners hear of it at once
    // The service takes it: its report says the same; nothing to tell.
    ReportValue(1);
    EXPECT_TRUE(menu->GetLastProblem().isEmpty());
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 2);
    // Then it could not open it and reports no interface: said plainly, the list follows.
    ReportValue(0);
    EXPECT_EQ(menu->GetLastProblem(),
              "The service could not use the Ethernet interface \"eth0\"; it uses no Ethernet interface.");
    EXPECT_EQ(menu->GetAdapterList()->getSelectedId(), 1);
    EXPECT_EQ(menu->GetPendingChoice(), -1);

    // Once the watch has run out, a later change is the service's own business.
    Choose(3);
    EXPECT_EQ(menu->GetPendingChoice(), 2);
    menu->timerCallback();
    EXPECT_EQ(menu->GetPendingChoice(), -1);
    const juce::String before = menu->GetLastProblem();
    ReportValue(1);
    EXPECT_EQ(menu->GetLastProblem(), before);
}

TEST(PopupSettingsWireless, DescriptionsAreJudgedByTheirKindAndDriverNeverByTheInterfaceName)
{
    struct Case {
        const char* description;
        bool wireless;
    };
    const Case cases[] = {
        {"wireless adapter wlan0 (iwlwifi)", true},
        {"wireless adapter wlp2s0", true},          // the driver left out to fit
        {"Ethernet adapter eth1 (veth)", false},
        {"Ethernet adapter wifi-uplink (veth)", false}, // a wired adapter with a wireless-sounding name
        {"Ethernet adapter wireless0 (e1000e)", false},
        {"Ethernet adapter bt802.11 (r8169)", false},
        {"Ethernet adapter wifi0", false},           // no driver: the name alone never tells
        {"Ethernet adapter usb0 (rndis_wifi)", true}, // the driver does tell
        {"Ethernet adapter x (y) (bluetooth)", true}, // the driver is the last parenthesis
        {"Ethernet adapter", false},
        {"wireless adapter", true},
        // Descriptions of other forms: the whole text, case-sensitive.
        {"Intel(R) Centrino wifi card", true},
        {"Generic 802.11n USB", true},
        {"Wireless card", false},
        {"Realtek PCIe GbE Family Controller", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PopupSettings::LooksWireless(c.description), c.wireless) << c.description;
}

TEST_F(PopupSettingsTest, AWiredAdapterNamedLikeAWirelessOneAsksNothing)
{
    StartController();
    Build();
    Report({"-- none --", "Ethernet adapter wifi-uplink (veth)", "wireless adapter wlan0 (iwlwifi)"}, 0);
    wirelessAnswer = 0;
    Choose(2);
    EXPECT_EQ(wirelessAsked, 0);
    Choose(3);
    EXPECT_EQ(wirelessAsked, 1);
}
