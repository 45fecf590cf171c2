#pragma once
// The manager's tab container: a row of tab buttons above a framed content area showing one
// content component at a time. Subclasses hear when a tab's content is shown or hidden.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class TabButton : public juce::Button, public juce::Timer {
public:
    static constexpr int kBlinkPeriodMs = 50;
    static constexpr float kBlinkStep = 0.05f;

    explicit TabButton(const juce::String& name);
    ~TabButton() override;

    void SetBlinking(bool on);
    bool IsBlinking() const { return isTimerRunning(); }
    float GetBlinkOpacity() const { return blinkOpacity; }
    bool firstTab = false;
    bool lastTab = false;

    void timerCallback() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    float blinkOpacity = 0.0f;
};

class TabbedBox : public juce::Component, public juce::Button::Listener {
public:
    static constexpr int kTabWidth = 128;
    static constexpr int kTabHeight = 46;
    static constexpr int kContentX = 6;
    static constexpr int kContentY = 44;
    static constexpr int kContentWidthMargin = 12;
    static constexpr int kContentHeightMargin = 52;

    struct TabEntry {
        juce::String name;
        juce::Component* content = nullptr;
        std::unique_ptr<TabButton> button;
        bool ownsContent = false;
    };

    TabbedBox();
    ~TabbedBox() override;

    void AddTab(juce::Component* content, const juce::String& name, bool blinking, bool ownsContent);
    // An index not below the number of tabs leaves no tab shown.
    void SetCurrentTab(int index);
    void SetTabBlinking(juce::Component* content, bool on);
    // Deletes the buttons (and the contents the box owns); the current tab is hidden first.
    void ClearTabs();

    int GetCurrentTab() const { return current; }
    int GetNumTabs() const { return int(tabs.size()); }
    TabButton* GetTabButton(int index) const;
    juce::Component* GetTabContent(int index) const;

    // Hooks for subclasses.
    virtual void OnTabShown(juce::Component* content) { juce::ignoreUnused(content); }
    virtual void OnTabHidden(juce::Component* content) { juce::ignoreUnused(content); }

    void resized() override;
    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;

private:
    std::vector<TabEntry> tabs;
    int current = -1;
    juce::Image backgroundTile;

    JUCE_DECLARE_NON_COPYABLE(TabbedBox)
};
