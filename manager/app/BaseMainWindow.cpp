/*
 * Builds the manager's main window frame and lays out its content. ContentComponent keeps
 * non-owned pointers to the main content, debug panel, status bar and header buttons that Setup
 * hands it. It places them in resized, passes header-button clicks to the window's pure virtual
 * handlers by the index stored on each button, and follows size changes the main content makes on
 * itself. The window paints artwork loaded in Setup, turns a drag to a display's top into full
 * screen, and stacks overlay panels so that only the newest one takes input. Forget must run
 * before the owner deletes the components; the window's destructor calls it and saves the window
 * state first.
 */
#include "manager/app/BaseMainWindow.h"

#include <algorithm>

#include "manager/app/AppArtwork.h"
#include "manager/shell/ManagerSettings.h"

namespace {
// Property under which Setup stores each header button's position in the vector; buttonClicked
// reads it back.
constexpr const char* kIndexProperty = "Index";
}

// ---- content --------------------------------------------------------------------------------

BaseMainWindow::ContentComponent::ContentComponent(BaseMainWindow& window) : owner(window)
{
    addAndMakeVisible(socialButtons);
}

// If the window's destructor already called Forget, the pointers are null and this call does
// nothing.
BaseMainWindow::ContentComponent::~ContentComponent() { Forget(); }

void BaseMainWindow::ContentComponent::Setup(juce::Component* main, juce::Component* panel, juce::Component* bar,
                                             const std::vector<juce::Button*>& buttons)
{
    mainContent = main;
    debugPanel = panel;
    statusBar = bar;
    headerButtons = buttons;
    // Listening to the main content lets componentMovedOrResized follow the sizes it sets on
    // itself.
    if (mainContent) {
        addAndMakeVisible(mainContent);
        mainContent->addComponentListener(this);
    }
    if (debugPanel)
        addAndMakeVisible(debugPanel);
    // Null entries stay in the vector so that the other buttons keep indices matching their
    // places; in resized a null entry only leaves a gap.
    for (size_t i = 0; i < headerButtons.size(); ++i)
        if (juce::Button* b = headerButtons[i]) {
            b->getProperties().set(kIndexProperty, int(i));
            b->addListener(this);
            addAndMakeVisible(b);
        }
    if (statusBar)
        addAndMakeVisible(statusBar);
}

// Listeners are removed before the children, and the pointers are cleared last, so a second call
// finds nothing left to touch.
void BaseMainWindow::ContentComponent::Forget()
{
    if (mainContent)
        mainContent->removeComponentListener(this);
    for (juce::Button* b : headerButtons)
        if (b)
            b->removeListener(this);
    for (juce::Component* c : {mainContent, debugPanel, statusBar})
        if (c)
            removeChildComponent(c);
    for (juce::Button* b : headerButtons)
        if (b)
            removeChildComponent(b);
    mainContent = debugPanel = statusBar = nullptr;
    headerButtons.clear();
}

void BaseMainWindow::ContentComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // With the native title bar, the header row moves down by 30 so that it does not start at the
    // window's very top.
    const int y0 = owner.isUsingNativeTitleBar() ? kNativeTitleBarOffset : 0;
    socialButtons.setTopLeftPosition(w - kSocialButtonsRightOffset, y0);
    // Header buttons are placed right to left, starting 86 left of the right edge. With w = 600
    // and two buttons 80 wide, the last goes at x = 434 and the first at 344, each centred
    // vertically in the 32-high row; a null entry takes 100.
    int x = w - kHeaderButtonsStart;
    for (auto it = headerButtons.rbegin(); it != headerButtons.rend(); ++it) {
        if (juce::Button* b = *it) {
            x -= b->getWidth();
            b->setTopLeftPosition(x, y0 + (kHeaderRowHeight - b->getHeight()) / 2);
        } else {
            x -= kNullHeaderButtonWidth;
        }
        x -= kHeaderButtonGap;
    }
    // The status bar takes its own height at the bottom, and the main area ends above it.
    int bottom = h;
    if (statusBar) {
        statusBar->setBounds(0, h - statusBar->getHeight(), w, statusBar->getHeight());
        bottom = statusBar->getY();
    }
    if (mainContent) {
        // layingOut stays true while bounds are set here, so componentMovedOrResized does not
        // answer this layout with a setSize that would call resized again.
        const juce::ScopedValueSetter<bool> flag(layingOut, true);
        // The debug panel keeps its width at the right margin, and the main content runs from the
        // left margin to the panel's left edge; both start at 28 and end 8 above the bottom.
        if (debugPanel) {
            const int dw = debugPanel->getWidth();
            debugPanel->setBounds(w - dw - kMargin, kTop, dw, bottom - kVerticalMargins);
            mainContent->setBounds(kMargin, kTop, debugPanel->getX() - kMargin, bottom - kVerticalMargins);
        } else {
            mainContent->setBounds(kMargin, kTop, w - 2 * kMargin, bottom - kVerticalMargins);
        }
    }
}

void BaseMainWindow::ContentComponent::buttonClicked(juce::Button* button)
{
    const int index = button->getProperties()[kIndexProperty];
    // Toggle buttons report their new state; other buttons report a plain click.
    if (button->getClickingTogglesState())
        owner.OnHeaderButtonToggled(index, button->getToggleState());
    else
        owner.OnHeaderButtonClicked(index);
}

void BaseMainWindow::ContentComponent::componentMovedOrResized(juce::Component& c, bool, bool wasResized)
{
    // Only a resize the main content makes on itself counts; moves, and sizes set here by resized,
    // are ignored.
    if (&c != mainContent || !wasResized || layingOut)
        return;
    // The content takes the main content's size, and the window follows because it was given the
    // content with resize-to-fit.
    setSize(c.getWidth(), c.getHeight());
}

// ---- window -----------------------------------------------------------------------------------

BaseMainWindow::BaseMainWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colour(kBackgroundColour), juce::DocumentWindow::allButtons, true),
      titleImageData(AppArtwork::TitleImage_png), titleImageSize(AppArtwork::TitleImage_pngSize), content(*this)
{
    // The window is sized from its content when it receives it, so a zero-sized content first gets
    // a 300 by 200 starting size.
    if (content.getWidth() == 0 || content.getHeight() == 0)
        content.setSize(kInitialContentWidth, kInitialContentHeight);
    // The content is a member destroyed with the window, so the window must not own it.
    setContentNonOwned(&content, true);
}

BaseMainWindow::~BaseMainWindow()
{
    // Animations are cancelled before anything is torn down, leaving the animated components where
    // they are.
    juce::Desktop::getInstance().getAnimator().cancelAllAnimations(false);
    // The window state is stored and the settings written out before the content lets go of the
    // components.
    SetMainWindowPos(getWindowStateAsString());
    if (juce::ApplicationProperties* settings = ManagerSettings::GetApplicationProperties())
        settings->saveIfNeeded();
    // Forget runs before clearContentComponent so that no listeners or child links to the
    // components remain.
    content.Forget();
    clearContentComponent();
}

void BaseMainWindow::Setup(juce::LookAndFeel* lookAndFeel, juce::Component* mainContent, juce::Component* debugPanel,
                           juce::Component* statusBar, const std::vector<juce::Button*>& headerButtons,
                           juce::Point<int> minimumSize)
{
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel);
    // The title image comes from the data a subclass may set; the other three come from the
    // embedded artwork.
    titleImage = juce::ImageCache::getFromMemory(titleImageData, int(titleImageSize));
    titleImage2 = AppArtwork::Load(AppArtwork::TitleImage2_png, AppArtwork::TitleImage2_pngSize);
    bandStrip = AppArtwork::Load(AppArtwork::BandStrip_png, AppArtwork::BandStrip_pngSize);
    backgroundTile = AppArtwork::Load(AppArtwork::BackgroundTile_png, AppArtwork::BackgroundTile_pngSize);

    content.Setup(mainContent, debugPanel, statusBar, headerButtons);
    // The resizable border first: added later, it would widen a window that fits its content.
    setResizable(true, false);
    // The window gets its starting size and is laid out at once, which sets the header buttons'
    // bounds that the width limit below measures.
    setSize(kInitialWidth, kInitialHeight);
    content.resized();

    // The minimum width is both title images plus the span of all header buttons and a gap of 10.
    // With images 300 and 100 wide and buttons spanning 200, the limit is 610, or minimumSize.x if
    // that is larger; the height is at least 400.
    int minWidth = titleImage.getWidth() + titleImage2.getWidth();
    juce::Rectangle<int> span;
    for (juce::Button* b : headerButtons)
        if (b)
            span = span.isEmpty() ? b->getBounds() : span.getUnion(b->getBounds());
    if (!span.isEmpty())
        minWidth += span.getWidth() + kHeaderButtonsGap;
    setResizeLimits(std::max(minWidth, minimumSize.x), std::max(int(kMinimumHeight), minimumSize.y), kMaximumSize,
                    kMaximumSize);

    const juce::String state = GetMainWindowPos();
    // A full-screen state is restored over its bounds, so that leaving full screen returns to them
    // (JUCE keeps as the bounds to return to those the window had before the restore).
    if (state.trimStart().startsWithIgnoreCase("fs"))
        restoreWindowStateFromString(state.trimStart().substring(2));
    // Any saved state is applied here; for a full-screen state, this second call restores full
    // screen over the bounds the first call set.
    if (state.isNotEmpty())
        restoreWindowStateFromString(state);
    // Constraining the restored bounds keeps a saved position that no longer fits the displays
    // within them.
    setBoundsConstrained(getBounds());
    setVisible(true);
}

// Full screen is entered only when the mouse is exactly on the display's top row while the window
// is not full screen. It is left only once the mouse is more than 20 below that row while the
// window is full screen. Between the two nothing changes, so the window does not flip back and
// forth.
BaseMainWindow::DragAction BaseMainWindow::DecideDrag(juce::Point<int> mouse, juce::Rectangle<int> total,
                                                      bool fullScreen)
{
    if (mouse.y == total.getY() && !fullScreen)
        return DragAction::EnterFullScreen;
    if (mouse.y > total.getY() + kFullScreenLeaveDistance && fullScreen)
        return DragAction::LeaveFullScreen;
    return DragAction::None;
}

// The window keeps the user area's top-left corner and takes 80 percent of its size: a 1920 by
// 1040 user area gives 1536 by 832.
juce::Rectangle<int> BaseMainWindow::LeftFullScreenBounds(juce::Rectangle<int> user)
{
    return {user.getX(), user.getY(), int(float(user.getWidth()) * kLeftFullScreenScale),
            int(float(user.getHeight()) * kLeftFullScreenScale)};
}

void BaseMainWindow::mouseDrag(const juce::MouseEvent& e)
{
    const juce::Point<int> mouse = e.getScreenPosition();
    // Without a display under the mouse, or when no action applies, the drag moves the window as
    // usual; a chosen action consumes the drag.
    if (const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getDisplayForPoint(mouse)) {
        switch (DecideDrag(mouse, display->totalArea, isFullScreen())) {
        case DragAction::EnterFullScreen:
            setFullScreen(true);
            return;
        case DragAction::LeaveFullScreen:
            setFullScreen(false);
            setBounds(LeftFullScreenBounds(display->userArea));
            return;
        case DragAction::None:
            break;
        }
    }
    juce::DocumentWindow::mouseDrag(e);
}

void BaseMainWindow::paint(juce::Graphics& g)
{
    // Background, border and the window's own title bar, whose band strip runs the whole width.
    {
        // It leaves the context clipped to the title bar.
        juce::Graphics::ScopedSaveState state(g);
        juce::DocumentWindow::paint(g);
    }
    // The area below the title bar, or the whole window when it has none, is tiled with the
    // background image.
    const int top = getTitleBarArea().getBottom();
    if (backgroundTile.isValid()) {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(0, top, getWidth(), getHeight() - top);
        g.setTiledImageFill(backgroundTile, 0, 0, 1.0f);
        g.fillAll();
    }
    // The header artwork starts at the window's top-left corner, over the title bar's row, so that
    // the content's top row (the tabs) begins below the logo.
    const juce::Rectangle<int> header = GetHeaderImageArea();
    // The first title image is drawn only in windows wider than 500, but the second keeps its
    // place after it.
    if (getWidth() > kTitleImageMinWindowWidth && titleImage.isValid())
        g.drawImageAt(titleImage, header.getX(), header.getY());
    if (titleImage2.isValid())
        g.drawImageAt(titleImage2, header.getX() + titleImage.getWidth(), header.getY());
    // Without a title bar of the window's own, the band strip goes on right of the images.
    if (top == 0 && bandStrip.isValid()) {
        const int x = header.getRight();
        g.setTiledImageFill(bandStrip, 0, 0, 1.0f);
        g.fillRect(x, 0, juce::jmax(0, getWidth() - x), bandStrip.getHeight());
    }
}

juce::Rectangle<int> BaseMainWindow::GetHeaderImageArea() const
{
    return {0, 0, titleImage.getWidth() + titleImage2.getWidth(),
            juce::jmax(titleImage.getHeight(), titleImage2.getHeight())};
}

// Each new overlay is centred using the window's size and fades in over 200 ms. It disables the
// main content, the header buttons and every earlier overlay, so only the newest takes input.
// Always returns true.
bool BaseMainWindow::ShowOverlay(juce::Component* panel)
{
    overlays.push_back(panel);
    content.addChildComponent(panel);
    panel->setTopLeftPosition((getWidth() - panel->getWidth()) / 2, (getHeight() - panel->getHeight()) / 2);
    panel->setAlpha(0.0f);
    panel->setVisible(true);
    juce::Desktop::getInstance().getAnimator().fadeIn(panel, kOverlayFadeMs);
    if (juce::Component* main = content.GetMainContent())
        main->setEnabled(false);
    for (juce::Button* b : content.GetHeaderButtons())
        if (b)
            b->setEnabled(false);
    for (size_t i = 0; i + 1 < overlays.size(); ++i)
        overlays[i]->setEnabled(false);
    panel->toFront(true);
    return true;
}

void BaseMainWindow::HideOverlay(juce::Component* panel)
{
    // A panel not shown as an overlay is ignored.
    auto it = std::find(overlays.begin(), overlays.end(), panel);
    if (it == overlays.end())
        return;
    overlays.erase(it);
    if (panel->isVisible()) {
        // A showing panel fades out through an animator proxy, so the real panel can be hidden and
        // removed at once.
        if (panel->isShowing())
            juce::Desktop::getInstance().getAnimator().animateComponent(panel, panel->getBounds(), 0.0f,
                                                                        kOverlayFadeMs, true, 1.0, 1.0);
        panel->setVisible(false);
        content.removeChildComponent(panel);
    }
    // When the last overlay is gone, everything is enabled again; otherwise only the overlay now
    // on top is enabled.
    if (overlays.empty()) {
        if (juce::Component* main = content.GetMainContent())
            main->setEnabled(true);
        for (juce::Button* b : content.GetHeaderButtons())
            if (b)
                b->setEnabled(true);
    } else {
        overlays.back()->setEnabled(true);
    }
}
