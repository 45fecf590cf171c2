#pragma once
// The frame of the manager's single top-level window: textured background and header artwork, the
// layout of the window's content (main content, optional debug panel, status bar, header buttons),
// the window position saved under "mainWindowPos", full screen when dragged to the top of a
// display, and overlay panels shown inside the window. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

#include "manager/tabs/support/SocialNetworkButtons.h"
#include "manager/widgets/MyTooltipWindow.h"

class BaseMainWindow : public juce::DocumentWindow {
public:
    static constexpr int kInitialWidth = 600;
    static constexpr int kInitialHeight = 800;
    static constexpr int kInitialContentWidth = 300;
    static constexpr int kInitialContentHeight = 200;
    static constexpr int kMinimumHeight = 400;
    static constexpr int kMaximumSize = 10000;
    static constexpr int kTitleImageMinWindowWidth = 500;
    static constexpr int kHeaderButtonsGap = 10;
    static constexpr int kOverlayFadeMs = 200;
    static constexpr int kFullScreenLeaveDistance = 20;
    static constexpr float kLeftFullScreenScale = 0.8f;
    static constexpr juce::uint32 kBackgroundColour = 0xFFD3D3D3;

    class ContentComponent : public juce::Component,
                             public juce::Button::Listener,
                             public juce::ComponentListener {
    public:
        static constexpr int kNativeTitleBarOffset = 30;
        static constexpr int kSocialButtonsRightOffset = 76;
        static constexpr int kHeaderButtonsStart = 86;
        static constexpr int kHeaderRowHeight = 32;
        static constexpr int kNullHeaderButtonWidth = 100;
        static constexpr int kHeaderButtonGap = 10;
        static constexpr int kMargin = 8;
        static constexpr int kTop = 28;
        static constexpr int kVerticalMargins = 36;

        explicit ContentComponent(BaseMainWindow& window);
        ~ContentComponent() override;

        void Setup(juce::Component* mainContent, juce::Component* debugPanel, juce::Component* statusBar,
                   const std::vector<juce::Button*>& headerButtons);
        // Forgets the components (before their owner deletes them).
        void Forget();

        juce::Component* GetMainContent() const { return mainContent; }
        juce::Component* GetDebugPanel() const { return debugPanel; }
        juce::Component* GetStatusBar() const { return statusBar; }
        const std::vector<juce::Button*>& GetHeaderButtons() const { return headerButtons; }
        SocialNetworkButtons& GetSocialButtons() { return socialButtons; }

        void resized() override;
        void buttonClicked(juce::Button* button) override;
        void componentMovedOrResized(juce::Component& component, bool moved, bool resized) override;

    private:
        BaseMainWindow& owner;
        std::vector<juce::Button*> headerButtons;
        juce::Component* mainContent = nullptr;
        juce::Component* debugPanel = nullptr;
        juce::Component* statusBar = nullptr;
        bool layingOut = false;
        SocialNetworkButtons socialButtons;
    };

    explicit BaseMainWindow(const juce::String& title);
    ~BaseMainWindow() override;

    // Lays the window out and shows it. The window is never shown smaller than its header needs
    // nor than minimumSize (a window manager would otherwise map it small and then grow it).
    void Setup(juce::LookAndFeel* lookAndFeel, juce::Component* mainContent, juce::Component* debugPanel,
               juce::Component* statusBar, const std::vector<juce::Button*>& headerButtons,
               juce::Point<int> minimumSize = {});
    bool ShowOverlay(juce::Component* panel);
    void HideOverlay(juce::Component* panel);

    virtual void OnHeaderButtonToggled(int index, bool state) = 0;
    virtual void OnHeaderButtonClicked(int index) = 0;

    ContentComponent& GetContent() { return content; }
    MyTooltipWindow& GetTooltipWindow() { return tooltipWindow; }
    const std::vector<juce::Component*>& GetOverlays() const { return overlays; }
    const juce::Image& GetTitleImage() const { return titleImage; }
    const juce::Image& GetTitleImage2() const { return titleImage2; }
    // Where the two title images are drawn side by side, in the window's coordinates.
    juce::Rectangle<int> GetHeaderImageArea() const;
    const juce::Image& GetBandStrip() const { return bandStrip; }
    const juce::Image& GetBackgroundTile() const { return backgroundTile; }

    // What a drag of the mouse to a screen position does to the window (the display's total and
    // user areas given); the decision is separate from the drag so it can be checked on its own.
    enum class DragAction { None, EnterFullScreen, LeaveFullScreen };
    static DragAction DecideDrag(juce::Point<int> mouse, juce::Rectangle<int> displayTotal, bool fullScreen);
    // The bounds a window takes when a drag makes it leave full screen.
    static juce::Rectangle<int> LeftFullScreenBounds(juce::Rectangle<int> displayUser);

    void paint(juce::Graphics& g) override;
    void mouseDrag(const juce::MouseEvent& e) override;

protected:
    // A subclass may replace the title image before Setup.
    const void* titleImageData;
    size_t titleImageSize;

private:
    MyTooltipWindow tooltipWindow;
    ContentComponent content;
    std::vector<juce::Component*> overlays;
    juce::Image titleImage;
    juce::Image titleImage2;
    juce::Image bandStrip;
    juce::Image backgroundTile;

    JUCE_DECLARE_NON_COPYABLE(BaseMainWindow)
};
