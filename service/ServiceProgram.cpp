/*
 * Turns the command line into an action. With no argument the program runs as a service under the
 * control dispatcher, falling back to console mode when no service controller can be reached. The
 * switches install, uninstall, start or stop the service through the chosen service manager, or
 * run console mode. Each switch routine returns false after storing its error in g_lastError,
 * which ZVVNMMain prints in hex. Starting and stopping poll the manager's status between sleeps
 * and give up after a timeout.
 */
#include "service/ServiceProgram.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/settings/EventLog.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/SystemdService.h"
#include "protocol/runtime/Clock.h"
#include "protocol/os/EventLog.h"
#include "service/ConsoleMode.h"
#include "service/ServiceHost.h"

namespace {

using ZPlatform::GetLastServiceError;
using ZPlatform::SServiceStatus;

// The calls the switches make on a service manager: systemd where it runs the machine, our
// service database elsewhere.
const ZPlatform::SServiceManagerCalls& Manager() { return ZPlatform::ChosenServiceManager(); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A poll interval of a tenth of the wait hint, kept within kPendingPollMinMs and
// kPendingPollMaxMs. A hint of 20000 ms gives 2000 ms unless that falls outside those bounds; a
// zero hint gives the minimum.
uint32_t PendingPollMs(uint32_t waitHint)
{
    uint32_t wait = waitHint / 10;
    if (wait < kPendingPollMinMs)
        wait = kPendingPollMinMs;
    if (wait > kPendingPollMaxMs)
        wait = kPendingPollMaxMs;
    return wait;
}

// Prints the failure with the manager's last error, so callers only need to record it.
bool Query(SServiceStatus& status)
{
    if (Manager().query(kServiceName, status))
        return true;
    std::printf("QueryServiceStatusEx failed (%d)\n", int(GetLastServiceError()));
    return false;
}

// Both the manager and the service must open before any query or control. The first failure is
// printed and stops the sequence.
bool OpenManagerAndService()
{
    if (!Manager().openManager()) {
        std::printf("OpenSCManager failed (%d)\n", int(GetLastServiceError()));
        return false;
    }
    if (!Manager().open(kServiceName)) {
        std::printf("OpenService failed (%d)\n", int(GetLastServiceError()));
        return false;
    }
    return true;
}

void PrintUsage()
{
    std::printf("\n");
    std::printf("Unknown switch usage\n");
    std::printf("\t-i\tInstall\n");
    std::printf("\t-u\tUninstall\n");
    std::printf("\t-s\tStart\n");
    std::printf("\r-t\tStop\n");
    std::printf("\r-console\tStart in console mode (faster than no switch)\n");
    std::printf("No switch: run in console mode\n");
}

// The error of the last failed step; set before any text is printed, which may change errno-like
// state.
uint32_t g_lastError = 0;

// Returns false so that callers can record the error and leave in one step, as in "return
// Failed();".
bool Failed()
{
    g_lastError = GetLastServiceError();
    return false;
}

} // namespace

// The error of the failing step is left in g_lastError.
bool InstallService(const char* programName)
{
    if (!Manager().openManager())
        return Failed();
    // The program's own path, wherever it was started from.
    const std::string path = ZPlatform::GetOwnExecutablePath();
    // A null programName prints as empty.
    std::printf("exe: %s %s\n", programName ? programName : "", path.c_str());
    // No path can be registered for the service, so the install reports file-not-found.
    if (path.empty()) {
        g_lastError = ZPlatform::kErrorFileNotFound;
        return false;
    }
    ZPlatform::SServiceConfig config;
    config.displayName = kServiceDisplayName;
    config.binaryPath = path;
    config.serviceType = ZPlatform::kServiceWin32OwnProcess;
    config.startType = ZPlatform::kServiceDemandStart;
    config.errorControl = ZPlatform::kServiceErrorNormal;
    config.account = ZPlatform::kServiceLocalSystemAccount;
    // The virtual MIDI driver's service, when the driver installer registered it, starts first.
    config.startsAfter = {kVirtualMidiServiceName};
    // The service is created as demand-start. Only then is it switched to auto-start, and a
    // failure of either step fails the install.
    if (!Manager().create(kServiceName, config))
        return Failed();
    if (!Manager().changeStartType(kServiceName, ZPlatform::kServiceAutoStart))
        return Failed();
    // The description is optional: its result is ignored.
    Manager().changeDescription(kServiceName, kServiceDescription);
    return true;
}

bool UninstallService()
{
    // The steps short-circuit, so g_lastError holds the error of the first one that failed.
    if (!Manager().openManager() || !Manager().open(kServiceName) ||
        !Manager().remove(kServiceName))
        return Failed();
    return true;
}

// Waits out a pending stop, starts the service, then waits while the start is pending. Waiting
// ends when the state changes or when the check point has not advanced for longer than the wait
// hint.
bool DoStartService()
{
    if (!OpenManagerAndService())
        return Failed();
    SServiceStatus status;
    if (!Query(status))
        return Failed();
    // Only a stopped service, or one still stopping, can be started. Every other state counts as
    // already running.
    if (status.currentState != ZPlatform::kServiceStopped && status.currentState != ZPlatform::kServiceStopPending) {
        std::printf("Cannot start the service because it is already running\n");
        g_lastError = ZPlatform::kErrorServiceAlreadyRunning;
        return false;
    }
    uint32_t startTick = ZVG::GetMilliseconds32();
    uint32_t oldCheckPoint = status.checkPoint;
    while (status.currentState == ZPlatform::kServiceStopPending) {
        SleepMs(PendingPollMs(status.waitHint));
        if (!Query(status))
            return Failed();
        // Progress in the check point restarts the timeout. The wait hint is measured from the
        // last progress, not from the first query.
        if (status.checkPoint > oldCheckPoint) {
            startTick = ZVG::GetMilliseconds32();
            oldCheckPoint = status.checkPoint;
        } else if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), startTick) > status.waitHint) {
            std::printf("Timeout waiting for service to stop\n");
            g_lastError = ZPlatform::kErrorServiceRequestTimeout;
            return false;
        }
    }

    // The error is read before printing so that the printed and stored codes agree.
    if (!Manager().start(kServiceName)) {
        g_lastError = GetLastServiceError();
        std::printf("StartService failed (%d)\n", int(g_lastError));
        return false;
    }
    std::printf("Service start pending...\n");
    std::fflush(stdout);
    if (!Query(status))
        return Failed();
    startTick = ZVG::GetMilliseconds32();
    oldCheckPoint = status.checkPoint;
    while (status.currentState == ZPlatform::kServiceStartPending) {
        SleepMs(PendingPollMs(status.waitHint));
        // A failed query or a timeout ends the wait without failing here. The last known status
        // then decides the result below.
        if (!Query(status))
            break;
        if (status.checkPoint > oldCheckPoint) {
            startTick = ZVG::GetMilliseconds32();
            oldCheckPoint = status.checkPoint;
        } else if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), startTick) > status.waitHint) {
            break;
        }
    }
    if (status.currentState == ZPlatform::kServiceRunning) {
        std::printf("Service started successfully.\n");
        return true;
    }
    std::printf("Service not started. \n");
    std::printf("  Current State: %d\n", int(status.currentState));
    std::printf("  Exit Code: %d\n", int(status.win32ExitCode));
    std::printf("  Check Point: %d\n", int(status.checkPoint));
    std::printf("  Wait Hint: %d\n", int(status.waitHint));
    // The service's own exit code when it gave one, otherwise a timeout. For example, a service
    // still start-pending with exit code 0 reports a request timeout.
    g_lastError = status.win32ExitCode ? status.win32ExitCode : ZPlatform::kErrorServiceRequestTimeout;
    return false;
}

// A service already stopping is waited for instead of being sent a second stop. Otherwise a stop
// is sent and the state is polled until it is stopped.
bool DoStopService()
{
    // Taken before the manager is opened, so kStopTimeoutMs bounds the whole call, both waiting
    // loops included.
    const uint32_t startTick = ZVG::GetMilliseconds32();
    if (!OpenManagerAndService())
        return Failed();
    SServiceStatus status;
    if (!Query(status))
        return Failed();
    // Stopping a stopped service counts as a failure with its own error code.
    if (status.currentState == ZPlatform::kServiceStopped) {
        std::printf("Service is already stopped.\n");
        g_lastError = ZPlatform::kErrorServiceNotActive;
        return false;
    }
    if (status.currentState == ZPlatform::kServiceStopPending) {
        for (;;) {
            std::printf("Service stop pending...\n");
            std::fflush(stdout);
            SleepMs(PendingPollMs(status.waitHint));
            if (!Query(status))
                return Failed();
            if (status.currentState == ZPlatform::kServiceStopped) {
                std::printf("Service stopped successfully.\n");
                return true;
            }
            if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), startTick) > kStopTimeoutMs) {
                std::printf("Service stop timed out.\n");
                g_lastError = ZPlatform::kErrorServiceRequestTimeout;
                return false;
            }
        }
    }
    // The stop call refreshes status, so the loop below begins from the state the manager
    // returned.
    if (!Manager().stop(kServiceName, status)) {
        g_lastError = GetLastServiceError();
        std::printf("ControlService failed (%d)\n", int(g_lastError));
        return false;
    }
    while (status.currentState != ZPlatform::kServiceStopped) {
        // Sleeps for the wait hint, but never less than kStopPollFloorMs, so a zero hint does not
        // spin.
        SleepMs(status.waitHint > kStopPollFloorMs ? status.waitHint : kStopPollFloorMs);
        if (!Manager().query(kServiceName, status)) {
            g_lastError = GetLastServiceError();
            std::printf("QueryServiceStatusEx failed (%d)\n", int(g_lastError));
            return false;
        }
        if (status.currentState == ZPlatform::kServiceStopped)
            break;
        if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), startTick) > kStopTimeoutMs) {
            std::printf("Wait timed out\n");
            g_lastError = ZPlatform::kErrorServiceRequestTimeout;
            return false;
        }
    }
    std::printf("Service stopped successfully\n");
    return true;
}

EProgramExit ZVVNMMain(int argc, char** argv)
{
    // Standard output is a file when the service manager starts the program (services/ZVVNM/
    // output.log, or the journal): line by line, so that every line is there as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Events also go to $ZELVOR_ROOT/log/events.log, where users and tests can read them.
    ZPlatform::SetEventLogFileEnabled(true);

    // Without a switch the program first tries to run as a service. The dispatcher call returns
    // only after ServiceMain has ended or when it could not connect.
    if (argc < 2) {
        if (ZPlatform::StartServiceControlDispatcher(kServiceName, ServiceMain)) {
            std::printf("Service Started Successfully\n");
            std::fflush(stdout);
            // The exit code follows the status ServiceMain last reported.
            const ZPlatform::SServiceStatus status = GetLastReportedServiceStatus();
            // A service that ended without reporting a clean stop failed.
            const bool clean = status.currentState == ZPlatform::kServiceStopped && status.win32ExitCode == 0;
            return clean ? kProgramExitOK : kProgramExitFailed;
        }
        const uint32_t error = GetLastServiceError();
        // A program started from a shell cannot connect to a service controller, so it runs in
        // console mode instead. Every other dispatcher error is logged and fails the program.
        if (error == ZPlatform::kErrorFailedServiceControllerConnect) {
            std::printf("Manual start...\n");
            return RunConsoleMode() == kConsoleExitOK ? kProgramExitOK : kProgramExitFailed;
        }
        ZVG::ReportEventLog(kEventSourceName, ZVG::kEventLogError, u"Cannot start service: %d", int(error));
        return kProgramExitFailed;
    }

    // Only argv[1] is looked at, and it must match a switch exactly. Any further arguments are
    // ignored.
    const char* word = argv[1];
    bool ok = false;
    if (std::strcmp(word, "-i") == 0) {
        ok = InstallService(argv[0]);
        if (ok)
            std::printf("\n\nService Installed Successfully\n");
        else
            std::printf("\n\nError Installing Service: 0x%04x\n", unsigned(g_lastError));
    } else if (std::strcmp(word, "-u") == 0) {
        ok = UninstallService();
        if (ok)
            std::printf("\n\nService UnInstalled Successfully\n");
        else
            std::printf("\n\nError UnInstalling Service: 0x%04x\n", unsigned(g_lastError));
    } else if (std::strcmp(word, "-s") == 0) {
        ok = DoStartService();
        if (ok)
            std::printf("\n\nService Started Successfully\n");
        else
            std::printf("\n\nError Starting Service: 0x%04x\n", unsigned(g_lastError));
    } else if (std::strcmp(word, "-t") == 0) {
        ok = DoStopService();
        if (ok)
            std::printf("\n\nService Stopped Successfully\n");
        else
            std::printf("\n\nError Stopping Service: 0x%04x\n", unsigned(g_lastError));
    } else if (std::strcmp(word, "-console") == 0) {
        // Console mode returns at once, without the flush and printed result the other switches
        // share.
        return RunConsoleMode() == kConsoleExitOK ? kProgramExitOK : kProgramExitFailed;
    } else {
        PrintUsage();
        return kProgramExitFailed;
    }
    // The result lines are flushed before exit, since standard output may be a file.
    std::fflush(stdout);
    return ok ? kProgramExitOK : kProgramExitFailed;
}
