/*
 * Lays out tab buttons in a row across the top and shows the content of one selected tab in a
 * framed, tiled area below them. Each entry holds a button the box owns and a content pointer that
 * the box deletes only when told it owns it. A click reaches buttonClicked, which finds the
 * button's index and calls SetCurrentTab. That hides the old content, shows the new one, calls the
 * subclass hooks and lays the box out again. A button blinks by cycling the opacity of an overlay
 * image on a timer.
 */
#include "manager/app/TabbedBox.h"

#include "manager/app/AppArtwork.h"
#include "manager/widgets/Palette.h"

namespace {
constexpr float kTabTextHeight = 15.0f;
constexpr float kDisabledTextAlpha = 0.5f;
constexpr float kFrameThickness = 2.0f;
constexpr float kFrameCorner = 6.0f;
} // namespace

TabButton::TabButton(const juce::String& name) : juce::Button(name)
{
    setButtonText(name);
    setClickingTogglesState(false);
}

TabButton::~TabButton() { stopTimer(); }

// Turning blinking on restarts the overlay at full opacity; turning it off hides the overlay and
// stops the timer.
void TabButton::SetBlinking(bool on)
{
    if (on) {
        blinkOpacity = 1.0f;
        startTimer(kBlinkPeriodMs);
    } else {
        blinkOpacity = 0.0f;
        stopTimer();
    }
    repaint();
}

void TabButton::timerCallback()
{
    // The overlay fades by 0.05 every 50 ms and jumps back to full once below zero, so each fade
    // takes about 21 ticks, a little over a second.
    blinkOpacity -= kBlinkStep;
    if (blinkOpacity < 0.0f)
        blinkOpacity = 1.0f;
    repaint();
}

void TabButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    using namespace AppArtwork;
    juce::Image image;
    // The selected tab uses the on image whatever the mouse does; hover and press share the over
    // image.
    if (getToggleState())
        image = Load(TabButtonOn_png, TabButtonOn_pngSize);
    else if (highlighted || down)
        image = Load(TabButtonOver_png, TabButtonOver_pngSize);
    else
        image = Load(TabButtonOff_png, TabButtonOff_pngSize);
    g.drawImageAt(image, 0, 0);
    // Tabs after the first share their left edge with the one before: a separator marks it.
    if (!firstTab && !getToggleState()) {
        g.setColour(Palette::kSeparator.withAlpha(0.5f));
        g.drawVerticalLine(0, 8.0f, float(getHeight() - 4));
    }
    if (blinkOpacity > 0.0f) {
        g.setOpacity(blinkOpacity);
        g.drawImageAt(Load(TabButtonBlink_png, TabButtonBlink_pngSize), 0, 0);
        g.setOpacity(1.0f);
    }
    // Disabled tabs draw their text at half opacity.
    g.setColour(juce::Colours::white.withAlpha(isEnabled() ? 1.0f : kDisabledTextAlpha));
    g.setFont(juce::Font(kTabTextHeight, juce::Font::bold));
    g.drawText(getButtonText(), getLocalBounds().withTrimmedTop(4), juce::Justification::centred, true);
}

TabbedBox::TabbedBox()
{
    backgroundTile = AppArtwork::Load(AppArtwork::TabBackground_png, AppArtwork::TabBackground_pngSize);
}

TabbedBox::~TabbedBox() { ClearTabs(); }

void TabbedBox::AddTab(juce::Component* content, const juce::String& name, bool blinking, bool ownsContent)
{
    TabEntry entry;
    entry.name = name;
    entry.content = content;
    entry.ownsContent = ownsContent;
    entry.button = std::make_unique<TabButton>(name);
    // A null content gives a tab with a button only; selecting it shows nothing below.
    if (content) {
        content->setVisible(false);
        addChildComponent(content);
    }
    TabButton* button = entry.button.get();
    tabs.push_back(std::move(entry));
    addAndMakeVisible(button);
    button->removeListener(this); // listened to once
    button->addListener(this);
    button->SetBlinking(blinking);
}

void TabbedBox::SetCurrentTab(int index)
{
    if (current >= 0 && current < GetNumTabs()) {
        juce::Component* content = tabs[size_t(current)].content;
        // The old tab's hook runs before its content is hidden, and it runs even for a null
        // content.
        OnTabHidden(content);
        if (content)
            content->setVisible(false);
        tabs[size_t(current)].button->setToggleState(false, juce::dontSendNotification);
    }
    // An index out of range, a negative one included, leaves no tab selected once the old one has
    // been hidden.
    if (index < 0 || index >= GetNumTabs()) {
        current = -1;
        return;
    }
    TabEntry& entry = tabs[size_t(index)];
    entry.button->setToggleState(true, juce::dontSendNotification);
    current = index;
    if (entry.content)
        entry.content->setVisible(true);
    OnTabShown(entry.content);
    // resized gives the new content its bounds and refreshes every button's toggle and edge flags.
    resized();
    repaint();
}

void TabbedBox::SetTabBlinking(juce::Component* content, bool on)
{
    // Only the first tab whose content matches is changed; a content that is not in the box
    // changes nothing.
    for (TabEntry& entry : tabs)
        if (entry.content == content) {
            entry.button->SetBlinking(on);
            return;
        }
}

void TabbedBox::ClearTabs()
{
    current = -1;
    for (TabEntry& entry : tabs) {
        entry.button->removeListener(this);
        // Only owned contents are deleted; the others are left to their owners.
        if (entry.ownsContent && entry.content) {
            delete entry.content;
            entry.content = nullptr;
        }
    }
    tabs.clear();
}

TabButton* TabbedBox::GetTabButton(int index) const
{
    return index >= 0 && index < GetNumTabs() ? tabs[size_t(index)].button.get() : nullptr;
}

juce::Component* TabbedBox::GetTabContent(int index) const
{
    return index >= 0 && index < GetNumTabs() ? tabs[size_t(index)].content : nullptr;
}

void TabbedBox::resized()
{
    const int n = GetNumTabs();
    for (int i = 0; i < n; ++i) {
        TabButton* button = tabs[size_t(i)].button.get();
        // Tabs sit side by side at 128-pixel steps: the third tab spans x 256 to 384.
        button->setBounds(kTabWidth * i, 0, kTabWidth, kTabHeight);
        button->setToggleState(i == current, juce::dontSendNotification);
        button->firstTab = i == 0;
        // lastTab is true only when the tab ends exactly at the box's right edge.
        button->lastTab = button->getRight() == getWidth();
    }
    // Only the current content gets bounds: the area inside the frame, 12 pixels narrower and 52
    // pixels shorter than the box.
    if (current >= 0 && current < n && tabs[size_t(current)].content)
        tabs[size_t(current)].content->setBounds(kContentX, kContentY, getWidth() - kContentWidthMargin,
                                                 getHeight() - kContentHeightMargin);
}

void TabbedBox::paint(juce::Graphics& g)
{
    // In a box 400 by 300, the area is at x 6, y 44 and measures 388 by 248.
    const juce::Rectangle<float> area(float(kContentX), float(kContentY), float(getWidth() - kContentWidthMargin),
                                      float(getHeight() - kContentHeightMargin));
    // A box too small for any area draws nothing, not even the frame.
    if (area.isEmpty())
        return;
    g.saveState();
    // The clip keeps the tiles inside the area, and restoring the state lets the frame draw
    // unclipped.
    g.reduceClipRegion(area.toNearestInt());
    g.setTiledImageFill(backgroundTile, 0, 0, 1.0f);
    g.fillRect(area);
    g.restoreState();
    g.setColour(Palette::kTabFrame);
    // Expanding by half the thickness puts the 2-pixel frame just outside the content area instead
    // of over it.
    g.drawRoundedRectangle(area.expanded(kFrameThickness / 2), kFrameCorner, kFrameThickness);
}

void TabbedBox::buttonClicked(juce::Button* button)
{
    // A button that is not in the box is ignored.
    for (int i = 0; i < GetNumTabs(); ++i)
        if (tabs[size_t(i)].button.get() == button) {
            SetCurrentTab(i);
            return;
        }
}
