/*
 * Paints and sizes the manager's custom push button. The constructor gives both toggle states the
 * palette's button fill and text colour, and each setter replaces one pair of per-state values and
 * repaints. At paint time, CurrentBackgroundColour and CurrentTextColour pick the entry for the
 * toggle state and adjust it for focus or enablement. ComputeGeometry then places the icon and
 * text, and the look-and-feel draws the background. Image-only mode skips all of that and
 * stretches the normal icon over the whole button.
 */
#include "manager/widgets/PushButton.h"

#include "manager/widgets/Palette.h"

namespace {
// Fill brightness multipliers: a button whose keyboard focus is on itself or a child is
// brightened, otherwise it is drawn slightly darker than its set fill.
constexpr float kFocusedBrightness = 1.3f;
constexpr float kUnfocusedBrightness = 0.9f;
// Disabled text keeps its colour but at half its alpha.
constexpr float kDisabledTextAlpha = 0.5f;
} // namespace

// The style is only tested against zero, by clicked; width and height set the initial size.
PushButton::PushButton(const juce::String& text, const juce::String& tooltip, int style, int width, int height)
    : juce::Button(text), m_style(style)
{
    setButtonText(text);
    setTooltip(tooltip);
    setSize(width, height);
    // Both states start alike, so toggling shows no change until SetFillColours, SetAltFillColours
    // or SetBoldWhenOn gives them different values.
    m_fill[0] = m_fill[1] = Palette::kButtonFill;
    m_text[0] = m_text[1] = Palette::kButtonText;
}

void PushButton::SetFillColours(juce::Colour off, juce::Colour on)
{
    m_fill[0] = off;
    m_fill[1] = on;
    repaint();
}

void PushButton::SetAltFillColours(juce::Colour off, juce::Colour on)
{
    m_text[0] = off;
    m_text[1] = on;
    repaint();
}

void PushButton::SetBoldWhenOn()
{
    m_fontStyle[0] = juce::Font::plain;
    m_fontStyle[1] = juce::Font::bold;
    repaint();
}

void PushButton::SetIcon(const juce::Image& icon, const juce::Image& pressedIcon)
{
    m_icon = icon;
    m_pressedIcon = pressedIcon;
    repaint();
}

void PushButton::SetImageOnly(bool imageOnly)
{
    m_imageOnly = imageOnly;
    repaint();
}

void PushButton::clicked()
{
    // juce::Button calls clicked before notifying its listeners, so listeners of a non-zero-style
    // button already see the new toggle state. Style 0 leaves the toggle state to the owner.
    if (m_style != 0)
        setToggleState(!getToggleState(), juce::dontSendNotification);
}

juce::Colour PushButton::CurrentBackgroundColour() const
{
    // Index 1 is the on state; for example, an unfocused button's fill is drawn at 0.9 of its
    // brightness.
    return m_fill[getToggleState() ? 1 : 0].withMultipliedBrightness(hasKeyboardFocus(true) ? kFocusedBrightness
                                                                                             : kUnfocusedBrightness);
}

juce::Colour PushButton::CurrentTextColour() const
{
    return m_text[getToggleState() ? 1 : 0].withMultipliedAlpha(isEnabled() ? 1.0f : kDisabledTextAlpha);
}

const juce::Image& PushButton::IconFor(bool down) const { return down ? m_pressedIcon : m_icon; }

PushButton::Geometry PushButton::ComputeGeometry(float currentFontHeight, bool down) const
{
    const int w = getWidth();
    const int h = getHeight();
    Geometry geo{};
    // For example, with w=100, h=24 and a 15-pixel current font: yIndent=min(4,7)=4, corner=12,
    // fontHeight=9, left=right=2+6=8 (or min(9,5)=5 on a connected edge). An icon gets
    // (8,4,16,16), moving left to 28, so the text area is (28,4,64,16) at a 16-pixel font.
    geo.yIndent = std::min(kMaxYIndent, juce::roundToInt(0.3f * (float)h));
    const int corner = std::min(w, h) / 2;
    const int fontHeight = juce::roundToInt(0.6f * currentFontHeight);
    geo.left = isConnectedOnLeft() ? std::min(fontHeight, 2 + corner / 4) : 2 + corner / 2;
    geo.right = isConnectedOnRight() ? std::min(fontHeight, 2 + corner / 4) : 2 + corner / 2;

    const auto& icon = IconFor(down);
    // An image of zero width counts as no icon; iconArea then stays empty, which paintButton reads
    // as "draw no icon".
    if (icon.isValid() && icon.getWidth() > 0) {
        const int side = h - 2 * geo.yIndent;
        geo.iconArea = {geo.left, geo.yIndent, side, side};
        geo.left += side + 4;
    }
    geo.textArea = {geo.left, geo.yIndent, w - geo.left - geo.right, h - 2 * geo.yIndent};
    // The text font follows the button height alone, whatever room the icon leaves.
    geo.textFontHeight = (float)(h - kTextMargin);
    return geo;
}

void PushButton::paintButton(juce::Graphics& g, bool mouseOver, bool down)
{
    const int w = getWidth();
    const int h = getHeight();
    // Image-only mode ignores toggle state, focus, colours, text and the pressed icon.
    if (m_imageOnly) {
        if (mouseOver) {
            g.setColour(juce::Colours::white.withAlpha(kImageOnlyHoverAlpha));
            g.fillRoundedRectangle(0.0f, 0.0f, (float)w, (float)h, kImageOnlyCorner);
        }
        if (m_icon.isValid())
            g.drawImage(m_icon, juce::Rectangle<float>(0.0f, 0.0f, (float)w, (float)h),
                        juce::RectanglePlacement::stretchToFit);
        return;
    }

    getLookAndFeel().drawButtonBackground(g, *this, CurrentBackgroundColour(), mouseOver, down);

    // The context's current font only sets the side indents; the text gets its own font below.
    const auto geo = ComputeGeometry(g.getCurrentFont().getHeight(), down);
    if (!geo.iconArea.isEmpty()) {
        g.setOpacity(1.0f);
        g.drawImage(IconFor(down), geo.iconArea.toFloat(), juce::RectanglePlacement::stretchToFit);
    }
    g.setColour(CurrentTextColour());
    g.setFont(juce::Font(geo.textFontHeight, m_fontStyle[getToggleState() ? 1 : 0]));
    // At most one line; drawFittedText squeezes the text or cuts it with an ellipsis when it is
    // too wide.
    g.drawFittedText(getButtonText(), geo.textArea, juce::Justification::centred, 1);
}
