// The command-line switches of the built program, as a black box with a temporary ZELVOR_ROOT.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/settings/EventLog.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/SystemdService.h"
#include "ProgramRunner.h"
#include "support/FakeSystemctl.h"
#include "support/TempRoot.h"

namespace {

using namespace ZServiceTest;

// The program's output is compared with this text byte for byte, carriage returns included.
const char kUsage[] = "\nUnknown switch usage\n\t-i\tInstall\n\t-u\tUninstall\n\t-s\tStart\n\r-t\tStop\n"
                      "\r-console\tStart in console mode (faster than no switch)\nNo switch: run in console mode\n";

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ServiceSwitchesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BecomeSubreaper();
        // The chosen port is kept because the console test expects it in the program's output.
        port = UseFreePort();
    }
    void TearDown() override
    {
        // A service a failed test left running.
        ZPlatform::SServiceStatus status;
        // The service database is asked for the pid, since only the service itself knows it after
        // a switch started it.
        if (ZPlatform::QueryServiceStatusEntry("ZVVNM", status) && status.processId != 0)
            KillAndReap(pid_t(status.processId));
        if (servicePid > 0)
            KillAndReap(servicePid);
    }

    // Runs the built program, checks its exit code and returns what it printed. A mismatch reports
    // the output.
    std::string Run(const std::vector<std::string>& args, int expectedRc)
    {
        std::string out;
        EXPECT_EQ(RunProgram(args, out), expectedRc) << out;
        return out;
    }

    ZTest::TempRoot root;
    uint16_t port = 0;
    // 0 means the test recorded no service process.
    pid_t servicePid = 0;
};

TEST_F(ServiceSwitchesTest, UnknownSwitchesPrintTheUsageAndFail)
{
    // Exact, case-sensitive comparison of the first argument only.
    for (const char* word : {"-I", "/i", "-x", "--console", "-console2", "i"}) {
        std::string out;
        // Only the exact, lowercase, single-dash switches are known, so each of these variants
        // fails with exit code 1 and the usage text.
        EXPECT_EQ(RunProgram({word}, out), 1) << word;
        EXPECT_EQ(out, kUsage) << word;
    }
}

TEST_F(ServiceSwitchesTest, TheProgramRunsWithTheDriverLibrariesInstalledBesideIt)
{
    namespace fs = std::filesystem;
    const fs::path folder = root.path() / "installed";
    fs::create_directories(folder);
    const fs::path program = folder / "ZVVNM";
    fs::copy_file(ZVVNM_PROGRAM_PATH, program);
    auto run = [&](std::string& out) {
        ProgramRunner runner;
        runner.SetProgram(program.string());
        // -1 tells a failure to start the runner apart from the program's own exit codes.
        if (!runner.Start({"-x"}))
            return -1;
        // Closing input means a program that reads stdin does not wait forever.
        runner.CloseInput();
        const int rc = runner.Wait();
        out = runner.Output();
        return rc;
    };
    // Without the libraries beside it the program cannot even be loaded: it links both driver
    // libraries as shared libraries, and looks for them in its own folder.
    std::string out;
    for (const char* library : {ZVVMIDI_LIBRARY_PATH, ZVOETHAPI_LIBRARY_PATH}) {
        // Exit code 127 means the program could not be loaded. On the first pass both libraries
        // are missing and the output names the first one. That library is then copied, so the
        // second pass names the other. Once both are copied, the program runs and prints the usage
        // text.
        EXPECT_EQ(run(out), 127) << out;
        EXPECT_NE(out.find(fs::path(library).filename().string()), std::string::npos) << out;
        fs::copy_file(library, folder / fs::path(library).filename());
    }
    EXPECT_EQ(run(out), 1);
    EXPECT_EQ(out, kUsage);
}

TEST_F(ServiceSwitchesTest, SwitchesOnAMissingServiceFail)
{
    struct Case {
        const char* word;
        const char* text;
    };
    // 0x0424 is 1060, the same error number printed in hex. Uninstall prints no OpenService line.
    const Case cases[] = {
        {"-s", "OpenService failed (1060)\n\n\nError Starting Service: 0x0424\n"},
        {"-t", "OpenService failed (1060)\n\n\nError Stopping Service: 0x0424\n"},
        {"-u", "\n\nError UnInstalling Service: 0x0424\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run({c.word}, 1), c.text) << c.word;
}

TEST_F(ServiceSwitchesTest, InstallRegistersTheProgramsOwnPathFromAnyFolder)
{
    // Started from another folder: the registered path is still the program's.
    const std::filesystem::path elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // canonical resolves symlinks and relative parts; the registered path must be this resolved
    // form.
    const std::string real = std::filesystem::canonical(kProgramPath).string();
    std::string out;
    // The program is run from another working folder and under another program name. The name is
    // printed, but the path registered is the program's real one.
    ASSERT_EQ(RunProgram({"-i"}, out, elsewhere.string(), "ZVVNM-by-another-name"), 0) << out;
    EXPECT_EQ(out, "exe: ZVVNM-by-another-name " + real + "\n\n\nService Installed Successfully\n");

    ZPlatform::SServiceConfig config;
    ASSERT_TRUE(ZPlatform::ReadServiceConfig("ZVVNM", config));
    EXPECT_EQ(config.binaryPath, real);
    EXPECT_EQ(config.displayName, "ZVVNM Service");
    EXPECT_EQ(config.description, "Zelvor Virtual Network Manager");
    EXPECT_EQ(config.startType, ZPlatform::kServiceAutoStart);

    // A second install of the same service fails with 0x0431, and no entry is replaced.
    ASSERT_EQ(RunProgram({"-i"}, out, elsewhere.string(), "ZVVNM-by-another-name"), 1);
    EXPECT_EQ(out, "exe: ZVVNM-by-another-name " + real + "\n\n\nError Installing Service: 0x0431\n");

    EXPECT_EQ(Run({"-u"}, 0), "\n\nService UnInstalled Successfully\n");
    // Uninstalling a stopped service removes its folder at once.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "services" / "ZVVNM"));
}

TEST_F(ServiceSwitchesTest, StartedServiceRunsStopsAndLeavesNoProcess)
{
    std::string out;
    ASSERT_EQ(RunProgram({"-i"}, out), 0) << out;

    EXPECT_EQ(Run({"-s"}, 0),
              "Service start pending...\nService started successfully.\n\n\nService Started Successfully\n");
    ZPlatform::SServiceStatus status;
    ASSERT_TRUE(ZPlatform::QueryServiceStatusEntry("ZVVNM", status));
    EXPECT_EQ(status.currentState, ZPlatform::kServiceRunning);
    ASSERT_NE(status.processId, 0u);
    // The pid is recorded so that TearDown can kill the service if a check below fails.
    servicePid = pid_t(status.processId);

    EXPECT_EQ(Run({"-s"}, 1),
              "Cannot start the service because it is already running\n\n\nError Starting Service: 0x0420\n");

    EXPECT_EQ(Run({"-t"}, 0), "Service stopped successfully\n\n\nService Stopped Successfully\n");
    // Stopping returns before the process may have exited, so the check polls.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(servicePid); })) << "the service process is still there";

    EXPECT_EQ(Run({"-t"}, 1), "Service is already stopped.\n\n\nError Stopping Service: 0x0426\n");

    // The service's events, in order, from its own process.
    const std::string tag = "ZVVNM[" + std::to_string(servicePid) + "] Information: ";
    const std::string log = ReadFile(ZPlatform::GetEventLogFilePath());
    size_t at = 0;
    for (const char* event : {"STARTING", "STARTED", "STOPPING", "STOPPED"}) {
        const size_t found = log.find(tag + event + "\n", at);
        ASSERT_NE(found, std::string::npos) << event << " missing or out of order in:\n" << log;
        // Starting the next search just past this match requires the four events to appear in this
        // order.
        at = found + 1;
    }
    // The service's own standard output goes to this file, not to the switch's output.
    const std::string serviceOutput = ReadFile(root.path() / "services" / "ZVVNM" / "output.log");
    EXPECT_EQ(serviceOutput, "Service Started Successfully\n");

    EXPECT_EQ(Run({"-u"}, 0), "\n\nService UnInstalled Successfully\n");
}

TEST_F(ServiceSwitchesTest, UninstallWhileRunningRemovesTheEntryOnceStopped)
{
    std::string out;
    ASSERT_EQ(RunProgram({"-i"}, out), 0) << out;
    ASSERT_EQ(RunProgram({"-s"}, out), 0) << out;
    ZPlatform::SServiceStatus status;
    ASSERT_TRUE(ZPlatform::QueryServiceStatusEntry("ZVVNM", status));
    servicePid = pid_t(status.processId);

    EXPECT_EQ(Run({"-u"}, 0), "\n\nService UnInstalled Successfully\n");
    // Marked for deletion: it cannot be deleted again, but it can still be stopped.
    EXPECT_TRUE(std::filesystem::exists(root.path() / "services" / "ZVVNM"));
    // A second uninstall fails with 0x0430 because the service is already marked.
    EXPECT_EQ(Run({"-u"}, 1), "\n\nError UnInstalling Service: 0x0430\n");
    EXPECT_EQ(Run({"-t"}, 0), "Service stopped successfully\n\n\nService Stopped Successfully\n");
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(servicePid); }));
    // The stop completes the pending deletion, so the folder is gone.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "services" / "ZVVNM"));
}

TEST_F(ServiceSwitchesTest, StartedBySystemdTheProgramRunsAsTheServiceUntilSIGTERM)
{
    // The notify socket systemd would listen on.
    ZTest::NotifySocket socket((root.path() / "notify").string());
    ASSERT_TRUE(socket.IsOpen());

    // What the unit puts in the environment of the program it starts.
    setenv(ZPlatform::kSystemdUnitVariable, "ZVVNM.service", 1);
    setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
    ProgramRunner runner;
    const bool started = runner.Start({});
    // The variables are removed straight after the start, so the runner's child keeps them but
    // later tests in this process do not see them.
    unsetenv(ZPlatform::kSystemdUnitVariable);
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    // Waits up to 30 s for the ready message.
    EXPECT_EQ(socket.Receive(30000), "READY=1\nSTATUS=Running");
    // SIGTERM is the stop systemd sends, so the program must tell systemd it is stopping and then
    // exit with 0.
    ASSERT_EQ(kill(runner.Pid(), SIGTERM), 0);
    EXPECT_EQ(socket.Receive(30000), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(runner.Wait(), 0) << runner.Output();
    // Under systemd the program runs as the service, not as the console.
    EXPECT_EQ(runner.Output().find("Manual start..."), std::string::npos) << runner.Output();
    EXPECT_NE(runner.Output().find("Service Started Successfully\n"), std::string::npos) << runner.Output();
}

TEST_F(ServiceSwitchesTest, StartedByHandWithoutSwitchRunsTheConsole)
{
    ProgramRunner runner;
    ASSERT_TRUE(runner.Start({}));
    // The line "x" ends the console, as the expected "Exiting..." shows.
    runner.Write("x\n");
    ASSERT_EQ(runner.Wait(), 0) << runner.Output();
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // this text.
    EXPECT_EQ(runner.Output().rfind("Manual start...\nRunning...\nTCPIP Port: " + std::to_string(port) + "\n", 0), 0u)
        << runner.Output();
    EXPECT_NE(runner.Output().find("Exiting...\n"), std::string::npos);
}

} // namespace
