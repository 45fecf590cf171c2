#pragma once
// Names of engine flag words and codes, for the developer details of the information pop-ups and
// the engine spy. Each flag-word function lists the names of the set flags in table order.
#include <cstdint>

#include <juce_core/juce_core.h>

juce::StringArray GetDeviceClassNames(uint32_t deviceClass);
// The set flags, then the category name of index (word >> 23) & 31 when it is below 25 (index 0
// is the empty text; 1 + 3 * category + role otherwise).
juce::StringArray GetExtDeviceClassNames(uint32_t extendedClass);
juce::StringArray GetIOCapabilityNames(uint32_t capabilities);
// The group of bits 60 to 63, then the names of the group's set bits.
juce::StringArray GetSectionNames(uint64_t sectionCode);

// The engine spy's names of network notification codes, declaration kinds and disappearance
// reasons; empty for codes without a name.
juce::String GetNetworkNotificationName(int code);
juce::String GetDeclarationKindName(int kind);
juce::String GetDisappearanceReasonName(int reason);
