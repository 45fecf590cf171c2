/*
 * Draws each bubble icon once into a static image, and provides the tip bubble and the display
 * that puts it on screen. ShowTip closes any shown tip and builds a TipDisplay holding the tip's
 * index and the TipsBubbles pointer from SetTips. It then hands the bubble to the manager. A
 * SafePointer lets CloseCurrentTip reach the bubble only while it still exists. A TipDisplay fills
 * in its icon, title and body in Prepare and forwards clicks on its two links to the tips object.
 */
#include "manager/widgets/TipsBubbleDisplay.h"

#include "manager/widgets/Palette.h"

namespace BubbleIcons {
namespace {

// The true argument clears the pixels, so any area not drawn stays transparent.
juce::Image Blank(int size) { return juce::Image(juce::Image::ARGB, size, size, true); }

} // namespace

juce::Image Tip()
{
    // Built on the first call by an immediately run lambda; each later call returns that same
    // image.
    static const juce::Image image = [] {
        juce::Image im = Blank(32);
        juce::Graphics g(im);
        // A light bulb: glass, glow and screw base.
        g.setColour(Palette::kOrange.withAlpha(0.25f));
        g.fillEllipse(3.0f, 1.0f, 26.0f, 26.0f);
        g.setColour(juce::Colour(0xFFFFE066));
        g.fillEllipse(8.0f, 4.0f, 16.0f, 16.0f);
        g.fillRect(12.0f, 17.0f, 8.0f, 5.0f);
        g.setColour(Palette::kGrey);
        g.fillRoundedRectangle(11.5f, 22.0f, 9.0f, 7.0f, 1.5f);
        g.setColour(juce::Colours::black.withAlpha(0.5f));
        g.drawLine(11.5f, 24.5f, 20.5f, 24.5f, 1.0f);
        g.drawLine(11.5f, 26.5f, 20.5f, 26.5f, 1.0f);
        return im;
    }();
    return image;
}

juce::Image Assignment()
{
    static const juce::Image image = [] {
        juce::Image im = Blank(32);
        juce::Graphics g(im);
        // A knob with a link arrow toward it.
        g.setColour(Palette::kSliderThumb);
        g.fillEllipse(14.0f, 10.0f, 16.0f, 16.0f);
        g.setColour(Palette::kOrange);
        g.drawLine(22.0f, 18.0f, 27.0f, 12.0f, 2.0f);
        juce::Path arrow;
        // Runs from x 2 to 12 at height 18, with a 2.5-thick shaft and a head 8 wide and 5 long,
        // ending just left of the knob, which starts at x 14.
        arrow.addArrow({2.0f, 18.0f, 12.0f, 18.0f}, 2.5f, 8.0f, 5.0f);
        g.setColour(Palette::kHighlight);
        g.fillPath(arrow);
        return im;
    }();
    return image;
}

juce::Image Snapshot()
{
    static const juce::Image image = [] {
        juce::Image im = Blank(32);
        juce::Graphics g(im);
        // A camera.
        g.setColour(Palette::kSliderThumb);
        g.fillRoundedRectangle(3.0f, 10.0f, 26.0f, 17.0f, 3.0f);
        g.fillRect(11.0f, 6.0f, 10.0f, 5.0f);
        g.setColour(Palette::kDarkItemFill);
        g.fillEllipse(10.0f, 12.0f, 12.0f, 12.0f);
        g.setColour(Palette::kOrange);
        g.fillEllipse(13.0f, 15.0f, 6.0f, 6.0f);
        return im;
    }();
    return image;
}

juce::Image Network()
{
    static const juce::Image image = [] {
        juce::Image im = Blank(32);
        juce::Graphics g(im);
        // A network socket crossed out.
        g.setColour(Palette::kSliderThumb);
        g.fillRoundedRectangle(5.0f, 7.0f, 22.0f, 18.0f, 2.0f);
        g.setColour(Palette::kDarkItemFill);
        g.fillRect(10.0f, 11.0f, 12.0f, 9.0f);
        g.fillRect(13.0f, 20.0f, 6.0f, 2.0f);
        g.setColour(Palette::kRed);
        // Drawn last so the slash lies over the socket, corner to corner across the 32-pixel
        // square.
        g.drawLine(4.0f, 28.0f, 28.0f, 4.0f, 3.0f);
        return im;
    }();
    return image;
}

juce::Image Pointer()
{
    static const juce::Image image = [] {
        // Half the size of the other icons.
        juce::Image im = Blank(16);
        juce::Graphics g(im);
        juce::Path p;
        p.addTriangle(3.0f, 2.0f, 3.0f, 14.0f, 12.0f, 9.0f);
        g.setColour(juce::Colours::white);
        g.fillPath(p);
        return im;
    }();
    return image;
}

} // namespace BubbleIcons

// ---- TipDisplay ---------------------------------------------------------------------------------

TipDisplay::TipDisplay(int i, const juce::String& title, const juce::String& text, TipsBubbles* o)
    : BaseNotificationBubble(true), index(i), tipTitle(title), tipText(text), owner(o)
{
    // Both links are set up the same way; each tuple pairs a button with its text and tooltip.
    for (auto [button, label, tooltip] : {std::tuple{&hideButton, kTipHideText, kTipHideTooltip},
                                          std::tuple{&nextButton, kTipNextText, kTipNextTooltip}}) {
        button->setButtonText(label);
        button->setTooltip(tooltip);
        button->setColour(juce::HyperlinkButton::textColourId, juce::Colours::white);
        button->setFont(juce::Font(11.0f), false);
        button->addListener(this);
        addAndMakeVisible(*button);
    }
}

TipDisplay::~TipDisplay()
{
    // The buttons are members that outlive this body, so they are unhooked from this listener
    // first.
    hideButton.removeListener(this);
    nextButton.removeListener(this);
}

// The width is not used, since the content does not depend on it.
void TipDisplay::Prepare(int)
{
    SetIcon(BubbleIcons::Tip());
    SetTitle(tipTitle);
    SetBody(tipText);
}

void TipDisplay::resized()
{
    // Next starts 30 pixels in from the right edge and Hide 30 pixels left of Next, both on the
    // top row. With a width of 300, they start at x 270 and x 240, leaving 4 pixels between the
    // 26-wide links.
    nextButton.setBounds(getWidth() - 30, 0, kLinkWidth, kLinkHeight);
    hideButton.setBounds(nextButton.getX() - 30, 0, kLinkWidth, kLinkHeight);
}

void TipDisplay::buttonClicked(juce::Button* button)
{
    // The tips may close this very bubble here; JUCE's click handling survives that.
    if (!owner)
        return;
    if (button == &hideButton)
        owner->HideTip(index);
    else if (button == &nextButton)
        owner->ShowNextTip();
}

// ---- TipsBubbleDisplay --------------------------------------------------------------------------

TipsBubbleDisplay::TipsBubbleDisplay(NotificationBubbleManager& m) : manager(m) {}

void TipsBubbleDisplay::ShowTip(int index, const juce::String& title, const juce::String& text)
{
    CloseCurrentTip();
    // The bubble copies the tips pointer as it is now, so SetTips must come before the first tip,
    // or buttonClicked finds a null owner and the links do nothing.
    auto* bubble = new TipDisplay(index, title, text, tips);
    current = bubble;
    // Refused (and gone) while a notice keeps tips away: the next tip falls due as usual.
    manager.AddBubble(bubble);
}

void TipsBubbleDisplay::CloseCurrentTip()
{
    if (TipDisplay* bubble = current.getComponent()) {
        // Cleared first, so current no longer names this bubble while it closes.
        current = nullptr;
        bubble->Close();
    }
}
