/*
 * Builds two image buttons side by side from embedded image data. A click posts the button's index
 * to the parent as a command message. The parent's handler then maps that index to a page and
 * hands it to the URL launcher. Each button paints a light wash on hover and a tab shape while
 * pressed or toggled, with its image on top.
 */
#include "manager/tabs/support/SocialNetworkButtons.h"

#include "SupportImages.h"
#include "manager/tabs/support/SupportLinks.h"
#include "manager/widgets/ExternalLaunch.h"
#include "manager/widgets/Palette.h"

namespace {

juce::Image Load(const unsigned char* data, int size)
{
    // ImageCache keeps decoded images by their data, so loading the same data again reuses the
    // image.
    return juce::ImageCache::getFromMemory(data, size);
}

} // namespace

SocialNetworkButtons::_SNB::_SNB(int i, SocialNetworkButtons& p, juce::Image im)
    : juce::Button("SNB" + juce::String(i)), index(i), parent(p), image(std::move(im))
{
    setSize(kButtonSize, kButtonSize);
}

void SocialNetworkButtons::_SNB::clicked()
{
    // postCommandMessage defers the launch: handleCommandMessage runs on a later turn of the
    // message loop, after clicked has returned.
    parent.postCommandMessage(index);
}

void SocialNetworkButtons::_SNB::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    // Inset by half a pixel so the one-pixel outline falls inside the bounds.
    const juce::Rectangle<float> r = getLocalBounds().toFloat().reduced(0.5f);
    if (highlighted) {
        g.setColour(juce::Colours::white.withAlpha(kHoverOpacity));
        g.fillRoundedRectangle(r, kCornerRadius);
    }
    if (down || getToggleState()) {
        // A tab shape: rounded at the top, open at the bottom.
        juce::Path tab;
        // Only the two top corners are rounded.
        tab.addRoundedRectangle(r.getX(), r.getY(), r.getWidth(), r.getHeight(), kCornerRadius, kCornerRadius, true,
                                true, false, false);
        g.setColour(Palette::kTabFrame);
        g.fillPath(tab);
        g.setColour(Palette::kSeparator);
        g.strokePath(tab, juce::PathStrokeType(1.0f));
    }
    // The image is centred in the bounds inset by kImageInset on each side: 32 - 2 * 6 = 20 pixels
    // square.
    g.drawImage(image, getLocalBounds().reduced(kImageInset).toFloat(), juce::RectanglePlacement::centred);
}

SocialNetworkButtons::SocialNetworkButtons()
{
    const juce::Image images[kNumButtons] = {
        Load(SupportImages::social_facebook_png, SupportImages::social_facebook_pngSize),
        Load(SupportImages::social_googleplus_png, SupportImages::social_googleplus_pngSize)};
    for (int i = 0; i < kNumButtons; ++i) {
        buttons[i] = std::make_unique<_SNB>(i, *this, images[i]);
        // The buttons sit at x 0 and 36, leaving a 4-pixel gap; the second ends at 68, the
        // component's width.
        buttons[i]->setTopLeftPosition(i == 0 ? 0 : kSecondButtonX, 0);
        addAndMakeVisible(*buttons[i]);
    }
    setSize(kWidth, kHeight);
}

SocialNetworkButtons::~SocialNetworkButtons() = default;

juce::URL SocialNetworkButtons::PageOf(int index)
{
    // Every index other than 0 gives the second page, so callers range-check first.
    return juce::URL(index == 0 ? SupportLinks::kFacebook : SupportLinks::kGooglePlus);
}

void SocialNetworkButtons::handleCommandMessage(int index)
{
    // Indices outside the button range are ignored.
    if (index >= 0 && index < kNumButtons)
        ExternalLaunch::OpenUrl(PageOf(index));
}
