// Compiled into every GUI test program: before the first test, chooses the display (see
// GuiTest.h), then starts JUCE's GUI support with this thread as its message thread; after the
// last test, shuts JUCE down and stops the private display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "manager/guisupport/GuiTest.h"
#include "manager/guisupport/GuiTestState.h"
#include "manager/guisupport/XvfbDisplay.h"

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

class GuiTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* choice = std::getenv("ZELVOR_GUI_TEST_DISPLAY");
        const std::string mode = choice ? choice : "private";
        const char* inherited = std::getenv("DISPLAY");
        std::string display;
        if (mode == "none") {
            unsetenv("DISPLAY");
        } else if (mode == "inherit") {
            display = inherited ? inherited : "";
        } else {
            std::string error;
            m_xvfb = std::make_unique<ZTest::XvfbDisplay>();
            if (m_xvfb->Start(kScreenWidth, kScreenHeight, &error)) {
                display = m_xvfb->Name();
                setenv("DISPLAY", display.c_str(), 1);
            } else {
                m_xvfb.reset();
                display = inherited ? inherited : "";
                std::fprintf(stderr, "GUI tests: no private display (%s); %s\n", error.c_str(),
                             display.empty() ? "tests that need one are skipped"
                                             : ("using DISPLAY=" + display).c_str());
            }
        }
        ZTest::GuiTestState::Get().displayName = display;
        ZTest::InstallQuietXErrorHandler();
        juce::initialiseJuce_GUI();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        // JUCE may fail to open the display even when one was named.
        if (!display.empty() && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            ZTest::GuiTestState::Get().displayName.clear();
    }

    void TearDown() override
    {
        // Lets deferred deletions and asynchronous callbacks of the last test finish.
        ZTest::PumpMessages(20);
        juce::shutdownJuce_GUI();
        m_xvfb.reset();
    }

private:
    std::unique_ptr<ZTest::XvfbDisplay> m_xvfb;
};

[[maybe_unused]] ::testing::Environment* const g_guiEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiTestEnvironment);

} // namespace
