/*
 * Draws the manager's widgets in its own style: buttons, combo boxes, text editors, alert boxes,
 * bubbles, popup menus, tooltips, window title bars and buttons, resizer bars, group outlines and
 * table headers, plus static drawing helpers that other widgets call directly. Buttons and combo
 * boxes share one path: CreateBaseColour adjusts the colour for focus and hover, then DrawLozenge
 * fills a gradient pill and strokes its outline. Tooltip sizing, placement and drawing all rebuild
 * the same TextLayout from the same markup, so the measured size matches what is painted.
 * Background tiles and title-bar images come from embedded data through juce::ImageCache.
 */
#include "manager/widgets/BaseLookAndFeel.h"

#include "WidgetImages.h"
#include "manager/widgets/MyTooltipWindow.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/WidgetArtwork.h"

namespace {

// Brightness multipliers used by CreateBaseColour: focused controls get 30% brighter, unfocused
// ones 10% darker.
constexpr float kFocusedBrightness = 1.3f;
constexpr float kUnfocusedBrightness = 0.9f;
// Amount passed to Colour::contrasting on hover, which shifts the colour slightly toward black or
// white depending on its brightness.
constexpr float kMouseOverContrast = 0.1f;
// Alpha multiplier for disabled buttons and combo boxes.
constexpr float kDisabledAlpha = 0.5f;

// Outline stroke widths for buttons, chosen by ButtonOutlineThickness: disabled, hovered or
// pressed, and normal.
constexpr float kButtonDisabledOutline = 0.4f;
constexpr float kButtonHotOutline = 1.2f;
constexpr float kButtonOutline = 0.7f;
// Inset used on a side joined to a neighbour instead of half the outline, so connected buttons
// nearly touch.
constexpr float kConnectedIndent = 0.1f;

// Outline stroke widths for combo boxes, chosen by ComboBoxOutlineThickness: disabled, pressed,
// normal.
constexpr float kComboDisabledOutline = 0.3f;
constexpr float kComboPressedOutline = 1.2f;
constexpr float kComboOutline = 0.5f;

constexpr float kAlertMessageFontHeight = 16.0f;
constexpr float kAlertFontHeight = 14.0f;
// Text in an alert is shifted right by this fixed amount whenever an icon is drawn, whatever size
// the icon ends up.
constexpr int kAlertIconWidth = 80;
constexpr float kAlertIconAlpha = 0.6f;

// Contrast applied to the text colour of inactive popup menu items to dim them.
constexpr float kInactiveItemContrast = 0.8f;

// Font for one tooltip line; the style flags come from the line's markup in CreateTooltipText.
juce::Font TooltipFont(int styleFlags) { return juce::Font(BaseLookAndFeel::kTooltipFontHeight, styleFlags); }

// A shape with its glyph cut out (even-odd filling), as alert and dialog icons are drawn.
void CutGlyph(juce::Path& shape, juce::juce_wchar glyph, juce::Rectangle<float> box, float minScale)
{
    // Fits the glyph in bold at 90% of the box height, centred on one line, squeezed horizontally
    // down to minScale if it is too wide.
    juce::GlyphArrangement ga;
    ga.addFittedText(juce::Font(box.getHeight() * 0.9f, juce::Font::bold), juce::String::charToString(glyph),
                     box.getX(), box.getY(), box.getWidth(), box.getHeight(), juce::Justification::centred,
                     1, minScale);
    // Appends the glyph outline to the shape, so the glyph lies inside the icon outline.
    ga.createPath(shape);
    // With even-odd filling, the area covered by both the shape and the glyph counts twice and is
    // left unfilled, so the glyph shows as a hole.
    shape.setUsingNonZeroWinding(false);
}

// juce::ImageCache keeps decoded images keyed by the data, so repeated calls during painting do
// not decode again.
juce::Image ImageFromMemory(const void* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

} // namespace

BaseLookAndFeel::BaseLookAndFeel() = default;

// Example: focused and hovered, the colour is brightened by 1.3 and then contrasted by 0.1;
// unfocused and not hovered, it is only darkened by 0.9.
juce::Colour BaseLookAndFeel::CreateBaseColour(juce::Colour colour, bool focused, bool mouseOver)
{
    auto c = colour.withMultipliedBrightness(focused ? kFocusedBrightness : kUnfocusedBrightness);
    return mouseOver ? c.contrasting(kMouseOverContrast) : c;
}

juce::Path BaseLookAndFeel::CreateLozengePath(float x, float y, float width, float height, float cornerSize,
                                              bool flatOnLeft, bool flatOnRight, bool flatOnTop,
                                              bool flatOnBottom)
{
    // A negative corner size means fully rounded ends: half the smaller side, so an 80 by 20
    // lozenge gets radius 10 and becomes a pill.
    const float cs = cornerSize < 0 ? std::min(width * 0.5f, height * 0.5f) : cornerSize;
    juce::Path p;
    // A corner is rounded only if neither side it touches is flat; flatOnLeft, for example,
    // squares both the top-left and bottom-left corners.
    p.addRoundedRectangle(x, y, width, height, cs, cs, !(flatOnLeft || flatOnTop), !(flatOnRight || flatOnTop),
                          !(flatOnLeft || flatOnBottom), !(flatOnRight || flatOnBottom));
    return p;
}

void BaseLookAndFeel::DrawLozenge(juce::Graphics& g, float x, float y, float width, float height,
                                  juce::Colour colour, float outlineThickness, float cornerSize, bool pressed,
                                  bool flatOnLeft, bool flatOnRight, bool flatOnTop, bool flatOnBottom)
{
    // Draws nothing when the area is no bigger than the outline, which also covers zero or
    // negative sizes left after insets on a very small control.
    if (width <= outlineThickness || height <= outlineThickness)
        return;
    const auto path =
        CreateLozengePath(x, y, width, height, cornerSize, flatOnLeft, flatOnRight, flatOnTop, flatOnBottom);
    // The fill runs vertically from a slightly darkened top to a much darker bottom; pressed swaps
    // the ends so the control looks sunk.
    const auto light = colour.darker(0.2f);
    const auto dark = colour.darker(1.0f);
    juce::ColourGradient fill(pressed ? dark : light, 0.0f, y, pressed ? light : dark, 0.0f, y + height, false);
    // Puts the unmodified colour at 20% of the height (80% when pressed), close to the lighter
    // end.
    fill.addColour(pressed ? 0.8 : 0.2, colour);
    g.setGradientFill(fill);
    g.fillPath(path);
    // The outline is darker; multiplying alpha by 1.5 makes a half-transparent disabled colour
    // more visible (0.5 becomes 0.75), and JUCE caps it at opaque.
    g.setColour(colour.darker(0.4f).withMultipliedAlpha(1.5f));
    g.strokePath(path, juce::PathStrokeType(outlineThickness));
}

// Disabled wins over hover and press; hover or press give the thicker outline.
float BaseLookAndFeel::ButtonOutlineThickness(const juce::Button& button, bool mouseOver, bool pressed)
{
    if (!button.isEnabled())
        return kButtonDisabledOutline;
    return mouseOver || pressed ? kButtonHotOutline : kButtonOutline;
}

void BaseLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                           const juce::Colour& backgroundColour, bool mouseOver, bool pressed)
{
    const float thickness = ButtonOutlineThickness(button, mouseOver, pressed);
    // Each free side is inset by half the stroke so the outline stays inside the button. With
    // thickness 1.2 and no connections, the lozenge starts at (0.6, 0.6) and is 1.2 narrower and
    // shorter than the button.
    const float half = thickness * 0.5f;
    const float left = button.isConnectedOnLeft() ? kConnectedIndent : half;
    const float right = button.isConnectedOnRight() ? kConnectedIndent : half;
    const float top = button.isConnectedOnTop() ? kConnectedIndent : half;
    const float bottom = button.isConnectedOnBottom() ? kConnectedIndent : half;
    // hasKeyboardFocus(true) also counts focus held by a child component.
    const auto colour = CreateBaseColour(backgroundColour, button.hasKeyboardFocus(true), mouseOver)
                            .withMultipliedAlpha(button.isEnabled() ? 1.0f : kDisabledAlpha);
    // Corner size -1 makes the pill shape; connected sides are passed on as flat so joined buttons
    // meet square-edged.
    DrawLozenge(g, left, top, (float)button.getWidth() - left - right, (float)button.getHeight() - top - bottom,
                colour, thickness, -1.0f, pressed, button.isConnectedOnLeft(), button.isConnectedOnRight(),
                button.isConnectedOnTop(), button.isConnectedOnBottom());
}

float BaseLookAndFeel::ComboBoxOutlineThickness(const juce::ComboBox& box, bool pressed)
{
    if (!box.isEnabled())
        return kComboDisabledOutline;
    return pressed ? kComboPressedOutline : kComboOutline;
}

void BaseLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool pressed, int buttonX,
                                   int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    // The whole combo box is one unconnected pill; hover never changes its colour, only focus and
    // enabled state do.
    const float thickness = ComboBoxOutlineThickness(box, pressed);
    const float alpha = box.isEnabled() ? 1.0f : kDisabledAlpha;
    const auto colour = CreateBaseColour(box.findColour(juce::ComboBox::backgroundColourId),
                                         box.hasKeyboardFocus(true), false)
                            .withMultipliedAlpha(alpha);
    DrawLozenge(g, 0.0f, 0.0f, (float)width, (float)height, colour, thickness, -1.0f, false, false, false, false,
                false);

    // A dotted separator, one-pixel dots every 2 pixels, runs down the left edge of the arrow area
    // and stops an outline's width short of its top and bottom.
    g.setColour(juce::Colours::black);
    for (float y = (float)buttonY + thickness; y < (float)(buttonY + buttonH) - thickness; y += 2.0f)
        g.fillRect((float)buttonX, y, 1.0f, 1.0f);

    // Disabled boxes show no arrow. The arrow points down: its tip is centred at 65% of the
    // height, its base spans 35% to 65% of the width at 35% height.
    if (box.isEnabled()) {
        const float bx = (float)buttonX, by = (float)buttonY, bw = (float)buttonW, bh = (float)buttonH;
        juce::Path arrow;
        arrow.addTriangle(bx + 0.5f * bw, by + 0.65f * bh, bx + 0.35f * bw, by + 0.35f * bh, bx + 0.65f * bw,
                          by + 0.35f * bh);
        g.setColour(box.findColour(juce::ComboBox::arrowColourId));
        g.fillPath(arrow);
    }
}

void BaseLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // Leaves 1.2 times the box height free on the right for the arrow; a 200 by 24 box gives a
    // label 171 wide and 22 high at (1, 1).
    label.setBounds(1, 1, (int)((float)box.getWidth() - 1.2f * (float)box.getHeight()), box.getHeight() - 2);
    label.setFont(getComboBoxFont(box));
}

void BaseLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Corner radius is 20% of the smaller side; a focused editor, or one whose child has focus, is
    // filled beige instead of white.
    const float cs = std::min(0.2f * (float)width, 0.2f * (float)height);
    g.setColour(editor.hasKeyboardFocus(true) ? Palette::kBeige : juce::Colours::white);
    g.fillRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, cs);
}

void BaseLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    const float cs = std::min(0.2f * (float)width, 0.2f * (float)height);
    g.setColour(CreateBaseColour(Palette::kGrey, editor.hasKeyboardFocus(true), false).darker(0.4f));
    // The outline is 2 pixels when enabled and 0.5 when disabled, in grey adjusted for focus and
    // darkened.
    g.drawRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, cs, editor.isEnabled() ? 2.0f : 0.5f);
}

void BaseLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                                   juce::TextLayout& textLayout)
{
    // Fills the whole alert with the same tiled background used by windows.
    g.setTiledImageFill(GetBackgroundTile(), 0, 0, 1.0f);
    g.fillAll();

    // The icon is at most 130 pixels; an alert 100 high gets a 120-pixel icon.
    int iconSize = std::min(130, alert.getHeight() + 20);
    // With extra components or more than two buttons, the icon is also limited to the text area's
    // height plus 50.
    if (alert.containsAnyExtraComponents() || alert.getNumButtons() > 2)
        iconSize = std::min(iconSize, textArea.getHeight() + 50);
    // Negative origin pushes the icon a tenth of its size past the top-left corner; a 130 icon
    // starts at (-13, -13) and is partly clipped.
    const juce::Rectangle<int> iconRect(iconSize / -10, iconSize / -10, iconSize, iconSize);

    int iconSpaceUsed = 0;
    const auto type = alert.getAlertType();
    // Warning draws a red rounded triangle with "!"; info draws a blue circle with "i"; every
    // other icon type draws an orange circle with "?".
    if (type != juce::MessageBoxIconType::NoIcon) {
        juce::Path icon;
        juce::Colour colour;
        juce::juce_wchar glyph;
        if (type == juce::MessageBoxIconType::WarningIcon) {
            colour = Palette::kRed;
            glyph = '!';
            const auto r = iconRect.toFloat();
            icon.addTriangle(r.getX() + r.getWidth() * 0.5f, r.getY(), r.getRight(), r.getBottom(), r.getX(),
                             r.getBottom());
            icon = icon.createPathWithRoundedCorners(5.0f);
        } else {
            const bool info = type == juce::MessageBoxIconType::InfoIcon;
            colour = info ? Palette::kBlue : Palette::kOrange;
            glyph = info ? 'i' : '?';
            icon.addEllipse(iconRect.toFloat());
        }
        // The glyph may shrink horizontally to 70% to fit inside the icon.
        CutGlyph(icon, glyph, iconRect.toFloat(), 0.7f);
        g.setColour(colour.withAlpha(kAlertIconAlpha));
        g.fillPath(icon);
        // The text is shifted by the fixed width, not by iconSize.
        iconSpaceUsed = kAlertIconWidth;
    }

    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    textLayout.draw(g, juce::Rectangle<int>(textArea.getX() + iconSpaceUsed, textArea.getY(),
                                            textArea.getWidth() - iconSpaceUsed, textArea.getHeight())
                           .toFloat());
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRect(0, 0, alert.getWidth(), alert.getHeight());
}

// Font heights JUCE uses to lay out alert message text and other alert text.
juce::Font BaseLookAndFeel::getAlertWindowMessageFont() { return juce::Font(kAlertMessageFontHeight); }

juce::Font BaseLookAndFeel::getAlertWindowFont() { return juce::Font(kAlertFontHeight); }

void BaseLookAndFeel::drawBubble(juce::Graphics& g, juce::BubbleComponent& bubble, const juce::Point<float>& tip,
                                 const juce::Rectangle<float>& body)
{
    juce::Path p;
    // Corner size 8; the arrow base is the smallest of 15 and 20% of the body's width and height,
    // so a 50 by 30 body gets a 6-pixel base. The union with a one-pixel box at the tip keeps the
    // tip inside the allowed area.
    p.addBubble(body, body.getUnion(juce::Rectangle<float>(tip.x, tip.y, 1.0f, 1.0f)), tip, 8.0f,
                std::min({15.0f, body.getWidth() * 0.2f, body.getHeight() * 0.2f}));
    g.setColour(bubble.findColour(juce::BubbleComponent::backgroundColourId));
    g.fillPath(p);
    g.setColour(bubble.findColour(juce::BubbleComponent::outlineColourId));
    g.strokePath(p, juce::PathStrokeType(1.33f));
}

void BaseLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    // Rounded menu background with an outline in the text colour at 60% opacity.
    g.setColour(findColour(juce::PopupMenu::backgroundColourId));
    g.fillRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, 4.0f);
    g.setColour(findColour(juce::PopupMenu::textColourId).withAlpha(0.6f));
    g.drawRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, 4.0f, 1.0f);
}

void BaseLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                        bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                        const juce::String& text, const juce::String& shortcutKeyText,
                                        const juce::Drawable* icon, const juce::Colour* textColourToUse)
{
    // Restores origin, colour and font on return, so this item's drawing does not affect the next
    // item painted with the same Graphics.
    juce::Graphics::ScopedSaveState state(g);
    g.setOrigin(area.getPosition());
    const int w = area.getWidth();
    const int h = area.getHeight();
    const float hf = (float)h;

    // A separator is a dark line with a light line one pixel below it, for an etched look; the .5
    // offsets centre the lines on pixel rows.
    if (isSeparator) {
        g.setColour(juce::Colours::black.withAlpha((juce::uint8)0x33));
        g.drawLine(5.5f, hf / 2, (float)w - 5.5f, hf / 2);
        g.setColour(juce::Colours::white.withAlpha((juce::uint8)0x66));
        g.drawLine(5.5f, hf / 2 + 1, (float)w - 5.5f, hf / 2 + 1);
        return;
    }

    auto textColour = textColourToUse ? *textColourToUse : findColour(juce::PopupMenu::textColourId);
    if (!isActive)
        textColour = textColour.contrasting(kInactiveItemContrast);
    auto font = getPopupMenuFont();
    // Caps the font so it fits the row: a 20-pixel row allows at most about 15.4.
    if (font.getHeight() > hf / 1.3f)
        font.setHeight(hf / 1.3f);
    // Left band for the icon or tick, 1.25 times the row height (25 for a 20-pixel row); the item
    // text starts after it.
    const int lb = h * 5 / 4;

    // An icon takes precedence over the tick; a ticked item with an icon shows only the icon.
    if (icon != nullptr) {
        icon->drawWithin(g, juce::Rectangle<float>(2.0f, 1.0f, (float)(lb - 4), (float)(h - 2)),
                         juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    } else if (isTicked) {
        // The tick is scaled to the font's ascent and centred vertically in the left band.
        const auto tick = getTickShape(1.0f);
        const float ascent = font.getAscent();
        g.setColour(textColour);
        g.fillPath(tick, tick.getTransformToScaleToFit(
                             juce::Rectangle<float>(2.0f, hf / 2 - ascent / 2, (float)(lb - 4), ascent), true));
    }
    // Highlighted items get an orange rounded outline only; the background is not filled.
    if (isHighlighted) {
        g.setColour(Palette::kOrange);
        g.drawRoundedRectangle(2.0f, 1.0f, (float)(w - 4), (float)(h - 2), 4.0f, 1.0f);
    }

    g.setColour(textColour);
    g.setFont(font);
    // The text may be squeezed horizontally to 70% before it is cut off.
    g.drawFittedText(text, lb, 0, w - lb - 4, h, juce::Justification::centredLeft, 1, 0.7f);

    // The shortcut text is drawn right-aligned, 8 pixels from the edge, in a smaller and slightly
    // narrower copy of the item font.
    if (shortcutKeyText.isNotEmpty()) {
        auto small = font;
        small.setHeight(font.getHeight() * 0.75f);
        small.setHorizontalScale(0.95f);
        g.setFont(small);
        g.drawText(shortcutKeyText, lb, 0, w - lb - 8, h, juce::Justification::centredRight, true);
    }
    // Submenu arrow: a right-pointing triangle 0.6 of the ascent high, starting 0.6 of the row
    // height from the right edge, drawn in the current text colour.
    if (hasSubMenu) {
        const float a = 0.6f * font.getAscent();
        const float x = (float)w - 0.6f * hf;
        juce::Path arrow;
        arrow.addTriangle(x, hf / 2 - a / 2, x, hf / 2 + a / 2, x + 0.6f * a, hf / 2);
        g.fillPath(arrow);
    }
}

// Each line is checked against the markers in table order and the first match wins, so a marker
// that starts with another must come before it. A match replaces the marker with its label and
// sets colour and style; unmatched lines are plain white.
juce::AttributedString BaseLookAndFeel::CreateTooltipText(const juce::String& tipText)
{
    struct Markup {
        const char* marker;
        const char* prefix;
        juce::Colour colour;
        int style;
    };
    static const Markup kMarkups[] = {
        {kErrorMarker, "Error: ", Palette::kRed, juce::Font::bold | juce::Font::italic},
        {kWarningMarker, "Warning: ", Palette::kOrange, juce::Font::bold | juce::Font::italic},
        {kNoteMarker, "Note: ", Palette::kOrange, juce::Font::italic},
        {kVisibleMarker, "", juce::Colours::white, juce::Font::plain},
    };

    juce::AttributedString text;
    text.setJustification(juce::Justification::topLeft);
    text.setWordWrap(juce::AttributedString::byWord);
    const auto lines = juce::StringArray::fromLines(tipText);
    for (int i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        juce::String shown = line;
        juce::Colour colour = juce::Colours::white;
        int style = juce::Font::plain;
        for (const auto& m : kMarkups) {
            if (line.startsWith(m.marker)) {
                // Drops the marker itself and shows the prefix in its place; the visible marker's
                // empty prefix just removes the marker.
                shown = juce::String(m.prefix) + line.substring((int)std::strlen(m.marker));
                colour = m.colour;
                style = m.style;
                break;
            }
        }
        // Every line but the first gets a leading newline so the line breaks of the tip survive in
        // the attributed string.
        text.append((i > 0 ? "\n" : "") + shown, TooltipFont(style), colour);
    }
    return text;
}

juce::TextLayout BaseLookAndFeel::CreateTooltipLayout(const juce::String& tipText)
{
    juce::TextLayout layout;
    // Wraps by word at kTooltipMaxWidth; the size, the bounds and the painting all rebuild the
    // layout here so they agree.
    layout.createLayout(CreateTooltipText(tipText), kTooltipMaxWidth);
    return layout;
}

void BaseLookAndFeel::getTooltipSize(const juce::String& tipText, int& width, int& height)
{
    const auto layout = CreateTooltipLayout(tipText);
    // Adds fixed margins to the laid-out text size; fractions are truncated.
    width = (int)(layout.getWidth() + (float)kTooltipExtraWidth);
    height = (int)(layout.getHeight() + (float)kTooltipExtraHeight);
}

juce::Rectangle<int> BaseLookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                       juce::Rectangle<int> parentArea)
{
    int w = 0, h = 0;
    getTooltipSize(tipText, w, h);
    // Positioning relative to the mouse and the parent area is left to MyTooltipWindow::PlaceTip.
    return MyTooltipWindow::PlaceTip(w, h, screenPos, parentArea);
}

void BaseLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    const float w = (float)width, h = (float)height;
    // The gradient runs from black well above the centre to the tooltip colour just below it; for
    // 200 by 40, m is 12, black sits at y -28 and the background colour at y 32.
    const float m = 0.3f * std::min(w, h);
    g.setGradientFill(
        juce::ColourGradient(juce::Colours::black, w / 2, h / 2 - 4 * m, Palette::kTooltipBackground, w / 2, h / 2 + m, false));
    g.fillAll();
    g.setColour(Palette::kOrange);
    g.drawRect(1, 1, width - 2, height - 2, 1);
    // Text is drawn from (8, 6), inside the orange frame drawn just before it.
    CreateTooltipLayout(text).draw(g, juce::Rectangle<float>(8.0f, 6.0f, w, h));
}

juce::Image BaseLookAndFeel::GetBackgroundTile()
{
    return ImageFromMemory(WidgetImages::background_tile_png, WidgetImages::background_tile_pngSize);
}

juce::Image BaseLookAndFeel::GetBandStrip()
{
    return ImageFromMemory(WidgetImages::band_strip_png, WidgetImages::band_strip_pngSize);
}

void BaseLookAndFeel::fillResizableWindowBackground(juce::Graphics& g, int w, int h, const juce::BorderSize<int>& border,
                                                    juce::ResizableWindow&)
{
    // Offsets the tile by the border so the pattern lines up with the top-left of the content
    // area.
    g.setTiledImageFill(GetBackgroundTile(), border.getLeft(), border.getTop(), 1.0f);
    g.fillRect(0, 0, w, h);
}

void BaseLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                 int titleSpaceX, int titleSpaceW, const juce::Image*,
                                                 bool drawTitleTextOnLeft)
{
    // Background tile first, then the band strip tiled over the same area.
    g.setTiledImageFill(GetBackgroundTile(), 0, 0, 1.0f);
    g.fillRect(0, 0, w, h);
    g.setTiledImageFill(GetBandStrip(), 0, 0, 1.0f);
    g.fillRect(0, 0, w, h);

    // Bold white title at 60% of the bar height.
    const juce::Font font((float)h * 0.6f, juce::Font::bold);
    g.setFont(font);
    g.setColour(juce::Colours::white);
    const auto title = window.getName();
    const auto area = TitleTextArea(w, h, juce::roundToInt(font.getStringWidthFloat(title)), titleSpaceX, titleSpaceW,
                                    drawTitleTextOnLeft);
    g.drawFittedText(title, area, juce::Justification::centredLeft, 1);
}

juce::Rectangle<int> BaseLookAndFeel::TitleTextArea(int w, int h, int titleWidth, int titleSpaceX, int titleSpaceW,
                                                    bool titleOnLeft)
{
    // The title width is clamped to the space; it is centred on the whole window but never starts
    // left of the space. Example: w 400, space x 10 width 300, title 350 gives width 300, x
    // max(50, 10) = 50, then 350 > 310 pulls x back to 10.
    const int tw = std::min(titleWidth, titleSpaceW);
    int x = titleOnLeft ? titleSpaceX : std::max((w - tw) / 2, titleSpaceX);
    if (x + tw > titleSpaceX + titleSpaceW)
        x = titleSpaceX + titleSpaceW - tw;
    // The title area covers only the top 80% of the bar.
    return {x, 0, tw, (int)((float)h * 0.8f)};
}

// Returns a new button that the calling window owns, or null for an unknown type, meaning no
// button of that kind.
juce::Button* BaseLookAndFeel::createDocumentWindowButton(int buttonType)
{
    const char* name = nullptr;
    WidgetArtwork::TitleButton which;
    switch (buttonType) {
    case kCloseButton:
        name = "close";
        which = WidgetArtwork::TitleButton::close;
        break;
    case kMinimiseButton:
        name = "minimise";
        which = WidgetArtwork::TitleButton::minimise;
        break;
    case kMaximiseButton:
        name = "maximise";
        which = WidgetArtwork::TitleButton::maximise;
        break;
    default:
        return nullptr;
    }
    auto* button = new juce::ImageButton(name);
    const auto transparent = juce::Colours::transparentBlack;
    // The button resizes to its image and keeps its proportions; transparent overlay colours leave
    // the normal, hover and pressed images unchanged.
    button->setImages(true, false, true, WidgetArtwork::GetTitleButtonImage(which, WidgetArtwork::ButtonState::normal),
                      1.0f, transparent,
                      WidgetArtwork::GetTitleButtonImage(which, WidgetArtwork::ButtonState::over), 1.0f, transparent,
                      WidgetArtwork::GetTitleButtonImage(which, WidgetArtwork::ButtonState::pressed), 1.0f,
                      transparent);
    return button;
}

void BaseLookAndFeel::positionDocumentWindowButtons(juce::DocumentWindow& window, int titleBarX, int titleBarY,
                                                    int titleBarW, int, juce::Button* minimiseButton,
                                                    juce::Button* maximiseButton, juce::Button* closeButton, bool)
{
    // Buttons are placed right to left from 4 pixels inside the bar's right edge: close outermost,
    // then maximise, then minimise; a missing button leaves no gap.
    int x = titleBarX + titleBarW - 4;
    // Resizable windows put the buttons at y 0, others at the title bar's top.
    const int y = window.isResizable() ? 0 : titleBarY;
    for (auto* b : {closeButton, maximiseButton, minimiseButton}) {
        if (b == nullptr)
            continue;
        x -= b->getWidth();
        b->setTopLeftPosition(x, y);
    }
}

void BaseLookAndFeel::drawStretchableLayoutResizerBar(juce::Graphics& g, int w, int h, bool isVerticalBar,
                                                      bool isMouseOver, bool isMouseDragging)
{
    const bool hot = isMouseOver || isMouseDragging;
    const float alpha = hot ? 1.0f : 0.5f;
    const auto colour = (hot ? Palette::kLightGrey : Palette::kGrey).withAlpha(alpha);
    // A dotted line, one dot every 3 pixels, runs along the middle of the bar; hover or drag makes
    // it lighter and opaque.
    if (isVerticalBar)
        DrawDottedLine(0, h, g, w / 2, 3, colour);
    else
        DrawHorizontalDottedLine(0, w, g, h / 2, 3, colour);

    const float cx = (float)w / 2, cy = (float)h / 2;
    // The central knob has a radius of 30% of the smaller side (2.4 for an 8-pixel bar) and a
    // radial gradient from white just below the centre to black four radii above.
    const float r = 0.3f * (float)std::min(w, h);
    g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(alpha), cx + 0.1f * r, cy + r,
                                           juce::Colours::black.withAlpha(alpha), cx, cy - 4 * r, true));
    g.fillEllipse(cx - r, cy - r, 2 * r, 2 * r);
}

void BaseLookAndFeel::drawGroupComponentOutline(juce::Graphics& g, int w, int h, const juce::String& text,
                                                const juce::Justification&, juce::GroupComponent&)
{
    g.setColour(Palette::kGroupFill);
    g.fillRoundedRectangle(0.0f, 0.0f, (float)w, (float)h, 8.0f);
    g.setColour(Palette::kOrange);
    g.setFont(juce::Font(14.0f, juce::Font::bold));
    // Text before "|" is the left-aligned bold heading in the 16-pixel header strip; text after
    // "|" is drawn right-aligned and smaller in the same strip.
    g.drawFittedText(text.upToFirstOccurrenceOf("|", false, false), 16, 0, w - 32, 16,
                     juce::Justification::centredLeft, 1);
    if (text.containsChar('|')) {
        g.setFont(juce::Font(12.0f));
        g.drawFittedText(text.fromFirstOccurrenceOf("|", false, false), 16, 0, w - 32, 16,
                         juce::Justification::centredRight, 1);
    }
    // Orange dotted line under the header, 4 pixels in from each side.
    DrawHorizontalDottedLine(4, w - 4, g, 16, 3, Palette::kOrange);
}

// Left empty; columns draw their own separators and names.
void BaseLookAndFeel::drawTableHeaderBackground(juce::Graphics&, juce::TableHeaderComponent&) {}

void BaseLookAndFeel::drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent&,
                                            const juce::String& columnName, int, int width, int height, bool, bool,
                                            int columnFlags)
{
    const float h = (float)height;
    // Either sort direction draws the same orange triangle near the column's right edge, half the
    // height wide.
    if ((columnFlags & (juce::TableHeaderComponent::sortedForwards | juce::TableHeaderComponent::sortedBackwards)) != 0) {
        const float x0 = (float)width - 4 - 0.625f * h;
        juce::Path triangle;
        triangle.addTriangle(x0, h - 8, x0 + 0.25f * h, 4.0f, x0 + 0.5f * h, h - 8);
        g.setColour(Palette::kOrange);
        g.fillPath(triangle);
    }
    g.setColour(Palette::kGrey);
    // Grey vertical separator 2 pixels from the column's right edge.
    g.drawVerticalLine(width - 2, 2.0f, h - 4);
    g.setColour(Palette::kOrange);
    g.setFont(juce::Font(11.0f, juce::Font::bold));
    g.drawFittedText(columnName, 0, 2, width - 2, height - 6, juce::Justification::centredLeft, 1);
}

void BaseLookAndFeel::DrawRoundedBox(juce::Graphics& g, int x, int width, int height, juce::Colour fill,
                                     juce::Colour outline)
{
    // Inset 1 pixel at the left and top and 3 narrower and shorter overall, leaving room for the
    // 2-pixel outline.
    const juce::Rectangle<float> r((float)(x + 1), 1.0f, (float)(width - 3), (float)(height - 3));
    g.setColour(fill);
    g.fillRoundedRectangle(r, 10.0f);
    // A transparent outline colour means fill only.
    if (!outline.isTransparent()) {
        g.setColour(outline);
        g.drawRoundedRectangle(r, 10.0f, 2.0f);
    }
}

void BaseLookAndFeel::DrawDottedLine(int fromY, int toY, juce::Graphics& g, int x, int step, juce::Colour colour)
{
    g.setColour(colour);
    // One-pixel dots every step pixels up to but not including toY; the step is raised to 1 so
    // zero or negative steps cannot loop forever.
    for (int y = fromY; y < toY; y += std::max(step, 1))
        g.fillRect(x, y, 1, 1);
}

void BaseLookAndFeel::DrawHorizontalDottedLine(int fromX, int toX, juce::Graphics& g, int y, int step,
                                               juce::Colour colour)
{
    g.setColour(colour);
    // Same as DrawDottedLine along a row; toX is exclusive.
    for (int x = fromX; x < toX; x += std::max(step, 1))
        g.fillRect(x, y, 1, 1);
}

void BaseLookAndFeel::DrawGlowLine(juce::Graphics& g, int y, int left, int right)
{
    const float mid = (float)(left + right) / 2;
    const float half = (float)(right - left) / 2;
    // Radial gradient centred on the midpoint reaching transparent at the ends, so left 0 and
    // right 100 glow orange at 50 and fade out at 0 and 100.
    g.setGradientFill(juce::ColourGradient(Palette::kOrange, mid, (float)y, juce::Colours::transparentBlack,
                                           mid + half, (float)y, true));
    g.fillRect(left, y, right - left, 1);
}

void BaseLookAndFeel::DrawEmbossedDots(int right, juce::Graphics& g, juce::Colour colour)
{
    // Dots at fixed rows 39 and 40 from x 8, every 3 pixels; each has a shadow dot one pixel right
    // and down for an embossed look.
    for (int x = 8; x < right; x += 3) {
        g.setColour(colour);
        g.fillRect(x, 39, 1, 1);
        g.setColour(Palette::kDotShadow);
        g.fillRect(x + 1, 40, 1, 1);
    }
}
