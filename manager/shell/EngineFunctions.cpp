/*
 * Implements the manager's engine helpers: a seven-bit reversal that hides and reveals
 * application-message names, the builder of named text messages that uses it, and the text forms
 * of group masks and identifiers for the views. Each function stands alone. Among them, only
 * SetObjectName reads message state: it checks the flags word when it is called, so the name's
 * form follows whatever flags the message carries at that moment.
 */
#include "manager/shell/EngineFunctions.h"

#include <cstdio>

#include "engine/core/VESKCore.h"
#include "engine/messages/AppMessage.h"

uint8_t ReverseLow7Bits(uint8_t byte)
{
    uint8_t out = 0;
    // Bit n goes to bit 6 - n, so 0x03 becomes 0x60; applying it twice gives back the original low
    // seven bits.
    for (int bit = 0; bit < 7; ++bit)
        if (byte & (1u << bit))
            out |= uint8_t(1u << (6 - bit));
    return out;
}

std::string ReverseLow7BitsText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const uint8_t reversed = ReverseLow7Bits(uint8_t(c));
        // Bytes 0x00 and 0x80 both reverse to zero, so the text ends at the first such byte and
        // the rest is dropped.
        if (reversed == 0)
            break;
        out.push_back(char(reversed));
    }
    return out;
}

void SetObjectName(AppTextMessage& message, const std::string& text)
{
    const bool hidden = (message.words[AppControlWords::kFlags] & kAppMessageFlagHiddenName) != 0;
    const std::string name = hidden ? ReverseLow7BitsText(text) : text;
    // A text the counted string cannot hold leaves the name empty.
    if (!message.text.Assign(name.data(), name.size()))
        message.text.Assign(nullptr, 0);
}

AppTextMessage* CreateNamedAppMessage(CVESKCore& core, uint16_t value, uint16_t parameter, const std::string& text)
{
    // The lock stays held until return, so creation and every word write, including naming, happen
    // under the core lock.
    CVESKCoreLock lock(core);
    AppTextMessage* message = AppTextMessage::Create(&core);
    if (!message)
        return nullptr;
    message->words[AppControlWords::kNumber] = value;
    if (parameter != 0) {
        message->words[AppControlWords::kFlags] |= AppControlWords::kFlagItem;
        message->words[AppControlWords::kItem] = parameter;
    }
    SetObjectName(*message, text);
    return message;
}

juce::String GroupMaskToText(uint32_t groupMask)
{
    juce::String text;
    // Example: 0x80000005 gives "(S),1,3"; bit 31 always comes first, then the set bits in
    // ascending order.
    if (groupMask & 0x80000000u)
        text = "(S)";
    for (int bit = 0; bit < 31; ++bit) {
        if (!(groupMask & (1u << bit)))
            continue;
        if (text.isNotEmpty())
            text << ",";
        text << juce::String(bit + 1);
    }
    return text;
}

namespace {

juce::String Hex16(uint16_t v)
{
    char buffer[8];
    // "0x" plus four digits and the terminator fit the 8-byte buffer.
    std::snprintf(buffer, sizeof buffer, "0x%04x", unsigned(v));
    return buffer;
}

} // namespace

juce::String FormatHex16Triple(const ZVNS::ControllerID& controller)
{
    return "[" + Hex16(controller.words[1]) + "," + Hex16(controller.words[0]) + "," + Hex16(controller.words[2]) + "]";
}

juce::String FormatHex16Quad(const ZVNS::ParameterID& parameter)
{
    return "[" + Hex16(parameter.inputIndex) + "," + Hex16(uint16_t(parameter.kind)) + "," + Hex16(parameter.number) +
           "," + Hex16(parameter.item) + "]";
}

juce::String FormatHex64AndHex16(const ZVNS::SectionID& section)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%08x%08x", unsigned(section.TypeHigh()), unsigned(section.TypeLow()));
    return "[" + juce::String(buffer) + "," + Hex16(section.index) + "]";
}
