#pragma once
// A text of the network (a name, a title, a warning) as the manager's windows show it.
#include <juce_core/juce_core.h>

#include "protocol/wire/UTF8String.h"

inline juce::String NetworkText(const ZVNS::UTF8String& text)
{
    return juce::String::fromUTF8(text.GetData(), int(text.GetLength()));
}
