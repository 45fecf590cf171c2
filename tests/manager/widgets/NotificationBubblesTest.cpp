// Notification bubbles: their measured heights, their stacking in the bottom-left corner, the
// glow, and the life of self-closing bubbles on an injected clock; the tips' bubbles.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "manager/guisupport/GuiTest.h"
#include "SettingsHome.h"
#include "manager/widgets/NotificationBubbles.h"
#include "manager/widgets/TipsBubbleDisplay.h"

namespace {

// A bubble whose content height is given directly.
struct SizedBubble : BaseNotificationBubble {
    explicit SizedBubble(int height, bool closesItself = false) : BaseNotificationBubble(closesItself), h(height) {}
    void Prepare(int) override {}
    int h;
};

struct TextBubble : BaseNotificationBubble {
    TextBubble(juce::String t, juce::String b, juce::String f, bool withIcon)
        : BaseNotificationBubble(false), title(t), body(b), footer(f), icon(withIcon)
    {
    }
    void Prepare(int) override
    {
        if (icon)
            SetIcon(BubbleIcons::Tip());
        SetTitle(title);
        SetBody(body);
        SetFooter(footer);
    }
    juce::String title, body, footer;
    bool icon;
};

class ManualClock {
public:
    ManualClock() { BaseNotificationBubble::SetClock([this] { return now; }); }
    ~ManualClock() { BaseNotificationBubble::SetClock(nullptr); }
    int64_t now = 1'000'000;
};

juce::Rectangle<int> Destination(juce::Component* c)
{
    return juce::Desktop::getInstance().getAnimator().getComponentDestination(c);
}

} // namespace

TEST(NotificationBubbles, StackPositions)
{
    EXPECT_EQ(NotificationBubbleManager::StackPositions(700, {40, 60, 40}), (std::vector<int>{648, 586, 544}));
    EXPECT_TRUE(NotificationBubbleManager::StackPositions(700, {}).empty());
}

TEST(NotificationBubbles, MeasuredHeights)
{
    TextBubble empty("", "", "", false);
    empty.Prepare(250);
    EXPECT_EQ(empty.GetContentHeight(), 8);

    TextBubble title("Saving snapshot", "", "", false);
    title.Prepare(250);
    EXPECT_EQ(title.GetContentHeight(), 13 + 12);

    TextBubble footer("", "", "Click here", false);
    footer.Prepare(250);
    EXPECT_EQ(footer.GetContentHeight(), 8 + 24);

    // The body starts under the title, further right beside an icon, and wraps within 240.
    const juce::String words = juce::String::repeatedString("one two three four five six seven eight ", 4);
    TextBubble plain("T", words, "", false);
    plain.Prepare(250);
    TextBubble iconed("T", words, "F", true);
    iconed.Prepare(250);
    const juce::Rectangle<float> plainBody = plain.GetBodyBounds();
    const juce::Rectangle<float> iconBody = iconed.GetBodyBounds();
    EXPECT_GE(plainBody.getX(), 10.0f);
    EXPECT_LT(plainBody.getX(), 12.0f);
    EXPECT_GE(iconBody.getX(), 46.0f);
    EXPECT_LE(iconBody.getRight(), 240.0f);
    EXPECT_GE(plainBody.getY(), 13.0f + 8.0f - 1.0f); // below the title band
    EXPECT_GT(iconBody.getHeight(), plainBody.getHeight()); // narrower: more lines
    EXPECT_EQ(plain.GetContentHeight(), 25 + int(plainBody.getHeight()) + 4);
    EXPECT_EQ(iconed.GetContentHeight(), 25 + int(iconBody.getHeight()) + 4 + 24);
}

TEST(NotificationBubbles, StackInTheBottomLeftCornerAndCloseUp)
{
    juce::Component parent;
    parent.setSize(900, 700);
    NotificationBubbleManager manager(parent);
    auto* a = new SizedBubble(40);
    auto* b = new SizedBubble(60);
    auto* c = new SizedBubble(40);
    for (SizedBubble* s : {a, b, c}) {
        manager.AddBubble(s);
        s->setSize(250, s->h); // the content height the bubble's own content would give
    }
    manager.Layout();
    EXPECT_EQ(Destination(a), juce::Rectangle<int>(10, 648, 250, 40));
    EXPECT_EQ(Destination(b), juce::Rectangle<int>(10, 586, 250, 60));
    EXPECT_EQ(Destination(c), juce::Rectangle<int>(10, 544, 250, 40));
    EXPECT_TRUE(a->isAlwaysOnTop());
    EXPECT_EQ(a->getParentComponent(), &parent);

    // A closed bubble leaves the column and the others move down.
    b->Close();
    ASSERT_EQ(manager.GetBubbles().size(), 2u);
    EXPECT_EQ(Destination(c), juce::Rectangle<int>(10, 606, 250, 40));
    // The parent grows: the column follows its bottom.
    parent.setSize(900, 800);
    EXPECT_EQ(Destination(a), juce::Rectangle<int>(10, 748, 250, 40));
}

TEST(NotificationBubbles, NewBubbleStartsFaintAtTheTopLeft)
{
    juce::Component parent;
    parent.setSize(900, 700);
    NotificationBubbleManager manager(parent);
    auto* bubble = new TextBubble("Saving snapshot", "", "", false);
    manager.AddBubble(bubble);
    EXPECT_EQ(bubble->getWidth(), 250);
    EXPECT_EQ(bubble->getHeight(), 25);
    EXPECT_TRUE(bubble->isVisible());
    // No message has run yet: the slide toward its place has not started.
    EXPECT_EQ(bubble->getPosition(), juce::Point<int>(0, 0));
    EXPECT_NEAR(bubble->getAlpha(), 0.1f, 0.01f);
    EXPECT_EQ(Destination(bubble), juce::Rectangle<int>(10, 700 - 10 - 27, 250, 25));
}

TEST(NotificationBubbles, SelfClosingBubbleLivesFifteenSecondsOnTheClock)
{
    ManualClock clock;
    juce::Component parent;
    parent.setSize(900, 700);
    NotificationBubbleManager manager(parent);
    manager.stopTimer(); // the test runs the ticks
    juce::Component::SafePointer<BaseNotificationBubble> closing(new SizedBubble(40, true));
    juce::Component::SafePointer<BaseNotificationBubble> staying(new SizedBubble(40, false));
    manager.AddBubble(closing);
    manager.AddBubble(staying);
    EXPECT_EQ(closing->GetCreatedAt(), clock.now);
    EXPECT_EQ(staying->GetCreatedAt(), 0);

    clock.now += 15000;
    manager.timerCallback();
    EXPECT_TRUE(closing != nullptr); // exactly 15 s: still shown
    clock.now += 1;
    manager.timerCallback();
    EXPECT_TRUE(closing == nullptr);
    ASSERT_EQ(manager.GetBubbles().size(), 1u);
    clock.now += 1'000'000;
    manager.timerCallback();
    EXPECT_TRUE(staying != nullptr);
}

TEST(NotificationBubbles, TimerRunsOnlyWhileABubbleStillChanges)
{
    ManualClock clock;
    juce::Component parent;
    parent.setSize(900, 700);
    NotificationBubbleManager manager(parent);
    EXPECT_FALSE(manager.isTimerRunning()); // an empty column costs nothing

    // A notice that stays: it glows for a while, then rests unlit and the ticks stop.
    juce::Component::SafePointer<BaseNotificationBubble> notice(new TextBubble("No network", "", "", false));
    manager.AddBubble(notice);
    EXPECT_TRUE(manager.isTimerRunning());
    manager.timerCallback();
    EXPECT_GT(notice->GetGlow(), 0.0f);
    clock.now += BaseNotificationBubble::kGlowMs;
    manager.timerCallback();
    EXPECT_TRUE(manager.isTimerRunning());
    clock.now += 1;
    manager.timerCallback();
    EXPECT_FALSE(manager.isTimerRunning());
    EXPECT_EQ(notice->GetGlow(), 0.0f);
    EXPECT_TRUE(notice != nullptr);

    // A tip (self-closing) keeps the ticks going until it has gone, however old the notice is.
    juce::Component::SafePointer<BaseNotificationBubble> tip(new SizedBubble(40, true));
    manager.AddBubble(tip);
    EXPECT_TRUE(manager.isTimerRunning());
    clock.now += BaseNotificationBubble::kLifetimeMs;
    manager.timerCallback();
    EXPECT_TRUE(manager.isTimerRunning());
    clock.now += 1;
    manager.timerCallback();
    EXPECT_TRUE(tip == nullptr);
    EXPECT_FALSE(manager.isTimerRunning());
    manager.stopTimer();
}

TEST(NotificationBubbles, GlowRunsUpAndDownWithinItsRange)
{
    juce::Component parent;
    parent.setSize(900, 700);
    NotificationBubbleManager manager(parent);
    manager.stopTimer();
    auto* plain = new TextBubble("a", "", "", false);
    auto* footed = new TextBubble("a", "", "Click", false);
    manager.AddBubble(plain);
    manager.AddBubble(footed);
    std::vector<float> phases;
    for (int i = 0; i < 45; ++i) {
        manager.timerCallback();
        phases.push_back(manager.GetGlowPhase());
        EXPECT_FLOAT_EQ(plain->GetGlow(), phases.back());
        EXPECT_FLOAT_EQ(footed->GetGlow(), 2.0f * phases.back()); // a footer glows twice as much
    }
    EXPECT_NEAR(phases[0], 0.01f, 1e-6);
    EXPECT_NEAR(phases[19], 0.20f, 1e-6);
    EXPECT_NEAR(phases[20], 0.20f, 1e-6); // turned at the top
    EXPECT_NEAR(phases[21], 0.19f, 1e-6);
    EXPECT_NEAR(phases[40], 0.00f, 1e-6);
    EXPECT_NEAR(phases[41], 0.00f, 1e-6); // turned at the bottom
    EXPECT_NEAR(phases[42], 0.01f, 1e-6);
    for (float p : phases) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 0.2f + 1e-6f);
    }
    // Brighter with more glow: each channel moves toward white.
    EXPECT_GT(footed->GetGlowColour().getRed(), 5);
}

TEST(NotificationBubbles, ClickClosesAndTheManagerClosesTheRestOnItsWay)
{
    juce::Component parent;
    parent.setSize(900, 700);
    juce::Component::SafePointer<BaseNotificationBubble> first, second;
    {
        NotificationBubbleManager manager(parent);
        first = new SizedBubble(30);
        second = new SizedBubble(30);
        manager.AddBubble(first);
        manager.AddBubble(second);
        const juce::MouseEvent press(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, {}, {}, {}, {}, {},
                                     first.getComponent(), first.getComponent(), juce::Time::getCurrentTime(),
                                     {}, juce::Time::getCurrentTime(), 1, false);
        first->mouseDown(press);
        EXPECT_TRUE(first == nullptr);
        EXPECT_EQ(manager.GetBubbles().size(), 1u);
    }
    EXPECT_TRUE(second == nullptr);
    EXPECT_EQ(parent.getNumChildComponents(), 0);
}

TEST(NotificationBubbles, ParentDeletedFirstLeavesTheManagerEmpty)
{
    auto parent = std::make_unique<juce::Component>();
    parent->setSize(900, 700);
    NotificationBubbleManager manager(*parent);
    auto* bubble = new SizedBubble(30);
    manager.AddBubble(bubble);
    parent->removeChildComponent(bubble);
    parent.reset();
    EXPECT_TRUE(manager.GetBubbles().empty());
    delete bubble;
    // A bubble handed over afterwards is not lost (the leak check would say so).
    manager.AddBubble(new SizedBubble(30));
    EXPECT_TRUE(manager.GetBubbles().empty());
}

class TipBubbles : public SettingsHome {
protected:
    // A bubble column on a manual clock, its ticks run by the test, with the tips of the text.
    struct TipColumn {
        struct Parent : juce::Component {
            Parent() { setSize(900, 700); }
        };
        explicit TipColumn(const juce::String& text)
        {
            manager.stopTimer();
            display.SetTips(&tips);
            tips.Load(text);
        }
        ManualClock clock;
        Parent parent;
        NotificationBubbleManager manager{parent};
        TipsBubbleDisplay display{manager};
        TipsBubbles tips{display};
    };
};

TEST_F(TipBubbles, TipsShowAsSelfClosingBubblesWithHideAndNext)
{
    TipColumn column(juce::String(kTipMarker) + "first tip\r\n" + kTipMarker + "second tip\r\n" + kTipMarker +
                     "third\r\n");
    auto& [clock, parent, manager, display, tips] = column;
    tips.timerCallback();

    TipDisplay* shown = display.GetCurrentTip();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->GetIndex(), 1);
    EXPECT_EQ(shown->GetTitle(), "Tip #2");
    EXPECT_EQ(shown->GetBodyText(), "second tip\r\n");
    EXPECT_EQ(shown->GetCreatedAt(), clock.now);
    EXPECT_EQ(shown->getWidth(), 250);
    EXPECT_GE(shown->GetBodyBounds().getX(), 46.0f); // beside the tip icon
    EXPECT_EQ(shown->GetNextButton().getBounds(), juce::Rectangle<int>(220, 0, 26, 14));
    EXPECT_EQ(shown->GetHideButton().getBounds(), juce::Rectangle<int>(190, 0, 26, 14));
    EXPECT_EQ(shown->GetHideButton().getTooltip(), "Do not show this tooltip anymore");
    EXPECT_EQ(shown->GetNextButton().getTooltip(), "Show the next tooltip");

    // "Next" replaces the shown tip with the following one: one tip at a time.
    juce::Component::SafePointer<TipDisplay> older(shown);
    shown->buttonClicked(&shown->GetNextButton());
    TipDisplay* next = display.GetCurrentTip();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetIndex(), 2);
    EXPECT_TRUE(older == nullptr);
    EXPECT_EQ(manager.GetBubbles().size(), 1u);
    // So does the timer's next tip.
    juce::Component::SafePointer<TipDisplay> second(next);
    tips.timerCallback();
    ASSERT_NE(display.GetCurrentTip(), nullptr);
    EXPECT_EQ(display.GetCurrentTip()->GetIndex(), 0);
    EXPECT_TRUE(second == nullptr);
    EXPECT_EQ(manager.GetBubbles().size(), 1u);

    // "Hide" on the current bubble hides its tip for good and closes it.
    juce::Component::SafePointer<TipDisplay> current(display.GetCurrentTip());
    current->buttonClicked(&current->GetHideButton());
    EXPECT_TRUE(current == nullptr);
    EXPECT_EQ(GetTipKeysToHide(), "0");

    // A tip closes by itself after its fifteen seconds.
    tips.ShowNextTip();
    juce::Component::SafePointer<TipDisplay> last(display.GetCurrentTip());
    ASSERT_TRUE(last != nullptr);
    clock.now += 15001;
    manager.timerCallback();
    EXPECT_TRUE(last == nullptr);
    EXPECT_TRUE(manager.GetBubbles().empty());
}

// A notice that keeps tips away, as a snapshot being saved or restored is.
struct SnapshotNotice : SizedBubble {
    SnapshotNotice() : SizedBubble(40) {}
    bool KeepsTipsAway() const override { return true; }
};

TEST_F(TipBubbles, NoTipStandsOverASnapshotNoticeAndNoTwoTipsStack)
{
    TipColumn column(juce::String(kTipMarker) + "a" + kTipMarker + "b" + kTipMarker + "c");
    auto& [clock, parent, manager, display, tips] = column;

    // Another bubble (a plain notice) and a tip share the column.
    auto* plain = new SizedBubble(30);
    manager.AddBubble(plain);
    tips.ShowNextTip();
    juce::Component::SafePointer<TipDisplay> tip(display.GetCurrentTip());
    ASSERT_TRUE(tip != nullptr);
    EXPECT_EQ(manager.GetBubbles().size(), 2u);

    // A snapshot notice comes: the tip goes, the other bubble stays.
    auto* notice = new SnapshotNotice;
    juce::Component::SafePointer<BaseNotificationBubble> noticeAlive(notice);
    EXPECT_TRUE(manager.AddBubble(notice));
    EXPECT_TRUE(tip == nullptr);
    EXPECT_EQ(manager.GetBubbles(), (std::vector<BaseNotificationBubble*>{plain, notice}));

    // Tips falling due meanwhile, from the timer or "Next", are never shown.
    tips.timerCallback();
    tips.ShowNextTip();
    EXPECT_EQ(display.GetCurrentTip(), nullptr);
    EXPECT_EQ(manager.GetBubbles().size(), 2u);
    const int skippedTo = tips.GetCurrentIndex();

    // The notice gone, the next tip shows again, and only it.
    notice->Close();
    EXPECT_TRUE(noticeAlive == nullptr);
    tips.timerCallback();
    ASSERT_NE(display.GetCurrentTip(), nullptr);
    EXPECT_NE(display.GetCurrentTip()->GetIndex(), skippedTo);
    EXPECT_EQ(manager.GetBubbles().size(), 2u);
    // Its place is in the column beside the other bubble, never on it.
    const auto tops = NotificationBubbleManager::StackPositions(700, {plain->getHeight(),
                                                                      display.GetCurrentTip()->getHeight()});
    EXPECT_EQ(Destination(plain).getY(), tops[0]);
    EXPECT_EQ(Destination(display.GetCurrentTip()).getY(), tops[1]);
    EXPECT_FALSE(Destination(plain).intersects(Destination(display.GetCurrentTip())));
}

// A footer icon sits just left of the footer text, the two centred together in the footer row,
// and is drawn there; without footer text nothing is drawn for it.
TEST(NotificationBubbles, FooterIconSitsLeftOfTheCentredFooterText)
{
    juce::Image sign(juce::Image::ARGB, 16, 16, true);
    sign.clear(sign.getBounds(), juce::Colour(0xFF20C040));
    TextBubble bubble("Title", "Some body text", "Click here.", true);
    bubble.Prepare(250);
    bubble.setSize(250, bubble.GetContentHeight());
    EXPECT_TRUE(bubble.GetFooterIconBounds().isEmpty()); // no icon yet
    bubble.SetFooterIcon(sign);
    const juce::Rectangle<int> at = bubble.GetFooterIconBounds();
    EXPECT_EQ(at.getWidth(), 16);
    EXPECT_EQ(at.getHeight(), 16);
    // The footer row: 20 high, 4 under the body.
    const int rowTop = int(bubble.GetBodyBounds().getBottom()) + 4;
    EXPECT_EQ(at.getY(), rowTop + 2);
    const juce::Font footerFont(BaseNotificationBubble::kFontHeight, juce::Font::italic);
    const int textWidth = footerFont.getStringWidth("Click here.") + 1;
    const int total = 16 + BaseNotificationBubble::kFooterIconGap + textWidth;
    EXPECT_EQ(at.getX(), 10 + (250 - 20 - total) / 2);
    const juce::Image shot = bubble.createComponentSnapshot(bubble.getLocalBounds());
    EXPECT_EQ(shot.getPixelAt(at.getCentreX(), at.getCentreY()), juce::Colour(0xFF20C040));

    // A footer too long for the row: the icon stays inside it, at its left.
    bubble.SetFooter(juce::String::repeatedString("wide ", 40));
    EXPECT_EQ(bubble.GetFooterIconBounds().getX(), 10);

    TextBubble silent("Title", "Body", "", true);
    silent.Prepare(250);
    silent.setSize(250, silent.GetContentHeight());
    silent.SetFooterIcon(sign);
    EXPECT_TRUE(silent.GetFooterIconBounds().isEmpty());
}
