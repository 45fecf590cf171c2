// Controller outputs and their controller items on the component tree: the listing, the
// assignment's bubble action, a refresh that changes nothing or re-lists, the information
// pop-up, the tab's browse, unassign and assign operations, and a device that leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/items/ControllerComponent.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ParamComponent.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/connect/ConnectionComponent.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/SettingsBox.h"
#include "protocol/wire/MessagesSMControl.h"
#include "tests/manager/link/EngineQueryRig.h"

namespace {

// Packs the three words of a controller ID in order: type, output, instance. For example
// Ctrl(0xFFFE, 3, 2) is what the information pop-up test reads back as Types -2 (0xFFFE taken as a
// signed 16-bit value), Output ID 3 and Instance 2.
ZVNS::ControllerID Ctrl(uint16_t type, uint16_t output, uint16_t instance)
{
    ZVNS::ControllerID c;
    c.words[0] = type;
    c.words[1] = output;
    c.words[2] = instance;
    return c;
}

// Each test starts from one found device "Pad" with a controller output, ID 3, hung to the right
// of its item. The tests then play the engine by calling the items' result callbacks directly,
// under the core lock.
class ControllerItemTest : public ::testing::Test {
protected:
    // The order matters. The tab must be sized and initialised before the kDeviceFound message is
    // delivered, and that message must be delivered before GetFirstItem can return the device item
    // that the output is built on.
    ControllerItemTest()
    {
        core = CTCPIPVESKCore::Create(1);
        tab = std::make_unique<ConnectionComponent>(core, false);
        tab->setSize(1200, 800);
        tab->Initialise();
        device = Device("Pad", 1);
        tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), device));
        tab->DeliverPending();
        deviceItem = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
        // The output is created on the heap and attached with AddToParent. The fixture keeps only
        // a raw pointer to it and never deletes it itself.
        output = new OutputComponent(*deviceItem, SurfaceItemType::kOutputController, 3, 0x00040000, {}, "Knobs", "",
                                     tab.get(), 0);
        output->AddToParent(deviceItem, SurfaceRelation::kRight, 8, 0, false);
    }
    // The tab is released first, while the devices it shows still exist. The devices then go to
    // the trash can under the core lock, and the core is destroyed last.
    ~ControllerItemTest() override
    {
        tab.reset();
        {
            CVESKCoreLock lock(*core);
            for (RemoteDevice*& d : devices)
                ZVG::CTrashCanItem::Release(d);
        }
        core->Destroy();
    }
    // Creates an identified device under the core lock and records it for release in the
    // destructor. The serial fills the third word of the ID, so Device("Synth", 2) gets {1, 0x40,
    // 2, 0}.
    RemoteDevice* Device(const char* name, uint32_t serial)
    {
        CVESKCoreLock lock(*core);
        RemoteDevice* d = RemoteDevice::Create(core);
        d->device = {1, 0x40, serial, 0};
        d->name = ZVNS::UTF8String(name);
        d->allOutputFlags = 0x8000000D;
        d->state = RemoteDevice::kStateIdentified;
        devices.push_back(d);
        return d;
    }
    // The engine answers the output's controller listing: each controller, then the end.
    void ListControllers(const std::vector<std::pair<ZVNS::ControllerID, uint16_t>>& controllers)
    {
        {
            // The results are given under the core lock, as the engine would give them. They only
            // queue messages; nothing changes in the tree until delivery.
            CVESKCoreLock lock(*core);
            // Each pair becomes one status-1 result carrying that assignment. The other values are
            // fixed: 0x10 and 0x20, which the items expose as sourceKind and sourceParameter, and
            // 7, which they expose as targetParameter.
            for (const auto& [id, assignment] : controllers)
                output->OnControllerInfoResult(nullptr, 1, {}, id, ZVNS::UTF8String("Knob"), 0x10, 0x20, assignment,
                                               7, 1, 0);
            // The status-0 result with empty fields ends the listing.
            output->OnControllerInfoResult(nullptr, 0, {}, {}, ZVNS::UTF8String(), 0, 0, 0, 0, 0, 0);
        }
        // Delivered on this thread after the lock is released. This is when the controller items
        // are actually added under the output.
        output->DeliverPending();
    }
    // Only ControllerComponent children count. Other children of the output, such as links, are
    // passed over.
    std::vector<ControllerComponent*> Controllers() const
    {
        std::vector<ControllerComponent*> items;
        for (SurfaceItem* s = output->GetFirstChild(); s; s = s->GetNextSibling())
            if (auto* c = dynamic_cast<ControllerComponent*>(s))
                items.push_back(c);
        return items;
    }

    CTCPIPVESKCore* core = nullptr;
    std::vector<RemoteDevice*> devices;
    RemoteDevice* device = nullptr;
    std::unique_ptr<ConnectionComponent> tab;
    DeviceComponent* deviceItem = nullptr;
    OutputComponent* output = nullptr;
};

TEST_F(ControllerItemTest, ListedUnderTheOutputWithTheirAssignment)
{
    // The baseline is taken first, so the check below counts only what the listing itself queued
    // on the tab.
    const int queuedBefore = tab->GetQueuedCount();
    // The first controller is assigned (1) and the second is not (0). This is why only the first
    // one offers Unassign below.
    ListControllers({{Ctrl(0x102, 3, 0), 1}, {Ctrl(0x102, 3, 1), 0}});
    // The output's controllers are loaded (the "next" requests this engine cannot send end too).
    EXPECT_GE(tab->GetQueuedCount(), queuedBefore + 1);
    const std::vector<ControllerComponent*> items = Controllers();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->GetType(), SurfaceItemType::kController);
    EXPECT_EQ(items[0]->getWidth(), ControllerComponent::kWidth);
    // The controllers sit kChildGap to the right of the output and are stacked one below the
    // other.
    EXPECT_EQ(items[0]->getX(), output->getRight() + ControllerComponent::kChildGap);
    EXPECT_EQ(items[1]->getY(), items[0]->getBottom());
    EXPECT_EQ(items[0]->GetItemName(), "Knob");
    EXPECT_TRUE(items[0]->IsSelectable());
    EXPECT_EQ(items[0]->GetInfo().sourceKind, 0x10);
    EXPECT_EQ(items[0]->GetInfo().sourceParameter, 0x20);
    EXPECT_EQ(items[0]->GetInfo().targetParameter, 7);
    // Only an assigned controller can be unassigned; both can be browsed for and assigned.
    EXPECT_TRUE(items[0]->GetBubbleAction(ItemAction::kUnassign));
    EXPECT_FALSE(items[1]->GetBubbleAction(ItemAction::kUnassign));
    for (ControllerComponent* c : items)
        for (int action : {ItemAction::kInfo, ItemAction::kBrowse, ItemAction::kAssign})
            EXPECT_TRUE(c->GetBubbleAction(action)) << action;
}

TEST_F(ControllerItemTest, ARefreshChangesNothingUnlessTheAssignmentChanged)
{
    ListControllers({{Ctrl(1, 3, 0), 0}});
    ControllerComponent* c = Controllers().at(0);
    {
        CVESKCoreLock lock(*core);
        // This result repeats the listed source, assignment and target and differs only in its
        // last word, 9. No message is queued for it.
        c->OnControllerInfoResult(nullptr, 1, {}, c->GetControllerId(), {}, 0x10, 0x20, 0, 7, 1, 9);
    }
    EXPECT_EQ(c->GetQueuedCount(), 0); // the same assignment and target (the further word aside)
    {
        CVESKCoreLock lock(*core);
        // A status-0 result is ignored even though it carries assignment 5.
        c->OnControllerInfoResult(nullptr, 0, {}, {}, {}, 0, 0, 5, 0, 0, 0); // a failure is no news
        // Here the assignment changes to 2 and the target to 8, so one update is queued. It is
        // applied only when DeliverPending runs.
        c->OnControllerInfoResult(nullptr, 1, {}, c->GetControllerId(), {}, 0x10, 0x20, 2, 8, 1, 0);
    }
    EXPECT_EQ(c->GetQueuedCount(), 1);
    c->DeliverPending();
    EXPECT_EQ(c->GetInfo().assignment, 2);
    EXPECT_EQ(c->GetInfo().targetParameter, 8);
    EXPECT_TRUE(c->GetBubbleAction(ItemAction::kUnassign));
}

TEST_F(ControllerItemTest, DestinationParametersBehindLinks)
{
    ListControllers({{Ctrl(1, 3, 0), 1}});
    ControllerComponent* c = Controllers().at(0);
    // Each destination-parameter message becomes a link holding a DestinationParamComponent. The
    // links are joined: the first has a connector down and the second a connector up.
    for (const char* text : {"Synth|Cutoff", "Keys|Volume"}) {
        auto* m = new ControllerComponent::CtrlMessage(ControllerComponent::CtrlMessage::kDestinationParameter);
        m->text = text;
        m->machine = "studio";
        c->PostMessage(m);
    }
    c->DeliverPending();
    auto* first = dynamic_cast<NetworkLinkComponent*>(c->GetFirstChild());
    ASSERT_NE(first, nullptr);
    auto* second = dynamic_cast<NetworkLinkComponent*>(first->GetNextSibling());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->HasConnectorDown());
    EXPECT_TRUE(second->HasConnectorUp());
    auto* target = dynamic_cast<DestinationParamComponent*>(first->GetFirstChild());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->GetItemName(), "Synth|Cutoff");
    // A destination that failed ends the listing for the tab; unknown devices are passed over.
    {
        // The engine ends the next destination's request only once it has the lock.
        CVESKCoreLock lock(*core);
        // A status-1 result without a device queues nothing on the controller.
        c->OnDetailedDestinationResult(nullptr, 1, 3, 0, 0, {}, nullptr, ZVNS::UTF8String("Gone"), {});
        EXPECT_EQ(c->GetQueuedCount(), 0);
        const int queuedBefore = tab->GetQueuedCount();
        // A status-0 result ends the listing: one message is queued on the tab. This is checked
        // while the lock is still held.
        c->OnDetailedDestinationResult(nullptr, 0, 3, 0, 1, {}, nullptr, {}, {});
        EXPECT_EQ(tab->GetQueuedCount(), queuedBefore + 1);
    }
    c->DeliverPending();
    // After delivery, no third link has been added.
    EXPECT_EQ(second->GetNextSibling(), nullptr);
}

TEST_F(ControllerItemTest, InformationPopup)
{
    ListControllers({{Ctrl(0xFFFE, 3, 2), 0}});
    std::vector<juce::String> rows;
    juce::String title;
    // The runner replaces the modal dialog with this lambda, which returns 0. It records the title
    // and the rows that are title-and-label rows, each as "name text".
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& t, juce::Component& content) {
        title = t;
        for (auto* row : dynamic_cast<SettingsBox&>(content).GetItems().GetRows())
            if (auto* label = dynamic_cast<SettingsBoxTitleAndLabel*>(row))
                rows.push_back(label->getName() + " " + label->GetText());
        return 0;
    });
    Controllers().at(0)->OnBubbleAction(ItemAction::kInfo);
    EXPECT_EQ(title, "Controller info");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].startsWith("Controller ID: [")) << rows[0];
    EXPECT_EQ(rows[1], "- Types: -2");
    EXPECT_EQ(rows[2], "- Output ID: 3");
    EXPECT_EQ(rows[3], "- Instance: 2");
}

TEST_F(ControllerItemTest, BrowseUnassignAndAssignThroughTheTab)
{
    ListControllers({{Ctrl(1, 3, 0), 1}});
    ControllerComponent* c = Controllers().at(0);
    // Unassign: this engine cannot reach the device, and the user reads so.
    EXPECT_TRUE(c->OnBubbleAction(ItemAction::kUnassign));
    tab->DeliverPending();
    EXPECT_TRUE(tab->GetNotice().startsWith("Unassigning the controller failed")) << tab->GetNotice();

    // Browse: a search for explorable inputs under a link below the controller.
    EXPECT_TRUE(c->OnBubbleAction(ItemAction::kBrowse));
    tab->DeliverPending();
    EXPECT_EQ(tab->GetBrowseMode(), ConnectionComponent::kModeParameters);
    NetworkLinkComponent* link = tab->GetLinkItem();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetParentItem(), c);
    // A device found during the browse hangs under the link, in parameter mode.
    RemoteDevice* synth = Device("Synth", 2);
    tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), synth));
    tab->DeliverPending();
    auto* target = dynamic_cast<DeviceComponent*>(tab->FindDeviceItem(synth->device, ConnectionComponent::kModeParameters));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->GetParentItem(), link);
    auto* in = new InputComponent(*target, ConnectionComponent::kModeParameters, 1, 0x00040000, {}, "Part", "",
                                  tab.get());
    in->AddToParent(target, SurfaceRelation::kRight, 8, 0, false);
    ParameterResult r;
    r.name = "Cutoff";
    r.id = {1, 1, 0x21, 0};
    // The parameter is placed to the right of the input, as the target the user picks.
    auto* p = new ParamComponent(r, target, ParamComponent::kControllerTargetSubKind, ParamView(), tab.get());
    p->AddToParent(in, SurfaceRelation::kRight, 8, 0, false);

    // Choosing the parameter assigns it: the tab waits for the device, then selects the
    // controller again; the search results go with the controller's children.
    p->OnSelectedHook();
    const auto start = std::chrono::steady_clock::now();
    tab->DeliverPending();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ConnectionComponent::kAssignSettleMs));
    EXPECT_EQ(tab->GetSelectedItem(), c);
    EXPECT_TRUE(tab->GetNotice().startsWith("Assigning the controller failed")) << tab->GetNotice();
    EXPECT_EQ(tab->FindDeviceItem(synth->device, BaseSurfaceComponent::kAnySubKind), nullptr);
}

TEST_F(ControllerItemTest, ADeviceThatLeavesTakesItsControllers)
{
    ListControllers({{Ctrl(1, 3, 0), 1}});
    ControllerComponent* c = Controllers().at(0);
    {
        CVESKCoreLock lock(*core);
        // An assignment update (4) is still queued, undelivered, when the device leaves.
        c->OnControllerInfoResult(nullptr, 1, {}, c->GetControllerId(), {}, 0, 0, 4, 0, 0, 0);
    }
    // This BaseMessage overload takes the target first, then the type and the device ID.
    tab->PostMessage(new BaseMessage(tab.get(), ItemMessage::kDeviceGone, device->device));
    tab->DeliverPending();
    // Removing the device item takes the output and its controllers with it.
    EXPECT_EQ(tab->GetFirstItem(), nullptr);
}

TEST_F(ControllerItemTest, WatcherReportsFromAnotherThreadReachTheOutputOnTheGuiThread)
{
    ListControllers({{Ctrl(1, 3, 0), 1}});
    ControllerComponent* c = Controllers().at(0);
    // The watcher calls come from another thread. Outputs or devices that do not exist, such as
    // output 4 or serial 99, change nothing.
    std::thread engine([&] {
        tab->PostOutputControllersChanged(device->device, 3);
        tab->PostOutputControllersChanged(device->device, 4); // no such output: nothing
        tab->PostDeviceChanged({1, 0x40, 99, 0});               // no such device: nothing
    });
    engine.join();
    // Nothing reaches the controller before the GUI thread delivers.
    EXPECT_EQ(c->GetPool().GetCount(), 0u);
    // The controller asks for its assignment again (the engine ends the request only once it
    // has the lock).
    CVESKCoreLock lock(*core);
    tab->DeliverPending();
    EXPECT_EQ(c->GetPool().GetCount(), 1u);
}

// "Clear controllers" on an engine that really sends: every controller item sends its assignment
// again before the output is cleared, so the device clears what it holds now.
TEST(ClearControllersTest, TheControllersAreSentAgainBeforeTheOutputIsCleared)
{
    // The rig's core really sends messages over a fake link, so the messages sent can be
    // inspected.
    ZManagerTest::EngineQueryRig rig;
    {
        CVESKCoreLock lock(rig.core());
        rig.proxy->name = ZVNS::UTF8String("Pad");
        rig.proxy->allOutputFlags = 0x8000000D;
    }
    ConnectionComponent tab(&rig.core(), false);
    tab.setSize(1200, 800);
    tab.Initialise();
    tab.PostMessage(new BaseMessage(ItemMessage::kDeviceFound, &tab, rig.proxy));
    tab.DeliverPending();
    auto* deviceItem = dynamic_cast<DeviceComponent*>(tab.GetFirstItem());
    ASSERT_NE(deviceItem, nullptr);
    auto* output = new OutputComponent(*deviceItem, SurfaceItemType::kOutputController, 3, 0x00040000, {}, "Knobs",
                                       "", &tab, 0);
    output->AddToParent(deviceItem, SurfaceRelation::kRight, 8, 0, false);
    {
        CVESKCoreLock lock(rig.core());
        // Two assigned controllers, A and B, then the end of the listing.
        output->OnControllerInfoResult(nullptr, 1, {}, Ctrl(0x102, 3, 0), ZVNS::UTF8String("A"), 0x10, 0x21, 1, 7, 1,
                                       0);
        output->OnControllerInfoResult(nullptr, 1, {}, Ctrl(0x102, 3, 1), ZVNS::UTF8String("B"), 0x10, 0x22, 1, 8, 1,
                                       0);
        output->OnControllerInfoResult(nullptr, 0, {}, {}, ZVNS::UTF8String(), 0, 0, 0, 0, 0, 0);
    }
    // The output is delivered before the tab, so both controller items exist before the clear is
    // posted.
    output->DeliverPending();
    tab.DeliverPending();
    ZTest::FakeMessageLink& link = *rig.rig[0].link;
    (void)link.TakeSent();

    tab.PostMessage(new BaseMessage(ItemMessage::kClearControllers, output));
    tab.DeliverPending();

    std::vector<uint32_t> actions;
    // Only assignment and destination messages are kept. Any other traffic is ignored.
    for (uint32_t code : ZTest::MessageCodes(link.TakeSent()))
        if (code == ZVG::CZVMessage_SM_AssignController::kCode || code == ZVG::CZVMessage_SM_Remote_Destination::kCode)
            actions.push_back(code);
    // One assignment per controller comes first, then a single destination message for the output.
    const std::vector<uint32_t> want = {ZVG::CZVMessage_SM_AssignController::kCode,
                                        ZVG::CZVMessage_SM_AssignController::kCode,
                                        ZVG::CZVMessage_SM_Remote_Destination::kCode};
    EXPECT_EQ(actions, want);
    // The clear reports no notice and leaves the output selected.
    EXPECT_EQ(tab.GetNotice(), "");
    EXPECT_EQ(tab.GetSelectedItem(), output);
}

} // namespace
