// The choice editor (buttons or a list by the number of items, selection confirmed by the owner)
// and the 32-bit mask editor.
#include <gtest/gtest.h>

#include <vector>

#include "manager/guisupport/GuiTest.h"
#include "manager/widgets/BitfieldComponent2.h"
#include "manager/widgets/SelectorComponent.h"

namespace {

// Logs each notification as a pair of this listener's own id and the chosen identifier into a
// shared vector, so one log shows both which listener heard and in what order.
struct Chosen : SelectorComponentListener {
    Chosen(std::vector<std::pair<int, int>>* log, int id) : log(log), id(id) {}
    void SelectorItemChosen(SelectorComponent*, int identifier) override { log->push_back({id, identifier}); }
    std::vector<std::pair<int, int>>* log;
    int id;
};

struct Selector {
    explicit Selector(bool readOnly = false, bool alwaysList = false) : selector(readOnly, alwaysList)
    {
        selector.setSize(200, 20);
        selector.AddListener(&first);
        selector.AddListener(&second);
    }
    // Layout happens at the next paint or resize.
    void Show()
    {
        // Resizing to 21 and back forces two real size changes, because a setSize to the bounds a
        // component already has does not call resized(); both heights are needed for a layout to
        // run.
        selector.setSize(200, 21);
        selector.setSize(200, 20);
    }
    // Declared before the selector, so the log and both listeners are built before it and
    // destroyed after it, and the selector never holds a dangling listener.
    std::vector<std::pair<int, int>> log;
    Chosen first{&log, 1};
    Chosen second{&log, 2};
    SelectorComponent selector;
};

} // namespace

TEST(SelectorComponent, ControlsByNumberOfItems)
{
    Selector one;
    one.selector.SetItemAt(0, 10, "Only");
    one.Show();
    // A single item gets one button and neither a second button nor a list.
    ASSERT_NE(one.selector.GetFirstButton(), nullptr);
    EXPECT_EQ(one.selector.GetSecondButton(), nullptr);
    EXPECT_EQ(one.selector.GetList(), nullptr);
    EXPECT_EQ(one.selector.GetFirstButton()->getButtonText(), "Only");

    Selector two;
    two.selector.SetItemAt(0, 10, "Off");
    two.selector.SetItemAt(1, 11, "On");
    two.Show();
    ASSERT_NE(two.selector.GetSecondButton(), nullptr);
    EXPECT_EQ(two.selector.GetList(), nullptr);
    // With two items the width of 200 splits into two buttons of 100 each, joined edge to edge in
    // radio group 1.
    EXPECT_EQ(two.selector.GetFirstButton()->getRadioGroupId(), 1);
    EXPECT_TRUE(two.selector.GetFirstButton()->isConnectedOnRight());
    EXPECT_TRUE(two.selector.GetSecondButton()->isConnectedOnLeft());
    EXPECT_EQ(two.selector.GetFirstButton()->getBounds(), juce::Rectangle<int>(0, 0, 100, 20));
    EXPECT_EQ(two.selector.GetSecondButton()->getBounds(), juce::Rectangle<int>(100, 0, 100, 20));
    EXPECT_EQ(int(two.selector.GetSecondButton()->getProperties()["NODRAG"]), 1);

    // The second constructor flag forces a list even for two items.
    Selector listed(false, true);
    listed.selector.SetItemAt(0, 10, "Off");
    listed.selector.SetItemAt(1, 11, "");
    listed.Show();
    ASSERT_NE(listed.selector.GetList(), nullptr);
    EXPECT_EQ(listed.selector.GetFirstButton(), nullptr);
    EXPECT_EQ(listed.selector.GetList()->getItemText(1), "_"); // an empty text shows as "_"
    // The list's item ids are the index plus one, here 1 + 1 = 2, since a JUCE ComboBox reserves
    // id 0 for no selection.
    EXPECT_EQ(listed.selector.GetList()->getItemId(1), 2);

    Selector three(true);
    for (int i = 0; i < 3; ++i)
        three.selector.SetItemAt(i, 20 + i, "Item " + juce::String(i));
    three.selector.SetShowIdentifiers(true);
    three.Show();
    ASSERT_NE(three.selector.GetList(), nullptr);
    // Identifier 20 + 2 = 22 is shown as four hex digits, 0x0016.
    EXPECT_EQ(three.selector.GetList()->getItemText(2), "Item 2 [0x0016]");
    EXPECT_FALSE(three.selector.GetList()->isEnabled()); // read-only
}

TEST(SelectorComponent, PlaceholdersAndSelectionWithoutNotification)
{
    Selector s;
    // Setting index 3 on an empty selector pads indices 0 to 2 with placeholders, so the count
    // becomes 4.
    s.selector.SetItemAt(3, 7, "Fourth");
    ASSERT_EQ(s.selector.GetItemCount(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.selector.GetItemIdentifier(i), 0xFFFF);
        EXPECT_EQ(s.selector.GetItemText(i), "-");
    }
    // A selection made before layout is kept and reapplied when the list is rebuilt, and it
    // notifies no listener.
    s.selector.SelectItem({}, 7);
    s.Show();
    ASSERT_NE(s.selector.GetList(), nullptr);
    EXPECT_EQ(s.selector.GetList()->getSelectedItemIndex(), 3); // selected again after the rebuild
    EXPECT_TRUE(s.log.empty());

    // An unknown identifier without text only changes the current identifier.
    s.selector.SelectItem({}, 99);
    EXPECT_EQ(s.selector.GetCurrentIdentifier(), 99);
    EXPECT_EQ(s.selector.GetItemCount(), 4);
    EXPECT_FALSE(s.selector.IsRebuildNeeded());
    // With a text it is appended.
    s.selector.SelectItem("Fifth", 99);
    EXPECT_EQ(s.selector.GetItemCount(), 5);
    EXPECT_TRUE(s.selector.IsRebuildNeeded());
    // A known identifier with a new text renames the item.
    s.selector.SelectItem("Renamed", 7);
    EXPECT_EQ(s.selector.GetItemText(3), "Renamed");
    s.Show();
    EXPECT_EQ(s.selector.GetList()->getNumItems(), 5);
    EXPECT_TRUE(s.log.empty());

    // Clear drops the items and the list, so the next Show has nothing to lay out.
    s.selector.Clear();
    EXPECT_EQ(s.selector.GetItemCount(), 0);
    EXPECT_EQ(s.selector.GetList(), nullptr);
}

// A remote list's value may come before its texts, and its texts may be fetched again after: the
// current value survives both and shows once the items are laid out.
TEST(SelectorComponent, AValueBeforeTheTextsShowsOnceTheyCome)
{
    Selector s;
    // The current identifier is set while there are no items; Clear inside the loop leaves it in
    // place, so each round finds 20 at index 1.
    s.selector.SelectItem({}, 20);
    s.Show();
    EXPECT_EQ(s.selector.GetItemCount(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first texts" : "texts fetched again");
        s.selector.Clear();
        s.selector.SetItemAt(0, 10, "Low");
        s.selector.SetItemAt(1, 20, "Mid");
        s.selector.SetItemAt(2, 30, "High");
        s.Show();
        ASSERT_NE(s.selector.GetList(), nullptr);
        EXPECT_EQ(s.selector.GetList()->getSelectedItemIndex(), 1);
        EXPECT_EQ(s.selector.GetList()->getText(), "Mid");
    }
    EXPECT_TRUE(s.log.empty());
}

TEST(SelectorComponent, UserChoicesTellTheListenersAndWaitForTheOwner)
{
    Selector two;
    two.selector.SetItemAt(0, 10, "Off");
    two.selector.SetItemAt(1, 11, "On");
    two.selector.SelectItem({}, 10);
    two.Show();
    EXPECT_TRUE(two.selector.GetFirstButton()->getToggleState());
    // The listeners are told in the reverse order of adding, second then first, with the clicked
    // button's identifier 11.
    two.selector.buttonClicked(two.selector.GetSecondButton());
    EXPECT_EQ(two.log, (std::vector<std::pair<int, int>>{{2, 11}, {1, 11}}));
    // Not switched over until the owner confirms.
    EXPECT_TRUE(two.selector.GetFirstButton()->getToggleState());
    EXPECT_FALSE(two.selector.GetSecondButton()->getToggleState());
    // The owner's SelectItem is what moves the toggle states.
    two.selector.SelectItem({}, 11);
    EXPECT_TRUE(two.selector.GetSecondButton()->getToggleState());
    EXPECT_FALSE(two.selector.GetFirstButton()->getToggleState());

    Selector listed;
    for (int i = 0; i < 3; ++i)
        listed.selector.SetItemAt(i, 30 + i, "L" + juce::String(i));
    listed.Show();
    // A synchronous list change reports the same way: listener 2 first, with identifier 30 + 2 =
    // 32.
    listed.selector.GetList()->setSelectedItemIndex(2, juce::sendNotificationSync);
    EXPECT_EQ(listed.log, (std::vector<std::pair<int, int>>{{2, 32}, {1, 32}}));
}

TEST(BitfieldComponent2, ButtonsLayoutAndMask)
{
    BitfieldComponent2 bits;
    // The buttons sit in two rows of 16 at a 20-pixel pitch, so 16 × 20 = 320 wide and 2 × 20 = 40
    // high; bit 17 is row 1, column 1, at (20, 20), 18 pixels square.
    EXPECT_EQ(bits.getWidth(), 320);
    EXPECT_EQ(bits.getHeight(), 40);
    // Bits 0 to 30 are labelled by their number plus one; bit 31 is labelled "S".
    EXPECT_EQ(bits.GetButton(0).getButtonText(), "1");
    EXPECT_EQ(bits.GetButton(30).getButtonText(), "31");
    EXPECT_EQ(bits.GetButton(31).getButtonText(), "S");
    EXPECT_EQ(bits.GetButton(17).getBounds(), juce::Rectangle<int>(20, 20, 18, 18));
    // When on, bit 31 fills red and the others orange.
    EXPECT_EQ(bits.GetButton(31).GetFillColour(true), juce::Colour(0xFFFF0000));
    EXPECT_EQ(bits.GetButton(31).GetTextColour(false), juce::Colour(0xFFFF0000));
    EXPECT_EQ(bits.GetButton(3).GetFillColour(true), juce::Colour(0xFFFFA500));

    // 0x80000001 sets only bits 0 and 31.
    bits.SetValue(0x80000001u);
    EXPECT_TRUE(bits.GetButton(0).getToggleState());
    EXPECT_TRUE(bits.GetButton(31).getToggleState());
    for (int i = 1; i < 31; ++i)
        EXPECT_FALSE(bits.GetButton(i).getToggleState()) << i;

    // Clicks flip a bit each; nobody is told.
    bits.GetButton(4).triggerClick();
    bits.GetButton(0).triggerClick();
    // triggerClick posts its click to the message queue, so the messages are pumped for up to 2000
    // ms until bit 4 is set and bit 0 cleared: 0x80000001 becomes 0x80000010.
    ZTest::PumpUntil([&] { return bits.GetValue() == 0x80000010u; }, 2000);
    EXPECT_EQ(bits.GetValue(), 0x80000010u);
    EXPECT_TRUE(bits.GetButton(4).getToggleState());
}
