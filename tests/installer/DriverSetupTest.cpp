// DriverSetupHelper over a driver store in a temporary root: its texts, installing into an empty
// store with the virtual MIDI driver really started through the service database, up-to-date and
// newer packages, the in-use and plugged-device prompts and their exit codes, and missing packages.
#include "installer/DriverSetup.h"

#include "platform/driverstore/DeviceRecords.h"
#include "platform/driverstore/DriverStore.h"
#include "platform/service/ServiceControl.h"
#include "platform/sockets/UnixSocket.h"
#include "platform/usb/UsbLinkSimulator.h"
#include "platform/vmidi/VMidiDeviceLookup.h"
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"

#include "support/FakeSystemctl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <cstdlib>
#include <memory>
#include "platform/service/SystemdService.h"

using namespace ZInstaller;
using namespace ZPlatform;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, then writes the bytes in binary mode so they land
// unchanged, replacing any file already at that path.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the content of a fake driver file: an encoded version header of kDriverVersionHeaderSize
// bytes at the very start, then a fixed body text, so the version readers used below see exactly
// the given version.
std::string Sys(const SDriverVersion& version)
{
    uint8_t header[kDriverVersionHeaderSize];
    EncodeDriverVersionHeader(version, header);
    return std::string(reinterpret_cast<char*>(header), sizeof header) + "driver body";
}

// The package the build wrote (its files at version 1.20.1.1), copied so a test may change it.
void CopyBuiltPackage(const fs::path& folder)
{
    fs::create_directories(folder);
    // Recursive copy with overwrite, so copying into a folder that already holds a package
    // replaces its files with the built ones.
    fs::copy(ZELVOR_DRIVER_PACKAGE_DIR, folder, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// The same package with driver files of another version.
void WritePackage(const fs::path& folder, const SDriverVersion& version)
{
    CopyBuiltPackage(folder);
    // Only the three driver binaries are replaced; the INF files stay as the build wrote them, so
    // the package installs the same way and differs only in version.
    for (const char* file : {kEthSysName, kVMidiSysName, kUsbSysName})
        WriteFile(folder / file, Sys(version));
}

class DriverSetupTest : public ::testing::Test {
protected:
    // Stops the driver only if its service entry still exists, and waits only when the stop
    // request was accepted.
    void TearDown() override
    {
        // A failed test must not leave a driver running.
        SServiceStatus status;
        if (OpenServiceEntry(kVMidiServiceName) && ControlServiceStop(kVMidiServiceName, status))
            WaitStopped();
    }

    void WaitStopped()
    {
        SServiceStatus status;
        // Polls at most 500 times, 10 ms apart, so about five seconds. It returns early once the
        // status can no longer be queried or reads stopped, and returns silently on timeout.
        for (int i = 0; i < 500; ++i) {
            if (!QueryServiceStatusEntry(kVMidiServiceName, status) || status.currentState == kServiceStopped)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Puts the program name in front as argument 0, as a real command line has it, and clears the
    // output so Printed sees only this run.
    ESetupExit Run(std::vector<std::string> words)
    {
        words.insert(words.begin(), "DriverSetupHelper");
        output.clear();
        return RunDriverSetupHelper(words, host);
    }

    // A plain substring search over the output of the most recent Run or RunProgram.
    bool Printed(const std::string& text) const { return output.find(text) != std::string::npos; }

    // The program itself as a shell runs it without a terminal; its exit code, its output kept.
    int RunProgram(const std::string& arguments, const std::string& environment = "")
    {
        // A prefix such as "VAR=cancel " sets that variable for this command alone. The path is
        // single-quoted because it may hold spaces. Input comes from /dev/null so the program sees
        // no terminal, and stderr is merged into the captured text.
        const std::string command = environment + " '" + std::string(DRIVER_SETUP_HELPER_PATH) + "' " + arguments +
                                    " </dev/null 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        // EXPECT rather than ASSERT because the function returns a value; with a null pipe the
        // read loop is skipped and -1 is returned.
        EXPECT_NE(pipe, nullptr);
        output.clear();
        char buffer[4096];
        size_t got = 0;
        while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        // pclose gives a wait status. A child that ended by signal is not WIFEXITED and is
        // reported as -1.
        const int status = pipe ? pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Each test gets a fresh fixture, and with it its own temporary root.
    ZTest::TempRoot root;
    std::string output;
    std::vector<std::string> prompts;
    // By default every prompt is answered false, which the tests treat as Cancel; tests that need
    // Retry replace this function.
    std::function<bool(const std::string& message)> answer = [](const std::string&) { return false; };
    // The first callback collects printed text. The second records each prompt as
    // "caption|message" and then returns what answer says. The last entry is the path of the
    // virtual MIDI driver program.
    SDriverSetupHost host{
        [this](const std::string& text) { output += text; },
        [this](const std::string& message, const std::string& caption) {
            prompts.push_back(caption + "|" + message);
            return answer(message);
        },
        ZELVOR_VMIDID_PATH,
    };
    // Both package folder names contain a space, so printed paths and the shell quoting in
    // RunProgram are exercised with spaces.
    fs::path v1 = root.path() / "pkg v1";
    fs::path v2 = root.path() / "pkg v2";
};

TEST_F(DriverSetupTest, ArgumentsAreEchoedAndAnythingElseGetsTheUsageText)
{
    const std::string usage =
        "Invalid parameters\nUsage:\n\tDriverSetupHelper install <Drivers path>\n\tDriverSetupHelper uninstall\n";
    // No words, install without a path, uninstall with an extra word, an unknown verb, and a verb
    // with a suffix are all invalid.
    const std::vector<std::vector<std::string>> invalid = {
        {}, {"install"}, {"uninstall", "extra"}, {"remove"}, {"installx", "/tmp"}};
    for (const auto& words : invalid) {
        // Each run first echoes its arguments. For {"remove"} the expected text is
        // "Arguments:\nArgument[0]:DriverSetupHelper\nArgument[1]:remove\n" followed by the usage
        // text.
        EXPECT_EQ(Run(words), kExitInvalidParameters);
        std::string expected = "Arguments:\nArgument[0]:DriverSetupHelper\n";
        for (size_t i = 0; i < words.size(); ++i)
            expected += "Argument[" + std::to_string(i + 1) + "]:" + words[i] + "\n";
        EXPECT_EQ(output, expected + usage);
    }
    // Invalid parameters must not create the sysroot folder at all.
    EXPECT_FALSE(fs::exists(GetSysrootFolder()));
}

TEST_F(DriverSetupTest, MissingPackageGivesNotFoundLinesAndChangesNothing)
{
    const fs::path empty = root.path() / "nothing";
    fs::create_directories(empty);
    // The verb is matched in any case: INSTALL, Install, UNINSTALL and Uninstall are all accepted
    // across these tests.
    EXPECT_EQ(Run({"INSTALL", empty.string()}), kExitStepFailed);
    EXPECT_TRUE(Printed("Ethernet Install: 0  0.0.0.0\nEthernet driver " + empty.string() + " not found\n"));
    EXPECT_TRUE(Printed("VMIDI\nVMidi driver " + empty.string() + " not found\n"));
    EXPECT_TRUE(Printed("USB\nUSB driver " + empty.string() + " not found\n"));
    EXPECT_TRUE(ListDeviceRecords().empty());
    EXPECT_FALSE(fs::exists(GetInfStoreFolder()));
    EXPECT_FALSE(fs::exists(GetDriversFolder()));
    EXPECT_FALSE(FindNetworkComponent(kEthComponentId, nullptr));
}

// A damaged store: where the device records belong lies a file. Every step that cannot write its
// record says so and where, and the run ends with the step-failed code; none of it reads like a
// success.
TEST_F(DriverSetupTest, ADamagedStoreNamesEveryStepThatFailedAndWhere)
{
    CopyBuiltPackage(v1);
    const std::string records = GetDeviceRecordsFolder();
    // The parent folder is made real, but a plain file takes the place of the records folder, so
    // every attempt to write a device record fails.
    fs::create_directories(fs::path(records).parent_path());
    { std::ofstream(records) << "not a folder"; }

    // All three failure lines are expected, so one failing step does not stop the later ones; the
    // run still ends with the step-failed code.
    EXPECT_EQ(Run({"install", v1.string()}), kExitStepFailed) << output;
    const struct {
        const char* step;
        std::string record;
    } expected[] = {
        {"StartEthernetDriver failed: cannot write the device record ", kEthLegacyInstanceId},
        {"VMIDI_Install failed: cannot write the device record ", "ROOT\\MEDIA\\0000"},
        {"InstallUSBDriver Failed to write the device record ", kUsbRootInstanceId},
    };
    for (const auto& e : expected)
        EXPECT_TRUE(Printed(e.step + e.record + " in " + records + "\n")) << e.step << "\n" << output;
    fs::remove(records);
}

TEST_F(DriverSetupTest, InstallIntoAnEmptyStoreThenUpToDateThenNewerThenUninstall)
{
    CopyBuiltPackage(v1);
    WritePackage(v2, {1, 20, 2, 0});

    ASSERT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    const std::string drivers = GetDriversFolder();
    // Ethernet reads the installed file's version first and then the package's, and prints both
    // before deciding.
    EXPECT_TRUE(Printed("ETHERNET\nGetDriverVersion: " + drivers + "/ZVoEthProt.sys\nGetDriverVersion: " + v1.string() +
                        "/ZVoEthProt.sys\nEthernet Installed: 0  0.0.0.0\nEthernet Install: 1  1.20.1.1\n"
                        "NOT INSTALLED OR FORCE\nInstalling [" + v1.string() + "/ZVoEthProt.inf]...\n"
                        "INetCfgClassSetup::InstallDone\nStartEthernetDriver\n"))
        << output;
    EXPECT_TRUE(Printed("VMIDI\nNOT INSTALLED OR FORCE\nVMIDI_Install " + v1.string() +
                        "/ZVVirtualMidi.inf *ZVVMIDI\ncmdUpdateMIDI " + v1.string() + "/ZVVirtualMidi.inf *ZVVMIDI\n"))
        << output;
    EXPECT_TRUE(Printed("USB\nINSTALL\nInstallUSBDriver \n")) << output;

    SNetworkComponent component;
    ASSERT_TRUE(FindNetworkComponent(kEthComponentId, &component));
    EXPECT_TRUE(component.started);
    EXPECT_EQ(component.classGuid, kNetProtocolClassGuid);
    EXPECT_TRUE(IsSetupClassInstalled(kUsbSetupClassGuid));
    // Every driver file was copied into the drivers folder and carries the package version
    // 1.20.1.1.
    for (const char* file : {kEthSysName, kVMidiSysName, kUsbSysName}) {
        SDriverVersion version;
        ASSERT_TRUE(ReadDriverFileVersion(drivers + "/" + file, &version)) << file;
        EXPECT_EQ(CompareDriverVersions(version, {1, 20, 1, 1}), 0);
    }
    // Exactly one OEM INF of the media class is in the store after the first install.
    EXPECT_EQ(SelectOemInfs("Nalt", kMediaClassGuid, 32).size(), 1u);
    // The driver runs: the library's lookup finds its device and the device answers.
    const std::vector<CDeviceRecord> devices = FindVMidiDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwareId, kVMidiHardwareId);
    // With a null buffer of size zero the lookup still yields a positive result once the device
    // exists.
    ASSERT_GT(GetVMidiDevicePath(nullptr, 0), 0u);
    // A SEQPACKET connection to the device socket succeeds only while the started driver is
    // listening.
    EXPECT_TRUE(UnixConnect(CVMidiDriver::DevicePath(), SOCK_SEQPACKET).Valid());

    // Same package again: equal versions print up-to-date for all three drivers, and no
    // "Installing [" line appears.
    ASSERT_EQ(Run({"Install", v1.string()}), kExitSuccess) << output;
    EXPECT_TRUE(Printed("INSTALLED\nEthernet driver is up-to-date\n")) << output;
    EXPECT_TRUE(Printed("VMidi Installed: 1  1.20.1.1\nVMidi Install: 1  1.20.1.1\nVMidi driver is up-to-date\n"));
    EXPECT_TRUE(Printed("USB Installed: 1  1.20.1.1\nUSB Install: 1  1.20.1.1\nUSB driver is up-to-date\n"));
    EXPECT_FALSE(Printed("Installing ["));
    EXPECT_EQ(FindVMidiDevices().size(), 1u);

    // The newer package takes a different path per driver. Ethernet is uninstalled and
    // reinstalled, removing its legacy instance. VMIDI is updated in place, still one device. USB
    // removes its root instance and installs again.
    ASSERT_EQ(Run({"install", v2.string()}), kExitSuccess) << output;
    EXPECT_TRUE(Printed("INSTALLED\nUNINSTALL + INSTALL\nUninstalling [ZVOETH]...\nDone\n"
                        "RemoveDeviceInstance ROOT\\LEGACY_ZVOETHPROT\\0000\nInstalling ["))
        << output;
    EXPECT_TRUE(Printed("VMidi Installed: 1  1.20.1.1\nVMidi Install: 1  1.20.2.0\nUPDATE\n")) << output;
    EXPECT_TRUE(Printed("IsUSBInstanceExist \nRemoveDeviceInstance ROOT\\ZELVOR\\0000\nInstallUSBDriver \n")) << output;
    for (const char* file : {kEthSysName, kVMidiSysName, kUsbSysName}) {
        SDriverVersion version;
        ASSERT_TRUE(ReadDriverFileVersion(drivers + "/" + file, &version)) << file;
        EXPECT_EQ(CompareDriverVersions(version, {1, 20, 2, 0}), 0) << file;
    }
    EXPECT_EQ(FindVMidiDevices().size(), 1u);
    EXPECT_GT(GetVMidiDevicePath(nullptr, 0), 0u);
    // The old package's INFs left the store; only the new ones remain.
    EXPECT_EQ(SelectOemInfs("Nalt", kMediaClassGuid, 32).size(), 1u);
    EXPECT_EQ(SelectOemInfs("Nalt", kNetProtocolClassGuid, 32).size(), 1u);

    // Nothing holds a port and nothing is plugged, so no prompt is raised and every trace is gone,
    // including the service entry.
    ASSERT_EQ(Run({"UNINSTALL"}), kExitSuccess) << output;
    EXPECT_TRUE(prompts.empty());
    EXPECT_FALSE(FindNetworkComponent(kEthComponentId, nullptr));
    EXPECT_TRUE(FindVMidiDevices().empty());
    EXPECT_TRUE(ListDeviceRecords().empty());
    EXPECT_FALSE(fs::exists(drivers + "/" + kVMidiSysName));
    EXPECT_TRUE(SelectOemInfs("Nalt", kMediaClassGuid, 32).empty());
    EXPECT_TRUE(SelectOemInfs("Nalt", kNetProtocolClassGuid, 32).empty());
    EXPECT_TRUE(SelectOemInfs("Nalt", kUsbSetupClassGuid, 32).empty());
    EXPECT_FALSE(OpenServiceEntry(kVMidiServiceName));
}

TEST_F(DriverSetupTest, InUseVirtualPortAndPluggedUsbDeviceAskAndCancelWithTheirCodes)
{
    CopyBuiltPackage(v1);
    ASSERT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    // Prompts are recorded as "caption|message", so these strings match the entries the host
    // callback pushes.
    const std::string vmidiPrompt = std::string(kMessageCaption) + "|" + kVMidiInUseMessage;
    const std::string usbPrompt = std::string(kMessageCaption) + "|" + kUsbPluggedMessage;

    // A program holds virtual port 0: cancel gives -7, after the USB step ran, and nothing of the
    // virtual MIDI driver is removed.
    {
        // Holding a stream connection to port 0's socket makes the port count as in use.
        CUniqueFd program = UnixConnect(CVMidiDriver::PortSocketPath(0), SOCK_STREAM);
        ASSERT_TRUE(program.Valid());
        // The default answer cancels. The USB check line is printed, so the USB step ran before
        // the VMIDI prompt ended the run.
        EXPECT_EQ(Run({"uninstall"}), kExitVMidiPortsInUse) << output;
        EXPECT_EQ(prompts, std::vector<std::string>{vmidiPrompt});
        EXPECT_TRUE(Printed("IsUSBInstanceExist \n"));
        EXPECT_EQ(FindVMidiDevices().size(), 1u);
        EXPECT_GT(GetVMidiDevicePath(nullptr, 0), 0u);

        // With a simulated USB device plugged in as well, -6 wins.
        ASSERT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
        CUsbLinkSimDevice usb("sim0", BuildUsbLinkConfiguration({}));
        ASSERT_TRUE(usb.Plug());
        prompts.clear();
        // Both prompts are shown and both cancelled, yet the USB code is returned even though the
        // VMIDI prompt came first.
        EXPECT_EQ(Run({"Uninstall"}), kExitUsbDevicesPlugged) << output;
        EXPECT_EQ(prompts, (std::vector<std::string>{vmidiPrompt, usbPrompt}));
    }

    // The program closes its port when asked: Retry goes on and the driver is removed; the USB
    // device stays plugged: cancel gives -6.
    ASSERT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    CUniqueFd program = UnixConnect(CVMidiDriver::PortSocketPath(1), SOCK_STREAM);
    ASSERT_TRUE(program.Valid());
    CUsbLinkSimDevice usb("sim1", BuildUsbLinkConfiguration({}));
    ASSERT_TRUE(usb.Plug());
    prompts.clear();
    // Retry is answered until the driver has noticed the closed port on its own thread.
    int retries = 0;
    // On its first call the answer closes the held port by replacing the descriptor with an empty
    // one. It then keeps answering Retry to the VMIDI message until the driver notices, capped at
    // 100000 tries so the loop cannot run forever. The USB message gets false and so is cancelled.
    answer = [&](const std::string& message) {
        program = CUniqueFd();
        return message == kVMidiInUseMessage && ++retries < 100000;
    };
    // VMIDI went through after the retries and its device is gone; only the cancelled USB prompt
    // decides the exit code.
    EXPECT_EQ(Run({"uninstall"}), kExitUsbDevicesPlugged) << output;
    EXPECT_EQ(prompts.front(), vmidiPrompt);
    EXPECT_EQ(prompts.back(), usbPrompt);
    EXPECT_TRUE(FindVMidiDevices().empty());

    // Unplugged, the USB driver updates; a newer package over a plugged device asks first.
    WritePackage(v2, {1, 20, 2, 0});
    prompts.clear();
    // Back to cancelling everything, so the plugged device blocks the USB update of the newer
    // package.
    answer = [](const std::string&) { return false; };
    EXPECT_EQ(Run({"install", v2.string()}), kExitUsbDevicesPlugged) << output;
    EXPECT_EQ(prompts.back(), usbPrompt);
    usb.Unplug();
    EXPECT_EQ(Run({"install", v2.string()}), kExitSuccess) << output;
    EXPECT_TRUE(Printed("USB Installed: 1  1.20.1.1\nUSB Install: 1  1.20.2.0\nIsUSBInstanceExist \n")) << output;
}

TEST_F(DriverSetupTest, NetworkConfigurationFailuresAreReportedAndTheOtherDriversStillInstall)
{
    CopyBuiltPackage(v1);
    // A zero timeout makes the install give up on a held lock at once instead of waiting.
    host.netConfigLockTimeoutMs = 0;
    const std::string header = "Network Driver Installation/Uninstall Error : \n";
    {
        // Another holder takes the network configuration lock under the name "Network Settings"
        // with no wait; the install's error message names that holder.
        CNetworkConfigLock other;
        std::string holder;
        ASSERT_EQ(other.Acquire("Network Settings", 0, &holder), CNetworkConfigLock::EResult::Acquired);
        EXPECT_EQ(Run({"install", v1.string()}), kExitStepFailed) << output;
        // The error follows the "Installing [...]" line and the VMIDI section comes next: the
        // Ethernet failure does not stop the other drivers.
        EXPECT_TRUE(Printed("]...\n" + header + "Network Settings currently holds the lock, try later.\nVMIDI\n"))
            << output;
        EXPECT_FALSE(FindNetworkComponent(kEthComponentId, nullptr));
        EXPECT_EQ(FindVMidiDevices().size(), 1u);
        EXPECT_TRUE(IsSetupClassInstalled(kUsbSetupClassGuid));
    }

    // Unlocked, Ethernet installs; an installed file without a version is left alone.
    ASSERT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    // Bytes without a version header make the installed version read as 0 0.0.0.0. The step then
    // fails with "not found" instead of reinstalling, and the component already installed stays.
    WriteFile(fs::path(GetDriversFolder()) / kEthSysName, "not a driver");
    EXPECT_EQ(Run({"install", v1.string()}), kExitStepFailed) << output;
    EXPECT_TRUE(Printed("Ethernet Installed: 0  0.0.0.0\nEthernet Install: 1  1.20.1.1\n"
                        "Current Ethernet driver version not found\nVMIDI\n"))
        << output;
    EXPECT_TRUE(FindNetworkComponent(kEthComponentId, nullptr));

    // An information file the store cannot take.
    ASSERT_EQ(Run({"uninstall"}), kExitSuccess) << output;
    // An INF holding only an empty Strings section is rejected when the store tries to copy it.
    WriteFile(v1 / kEthInfName, "[Strings]\n");
    EXPECT_EQ(Run({"install", v1.string()}), kExitStepFailed) << output;
    EXPECT_TRUE(Printed(header + "Error: 0000000d. Couldn't copy .inf file [" + (v1 / kEthInfName).string() + "]\n"))
        << output;
    EXPECT_FALSE(FindNetworkComponent(kEthComponentId, nullptr));
}

// The program itself, as a shell runs it without a terminal: the exit codes a shell sees.
TEST_F(DriverSetupTest, ProgramExitCodesAsAShellSeesThem)
{
    CopyBuiltPackage(v1);
    // A shell sees only the low eight bits of the exit code, so a negative code such as -7 reaches
    // it as 249 and -6 as 250.
    EXPECT_EQ(RunProgram("uninstall extra"), 2);
    EXPECT_TRUE(Printed("Invalid parameters\nUsage:\n"));
    EXPECT_EQ(RunProgram("install '" + (root.path() / "none").string() + "'"), 1);
    ASSERT_EQ(RunProgram("install '" + v1.string() + "'"), 0) << output;
    ASSERT_GT(GetVMidiDevicePath(nullptr, 0), 0u) << output;

    CUniqueFd program = UnixConnect(CVMidiDriver::PortSocketPath(0), SOCK_STREAM);
    ASSERT_TRUE(program.Valid());
    // Without a terminal the variable supplies the answer. The transcript shows the caption, the
    // message, the question, and the answer echoed as "Cancel".
    EXPECT_EQ(RunProgram("uninstall", std::string(kAnswerVariable) + "=cancel"), 249) << output;
    EXPECT_TRUE(Printed(std::string("\n") + kMessageCaption + "\n" + kVMidiInUseMessage + "\n[R]etry or [C]ancel? Cancel\n"))
        << output;

    CUsbLinkSimDevice usb("sim0", BuildUsbLinkConfiguration({}));
    ASSERT_TRUE(usb.Plug());
    // With no variable and input from /dev/null, the USB prompt still ends as Cancel. The port
    // from before is still held.
    EXPECT_EQ(RunProgram("uninstall"), 250) << output;
    EXPECT_TRUE(Printed(std::string(kUsbPluggedMessage) + "\n[R]etry or [C]ancel? Cancel\n")) << output;
}

// On a terminal the user types the answers, in any case: Retry asks again, then Cancel.
TEST_F(DriverSetupTest, OnATerminalTheUserAnswersUntilCancel)
{
    // A machine without pseudo-terminals (a container without devpts) cannot show this.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0)
        GTEST_SKIP() << "no terminal can be opened here: posix_openpt: " << std::strerror(errno);
    std::string terminalName;
    // grantpt and unlockpt must both succeed before the slave side can be opened; errno is saved
    // before close can change it.
    if (grantpt(terminal) != 0 || unlockpt(terminal) != 0 || !ptsname(terminal)) {
        const int error = errno;
        close(terminal);
        GTEST_SKIP() << "no terminal can be opened here: " << std::strerror(error);
    }
    terminalName = ptsname(terminal);
    // Opening the slave once proves this machine really allows it; the probe is closed right away.
    const int probe = open(terminalName.c_str(), O_RDWR | O_NOCTTY);
    if (probe < 0) {
        const int error = errno;
        close(terminal);
        GTEST_SKIP() << "no terminal can be opened here: " << terminalName << ": " << std::strerror(error);
    }
    close(probe);

    CopyBuiltPackage(v1);
    ASSERT_EQ(RunProgram("install '" + v1.string() + "'"), 0) << output;
    CUniqueFd program = UnixConnect(CVMidiDriver::PortSocketPath(0), SOCK_STREAM);
    ASSERT_TRUE(program.Valid());

    // Both answers are queued in the terminal's input before the child starts: "RETRY\n" is 6
    // bytes and "cancel\n" is 7, 13 in all.
    ASSERT_EQ(write(terminal, "RETRY\ncancel\n", 13), 13);
    const std::string transcript = (root.path() / "transcript").string();
    // In the child, stdin becomes the slave terminal so the program sees a terminal, and stdout
    // goes to the transcript file. _exit codes 100 and 101 tell a setup failure apart from an exec
    // failure without running the test runner's exit handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int input = open(terminalName.c_str(), O_RDWR);
        const int out = open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (input < 0 || out < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(100);
        execl(DRIVER_SETUP_HELPER_PATH, DRIVER_SETUP_HELPER_PATH, "uninstall", static_cast<char*>(nullptr));
        _exit(101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 249);
    std::ifstream typed(transcript);
    output.assign(std::istreambuf_iterator<char>(typed), std::istreambuf_iterator<char>());
    // Counts how often the in-use message appears. RETRY asks again while port 0 stays held, then
    // cancel ends the run, so exactly two prompts are expected.
    size_t asked = 0;
    for (size_t at = output.find(kVMidiInUseMessage); at != std::string::npos;
         at = output.find(kVMidiInUseMessage, at + 1))
        ++asked;
    EXPECT_EQ(asked, 2u) << output;
}

// Where systemd runs the machine the driver is a unit of its own, written, enabled (so its ports
// come back at boot) and started; uninstalling stops, disables and removes it. The fake systemctl
// runs the driver in-process when asked to start the unit.
TEST_F(DriverSetupTest, UnderSystemdTheDriverIsAnEnabledUnitUntilUninstalled)
{
    // The old value is saved so the end of the test can restore it. Only EXPECT checks follow, so
    // that restore always runs.
    const char* previous = std::getenv(kServiceManagerVariable);
    const std::string was = previous ? previous : "";
    ::setenv(kServiceManagerVariable, kServiceManagerSystemd, 1);
    ZTest::FakeSystemctl systemctl(root.path() / "units");
    std::unique_ptr<CVMidiDriver> driver;
    // On "start" the fake runs the driver in this process without ALSA and reports the unit
    // active. On "stop" it stops and drops the driver and reports it inactive.
    systemctl.onCommand = [&](const std::vector<std::string>& args) {
        if (args[0] == "start") {
            CVMidiDriverConfig config;
            config.useAlsa = false;
            driver = std::make_unique<CVMidiDriver>(config);
            EXPECT_TRUE(driver->Start());
            systemctl.activeStates = {"active"};
        } else if (args[0] == "stop" && driver) {
            driver->Stop();
            driver.reset();
            systemctl.activeStates = {"inactive"};
        }
    };
    const fs::path unit = root.path() / "units" / "ZVVMidi.service";

    CopyBuiltPackage(v1);
    EXPECT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    EXPECT_GT(GetVMidiDevicePath(nullptr, 0), 0u) << output;
    std::ifstream in(unit);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The unit must start the driver program, pass the temporary root in its environment, be of
    // simple type, and be wanted by the multi-user target so it comes back at boot.
    EXPECT_NE(text.find(std::string("ExecStart=\"") + ZELVOR_VMIDID_PATH + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"ZELVOR_ROOT=" + root.path().string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=simple\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos) << text;
    // Order matters: reload so systemd reads the new unit, then enable, then start without
    // blocking.
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"daemon-reload", "enable ZVVMidi.service",
                                                            "start --no-block ZVVMidi.service"}));
    // Under systemd no folder is made in the service database for the driver.
    EXPECT_FALSE(fs::exists(GetServiceFolder(kVMidiServiceName)));

    // Installing the same package again leaves the running driver and its unit as they are.
    systemctl.commands.clear();
    // An up-to-date install sends no systemctl command and the in-process driver keeps running.
    EXPECT_EQ(Run({"install", v1.string()}), kExitSuccess) << output;
    EXPECT_TRUE(systemctl.commands.empty());
    EXPECT_NE(driver, nullptr);

    systemctl.commands.clear();
    // Uninstall stops the unit without blocking, which destroys the driver through the stop
    // callback, then disables it and reloads after the unit file is removed.
    EXPECT_EQ(Run({"uninstall"}), kExitSuccess) << output;
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(systemctl.commands, (std::vector<std::string>{"stop --no-block ZVVMidi.service",
                                                            "disable ZVVMidi.service", "daemon-reload"}));
    if (previous)
        ::setenv(kServiceManagerVariable, was.c_str(), 1);
    else
        ::unsetenv(kServiceManagerVariable);
}

TEST(DriverSetupAnswerTest, RetryAnswersInAnyCase)
{
    // Retry is "r" or "retry" in any case, with surrounding spaces or a trailing newline allowed.
    // Empty text, cancel, other words, a shortened "retr", and extra words are not retry.
    for (const char* yes : {"r", "R\n", "retry", " RETRY\n", "Retry"})
        EXPECT_TRUE(IsRetryAnswer(yes)) << yes;
    for (const char* no : {"", "c", "cancel", "yes", "retr", "r r x"})
        EXPECT_FALSE(IsRetryAnswer(no)) << no;
}

} // namespace
