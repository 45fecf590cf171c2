/*
 * Installs and drives services as systemd units, and reports failures as the Windows error numbers
 * of the calling thread through SetLastServiceError. The manager side writes, edits and removes a
 * unit file in the unit folder and runs systemctl for reload, enable, disable, show, start and
 * stop. Every systemctl run goes through Systemctl, which uses a runner given to
 * SetSystemctlRunner when one is set and otherwise forks the real program. Start and Stop query
 * the unit first and then queue a non-blocking job, so their success means the job was accepted,
 * not that the state has changed yet. The service side detects a systemd launch through the unit
 * variable and reports readiness on the notify socket.
 */
#include "platform/service/SystemdService.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/ZelvorRoot.h"

namespace ZPlatform {

namespace {

constexpr char kSystemctlProgram[] = "systemctl";
constexpr char kDescriptionKey[] = "Description=";

// Guards g_runner and g_unitFolder, which the setters may change while other threads run service
// calls.
std::mutex g_seamMutex;
// Empty means the real systemctl is run.
SystemctlRunner g_runner;
// Empty means kSystemdUnitFolder is used.
std::string g_unitFolder;

// Returns false so that callers can end with return Fail(...).
bool Fail(uint32_t error)
{
    SetLastServiceError(error);
    return false;
}

// Clears the thread's error, as GetLastServiceError promises after a successful call.
bool Succeed()
{
    SetLastServiceError(kErrorSuccess);
    return true;
}

// The real systemctl: forked and executed with the arguments, its output read to the end.
int RunSystemctl(const std::vector<std::string>& args, std::string& output)
{
    output.clear();
    int out[2];
    // Both ends are close-on-exec; dup2 onto descriptor 1 makes a copy without that flag, so only
    // the child's standard output survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> words{kSystemctlProgram};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers point into words, which stays alive until execvp in the child.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    // In the child, standard error is inherited and standard input comes from /dev/null. Exit code
    // 127 when execvp fails reaches callers as a nonzero result, which they treat as failure.
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, 0);
        ::execvp(kSystemctlProgram, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads until end of file, which comes once every holder of the write end has closed it, or
    // until a read error other than EINTR.
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0)
            output.append(chunk, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Gives the exit code, or -1 when the child was killed by a signal; callers only test against
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Systemctl(const std::vector<std::string>& args, std::string& output)
{
    // Copies the runner under the lock and calls it after the lock is released, so a slow runner
    // does not block the setters.
    SystemctlRunner runner;
    {
        std::lock_guard<std::mutex> hold(g_seamMutex);
        runner = g_runner;
    }
    return runner ? runner(args, output) : RunSystemctl(args, output);
}

int Systemctl(const std::vector<std::string>& args)
{
    std::string ignored;
    return Systemctl(args, ignored);
}

std::string UnitFolder()
{
    std::lock_guard<std::mutex> hold(g_seamMutex);
    return g_unitFolder.empty() ? std::string(kSystemdUnitFolder) : g_unitFolder;
}

// For example, "svc" becomes "svc" followed by kSystemdUnitSuffix.
std::string UnitName(const std::string& name) { return name + kSystemdUnitSuffix; }

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A line break would split one unit-file setting into two lines.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A value systemd reads as one word, as written: quoted, with the quote and the backslash
// escaped, '%' doubled (no specifier) and '$' doubled (no variable).
std::string Quoted(const std::string& text)
{
    // Example: a"b%c becomes "a\"b%%c", with the surrounding quotes.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
            break;
        }
    }
    return out + "\"";
}

// A free text for a setting that is not split into words: only specifiers are expanded there.
std::string Plain(const std::string& text)
{
    // Example: 50% becomes 50%%; quotes and backslashes pass unchanged.
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Replaces the file in one step: a new file beside it, renamed over it.
bool WriteText(const std::string& path, const std::string& text)
{
    // The temporary sits in the same folder so that the rename stays on one file system; a reader
    // sees either the old or the new content.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // Loops over partial writes; a zero write or an error other than EINTR stops it, and the short
    // count then fails the call.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The data is synced before the rename so that the renamed file is not left without its
    // content.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary is removed and the file at path is left as it was.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// "reloading" counts as running; "inactive", "failed", an empty value and any other state read as
// stopped.
uint32_t StateOf(const std::string& activeState)
{
    if (activeState == "active" || activeState == "reloading")
        return kServiceRunning;
    if (activeState == "activating")
        return kServiceStartPending;
    if (activeState == "deactivating")
        return kServiceStopPending;
    return kServiceStopped;
}

} // namespace

// A missing or unreadable file gives false; trailing CR and LF are stripped before the comparison.
bool IsProcessOneSystemd(const std::string& nameFile)
{
    std::string name;
    if (!ReadText(nameFile, name))
        return false;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name == "systemd";
}

// The variable forces either manager; any other value, or none, falls back to checking process
// one.
bool UseSystemd()
{
    const char* chosen = std::getenv(kServiceManagerVariable);
    if (chosen && std::strcmp(chosen, kServiceManagerSystemd) == 0)
        return true;
    if (chosen && std::strcmp(chosen, kServiceManagerDatabase) == 0)
        return false;
    return IsProcessOneSystemd();
}

void SetSystemctlRunner(SystemctlRunner runner)
{
    std::lock_guard<std::mutex> hold(g_seamMutex);
    g_runner = std::move(runner);
}

void SetSystemdUnitFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> hold(g_seamMutex);
    g_unitFolder = folder;
}

std::string GetSystemdUnitPath(const std::string& name) { return UnitFolder() + "/" + UnitName(name); }

std::string BuildSystemdUnit(const std::string& name, const SServiceConfig& config, const std::string& stateFolder)
{
    // An empty description falls back to the display name; Plain is used because Description= is
    // not split into words.
    const std::string& description = config.description.empty() ? config.displayName : config.description;
    std::string unit;
    unit += "[Unit]\n";
    unit += std::string(kDescriptionKey) + Plain(description) + "\n";
    std::string after = "network.target";
    // After= always holds network.target, followed by the unit of each valid name; invalid names
    // are dropped here, while CreateSystemdService rejects them beforehand.
    for (const std::string& service : config.startsAfter) {
        if (!IsValidServiceName(service))
            continue; // nothing else can reach the unit file
        after += ' ';
        after += UnitName(service);
    }
    unit += "After=" + after + "\n";
    unit += "\n[Service]\n";
    // Ready once the service reports itself running (or, for a program that does not, once it is
    // started); stopped by SIGTERM, which the program takes for the stop control.
    unit += config.reportsRunning ? "Type=notify\n" : "Type=simple\n";
    unit += "ExecStart=" + Quoted(config.binaryPath) + "\n";
    // The whole assignment is quoted as one word. The service gets the installer's root and its
    // own unit name, which IsSystemdLaunch compares.
    unit += "Environment=" + Quoted(std::string(kZelvorRootVariable) + "=" + stateFolder) + "\n";
    unit += "Environment=" + Quoted(std::string(kSystemdUnitVariable) + "=" + UnitName(name)) + "\n";
    unit += "Restart=on-failure\n";
    unit += "KillSignal=SIGTERM\n";
    unit += "TimeoutStopSec=" + std::to_string(kSystemdStopTimeoutSec) + "\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

bool OpenSystemdManager()
{
    // Creating a unit needs write and search permission on the unit folder.
    if (::access(UnitFolder().c_str(), W_OK | X_OK) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool CreateSystemdService(const std::string& name, const SServiceConfig& config)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    if (!IsValidServiceConfig(config))
        return Fail(kErrorInvalidParameter);
    for (const std::string& service : config.startsAfter)
        if (!IsValidServiceName(service))
            return Fail(kErrorInvalidParameter);
    // The root is taken at install time and written into the unit.
    const std::string stateFolder = GetZelvorRoot();
    if (HasLineBreak(stateFolder))
        return Fail(kErrorInvalidParameter);
    const std::string path = GetSystemdUnitPath(name);
    // O_EXCL is the atomic test: two installers cannot both create the unit.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // EEXIST means the name is taken; any other open error is reported as access denied.
    if (fd < 0)
        return Fail(errno == EEXIST ? kErrorServiceExists : kErrorAccessDenied);
    ::close(fd);
    // WriteText renames the full unit over the empty placeholder; on failure the placeholder is
    // removed so that a later create can succeed.
    if (!WriteText(path, BuildSystemdUnit(name, config, stateFolder))) {
        ::unlink(path.c_str());
        return Fail(kErrorAccessDenied);
    }
    // Without a reload systemd does not see the new unit; a failed reload removes the file, so no
    // half-installed unit remains.
    if (Systemctl({"daemon-reload"}) != 0) {
        ::unlink(path.c_str());
        return Fail(kErrorAccessDenied);
    }
    return Succeed();
}

bool OpenSystemdService(const std::string& name)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    // Existence means only that the unit file is present; systemctl is not asked.
    if (!FileExists(GetSystemdUnitPath(name)))
        return Fail(kErrorServiceDoesNotExist);
    return Succeed();
}

bool ChangeSystemdStartType(const std::string& name, uint32_t startType)
{
    if (!OpenSystemdService(name))
        return false;
    // Only the auto and demand start types map onto enable and disable. The existence check comes
    // first, so an unknown name reports kErrorServiceDoesNotExist even with a bad type.
    if (startType != kServiceAutoStart && startType != kServiceDemandStart)
        return Fail(kErrorInvalidParameter);
    if (Systemctl({startType == kServiceAutoStart ? "enable" : "disable", UnitName(name)}) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool ChangeSystemdDescription(const std::string& name, const std::string& description)
{
    if (!OpenSystemdService(name))
        return false;
    if (HasLineBreak(description))
        return Fail(kErrorInvalidParameter);
    const std::string path = GetSystemdUnitPath(name);
    std::string unit;
    if (!ReadText(path, unit))
        return Fail(kErrorAccessDenied);
    std::string changed;
    std::istringstream lines(unit);
    std::string line;
    // Every line that begins with Description= is replaced and the other lines are kept. getline
    // drops the newline, so one is appended to each line; a unit without such a line is rewritten
    // unchanged.
    while (std::getline(lines, line)) {
        if (line.compare(0, std::strlen(kDescriptionKey), kDescriptionKey) == 0)
            line = std::string(kDescriptionKey) + Plain(description);
        changed += line + "\n";
    }
    if (!WriteText(path, changed) || Systemctl({"daemon-reload"}) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool DeleteSystemdService(const std::string& name)
{
    if (!OpenSystemdService(name))
        return false;
    // A unit that was never enabled is fine to disable.
    Systemctl({"disable", UnitName(name)});
    // The file is removed even while the service runs; queries then fail as nonexistent only once
    // it has stopped.
    if (::unlink(GetSystemdUnitPath(name).c_str()) != 0)
        return Fail(kErrorAccessDenied);
    Systemctl({"daemon-reload"});
    return Succeed();
}

bool QuerySystemdServiceStatus(const std::string& name, SServiceStatus& status)
{
    // Reset first, so every failure leaves a stopped status with process id 0.
    status = SServiceStatus();
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    std::string output;
    if (Systemctl({"show", UnitName(name), "--property=LoadState,ActiveState,MainPID,ExecMainStatus,Result"},
                  output) != 0)
        return Fail(kErrorAccessDenied);
    std::string loadState, activeState, result;
    uint32_t mainPid = 0;
    uint32_t exitStatus = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without '=' are skipped; the value is everything after the first '='. strtoul
        // gives 0 for a value that is not a number.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "LoadState")
            loadState = value;
        else if (key == "ActiveState")
            activeState = value;
        else if (key == "Result")
            result = value;
        else if (key == "MainPID")
            mainPid = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "ExecMainStatus")
            exitStatus = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
    }
    // Example: ActiveState=failed, Result=exit-code and ExecMainStatus=3 give stopped,
    // win32ExitCode 1066 and serviceSpecificExitCode 3.
    status.currentState = StateOf(activeState);
    // A removed unit is gone once its service has stopped.
    if (loadState == "not-found" && status.currentState == kServiceStopped)
        return Fail(kErrorServiceDoesNotExist);
    // A not-found unit that is still active passes on, like a service marked for deletion.
    if (activeState.empty())
        return Fail(kErrorAccessDenied);
    status.serviceType = kServiceWin32OwnProcess;
    status.processId = status.currentState == kServiceStopped ? 0 : mainPid;
    // Only a running unit accepts stop; the pending states get kServiceLaunchWaitHintMs as their
    // wait hint.
    if (status.currentState == kServiceRunning)
        status.controlsAccepted = kServiceAcceptStop;
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending)
        status.waitHint = kServiceLaunchWaitHintMs;
    if (status.currentState == kServiceStopped && !result.empty() && result != "success") {
        status.win32ExitCode = kErrorServiceSpecificError;
        status.serviceSpecificExitCode = exitStatus;
    }
    return Succeed();
}

bool StartSystemdService(const std::string& name)
{
    if (!OpenSystemdService(name))
        return false;
    SServiceStatus status;
    // The query makes a running or pending unit report kErrorServiceAlreadyRunning; the query and
    // the start are separate steps.
    if (!QuerySystemdServiceStatus(name, status))
        return false;
    if (status.currentState != kServiceStopped)
        return Fail(kErrorServiceAlreadyRunning);
    // --no-block queues the start job and returns without waiting for it.
    if (Systemctl({"start", "--no-block", UnitName(name)}) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool StopSystemdService(const std::string& name, SServiceStatus& status)
{
    // No existence check: a removed unit whose service still runs can be stopped, because the
    // query fails as nonexistent only once it is stopped. status keeps the state found here.
    if (!QuerySystemdServiceStatus(name, status))
        return false;
    if (status.currentState == kServiceStopped)
        return Fail(kErrorServiceNotActive);
    // The pending states cannot take the stop control.
    if (status.currentState != kServiceRunning)
        return Fail(kErrorServiceCannotAcceptCtrl);
    if (Systemctl({"stop", "--no-block", UnitName(name)}) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool IsSystemdLaunch(const std::string& name)
{
    const char* unit = std::getenv(kSystemdUnitVariable);
    // Invalid names never match. For example, "svc" matches only when the variable holds "svc"
    // followed by kSystemdUnitSuffix.
    return unit && IsValidServiceName(name) && UnitName(name) == unit;
}

void NotifySystemd(uint32_t currentState)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath)
        return;
    // Only running and stop-pending send a message; other states, like an empty or absent
    // NOTIFY_SOCKET, send nothing.
    const char* message = nullptr;
    if (currentState == kServiceRunning)
        message = "READY=1\nSTATUS=Running";
    else if (currentState == kServiceStopPending)
        message = "STOPPING=1\nSTATUS=Stopping";
    if (!message)
        return;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(socketPath);
    // The address length is passed explicitly, so no NUL terminator is needed; a path that does
    // not fit sends nothing.
    if (length >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socketPath, length);
    // A leading '@' names an abstract socket.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = 0;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             socklen_t(offsetof(struct sockaddr_un, sun_path) + length));
    ::close(fd);
}

} // namespace ZPlatform
