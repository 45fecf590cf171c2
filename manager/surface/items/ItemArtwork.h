#pragma once
// The pictures of the surface items, drawn once on first use at their fixed sizes as one set:
// flat shapes in the items' grey and orange on a transparent ground.
#include <juce_graphics/juce_graphics.h>

namespace ItemArtwork {
constexpr int kIconWidth = 24;
constexpr int kIconHeight = 16;
constexpr int kMarkWidth = 18;
constexpr int kMarkHeight = 6;
constexpr int kLinkPictureSize = 14;
constexpr int kConnectorWidth = 5;

enum Icon {
    kDevice,
    kOutput,
    kCable,
    kClockPlain,   // without IOC_Clock
    kClockControl, // with IOC_ClockControl
    kClock,
    kControllerOutput,
    kInputClock,
    kInputExplorable,
    kInput,
};
// 24 by 16.
const juce::Image& GetIcon(Icon icon);
// The device's has-destinations mark, 18 by 6.
const juce::Image& GetDestinationsMark(bool selected);
// The output's destination-count arrow, 12 by 12.
const juce::Image& GetCountArrow(bool selected);
// The network link's pictures: start (14 by 14), destination reachable or not (14 by 14), and the
// connector band (5 by 1, stretched).
const juce::Image& GetLinkStart();
const juce::Image& GetLinkDestination(bool unreachable);
const juce::Image& GetLinkConnector();
} // namespace ItemArtwork
