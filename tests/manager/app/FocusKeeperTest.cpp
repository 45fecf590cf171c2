// The keyboard focus with and without the keeper, on the test's X display. Each race is played in
// its bad order on purpose: the windowing layer's steps for a press (the pressed window brought to
// the front and given the X focus, then the pressed component focused) run in one go, before the
// server's focus reports can be read; the reports are read afterwards. Each case runs without the
// keeper too, where the component the window remembered takes the keyboard: that shows the case
// plays the race it claims to.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "manager/app/FocusKeeper.h"
#include "manager/app/XEventWaker.h"
#include "manager/guisupport/GuiTest.h"

namespace {

Bool CountFocusReport(::Display*, XEvent* event, XPointer found)
{
    if (event->type == FocusIn || event->type == FocusOut)
        ++*reinterpret_cast<int*>(found);
    return False; // left in the queue
}

// Focus reports the server has sent that the windowing layer has not read yet.
int UnreadFocusReports()
{
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xSync(display, False);
    int found = 0;
    XEvent event;
    XCheckIfEvent(display, &event, CountFocusReport, reinterpret_cast<XPointer>(&found));
    return found;
}

bool Viewable(juce::Component& window)
{
    return WithXWindow(window, [](::Display* display, juce::X11Symbols& x, ::Window target) {
        XWindowAttributes attributes{};
        return x.xGetWindowAttributes(display, target, &attributes) && attributes.map_state == IsViewable;
    });
}

// A window of its own on the display, with the given style. A top-level window takes the
// keyboard itself when nothing in it is remembered, as the program's main window does.
class TopWindow : public juce::Component {
public:
    TopWindow(juce::Rectangle<int> bounds, int style)
    {
        setWantsKeyboardFocus(true);
        setBounds(bounds);
        addToDesktop(style);
        setVisible(true);
    }

    juce::TextEditor& AddField(juce::Rectangle<int> bounds)
    {
        fields.push_back(std::make_unique<juce::TextEditor>());
        fields.back()->setBounds(bounds);
        addAndMakeVisible(*fields.back());
        return *fields.back();
    }

private:
    std::vector<std::unique_ptr<juce::TextEditor>> fields;
};

class FocusKeeperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ASSERT_NO_FATAL_FAILURE(NewMainWindow());
    }

    // A new main window; with `keeper`, a focus keeper is put in it first, and must be in force.
    void NewMainWindow(std::optional<FocusKeeper>* keeper = nullptr)
    {
        if (keeper) {
            keeper->emplace();
            ASSERT_TRUE((*keeper)->IsActive());
        }
        waker.reset();
        main = std::make_unique<TopWindow>(juce::Rectangle<int>(40, 40, 420, 240), 0);
        waker = std::make_unique<XEventWaker>(*main);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return Viewable(*main); }));
    }

    void TearDown() override
    {
        waker.reset();
        main.reset();
    }

    // Lets the windowing layer read every focus report the server sent (reports that Xlib took
    // off the connection are read through the waker).
    bool ReadFocusReports()
    {
        return ZTest::PumpUntil([&] {
            if (UnreadFocusReports() == 0)
                return true;
            waker->ReadIfQueued();
            return false;
        });
    }

    // Focuses c, its window first, each step's reports read before the next: the order in which
    // the focus comes out right with or without the keeper.
    bool Focus(juce::Component& c)
    {
        c.getPeer()->toFront(true);
        if (!ReadFocusReports())
            return false;
        c.grabKeyboardFocus();
        return ReadFocusReports() && c.hasKeyboardFocus(false);
    }

    static bool Type(juce::Component& window, juce::juce_wchar character)
    {
        return window.getPeer()->handleKeyPress(juce::KeyPress(character, {}, character));
    }

    std::unique_ptr<TopWindow> main;
    std::unique_ptr<XEventWaker> waker;
};

// A drop-down list's menu, pressed: the list keeps the keyboard and its window the X focus, Escape
// still closes the menu, and the field clicked next takes the typing. Without the keeper the press
// took the X focus, the main window remembered the list, and gave it the keyboard back when the
// report of the next click's focus was read, over the field clicked.
TEST_F(FocusKeeperTest, AChoiceInAListLeavesTheKeyboardToTheNextClickedField)
{
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "with the keeper" : "without the keeper");
        std::optional<FocusKeeper> keeper;
        ASSERT_NO_FATAL_FAILURE(NewMainWindow(kept ? &keeper : nullptr));
        juce::ComboBox list;
        list.addItemList({"Low", "Mid", "High"}, 1);
        list.setSelectedId(1);
        list.setBounds(10, 10, 160, 24);
        main->addAndMakeVisible(list);
        juce::TextEditor& field = main->AddField({10, 60, 160, 24});
        ASSERT_TRUE(Focus(list));
        ASSERT_TRUE(main->getPeer()->isFocused());

        list.showPopup();
        juce::Component* menu = nullptr;
        ASSERT_TRUE(ZTest::PumpUntil([&] {
            for (int i = 0; i < juce::Desktop::getInstance().getNumComponents() && !menu; ++i)
                if (juce::Component* c = juce::Desktop::getInstance().getComponent(i); c != main.get() && c->isShowing())
                    menu = c;
            return menu && Viewable(*menu);
        }));
        ASSERT_NE(menu->getPeer()->getStyleFlags() & juce::ComponentPeer::windowIgnoresKeyPresses, 0);
        // A press in the menu: its window is brought to the front and asks for the X focus.
        menu->getPeer()->toFront(true);
        ASSERT_TRUE(ReadFocusReports());
        if (kept) {
            EXPECT_EQ(keeper->RefusedRequests(), 1);
            EXPECT_TRUE(main->getPeer()->isFocused());
            EXPECT_TRUE(list.hasKeyboardFocus(false));
            // Keys still reach the open menu through the list: Escape closes it, and the list keeps
            // the keyboard.
            main->getPeer()->handleKeyPress(juce::KeyPress(juce::KeyPress::escapeKey));
            EXPECT_TRUE(ZTest::PumpUntil([&] { return !list.isPopupActive(); }));
            EXPECT_TRUE(list.hasKeyboardFocus(false));
        } else {
            EXPECT_TRUE(menu->getPeer()->isFocused());
            EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);
            list.hidePopup();
        }
        ASSERT_TRUE(ZTest::PumpUntil([&] {
            return !list.isPopupActive() && juce::Desktop::getInstance().getNumComponents() == 1;
        }));

        // The next field, clicked.
        main->getPeer()->toFront(true);
        field.grabKeyboardFocus();
        ASSERT_TRUE(ReadFocusReports());
        if (kept) {
            EXPECT_TRUE(field.hasKeyboardFocus(false));
            EXPECT_TRUE(Type(*main, 'B'));
            EXPECT_EQ(field.getText(), "B");
        } else {
            EXPECT_TRUE(list.hasKeyboardFocus(false)) << "the race did not play out";
        }
        main->removeChildComponent(&list);
    }
}

// A dialog, its own window, takes the keyboard and gives it back: after it closes, the editor that
// the user's next click opens in the main window keeps the keyboard. Without the keeper the main
// window's report of regaining the focus, read after the editor took the keyboard, gave it to the
// field focused before the dialog.
TEST_F(FocusKeeperTest, AfterADialogClosesTheEditorTheNextClickOpensKeepsTheKeyboard)
{
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "with the keeper" : "without the keeper");
        std::optional<FocusKeeper> keeper;
        ASSERT_NO_FATAL_FAILURE(NewMainWindow(kept ? &keeper : nullptr));
        juce::TextEditor& before = main->AddField({10, 10, 160, 24});
        ASSERT_TRUE(Focus(before));

        auto dialog = std::make_unique<TopWindow>(juce::Rectangle<int>(120, 120, 300, 120),
                                                  juce::ComponentPeer::windowHasTitleBar);
        juce::TextEditor& answer = dialog->AddField({10, 10, 200, 24});
        ASSERT_TRUE(ZTest::PumpUntil([&] { return Viewable(*dialog); }));
        ASSERT_TRUE(Focus(answer));
        EXPECT_TRUE(dialog->getPeer()->isFocused());
        EXPECT_FALSE(main->getPeer()->isFocused());
        EXPECT_TRUE(Type(*dialog, 'a'));
        EXPECT_EQ(answer.getText(), "a");
        // "Ok": the dialog goes.
        dialog.reset();
        ASSERT_TRUE(ReadFocusReports());

        // The click on "Rename": the main window asks for the focus, and the editor it opens takes
        // the keyboard.
        main->getPeer()->toFront(true);
        juce::TextEditor& rename = main->AddField({10, 60, 160, 24});
        rename.grabKeyboardFocus();
        ASSERT_TRUE(ReadFocusReports());
        if (kept) {
            EXPECT_TRUE(rename.hasKeyboardFocus(false));
            EXPECT_TRUE(main->getPeer()->isFocused());
            EXPECT_TRUE(Type(*main, 'L'));
            EXPECT_EQ(rename.getText(), "L");
            EXPECT_EQ(before.getText(), "");
        } else {
            EXPECT_FALSE(rename.hasKeyboardFocus(false)) << "the race did not play out";
        }
    }
}

// Which windows may take the X focus from the main window when pressed: only those that take keys.
TEST_F(FocusKeeperTest, OnlyAWindowThatTakesKeysTakesTheFocus)
{
    FocusKeeper keeper;
    ASSERT_TRUE(keeper.IsActive());
    constexpr int kTemporary = juce::ComponentPeer::windowIsTemporary;
    constexpr int kNoKeys = juce::ComponentPeer::windowIgnoresKeyPresses;
    const struct {
        const char* what;
        int style;
        bool takesFocus;
    } cases[] = {
        {"menu", kTemporary | kNoKeys, false},
        {"window that takes no keys", kNoKeys, false},
        {"temporary window with keys", kTemporary, true},
        {"dialog", juce::ComponentPeer::windowHasTitleBar, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Focus(*main));
        TopWindow other({200, 100, 160, 80}, c.style);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return Viewable(other); }));
        other.getPeer()->toFront(true);
        ASSERT_TRUE(ReadFocusReports());
        EXPECT_EQ(other.getPeer()->isFocused(), c.takesFocus);
        EXPECT_EQ(main->getPeer()->isFocused(), !c.takesFocus);
        EXPECT_EQ(main->hasKeyboardFocus(false), !c.takesFocus);
    }
}

// One keeper at a time; the last one to go gives the windowing layer its own entry point back.
TEST_F(FocusKeeperTest, OneKeeperAtATimeAndTheEntryPointGivenBack)
{
    const auto own = juce::X11Symbols::getInstance()->xSetInputFocus;
    {
        FocusKeeper first;
        ASSERT_TRUE(first.IsActive());
        EXPECT_NE(juce::X11Symbols::getInstance()->xSetInputFocus, own);
        {
            FocusKeeper second;
            EXPECT_FALSE(second.IsActive());
        }
        EXPECT_NE(juce::X11Symbols::getInstance()->xSetInputFocus, own);
    }
    EXPECT_EQ(juce::X11Symbols::getInstance()->xSetInputFocus, own);
}

} // namespace
