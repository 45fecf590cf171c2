// Context help in the main window with the real pointer and keyboard (xdotool on the test's private
// display): F1 shows the help page of what lies under the pointer, the component there or its
// nearest parent that has a page, and nothing where no component has one.
#include <gtest/gtest.h>

#include <functional>

#include "AppTestSupport.h"
#include "manager/app/MainComponent.h"
#include "manager/app/MainWindow.h"
#include "manager/app/StatusBar.h"
#include "manager/widgets/CHelpEngine.h"

namespace {

class ContextHelpPointerTest : public ZAppTest::SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        SetHelpEnableBubbles(false); // no automatic page comes in between
        window = std::make_unique<MainWindow>(ManagerSwitches::FromCommandLine(""), ZAppTest::UnusedPort());
        ASSERT_NE(window->GetMainComponent(), nullptr);
        // What a tab places: an item with a help page, a widget on it without one, and a
        // component beside it that has none.
        item.setBounds(40, 120, 200, 80);
        widget.setBounds(20, 30, 60, 20);
        item.addAndMakeVisible(widget);
        plain.setBounds(300, 120, 120, 80);
        window->GetMainComponent()->addAndMakeVisible(item);
        window->GetMainComponent()->addAndMakeVisible(plain);
        CHelpEngine::GetInstance().RegisterComponent("MIDI_DEVICE", &item);
        window->toFront(true);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return window->isShowing() && item.isShowing(); }));
    }
    void TearDown() override
    {
        // The components go before the window that holds them.
        item.getParentComponent()->removeChildComponent(&item);
        plain.getParentComponent()->removeChildComponent(&plain);
        window.reset();
        SettingsFixture::TearDown();
    }
    // Rests the pointer on a point of the screen and presses F1 there.
    bool F1At(juce::Point<int> screen)
    {
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(screen.x) + " " + std::to_string(screen.y) +
                               " sleep 0.2 key F1") == 0;
    }
    CHelpEngine::CHelpBubble* Bubble() { return CHelpEngine::GetInstance().GetCurrentBubble(); }

    std::unique_ptr<MainWindow> window;
    juce::Component item{"item"}, widget{"widget"}, plain{"plain"};
};

TEST_F(ContextHelpPointerTest, F1ShowsTheHelpOfWhatIsUnderThePointer)
{
    // On the widget: its item's page, in a bubble beside the item.
    ASSERT_TRUE(F1At(widget.getScreenBounds().getCentre()));
    ASSERT_TRUE(ZTest::PumpUntil([&] { return Bubble() != nullptr && Bubble()->isShowing(); }, 10000));
    EXPECT_EQ(Bubble()->GetPageId(), "MIDI_DEVICE");
    EXPECT_EQ(Bubble()->GetTitle(), "MIDI management device");
    EXPECT_EQ(Bubble()->getParentComponent(), window.get());
    EXPECT_FALSE(Bubble()->GetHideToggle().isVisible()); // asked for, so not one to tick away
    // The bubble's text is the page's body (compared without the spaces the wrapping moves).
    const juce::StringArray lines = CHelpEngine::GetInstance().GetPage("MIDI_DEVICE").second;
    ASSERT_FALSE(lines.isEmpty());
    juce::String shown;
    juce::GlyphArrangement& glyphs = Bubble()->GetDoc().glyphs;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        if (!glyphs.getGlyph(i).isWhitespace())
            shown += juce::String::charToString(glyphs.getGlyph(i).getCharacter());
    EXPECT_EQ(shown, lines.joinIntoString("").removeCharacters(" \t"));

    // Over a component without a page, or the status bar, nothing comes.
    CHelpEngine::GetInstance().HideBubble();
    ASSERT_TRUE(F1At(plain.getScreenBounds().getCentre()));
    ZTest::PumpMessages(500);
    EXPECT_EQ(Bubble(), nullptr);
    ASSERT_TRUE(F1At(window->GetStatusBar()->getScreenBounds().getCentre()));
    ZTest::PumpMessages(500);
    EXPECT_EQ(Bubble(), nullptr);

    // Other keys are not help.
    ASSERT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(item.getScreenBounds().getCentreX()) + " " +
                              std::to_string(item.getScreenBounds().getCentreY()) + " sleep 0.2 key F2"),
              0);
    ZTest::PumpMessages(500);
    EXPECT_EQ(Bubble(), nullptr);
    ASSERT_TRUE(F1At(item.getScreenBounds().getCentre()));
    EXPECT_TRUE(ZTest::PumpUntil([&] { return Bubble() != nullptr && Bubble()->GetPageId() == "MIDI_DEVICE"; }, 10000));
}

TEST_F(ContextHelpPointerTest, HelpBubbleGoesOnATabSwitchAndOnAResize)
{
    MainComponent& main = *window->GetMainComponent();
    ASSERT_GE(main.GetNumTabs(), 2);
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"tab switch", [&] { main.SetCurrentTab((main.GetCurrentTab() + 1) % main.GetNumTabs()); }},
        {"window resized", [&] { window->setSize(window->getWidth() + 40, window->getHeight() + 20); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(F1At(item.getScreenBounds().getCentre())) << c.what;
        ASSERT_TRUE(ZTest::PumpUntil([&] { return Bubble() != nullptr && Bubble()->isShowing(); }, 10000)) << c.what;
        c.act();
        EXPECT_EQ(Bubble(), nullptr) << c.what;
    }
}

} // namespace
