#pragma once
// The service manager where systemd runs the machine: the same calls as the service database of
// ServiceControl.h, carried out on a systemd unit "<name>.service" so that the service starts at
// boot. Installing writes the unit file (the program, the state folder in its environment,
// restart on failure, stop by SIGTERM, ready when the service reports itself running) and enables
// it; the other calls go through systemctl. Failures are the same Windows error numbers, through
// GetLastServiceError(), so that the program's texts keep their meaning.
//
// Which manager serves: ZELVOR_SERVICE_MANAGER "systemd" or "database" decides; unset, systemd
// serves when it is process 1. Test programs set "database", so that no test reaches the
// machine's own systemd; the systemd calls are tested through the systemctl seam below.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/service/ServiceControl.h"

namespace ZPlatform {

constexpr char kServiceManagerVariable[] = "ZELVOR_SERVICE_MANAGER";
constexpr char kServiceManagerSystemd[] = "systemd";
constexpr char kServiceManagerDatabase[] = "database";
// Set in the unit's environment: the process systemd starts is that service.
constexpr char kSystemdUnitVariable[] = "ZELVOR_SYSTEMD_UNIT";
constexpr char kSystemdUnitFolder[] = "/etc/systemd/system";
constexpr char kSystemdUnitSuffix[] = ".service";
constexpr char kProcessOneNamePath[] = "/proc/1/comm";
// How long systemd waits for the service to stop after SIGTERM before it kills it.
constexpr uint32_t kSystemdStopTimeoutSec = 30;

// True when the systemd unit, not the service database, serves the service calls.
bool UseSystemd();
// Whether the process whose name file is given (process 1's by default) is systemd.
bool IsProcessOneSystemd(const std::string& nameFile = kProcessOneNamePath);

// The seam: runs systemctl with the arguments (no shell), its standard output into `output`;
// answers its exit code, -1 when it could not be run.
using SystemctlRunner = std::function<int(const std::vector<std::string>& args, std::string& output)>;
// Replaces the runner (an empty one restores the real systemctl) and the unit folder (empty
// restores /etc/systemd/system).
void SetSystemctlRunner(SystemctlRunner runner);
void SetSystemdUnitFolder(const std::string& folder);
std::string GetSystemdUnitPath(const std::string& name);

// The unit file for a service: the program with its state folder (ZELVOR_ROOT) and the unit
// marker in its environment. Texts are quoted and escaped so that no path or description can
// add a directive or change the command.
std::string BuildSystemdUnit(const std::string& name, const SServiceConfig& config, const std::string& stateFolder);

// ---- the manager side, as in ServiceControl.h ----
bool OpenSystemdManager();
// Writes the unit (kErrorServiceExists when its file exists) and reloads systemd.
bool CreateSystemdService(const std::string& name, const SServiceConfig& config);
bool OpenSystemdService(const std::string& name);
// Automatic start enables the unit; demand start disables it.
bool ChangeSystemdStartType(const std::string& name, uint32_t startType);
bool ChangeSystemdDescription(const std::string& name, const std::string& description);
// Disables the unit and removes its file; a running service runs on until it is stopped.
bool DeleteSystemdService(const std::string& name);
bool QuerySystemdServiceStatus(const std::string& name, SServiceStatus& status);
// Asks systemd to start the unit without waiting: the caller polls the status.
bool StartSystemdService(const std::string& name);
// Asks systemd to stop the unit (SIGTERM) without waiting; status receives the state before.
bool StopSystemdService(const std::string& name, SServiceStatus& status);

// ---- the service side ----
// True when this process is the service systemd started for the unit of `name`.
bool IsSystemdLaunch(const std::string& name);
// Tells systemd the service's state (READY=1 when running, STOPPING=1 when stopping); nothing
// when systemd did not ask to be told.
void NotifySystemd(uint32_t currentState);

} // namespace ZPlatform
