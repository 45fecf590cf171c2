// MIDI across the network: a MIDI-to-protocol device on engine 0 feeds a protocol-to-MIDI device on
// engine 1 through real frames. Every message kind comes out as it went in, system exclusive
// crosses in paced chunks, and the receiving side silences notes when its source or the sender's
// active sensing goes away.
#include <gtest/gtest.h>

#include <vector>

#include "MIDITestSupport.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/PortControl.h"
#include "engine/local/SourceCollection.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/wire/MessagesSMDeclaration.h"

namespace {

using ZTest::Hex;
using ZTest::MIDIBytes;

class MIDIRoundTrip : public ZTest::MIDIEngines {
protected:
    void SetUp() override
    {
        a = static_cast<MIDI2ZVLocalDevice*>(Core(0).CreateMIDI2ZVLocalDevice(
            kMinorA, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Keys")));
        b = static_cast<CZV2MIDILocalDevice*>(Core(1).CreateZV2MIDILocalDevice(
            kMinorB, kSerial, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Synth")));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(a->GetKind(), kKindMIDI2ZVLocalDevice);
        ASSERT_EQ(b->GetKind(), kKindZV2MIDILocalDevice);
        b->AddNotificationHandler(&heard);
        ConnectAll();
        WireTranslators(a->GetTranslator(), b->GetTranslator());
        heard.Clear();
    }

    // Feeds the bytes as an application would: the rest again after "more pending", and after a
    // hold-back once the frames (and so the receiver's acknowledgements) have arrived. Answers
    // the last result.
    int Feed(const MIDIBytes& bytes, uint32_t sendFlag = 1)
    {
        size_t offset = 0;
        int result = 0;
        for (int calls = 0; calls < 64; ++calls) {
            uint16_t consumed = 0;
            if (offset < bytes.size()) {
                result = a->ProcessMIDI(uint16_t(bytes.size() - offset), bytes.data() + offset, sendFlag, consumed);
            } else if (result == CMIDITranslator::kParseHeldBack) {
                // Everything is taken but the last message is still kept.
                result = a->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, sendFlag, consumed);
                if (result == CMIDITranslator::kParseNoBytes)
                    result = CMIDITranslator::kParseAllTaken;
            } else {
                break;
            }
            offset += consumed;
            rig.Pump();
            if (result != CMIDITranslator::kParseMorePending && result != CMIDITranslator::kParseHeldBack)
                break;
        }
        return result;
    }

    MIDI2ZVLocalDevice* a = nullptr;
    CZV2MIDILocalDevice* b = nullptr;
    ZTest::MIDIRecorder heard;
};

TEST_F(MIDIRoundTrip, DevicesHaveTheirPortsFlagsAndOptions)
{
    CVESKCoreLock lock(Core(0));
    EXPECT_EQ(a->GetFlags() & MIDIDeviceBits::kFlagsHybrid, MIDIDeviceBits::kFlagsMIDI2ZV);
    EXPECT_EQ(a->GetOptions() & MIDIDeviceBits::kOptionsHybrid, MIDIDeviceBits::kOptionsMIDI2ZV);
    EXPECT_EQ(b->GetFlags() & MIDIDeviceBits::kFlagsHybrid, MIDIDeviceBits::kFlagsZV2MIDI);
    EXPECT_EQ(a->GetOutputs().GetCount(), CMIDITranslator::kOutputCount);
    EXPECT_EQ(a->GetInputs().GetCount(), 0);
    EXPECT_EQ(b->GetInputs().GetCount(), CMIDITranslator::kInputCount);
    EXPECT_EQ(b->GetOutputs().GetCount(), 0);
    EXPECT_EQ(std::string(a->GetOutput(0)->GetName().GetText()), "Clock");
    EXPECT_EQ(std::string(a->GetOutput(1)->GetName().GetText()), "Sys");
    EXPECT_EQ(std::string(a->GetOutput(17)->GetName().GetText()), "Ch16");
    EXPECT_EQ(a->GetOutput(17)->GetSection().index, 16);
    EXPECT_EQ(std::string(b->GetInput(0)->GetNameRef().GetText()), "Sys|Clock");
    EXPECT_EQ(b->GetInput(16)->GetSection().index, 17);
    EXPECT_EQ(b->GetInput(0)->GetFlags(), CMIDITranslator::kSystemInputFlags);

    CLocalDevice* hybrid = Core(0).CreateHybridMIDILocalDevice(30, 1, kIdentityPolicyResolvable, true, 0,
                                                               ZVNS::UTF8String("Both"));
    ASSERT_NE(hybrid, nullptr);
    EXPECT_EQ(hybrid->GetFlags() & MIDIDeviceBits::kFlagsHybrid, MIDIDeviceBits::kFlagsHybrid);
    EXPECT_EQ(hybrid->GetFlags() & kDeviceFlagOption, kDeviceFlagOption);
    EXPECT_EQ(hybrid->GetOutputs().GetCount(), CMIDITranslator::kOutputCount);
    EXPECT_EQ(hybrid->GetInputs().GetCount(), CMIDITranslator::kInputCount);
    // The link kinds are sub-devices only.
    EXPECT_EQ(Core(0).CreateLocalDeviceOfKind(kKindVMIDILinkInLocalDevice, 31, 1, kIdentityPolicyResolvable,
                                              false, 0, ZVNS::UTF8String("x")),
              nullptr);
}

TEST_F(MIDIRoundTrip, EveryMessageKindComesOutAsItWentIn)
{
    struct Case {
        const char* what;
        MIDIBytes in;
        MIDIBytes out; // empty: the same bytes
    };
    const std::vector<Case> cases = {
        {"note on", {0x90, 0x3C, 0x40}, {}},
        {"note on velocity 0", {0x91, 0x3C, 0x00}, {}},
        {"note off", {0x82, 0x3C, 0x7F}, {}},
        {"channel 16", {0x9F, 0x7F, 0x7F}, {}},
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40}},
        {"running status over calls", {0xB3, 0x07, 0x10, 0x0A, 0x20}, {0xB3, 0x07, 0x10, 0xB3, 0x0A, 0x20}},
        {"controller 7", {0xB0, 0x07, 100}, {}},
        {"controller 1", {0xB5, 0x01, 0x00}, {}},
        {"bank select", {0xB0, 0x00, 0x05}, {}},
        {"bank select fine", {0xB0, 0x20, 0x7F}, {}},
        {"all sound off", {0xB1, 120, 0}, {}},
        {"reset controllers", {0xB1, 121, 0}, {}},
        {"local control", {0xB1, 122, 0x7F}, {}},
        {"all notes off", {0xB1, 123, 0}, {}},
        {"omni off", {0xB1, 124, 0}, {}},
        {"omni on", {0xB1, 125, 0}, {}},
        {"mono", {0xB1, 126, 4}, {}},
        {"poly", {0xB1, 127, 0}, {}},
        {"program change", {0xC4, 0x10}, {}},
        {"channel pressure", {0xD2, 0x55}, {}},
        {"key pressure", {0xA6, 0x3C, 0x50}, {}},
        {"pitch bend centre", {0xE0, 0x00, 0x40}, {}},
        {"pitch bend lowest", {0xE1, 0x00, 0x00}, {}},
        {"pitch bend highest", {0xE2, 0x7F, 0x7F}, {}},
        {"song position", {0xF2, 0x10, 0x20}, {}},
        {"song position end", {0xF2, 0x7F, 0x7F}, {}},
        {"song select", {0xF3, 0x05}, {}},
        {"time code", {0xF1, 0x33}, {}},
        {"tune request", {0xF6}, {}},
        {"clock", {0xF8}, {}},
        {"start", {0xFA}, {}},
        {"stop", {0xFC}, {}},
        {"continue", {0xFB}, {}},
        {"clock inside a note", {0x90, 0x3C, 0xF8, 0x40}, {0xF8, 0x90, 0x3C, 0x40}},
    };
    for (const Case& c : cases) {
        heard.Clear();
        EXPECT_EQ(Feed(c.in), CMIDITranslator::kParseAllTaken) << c.what;
        EXPECT_EQ(Hex(heard.bytes), Hex(c.out.empty() ? c.in : c.out)) << c.what;
        EXPECT_EQ(heard.lastOrigin.device, a->GetID()) << c.what;
    }

    // A message may span calls.
    heard.Clear();
    const MIDIBytes first{0x93, 0x3C};
    const MIDIBytes second{0x7F};
    EXPECT_EQ(Feed(first), 0);
    EXPECT_TRUE(heard.bytes.empty());
    EXPECT_EQ(Feed(second), 0);
    EXPECT_EQ(Hex(heard.bytes), Hex({0x93, 0x3C, 0x7F}));
}

TEST_F(MIDIRoundTrip, HeldMessagesGoOutWithTheFlush)
{
    // Without the send flag the messages wait in the output's frame until the engine flushes.
    EXPECT_EQ(Feed({0x90, 0x3C, 0x40}, 0), 0);
    EXPECT_TRUE(heard.bytes.empty());
    Core(0).RequestFlush();
    Core(0).OnThreadEvent();
    rig.Pump();
    EXPECT_EQ(Hex(heard.bytes), Hex({0x90, 0x3C, 0x40}));
}

TEST_F(MIDIRoundTrip, ParseResultsWithoutBytes)
{
    uint16_t consumed = 99;
    EXPECT_EQ(a->ProcessMIDI(0, nullptr, 1, consumed), CMIDITranslator::kParseAllTaken);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(a->ProcessMIDI(5, nullptr, 1, consumed), CMIDITranslator::kParseNoBytes);
    EXPECT_EQ(a->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, 1, consumed), CMIDITranslator::kParseNoBytes);
}

TEST_F(MIDIRoundTrip, SysExCrossesInPacedChunks)
{
    MIDIBytes sysex{0xF0};
    for (int i = 0; i < 298; ++i)
        sysex.push_back(uint8_t(i & 0x7F));
    sysex.push_back(0xF7);
    ASSERT_EQ(sysex.size(), 300u);

    // One call stops after the first chunk and says more is pending.
    uint16_t consumed = 0;
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size()), sysex.data(), 1, consumed), CMIDITranslator::kParseMorePending);
    EXPECT_EQ(consumed, CMIDITranslator::kChunkBytes);
    rig.Pump();
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_FALSE(heard.chunks[0].last);

    // The receiver acknowledges each chunk, so the caller's loop carries the rest.
    size_t offset = consumed;
    int result = 0;
    do {
        result = a->ProcessMIDI(uint16_t(sysex.size() - offset), sysex.data() + offset, 1, consumed);
        offset += consumed;
        rig.Pump();
    } while (result == CMIDITranslator::kParseMorePending);
    EXPECT_EQ(result, CMIDITranslator::kParseAllTaken);
    EXPECT_EQ(offset, sysex.size());
    ASSERT_EQ(heard.chunks.size(), 3u);
    EXPECT_EQ(heard.chunks[0].bytes.size(), 128u);
    EXPECT_EQ(heard.chunks[1].bytes.size(), 128u);
    EXPECT_EQ(heard.chunks[2].bytes.size(), 44u);
    EXPECT_FALSE(heard.chunks[1].last);
    EXPECT_TRUE(heard.chunks[2].last);
    EXPECT_EQ(heard.SysExStream(), sysex);
    EXPECT_TRUE(heard.bytes.empty());

    // After the exchange, notes flow again.
    EXPECT_EQ(Feed({0x90, 0x3C, 0x40}), 0);
    EXPECT_EQ(Hex(heard.bytes), Hex({0x90, 0x3C, 0x40}));
}

TEST_F(MIDIRoundTrip, UnacknowledgedChunkHoldsTheSenderBackUntilTheAcknowledgement)
{
    heard.acknowledge = false;
    MIDIBytes sysex{0xF0};
    for (int i = 0; i < 298; ++i)
        sysex.push_back(uint8_t((i * 7) & 0x7F));
    sysex.push_back(0xF7);

    uint16_t consumed = 0;
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size()), sysex.data(), 1, consumed), CMIDITranslator::kParseMorePending);
    size_t offset = consumed;
    rig.Pump();
    // The second chunk fills up but the output still waits for the first acknowledgement: it is
    // kept, and every further call is held back before parsing anything.
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size() - offset), sysex.data() + offset, 1, consumed),
              CMIDITranslator::kParseHeldBack);
    EXPECT_EQ(consumed, 128);
    offset += consumed;
    EXPECT_TRUE(a->GetTranslator().HasBlockedMessage());
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size() - offset), sysex.data() + offset, 1, consumed),
              CMIDITranslator::kParseHeldBack);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(a->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, 1, consumed), CMIDITranslator::kParseHeldBack);
    rig.Pump();
    EXPECT_EQ(heard.chunks.size(), 1u);

    // The receiver's application acknowledges late: the retry sends the kept chunk.
    ASSERT_EQ(b->GetInput(0)->SendTransferAcknowledge(), kResultOK);
    rig.Pump();
    EXPECT_EQ(a->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, 1, consumed), CMIDITranslator::kParseNoBytes);
    rig.Pump();
    ASSERT_EQ(heard.chunks.size(), 2u);
    EXPECT_FALSE(a->GetTranslator().HasBlockedMessage());

    ASSERT_EQ(b->GetInput(0)->SendTransferAcknowledge(), kResultOK);
    rig.Pump();
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size() - offset), sysex.data() + offset, 1, consumed),
              CMIDITranslator::kParseAllTaken);
    rig.Pump();
    EXPECT_EQ(heard.SysExStream(), sysex);
}

TEST_F(MIDIRoundTrip, ADestinationThatNeedsNoPacingTakesAWholeSysExInOneCall)
{
    // Such an input acknowledges nothing, so nothing may wait for an acknowledgement from it.
    heard.acknowledge = false;
    Output* sys = a->GetOutput(CMIDITranslator::kSystemOutputIndex);
    Input* in = b->GetInput(CMIDITranslator::kSystemInputIndex);
    {
        CVESKCoreLock lock(Core(1));
        in->SetFlags(in->GetFlags() | Input::kClassNoAcknowledgePacing);
    }
    // The input reports its class in its answer to the output's connect.
    ASSERT_EQ(sys->RemoveDestination(in->GetEndpoint()), kResultOK);
    rig.Pump();
    Link(sys, in);
    ASSERT_EQ(sys->GetDestinationState(), Output::kDestinationStateInputClass);

    MIDIBytes sysex{0xF0};
    for (int i = 0; i < 298; ++i)
        sysex.push_back(uint8_t((i * 5) & 0x7F));
    sysex.push_back(0xF7);
    uint16_t consumed = 0;
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size()), sysex.data(), 1, consumed), CMIDITranslator::kParseAllTaken);
    EXPECT_EQ(consumed, sysex.size());
    rig.Pump();
    ASSERT_EQ(heard.chunks.size(), 3u);
    EXPECT_TRUE(heard.chunks[2].last);
    EXPECT_EQ(heard.SysExStream(), sysex);
}

TEST_F(MIDIRoundTrip, UnacknowledgedChunkGoesAfterTheOutputsWaitRunsOut)
{
    heard.acknowledge = false;
    a->SetMaintenanceEnabled(true);
    MIDIBytes sysex{0xF0};
    sysex.insert(sysex.end(), 255, 0x11);
    uint16_t consumed = 0;
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size()), sysex.data(), 1, consumed), CMIDITranslator::kParseMorePending);
    EXPECT_EQ(a->ProcessMIDI(uint16_t(sysex.size() - 128), sysex.data() + 128, 1, consumed),
              CMIDITranslator::kParseHeldBack);
    // The output stops waiting after two of its sweeps; the caller's retries then get through.
    int result = CMIDITranslator::kParseHeldBack;
    for (int i = 0; i < 40 && result == CMIDITranslator::kParseHeldBack; ++i) {
        rig.Advance(100);
        result = a->ProcessMIDI(CMIDITranslator::kRetryOnly, nullptr, 1, consumed);
    }
    EXPECT_EQ(result, CMIDITranslator::kParseNoBytes);
    rig.Pump();
    ASSERT_EQ(heard.chunks.size(), 2u);
    EXPECT_EQ(heard.SysExStream(), sysex);
}

TEST_F(MIDIRoundTrip, InterruptedSysExEndsWithALoneEnd)
{
    // A status byte ends the exchange: the bytes not yet sent are dropped and a lone F7 closes it.
    EXPECT_EQ(Feed({0xF0, 0x43, 0x10, 0x4C, 0x90, 0x3C, 0x40}), 0);
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_TRUE(heard.chunks[0].last);
    EXPECT_EQ(Hex(heard.chunks[0].bytes), Hex({0xF7}));
    EXPECT_EQ(Hex(heard.bytes), Hex({0x90, 0x3C, 0x40}));

    // Interrupted after a chunk went out by the timer: the receiver gets the sent part, then F7.
    heard.Clear();
    EXPECT_EQ(Feed({0xF0, 0x01, 0x02}), 0);
    rig.Advance(10);
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_EQ(Hex(heard.chunks[0].bytes), Hex({0xF0, 0x01, 0x02}));
    EXPECT_FALSE(heard.chunks[0].last);
    EXPECT_EQ(Feed({0x03, 0xF0, 0x05, 0xF7}), 0);
    ASSERT_EQ(heard.chunks.size(), 3u);
    EXPECT_EQ(Hex(heard.chunks[1].bytes), Hex({0xF7}));
    EXPECT_TRUE(heard.chunks[1].last);
    EXPECT_EQ(Hex(heard.chunks[2].bytes), Hex({0xF0, 0x05, 0xF7}));
}

TEST_F(MIDIRoundTrip, BytesAfterASentChunkContinueTheExchange)
{
    // 128 bytes go out; the following data bytes must not become notes under an old status.
    MIDIBytes sysex{0x90, 0x3C, 0x40, 0xF0};
    sysex.insert(sysex.end(), 127, 0x3C);
    sysex.insert(sysex.end(), {0x3E, 0x40, 0xF7});
    EXPECT_EQ(Feed(sysex), 0);
    EXPECT_EQ(Hex(heard.bytes), Hex({0x90, 0x3C, 0x40}));
    ASSERT_EQ(heard.chunks.size(), 2u);
    EXPECT_EQ(Hex(heard.chunks[1].bytes), Hex({0x3E, 0x40, 0xF7}));
    EXPECT_TRUE(heard.chunks[1].last);
}

TEST_F(MIDIRoundTrip, ChannelTrafficWaitsWhileASysExTransferRuns)
{
    EXPECT_EQ(Feed({0xF0, 0x01}), 0);
    rig.Advance(10); // the timer sends the open chunk: the receiver's transfer begins
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_NE(b->GetTranslator().GetSysExBlock(), 0u);
    // Another sender's note would be dropped by the receiver while the transfer runs.
    AppEventMessage* note = static_cast<AppEventMessage*>(CMIDITranslator::BuildChannelMessage(&Core(1), 0x90, 60, 64));
    ASSERT_NE(note, nullptr);
    {
        CVESKCoreLock lock(Core(1));
        b->GetTranslator().OnMessage(b->GetInput(1), note, false);
    }
    note->Release();
    EXPECT_TRUE(heard.bytes.empty());
    // A transfer that never ends lets go after five seconds.
    rig.Advance(5600);
    EXPECT_EQ(b->GetTranslator().GetSysExBlock(), 0u);
}

TEST_F(MIDIRoundTrip, LosingASourceSilencesItsChannel)
{
    EXPECT_EQ(Feed({0x92, 0x3C, 0x40}), 0);
    heard.Clear();
    Output* channel3 = a->GetOutput(CMIDITranslator::kFirstChannelOutput + 2);
    ASSERT_EQ(channel3->RemoveDestination(b->GetInput(CMIDITranslator::kFirstChannelInput + 2)->GetEndpoint()), kResultOK);
    rig.Pump();
    EXPECT_EQ(Hex(heard.bytes), Hex({0xB2, 123, 0, 0xB2, 121, 0}));
    EXPECT_TRUE(b->GetTranslator().GetAnySource());

    // Losing the last source stops the receiver's own active sensing.
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        // The outcome shows in what the test checks next.
        (void)a->GetOutput(i)->RemoveAllDestinations();
    rig.Pump();
    EXPECT_FALSE(b->GetTranslator().GetAnySource());
    heard.Clear();
    rig.Advance(600);
    EXPECT_EQ(heard.sensing, 0);
}

// The receiver hears news of the sender's device between two notes: a modified declaration of the
// device or of its root (its name, its ports or groups changed: it is still there and still
// sends), or its departure. Only the departure ends its sources: at the receiver's next sweep
// every channel it fed is silenced; a modification silences nothing, the sources stay and the
// next note passes as before.
TEST_F(MIDIRoundTrip, OnlyTheSendersDepartureSilencesItsChannelsNotAModification)
{
    struct Case {
        const char* name;
        bool root;     // the news names the sender's root identifier (sub-index 0)
        bool departed; // a discard rather than a modified declaration
    };
    const Case cases[] = {
        {"the device modified", false, false},
        {"its root modified", true, false},
        {"the device discarded", false, true},
    };
    MIDIBytes everyChannel;
    for (uint8_t c = 0; c < CMIDITranslator::kChannels; ++c)
        everyChannel.insert(everyChannel.end(), {uint8_t(0xB0 + c), 123, 0, uint8_t(0xB0 + c), 121, 0});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Feed({0x90, 0x3C, 0x40}), 0);
        ASSERT_EQ(Hex(heard.bytes), Hex({0x90, 0x3C, 0x40}));
        heard.Clear();

        ZVNS::DeviceID named;
        uint32_t properties[8] = {};
        {
            CVESKCoreLock lock(Core(1));
            properties[7] = Core(1).GetGroups();
        }
        {
            CVESKCoreLock lock(Core(0));
            named = a->GetID();
        }
        if (c.root)
            named.subIndex = 0;
        ZVG::CPacket news;
        if (c.departed)
            ASSERT_NE(news.BuildSM_DeviceDiscarded(named, ZVNS::DDR_DeviceRemoved), nullptr);
        else
            ASSERT_NE(news.BuildSM_DeviceDeclarationF1(named, ZVNS::DeviceID(), properties, ZVNS::UTF8String("Keys"),
                                                       ZVNS::UTF8String("pc")),
                      nullptr);
        rig[1].link->Deliver(news);
        rig.Pump();
        {
            // The receiver's sweep, before any keep-alive of the sender could refresh the sources.
            CVESKCoreLock lock(Core(1));
            Input::ForEachSweep(b->GetInputs());
        }
        EXPECT_EQ(Hex(heard.bytes), Hex(c.departed ? everyChannel : MIDIBytes{}));
        EXPECT_EQ(b->GetTranslator().GetAnySource(), !c.departed);
        heard.Clear();
    }
}

// No keep-alive of the sender reaches the receiver for many of its input sweeps (the sender's peer
// table probes the receiver again meanwhile, say), but the sender's notes on channel 1 go on
// between them: the sender is plainly there, and its quiet channels keep their sources. Once it
// falls silent altogether, its sources go at the fifth sweep and every channel is silenced.
TEST_F(MIDIRoundTrip, ASenderStillSendingKeepsItsQuietChannelsWithoutKeepAlives)
{
    MIDIBytes notes;
    for (uint8_t sweep = 0; sweep < 2 * CSourceCollection::kFreshAge; ++sweep) {
        const MIDIBytes note = {0x90, 0x3C, uint8_t(0x40 + sweep)};
        EXPECT_EQ(Feed(note), 0);
        notes.insert(notes.end(), note.begin(), note.end());
        CVESKCoreLock lock(Core(1));
        Core(1).SweepInputs(b);
    }
    EXPECT_EQ(Hex(heard.bytes), Hex(notes)) << "no channel silenced while the sender sends";
    for (uint16_t i = 0; i < CMIDITranslator::kInputCount; ++i)
        EXPECT_TRUE(b->GetInput(i)->HasSources()) << "input " << i;
    heard.Clear();

    for (uint8_t sweep = 0; sweep <= CSourceCollection::kFreshAge; ++sweep) {
        CVESKCoreLock lock(Core(1));
        Core(1).SweepInputs(b);
    }
    MIDIBytes everyChannel;
    for (uint8_t c = 0; c < CMIDITranslator::kChannels; ++c)
        everyChannel.insert(everyChannel.end(), {uint8_t(0xB0 + c), 123, 0, uint8_t(0xB0 + c), 121, 0});
    EXPECT_EQ(Hex(heard.bytes), Hex(everyChannel));
    EXPECT_FALSE(b->GetTranslator().GetAnySource());
}

TEST_F(MIDIRoundTrip, ActiveSensingLossSilencesEveryChannelOfThePeer)
{
    // While it has sources the receiver sends active sensing to its port every quarter second.
    rig.Advance(1000);
    EXPECT_GE(heard.sensing, 3);

    // The sender's MIDI input sends active sensing, then keeps sending other bytes: nothing happens.
    EXPECT_EQ(Feed({0xFE}), 0);
    EXPECT_NE(a->GetTranslator().GetSensingWatch(), 0u);
    for (int i = 0; i < 5; ++i) {
        rig.Advance(300);
        EXPECT_EQ(Feed({0xFE}), 0);
    }
    EXPECT_TRUE(heard.bytes.empty());

    // Then it falls silent: after 800 ms the peer hears the signal and silences every channel.
    rig.Advance(1200);
    EXPECT_EQ(a->GetTranslator().GetSensingWatch(), 0u);
    MIDIBytes expected;
    for (uint8_t c = 0; c < 16; ++c)
        expected.insert(expected.end(), {uint8_t(0xB0 + c), 123, 0, uint8_t(0xB0 + c), 121, 0});
    EXPECT_EQ(Hex(heard.bytes), Hex(expected));
    EXPECT_TRUE(heard.lastOrigin.device.IsNull());
}

TEST_F(MIDIRoundTrip, ListenerThatWantsNoClockStopsTheForwarding)
{
    EXPECT_TRUE(a->GetTranslator().GetClockForwarding());
    {
        CVESKCoreLock lock(Core(0));
        a->GetTranslator().OnClockGenerator(a->GetOutput(0), CMIDITranslator::kClockStateOff);
    }
    EXPECT_EQ(Feed({0xF8, 0xFA}), 0);
    EXPECT_EQ(Hex(heard.bytes), Hex({0xFA}));
}

TEST_F(MIDIRoundTrip, RemovedDevicesLeaveNoHandlersBehind)
{
    // A device removed while its translator holds ports, timer and registrations: the sanitizers
    // see every one of them let go.
    EXPECT_EQ(Feed({0xF0, 0x01}), 0);
    Core(0).DeleteLocalDevice(a);
    a = nullptr;
    rig.Advance(600);
    Core(1).DeleteLocalDevice(b);
    b = nullptr;
    rig.Advance(300);
}

} // namespace
