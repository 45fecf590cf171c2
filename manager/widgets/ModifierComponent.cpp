/*
 * Draws and edits a value from 0 to kRawMax on a horizontal bar, with the title on the left and
 * the unit on the right. ModifierMath holds the pixel arithmetic: where a value sits, which value
 * a drag means and where the bubble goes. The inner slider changes its own value from the mouse
 * and asks the component for a notification. A timer then tells listeners at most once per
 * interval until the value stops changing.
 */
#include "manager/widgets/ModifierComponent.h"

#include <algorithm>
#include <cstdint>

#include "manager/widgets/Palette.h"

namespace {
constexpr float kCorner = 5.0f;
} // namespace

namespace ModifierMath {

// 64-bit product, since raw times length could overflow int; raw 0 lands at third and kRawMax at
// third + length.
int Bar::Position(int raw) const { return third + int(int64_t(raw) * length / kRawMax); }

Bar BarFor(int width, int height, bool displayOnly)
{
    Bar bar;
    // A third of the height is kept at each end for the thumb, and a display-only bar is nearly
    // full height. Width 200 and height 30 give third 10, bar height 10, top 10 and length 180.
    bar.third = height / 3;
    bar.height = displayOnly ? height - 4 : height / 3;
    bar.top = height / 2 - bar.height / 2;
    bar.length = width - 2 * bar.third;
    return bar;
}

int DragValue(int anchorX, int mouseY, int width, int height, bool fine)
{
    if (width <= 0)
        return 0;
    int64_t c = int64_t(anchorX) * kRawMax / width;
    // The vertical distance from the middle adds at 1/width of the horizontal rate: moving up by
    // one width adds what one pixel to the right would.
    if (fine)
        c += int64_t(height / 2 - mouseY) * (kRawMax / width) / width;
    return int(std::clamp<int64_t>(c, 0, kRawMax));
}

BubbleSpot PlaceBubble(int p, int textWidth, int width, bool onLeft)
{
    auto at = [&](bool left) { return left ? p - textWidth - kBubbleGap : p + kBubbleGap; };
    auto fits = [&](int x) { return x >= 0 && x + textWidth <= width; };
    // The preferred side comes first, then the other; if neither fits, the bubble sits close to
    // the point on the side of the bar with more room.
    BubbleSpot spot{at(onLeft), onLeft};
    if (fits(spot.x))
        return spot;
    spot = {at(!onLeft), !onLeft};
    if (fits(spot.x))
        return spot;
    if (p < width / 2)
        return {p + kBubbleNearGap, false};
    return {p - textWidth - kBubbleNearGap, true};
}

} // namespace ModifierMath

// ---- the bar ---------------------------------------------------------------------------------------

ModifierComponent::MySlider2::MySlider2(ModifierComponent& o) : owner(o) {}

bool ModifierComponent::MySlider2::CanInteract() const { return isEnabled() && !displayOnly; }

void ModifierComponent::MySlider2::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const ModifierMath::Bar bar = ModifierMath::BarFor(w, h, displayOnly);
    const float by = float(bar.top);
    const float bh = float(bar.height);

    g.setColour(Palette::kGrey);
    g.fillRoundedRectangle(float(bar.third), by, float(bar.length), bh, kCorner);

    // isEnabled() is false as well when a parent is disabled.
    g.setColour(!isEnabled() || displayOnly ? juce::Colours::white : Palette::kOrange);
    const int pv = bar.Position(value);
    if (fromOrigin) {
        const int po = bar.Position(origin);
        if (po == pv) {
            g.fillRect(float(pv), by, 1.0f, bh);
        } else {
            const int left = std::min(po, pv);
            const float width = float(std::abs(po - pv));
            // A fill narrower than kCorner has no room for those corners, so it gets radius 1.
            g.fillRoundedRectangle(float(left), by, width, bh, width < kCorner ? 1.0f : kCorner);
        }
    } else {
        const int e = pv - bar.third;
        if (e < 5)
            g.fillRoundedRectangle(float(bar.third), by + 3.0f, float(e), bh - 6.0f, kCorner);
        else
            g.fillRoundedRectangle(float(bar.third), by, float(e), bh, kCorner);
    }

    g.setColour(juce::Colours::black.withAlpha(uint8_t(0x4C)));
    g.drawRoundedRectangle(float(bar.third), by, float(bar.length), bh, kCorner, 0.5f);

    if (!displayOnly)
        juce::LookAndFeel_V2::drawGlassSphere(g, float(pv - bar.third), float(h / 2 - bar.third),
                                              float(2 * bar.third), Palette::kSliderThumb, 1.0f);

    const juce::String text = valueText.trim();
    if (text.isEmpty())
        return;
    const int fh = fineDrag ? h : h / 2;
    const juce::Font font(float(fh), juce::Font::plain);
    const int tw = juce::roundToInt(font.getStringWidthFloat(valueText));
    const ModifierMath::BubbleSpot spot = ModifierMath::PlaceBubble(pv, tw, w, bubbleOnLeft);
    // The chosen side is kept, so the bubble stays put until that side no longer fits.
    bubbleOnLeft = spot.onLeft;
    g.setColour(Palette::kBeige);
    g.fillRoundedRectangle(float(spot.x - 2), float(h - fh), float(tw + 4), float(fh), kCorner);
    g.setColour(juce::Colours::black);
    g.setFont(font);
    g.drawText(valueText, spot.x, h - fh, tw, fh, juce::Justification::centred, false);
}

void ModifierComponent::MySlider2::Press() { held = true; }

void ModifierComponent::MySlider2::DragTo(int x, int y, bool ctrl)
{
    if (!CanInteract())
        return;
    const int w = getWidth();
    const int h = getHeight();
    // In fine mode the anchor follows x only until the pointer first leaves the bar vertically;
    // after that x is ignored for the rest of the drag. Ctrl outside fine mode freezes the anchor
    // the same way while it is held.
    if (fineMode) {
        if (fineDrag || y < 0 || y > h - 1)
            fineDrag = true;
        else
            anchorX = x;
    } else if (ctrl) {
        fineDrag = true;
    } else {
        fineDrag = false;
        anchorX = x;
    }
    const int c = ModifierMath::DragValue(anchorX, y, w, h, fineMode || ctrl);
    // An unchanged value neither repaints nor notifies.
    if (c == value)
        return;
    value = c;
    repaint();
    owner.StartNotification();
}

void ModifierComponent::MySlider2::Release()
{
    held = false;
    fineDrag = false;
    repaint();
}

void ModifierComponent::MySlider2::ReturnToOrigin()
{
    if (!CanInteract())
        return;
    fineDrag = false;
    value = origin;
    repaint();
    owner.StartNotification();
}

void ModifierComponent::MySlider2::mouseDown(const juce::MouseEvent&) { Press(); }

void ModifierComponent::MySlider2::mouseDrag(const juce::MouseEvent& e)
{
    DragTo(e.x, e.y, e.mods.isCtrlDown());
}

void ModifierComponent::MySlider2::mouseUp(const juce::MouseEvent&) { Release(); }

void ModifierComponent::MySlider2::mouseDoubleClick(const juce::MouseEvent&) { ReturnToOrigin(); }

// ---- the editor -------------------------------------------------------------------------------------

ModifierComponent::ModifierComponent(const juce::String& t, const juce::String& u, int origin, bool ro,
                                     bool fromOrigin, bool fineMode)
    : bar(*this), title(t), unit(u), readOnly(ro)
{
    bar.origin = origin;
    bar.fromOrigin = fromOrigin;
    bar.fineMode = fineMode;
    bar.setEnabled(!readOnly);
    addAndMakeVisible(bar);
    getProperties().set("NODRAG", 1);
}

ModifierComponent::~ModifierComponent() { stopTimer(); }

void ModifierComponent::SetValue(const juce::String& text, int rawValue, bool fromOrigin)
{
    bar.valueText = text;
    bar.fromOrigin = fromOrigin;
    // While the mouse holds the bar, a value from outside does not move it, so it cannot fight the
    // drag; the text and fromOrigin still update.
    if (!bar.IsHeld())
        bar.value = std::clamp(rawValue, 0, ModifierMath::kRawMax);
    bar.repaint();
}

void ModifierComponent::EnableEditing()
{
    // Display-only or read-only bars stay disabled.
    if (!bar.displayOnly && !readOnly)
        bar.setEnabled(true);
}

void ModifierComponent::DisableEditing() { bar.setEnabled(false); }

void ModifierComponent::SetDisplayOnly()
{
    bar.displayOnly = true;
    // Also sets readOnly, so EnableEditing cannot undo it.
    readOnly = true;
    bar.setEnabled(false);
}

void ModifierComponent::AddListener(ModifierComponentListener* listener)
{
    // Null and duplicate listeners are ignored, so each is told once per change.
    if (listener && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

void ModifierComponent::RemoveListener(ModifierComponentListener* listener)
{
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

void ModifierComponent::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.setColour(juce::Colours::white);
    g.drawFittedText(title, 0, 0, ModifierMath::kTitleWidth, h, juce::Justification::centred, 1, 0.5f);
    g.drawFittedText(unit, w - ModifierMath::kTitleWidth, 0, ModifierMath::kTitleWidth, h,
                     juce::Justification::centred, 1, 0.5f);
}

void ModifierComponent::resized()
{
    bar.setBounds(ModifierMath::kBarInset, 0, getWidth() - 2 * ModifierMath::kBarInset, getHeight());
}

void ModifierComponent::StartNotification()
{
    if (isTimerRunning())
        return;
    // -1 lets the first tick notify any value from 0 up.
    lastNotified = -1;
    startTimer(kNotifyIntervalMs);
}

void ModifierComponent::timerCallback()
{
    // The first tick with no change since the last one stops the timer. Until then each tick
    // reports the current value, so a fast drag gives at most one call per interval.
    if (bar.value == lastNotified) {
        stopTimer();
        return;
    }
    lastNotified = bar.value;
    // A listener may remove itself while told.
    const std::vector<ModifierComponentListener*> told = listeners;
    for (auto it = told.rbegin(); it != told.rend(); ++it)
        (*it)->ModifierValueChanged(this, lastNotified);
}
