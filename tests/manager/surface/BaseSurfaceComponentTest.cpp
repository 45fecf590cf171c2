// Item views: construction, header layout with icon and side buttons, side buttons, bubble
// action flags, ancestor search and the drawing of the selection.
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"

namespace {

using ZTest::RecordingItem;

class BaseSurfaceComponentTest : public ::testing::Test {
protected:
    // The size is set in the constructor so the surface is laid out before any test body adds
    // items to it.
    BaseSurfaceComponentTest() { surface.setSize(800, 600); }
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
};

// Records the size that the item reports through OnSubContentResized, so the layout test can
// compare it with the sub content's bounds; the value stays {-1, -1} until the first call.
class SizedItem : public RecordingItem {
public:
    using RecordingItem::RecordingItem;
    void OnSubContentResized(int w, int h) override { sub = {w, h}; }
    juce::Point<int> sub{-1, -1};
};

// Each type code must survive construction, and IsOutput must be true only for the four output
// codes; kNone counts as not an output.
TEST_F(BaseSurfaceComponentTest, TypeCodesAndOutputBit)
{
    struct Case {
        int type;
        bool output;
    };
    const Case cases[] = {{SurfaceItemType::kDevice, false},        {SurfaceItemType::kInput, false},
                          {SurfaceItemType::kDestination, false},   {SurfaceItemType::kMIDICable, false},
                          {SurfaceItemType::kParameter, false},     {SurfaceItemType::kSnapshotFile, false},
                          {SurfaceItemType::kNetworkLink, false},   {SurfaceItemType::kSectionTitle, false},
                          {SurfaceItemType::kController, false},    {SurfaceItemType::kDestinationParam, false},
                          {SurfaceItemType::kOutput, true},         {SurfaceItemType::kOutputWholeCable, true},
                          {SurfaceItemType::kOutputClock, true},    {SurfaceItemType::kOutputController, true},
                          {SurfaceItemType::kNone, false}};
    for (const Case& c : cases) {
        RecordingItem item("x", true, true, true, 100, c.type);
        EXPECT_EQ(item.GetType(), c.type);
        EXPECT_EQ(SurfaceItemType::IsOutput(item.GetType()), c.output) << c.type;
    }
    // These two checks fix the raw values of two output codes, so renumbering the constants fails
    // here even if IsOutput still agrees.
    EXPECT_EQ(SurfaceItemType::kOutputWholeCable, 0x8003);
    EXPECT_EQ(SurfaceItemType::kOutputController, 0x800D);
}

TEST_F(BaseSurfaceComponentTest, ConstructionGivesSizeHeaderTextsAndMarker)
{
    // The full item takes its width of 220 from the argument and is 38 high with a 36-pixel
    // header; the compact section title below keeps only a 2-pixel header at the same height of
    // 38.
    BaseSurfaceComponent full(true, false, SurfaceItemType::kInput, 3, 220, false, "Port 1", "In", "a,b", true,
                              nullptr);
    EXPECT_EQ(full.getBounds(), juce::Rectangle<int>(0, 0, 220, 38));
    EXPECT_EQ(full.GetHeaderHeight(), 36);
    EXPECT_EQ(full.GetSubKind(), 3);
    EXPECT_EQ(full.GetItemName(), "Port 1");
    EXPECT_EQ(full.getName(), "Port 1");
    EXPECT_EQ(full.GetSecondLine(), "In");
    EXPECT_EQ(full.GetThirdLine(), "a,b");
    EXPECT_TRUE(full.IsSelectable());
    EXPECT_FALSE(full.IsLevelSelect());
    EXPECT_TRUE(full.IsDraggable());
    EXPECT_TRUE(full.getProperties().contains(SurfaceProperty::kSurfaceItem));
    EXPECT_TRUE(full.GetSubContent().isVisible());

    BaseSurfaceComponent compact(false, false, SurfaceItemType::kSectionTitle, 0, 240, true, "Outputs", {}, {},
                                 false, nullptr);
    EXPECT_EQ(compact.GetHeaderHeight(), 2);
    EXPECT_EQ(compact.getHeight(), 38);
    // SetName and SetLines replace the texts given at construction; the checks read them back
    // through the same getters.
    compact.SetName("Inputs");
    compact.SetLines("two", "three");
    EXPECT_EQ(compact.GetItemName(), "Inputs");
    EXPECT_EQ(compact.GetSecondLine(), "two");
    EXPECT_EQ(compact.GetThirdLine(), "three");
}

TEST_F(BaseSurfaceComponentTest, LayoutPlacesIconTextAndRightButtons)
{
    // Without an icon or buttons on a 300 by 80 item, the text runs from 8 to 296, and the sub
    // content fills that span below the 36-pixel header, leaving 2 at the bottom: 288 by 80 - 36 -
    // 2 = 42, the same size OnSubContentResized received.
    SizedItem item("dev", true, true, true, 300);
    item.setSize(300, 80);
    EXPECT_EQ(item.GetTextLeft(), 8);
    EXPECT_EQ(item.GetTextRight(), 296);
    EXPECT_EQ(item.GetSubContent().getBounds(), juce::Rectangle<int>(8, 36, 288, 80 - 36 - 2));
    EXPECT_EQ(item.sub, juce::Point<int>(288, 42));

    // With a 24-pixel icon at x 4, the text starts at 4 + 24 + 4 = 32. Buttons are 32 wide and
    // full height and stack from the right edge: the first at 300 - 32 = 268, the second at 268 -
    // 32 = 236. The text then ends at 232, so the sub content is 232 - 32 = 200 wide.
    item.SetIcon(juce::Image(juce::Image::ARGB, 24, 24, true));
    BaseSurfaceButton* first = item.AddRightButton("Inputs");
    BaseSurfaceButton* second = item.AddRightButton("Outputs");
    EXPECT_EQ(item.GetIconX(), 4);
    EXPECT_EQ(item.GetTextLeft(), 4 + 24 + 4);
    EXPECT_EQ(first->getBounds(), juce::Rectangle<int>(268, 0, 32, 80));
    EXPECT_EQ(second->getBounds(), juce::Rectangle<int>(236, 0, 32, 80));
    EXPECT_EQ(item.GetTextRight(), 236 - 4);
    EXPECT_EQ(item.GetSubContent().getBounds(), juce::Rectangle<int>(32, 36, 200, 42));
    EXPECT_EQ(item.sub, juce::Point<int>(200, 42));

    // A hidden button gives its place up.
    first->setVisible(false);
    // Layout is rerun explicitly after the visibility change; the remaining button then moves to
    // 268 and the text ends 4 before it, at 264.
    item.resized();
    EXPECT_EQ(second->getBounds(), juce::Rectangle<int>(268, 0, 32, 80));
    EXPECT_EQ(item.GetTextRight(), 264);

    // AddToSubContent must both reparent and show the widget.
    juce::Label widget;
    item.AddToSubContent(&widget);
    EXPECT_TRUE(widget.isVisible());
    EXPECT_EQ(widget.getParentComponent(), &item.GetSubContent());
    item.GetSubContent().removeChildComponent(&widget);
}

// A new side button takes its tooltip from the argument, is marked with kNoDrag = 1, shows no
// count (-1) and, as the first button, is the left-edge one.
TEST_F(BaseSurfaceComponentTest, SideButtonTogglesCountsAndSelectsItsItem)
{
    auto* item = new RecordingItem("dev");
    surface.AddTopLevelItem(item);
    BaseSurfaceButton* b = item->AddRightButton("Show the outputs");
    EXPECT_EQ(b->getTooltip(), "Show the outputs");
    EXPECT_EQ((int)b->getProperties()[SurfaceProperty::kNoDrag], 1);
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(b->GetCount(), -1);
    EXPECT_TRUE(b->IsLeftEdge());

    // triggerClick is delivered through the message loop, so the toggle only changes after
    // messages are pumped, here with a bound of 1000.
    b->triggerClick();
    ZTest::PumpUntil([&] { return b->GetToggle(); }, 1000);
    EXPECT_TRUE(b->GetToggle());
    EXPECT_EQ(surface.GetSelectedItem(), item);
    EXPECT_EQ(item->selectedCalls, 1); // it became the current item of its level

    // Once fixed, a further click leaves the toggle on.
    b->SetFixed(true);
    b->triggerClick();
    ZTest::PumpMessages(20);
    EXPECT_TRUE(b->GetToggle());

    // Painting the item mirrors the selection on its buttons.
    EXPECT_FALSE(b->IsHighlighted());
    (void)item->createComponentSnapshot(item->getLocalBounds());
    EXPECT_TRUE(b->IsHighlighted());

    EXPECT_EQ(BaseSurfaceButton::GetArrowImage(false).getBounds(), juce::Rectangle<int>(0, 0, 12, 12));
    EXPECT_EQ(BaseSurfaceButton::GetArrowImage(true).getBounds(), juce::Rectangle<int>(0, 0, 12, 12));
}

// Flags start all off; kActionNoBubble suppresses the bubble until it is cleared, and codes
// outside the table such as 21 and -1 are neither stored nor reported.
TEST_F(BaseSurfaceComponentTest, BubbleActionFlags)
{
    RecordingItem item("dev");
    EXPECT_TRUE(item.OffersBubble());
    for (int code = 0; code < BaseSurfaceComponent::kActionCount; ++code)
        EXPECT_FALSE(item.GetBubbleAction(code));
    item.SetBubbleAction(true, 3);
    item.SetBubbleAction(true, 8);
    EXPECT_TRUE(item.GetBubbleAction(3));
    EXPECT_TRUE(item.GetBubbleAction(8));
    item.SetBubbleAction(true, BaseSurfaceComponent::kActionNoBubble);
    EXPECT_FALSE(item.OffersBubble());
    item.SetBubbleAction(false, BaseSurfaceComponent::kActionNoBubble);
    EXPECT_TRUE(item.OffersBubble());
    // Codes outside the table are ignored.
    item.SetBubbleAction(true, 21);
    item.SetBubbleAction(true, -1);
    EXPECT_FALSE(item.GetBubbleAction(21));
    EXPECT_FALSE(item.GetBubbleAction(-1));

    // Setting a help page turns the help action on.
    item.SetHelpPage("Item_Device");
    EXPECT_TRUE(item.GetBubbleAction(BaseSurfaceComponent::kActionHelp));
}

TEST_F(BaseSurfaceComponentTest, FindAncestorWalksUpToTheFirstMatch)
{
    // This builds the chain device, then output, then dest, each placed to the right of its
    // parent.
    auto* device = new RecordingItem("dev", true, true, true, 100, SurfaceItemType::kDevice, 4);
    surface.AddTopLevelItem(device);
    auto* output = new RecordingItem("out", true, true, true, 100, SurfaceItemType::kOutput, 2);
    output->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);
    auto* dest = new RecordingItem("dst", true, true, true, 100, SurfaceItemType::kDestination, 0);
    dest->AddToParent(output, SurfaceRelation::kRight, 8, 0, false);

    // The search starts at the item itself, so dest finds itself. It compares the type and then
    // the sub kind unless kAnySubKind is given, and it only goes upward, so the device finds no
    // output.
    EXPECT_EQ(dest->FindAncestor(SurfaceItemType::kDevice, BaseSurfaceComponent::kAnySubKind), device);
    EXPECT_EQ(dest->FindAncestor(SurfaceItemType::kDevice, 4), device);
    EXPECT_EQ(dest->FindAncestor(SurfaceItemType::kDevice, 5), nullptr);
    EXPECT_EQ(dest->FindAncestor(SurfaceItemType::kOutput, 2), output);
    EXPECT_EQ(dest->FindAncestor(SurfaceItemType::kDestination, 0), dest);
    EXPECT_EQ(device->FindAncestor(SurfaceItemType::kOutput, BaseSurfaceComponent::kAnySubKind), nullptr);
    EXPECT_EQ(BaseSurfaceComponent::GetSurfaceComponent(juce::WeakReference<juce::Component>(output)), output);
    // The root is not a surface item, so the lookup yields null.
    EXPECT_EQ(BaseSurfaceComponent::GetSurfaceComponent(juce::WeakReference<juce::Component>(surface.GetRoot())),
              nullptr);
}

TEST_F(BaseSurfaceComponentTest, SelectedItemIsFilledAndOthersAreNot)
{
    auto* a = new RecordingItem("a", true, true, true, 200);
    auto* b = new RecordingItem("b", true, true, true, 200);
    surface.AddTopLevelItem(a);
    surface.AddTopLevelItem(b);
    // Only a is selected. Pixel (190, 30) lies inside the 200-wide box, clear of the text, and
    // shows the selection fill on a but nothing on b.
    a->Select(false);
    const juce::Image selected = a->createComponentSnapshot(a->getLocalBounds());
    const juce::Image plain = b->createComponentSnapshot(b->getLocalBounds());
    // Inside the box, away from the text.
    EXPECT_EQ(selected.getPixelAt(190, 30), juce::Colour(253, 139, 25));
    EXPECT_TRUE(plain.getPixelAt(190, 30).isTransparent());

    // Title style draws no box at all.
    BaseSurfaceComponent title(false, false, SurfaceItemType::kSectionTitle, 0, 240, true, "Outputs", {}, {}, false,
                               nullptr);
    title.SetTitleStyle(true);
    const juce::Image t = title.createComponentSnapshot(title.getLocalBounds());
    EXPECT_TRUE(t.getPixelAt(1, 19).isTransparent());
    EXPECT_TRUE(t.getPixelAt(238, 19).isTransparent());
    const juce::Image boxed = b->createComponentSnapshot(b->getLocalBounds());
    EXPECT_FALSE(boxed.getPixelAt(1, 19).isTransparent());
}

} // namespace
