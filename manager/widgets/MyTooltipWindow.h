#pragma once
// Shows the tooltip of the control under the mouse in a small window of its own. It polls the
// mouse, waits for a moment of stillness before a first tip, then switches at once from tip to
// tip while tips are showing. Polling stops once nothing changes and no tip waits to show, and
// starts again at the next mouse event in any window of the program. With the show-all switch off only tips that carry an error,
// warning or visible marker show, so warnings stay visible while help is off. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class MyTooltipWindow : public juce::Component, public juce::Timer {
public:
    static constexpr int kTickMs = 123;
    static constexpr int kDefaultDelayMs = 800;
    static constexpr juce::uint32 kHideGraceMs = 500;
    static constexpr int kMoveThreshold = 12;
    static constexpr int kOffsetX = 24;
    static constexpr int kOffsetY = 6;
    // windowIsTemporary | windowHasDropShadow | windowIgnoresKeyPresses
    static constexpr int kDesktopStyle = 0x502;
    static constexpr const char* kErrorMarker = "$Error$";
    static constexpr const char* kWarningMarker = "$Warning$";
    static constexpr const char* kVisibleMarker = "$Visible$";

    // What the window reads of the mouse, the desktop and the clock; the default reads JUCE's
    // desktop and the approximate millisecond counter, tests give their own.
    class Environment {
    public:
        virtual ~Environment() = default;
        virtual juce::uint32 Now() = 0;
        virtual bool MouseCanHover() = 0;
        virtual juce::Component* ComponentUnderMouse() = 0;
        virtual juce::Point<int> MouseScreenPosition() = 0;
        virtual int ClickCounter() = 0;
        virtual int WheelCounter() = 0;
        virtual bool IsForeground() = 0;
        virtual bool IsMouseButtonDown() = 0;
        // The user area of the display that holds the point.
        virtual juce::Rectangle<int> UserAreaAt(juce::Point<int> screenPoint) = 0;
    };
    static std::unique_ptr<Environment> CreateDesktopEnvironment();

    MyTooltipWindow();
    explicit MyTooltipWindow(std::unique_ptr<Environment> environment);
    ~MyTooltipWindow() override;

    // Whoever changes the switch hides the tip afterwards (HideTip).
    bool showAll = true;
    int delay = kDefaultDelayMs;

    void ShowTip(const juce::String& text);
    // Whether ShowTip shows this text under the show-all switch.
    bool WouldShow(const juce::String& text) const;
    void HideTip();
    juce::String TipForComponent(juce::Component* component);
    const juce::String& GetTipShowing() const { return m_tipShowing; }
    juce::uint32 GetLastHideTime() const { return m_lastHideTime; }

    // Where a tip of size (w, h) goes for a mouse in an area: beside the mouse, away from the
    // area's nearer halves, pushed back inside the area.
    static juce::Rectangle<int> PlaceTip(int w, int h, juce::Point<int> mouse, juce::Rectangle<int> area);

    // The mouse did something: polling restarts (where the mouse can hover).
    void Wake();
    bool IsPolling() const { return isTimerRunning(); }

    void timerCallback() override;
    void mouseEnter(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

private:
    // Hears the mouse in a window and wakes the tip window.
    class MouseWatch : public juce::MouseListener {
    public:
        explicit MouseWatch(MyTooltipWindow& w) : owner(w) {}
        void mouseMove(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseEnter(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseExit(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseDown(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseUp(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseDrag(const juce::MouseEvent&) override { owner.Wake(); }
        void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override { owner.Wake(); }

    private:
        MyTooltipWindow& owner;
    };

    // One poll; active tells whether the next tick still has work.
    void Poll(bool& active);
    // Listens to the mouse in every window on the desktop not listened to yet.
    void WatchWindows();

    std::unique_ptr<Environment> m_env;
    juce::Point<int> m_lastMousePos;
    int m_clicksSeen = 0;
    int m_wheelMovesSeen = 0;
    juce::uint32 m_lastChangeTime = 0;
    juce::uint32 m_lastHideTime = 0;
    juce::Component* m_lastComponent = nullptr; // compared only, never dereferenced
    juce::String m_tipShowing;
    juce::String m_lastTip;
    MouseWatch m_mouseWatch{*this};
    std::vector<juce::WeakReference<juce::Component>> m_watched;
};
