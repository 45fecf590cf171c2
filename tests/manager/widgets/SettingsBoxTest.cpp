// Settings boxes: row stacking, sections opened and closed, the box's height and its cap, and
// what a committed text field does with the focus.
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/SettingsBox.h"

namespace ZTest {
void IgnoreXErrors(); // SettingsBoxXErrors.cpp: Xlib's names stay out of this file
} // namespace ZTest

namespace {

int Visible(const SettingsBoxCore& core)
{
    int n = 0;
    for (auto* row : const_cast<SettingsBoxCore&>(core).GetItems().GetRows())
        n += row->isVisible() ? 1 : 0;
    return n;
}

juce::Image Square(juce::Colour c)
{
    juce::Image image(juce::Image::ARGB, 12, 12, true);
    juce::Graphics(image).fillAll(c);
    return image;
}

// A click as JUCE delivers it: the expander flips, then its listeners hear of it.
void Click(juce::Button* expander)
{
    const bool was = expander->getToggleState();
    expander->triggerClick();
    ZTest::PumpUntil([&] { return expander->getToggleState() != was; }, 2000);
    ASSERT_NE(expander->getToggleState(), was);
}

} // namespace

TEST(SettingsBox, BoxHeightAndItsCap)
{
    // Rows: title 26 + separator 7 + two toggles 28 = 89.
    auto build = [](SettingsBox& box) {
        box.AddTitle("Section");
        box.AddSeparator();
        box.AddToggleButton("One", "first");
        box.AddToggleButton("Two", "second");
    };
    // Rows, plus 44 for the buttons' band and 26 for the title, must stay below 90 % of the
    // reference height, truncated; else the box is capped there and scrolls.
    struct Case {
        int minimum, reference, height;
        bool scrolls;
    };
    const Case cases[] = {
        {0, 400, 159, false},
        {0, 177, 159, true},  // 0.9 * 177 = 159.3, truncated 159: not below it
        {0, 178, 159, false}, // 160: fits
        {300, 1000, 370, false}, // a taller minimum makes the content and the box that tall
        {0, 100, 90, true},
    };
    for (const Case& c : cases) {
        SettingsBox box;
        build(box);
        box.SizeFor(c.minimum, c.reference);
        EXPECT_EQ(box.getWidth(), 530);
        EXPECT_EQ(box.getHeight(), c.height) << c.reference;
        EXPECT_EQ(box.GetViewport().isVerticalScrollBarShown(), c.scrolls) << c.reference;
        EXPECT_FALSE(box.GetViewport().isHorizontalScrollBarShown());
        EXPECT_EQ(box.GetContent().getWidth(), 500);
        EXPECT_EQ(box.GetContent().getHeight(), std::max(89, c.minimum));
        // The viewport leaves the title and, with the Close button, the buttons' band.
        EXPECT_EQ(box.GetViewport().getBounds(), juce::Rectangle<int>(0, 26, 518, box.getHeight() - 70));
    }
    // Without a cancel button there is no buttons' band.
    SettingsBox bare("", "", "", "");
    build(bare);
    bare.SizeFor(0, 1000);
    EXPECT_EQ(bare.getHeight(), 89 + 26);
    EXPECT_EQ(bare.GetViewport().getBounds(), juce::Rectangle<int>(0, 26, 518, 89));
}

TEST(SettingsBox, ShowModalRunsTheSizedBox)
{
    juce::Component reference;
    reference.setSize(800, 600);
    SettingsBox box;
    box.AddTitle("Info");
    int seenHeight = 0;
    juce::String seenTitle;
    BaseDialogWindow::SetModalRunner([&](const juce::String& title, juce::Component& content) {
        seenTitle = title;
        seenHeight = content.getHeight();
        return 0;
    });
    EXPECT_EQ(box.ShowModal("Device", 0, &reference), 0);
    BaseDialogWindow::SetModalRunner(nullptr);
    EXPECT_EQ(seenTitle, "Device");
    EXPECT_EQ(seenHeight, 26 + 44 + 26);
    ASSERT_NE(box.GetCancelButton(), nullptr);
    EXPECT_EQ(box.GetCancelButton()->getButtonText(), "Close");
    EXPECT_EQ(box.GetCancelButton()->getTooltip(), "Close this window");
}

TEST(SettingsBox, SectionsOpenAndClose)
{
    SettingsBox box;
    box.SetImages(Square(juce::Colours::red), Square(juce::Colours::green));
    auto* a = box.AddTitle("A");
    auto* a1 = box.AddToggleButton("A1", "", 1);
    auto* a1x = box.AddToggleButton("A1x", "", 2);
    auto* a2 = box.AddToggleButton("A2", "", 1);
    auto* b = box.AddToggleButton("B", "", 0, true);
    auto* b1 = box.AddToggleButton("B1", "", 1);
    auto* c = box.AddSeparator();

    // A level-1 row under a closed section is hidden; its parent has a closed expander.
    ASSERT_NE(a->GetExpander(), nullptr);
    EXPECT_FALSE(a->GetExpander()->getToggleState());
    EXPECT_EQ(a->GetExpander()->getNormalImage().getPixelAt(1, 1), juce::Colours::red);
    EXPECT_EQ(a->GetExpander()->getBounds(), juce::Rectangle<int>(492 - 26 - 4, 0, 26, 26));
    EXPECT_FALSE(a1->isVisible());
    EXPECT_FALSE(a1x->isVisible());
    ASSERT_NE(a1->GetExpander(), nullptr);
    EXPECT_EQ(a2->GetExpander(), nullptr);
    // An open section shows its child.
    EXPECT_TRUE(b->GetExpander()->getToggleState());
    EXPECT_TRUE(b1->isVisible());
    EXPECT_EQ(a1->GetIndent(), 16);

    box.SizeFor(0, 2000);
    // Visible: A (26), B (28), B1 (28), separator (7); hidden rows take no room.
    EXPECT_EQ(Visible(box), 4);
    EXPECT_EQ(b->getY(), 26);
    EXPECT_EQ(b1->getY(), 54);
    EXPECT_EQ(c->getY(), 82);
    EXPECT_EQ(a->getX(), 4);
    EXPECT_EQ(a->getWidth(), 492);

    // Opening A shows its direct children right below it and pushes the rest down; A1's own
    // section starts closed.
    Click(a->GetExpander());
    EXPECT_TRUE(a1->isVisible());
    EXPECT_TRUE(a2->isVisible());
    EXPECT_FALSE(a1x->isVisible());
    EXPECT_FALSE(a1->GetExpander()->getToggleState());
    EXPECT_EQ(a1->getY(), 26);
    EXPECT_EQ(a2->getY(), 54);
    EXPECT_EQ(b->getY(), 82);
    EXPECT_EQ(b1->getY(), 110);
    EXPECT_EQ(c->getY(), 138);

    // Opening A1 shows A1x under it.
    Click(a1->GetExpander());
    EXPECT_TRUE(a1x->isVisible());
    EXPECT_EQ(a1x->getY(), 54);
    EXPECT_EQ(a2->getY(), 82);
    EXPECT_EQ(a1x->GetIndent(), 32);

    // Closing A hides everything under it and pulls the rest up.
    Click(a->GetExpander());
    EXPECT_FALSE(a1->isVisible());
    EXPECT_FALSE(a1x->isVisible());
    EXPECT_FALSE(a2->isVisible());
    EXPECT_EQ(b->getY(), 26);
    EXPECT_EQ(c->getY(), 82);

    // Reopened: only the direct children, A1's section closed again.
    Click(a->GetExpander());
    EXPECT_TRUE(a1->isVisible());
    EXPECT_FALSE(a1x->isVisible());
    EXPECT_EQ(c->getY(), 138);
}

TEST(SettingsBox, RowGeometry)
{
    SettingsBox box;
    auto* combo = box.AddCombo("Mode", "How it runs");
    auto* longCombo = box.AddCombo("A label much longer than a third of the row", "");
    auto* text = box.AddTextBox("Name", "Its name");
    auto* bits = box.AddBitField("Groups", "Its groups");
    auto* toggle = box.AddToggleButton("Flag", "A flag");
    auto* pair = box.AddTitleAndLabel("Version", juce::String::repeatedString("word ", 80));
    box.SizeFor(0, 2000);
    EXPECT_EQ(combo->GetComboBox().getBounds(), juce::Rectangle<int>(164, 4, 492 - 164 - 4, 20));
    EXPECT_EQ(combo->getTooltip(), "How it runs");
    EXPECT_EQ(combo->GetComboBox().getTooltip(), "How it runs");
    EXPECT_EQ(longCombo->GetComboBox().getX(), 3 * 492 / 4);
    EXPECT_EQ(text->GetTextComponent().getBounds(), juce::Rectangle<int>(164, 4, 324, 20));
    EXPECT_EQ(text->getWidth(), 492);
    EXPECT_EQ(bits->getHeight(), 48);
    EXPECT_EQ(bits->GetEditor().getBounds(), juce::Rectangle<int>(492 - 320, 4, 320, 40));
    EXPECT_EQ(toggle->GetCheckButton().getBounds(), juce::Rectangle<int>(492 - 56, 4, 20, 20));
    EXPECT_EQ(toggle->GetCheckButton().GetOwner(), toggle);
    EXPECT_GT(pair->getHeight(), 18 * 3); // the long text wraps over several lines

    // The bit-field editor follows its row's enablement.
    bits->setEnabled(false);
    EXPECT_FALSE(bits->GetEditor().isEnabled());
    bits->setEnabled(true);
    EXPECT_TRUE(bits->GetEditor().isEnabled());

    // Rows added while open, then relaid out: the content grows, the box keeps its height.
    const int height = box.getHeight();
    for (int i = 0; i < 40; ++i)
        box.AddToggleButton("More " + juce::String(i), "");
    box.Relayout();
    EXPECT_EQ(box.getHeight(), height);
    EXPECT_GT(box.GetContent().getHeight(), height);
    EXPECT_TRUE(box.GetViewport().isVerticalScrollBarShown());
}

TEST(SettingsBox, ReturnInATextRowCommitsAndMovesTheFocusAway)
{
    ZELVOR_REQUIRE_DISPLAY();
    // Without a window manager the server answers window-manager properties with BadAtom, which
    // Xlib's default handler would turn into an exit.
    ZTest::IgnoreXErrors();
    SettingsBox box;
    auto* text = box.AddTextBox("Name", "Its name");
    box.SizeFor(0, 800);
    box.addToDesktop(0);
    box.setVisible(true);
    TextComponent& field = text->GetTextComponent();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return box.isShowing(); }, 2000));
    field.grabKeyboardFocus();
    ZTest::PumpUntil([&] { return field.hasKeyboardFocus(true); }, 2000);
    field.setText("New name", false);
    field.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_EQ(field.GetCommittedText(), "New name");
    EXPECT_FALSE(field.hasKeyboardFocus(true));
    box.removeFromDesktop();
}
