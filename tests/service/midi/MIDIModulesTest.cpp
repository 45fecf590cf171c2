/*
 * Tests the physical MIDI modules across two engines of a test rig. CPhysicalMIDI2ZV bridges a
 * fake input port onto a local device that plays to the network, and CPhysicalZV2MIDI carries
 * network MIDI out through a fake output port. Each fixture makes a port under a fresh name and a
 * parent device, builds the module, and wires translators to a peer device. Tests then feed bytes
 * or play notes and pump the rig before checking what arrived. Calls that touch devices or modules
 * run under CVESKCoreLock on the engine that owns them.
 */
#include "service/midi/MIDIModules.h"

#include "MIDITestSupport.h"
#include "ParameterTestSupport.h"
#include "platform/midi/FakeMIDISystem.h"
#include "platform/midi/MIDIEventCodec.h"
#include "platform/settings/EventLog.h"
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
        // The fake system's bytes go through this event codec; where it is invalid, every test of
        // the fixture is skipped rather than failed.
        if (!ZPlatform::CMIDIEventCodec().IsValid())
            GTEST_SKIP() << "built without ALSA";
        // Resets the stored highest module identifier to its default, so the first module of every
        // test gets the same number, which the tests expect as 20481.
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kMIDI2ZVMaxModuleIDValue, kDefaultMIDI2ZVMaxModuleID);
        // Each test gets a new port name, so setup stored under an earlier test's port, such as a
        // switched-off state, is never found again.
        port = "Keys:Port " + std::to_string(++run);
        system.AddInput(port);
        // The parent and the synth share the serial; the module's device later takes the parent's
        // minor and a sub-index of its own, as the first test checks.
        parent = Core(0).CreateLocalDevice(kMinorA, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("ZUZ Manager"));
        synth = static_cast<CZV2MIDILocalDevice*>(Core(1).CreateZV2MIDILocalDevice(
            kMinorB, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Synth")));
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(synth, nullptr);
        // Every MIDI message the synth receives lands in heard, both as bytes and as chunks with
        // their last flag.
        synth->AddNotificationHandler(&heard);
        ConnectAll();
    }

    // Module slot 0 on the fake manager. The callback counts requests to redeclare the engine's
    // local devices: one when the device comes and one when it goes.
    std::unique_ptr<CPhysicalMIDI2ZV> MakeModule()
    {
        return std::make_unique<CPhysicalMIDI2ZV>(manager, 0, Core(0), parent, [this] { ++redeclares; });
    }

    // Feeds the bytes as one callback of the port, then gives the rig five 10 ms steps, 50 ms in
    // all, for them to cross to engine 1.
    void Play(const std::vector<uint8_t>& bytes)
    {
        system.Feed(port, bytes.data(), bytes.size());
        for (int i = 0; i < 5; ++i) {
            rig.Advance(10);
            rig.Pump();
        }
    }

    // Shared by all tests of the fixture, so port names never repeat within one run.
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
    // Running status: the second note arrives as 3C 00 without a status byte and is heard with 90
    // restored, as a note-on with velocity 0.
    Play({0x90, 0x3C, 0x40, 0x3C, 0x00});
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00}));

    // Switched off: the device goes, MIDI from the port goes nowhere.
    {
        CVESKCoreLock lock(Core(0));
        // SwitchOff removes the device from engine 0, so it runs under that engine's lock.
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
        // The one destination counted here is the synth input wired above.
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
    // The recreated device gets 200 ms of rig time before the synth is marked reachable in its
    // peer list and a note on channel 2 is played.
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
    // Slot 5 has no port, because this fixture's fake system holds a single input.
    auto module = std::make_unique<CPhysicalMIDI2ZV>(manager, 5, Core(0), parent, [this] { ++redeclares; });
    EXPECT_FALSE(module->IsActive());
    EXPECT_EQ(module->Device(), nullptr);
    EXPECT_EQ(redeclares, 0);
    EXPECT_EQ(module->Settings().portName, "----");
    // Data reaching a module with no device is dropped; the length 3 matches the three bytes.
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
        // Same reset as the other fixture, for the output modules' identifiers; the first one is
        // expected as 4097.
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZV2MIDIMaxModuleIDValue, kDefaultZV2MIDIMaxModuleID);
        port = "Synth:Port " + std::to_string(++run);
        system.AddOutput(port);
        // Keys plays into the network from engine 0. ConnectAll is left to each test, so the
        // module and its device exist before the engines connect.
        keys = static_cast<MIDI2ZVLocalDevice*>(Core(0).CreateMIDI2ZVLocalDevice(
            kMinorA, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Keys")));
        parent = Core(1).CreateLocalDevice(kMinorB, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("ZUZ Manager"));
        ASSERT_NE(keys, nullptr);
        ASSERT_NE(parent, nullptr);
    }

    // Joins every message the fake system recorded as sent through the port; it records each
    // message as a separate string.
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
    // The module's own redeclare count is 1 after creation and 2 after SwitchOff.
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

    // A control change and a pitch bend; the port must receive exactly these six bytes, in order.
    const std::vector<uint8_t> played = {0xB0, 0x07, 0x64, 0xE0, 0x00, 0x40};
    uint16_t consumed = 0;
    keys->ProcessMIDI(uint16_t(played.size()), played.data(), 1, consumed);
    // One pump is enough for engine 1 to pass the bytes to the port.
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
    // Controller 7 moved twice makes a single learned entry, checked below.
    Play({0xB0, 0x07, 0x40});
    Play({0xB0, 0x07, 0x41});
    Play({0x90, 0x3C, 0x40});
    EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40})) << "no control change reaches the device";
    {
        CVESKCoreLock lock(Core(0));
        ASSERT_EQ(module->Learning().Controllers().size(), 1u);
        // The key packs status and controller number: B0 and 07 give 0xB007.
        EXPECT_EQ(module->Learning().Controllers()[0].key, 0xB007);
        module->Learning().SetLearning(false);
        module->SwitchOff();
        // Empties the live list while the module is off, so the entry seen after SwitchOn cannot
        // come from this list.
        module->Learning().FromRecords({});
        module->SwitchOn();
        ASSERT_EQ(module->Learning().Controllers().size(), 1u);
        EXPECT_EQ(module->Learning().Controllers()[0].key, 0xB007);
    }
}

TEST_F(PhysicalMIDI2ZVModule, WaitingSystemExclusiveGoesOnWhileItsDestinationStaysAndIsDroppedWhenItGoes)
{
    // Under load or loss a destination is probed again, and every connect is answered with the
    // input's class: neither may cost the rest of a system exclusive that waits for its
    // acknowledgement. Only a destination that is gone drops what waited for it.
    struct Case {
        uint32_t code;
        bool whole;
    };
    // Codes that keep the destination (added, probed, class reported, reachable) expect the whole
    // system exclusive. Removal, a sweep and an empty destination list expect only the first
    // chunk.
    const Case cases[] = {
        {kDestinationChangeAdded, true},
        {kDestinationChangeProbing, true},
        {kDestinationChangeInputClass, true},
        {kDestinationChangeInputClass | kDestinationChangeRecording, true},
        {kDestinationChangeReachable, true},
        {kDestinationChangeRemoved, false},
        {kDestinationChangeSwept, false},
        {kDestinationChangeEmpty, false},
    };
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    // Declared, as the MIDI manager does after a module's device came: the acknowledgements
    // find their way back to it.
    Core(0).RedeclareLocalDevices();
    // 50 ms of rig time lets the redeclaration reach engine 1 before the translators are wired.
    rig.Advance(50);
    rig.Pump();
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    ::Output* sys = module->Device()->GetOutput(CMIDITranslator::kSystemOutputIndex);
    // The synth's system input, whose endpoint every destination change names and which sends the
    // acknowledgement.
    Input* in = synth->GetInput(CMIDITranslator::kSystemInputIndex);
    const ZVNS::Endpoint to = in->GetEndpoint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        heard.Clear();
        // With acknowledgements held back, the rest of the message stays waiting in the module's
        // device after the first chunk.
        heard.acknowledge = false;
        // F0, 398 data bytes and F7 make 400 bytes, more than one chunk. Masking with 0x7F keeps
        // every data byte below a status byte, and adding the code makes each case's data differ.
        std::vector<uint8_t> sysex{0xF0};
        for (int i = 0; i < 398; ++i)
            sysex.push_back(uint8_t((i + int(c.code)) & 0x7F));
        sysex.push_back(0xF7);
        Play(sysex);
        ASSERT_EQ(heard.chunks.size(), 1u) << "the first chunk goes, the rest waits for its acknowledgement";

        {
            CVESKCoreLock lock(Core(0));
            // Delivered directly to the module, as the engine would on a change to the system
            // output's destination.
            module->OnDestinationChanged(sys, to, c.code);
        }
        // From here on the recorder acknowledges each chunk it hears, so a kept message can flow
        // once the first chunk is answered.
        heard.acknowledge = true;
        ASSERT_EQ(in->SendTransferAcknowledge(), kResultOK);
        // Eight 10 ms steps give the remaining chunks time to cross.
        for (int i = 0; i < 8; ++i) {
            rig.Advance(10);
            rig.Pump();
        }
        if (c.whole) {
            // SysExStream joins the chunks back together, and the result must equal all 400 bytes.
            EXPECT_EQ(ZTest::Hex(heard.SysExStream()), ZTest::Hex(sysex));
            continue;
        }
        EXPECT_EQ(heard.chunks.size(), 1u);
        // The device's next MIDI closes the broken exchange and comes through.
        Play({0x90, 0x3C, 0x40});
        // Exactly two chunks: the first from before, and a one-byte F7 marked last that closes the
        // dropped exchange on the synth's side.
        ASSERT_EQ(heard.chunks.size(), 2u);
        EXPECT_TRUE(heard.chunks[1].last);
        EXPECT_EQ(ZTest::Hex(heard.chunks[1].bytes), ZTest::Hex({0xF7}));
        EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40}));
    }
}

// The engine's sending stays paused while the port plays on: the module's queue overflows and
// drops, and the event log says so once for the stretch, naming the port. Once the queue has
// emptied with nothing dropped, the next overflow is logged again.
TEST_F(PhysicalMIDI2ZVModule, MIDIDroppedByAFullQueueIsCountedAndLoggedOncePerStretch)
{
    // Only event-log messages containing "dropped" are kept, so other log lines never count.
    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) {
        if (r.message.find("dropped") != std::string::npos)
            logged.push_back(r.message);
    });
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    // Each change of the pause state is followed by OnThreadEvent under the lock, so the engine
    // takes the new state into account.
    auto pause = [&](bool on) {
        CVESKCoreLock lock(Core(0));
        Core(0).GetFlowControl().SetPaused(on);
        Core(0).OnThreadEvent();
    };
    // Chunks fed while the engine is paused; none of them reaches the synth.
    auto overflow = [&](size_t chunks) {
        for (size_t i = 0; i < chunks; ++i) {
            // No rig step runs between feeds, so each chunk can only join the queue or be dropped.
            const uint8_t note[3] = {0x90, uint8_t(i % 128), 0x41};
            system.Feed(port, note, sizeof note);
        }
    };

    pause(true);
    // Two more chunks than the queue holds force an overflow within one paused stretch.
    overflow(kMaxWaitingMIDIChunks + 2);
    EXPECT_GE(module->DroppedChunks(), kMaxWaitingMIDIChunks) << "the full queue is dropped";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("MIDI from port \"" + port + "\" dropped"), std::string::npos) << logged[0];
    // The count keeps rising within the stretch, while the log gets no second line.
    const uint64_t first = module->DroppedChunks();
    overflow(kMaxWaitingMIDIChunks + 1);
    EXPECT_GT(module->DroppedChunks(), first);
    EXPECT_EQ(logged.size(), 1u) << "the same stretch is logged once";

    // Resuming, pumping and playing one note empties the queue with nothing dropped, which ends
    // the stretch.
    pause(false);
    rig.Pump();
    Play({0x80, 0x3C, 0x40});
    EXPECT_EQ(module->WaitingChunks(), 0u);
    pause(true);
    overflow(kMaxWaitingMIDIChunks + 2);
    EXPECT_EQ(logged.size(), 2u) << "a new stretch after the queue caught up";
    // The hook captures logged by reference, so it is cleared before the vector goes out of scope.
    ZPlatform::SetEventLogHook({});
    // Leaves engine 0 unpaused for the fixture's teardown.
    pause(false);
}

// The bridge's manager, but its physical inputs' owner offers a listener's held chunks again
// itself when asked (as the virtual ports' owner does): the requests are counted.
class CReofferingPorts final : public IZVLMIDIManager {
public:
    // Holds only a reference, so the inner manager must outlive this one.
    explicit CReofferingPorts(IZVLMIDIManager& inner) : m_inner(inner) {}
    // Counts RequestReoffer calls on any port this manager opened; each CPort shares it by
    // reference.
    int requests = 0;

    std::string PhysicalInputName(uint32_t n) override { return m_inner.PhysicalInputName(n); }
    uint32_t PhysicalInputCount() override { return m_inner.PhysicalInputCount(); }
    IZVLMIDIInPort* OpenPhysicalInput(uint32_t n) override
    {
        IZVLMIDIInPort* port = m_inner.OpenPhysicalInput(n);
        // A null from the inner manager stays null. Otherwise the caller gets a new CPort, which
        // it hands back through ReleasePort.
        return port ? new CPort(port, requests) : nullptr;
    }
    int32_t PhysicalInputDeviceId(uint32_t n) override { return m_inner.PhysicalInputDeviceId(n); }
    std::string VirtualInputName(uint32_t n) override { return m_inner.VirtualInputName(n); }
    uint32_t VirtualInputCount() override { return m_inner.VirtualInputCount(); }
    std::string PhysicalOutputName(uint32_t n) override { return m_inner.PhysicalOutputName(n); }
    uint32_t PhysicalOutputCount() override { return m_inner.PhysicalOutputCount(); }
    IZVLMIDIOutPort* OpenPhysicalOutput(uint32_t n) override { return m_inner.OpenPhysicalOutput(n); }
    int32_t PhysicalOutputDeviceId(uint32_t n) override { return m_inner.PhysicalOutputDeviceId(n); }
    std::string VirtualOutputName(uint32_t n) override { return m_inner.VirtualOutputName(n); }
    uint32_t VirtualOutputCount() override { return m_inner.VirtualOutputCount(); }
    IZVLMIDIInPort* CreateVirtualInputPort(uint32_t n) override { return m_inner.CreateVirtualInputPort(n); }
    IZVLMIDIOutPort* CreateVirtualOutputPort(uint32_t n) override { return m_inner.CreateVirtualOutputPort(n); }
    void ReleasePort(IZVLMIDIInPort* port) override
    {
        // The cast assumes the port came from OpenPhysicalInput here. The inner port is released
        // first, then the wrapper is deleted.
        auto* own = static_cast<CPort*>(port);
        m_inner.ReleasePort(own->inner);
        delete own;
    }

private:
    // Forwards every call to the wrapped port, except that a reoffer request is only counted.
    struct CPort final : IZVLMIDIInPort {
        CPort(IZVLMIDIInPort* p, int& r) : inner(p), requests(r) {}
        void SetListener(IZVLMIDIInPortNotification* listener) override { inner->SetListener(listener); }
        const std::string& GetName() const override { return inner->GetName(); }
        void Bind(int32_t deviceId) override { inner->Bind(deviceId); }
        int32_t GetDeviceId() const override { return inner->GetDeviceId(); }
        bool Open() override { return inner->Open(); }
        bool Close() override { return inner->Close(); }
        bool IsOpen() const override { return inner->IsOpen(); }
        // Reports that the owner will offer again, without offering anything; the test plays the
        // owner's part through ResumeWaiting.
        bool RequestReoffer() override { return ++requests, true; }
        IZVLMIDIInPort* inner;
        int& requests;
    };
    IZVLMIDIManager& m_inner;
};

// The engine's sending is paused (the network manager's notice) while the port plays, and the
// port is silent once it resumes: what the module's device kept and what its queue holds go on,
// in order, with nothing more from the port to carry them. On a port that cannot offer them
// again itself, all of it goes with the engine's next pass; where the port's owner can, the
// engine's pass sends only a few and asks the owner, whose offers send the rest.
TEST_F(PhysicalMIDI2ZVModule, MIDIHeldWhileTheEngineIsPausedGoesOnWhenItResumes)
{
    // Each pass builds its own wrapper and module. The module is reset at the end of the pass,
    // before the next pass builds another on slot 0.
    for (const bool ownerReoffers : {false, true}) {
        SCOPED_TRACE(ownerReoffers ? "the port's owner offers again" : "the port cannot offer again");
        CReofferingPorts reoffering(manager);
        auto module = ownerReoffers
                          ? std::make_unique<CPhysicalMIDI2ZV>(reoffering, 0, Core(0), parent, [this] { ++redeclares; })
                          : MakeModule();
        ASSERT_NE(module->Device(), nullptr);
        WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
        // A note before pausing proves the wiring, then the recorder is cleared.
        Play({0x90, 0x3C, 0x40});
        ASSERT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex({0x90, 0x3C, 0x40}));
        heard.Clear();

        auto pause = [&](bool on) {
            CVESKCoreLock lock(Core(0));
            Core(0).GetFlowControl().SetPaused(on);
        };
        pause(true);
        Core(0).OnThreadEvent();
        // More chunks than the device has outputs to tell of their resume.
        constexpr int kChunks = 3 * CMIDITranslator::kOutputCount;
        std::vector<uint8_t> expected;
        for (int i = 0; i < kChunks; ++i) {
            // The status cycles through note-on on all sixteen channels, and the note number i
            // keeps each chunk distinct, so the order can be checked.
            const std::vector<uint8_t> bytes = {uint8_t(0x90 + i % 16), uint8_t(i), 0x41};
            Play(bytes);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        ASSERT_TRUE(heard.bytes.empty()) << ZTest::Hex(heard.bytes);
        // At least one chunk waits in the module's queue while the engine is paused.
        ASSERT_GT(module->WaitingChunks(), 0u);

        pause(false);
        Core(0).OnThreadEvent();
        rig.Pump();
        // With an owner that reoffers, the engine's pass leaves part for it: the owner was asked
        // at least once, fewer bytes arrived than were played, and chunks still wait.
        if (ownerReoffers) {
            EXPECT_GT(reoffering.requests, 0);
            EXPECT_LT(heard.bytes.size(), expected.size()) << "the engine's pass sent the whole queue";
            EXPECT_GT(module->WaitingChunks(), 0u);
            // The owner's offers, one chunk at a time.
            for (;;) {
                bool more = false;
                {
                    CVESKCoreLock lock(Core(0));
                    // One chunk per offer. The return says whether more wait, and the loop pumps
                    // after each offer so the chunks arrive in order.
                    more = module->ResumeWaiting(1);
                }
                rig.Pump();
                if (!more)
                    break;
            }
        } else {
            // The plain manager's port is never asked to reoffer, so the engine's pass alone must
            // have sent everything.
            EXPECT_EQ(reoffering.requests, 0);
        }
        EXPECT_EQ(ZTest::Hex(heard.bytes), ZTest::Hex(expected));
        EXPECT_EQ(module->WaitingChunks(), 0u);
        module.reset();
        heard.Clear();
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
    // This thread takes engine 0's lock first, then starts the input, so the port's callback
    // blocks on that lock.
    auto switching = std::async(std::launch::async, [&] {
        CVESKCoreLock lock(Core(0));
        input = std::thread([&] {
            const uint8_t note[] = {0x90, 0x40, 0x7F};
            system.Feed(port, note, sizeof(note));
        });
        // Spins until the fake system reports a running callback, so SwitchOff happens while the
        // callback is inside.
        while (system.CallbacksRunning() == 0)
            std::this_thread::yield();
        module->SwitchOff();
    });
    // A deadlock leaves both threads stuck; after 20 s the process aborts instead of hanging.
    if (switching.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "switching the module off while MIDI arrives deadlocked\n");
        std::abort(); // the stuck threads cannot be joined
    }
    input.join();
    EXPECT_FALSE(module->IsActive());
    EXPECT_EQ(module->Device(), nullptr);
    // The port is closed after SwitchOff, despite the callback that was running.
    EXPECT_EQ(system.OpenInputCount(), 0u);
    // A note fed to the closed port must not reach the synth.
    Play({0x90, 0x41, 0x7F});
    EXPECT_TRUE(heard.bytes.empty()) << ZTest::Hex(heard.bytes);
}

TEST_F(PhysicalMIDI2ZVModule, SwitchingOffAndOnWhileMIDIStreamsInNeverDeadlocks)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    std::atomic<bool> stop{false};
    // Feeds notes without pause until stop is set, racing every switch off and on.
    std::thread input([&] {
        const uint8_t note[] = {0x90, 0x40, 0x7F};
        while (!stop)
            system.Feed(port, note, sizeof(note));
    });
    auto switching = std::async(std::launch::async, [&] {
        // Fifty rounds, each under the lock. After off there is no device and an empty queue;
        // after on there is a new device.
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
    // stop is set before the timeout check, so the input thread also ends when switching finished
    // in time.
    stop = true;
    if (!finished) {
        std::fprintf(stderr, "switching the module while MIDI streams in deadlocked\n");
        std::abort();
    }
    input.join();
    EXPECT_TRUE(module->IsActive());
}

namespace {

// Lists an input's parameters in list order as name#id/kind; a null input gives an empty list.
std::vector<std::string> ParameterNames(Input* input)
{
    std::vector<std::string> names;
    for (CParameter* p = input ? input->GetParameters() : nullptr; p; p = p->GetNext())
        names.push_back(ZTest::Text(p->GetNameRef()) + "#" + std::to_string(p->GetId()) + "/" +
                        std::to_string(p->GetParameterKind()));
    return names;
}

// Linear search by id; returns null when the input is null or no parameter has that id.
CParameter* ParameterWithId(Input* input, uint16_t id)
{
    for (CParameter* p = input ? input->GetParameters() : nullptr; p; p = p->GetNext())
        if (p->GetId() == id)
            return p;
    return nullptr;
}

// The physical input module with a partner output module on the port of the same name, and a
// remote parameter on engine 1 for its learned controllers to drive.
class LearnedControllers : public PhysicalMIDI2ZVModule {
protected:
    // The target parameter's id, used for the assignment and the smart-connect steps.
    static constexpr uint16_t kCutoff = 21;

    void SetUp() override
    {
        PhysicalMIDI2ZVModule::SetUp();
        // The base SetUp may skip; returning here keeps the rest from running without the codec.
        if (IsSkipped())
            return;
        // An output of the same name for the partner module, through which the learned
        // controllers' feedback leaves.
        system.AddOutput(port);
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZV2MIDIMaxModuleIDValue, kDefaultZV2MIDIMaxModuleID);
        module = MakeModule();
        // The partner is output slot 0 under the same engine and parent, and has no redeclare
        // callback.
        partner = std::make_unique<CPhysicalZV2MIDI>(manager, 0, Core(0), parent, nullptr);
        module->SetPartner(partner.get());
        ASSERT_NE(module->Device(), nullptr);
        // kMinorB + 5 keeps the target distinct from the synth on engine 1.
        target = Core(1).CreateLocalDevice(kMinorB + 5, kSerial, kIdentityPolicyResolvable, false, 0,
                                           ZVNS::UTF8String("Filter"));
        ASSERT_NE(target, nullptr);
        input = target->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        ASSERT_NE(input, nullptr);
        // cutoffLog records every notification on the input's parameters, including modifiers.
        input->AddParameterNotificationHandler(&cutoffLog);
        cutoff = input->CreateValueParameter(ZVNS::UTF8String("Cutoff"), kCutoff, nullptr, 0, 0, 0);
        ASSERT_NE(cutoff, nullptr);
        ConnectAll();
    }

    CMIDI2ZV_ControllerHelper& Helper() { return module->Controllers(); }

    // The remote selection of "CC Learning" or of a controller's "Delete" item.
    void Select(uint16_t parameterId, uint16_t value)
    {
        CVESKCoreLock lock(Core(0));
        CParameter* p = ParameterWithId(Helper().SettingsInput(), parameterId);
        ASSERT_NE(p, nullptr) << parameterId;
        Helper().OnParameterSelector(p, value, nullptr, nullptr);
    }

    std::vector<std::string> Feedback() const
    {
        std::vector<std::string> sent;
        for (const std::string& m : system.Sent(port))
            if (m != "\xFE")
                sent.push_back(ZTest::Hex(MIDIBytes(m.begin(), m.end())));
        return sent;
    }

    std::unique_ptr<CPhysicalMIDI2ZV> module;
    std::unique_ptr<CPhysicalZV2MIDI> partner;
    CLocalDevice* target = nullptr;
    Input* input = nullptr;
    CParameter* cutoff = nullptr;
    ZTest::ParameterLog cutoffLog;
};

} // namespace

TEST_F(LearnedControllers, LearningMakesParametersThenOutputsWhoseControllersDriveARemoteParameterAndHearItBack)
{
    CLocalDevice* controllers = Helper().Device();
    ASSERT_NE(controllers, nullptr);
    {
        CVESKCoreLock lock(Core(0));
        // The controllers' device takes the module's sub-index 20481 plus 4096 and has the
        // module's device as parent.
        EXPECT_EQ(controllers->GetID().subIndex, 20481 + 4096);
        EXPECT_EQ(controllers->GetParent(), module->Device());
        EXPECT_EQ(ZTest::Text(controllers->GetUserNameRef()), "Controllers");
        EXPECT_NE(ZTest::Text(Helper().SettingsInput()->GetFullName()).find("Controllers Settings"), std::string::npos);
        // Before anything is learned, only the learn-mode selector exists: id 65533, kind 2.
        EXPECT_EQ(ParameterNames(Helper().SettingsInput()), (std::vector<std::string>{"CC Learning#65533/2"}));
    }

    // Learn mode: controller 7 on channel 1 moved twice and controller 10 once; no MIDI reaches the device.
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    Select(kLearningParameterId, 1);
    // Two moves of controller 7 make one entry, and controller 10 makes a second, numbered in
    // learning order.
    Play({0xB0, 0x07, 0x10});
    Play({0xB0, 0x07, 0x11});
    Play({0xB0, 0x0A, 0x40});
    EXPECT_TRUE(heard.bytes.empty()) << ZTest::Hex(heard.bytes);
    {
        CVESKCoreLock lock(Core(0));
        // Each learned controller gets a kind-2 selector counting down: 65531 for the first and
        // 65530 for the second, so kControllerParameterBase - 2 names the second.
        EXPECT_EQ(ParameterNames(Helper().SettingsInput()),
                  (std::vector<std::string>{"CC Learning#65533/2", "CC7->Controller1#65531/2",
                                            "CC10->Controller2#65530/2"}));
        EXPECT_EQ(controllers->GetOutputCount(), 0) << "outputs come when learning ends";
    }
    // "Delete" of the second one, then learning ends.
    Select(uint16_t(kControllerParameterBase - 2), 0);
    Select(kLearningParameterId, 0);
    Output* output = nullptr;
    {
        CVESKCoreLock lock(Core(0));
        // Once learning ends, the remaining controller's parameter becomes kind 4 and an output
        // named after it appears.
        EXPECT_EQ(ParameterNames(Helper().SettingsInput()),
                  (std::vector<std::string>{"CC Learning#65533/2", "CC7->Controller1#65531/4"}));
        ASSERT_EQ(controllers->GetOutputCount(), 1);
        output = controllers->GetFirstOutput();
        EXPECT_EQ(ZTest::Text(output->GetName()), "Controller1");
        ASSERT_NE(Helper().ControllerAt(0), nullptr);
        EXPECT_EQ(ZTest::Text(Helper().ControllerAt(0)->GetNameRef()), "CC 7");
    }

    // Assigned to the remote parameter: value 64 arrives as 64 x 516 + 2.
    Helper().ControllerAt(0)->SetAssignment(ControllerAssignment{CController::kKindValue, kCutoff, 0, 0, 0xFFFF, 0});
    Link(output, input);
    // The target answers a modifier by setting the value and sending it back, which reaches the
    // controller as the echo checked below.
    cutoffLog.onModifier = [&](CParameter* p, uint16_t v) {
        p->SetValue(0, v);
        ZVNS::Value value;
        value.word0 = v;
        // The outcome shows in what the test checks next.
        (void)p->SendValue(0, value, ZVNS::UTF8String(), 0);
    };
    Play({0xB0, 0x07, 0x40});
    const auto values = cutoffLog.Only("modifier");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, 33026u);
    EXPECT_TRUE(Feedback().empty()) << "the echo of the controller's own value is not sent back";

    // A remote change 0.3 s after the last sent value is an echo; one 0.6 s after goes to the partner port.
    ZVNS::Value remote;
    remote.word0 = 0x8000;
    // Play has already advanced 50 ms, so this puts the remote change 300 ms after the
    // controller's value was sent.
    rig.Advance(300 - 50);
    // The outcome shows in what the test checks next.
    (void)cutoff->SendValue(0, remote, ZVNS::UTF8String(), 0);
    rig.Pump();
    EXPECT_TRUE(Feedback().empty());
    // Another 300 ms puts the next change about 600 ms after, past the echo window; 0x8000 reaches
    // the partner port as controller value 0x40.
    rig.Advance(300);
    // The outcome shows in what the test checks next.
    (void)cutoff->SendValue(0, remote, ZVNS::UTF8String(), 0);
    rig.Pump();
    EXPECT_EQ(Feedback(), (std::vector<std::string>{"B0 07 40 "}));
}

// A manager routed to "Controllers Settings" asks for the values and hears the learn mode and each
// learned controller's parameter, in learn mode and after.
TEST_F(LearnedControllers, SettingsParametersAnswerAValueRequest)
{
    struct Values : ZTest::OutputRecorder {
        void OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& p, uint16_t v,
                                      const ZVNS::UTF8String& t, uint16_t, uint16_t) override
        {
            // A selector line reads id=value text.
            lines.push_back(std::to_string(p.number) + "=" + std::to_string(v) + " " + ZTest::Text(t));
        }
        void OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& p,
                                   const ZVNS::UTF8String& t, uint16_t) override
        {
            // A kind-4 line reads id:text.
            lines.push_back(std::to_string(p.number) + ":" + ZTest::Text(t));
        }
        std::vector<std::string> lines;
    } values;
    // A settings output on the target device, linked to the settings input, plays the manager's
    // part.
    Output* manager = target->CreateOutput(0, ZVNS::UTF8String("settings"), ZVNS::SectionID());
    ASSERT_NE(manager, nullptr);
    manager->AddNotificationHandler(&values);
    Link(manager, Helper().SettingsInput());
    auto ask = [&] {
        // Values the last change reports on its own come first (a change marks the parameter).
        for (int i = 0; i < 5; ++i) {
            // Five steps, each a sweep period plus the largest tick delay, let values that changes
            // report on their own arrive, so they are cleared before the request.
            rig.Advance(CVESKCore::kSweepPeriodMs + CVESKCore::kMaxTickDelayMs);
            rig.Pump();
        }
        values.lines.clear();
        ASSERT_EQ(manager->SendParameterRefreshRequest(), kResultOK);
        for (int i = 0; i < 5; ++i) {
            rig.Advance(10);
            rig.Pump();
        }
    };

    ask();
    // While not learning, the selector reads 0 with the text "Done".
    EXPECT_EQ(values.lines, (std::vector<std::string>{"65533=0 Done"}));

    Select(kLearningParameterId, 1);
    Play({0xB0, 0x07, 0x10});
    // Controller 10 on channel 3 is still named CC 10 below.
    Play({0xB2, 0x0A, 0x10});
    ask();
    // In learn mode, each learned entry shows as a Delete selector at 0.
    EXPECT_EQ(values.lines, (std::vector<std::string>{"65533=1 Learn", "65531=0 Delete", "65530=0 Delete"}));

    Select(kLearningParameterId, 0);
    ask();
    // After learning, the entries answer with kind-4 text naming the controller.
    EXPECT_EQ(values.lines, (std::vector<std::string>{"65533=0 Done", "65531:CC 7", "65530:CC 10"}));
    manager->RemoveNotificationHandler(&values);
}

TEST_F(LearnedControllers, LearnedListAndItsRoutingSurviveSwitchingOffAndOn)
{
    Select(kLearningParameterId, 1);
    // Channel 4, controller 0x4A, learned as key 0xB34A.
    Play({0xB3, 0x4A, 0x00});
    Select(kLearningParameterId, 0);
    {
        CVESKCoreLock lock(Core(0));
        ASSERT_EQ(Helper().Device()->GetOutputCount(), 1);
    }
    // Routes the single output to the target's input, so its destination can be checked after
    // SwitchOn.
    Link(Helper().Device()->GetFirstOutput(), input);
    {
        CVESKCoreLock lock(Core(0));
        module->SwitchOff();
        EXPECT_EQ(Helper().Device(), nullptr);
        module->SwitchOn();
        ASSERT_NE(Helper().Device(), nullptr);
        ASSERT_EQ(module->Learning().Controllers().size(), 1u);
        EXPECT_EQ(module->Learning().Controllers()[0].key, 0xB34A);
        Output* output = Helper().Device()->GetFirstOutput();
        ASSERT_NE(output, nullptr);
        // The recreated output keeps exactly the one destination it had before switching off.
        ASSERT_EQ(output->GetDestinationCount(), 1);
        EXPECT_EQ(output->GetDestination(0), input->GetEndpoint());
    }
}

TEST_F(LearnedControllers, SnapshotRestoreTakesWholeControllerDataOnly)
{
    SControllerData stored;
    stored.controllers = {{0xB007, 7, 0, 1}, {0xB10A, 10, 0, 1}};
    const MIDIBytes good = BuildMIDI2ZVSnapshot(BuildControllerData(stored));
    MIDIBytes lying = good;
    // The index skips a tag, four bytes and a second tag; 3 there makes the data claim more
    // records than it holds.
    lying[kMIDISetupTagSize + 4 + kMIDISetupTagSize] = 3; // three controllers announced, two present

    struct Piece {
        uint32_t offset;
        size_t from, to;
        bool last;
    };
    struct Case {
        const char* name;
        MIDIBytes bytes;
        std::vector<Piece> pieces;
        size_t learned;
    };
    // Split point for the two-piece cases; the out-of-order case starts its second piece at offset
    // half + 1, one byte late.
    const size_t half = good.size() / 2;
    const std::vector<Case> cases = {
        {"lengths past the bytes", lying, {{0, 0, lying.size(), true}}, 0},
        {"a piece out of order", good, {{0, 0, half, false}, {uint32_t(half + 1), half, good.size(), true}}, 0},
        {"whole, in two pieces", good, {{0, 0, half, false}, {uint32_t(half), half, good.size(), true}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVESKCoreLock lock(Core(0));
        // Each case starts from an empty list, so a rejected restore must leave it empty.
        module->Learning().FromRecords({});
        for (const Piece& p : c.pieces)
            EXPECT_TRUE(module->OnRestoreSnapshotData(module->Device(), 1, kMIDIModuleSnapshotMode, 0, p.offset,
                                                      uint16_t(p.to - p.from), p.last, c.bytes.data() + p.from));
        ASSERT_EQ(module->Learning().Controllers().size(), c.learned);
        EXPECT_EQ(Helper().Device()->GetOutputCount(), c.learned) << "outputs rebuilt after a restore";
    }
    CVESKCoreLock lock(Core(0));
    // Mode 1 is not the module's, so the call returns false.
    EXPECT_FALSE(module->OnRestoreSnapshotData(module->Device(), 1, 1, 0, 0, uint16_t(good.size()), true, good.data()))
        << "other kinds of snapshot are the engine's";
}

TEST_F(PhysicalMIDI2ZVModule, ARoutingChangeIsSavedASecondLater)
{
    auto module = MakeModule();
    ASSERT_NE(module->Device(), nullptr);
    // The stored setup is read by module kind and port name.
    const MIDIBytes before = ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, port);
    WireTranslators(module->Device()->GetTranslator(), synth->GetTranslator());
    // 500 ms after the routing change, the stored setup is unchanged.
    rig.Advance(500);
    rig.Pump();
    EXPECT_EQ(ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, port), before);
    // By 1100 ms it holds the device's current setup.
    rig.Advance(600);
    rig.Pump();
    const MIDIBytes after = ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, port);
    SMIDI2ZVSetup parsed;
    ASSERT_EQ(ParseMIDI2ZVSetup(after.data(), after.size(), &parsed), EBlobParse::Ok);
    CVESKCoreLock lock(Core(0));
    EXPECT_EQ(parsed.deviceSetup, ReadDeviceSetupData(module->Device()));
    EXPECT_NE(after, before);
}

namespace {

// The target's side of a smart-connect exchange: what the source offered, in order.
struct TargetSteps : ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler {
    void OnSmartConnectOpen(CLocalDevice*, bool, uint16_t count, const ZVNS::DeviceID* items) override
    {
        steps.push_back("open");
        // Keeps the offered device ids, one per class of output, for the requests that follow.
        opened.assign(items, items + count);
    }
    void OnSmartConnect99(CLocalDevice*, bool, uint16_t, const ZVNS::DeviceID*, uint32_t value) override
    {
        steps.push_back("99:" + std::to_string(value));
    }
    void OnSmartConnect101(CLocalDevice*, bool, uint16_t, const ZVNS::DeviceID*, const ZVNS::ControllerID& id,
                           uint16_t, uint16_t, uint16_t, uint16_t) override
    {
        steps.push_back("101");
        // The controller the source offered, compared later with the learned controller's id.
        controller = id;
    }
    void OnSmartConnect103(CLocalDevice*, bool, uint16_t, const ZVNS::DeviceID*) override { steps.push_back("103"); }
    void OnSmartConnectEnded(CLocalDevice*, bool, uint16_t) override { steps.push_back("end"); }

    std::vector<std::string> steps;
    std::vector<ZVNS::DeviceID> opened;
    ZVNS::ControllerID controller;
};

} // namespace

TEST_F(LearnedControllers, SmartConnectPairsALearnedControllerWithATargetParameter)
{
    Select(kLearningParameterId, 1);
    Play({0xB0, 0x07, 0x00});
    Select(kLearningParameterId, 0);
    CLocalDevice* controllers = Helper().Device();
    ASSERT_NE(controllers, nullptr);
    TargetSteps target;
    ZVNS::Endpoint parameterInput;
    ZVNS::DeviceID source, targetId;
    {
        CVESKCoreLock lock(Core(1));
        this->target->SetSmartConnectTargetNotificationHandler(&target);
        parameterInput = input->GetEndpoint();
        targetId = this->target->GetID();
    }
    {
        CVESKCoreLock lock(Core(0));
        source = controllers->GetID();
        // A routing from before the exchange goes when it starts.
        Helper().ControllerAt(0)->SetAssignment(ControllerAssignment{CController::kKindValue, 99, 0, 0, 1, 0});
        // Starts the exchange from the controllers device towards the target; the open step
        // reaches the target after a pump.
        Helper().SmartConnect().OnSmartConnectWire(controllers, true, targetId);
        EXPECT_EQ(Helper().ControllerAt(0)->GetAssignmentRef().kind, 0u);
    }
    rig.Pump();
    ASSERT_EQ(target.steps, (std::vector<std::string>{"open"}));
    ASSERT_EQ(target.opened.size(), 1u) << "one class of controller outputs";
    const SmartConnectClient::SOutputClass offered = SmartConnectClient::ClassOf(target.opened[0]);
    EXPECT_EQ(offered.typeLow, 0x2000000u);
    EXPECT_EQ(offered.typeHigh, 0x40000000u);

    // The target asks; the output without a destination is offered first, then nothing is left.
    auto ask = [&] {
        EXPECT_EQ(this->target->SendSmartConnect98(target.opened[0], 0), kResultSent);
        rig.Pump();
    };
    ask();
    // The 98 request is answered with 99 and a value.
    ASSERT_EQ(target.steps.back().rfind("99:", 0), 0u);
    // 100 routes the offered output to the parameter input, and 103 confirms.
    EXPECT_EQ(this->target->SendSmartConnect100(target.opened[0], parameterInput), kResultSent);
    rig.Pump();
    EXPECT_EQ(target.steps.back(), "103");
    {
        CVESKCoreLock lock(Core(0));
        Output* output = controllers->GetFirstOutput();
        ASSERT_EQ(output->GetDestinationCount(), 1);
        EXPECT_EQ(output->GetDestination(0), parameterInput);
        controllers->GetPeerDestinations().MarkReachable(targetId);
    }
    // Asked again: the routed output's controller, still unassigned, is offered and assigned.
    ask();
    ASSERT_EQ(target.steps.back(), "101");
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(target.controller, Helper().ControllerAt(0)->GetID());
    }
    // 102 names the target parameter, Cutoff with id kCutoff, for the assignment; 103 confirms
    // again.
    EXPECT_EQ(this->target->SendSmartConnect102(target.opened[0], parameterInput, ZVNS::Endpoint(),
                                                ZVNS::UTF8String("Cutoff"), kCutoff),
              kResultSent);
    rig.Pump();
    EXPECT_EQ(target.steps.back(), "103");
    {
        CVESKCoreLock lock(Core(0));
        EXPECT_EQ(Helper().ControllerAt(0)->GetAssignmentRef().parameter, kCutoff);
    }

    // The controller now drives the target's parameter.
    Play({0xB0, 0x07, 0x7F});
    const auto values = cutoffLog.Only("modifier");
    ASSERT_EQ(values.size(), 1u);
    // Controller value 127 drives the parameter to its full 65535.
    EXPECT_EQ(values[0].value, 65535u);
}

TEST_F(LearnedControllers, DataMessageReplacesTheLearnedListAndItsOutputs)
{
    struct Case {
        const char* what;
        uint16_t parameter;
        MIDIBytes payload;
        std::vector<uint16_t> keys;
    };
    const std::vector<Case> cases = {
        {"two entries", kLearningParameterId, {0, 0, 2, 0, 0x01, 0x07, 0x0F, 0x7F}, {0xB107, 0xBF7F}},
        {"another parameter changes nothing", 0x1234, {0, 0, 1, 0, 0x02, 0x05}, {0xB107, 0xBF7F}},
        {"count 33 empties the list", kLearningParameterId, [] {
             MIDIBytes p = {0, 0, 33, 0};
             // 4 + 2 × 33 = 70 bytes, a length that matches the count.
             p.resize(4 + 2 * 33, 0x01);
             return p;
         }(), {}},
        {"length not 2 x count + 4", kLearningParameterId, {0, 0, 1, 0, 0x02, 0x05, 0x00}, {}},
        {"one entry", kLearningParameterId, {0, 0, 1, 0, 0x02, 0x05}, {0xB205}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVESKCoreLock lock(Core(0));
        AppDataTransferMessage* message = AppDataTransferMessage::Create(&Core(0));
        ASSERT_NE(message, nullptr);
        // flagsWord carries the parameter the message is for; only kLearningParameterId changes
        // the list.
        message->flagsWord = c.parameter;
        // The outcome shows in what the test checks next.
        (void)message->WriteData(0, uint16_t(c.payload.size()), c.payload.data());
        Helper().OnMessage(Helper().SettingsInput(), message, false);
        message->Release();
        std::vector<uint16_t> keys;
        for (const SLearnedController& l : module->Learning().Controllers())
            keys.push_back(l.key);
        EXPECT_EQ(keys, c.keys);
        // Outputs are rebuilt to match the list at once, one per entry.
        EXPECT_EQ(Helper().Device()->GetOutputCount(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_NE(Helper().ControllerAt(i), nullptr);
    }
}

TEST_F(PhysicalZV2MIDIModule, ActiveSensingFollowsTheModulesSetting)
{
    CPhysicalZV2MIDI module(manager, 0, Core(1), parent, nullptr);
    ASSERT_NE(module.Device(), nullptr);
    // Switched off before connecting, so the first run sends no active sensing at all.
    module.SetActiveSensing(false);
    ConnectAll();
    WireTranslators(keys->GetTranslator(), module.Device()->GetTranslator());
    auto sensing = [&] {
        size_t n = 0;
        for (const std::string& m : system.Sent(port))
            n += m == "\xFE";
        return n;
    };
    auto run = [&] {
        // Twenty notes 100 ms apart: two seconds of traffic per run.
        for (int i = 0; i < 20; ++i) {
            const uint8_t note[] = {0x90, 0x3C, 0x40};
            uint16_t consumed = 0;
            keys->ProcessMIDI(3, note, 1, consumed);
            rig.Advance(100);
            rig.Pump();
        }
    };
    run();
    EXPECT_EQ(sensing(), 0u);
    module.SetActiveSensing(true);
    run();
    // After switching on, the same two seconds carry active sensing.
    EXPECT_GT(sensing(), 0u);
}
