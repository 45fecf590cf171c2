// The Overview tab on an engine of the test's own: devices placed as items with bodies, replaced
// when declared again, gone when they leave; connections listed once and drawn as curves when the
// countdown ends (to a parent's item for a sub-device without one); sub-devices below their
// parent; the device map's hash. The tab's timer is ticked by the test; no display needed.
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/link/EngineQueryRig.h"
#include "manager/surface/SurfaceSpline.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/tabs/overview/HomeComponent.h"

namespace {

using Item = HomeComponent::HomeSurfaceItem;

class HomeComponentTest : public ::testing::Test {
protected:
    HomeComponentTest()
    {
        tab.setSize(1200, 800);
        tab.Initialise();
        tab.GetWorld().stopTimer(); // the test steps the world itself
    }
    ~HomeComponentTest() override
    {
        tab.Reset();
        CVESKCoreLock lock(engine.core());
        for (RemoteDevice*& d : devices)
            ZVG::CTrashCanItem::Release(d);
    }

    // A proxy of a device elsewhere, as a declaration brings it.
    RemoteDevice* Device(const ZVNS::DeviceID& id, const char* name, uint32_t flags = 0, uint32_t inputs = 0,
                         uint32_t outputs = 0)
    {
        CVESKCoreLock lock(engine.core());
        RemoteDevice* d = RemoteDevice::Create(&engine.core());
        d->device = id;
        d->state = RemoteDevice::kStateIdentified;
        d->name = ZVNS::UTF8String(name);
        d->flags = flags;
        d->allInputFlags = inputs;
        d->allOutputFlags = outputs;
        devices.push_back(d);
        return d;
    }
    void Declare(RemoteDevice* d)
    {
        tab.OnDeviceDeclared(d);
        tab.DeliverPending();
    }
    void Connected(const ZVNS::DeviceID& a, const ZVNS::DeviceID& b)
    {
        tab.OnConnectedDeviceResult(ZVG::CRequestHandle(), 1, a, b);
        tab.DeliverPending();
    }
    void Ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            tab.timerCallback();
    }

    ZManagerTest::EngineQueryRig engine;
    HomeComponent tab{&engine.core(), false};
    std::vector<RemoteDevice*> devices;
};

const ZVNS::DeviceID kA(1, 9, 0x100, 0);
const ZVNS::DeviceID kB(1, 9, 0x200, 0);
const ZVNS::DeviceID kC(2, 4, 0x300, 0);

TEST_F(HomeComponentTest, DeclaredDevicesBecomeItemsWithBodiesAndMarks)
{
    Declare(Device(kA, "Alpha", 0, 0x1, 0));
    Declare(Device(kB, "Beta", 0, 0, 0x2));
    Declare(Device(kC, "Hidden", DeviceClass::kHidden));
    Declare(Device(ZVNS::DeviceID(1, 1, 0x400, 0), "Engine", DeviceClass::kVESK));
    ASSERT_EQ(tab.GetDeviceMap().size(), 2);
    Item* a = tab.FindItem(kA);
    Item* b = tab.FindItem(kB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetItemName(), "Alpha");
    EXPECT_TRUE(a->HasLeftArrow());
    EXPECT_FALSE(a->HasRightArrow());
    EXPECT_FALSE(b->HasLeftArrow());
    EXPECT_TRUE(b->HasRightArrow());
    EXPECT_TRUE(a->IsDraggable());
    EXPECT_FALSE(a->IsLevelSelect());
    EXPECT_FALSE(a->GetBubbleAction(ItemAction::kSmartConnect));
    // Top-level items follow the root, carry a body with its skin, and land right of the root.
    for (Item* it : {a, b}) {
        EXPECT_EQ(it->GetAnchor(), tab.GetRoot());
        EXPECT_EQ(it->GetRelation(), SurfaceRelation::kRight);
        ASSERT_TRUE(it->GetBody().IsAttached());
        EXPECT_EQ(it->GetBody().GetSkin(), HomeComponent::kBodySkin);
        EXPECT_GE(it->GetOffset().x, 0);
        EXPECT_LT(it->GetOffset().x, HomeComponent::kScatterWidths * it->getWidth());
        EXPECT_LE(std::abs(it->GetOffset().y), 3 * it->getHeight());
    }
    EXPECT_TRUE(tab.GetWorld().IsEnabled());

    // The physics pushes them apart.
    for (int i = 0; i < 400; ++i)
        tab.GetWorld().Step();
    EXPECT_FALSE(a->getBounds().intersects(b->getBounds()));
}

TEST_F(HomeComponentTest, ConnectionsAreListedOnceAndDrawnWhenTheCountdownEnds)
{
    Declare(Device(kA, "Alpha"));
    Declare(Device(kB, "Beta"));
    Ticks(HomeComponent::kRebuildTicks);
    EXPECT_TRUE(tab.GetCurves().empty());

    Connected(kA, kB);
    Connected(kA, kB); // reported twice: listed once
    ASSERT_EQ(tab.GetConnections().size(), 1u);
    EXPECT_EQ(tab.GetRebuildCountdown(), HomeComponent::kRebuildTicks);
    EXPECT_EQ(tab.GetRecentreCountdown(), HomeComponent::kRecentreTicks);
    Ticks(1);
    EXPECT_TRUE(tab.GetCurves().empty()) << "drawn only when the countdown ends";
    Ticks(1);
    ASSERT_EQ(tab.GetCurves().size(), 1u);
    SurfaceSpline* curve = tab.GetCurves()[0];
    EXPECT_EQ(curve->GetFrom(), tab.FindItem(kA));
    EXPECT_EQ(curve->GetTo(), tab.FindItem(kB));
    EXPECT_EQ(curve->getParentComponent(), &tab.GetViewport());

    // A sub-device of B that has no item of its own is drawn to B's item; an end with no item at
    // all is kept until one comes.
    const ZVNS::DeviceID bSub(kB.major, kB.minor, kB.serial, 3);
    Connected(kA, bSub);
    Connected(kA, kC);
    Ticks(HomeComponent::kRebuildTicks);
    ASSERT_EQ(tab.GetConnections().size(), 3u);
    ASSERT_EQ(tab.GetCurves().size(), 2u);
    EXPECT_EQ(tab.GetCurves()[1]->GetTo(), tab.FindItem(kB));
    Declare(Device(kC, "Gamma"));
    // C's declaration re-reads C's own connections only; the one from A to C stays and is drawn.
    Ticks(HomeComponent::kRebuildTicks);
    EXPECT_EQ(tab.GetCurves().size(), 3u);

    // B leaves: its item goes, and so do the curves to it.
    tab.OnDeviceDisappeared(kB);
    EXPECT_EQ(tab.FindItem(kB), nullptr);
    ASSERT_EQ(tab.GetCurves().size(), 1u);
    EXPECT_EQ(tab.GetCurves()[0]->GetTo(), tab.FindItem(kC));
    // The items left still follow the root (none was handed to a sibling).
    for (SurfaceItem* it = tab.GetFirstItem(); it; it = it->GetNextSibling())
        EXPECT_EQ(it->GetAnchor(), tab.GetRoot());
}

TEST_F(HomeComponentTest, ADeviceDeclaredAgainReplacesItsItemAndDropsItsConnections)
{
    Declare(Device(kA, "Alpha"));
    Declare(Device(kB, "Beta"));
    const ZVNS::DeviceID aSub(kA.major, kA.minor, kA.serial, 7);
    Connected(kA, kB);
    Connected(aSub, kB);
    Connected(kB, kA);
    ASSERT_EQ(tab.GetConnections().size(), 3u);
    juce::Component::SafePointer<Item> old = tab.FindItem(kA);

    Declare(Device(kA, "Alpha 2"));
    EXPECT_EQ(old.getComponent(), nullptr);
    ASSERT_NE(tab.FindItem(kA), nullptr);
    EXPECT_EQ(tab.FindItem(kA)->GetItemName(), "Alpha 2");
    EXPECT_EQ(tab.GetDeviceMap().size(), 2);
    // Both connections whose first end is A (any sub-device) are gone; B's stays.
    ASSERT_EQ(tab.GetConnections().size(), 1u);
    EXPECT_EQ(tab.GetConnections()[0].first, kB);
    // The new item's connections are being read again.
    EXPECT_GE(tab.GetPool().GetCount(), 1u);

    // A change reported for a sub-device of B re-reads all of B's: B's listed connections go
    // (they come back with the answers) and the countdowns restart.
    Ticks(HomeComponent::kRecentreTicks);
    tab.RequeryConnections(ZVNS::DeviceID(kB.major, kB.minor, kB.serial, 4));
    tab.DeliverPending();
    EXPECT_TRUE(tab.GetConnections().empty());
    EXPECT_EQ(tab.GetRebuildCountdown(), HomeComponent::kRebuildTicks);
    EXPECT_EQ(tab.GetRecentreCountdown(), HomeComponent::kRecentreTicks);
}

TEST_F(HomeComponentTest, SubDevicesHangBelowTheirParentAndGoWhenItCollapses)
{
    Declare(Device(kA, "Alpha", DeviceClass::kParent));
    Item* parent = tab.FindItem(kA);
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(parent->GetSubDevicesButton()->isVisible());

    auto found = [&](const ZVNS::DeviceID& id, const char* name, juce::Component* under) {
        auto* m = new HomeComponent::HomeMessage(HomeComponent::kMsgDeviceFound, &tab);
        RemoteDevice* d = Device(id, name);
        m->object.Reset(d);
        m->value = 1;
        m->parent = under;
        tab.PostMessage(m);
        tab.DeliverPending();
    };
    const ZVNS::DeviceID s1(kA.major, kA.minor, kA.serial, 1), s2(kA.major, kA.minor, kA.serial, 2);
    found(s1, "Port 1", parent);
    found(s2, "Port 2", parent);
    found(ZVNS::DeviceID(kA.major, kA.minor, kA.serial, 3), "Hidden port", parent);
    Item* c1 = tab.FindItem(s1);
    Item* c2 = tab.FindItem(s2);
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1->GetParentItem(), parent);
    EXPECT_EQ(c1->GetRelation(), SurfaceRelation::kBelowSubtree);
    EXPECT_EQ(c1->GetOffset(), juce::Point<int>(HomeComponent::kChildDx, HomeComponent::kChildDy));
    EXPECT_FALSE(c1->IsDraggable());
    EXPECT_FALSE(c1->GetBody().IsAttached());
    // The parent's body covers its children.
    EXPECT_TRUE(parent->GetBody().GetRectangle().contains(c2->getBounds()));

    // A sub-device search result whose parent item is gone places nothing.
    found(ZVNS::DeviceID(kA.major, kA.minor, kA.serial, 9), "Orphan", nullptr);
    EXPECT_EQ(tab.FindItem(ZVNS::DeviceID(kA.major, kA.minor, kA.serial, 9)), nullptr);

    // Expanding an item that has children starts no search.
    const size_t before = tab.GetPool().GetCount();
    auto* open = new BaseMessage(ItemMessage::kExpandToggled, parent);
    open->value = 1;
    tab.PostMessage(open);
    tab.DeliverPending();
    EXPECT_EQ(tab.GetPool().GetCount(), before);

    // Collapsing deletes the children and their map entries.
    auto* close = new BaseMessage(ItemMessage::kExpandToggled, parent);
    close->value = 0;
    tab.PostMessage(close);
    tab.DeliverPending();
    EXPECT_EQ(parent->GetFirstChild(), nullptr);
    EXPECT_EQ(tab.FindItem(s1), nullptr);
    EXPECT_EQ(tab.FindItem(s2), nullptr);
    EXPECT_EQ(tab.GetDeviceMap().size(), 1);
    EXPECT_EQ(parent->GetBody().GetRectangle(), parent->getBounds());
}

TEST_F(HomeComponentTest, DeviceMapHashesAndGrows)
{
    struct Case {
        ZVNS::DeviceID key;
        uint32_t hash;
    };
    const Case cases[] = {
        {ZVNS::DeviceID(0, 0, 0, 0), 0},
        {ZVNS::DeviceID(1, 2, 0, 0), 0x00010002},
        {ZVNS::DeviceID(1, 2, 0x00010002, 0), 0},
        {ZVNS::DeviceID(0xFFFF, 0xFFFF, 0, 0xFFFF), 0xFFFF0000}, // (0xFFFF << 16) + 0xFFFF = 0xFFFFFFFF
        {ZVNS::DeviceID(4, 3, 0x12345678, 0x5000), 0x00040003u ^ 0x5000u ^ 0x12345678u},
    };
    HomeComponent::DeviceKeyHash h;
    for (const Case& c : cases) {
        EXPECT_EQ(HomeComponent::DeviceKeyHash::Hash(c.key), c.hash) << c.key.ToString();
        EXPECT_EQ(h.generateHash(c.key, HomeComponent::kMapSlots), int(c.hash % HomeComponent::kMapSlots));
    }
    // The map doubles its slots past 1.5 items per slot.
    HomeComponent::DeviceMap map(HomeComponent::kMapSlots);
    for (uint32_t i = 0; i <= 152; ++i)
        map.set(ZVNS::DeviceID(1, 9, i, 0), nullptr);
    EXPECT_EQ(map.getNumSlots(), 2 * HomeComponent::kMapSlots);
    EXPECT_TRUE(map.contains(ZVNS::DeviceID(1, 9, 17, 0)));
    EXPECT_FALSE(map.contains(ZVNS::DeviceID(1, 9, 17, 1)));
}

// The timer only counts the rebuild and re-centring down: at rest it does not run, shown or not.
TEST_F(HomeComponentTest, TheTimerRunsOnlyWhileShownAndCountingDown)
{
    tab.OnShown();
    EXPECT_FALSE(tab.isTimerRunning()) << "nothing to count down";
    Declare(Device(kA, "Alpha"));
    Declare(Device(kB, "Beta"));
    Connected(kA, kB);
    ASSERT_GT(tab.GetRecentreCountdown(), 0);
    EXPECT_TRUE(tab.isTimerRunning());
    tab.OnHidden();
    EXPECT_FALSE(tab.isTimerRunning());
    // Shown again with the count unfinished: it runs on, and stops once both are done.
    tab.OnShown();
    EXPECT_TRUE(tab.isTimerRunning());
    Ticks(HomeComponent::kRecentreTicks);
    EXPECT_EQ(tab.GetRebuildCountdown(), 0);
    EXPECT_EQ(tab.GetRecentreCountdown(), 0);
    EXPECT_FALSE(tab.isTimerRunning());
    // Hidden, a new count waits for the tab to show.
    tab.OnHidden();
    Connected(kB, kA);
    EXPECT_GT(tab.GetRebuildCountdown(), 0);
    EXPECT_FALSE(tab.isTimerRunning());
    tab.OnShown();
    EXPECT_TRUE(tab.isTimerRunning());
    tab.OnHidden();
}

TEST_F(HomeComponentTest, TheEndOfARefreshSearchRecentres)
{

    Declare(Device(kA, "Alpha"));
    Declare(Device(kB, "Beta"));
    // Move the content away; the end of a search after a refresh brings it back to the middle.
    tab.GetRoot()->setTopLeftPosition(-3000, -3000);
    auto* done = new HomeComponent::HomeMessage(HomeComponent::kMsgSearchEnded, &tab);
    tab.PostMessage(done);
    tab.DeliverPending();
    EXPECT_FALSE(tab.IsRefreshed());
    EXPECT_LT(tab.GetRoot()->getX(), -1000) << "no refresh: no re-centring";

    // After a refresh (which empties the surface and searches again) it does.
    tab.Refresh();
    EXPECT_TRUE(tab.IsRefreshed());
    EXPECT_EQ(tab.GetDeviceMap().size(), 0);
    EXPECT_EQ(tab.GetFirstItem(), nullptr);
    // A device the search found (a declared one would re-centre by itself).
    auto* found = new HomeComponent::HomeMessage(HomeComponent::kMsgDeviceFound, &tab);
    RemoteDevice* d = Device(kA, "Alpha");
    found->object.Reset(d);
    tab.PostMessage(found);
    tab.DeliverPending();
    ASSERT_NE(tab.FindItem(kA), nullptr);
    EXPECT_TRUE(tab.IsRefreshed());
    tab.GetRoot()->setTopLeftPosition(-3000, -3000);
    tab.PostMessage(new HomeComponent::HomeMessage(HomeComponent::kMsgSearchEnded, &tab));
    tab.DeliverPending();
    EXPECT_FALSE(tab.IsRefreshed());
    EXPECT_EQ(tab.GetRebuildCountdown(), HomeComponent::kRebuildTicks);
    const auto box = tab.FindItem(kA)->GetTargetBounds();
    EXPECT_TRUE(tab.GetViewport().getLocalBounds().contains(box.getCentre()));
}

} // namespace

TEST_F(HomeComponentTest, TheServiceGoneTakesTheRemoteDevicesAwayUntilTheNextSession)
{
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown);
        if (shown)
            tab.TabShown();
        Declare(Device(kA, "Alpha"));
        Declare(Device(kB, "Beta"));
        ASSERT_EQ(tab.GetDeviceMap().size(), 2);

        // The engine lost the service: shown or hidden, the tab keeps none of the other machines'
        // devices, and the next session refreshes it.
        BaseMessage gone(TabMessage::kEngineDisconnected, &tab);
        tab.HandleMessage(gone);
        EXPECT_EQ(tab.GetDeviceMap().size(), 0);
        EXPECT_EQ(tab.FindItem(kA), nullptr);
        EXPECT_EQ(tab.FindItem(kB), nullptr);
        EXPECT_TRUE(tab.IsRefreshPending());
        if (shown)
            tab.TabHidden();
    }
}
