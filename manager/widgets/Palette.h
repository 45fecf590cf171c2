#pragma once
// The manager's colour palette: process-wide opaque colours, created once at start-up, used
// beside JUCE's named colours. Constants that share a value are still separate, since each
// names a role of its own.
#include <juce_graphics/juce_graphics.h>

namespace Palette {

inline const juce::Colour kDarkPanel{40, 40, 40};        // dialog and alert-window background
inline const juce::Colour kWhitePanel{255, 255, 255};    // light dialogs' panel
inline const juce::Colour kLightText{255, 255, 255};     // text on dark backgrounds
inline const juce::Colour kItemLightText{255, 255, 255}; // text of dark surface items
inline const juce::Colour kOutputLightText{255, 255, 255};
inline const juce::Colour kButtonFill{239, 219, 238};    // light button and combo-box fill
inline const juce::Colour kButtonText{1, 1, 1};
inline const juce::Colour kLightItemFill{231, 219, 231}; // light surface items; slider thumbs
inline const juce::Colour& kSliderThumb = kLightItemFill;
inline const juce::Colour kDarkItemFill{57, 56, 58};
inline const juce::Colour kDarkItemText{0, 0, 0};
inline const juce::Colour kOutputDarkText{0, 0, 0};
inline const juce::Colour kActiveIndicator{0, 195, 20};
inline const juce::Colour kInactiveIndicator{192, 192, 192};
inline const juce::Colour kSeparator{180, 180, 180};     // dotted separators, outlines
inline const juce::Colour kTabFrame{79, 69, 77};
inline const juce::Colour& kTooltipBackground = kTabFrame;
inline const juce::Colour kGroupFill{55, 48, 54};        // group headers' rounded fill
inline const juce::Colour kDotShadow{50, 50, 50};
inline const juce::Colour kHighlight{25, 253, 139};      // selected surface item, bubble accents
// Created transparent; the help view draws with it made opaque (black).
inline const juce::Colour kHelpInk{0x00000000};

// Named JUCE colours the look-and-feel uses by value.
inline const juce::Colour kOrange{0xFFFFA500};
inline const juce::Colour kGrey{0xFF808080};
inline const juce::Colour kLightGrey{0xFFD3D3D3};
inline const juce::Colour kBeige{0xFFF5F5DC};
inline const juce::Colour kRed{0xFFFF0000};
inline const juce::Colour kBlue{0xFF0000FF};
inline const juce::Colour kDarkBlue{0xFF00008B};

} // namespace Palette
