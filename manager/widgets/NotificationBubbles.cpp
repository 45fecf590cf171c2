/*
 * Bubbles are components that measure their content and paint a glowing band. They read time from
 * a replaceable clock and delete themselves in Close. The manager keeps them in a list ordered
 * bottom-up, places them in the parent's bottom-left corner and animates them there. It also
 * drives their glow from one shared phase on a timer. Since Close deletes the bubble, the bubble's
 * destructor reaches the manager's componentBeingDeleted, and that is the only place a closed
 * bubble leaves the list; every loop that may close bubbles therefore walks a copy of the list.
 */
#include "manager/widgets/NotificationBubbles.h"

#include <algorithm>

#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/Palette.h"

namespace {

BaseNotificationBubble::Clock& ClockSlot()
{
    // An empty clock means real time; SetClock with an empty function restores it.
    static BaseNotificationBubble::Clock clock;
    return clock;
}

} // namespace

// ---- BaseNotificationBubble ------------------------------------------------------------------------

void BaseNotificationBubble::SetClock(Clock clock) { ClockSlot() = std::move(clock); }

int64_t BaseNotificationBubble::Now()
{
    const Clock& clock = ClockSlot();
    return clock ? clock() : juce::Time::currentTimeMillis();
}

// createdAt stays 0 for a bubble that does not close itself, and every later check treats 0 as "no
// lifetime". shownSince is always set and bounds the glow.
BaseNotificationBubble::BaseNotificationBubble(bool closesItself)
    : createdAt(closesItself ? Now() : 0), shownSince(Now())
{
    setAlwaysOnTop(true);
    Measure();
}

BaseNotificationBubble::~BaseNotificationBubble() = default;

void BaseNotificationBubble::SetIcon(const juce::Image& image)
{
    // The body's left edge depends on whether an icon is set, so the glyphs are laid out again.
    icon = image;
    // The body starts further right beside an icon.
    if (bodyText.isNotEmpty())
        LayOutBody();
    Measure();
}

void BaseNotificationBubble::SetTitle(const juce::String& text)
{
    titleText = text;
    Measure();
}

void BaseNotificationBubble::SetBody(const juce::String& text)
{
    bodyText = text;
    LayOutBody();
    Measure();
}

void BaseNotificationBubble::SetFooterIcon(const juce::Image& image)
{
    footerIcon = image;
    repaint();
}

void BaseNotificationBubble::SetFooter(const juce::String& text)
{
    footerText = text;
    Measure();
}

void BaseNotificationBubble::LayOutBody()
{
    body.clear();
    if (bodyText.isEmpty())
        return;
    // The text runs to kTextRight, so it is 194 px wide beside an icon and 230 px without one.
    const int x = icon.isValid() ? kIconTextX : kPlainTextX;
    const juce::Font ascentFont(kFontHeight);
    // The first baseline sits one ascent of a 13-point font below titleHeight, so the body's top
    // follows the title.
    body.addJustifiedText(bodyFont, bodyText, float(x), float(titleHeight) + ascentFont.getAscent(),
                          float(kTextRight - x), juce::Justification::topLeft);
}

void BaseNotificationBubble::Measure()
{
    // Heights: 8 with no title. A 13-point title gives titleHeight 21 and height 25. A body adds
    // its box height plus 4. A footer adds 24. Example: title, a 30-px body and a footer give 25 +
    // 34 + 24 = 83.
    int height = 8;
    if (titleText.isNotEmpty()) {
        const int fh = int(titleFont.getHeight());
        const int previous = titleHeight;
        titleHeight = fh + 8;
        height = fh + 12;
        // The body's first baseline hangs from the title.
        if (previous != titleHeight && bodyText.isNotEmpty())
            LayOutBody();
    }
    if (bodyText.isNotEmpty()) {
        const juce::Rectangle<float> box = body.getBoundingBox(0, -1, true);
        // The footer row starts 4 px below the body's glyphs. Without a body it keeps its last
        // value.
        footerY = int(box.getBottom()) + 4;
        height += int(box.getHeight()) + 4;
    }
    if (footerText.isNotEmpty())
        height += 24;
    contentHeight = height;
}

juce::Colour BaseNotificationBubble::GetGlowColour() const
{
    // Each channel moves toward white by 1 - 1/(glow + 1). Glow 0 gives the background. The
    // starting glow of 1 moves each channel halfway, so (5, 5, 20) becomes (130, 130, 137).
    const float factor = 1.0f / (glow + 1.0f);
    auto toward = [&](uint8_t channel) { return uint8_t(255.0f - (255.0f - float(channel)) * factor); };
    return juce::Colour(toward(background.getRed()), toward(background.getGreen()), toward(background.getBlue()));
}

void BaseNotificationBubble::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const juce::Colour c = GetGlowColour();
    g.setColour(c);
    // The solid middle band leaves 40 px at each end. The ends are 48-px strips whose gradients
    // fade to 40 % alpha at the outer edges.
    g.fillRect(40, 0, w - 80, h);
    g.setGradientFill(juce::ColourGradient(c.withMultipliedAlpha(0.4f), 0.0f, 0.0f, c, 40.0f, 0.0f, false));
    g.fillRoundedRectangle(0.0f, 0.0f, 48.0f, float(h), 8.0f);
    g.setGradientFill(
        juce::ColourGradient(c, float(w - 40), 0.0f, c.withMultipliedAlpha(0.4f), float(w), 0.0f, false));
    g.fillRect(w - 48, 0, 48, h);
    BaseLookAndFeel::DrawGlowLine(g, 0, 0, w);
    BaseLookAndFeel::DrawGlowLine(g, h - 1, 0, w);
    // Subclasses may replace the content while keeping the band and glow lines.
    PaintContent(g);
}

void BaseNotificationBubble::PaintContent(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    if (titleText.isNotEmpty()) {
        g.setColour(titleColour);
        g.setFont(titleFont);
        g.drawText(titleText, 10, 4, w - 20, int(titleFont.getHeight()), juce::Justification::centred, true);
    }
    if (icon.isValid())
        g.drawImageWithin(icon, 4, (h - 8) / 2, 32, 32, juce::RectanglePlacement::centred);
    g.setColour(bodyColour);
    body.draw(g);
    if (footerText.isNotEmpty()) {
        g.setColour(footerColour);
        g.setFont(footerFont);
        const juce::Rectangle<int> iconBounds = GetFooterIconBounds();
        if (iconBounds.isEmpty()) {
            g.drawText(footerText, 10, footerY, w - 20, 20, juce::Justification::centred, true);
        } else {
            g.drawImageWithin(footerIcon, iconBounds.getX(), iconBounds.getY(), iconBounds.getWidth(),
                              iconBounds.getHeight(), juce::RectanglePlacement::centred);
            const int textX = iconBounds.getRight() + kFooterIconGap;
            // The text keeps a 10-px right margin and its width never goes below zero.
            const int textWidth = juce::jmin(footerFont.getStringWidth(footerText) + 1, w - 10 - textX);
            g.drawText(footerText, textX, footerY, juce::jmax(0, textWidth), 20,
                       juce::Justification::centredLeft, true);
        }
    }
}

juce::Rectangle<int> BaseNotificationBubble::GetFooterIconBounds() const
{
    if (footerText.isEmpty() || !footerIcon.isValid())
        return {};
    const int area = getWidth() - 20;
    const int iw = footerIcon.getWidth();
    const int ih = footerIcon.getHeight();
    const int textWidth = footerFont.getStringWidth(footerText) + 1;
    const int total = juce::jmin(area, iw + kFooterIconGap + textWidth);
    // Icon and text are centred together in the 20-px-inset row. Example: width 250 gives a 230
    // row; a 16-px icon with text 100 wide gives a 120 total, so x = 10 + 55 = 65. The text then
    // starts at 85.
    const int x = juce::jmax(10, 10 + (area - total) / 2);
    // The icon is centred vertically in the 20-px footer row.
    return {x, footerY + (20 - ih) / 2, iw, ih};
}

void BaseNotificationBubble::Close()
{
    // The fade starts only for a bubble on screen. The bubble is deleted at once either way, so
    // the caller must not use it after Close.
    if (isShowing())
        juce::Desktop::getInstance().getAnimator().fadeOut(this, kFadeOutMs);
    createdAt = 0;
    delete this;
}

bool BaseNotificationBubble::Tick(float phase)
{
    // Only self-closing bubbles expire, after more than kLifetimeMs from creation.
    if (createdAt != 0 && Now() - createdAt > kLifetimeMs) {
        Close();
        return true;
    }
    // A footer doubles the glow. A bubble past its glow time settles at 0 and stops repainting.
    const float next = NeedsTicks() ? (footerText.isNotEmpty() ? phase * 2.0f : phase) : 0.0f;
    // Repaints only on a real change, so a settled bubble costs nothing per tick.
    if (next != glow) {
        glow = next;
        repaint();
    }
    return false;
}

// A self-closing bubble needs ticks for its whole life; any other bubble only until kGlowMs after
// it was made.
bool BaseNotificationBubble::NeedsTicks() const { return createdAt != 0 || Now() - shownSince <= kGlowMs; }

// Any click on a bubble closes it.
void BaseNotificationBubble::mouseDown(const juce::MouseEvent&) { Close(); }

// ---- NotificationBubbleManager ---------------------------------------------------------------------

NotificationBubbleManager::NotificationBubbleManager(juce::Component& p) : parent(&p)
{
    // The manager follows the parent's size for relayout and its deletion to drop its pointer.
    parent->addComponentListener(this);
}

NotificationBubbleManager::~NotificationBubbleManager()
{
    stopTimer();
    if (parent)
        parent->removeComponentListener(this);
    // Listeners are removed before Close so that these deletions do not call back into a
    // half-destroyed manager.
    const std::vector<BaseNotificationBubble*> left = std::move(bubbles);
    bubbles.clear();
    for (BaseNotificationBubble* bubble : left) {
        bubble->removeComponentListener(this);
        bubble->Close();
    }
}

bool NotificationBubbleManager::AddBubble(BaseNotificationBubble* bubble)
{
    if (!bubble)
        return false;
    const auto inColumn = [&](auto pred) {
        // Ignores the bubble being added, so a bubble already in the list does not block itself.
        return std::any_of(bubbles.begin(), bubbles.end(),
                           [&](BaseNotificationBubble* b) { return b != bubble && pred(*b); });
    };
    // The caller hands ownership over, so a rejected bubble is deleted here and must not be used
    // after a false return.
    if (!parent || (bubble->IsTip() && inColumn([](const BaseNotificationBubble& b) { return b.KeepsTipsAway(); }))) {
        // No column to show it in, or a notice that no tip may stand over: the bubble was handed
        // over, so it goes here.
        delete bubble;
        return false;
    }
    if (bubble->IsTip() || bubble->KeepsTipsAway()) {
        // Closing leaves the list through componentBeingDeleted.
        const std::vector<BaseNotificationBubble*> present = bubbles;
        // Walks a copy, because each Close erases from bubbles; the find skips any bubble already
        // gone.
        for (BaseNotificationBubble* b : present)
            if (b != bubble && b->IsTip() && std::find(bubbles.begin(), bubbles.end(), b) != bubbles.end())
                b->Close();
    }
    bubble->Prepare(kBubbleWidth);
    bubble->setSize(kBubbleWidth, bubble->GetContentHeight());
    // Adding a bubble already in the list keeps its place instead of listing it twice.
    if (std::find(bubbles.begin(), bubbles.end(), bubble) == bubbles.end())
        bubbles.push_back(bubble);
    // Each bubble starts in the top-left corner, nearly transparent; Layout then slides it to its
    // slot and brings it to full alpha.
    bubble->setTopLeftPosition(0, 0);
    bubble->setAlpha(kStartAlpha);
    bubble->setVisible(true);
    parent->addAndMakeVisible(bubble);
    bubble->toFront(false);
    // Removing first keeps a bubble added again from being registered twice.
    bubble->removeComponentListener(this); // listened to once
    bubble->addComponentListener(this);
    Layout();
    if (!isTimerRunning())
        startTimer(kTickMs);
    return true;
}

std::vector<int> NotificationBubbleManager::StackPositions(int parentHeight, const std::vector<int>& heights)
{
    std::vector<int> tops;
    // The first bubble in the list sits lowest. Example: parent 600 high, heights {50, 40}: y =
    // 590, tops 538 and 496, so each bubble ends 2 px above the next line.
    int y = parentHeight - kMargin;
    for (int h : heights) {
        y -= h + kGap;
        tops.push_back(y);
    }
    return tops;
}

void NotificationBubbleManager::Layout()
{
    if (!parent)
        return;
    std::vector<int> heights;
    for (BaseNotificationBubble* bubble : bubbles)
        heights.push_back(bubble->getHeight());
    const std::vector<int> tops = StackPositions(parent->getHeight(), heights);
    auto& animator = juce::Desktop::getInstance().getAnimator();
    for (size_t i = 0; i < bubbles.size(); ++i) {
        BaseNotificationBubble* bubble = bubbles[i];
        // Each bubble moves to x = kMargin at its top and full alpha over kSlideMs, starting fast
        // and easing to a stop.
        animator.animateComponent(bubble, bubble->getBounds().withPosition(kMargin, tops[i]), 1.0f, kSlideMs, false,
                                  1.0, 0.0);
    }
}

void NotificationBubbleManager::timerCallback()
{
    // The index bounces between 0 and kGlowSteps, holding each end for two ticks. Example: 20
    // steps to 21, turns back and stays 20.
    glowIndex += glowDirection;
    if (glowIndex < 0 || glowIndex > kGlowSteps) {
        glowDirection = -glowDirection;
        glowIndex += glowDirection;
    }
    const float phase = GetGlowPhase();
    // A closing bubble leaves the list through componentBeingDeleted.
    const std::vector<BaseNotificationBubble*> ticked = bubbles;
    for (BaseNotificationBubble* bubble : ticked) {
        if (std::find(bubbles.begin(), bubbles.end(), bubble) != bubbles.end())
            bubble->Tick(phase);
    }
    // An empty list also stops the timer; AddBubble starts it again.
    if (std::none_of(bubbles.begin(), bubbles.end(), [](BaseNotificationBubble* b) { return b->NeedsTicks(); }))
        stopTimer();
}

void NotificationBubbleManager::componentMovedOrResized(juce::Component& c, bool, bool)
{
    // Moves of the bubbles themselves also arrive here and are ignored.
    if (&c == parent)
        Layout();
}

void NotificationBubbleManager::componentBeingDeleted(juce::Component& c)
{
    if (&c == parent) {
        parent = nullptr;
        // The list is only forgotten, not closed, once the parent goes.
        bubbles.clear();
        return;
    }
    const auto it = std::find(bubbles.begin(), bubbles.end(), &c);
    if (it == bubbles.end())
        return;
    // A closed bubble leaves the list here, and the rest slide down to fill its place.
    bubbles.erase(it);
    Layout();
}
