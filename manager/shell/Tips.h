#pragma once
// Tips: short usage hints shown one at a time as self-closing bubbles, the first 5000 ms after
// tips are switched on, then one every 30000 ms. The tips come from a text cut at every "[$TIP]"
// marker; the user can hide single tips ("Tip_KeysToHide") or switch tips off
// ("Help_EnableTips"). Runs on the GUI thread.
#include <juce_events/juce_events.h>

constexpr const char* kTipMarker = "[$TIP]";
constexpr int kTipFirstDelayMs = 5000;
constexpr int kTipIntervalMs = 30000;
constexpr int kTipBubbleLifetimeMs = 15000;
constexpr int kTipFadeOutMs = 400;
constexpr const char* kTipHideText = "Hide";
constexpr const char* kTipNextText = "Next";
constexpr const char* kTipHideTooltip = "Do not show this tooltip anymore";
constexpr const char* kTipNextTooltip = "Show the next tooltip";

// The tips of a text, in text order: each is what follows a marker up to the next marker or the
// end, line breaks included; a text without a marker has none.
juce::StringArray CutTips(const juce::String& text);

// The default tips text, written to the tips file when it is missing.
const char* GetDefaultTipsText();

class TipsBubbles : public juce::Timer {
public:
    // Where the tip bubbles appear: the main window's notification bubbles.
    class Display {
    public:
        virtual ~Display() = default;
        // Shows a self-closing tip bubble (kTipBubbleLifetimeMs); it becomes the current one.
        virtual void ShowTip(int index, const juce::String& title, const juce::String& text) = 0;
        // Fades the current tip bubble out (kTipFadeOutMs) and deletes it, when it still exists.
        virtual void CloseCurrentTip() = 0;
    };

    explicit TipsBubbles(Display& display);
    ~TipsBubbles() override;

    // "Tip #" and the index plus one.
    static juce::String GetTipTitle(int index);

    // Appends the tips of the text, reads the hidden tips and "Help_EnableTips", and starts the
    // first delay when tips are on.
    void Load(const juce::String& text);
    void timerCallback() override;
    // The first tip after the current one, wrapping, that is not hidden; never the current one.
    void ShowNextTip();
    void HideTip(int index);
    // Whether the main component shows a tab where tips may appear.
    void SetEnabled(bool enabled);
    // Learning mode started: no tips until Resume.
    void Suspend();
    // Learning mode ended: only clears the flag; the next SetEnabled starts the timer again.
    void Resume() { m_suspended = false; }
    // Tips switched on in the settings menu: nothing hidden any more.
    void ResetHiddenTips();
    // Tips switched off in the settings menu.
    void Disable();

    const juce::StringArray& GetTips() const { return m_tips; }
    const juce::Array<int>& GetHiddenTips() const { return m_hidden; }
    int GetCurrentIndex() const { return m_currentIndex; }
    bool IsDisabled() const { return m_disabled; }

private:
    void StoreHiddenTips();
    void StopAndClose();

    Display& m_display;
    juce::StringArray m_tips;
    int m_currentIndex = 0;
    juce::Array<int> m_hidden;
    bool m_disabled = false;
    bool m_enabled = true;
    bool m_suspended = false;
};
