#pragma once
// What the surface items' code shares: posting a message about an item to its tab, and the
// network's texts as the windows show them.
#include <juce_core/juce_core.h>

#include "manager/link/MessengerListener.h"
#include "manager/shell/NetworkText.h"
#include "manager/surface/BaseSurfaceComponent.h"

inline void PostItemMessage(BaseSurfaceComponent& item, int code)
{
    if (MessengerListener* m = item.GetMessenger())
        m->PostMessage(new BaseMessage(code, &item));
}
