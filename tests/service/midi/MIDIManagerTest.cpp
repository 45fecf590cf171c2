// The MIDI manager on engine 0 of a two-engine rig, with the virtual MIDI driver run in this
// process (programs reach its ports through their sockets) and a fake MIDI system for the
// physical ports. Engine 1 is another node of the network.
#include "service/midi/MIDIManager.h"

#include "MIDITestSupport.h"
#include "drivers/vmidi/VMidiTestSupport.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/Parameter.h"
#include "engine/remote/RemoteDevice.h"
#include "platform/midi/FakeMIDISystem.h"
#include "platform/midi/MIDIEventCodec.h"
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/MessagesHM.h"
#include "service/midi/MIDIModules.h"
#include "service/midi/VMIDILink.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace ZUZ;

namespace {

// Minor number of the manager's own device on engine 0; the remote parent on engine 1 uses
// kRemoteMinor with the same serial.
constexpr uint16_t kManagerMinor = 2;
constexpr uint16_t kRemoteMinor = 40;
constexpr uint32_t kSerial = 7;

// Reads a value under the service registry key. The preset 0xDEAD keeps an expected 0 or 4 from
// being met by the starting value in case the read writes nothing.
DWORD ReadDword(const char* name)
{
    DWORD value = 0xDEAD;
    ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, name);
    return value;
}

// The fixture builds the in-process virtual MIDI driver and the manager's device with its three
// inputs. It leaves Init to each test, through Start, so a test can set the registry or stop the
// driver first.
class MIDIManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZPlatform::CVMidiDriverConfig config;
        // The driver starts with 2 ports so that following the setting of 4 can be seen; with ALSA
        // off, only the driver's own ports exist.
        config.initialPortCount = 2;
        config.useAlsa = false;
        driver = std::make_unique<ZPlatform::CVMidiDriver>(config);
        ASSERT_TRUE(driver->Start());
        // Collects warning codes from frames of engine 0 only; the list is read through Warnings
        // under the same mutex.
        rig.manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            if (engine != 0)
                return;
            for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
                if (m->code == ZVG::kCodeHM_Warning) {
                    std::lock_guard lock(warningMutex);
                    warnings.push_back(static_cast<ZVG::CZVMessage_HM_Warning*>(m)->warningCode);
                }
        });
        // All three inputs hang on the manager's device; Init gets them and adds its parameters to
        // them, and Stop removes those parameters again.
        device = Core(0).CreateLocalDevice(kManagerMinor, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("ZUZ Manager"));
        ASSERT_NE(device, nullptr);
        settings = device->CreateInput(0, ZVNS::UTF8String("MIDI settings"), ZVNS::SectionID());
        midi2zv = device->CreateInput(0, ZVNS::UTF8String("MIDI to ZV interface"), ZVNS::SectionID());
        zv2midi = device->CreateInput(0, ZVNS::UTF8String("ZV to MIDI interface"), ZVNS::SectionID());
        ASSERT_TRUE(settings && midi2zv && zv2midi);
    }

    // Core of the rig's engine i; engine 0 runs the manager, engine 1 is the other node.
    CVESKCore& Core(size_t i) { return *rig[i].core; }

    // Init, then wait for the driver's port count change to finish, so the modules exist when the
    // test looks at them.
    void Start()
    {
        ASSERT_TRUE(manager.Init(&Core(0), device, settings, midi2zv, zv2midi));
        manager.WaitForPortCount();
    }

    // Connects each engine and pumps frames after each, then advances the clock 200 so both
    // sessions are up before the test goes on.
    void ConnectAll()
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(Core(i).Connect(), 0);
            rig.Pump();
        }
        rig.Advance(200);
    }

    // Walks the input's parameter list under the engine lock; the result is null when no parameter
    // has the id.
    CParameter* Parameter(Input* input, uint16_t id)
    {
        CVESKCoreLock lock(Core(0));
        for (CParameter* p = input->GetParameters(); p; p = p->GetNext())
            if (p->GetId() == id)
                return p;
        return nullptr;
    }

    // The selector value arriving at a parameter, as the engine hands it over (lock held).
    void Select(CParameter* parameter, uint16_t value)
    {
        ASSERT_NE(parameter, nullptr);
        CVESKCoreLock lock(Core(0));
        manager.OnParameterSelector(parameter, value, nullptr, nullptr);
    }

    // Counts the driver's plain virtual ports, leaving out link ports, which DriverLinkPorts
    // returns instead.
    size_t DriverVirtualPorts()
    {
        size_t n = 0;
        for (const auto& port : driver->Ports())
            n += port.link ? 0 : 1;
        return n;
    }
    std::vector<ZPlatform::CVMidiPortInfo> DriverLinkPorts()
    {
        std::vector<ZPlatform::CVMidiPortInfo> links;
        for (const auto& port : driver->Ports())
            if (port.link)
                links.push_back(port);
        return links;
    }

    // Moves the engines' clock on in steps while the library's threads, which need the engine
    // lock too, get real time between the steps; false when the condition is not met in time.
    template <class Condition>
    bool Until(Condition condition)
    {
        const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
        // Each pass advances the rig by one step and sleeps 1 ms. A condition still unmet after
        // kVMidiWait of real time gives false.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            rig.Advance(ZTest::EngineNetworkRig::kStepMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<uint16_t> Warnings()
    {
        // The list is copied under the mutex because the observer appends to it as frames arrive.
        std::lock_guard lock(warningMutex);
        return warnings;
    }

    ZTest::TempRoot root;
    ZTest::EngineNetworkRig rig{2};
    std::unique_ptr<ZPlatform::CVMidiDriver> driver;
    ZPlatform::CFakeMIDISystem system;
    // The manager runs over the fake MIDI system; the callback taking a number does nothing in
    // these tests.
    CMIDIManager manager{system, [](uint32_t) {}};
    CLocalDevice* device = nullptr;
    Input* settings = nullptr;
    Input* midi2zv = nullptr;
    Input* zv2midi = nullptr;
    std::mutex warningMutex;
    std::vector<uint16_t> warnings;
};

} // namespace

TEST_F(MIDIManagerTest, StartsWithTheDefaultsAndFourVirtualModulesPerDirection)
{
    Start();
    // The registry values read back after Init give the defaults: 4 ports, active sensing off, no
    // groups.
    EXPECT_EQ(ReadDword(kNumVMIDIValue), 4u);
    EXPECT_EQ(ReadDword(kActiveSensingValue), 0u);
    EXPECT_EQ(ReadDword(kGroupsValue), 0u);
    // The driver was created with 2 ports, so 4 here shows it was changed to follow the setting.
    EXPECT_EQ(DriverVirtualPorts(), 4u) << "the driver started with 2 and follows the setting";

    CVESKCoreLock lock(Core(0));
    ASSERT_EQ(manager.VirtualMIDI2ZV().size(), 4u);
    ASSERT_EQ(manager.VirtualZV2MIDI().size(), 4u);
    // MIDI-to-ZV modules take IDs from 129 and ZV-to-MIDI modules from 1, and each output's device
    // has the module ID as subIndex: n = 0 gives 129, 1 and subIndex 1.
    for (uint16_t n = 0; n < 4; ++n) {
        EXPECT_TRUE(manager.VirtualMIDI2ZV()[n]->IsActive());
        EXPECT_EQ(manager.VirtualMIDI2ZV()[n]->ModuleID(), n + 129);
        EXPECT_EQ(manager.VirtualZV2MIDI()[n]->ModuleID(), n + 1);
        ASSERT_NE(manager.VirtualZV2MIDI()[n]->Device(), nullptr);
        EXPECT_EQ(manager.VirtualZV2MIDI()[n]->Device()->GetID().subIndex, n + 1);
    }
    CParameter* ports = Parameter(settings, kNumberOfPortsParameterID);
    CParameter* sensing = Parameter(settings, kActiveSensingParameterID);
    ASSERT_TRUE(ports && sensing);
    EXPECT_EQ(ports->GetValue(0), 4);
    // The port count is a selector, so only values in its list take effect, as the later tests
    // check.
    EXPECT_EQ(ports->GetParameterKind(), CParameter::kKindSelector);
    EXPECT_EQ(sensing->GetValue(0), 0);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(MIDIManagerTest, StoredSettingsAreUsedAndAnUnlistedPortCountFallsBackToFour)
{
    struct Case {
        DWORD ports;
        DWORD sensing;
        size_t modules;
        bool sensingOn;
    };
    // A port count of 8 is listed and used; 7, 0 and 64 are not, and fall back to 4. Any nonzero
    // sensing value turns sensing on, so 2 counts as on.
    const Case cases[] = {{8, 1, 8, true}, {7, 0, 4, false}, {0, 2, 4, true}, {64, 0, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports);
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kNumVMIDIValue, c.ports);
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kActiveSensingValue, c.sensing);
        // A fresh manager for each case, so that Init reads that case's registry values.
        CMIDIManager other(system, [](uint32_t) {});
        ASSERT_TRUE(other.Init(&Core(0), device, settings, midi2zv, zv2midi));
        other.WaitForPortCount();
        EXPECT_EQ(DriverVirtualPorts(), c.modules);
        {
            CVESKCoreLock lock(Core(0));
            EXPECT_EQ(other.VirtualMIDI2ZV().size(), c.modules);
            EXPECT_EQ(other.ActiveSensing(), c.sensingOn);
            ASSERT_EQ(other.VirtualZV2MIDI().size(), c.modules);
            for (const auto& module : other.VirtualZV2MIDI()) {
                ASSERT_NE(module->Device(), nullptr);
                // Every output module's translator must carry the sensing setting read at Init.
                EXPECT_EQ(module->Device()->GetTranslator().GetActiveSensing(), c.sensingOn);
            }
        }
        // Stop removes the settings parameters, so the next case's Init starts from an empty
        // input.
        other.Stop();
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(settings->GetParameters(), nullptr) << "Stop removes the parameters";
    }
}

TEST_F(MIDIManagerTest, NumberOfPortsFourToEightAndBackKeepsTheFirstModulesAndTheDriverFollows)
{
    Start();
    ConnectAll();
    // Pointers to the first modules, to show that growing and shrinking keep those objects instead
    // of building them again.
    std::vector<const MIDI2ZVDevice*> firstIn;
    std::vector<const ZV2MIDIDevice*> firstOut;
    {
        CVESKCoreLock lock(Core(0));
        for (const auto& m : manager.VirtualMIDI2ZV())
            firstIn.push_back(m.get());
        for (const auto& m : manager.VirtualZV2MIDI())
            firstOut.push_back(m.get());
    }
    CParameter* ports = Parameter(settings, kNumberOfPortsParameterID);
    // The handler's count for code 1 on engine 0; the port count change raises it by one as the
    // session is dropped for the re-sync.
    const size_t disconnects = rig[0].handler.Count(1);

    Select(ports, 8);
    // The selector only starts the change; WaitForPortCount waits until the driver and the modules
    // follow.
    manager.WaitForPortCount();
    EXPECT_EQ(DriverVirtualPorts(), 8u);
    EXPECT_EQ(ReadDword(kNumVMIDIValue), 8u);
    EXPECT_EQ(rig[0].handler.Count(1), disconnects + 1) << "the session is dropped for the re-sync";
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(ports->GetValue(0), 8);
        EXPECT_EQ(manager.VirtualPortCount(), 8);
        ASSERT_EQ(manager.VirtualMIDI2ZV().size(), 8u);
        ASSERT_EQ(manager.VirtualZV2MIDI().size(), 8u);
        // The first four modules are the same objects as before; only four new ones are added
        // after them.
        for (size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(manager.VirtualMIDI2ZV()[n].get(), firstIn[n]);
            EXPECT_EQ(manager.VirtualZV2MIDI()[n].get(), firstOut[n]);
        }
        for (size_t n = 0; n < 8; ++n) {
            EXPECT_TRUE(manager.VirtualMIDI2ZV()[n]->IsActive());
            EXPECT_EQ(manager.VirtualMIDI2ZV()[n]->ModuleID(), n + 129);
        }
        EXPECT_NE(Core(0).GetConnectionState(), 0u) << "the session is re-established";
    }

    // Back to 4: the modules past the fourth go, and their devices with them, for example subIndex
    // 134 (129 + 5).
    Select(ports, 4);
    manager.WaitForPortCount();
    EXPECT_EQ(DriverVirtualPorts(), 4u);
    EXPECT_EQ(ReadDword(kNumVMIDIValue), 4u);
    {
        CVESKCoreLock lock(Core(0));
        ASSERT_EQ(manager.VirtualMIDI2ZV().size(), 4u);
        ASSERT_EQ(manager.VirtualZV2MIDI().size(), 4u);
        EXPECT_EQ(manager.VirtualMIDI2ZV()[3].get(), firstIn[3]);
        ZVNS::DeviceID gone = device->GetID();
        gone.subIndex = 129 + 5;
        EXPECT_FALSE(Core(0).HasLocalDevice(gone));
    }

    // The current value again, or a value the list does not have: nothing is written, nothing
    // re-synced.
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kNumVMIDIValue, 99);
    // 99 was written just before, so any registry write by the manager would replace it; the
    // code-1 count shows any re-sync.
    const size_t before = rig[0].handler.Count(1);
    // 4 is the current value; 5, 0 and 36 are not in the selector's list.
    for (uint16_t value : {4, 5, 0, 36}) {
        Select(ports, value);
        manager.WaitForPortCount();
    }
    EXPECT_EQ(ReadDword(kNumVMIDIValue), 99u);
    EXPECT_EQ(rig[0].handler.Count(1), before);
    EXPECT_EQ(DriverVirtualPorts(), 4u);
}

TEST_F(MIDIManagerTest, PortCountChangeRequestedUnderTheEngineLockRunsWhileTheLockIsStillHeld)
{
    Start();
    // A program connected to the driver's port 0, so the driver has a reader to serve while the
    // test holds the engine lock.
    ZTest::CPortClient program(0);
    ASSERT_TRUE(program.Connected());
    CParameter* ports = Parameter(settings, kNumberOfPortsParameterID);
    ASSERT_NE(ports, nullptr);
    {
        // The engine hands over the selector with its lock held; meanwhile a program writes, so
        // the library's readers want the lock too.
        CVESKCoreLock lock(Core(0));
        // Fifty notes written while this thread holds the engine lock give the driver's readers
        // work that needs that lock, yet the port count change must still go through.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(program.Write(std::string("\x90\x3C\x40", 3)));
        manager.OnParameterSelector(ports, 12, nullptr, nullptr);
        // Polls only the driver, not the engine, because this thread already holds the engine
        // lock.
        const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
        while (DriverVirtualPorts() != 12 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(DriverVirtualPorts(), 12u) << "the driver's count changes while the engine lock is held";
        EXPECT_EQ(manager.VirtualMIDI2ZV().size(), 4u) << "the modules follow once the lock is free";
    }
    // Once the lock is released the manager builds the remaining modules; WaitForPortCount waits
    // for that.
    manager.WaitForPortCount();
    CVESKCoreLock lock(Core(0));
    EXPECT_EQ(manager.VirtualMIDI2ZV().size(), 12u);
}

TEST_F(MIDIManagerTest, FailedPortCountAtStartPostsTheWarningAndLeavesNoVirtualModules)
{
    // With the driver stopped the port count cannot be set, so Start posts a warning. The Pump
    // afterwards delivers the frame that the observer records.
    driver->Stop();
    ConnectAll();
    Start();
    rig.Pump();
    // Exactly this one warning, and neither direction gets a virtual module.
    EXPECT_EQ(Warnings(), std::vector<uint16_t>{kWarningNoVirtualMIDI});
    CVESKCoreLock lock(Core(0));
    EXPECT_TRUE(manager.VirtualMIDI2ZV().empty());
    EXPECT_TRUE(manager.VirtualZV2MIDI().empty());
}

TEST_F(MIDIManagerTest, GroupMaskComesFromTheRegistryAndFollowsTheEngine)
{
    // The group mask is read from the registry at Start and set on engine 0.
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kGroupsValue, 0x5);
    Start();
    EXPECT_EQ(Core(0).GetGroups(), 0x5u);
    Core(0).SetGroups(0x9);
    {
        CVESKCoreLock lock(Core(0));
        // The notification tells the manager the engine's groups changed; it copies the new mask
        // to the registry and to its own value.
        manager.OnNetworkNotification(&Core(0), kNetworkGroupsChanged, ZVNS::Endpoint());
    }
    EXPECT_EQ(ReadDword(kGroupsValue), 0x9u);
    EXPECT_EQ(manager.Groups(), 0x9u);
}

TEST_F(MIDIManagerTest, ActiveSensingSettingReachesEveryVirtualOutputModule)
{
    Start();
    ConnectAll();
    // Reports, for each output module, whether its device exists and its translator has active
    // sensing on.
    auto sensing = [this] {
        std::vector<bool> on;
        CVESKCoreLock lock(Core(0));
        for (const auto& module : manager.VirtualZV2MIDI())
            on.push_back(module->Device() && module->Device()->GetTranslator().GetActiveSensing());
        return on;
    };
    EXPECT_EQ(sensing(), std::vector<bool>(4, false));
    Select(Parameter(settings, kActiveSensingParameterID), 1);
    EXPECT_EQ(ReadDword(kActiveSensingValue), 1u);
    EXPECT_EQ(sensing(), std::vector<bool>(4, true));
    Select(Parameter(settings, kActiveSensingParameterID), 0);
    EXPECT_EQ(ReadDword(kActiveSensingValue), 0u);
    EXPECT_EQ(sensing(), std::vector<bool>(4, false));
}

TEST_F(MIDIManagerTest, PhysicalModulesFollowThePortListAndPairByName)
{
    // Physical ports need the ALSA event codec, so the test is skipped without it.
    if (!ZPlatform::CMIDIEventCodec().IsValid())
        GTEST_SKIP() << "built without ALSA";
    // Inputs Keys and Pads, outputs Keys and Synth: only Keys has both, so only Keys can pair.
    for (const char* name : {"Keys:Port 1", "Pads:Port 1"})
        system.AddInput(name);
    for (const char* name : {"Keys:Port 1", "Synth:Port 1"})
        system.AddOutput(name);
    Start();
    auto names = [this](bool inputs) {
        std::vector<std::string> list;
        CVESKCoreLock lock(Core(0));
        if (inputs)
            for (const auto& m : manager.PhysicalMIDI2ZV())
                list.push_back(m->Settings().portName);
        else
            for (const auto& m : manager.PhysicalZV2MIDI())
                list.push_back(m->Settings().portName);
        return list;
    };
    EXPECT_EQ(names(true), (std::vector<std::string>{"Keys:Port 1", "Pads:Port 1"}));
    EXPECT_EQ(names(false), (std::vector<std::string>{"Keys:Port 1", "Synth:Port 1"}));
    const MIDI2ZVDevice* keys = nullptr;
    const ZV2MIDIDevice* synth = nullptr;
    {
        CVESKCoreLock lock(Core(0));
        keys = manager.PhysicalMIDI2ZV()[0].get();
        synth = manager.PhysicalZV2MIDI()[1].get();
        // Partner pairs an input with the output of the same port name: Keys finds Keys, Pads
        // finds none.
        EXPECT_EQ(manager.Partner(keys), manager.PhysicalZV2MIDI()[0].get());
        EXPECT_EQ(manager.Partner(manager.PhysicalMIDI2ZV()[1].get()), nullptr);
        // One Off/On parameter per module, counting down from 0xFFFD, set to the module's state.
        CParameter* first = Parameter(midi2zv, kFirstModuleParameterID);
        CParameter* second = Parameter(midi2zv, kFirstModuleParameterID - 1);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(std::string(first->GetNameRef().GetText()), "Keys:Port 1");
        EXPECT_EQ(first->GetValue(0), 1);
        // Two input modules give exactly two parameters, kFirstModuleParameterID and the one below
        // it.
        EXPECT_EQ(Parameter(midi2zv, kFirstModuleParameterID - 2), nullptr);
    }

    // A module parameter switches its module.
    Select(Parameter(zv2midi, kFirstModuleParameterID - 1), 0);
    {
        CVESKCoreLock lock(Core(0));
        // Off makes the module inactive and releases its device, and the parameter then shows 0.
        EXPECT_FALSE(synth->IsActive());
        EXPECT_EQ(synth->Device(), nullptr);
        EXPECT_EQ(Parameter(zv2midi, kFirstModuleParameterID - 1)->GetValue(0), 0);
    }
    // On again makes the module active again.
    Select(Parameter(zv2midi, kFirstModuleParameterID - 1), 1);
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_TRUE(synth->IsActive());
    }

    // A device change: the re-scan keeps what is still there, adds the new port, drops the gone
    // one, and the output side, unchanged, keeps its parameters.
    CParameter* outputParameter = Parameter(zv2midi, kFirstModuleParameterID);
    // Pads goes and Drums comes. The rescan runs kMIDIRescanDelayMs after the request, so 20
    // before that the list is unchanged and 20 after it the list has changed.
    system.RemovePort("Pads:Port 1");
    system.AddInput("Drums:Port 1");
    manager.RequestRescan();
    rig.Advance(kMIDIRescanDelayMs - 20);
    EXPECT_EQ(names(true), (std::vector<std::string>{"Keys:Port 1", "Pads:Port 1"})) << "not before the quiet time";
    rig.Advance(40);
    EXPECT_EQ(names(true), (std::vector<std::string>{"Keys:Port 1", "Drums:Port 1"}));
    {
        CVESKCoreLock lock(Core(0));
        // Keys, still present, keeps its module object, and Drums takes the second parameter id;
        // the output parameter is the same object, as nothing changed on that side.
        EXPECT_EQ(manager.PhysicalMIDI2ZV()[0].get(), keys);
        EXPECT_EQ(std::string(Parameter(midi2zv, kFirstModuleParameterID - 1)->GetNameRef().GetText()),
                  "Drums:Port 1");
        EXPECT_EQ(Parameter(zv2midi, kFirstModuleParameterID), outputParameter);
    }

    // A gone output is no input's partner any more.
    system.RemovePort("Keys:Port 1");
    // Removing Keys takes both its input and its output away, so the remaining input, Drums, has
    // no output of its name and no partner.
    manager.RequestRescan();
    rig.Advance(kMIDIRescanDelayMs + 20);
    EXPECT_EQ(names(false), (std::vector<std::string>{"Synth:Port 1"}));
    EXPECT_EQ(names(true), (std::vector<std::string>{"Drums:Port 1"}));
    CVESKCoreLock lock(Core(0));
    for (const auto& input : manager.PhysicalMIDI2ZV())
        EXPECT_EQ(manager.Partner(input.get()), nullptr);
}

namespace {

// Engine 1 is a node with a MIDI link device below a parent device, as another computer's
// virtual MIDI link appears on the network.
class MIDILinkTest : public MIDIManagerTest {
protected:
    // Creates on engine 1 a parent device named Studio PC and below it a MIDI link sub-device with
    // index 5; heard records the MIDI that reaches this sub-device's ZV-to-MIDI side.
    void MakeRemote()
    {
        remoteParent = Core(1).CreateLocalDevice(kRemoteMinor, kSerial, kIdentityPolicyResolvable, false, 0,
                                                 ZVNS::UTF8String("Studio PC"));
        ASSERT_NE(remoteParent, nullptr);
        remote = static_cast<CVMIDILinkInOutLocalDevice*>(remoteParent->CreateVMIDILinkInOutSubDevice(5, nullptr));
        ASSERT_NE(remote, nullptr);
        remote->AddZV2MIDINotificationHandler(&heard);
    }

    // The remote device on a connected network with the manager running: its link, or null.
    CVMIDILink* StartWithRemoteLink()
    {
        MakeRemote();
        Start();
        ConnectAll();
        // More time for the link device to be declared to engine 0 and for the manager to build
        // its link.
        rig.Advance(500);
        return OnlyLink();
    }

    CVMIDILink* OnlyLink()
    {
        CVESKCoreLock lock(Core(0));
        // Null unless there is exactly one link, so a second link for the same device also fails
        // the tests.
        return manager.Links().size() == 1 ? manager.Links()[0].get() : nullptr;
    }

    CLocalDevice* remoteParent = nullptr;
    CVMIDILinkInOutLocalDevice* remote = nullptr;
    ZTest::MIDIRecorder heard;
};

} // namespace

TEST_F(MIDILinkTest, RemoteLinkDeviceGetsANamedLinkPortThatCarriesAProgramsMIDIWhileInUse)
{
    CVMIDILink* link = StartWithRemoteLink();
    ASSERT_NE(link, nullptr);
    ZVNS::DeviceID remoteId;
    {
        CVESKCoreLock lock(Core(1));
        remoteId = remote->GetID();
    }
    uint32_t port = 0;
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_TRUE(link->Matches(remoteId));
        EXPECT_EQ(link->Name(), "Studio PC");
        EXPECT_TRUE(link->In());
        EXPECT_TRUE(link->Out());
        // The first link takes number 256, which is also the subIndex of its hybrid sub-device on
        // the manager's device.
        EXPECT_EQ(link->Number(), 256);
        ASSERT_NE(link->Device(), nullptr);
        EXPECT_EQ(link->Device()->GetKind(), kKindHybridMIDILocalDevice);
        EXPECT_EQ(link->Device()->GetID().subIndex, 256);
        ASSERT_NE(link->Port(), nullptr);
        port = link->Port()->Port();
    }
    const auto links = DriverLinkPorts();
    ASSERT_EQ(links.size(), 1u);
    // The driver's link port is named after the remote parent and carries the remote device's
    // serial.
    EXPECT_EQ(links[0].name, u"Studio PC");
    EXPECT_EQ(links[0].port, port);
    EXPECT_EQ(links[0].deviceSerial, remoteId.serial);

    // Not in use: no routes. A program opens the port: within the next usage check the routes
    // are there and what it writes reaches the remote device.
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_FALSE(link->InUse());
        EXPECT_EQ(link->Device()->GetOutput(2)->GetDestinationCount(), 0);
    }
    // Opening the port is what puts the link in use; the routes follow at the next usage check, so
    // the test waits with Until.
    ZTest::CPortClient program(port);
    ASSERT_TRUE(program.Connected());
    ASSERT_TRUE(Until([&] { CVESKCoreLock lock(Core(0)); return link->InUse(); }));
    // The other way: the remote device's outputs get the sub-device's inputs as destinations.
    auto remoteDestinations = [this] {
        CVESKCoreLock lock(Core(1));
        int total = 0;
        // Sums the destinations over all outputs of the remote device's translator; while the link
        // is in use the total equals kOutputCount.
        for (uint16_t n = 0; n < CMIDITranslator::kOutputCount; ++n)
            total += remote->GetTranslator().GetOutput(n)->GetDestinationCount();
        return total;
    };
    EXPECT_TRUE(Until([&] { return remoteDestinations() == CMIDITranslator::kOutputCount; }));
    // A note on channel 2 written by the program travels over the link and arrives unchanged at
    // the remote device.
    ASSERT_TRUE(program.Write(std::string("\x91\x3C\x40", 3)));
    ASSERT_TRUE(Until([&] { return !heard.bytes.empty(); }));
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x91, 0x3C, 0x40}));

    // The program closes the port: the routes go again.
    program.Close();
    // Closing the port ends the use, and the routes on both sides are removed.
    ASSERT_TRUE(Until([&] { CVESKCoreLock lock(Core(0)); return !link->InUse(); }));
    EXPECT_TRUE(Until([&] { return remoteDestinations() == 0; }));
    ZVNS::DeviceID own;
    {
        CVESKCoreLock lock(Core(0));
        for (uint16_t n = 0; n < CMIDITranslator::kOutputCount; ++n)
            EXPECT_EQ(link->Device()->GetOutput(n)->GetDestinationCount(), 0) << n;
        own = link->Device()->GetID();
    }

    // Stop takes the link port out of the driver and the sub-device away.
    manager.Stop();
    // Checked right after Stop returns, with no waiting.
    EXPECT_TRUE(DriverLinkPorts().empty());
    CVESKCoreLock lock(Core(0));
    EXPECT_FALSE(Core(0).HasLocalDevice(own));
}

TEST_F(MIDILinkTest, SearchResultsMakeLinksOnlyForLinkDevices)
{
    // The engines connect before Start, so the remote device's declaration has passed before the
    // manager listens, and no link exists yet.
    MakeRemote();
    ConnectAll();
    Start();
    rig.Advance(200);
    EXPECT_EQ(OnlyLink(), nullptr) << "declared before the manager listened";
    ZVNS::DeviceID parentId, linkId;
    {
        CVESKCoreLock lock(Core(1));
        parentId = remoteParent->GetID();
        linkId = remote->GetID();
    }
    // What a search at connection reports: the parent (flag 0x2000000, searched in turn, no link
    // of its own), then the link device.
    RemoteDevice* parent = Core(0).GetRemoteDevice(parentId, nullptr);
    RemoteDevice* linkDevice = Core(0).GetRemoteDevice(linkId, nullptr);
    ASSERT_TRUE(parent && linkDevice);
    // Both devices must be identified before their results are fed to OnFindResult by hand.
    ASSERT_TRUE(Until([&] {
        CVESKCoreLock lock(Core(0));
        return parent->IsIdentified() && linkDevice->IsIdentified();
    }));
    CVESKCoreLock lock(Core(0));
    // The parent carries kMIDILinkParentFlag but gets no link of its own.
    EXPECT_TRUE(parent->flags & kMIDILinkParentFlag);
    manager.OnFindResult(ZVG::CRequestHandle(), true, parent, nullptr);
    EXPECT_EQ(OnlyLink(), nullptr);
    // The link device reported twice still gives one link; the final false result with no device
    // ends the search.
    manager.OnFindResult(ZVG::CRequestHandle(), true, linkDevice, nullptr);
    manager.OnFindResult(ZVG::CRequestHandle(), true, linkDevice, nullptr);
    manager.OnFindResult(ZVG::CRequestHandle(), false, nullptr, nullptr);
    ASSERT_NE(OnlyLink(), nullptr) << "one link per remote device";
    EXPECT_EQ(OnlyLink()->Name(), "Studio PC");
    EXPECT_EQ(DriverLinkPorts().size(), 1u);
    // Releases the two remote devices obtained above.
    parent->Release();
    linkDevice->Release();
}

TEST_F(MIDILinkTest, PhysicalPortNamedLikeALinkPortGetsNoModule)
{
    if (!ZPlatform::CMIDIEventCodec().IsValid())
        GTEST_SKIP() << "built without ALSA";
    ASSERT_NE(StartWithRemoteLink(), nullptr);
    // Ports named Studio PC, like the link, get no module on either side; only Keys gets one.
    system.AddInput("Studio PC");
    system.AddOutput("Studio PC");
    system.AddInput("Keys");
    // RebuildPhysical is called directly, so no rescan delay has to pass.
    manager.RebuildPhysical();
    CVESKCoreLock lock(Core(0));
    ASSERT_EQ(manager.PhysicalMIDI2ZV().size(), 1u);
    EXPECT_EQ(manager.PhysicalMIDI2ZV()[0]->Settings().portName, "Keys");
    EXPECT_TRUE(manager.PhysicalZV2MIDI().empty());
}

TEST_F(MIDILinkTest, DisappearingRemoteDeviceLosesItsLinkPortAndSubDevice)
{
    CVMIDILink* link = StartWithRemoteLink();
    ASSERT_NE(link, nullptr);
    ZVNS::DeviceID own;
    {
        CVESKCoreLock lock(Core(0));
        own = link->Device()->GetID();
    }
    ASSERT_EQ(DriverLinkPorts().size(), 1u);
    // After the parent is deleted on engine 1 and time passes, the link, its sub-device and its
    // driver port must all be gone.
    Core(1).DeleteLocalDevice(remoteParent);
    rig.Advance(500);
    CVESKCoreLock lock(Core(0));
    EXPECT_TRUE(manager.Links().empty());
    EXPECT_FALSE(Core(0).HasLocalDevice(own));
    EXPECT_TRUE(DriverLinkPorts().empty());
}

TEST_F(MIDILinkTest, NoFreeLinkNumberPostsTheWarning)
{
    MakeRemote();
    {
        CVESKCoreLock lock(Core(0));
        // Occupies every link number from 256 to 4095 with a sub-device of the manager's device,
        // 3840 in all, so no number is left for the remote link.
        for (uint16_t n = 256; n <= 4095; ++n)
            ASSERT_NE(device->CreateSubDevice(n, false, 0, nullptr), nullptr) << n;
    }
    Start();
    // Thousands of declarations: the rig's own pump would give up on so many frames.
    auto drain = [this] {
        // Delivers queued frames on every engine until no queue holds any, however many passes
        // that takes.
        for (bool any = true; any;) {
            any = false;
            for (size_t i = 0; i < rig.size(); ++i)
                if (rig[i].link->GetQueuedCount() > 0) {
                    Core(i).ReceiveFrames();
                    any = true;
                }
        }
    };
    auto advance = [&](uint32_t ms) {
        // The same steps as rig.Advance: move the clock one step, run each engine's timeout, then
        // drain.
        for (uint32_t passed = 0; passed < ms; passed += ZTest::EngineNetworkRig::kStepMs) {
            rig.clock.AdvanceMs(ZTest::EngineNetworkRig::kStepMs);
            for (size_t i = 0; i < rig.size(); ++i)
                Core(i).OnThreadTimeout();
            drain();
        }
    };
    for (size_t i = 0; i < rig.size(); ++i) {
        ASSERT_EQ(Core(i).Connect(), 0);
        drain();
    }
    advance(2000);
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_TRUE(manager.Links().empty());
    }
    EXPECT_TRUE(DriverLinkPorts().empty());
    const auto posted = Warnings();
    // Other warnings may be posted as well, so the code is searched for in the list instead of
    // comparing the whole list.
    EXPECT_NE(std::find(posted.begin(), posted.end(), kWarningNoVirtualMIDILink), posted.end());

    // One number comes free: the next declaration of the remote device gets its link.
    {
        CVESKCoreLock lock(Core(0));
        ZVNS::DeviceID id = device->GetID();
        // Deleting the sub-device at 300 makes it the only free number.
        id.subIndex = 300;
        Core(0).DeleteLocalDevice(Core(0).GetDeviceManager()->FindLocalDevice(id));
    }
    // Engine 1 declares its devices again, and the link takes the free number 300.
    Core(1).RedeclareLocalDevices();
    advance(1000);
    CVMIDILink* link = OnlyLink();
    ASSERT_NE(link, nullptr);
    CVESKCoreLock lock(Core(0));
    EXPECT_EQ(link->Number(), 300);
}

TEST_F(MIDIManagerTest, ABurstOfBridgeDeviceChangesEndsInOneRedeclaration)
{
    // Counts the declarations of the manager's device as engine 1 hears them.
    struct Declarations : ZTest::RecordingNotificationHandler {
        void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* remote) override
        {
            if (remote && remote->device == watched)
                ++count;
        }
        ZVNS::DeviceID watched;
        int count = 0;
    } heard;
    Start();
    ConnectAll();
    rig.Advance(1000);
    {
        CVESKCoreLock lock(Core(0));
        heard.watched = device->GetID();
    }
    Core(1).AddNotificationHandler(&heard);
    // Five requests half a delay apart: each new request starts the wait again, so nothing is
    // declared during the burst, although the whole burst lasts two and a half delays.
    for (int i = 0; i < 5; ++i) {
        manager.RequestRedeclare();
        rig.Advance(kMIDIRedeclareDelayMs / 2);
    }
    EXPECT_EQ(heard.count, 0) << "nothing while the changes go on";
    // One delay after the last request the device is declared once, and no more declarations
    // follow.
    rig.Advance(kMIDIRedeclareDelayMs + 100);
    EXPECT_EQ(heard.count, 1);
    rig.Advance(2000);
    EXPECT_EQ(heard.count, 1);
    Core(1).RemoveNotificationHandler(&heard);
}

namespace {

// The fake MIDI system with the sequencer's promise: closing an input waits for a delivery in
// flight, and nothing is delivered once it is closed. Inputs opened while `holdNew` is set get
// nothing until PlayAll (a module must not hear MIDI while it is still being constructed).
class CWaitingMIDISystem final : public ZPlatform::IMIDISystem {
public:
    // Wraps the fake system and forwards every call except input delivery and closing, which it
    // guards.
    explicit CWaitingMIDISystem(ZPlatform::CFakeMIDISystem& fake) : m_fake(fake) {}

    uint32_t InputCount() override { return m_fake.InputCount(); }
    bool InputName(uint32_t device, std::string* name) override { return m_fake.InputName(device, name); }
    uint32_t OutputCount() override { return m_fake.OutputCount(); }
    bool OutputName(uint32_t device, std::string* name) override { return m_fake.OutputName(device, name); }
    ZPlatform::MIDIHandle OpenInput(uint32_t device, ZPlatform::MIDIInputCallback callback) override
    {
        // The state is shared with the delivery callback, which can outlive the map entry that
        // CloseInput looks up.
        auto state = std::make_shared<SInput>();
        state->muted = holdNew.load();
        const ZPlatform::MIDIHandle handle = m_fake.OpenInput(
            device, [this, state, callback](ZPlatform::EMIDIInputEvent event, DWORD message, const BYTE* bytes,
                                            size_t size) {
                // Muted inputs return before taking the dispatch lock.
                if (state->muted)
                    return;
                // The dispatch lock is held for the whole delivery. Closing sets closed under the
                // same lock, so it waits for a delivery in flight, and no delivery enters after
                // it.
                std::lock_guard dispatch(m_dispatch);
                if (state->closed)
                    return;
                // entered counts before the callback and deliveries after it, so InFlight is true
                // only while a callback is running.
                ++entered;
                callback(event, message, bytes, size);
                ++deliveries;
            });
        std::lock_guard lock(m_mapMutex);
        m_inputs[handle] = state;
        return handle;
    }
    bool StartInput(ZPlatform::MIDIHandle input) override { return m_fake.StartInput(input); }
    void StopInput(ZPlatform::MIDIHandle input) override { m_fake.StopInput(input); }
    void CloseInput(ZPlatform::MIDIHandle input) override
    {
        std::shared_ptr<SInput> state;
        {
            std::lock_guard lock(m_mapMutex);
            if (auto it = m_inputs.find(input); it != m_inputs.end())
                state = it->second;
        }
        {
            // Taking the dispatch lock here waits for a delivery in flight before marking the
            // input closed.
            std::lock_guard dispatch(m_dispatch);
            if (state)
                state->closed = true;
        }
        // The fake delivers holding its own lock and waits for a delivery in flight when closing:
        // it closes without ours, or the two locks would be taken in both orders.
        m_fake.CloseInput(input);
    }
    ZPlatform::MIDIHandle OpenOutput(uint32_t device) override { return m_fake.OpenOutput(device); }
    bool SendShort(ZPlatform::MIDIHandle output, DWORD message) override { return m_fake.SendShort(output, message); }
    bool SendLong(ZPlatform::MIDIHandle output, const BYTE* bytes, size_t size) override
    {
        return m_fake.SendLong(output, bytes, size);
    }
    void CloseOutput(ZPlatform::MIDIHandle output) override { m_fake.CloseOutput(output); }

    // Lets inputs opened from now on play at once and unmutes every input opened so far.
    void PlayAll()
    {
        holdNew = false;
        std::lock_guard lock(m_mapMutex);
        for (auto& [handle, state] : m_inputs)
            state->muted = false;
    }
    // Whether a delivery has started and not ended yet.
    bool InFlight() const { return entered > deliveries; }

    // When set, inputs opened afterwards stay silent until PlayAll.
    std::atomic<bool> holdNew{false};
    std::atomic<int> entered{0};
    std::atomic<int> deliveries{0};

private:
    struct SInput {
        std::atomic<bool> muted{false};
        bool closed = false; // guarded by m_dispatch
    };
    ZPlatform::CFakeMIDISystem& m_fake;
    std::mutex m_dispatch; // held while delivering
    std::mutex m_mapMutex;
    std::map<ZPlatform::MIDIHandle, std::shared_ptr<SInput>> m_inputs;
};

} // namespace

TEST_F(MIDIManagerTest, PhysicalInputsGoWhileTheirDeviceKeepsPlaying)
{
    if (!ZPlatform::CMIDIEventCodec().IsValid())
        GTEST_SKIP() << "built without ALSA";
    system.AddInput("Keys:Port 1");
    CWaitingMIDISystem waiting(system);
    CMIDIManager other(waiting, [](uint32_t) {});
    // Inputs opened by Init stay silent until PlayAll, which runs after WaitForPortCount.
    waiting.holdNew = true;
    ASSERT_TRUE(other.Init(&Core(0), device, settings, midi2zv, zv2midi));
    other.WaitForPortCount();
    waiting.PlayAll();
    std::atomic<bool> stop{false};
    // Feeds notes into Keys as fast as it can until stop is set.
    std::thread keyboard([&] {
        const BYTE note[3] = {0x90, 0x3C, 0x40};
        while (!stop) {
            system.Feed("Keys:Port 1", note, sizeof note);
            std::this_thread::yield();
        }
    });
    // On a timeout the test aborts, because the future of std::async would otherwise wait forever
    // on a deadlocked thread.
    auto within = [](std::future<void>& done) {
        if (done.wait_for(ZTest::kVMidiWait) == std::future_status::ready)
            return true;
        ADD_FAILURE() << "deadlock: an input port closing under the engine lock waits for a delivery that waits "
                         "for that lock";
        std::abort();
    };
    const auto wait = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
    // Waits until the module's port is steadily delivering notes.
    while (waiting.deliveries < 10 && std::chrono::steady_clock::now() < wait)
        std::this_thread::yield();
    ASSERT_GE(waiting.deliveries, 10);

    // A rebuild asked for from an engine thread (with the lock held) while a delivery waits for
    // that lock, then Stop.
    std::future<void> rebuilt = std::async(std::launch::async, [&] {
        {
            CVESKCoreLock lock(Core(0));
            // With the engine lock held, waits until a delivery is inside the callback, then asks
            // for the rebuild; holdNew keeps the new port silent until the rebuild is finished.
            const auto until = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
            while (!waiting.InFlight() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            EXPECT_TRUE(waiting.InFlight());
            waiting.holdNew = true;
            other.RebuildPhysical();
        }
        // Waited for only after the engine lock is released.
        other.WaitForPortCount();
        waiting.PlayAll();
    });
    EXPECT_TRUE(within(rebuilt));
    {
        CVESKCoreLock lock(Core(0));
        ASSERT_EQ(other.PhysicalMIDI2ZV().size(), 1u);
        EXPECT_TRUE(other.PhysicalMIDI2ZV()[0]->IsActive());
    }
    const int before = waiting.deliveries;
    // The rebuilt module's input must carry at least ten more notes.
    while (waiting.deliveries < before + 10 && std::chrono::steady_clock::now() < wait + ZTest::kVMidiWait)
        std::this_thread::yield();
    EXPECT_GE(waiting.deliveries, before + 10) << "the new module's port plays";
    // Stop runs on its own thread under the same timeout while the keyboard still plays.
    std::future<void> stopped = std::async(std::launch::async, [&] { other.Stop(); });
    EXPECT_TRUE(within(stopped));
    // The keyboard stops only after Stop has returned.
    stop = true;
    keyboard.join();
}
