#pragma once
// A section title between groups of child items: a centred title between two lines, no box.
#include "manager/surface/BaseSurfaceComponent.h"

class TitleComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 240;
    explicit TitleComponent(const juce::String& title);
};
