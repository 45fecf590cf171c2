// The virtual MIDI driver interface library against the real zvvmidid program.
#include "drivers/vmidi/VMidiScenarios.h"

#include "platform/vmidi/VMidiDeviceLookup.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZTest;
using namespace ZPlatform;

namespace {

// Runs zvvmidid (without sequencer ports, so the test does not depend on the machine's sound
// hardware) under the test's ZELVOR_ROOT.
class ProcessDriver : public IVMidiDriverUnderTest {
public:
    // Kills any process still running, so a failed assertion does not leave a driver serving the
    // next test.
    ~ProcessDriver() override { Kill(); }

    bool Start(DWORD ports) override
    {
        // Without --no-alsa the driver would open sequencer ports.
        m_pid = Spawn({ZELVOR_ZVVMIDID_PATH, "--ports", std::to_string(ports), "--no-alsa"});
        if (m_pid <= 0)
            return false;
        // Up once its device answers.
        const auto end = std::chrono::steady_clock::now() + kVMidiWait;
        while (std::chrono::steady_clock::now() < end) {
            // Ready only once a device path is reported and a SOCK_SEQPACKET connect to the device
            // socket succeeds.
            if (GetVMidiDevicePath(nullptr, 0) && UnixConnect(CVMidiDriver::DevicePath(), SOCK_SEQPACKET).Valid())
                return true;
            int status;
            // An early exit is reaped here, so m_pid is cleared and Kill never signals a pid that
            // may since have been reused.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // On timeout the process keeps running with m_pid set, so Kill or the destructor still
        // ends it.
        return false;
    }

    void Kill() override
    {
        if (m_pid <= 0)
            return;
        // SIGKILL, then a blocking wait so no zombie remains; m_pid -1 makes a second Kill a
        // no-op.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // A separate process reports no request count, so -1 is returned.
    int64_t Requests() override { return -1; }

    // SIGTERM; the exit status, or -1 when it did not end by itself.
    int Terminate()
    {
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kVMidiWait;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                // A death by signal also gives -1, so only a normal exit yields a status.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Did not stop within kVMidiWait: forced down and reported as -1.
        Kill();
        return -1;
    }

    static pid_t Spawn(const std::vector<std::string>& args)
    {
        // argv points into the strings of args, which stay alive in the child until execv replaces
        // it.
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Opened before fork so the child only has to dup2 it; O_CLOEXEC does not pass to the
        // stdout copy, which stays /dev/null across the exec.
        const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls until the exec; the driver dies with the test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come, so the
            // child quits at once.
            if (getppid() != parent)
                _exit(127);
            dup2(devNull, STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(devNull);
        // -1 when fork failed; callers check m_pid <= 0 or compare with waitpid.
        return pid;
    }

private:
    pid_t m_pid = -1;
};

class VMidiProcessTest : public ::testing::Test {
protected:
    // Declared before the driver, so the root outlives it and the driver is killed before its root
    // goes away.
    TempRoot root;
    ProcessDriver driver;
};

TEST_F(VMidiProcessTest, OneDriverAtATimeAndAStopLeavesTheDeviceInactive)
{
    ASSERT_TRUE(driver.Start(2));
    // A second instance while one serves must exit with status 1.
    const pid_t second = ProcessDriver::Spawn({ZELVOR_ZVVMIDID_PATH, "--no-alsa"});
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(GetVMidiDevicePath(nullptr, 0), 0u); // the first one still serves

    // SIGTERM makes the driver exit 0, take its device offline and remove its sockets, while the
    // device stays registered.
    EXPECT_EQ(driver.Terminate(), 0);
    EXPECT_EQ(GetVMidiDevicePath(nullptr, 0), 0u);
    EXPECT_EQ(FindVMidiDevices().size(), 1u); // the device stays registered
    EXPECT_FALSE(std::filesystem::exists(CVMidiDriver::DevicePath()));
    EXPECT_FALSE(std::filesystem::exists(CVMidiDriver::PortSocketPath(0)));

    // Each bad command line must end with status 2 without serving.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {ZELVOR_ZVVMIDID_PATH, "--ports", "33"},
             {ZELVOR_ZVVMIDID_PATH, "--group", "no-such-group-here"},
             {ZELVOR_ZVVMIDID_PATH, "--group"}}) {
        const pid_t usage = ProcessDriver::Spawn(args);
        ASSERT_EQ(waitpid(usage, &status, 0), usage);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args.back();
    }
}

} // namespace

namespace ZTest {
// Runs the shared driver scenarios against the real process through ProcessDriver.
INSTANTIATE_TYPED_TEST_SUITE_P(Process, VMidiScenarioTest, ProcessDriver);
} // namespace ZTest
