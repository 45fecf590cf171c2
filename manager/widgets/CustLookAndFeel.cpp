/*
 * Sets the alert window's background, text and outline colours on top of the base look.
 */
#include "manager/widgets/CustLookAndFeel.h"

#include "manager/widgets/Palette.h"

CustLookAndFeel::CustLookAndFeel()
{
    setColour(juce::AlertWindow::backgroundColourId, Palette::kDarkPanel);
    setColour(juce::AlertWindow::textColourId, juce::Colours::white);
    setColour(juce::AlertWindow::outlineColourId, Palette::kOrange);
}
