#pragma once
// The command line of ZVVNM: install, uninstall, start or stop the service, run in console mode,
// or (no switch) hand the process to the service manager. Only the first argument counts, compared
// exactly. Results are printed; the exit code is 0 on success and 1 when the switch failed.
#include <cstdint>

enum class [[nodiscard]] EProgramExit : int {
    kProgramExitOK = 0,
    kProgramExitFailed = 1,
};
using enum EProgramExit;

// Waits while a service is pending: a tenth of its wait hint, within these bounds.
constexpr uint32_t kPendingPollMinMs = 1000;
constexpr uint32_t kPendingPollMaxMs = 10000;
// How long the stop switch waits for the service to stop.
constexpr uint32_t kStopTimeoutMs = 30000;
// A service that gives no wait hint is asked again after this long rather than in a busy loop.
constexpr uint32_t kStopPollFloorMs = 10;

bool InstallService(const char* programName);
bool UninstallService();
bool DoStartService();
bool DoStopService();

EProgramExit ZVVNMMain(int argc, char** argv);
