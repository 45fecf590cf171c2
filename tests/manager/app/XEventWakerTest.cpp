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
    window.setBounds(50, 50, 200, 120);
    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return window.isShowing(); }));
    ZTest::PumpMessages(300); // the window's first events (mapping, exposure) read and handled

    ASSERT_TRUE(LeavePressInXlibQueue(window, {100, 60}));
    ASSERT_GT(XEventWaker::QueuedEvents(), 0) << "the press was not left in Xlib's queue";
    ASSERT_EQ(window.presses, 0);

    XEventWaker waker(window);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return window.presses > 0; }, 5000))
        << "the press stayed in Xlib's queue";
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

TEST(XEventWakerTest, DrawsRepaintsItselfThenStops)
{
    ZELVOR_REQUIRE_DISPLAY();
    PaintCounter window;
    window.setBounds(60, 60, 160, 100);
    window.addToDesktop(0);
    window.setVisible(true);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return window.isShowing(); }));
    {
        XEventWaker waker(window);
        EXPECT_NE(window.getCachedComponentImage(), nullptr);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !waker.IsPumping(); }, 5000)) << "the waker never came to rest";

        // A repaint request starts it, and its flush draws the window at once: no message loop, so
        // no refresh timer of JUCE's, runs in between.
        const int before = window.paints;
        window.repaint();
        EXPECT_TRUE(waker.IsPumping());
        waker.Flush();
        EXPECT_GT(window.paints, before);
        EXPECT_TRUE(ZTest::PumpUntil([&] { return !waker.IsPumping(); }, 5000)) << "the waker kept running";

    }
    // Gone: the window no longer reports its repaints to it.
    EXPECT_EQ(window.getCachedComponentImage(), nullptr);
    window.removeFromDesktop();
}

} // namespace
