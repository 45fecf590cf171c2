#pragma once
// Stand-in for the service control manager: a small database of services under
// $ZELVOR_ROOT/services/<name>/ and the calls a service program makes on both sides of it.
//
// Files of one entry (each rewritten atomically):
//   "config"     key=value lines: display name, executable path, description, types
//   "status"     the status record, written by the running service (or by Start while it launches)
//   "launch"     one-time token of a start in progress; the dispatcher consumes it
//   "deleted"    present when the entry was deleted while its service ran: removed once stopped
//   "lock"       advisory lock serialising every change of the entry between processes
//   "output.log" standard output and error of the launched service
//
// Start launches the registered executable detached (new session, standard input from /dev/null)
// with the token in its environment; only a process that holds the matching token passes the
// dispatcher call, so a program started by hand is told that it was not started by the service
// manager. Stop sends SIGTERM after checking that the recorded process (id and start time) is
// still the service; the dispatcher turns it into the stop control. A status whose process is gone
// reads as stopped.
//
// Failures are reported as the Windows error numbers below, through GetLastServiceError() of the
// calling thread, so that "0x%04x" lines keep their meaning.
#include <cstdint>
#include <string>
#include <vector>

namespace ZPlatform {

// ---- error numbers ----
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceSpecificError = 1066;
constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceNotInExe = 1083;

// ---- status record ----
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceWin32 = 0x30;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceControlStop = 1;

// Configuration values.
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr char kServiceLocalSystemAccount[] = "LocalSystem";

// The status Start writes for the process it launches, until the service reports its own.
constexpr uint32_t kServiceLaunchWaitHintMs = 2000;

constexpr char kServicesFolderName[] = "services";
constexpr char kServiceLaunchVariable[] = "ZELVOR_SERVICE_LAUNCH";
constexpr size_t kServiceNameMaxLength = 255; // a folder name's limit

struct SServiceStatus {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0; // 0 while no process is known
};

struct SServiceConfig {
    std::string displayName;
    std::string binaryPath; // absolute
    std::string description;
    std::string account = kServiceLocalSystemAccount;
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = kServiceDemandStart;
    uint32_t errorControl = kServiceErrorNormal;
    // Used where systemd runs the machine (SystemdService.h), not kept by the service database:
    // the services this one starts after when both start (ordering only, nothing is pulled in),
    // and whether the program reports itself running (through the dispatcher) or runs as soon as
    // it is started.
    std::vector<std::string> startsAfter;
    bool reportsRunning = true;
};

// The error of the calling thread's last failed call (kErrorSuccess after a successful one).
uint32_t GetLastServiceError();
// For the other service managers of the platform layer (SystemdService.h).
void SetLastServiceError(uint32_t error);

// The entry's folder for the current $ZELVOR_ROOT (the name is not checked here).
std::string GetServiceFolder(const std::string& name);
// Names are 1..255 characters of letters, digits, '_', '-' and '.', and not "." or "..": a name
// becomes a folder name and must not reach outside the database.
bool IsValidServiceName(const std::string& name);
// A configuration a manager may store: an absolute program path, and no line break in any text.
bool IsValidServiceConfig(const SServiceConfig& config);

// ---- the manager side (any process) ----
// Makes sure the database folder exists and can be written (kErrorAccessDenied otherwise).
bool OpenServiceManager();
// kErrorServiceExists when the name is taken; kErrorInvalidParameter for a path that is not
// absolute or holds a line break.
bool CreateServiceEntry(const std::string& name, const SServiceConfig& config);
// kErrorServiceDoesNotExist when there is no such entry. An entry marked for deletion still opens,
// so that its running service can be asked and stopped; it cannot be started or deleted again
// (kErrorServiceMarkedForDelete).
bool OpenServiceEntry(const std::string& name);
bool ReadServiceConfig(const std::string& name, SServiceConfig& config);
bool ChangeServiceStartType(const std::string& name, uint32_t startType);
bool ChangeServiceDescription(const std::string& name, const std::string& description);
// Removes a stopped service at once; a running one is marked and goes once a query (or a new
// install) finds it stopped.
bool DeleteServiceEntry(const std::string& name);
bool QueryServiceStatusEntry(const std::string& name, SServiceStatus& status);
// kErrorServiceAlreadyRunning unless stopped; kErrorFileNotFound when the executable cannot be
// run. On success the service is start-pending with the new process recorded.
bool StartServiceEntry(const std::string& name);
// Sends the stop control. status receives the state at the time of the call. Errors:
// kErrorServiceNotActive (stopped, or its process is gone), kErrorServiceCannotAcceptCtrl
// (pending, or stop not accepted).
bool ControlServiceStop(const std::string& name, SServiceStatus& status);

// ---- the service side (the launched process) ----
using ServiceMainFunction = void (*)();
using ServiceControlHandler = void (*)(uint32_t control);

// Runs serviceMain on a new thread and turns SIGTERM and SIGINT into the stop control until it
// returns; then answers true. Fails at once with kErrorFailedServiceControllerConnect when this
// process was launched neither by StartServiceEntry for that name nor by systemd for its unit
// (SystemdService.h). Call it before any other thread exists: it blocks the two signals for every
// thread created afterwards.
bool StartServiceControlDispatcher(const std::string& name, ServiceMainFunction serviceMain);
// On the service's main thread: the status handle, or 0 with kErrorServiceNotInExe when no
// dispatcher runs for that name.
uint32_t RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler);
// Writes the status with this process's id (kErrorInvalidHandle for an unknown handle); under
// systemd, tells systemd instead.
bool SetServiceStatusEntry(uint32_t handle, const SServiceStatus& status);

// ---- process identity (used by the database and by tests) ----
// The start time of a live (not zombie) process in clock ticks since boot; false when it is gone.
bool ReadProcessStartTime(int32_t processId, uint64_t& startTime);
// The absolute path of the running executable (empty when it cannot be read).
std::string GetOwnExecutablePath();
// The computer's name (empty when it cannot be read).
std::string GetComputerName();

} // namespace ZPlatform
