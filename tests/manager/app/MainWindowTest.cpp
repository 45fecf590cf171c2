// Main window and its frame: the content's layout with and without a debug panel, the size
// limits, the saved window state, header buttons, overlays, full screen by dragging, and what the
// main window builds in and out of developer mode.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "manager/app/BaseMainWindow.h"
#include "manager/app/DebugPanel.h"
#include "manager/app/MainComponent.h"
#include "manager/app/MainWindow.h"
#include "manager/app/StatusBar.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/widgets/CustLookAndFeel.h"
#include "manager/widgets/ExternalLaunch.h"

namespace {

constexpr int kBarHeight = 26;

class FrameWindow : public BaseMainWindow {
public:
    FrameWindow() : BaseMainWindow("Frame") {}
    ~FrameWindow() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }
    void OnHeaderButtonToggled(int index, bool state) override { events.add("toggled " + juce::String(index) + (state ? " on" : " off")); }
    void OnHeaderButtonClicked(int index) override { events.add("clicked " + juce::String(index)); }
    juce::StringArray events;
};

class FrameTest : public ZAppTest::SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        bar.setSize(100, kBarHeight);
        panel.setSize(200, 10);
    }
    CustLookAndFeel lookAndFeel;
    juce::Component mainContent{"main"};
    juce::Component panel{"panel"};
    juce::Component bar{"bar"};
};

// Both layouts are built from fresh windows in one test; SCOPED_TRACE labels each failure with the
// case. The trailing {} passed to Setup means the header has no buttons.
TEST_F(FrameTest, ContentLayoutWithAndWithoutADebugPanel)
{
    ZELVOR_REQUIRE_DISPLAY();
    for (bool withPanel : {false, true}) {
        SCOPED_TRACE(withPanel);
        FrameWindow window;
        window.Setup(&lookAndFeel, &mainContent, withPanel ? &panel : nullptr, &bar, {});
        EXPECT_EQ(window.getWidth(), BaseMainWindow::kInitialWidth);
        EXPECT_EQ(window.getHeight(), BaseMainWindow::kInitialHeight);
        const auto& content = window.GetContent();
        const int w = content.getWidth();
        const int h = content.getHeight();
        EXPECT_EQ(bar.getBounds(), juce::Rectangle<int>(0, h - kBarHeight, w, kBarHeight));
        const int bottom = h - kBarHeight;
        if (withPanel) {
            // The panel sits 8 pixels in from the right edge and the main content runs from x = 8
            // up to the panel's left edge with no gap. Both start at y = 28, and their height
            // bottom - 36 leaves 28 above and 8 above the bar.
            EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(w - 200 - 8, 28, 200, bottom - 36));
            EXPECT_EQ(mainContent.getBounds(), juce::Rectangle<int>(8, 28, panel.getX() - 8, bottom - 36));
            EXPECT_EQ(mainContent.getRight(), panel.getX());
        } else {
            // Without a panel the main content takes the full width less an 8-pixel margin on each
            // side, so w - 16.
            EXPECT_EQ(mainContent.getBounds(), juce::Rectangle<int>(8, 28, w - 16, bottom - 36));
            EXPECT_EQ(mainContent.getBottom(), bar.getY() - 8);
        }
        // Setup installs the look-and-feel it is given as the default; FrameWindow's destructor
        // clears it again.
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &lookAndFeel);
        // The frame's own limits: the two title images side by side, 400 high.
        EXPECT_EQ(window.getConstrainer()->getMinimumWidth(),
                  window.GetTitleImage().getWidth() + window.GetTitleImage2().getWidth());
        EXPECT_EQ(window.getConstrainer()->getMinimumHeight(), 400);
    }
}

// Records the size the window had when it was first shown: a window manager maps it at that size.
class ShownSizeWindow : public FrameWindow {
public:
    void visibilityChanged() override
    {
        if (isVisible() && firstShown.isEmpty())
            firstShown = getBounds();
        FrameWindow::visibilityChanged();
    }
    juce::Rectangle<int> firstShown;
};

TEST_F(FrameTest, FirstShownAtLeastAtTheMinimumSize)
{
    ZELVOR_REQUIRE_DISPLAY();
    struct Case {
        juce::Point<int> minimum;
        int width, height;
    };
    // Each case gives the minimum passed to Setup and the size the window must have when first
    // shown. An empty minimum keeps the frame's initial size, and 900 by 1000 is larger than every
    // other size in play, so the window grows to it.
    const Case cases[] = {
        {{}, BaseMainWindow::kInitialWidth, BaseMainWindow::kInitialHeight},                    // the frame's own
        {{MainWindow::kMinimumWidth, MainWindow::kMinimumHeight}, MainWindow::kMinimumWidth, 800}, // the manager's
        {{900, 1000}, 900, 1000}, // larger than the start and than the state kept by the window before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum.toString());
        ShownSizeWindow window;
        window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {}, c.minimum);
        EXPECT_EQ(window.firstShown.getWidth(), c.width);
        EXPECT_EQ(window.firstShown.getHeight(), c.height);
        // The constrainer's minimum width is the larger of the given minimum and the two title
        // images' widths (296 + 233 = 529, per ArtworkHasItsSizes). So the empty case gives 529
        // and the third gives 900.
        EXPECT_EQ(window.getConstrainer()->getMinimumWidth(),
                  std::max(c.minimum.x, window.GetTitleImage().getWidth() + window.GetTitleImage2().getWidth()));
    }
}

TEST_F(FrameTest, ArtworkHasItsSizes)
{
    ZELVOR_REQUIRE_DISPLAY();
    FrameWindow window;
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
    // Other tests depend on these widths: 296 is where the second title image starts, and 296 +
    // 233 is the header's width.
    EXPECT_EQ(window.GetTitleImage().getBounds(), juce::Rectangle<int>(0, 0, 296, 61));
    EXPECT_EQ(window.GetTitleImage2().getBounds(), juce::Rectangle<int>(0, 0, 233, 61));
    EXPECT_EQ(window.GetBandStrip().getBounds(), juce::Rectangle<int>(0, 0, 1, 26));
    EXPECT_EQ(window.GetBackgroundTile().getBounds(), juce::Rectangle<int>(0, 0, 32, 32));
}

// The title image's emblem sits at (30, 30) of the image: green only when the image is drawn.
TEST_F(FrameTest, TitleImageOnlyInAWindowWiderThan500)
{
    ZELVOR_REQUIRE_DISPLAY();
    FrameWindow window;
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
    const juce::Point<int> at = window.GetHeaderImageArea().getPosition();
    // The pixel is taken from a 1 by 1 snapshot at an offset from the header image's top-left, so
    // x and y are in the image's coordinates.
    const auto pixel = [&](int x, int y) {
        return window.createComponentSnapshot({at.x + x, at.y + y, 1, 1}, true, 1.0f).getPixelAt(0, 0);
    };
    const auto isEmblem = [](juce::Colour c) { return c.getGreen() > 200 && c.getRed() < 80; };
    EXPECT_TRUE(isEmblem(pixel(30, 30))) << pixel(30, 30).toDisplayString(true);
    // The frame's own minimum width is 529, so without lowering the limits the 500-pixel setSize
    // would be clamped and the image would still be drawn.
    window.setResizeLimits(100, 100, 10000, 10000);
    window.setSize(500, 700);
    EXPECT_FALSE(isEmblem(pixel(30, 30))) << pixel(30, 30).toDisplayString(true);
    // The second title image still shows at x = 296: its text is light.
    bool light = false;
    // The scan covers a 120 by 40 region from x = 296 and stops at the first pixel brighter than
    // 0.7.
    for (int x = 296; x < 296 + 120 && !light; ++x)
        for (int y = 10; y < 50 && !light; ++y)
            light = pixel(x, y).getBrightness() > 0.7f;
    EXPECT_TRUE(light);
}

TEST_F(FrameTest, WindowStateIsRestoredAndSaved)
{
    ZELVOR_REQUIRE_DISPLAY();
    // The saved state is "x y w h". Setup must place the window exactly there.
    SetMainWindowPos("40 50 700 600");
    {
        FrameWindow window;
        window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
        EXPECT_EQ(window.getBounds(), juce::Rectangle<int>(40, 50, 700, 600));
        // The window is destroyed at the end of this block, and that is when its bounds are
        // written back.
        window.setBounds(60, 70, 650, 550);
    }
    // startsWith is used because only the leading four numbers are checked; the stored string is
    // not required to end there.
    EXPECT_TRUE(GetMainWindowPos().startsWith("60 70 650 550")) << GetMainWindowPos();
    const juce::File file = ManagerSettings::GetApplicationProperties()->getUserSettings()->getFile();
    EXPECT_TRUE(file.loadFileAsString().contains("60 70 650 550")); // flushed when the window went

    // An "fs" prefix restores full screen, and the four numbers are the bounds the window returns
    // to when it leaves full screen.
    SetMainWindowPos("fs 40 50 700 600");
    {
        FrameWindow window;
        window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
        EXPECT_TRUE(window.isFullScreen());
        window.setFullScreen(false);
        EXPECT_EQ(window.getBounds(), juce::Rectangle<int>(40, 50, 700, 600));
    }

    // A state that cannot be parsed falls back to the initial size.
    SetMainWindowPos("not a window state");
    FrameWindow window;
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
    EXPECT_EQ(window.getWidth(), BaseMainWindow::kInitialWidth);
    EXPECT_EQ(window.getHeight(), BaseMainWindow::kInitialHeight);
}

TEST_F(FrameTest, HeaderButtonsSitRightToLeftAndReportTheirIndex)
{
    ZELVOR_REQUIRE_DISPLAY();
    juce::TextButton a("a"), b("b");
    a.setSize(50, 20);
    b.setSize(70, 24);
    b.setClickingTogglesState(true);
    FrameWindow window;
    // The null entry still takes a slot, so a is index 0 and b is index 2; the empty slot is
    // counted 100 pixels wide in the row.
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {&a, nullptr, &b});
    const int w = window.GetContent().getWidth();
    int x = w - 86 - 70;
    EXPECT_EQ(b.getPosition(), juce::Point<int>(x, (32 - 24) / 2));
    // Moving left from b: a 10-pixel gap, 100 for the empty entry, another 10-pixel gap, then a's
    // own width of 50.
    x -= 10 + 100 + 10 + 50; // gap, the empty entry, gap, a
    EXPECT_EQ(a.getPosition(), juce::Point<int>(x, (32 - 20) / 2));
    // The limits make room for the row.
    EXPECT_EQ(window.getConstrainer()->getMinimumWidth(), 296 + 233 + (b.getRight() - a.getX()) + 10);

    // The callbacks arrive only after the message loop runs. a does not toggle, so it reports a
    // click; b toggles on its click, so it reports "toggled 2 on".
    a.triggerClick();
    b.triggerClick();
    ZTest::PumpMessages(10);
    EXPECT_EQ(window.events.joinIntoString(","), "clicked 0,toggled 2 on");
}

TEST_F(FrameTest, SocialButtonsSitAtTheTopRightAndOpenTheirPages)
{
    ZELVOR_REQUIRE_DISPLAY();
    std::vector<juce::URL> opened;
    // While the opener is in scope, URL opening is routed to this lambda, which records the URL
    // and reports success.
    ExternalLaunch::ScopedUrlOpener opener([&](const juce::URL& url) {
        opened.push_back(url);
        return true;
    });
    FrameWindow window;
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {});
    SocialNetworkButtons& social = window.GetContent().GetSocialButtons();
    EXPECT_TRUE(social.isVisible());
    // The buttons are 68 by 32 at x = w - 76, so they end 8 pixels from the content's right edge.
    EXPECT_EQ(social.getBounds(), juce::Rectangle<int>(window.GetContent().getWidth() - 76, 0, 68, 32));
    social.GetButton(1).triggerClick();
    // The page is opened after the click has gone through the message loop, so the test waits for
    // it rather than checking at once.
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].toString(true), SocialNetworkButtons::PageOf(1).toString(true));
}

TEST_F(FrameTest, OverlaysDisableWhatLiesUnder)
{
    ZELVOR_REQUIRE_DISPLAY();
    juce::TextButton header("h");
    header.setSize(40, 20);
    FrameWindow window;
    window.Setup(&lookAndFeel, &mainContent, nullptr, &bar, {&header});
    juce::Component first("first"), second("second");
    first.setSize(200, 100);
    second.setSize(100, 50);

    window.HideOverlay(&first); // never shown: nothing changes
    EXPECT_TRUE(mainContent.isEnabled());

    EXPECT_TRUE(window.ShowOverlay(&first));
    EXPECT_EQ(first.getParentComponent(), &window.GetContent());
    // An overlay is added to the content and centred on the window's size, not the content's.
    EXPECT_EQ(first.getPosition(), juce::Point<int>((window.getWidth() - 200) / 2, (window.getHeight() - 100) / 2));
    EXPECT_FALSE(mainContent.isEnabled());
    EXPECT_FALSE(header.isEnabled());
    EXPECT_TRUE(first.isEnabled());

    // Overlays stack: only the newest is enabled, and each one below it is disabled.
    window.ShowOverlay(&second);
    EXPECT_FALSE(first.isEnabled());
    EXPECT_TRUE(second.isEnabled());

    // Hiding the top overlay removes it from its parent and re-enables the one beneath. The
    // content and header stay disabled until the last overlay is hidden.
    window.HideOverlay(&second);
    EXPECT_TRUE(first.isEnabled());
    EXPECT_FALSE(mainContent.isEnabled());
    EXPECT_EQ(second.getParentComponent(), nullptr);
    window.HideOverlay(&first);
    EXPECT_TRUE(mainContent.isEnabled());
    EXPECT_TRUE(header.isEnabled());
    EXPECT_TRUE(window.GetOverlays().empty());
    // Running animations are stopped before the overlays and the window go out of scope.
    juce::Desktop::getInstance().getAnimator().cancelAllAnimations(false);
}

TEST(FrameDrag, TopRowMaximisesAndTwentyOnePixelsDownRestores)
{
    using A = BaseMainWindow::DragAction;
    // DecideDrag is a pure function of the pointer position, the display's area and whether the
    // window is full screen, so it runs without a display.
    const juce::Rectangle<int> display(0, 0, 1280, 1024);
    const struct {
        int y;
        bool fullScreen;
        A action;
    } cases[] = {{0, false, A::EnterFullScreen}, {0, true, A::None},          {1, false, A::None},
                 {20, true, A::None},            {21, true, A::LeaveFullScreen}, {500, false, A::None}};
    for (const auto& c : cases)
        EXPECT_EQ(BaseMainWindow::DecideDrag({300, c.y}, display, c.fullScreen), c.action) << c.y;
    // On a second display the top is that display's.
    EXPECT_EQ(BaseMainWindow::DecideDrag({1500, 100}, {1280, 100, 800, 600}, false), A::EnterFullScreen);
    // The position is kept and the size shrinks: 1001 by 999 becomes 800 by 799.
    EXPECT_EQ(BaseMainWindow::LeftFullScreenBounds({10, 30, 1001, 999}), juce::Rectangle<int>(10, 30, 800, 799));
}

// ---- the main window -------------------------------------------------------------------------

class MainWindowTest : public ZAppTest::SettingsFixture {};

TEST_F(MainWindowTest, BuildsEverythingAndKeepsItsMinimumSize)
{
    ZELVOR_REQUIRE_DISPLAY();
    // A stored 300 by 200 state must not shrink the manager below its limits.
    SetMainWindowPos("10 10 300 200"); // smaller than the window allows
    // No switches and an unused port: the window builds its full set of parts, but no debug panel.
    MainWindow window(ManagerSwitches::FromCommandLine(""), ZAppTest::UnusedPort());
    ASSERT_NE(window.GetEngine(), nullptr);
    ASSERT_NE(window.GetMainComponent(), nullptr);
    ASSERT_NE(window.GetStatusBar(), nullptr);
    EXPECT_EQ(window.GetDebugPanel(), nullptr);
    EXPECT_EQ(window.getName(), "Zelvor Manager");
    EXPECT_GE(window.getWidth(), 800);
    EXPECT_GE(window.getHeight(), 700);
    // setBoundsConstrained goes through the constrainer, so the 100 by 100 request is clamped up
    // to the minimum.
    window.setBoundsConstrained({0, 0, 100, 100});
    EXPECT_GE(window.getWidth(), 800);
    EXPECT_GE(window.getHeight(), 700);
    EXPECT_EQ(window.GetContent().GetMainContent(), window.GetMainComponent());
    // With no debug panel, the tabs span the content with the same 8-pixel margins as the frame
    // layout.
    EXPECT_EQ(window.GetMainComponent()->getX(), 8);
    EXPECT_EQ(window.GetMainComponent()->getRight(), window.GetContent().getWidth() - 8);
    EXPECT_TRUE(window.isVisible());
    // The status label changes only after messages are pumped, so the test waits for the text.
    EXPECT_TRUE(ZTest::PumpUntil([&] { return window.GetStatusBar()->GetStateLabel().getText() == "No Zelvor"; }));
}

TEST_F(MainWindowTest, DeveloperModeAddsTheDebugPanelBesideTheTabs)
{
    ZELVOR_REQUIRE_DISPLAY();
    MainWindow window(ManagerSwitches::FromCommandLine("-developer"), ZAppTest::UnusedPort());
    DebugPanelComponent* panel = window.GetDebugPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->getWidth(), DebugPanelComponent::kInitialWidth);
    // The panel is placed directly to the right of the tabs, with no gap.
    EXPECT_EQ(window.GetMainComponent()->getRight(), panel->getX());
    EXPECT_TRUE(panel->GetSpy()->isShowing());
    // The spy hears the engine of the window.
    window.GetEngine()->EnterLock();
    window.GetEngine()->NotifyNetwork(5, ZVNS::Endpoint());
    window.GetEngine()->LeaveLock();
    EXPECT_TRUE(ZTest::PumpUntil([&] { return panel->GetSpy()->GetTable().getNumRows() >= 1; }));
}

// The header's title images start at the window's top-left corner, over the title bar's row, and
// the row of tabs begins below every drawn pixel of them: no tab covers the logo or its name.
TEST_F(MainWindowTest, TheTabRowLeavesTheHeaderLogoUncovered)
{
    ZELVOR_REQUIRE_DISPLAY();
    MainWindow window(ManagerSwitches::FromCommandLine(""), ZAppTest::UnusedPort());
    // A fixed size makes the tab layout the same on every run.
    window.setSize(1280, 1000);
    const juce::Rectangle<int> header = window.GetHeaderImageArea();
    EXPECT_EQ(header, juce::Rectangle<int>(0, 0, 296 + 233, 61));
    // The drawn pixels of the two images, in the window's coordinates.
    juce::Rectangle<int> drawn;
    int x0 = header.getX();
    for (const juce::Image* image : {&window.GetTitleImage(), &window.GetTitleImage2()}) {
        for (int y = 0; y < image->getHeight(); ++y)
            for (int x = 0; x < image->getWidth(); ++x)
                if (image->getPixelAt(x, y).getAlpha() > 0)
                    drawn = drawn.getUnion({x0 + x, header.getY() + y, 1, 1});
        x0 += image->getWidth();
    }
    // If both images were fully transparent, the box would be empty and every tab check below
    // would pass without testing anything.
    ASSERT_FALSE(drawn.isEmpty());
    MainComponent* main = window.GetMainComponent();
    ASSERT_NE(main, nullptr);
    ASSERT_GT(main->GetNumTabs(), 0);
    for (int i = 0; i < main->GetNumTabs(); ++i) {
        TabButton* button = main->GetTabButton(i);
        // Each tab's bounds are converted into window coordinates so they can be compared with the
        // header, which starts at the window's origin.
        const juce::Rectangle<int> tab = window.getLocalArea(button, button->getLocalBounds());
        EXPECT_GE(tab.getY(), drawn.getBottom()) << "tab " << i << " at " << tab.toString().toStdString()
                                                 << ", header drawn down to " << drawn.getBottom();
    }
    // What shows at the logo's centre is the logo, not a tab.
    const juce::Colour c = window.createComponentSnapshot({30, 30, 1, 1}, true, 1.0f).getPixelAt(0, 0);
    EXPECT_TRUE(c.getGreen() > 200 && c.getRed() < 80) << c.toDisplayString(true);
}

} // namespace
