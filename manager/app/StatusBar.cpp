/*
 * Shows the global clock, the connection state, the groups and the firmware state as labels over a
 * background image. Each setter stores its value, marks it dirty and triggers the asynchronous
 * update. handleAsyncUpdate, on the message thread, copies only the dirty values into the labels,
 * so several sets between two updates collapse into one. The time fields and the upgrade flag are
 * atomics because engine threads set them. The star follows SetGlobalTime and SetHalfSecond, and
 * while an upgrade is needed the firmware text blinks orange in the same rhythm. Each label stays
 * hidden until its first value arrives.
 */
#include "manager/app/StatusBar.h"

#include "manager/app/AppArtwork.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/Palette.h"

namespace {

struct StateTexts {
    int state;
    const char* text;
    const char* tooltip;
};

// Only these four states have texts; any other state, kStateNone among them, gets an empty text
// and tooltip.
constexpr StateTexts kStateTexts[] = {
    {StatusBar::kStateNoZelvor, "No Zelvor", "Zelvor engine is not running on this computer."},
    {StatusBar::kStateLocal, "Local",
     "The Zelvor network is local to this computer. Select an Ethernet interface to extend it to other machines."},
    {StatusBar::kStateEthernet, "Ethernet", "The Zelvor network is available through Ethernet interface."},
    {StatusBar::kStateConnecting, "Connecting", "Network found, connecting..."},
};

// Searches the four entries in order and returns null for a state that has none.
const StateTexts* FindState(int state)
{
    for (const StateTexts& s : kStateTexts)
        if (s.state == state)
            return &s;
    return nullptr;
}

constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kHoursPerDay = 24;

} // namespace

StatusBar::StatusBar()
{
    background = AppArtwork::Load(AppArtwork::StatusBarBackground_png, AppArtwork::StatusBarBackground_pngSize);
    for (juce::Label* label : {&timeLabel, &starLabel, &stateLabel, &groupsLabel, &firmwareLabel})
        SetUpLabel(*label);
    timeLabel.setJustificationType(juce::Justification::centred);
    timeLabel.setTooltip(kTimeTooltip);
    starLabel.setText("*", juce::dontSendNotification);
    groupsLabel.setTooltip(kGroupsTooltip);
    // Presses on the firmware label reach the bar's mouseDown.
    firmwareLabel.addMouseListener(this, false);
    setSize(kInitialWidth, background.getHeight());
}

StatusBar::~StatusBar()
{
    firmwareLabel.removeMouseListener(this);
    cancelPendingUpdate();
}

void StatusBar::SetUpLabel(juce::Label& label)
{
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setVisible(false);
    addChildComponent(label);
}

juce::String StatusBar::GetStateText(int state)
{
    const StateTexts* s = FindState(state);
    return s ? s->text : "";
}

juce::String StatusBar::GetStateTooltip(int state)
{
    const StateTexts* s = FindState(state);
    return s ? s->tooltip : "";
}

int StatusBar::StateForAdapterReport(int adapterValue, int currentState)
{
    if (adapterValue < 0)
        return currentState;
    // Example: 2 gives kStateEthernet, 0 gives kStateLocal, and -1 leaves currentState as it was.
    return adapterValue > 0 ? kStateEthernet : kStateLocal;
}

juce::String StatusBar::FormatTime(uint32_t secs)
{
    // Example: 90061 seconds is 25 h, 1 min, 1 s; the hours are taken mod 24, which gives
    // 01:01:01.
    return juce::String::formatted("%02i:%02i:%02i", int((secs / kSecondsPerHour) % kHoursPerDay),
                                   int((secs / kSecondsPerMinute) % kSecondsPerMinute),
                                   int(secs % kSecondsPerMinute));
}

void StatusBar::SetState(int newState)
{
    // Setting the same state again neither calls onStateChanged nor schedules an update.
    if (newState == state)
        return;
    state = newState;
    stateDirty = true;
    // The callback runs synchronously here, before the async pass changes the label.
    if (onStateChanged)
        onStateChanged(state);
    triggerAsyncUpdate();
}

void StatusBar::SetGroups(const juce::String& text)
{
    if (text == groupsText)
        return;
    groupsText = text;
    groupsDirty = true;
    triggerAsyncUpdate();
}

void StatusBar::SetFirmwareText(const juce::String& text)
{
    if (text == firmwareText)
        return;
    firmwareText = text;
    firmwareDirty = true;
    triggerAsyncUpdate();
}

void StatusBar::SetGlobalTime(uint32_t secs, bool flag)
{
    seconds = secs;
    clockFlag = flag;
    timeValid = true;
    // running marks the first half of a second: the next update shows the star and, with an
    // upgrade pending, turns the firmware text orange.
    running = true;
    timeDirty = true;
    triggerAsyncUpdate();
}

void StatusBar::SetHalfSecond()
{
    // The second half of the second: the next update hides the star and turns the firmware text
    // white again.
    running = false;
    timeDirty = true;
    triggerAsyncUpdate();
}

void StatusBar::SetNeedsUpgrade(bool on)
{
    // Set once a second whether or not it changed: only a change is worth waking the thread.
    if (needsUpgrade.exchange(on) == on)
        return;
    triggerAsyncUpdate();
}

void StatusBar::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    timeLabel.setBounds(kTimeLabelX, 0, kTimeLabelWidth, h);
    starLabel.setBounds(timeLabel.getRight(), 0, kStarLabelWidth, h);
    // The right-hand labels are placed from the right edge, so they follow it when the bar widens.
    // With a width of 800, the state label starts at 692, the groups at 492 and the firmware at
    // 372.
    stateLabel.setBounds(w - kStateLabelRightOffset, 0, kStateLabelWidth, h);
    groupsLabel.setBounds(w - kGroupsLabelRightOffset, 0, kGroupsLabelWidth, h);
    firmwareLabel.setBounds(w - kFirmwareLabelRightOffset, 0, kFirmwareLabelWidth, h);
}

void StatusBar::handleAsyncUpdate()
{
    // The flags are taken and cleared with exchange, so a set that comes after this point sets
    // them again and triggers another update.
    const bool valid = timeValid.exchange(false);
    const bool dirty = timeDirty.exchange(false);
    const bool isRunning = running.load();
    if (valid || dirty) {
        const juce::String text = FormatTime(seconds.load());
        // The star follows the running flag only once the time label is showing, that is after the
        // first SetGlobalTime.
        if (dirty && timeLabel.isVisible())
            starLabel.setVisible(isRunning);
        // Only a new second changes the text; a half-second tick only moves the star.
        if (valid) {
            timeLabel.setText(text, juce::dontSendNotification);
            timeLabel.setVisible(true);
        }
    }
    if (stateDirty) {
        stateLabel.setText(GetStateText(state), juce::dontSendNotification);
        stateLabel.setTooltip(GetStateTooltip(state));
        stateLabel.setVisible(true);
    }
    if (groupsDirty) {
        groupsLabel.setText(groupsText, juce::dontSendNotification);
        groupsLabel.setVisible(true);
    }
    const bool upgrade = needsUpgrade.load();
    if (firmwareDirty) {
        firmwareLabel.setText(firmwareText, juce::dontSendNotification);
        firmwareLabel.setVisible(true);
        // With an upgrade pending, the colour is left to the blink below; otherwise the text goes
        // back to white.
        if (upgrade) {
            firmwareLabel.setTooltip(kFirmwareUpgradeTooltip);
        } else {
            firmwareLabel.setColour(juce::Label::textColourId, juce::Colours::white);
            firmwareLabel.setTooltip(kFirmwareInfoTooltip);
        }
        // An empty firmware text gets no tooltip at all.
        if (firmwareText.isEmpty())
            firmwareLabel.setTooltip({});
    }
    // The firmware text blinks only on time ticks: orange in the first half of a second, white in
    // the second half.
    if (dirty && upgrade)
        firmwareLabel.setColour(juce::Label::textColourId, isRunning ? Palette::kOrange : juce::Colours::white);
    // A new second repaints the whole bar, so the caption's colour follows the clock flag.
    if (valid)
        repaint();
    // These plain flags are cleared only at the end, since only the message thread sets them.
    stateDirty = false;
    groupsDirty = false;
    firmwareDirty = false;
}

void StatusBar::paint(juce::Graphics& g)
{
    g.drawImageAt(background, 0, 0);
    const int h = getHeight();
    if (timeLabel.isVisible()) {
        g.setFont(kCaptionFontHeight);
        // The caption is right-aligned in the space left of the time label, and is orange while
        // the engine's clock flag is set.
        g.setColour(clockFlag.load() ? Palette::kOrange : juce::Colours::white);
        g.drawText(kTimeCaption, 0, 0, timeLabel.getX(), h, juce::Justification::centredRight, false);
    }
    const int bottom = h - kSeparatorBottomMargin;
    auto separator = [&](int x) {
        BaseLookAndFeel::DrawDottedLine(kSeparatorTop, bottom, g, x, kSeparatorStep, Palette::kSeparator);
    };
    separator(starLabel.getRight());
    // A separator appears only with its label's content: none before the state label while the
    // state is kStateNone, and none for empty groups or firmware text.
    if (state != kStateNone)
        separator(stateLabel.getX());
    if (groupsText.isNotEmpty())
        separator(groupsLabel.getX());
    if (firmwareText.isNotEmpty())
        separator(firmwareLabel.getX());
}

void StatusBar::mouseDown(const juce::MouseEvent& e)
{
    // Only presses on the firmware label, which passes its mouse events here, reach the listener;
    // presses elsewhere on the bar do nothing.
    if (e.eventComponent == &firmwareLabel && listener)
        listener->OnFirmwareLabelClicked();
}
