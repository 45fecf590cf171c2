// The settings-menu framework: rows and the panel's size, opening and closing, the panel following
// its button, and the help-bubble switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SettingsHome.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/MyTooltipWindow.h"
#include "manager/widgets/SettingsMenu.h"

namespace {

struct Menu : SettingsMenu {
    explicit Menu(std::vector<std::string>* log) : SettingsMenu(nullptr), log(log) {}
    void OnPanelOpening() override
    {
        // Still the closed size: the animation has not started yet.
        log->push_back("opening " + std::to_string(GetPopup().getHeight()) + " visible " +
                       std::to_string(GetPopup().isVisible()));
    }
    void OnPanelClosed() override { log->push_back("closed visible " + std::to_string(GetPopup().isVisible())); }
    std::vector<std::string>* log;
};

class SettingsMenuTest : public SettingsHome {
protected:
    SettingsMenuTest()
    {
        parent.setSize(900, 600);
        parent.addAndMakeVisible(menu);
        menu.setBounds(868, 0, 32, 32);
    }
    std::vector<std::string> log;
    juce::Component parent;
    Menu menu{&log};
};

} // namespace

TEST_F(SettingsMenuTest, RowsAndPanelSize)
{
    EXPECT_EQ(menu.getTooltip(), "Open the settings popup menu");
    menu.AddTitle("Network");
    menu.AddSeparator();
    juce::ComboBox* combo = menu.AddDropDown("Ethernet interface", "Choose");
    CheckButton* check = menu.AddCheck("Enable tips", "Tips");
    EXPECT_EQ(menu.GetWidestRow(), 150); // the title and separator rows are 150 wide
    BitfieldComponent2* bits = menu.AddBitField("Manager's Groups", "Groups");
    const int bitsWidth = menu.GetRows().back()->GetLabelWidth() + 320;
    EXPECT_EQ(menu.GetWidestRow(), bitsWidth); // a wider row widens the whole panel

    const juce::Rectangle<int> size = menu.LayOutRows();
    const auto& rows = menu.GetRows();
    ASSERT_EQ(rows.size(), 5u);
    // Top-down from (20, 10), 2 pixels apart, all as wide as the widest, each its own height.
    const int heights[] = {20, 8, 20, 20, 48};
    int y = 10;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->getBounds(), juce::Rectangle<int>(20, y, bitsWidth, heights[i])) << i;
        y += heights[i] + 2;
    }
    EXPECT_EQ(size.getWidth(), bitsWidth + 40);
    EXPECT_EQ(size.getHeight(), rows.back()->getBottom() + 8);
    // Controls at the rows' right ends; the combo fills what the label leaves.
    EXPECT_EQ(check->getBounds(), juce::Rectangle<int>(bitsWidth - 20, 0, 20, 20));
    EXPECT_EQ(combo->getRight(), bitsWidth);
    EXPECT_EQ(combo->getX(), rows[2]->GetLabelWidth());
    EXPECT_EQ(bits->getBounds(), juce::Rectangle<int>(bitsWidth - 320, 4, 320, 40));
}

TEST_F(SettingsMenuTest, OpeningAndClosing)
{
    menu.AddTitle("Network");
    menu.AddCheck("Enable tips", "Tips");
    menu.AddBitField("Manager's Groups", "Groups");
    auto& popup = menu.GetPopup();
    EXPECT_EQ(popup.getParentComponent(), &parent); // beside the button, in its parent

    menu.SetOpen(true);
    EXPECT_TRUE(menu.getToggleState());
    ASSERT_EQ(log, (std::vector<std::string>{"opening 10 visible 1"}));
    EXPECT_LT(parent.getIndexOfChildComponent(&popup), parent.getIndexOfChildComponent(&menu));
    // Growing toward its final place: right edge on the button's, top 2 px above its bottom.
    const juce::Rectangle<int> final = juce::Desktop::getInstance().getAnimator().getComponentDestination(&popup);
    EXPECT_EQ(final.getRight(), 900);
    EXPECT_EQ(final.getY(), 30);
    EXPECT_EQ(final, popup.GetFinalBounds());
    for (auto* row : menu.GetRows())
        EXPECT_FALSE(row->isVisible()); // they fade in when the panel is in place
    popup.FinishOpening();
    EXPECT_EQ(popup.getBounds(), final);
    for (auto* row : menu.GetRows())
        EXPECT_TRUE(row->isVisible());
    // The bit-field editor works only while its row is shown.
    auto* bitRow = menu.GetRows().back();
    EXPECT_TRUE(bitRow->getChildComponent(0)->isEnabled());

    // The panel follows its button.
    menu.setBounds(500, 40, 32, 32);
    EXPECT_EQ(popup.getRight(), 532);
    EXPECT_EQ(popup.getY(), 70);

    // Never past the parent's left edge while the parent can hold the whole panel.
    menu.setBounds(10, 0, 32, 32);
    EXPECT_EQ(popup.getX(), 0);
    // In a parent narrower than the panel the right edge stays on the button's, so the controls at
    // the rows' right ends show (kept at the left edge, they were cut off at the parent's right).
    parent.setSize(final.getWidth() - 50, 600);
    menu.setBounds(parent.getWidth() - 32, 0, 32, 32);
    EXPECT_EQ(popup.getRight(), parent.getWidth());
    EXPECT_LT(popup.getX(), 0);

    menu.SetOpen(false);
    EXPECT_EQ(log.back(), "closed visible 0");
    EXPECT_FALSE(popup.isVisible());

    // A click toggles.
    menu.triggerClick();
    ZTest::PumpUntil([&] { return menu.getToggleState(); }, 2000);
    EXPECT_TRUE(menu.IsOpen());
    menu.SetOpen(false);
}

TEST_F(SettingsMenuTest, HelpBubbleSwitch)
{
    MyTooltipWindow tips;
    SetHelpEnabled(false);
    menu.SetTooltipWindow(&tips);
    menu.AddHelpBubbleOnOff();
    auto* row = dynamic_cast<SettingsMenu::HelpBubbleOnOff*>(menu.GetRows().back());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetLabel(), "Help bubbles");
    EXPECT_EQ(row->GetCheckButton().getTooltip(), "Enable help bubbles");
    EXPECT_EQ(row->GetCheckButton().GetState(), CheckButton::kOff);
    EXPECT_FALSE(tips.showAll);

    row->GetCheckButton().triggerClick();
    ZTest::PumpUntil([&] { return tips.showAll; }, 2000);
    EXPECT_TRUE(tips.showAll);
    EXPECT_TRUE(GetHelpEnabled());
    row->GetCheckButton().triggerClick();
    ZTest::PumpUntil([&] { return !tips.showAll; }, 2000);
    EXPECT_FALSE(GetHelpEnabled());
}

TEST_F(SettingsMenuTest, AboutRowShowsTheAboutBox)
{
    menu.AddAbout("Zelvor Manager", "1.2(7)", "https://www.zelvor.example");
    menu.SetAboutDetails("Engine 4.2");
    auto* row = dynamic_cast<SettingsMenu::About*>(menu.GetRows().back());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetButton().getButtonText(), "About the Zelvor Manager");
    EXPECT_EQ(row->GetButton().getWidth(), 100);
    juce::String shown;
    BaseDialogWindow::SetModalRunner([&](const juce::String&, juce::Component& content) {
        shown = content.getName();
        return 0;
    });
    row->GetButton().triggerClick();
    ZTest::PumpUntil([&] { return shown.isNotEmpty(); }, 2000);
    BaseDialogWindow::SetModalRunner(nullptr);
    EXPECT_EQ(shown, "About");
    EXPECT_EQ(row->GetAboutBox().GetLink().getButtonText(), "https://www.zelvor.example");
}
