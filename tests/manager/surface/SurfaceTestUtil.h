#pragma once
// Shared fixtures of the surface tests: a surface of a fixed size, items that record their
// selection calls, and synthetic mouse events for the handlers that need no real pointer.
#include <juce_gui_basics/juce_gui_basics.h>

#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/SurfaceContainer.h"

namespace ZTest {

class RecordingItem : public BaseSurfaceComponent {
public:
    RecordingItem(const juce::String& name, bool selectable = true, bool levelSelect = true, bool draggable = true,
                  int width = 100, int type = SurfaceItemType::kDevice, int subKind = 0)
        : BaseSurfaceComponent(selectable, levelSelect, type, subKind, width, false, name, {}, {}, draggable, nullptr)
    {
    }
    void OnSelectedHook() override { ++selectedCalls; }
    void OnDeselectedHook() override { ++deselectedCalls; }
    int selectedCalls = 0;
    int deselectedCalls = 0;
};

// A plain surface item of a given size (placement tests need no drawing).
inline SurfaceItem* MakePlain(int w, int h, bool draggable = true)
{
    auto* item = new SurfaceItem(true, true, draggable);
    item->setSize(w, h);
    return item;
}

inline juce::MouseEvent MakeMouseEvent(juce::Component& target, juce::Point<float> position,
                                       juce::Point<float> downPosition, juce::ModifierKeys mods,
                                       juce::Component* originator = nullptr)
{
    const juce::Time now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, mods, 0.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, &target, originator ? originator : &target, now, downPosition, now, 1,
                            position != downPosition);
}

inline juce::ModifierKeys Mods(int flags) { return juce::ModifierKeys(flags); }

} // namespace ZTest
