#pragma once
// What the GUI test environment set up, shared with the helpers.
#include <string>

namespace ZTest {

void InstallQuietXErrorHandler();

struct GuiTestState {
    std::string displayName; // the X display JUCE uses; empty without one
    static GuiTestState& Get();
};

} // namespace ZTest
