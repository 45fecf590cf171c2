// The service's own application on a running node: the "ZUZ Manager" device with its inputs and
// the "Network adapter" selector filled from the node's adapters, a change of adapter as
// remove-then-add, how a new adapter list replaces the held one, and the identifier written back.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "zuz/VNMCoreTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "platform/midi/FakeMIDISystem.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "service/ZVVNMController.h"
#include "zuz/transport/TransportEthernet.h"

namespace {

using namespace ZNodeTest;

struct Adapter {
    std::u16string name;
    std::u16string description;
    std::array<uint8_t, 6> mac;
};

const std::vector<Adapter> kAdapters = {
    {u"eth0", u"Intel Ethernet", {0x02, 0, 0, 0, 0, 0x10}},
    {u"wlan0", u"Centrino WiFi Link", {0x02, 0, 0, 0, 0, 0x20}},
    {u"eth2", u"Gigabit Network Connection", {0x02, 0, 0, 0, 0, 0x30}},
};

// The own application on a fake MIDI system that the test keeps a hand on.
class FakeMIDIApplicationFactory : public ZUZ::IOwnApplicationFactory {
public:
    ZUZ::CBaseApplication* Create() override
    {
        auto system = std::make_unique<ZPlatform::CFakeMIDISystem>();
        midi = system.get();
        midi->AddInput("Keys");
        midi->AddOutput("Keys");
        return new CZVVNMController(std::move(system));
    }
    ZPlatform::CFakeMIDISystem* midi = nullptr; // owned by the application
};

class ZVVNMControllerTest : public NodeFixture {
protected:
    void SetUp() override
    {
        for (const Adapter& a : kAdapters)
            ethernet.AddAdapter(a.name, a.description, a.mac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return ethernet.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        ASSERT_TRUE(ZVG::RegWriteString(u"eth0", ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet));
        ASSERT_NO_FATAL_FAILURE(StartNode(true, &factory));
        app = static_cast<CZVVNMController*>(core->GetOwnApplication());
        ASSERT_NE(app, nullptr);
        ASSERT_NE(app->GetDevice(), nullptr);
        // The engine connects, asks for the adapters, and the node answers on its background tick.
        ASSERT_TRUE(WaitUntil(
            [&] {
                Advance(ZUZ::kVNMCoreDeviceTablePeriodMs);
                CVESKCoreLock frame(*app->GetEngine());
                return Manager().GetParameter() != nullptr;
            },
            10000));
    }
    void TearDown() override
    {
        NodeFixture::TearDown();
        ZVEth::ResetHooks();
    }

    ZUZ::CVNMManager& Manager() { return app->GetVNMManager(); }

    // The selector's items as "value=text".
    std::vector<std::string> Items()
    {
        CVESKCoreLock frame(*app->GetEngine());
        std::vector<std::string> items;
        CSelectorItemList* list = Manager().GetSelectorList();
        if (!list)
            return items;
        for (uint16_t i = 0; i < list->GetItemCount() + 1; ++i) {
            ZVNS::UTF8String text;
            uint16_t value = 0;
            Manager().GetItem(list, i, text, value);
            items.push_back(std::to_string(value) + "=" + text.GetText());
        }
        return items;
    }

    uint16_t ParameterValue()
    {
        CVESKCoreLock frame(*app->GetEngine());
        return Manager().GetParameter() ? Manager().GetParameter()->GetValue(0) : 0xFFFF;
    }

    // A remote device sets "Network adapter" to v; answers the request codes the engine then had
    // queued, in order.
    std::vector<uint16_t> SetFromRemote(uint16_t v)
    {
        CVESKCoreLock frame(*app->GetEngine());
        Manager().OnParameterSelector(Manager().GetParameter(), v, nullptr, nullptr);
        std::vector<uint16_t> codes;
        ZVG::CTaskManager& tasks = app->GetEngine()->GetTaskManager();
        for (uint32_t i = 0;; ++i) {
            ZVG::CBaseTask* task = tasks.GetTaskAt(i);
            if (!task)
                break;
            if (!task->IsFinished() && (task->GetRequestCode() & 0xFFF0) == 0x20F0)
                codes.push_back(task->GetRequestCode());
            task->ReleaseInUse();
        }
        return codes;
    }

    // No adapter request (list, add, remove) of the engine is still waiting for the core.
    bool AdapterRequestsAnswered()
    {
        CVESKCoreLock frame(*app->GetEngine());
        ZVG::CTaskManager& tasks = app->GetEngine()->GetTaskManager();
        for (uint32_t i = 0;; ++i) {
            ZVG::CBaseTask* task = tasks.GetTaskAt(i);
            if (!task)
                return true;
            const bool ours = !task->IsFinished() && (task->GetRequestCode() & 0xFFF0) == 0x20F0;
            task->ReleaseInUse();
            if (ours)
                return false;
        }
    }

    // Runs the node until the condition holds.
    bool Settle(const std::function<bool()>& condition)
    {
        return WaitUntil(
            [&] {
                Advance(ZUZ::kVNMCoreDeviceTablePeriodMs);
                return condition();
            },
            10000);
    }

    std::u16string BoundAdapter()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        ZUZ::CTransportEthernet* t = core->GetTransportManager().GetTransport();
        return t && t->IsOpen() && t->GetAdapterName() ? std::u16string(t->GetAdapterName()) : u"";
    }

    ZPlatform::CFakeEthernetDevice ethernet;
    FakeMIDIApplicationFactory factory;
    CZVVNMController* app = nullptr;
};

TEST_F(ZVVNMControllerTest, TheDeviceHasItsFourInputsAndTheAdapterSelector)
{
    CLocalDevice* device = app->GetDevice();
    EXPECT_EQ(device->GetID(), ZVNS::DeviceID(1, kZVVNMControllerDeviceMinor, ZVG::GetMachineID()));
    CVESKCoreLock frame(*app->GetEngine());
    struct Expected {
        const char* name;
        uint32_t classBits;
    };
    const Expected inputs[] = {{"Network settings", 0x10008},
                               {"MIDI settings", 0x40000},
                               {"MIDI to ZV interface", 0x40000},
                               {"ZV to MIDI interface", 0x40000}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(inputs[i].name);
        Input* input = app->GetInput(i);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(device->GetInput(uint16_t(input->GetIndex())), input);
        EXPECT_STREQ(input->GetNameRef().GetText(), inputs[i].name);
        EXPECT_EQ(input->GetFlags() & inputs[i].classBits, inputs[i].classBits);
        ZVNS::SectionID section;
        section.SetType(1, 0x30000000);
        section.index = uint16_t(i);
        EXPECT_EQ(input->GetSection(), section);
    }

    CParameter* parameter = Manager().GetParameter();
    ASSERT_NE(parameter, nullptr);
    EXPECT_EQ(parameter->GetInput(), app->GetInput(kZVVNMControllerNetworkSettings));
    EXPECT_EQ(parameter->GetId(), 0xFFFD);
    EXPECT_EQ(parameter->GetParameterKind(), CParameter::kKindSelector);
    EXPECT_STREQ(parameter->GetNameRef().GetText(), "Network adapter");
    ParameterInfoAnswer info;
    parameter->AnswerInfo(info);
    EXPECT_EQ(std::vector<uint16_t>(info.attributes, info.attributes + 3), (std::vector<uint16_t>{0, 0, 9}));
    // The adapter the node has active (eth0, from the registry) is item 1.
    EXPECT_EQ(parameter->GetSelectorList(), Manager().GetSelectorList());
    EXPECT_EQ(Manager().GetActivePosition(), 0);

    // The MIDI bridge serves the other three inputs: its settings on "MIDI settings", one switch
    // per physical port on the interface inputs.
    CParameter* settings = app->GetInput(kZVVNMControllerMIDISettings)->GetParameters();
    struct Setting {
        uint16_t id;
        const char* name;
    };
    for (const Setting& expected : {Setting{0xFFFC, "Number of ports"}, Setting{0xFFFB, "Sending Active Sensing"}}) {
        SCOPED_TRACE(expected.name);
        CParameter* p = CParameter::Find(settings, CParameter::kFindExact, CParameter::kKindSelector, expected.id);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->GetNameRef().GetText(), expected.name);
    }
    for (uint32_t input : {kZVVNMControllerMIDIToZV, kZVVNMControllerZVToMIDI}) {
        CParameter* first = app->GetInput(input)->GetParameters();
        ASSERT_NE(first, nullptr) << input;
        EXPECT_STREQ(first->GetNameRef().GetText(), "Keys");
        EXPECT_EQ(first->GetId(), 0xFFFD);
    }
}

TEST_F(ZVVNMControllerTest, ADeviceChangeRebuildsThePhysicalMIDIPorts)
{
    ASSERT_NE(factory.midi, nullptr);
    {
        CVESKCoreLock frame(*app->GetEngine());
        ASSERT_EQ(app->GetMIDIManager().PhysicalMIDI2ZV().size(), 1u);
    }
    factory.midi->AddInput("Pads");
    core->OnSystemEvent(0);
    EXPECT_TRUE(Settle([&] {
        CVESKCoreLock frame(*app->GetEngine());
        return app->GetMIDIManager().PhysicalMIDI2ZV().size() == 2;
    }));
    EXPECT_FALSE(app->GetDevicesChanged());
    {
        CVESKCoreLock frame(*app->GetEngine());
        ASSERT_NE(app->GetTimer(), nullptr);
        EXPECT_TRUE(app->GetTimer()->IsRunning());
        EXPECT_EQ(app->GetTimer()->GetPeriodUs(), uint64_t(kZVVNMControllerTimerMs) * 1000);
    }
}

TEST_F(ZVVNMControllerTest, TheSelectorListsTheMachinesAdaptersAndAChangeIsRemoveThenAdd)
{
    EXPECT_EQ(Items(), (std::vector<std::string>{"0=-- none --", "1=Intel Ethernet", "2=Centrino WiFi Link",
                                                 "3=Gigabit Network Connection", "4=OUT OF RANGE"}));
    EXPECT_EQ(ParameterValue(), 1);
    EXPECT_EQ(BoundAdapter(), u"eth0");

    // eth0 -> eth2: the remove goes out first, then the add, both by name.
    EXPECT_EQ(SetFromRemote(3), (std::vector<uint16_t>{ZUZ::CTaskTransportRemove::kRequestCode,
                                                       ZUZ::CTaskTransportAdd::kRequestCode}));
    EXPECT_EQ(ParameterValue(), 3);
    EXPECT_TRUE(Settle([&] { return BoundAdapter() == u"eth2"; }));
    EXPECT_EQ(ActiveEthernet(), u"eth2");
    EXPECT_EQ(ethernet.Binds().back(), u"eth2");

    struct Case {
        uint16_t value;
        std::vector<uint16_t> requests;
        int active;
        const char* item;
    };
    const std::vector<Case> cases = {
        // None: the active adapter is removed, nothing added; the parameter reads 0.
        {0, {ZUZ::CTaskTransportRemove::kRequestCode}, -1, "-- none --"},
        // Nothing active: only the add.
        {2, {ZUZ::CTaskTransportAdd::kRequestCode}, 1, "Centrino WiFi Link"},
        // Past the list: removed, nothing added, the value stays and reads "OUT OF RANGE".
        {7, {ZUZ::CTaskTransportRemove::kRequestCode}, 6, "OUT OF RANGE"},
        // From out of range nothing is removed.
        {1, {ZUZ::CTaskTransportAdd::kRequestCode}, 0, "Intel Ethernet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The previous change has gone out and been answered.
        ASSERT_TRUE(Settle([&] { return AdapterRequestsAnswered(); }));
        EXPECT_EQ(SetFromRemote(c.value), c.requests);
        EXPECT_EQ(ParameterValue(), c.value);
        CVESKCoreLock frame(*app->GetEngine());
        EXPECT_EQ(Manager().GetActivePosition(), c.active);
        ZVNS::UTF8String text;
        uint16_t value = 0;
        Manager().GetItem(Manager().GetSelectorList(), c.value, text, value);
        EXPECT_STREQ(text.GetText(), c.item);
    }
}

TEST_F(ZVVNMControllerTest, AnAdapterListWithOtherNamesOrActiveFlagsReplacesTheHeldOne)
{
    auto entries = [](std::vector<std::pair<std::u16string, bool>> list) {
        std::vector<ZVG::CTransportInterface> out(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            out[i].SetName(list[i].first.data(), list[i].first.size());
            out[i].SetDescription(list[i].first.data(), list[i].first.size());
            out[i].inUse = list[i].second;
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<ZVG::CTransportInterface> reply;
        bool replaced;
        int active;
    };
    std::vector<Case> cases;
    cases.push_back({"first list", entries({{u"a", true}, {u"b", false}}), true, 0});
    cases.push_back({"the same again", entries({{u"a", true}, {u"b", false}}), false, 0});
    cases.push_back({"same count, other adapter active", entries({{u"a", false}, {u"b", true}}), true, 1});
    cases.push_back({"same count, swapped names", entries({{u"b", true}, {u"a", false}}), true, 0});
    cases.push_back({"none active", entries({{u"b", false}, {u"a", false}}), true, -1});
    cases.push_back({"one more", entries({{u"b", false}, {u"a", false}, {u"c", true}}), true, 2});
    cases.push_back({"empty", {}, true, -1});

    CVESKCoreLock frame(*app->GetEngine());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // By handle: a new list may take the freed one's address.
        const uint32_t before = Manager().GetSelectorList() ? Manager().GetSelectorList()->GetHandle() : 0;
        Manager().OnTransportGet(nullptr, true, uint16_t(c.reply.size()), c.reply.data());
        ASSERT_NE(Manager().GetSelectorList(), nullptr);
        EXPECT_EQ(Manager().GetSelectorList()->GetHandle() != before, c.replaced);
        EXPECT_EQ(Manager().GetActivePosition(), c.active);
        ASSERT_NE(Manager().GetParameter(), nullptr);
        EXPECT_EQ(Manager().GetParameter()->GetValue(0), uint16_t(c.active + 1));
        EXPECT_EQ(Manager().GetSelectorList()->GetItemCount(), c.reply.size() + 1);
    }
    // A failed answer changes nothing.
    CSelectorItemList* before = Manager().GetSelectorList();
    Manager().OnTransportGet(nullptr, false, 0, nullptr);
    EXPECT_EQ(Manager().GetSelectorList(), before);
    // Every item past the list, however far, reads "OUT OF RANGE".
    ZVNS::UTF8String text;
    uint16_t value = 0;
    Manager().GetItem(before, 0xFFFF, text, value);
    EXPECT_STREQ(text.GetText(), "OUT OF RANGE");
}

// The service asks for the adapter list on its own every few seconds. An answer that shows the
// adapters as they were before a user's choice must not undo it (the user would be told the choice
// was refused, and the selector would read "-- none --" while the chosen adapter is bound).
TEST_F(ZVVNMControllerTest, AnAdapterListAskedForBeforeAChangeDoesNotUndoIt)
{
    ASSERT_EQ(ParameterValue(), 1);
    const auto listAsHeld = [&] {
        CVESKCoreLock frame(*app->GetEngine());
        std::vector<ZVG::CTransportInterface> out(Manager().GetAdapters().size());
        for (size_t i = 0; i < out.size(); ++i) {
            const ZUZ::CVNMManager::AdapterEntry& a = Manager().GetAdapters()[i];
            out[i].SetName(a.name.data(), a.name.size());
            out[i].SetDescription(a.description.data(), a.description.size());
            out[i].inUse = a.active;
            out[i].kind = a.kind;
        }
        return out;
    };
    const std::vector<ZVG::CTransportInterface> before = listAsHeld(); // eth0 in use
    const auto answer = [&](const std::vector<ZVG::CTransportInterface>& list) {
        CVESKCoreLock frame(*app->GetEngine());
        Manager().OnTransportGet(nullptr, true, uint16_t(list.size()), list.data());
    };
    const auto expectChoiceKept = [&] {
        EXPECT_EQ(ParameterValue(), 3);
        CVESKCoreLock frame(*app->GetEngine());
        EXPECT_EQ(Manager().GetActivePosition(), 2);
    };

    // eth0 -> eth2 while the core's answer to a list request sent before is still on its way.
    {
        CVESKCoreLock frame(*app->GetEngine());
        ASSERT_EQ(SetFromRemote(3).size(), 2u);
        // Then asked for again while the remove and the add are not yet answered.
        answer(before);
        Manager().RequestAdapterList();
        answer(before);
    }
    expectChoiceKept();

    // Once the change is answered, the core's list is taken again: eth2 is the one in use.
    ASSERT_TRUE(Settle([&] { return BoundAdapter() == u"eth2"; }));
    ASSERT_TRUE(Settle([&] { return AdapterRequestsAnswered(); }));
    {
        CVESKCoreLock frame(*app->GetEngine());
        Manager().RequestAdapterList();
    }
    answer(before); // an answer from an adapter list of another time: it is taken as it comes
    {
        CVESKCoreLock frame(*app->GetEngine());
        EXPECT_EQ(Manager().GetActivePosition(), 0);
    }
    Manager().RequestAdapterList();
    ASSERT_TRUE(Settle([&] {
        CVESKCoreLock frame(*app->GetEngine());
        return Manager().GetActivePosition() == 2;
    }));
    EXPECT_EQ(ParameterValue(), 3);
}

TEST_F(ZVVNMControllerTest, ARaisedIdentifierIsKeptAsMachineID)
{
    const uint32_t original = ZVG::GetMachineID();
    const uint32_t raised = original + 1;
    {
        CVESKCoreLock frame(*app->GetEngine());
        // The network gives the device another serial, as it does when the first one is taken.
        ASSERT_TRUE(app->GetEngine()->ChangeSerialFromNetwork(app->GetDevice(), raised));
    }
    DWORD stored = 0;
    EXPECT_TRUE(ZVG::RegReadDword(stored, ZVG::kServiceRegistryKey, kZVVNMControllerMachineIDValue));
    EXPECT_EQ(stored, raised);
    EXPECT_EQ(app->GetDevice()->GetID().serial, raised);
    // The other tests of this program keep the identifier they started with.
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZVVNMControllerMachineIDValue, original);
}

} // namespace
