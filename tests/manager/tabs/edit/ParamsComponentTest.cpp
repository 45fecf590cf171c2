// The Edit tab on an engine of the test's own: its editor device and control output, the devices
// it lists (filtered, by name, help pages), and the control output that always has exactly the
// opened input as its destination. No display needed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/local/LocalDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/EngineQueryRig.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/edit/ParamsComponent.h"

namespace {

class ParamsComponentTest : public ::testing::Test {
protected:
    ParamsComponentTest()
    {
        tab.setSize(1200, 800);
        tab.Initialise();
    }
    ~ParamsComponentTest() override
    {
        tab.Reset();
        CVESKCoreLock lock(engine.core());
        for (RemoteDevice*& d : devices)
            ZVG::CTrashCanItem::Release(d);
    }

    RemoteDevice* Device(const ZVNS::DeviceID& id, const char* name, uint32_t flags = 0,
                         uint32_t inputs = ParamsComponent::kExplorable)
    {
        CVESKCoreLock lock(engine.core());
        RemoteDevice* d = RemoteDevice::Create(&engine.core());
        d->device = id;
        d->state = RemoteDevice::kStateIdentified;
        d->name = ZVNS::UTF8String(name);
        d->flags = flags;
        d->allInputFlags = inputs;
        devices.push_back(d);
        return d;
    }
    void Declare(RemoteDevice* d)
    {
        tab.OnDeviceDeclared(d);
        tab.DeliverPending();
    }
    std::vector<DeviceComponent*> TopLevel()
    {
        std::vector<DeviceComponent*> out;
        for (SurfaceItem* s = tab.GetFirstItem(); s; s = s->GetNextSibling())
            if (auto* d = dynamic_cast<DeviceComponent*>(s))
                out.push_back(d);
        return out;
    }
    void Post(int type, juce::Component* target)
    {
        tab.PostMessage(new BaseMessage(type, target));
        tab.DeliverPending();
    }
    // The requests a device item has out: its searches (the kind of request an opening sends
    // first) or the others (its input listing's queries). Nothing answers them here: the test
    // ends them, and the engine reports each end as it reports a cancelled request's.
    std::vector<ZVG::CRequestHandle> Requests(DeviceComponent& d, bool searches)
    {
        CVESKCoreLock lock(engine.core());
        std::vector<ZVG::CRequestHandle> out;
        for (ZVG::CRequestHandle r : d.GetPool().GetRequests())
            if (engine.core().IsRequestPending(r) && (r->GetRequestCode() == searchCode) == searches)
                out.push_back(r);
        return out;
    }
    void End(const std::vector<ZVG::CRequestHandle>& requests)
    {
        CVESKCoreLock lock(engine.core());
        for (const ZVG::CRequestHandle& r : requests)
            if (engine.core().IsRequestPending(r))
                engine.core().CancelRequest(r);
    }
    // Opens the device as the user does; the first opening tells which kind of request a search is.
    void Open(DeviceComponent& d)
    {
        d.Select(true);
        tab.DeliverPending();
        if (searchCode == 0) {
            CVESKCoreLock lock(engine.core());
            const auto out = d.GetPool().GetRequests();
            ASSERT_EQ(out.size(), 1u) << "an opening sends one search";
            searchCode = out.front()->GetRequestCode();
        }
    }
    // The device's search ends and its listing finds the input (as the item the listing makes).
    InputComponent* ListInput(DeviceComponent& d, uint16_t index, const char* name)
    {
        End(Requests(d, true));
        tab.DeliverPending();
        auto* in = new InputComponent(d, ParamsComponent::kBrowseMode, index, ParamsComponent::kExplorable, {}, name,
                                      {}, &tab);
        in->AddToParent(&d, SurfaceRelation::kRight, 8, 0, false);
        End(Requests(d, false));
        tab.DeliverPending();
        return in;
    }
    std::vector<ZVNS::Endpoint> Destinations()
    {
        CVESKCoreLock lock(engine.core());
        std::vector<ZVNS::Endpoint> out;
        Output* o = tab.GetControlOutput();
        for (uint16_t i = 0; o && i < o->GetDestinationCount(); ++i)
            out.push_back(o->GetDestination(i));
        return out;
    }

    ZManagerTest::EngineQueryRig engine;
    ParamsComponent tab{&engine.core(), false};
    std::vector<RemoteDevice*> devices;
    uint16_t searchCode = 0;
};

TEST_F(ParamsComponentTest, InitialiseMakesTheEditorDeviceAndItsControlOutput)
{
    CVESKCoreLock lock(engine.core());
    CLocalDevice* editor = tab.GetEditorDevice();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->GetID().subIndex, ParamsComponent::kEditorSubIndex);
    EXPECT_EQ(editor->GetID().serial, engine.core().GetRootDeviceID().serial);
    EXPECT_EQ(std::string(editor->GetName().GetData(), editor->GetName().GetLength()), "Editor");
    Output* control = tab.GetControlOutput();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetFlags(), ParamsComponent::kControlOutputClass);
    EXPECT_EQ(std::string(control->GetName().GetData(), control->GetName().GetLength()), "Control");
    EXPECT_EQ(control->GetDestinationCount(), 0);
}

TEST_F(ParamsComponentTest, HelpPagesOfTheServicesOwnDevices)
{
    const uint32_t m = 0xABCD1234;
    struct Case {
        ZVNS::DeviceID key;
        const char* page;
    };
    const Case cases[] = {
        {{1, 2, m, 0}, "MIDI_DEVICE"},  {{1, 2, m, 0x5000}, "CC_LEARNING"}, {{1, 2, m, 0x5FFF}, "CC_LEARNING"},
        {{1, 2, m, 0x6000}, ""},        {{1, 2, m, 0x4FFF}, ""},            {{1, 3, m, 0}, ""},
        {{2, 2, m, 0x5000}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParamsComponent::HelpPageFor(c.key), juce::String(c.page)) << c.key.ToString();

    // The items get them: a help page brings the help action to the bubble.
    Declare(Device({1, 2, m, 0}, "ZUZ Manager"));
    Declare(Device({1, 2, m, 0x6000}, "Other"));
    SurfaceItem* first = tab.GetFirstItem();
    ASSERT_TRUE(first && first->GetNextSibling());
    auto* other = dynamic_cast<DeviceComponent*>(first);
    auto* manager = dynamic_cast<DeviceComponent*>(first->GetNextSibling());
    ASSERT_TRUE(other && manager);
    EXPECT_TRUE(manager->GetBubbleAction(BaseSurfaceComponent::kActionHelp));
    EXPECT_FALSE(other->GetBubbleAction(BaseSurfaceComponent::kActionHelp));
}

TEST_F(ParamsComponentTest, DeclaredDevicesAreFilteredAndSortedByName)
{
    Declare(Device({1, 9, 1, 0}, "Mixer"));
    Declare(Device({1, 9, 2, 0}, "Bass"));
    Declare(Device({1, 9, 3, 0}, "Hidden", DeviceClass::kHidden));
    Declare(Device({1, 1, 4, 0}, "Engine", DeviceClass::kVESK));
    Declare(Device({1, 9, 5, 0}, "Plain", 0, 0x1)); // no explorable input
    Declare(Device({1, 9, 6, 0}, "Mixer"));          // equal name: after the earlier one
    Declare(Device({1, 9, 7, 0}, "drums"));          // lower case sorts after upper case
    auto items = TopLevel();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->GetItemName(), "Bass");
    EXPECT_EQ(items[1]->GetDeviceKey(), ZVNS::DeviceID(1, 9, 1, 0));
    EXPECT_EQ(items[2]->GetDeviceKey(), ZVNS::DeviceID(1, 9, 6, 0));
    EXPECT_EQ(items[3]->GetItemName(), "drums");
    for (DeviceComponent* d : items) {
        EXPECT_EQ(d->GetSubKind(), ParamsComponent::kBrowseMode);
        EXPECT_FALSE(d->IsDraggable());
        EXPECT_TRUE(d->IsLevelSelect());
    }

    // Declared again: one item, bound to the newer proxy, still selected.
    items[0]->Select(true);
    RemoteDevice* newer = Device({1, 9, 2, 0}, "Bass");
    Declare(newer);
    items = TopLevel();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->GetRemoteDevice(), newer);
    EXPECT_TRUE(items[0]->IsSelected());

    // A device that leaves takes its item with it.
    tab.OnDeviceDisappeared({1, 9, 1, 0});
    tab.DeliverPending();
    items = TopLevel();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1]->GetDeviceKey(), ZVNS::DeviceID(1, 9, 6, 0));
}

TEST_F(ParamsComponentTest, TheControlOutputFollowsTheOpenedInput)
{
    Declare(Device({1, 9, 1, 0}, "Synth"));
    DeviceComponent* device = TopLevel().at(0);
    auto* in0 = new InputComponent(*device, 2, 0, ParamsComponent::kExplorable, {}, "Main", {}, &tab);
    auto* in3 = new InputComponent(*device, 2, 3, ParamsComponent::kExplorable, {}, "Layer 3", {}, &tab);
    in0->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);
    in3->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);

    Post(ItemMessage::kInputOpened, in0);
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 0)}));
    Post(ItemMessage::kInputOpened, in0); // the same input again: nothing changes
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 0)}));
    Post(ItemMessage::kInputOpened, in3);
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 3)}));

    // The destination asks for its parameters again: the selected input is opened again, so the
    // output points at it whatever happened to its destinations meanwhile.
    in3->Select(true);
    {
        CVESKCoreLock lock(engine.core());
        // The outcome shows in what the test checks next.
        (void)tab.GetControlOutput()->RemoveAllDestinations();
        tab.OnDestinationParametersChanged(tab.GetControlOutput(), ZVNS::Endpoint({1, 9, 1, 0}, 3));
    }
    tab.DeliverPending();
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 3)}));
    // The same for an input listed before the last one.
    in0->Select(true);
    tab.DeliverPending();
    {
        CVESKCoreLock lock(engine.core());
        (void)tab.GetControlOutput()->RemoveAllDestinations();
        tab.OnDestinationParametersChanged(tab.GetControlOutput(), ZVNS::Endpoint({1, 9, 1, 0}, 0));
    }
    tab.DeliverPending();
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 0)}));
    Post(ItemMessage::kInputOpened, in3);

    // Messages for items of another class, or for items that are gone, are ignored.
    Post(ItemMessage::kInputOpened, device);
    juce::Component::SafePointer<InputComponent> gone = in0;
    delete in0;
    Post(ItemMessage::kInputOpened, gone.getComponent());
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint({1, 9, 1, 0}, 3)}));
}

TEST_F(ParamsComponentTest, ADeviceThatLeavesWhileEditedTakesItsItemsAndLateMessagesAreIgnored)
{
    Declare(Device({1, 9, 1, 0}, "Synth"));
    Declare(Device({1, 9, 2, 0}, "Tape"));
    DeviceComponent* device = TopLevel().at(0);
    auto* input = new InputComponent(*device, 2, 0, ParamsComponent::kExplorable, {}, "Main", {}, &tab);
    input->AddToParent(device, SurfaceRelation::kRight, 8, 0, false);
    Post(ItemMessage::kInputOpened, input);
    input->Select(true);
    juce::Component::SafePointer<InputComponent> inputRef = input;
    juce::Component::SafePointer<DeviceComponent> deviceRef = device;

    // The device goes; results for its input were already on their way.
    tab.OnDeviceDisappeared({1, 9, 1, 0});
    tab.PostMessage(new BaseMessage(ItemMessage::kParametersLoaded, input));
    tab.PostMessage(new BaseMessage(ItemMessage::kInputOpened, input));
    tab.PostMessage(new BaseMessage(ItemMessage::kSearchDone, input));
    tab.DeliverPending();
    EXPECT_EQ(deviceRef.getComponent(), nullptr);
    EXPECT_EQ(inputRef.getComponent(), nullptr);
    ASSERT_EQ(TopLevel().size(), 1u);
    EXPECT_EQ(TopLevel()[0]->GetItemName(), "Tape");
    // The control output no longer serves the gone input.
    EXPECT_TRUE(Destinations().empty());
    // The output's own notice about the gone input finds no served input: nothing changes.
    {
        CVESKCoreLock lock(engine.core());
        tab.OnDestinationParametersChanged(tab.GetControlOutput(), ZVNS::Endpoint({1, 9, 1, 0}, 0));
    }
    tab.DeliverPending();
    EXPECT_TRUE(Destinations().empty());
}

TEST_F(ParamsComponentTest, ADeviceDeclaredAgainWhileItsInputIsOpenOpensAgain)
{
    Declare(Device({1, 9, 1, 0}, "Synth"));
    Declare(Device({1, 9, 2, 0}, "Tape"));
    DeviceComponent* synth = TopLevel().at(0);
    DeviceComponent* tape = TopLevel().at(1);
    auto* input = new InputComponent(*synth, 2, 0, ParamsComponent::kExplorable, {}, "Main", {}, &tab);
    input->AddToParent(synth, SurfaceRelation::kRight, 8, 0, false);
    input->Select(true);
    tab.DeliverPending();
    ASSERT_TRUE(input->IsSelected());

    // Another device declared again is only refreshed; the one being edited opens again.
    Declare(Device({1, 9, 2, 0}, "Tape"));
    EXPECT_FALSE(tape->IsSelected());
    EXPECT_TRUE(input->IsSelected());
    Declare(Device({1, 9, 1, 0}, "Synth"));
    EXPECT_TRUE(synth->IsSelected());
}

// A device that leaves while opened is opened again on its return, along the path the user had
// opened; not when the user opened something else meanwhile, nor for a device off the path.
TEST_F(ParamsComponentTest, ADeviceThatLeavesWhileOpenedOpensAgainOnItsReturnUnlessTheUserMovedOn)
{
    const ZVNS::DeviceID synthKey{1, 9, 1, 0};
    const ZVNS::DeviceID tapeKey{1, 9, 2, 0};
    Declare(Device(synthKey, "Synth"));
    Declare(Device(tapeKey, "Tape"));
    const auto openInput = [&](DeviceComponent* d) {
        d->Select(true);
        tab.DeliverPending();
        auto* in = new InputComponent(*d, 2, 0, ParamsComponent::kExplorable, {}, "Main", {}, &tab);
        in->AddToParent(d, SurfaceRelation::kRight, 8, 0, false);
        in->Select(true);
        tab.DeliverPending();
        return in;
    };
    openInput(TopLevel().at(0));
    ASSERT_EQ(tab.GetViewPath().GetCurrentPath().size(), 2u);

    // Another device leaving and coming back is listed closed.
    tab.OnDeviceDisappeared(tapeKey);
    tab.DeliverPending();
    Declare(Device(tapeKey, "Tape"));
    ASSERT_EQ(TopLevel().at(1)->GetDeviceKey(), tapeKey);
    EXPECT_FALSE(TopLevel().at(1)->IsSelected());

    tab.OnDeviceDisappeared(synthKey);
    tab.DeliverPending();
    EXPECT_TRUE(Destinations().empty());
    Declare(Device(synthKey, "Synth"));
    DeviceComponent* back = TopLevel().at(0);
    EXPECT_EQ(back->GetDeviceKey(), synthKey);
    EXPECT_TRUE(back->IsSelected());
    // Its inputs come back: the replay opens the one that was open, even when the end of the
    // listing reaches the tab before the listed input reached the device (the tab was still
    // delivering when the listing ended).
    auto* listed = new DeviceComponent::DeviceMessage(DeviceComponent::DeviceMessage::kInput);
    listed->index = 0;
    listed->flags = ParamsComponent::kExplorable;
    listed->name = "Main";
    back->PostMessage(listed);
    Post(ItemMessage::kInputsLoaded, back);
    auto* in = dynamic_cast<InputComponent*>(back->GetFirstChild());
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->IsSelected());
    tab.DeliverPending();
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(synthKey, 0)}));

    // Gone again, and the user opens Tape before it returns: Synth comes back closed.
    tab.OnDeviceDisappeared(synthKey);
    tab.DeliverPending();
    DeviceComponent* tape = TopLevel().at(0);
    ASSERT_EQ(tape->GetItemName(), "Tape");
    openInput(tape);
    Declare(Device(synthKey, "Synth"));
    EXPECT_FALSE(TopLevel().at(0)->IsSelected());
    EXPECT_EQ(TopLevel().at(0)->GetFirstChild(), nullptr);
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(tapeKey, 0)}));
}

// The device is opened again while results of its earlier opening are still queued to the tab
// (the node declared it again, or it came back and was declared once more): whatever the order,
// only the latest opening lists the inputs, with one listing.
TEST_F(ParamsComponentTest, ResultsOfAnEarlierOpeningStartNoListingOfTheirOwn)
{
    Declare(Device({1, 9, 1, 0}, "Synth"));
    DeviceComponent* d = TopLevel().at(0);
    Open(*d);
    ASSERT_NE(searchCode, 0);
    End(Requests(*d, true));
    tab.DeliverPending();
    ASSERT_EQ(Requests(*d, false).size(), 1u) << "the search's end starts the listing";
    End(Requests(*d, false));
    tab.DeliverPending();

    struct Order {
        const char* what;
        std::function<void()> make;
    };
    const Order orders[] = {
        {"opened twice before the tab handled the first opening",
         [&] {
             d->Select(true);
             d->Select(true);
             tab.DeliverPending();
         }},
        {"opened again behind the earlier opening's search result",
         [&] {
             Open(*d);
             End(Requests(*d, true)); // its end waits in the tab's queue
             ASSERT_GT(tab.GetQueuedCount(), 0);
             d->Select(true);
             tab.DeliverPending();
         }},
        {"opened again while the earlier opening lists the inputs",
         [&] {
             Open(*d);
             End(Requests(*d, true));
             tab.DeliverPending();
             ASSERT_EQ(Requests(*d, false).size(), 1u);
             d->Select(true);
             tab.DeliverPending();
         }},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        order.make();
        EXPECT_EQ(Requests(*d, true).size(), 1u);
        End(Requests(*d, true));
        tab.DeliverPending();
        EXPECT_EQ(Requests(*d, false).size(), 1u) << "one listing of the inputs";
        EXPECT_TRUE(d->IsSelected());
        End(Requests(*d, false));
        tab.DeliverPending();
    }
}

// The node applying a MIDI setting: the device leaves while its input is open, comes back and is
// declared once more right after, its first search's result already queued. The view comes back
// as the user left it: the device open and listed once, the same input open and served by the
// control output.
TEST_F(ParamsComponentTest, AnOpenedViewSurvivesItsDeviceLeavingAndComingBack)
{
    const ZVNS::DeviceID synthKey{1, 9, 1, 0};
    Declare(Device(synthKey, "Synth"));
    Declare(Device({1, 9, 2, 0}, "Tape"));
    DeviceComponent* synth = TopLevel().at(0);
    Open(*synth);
    ListInput(*synth, 3, "Layer")->Select(true);
    tab.DeliverPending();
    ASSERT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(synthKey, 3)}));

    for (int change = 0; change < 2; ++change) {
        SCOPED_TRACE(change);
        tab.OnDeviceDisappeared(synthKey);
        tab.DeliverPending();
        ASSERT_NE(TopLevel().at(0)->GetDeviceKey(), synthKey);
        EXPECT_TRUE(Destinations().empty());

        Declare(Device(synthKey, "Synth")); // back, and opened again: its search goes out
        DeviceComponent* back = TopLevel().at(0);
        ASSERT_EQ(back->GetDeviceKey(), synthKey);
        EXPECT_TRUE(back->IsSelected());
        ASSERT_EQ(Requests(*back, true).size(), 1u);
        End(Requests(*back, true));            // its end waits in the tab's queue
        tab.OnDeviceDeclared(Device(synthKey, "Synth")); // declared once more, behind it
        tab.DeliverPending();
        // Not opened again: the one listing goes on.
        EXPECT_TRUE(Requests(*back, true).empty());
        EXPECT_EQ(Requests(*back, false).size(), 1u);

        auto* in = new InputComponent(*back, ParamsComponent::kBrowseMode, 3, ParamsComponent::kExplorable, {},
                                      "Layer", {}, &tab);
        in->AddToParent(back, SurfaceRelation::kRight, 8, 0, false);
        End(Requests(*back, false));
        tab.DeliverPending();
        EXPECT_TRUE(back->IsSelected());
        EXPECT_TRUE(in->IsSelected());
        EXPECT_EQ(back->GetFirstChild(), in);
        EXPECT_EQ(in->GetNextSibling(), nullptr);
        EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(synthKey, 3)}));
    }

    // Declared again once the view is back: opened again, as a device being edited is.
    Declare(Device(synthKey, "Synth"));
    EXPECT_EQ(Requests(*TopLevel().at(0), true).size(), 1u);
}

// The device leaves again just after its return's listing chose the input, before the tab opened
// it: the whole path is still kept, and the input opens on the next return.
TEST_F(ParamsComponentTest, ADeviceLeavingAgainBeforeItsInputReopenedKeepsTheWholePath)
{
    const ZVNS::DeviceID synthKey{1, 9, 1, 0};
    Declare(Device(synthKey, "Synth"));
    DeviceComponent* synth = TopLevel().at(0);
    Open(*synth);
    ListInput(*synth, 3, "Layer")->Select(true);
    tab.DeliverPending();
    tab.OnDeviceDisappeared(synthKey);
    tab.DeliverPending();

    Declare(Device(synthKey, "Synth"));
    DeviceComponent* back = TopLevel().at(0);
    End(Requests(*back, true));
    tab.DeliverPending();
    auto* in = new InputComponent(*back, ParamsComponent::kBrowseMode, 3, ParamsComponent::kExplorable, {}, "Layer",
                                  {}, &tab);
    in->AddToParent(back, SurfaceRelation::kRight, 8, 0, false);
    End(Requests(*back, false)); // the listing's end, and the input's opening, queued
    tab.OnDeviceDisappeared(synthKey); // behind them
    tab.DeliverPending();
    ASSERT_TRUE(TopLevel().empty());

    Declare(Device(synthKey, "Synth"));
    back = TopLevel().at(0);
    EXPECT_TRUE(back->IsSelected());
    back = TopLevel().at(0);
    End(Requests(*back, true));
    tab.DeliverPending();
    in = new InputComponent(*back, ParamsComponent::kBrowseMode, 3, ParamsComponent::kExplorable, {}, "Layer", {},
                            &tab);
    in->AddToParent(back, SurfaceRelation::kRight, 8, 0, false);
    End(Requests(*back, false));
    tab.DeliverPending();
    EXPECT_TRUE(in->IsSelected());
    EXPECT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(synthKey, 3)}));
}

// The control output's destination device becoming reachable (a device just back on the
// network): the values of the served input are asked for again; not for another device, nor
// with no input served.
TEST_F(ParamsComponentTest, TheValuesAreAskedForAgainWhenTheServedDeviceBecomesReachable)
{
    const ZVNS::DeviceID synthKey{1, 9, 1, 0};
    Declare(Device(synthKey, "Synth"));
    DeviceComponent* synth = TopLevel().at(0);
    const auto sentAfter = [&](const ZVNS::DeviceID& device) {
        const size_t before = engine.rig[0].link->GetSentCount();
        {
            CVESKCoreLock lock(engine.core());
            tab.OnDestinationChanged(tab.GetControlOutput(), ZVNS::Endpoint(device, 3), kDestinationChangeReachable);
            tab.OnDestinationChanged(tab.GetControlOutput(), ZVNS::Endpoint(device, 3), kDestinationChangeProbing);
        }
        tab.DeliverPending();
        return engine.rig[0].link->GetSentCount() - before;
    };
    EXPECT_EQ(sentAfter(synthKey), 0u) << "no input served";

    Open(*synth);
    ListInput(*synth, 3, "Layer")->Select(true);
    tab.DeliverPending();
    ASSERT_EQ(Destinations(), std::vector<ZVNS::Endpoint>({ZVNS::Endpoint(synthKey, 3)}));
    EXPECT_EQ(sentAfter(synthKey), 1u);
    EXPECT_EQ(sentAfter({1, 9, 2, 0}), 0u) << "another device";
}

// A program that connects first and adds its device's explorable input afterwards: its first
// declaration has no input and is passed over, and the "modified" declaration it sends when it
// declares its devices again must bring the device to the tab. The declarations travel through
// a fake network manager from the program's engine to the tab's.
class ForwardDeclarations : public ZTest::RecordingNotificationHandler {
public:
    explicit ForwardDeclarations(ParamsComponent& to) : tab(to) {}
    void OnDeviceDeclaration(CVESKCore*, uint32_t code, RemoteDevice* device) override
    {
        codes.push_back(code);
        tab.OnDeviceDeclared(device);
    }
    ParamsComponent& tab;
    std::vector<uint32_t> codes;
};

TEST(ParamsComponentDeclarationTest, AnInputAddedAfterConnectingListsTheDeviceOnceDeclaredAgain)
{
    ZTest::EngineNetworkRig rig(2);
    CVESKCore& manager = *rig[0].core;
    CVESKCore& program = *rig[1].core;
    auto owned = std::make_unique<ParamsComponent>(&manager, false);
    ParamsComponent& tab = *owned;
    tab.setSize(1200, 800);
    tab.Initialise();
    ForwardDeclarations forward(tab);
    manager.AddNotificationHandler(&forward);
    manager.Connect();
    program.Connect();
    rig.Pump();

    CLocalDevice* synth = program.CreateLocalDevice(9, 0x5151, kIdentityPolicyFixed, false, 0,
                                                    ZVNS::UTF8String("Late Synth"));
    ASSERT_NE(synth, nullptr);
    program.RedeclareLocalDevices();
    rig.Pump();
    const auto listed = [&] {
        tab.DeliverPending();
        CVESKCoreLock lock(manager);
        for (SurfaceItem* s = tab.GetFirstItem(); s; s = s->GetNextSibling())
            if (auto* d = dynamic_cast<DeviceComponent*>(s); d && d->GetDeviceKey().serial == 0x5151)
                return true;
        return false;
    };
    ASSERT_FALSE(forward.codes.empty()) << "the device was never declared to the tab's engine";
    EXPECT_FALSE(listed()) << "a device without explorable inputs is not listed";

    {
        CVESKCoreLock lock(program);
        ASSERT_NE(synth->CreateInput(ParamsComponent::kExplorable, ZVNS::UTF8String("Voice"), ZVNS::SectionID()),
                  nullptr);
    }
    const size_t before = forward.codes.size();
    program.RedeclareLocalDevices();
    rig.Pump();
    ASSERT_GT(forward.codes.size(), before) << "declaring again sent nothing to the tab's engine";
    EXPECT_EQ(forward.codes.back(), ZVNS::DDNT_DeviceModified);
    EXPECT_TRUE(listed());

    tab.Reset();
    manager.RemoveNotificationHandler(&forward);
    owned.reset();
    for (CVESKCore* core : {&manager, &program}) {
        CVESKCoreLock lock(*core);
        core->ResetLocalDevices(false);
    }
}

} // namespace
