#pragma once
// Helpers for tests of the manager's windows and widgets. Each GUI test program runs JUCE's
// message loop on its main thread (the test's own thread), started once by the environment in
// GuiTestEnvironment.cpp; a test's GUI steps therefore run directly, and the helpers below let
// posted messages, timers and asynchronous updates run while the test waits for a condition.
//
// Display: unless told otherwise the environment starts a private Xvfb for the program, so that
// tests moving the real pointer never share a server with another test. ZELVOR_GUI_TEST_DISPLAY
// chooses: "private" (default), "inherit" (use $DISPLAY as it is) or "none" (no display: only
// tests that need none run). Without Xvfb the inherited $DISPLAY is used when there is one.
// Tests that need a display skip without one, unless ZELVOR_GUI_TEST_REQUIRE_DISPLAY=1.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace ZTest {

// Runs fn on JUCE's message thread and returns when it has run. On the message thread (the
// usual case in these tests) it runs at once; from another thread it waits for the loop.
void RunOnMessageThread(const std::function<void()>& fn);

// Runs the message loop for about ms milliseconds.
void PumpMessages(int ms);

// Runs the message loop until done() holds or timeoutMs pass; returns done()'s last answer.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// True when JUCE has an X display (a private Xvfb or the inherited one).
bool HasDisplay();

// The X display name the program uses ("" without one), for tools such as xdotool.
std::string DisplayName();

// Runs an X tool (xdotool, import ...) on the program's display; returns its exit status, or
// -1 when it could not be started. Its standard output goes to *output when given.
int RunXTool(const std::string& commandLine, std::string* output = nullptr);

// True when the named program is on the PATH.
bool HaveProgram(const char* name);

// A millisecond clock a test moves by hand, for widgets that take their time from a function.
class ManualMsClock {
public:
    explicit ManualMsClock(uint32_t startMs = 100000) : m_now(startMs) {}
    uint32_t Now() const { return m_now; }
    void Advance(uint32_t ms) { m_now += ms; }
    void Set(uint32_t ms) { m_now = ms; }
    std::function<uint32_t()> AsFunction() { return [this] { return m_now; }; }

private:
    uint32_t m_now;
};

// True when two images have the same size and the same pixels.
inline bool SameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// True when ZELVOR_GUI_TEST_REQUIRE_DISPLAY=1 (the CI's test command): then a test that needs a
// display fails without one instead of being skipped.
bool DisplayRequired();

} // namespace ZTest

// Skips the current test, with a message, when the program has no display (fails it instead when
// a display is required).
#define ZELVOR_REQUIRE_DISPLAY()                                                                   \
    do {                                                                                           \
        if (!::ZTest::HasDisplay()) {                                                              \
            if (::ZTest::DisplayRequired())                                                        \
                FAIL() << "no X display, and ZELVOR_GUI_TEST_REQUIRE_DISPLAY is set";             \
            GTEST_SKIP() << "needs an X display (install xvfb, or set DISPLAY)";                 \
        }                                                                                          \
    } while (0)

// Skips the current test, with a message, when a program it drives is missing (fails it instead
// when a display is required: the test command installs the X tools with the server).
#define ZELVOR_REQUIRE_PROGRAM(name)                                                               \
    do {                                                                                           \
        if (!::ZTest::HaveProgram(name)) {                                                         \
            if (::ZTest::DisplayRequired())                                                        \
                FAIL() << (name) << " is missing, and ZELVOR_GUI_TEST_REQUIRE_DISPLAY is set";    \
            GTEST_SKIP() << "needs " << (name) << " on the PATH";                                 \
        }                                                                                          \
    } while (0)
