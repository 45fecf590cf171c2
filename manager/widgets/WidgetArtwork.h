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
constexpr int kNoticeIconSize = 32;
constexpr int kNoticeFooterIconSize = 16;

enum class TitleButton { close, minimise, maximise };
enum class ButtonState { normal, over, pressed };

juce::Image GetTitleButtonImage(TitleButton which, ButtonState state);
juce::Image GetAboutImage();
// The picture of each notice kind: 1 assignment in progress, 2 saving a snapshot, 3 restoring a
// snapshot, 4 no network interface. None for any other kind.
juce::Image GetNoticeIcon(int kind);
// The small sign drawn beside the footer of the notices whose footer says what a click does
// (kinds 1 and 4); none for the others.
juce::Image GetNoticeFooterIcon(int kind);

} // namespace WidgetArtwork
