#pragma once
// A private Xvfb server for one test program. The server picks a free display number itself
// (-displayfd), so parallel test programs never collide; it is told to die with its parent, so a
// crashed test leaves no server behind.
#include <string>
#include <sys/types.h>

namespace ZTest {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts the server with one screen of the given size; false (with the reason in *error)
    // when Xvfb is missing or did not come up in time.
    bool Start(int width, int height, std::string* error);
    void Stop();

    // ":N" while running, else empty.
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

} // namespace ZTest
