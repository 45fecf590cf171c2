// The MIDI byte parser and the conversions between MIDI messages and application messages, without
// an engine: running status, real-time bytes inside messages, the system-exclusive state, and the
// fields each message kind travels with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/messages/AppMessage.h"
#include "engine/devices/MIDITranslator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ev = MIDIParseEvent;

// One parser event paired with the bytes that identify it; the expected and recorded lists are
// both turned into text by Show, so a failing case prints the two sequences side by side.
struct Step {
    Ev event;
    Bytes message; // status and data of kChannel / kSystemCommon; the byte of kSysExData / kRealTime
};

// Feeds every byte (again after an interruption, as the translator does) and records the events
// that carry something.
std::vector<Step> Parse(const Bytes& bytes)
{
    // A fresh parser for each call, so no running status or system-exclusive state carries over
    // from one case to the next.
    CMIDIStreamParser parser;
    std::vector<Step> steps;
    // The index advances only after an event other than kSysExInterrupted, so the interrupting
    // byte is fed again and can start its own message. For F0 01 90 3C 40, the 0x90 first ends the
    // exchange, then on the second feed sets the running status.
    for (size_t i = 0; i < bytes.size();) {
        const Ev e = parser.Feed(bytes[i]);
        if (e != Ev::kSysExInterrupted)
            ++i;
        switch (e) {
        case Ev::kNone:
            break;
        case Ev::kChannel:
        case Ev::kSystemCommon: {
            // Status plus the first data byte; the second is appended only when DataLength reports
            // two, so 0xC2 05 records two bytes and 0x90 3C 40 records three.
            Bytes m{parser.status, parser.data1};
            if (CMIDIStreamParser::DataLength(parser.status) == 2)
                m.push_back(parser.data2);
            steps.push_back({e, m});
            break;
        }
        // A system-exclusive data event carries its single byte in data1, not in status.
        case Ev::kSysExData:
            steps.push_back({e, {parser.data1}});
            break;
        case Ev::kRealTime:
        // Tune request has no data bytes, so, like a real-time byte, only its status is recorded.
        case Ev::kTuneRequest:
            steps.push_back({e, {parser.status}});
            break;
        // The remaining events seen in the cases (start, end and interruption of system exclusive)
        // carry no bytes, so only their kind is kept.
        default:
            steps.push_back({e, {}});
            break;
        }
    }
    return steps;
}

// Each step becomes the event's numeric value, a colon, its bytes as two-digit hex and a space;
// {kChannel, {0x90, 0x3C, 0x40}} gives "<kChannel value>:903C40 ". Comparing strings lets
// EXPECT_EQ print whole sequences on failure.
std::string Show(const std::vector<Step>& steps)
{
    std::string text;
    // Two hex digits and the terminator fit easily in eight bytes.
    char buffer[8];
    for (const Step& s : steps) {
        text += std::to_string(int(s.event)) + ":";
        for (uint8_t b : s.message) {
            std::snprintf(buffer, sizeof(buffer), "%02X", b);
            text += buffer;
        }
        text += " ";
    }
    return text;
}

TEST(MIDIStreamParser, EventsOfByteStreams)
{
    struct Case {
        const char* what;
        Bytes in;
        std::vector<Step> out;
    };
    // Besides the normal messages, the table pins down what is dropped: data bytes before any
    // status, the data of the undefined F4/F5 kinds, and data after a tune request or a finished
    // exchange, since both end the running status.
    const std::vector<Case> cases = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40},
         {{Ev::kChannel, {0x90, 0x3C, 0x40}}, {Ev::kChannel, {0x90, 0x3E, 0x40}}}},
        {"one-byte kinds repeat", {0xC2, 0x05, 0x06}, {{Ev::kChannel, {0xC2, 0x05}}, {Ev::kChannel, {0xC2, 0x06}}}},
        {"clock inside a note", {0x90, 0x3C, 0xF8, 0x40, 0x3E, 0xFE, 0x41},
         {{Ev::kRealTime, {0xF8}}, {Ev::kChannel, {0x90, 0x3C, 0x40}}, {Ev::kRealTime, {0xFE}},
          {Ev::kChannel, {0x90, 0x3E, 0x41}}}},
        {"undefined real-time keeps the running status", {0xB0, 0x07, 0xF9, 0x10, 0xFD, 0x08, 0x20},
         {{Ev::kRealTime, {0xF9}}, {Ev::kChannel, {0xB0, 0x07, 0x10}}, {Ev::kRealTime, {0xFD}},
          {Ev::kChannel, {0xB0, 0x08, 0x20}}}},
        {"data without status", {0x10, 0x20, 0x80, 0x3C, 0x00}, {{Ev::kChannel, {0x80, 0x3C, 0x00}}}},
        {"system common", {0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF1, 0x33},
         {{Ev::kSystemCommon, {0xF2, 0x10, 0x20}}, {Ev::kSystemCommon, {0xF3, 0x05}},
          {Ev::kSystemCommon, {0xF1, 0x33}}}},
        {"undefined common swallows its data", {0xF4, 0x01, 0x02, 0xF5, 0x03}, {}},
        {"tune request ends the running status", {0x90, 0x3C, 0x40, 0xF6, 0x3E, 0x40},
         {{Ev::kChannel, {0x90, 0x3C, 0x40}}, {Ev::kTuneRequest, {0xF6}}}},
        {"system exclusive", {0xF0, 0x01, 0x02, 0xF7},
         {{Ev::kSysExStart, {}}, {Ev::kSysExData, {0x01}}, {Ev::kSysExData, {0x02}}, {Ev::kSysExEnd, {}}}},
        {"clock inside system exclusive", {0xF0, 0x01, 0xF8, 0x02, 0xF7},
         {{Ev::kSysExStart, {}}, {Ev::kSysExData, {0x01}}, {Ev::kRealTime, {0xF8}}, {Ev::kSysExData, {0x02}},
          {Ev::kSysExEnd, {}}}},
        {"running status does not survive an exchange", {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x3E, 0x40},
         {{Ev::kChannel, {0x90, 0x3C, 0x40}}, {Ev::kSysExStart, {}}, {Ev::kSysExData, {0x01}}, {Ev::kSysExEnd, {}}}},
        {"status byte interrupts", {0xF0, 0x01, 0x90, 0x3C, 0x40},
         {{Ev::kSysExStart, {}}, {Ev::kSysExData, {0x01}}, {Ev::kSysExInterrupted, {}},
          {Ev::kChannel, {0x90, 0x3C, 0x40}}}},
        {"a second start interrupts", {0xF0, 0x01, 0xF0, 0x02, 0xF7},
         {{Ev::kSysExStart, {}}, {Ev::kSysExData, {0x01}}, {Ev::kSysExInterrupted, {}}, {Ev::kSysExStart, {}},
          {Ev::kSysExData, {0x02}}, {Ev::kSysExEnd, {}}}},
        {"stray end", {0xF7}, {{Ev::kSysExEnd, {}}}},
    };
    // The case name is streamed into the failure message so a mismatch says which stream broke.
    for (const Case& c : cases)
        EXPECT_EQ(Show(Parse(c.in)), Show(c.out)) << c.what;
}

// One MIDI message into an application message, its fields, and the MIDI bytes that message gives
// on the input of its channel.
TEST(MIDITranslatorConversion, ChannelMessagesKeepTheirFieldsAndComeBack)
{
    using W = AppControlWords;
    // A MIDI message, the application message kind it must become, selected words of that message,
    // and the bytes it must give back.
    struct Case {
        const char* what;
        Bytes midi;
        uint16_t kind;
        std::vector<std::pair<uint32_t, uint16_t>> words; // word index, value (0xFFFF: the value word)
        Bytes back;
    };
    // Sentinel index meaning "read GetValueWord()" rather than a words entry; only the modifier
    // branch honours it.
    constexpr uint32_t kValue = 0xFFFF;
    // Worked values: pitch word is (note + 116) << 8, so 0x3C gives 176 << 8 = 0xB000 and 0x7F
    // gives 0xF300; velocities and 7-bit values are shifted left 9, so 100 gives 51200; pitch
    // bend's 14-bit value is shifted left 2, so 0x2000 gives 0x8000 and 0x3FFF gives 0xFFFC.
    const std::vector<Case> cases = {
        {"note on", {0x93, 0x3C, 0x40}, kObjectTypeAppEvent,
         {{0, 0x0007}, {2, 0xFF3C}, {3, (0x3C + 116) << 8}, {4, 0x40 << 9}, {5, 16}}, {0x93, 0x3C, 0x40}},
        {"note on velocity 0", {0x90, 0x3C, 0x00}, kObjectTypeAppEvent, {{0, 0x8007}, {4, 0}, {5, 2}},
         {0x90, 0x3C, 0x00}},
        {"note off", {0x8F, 0x00, 0x7F}, kObjectTypeAppEvent, {{0, 0x0007}, {2, 0xFF00}, {3, 0x7400}, {5, 2}},
         {0x8F, 0x00, 0x7F}},
        {"highest note", {0x90, 0x7F, 0x7F}, kObjectTypeAppEvent, {{3, 0xF300}}, {0x90, 0x7F, 0x7F}},
        {"key pressure", {0xA2, 0x3C, 0x50}, kObjectTypeAppModifier,
         {{W::kFlags, 1}, {W::kNumber, 128}, {W::kSubNumber, 0xFF3C}, {kValue, 0x50 << 9}}, {0xA2, 0x3C, 0x50}},
        {"controller 7", {0xB0, 0x07, 100}, kObjectTypeAppModifier,
         {{W::kNumber, 7}, {W::kHighResolution, 0}, {kValue, 51200}}, {0xB0, 0x07, 100}},
        {"controller 119", {0xB1, 119, 1}, kObjectTypeAppModifier, {{W::kNumber, 119}}, {0xB1, 119, 1}},
        {"bank select", {0xB0, 0x00, 0x05}, kObjectTypeAppSelector, {{W::kNumber, 0}, {10, 5}}, {0xB0, 0x00, 0x05}},
        {"bank select fine", {0xB0, 32, 0x7F}, kObjectTypeAppSelector, {{W::kNumber, 32}, {10, 0x7F}},
         {0xB0, 32, 0x7F}},
        {"all sound off", {0xB4, 120, 0}, kObjectTypeAppSelector, {{W::kNumber, 120}}, {0xB4, 120, 0}},
        {"reset controllers loses its value", {0xB4, 121, 9}, kObjectTypeAppSelector, {{10, 9}}, {0xB4, 121, 0}},
        {"local control", {0xB4, 122, 0x7F}, kObjectTypeAppSelector, {{W::kNumber, 122}}, {0xB4, 122, 0x7F}},
        {"all notes off", {0xB4, 123, 0}, kObjectTypeAppSelector, {{W::kNumber, 123}}, {0xB4, 123, 0}},
        {"mono mode", {0xB4, 126, 3}, kObjectTypeAppSelector, {{W::kNumber, 126}}, {0xB4, 126, 3}},
        {"program change", {0xC5, 0x10}, kObjectTypeAppSelector, {{W::kNumber, 352}, {10, 0x10}}, {0xC5, 0x10}},
        {"channel pressure", {0xD3, 0x40}, kObjectTypeAppModifier,
         {{W::kFlags, 0}, {W::kNumber, 128}, {kValue, 0x8000}}, {0xD3, 0x40}},
        {"pitch bend centre", {0xE0, 0x00, 0x40}, kObjectTypeAppModifier, {{W::kNumber, 129}, {kValue, 0x8000}},
         {0xE0, 0x00, 0x40}},
        {"pitch bend lowest", {0xE0, 0x00, 0x00}, kObjectTypeAppModifier, {{kValue, 0}}, {0xE0, 0x00, 0x00}},
        {"pitch bend highest", {0xE0, 0x7F, 0x7F}, kObjectTypeAppModifier, {{kValue, 0xFFFC}}, {0xE0, 0x7F, 0x7F}},
    };
    for (const Case& c : cases) {
        // Labels every failure inside the loop with the case name.
        SCOPED_TRACE(c.what);
        // At least a status and one data byte are needed; for two-byte kinds the missing second
        // data byte is passed as 0.
        ASSERT_GE(c.midi.size(), 2u);
        BaseAppMessage* message =
            CMIDITranslator::BuildChannelMessage(nullptr, c.midi[0], c.midi[1], c.midi.size() > 2 ? c.midi[2] : 0);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->GetKind(), c.kind);
        for (const auto& [index, value] : c.words) {
            // Stays 0 if the message is none of the three types, so any expected nonzero word then
            // fails.
            uint16_t actual = 0;
            if (auto* e = dynamic_cast<AppEventMessage*>(message))
                actual = e->words[index];
            else if (auto* m = dynamic_cast<AppModifierMessage*>(message))
                actual = index == kValue ? m->GetValueWord() : m->words[index];
            else if (auto* s = dynamic_cast<AppSelectorMessage*>(message))
                actual = s->words[index];
            EXPECT_EQ(actual, value) << "word " << index;
        }
        uint8_t out[CMIDITranslator::kMaxProducedBytes];
        // The input number is the channel nibble plus one, so channel 3 (0x93) is input 4; input 0
        // is the system input.
        const uint16_t input = uint16_t((c.midi[0] & 0x0F) + 1);
        // The false argument says no system-exclusive transfer is in progress.
        const uint16_t n = CMIDITranslator::MessageToMIDI(message, input, false, out);
        EXPECT_EQ(Bytes(out, out + n), c.back);
        // Channel messages mean nothing on the system input or during a system-exclusive transfer.
        EXPECT_EQ(CMIDITranslator::MessageToMIDI(message, 0, false, out), 0);
        EXPECT_EQ(CMIDITranslator::MessageToMIDI(message, input, true, out), 0);
        // Each built message is released once its round trip and refusals are checked.
        message->Release();
    }
}

// Event messages filled by hand, as another source might, must either map into 0..127 data bytes
// or produce nothing.
TEST(MIDITranslatorConversion, MessagesFromOtherSourcesNeverGiveStatusBytesAsData)
{
    struct Case {
        const char* what;
        std::vector<uint16_t> eventWords; // flags, -, voice, pitch, velocity, type
        Bytes expected;
    };
    // Pitch word high byte minus 116 gives the note: 0x80 gives 12, 0xF4 gives 128 (dropped), 0x10
    // falls below zero and gives note 0. Type 16 gives note on, 2 gives note off, 3 gives nothing;
    // a voice of 0xFF7F is key 127 but 0xFF80 would be 128.
    const std::vector<Case> cases = {
        {"pitch above the MIDI range", {0x0004, 0, 0, 0xF400, 0, 16}, {}},
        {"highest pitch", {0x0004, 0, 0, 0xFFFF, 0, 16}, {}},
        {"no pitch mark", {0x0000, 0, 0, 0x8000, 0, 16}, {}},
        {"unmarked velocity is full", {0x0004, 0, 0, 0x8000, 0, 16}, {0x90, 12, 127}},
        {"low pitch is note 0", {0x0004, 0, 0, 0x1000, 0, 2}, {0x80, 0, 127}},
        {"voice outside the keys", {0x0005, 0, 0xFF80, 0x8000, 0, 16}, {}},
        {"voice of a key", {0x0005, 0, 0xFF7F, 0x8000, 0, 16}, {0x90, 12, 127}},
        {"other event type", {0x0004, 0, 0, 0x8000, 0, 3}, {}},
    };
    // One buffer of the largest size a conversion can produce is reused by every call.
    uint8_t out[CMIDITranslator::kMaxProducedBytes];
    for (const Case& c : cases) {
        AppEventMessage* event = AppEventMessage::Create(nullptr);
        ASSERT_NE(event, nullptr);
        for (size_t i = 0; i < c.eventWords.size(); ++i)
            event->words[i] = c.eventWords[i];
        // Input 1 is channel 0, hence 0x90 and 0x80 statuses.
        const uint16_t n = CMIDITranslator::MessageToMIDI(event, 1, false, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected) << c.what;
        event->Release();
    }

    // High-resolution controllers give the fine controller too; a key outside 0..127 gives nothing.
    AppModifierMessage* modifier = AppModifierMessage::Create(nullptr);
    ASSERT_NE(modifier, nullptr);
    modifier->words[AppControlWords::kNumber] = 7;
    modifier->words[AppControlWords::kHighResolution] = 1;
    // 0xFFFF gives 0xFFFF >> 9 = 0x7F for controller 7 and (0xFFFF >> 2) & 0x7F = 0x7F for the
    // fine controller 39; input 16 makes the status 0xBF.
    modifier->SetValueWord(0xFFFF);
    uint16_t n = CMIDITranslator::MessageToMIDI(modifier, 16, false, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0xBF, 7, 0x7F, 0xBF, 39, 0x7F}));
    modifier->words[AppControlWords::kNumber] = 128;
    modifier->words[AppControlWords::kFlags] = AppControlWords::kFlagSubNumber;
    // Key pressure in the previous test had sub number 0xFF3C for key 0x3C; 0x0040 lacks that form
    // and must give no bytes.
    modifier->words[AppControlWords::kSubNumber] = 0x0040;
    EXPECT_EQ(CMIDITranslator::MessageToMIDI(modifier, 1, false, out), 0);
    // A number that matches no controller or other MIDI kind gives nothing.
    modifier->words[AppControlWords::kNumber] = 200;
    EXPECT_EQ(CMIDITranslator::MessageToMIDI(modifier, 1, false, out), 0);
    modifier->Release();

    AppSelectorMessage* selector = AppSelectorMessage::Create(nullptr);
    ASSERT_NE(selector, nullptr);
    // With high resolution set, the selector's value word is split like a modifier's: 0x8004 >> 9
    // = 0x40 for bank select 0 and (0x8004 >> 2) & 0x7F = 0x01 for controller 32.
    selector->words[AppControlWords::kHighResolution] = 1;
    selector->words[AppSelectorMessage::kWordValue] = 0x8004;
    n = CMIDITranslator::MessageToMIDI(selector, 1, false, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0xB0, 0, 0x40, 0xB0, 32, 0x01}));
    selector->Release();
}

// Selector numbers 521, 522, 523 and 526 give the system statuses F1, F2, F3 and F6, only on input
// 0; channel kinds such as program change (352) and bank select (0) give nothing there.
TEST(MIDITranslatorConversion, SystemSelectorsOnlyOnTheSystemInput)
{
    struct Case {
        uint16_t number;
        uint16_t value;
        Bytes expected;
    };
    // Values keep their low 7 bits, and F2 also takes the next 7: 0x1234 gives 0x34 then 0x24,
    // 0x1B3 gives 0x33, 0x85 gives 0x05.
    const std::vector<Case> cases = {
        {521, 0x1B3, {0xF1, 0x33}},
        {522, 0x1234, {0xF2, 0x34, 0x24}},
        {523, 0x85, {0xF3, 0x05}},
        {526, 0, {0xF6}},
        {352, 3, {}},
        {0, 3, {}},
    };
    uint8_t out[CMIDITranslator::kMaxProducedBytes];
    for (const Case& c : cases) {
        AppSelectorMessage* selector = AppSelectorMessage::Create(nullptr);
        ASSERT_NE(selector, nullptr);
        selector->words[AppControlWords::kNumber] = c.number;
        selector->words[AppSelectorMessage::kWordValue] = c.value;
        uint16_t n = CMIDITranslator::MessageToMIDI(selector, 0, false, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected) << c.number;
        // A system message that was produced must still be refused during a system-exclusive
        // transfer and on a channel input.
        if (!c.expected.empty()) {
            EXPECT_EQ(CMIDITranslator::MessageToMIDI(selector, 0, true, out), 0) << c.number;
            EXPECT_EQ(CMIDITranslator::MessageToMIDI(selector, 5, false, out), 0) << c.number;
        }
        selector->Release();
    }
}

} // namespace
