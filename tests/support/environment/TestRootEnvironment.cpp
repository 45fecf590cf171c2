// Built into every test program: unless the caller chose a root, the whole run keeps the
// machine's state (settings store, data files, service database) in a temporary folder of its
// own, so that no test touches the real one. Tests that need a fresh root still make their own.
// Likewise the service switches use the service database, never the machine's systemd, unless
// the caller chose otherwise. A signal that ends the program without a word of its own (a write
// to a child that has gone, say) is named on the standard error with the test it ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/service/SystemdService.h"
#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"

namespace {

class TestRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv(ZPlatform::kZelvorRootVariable))
            m_root = std::make_unique<ZTest::TempRoot>();
        setenv(ZPlatform::kServiceManagerVariable, ZPlatform::kServiceManagerDatabase, 0);
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<ZTest::TempRoot> m_root;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TestRootEnvironment);

// The running test's name, for the handler below (which may only read it).
char g_runningTest[512] = "(no test running)";

// Signals that end a process silently by default and that no sanitizer reports. The sanitizers
// report the crashing ones (SIGSEGV, SIGABRT, ...) themselves; the handlers of those stay theirs.
constexpr int kSilentSignals[] = {SIGPIPE, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGTERM};

void WriteText(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// The test program itself: a child it forked and killed ends quietly, as it would have.
const pid_t g_testProgram = ::getpid();

void OnSilentSignal(int signal)
{
    if (::getpid() != g_testProgram) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const char* name = "a signal";
    switch (signal) {
    case SIGPIPE:
        name = "SIGPIPE (a write to a pipe or socket whose reader is gone)";
        break;
    case SIGHUP:
        name = "SIGHUP";
        break;
    case SIGALRM:
        name = "SIGALRM";
        break;
    case SIGUSR1:
        name = "SIGUSR1";
        break;
    case SIGUSR2:
        name = "SIGUSR2";
        break;
    case SIGTERM:
        name = "SIGTERM";
        break;
    default:
        break;
    }
    WriteText("\n[  FAILED  ] the test program is ended by ");
    WriteText(name);
    WriteText(" during ");
    WriteText(g_runningTest);
    WriteText("\n");
    // The default action back (also where a sanitizer stands between the kernel and this
    // handler): the program ends with the signal, as it would have.
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
}

class RunningTestName : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        std::snprintf(g_runningTest, sizeof g_runningTest, "%s.%s", test.test_suite_name(), test.name());
    }
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        std::snprintf(g_runningTest, sizeof g_runningTest, "(after %s.%s)", test.test_suite_name(), test.name());
    }
};

// Handlers are set only where the signal still has its default action (a test that sets its own
// keeps it); a program a test starts gets the default action back when it is executed.
class SilentSignalReporter : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (int signal : kSilentSignals) {
            struct sigaction old{};
            if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction report{};
            report.sa_handler = OnSilentSignal;
            sigemptyset(&report.sa_mask);
            report.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(signal, &report, nullptr);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const g_signalReporter =
    ::testing::AddGlobalTestEnvironment(new SilentSignalReporter);
[[maybe_unused]] const bool g_namesTests =
    (::testing::UnitTest::GetInstance()->listeners().Append(new RunningTestName), true);

} // namespace
