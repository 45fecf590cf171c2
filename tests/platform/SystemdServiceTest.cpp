// The systemd unit of the service: the unit file, the systemctl calls behind each manager call and
// the states read back, through the systemctl seam; and the ready notice to systemd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/SystemdService.h"
#include "platform/base/ZelvorRoot.h"
#include "support/FakeSystemctl.h"
#include "support/TempRoot.h"

namespace {

using namespace ZPlatform;

// Reads the whole file into one string, so the unit on disk can be compared byte for byte with
// what BuildSystemdUnit produces.
std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the display name and the program path are set; every other field keeps its default, so the
// description is empty and the display name stands in for it (see the last check of the first
// test).
SServiceConfig Config(const std::string& path)
{
    SServiceConfig c;
    c.displayName = "ZVVNM Service";
    c.binaryPath = path;
    return c;
}

// Sets an environment variable for one scope.
class ScopedVariable {
public:
    // The earlier value is saved before anything changes, so the destructor can put it back; a
    // null value removes the variable for the scope instead of setting it.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* was = std::getenv(name)) {
            m_had = true;
            m_was = was;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores the saved value, or removes the variable if it did not exist before, whichever the
    // constructor found.
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_was.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name passed in must live as long as this object; the tests
    // pass constants.
    const char* m_name;
    bool m_had = false;
    std::string m_was;
};

// Members are built in declaration order: root must come first because the fake systemctl and the
// unit path are both placed under root.path(). Every test gets a fresh root, so no unit files or
// recorded commands carry over.
class SystemdServiceTest : public ::testing::Test {
protected:
    ZTest::TempRoot root;
    ZTest::FakeSystemctl systemctl{root.path() / "units"};
    // The file name is the service name with ".service" added, in the folder the fake systemctl
    // serves.
    std::filesystem::path unit = root.path() / "units" / "ZVVNM.service";
};

TEST_F(SystemdServiceTest, TheUnitRunsTheProgramWithItsStateFolderAndRestartsItOnFailure)
{
    // Quotes, backslashes, specifiers and variables in the texts stay text: no other command,
    // no other folder.
    SServiceConfig config = Config("/opt/zel vor/\"x\"\\%n$HOME/ZVVNM");
    config.description = "Zelvor 100% Virtual Network Manager";
    const std::string text = BuildSystemdUnit("ZVVNM", config, "/var/lib/zel$vor");
    // Traced from the path /opt/zel vor/"x"\%n$HOME/ZVVNM: each quote becomes \", the backslash
    // becomes \\, % becomes %% and $ becomes $$, inside one quoted ExecStart. In the description
    // only % is doubled, and the root folder's $ is doubled inside the quoted Environment line.
    // Type=notify is what the default config yields.
    EXPECT_EQ(text, "[Unit]\n"
                    "Description=Zelvor 100%% Virtual Network Manager\n"
                    "After=network.target\n"
                    "\n[Service]\n"
                    "Type=notify\n"
                    "ExecStart=\"/opt/zel vor/\\\"x\\\"\\\\%%n$$HOME/ZVVNM\"\n"
                    "Environment=\"ZELVOR_ROOT=/var/lib/zel$$vor\"\n"
                    "Environment=\"ZELVOR_SYSTEMD_UNIT=ZVVNM.service\"\n"
                    "Restart=on-failure\n"
                    "KillSignal=SIGTERM\n"
                    "TimeoutStopSec=30\n"
                    "\n[Install]\n"
                    "WantedBy=multi-user.target\n");
    // Ordering after other services, and a program that reports nothing is ready once started;
    // a name that is not a service name never reaches the file.
    config.startsAfter = {"ZVVMidi", "bad\nExecStartPre=/bin/evil"};
    // With reportsRunning false the unit switches from Type=notify to Type=simple.
    config.reportsRunning = false;
    const std::string ordered = BuildSystemdUnit("ZVVNM", config, "/r");
    // The valid name gets ".service" appended and joins network.target on one After line; the name
    // with a line break is left out entirely, which the next check confirms.
    EXPECT_NE(ordered.find("After=network.target ZVVMidi.service\n"), std::string::npos) << ordered;
    EXPECT_NE(ordered.find("Type=simple\n"), std::string::npos) << ordered;
    EXPECT_EQ(ordered.find("evil"), std::string::npos) << ordered;
    // Without a description the display name describes the unit.
    EXPECT_NE(BuildSystemdUnit("ZVVNM", Config("/x"), "/r").find("Description=ZVVNM Service\n"), std::string::npos);
}

TEST_F(SystemdServiceTest, InstallWritesTheUnitEnablesItAndUninstallTakesItAway)
{
    // The manager is opened first; as the last part of the next test shows, opening fails when the
    // unit folder cannot be written.
    ASSERT_TRUE(OpenSystemdManager());
    ASSERT_TRUE(CreateSystemdService("ZVVNM", Config("/usr/lib/zelvor/ZVVNM")));
    // At install the state folder written into the unit is GetZelvorRoot().
    EXPECT_EQ(Slurp(unit), BuildSystemdUnit("ZVVNM", Config("/usr/lib/zelvor/ZVVNM"), GetZelvorRoot()));
    ASSERT_TRUE(ChangeSystemdStartType("ZVVNM", kServiceAutoStart));
    ASSERT_TRUE(ChangeSystemdDescription("ZVVNM", "Zelvor Virtual Network Manager"));
    EXPECT_NE(Slurp(unit).find("\nDescription=Zelvor Virtual Network Manager\n"), std::string::npos);
    EXPECT_EQ(Slurp(unit).find("ZVVNM Service"), std::string::npos);
    // In call order: installing reloads systemd, the automatic start type enables the unit, and
    // rewriting the description reloads once more.
    EXPECT_EQ(systemctl.commands,
              (std::vector<std::string>{"daemon-reload", "enable ZVVNM.service", "daemon-reload"}));

    // A second install finds the unit.
    EXPECT_FALSE(CreateSystemdService("ZVVNM", Config("/usr/lib/zelvor/ZVVNM")));
    // Failures are reported through GetLastServiceError, which is read right after the failing
    // call.
    EXPECT_EQ(GetLastServiceError(), kErrorServiceExists);

    // Cleared so that only the commands sent by the delete are compared.
    systemctl.commands.clear();
    ASSERT_TRUE(DeleteSystemdService("ZVVNM"));
    EXPECT_FALSE(std::filesystem::exists(unit));
    // Deleting disables the unit before the reload and removes the file.
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"disable ZVVNM.service", "daemon-reload"}));
    EXPECT_FALSE(DeleteSystemdService("ZVVNM"));
    EXPECT_EQ(GetLastServiceError(), kErrorServiceDoesNotExist);
    EXPECT_FALSE(OpenSystemdService("ZVVNM"));
    EXPECT_EQ(GetLastServiceError(), kErrorServiceDoesNotExist);
}

TEST_F(SystemdServiceTest, RefusedInstallsLeaveNoUnitBehind)
{
    struct Case {
        const char* what;
        std::string name;
        std::string path;
        bool reloadFails;
        uint32_t error;
    };
    const Case cases[] = {
        {"relative path", "ZVVNM", "ZVVNM", false, kErrorInvalidParameter},
        {"line break in the path", "ZVVNM", "/x\nExecStartPre=/bin/rm", false, kErrorInvalidParameter},
        {"name reaching out of the folder", "../ZVVNM", "/x", false, kErrorInvalidName},
        {"systemd does not reload", "ZVVNM", "/x", true, kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset on every pass, so only the case that asks for it sees daemon-reload fail.
        systemctl.failing.clear();
        if (c.reloadFails)
            systemctl.failing.insert("daemon-reload");
        EXPECT_FALSE(CreateSystemdService(c.name, Config(c.path)));
        EXPECT_EQ(GetLastServiceError(), c.error);
        // The folder is empty even in the reload case, so no unit file is left behind when the
        // reload after writing it fails.
        EXPECT_TRUE(std::filesystem::is_empty(root.path() / "units"));
    }
    // The unit folder cannot be written: the manager does not open.
    SetSystemdUnitFolder((root.path() / "missing").string());
    EXPECT_FALSE(OpenSystemdManager());
    EXPECT_EQ(GetLastServiceError(), kErrorAccessDenied);
}

TEST_F(SystemdServiceTest, StatesAreReadFromSystemd)
{
    ASSERT_TRUE(CreateSystemdService("ZVVNM", Config("/x")));
    struct Case {
        const char* activeState;
        const char* result;
        uint32_t state;
        uint32_t processId;
        uint32_t exitCode;
    };
    // The first field is systemd's ActiveState. The process id is reported only in running and
    // pending states, and a failed unit with an exit-code result gives kErrorServiceSpecificError
    // rather than the main status of 3.
    const Case cases[] = {
        {"active", "success", kServiceRunning, 4321, 0},
        {"reloading", "success", kServiceRunning, 4321, 0},
        {"activating", "success", kServiceStartPending, 4321, 0},
        {"deactivating", "success", kServiceStopPending, 4321, 0},
        {"inactive", "success", kServiceStopped, 0, 0},
        {"failed", "exit-code", kServiceStopped, 0, kErrorServiceSpecificError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.activeState);
        systemctl.activeStates = {c.activeState};
        systemctl.result = c.result;
        systemctl.execMainStatus = 3;
        SServiceStatus status;
        ASSERT_TRUE(QuerySystemdServiceStatus("ZVVNM", status));
        EXPECT_EQ(status.currentState, c.state);
        EXPECT_EQ(status.processId, c.processId);
        EXPECT_EQ(status.win32ExitCode, c.exitCode);
        // Only a running service accepts stop, and only the two pending states carry a nonzero
        // wait hint.
        EXPECT_EQ(status.controlsAccepted, c.state == kServiceRunning ? kServiceAcceptStop : 0u);
        EXPECT_EQ(status.waitHint != 0, c.state == kServiceStartPending || c.state == kServiceStopPending);
    }
    // A unit systemd does not know and that does not run: no such service.
    systemctl.loadState = "not-found";
    systemctl.activeStates = {"inactive"};
    SServiceStatus status;
    EXPECT_FALSE(QuerySystemdServiceStatus("ZVVNM", status));
    EXPECT_EQ(GetLastServiceError(), kErrorServiceDoesNotExist);
    // loadState goes back to loaded, so only the failing show call causes the failure, reported as
    // access denied.
    systemctl.failing.insert("show");
    systemctl.loadState = "loaded";
    EXPECT_FALSE(QuerySystemdServiceStatus("ZVVNM", status));
    EXPECT_EQ(GetLastServiceError(), kErrorAccessDenied);
}

TEST_F(SystemdServiceTest, StartAndStopAskSystemdWithoutWaitingAndKeepTheErrorNumbers)
{
    ASSERT_TRUE(CreateSystemdService("ZVVNM", Config("/x")));
    systemctl.commands.clear();

    // Start is sent only when the unit is inactive; when it is already active no command is issued
    // and the error is kErrorServiceAlreadyRunning.
    systemctl.activeStates = {"inactive"};
    ASSERT_TRUE(StartSystemdService("ZVVNM"));
    systemctl.activeStates = {"active"};
    EXPECT_FALSE(StartSystemdService("ZVVNM"));
    EXPECT_EQ(GetLastServiceError(), kErrorServiceAlreadyRunning);

    SServiceStatus status;
    ASSERT_TRUE(StopSystemdService("ZVVNM", status));
    // The status comes from before the stop takes effect: with --no-block the unit still reads
    // active, so it reports running.
    EXPECT_EQ(status.currentState, kServiceRunning);
    EXPECT_EQ(systemctl.commands,
              (std::vector<std::string>{"start --no-block ZVVNM.service", "stop --no-block ZVVNM.service"}));

    struct Case {
        const char* activeState;
        uint32_t error;
    };
    for (const Case& c : {Case{"inactive", kErrorServiceNotActive}, Case{"activating", kErrorServiceCannotAcceptCtrl},
                          Case{"deactivating", kErrorServiceCannotAcceptCtrl}}) {
        systemctl.activeStates = {c.activeState};
        EXPECT_FALSE(StopSystemdService("ZVVNM", status)) << c.activeState;
        EXPECT_EQ(GetLastServiceError(), c.error) << c.activeState;
    }
    // Still two commands: the refused stops sent nothing to systemctl.
    EXPECT_EQ(systemctl.commands.size(), 2u);
    systemctl.activeStates = {"inactive"};
    systemctl.failing.insert("start");
    EXPECT_FALSE(StartSystemdService("ZVVNM"));
    EXPECT_EQ(GetLastServiceError(), kErrorAccessDenied);
}

TEST(SystemdChoice, TheVariableDecidesElseProcessOneDoes)
{
    ZTest::TempRoot root;
    const std::filesystem::path comm = root.path() / "comm";
    std::ofstream(comm) << "systemd\n";
    // The file is read like /proc/1/comm: "systemd" followed by a newline still matches, other
    // names do not, and a missing file means no.
    EXPECT_TRUE(IsProcessOneSystemd(comm.string()));
    std::ofstream(comm) << "init\n";
    EXPECT_FALSE(IsProcessOneSystemd(comm.string()));
    EXPECT_FALSE(IsProcessOneSystemd((root.path() / "none").string()));
    {
        ScopedVariable chosen(kServiceManagerVariable, "systemd");
        EXPECT_TRUE(UseSystemd());
    }
    {
        ScopedVariable chosen(kServiceManagerVariable, "database");
        EXPECT_FALSE(UseSystemd());
    }
    {
        ScopedVariable chosen(kServiceManagerVariable, nullptr);
        // With the variable unset, the choice falls back to checking process one at its default
        // path.
        EXPECT_EQ(UseSystemd(), IsProcessOneSystemd());
    }
    // Only the unit's own marker makes a systemd launch.
    ScopedVariable marker(kSystemdUnitVariable, "ZVVNM.service");
    EXPECT_TRUE(IsSystemdLaunch("ZVVNM"));
    EXPECT_FALSE(IsSystemdLaunch("Other"));
}

TEST(SystemdNotice, RunningAndStoppingAreToldToTheNotifySocket)
{
    ZTest::TempRoot root;
    ZTest::NotifySocket socket((root.path() / "notify").string());
    ASSERT_TRUE(socket.IsOpen());
    ScopedVariable notify("NOTIFY_SOCKET", socket.Path().c_str());

    NotifySystemd(kServiceStartPending);
    // A start-pending state sends nothing, so a receive with no wait gets an empty text.
    EXPECT_EQ(socket.Receive(0), "");
    NotifySystemd(kServiceRunning);
    EXPECT_EQ(socket.Receive(1000), "READY=1\nSTATUS=Running");
    NotifySystemd(kServiceStopPending);
    EXPECT_EQ(socket.Receive(1000), "STOPPING=1\nSTATUS=Stopping");
}

} // namespace
