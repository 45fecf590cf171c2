// Kept apart from JUCE's headers: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/Xlib.h>

namespace ZTest {

namespace {
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
} // namespace

// Without a window manager the server rejects some of the properties JUCE sets on windows. A
// standalone JUCE program installs its own handler for that; a test program would keep Xlib's
// default, which ends the process.
void InstallQuietXErrorHandler() { XSetErrorHandler(IgnoreXError); }

} // namespace ZTest
