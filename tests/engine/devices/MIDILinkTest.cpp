// Virtual MIDI link devices between two engines: a link-out sub-device on engine 0 sends to a
// link-in (or in/out) sub-device on engine 1. The link-in side delivers raw messages while it has
// link-in handlers and MIDI bytes otherwise; both sides report their connection.
#include <gtest/gtest.h>

#include <vector>

#include "MIDITestSupport.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/PortControl.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/VMIDILinkLocalDevice.h"

namespace {

using ZTest::Hex;
using ZTest::MIDIBytes;

class LinkInLog : public ZVNS::IVMIDILinkInLocalDevice_NotificationHandler {
public:
    struct Message {
        uint8_t channel;
        uint16_t kind;
        uint16_t number; // word 1 of modifiers and selectors
    };
    void OnConnectionChanged(CLocalDevice*, bool connected) override { connections.push_back(connected); }
    void OnLinkMessage(CLocalDevice*, uint8_t channel, BaseAppMessage* message) override
    {
        uint16_t number = 0;
        if (auto* s = dynamic_cast<AppSelectorMessage*>(message))
            number = s->words[AppControlWords::kNumber];
        messages.push_back({channel, message->GetKind(), number});
    }
    void OnLinkClockPulse(CLocalDevice*) override { ++pulses; }
    void OnLinkTransport(CLocalDevice*, uint32_t command) override { transport.push_back(command); }
    void OnLinkSongPosition(CLocalDevice*, uint32_t position) override { positions.push_back(position); }

    std::vector<bool> connections;
    std::vector<Message> messages;
    int pulses = 0;
    std::vector<uint32_t> transport;
    std::vector<uint32_t> positions;
};

class LinkOutLog : public ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler {
public:
    void OnConnectionChanged(CLocalDevice*, bool connected) override { connections.push_back(connected); }
    void OnReadyForLongMessage(CLocalDevice*) override { ++ready; }
    std::vector<bool> connections;
    int ready = 0;
};

class MIDILink : public ZTest::MIDIEngines {
protected:
    void SetUp() override
    {
        out = static_cast<CVMIDILinkOutLocalDevice*>(rig.Root(0)->CreateVMIDILinkOutSubDevice(1, nullptr));
        in = static_cast<CVMIDILinkInLocalDevice*>(rig.Root(1)->CreateVMIDILinkInSubDevice(1, nullptr));
        inOut = static_cast<CVMIDILinkInOutLocalDevice*>(rig.Root(1)->CreateVMIDILinkInOutSubDevice(2, nullptr));
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(inOut, nullptr);
        out->AddNotificationHandler(&outLog);
        in->AddZV2MIDINotificationHandler(&heard);
        ConnectAll();
    }

    BaseAppMessage* Selector(uint16_t number, uint16_t value)
    {
        return Core(0).CreateSelectorMessage(number, 0, value, 0);
    }
    // Sends a message through the link-out device's port and lets it arrive.
    void Send(uint8_t channel, BaseAppMessage* message)
    {
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(out->SendAppMessageOnPort(channel, message), kResultOK);
        message->Release();
        rig.Pump();
    }

    CVMIDILinkOutLocalDevice* out = nullptr;
    CVMIDILinkInLocalDevice* in = nullptr;
    CVMIDILinkInOutLocalDevice* inOut = nullptr;
    ZTest::MIDIRecorder heard;
    LinkInLog inLog;
    LinkOutLog outLog;
};

TEST_F(MIDILink, KindsCarryTheirFlagsOptionsAndPorts)
{
    CVESKCoreLock lock(Core(0));
    // The ports add their own class bits to the kind's flags.
    EXPECT_EQ(in->GetFlags() & VMIDILinkBits::kFlagsIn, VMIDILinkBits::kFlagsIn);
    EXPECT_EQ(in->GetFlags() & kDeviceFlagMIDIToProtocol, 0u);
    EXPECT_EQ(out->GetFlags() & VMIDILinkBits::kFlagsOut, VMIDILinkBits::kFlagsOut);
    EXPECT_EQ(out->GetFlags() & kDeviceFlagProtocolToMIDI, 0u);
    EXPECT_EQ(out->GetOptions(), VMIDILinkBits::kOptionsOut);
    EXPECT_EQ(inOut->GetFlags() & VMIDILinkBits::kFlagsInOut, VMIDILinkBits::kFlagsInOut);
    EXPECT_EQ(in->GetInputs().GetCount(), CMIDITranslator::kInputCount);
    EXPECT_EQ(in->GetOutputs().GetCount(), 0);
    EXPECT_EQ(out->GetOutputs().GetCount(), CMIDITranslator::kOutputCount);
    EXPECT_EQ(inOut->GetInputs().GetCount(), CMIDITranslator::kInputCount);
    EXPECT_EQ(inOut->GetOutputs().GetCount(), CMIDITranslator::kOutputCount);
    EXPECT_EQ(in->GetParent(), rig.Root(1));
    EXPECT_EQ(GetMIDITranslator(in), &in->GetTranslator());
    EXPECT_EQ(GetMIDITranslator(rig.Root(0)), nullptr);
}

TEST_F(MIDILink, LinkInSwitchesBetweenMIDIBytesAndMessages)
{
    WireTranslators(out->GetTranslator(), in->GetTranslator());
    EXPECT_EQ(outLog.connections, (std::vector<bool>{true}));
    EXPECT_TRUE(in->IsConnected());

    // No link-in handler: MIDI bytes.
    Send(2, Selector(352, 9));
    EXPECT_EQ(Hex(heard.bytes), Hex({0xC2, 0x09}));
    EXPECT_EQ(out->SendClockStart(), kResultOK);
    rig.Pump();
    EXPECT_EQ(Hex(heard.bytes), Hex({0xC2, 0x09, 0xFA}));

    // The first link-in handler takes over: raw messages, no bytes.
    heard.Clear();
    in->AddNotificationHandler(&inLog);
    Send(2, Selector(352, 10));
    Send(VMIDILinkBits::kSystemChannel, Selector(526, 0));
    EXPECT_EQ(out->SendClockStop(), kResultOK);
    EXPECT_EQ(out->SendSongPosition(64), kResultOK);
    rig.Pump();
    EXPECT_TRUE(heard.bytes.empty());
    ASSERT_EQ(inLog.messages.size(), 2u);
    EXPECT_EQ(inLog.messages[0].channel, 2);
    EXPECT_EQ(inLog.messages[0].number, 352);
    EXPECT_EQ(inLog.messages[1].channel, 0xFF);
    EXPECT_EQ(inLog.messages[1].number, 526);
    EXPECT_EQ(inLog.transport, (std::vector<uint32_t>{2}));
    EXPECT_EQ(inLog.positions, (std::vector<uint32_t>{64}));

    // A second handler changes nothing; removing both brings the bytes back.
    LinkInLog second;
    in->AddNotificationHandler(&second);
    in->RemoveNotificationHandler(&inLog);
    Send(0, Selector(352, 11));
    EXPECT_TRUE(heard.bytes.empty());
    EXPECT_EQ(second.messages.size(), 1u);
    in->RemoveNotificationHandler(&second);
    Send(0, Selector(352, 12));
    EXPECT_EQ(Hex(heard.bytes), Hex({0xC0, 0x0C}));

    // A long message: the receiving application acknowledges it and the output side hears that
    // the next one may go.
    CAppMIDISysex* chunk = CAppMIDISysex::Create(&Core(0));
    ASSERT_NE(chunk, nullptr);
    chunk->bytes[chunk->count++] = 0xF0;
    chunk->bytes[chunk->count++] = 0x7E;
    Send(VMIDILinkBits::kSystemChannel, chunk);
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_EQ(outLog.ready, 1);

    // Unwired: both sides report the loss once.
    in->AddNotificationHandler(&inLog);
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        // The outcome shows in what the test checks next.
        (void)out->GetTranslator().GetOutput(i)->RemoveAllDestinations();
    rig.Pump();
    EXPECT_EQ(outLog.connections, (std::vector<bool>{true, false}));
    EXPECT_EQ(inLog.connections, (std::vector<bool>{false}));
    EXPECT_FALSE(in->IsConnected());
    EXPECT_FALSE(out->IsConnected());
}

TEST_F(MIDILink, TwoSourcesOnOneInput)
{
    in->AddNotificationHandler(&inLog);
    Input* channel1 = in->GetTranslator().GetInput(CMIDITranslator::kFirstChannelInput);
    Output* first = out->GetTranslator().GetOutput(CMIDITranslator::kFirstChannelOutput);
    Output* second = out->GetTranslator().GetOutput(CMIDITranslator::kFirstChannelOutput + 1);
    Link(first, channel1);
    Link(second, channel1);
    EXPECT_EQ(inLog.connections, (std::vector<bool>{true}));
    ASSERT_EQ(first->RemoveAllDestinations(), kResultOK);
    rig.Pump();
    EXPECT_EQ(inLog.connections, (std::vector<bool>{true}));
    ASSERT_EQ(second->RemoveAllDestinations(), kResultOK);
    rig.Pump();
    EXPECT_EQ(inLog.connections, (std::vector<bool>{true, false}));
}

TEST_F(MIDILink, InOutRegistersItsOutputSideOnce)
{
    LinkOutLog inOutOut;
    inOut->AddLinkOutNotificationHandler(&inOutOut);
    // Link-in handlers coming and going must not register the output side again.
    for (int i = 0; i < 3; ++i) {
        inOut->AddLinkInNotificationHandler(&inLog);
        inOut->RemoveLinkInNotificationHandler(&inLog);
    }
    Output* clock = inOut->GetTranslator().GetClockOutput();
    // Engine 1's in/out device sends to engine 0's root: a plain input there.
    Input* remote = rig.Root(0)->CreateInput(Input::kClassClockListener, ZVNS::UTF8String("clock in"),
                                             ZVNS::SectionID());
    ASSERT_NE(remote, nullptr);
    rig.Advance(200);
    Link(clock, remote);
    EXPECT_EQ(inOutOut.connections, (std::vector<bool>{true}));
    EXPECT_TRUE(inOut->IsOutputConnected());
    ASSERT_EQ(clock->RemoveAllDestinations(), kResultOK);
    rig.Pump();
    EXPECT_EQ(inOutOut.connections, (std::vector<bool>{true, false}));

    // Its input side switches like the link-in device's.
    ZTest::MIDIRecorder bytes;
    inOut->AddZV2MIDINotificationHandler(&bytes);
    WireTranslators(out->GetTranslator(), inOut->GetTranslator());
    EXPECT_TRUE(inOut->IsInputConnected());
    Send(1, Selector(352, 3));
    EXPECT_EQ(Hex(bytes.bytes), Hex({0xC1, 0x03}));
    inOut->AddLinkInNotificationHandler(&inLog);
    Send(1, Selector(352, 4));
    EXPECT_EQ(Hex(bytes.bytes), Hex({0xC1, 0x03}));
    ASSERT_EQ(inLog.messages.size(), 1u);
    EXPECT_EQ(inLog.messages[0].channel, 1);
    inOut->RemoveZV2MIDINotificationHandler(&bytes);
}

TEST_F(MIDILink, LinkOutPortResults)
{
    AppSelectorMessage* message = Core(0).CreateSelectorMessage(352, 0, 1, 0);
    ASSERT_NE(message, nullptr);
    // Channel 16 does not exist; 0xFF is the system output, without destinations here.
    EXPECT_EQ(out->SendAppMessageOnPort(16, message), kResultNotFound);
    EXPECT_EQ(out->SendAppMessageOnPort(VMIDILinkBits::kSystemChannel, message), kResultNoDestination);
    message->Release();
    EXPECT_EQ(out->SendClockContinue(), kResultNoDestination);
}

} // namespace
