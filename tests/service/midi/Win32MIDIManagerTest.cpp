/*
 * Tests a manager that lists the MIDI ports of a fake MIDI system and sorts them into
 * virtual-driver ports and physical ports, using a capability buffer built by Caps to name the
 * driver's ports. The first two tests check both lists, the mapping from list index to system
 * device id, the placeholders for indexes past the end, and how malformed buffers empty the
 * virtual list. The fixture creates a MIDI-to-protocol device on one core and a protocol-to-MIDI
 * device on another, and CFeeder pushes each input-port chunk into the first device. The last test
 * checks the bytes that reach the far output port, and that an open input port closes when it
 * disappears.
 */
#include "service/midi/Win32MIDIManager.h"

#include "MIDITestSupport.h"
#include "engine/core/VESKCore.h"
#include "platform/midi/FakeMIDISystem.h"
#include "platform/midi/MIDIEventCodec.h"
#include "protocol/wire/WireCodec.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ZUZ;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The driver's capability buffer for ports named like `names` (in-side and out-side record each).
Bytes Caps(const std::vector<std::u16string>& names)
{
    // Layout: a 4-byte count, then two records per name, so the size is 4 + names × 2 × record
    // size. Record i gets id i, the SERVICE_READS flag only when i is odd, and its name in UTF-16
    // from offset 8. The zero fill leaves the bytes after each name at zero. One name gives record
    // 0 (flags 0) and record 1 (SERVICE_READS), both with that name.
    Bytes out(4 + names.size() * 2 * sizeof(ZVVMIDI_PORT_RECORD), 0);
    ZVG::StoreU32(out.data(), uint32_t(names.size()));
    for (size_t i = 0; i < 2 * names.size(); ++i) {
        uint8_t* r = out.data() + 4 + i * sizeof(ZVVMIDI_PORT_RECORD);
        ZVG::StoreU32(r, uint32_t(i));
        ZVG::StoreU32(r + 4, (i & 1) ? ZVVMIDI_PORT_SERVICE_READS : 0);
        const std::u16string& name = names[i / 2];
        for (size_t c = 0; c < name.size(); ++c)
            ZVG::StoreU16(r + 8 + 2 * c, uint16_t(name[c]));
    }
    return out;
}

} // namespace

TEST(Win32MIDIManager, VirtualDriverPortsAreHiddenFromThePhysicalLists)
{
    ZPlatform::CFakeMIDISystem system;
    for (const char* name : {"Keys:Port 1", "Zelvor Virtual MIDI:VMidi 1", "Pads:Port 1"})
        system.AddInput(name);
    for (const char* name : {"Zelvor Virtual MIDI:VMidi 1", "Synth:Port 1"})
        system.AddOutput(name);
    CWin32MIDIManager manager(system);
    const Bytes caps = Caps({u"Zelvor Virtual MIDI:VMidi 1"});
    manager.LoadCapabilities(caps.data(), caps.size());

    EXPECT_EQ(manager.VirtualInputCount(), 1u);
    EXPECT_EQ(manager.VirtualInputName(0), "Zelvor Virtual MIDI:VMidi 1");
    EXPECT_EQ(manager.VirtualInputName(1), "----");
    ASSERT_EQ(manager.PhysicalInputCount(), 2u);
    EXPECT_EQ(manager.PhysicalInputName(0), "Keys:Port 1");
    EXPECT_EQ(manager.PhysicalInputName(1), "Pads:Port 1");
    // Device ids follow the system's own order. "Pads" was added third, so its id is 2, and the
    // hidden virtual port keeps id 1.
    EXPECT_EQ(manager.PhysicalInputDeviceId(1), 2);
    EXPECT_EQ(manager.PhysicalInputName(2), "----");
    EXPECT_EQ(manager.PhysicalInputDeviceId(2), -1);
    // An index past the list gives no port object.
    EXPECT_EQ(manager.OpenPhysicalInput(2), nullptr);
    ASSERT_EQ(manager.PhysicalOutputCount(), 1u);
    EXPECT_EQ(manager.PhysicalOutputName(0), "Synth:Port 1");
    // The hidden virtual output holds system index 0, so "Synth" keeps id 1.
    EXPECT_EQ(manager.PhysicalOutputDeviceId(0), 1);

    std::unique_ptr<IZVLMIDIInPort> in(manager.OpenPhysicalInput(1));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->GetName(), "Pads:Port 1");
    // OpenPhysicalInput only builds the port object, which starts closed until Open is called.
    EXPECT_FALSE(in->IsOpen());
}

TEST(Win32MIDIManager, CapabilityBuffersThatDoNotHoldTheirCountLeaveNoVirtualPorts)
{
    ZPlatform::CFakeMIDISystem system;
    system.AddInput("Zelvor Virtual MIDI:VMidi 1");
    CWin32MIDIManager manager(system);
    const Bytes caps = Caps({u"Zelvor Virtual MIDI:VMidi 1", u"Zelvor Virtual MIDI:VMidi 2"});
    // In order: empty; shorter than the 4-byte count; one byte short of the records the count
    // claims; and a count whose first and last bytes are set to 0xFF, claiming far more records
    // than the buffer holds.
    const std::vector<Bytes> bad = {
        {},
        {2, 0, 0},
        Bytes(caps.begin(), caps.end() - 1),
        [&] { Bytes b = caps; b[0] = 0xFF; b[3] = 0xFF; return b; }(),
    };
    for (const Bytes& b : bad) {
        // Loading the good buffer first shows that each bad buffer clears an existing list.
        manager.LoadCapabilities(caps.data(), caps.size());
        ASSERT_EQ(manager.VirtualInputCount(), 2u);
        manager.LoadCapabilities(b.data(), b.size());
        EXPECT_EQ(manager.VirtualInputCount(), 0u);
        EXPECT_EQ(manager.PhysicalInputCount(), 1u) << "nothing hidden without records";
    }
}

namespace {

// What a MIDI-to-protocol module does with a port's chunks: feeds them to its device.
class CFeeder : public IZVLMIDIInPortNotification {
public:
    CFeeder(CVESKCore& core, MIDI2ZVLocalDevice* device, ZTest::EngineNetworkRig& rig)
        : m_core(core), m_device(device), m_rig(rig)
    {
    }
    // Feeds the chunk as the engine asks: the rest again after "more pending", and a retry
    // while the last message is held back, with the network running in between.
    void OnMIDIData(uint32_t length, const uint8_t* bytes) override
    {
        // offset tracks how much of the chunk the device has taken so far. The 256-call cap bounds
        // the loop if the device keeps answering "more pending" or "held back".
        uint32_t offset = 0;
        int result = 0;
        for (int calls = 0; calls < 256; ++calls) {
            uint16_t consumed = 0;
            if (offset < length) {
                result = m_device->ProcessMIDI(uint16_t(length - offset), bytes + offset, 1, consumed);
            } else if (result == CMIDITranslator::kParseHeldBack) {
                // All bytes are in, but the last message was held back, so the device is asked
                // only to retry it.
                result = m_device->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, 1, consumed);
            } else {
                break;
            }
            offset += consumed;
            // Running the network between calls gives the device a chance to pass on what it
            // holds, so that it can accept more.
            m_rig.Advance(10);
            m_rig.Pump();
            if (result != CMIDITranslator::kParseMorePending && result != CMIDITranslator::kParseHeldBack)
                break;
        }
    }

private:
    [[maybe_unused]] CVESKCore& m_core;
    MIDI2ZVLocalDevice* m_device;
    ZTest::EngineNetworkRig& m_rig;
};

class PortsOverTheNetwork : public ZTest::MIDIEngines {
protected:
    void SetUp() override
    {
        if (!ZPlatform::CMIDIEventCodec().IsValid())
            GTEST_SKIP() << "built without ALSA";
        a = static_cast<MIDI2ZVLocalDevice*>(Core(0).CreateMIDI2ZVLocalDevice(
            kMinorA, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Keys")));
        b = static_cast<CZV2MIDILocalDevice*>(Core(1).CreateZV2MIDILocalDevice(
            kMinorB, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Synth")));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ConnectAll();
        WireTranslators(a->GetTranslator(), b->GetTranslator());
    }

    // As a fixture member, the fake system is built before the test body's manager and ports and
    // is destroyed after them.
    ZPlatform::CFakeMIDISystem system;
    MIDI2ZVLocalDevice* a = nullptr;
    CZV2MIDILocalDevice* b = nullptr;
};

} // namespace

TEST_F(PortsOverTheNetwork, MIDIFromAnInputPortLeavesTheOutputPortOnTheOtherSide)
{
    system.AddInput("Keys:Port 1");
    system.AddOutput("Synth:Port 1");
    CWin32MIDIManager manager(system);
    std::unique_ptr<IZVLMIDIInPort> in(manager.OpenPhysicalInput(0));
    std::unique_ptr<IZVLMIDIOutPort> out(manager.OpenPhysicalOutput(0));
    ASSERT_TRUE(in && out);
    CFeeder feeder(Core(0), a, rig);
    in->SetListener(&feeder);
    ASSERT_TRUE(in->Open());
    ASSERT_TRUE(out->Open());
    // Output port b writes its translated protocol messages to "Synth:Port 1". The handler is
    // removed again before `out` is destroyed.
    b->AddNotificationHandler(out.get());

    // 300-byte SysEx, F0 and F7 around a 0x22 filler, fed to the port as a chunk of its own.
    Bytes sysex(300, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    // Note-on, a second note using running status (no status byte), program change, then control
    // change.
    const Bytes played = {0x90, 0x3C, 0x40, 0x3C, 0x00, 0xC5, 0x07, 0xB0, 0x07, 0x64};
    system.Feed("Keys:Port 1", played.data(), played.size());
    system.Feed("Keys:Port 1", sysex.data(), sysex.size());
    // Twenty rounds of 10 time units let both chunks cross the network.
    for (int i = 0; i < 20; ++i) {
        rig.Advance(10);
        rig.Pump();
    }

    std::string heard;
    for (const std::string& m : system.Sent("Synth:Port 1"))
        if (m != "\xFE") // the device's own active sensing
            heard += m;
    // Running status comes out with its status bytes written.
    const Bytes expected = {0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00, 0xC5, 0x07, 0xB0, 0x07, 0x64};
    const std::string wanted = Str(expected) + Str(sysex);
    EXPECT_EQ(ZTest::Hex(ZTest::MIDIBytes(heard.begin(), heard.end())),
              ZTest::Hex(ZTest::MIDIBytes(wanted.begin(), wanted.end())));
    b->RemoveNotificationHandler(out.get());

    // The input port disappears while open: it closes, and nothing more reaches the device.
    system.RemovePort("Keys:Port 1");
    EXPECT_FALSE(in->IsOpen());
    // Close reports false because the port is already closed.
    EXPECT_FALSE(in->Close());
}
