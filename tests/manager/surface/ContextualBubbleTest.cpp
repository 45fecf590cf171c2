// The contextual bubble: its buttons, which of them an item's action flags show, its place at
// the item's top-right corner as the item moves, the actions it runs, and items that go away.
#include <gtest/gtest.h>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/surface/ContextualBubble.h"

namespace {

class ActionItem : public ZTest::RecordingItem {
public:
    using RecordingItem::RecordingItem;
    bool OnBubbleAction(int code) override
    {
        actions.push_back(code);
        return code == closingCode;
    }
    std::vector<int> actions;
    int closingCode = -1;
};

class ContextualBubbleTest : public ::testing::Test {
protected:
    ContextualBubbleTest()
    {
        surface.setSize(800, 600);
        item = new ActionItem("item", true, true, true, 200);
        surface.AddTopLevelItem(item);
    }
    std::vector<juce::String> VisibleLabels() const
    {
        std::vector<juce::String> labels;
        for (auto* b : bubble->GetButtons())
            if (b->isVisible())
                labels.push_back(b->getName());
        return labels;
    }
    SurfaceContainer surface{true, juce::Colour(69, 77, 79)};
    ActionItem* item = nullptr;
    // The surface's viewport takes it over once it shows an item.
    juce::WeakReference<juce::Component> bubbleRef{new ContextualBubble()};
    ContextualBubble* bubble = static_cast<ContextualBubble*>(bubbleRef.get());
};

TEST_F(ContextualBubbleTest, ButtonsComeInTheirOrderWithLabelsAndTooltips)
{
    std::unique_ptr<ContextualBubble> own(bubble); // never shown: nobody else owns it
    EXPECT_EQ(bubble->getBounds(), juce::Rectangle<int>(0, 0, 180, 100));
    const int codes[] = {2, 3, 4, 5, 6, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19};
    ASSERT_EQ(bubble->GetButtons().size(), std::size(codes));
    ASSERT_EQ(bubble->getNumChildComponents(), (int)std::size(codes));
    for (size_t i = 0; i < std::size(codes); ++i) {
        auto* b = bubble->GetButtons()[i];
        EXPECT_EQ(bubble->getChildComponent((int)i), b);
        EXPECT_EQ(b->GetCode(), codes[i]);
        EXPECT_FALSE(b->isVisible());
    }
    EXPECT_EQ(bubble->FindButton(2)->getName(), "Help");
    EXPECT_EQ(bubble->FindButton(2)->getTooltip(), "Show help for this element");
    EXPECT_EQ(bubble->FindButton(5)->getTooltip(), "Connect the whole output set to a Zelvor to MIDI device");
    EXPECT_EQ(bubble->FindButton(8)->getTooltip(), "Remove this destination");
    EXPECT_EQ(bubble->FindButton(14)->getTooltip(), "Delete the snapshot file");
    EXPECT_EQ(bubble->FindButton(17)->getName(), "Clear controllers");
    EXPECT_EQ(bubble->FindButton(19)->getName(), "Smart Connect");
    EXPECT_EQ(bubble->FindButton(18), nullptr);
}

TEST_F(ContextualBubbleTest, FlagsChooseTheButtonsAndTheBubbleSitsOnTheItemsCorner)
{
    item->SetBubbleAction(true, 3);
    item->SetBubbleAction(true, 7);
    item->SetBubbleAction(true, 8);
    bubble->ShowFor(item);
    EXPECT_EQ(bubble->getParentComponent(), &surface.GetViewport());
    EXPECT_EQ(item->GetBubble(), bubble);
    EXPECT_EQ(bubble->GetItem(), item);
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_EQ(VisibleLabels(), (std::vector<juce::String>{"Info...", "Delete", "Clear destinations"}));
    EXPECT_EQ(bubble->FindButton(8)->getBounds(), juce::Rectangle<int>(28, 24, 144, 20));
    EXPECT_EQ(bubble->getHeight(), 3 * 20 + 28);
    EXPECT_EQ(bubble->getPosition(), juce::Point<int>(item->getRight() - 10, item->getY() + 15 - bubble->getHeight()));
    EXPECT_FALSE(surface.GetViewport().getIndexOfChildComponent(bubble) <
                 surface.GetViewport().getIndexOfChildComponent(item));

    // A flag that changes while the bubble shows the item re-lays it out at once.
    item->SetBubbleAction(true, 2);
    EXPECT_EQ(VisibleLabels(), (std::vector<juce::String>{"Help", "Info...", "Delete", "Clear destinations"}));
    EXPECT_EQ(bubble->getHeight(), 4 * 20 + 28);
    EXPECT_EQ(bubble->getBottom(), item->getY() + 15);

    // Moving the item (a drag, or the content) carries the bubble along.
    item->setTopLeftPosition(item->getPosition() + juce::Point<int>(40, 25));
    EXPECT_EQ(bubble->getPosition(), juce::Point<int>(item->getRight() - 10, item->getY() + 15 - bubble->getHeight()));
    surface.CenterView();
    EXPECT_EQ(bubble->getPosition(), juce::Point<int>(item->getRight() - 10, item->getY() + 15 - bubble->getHeight()));

    // Flag 20 takes the bubble away whatever else is set.
    item->SetBubbleAction(true, BaseSurfaceComponent::kActionNoBubble);
    EXPECT_FALSE(bubble->isVisible());
    bubble->ShowFor(item);
    EXPECT_FALSE(bubble->isVisible());
}

TEST_F(ContextualBubbleTest, SomeItemsNeverGetABubble)
{
    struct Case {
        int type;
        std::vector<int> flags;
        bool shows;
    };
    const Case cases[] = {
        {SurfaceItemType::kDevice, {3}, true},
        {SurfaceItemType::kParameter, {2, 3, 4}, false},
        {SurfaceItemType::kNetworkLink, {8}, false},
        {11, {8}, false},
        {SurfaceItemType::kSectionTitle, {2}, false},
        {SurfaceItemType::kDevice, {}, false},
        // Flags without a button: the bubble finds nothing to show and hides at layout.
        {SurfaceItemType::kController, {0, 1, 18}, false},
        {SurfaceItemType::kOutput, {2, BaseSurfaceComponent::kActionNoBubble}, false},
    };
    for (const Case& c : cases) {
        auto* it = new ActionItem("x", true, true, true, 150, c.type);
        surface.AddTopLevelItem(it);
        for (int f : c.flags)
            it->SetBubbleAction(true, f);
        bubble->ShowFor(it);
        EXPECT_EQ(bubble->isVisible(), c.shows) << "type " << c.type;
        EXPECT_EQ(it->GetBubble(), bubble);
    }
}

TEST_F(ContextualBubbleTest, ButtonsRunTheItemsActions)
{
    item->SetBubbleAction(true, 4);
    item->SetBubbleAction(true, 8);
    item->closingCode = 8;
    bubble->ShowFor(item);
    bubble->FindButton(4)->triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return item->actions.size() == 1; }, 2000));
    EXPECT_EQ(item->actions[0], 4);
    EXPECT_TRUE(bubble->isVisible());
    bubble->FindButton(8)->triggerClick();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return item->actions.size() == 2; }, 2000));
    EXPECT_EQ(item->actions[1], 8);
    EXPECT_FALSE(bubble->isVisible());
}

TEST_F(ContextualBubbleTest, MovingToAnotherItemAndItemsThatGoAway)
{
    item->SetBubbleAction(true, 3);
    auto* other = new ActionItem("other", true, true, true, 120);
    surface.AddTopLevelItem(other);
    other->SetBubbleAction(true, 8);
    bubble->ShowFor(item);
    bubble->ShowFor(other);
    EXPECT_EQ(item->GetBubble(), nullptr);
    EXPECT_EQ(other->GetBubble(), bubble);
    EXPECT_EQ(VisibleLabels(), (std::vector<juce::String>{"Delete"}));
    // A flag change of the item it left does not move it.
    const auto at = bubble->getPosition();
    item->SetBubbleAction(true, 2);
    EXPECT_EQ(bubble->getPosition(), at);

    delete other;
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_EQ(bubble->GetItem(), nullptr);
    bubble->Layout(true);
    EXPECT_FALSE(bubble->isVisible());

    // The bubble goes before its item: the item forgets it.
    bubble->ShowFor(item);
    delete bubble;
    EXPECT_EQ(item->GetBubble(), nullptr);
    item->SetBubbleAction(true, 4);

    // Clearing the surface takes a bound bubble away with the items.
    auto* next = new ContextualBubble();
    juce::WeakReference<juce::Component> nextRef(next);
    next->ShowFor(item);
    surface.ClearSurface();
    EXPECT_EQ(nextRef.get(), nullptr);
}

TEST_F(ContextualBubbleTest, BubbleIsDrawnInTheItemsColours)
{
    item->SetBubbleAction(true, 3);
    item->Select(false);
    bubble->ShowFor(item);
    const juce::Image shot = bubble->createComponentSnapshot(bubble->getLocalBounds());
    EXPECT_EQ(shot.getPixelAt(bubble->getWidth() - 20, 12), juce::Colour(253, 139, 25));
    EXPECT_TRUE(shot.getPixelAt(5, 5).isTransparent()); // left of the box, above the tail
}

// Each action's icon at its size; the actions that share a picture show the same one, and
// duplicate and group show none.
TEST_F(ContextualBubbleTest, EachActionHasItsIconAtItsSize)
{
    std::unique_ptr<ContextualBubble> own(bubble); // never shown: nobody else owns it
    struct Want {
        int code;
        int width;
        int height;
    };
    const Want wants[] = {{2, 12, 12},  {3, 12, 12},  {4, 12, 12},  {5, 12, 12},  {6, 12, 12}, {7, 12, 12},
                          {8, 12, 12},  {9, 16, 12},  {10, 0, 0},   {11, 0, 0},   {12, 16, 16}, {13, 16, 12},
                          {14, 12, 12}, {15, 12, 12}, {16, 12, 12}, {17, 12, 12}, {19, 12, 12}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.code);
        const juce::Image& icon = bubble->FindButton(w.code)->GetIcon();
        EXPECT_EQ(icon.isValid(), w.width > 0);
        EXPECT_EQ(icon.getWidth(), w.width);
        EXPECT_EQ(icon.getHeight(), w.height);
    }
    // Whether two actions show the same picture, pixel for pixel.
    const auto same = [&](int a, int b) {
        return ZTest::SameImage(ContextualBubble::GetActionIcon(a), ContextualBubble::GetActionIcon(b));
    };
    const std::vector<std::vector<int>> shared = {{4, 5, 6}, {7, 8, 14, 17}, {9, 13}};
    for (const auto& group : shared)
        for (int code : group)
            EXPECT_TRUE(same(group.front(), code)) << group.front() << " and " << code;
    // Every other pair differs.
    const int distinct[] = {2, 3, 4, 7, 9, 12, 15, 16, 19};
    for (int a : distinct)
        for (int b : distinct)
            if (a < b) {
                EXPECT_FALSE(same(a, b)) << a << " and " << b;
            }
}

TEST_F(ContextualBubbleTest, AButtonDrawsItsIconAtItsLeftVerticallyCentred)
{
    item->SetBubbleAction(true, 12); // restore: 16 by 16
    item->SetBubbleAction(true, 3);  // info: 12 by 12
    bubble->ShowFor(item);
    for (int code : {3, 12}) {
        SCOPED_TRACE(code);
        auto* button = bubble->FindButton(code);
        ASSERT_TRUE(button->isVisible());
        const juce::Image& icon = button->GetIcon();
        const juce::Image shot = button->createComponentSnapshot(button->getLocalBounds());
        const int top = (button->getHeight() - icon.getHeight() - 2) / 2;
        int compared = 0;
        for (int y = 0; y < icon.getHeight(); ++y)
            for (int x = 0; x < icon.getWidth(); ++x) {
                const juce::Colour want = icon.getPixelAt(x, y);
                if (want.getAlpha() < 255)
                    continue; // edges blend with whatever lies under them
                const juce::Colour got = shot.getPixelAt(x, top + y);
                EXPECT_NEAR(got.getRed(), want.getRed(), 2) << x << "," << y;
                EXPECT_NEAR(got.getGreen(), want.getGreen(), 2) << x << "," << y;
                EXPECT_NEAR(got.getBlue(), want.getBlue(), 2) << x << "," << y;
                ++compared;
            }
        EXPECT_GT(compared, icon.getWidth() * icon.getHeight() / 2);
    }
}

} // namespace
