#pragma once
// DriverSetupHelper: installs, updates and removes the system's three drivers (the Ethernet
// protocol driver, the virtual MIDI driver and the USB link driver) from a folder of driver
// packages, over the driver store of platform/driverstore/DriverStore.h, and reports its progress as text.
#include <functional>
#include <string>
#include <vector>

namespace ZInstaller {

// The program's exit codes; the negative ones say which prompt the user cancelled.
enum class [[nodiscard]] ESetupExit : int {
    kExitSuccess = 0,
    kExitStepFailed = 1,        // a step failed (and was reported); no user cancelled
    kExitInvalidParameters = 2, // the command line was not understood (the usage text was printed)
    kExitUsbDevicesPlugged = -6,
    kExitVMidiPortsInUse = -7,
};
using enum ESetupExit;

constexpr char kMessageCaption[] = "Zelvor Driver Installation";
constexpr char kVMidiInUseMessage[] =
    "One or more applications are using Zelvor Virtual MIDI ports.\nPlease close all applications using Zelvor "
    "Virtual MIDI ports.";
constexpr char kUsbPluggedMessage[] = "Zelvor USB Devices are plugged into this computer.\nPlease unplug them and retry.";

// Package files.
constexpr char kEthInfName[] = "ZVoEthProt.inf";
constexpr char kEthSysName[] = "ZVoEthProt.sys";
constexpr char kVMidiInfName[] = "ZVVirtualMidi.inf";
constexpr char kVMidiSysName[] = "ZVVMIDI.sys";
constexpr char kUsbInfName[] = "VESKLinkOverUSB.inf";
constexpr char kUsbSysName[] = "VESKLinkOverUSB.sys";

// Identities.
constexpr char kEthComponentId[] = "ZVOETH";
constexpr char kNetProtocolClassGuid[] = "{4D36E975-E325-11CE-BFC1-08002BE10318}";
constexpr char kEthLegacyInstanceId[] = "ROOT\\LEGACY_ZVOETHPROT\\0000";
constexpr char kLegacyDriverClassGuid[] = "{8ECC055D-047F-11D1-A537-0000F8753ED1}";
constexpr char kUsbSetupClassGuid[] = "{5B6356E1-F844-4372-9D2B-5932E95366C2}";
constexpr char kUsbRootInstanceId[] = "ROOT\\ZELVOR\\0000";
constexpr char kUsbRootInstancePrefix[] = "ROOT\\ZELVOR";
constexpr char kOemProviderPart[] = "Nalt";
constexpr size_t kMaxOemInfs = 32;
constexpr char kNetConfigClientName[] = "EthernetDriverInstaller";
constexpr int kNetConfigLockTimeoutMs = 5000;
constexpr size_t kMaxNetErrorChars = 400;

// What the program needs from its surroundings; tests give their own.
struct SDriverSetupHost {
    // Progress text, as it is printed.
    std::function<void(const std::string& text)> print;
    // The Retry/Cancel message box: true for Retry.
    std::function<bool(const std::string& message, const std::string& caption)> askRetry;
    // The virtual MIDI driver program that the service database starts (absolute path).
    std::string vmidiDriverProgram;
    // How long the started virtual MIDI driver may take to show its device.
    int vmidiStartTimeoutMs = 5000;
    // How long to wait for the network configuration's write lock.
    int netConfigLockTimeoutMs = kNetConfigLockTimeoutMs;
};

// argv as the program got it (index 0 is the program). Answers the exit code.
ESetupExit RunDriverSetupHelper(const std::vector<std::string>& args, const SDriverSetupHost& host);

// The answer to a Retry/Cancel prompt typed on a terminal, or given in the environment variable
// below without one: "r"/"retry" in any case is Retry, anything else Cancel.
constexpr char kAnswerVariable[] = "ZELVOR_DRIVER_SETUP_ANSWER";
bool IsRetryAnswer(const std::string& answer);

} // namespace ZInstaller
