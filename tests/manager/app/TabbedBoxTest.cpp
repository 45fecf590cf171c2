// Tabbed box: the hooks' order when tabs change, no tab shown past the end, the buttons' row and
// last-tab flag, the content's frame, blinking, and contents owned or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/app/TabbedBox.h"
#include "manager/guisupport/GuiTest.h"

namespace {

// Records each show and hide hook, in call order, as "shown c1" or "hidden c1", so that tests can
// compare whole sequences.
class RecordingBox : public TabbedBox {
public:
    void OnTabShown(juce::Component* c) override { events.push_back("shown " + c->getName().toStdString()); }
    void OnTabHidden(juce::Component* c) override { events.push_back("hidden " + c->getName().toStdString()); }
    std::vector<std::string> events;
};

// The contents are declared before the box, and members are destroyed in reverse order, so the box
// is destroyed first while the contents still exist.
struct BoxWithTabs {
    explicit BoxWithTabs(int n)
    {
        for (int i = 0; i < n; ++i) {
            contents.push_back(std::make_unique<juce::Component>("c" + juce::String(i)));
            box.AddTab(contents.back().get(), "Tab " + juce::String(i), false, false);
        }
        box.setSize(800, 600);
    }
    std::vector<std::unique_ptr<juce::Component>> contents; // outlive the box
    RecordingBox box;
};

TEST(TabbedBox, ChangingTabsHidesTheOldOneAndShowsTheNew)
{
    BoxWithTabs t(3);
    EXPECT_EQ(t.box.GetCurrentTab(), -1);
    EXPECT_FALSE(t.contents[0]->isVisible());

    t.box.SetCurrentTab(1);
    EXPECT_EQ(t.box.events, (std::vector<std::string>{"shown c1"}));
    EXPECT_TRUE(t.contents[1]->isVisible());
    EXPECT_TRUE(t.box.GetTabButton(1)->getToggleState());
    // The content frame is inset 6 px on the left and right, 44 px from the top and 8 px from the
    // bottom: 788 by 548 in an 800 by 600 box.
    EXPECT_EQ(t.contents[1]->getBounds(), juce::Rectangle<int>(6, 44, 800 - 12, 600 - 52));

    t.box.events.clear();
    t.box.SetCurrentTab(2);
    EXPECT_EQ(t.box.events, (std::vector<std::string>{"hidden c1", "shown c2"}));
    EXPECT_FALSE(t.contents[1]->isVisible());
    EXPECT_FALSE(t.box.GetTabButton(1)->getToggleState());

    // An index equal to the number of tabs hides the current one and shows none.
    t.box.events.clear();
    // With three tabs, index 3 is one past the end. It only hides the current tab, and
    // GetCurrentTab goes back to -1.
    t.box.SetCurrentTab(3);
    EXPECT_EQ(t.box.events, (std::vector<std::string>{"hidden c2"}));
    EXPECT_EQ(t.box.GetCurrentTab(), -1);
    EXPECT_FALSE(t.contents[2]->isVisible());
}

TEST(TabbedBox, ClickingTheCurrentTabRunsItsHooksAgain)
{
    BoxWithTabs t(2);
    t.box.SetCurrentTab(0);
    t.box.events.clear();
    t.box.GetTabButton(0)->triggerClick();
    ZTest::PumpMessages(5);
    // Clicking the tab already shown hides its content and shows it again, so both hooks run once
    // more.
    EXPECT_EQ(t.box.events, (std::vector<std::string>{"hidden c0", "shown c0"}));
    t.box.events.clear();
    t.box.GetTabButton(1)->triggerClick();
    ZTest::PumpMessages(5);
    EXPECT_EQ(t.box.events, (std::vector<std::string>{"hidden c0", "shown c1"}));
    EXPECT_EQ(t.box.GetCurrentTab(), 1);
}

TEST(TabbedBox, ButtonsSitInARowAndOnlyAnExactFitMarksTheLastTab)
{
    // The buttons keep a fixed width of 128 whatever the box width. Five of them end at 640, so
    // only a box exactly 640 wide marks the last tab; at 500 the row runs past the edge.
    for (int width : {639, 640, 641, 500}) {
        SCOPED_TRACE(width);
        BoxWithTabs t(5);
        t.box.setSize(width, 400);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(t.box.GetTabButton(i)->getBounds(), juce::Rectangle<int>(128 * i, 0, 128, 46));
        EXPECT_EQ(t.box.GetTabButton(4)->getRight(), 640);
        EXPECT_EQ(t.box.GetTabButton(4)->lastTab, width == 640);
        EXPECT_TRUE(t.box.GetTabButton(0)->firstTab);
        EXPECT_FALSE(t.box.GetTabButton(1)->firstTab);
    }
}

TEST(TabbedBox, BlinkingFadesAndWraps)
{
    BoxWithTabs t(2);
    TabButton* b = t.box.GetTabButton(1);
    t.box.SetTabBlinking(t.contents[1].get(), true);
    EXPECT_TRUE(b->IsBlinking());
    EXPECT_FLOAT_EQ(b->GetBlinkOpacity(), 1.0f);
    for (int i = 0; i < 10; ++i)
        b->timerCallback();
    // The opacity falls by about 0.05 per tick: ten ticks take it from 1.0 to 0.5.
    EXPECT_NEAR(b->GetBlinkOpacity(), 0.5f, 1e-4);
    // Below zero it starts again from 1: within about ten more steps.
    int steps = 0;
    float before = b->GetBlinkOpacity();
    // Counts the ticks until the opacity rises, which is the wrap back to 1. Float rounding can
    // make this 10 or 11 ticks down from 0.5.
    while (steps < 30) {
        b->timerCallback();
        ++steps;
        if (b->GetBlinkOpacity() > before)
            break;
        before = b->GetBlinkOpacity();
    }
    EXPECT_GE(steps, 10);
    EXPECT_LE(steps, 11);
    EXPECT_FLOAT_EQ(b->GetBlinkOpacity(), 1.0f);
    t.box.SetTabBlinking(t.contents[1].get(), false);
    EXPECT_FALSE(b->IsBlinking());
    // Turning blinking off resets the opacity to 0 and affects only the tab it was called for.
    EXPECT_FLOAT_EQ(b->GetBlinkOpacity(), 0.0f);
    EXPECT_FALSE(t.box.GetTabButton(0)->IsBlinking());
}

TEST(TabbedBox, OwnedContentsGoWithTheBox)
{
    juce::Component kept("kept");
    // A SafePointer becomes null when its component is deleted, so the test can see the owned
    // content being deleted without keeping a dangling pointer.
    juce::Component::SafePointer<juce::Component> owned;
    {
        TabbedBox box;
        auto* c = new juce::Component("owned");
        owned = c;
        box.AddTab(c, "Owned", false, true);
        box.AddTab(&kept, "Kept", true, false);
        EXPECT_TRUE(box.GetTabButton(1)->IsBlinking());
        EXPECT_EQ(kept.getParentComponent(), &box);
    }
    EXPECT_EQ(owned.getComponent(), nullptr);
    // The box destroyed the content it owned, and only detached the one it did not own.
    EXPECT_EQ(kept.getParentComponent(), nullptr);
}

} // namespace
