#include "service/midi/MIDIModules.h"

#include "MIDITestSupport.h"
#include "platform/midi/FakeMIDISystem.h"
#include "platform/midi/MIDIEventCodec.h"
#include "protocol/os/Registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace ZUZ;

namespace {

// A "ZUZ Manager" device on engine 0 with a physical MIDI-to-protocol module on a fake port, and
// a protocol-to-MIDI device on engine 1 to hear what the module's device sends.
class PhysicalMIDI2ZVModule : public ZTest::MIDIEngines {
protected:
    void SetUp() override
    {
        if (!ZPlatform::CMIDIEventCodec().IsValid())
            GTEST_SKIP() << "built without ALSA";
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kMIDI2ZVMaxModuleIDValue, kDefaultMIDI2ZVMaxModuleID);
        port = "Keys:Port " + std::to_string(++run);
        system.AddInput(port);
        parent = Core(0).CreateLocalDevice(kMinorA, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("ZUZ Manager"));
        synth = static_cast<CZV2MIDILocalDevice*>(Core(1).CreateZV2MIDILocalDevice(
            kMinorB, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Synth")));
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(synth, nullptr);
        synth->AddNotificationHandler(&heard);
        ConnectAll();
    }

    std::unique_ptr<CPhysicalMIDI2ZV> MakeModule()
    {
        return std::make_unique<CPhysicalMIDI2ZV>(manager, 0, Core(0), parent, [this] { ++redeclares; });
    }

    void Play(const std::vector<uint8_t>& bytes)
    {
        system.Feed(port, bytes.data(), bytes.size());
        for (int i = 0; i < 5; ++i) {
            rig.Advance(10);
            rig.Pump();
        }
    }

    static inline int run = 0;
    std::string port;
    ZPlatform::CFakeMIDISystem system;
    CWin32MIDIManager manager{system};
    CLocalDevice* parent = nullptr;
    CZV2MIDILocalDevice* synth = nullptr;
    ZTest::MIDIRecorder heard;
    int redeclares = 0;
};

} // namespace

TEST_F(PhysicalMIDI2ZVModule, FirstModuleGetsItsIdentifierAndADeviceThatCarriesThePortsMIDI)
{
    auto module = MakeModule();
    ASSERT_TRUE(module->IsActive()) << "a port seen for the first time is bridged";
    EXPECT_EQ(module->ModuleID(), 20481);
    MIDI2ZVLocalDevice* device = module->Device();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(redeclares, 1);
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(device->GetID().subIndex, 20481);
        EXPECT_EQ(device->GetID().minor, parent->GetID().minor);
        EXPECT_EQ(std::string(device->GetName().GetText()), "MIDI->ZV");
    }
    WireTranslators(device->GetTranslator(), synth->GetTranslator());
    Play({0x90, 0x3C, 0x40, 0x3C, 0x00});
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00}));

    // Switched off: the device goes, MIDI from the port goes nowhere.
    {
        CVESKCoreLock lock(Core(0));
        module->SwitchOff();
    }
    EXPECT_FALSE(module->IsActive());
    EXPECT_EQ(module->Device(), nullptr);
    EXPECT_EQ(redeclares, 2);
    heard.Clear();
    Play({0x90, 0x40, 0x40});
    EXPECT_TRUE(heard.bytes.empty());

    // A restart finds the same identifier and the stored off state.
    module.reset();
    auto again = MakeModule();
    EXPECT_EQ(again->ModuleID(), 20481);
    EXPECT_FALSE(again->IsActive());
}

TEST_F(PhysicalMIDI2ZVModule, RoutingSurvivesSwitchingOffAndOn)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    uint16_t before = 0;
    {
        CVESKCoreLock lock(Core(0));
        before = module->Device()->GetOutput(CMIDITranslator::kFirstChannelOutput)->GetDestinationCount();
        module->SwitchOff();
    }
    ASSERT_EQ(before, 1);
    {
        CVESKCoreLock lock(Core(0));
        module->SwitchOn();
    }
    ASSERT_NE(module->Device(), nullptr);
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(module->Device()->GetOutput(CMIDITranslator::kFirstChannelOutput)->GetDestinationCount(), 1);
    }
    rig.Advance(200);
    rig.Pump();
    {
        CVESKCoreLock lock(Core(0));
        module->Device()->GetPeerDestinations().MarkReachable(synth->GetID());
    }
    Play({0x91, 0x30, 0x7F});
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x91, 0x30, 0x7F}));
}

TEST_F(PhysicalMIDI2ZVModule, AModuleWithoutItsPortStaysOffWithoutADevice)
{
    auto module = std::make_unique<CPhysicalMIDI2ZV>(manager, 5, Core(0), parent, [this] { ++redeclares; });
    EXPECT_FALSE(module->IsActive());
    EXPECT_EQ(module->Device(), nullptr);
    EXPECT_EQ(redeclares, 0);
    EXPECT_EQ(module->Settings().portName, "----");
    module->OnMIDIData(3, std::vector<uint8_t>{0x90, 0x3C, 0x40}.data()); // dropped, no device
}

namespace {

// A MIDI-to-protocol device on engine 0 playing to a physical protocol-to-MIDI module of a
// "ZUZ Manager" device on engine 1, whose port is a fake output.
class PhysicalZV2MIDIModule : public ZTest::MIDIEngines {
protected:
    void SetUp() override
    {
        if (!ZPlatform::CMIDIEventCodec().IsValid())
            GTEST_SKIP() << "built without ALSA";
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZV2MIDIMaxModuleIDValue, kDefaultZV2MIDIMaxModuleID);
        port = "Synth:Port " + std::to_string(++run);
        system.AddOutput(port);
        keys = static_cast<MIDI2ZVLocalDevice*>(Core(0).CreateMIDI2ZVLocalDevice(
            kMinorA, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Keys")));
        parent = Core(1).CreateLocalDevice(kMinorB, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("ZUZ Manager"));
        ASSERT_NE(keys, nullptr);
        ASSERT_NE(parent, nullptr);
    }

    std::string Heard() const
    {
        std::string all;
        for (const std::string& m : system.Sent(port))
            if (m != "\xFE") // the device's own active sensing
                all += m;
        return all;
    }

    static inline int run = 0;
    std::string port;
    ZPlatform::CFakeMIDISystem system;
    CWin32MIDIManager manager{system};
    MIDI2ZVLocalDevice* keys = nullptr;
    CLocalDevice* parent = nullptr;
    int redeclares = 0;
};

} // namespace

TEST_F(PhysicalZV2MIDIModule, NetworkMIDILeavesThroughThePortWhileTheModuleIsOn)
{
    CPhysicalZV2MIDI module(manager, 0, Core(1), parent, [this] { ++redeclares; });
    ASSERT_TRUE(module.IsActive());
    EXPECT_EQ(module.ModuleID(), 4097);
    ASSERT_NE(module.Device(), nullptr);
    EXPECT_EQ(redeclares, 1);
    {
        CVESKCoreLock lock(Core(1));
        EXPECT_EQ(module.Device()->GetID().subIndex, 4097);
        EXPECT_EQ(std::string(module.Device()->GetName().GetText()), "ZV->MIDI");
    }
    ConnectAll();
    WireTranslators(keys->GetTranslator(), module.Device()->GetTranslator());

    const std::vector<uint8_t> played = {0xB0, 0x07, 0x64, 0xE0, 0x00, 0x40};
    uint16_t consumed = 0;
    keys->ProcessMIDI(uint16_t(played.size()), played.data(), 1, consumed);
    rig.Pump();
    EXPECT_EQ(Heard(), std::string(played.begin(), played.end()));

    {
        CVESKCoreLock lock(Core(1));
        module.SwitchOff();
    }
    EXPECT_FALSE(module.IsActive());
    EXPECT_EQ(module.Device(), nullptr);
    EXPECT_EQ(redeclares, 2);
}

TEST_F(PhysicalMIDI2ZVModule, LearnedControlChangesStayOffTheDeviceAndSurviveSwitchingOffAndOn)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    {
        CVESKCoreLock lock(Core(0));
        module->Learning().SetLearning(true);
    }
    Play({0xB0, 0x07, 0x40});
    Play({0xB0, 0x07, 0x41});
    Play({0x90, 0x3C, 0x40});
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40})) << "no control change reaches the device";
    {
        CVESKCoreLock lock(Core(0));
        ASSERT_EQ(module->Learning().Controllers().size(), 1u);
        EXPECT_EQ(module->Learning().Controllers()[0].key, 0xB007);
        module->Learning().SetLearning(false);
        module->SwitchOff();
        module->Learning().FromRecords({});
        module->SwitchOn();
        ASSERT_EQ(module->Learning().Controllers().size(), 1u);
        EXPECT_EQ(module->Learning().Controllers()[0].key, 0xB007);
    }
}

TEST_F(PhysicalMIDI2ZVModule, SwitchingOffWhileMIDIArrivesNeitherDeadlocksNorDeliversAfterTheClose)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    Play({0x90, 0x3C, 0x40});
    ASSERT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40}));
    heard.Clear();

    // The MIDI system's thread is inside the port's callback, waiting for the engine lock, while
    // an engine thread holding that lock switches the module off.
    std::thread input;
    auto switching = std::async(std::launch::async, [&] {
        CVESKCoreLock lock(Core(0));
        input = std::thread([&] {
            const uint8_t note[] = {0x90, 0x40, 0x7F};
            system.Feed(port, note, sizeof(note));
        });
        while (system.CallbacksRunning() == 0)
            std::this_thread::yield();
        module->SwitchOff();
    });
    if (switching.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "switching the module off while MIDI arrives deadlocked\n");
        std::abort(); // the stuck threads cannot be joined
    }
    input.join();
    EXPECT_FALSE(module->IsActive());
    EXPECT_EQ(module->Device(), nullptr);
    EXPECT_EQ(system.OpenInputCount(), 0u);
    Play({0x90, 0x41, 0x7F});
    EXPECT_TRUE(heard.bytes.empty()) << ZTest::Hex(heard.bytes);
}

TEST_F(PhysicalMIDI2ZVModule, SwitchingOffAndOnWhileMIDIStreamsInNeverDeadlocks)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    std::atomic<bool> stop{false};
    std::thread input([&] {
        const uint8_t note[] = {0x90, 0x40, 0x7F};
        while (!stop)
            system.Feed(port, note, sizeof(note));
    });
    auto switching = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            CVESKCoreLock lock(Core(0));
            module->SwitchOff();
            EXPECT_EQ(module->Device(), nullptr);
            EXPECT_EQ(module->WaitingChunks(), 0u);
            module->SwitchOn();
            EXPECT_NE(module->Device(), nullptr);
        }
    });
    const bool finished = switching.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    if (!finished) {
        std::fprintf(stderr, "switching the module while MIDI streams in deadlocked\n");
        std::abort();
    }
    input.join();
    EXPECT_TRUE(module->IsActive());
}
