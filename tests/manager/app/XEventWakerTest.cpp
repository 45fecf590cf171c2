// Input that Xlib has taken off the connection but not handed on: the waker makes the window read
// it, where otherwise it waits for the next X traffic (with help bubbles off there is none). And
// the waker draws the window's repaints itself, then stops until the next request or input.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <gtest/gtest.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/app/XEventWaker.h"

namespace {

class ClickTarget : public juce::Component {
public:
    void mouseDown(const juce::MouseEvent&) override { ++presses; }
    int presses = 0;
};

// Puts the component on the desktop as a window of its own (with the style flags) and waits for it
// to show.
bool Show(juce::Component& c, juce::Rectangle<int> bounds, int styleFlags = 0)
{
    c.setBounds(bounds);
    c.addToDesktop(styleFlags);
    c.setVisible(true);
    return ZTest::PumpUntil([&] { return c.isShowing(); });
}

// Sends the window a click (press and release) on its own connection and waits for the server's answer to a
// round trip: Xlib reads the click together with the answer and keeps it in its queue, and the
// connection's socket has nothing left to wake the reader.
bool LeavePressInXlibQueue(juce::Component& window, juce::Point<int> at)
{
    return WithXWindow(window, [&](::Display* display, juce::X11Symbols& x, ::Window target) {
        XEvent press{};
        press.xbutton.type = ButtonPress;
        press.xbutton.window = target;
        press.xbutton.root = x.xRootWindow(display, x.xDefaultScreen(display));
        press.xbutton.x = at.x;
        press.xbutton.y = at.y;
        press.xbutton.button = Button1;
        press.xbutton.same_screen = True;
        press.xbutton.time = CurrentTime;
        XEvent release = press;
        release.xbutton.type = ButtonRelease;
        release.xbutton.state = Button1Mask;
        // The release too, so that the pointer is up again for the next press.
        if (!x.xSendEvent(display, target, False, NoEventMask, &press) ||
            !x.xSendEvent(display, target, False, NoEventMask, &release))
            return false;
        x.xSync(display, False);
        return true;
    });
}

TEST(XEventWakerTest, AClickLeftInXlibsQueueReachesTheWindow)
{
    ZELVOR_REQUIRE_DISPLAY();
    ClickTarget window;
    ASSERT_TRUE(Show(window, {50, 50, 200, 120}, juce::ComponentPeer::windowHasTitleBar));
    ZTest::PumpMessages(300); // the window's first events (mapping, exposure) read and handled

    ASSERT_TRUE(LeavePressInXlibQueue(window, {100, 60}));
    ASSERT_GT(XEventWaker::QueuedEvents(), 0) << "the press was not left in Xlib's queue";
    ASSERT_EQ(window.presses, 0);

    XEventWaker waker(window);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return window.presses > 0; }, 5000))
        << "the press stayed in Xlib's queue";
}

// No drawing of the window's still waits for the server's confirmation (which holds the next back).
bool Confirmed(juce::Component& c)
{
    juce::ComponentPeer* peer = c.getPeer();
    return peer && juce::XWindowSystem::getInstance()->getNumPaintsPendingForWindow(
                       (::Window)(juce::pointer_sized_uint)peer->getNativeHandle()) == 0;
}

// A click left in Xlib's queue while the waker runs, on the main window and on a window made after
// the waker (a dialog): Xlib tells the waker of what it read, and the reader takes it, with no
// timer of the waker's or refresh of JUCE's to find it.
TEST(XEventWakerTest, AClickLeftInXlibsQueueLaterReachesEveryWindow)
{
    ZELVOR_REQUIRE_DISPLAY();
    ClickTarget window;
    ASSERT_TRUE(Show(window, {50, 50, 200, 120}, juce::ComponentPeer::windowHasTitleBar));
    XEventWaker waker(window);
    ASSERT_TRUE(waker.HearsEvents());
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !waker.IsFlushPending() && XEventWaker::QueuedEvents() == 0; }));

    ClickTarget dialog;
    ASSERT_TRUE(Show(dialog, {300, 80, 160, 100}));

    for (ClickTarget* target : {&window, &dialog}) {
        // At rest: nothing drawn or read is left to bring a flush.
        ASSERT_TRUE(ZTest::PumpUntil([&] {
            return !waker.IsFlushPending() && XEventWaker::QueuedEvents() == 0 && Confirmed(window) && Confirmed(dialog);
        }));
        const int before = target->presses;
        ASSERT_TRUE(LeavePressInXlibQueue(*target, {20, 20}));
        EXPECT_TRUE(ZTest::PumpUntil([&] { return target->presses > before; }, 5000))
            << (target == &window ? "main window" : "dialog") << ": the press stayed in Xlib's queue";
    }
    dialog.removeFromDesktop();
}

// Input Xlib takes off the connection is handled on the loop's turn that Xlib's report wakes, as
// input come on the socket would be: not by a flush, which, being a message, would run only after
// every message queued before it (a notice shown meanwhile would take a click meant for what lay
// under it).
TEST(XEventWakerTest, QueuedInputIsReadOnTheTurnItsReportWakes)
{
    ZELVOR_REQUIRE_DISPLAY();
    class PressRecorder : public ClickTarget {
    public:
        void mouseDown(const juce::MouseEvent& e) override
        {
            ClickTarget::mouseDown(e);
            if (waker)
                flushesAtPress = waker->Flushes();
        }
        XEventWaker* waker = nullptr;
        int flushesAtPress = -1;
    } window;
    ASSERT_TRUE(Show(window, {50, 50, 200, 120}, juce::ComponentPeer::windowHasTitleBar));
    XEventWaker waker(window);
    ASSERT_TRUE(waker.HearsEvents());
    window.waker = &waker;

    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(ZTest::PumpUntil(
            [&] { return !waker.IsFlushPending() && XEventWaker::QueuedEvents() == 0 && Confirmed(window); }));
        const int before = window.presses;
        const int flushes = waker.Flushes();
        ASSERT_TRUE(LeavePressInXlibQueue(window, {40, 40}));
        ASSERT_TRUE(ZTest::PumpUntil([&] { return window.presses > before; }, 5000))
            << "round " << round << ": the press stayed in Xlib's queue";
        EXPECT_EQ(window.flushesAtPress, flushes) << "round " << round << ": the press waited for a flush";
    }
    window.removeFromDesktop();
}

// A flush reads what Xlib holds itself, before it returns: nothing goes round the server for it.
// (An event sent to the window to wake the reader came back through Xlib's next read into the
// queue again, and brought the next round, input waiting behind for as long as that went on.)
TEST(XEventWakerTest, AFlushReadsQueuedInputItself)
{
    ZELVOR_REQUIRE_DISPLAY();
    ClickTarget window;
    ASSERT_TRUE(Show(window, {50, 50, 200, 120}, juce::ComponentPeer::windowHasTitleBar));
    XEventWaker waker(window);
    ASSERT_TRUE(ZTest::PumpUntil(
        [&] { return !waker.IsFlushPending() && XEventWaker::QueuedEvents() == 0 && Confirmed(window); }));

    for (int round = 1; round <= 3; ++round) {
        const int before = window.presses;
        ASSERT_TRUE(LeavePressInXlibQueue(window, {30, 30}));
        ASSERT_GT(XEventWaker::QueuedEvents(), 0) << "the press was not left in Xlib's queue";
        waker.Flush();
        EXPECT_EQ(window.presses, before + 1) << "round " << round << ": the flush left the press in Xlib's queue";
        EXPECT_FALSE(waker.ReadIfQueued()) << "round " << round << ": something was left in Xlib's queue";
    }
    window.removeFromDesktop();
}

class PaintCounter : public juce::Component {
public:
    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colours::darkgrey);
        ++paints;
    }
    int paints = 0;
};

// The waker draws what its windows ask, the main window's and those of windows made after it, in
// a flush after the message that asked; it then rests; once gone, it leaves no watch behind.
TEST(XEventWakerTest, DrawsTheRepaintsOfEveryWindowItself)
{
    ZELVOR_REQUIRE_DISPLAY();
    PaintCounter window;
    ASSERT_TRUE(Show(window, {60, 60, 160, 100}));
    PaintCounter later;
    {
        XEventWaker waker(window);
        EXPECT_NE(window.getCachedComponentImage(), nullptr);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !waker.IsFlushPending() && Confirmed(window); }))
            << "the waker never came to rest";

        // A repaint request asks for a flush, and the flush draws the window at once: no message
        // loop, so no refresh timer of JUCE's, runs in between.
        const int before = window.paints;
        window.repaint();
        EXPECT_TRUE(waker.IsFlushPending());
        waker.Flush();
        EXPECT_GT(window.paints, before);

        // A window made later (a dialog, a menu) is watched once its first events come, with no
        // repaint elsewhere to bring a flush; then its repaints ask for flushes too.
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !waker.IsFlushPending(); }));
        ASSERT_TRUE(Show(later, {260, 60, 120, 80}));
        ASSERT_TRUE(ZTest::PumpUntil([&] { return later.getCachedComponentImage() != nullptr; }))
            << "the new window was never watched";
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !waker.IsFlushPending() && later.paints > 0 && Confirmed(later); }));
        const int laterBefore = later.paints;
        later.repaint();
        EXPECT_TRUE(waker.IsFlushPending());
        waker.Flush();
        EXPECT_GT(later.paints, laterBefore);
    }
    // Gone: the windows no longer report their repaints to it.
    EXPECT_EQ(window.getCachedComponentImage(), nullptr);
    EXPECT_EQ(later.getCachedComponentImage(), nullptr);
    later.removeFromDesktop();
    window.removeFromDesktop();
}

} // namespace
