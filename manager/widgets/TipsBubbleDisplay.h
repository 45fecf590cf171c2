#pragma once
// The tips' bubbles: each tip is a self-closing notification bubble with "Hide" (never show this
// tip again) and "Next" (show the following tip now) links. One tip is on screen at a time: a new
// one replaces the shown one, and none shows while a snapshot is being saved or restored (the
// bubble manager keeps them apart). The tips' logic stands apart (TipsBubbles); this is where it
// shows them. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "manager/shell/Tips.h"
#include "manager/widgets/NotificationBubbles.h"

// The small icons of the bubbles, drawn once (32 x 32 unless said).
namespace BubbleIcons {
juce::Image Tip();
juce::Image Assignment();
juce::Image Snapshot();
juce::Image Network();
// 16 x 16, beside a clickable footer.
juce::Image Pointer();
} // namespace BubbleIcons

class TipDisplay : public BaseNotificationBubble, public juce::Button::Listener {
public:
    static constexpr int kLinkWidth = 26;
    static constexpr int kLinkHeight = 14;

    TipDisplay(int index, const juce::String& title, const juce::String& text, TipsBubbles* owner);
    ~TipDisplay() override;

    void Prepare(int width) override;
    bool IsTip() const override { return true; }
    void resized() override;
    void buttonClicked(juce::Button* button) override;

    int GetIndex() const { return index; }
    juce::HyperlinkButton& GetHideButton() { return hideButton; }
    juce::HyperlinkButton& GetNextButton() { return nextButton; }

private:
    int index;
    juce::String tipTitle;
    juce::String tipText;
    TipsBubbles* owner;
    juce::HyperlinkButton hideButton;
    juce::HyperlinkButton nextButton;
};

class TipsBubbleDisplay : public TipsBubbles::Display {
public:
    explicit TipsBubbleDisplay(NotificationBubbleManager& manager);
    // The tips the bubbles' links act on (set once both exist).
    void SetTips(TipsBubbles* tips) { this->tips = tips; }

    void ShowTip(int index, const juce::String& title, const juce::String& text) override;
    void CloseCurrentTip() override;

    TipDisplay* GetCurrentTip() const { return current.getComponent(); }

private:
    NotificationBubbleManager& manager;
    TipsBubbles* tips = nullptr;
    juce::Component::SafePointer<TipDisplay> current;
};
