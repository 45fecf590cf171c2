/*
 * Keeps the box's state and draws it. SetState and a click both change m_state and repaint.
 * Painting fills the box only while enabled, then strokes the state's mark, scaled to the button's
 * height, in the colour MarkColour picks.
 */
#include "manager/widgets/CheckButton.h"

namespace {
const juce::Colour kBoxColour{0xFF808080};
const juce::Colour kDimMark{0xFF555555};
const juce::Colour kLitMark{0xFF90EE90};
constexpr float kBoxCorner = 4.0f;
constexpr float kMarkStroke = 2.5f;
} // namespace

CheckButton::CheckButton(const juce::String& tooltip) : juce::Button({}) { setTooltip(tooltip); }

void CheckButton::SetState(int state)
{
    m_state = state;
    repaint();
}

void CheckButton::clicked()
{
    // Partial counts as not on, so a click on it gives on, never off.
    m_state = m_state == kOn ? kOff : kOn;
    repaint();
}

juce::Path CheckButton::CreateMarkPath(int state)
{
    juce::Path p;
    if (state == kOff || state == kOn) {
        p.startNewSubPath(1.5f, 3.0f);
        p.lineTo(3.0f, 6.0f);
        p.lineTo(6.0f, 0.0f);
    } else if (state == kPartial) {
        p.addRectangle(1.5f, 1.0f, 4.5f, 4.0f);
    }
    return p;
}

juce::Colour CheckButton::MarkColour(int state, bool enabled)
{
    return state == kOff || !enabled ? kDimMark : kLitMark;
}

void CheckButton::paintButton(juce::Graphics& g, bool, bool)
{
    const float w = (float)getWidth();
    const float h = (float)getHeight();
    if (isEnabled()) {
        g.setColour(kBoxColour);
        g.fillRoundedRectangle(0.0f, 0.0f, w, h, kBoxCorner);
    }
    const float offset = (h - 0.6f * h) / 2;
    // The 6-unit mark scaled by h/10 is 0.6h across, and the 0.2h offset centres it; for h = 20
    // the scale is 2, the mark 12 px and the offset 4.
    const auto transform = juce::AffineTransform::scale(h / 10).translated(offset, offset);
    g.setColour(MarkColour(m_state, isEnabled()));
    g.strokePath(CreateMarkPath(m_state), juce::PathStrokeType(kMarkStroke), transform);
}
