/*
 * Keeps the tip texts and the timer that shows them. CutTips splits a text at each marker. Load
 * appends those tips, reads the hidden tip indices and the enable setting, and starts the first
 * delay. Each timer tick stops the timer and shows the next tip that is not hidden, and showing
 * one restarts the timer with the longer interval. Hidden indices are stored in the settings as
 * numbers joined by ';'. m_disabled, m_enabled and m_suspended decide together whether the timer
 * may start.
 */
#include "manager/shell/Tips.h"

#include <string>

#include "manager/shell/ManagerSettings.h"

namespace {

// Each tip follows a marker and ends with "\r\n", and CutTips keeps that line break as part of the
// tip.
constexpr const char* kDefaultTipsText =
    "[$TIP]If a MIDI interface cannot be switched on, another program may be using it: close that program, "
    "switch the interface on, then open the program again.\r\n"
    "[$TIP]Your equipment can be split into groups on one physical network, so that each user sees only what "
    "he needs. A device can belong to several groups.\r\n"
    "[$TIP]Any number of links can be merged into one destination: merging is implicit, just connect them.\r\n"
    "[$TIP]A MIDI channel can be connected to a MIDI target of any channel number: the data is remapped to "
    "the target's channel.\r\n"
    "[$TIP]A MIDI target accepts one clock at a time: connecting a second clock drops the link of the "
    "first one.\r\n"
    "[$TIP]The manager does not need to stay open for your connections to live: close it whenever you "
    "like.\r\n";

} // namespace

juce::StringArray CutTips(const juce::String& text)
{
    juce::StringArray tips;
    // For "[$TIP]a[$TIP]b" the first marker is at 0, so start is 6. The next marker is at 7, which
    // gives "a". Then start is 13, and with no further marker "b" runs to the end. Text before the
    // first marker is dropped.
    int at = text.indexOf(kTipMarker);
    while (at >= 0) {
        const int start = at + int(std::char_traits<char>::length(kTipMarker));
        at = text.indexOf(start, kTipMarker);
        tips.add(text.substring(start, at >= 0 ? at : text.length()));
    }
    return tips;
}

const char* GetDefaultTipsText() { return kDefaultTipsText; }

TipsBubbles::TipsBubbles(Display& display) : m_display(display) {}

TipsBubbles::~TipsBubbles() { stopTimer(); }

juce::String TipsBubbles::GetTipTitle(int index) { return "Tip #" + juce::String(index + 1); }

void TipsBubbles::Load(const juce::String& text)
{
    // Tips are appended, so a second Load adds to the list; hidden indices are positions in the
    // combined list.
    m_tips.addArray(CutTips(text));
    juce::StringArray keys;
    keys.addTokens(GetTipKeysToHide(), ";", "");
    for (const juce::String& key : keys)
        m_hidden.add(key.getIntValue());
    m_disabled = !GetHelpEnableTips();
    if (!m_disabled)
        startTimer(kTipFirstDelayMs);
}

void TipsBubbles::timerCallback()
{
    // The timer stops first, so when ShowNextTip finds no tip to show, no further tick follows.
    stopTimer();
    ShowNextTip();
}

void TipsBubbles::ShowNextTip()
{
    if (m_disabled)
        return;
    // With n == 0 the loop does not run. With n == 3, current 0 and tip 1 hidden, step 1 skips
    // index 1 and step 2 shows index 2. Since m_currentIndex starts at 0, the first tip shown is
    // index 1, and a single tip is never shown.
    const int n = m_tips.size();
    // At most one full turn, which ends before the current tip itself.
    for (int step = 1; step <= n; ++step) {
        const int index = (m_currentIndex + step) % n;
        if (index == m_currentIndex)
            return;
        if (m_hidden.contains(index))
            continue;
        m_currentIndex = index;
        m_display.ShowTip(index, GetTipTitle(index), m_tips[index]);
        // Only showing a tip restarts the timer, with the interval.
        startTimer(kTipIntervalMs);
        return;
    }
}

void TipsBubbles::HideTip(int index)
{
    // The hidden list is stored at once, so it holds across runs without another change.
    m_hidden.addIfNotAlreadyThere(index);
    StoreHiddenTips();
    // The current bubble shows the current index; an older bubble of that tip stays until it
    // closes by itself.
    if (index == m_currentIndex)
        m_display.CloseCurrentTip();
}

void TipsBubbles::SetEnabled(bool enabled)
{
    m_enabled = enabled;
    // The first delay is used again, not the interval. Every other state stops the timer and
    // closes the bubble that is showing.
    if (m_enabled && !m_suspended && !m_disabled)
        startTimer(kTipFirstDelayMs);
    else
        StopAndClose();
}

void TipsBubbles::Suspend()
{
    m_suspended = true;
    StopAndClose();
}

void TipsBubbles::ResetHiddenTips()
{
    // This clears m_disabled as well, so tips come back after Disable; the timer still waits for
    // m_enabled and for no suspension.
    m_disabled = false;
    m_hidden.clear();
    StoreHiddenTips();
    if (m_enabled && !m_suspended)
        startTimer(kTipFirstDelayMs);
}

void TipsBubbles::Disable()
{
    m_disabled = true;
    StopAndClose();
}

void TipsBubbles::StoreHiddenTips()
{
    juce::StringArray keys;
    // Indices are written in the order they were hidden, for example "2;5".
    for (int index : m_hidden)
        keys.add(juce::String(index));
    SetTipKeysToHide(keys.joinIntoString(";"));
}

void TipsBubbles::StopAndClose()
{
    stopTimer();
    m_display.CloseCurrentTip();
}
