// Tips: cutting the text, the order in which tips come, hidden tips and their setting, and when
// the timer runs and bubbles close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ManagerHome.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/shell/Tips.h"

namespace {

struct FakeDisplay : TipsBubbles::Display {
    std::vector<int> shown;
    std::vector<std::string> titles;
    int closes = 0;
    void ShowTip(int index, const juce::String& title, const juce::String&) override
    {
        shown.push_back(index);
        titles.push_back(title.toStdString());
    }
    void CloseCurrentTip() override { ++closes; }
};

class Tips : public ManagerHome {
protected:
    FakeDisplay display;
    TipsBubbles tips{display};

    // Lets the timer fire as JUCE would, checking that it was due.
    void Fire(int expectedInterval)
    {
        ASSERT_TRUE(tips.isTimerRunning());
        EXPECT_EQ(tips.getTimerInterval(), expectedInterval);
        tips.timerCallback();
    }
    static juce::String Text(int count)
    {
        juce::String text;
        for (int i = 0; i < count; ++i)
            text << kTipMarker << "tip " << i << "\r\n";
        return text;
    }
};

TEST(TipsText, Cutting)
{
    const auto tips = CutTips("ignored[$TIP]one\r\nline two\r\n[$TIP][$TIP]three");
    ASSERT_EQ(tips.size(), 3);
    EXPECT_EQ(tips[0], "one\r\nline two\r\n");
    EXPECT_EQ(tips[1], "");
    EXPECT_EQ(tips[2], "three");
    EXPECT_TRUE(CutTips("no marker at all").isEmpty());
    EXPECT_TRUE(CutTips("").isEmpty());

    const auto defaults = CutTips(GetDefaultTipsText());
    ASSERT_EQ(defaults.size(), 6);
    for (const juce::String& tip : defaults)
        EXPECT_TRUE(tip.endsWith("\r\n") && tip.length() > 20) << tip;
}

TEST_F(Tips, DefaultTextComesInOrderStartingAfterTheFirst)
{
    tips.Load(GetDefaultTipsText());
    Fire(kTipFirstDelayMs);
    for (int i = 0; i < 6; ++i)
        Fire(kTipIntervalMs);
    EXPECT_EQ(display.shown, (std::vector<int>{1, 2, 3, 4, 5, 0, 1}));
    EXPECT_EQ(display.titles[0], "Tip #2");
    EXPECT_EQ(display.titles[5], "Tip #1");
}

TEST_F(Tips, HiddenTipsFromTheSetting)
{
    struct Case {
        const char* setting;
        std::vector<int> shown; // over five timer periods
    };
    const std::vector<Case> cases = {
        {"", {1, 2, 3, 4, 0}},
        {"3;1", {2, 4, 0, 2, 4}},
        {"1;x;4", {2, 3, 2, 3, 2}}, // "x" counts as tip 0
        {"0;1;2;3", {4}},           // every tip but the current one hidden after the first
        {"0;1;2;3;4", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        SetTipKeysToHide(c.setting);
        FakeDisplay shownHere;
        TipsBubbles t(shownHere);
        t.Load(Text(5));
        for (int i = 0; i < 5 && t.isTimerRunning(); ++i)
            t.timerCallback();
        EXPECT_EQ(shownHere.shown, c.shown);
        EXPECT_FALSE(t.isTimerRunning() && c.shown.size() < 5); // stopped when nothing was left
    }
}

TEST_F(Tips, NothingToShow)
{
    tips.Load(Text(1)); // only the current tip
    Fire(kTipFirstDelayMs);
    EXPECT_TRUE(display.shown.empty());
    EXPECT_FALSE(tips.isTimerRunning());

    FakeDisplay other;
    TipsBubbles empty(other);
    empty.Load("");
    empty.ShowNextTip();
    EXPECT_TRUE(other.shown.empty());
}

TEST_F(Tips, SwitchedOffInTheSettings)
{
    SetHelpEnableTips(false);
    tips.Load(Text(3));
    EXPECT_TRUE(tips.IsDisabled());
    EXPECT_FALSE(tips.isTimerRunning());
    tips.ShowNextTip();
    EXPECT_TRUE(display.shown.empty());

    // Switched on again from the settings menu: nothing hidden, the first delay runs.
    SetTipKeysToHide("1");
    tips.ResetHiddenTips();
    EXPECT_EQ(GetTipKeysToHide(), "");
    Fire(kTipFirstDelayMs);
    EXPECT_EQ(display.shown, std::vector<int>{1});
}

TEST_F(Tips, HideStoresTheIndexAndClosesOnlyTheCurrentBubble)
{
    tips.Load(Text(5));
    Fire(kTipFirstDelayMs); // shows 1
    tips.ShowNextTip();     // "Next": shows 2, the bubble of 1 stays
    ASSERT_EQ(display.shown, (std::vector<int>{1, 2}));

    tips.HideTip(1); // from the older bubble: nothing closes
    EXPECT_EQ(display.closes, 0);
    tips.HideTip(2);
    EXPECT_EQ(display.closes, 1);
    tips.HideTip(2); // not added twice
    EXPECT_EQ(GetTipKeysToHide(), "1;2");
    EXPECT_EQ(tips.GetHiddenTips().size(), 2);

    Fire(kTipIntervalMs);
    Fire(kTipIntervalMs);
    Fire(kTipIntervalMs);
    EXPECT_EQ(display.shown, (std::vector<int>{1, 2, 3, 4, 0}));
}

TEST_F(Tips, EnabledSuspendedAndDisabled)
{
    tips.Load(Text(4));
    tips.SetEnabled(false); // the Support tab
    EXPECT_FALSE(tips.isTimerRunning());
    EXPECT_EQ(display.closes, 1);
    tips.SetEnabled(true);
    EXPECT_EQ(tips.getTimerInterval(), kTipFirstDelayMs);

    tips.Suspend(); // learning mode
    EXPECT_FALSE(tips.isTimerRunning());
    EXPECT_EQ(display.closes, 2);
    tips.SetEnabled(true);
    EXPECT_FALSE(tips.isTimerRunning());
    tips.ResetHiddenTips();
    EXPECT_FALSE(tips.isTimerRunning());
    // "Next" still shows a tip while suspended.
    tips.ShowNextTip();
    EXPECT_EQ(display.shown, std::vector<int>{1});
    tips.Resume();
    tips.SetEnabled(true);
    Fire(kTipFirstDelayMs);
    EXPECT_EQ(display.shown, (std::vector<int>{1, 2}));

    tips.Disable();
    EXPECT_FALSE(tips.isTimerRunning());
    tips.SetEnabled(true);
    EXPECT_FALSE(tips.isTimerRunning());
    tips.ShowNextTip();
    EXPECT_EQ(display.shown.size(), 2u);
}

} // namespace
