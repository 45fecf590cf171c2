#pragma once
// Small helpers shared by the widget tests: pixel reads of an in-process snapshot, with a
// tolerance, and a recorder of listener calls.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ZTest {

// Paints the component (and its children) into an image of its size.
inline juce::Image Snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

inline ::testing::AssertionResult ColourNear(juce::Colour actual, juce::Colour expected, int tolerance = 6)
{
    const int dr = std::abs((int)actual.getRed() - (int)expected.getRed());
    const int dg = std::abs((int)actual.getGreen() - (int)expected.getGreen());
    const int db = std::abs((int)actual.getBlue() - (int)expected.getBlue());
    const int da = std::abs((int)actual.getAlpha() - (int)expected.getAlpha());
    if (dr <= tolerance && dg <= tolerance && db <= tolerance && da <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour " << actual.toDisplayString(true) << " is not near "
                                         << expected.toDisplayString(true);
}

// Draws with a paint function into a fresh transparent image.
template <typename Fn>
juce::Image DrawImage(int w, int h, Fn&& paint)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(image);
        paint(g);
    }
    return image;
}

// Counts the pixels near a colour in an area of an image; with anyAlpha, every pixel that is not
// fully transparent and whose colour is near (antialiased edges of thin lines).
inline int CountNear(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 30,
                     bool anyAlpha = false)
{
    int n = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) {
            auto pixel = image.getPixelAt(x, y);
            if (anyAlpha) {
                if (pixel.getAlpha() == 0)
                    continue;
                pixel = pixel.withAlpha(colour.getAlpha());
            }
            if (ColourNear(pixel, colour, tolerance))
                ++n;
        }
    return n;
}

} // namespace ZTest
