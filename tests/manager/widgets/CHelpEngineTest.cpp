// Context help: where the bubble goes beside its anchor, the automatic pages and the pages the
// user ticked away, and the help of what lies under the pointer.
#include <gtest/gtest.h>

#include <optional>

#include "manager/guisupport/GuiTest.h"
#include "SettingsHome.h"
#include "manager/widgets/CHelpEngine.h"

namespace {

constexpr const char* kPages = "[AUTO1|AUTO]Welcome\n"
                               "Hello there\n"
                               "\n"
                               "~RESET:Show all hidden pages again        \n"
                               "[AUTO2|AUTO]Second\n"
                               "Only beside its button\n"
                               "[KNOB|ANCHOREDV]A knob\n"
                               "Turn it to change the level.\n"
                               "[SIDE|ANCHOREDH]Side\n"
                               "A page placed beside its component, with a long line that goes on and on and on "
                               "and on and on and on and on and on and on and on and on and on and on and on\n";

using P = CHelpEngine::Placement;

class HelpEngine : public SettingsHome {
protected:
    HelpEngine() : provider(kPages)
    {
        root.setSize(900, 700);
        root.setVisible(true);
        button.setBounds(400, 300, 80, 20);
        knob.setBounds(100, 500, 40, 40);
        root.addAndMakeVisible(button);
        root.addAndMakeVisible(knob);
        knob.addAndMakeVisible(knobPart);
        knobPart.setBounds(5, 5, 10, 10);
    }
    ~HelpEngine() override { engine.reset(); }

    CHelpEngine& Engine()
    {
        if (!engine) {
            engine = std::make_unique<CHelpEngine>();
            engine->stopTimer(); // the test runs the ticks
            engine->Init(&root, &provider);
        }
        return *engine;
    }

    CHelpProvider provider;
    juce::Component root, button, knob, knobPart;
    std::unique_ptr<CHelpEngine> engine;
};

} // namespace

TEST(HelpPlacement, BesideAndAboveOrBelowTheAnchor)
{
    struct Case {
        int mode;
        juce::Rectangle<int> anchor;
        int w, h;
        juce::Rectangle<int> bounds;
        juce::Point<int> base0, base2, tip;
    };
    const Case cases[] = {
        // Horizontal, anchor near the left: right of it; near the top: y held at 30.
        {1, {50, 10, 40, 20}, 300, 200, {90, 30, 300, 200}, {40, 48}, {40, 56}, {0, -10}},
        // Horizontal, room on the left: left of it, tail on the right edge, centred on the anchor.
        {1, {600, 300, 40, 20}, 300, 200, {300, 210, 300, 200}, {260, 96}, {260, 125}, {300, 100}},
        // Horizontal near the bottom: held at root height - h - 8, the tail's base at its low end.
        {1, {600, 680, 40, 20}, 300, 200, {300, 492, 300, 200}, {260, 144}, {260, 152}, {300, 198}},
        // Vertical, anchor near the top: below it.
        {2, {400, 10, 80, 20}, 300, 200, {290, 30, 300, 200}, {146, 40}, {175, 40}, {150, 0}},
        // Vertical, room above: above it, tail on the bottom edge; x held at 8 at the left edge.
        {2, {0, 500, 40, 20}, 300, 200, {8, 300, 300, 200}, {48, 160}, {56, 160}, {12, 200}},
        // Vertical at the right edge: x held at root width - w - 8.
        {2, {880, 500, 20, 20}, 300, 200, {592, 300, 300, 200}, {244, 160}, {252, 160}, {298, 200}},
    };
    for (const Case& c : cases) {
        const P p = CHelpEngine::Place(c.mode, c.anchor, c.w, c.h, 900, 700);
        EXPECT_EQ(p.bounds, c.bounds) << c.anchor.toString();
        EXPECT_TRUE(p.hasTail);
        EXPECT_EQ(p.base0, c.base0) << c.anchor.toString();
        EXPECT_EQ(p.base2, c.base2) << c.anchor.toString();
        EXPECT_EQ(p.tip, c.tip) << c.anchor.toString();
    }
    const P centred = CHelpEngine::Place(0, std::nullopt, 300, 200, 900, 700);
    EXPECT_EQ(centred.bounds, juce::Rectangle<int>(300, 250, 300, 200));
    EXPECT_FALSE(centred.hasTail);
}

TEST_F(HelpEngine, PagesAndMissingPages)
{
    Engine();
    const auto [title, lines] = engine->GetPage("KNOB");
    EXPECT_EQ(title, "A knob");
    EXPECT_EQ(lines[0], "Turn it to change the level.");
    const auto [missingTitle, missingLines] = engine->GetPage("NOPE");
    EXPECT_EQ(missingTitle, "[Missing help page]");
    EXPECT_EQ(missingLines, juce::StringArray("Key: NOPE"));
    // Unknown pages register nothing.
    engine->RegisterComponent("NOPE", &button);
    EXPECT_FALSE(button.getProperties().contains("HELPCONTEXT"));
}

TEST_F(HelpEngine, HelpOfWhatIsUnderThePointer)
{
    Engine().RegisterComponent("KNOB", &knob);
    EXPECT_EQ(knob.getProperties()["HELPCONTEXT"].toString(), "KNOB");
    // On a part of the knob, the knob's page; on a component without help, nothing.
    engine->ShowBubbleAt({108, 508});
    CHelpEngine::CHelpBubble* bubble = engine->GetCurrentBubble();
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->GetPageId(), "KNOB");
    EXPECT_EQ(bubble->GetTitle(), "A knob");
    EXPECT_EQ(bubble->getParentComponent(), &root);
    EXPECT_FALSE(bubble->GetHideToggle().isVisible()); // not an automatic page
    // Vertical page, room above the knob: the bubble stands above it.
    EXPECT_EQ(bubble->getBottom(), 500);
    EXPECT_EQ(bubble->getWidth(), bubble->GetTextWidth() + 100);
    EXPECT_EQ(bubble->getHeight(), bubble->GetDoc().getHeight() + 156);

    engine->ShowBubbleAt({440, 310});
    EXPECT_EQ(engine->GetCurrentBubble(), bubble); // the button has no page: nothing changes

    engine->HideBubble();
    EXPECT_EQ(engine->GetCurrentBubble(), nullptr);
    EXPECT_EQ(root.getNumChildComponents(), 2);

    // No help while a modal dialog runs or the engine is switched off.
    engine->SetEnabled(false);
    engine->ShowBubbleFor(&knob);
    EXPECT_EQ(engine->GetCurrentBubble(), nullptr);
}

TEST_F(HelpEngine, TextWidthIsAThirdOfTheRootAtMost)
{
    Engine().RegisterComponent("SIDE", &button);
    engine->ShowBubbleFor(&button);
    ASSERT_NE(engine->GetCurrentBubble(), nullptr);
    EXPECT_EQ(engine->GetCurrentBubble()->GetTextWidth(), 300);
    // Horizontal page: beside the button, on its left since there is room.
    EXPECT_EQ(engine->GetCurrentBubble()->getRight(), 400);
}

TEST_F(HelpEngine, AutomaticPagesOneAtATimeAndHiddenPagesStayHidden)
{
    Engine().RegisterComponent("AUTO2", &knobPart);
    EXPECT_EQ(engine->GetPendingPages(), juce::StringArray("AUTO1", "AUTO2"));

    engine->timerCallback();
    CHelpEngine::CHelpBubble* welcome = engine->GetCurrentBubble();
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->GetPageId(), "AUTO1");
    EXPECT_TRUE(welcome->GetHideToggle().isVisible());
    // Unanchored: centred in the root.
    EXPECT_NEAR(welcome->getBounds().getCentreX(), 450, 1);
    EXPECT_NEAR(welcome->getBounds().getCentreY(), 350, 1);
    // The reset link of the page.
    ASSERT_NE(welcome->GetResetLink(), nullptr);
    EXPECT_EQ(welcome->GetResetLink()->getButtonText(), "Show all hidden pages again");
    EXPECT_EQ(engine->GetPendingPages(), juce::StringArray("AUTO2"));

    // While one is up, no other comes.
    engine->timerCallback();
    EXPECT_EQ(engine->GetCurrentBubble(), welcome);

    // Ticked away: stored, and hidden at once.
    welcome->GetHideToggle().setToggleState(true, juce::dontSendNotification);
    welcome->buttonClicked(&welcome->GetHideToggle());
    EXPECT_EQ(GetHelpKeysToHide(), "AUTO1");
    EXPECT_TRUE(ZTest::PumpUntil([&] { return engine->GetCurrentBubble() == nullptr; }, 2000));

    // An automatic page whose only component is not showing waits without losing its turn.
    knob.setVisible(false);
    engine->timerCallback();
    EXPECT_EQ(engine->GetCurrentBubble(), nullptr);
    EXPECT_EQ(engine->GetPendingPages(), juce::StringArray("AUTO2"));

    // After a restart the ticked page is not offered again; on request it still shows.
    engine.reset();
    Engine().RegisterComponent("AUTO2", &knobPart);
    EXPECT_EQ(engine->GetHiddenPages(), juce::StringArray("AUTO1"));
    engine->timerCallback();
    EXPECT_EQ(engine->GetCurrentBubble(), nullptr); // AUTO2's component is still hidden
    engine->RegisterComponent("AUTO1", &button);
    engine->ShowBubbleFor(&button);
    ASSERT_NE(engine->GetCurrentBubble(), nullptr);
    EXPECT_EQ(engine->GetCurrentBubble()->GetPageId(), "AUTO1");

    // The reset link brings every page back.
    engine->GetCurrentBubble()->buttonClicked(engine->GetCurrentBubble()->GetResetLink());
    EXPECT_TRUE(engine->GetHiddenPages().isEmpty());
    EXPECT_EQ(GetHelpKeysToHide(), "");
    EXPECT_EQ(engine->GetPendingPages(), juce::StringArray("AUTO1", "AUTO2"));
}

TEST_F(HelpEngine, ARegisteredComponentThatGoesTakesItsBubbleWithIt)
{
    auto part = std::make_unique<juce::Component>();
    root.addAndMakeVisible(*part);
    part->setBounds(600, 400, 30, 30);
    Engine().RegisterComponent("KNOB", part.get());
    engine->ShowBubbleFor(part.get());
    juce::Component::SafePointer<juce::Component> bubble(engine->GetCurrentBubble());
    ASSERT_TRUE(bubble != nullptr);
    // The anchor moves: the bubble follows.
    part->setBounds(600, 100, 30, 30);
    EXPECT_EQ(bubble->getY(), 130); // now below it
    part.reset();
    EXPECT_TRUE(bubble == nullptr);
    EXPECT_EQ(engine->GetCurrentBubble(), nullptr);
}
