#pragma once
// The pictures of the surface items, one set of flat shapes in the items' grey and orange on a
// transparent ground, embedded from manager/surface/artwork and decoded once on first use.
#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace ItemArtwork {
constexpr int kIconWidth = 24;
constexpr int kIconHeight = 16;
constexpr int kMarkWidth = 18;
constexpr int kMarkHeight = 6;
constexpr int kLinkPictureSize = 14;
constexpr int kConnectorWidth = 5;
constexpr int kCountArrowSize = 12;
// The part of a controller's or a parameter's type that picks its picture.
constexpr uint16_t kTypeCodeMask = 0x0FFF;
// The type code of a selector that lists its values, the one with a picture for parameters only.
constexpr uint16_t kListedSelectorType = 0x009;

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
// A controller's picture by its type (24 by 16); null for a type without one.
juce::Image GetControllerIcon(uint16_t type);
// A parameter's picture by its type code (24 by 16): the controller's picture for the same code, a
// picture of its own for the meter code, a default one for any other.
juce::Image GetParameterIcon(uint16_t type);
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
