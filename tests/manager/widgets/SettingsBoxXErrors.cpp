// Lets a test put windows on a server without a window manager: such a server answers
// window-manager properties with BadAtom, which Xlib's default handler turns into an exit.
#include <X11/Xlib.h>

namespace ZTest {

void IgnoreXErrors()
{
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

} // namespace ZTest
