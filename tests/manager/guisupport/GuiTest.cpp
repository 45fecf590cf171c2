/*
 * Provides the shared GUI test helpers. They run code on JUCE's message thread, pump the message
 * loop in short slices for a time or until a condition holds, report the display through the
 * GuiTestState singleton (whose displayName the environment fills in), and run shell commands on
 * that display, returning their exit status.
 */
#include "manager/guisupport/GuiTest.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "manager/guisupport/GuiTestState.h"

namespace ZTest {

namespace {
// PumpUntil checks its condition between slices, so it notices a change within about this many
// milliseconds.
constexpr int kPumpSliceMs = 5;
}

GuiTestState& GuiTestState::Get()
{
    // A function-local static, built on the first call and then shared by every helper.
    static GuiTestState state;
    return state;
}

void RunOnMessageThread(const std::function<void()>& fn)
{
    auto* mm = juce::MessageManager::getInstance();
    if (mm->isThisTheMessageThread()) {
        fn();
        return;
    }
    // callFunctionOnMessageThread waits until the function has run, so a pointer to the caller's
    // fn stays valid for the call. The const_cast is needed only because the API takes a void*.
    mm->callFunctionOnMessageThread(
        [](void* data) -> void* {
            (*static_cast<const std::function<void()>*>(data))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
}

void PumpMessages(int ms)
{
    // PumpMessages(5) runs at least one 5 ms slice, while 0 runs none. The last slice can go past
    // the end by up to one slice.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(kPumpSliceMs);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done()) {
        if (juce::Time::getMillisecondCounter() >= end)
            return done();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(kPumpSliceMs);
    }
    return true;
}

bool HasDisplay() { return !GuiTestState::Get().displayName.empty(); }

bool DisplayRequired()
{
    const char* v = std::getenv("ZELVOR_GUI_TEST_REQUIRE_DISPLAY");
    return v && std::string(v) == "1";
}

std::string DisplayName() { return GuiTestState::Get().displayName; }

bool HaveProgram(const char* name)
{
    // The shell's command -v exits with 0 only when it finds the name; its output is thrown away.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

int RunXTool(const std::string& commandLine, std::string* output)
{
    const std::string command = "DISPLAY=" + DisplayName() + " " + commandLine;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buf[256];
    size_t n;
    // Reads the output to the end even when the caller does not want it, so the tool cannot block
    // on a full pipe before pclose waits for it.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        if (output)
            output->append(buf, n);
    const int status = pclose(pipe);
    // Returns -1 when pclose fails or when the tool did not exit normally, for example when a
    // signal ended it.
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace ZTest
