// The Connect tab and its items on the component tree: the top-level list of sending devices
// (sorted by name, whatever the names), a device found again, a device that leaves with its
// items and its bubble, the target search under an output, a route the engine refuses, the
// output and destination items' looks and actions, the navigation path replayed after a
// rebuild, and device and output items closed while an engine thread delivers their results.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/ContextualBubble.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DevicePopups.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/connect/ConnectionComponent.h"

namespace {

class ConnectTabTest : public ::testing::Test {
protected:
    ConnectTabTest()
    {
        core = CTCPIPVESKCore::Create(1);
        tab = std::make_unique<ConnectionComponent>(core, false);
        tab->setSize(1200, 800);
        tab->Initialise();
    }
    ~ConnectTabTest() override
    {
        tab.reset();
        {
            CVESKCoreLock lock(*core);
            for (RemoteDevice*& d : devices)
                ZVG::CTrashCanItem::Release(d);
        }
        core->Destroy();
    }
    RemoteDevice* Device(const juce::String& name, ZVNS::DeviceID id, uint32_t flags = 0)
    {
        CVESKCoreLock lock(*core);
        RemoteDevice* d = RemoteDevice::Create(core);
        d->device = id;
        d->name = ZVNS::UTF8String(name.toRawUTF8());
        d->hostName = ZVNS::UTF8String("studio");
        d->flags = flags;
        d->allOutputFlags = 0x8000000D;
        d->state = RemoteDevice::kStateIdentified;
        devices.push_back(d);
        return d;
    }
    void Found(RemoteDevice* d)
    {
        tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), d));
        tab->DeliverPending();
    }
    void Deliver(int type, juce::Component* target)
    {
        tab->PostMessage(new BaseMessage(type, target));
        tab->DeliverPending();
    }
    std::vector<juce::String> TopLevelNames() const
    {
        std::vector<juce::String> names;
        for (SurfaceItem* s = tab->GetFirstItem(); s; s = s->GetNextSibling())
            names.push_back(static_cast<BaseSurfaceComponent*>(s)->GetItemName());
        return names;
    }
    static std::vector<juce::String> VisibleButtons(const ContextualBubble& b)
    {
        std::vector<juce::String> labels;
        for (auto* button : b.GetButtons())
            if (button->isVisible())
                labels.push_back(button->getName());
        return labels;
    }

    CTCPIPVESKCore* core = nullptr;
    std::vector<RemoteDevice*> devices;
    std::unique_ptr<ConnectionComponent> tab;
};

TEST_F(ConnectTabTest, SendersAreListedByNameWhateverTheNames)
{
    const juce::String longName = juce::String::repeatedString("x", 300);
    const juce::String nonAscii = juce::CharPointer_UTF8("\xc3\x9c" "bersicht \xe6\x97\xa5\xe6\x9c\xac");
    const juce::String names[] = {"Synth", "", longName, nonAscii, "Arp", "synth"};
    uint32_t serial = 1;
    for (const juce::String& n : names)
        Found(Device(n, {1, 0x40, serial++, 0}));
    // Code-point order: the empty name first, capitals before small letters, non-ASCII last.
    const std::vector<juce::String> want = {"", "Arp", "Synth", "synth", longName, nonAscii};
    EXPECT_EQ(TopLevelNames(), want);
    auto* first = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getWidth(), DeviceComponent::kWidth);
    EXPECT_EQ(first->GetType(), SurfaceItemType::kDevice);
    EXPECT_EQ(first->GetSubKind(), ConnectionComponent::kModeSenders);
    EXPECT_EQ(first->GetSecondLine(), "on studio");
    EXPECT_TRUE(first->GetBubbleAction(ItemAction::kInfo));
    EXPECT_FALSE(first->GetBubbleAction(ItemAction::kClearDestinations));
    // Stacked one below the other, each item as high as the first.
    SurfaceItem* second = first->GetNextSibling();
    EXPECT_EQ(second->getY(), first->getBottom());
    EXPECT_EQ(second->getX(), first->getX());
    // The long name is cut by the item, not by the list: it keeps its whole text.
    EXPECT_EQ(static_cast<BaseSurfaceComponent*>(tab->FindDeviceItem({1, 0x40, 3, 0}, 1))->GetItemName(), longName);
}

TEST_F(ConnectTabTest, ADeviceFoundAgainIsUpdatedNotDuplicated)
{
    RemoteDevice* d = Device("Keys", {1, 0x40, 7, 0});
    Found(d);
    RemoteDevice* renamed = Device("Keys 2", {1, 0x40, 7, 0});
    Found(renamed);
    ASSERT_EQ(TopLevelNames().size(), 1u);
    auto* item = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    EXPECT_EQ(item->GetRemoteDevice(), renamed);
    EXPECT_EQ(item->GetItemName(), "Keys 2");
}

TEST_F(ConnectTabTest, HiddenAndEngineDevicesAreNotDeclaredToTheList)
{
    tab->OnDeviceDeclared(Device("hidden", {1, 0x40, 1, 0}, DeviceClass::kHidden));
    tab->OnDeviceDeclared(Device("engine", {1, 0x40, 2, 0}, DeviceClass::kVESK));
    tab->OnDeviceDeclared(Device("shown", {1, 0x40, 3, 0}));
    tab->DeliverPending();
    EXPECT_EQ(TopLevelNames(), std::vector<juce::String>{"shown"});
}

TEST_F(ConnectTabTest, ADeviceThatLeavesTakesItsItemsAndBubbleAtEveryLevel)
{
    RemoteDevice* a = Device("A", {1, 0x40, 1, 0});
    RemoteDevice* b = Device("B", {1, 0x40, 2, 0});
    Found(a);
    Found(b);
    auto* itemB = dynamic_cast<DeviceComponent*>(tab->FindDeviceItem(b->device, 2));
    ASSERT_NE(itemB, nullptr);
    itemB->Select(true);
    tab->DeliverPending();
    ContextualBubble* bubble = tab->GetBubble();
    ASSERT_NE(bubble, nullptr);
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->GetItem(), itemB);
    EXPECT_EQ(VisibleButtons(*bubble), std::vector<juce::String>{"Info..."});
    // B also shows as a target under A's output.
    auto* itemA = dynamic_cast<DeviceComponent*>(tab->FindDeviceItem(a->device, 2));
    auto* out = new OutputComponent(*itemA, SurfaceItemType::kOutput, 2, 0x8000000D, {}, "Ch1", "", tab.get(), 0);
    out->AddToParent(itemA, SurfaceRelation::kRight, 8, 0, false);
    Deliver(ItemMessage::kAddDestination, out);
    Found(b);
    ASSERT_NE(tab->GetLinkItem(), nullptr);
    ASSERT_NE(tab->FindDeviceItem(b->device, ConnectionComponent::kModeDestinations), nullptr);

    tab->TabShown();
    tab->OnDeviceDisappeared(b->device);
    tab->DeliverPending();
    EXPECT_EQ(tab->FindDeviceItem(b->device, BaseSurfaceComponent::kAnySubKind), nullptr);
    EXPECT_EQ(TopLevelNames(), std::vector<juce::String>{"A"});
    // The bubble that was bound to B is hidden (or gone with the items).
    if (ContextualBubble* now = tab->GetBubble()) {
        EXPECT_FALSE(now->isVisible());
    }
    // A and its output stay.
    EXPECT_EQ(tab->FindOutputItem(a->device, 2), out);
}

TEST_F(ConnectTabTest, AddDestinationSearchesUnderALinkAndARefusedRouteSaysWhy)
{
    RemoteDevice* a = Device("A", {1, 0x40, 1, 0});
    RemoteDevice* b = Device("B", {1, 0x40, 2, 0});
    Found(a);
    auto* itemA = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    auto* out = new OutputComponent(*itemA, SurfaceItemType::kOutput, 2, 0x8000000D, {}, "Ch1", "", tab.get(), 0);
    out->AddToParent(itemA, SurfaceRelation::kRight, 8, 0, false);
    Deliver(ItemMessage::kAddDestination, out);
    EXPECT_EQ(tab->GetBrowseMode(), ConnectionComponent::kModeDestinations);
    EXPECT_EQ(tab->GetClassMask(), 0x80000000u);
    NetworkLinkComponent* link = tab->GetLinkItem();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetParentItem(), out);
    EXPECT_EQ(link->getWidth(), NetworkLinkComponent::kWidth);
    EXPECT_EQ(link->getHeight(), out->getHeight());
    EXPECT_EQ(link->getX(), out->getRight() + 8);

    // The target device hangs under the link; its input item is what the user opens.
    Found(b);
    auto* target = dynamic_cast<DeviceComponent*>(tab->FindDeviceItem(b->device, ConnectionComponent::kModeDestinations));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->GetParentItem(), link);
    EXPECT_FALSE(target->IsQueryEnabled());
    auto* input = new InputComponent(*target, target->GetSubKind(), 1, 0x8000000D, {}, "Ch1", "", tab.get());
    input->AddToParent(target, SurfaceRelation::kRight, 8, 0, false);
    EXPECT_FALSE(input->IsSelectable());
    // This engine never connected: the output's device cannot be reached, and the user reads so.
    {
        CVESKCoreLock lock(*core);
        a->state |= RemoteDevice::kStateUnreachable;
    }
    // The user had dragged the content so that the output's device lies off to the left.
    tab->GetRoot()->setTopLeftPosition(tab->GetRoot()->getPosition() + juce::Point<int>(-600 - itemA->getX(), 0));
    input->Select(true);
    tab->DeliverPending();
    EXPECT_EQ(tab->GetNotice(), "Adding the destination failed: the device cannot be reached.");
    // The output selected again comes back into view with its device.
    EXPECT_GE(itemA->getX(), BaseTabComponent::kMarginLeft);
    EXPECT_LE(out->getRight() + out->GetViewReserve(),
              tab->getWidth() + BaseTabComponent::kMarginLeft - BaseTabComponent::kMarginRight);
    EXPECT_TRUE(tab->GetNoticeLabel().isVisible());
    // Nothing stale: the search results went with the reselected output, which is selected again.
    EXPECT_EQ(tab->GetLinkItem(), nullptr);
    EXPECT_EQ(tab->FindDeviceItem(b->device, BaseSurfaceComponent::kAnySubKind), nullptr);
    EXPECT_EQ(tab->GetSelectedItem(), out);
    // A refresh clears the notice.
    tab->Refresh();
    EXPECT_FALSE(tab->GetNoticeLabel().isVisible());
}

TEST_F(ConnectTabTest, ClassMaskOfAnOutput)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x8000000D, 0x80000000}, {0x4000000C, 0x40000000}, {0x00088000, 0}, {0x0000000D, 0xD}, {0x01000FFF, 0xFFF}};
    for (const auto& [flags, mask] : cases)
        EXPECT_EQ(ConnectionComponent::ClassMaskFor(flags), mask) << std::hex << flags;
}

TEST_F(ConnectTabTest, OutputItemsActionsByKindAndDestinationLinksJoin)
{
    Found(Device("A", {1, 0x40, 1, 0}));
    auto* dev = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    struct Case {
        uint32_t flags;
        int type;
        std::vector<int> actions;
    };
    const Case cases[] = {
        {0x8000000D, SurfaceItemType::kOutput, {ItemAction::kInfo, ItemAction::kAddDestination}},
        {0x00088000, SurfaceItemType::kOutputClock, {ItemAction::kInfo, ItemAction::kAddClockListener}},
        {0x00040000, SurfaceItemType::kOutputController, {ItemAction::kInfo}},
        {0x01000000, SurfaceItemType::kOutput, {ItemAction::kLocked, ItemAction::kInfo, ItemAction::kAddDestination}},
        {0x04000000, SurfaceItemType::kOutput,
         {ItemAction::kSingleTarget, ItemAction::kInfo, ItemAction::kAddDestination}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(OutputComponent::TypeForFlags(c.flags), c.type);
        OutputComponent out(*dev, c.type, 3, c.flags, {}, "o", "", tab.get(), 0);
        std::vector<int> on;
        for (int code = 0; code < BaseSurfaceComponent::kActionCount; ++code)
            if (out.GetBubbleAction(code))
                on.push_back(code);
        EXPECT_EQ(on, c.actions) << std::hex << c.flags;
        EXPECT_EQ(out.getWidth(), OutputComponent::kWidth);
    }

    // Two destinations: two links joined by their connectors; one without a device is unreachable.
    auto* out = new OutputComponent(*dev, SurfaceItemType::kOutput, 2, 0x8000000D, {}, "Ch1", "", tab.get(), 0);
    out->AddToParent(dev, SurfaceRelation::kRight, 8, 0, false);
    for (int i = 0; i < 2; ++i) {
        auto* m = new OutputComponent::OutMessage(OutputComponent::OutMessage::kDestination);
        m->endpoint = ZVNS::Endpoint({1, 0x40, 9, 0}, uint16_t(i));
        m->name = "Target " + juce::String(i);
        m->machine = i == 0 ? "studio" : "";
        if (i == 0) {
            m->device.Reset(Device("Target", {1, 0x40, 9, 0}));
        }
        out->PostMessage(m);
    }
    out->DeliverPending();
    auto* link1 = dynamic_cast<NetworkLinkComponent*>(out->GetFirstChild());
    ASSERT_NE(link1, nullptr);
    auto* link2 = dynamic_cast<NetworkLinkComponent*>(link1->GetNextSibling());
    ASSERT_NE(link2, nullptr);
    EXPECT_FALSE(link1->HasConnectorUp());
    EXPECT_TRUE(link1->HasConnectorDown());
    EXPECT_TRUE(link2->HasConnectorUp());
    EXPECT_FALSE(link2->HasConnectorDown());
    EXPECT_FALSE(link1->IsUnreachable());
    EXPECT_TRUE(link2->IsUnreachable());
    auto* d1 = dynamic_cast<DestinationComponent*>(link1->GetFirstChild());
    auto* d2 = dynamic_cast<DestinationComponent*>(link2->GetFirstChild());
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(d1->GetSecondLine(), "on studio");
    EXPECT_EQ(d2->GetSecondLine(), "");
    EXPECT_EQ(d1->getWidth(), DestinationComponent::kWidth);
    EXPECT_EQ(d1->getX(), link1->getRight());
    EXPECT_TRUE(d1->GetBubbleAction(ItemAction::kDelete));
    // With destinations counted, the output's bubble offers, in order: Info..., Add destination,
    // Clear destinations; the count shows on the item.
    out->OnDestinationCountResult(nullptr, 1, 2, 2);
    out->DeliverPending();
    EXPECT_EQ(out->GetDestinationCount(), 2);
    tab->ShowBubble(out);
    ASSERT_NE(tab->GetBubble(), nullptr);
    const std::vector<juce::String> buttons = {"Info...", "Add destination", "Clear destinations"};
    EXPECT_EQ(VisibleButtons(*tab->GetBubble()), buttons);
    // Delete asks the tab, which removes the destination from the output above and reselects it.
    EXPECT_TRUE(d1->OnBubbleAction(ItemAction::kDelete) == false);
    tab->DeliverPending();
    EXPECT_EQ(tab->GetSelectedItem(), out);
}

TEST_F(ConnectTabTest, PortInformationPopups)
{
    Found(Device("A", {1, 0x40, 1, 0}));
    auto* dev = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    ZVNS::SectionID section;
    section.SetType(2, 0x10000000);
    section.index = 0xFFFF;
    OutputComponent out(*dev, SurfaceItemType::kOutput, 5, 0x8000000D, section, "Ch4", "Separate streams", tab.get(), 0);
    InputComponent in(*dev, 2, 3, 0x00008000, section, "Clock in", "", tab.get());
    std::vector<std::pair<juce::String, juce::StringArray>> shown;
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
        juce::StringArray rows;
        for (auto* row : dynamic_cast<SettingsBox&>(content).GetItems().GetRows())
            if (auto* label = dynamic_cast<SettingsBoxTitleAndLabel*>(row))
                rows.add(label->getName() + " " + label->GetText());
        shown.push_back({title, rows});
        return 0;
    });
    out.OnBubbleAction(ItemAction::kInfo);
    in.OnBubbleAction(ItemAction::kInfo);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Output info");
    ASSERT_GE(shown[0].second.size(), 4);
    EXPECT_EQ(shown[0].second[0], "Output ID: 5");
    EXPECT_TRUE(shown[0].second[1].startsWith("Caps: ")) << shown[0].second[1];
    EXPECT_EQ(shown[0].second[2], "Section name: Separate streams");
    EXPECT_TRUE(shown[0].second[3].startsWith("SectionID: ")) << shown[0].second[3];
    EXPECT_EQ(shown[1].first, "Input info");
    EXPECT_EQ(shown[1].second[0], "Input ID: 3");
    EXPECT_EQ(out.GetOpenPopup(), nullptr);
}

TEST_F(ConnectTabTest, CableTitles)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Out 1/A", "Out 1"}, {"Synth>Port/2", "Synth"}, {"Plain", "Plain"}, {"", ""}, {"/lead", ""}};
    for (const auto& [name, title] : cases)
        EXPECT_EQ(MIDICableComponent::CableTitle(name), title) << name;
    EXPECT_EQ(MachineLine(""), "");
    EXPECT_EQ(MachineLine("box"), "on box");
}

TEST_F(ConnectTabTest, NavigationPathDrillsDownAndIsReplayedAfterARebuild)
{
    RemoteDevice* a = Device("A", {1, 0x40, 1, 0});
    RemoteDevice* b = Device("B", {1, 0x40, 2, 0});
    Found(a);
    Found(b);
    auto* itemB = tab->FindDeviceItem(b->device, 2);
    itemB->Select(true);
    tab->DeliverPending(); // the device-opened message builds the path
    ASSERT_EQ(tab->GetViewPath().GetCurrentPath().size(), 1u);
    EXPECT_EQ(tab->GetViewPath().GetCurrentPath()[0].deviceSerial, 2u);

    // Rebuilt (a refresh clears the surface), the devices come back and the path is replayed.
    tab->Refresh();
    EXPECT_EQ(tab->GetFirstItem(), nullptr);
    tab->RestoreViewPath();
    Found(a);
    Found(b);
    Deliver(ItemMessage::kSearchDone, tab.get());
    EXPECT_EQ(tab->GetCurrentItem(int(tab->FindDeviceItem(b->device, 2)->GetDepth())), tab->FindDeviceItem(b->device, 2));
    EXPECT_EQ(tab->GetSelectedItem(), tab->FindDeviceItem(b->device, 2));
    // And back: opening A makes the path A's.
    tab->FindDeviceItem(a->device, 2)->Select(true);
    tab->DeliverPending();
    ASSERT_EQ(tab->GetViewPath().GetCurrentPath().size(), 1u);
    EXPECT_EQ(tab->GetViewPath().GetCurrentPath()[0].deviceSerial, 1u);
}

// The engine delivers results on its own threads under its lock, while the GUI thread closes the
// items that asked (each close cancels the item's requests and raises its cancelling flag for the
// while). The close must meet those results under the same lock: the ThreadSanitizer build of
// this program reports any access of the flag outside it.
TEST_F(ConnectTabTest, ItemsClosedWhileTheEngineDeliversTheirResults)
{
    RemoteDevice* d = Device("Keys", {1, 0x40, 7, 0});
    Found(d);
    auto* device = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    ASSERT_NE(device, nullptr);
    auto* output = new OutputComponent(*device, SurfaceItemType::kOutput, 1, 0, {}, "Out", "", tab.get(), 0);
    output->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);

    constexpr int kRounds = 300;
    std::latch start(2);
    std::thread engine([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            CVESKCoreLock lock(*core);
            device->OnFindResult(nullptr, true, d, nullptr);
            output->OnDetailedDestinationResult(nullptr, 1, 1, 0, 0, ZVNS::Endpoint(d->device, 0), d,
                                                ZVNS::UTF8String("In"), ZVNS::UTF8String("studio"));
        }
    });
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
        device->OnDeselectedHook();
        output->OnDeselectedHook();
    }
    engine.join();

    // Closed once more after the last result: nothing asked stays pending and nothing delivered
    // adds an item.
    device->OnDeselectedHook();
    output->OnDeselectedHook();
    EXPECT_EQ(device->GetPool().GetCount(), 0u);
    EXPECT_EQ(output->GetPool().GetCount(), 0u);
    device->DeliverPending();
    output->DeliverPending();
    EXPECT_EQ(device->GetFirstChild(), output);
    EXPECT_EQ(output->GetNextSibling(), nullptr);
    EXPECT_EQ(output->GetFirstChild(), nullptr);
}

} // namespace
