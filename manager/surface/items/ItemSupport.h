#pragma once
// What the surface items' code shares: a text of the network as the items show it, and posting a
// message about an item to its tab.
#include <juce_core/juce_core.h>

#include "manager/link/MessengerListener.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "protocol/wire/UTF8String.h"

inline juce::String ItemText(const ZVNS::UTF8String& s)
{
    return juce::String::fromUTF8(s.GetData(), int(s.GetLength()));
}

inline void PostItemMessage(BaseSurfaceComponent& item, int code)
{
    if (MessengerListener* m = item.GetMessenger())
        m->PostMessage(new BaseMessage(code, &item));
}
