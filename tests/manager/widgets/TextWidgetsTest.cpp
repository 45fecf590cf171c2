// The text field's commit, revert and notification rules, and the log list.
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/TextComponent.h"
#include "manager/widgets/TextList.h"

namespace {

// Every commit is logged as "id:text" in one shared vector, so a single log shows both which
// listener heard a commit and in what order.
struct CommitLog : TextComponent::Listener {
    CommitLog(std::vector<std::string>& log, std::string id) : log(log), id(std::move(id)) {}
    void TextCommitted(TextComponent*, const juce::String& text) override
    {
        log.push_back(id + ":" + text.toStdString());
    }
    std::vector<std::string>& log;
    std::string id;
};

// Replaces the text without a change message, standing in for keystrokes; unlike SetText it leaves
// the committed text alone, which is what Escape later restores.
void Type(TextComponent& t, const juce::String& text)
{
    t.setText(text, false);
}

// Feeds the key straight to keyPressed, so no window or keyboard focus is needed; the result says
// whether the field handled it.
bool Press(TextComponent& t, int key) { return t.keyPressed(juce::KeyPress(key)); }

// The constructor's first two flags make the field read-only and masked with '*'; the focus tests
// below show the third one decides whether losing focus commits.
TEST(TextComponentTest, ConstructionFlags)
{
    TextComponent plain(false, false, false);
    EXPECT_EQ(plain.getName(), "");
    EXPECT_FALSE(plain.isReadOnly());
    EXPECT_EQ(plain.getPasswordCharacter(), 0);
    EXPECT_FALSE(plain.isOpaque());
    EXPECT_EQ((int)plain.getProperties()["NODRAG"], 1);
    EXPECT_TRUE(plain.getWantsKeyboardFocus());

    TextComponent secret(true, true, false);
    EXPECT_TRUE(secret.isReadOnly());
    EXPECT_EQ(secret.getPasswordCharacter(), (juce::juce_wchar)'*');
}

// Listeners are kept once each with null dropped, and told last-added first: a, then b, then a
// again yield b before a, and one call each.
TEST(TextComponentTest, ReturnCommitsAndNotifiesLastListenerFirstOnce)
{
    TextComponent t(false, false, false);
    std::vector<std::string> log;
    CommitLog a(log, "a"), b(log, "b");
    t.AddListener(&a);
    t.AddListener(&b);
    t.AddListener(&a);      // already present
    t.AddListener(nullptr); // ignored
    // Sets the text as committed without notifying anyone, so the log stays empty.
    t.SetText("first");
    EXPECT_TRUE(log.empty());

    Type(t, "second");
    EXPECT_TRUE(log.empty()); // typing alone commits nothing
    Press(t, juce::KeyPress::returnKey);
    EXPECT_EQ(log, (std::vector<std::string>{"b:second", "a:second"}));
    EXPECT_EQ(t.GetCommittedText(), "second");
}

// Escape goes back to whatever was last committed, by SetText or by Return, and notifies nobody:
// "typed" becomes "kept", "again" becomes "done", and the log holds only the Return commit.
TEST(TextComponentTest, EscapeRestoresTheLastCommittedTextSilently)
{
    TextComponent t(false, false, false);
    std::vector<std::string> log;
    CommitLog a(log, "a");
    t.AddListener(&a);
    t.SetText("kept");
    Type(t, "typed");
    Press(t, juce::KeyPress::escapeKey);
    EXPECT_EQ(t.getText(), "kept");
    Type(t, "done");
    Press(t, juce::KeyPress::returnKey);
    Type(t, "again");
    Press(t, juce::KeyPress::escapeKey);
    EXPECT_EQ(t.getText(), "done");
    EXPECT_EQ(log, (std::vector<std::string>{"a:done"}));
}

// s is added last, so the first Return reaches it first; it removes itself and a is still told.
// The second Return reaches only a: calls 1, log size 2.
TEST(TextComponentTest, ListenerRemovingItselfDuringNotification)
{
    struct SelfRemoving : TextComponent::Listener {
        void TextCommitted(TextComponent* t, const juce::String&) override
        {
            ++calls;
            t->RemoveListener(this);
        }
        int calls = 0;
    };
    TextComponent t(false, false, false);
    std::vector<std::string> log;
    CommitLog a(log, "a");
    SelfRemoving s;
    t.AddListener(&a);
    t.AddListener(&s);
    Type(t, "x");
    Press(t, juce::KeyPress::returnKey);
    Press(t, juce::KeyPress::returnKey);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(log.size(), 2u);
}

// Focus needs a window on a display.
class TextFocusTest : public ::testing::Test {
protected:
    // Focus and painting need a real window on the desktop with the look and feel set; first
    // commits when it loses focus, second does not.
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        window.setLookAndFeel(&lf);
        window.setBounds(50, 50, 300, 120);
        first.setBounds(10, 10, 200, 24);
        second.setBounds(10, 50, 200, 24);
        window.addAndMakeVisible(first);
        window.addAndMakeVisible(second);
        window.addToDesktop(0);
        window.setVisible(true);
        window.toFront(true);
        // Showing on screen happens asynchronously, so the message loop is pumped until it does.
        ZTest::PumpUntil([&] { return window.isShowing(); });
    }
    void TearDown() override
    {
        window.removeFromDesktop();
        window.setLookAndFeel(nullptr);
    }
    // Focus arrives only through the message loop, so this waits up to 3 s and reports whether it
    // came.
    bool Focus(juce::Component& c)
    {
        c.grabKeyboardFocus();
        return ZTest::PumpUntil([&] { return c.hasKeyboardFocus(true); }, 3000);
    }
    BaseLookAndFeel lf;
    juce::Component window;
    TextComponent first{false, false, true};
    TextComponent second{false, false, false};
};

// Return commits first's text and hands the focus on to second; focus then moving away from second
// commits nothing, while moving away from first commits "left".
TEST_F(TextFocusTest, ReturnMovesTheFocusOnAndFocusLossCommitsWhenAsked)
{
    std::vector<std::string> log;
    CommitLog a(log, "a");
    first.AddListener(&a);
    second.AddListener(&a);
    ASSERT_TRUE(Focus(first));
    Type(first, "typed");
    Press(first, juce::KeyPress::returnKey);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return second.hasKeyboardFocus(true); }, 3000));
    EXPECT_EQ(log, (std::vector<std::string>{"a:typed"}));

    // The second field does not commit on focus loss; the first does.
    Type(second, "lost");
    ASSERT_TRUE(Focus(first));
    EXPECT_EQ(log.size(), 1u);
    Type(first, "left");
    ASSERT_TRUE(Focus(second));
    EXPECT_EQ(log, (std::vector<std::string>{"a:typed", "a:left"}));
}

TEST_F(TextFocusTest, BackgroundIsBeigeExactlyWhileFocused)
{
    // Samples one pixel inside the field's interior; ColourNear allows 3 per channel for
    // antialiasing.
    auto backgroundAt = [&](TextComponent& t) { return ZTest::Snapshot(t).getPixelAt(100, 12); };
    ASSERT_TRUE(Focus(first));
    EXPECT_TRUE(ZTest::ColourNear(backgroundAt(first), Palette::kBeige, 3));
    EXPECT_TRUE(ZTest::ColourNear(backgroundAt(second), juce::Colours::white, 3));
    ASSERT_TRUE(Focus(second));
    EXPECT_TRUE(ZTest::ColourNear(backgroundAt(first), juce::Colours::white, 3));
    EXPECT_TRUE(ZTest::ColourNear(backgroundAt(second), Palette::kBeige, 3));
}

TEST(TextListTest, ShowsEveryLineAndKeepsTheLastInView)
{
    TextList list;
    list.setBounds(0, 0, 200, 100);
    EXPECT_FALSE(list.isOpaque());
    EXPECT_EQ(list.findColour(juce::ListBox::backgroundColourId), juce::Colours::transparentBlack);
    for (int i = 0; i < 1000; ++i)
        list.AddLine("line " + juce::String(i));
    EXPECT_EQ(list.getNumRows(), 1000);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return list.getComponentForRowNumber(999) != nullptr; }));

    auto* last = dynamic_cast<TextListItem*>(list.getComponentForRowNumber(999));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->getText(), "line 999");
    const auto row = list.getRowPosition(999, true);
    EXPECT_LE(row.getBottom(), list.getHeight());
    EXPECT_GE(row.getY(), 0);
    EXPECT_EQ(list.getComponentForRowNumber(0), nullptr); // scrolled away

    list.Clear();
    EXPECT_EQ(list.getNumRows(), 0);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return list.getComponentForRowNumber(999) == nullptr; }));
}

// A row index past the end still yields an item, just with empty text; passing that item back in
// for row 0 reuses it and refills it with "only".
TEST(TextListTest, RowPastTheEndIsEmpty)
{
    TextList list;
    list.AddLine("only");
    std::unique_ptr<juce::Component> row(list.refreshComponentForRow(3, false, nullptr));
    auto* item = dynamic_cast<TextListItem*>(row.get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getText(), "");
    // release hands the old component to the call, and reset takes back whatever it returns, so
    // exactly one owner holds it at any time.
    row.reset(list.refreshComponentForRow(0, false, row.release()));
    EXPECT_EQ(dynamic_cast<TextListItem*>(row.get())->getText(), "only");
}

} // namespace
