#pragma once
// Engine-side helpers that only the manager uses: named application messages (whose name may be
// stored in hidden form) and the text formatters of group masks and identifiers in the views.
#include <cstdint>
#include <string>

#include <juce_core/juce_core.h>

#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class AppTextMessage;

// Flags-word bit of an application message whose name is stored with ReverseLow7BitsText.
constexpr uint16_t kAppMessageFlagHiddenName = 0x8000;

// Bits 0 to 6 in reverse order; bit 7 dropped.
uint8_t ReverseLow7Bits(uint8_t byte);
// Every byte through ReverseLow7Bits; the result ends at its first zero byte, so before the first
// byte whose low seven bits are all zero.
std::string ReverseLow7BitsText(const std::string& text);
// The message's name: the text, or ReverseLow7BitsText of it when the message's flags have
// kAppMessageFlagHiddenName.
void SetObjectName(AppTextMessage& message, const std::string& text);

// Under the core lock: a new text application message carrying the parameter number `value`,
// the index `parameter` (with the item flag) when it is not 0, and the text as its name. Null
// when memory runs out. The caller sends it and releases it.
AppTextMessage* CreateNamedAppMessage(CVESKCore& core, uint16_t value, uint16_t parameter, const std::string& text);

// "" for 0; "(S)" for bit 31, then the numbers 1 to 31 of bits 0 to 30, comma separated.
juce::String GroupMaskToText(uint32_t groupMask);
// "[second,first,third]", each "0x%04x".
juce::String FormatHex16Triple(const ZVNS::ControllerID& controller);
// "[input index,low 16 bits of kind,number,item]", each "0x%04x".
juce::String FormatHex16Quad(const ZVNS::ParameterID& parameter);
// "[0x<high 32 bits><low 32 bits>,0x%04x]".
juce::String FormatHex64AndHex16(const ZVNS::SectionID& section);
