#pragma once
// The colours and corner of the surface's items and of the bubble drawn around the selected one.
#include <juce_graphics/juce_graphics.h>

namespace SurfaceLook {
inline const juce::Colour kSelectedFill{253, 139, 25};
inline const juce::Colour kOutlineSelected{219, 231, 231};
inline const juce::Colour kOutline{56, 58, 57};
constexpr float kCornerRadius = 10.0f;
} // namespace SurfaceLook
