// The tab surface base: which network messages refresh a shown tab and which only leave a refresh
// pending, the side bar's buttons (places, codes, the view slots' store and recall), the how-to
// list built from a help page, and the item searches over the tree.
#include <gtest/gtest.h>

#include <vector>

#include "SurfaceTestUtil.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/BaseTabComponent.h"

namespace {

// An item that answers keys to the searches, as the device and port items do.
class KeyedItem : public ZTest::RecordingItem {
public:
    // The device key and port index are the only data this item puts into a view path step, and
    // they are what the searches and path replay below compare.
    KeyedItem(const juce::String& name, int type, int subKind, ZVNS::DeviceID d, uint16_t index = 0)
        : RecordingItem(name, true, true, false, 240, type, subKind), device(d), index(index)
    {
    }
    void FillPathStep(ViewPathStep& s) const override
    {
        s.deviceMajor = device.major;
        s.deviceMinor = device.minor;
        s.deviceSerial = device.serial;
        s.deviceSubIndex = device.subIndex;
        s.index = index;
    }
    ZVNS::DeviceID device;
    uint16_t index;
};

// Counts each hook call so a test can tell which hook a message reached. HandleTabMessage records
// the types that the base passes on without handling them itself.
class ProbeTab : public BaseTabComponent {
public:
    // As the side bar test shows, developer mode adds the hidden button and snapshot adds the
    // snapshot button.
    ProbeTab(bool developer = false, bool snapshot = false)
        : BaseTabComponent(true, "TESTTAB", true, snapshot, nullptr, developer)
    {
    }
    void Initialise() override {}
    void Reset() override {}
    void Refresh() override { ++refreshes; }
    void OnDeviceDisappeared(const ZVNS::DeviceID&) override { ++disappeared; }
    void OnDeviceDeclared(RemoteDevice*) override { ++declared; }
    void OnLearnMode(bool running, const ZVNS::Endpoint&) override { learning = running; }
    void HandleTabMessage(MessengerBaseMessage& m) override { others.push_back(m.type); }
    int refreshes = 0, disappeared = 0, declared = 0;
    bool learning = false;
    std::vector<int> others;
};

// Wraps a bare type with a null payload and sends it through the base's HandleMessage, which is
// the dispatch under test.
void Deliver(BaseTabComponent& tab, int type)
{
    BaseMessage m(type, nullptr);
    tab.HandleMessage(m);
}

TEST(BaseTabComponentTest, HiddenTabOnlyRemembersNetworkChangesAndRefreshesOnceWhenConnected)
{
    ProbeTab tab;
    // A new tab starts hidden and with a refresh pending.
    EXPECT_TRUE(tab.IsRefreshPending());
    EXPECT_FALSE(tab.IsShown());
    // While the tab is hidden, all four network messages only keep the refresh pending; no hook is
    // called.
    for (int type : {TabMessage::kNetworkChanged, TabMessage::kDeviceDeclared, TabMessage::kDeviceDisappeared,
                     TabMessage::kDeviceIdentityChanged})
        Deliver(tab, type);
    EXPECT_EQ(tab.refreshes + tab.declared + tab.disappeared, 0);
    // No engine session: showing the tab keeps the refresh pending.
    tab.TabShown();
    EXPECT_TRUE(tab.IsShown());
    EXPECT_EQ(tab.refreshes, 0);
    EXPECT_TRUE(tab.IsRefreshPending());
    // Shown: a network change rebuilds at once, declarations go to the tab.
    Deliver(tab, TabMessage::kNetworkChanged);
    EXPECT_EQ(tab.refreshes, 1);
    Deliver(tab, TabMessage::kDeviceDisappeared);
    EXPECT_EQ(tab.disappeared, 1);
    // The learning message reaches OnLearnMode with running set.
    Deliver(tab, TabMessage::kLearningRunning);
    EXPECT_TRUE(tab.learning);
    // A type the base does not handle is passed to HandleTabMessage unchanged.
    Deliver(tab, 26);
    EXPECT_EQ(tab.others, std::vector<int>{26});
    tab.TabHidden();
    EXPECT_FALSE(tab.IsShown());
}

// Rows are 28 pixels apart from 64: refresh at 64, centre at 92, zoom at 120, and the
// developer-only hidden button at 148. The snapshot button sits 84 below the last fixed row (148 +
// 84 = 232, or 120 + 84 = 204), and the store button sits 84 below that (316 or 288). With neither
// optional button, the store button takes 204.
TEST(BaseTabComponentTest, SideBarButtonsSitInTheirRowsWithAndWithoutDeveloperMode)
{
    struct Case {
        bool developer, snapshot;
        int snapshotY, storeY;
    };
    for (const Case c : {Case{true, true, 232, 316}, Case{false, true, 204, 288}, Case{false, false, -1, 204}}) {
        ProbeTab tab(c.developer, c.snapshot);
        SideButtonBarComponent& bar = tab.GetSideBar();
        EXPECT_EQ(bar.GetHelpButton().getBounds(), juce::Rectangle<int>(9, 8, 19, 19));
        EXPECT_EQ(bar.GetRefreshButton().getY(), 64);
        EXPECT_EQ(bar.GetCentreButton().getY(), 92);
        EXPECT_EQ(bar.GetZoomButton().getY(), 120);
        EXPECT_EQ(bar.GetHiddenButton() != nullptr, c.developer);
        if (c.developer) {
            EXPECT_EQ(bar.GetHiddenButton()->getY(), 148);
        }
        // ASSERT rather than EXPECT, because the pointer is dereferenced just after.
        ASSERT_EQ(bar.GetSnapshotButton() != nullptr, c.snapshot);
        if (c.snapshot) {
            EXPECT_EQ(bar.GetSnapshotButton()->getY(), c.snapshotY);
        }
        ASSERT_NE(bar.GetStoreButton(), nullptr);
        EXPECT_EQ(bar.GetStoreButton()->getY(), c.storeY);
        // Slots follow the store button in 28-pixel steps; in developer mode, slot 0 is at 316 +
        // 28 = 344.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(bar.GetSlotButton(i)->getY(), c.storeY + 28 * (i + 1));
        EXPECT_EQ(bar.GetRefreshButton().getTooltip(), "Refresh the current tab content.");
    }
}

// Each side button has its pictures: the normal one 20 pixels square, the lit one 19, each button's
// unlike every other's.
TEST(BaseTabComponentTest, SideBarPicturesDecodeAtTheirSizesOnePairPerButton)
{
    const auto same = ZTest::SameImage;
    std::vector<juce::Image> seen;
    // For every glyph, the normal picture is 20 square and the lit one 19 square. Each normal
    // picture is compared with all the earlier ones, so any two identical glyphs fail.
    for (int glyph = 0; glyph < SideButtonBarComponent::kGlyphCount; ++glyph) {
        const juce::Image normal = SideButtonBarComponent::GetButtonImage(glyph, false);
        const juce::Image lit = SideButtonBarComponent::GetButtonImage(glyph, true);
        ASSERT_TRUE(normal.isValid()) << glyph;
        ASSERT_TRUE(lit.isValid()) << glyph;
        EXPECT_EQ(normal.getBounds(), juce::Rectangle<int>(0, 0, 20, 20)) << glyph;
        EXPECT_EQ(lit.getBounds(), juce::Rectangle<int>(0, 0, 19, 19)) << glyph;
        for (const juce::Image& other : seen)
            EXPECT_FALSE(same(other, normal)) << glyph;
        seen.push_back(normal);
    }
    // Indices just outside 0 to kGlyphCount - 1 give an invalid image.
    EXPECT_FALSE(SideButtonBarComponent::GetButtonImage(-1, false).isValid());
    EXPECT_FALSE(SideButtonBarComponent::GetButtonImage(SideButtonBarComponent::kGlyphCount, true).isValid());
    // The buttons carry them.
    ProbeTab tab(true, true);
    SideButtonBarComponent& bar = tab.GetSideBar();
    EXPECT_TRUE(same(bar.GetHelpButton().getNormalImage(),
                     SideButtonBarComponent::GetButtonImage(SideButtonBarComponent::kGlyphHelp, false)));
    // Slot glyphs are consecutive from kGlyphSlot1, so slot 3 carries kGlyphSlot1 + 3 as its lit
    // picture.
    EXPECT_TRUE(same(bar.GetSlotButton(3)->getDownImage(),
                     SideButtonBarComponent::GetButtonImage(SideButtonBarComponent::kGlyphSlot1 + 3, true)));
    // The items' side-button arrows, closed and open.
    for (bool open : {false, true})
        EXPECT_EQ(BaseSurfaceButton::GetArrowImage(open).getBounds(),
                  juce::Rectangle<int>(0, 0, BaseSurfaceButton::kArrowSize, BaseSurfaceButton::kArrowSize));
    EXPECT_FALSE(same(BaseSurfaceButton::GetArrowImage(false), BaseSurfaceButton::GetArrowImage(true)));
}

TEST(BaseTabComponentTest, ZoomSwitchAndBarFollowTheOwnersWidth)
{
    ProbeTab tab;
    tab.setSize(800, 600);
    // In an 800-wide tab, the 32-wide bar sits at 800 - 32 - 4 = 764, keeping a 4-pixel right
    // margin.
    EXPECT_EQ(tab.GetSideBar().getBounds(), juce::Rectangle<int>(764, 0, 32, 600));
    tab.GetSideBar().GetZoomButton().triggerClick();
    // Zoom clicks go through the message loop and alternate between kZoomSwitch and kZoomNone.
    ZTest::PumpUntil([&] { return tab.GetZoom() == SurfaceContainer::kZoomSwitch; });
    EXPECT_TRUE(tab.GetSideBar().GetZoomButton().getToggleState());
    tab.GetSideBar().GetZoomButton().triggerClick();
    ZTest::PumpUntil([&] { return tab.GetZoom() == SurfaceContainer::kZoomNone; });
    EXPECT_EQ(tab.GetZoom(), SurfaceContainer::kZoomNone);
    // TargetBounds keeps the same 4-pixel right margin for a 200-wide target: 800 - 200 - 4 = 596.
    EXPECT_EQ(SideButtonBarComponent::TargetBounds(800, 0, 600, true), juce::Rectangle<int>(596, 0, 200, 600));
}

TEST(BaseTabComponentTest, SlotClickWithStoreOnStoresThePathWithoutRefreshingAndRecallReplaysIt)
{
    ProbeTab tab;
    tab.setSize(800, 600);
    auto* device = new KeyedItem("dev", SurfaceItemType::kDevice, 2, {1, 2, 3, 0});
    tab.AddTopLevelItem(device);
    // Only one step is recorded, so the stored slot must hold exactly one entry.
    tab.BuildViewPath(*device);
    SideButtonBarComponent& bar = tab.GetSideBar();
    bar.GetStoreButton()->triggerClick();
    ZTest::PumpUntil([&] { return bar.GetStoreButton()->getToggleState(); });
    // With store armed, a slot click saves the current path into that slot, releases the store
    // button, lights the slot and does not refresh.
    bar.GetSlotButton(2)->triggerClick();
    ZTest::PumpUntil([&] { return bar.GetChosenSlot() == 2; });
    EXPECT_EQ(tab.refreshes, 0);
    EXPECT_FALSE(bar.GetStoreButton()->getToggleState());
    ASSERT_EQ(tab.GetViewPath().GetSlot(2).size(), 1u);
    EXPECT_TRUE(bar.GetSlotButton(2)->getToggleState());
    // Recalling slot 2 loads it for replay and refreshes.
    bar.GetSlotButton(2)->triggerClick();
    ZTest::PumpUntil([&] { return tab.refreshes == 1; });
    EXPECT_EQ(tab.refreshes, 1);
    EXPECT_TRUE(tab.GetViewPath().IsReplaying());
    // A running replay keeps the slot lit; once over, the slot buttons are released.
    tab.ReleaseSlotButtonsIfIdle();
    EXPECT_TRUE(bar.GetSlotButton(2)->getToggleState());
    tab.GetViewPath().EndReplay();
    tab.ReleaseSlotButtonsIfIdle();
    EXPECT_FALSE(bar.GetSlotButton(2)->getToggleState());
}

// A view slot replayed on a surface whose content lies off to the left (dragged there): each step
// comes into view with the steps before it, so the drill-down shows whole.
TEST(BaseTabComponentTest, ReplayedStepsComeIntoViewWithTheirParents)
{
    ProbeTab tab;
    tab.setSize(1250, 800);
    const ZVNS::DeviceID key{1, 2, 3, 0};
    auto* device = new KeyedItem("dev", SurfaceItemType::kDevice, 2, key);
    tab.AddTopLevelItem(device);
    auto* output = new KeyedItem("out", SurfaceItemType::kOutput, 2, key, 1);
    output->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);
    auto* input = new KeyedItem("in", SurfaceItemType::kInput, 2, key, 2);
    input->AddToParent(output, SurfaceRelation::kRight, 8, 0, false);
    // The three steps are recorded in chain order; saving and loading slot 0 then starts their
    // replay.
    for (KeyedItem* item : {device, output, input})
        tab.BuildViewPath(*item);
    tab.GetViewPath().SaveSlot(0);
    tab.GetViewPath().LoadSlot(0);
    ASSERT_TRUE(tab.GetViewPath().IsReplaying());

    // The root is shifted so that the device's left edge lands at -900, which puts the whole chain
    // off the left side.
    tab.GetRoot()->setTopLeftPosition(tab.GetRoot()->getPosition() + juce::Point<int>(-900 - device->getX(), 0));
    ASSERT_LT(input->getRight(), 0); // the whole chain out of sight
    // With no argument, FollowViewPath yields the first step's item; given an item, it yields the
    // next step's item.
    EXPECT_EQ(tab.FollowViewPath(), device);
    EXPECT_EQ(tab.FollowViewPath(device), output);
    EXPECT_EQ(tab.FollowViewPath(output), input);
    // Each followed item must end inside the margins, counting its view reserve on the right; the
    // last one ends up selected.
    const int rightLimit = tab.getWidth() + BaseTabComponent::kMarginLeft - BaseTabComponent::kMarginRight;
    for (KeyedItem* item : {device, output, input}) {
        EXPECT_GE(item->getX(), BaseTabComponent::kMarginLeft) << item->GetItemName();
        EXPECT_LE(item->getRight() + item->GetViewReserve(), rightLimit) << item->GetItemName();
    }
    EXPECT_TRUE(input->IsSelected());
}

TEST(BaseTabComponentTest, HowToListKindsIndentsAndExpansion)
{
    SideBarHelp help;
    help.setSize(300, 400);
    // A line in angle brackets becomes a title (kind 2) with the brackets removed, and its section
    // is its own index: 1 and 4. Following lines are kind 3 in that section. Two leading spaces
    // indent such a line to 14 and are stripped. A line before any title is kind 1 with section -1
    // and keeps its text as given.
    help.SetPage("Connect", {"  stray description", "<How to route>", "  two spaces", "plain after", "<Second>",
                             "x"});
    const auto& e = help.GetContent().entries;
    ASSERT_EQ(e.size(), 6u);
    struct Want {
        int kind, indent, section;
        const char* text;
    };
    const Want want[] = {{1, 4, -1, "  stray description"}, {2, 4, 1, "How to route"}, {3, 14, 1, "two spaces"},
                         {3, 4, 1, "plain after"},           {2, 4, 4, "Second"},       {3, 4, 4, "x"}};
    for (size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].kind, want[i].kind) << i;
        EXPECT_EQ(e[i].indent, want[i].indent) << i;
        EXPECT_EQ(e[i].section, want[i].section) << i;
        EXPECT_EQ(e[i].text, want[i].text) << i;
    }
    EXPECT_EQ(help.GetContent().tooltip, SideBarHelp::kTitleTooltip);
    auto& content = help.GetContent();
    // The content is 20 narrower than the 300-wide help view.
    EXPECT_EQ(content.getWidth(), 280);
    // A press on the first title opens its section; pressing it again keeps it open.
    const float firstTitleY = e[0].layout.getHeight() + SideBarHelp::kTitleGap + 2.0f;
    for (int i = 0; i < 2; ++i) {
        // The press expands section 1, the title's own index, and a repeated press does not
        // collapse it.
        content.mouseDown(ZTest::MakeMouseEvent(content, {10.0f, firstTitleY}, {10.0f, firstTitleY}, {}));
        EXPECT_EQ(content.expanded, 1);
    }
    // A press far below everything changes nothing.
    content.mouseDown(ZTest::MakeMouseEvent(content, {10.0f, 390.0f}, {10.0f, 390.0f}, {}));
    EXPECT_EQ(content.expanded, 1);
}

TEST(BaseTabComponentTest, SearchesWalkTheTreeDepthFirst)
{
    ProbeTab tab;
    tab.setSize(800, 600);
    // Key b appears twice: targetB with sub kind 4 under devA's output, and devB with sub kind 2.
    const ZVNS::DeviceID a{1, 2, 7, 0}, b{1, 2, 8, 0};
    auto* devA = new KeyedItem("A", SurfaceItemType::kDevice, 2, a);
    auto* devB = new KeyedItem("B", SurfaceItemType::kDevice, 2, b);
    tab.AddTopLevelItem(devA);
    tab.AddTopLevelItem(devB);
    auto* outA = new KeyedItem("out", SurfaceItemType::kOutput, 2, a, 5);
    outA->AddToParent(devA, SurfaceRelation::kRight, 8, 0, false);
    auto* targetB = new KeyedItem("B under link", SurfaceItemType::kDevice, 4, b);
    targetB->AddToParent(outA, SurfaceRelation::kRight, 8, 0, false);
    auto* in1 = new KeyedItem("in1", SurfaceItemType::kInput, 2, b, 1);
    in1->AddToParent(targetB, SurfaceRelation::kRight, 8, 0, false);
    auto* in2 = new KeyedItem("in2", SurfaceItemType::kInput, 2, b, 2);
    in2->AddToParent(devB, SurfaceRelation::kRight, 8, 0, false);

    // Depth-first order visits devA's subtree before devB, so kAnySubKind finds targetB first,
    // while sub kind 2 skips it and reaches devB.
    EXPECT_EQ(tab.FindDeviceItem(b, BaseSurfaceComponent::kAnySubKind), targetB);
    EXPECT_EQ(tab.FindDeviceItem(b, 2), devB);
    EXPECT_EQ(tab.FindDeviceItem({9, 9, 9, 9}, 1), nullptr);
    // Output matching needs both the device key and the index; index 4 matches nothing.
    EXPECT_EQ(tab.FindOutputItem(a, 5), outA);
    EXPECT_EQ(tab.FindOutputItem(a, 4), nullptr);
    // in1 lies in devA's subtree and in2 under devB, so in2 is the last input in depth-first
    // order.
    EXPECT_EQ(tab.FindLastInputItem(), in2);
}

} // namespace
