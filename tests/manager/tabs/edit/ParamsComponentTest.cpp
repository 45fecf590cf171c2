// The Edit tab on an engine of the test's own: its editor device and control output, the devices
// it lists (filtered, by name, help pages), and the control output that always has exactly the
// opened input as its destination. No display needed.
#include <gtest/gtest.h>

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
