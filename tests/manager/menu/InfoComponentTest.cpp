// The notices: their texts, one bubble per switch-on, switching off what is still shown, and what
// a click on a notice does.
#include <gtest/gtest.h>

#include "manager/app/InfoComponent.h"
#include "manager/guisupport/GuiTest.h"

namespace {

// Builds a one-click mouse-down event that targets c and hands it straight to c->mouseDown, so a
// notice's click handling runs without a window or a real pointer.
void Press(juce::Component* c)
{
    const juce::MouseEvent press(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, {}, {}, {}, {}, {}, c, c,
                                 juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1, false);
    c->mouseDown(press);
}

// Members are built in declaration order, and each needs the one above it: the bubble manager
// shows its bubbles on main, and the notices show theirs through the manager.
struct Notices : ::testing::Test {
    Notices()
    {
        // Gives main a real size, so the bubbles placed on it have room to lie out.
        main.setSize(900, 700);
        // The first action counts into endLearning and the second into openSettings; the click
        // test shows kind 1 runs the first and kind 4 the second.
        notices.SetActions([this] { ++endLearning; }, [this] { ++openSettings; });
    }
    juce::Component main;
    NotificationBubbleManager bubbles{main};
    InfoComponent notices{bubbles};
    // Number of times the end-learning action ran; stays 0 unless a kind 1 notice is clicked.
    int endLearning = 0;
    int openSettings = 0;
};

} // namespace

TEST_F(Notices, TextsOfTheFourKinds)
{
    struct Case {
        int kind;
        const char* title;
        bool body, footer;
    };
    // Only kinds 1 and 4 carry a body and a footer; kinds 2 and 3 show a title alone.
    const Case cases[] = {{1, "Assignment in progress", true, true},
                          {2, "Saving snapshot", false, false},
                          {3, "Restoring snapshot", false, false},
                          {4, "No network interface selected", true, true}};
    for (const Case& c : cases) {
        notices.Show(c.kind, true);
        InfoComponent::Item* item = notices.GetItem(c.kind);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetTitle(), c.title);
        EXPECT_EQ(item->GetBodyText().isNotEmpty(), c.body);
        EXPECT_EQ(item->GetFooter().isNotEmpty(), c.footer);
        EXPECT_EQ(item->getParentComponent(), &main);
        // A created-at of 0 is what keeps a notice out of the automatic closing that plain
        // messages get.
        EXPECT_EQ(item->GetCreatedAt(), 0); // notices stay until switched off or clicked
    }
    EXPECT_EQ(notices.GetItem(4)->GetBodyText(),
              "Your computer can't get connected to other computer or Zelvor Ethernet device.");
    EXPECT_EQ(notices.GetItem(4)->GetFooter(), "Click here to select an interface.");
    EXPECT_EQ(bubbles.GetBubbles().size(), 4u);
    // Kinds 0 and 5 lie outside 1 to 4, so switching them on adds no bubble and the count stays at
    // 4.
    notices.Show(0, true);
    notices.Show(5, true);
    EXPECT_EQ(bubbles.GetBubbles().size(), 4u);
}

TEST_F(Notices, OnTwiceShowsTwoAndOffClosesTheSecond)
{
    notices.Show(2, true);
    // A SafePointer turns null once its component is deleted, which lets the test see which of the
    // two bubbles the switch-off removed.
    juce::Component::SafePointer<InfoComponent::Item> first(notices.GetItem(2));
    notices.Show(2, true);
    juce::Component::SafePointer<InfoComponent::Item> second(notices.GetItem(2));
    EXPECT_NE(first.getComponent(), second.getComponent());
    EXPECT_EQ(bubbles.GetBubbles().size(), 2u);
    // Switching off removes only the bubble GetItem returns now, the second one, and leaves the
    // earlier bubble on screen.
    notices.Show(2, false);
    EXPECT_TRUE(second == nullptr);
    EXPECT_TRUE(first != nullptr);
    // Off again, or off for a notice the user already closed: nothing happens.
    notices.Show(2, false);
    EXPECT_TRUE(first != nullptr);
    notices.Show(3, true);
    // A click closes a kind 3 notice, so the later switch-off finds nothing to close and the first
    // kind 2 bubble is the only one left.
    Press(notices.GetItem(3));
    EXPECT_EQ(notices.GetItem(3), nullptr);
    notices.Show(3, false);
    EXPECT_EQ(bubbles.GetBubbles().size(), 1u);
}

TEST_F(Notices, ClicksEndTheAssignmentOrOpenTheSettings)
{
    notices.Show(1, true);
    Press(notices.GetItem(1));
    EXPECT_EQ(endLearning, 1);
    EXPECT_EQ(openSettings, 0);
    EXPECT_EQ(notices.GetItem(1), nullptr);
    notices.Show(4, true);
    Press(notices.GetItem(4));
    EXPECT_EQ(openSettings, 1);
    notices.Show(2, true);
    // A kind 2 notice runs neither action when clicked, so the sum stays at 2, yet the click still
    // closes it.
    Press(notices.GetItem(2));
    EXPECT_EQ(endLearning + openSettings, 2);
    EXPECT_TRUE(bubbles.GetBubbles().empty());
}

TEST_F(Notices, PlainMessagesCloseByThemselves)
{
    int64_t now = 5000;
    // Injects a clock, so creation and expiry times come from now and not from the wall clock.
    BaseNotificationBubble::SetClock([&] { return now; });
    // Stops the manager's own timer, so the only expiry check is the direct timerCallback call
    // below.
    bubbles.stopTimer();
    notices.ShowMessage("Ethernet interface", "The service could not use it.");
    juce::Component::SafePointer<InfoComponent::Message> message(notices.GetLastMessage());
    ASSERT_TRUE(message != nullptr);
    EXPECT_EQ(message->GetCreatedAt(), 5000);
    // The clock moves from 5000 to 20001, 15001 ms after the message was made, which is enough for
    // the check to close it.
    now += 15001;
    bubbles.timerCallback();
    EXPECT_TRUE(message == nullptr);
    // Puts back the default clock, so later tests do not read this test's variable.
    BaseNotificationBubble::SetClock(nullptr);
}

// Each kind shows its own picture; the kinds whose footer says what a click does (1 and 4) show a
// small sign of their own beside it.
TEST_F(Notices, EachKindHasItsOwnIconAndTheClickableOnesAFooterSign)
{
    const auto same = ZTest::SameImage;
    for (int kind = 1; kind <= 4; ++kind)
        notices.Show(kind, true);
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        InfoComponent::Item* item = notices.GetItem(kind);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetIcon().getBounds(), juce::Rectangle<int>(0, 0, 32, 32));
        // Compares each icon only with lower kinds, so each pair of kinds is checked once.
        for (int other = 1; other < kind; ++other)
            EXPECT_FALSE(same(item->GetIcon(), notices.GetItem(other)->GetIcon())) << "same as kind " << other;
        const bool sign = kind == 1 || kind == 4;
        EXPECT_EQ(item->GetFooterIcon().isValid(), sign);
        if (sign) {
            EXPECT_EQ(item->GetFooterIcon().getBounds(), juce::Rectangle<int>(0, 0, 16, 16));
            const juce::Rectangle<int> at = item->GetFooterIconBounds();
            EXPECT_FALSE(at.isEmpty());
            EXPECT_TRUE(item->getLocalBounds().contains(at));
            // The footer sign must start at or below the bottom of the body text, which places it
            // in the footer row.
            EXPECT_GE(at.getY(), item->GetBodyBounds().getBottom()); // in the footer row, under the text
        }
    }
    // Kinds 1 and 4 each have their own sign, so the two 16×16 images must differ.
    EXPECT_FALSE(same(notices.GetItem(1)->GetFooterIcon(), notices.GetItem(4)->GetFooterIcon()));
}
