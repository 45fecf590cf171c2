#pragma once
// The widget kit's embedded images, decoded once and kept by JUCE's image cache.
#include <juce_graphics/juce_graphics.h>

namespace WidgetArtwork {

constexpr int kBackgroundTileSize = 32;
constexpr int kBandStripWidth = 1;
constexpr int kBandStripHeight = 26;
constexpr int kTitleButtonWidth = 29;
constexpr int kTitleButtonHeight = 26;
constexpr int kAboutImageWidth = 512;
constexpr int kAboutImageHeight = 455;

enum class TitleButton { close, minimise, maximise };
enum class ButtonState { normal, over, pressed };

juce::Image GetTitleButtonImage(TitleButton which, ButtonState state);
juce::Image GetAboutImage();

} // namespace WidgetArtwork
