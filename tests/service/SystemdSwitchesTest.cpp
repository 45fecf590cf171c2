// The service switches where systemd runs the machine: "-i", "-u", "-s" and "-t" act on the
// systemd unit, through the systemctl seam, with the texts and error numbers of the service
// database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/service/ServiceControl.h"
#include "platform/service/SystemdService.h"
#include "service/ServiceProgram.h"
#include "support/FakeSystemctl.h"
#include "support/TempRoot.h"

namespace {

std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SystemdSwitchesTest : public ::testing::Test {
protected:
    void SetUp() override { setenv(ZPlatform::kServiceManagerVariable, ZPlatform::kServiceManagerSystemd, 1); }
    void TearDown() override { setenv(ZPlatform::kServiceManagerVariable, ZPlatform::kServiceManagerDatabase, 1); }

    // Runs one switch's operation; its printed text.
    template <class Operation>
    std::string Printed(Operation operation, bool expected)
    {
        ::testing::internal::CaptureStdout();
        const bool ok = operation();
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, expected) << out;
        return out;
    }

    ZTest::TempRoot root;
    ZTest::FakeSystemctl systemctl{root.path() / "units"};
    std::filesystem::path unit = root.path() / "units" / "ZVVNM.service";
};

TEST_F(SystemdSwitchesTest, InstallStartStopAndUninstallGoThroughTheUnit)
{
    const std::string program = ZPlatform::GetOwnExecutablePath();
    EXPECT_EQ(Printed([] { return InstallService("ZVVNM"); }, true), "exe: ZVVNM " + program + "\n");
    const std::string text = Slurp(unit);
    EXPECT_NE(text.find("ExecStart=\"" + program + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"ZELVOR_ROOT=" + root.path().string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Description=Zelvor Virtual Network Manager\n"), std::string::npos) << text;
    // Started after the virtual MIDI driver, whose ports the MIDI bridge opens at start.
    EXPECT_NE(text.find("After=network.target ZVVMidi.service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
    EXPECT_EQ(systemctl.commands,
              (std::vector<std::string>{"daemon-reload", "enable ZVVNM.service", "daemon-reload"}));
    // Nothing went into the service database.
    EXPECT_FALSE(std::filesystem::exists(ZPlatform::GetServiceFolder("ZVVNM")));

    // Start: systemd is asked without waiting, and the switch waits until the unit runs.
    systemctl.commands.clear();
    systemctl.activeStates = {"inactive", "inactive", "activating", "active"};
    EXPECT_EQ(Printed([] { return DoStartService(); }, true),
              "Service start pending...\nService started successfully.\n");
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"start --no-block ZVVNM.service"}));
    EXPECT_EQ(Printed([] { return DoStartService(); }, false),
              "Cannot start the service because it is already running\n");

    systemctl.commands.clear();
    systemctl.activeStates = {"active", "active", "deactivating", "inactive"};
    EXPECT_EQ(Printed([] { return DoStopService(); }, true), "Service stopped successfully\n");
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"stop --no-block ZVVNM.service"}));
    EXPECT_EQ(Printed([] { return DoStopService(); }, false), "Service is already stopped.\n");

    systemctl.commands.clear();
    EXPECT_EQ(Printed([] { return UninstallService(); }, true), "");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"disable ZVVNM.service", "daemon-reload"}));
}

TEST_F(SystemdSwitchesTest, AUnitThatFailsToStartIsReportedWithItsState)
{
    ZPlatform::SServiceConfig config;
    config.displayName = "ZVVNM Service";
    config.binaryPath = "/x";
    ASSERT_TRUE(ZPlatform::CreateSystemdService("ZVVNM", config));
    systemctl.activeStates = {"inactive", "inactive", "activating", "failed"};
    systemctl.result = "exit-code";
    EXPECT_EQ(Printed([] { return DoStartService(); }, false),
              "Service start pending...\nService not started. \n  Current State: 1\n  Exit Code: 1066\n"
              "  Check Point: 0\n  Wait Hint: 0\n");
    // Without the unit the switches fail as on a missing service.
    ASSERT_TRUE(ZPlatform::DeleteSystemdService("ZVVNM"));
    EXPECT_EQ(Printed([] { return DoStopService(); }, false), "OpenService failed (1060)\n");
}

} // namespace
