/*
 * Tests the MIDI layer piece by piece: the short-message length table and packing, the ALSA
 * sequencer codec, the input assembler that turns raw byte pieces into callback events, the fake
 * MIDI system that routes fed bytes through the codec to opened inputs and records what outputs
 * send, and the ALSA system when its sequencer device is missing. Codec-based tests skip
 * themselves through HaveCodec when there is no ALSA. CRecorder turns every input callback into
 * one string in a single ordered list, so each test compares a whole event sequence at once.
 */
#include "platform/settings/EventLog.h"
#include "platform/midi/FakeMIDISystem.h"
#include "platform/midi/MIDIEventCodec.h"
#include "platform/midi/MIDISystem.h"

#include <gtest/gtest.h>

using namespace ZPlatform;

namespace {

using Bytes = std::vector<BYTE>;

// Turns bytes into a std::string so expected events compare directly with what CRecorder stored.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What an input callback reported, in order: short messages as their bytes (length from the
// status byte), long data as its bytes, closing as "close".
struct CRecorder {
    // Every event in arrival order; longSizes keeps only the LongData sizes, to show where long
    // data was cut.
    std::vector<std::string> events;
    std::vector<size_t> longSizes;
    MIDIInputCallback Callback()
    {
        return [this](EMIDIInputEvent event, DWORD message, const BYTE* bytes, size_t size) {
            if (event == EMIDIInputEvent::Data) {
                // The packed message holds the status in its low byte, then the data bytes; the
                // status byte sets how many bytes are kept, so a program change stores two bytes,
                // not three.
                const BYTE b[3] = {BYTE(message), BYTE(message >> 8), BYTE(message >> 16)};
                events.emplace_back(reinterpret_cast<const char*>(b), MIDIShortMessageLength(b[0]));
            } else if (event == EMIDIInputEvent::LongData) {
                events.emplace_back(reinterpret_cast<const char*>(bytes), size);
                longSizes.push_back(size);
            } else {
                // Any event other than Data or LongData is recorded as a close.
                events.emplace_back("close");
            }
        };
    }
};

// Without ALSA the codec is not valid, which the skip messages below rely on.
bool HaveCodec() { return CMIDIEventCodec().IsValid(); }

} // namespace

TEST(MIDIShortMessage, LengthFollowsTheStatusByte)
{
    // Channel statuses 0x80-0xBF and 0xE0-0xEF take three bytes and 0xC0-0xDF take two; among the
    // system statuses only 0xF1, 0xF3 (two) and 0xF2 (three) carry data; a data byte such as 0x40
    // given as status counts as three.
    const std::vector<std::pair<BYTE, size_t>> cases = {
        {0x80, 3}, {0x9F, 3}, {0xB0, 3}, {0xC5, 2}, {0xD0, 2}, {0xDF, 2}, {0xE0, 3}, {0xF0, 1},
        {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF6, 1}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1}, {0x40, 3},
    };
    for (auto [status, length] : cases)
        EXPECT_EQ(MIDIShortMessageLength(status), length) << std::hex << int(status);
    const BYTE noteOn[3] = {0x90, 0x3C, 0x40};
    // The first byte lands lowest: 0x90 | 0x3C<<8 | 0x40<<16 = 0x403C90; with a length of 2 the
    // third byte is dropped, giving 0x3C90.
    EXPECT_EQ(PackMIDIShortMessage(noteOn, 3), 0x403C90u);
    EXPECT_EQ(PackMIDIShortMessage(noteOn, 2), 0x3C90u);
}

TEST(MIDIEventCodec, SequencerCarriesRunningStatusSplitMessagesAndSysExAsWholeMessages)
{
    if (!HaveCodec())
        GTEST_SKIP() << "built without ALSA";
    struct Case {
        const char* what;
        Bytes in;
        std::vector<std::string> out;
    };
    // With running status the second note has no status byte and comes back with 0x90 restored; a
    // clock inside a note comes out first, and the note after it is still whole.
    const std::vector<Case> cases = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x41}, {Str({0x90, 0x3C, 0x40}), Str({0x90, 0x3E, 0x41})}},
        {"program change", {0xC5, 0x07}, {Str({0xC5, 0x07})}},
        {"song position and tune request", {0xF2, 0x01, 0x02, 0xF6}, {Str({0xF2, 0x01, 0x02}), Str({0xF6})}},
        {"system exclusive", {0xF0, 0x43, 0x10, 0x4C, 0xF7}, {Str({0xF0, 0x43, 0x10, 0x4C, 0xF7})}},
        {"clock between notes", {0x90, 0x3C, 0xF8, 0x40}, {Str({0xF8}), Str({0x90, 0x3C, 0x40})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MIDISequencerRoundTrip(c.in.data(), c.in.size()), c.out);
    }

    // A message split across two calls is joined by the encoder.
    CMIDIEventCodec encoder, decoder;
    std::vector<std::string> got;
    auto collect = [&](snd_seq_event& ev) {
        decoder.Decode(ev, [&](const BYTE* b, size_t n) { got.emplace_back(reinterpret_cast<const char*>(b), n); });
    };
    const Bytes first = {0xB0, 0x07}, second = {0x64};
    encoder.Encode(first.data(), first.size(), collect);
    EXPECT_TRUE(got.empty());
    encoder.Encode(second.data(), second.size(), collect);
    EXPECT_EQ(got, std::vector<std::string>{Str({0xB0, 0x07, 0x64})});
}

TEST(MIDIInputAssembler, SysExArrivesInBuffersOfAtMost1024BytesAndShortMessagesPacked)
{
    CRecorder rec;
    CMIDIInputAssembler assembler(rec.Callback());
    // 2500 bytes opening with 0xF0 and closing with 0xF7, fed as 700 and then 1800 bytes.
    Bytes sysex(2500, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    // Pieces as the sequencer may cut them, with a clock between two pieces.
    assembler.Message(sysex.data(), 700);
    const BYTE clock = 0xF8;
    assembler.Message(&clock, 1);
    assembler.Message(sysex.data() + 700, 1800);
    const BYTE note[3] = {0x80, 0x3C, 0x00};
    assembler.Message(note, 3);

    // 2500 = 1024 + 1024 + 452: buffers go out as each 1024 fills, and the last holds the rest
    // once 0xF7 arrives.
    EXPECT_EQ(rec.longSizes, (std::vector<size_t>{1024, 1024, 452}));
    std::string joined;
    // Only the sysex buffers are longer than three bytes; the clock and the note drop out here.
    for (const std::string& e : rec.events)
        if (e.size() > 3)
            joined += e;
    EXPECT_EQ(joined, Str(sysex));
    // The first 700-byte piece never filled a buffer, so the clock is reported before any long
    // data.
    EXPECT_EQ(rec.events.front(), Str({0xF8})); // real time does not break the message
    EXPECT_EQ(rec.events.back(), Str({0x80, 0x3C, 0x00}));
}

TEST(MIDIInputAssembler, UnterminatedSysExIsHandedOnWhenAnotherMessageStarts)
{
    CRecorder rec;
    CMIDIInputAssembler assembler(rec.Callback());
    const Bytes cut = {0xF0, 0x01, 0x02};
    const Bytes next = {0xF0, 0x03, 0xF7, 0x90, 0x3C, 0x40};
    const BYTE note[3] = {0x90, 0x3C, 0x40};
    // A sysex still open is handed on as long data as soon as a new status byte arrives, whether a
    // note or another 0xF0.
    assembler.Message(cut.data(), cut.size());
    assembler.Message(note, 3);
    assembler.Message(cut.data(), cut.size());
    assembler.Message(next.data(), next.size());
    EXPECT_EQ(rec.events, (std::vector<std::string>{Str(cut), Str({0x90, 0x3C, 0x40}), Str(cut),
                                                     Str({0xF0, 0x03, 0xF7}), Str({0x90, 0x3C, 0x40})}));
}

TEST(FakeMIDISystem, InputsReportThroughTheCodecAndCloseWhenThePortGoes)
{
    if (!HaveCodec())
        GTEST_SKIP() << "built without ALSA";
    CFakeMIDISystem system;
    system.AddInput("Keys:Port 1");
    system.AddInput("Pads:Port 1");
    ASSERT_EQ(system.InputCount(), 2u);
    std::string name;
    EXPECT_TRUE(system.InputName(1, &name));
    EXPECT_EQ(name, "Pads:Port 1");
    EXPECT_FALSE(system.InputName(2, &name));
    // Index 2 is past the two inputs, so opening it gives the null handle 0.
    EXPECT_EQ(system.OpenInput(2, {}), 0u);

    CRecorder rec;
    const MIDIHandle input = system.OpenInput(0, rec.Callback());
    ASSERT_NE(input, 0u);
    const Bytes notes = {0x90, 0x3C, 0x40, 0x3C, 0x00};
    system.Feed("Keys:Port 1", notes.data(), notes.size());
    EXPECT_TRUE(rec.events.empty()) << "nothing before StartInput";
    ASSERT_TRUE(system.StartInput(input));
    // Running status again: 0x3C 0x00 is reported as 0x90 0x3C 0x00; the Pads feed reaches nobody
    // because only input 0 is open.
    system.Feed("Keys:Port 1", notes.data(), notes.size());
    system.Feed("Pads:Port 1", notes.data(), notes.size());
    EXPECT_EQ(rec.events, (std::vector<std::string>{Str({0x90, 0x3C, 0x40}), Str({0x90, 0x3C, 0x00})}));

    // Removing the port closes its open input with a close event and takes the port out of the
    // list.
    system.RemovePort("Keys:Port 1");
    EXPECT_EQ(rec.events.back(), "close");
    EXPECT_EQ(system.OpenInputCount(), 0u);
    EXPECT_EQ(system.InputCount(), 1u);
    system.CloseInput(input); // closing after the port went is harmless
}

TEST(FakeMIDISystem, OutputsSendShortAndLongMessagesUntilThePortGoes)
{
    if (!HaveCodec())
        GTEST_SKIP() << "built without ALSA";
    CFakeMIDISystem system;
    system.AddOutput("Synth:Port 1");
    const MIDIHandle output = system.OpenOutput(0);
    ASSERT_NE(output, 0u);
    // 0x0007C5 packs status 0xC5 low and program 0x07 above it, and Sent shows the two bytes the
    // status calls for.
    EXPECT_TRUE(system.SendShort(output, 0x0007C5)); // program change: two bytes
    const Bytes sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    EXPECT_TRUE(system.SendLong(output, sysex.data(), sysex.size()));
    EXPECT_EQ(system.Sent("Synth:Port 1"), (std::vector<std::string>{Str({0xC5, 0x07}), Str(sysex)}));
    system.RemovePort("Synth:Port 1");
    // Once the port is gone, sends on the still-open handle fail.
    EXPECT_FALSE(system.SendShort(output, 0x0007C5));
    system.CloseOutput(output);
}

TEST(AlsaMIDISystem, WithoutTheSequencerDeviceThereAreNoPortsAndOneEventLogLine)
{
    std::vector<SEventRecord> events;
    SetEventLogHook([&](const SEventRecord& r) { events.push_back(r); });
    // The hook captures event log records during creation only and is cleared before the checks.
    auto system = CreateAlsaMIDISystem("ZVVNM", {"Zelvor Virtual MIDI"}, "ZVVNM", "/nonexistent/snd/seq");
    SetEventLogHook({});
    ASSERT_TRUE(system);
    EXPECT_EQ(system->InputCount(), 0u);
    EXPECT_EQ(system->OutputCount(), 0u);
    std::string name;
    EXPECT_FALSE(system->InputName(0, &name));
    EXPECT_EQ(system->OpenInput(0, [](EMIDIInputEvent, DWORD, const BYTE*, size_t) {}), 0u);
    EXPECT_EQ(system->OpenOutput(0), 0u);
    // The missing device costs exactly one warning from the given source, naming the path.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "ZVVNM");
    EXPECT_EQ(events[0].type, kEventWarning);
    EXPECT_NE(events[0].message.find("/nonexistent/snd/seq"), std::string::npos);
}
