// MIDI byte streams through the translator's parser and conversions. Every completed message
// carries data bytes of 7 bits, comes back from its application message as the same bytes (the
// three mode controllers without value lose it), and system-exclusive data only appears between a
// start and its end. The same input read as application-message payloads never makes the
// conversion to MIDI put a status byte where a data byte belongs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/messages/AppMessage.h"
#include "engine/devices/MIDITranslator.h"

namespace {

constexpr size_t kMaxInput = 4096;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool IsData(uint8_t b) { return (b & MIDIByte::kStatusBit) == 0; }

// Produced bytes: a status byte first, then data bytes, a second status only at a message start.
void CheckProduced(const uint8_t* out, uint16_t n)
{
    Check(n <= CMIDITranslator::kMaxProducedBytes);
    if (n == 0)
        return;
    Check(!IsData(out[0]));
    for (uint16_t i = 1; i < n; ++i)
        Check(IsData(out[i]) || (n == 6 && i == 3));
}

void CheckChannelRoundTrip(uint8_t status, uint8_t d1, uint8_t d2)
{
    BaseAppMessage* message = CMIDITranslator::BuildChannelMessage(nullptr, status, d1, d2);
    Check(message != nullptr);
    uint8_t out[CMIDITranslator::kMaxProducedBytes];
    const uint16_t input = uint16_t((status & MIDIByte::kChannelMask) + CMIDITranslator::kFirstChannelInput);
    const uint16_t n = CMIDITranslator::MessageToMIDI(message, input, false, out);
    message->Release();
    CheckProduced(out, n);
    const uint8_t length = CMIDIStreamParser::DataLength(status);
    Check(n == 1 + length);
    Check(out[0] == status && out[1] == d1);
    if (length == 2) {
        const bool valueless = (status & MIDIByte::kKindMask) == MIDIByte::kControlChange &&
                               (d1 == 120 || d1 == 121 || d1 == 123);
        Check(out[2] == (valueless ? 0 : d2));
    }
}

void CheckPayloads(const uint8_t* data, size_t size)
{
    static const uint8_t kNumbers[] = {kAppKindEvent, kAppKindModifier, kAppKindSelector, kAppKindMIDISysex};
    for (uint8_t number : kNumbers) {
        BaseAppMessage* message = BaseAppMessage::CreateFromPayload(data, data + size, nullptr, number);
        if (!message)
            continue;
        uint8_t out[CMIDITranslator::kMaxProducedBytes];
        for (uint16_t input = 0; input <= CMIDITranslator::kInputCount; ++input)
            CheckProduced(out, CMIDITranslator::MessageToMIDI(message, input, false, out));
        message->Release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    // Exactly sized, so that the sanitizers see a read past the input.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);

    CMIDIStreamParser parser;
    bool inSysEx = false;
    for (size_t i = 0; i < size;) {
        const uint8_t b = bytes[i];
        const MIDIParseEvent event = parser.Feed(b);
        if (event == MIDIParseEvent::kSysExInterrupted) {
            // Only a non-real-time status byte other than the end interrupts, and only once.
            Check(inSysEx && !IsData(b) && b != MIDIByte::kSysExEnd && !CMIDIStreamParser::IsRealTime(b));
            Check(!parser.InSysEx());
            inSysEx = false;
            continue;
        }
        ++i;
        switch (event) {
        case MIDIParseEvent::kChannel:
            Check(!inSysEx && parser.status >= MIDIByte::kNoteOff && parser.status < MIDIByte::kSysExStart);
            Check(IsData(parser.data1) && IsData(parser.data2));
            CheckChannelRoundTrip(parser.status, parser.data1, parser.data2);
            break;
        case MIDIParseEvent::kSystemCommon:
            Check(!inSysEx && parser.status >= MIDIByte::kTimeCode && parser.status <= MIDIByte::kSongSelect);
            Check(IsData(parser.data1) && IsData(parser.data2));
            break;
        case MIDIParseEvent::kRealTime:
            Check(CMIDIStreamParser::IsRealTime(b));
            break;
        case MIDIParseEvent::kSysExStart:
            Check(!inSysEx);
            inSysEx = true;
            break;
        case MIDIParseEvent::kSysExData:
            Check(inSysEx && IsData(parser.data1));
            break;
        case MIDIParseEvent::kSysExEnd:
            inSysEx = false;
            break;
        default:
            break;
        }
        Check(parser.InSysEx() == inSysEx);
    }
    CheckPayloads(bytes.get(), size);
    return 0;
}
