// The shared-display dialog driven through its engine notifications (called here from another
// thread, as the engine does), its buttons and its keys; the modal run is scripted. The traffic
// with a real display client over the network is the end-to-end test's.
#include <gtest/gtest.h>

#include <thread>

#include "AppTestSupport.h"
#include "manager/app/BaseMainWindow.h"
#include "manager/app/PopupSharedDisplay.h"
#include "manager/guisupport/GuiTest.h"

using namespace ZTest;

namespace {

// HostWindow is a concrete frame that ignores header buttons. It exists only to host the dialog as
// an overlay.
class HostWindow : public BaseMainWindow {
public:
    HostWindow() : BaseMainWindow("Host") {}
    void OnHeaderButtonToggled(int, bool) override {}
    void OnHeaderButtonClicked(int) override {}
};

const ZVNS::DeviceID kClient(1, 40, 0x1234, 0);

// Calls the notification on a thread of its own, as the engine would.
void FromEngine(const std::function<void()>& fn)
{
    // Joining means the notification has finished before the test goes on. Any UI work it hands to
    // the message thread shows only after pumping.
    std::thread t(fn);
    t.join();
}

using Display = PopupSharedDisplay::Display;

TEST(SharedDisplayGrid, TextIsPlacedByCellAndCutAtTheEndOfTheScreen)
{
    Display grid;
    // The grid is 4 columns by 2 rows, so the screen is 8 characters and starts as spaces.
    grid.SetGrid(4, 2);
    EXPECT_EQ(grid.GetText(), juce::String("        "));
    struct Case {
        int column, row;
        const char* text;
        const char* screen;
    };
    // Text goes in at position row * columns + column and runs on from there. For example, (2, 1)
    // is position 6, so "xyz" writes x at 6 and y at 7 and z is cut off. (0, 2) is position 8,
    // already past the end.
    const Case cases[] = {
        {1, 0, "ab", " ab     "},
        {2, 1, "xyz", " ab   xy"},   // cut at the last cell
        {3, 1, "QRS", " ab   xQ"},   // the last cell takes one character
        {0, 2, "gone", " ab   xQ"},  // past the end: ignored
        {7, 1, "late", " ab   xQ"},  // column beyond the row, position past the end
        {3, 0, "wrap", " abwrapQ"},  // a line's text runs on into the next row
    };
    for (const Case& c : cases) {
        FromEngine([&] { grid.WriteText(c.column, c.row, juce::String::fromUTF8(c.text)); });
        EXPECT_EQ(grid.GetText(), juce::String(c.screen)) << c.column << "," << c.row << " " << c.text;
    }
    // Row 1 is positions 4 to 7.
    EXPECT_EQ(grid.GetRowText(1), juce::String("rapQ"));
    FromEngine([&] { grid.ClearScreen(); });
    EXPECT_EQ(grid.GetText(), juce::String("        "));
}

TEST(SharedDisplayGrid, ABlinkingCursorBlinksEvery200MsAndOthersDoNot)
{
    Display grid;
    grid.SetGrid(10, 3);
    FromEngine([&] { grid.SetCursor(2, 1, Display::kCursorBlinking); });
    // The timer is started only after messages are pumped, so the test waits for it.
    ASSERT_TRUE(PumpUntil([&] { return grid.isTimerRunning(); }));
    EXPECT_EQ(grid.getTimerInterval(), Display::kBlinkMs);
    // The blink phase starts true, and each timer tick flips it.
    EXPECT_TRUE(grid.GetBlinkPhase());
    grid.timerCallback();
    EXPECT_FALSE(grid.GetBlinkPhase());
    FromEngine([&] { grid.SetCursor(2, 1, Display::kCursorSteady); });
    EXPECT_TRUE(PumpUntil([&] { return !grid.isTimerRunning(); }));
    FromEngine([&] { grid.SetCursor(0, 0, Display::kCursorBlinking); });
    ASSERT_TRUE(PumpUntil([&] { return grid.isTimerRunning(); }));
    FromEngine([&] { grid.ClearScreen(); }); // clearing takes the cursor away
    EXPECT_TRUE(PumpUntil([&] { return !grid.isTimerRunning(); }));
    EXPECT_EQ(grid.GetCursorMode(), Display::kCursorNone);
}

TEST(SharedDisplayKeys, EachKeyBecomesACodeAndAText)
{
    struct Case {
        juce::KeyPress key;
        uint16_t code;
        juce::String text;
    };
    const Case cases[] = {
        {juce::KeyPress(juce::KeyPress::backspaceKey), 8, {}},
        {juce::KeyPress(juce::KeyPress::returnKey), 2, {}},
        {juce::KeyPress(juce::KeyPress::escapeKey), 7, {}},
        {juce::KeyPress(juce::KeyPress::leftKey), 5, {}},
        {juce::KeyPress(juce::KeyPress::upKey), 3, {}},
        {juce::KeyPress(juce::KeyPress::rightKey), 6, {}},
        {juce::KeyPress(juce::KeyPress::downKey), 4, {}},
        {juce::KeyPress('a', juce::ModifierKeys(), 'a'), 1, "a"},
        {juce::KeyPress('A', juce::ModifierKeys::shiftModifier, 'A'), 1, "A"},
        {juce::KeyPress('7', juce::ModifierKeys(), '7'), 1, "7"},
    };
    for (const Case& c : cases) {
        uint16_t code = 0;
        // The outputs start with values that no case expects. This shows that TranslateKey
        // overwrites them, and sets the text to empty for keys that produce no character.
        juce::String text = "stale";
        EXPECT_TRUE(PopupSharedDisplay::TranslateKey(c.key, code, text));
        EXPECT_EQ(code, c.code) << c.key.getTextDescription();
        EXPECT_EQ(text, c.text) << c.key.getTextDescription();
    }
}

class SharedDisplayDialog : public ZAppTest::SettingsFixture {
protected:
    // The modal runner is static and each test's lambda captures locals, so it is reset before the
    // next test.
    void TearDown() override
    {
        PopupSharedDisplay::SetModalRunner({});
        ZAppTest::SettingsFixture::TearDown();
    }
};

TEST_F(SharedDisplayDialog, ARequestIsIgnoredWhileSharingIsSwitchedOff)
{
    SetDisplayEnableSharedDisplay(false);
    PopupSharedDisplay popup(nullptr);
    int runs = 0;
    // The comma expression counts the run and returns 0 as the run's result.
    PopupSharedDisplay::SetModalRunner([&](PopupSharedDisplay&) { return ++runs, 0; });
    FromEngine([&] { popup.OnShareRequest(kClient); });
    PumpMessages(20);
    EXPECT_EQ(popup.GetState(), PopupSharedDisplay::kStateIdle);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(popup.isTimerRunning());
}

TEST_F(SharedDisplayDialog, APendingRequestLapsesUnlessRepeatedWithinASecond)
{
    PopupSharedDisplay popup(nullptr);
    int runs = 0;
    // The runner stands in for the modal run. It checks the pending dialog's layout: 300 by 200,
    // with the two buttons 20 pixels either side of the centre at 150 and their bottoms 30 pixels
    // above the bottom edge.
    PopupSharedDisplay::SetModalRunner([&](PopupSharedDisplay& p) {
        ++runs;
        EXPECT_EQ(p.getWidth(), 300);
        EXPECT_EQ(p.getHeight(), 200);
        EXPECT_TRUE(p.GetLabel().isVisible());
        EXPECT_EQ(p.GetLabel().getText(), PopupSharedDisplay::kQuestion);
        EXPECT_TRUE(p.GetAcceptButton().isVisible());
        EXPECT_TRUE(p.GetRejectButton().isVisible());
        EXPECT_FALSE(p.GetCloseButton().isVisible());
        EXPECT_FALSE(p.GetDisplay().isVisible());
        EXPECT_EQ(p.GetAcceptButton().getRight(), 150 - 20);
        EXPECT_EQ(p.GetRejectButton().getX(), 150 + 20);
        EXPECT_EQ(p.GetAcceptButton().getBottom(), 200 - 30);
        EXPECT_EQ(p.GetAcceptButton().getTooltip(), "Accept sharing this display");
        // Repeated: the time-out starts again and the dialog stays.
        EXPECT_TRUE(PumpUntil([&] { return p.isTimerRunning(); }));
        EXPECT_EQ(p.getTimerInterval(), PopupSharedDisplay::kRequestTimeoutMs);
        FromEngine([&] { p.OnShareRequest(kClient); });
        PumpMessages(20);
        EXPECT_FALSE(p.IsEndRequested());
        EXPECT_EQ(p.GetState(), PopupSharedDisplay::kStatePending);
        // Not repeated within the second: the run ends.
        p.timerCallback();
        EXPECT_TRUE(p.IsEndRequested());
        return 0;
    });
    FromEngine([&] { popup.OnShareRequest(kClient); });
    // The pending state is set before OnShareRequest returns, before any pumping.
    EXPECT_EQ(popup.GetState(), PopupSharedDisplay::kStatePending);
    EXPECT_TRUE(PumpUntil([&] { return runs == 1; }));
    EXPECT_EQ(popup.GetState(), PopupSharedDisplay::kStateIdle);
    // After the run ends the state is idle, but the client of the request is still recorded.
    EXPECT_TRUE(popup.GetClient() == kClient);
}

TEST_F(SharedDisplayDialog, AcceptingSizesTheGridToTheMainWindowAndTheClientsEndClosesIt)
{
    HostWindow window;
    window.setSize(1000, 800);
    PopupSharedDisplay popup(&window);
    int runs = 0;
    PopupSharedDisplay::SetModalRunner([&](PopupSharedDisplay& p) {
        ++runs;
        // Shown as the window's overlay panel while it runs.
        EXPECT_EQ(window.GetOverlays().size(), 1u);
        p.GetAcceptButton().triggerClick();
        EXPECT_TRUE(PumpUntil([&] { return p.GetState() == PopupSharedDisplay::kStateAccepted; }));
        // A 600 by 320 dialog centred on the 1000 by 800 window: (1000 - 600) / 2 = 200 and (800 -
        // 320) / 2 = 240.
        EXPECT_EQ(p.getBounds(), juce::Rectangle<int>(200, 240, 600, 320));
        const int cell = p.GetDisplay().GetCellWidth();
        // The columns are the 560 pixels left after a 20-pixel margin on each side, divided by the
        // cell width. The grid is centred at that whole number of cells, 40 pixels from the top,
        // with 13 rows of 18 pixels.
        EXPECT_EQ(p.GetDisplay().GetColumns(), (600 - 40) / cell);
        EXPECT_EQ(p.GetDisplay().GetRows(), 13);
        EXPECT_EQ(p.GetDisplay().getBounds(),
                  juce::Rectangle<int>((600 - (560 / cell) * cell) / 2, 40, (560 / cell) * cell, 13 * 18));
        EXPECT_TRUE(p.GetDisplay().isVisible());
        EXPECT_TRUE(p.GetCloseButton().isVisible());
        EXPECT_FALSE(p.GetLabel().isVisible());
        EXPECT_FALSE(p.GetAcceptButton().isVisible());
        EXPECT_FALSE(p.isTimerRunning());
        // Accepted, repeated requests change nothing.
        FromEngine([&] { p.OnShareRequest(ZVNS::DeviceID(1, 40, 0x9999, 0)); });
        EXPECT_TRUE(p.GetClient() == kClient);
        // Text from the client lands in the grid.
        FromEngine([&] {
            // The text lands at column 0 of row 1. The second event sets the cursor, and the test
            // then expects a cursor mode of 1.
            p.OnTextEvent(nullptr, 0, 1, ZVNS::UTF8String("Hello"));
            p.OnEvent(nullptr, 5, 1, 1);
        });
        EXPECT_EQ(p.GetDisplay().GetRowText(1).substring(0, 6), "Hello ");
        EXPECT_EQ(p.GetDisplay().GetCursorMode(), 1);
        // The client goes away: the run ends.
        FromEngine([&] { p.OnClientRemoved(nullptr); });
        EXPECT_TRUE(PumpUntil([&] { return p.IsEndRequested(); }));
        return 0;
    });
    // An announcement from the client starts the dialog's run.
    FromEngine([&] { popup.OnClientAnnounced(nullptr, kClient); });
    EXPECT_TRUE(PumpUntil([&] { return runs == 1; }));
    // After the run the dialog has been removed from the window's overlays.
    EXPECT_TRUE(window.GetOverlays().empty());
    EXPECT_EQ(popup.GetState(), PopupSharedDisplay::kStateIdle);
}

TEST_F(SharedDisplayDialog, ARequestWhileAnotherPanelIsShownIsDropped)
{
    HostWindow window;
    window.setSize(1000, 800);
    juce::Component other;
    other.setSize(100, 100);
    window.ShowOverlay(&other);
    PopupSharedDisplay popup(&window);
    int runs = 0;
    PopupSharedDisplay::SetModalRunner([&](PopupSharedDisplay&) { return ++runs, 0; });
    // Another overlay is already on the window, so the request returns to idle without a run.
    FromEngine([&] { popup.OnShareRequest(kClient); });
    EXPECT_TRUE(PumpUntil([&] { return popup.GetState() == PopupSharedDisplay::kStateIdle; }));
    PumpMessages(20);
    EXPECT_EQ(runs, 0);
    // The overlay is hidden before other goes out of scope.
    window.HideOverlay(&other);
}

} // namespace
