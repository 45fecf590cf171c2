/*
 * Keeps a file-based service manager. Each service is a folder under the services folder holding
 * config, status, launch token, deleted marker, lock file and output log, and status and config
 * are rewritten only while the entry's file lock is held. StartServiceEntry writes a one-use token
 * and starts the binary detached, with name:token in its environment. The started process calls
 * StartServiceControlDispatcher, which checks and consumes that token (or accepts a systemd
 * launch), runs the service main on its own thread and turns SIGTERM and SIGINT into stop controls
 * for the registered handler. The service reports through SetServiceStatusEntry, and
 * ControlServiceStop signals the recorded process after checking its start time.
 */
#include "platform/service/ServiceControl.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <filesystem>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/FileAccess.h"
#include "platform/service/SystemdService.h"
#include "platform/base/KeyValueFile.h"
#include "platform/base/ZelvorRoot.h"

extern char** environ;

namespace ZPlatform {

namespace {

constexpr char kConfigFileName[] = "config";
constexpr char kStatusFileName[] = "status";
constexpr char kLaunchFileName[] = "launch";
constexpr char kDeletedFileName[] = "deleted";
constexpr char kLockFileName[] = "lock";
constexpr char kOutputFileName[] = "output.log";

// Sixteen random bytes, written to the launch file as 32 hex characters.
constexpr size_t kLaunchTokenBytes = 16;
// Entries are small; anything larger is not ours and is not read.
constexpr uint64_t kEntryFileMaxBytes = 16384;
// How often the dispatcher looks for the end of the service's main function.
constexpr int kDispatcherPollMs = 100;
// The only handle RegisterServiceControlHandler gives out. A process runs at most one dispatcher
// at a time, so one value is enough.
constexpr uint32_t kStatusHandle = 1;

// Thread-local, so concurrent callers each see their own error. Fail and Succeed set it and return
// the matching bool, so callers can write return Fail(code).
thread_local uint32_t t_lastError = kErrorSuccess;

bool Fail(uint32_t error)
{
    t_lastError = error;
    return false;
}

bool Succeed()
{
    t_lastError = kErrorSuccess;
    return true;
}

std::string EntryFile(const std::string& name, const char* file) { return GetServiceFolder(name) + "/" + file; }

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool FileExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool ReadSmallFile(const std::string& path, std::string& text)
{
    return ZPlatform::ReadSmallFile(path, kEntryFileMaxBytes, text);
}

bool WriteSmallFile(const std::string& path, const std::string& text)
{
    return WriteFileAtomic(path, text.data(), text.size());
}

// key=value lines; a line without '=' is skipped.
std::vector<std::pair<std::string, std::string>> ParseLines(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    ParseKeyValueLines(text, out);
    return out;
}

// Decimal u32 (or u64), nothing else; false on any other character or an overflow.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t& value)
{
    // Twenty digits is the most a u64 can have, so longer text fails before the loop.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // v * 10 + digit stays within limit exactly when v <= (limit - digit) / 10 under integer
        // division. For example, with limit 4294967295 and v 429496729, digit 5 passes and gives
        // 4294967295, while digit 6 fails because (4294967295 - 6) / 10 is 429496728.
        if (v > (limit - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool ParseU32(const std::string& text, uint32_t& value)
{
    uint64_t v = 0;
    if (!ParseUnsigned(text, 0xFFFFFFFFull, v))
        return false;
    value = uint32_t(v);
    return true;
}

// Each value is written on one line of its own. IsValidServiceConfig and ChangeServiceDescription
// reject line breaks, so no value can spill into another key's line.
std::string FormatConfig(const SServiceConfig& c)
{
    return "DisplayName=" + c.displayName + "\nBinaryPath=" + c.binaryPath + "\nDescription=" + c.description +
           "\nAccount=" + c.account + "\nServiceType=" + std::to_string(c.serviceType) +
           "\nStartType=" + std::to_string(c.startType) + "\nErrorControl=" + std::to_string(c.errorControl) + "\n";
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Unknown keys are ignored, and missing keys keep whatever c already held. Only BinaryPath is
// required, and any number field that does not parse fails the whole config.
bool ParseConfig(const std::string& text, SServiceConfig& c)
{
    bool havePath = false;
    for (const auto& [key, value] : ParseLines(text)) {
        if (key == "DisplayName")
            c.displayName = value;
        else if (key == "BinaryPath")
            c.binaryPath = value, havePath = true;
        else if (key == "Description")
            c.description = value;
        else if (key == "Account")
            c.account = value;
        else if (key == "ServiceType" && !ParseU32(value, c.serviceType))
            return false;
        else if (key == "StartType" && !ParseU32(value, c.startType))
            return false;
        else if (key == "ErrorControl" && !ParseU32(value, c.errorControl))
            return false;
    }
    return havePath;
}

// The status file also records the process's start time, so a reused process id is not taken for
// the service.
struct SStoredStatus {
    SServiceStatus status;
    uint64_t startTime = 0;
};

std::string FormatStatus(const SStoredStatus& s)
{
    const SServiceStatus& st = s.status;
    return "ServiceType=" + std::to_string(st.serviceType) + "\nCurrentState=" + std::to_string(st.currentState) +
           "\nControlsAccepted=" + std::to_string(st.controlsAccepted) +
           "\nWin32ExitCode=" + std::to_string(st.win32ExitCode) +
           "\nServiceSpecificExitCode=" + std::to_string(st.serviceSpecificExitCode) +
           "\nCheckPoint=" + std::to_string(st.checkPoint) + "\nWaitHint=" + std::to_string(st.waitHint) +
           "\nProcessId=" + std::to_string(st.processId) + "\nProcessStartTime=" + std::to_string(s.startTime) +
           "\n";
}

// Missing keys keep their earlier values. An unparsable number fails the parse, and so does a
// state outside the stopped-to-running range.
bool ParseStatus(const std::string& text, SStoredStatus& s)
{
    SServiceStatus& st = s.status;
    for (const auto& [key, value] : ParseLines(text)) {
        bool ok = true;
        if (key == "ServiceType")
            ok = ParseU32(value, st.serviceType);
        else if (key == "CurrentState")
            ok = ParseU32(value, st.currentState);
        else if (key == "ControlsAccepted")
            ok = ParseU32(value, st.controlsAccepted);
        else if (key == "Win32ExitCode")
            ok = ParseU32(value, st.win32ExitCode);
        else if (key == "ServiceSpecificExitCode")
            ok = ParseU32(value, st.serviceSpecificExitCode);
        else if (key == "CheckPoint")
            ok = ParseU32(value, st.checkPoint);
        else if (key == "WaitHint")
            ok = ParseU32(value, st.waitHint);
        else if (key == "ProcessId")
            ok = ParseU32(value, st.processId);
        else if (key == "ProcessStartTime")
            ok = ParseUnsigned(value, ~uint64_t(0), s.startTime);
        if (!ok)
            return false;
    }
    return st.currentState >= kServiceStopped && st.currentState <= kServiceRunning;
}

// Zero means no process was recorded. A zombie also fails, because ReadProcessStartTime refuses
// it.
bool ProcessStillThere(const SStoredStatus& s)
{
    if (s.status.processId == 0)
        return false;
    uint64_t start = 0;
    return ReadProcessStartTime(int32_t(s.status.processId), start) && start == s.startTime;
}

// The status as the manager reports it: a service whose process is gone is stopped. The caller
// holds the entry lock.
SStoredStatus CurrentStatusLocked(const std::string& name)
{
    SStoredStatus stored;
    std::string text;
    // A missing or unparsable status file gives a value-initialized SStoredStatus with start time
    // 0.
    if (!ReadSmallFile(EntryFile(name, kStatusFileName), text) || !ParseStatus(text, stored))
        return SStoredStatus{};
    if (stored.status.currentState != kServiceStopped && !ProcessStillThere(stored)) {
        // Died without saying so.
        stored.status.currentState = kServiceStopped;
        stored.status.controlsAccepted = 0;
        stored.status.checkPoint = 0;
        stored.status.waitHint = 0;
        // An exit code the service set itself is kept; only a success code is turned into process
        // aborted.
        if (stored.status.win32ExitCode == kErrorSuccess)
            stored.status.win32ExitCode = kErrorProcessAborted;
    }
    // A stopped service never reports a process id, whether it stopped cleanly or died.
    if (stored.status.currentState == kServiceStopped)
        stored.status.processId = 0;
    return stored;
}

void RemoveEntryFolder(const std::string& name)
{
    std::error_code ec;
    std::filesystem::remove_all(GetServiceFolder(name), ec);
}

// getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 16
// bytes are filled. Any other error fails the token.
bool MakeLaunchToken(std::string& token)
{
    uint8_t bytes[kLaunchTokenBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t rc = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += size_t(rc);
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (uint8_t b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    return true;
}

// Called from the forked children, so it uses only write. A short write continues with the rest,
// and a zero result, or any failure other than EINTR, gives false.
bool WriteAll(int fd, const void* bytes, size_t size)
{
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t rc = ::write(fd, p, size);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        p += rc;
        size -= size_t(rc);
    }
    return true;
}

// Reads up to size bytes until the end of the pipe; answers the count.
size_t ReadUpTo(int fd, void* bytes, size_t size)
{
    char* p = static_cast<char*>(bytes);
    size_t got = 0;
    while (got < size) {
        const ssize_t rc = ::read(fd, p + got, size - got);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        got += size_t(rc);
    }
    return got;
}

// Launches the executable detached: the intermediate child starts a new session and forks the
// service, whose parent is then init (the launcher never leaves a zombie behind). Answers the
// service's process id, or 0 with errno-like reason in launchError. Only async-signal-safe calls
// happen between fork and exec.
int32_t LaunchDetached(const std::string& path, const std::string& outputPath, const std::string& launchEntry,
                       int& launchError)
{
    launchError = 0;
    std::vector<std::string> envStrings;
    const size_t prefixLength = std::strlen(kServiceLaunchVariable) + 1;
    // The environment is copied without any earlier value of the launch variable, and the variable
    // is then appended with launchEntry, so the service sees it exactly once.
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, kServiceLaunchVariable, prefixLength - 1) == 0 && (*e)[prefixLength - 1] == '=')
            continue;
        envStrings.emplace_back(*e);
    }
    envStrings.push_back(std::string(kServiceLaunchVariable) + "=" + launchEntry);
    // envp and argv point into strings built before fork, so the children only use memory that
    // already exists.
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string pathCopy = path;
    char* argv[] = {pathCopy.data(), nullptr};

    int pipeFds[2];
    // O_CLOEXEC makes a successful exec close the service's write end. The pipe then holds only
    // the process id, and the parent's reads reach the end of the pipe.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        launchError = errno;
        return 0;
    }
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        launchError = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return 0;
    }
    // The intermediate child leaves the launcher's session, forks the service, writes the
    // service's process id into the pipe and exits at once, so the parent's waitpid returns
    // quickly.
    if (intermediate == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t service = ::fork();
        if (service < 0)
            ::_exit(1);
        if (service > 0) {
            const int32_t id = int32_t(service);
            WriteAll(pipeFds[1], &id, sizeof id);
            ::_exit(0);
        }
        // Signal masks and ignored dispositions survive fork and exec. Resetting them here starts
        // the service with SIGTERM and SIGINT unblocked and at their default action.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::chdir("/") != 0) {
            // EIO is sent when errno is unset, so the parent never reads a zero here as the
            // reason.
            const int32_t error = errno ? errno : EIO;
            WriteAll(pipeFds[1], &error, sizeof error);
            ::_exit(127);
        }
        // Descriptors the launcher happened to hold must not live on in the service.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // close_range only marks descriptors close-on-exec, so the pipe's write end still works if
        // execve fails below. in and out are closed here because they are already copied onto 0, 1
        // and 2.
        if (in > 2)
            ::close(in);
        if (out > 2)
            ::close(out);
        ::execve(argv[0], argv, envp.data());
        const int32_t error = errno;
        WriteAll(pipeFds[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int wstatus = 0;
    // Reaping the intermediate child here is what leaves no zombie; the service itself has been
    // reparented.
    while (::waitpid(intermediate, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int32_t id = 0;
    int32_t error = 0;
    // No process id means the intermediate child exited before writing one, as when its second
    // fork fails; that is reported as ECHILD.
    if (ReadUpTo(pipeFds[0], &id, sizeof id) != sizeof id) {
        ::close(pipeFds[0]);
        launchError = ECHILD;
        return 0;
    }
    // A second integer is only ever an error code from the service child before or at exec. For
    // example, a missing binary sends ENOENT, which StartServiceEntry maps to file not found.
    if (ReadUpTo(pipeFds[0], &error, sizeof error) == sizeof error) {
        ::close(pipeFds[0]);
        launchError = error ? error : EIO;
        return 0;
    }
    ::close(pipeFds[0]);
    return id;
}

// ---- dispatcher state of this process ----
struct SDispatcher {
    std::mutex mutex;
    std::string name;
    ServiceControlHandler handler = nullptr;
    bool active = false;
    bool stopPending = false; // a stop arrived before the handler was registered
    bool systemd = false;     // started by systemd: the status goes to systemd
};

SDispatcher& Dispatcher()
{
    static SDispatcher d;
    return d;
}

} // namespace

uint32_t GetLastServiceError() { return t_lastError; }

void SetLastServiceError(uint32_t error) { t_lastError = error; }

std::string GetServiceFolder(const std::string& name)
{
    return GetZelvorRoot() + "/" + kServicesFolderName + "/" + name;
}

// The name becomes a folder name, so only letters, digits, '_', '-' and '.' are allowed, and '.'
// and '..' are refused. For example, svc_1 passes and a/b fails.
bool IsValidServiceName(const std::string& name)
{
    if (name.empty() || name.size() > kServiceNameMaxLength || name == "." || name == "..")
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// BinaryPath must be absolute, and no field may hold CR or LF, since each field is written as one
// line.
bool IsValidServiceConfig(const SServiceConfig& config)
{
    return !config.binaryPath.empty() && config.binaryPath[0] == '/' && !HasLineBreak(config.binaryPath) &&
           !HasLineBreak(config.displayName) && !HasLineBreak(config.description) && !HasLineBreak(config.account);
}

// Creates the services folder if needed and checks that this process can create entries in it. Any
// failure is reported as access denied.
bool OpenServiceManager()
{
    const std::string folder = GetZelvorRoot() + "/" + kServicesFolderName;
    if (!MakeDirectories(folder) || ::access(folder.c_str(), W_OK | X_OK) != 0)
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool CreateServiceEntry(const std::string& name, const SServiceConfig& config)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    if (!IsValidServiceConfig(config))
        return Fail(kErrorInvalidParameter);
    if (!OpenServiceManager())
        return false;
    const std::string folder = GetServiceFolder(name);
    // A deleted entry whose service has stopped since is gone for good.
    if (FileExists(EntryFile(name, kDeletedFileName))) {
        SServiceStatus ignored;
        QueryServiceStatusEntry(name, ignored);
    }
    // mkdir is the atomic test: two installers cannot both create the entry.
    if (::mkdir(folder.c_str(), 0755) != 0)
        return Fail(errno == EEXIST ? kErrorServiceExists : kErrorAccessDenied);
    // If the lock or either file cannot be written, the partly made folder is removed so the name
    // can be used again.
    CFileLock lock(EntryFile(name, kLockFileName));
    SStoredStatus stopped;
    if (!lock.Locked() || !WriteSmallFile(EntryFile(name, kStatusFileName), FormatStatus(stopped)) ||
        !WriteSmallFile(EntryFile(name, kConfigFileName), FormatConfig(config))) {
        RemoveEntryFolder(name);
        return Fail(kErrorAccessDenied);
    }
    return Succeed();
}

bool OpenServiceEntry(const std::string& name)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    if (!FileExists(EntryFile(name, kConfigFileName)))
        return Fail(kErrorServiceDoesNotExist);
    return Succeed();
}

bool ReadServiceConfig(const std::string& name, SServiceConfig& config)
{
    if (!OpenServiceEntry(name))
        return false;
    std::string text;
    SServiceConfig c;
    if (!ReadSmallFile(EntryFile(name, kConfigFileName), text) || !ParseConfig(text, c))
        return Fail(kErrorServiceDoesNotExist);
    config = c;
    return Succeed();
}

namespace {

// Reads, changes and rewrites config under the entry lock, so two changes cannot overwrite each
// other. A read failure keeps ReadServiceConfig's error; only a lock failure, which leaves no
// error set, becomes access denied.
template <class Change>
bool ChangeConfig(const std::string& name, Change change)
{
    if (!OpenServiceEntry(name))
        return false;
    CFileLock lock(EntryFile(name, kLockFileName));
    SServiceConfig c;
    if (!lock.Locked() || !ReadServiceConfig(name, c))
        return Fail(t_lastError == kErrorSuccess ? kErrorAccessDenied : t_lastError);
    change(c);
    if (!WriteSmallFile(EntryFile(name, kConfigFileName), FormatConfig(c)))
        return Fail(kErrorAccessDenied);
    return Succeed();
}

} // namespace

bool ChangeServiceStartType(const std::string& name, uint32_t startType)
{
    return ChangeConfig(name, [&](SServiceConfig& c) { c.startType = startType; });
}

bool ChangeServiceDescription(const std::string& name, const std::string& description)
{
    if (HasLineBreak(description))
        return Fail(kErrorInvalidParameter);
    return ChangeConfig(name, [&](SServiceConfig& c) { c.description = description; });
}

// A stopped service is removed at once. A running one only gets the deleted marker, which blocks
// starts and a second delete; its folder goes when a later query sees it stopped.
bool DeleteServiceEntry(const std::string& name)
{
    if (!OpenServiceEntry(name))
        return false;
    CFileLock lock(EntryFile(name, kLockFileName));
    if (!lock.Locked())
        return Fail(kErrorAccessDenied);
    if (FileExists(EntryFile(name, kDeletedFileName)))
        return Fail(kErrorServiceMarkedForDelete);
    if (CurrentStatusLocked(name).status.currentState == kServiceStopped) {
        RemoveEntryFolder(name);
        return Succeed();
    }
    if (!WriteSmallFile(EntryFile(name, kDeletedFileName), ""))
        return Fail(kErrorAccessDenied);
    return Succeed();
}

// The removal is decided under the lock. The folder, which holds the lock file, is removed only
// after the lock's scope has ended.
bool QueryServiceStatusEntry(const std::string& name, SServiceStatus& status)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    if (!FileExists(EntryFile(name, kConfigFileName)))
        return Fail(kErrorServiceDoesNotExist);
    SStoredStatus current;
    bool removeNow = false;
    {
        CFileLock lock(EntryFile(name, kLockFileName));
        if (!lock.Locked())
            return Fail(kErrorAccessDenied);
        current = CurrentStatusLocked(name);
        removeNow = current.status.currentState == kServiceStopped && FileExists(EntryFile(name, kDeletedFileName));
    }
    if (removeNow)
        RemoveEntryFolder(name);
    status = current.status;
    return Succeed();
}

bool StartServiceEntry(const std::string& name)
{
    SServiceConfig config;
    if (!ReadServiceConfig(name, config))
        return false;
    // Held until the new process is recorded: the service's first status waits for it.
    CFileLock lock(EntryFile(name, kLockFileName));
    if (!lock.Locked())
        return Fail(kErrorAccessDenied);
    if (FileExists(EntryFile(name, kDeletedFileName)))
        return Fail(kErrorServiceMarkedForDelete);
    if (CurrentStatusLocked(name).status.currentState != kServiceStopped)
        return Fail(kErrorServiceAlreadyRunning);
    // Checked before a token is made, so a missing or non-executable binary leaves no launch file
    // behind.
    if (::access(config.binaryPath.c_str(), X_OK) != 0)
        return Fail(kErrorFileNotFound);
    std::string token;
    // The token is written before launch so the new process can find it, and it is unlinked again
    // on each failure below.
    if (!MakeLaunchToken(token) || !WriteSmallFile(EntryFile(name, kLaunchFileName), token))
        return Fail(kErrorAccessDenied);

    int launchError = 0;
    // The entry passed on is the name, a colon and the token, for example svc_1: followed by the
    // 32 hex characters.
    const int32_t id =
        LaunchDetached(config.binaryPath, EntryFile(name, kOutputFileName), name + ":" + token, launchError);
    if (id <= 0) {
        ::unlink(EntryFile(name, kLaunchFileName).c_str());
        return Fail(launchError == ENOENT || launchError == EACCES ? kErrorFileNotFound : kErrorAccessDenied);
    }
    SStoredStatus pending;
    pending.status.serviceType = config.serviceType;
    pending.status.currentState = kServiceStartPending;
    pending.status.waitHint = kServiceLaunchWaitHintMs;
    pending.status.processId = uint32_t(id);
    if (!ReadProcessStartTime(id, pending.startTime)) {
        // Already gone: it failed before it could report anything.
        ::unlink(EntryFile(name, kLaunchFileName).c_str());
        return Fail(kErrorProcessAborted);
    }
    // The start-pending status records the process id and its start time. CurrentStatusLocked
    // compares them against /proc on every later read.
    WriteSmallFile(EntryFile(name, kStatusFileName), FormatStatus(pending));
    return Succeed();
}

// Only a running service that accepts stop is signalled. status is filled even when the call
// fails, so the caller sees the state behind the decision.
bool ControlServiceStop(const std::string& name, SServiceStatus& status)
{
    if (!IsValidServiceName(name))
        return Fail(kErrorInvalidName);
    if (!FileExists(EntryFile(name, kConfigFileName)))
        return Fail(kErrorServiceDoesNotExist);
    CFileLock lock(EntryFile(name, kLockFileName));
    if (!lock.Locked())
        return Fail(kErrorAccessDenied);
    const SStoredStatus current = CurrentStatusLocked(name);
    status = current.status;
    if (current.status.currentState == kServiceStopped)
        return Fail(kErrorServiceNotActive);
    if (current.status.currentState != kServiceRunning || !(current.status.controlsAccepted & kServiceAcceptStop))
        return Fail(kErrorServiceCannotAcceptCtrl);
    // Checked under the lock just before the signal: the recorded process is still the service.
    if (!ProcessStillThere(current))
        return Fail(kErrorServiceNotActive);
    // SIGTERM reaches the service's dispatcher loop, which passes it to the handler as
    // kServiceControlStop.
    if (::kill(pid_t(current.status.processId), SIGTERM) != 0)
        return Fail(errno == ESRCH ? kErrorServiceNotActive : kErrorAccessDenied);
    return Succeed();
}

bool StartServiceControlDispatcher(const std::string& name, ServiceMainFunction serviceMain)
{
    if (!serviceMain || !IsValidServiceName(name))
        return Fail(kErrorFailedServiceControllerConnect);
    // A systemd launch needs no token. Otherwise the launch variable must be the name, a colon and
    // the token stored in the launch file.
    const bool systemd = IsSystemdLaunch(name);
    if (systemd) {
        ::unsetenv(kSystemdUnitVariable); // not for the processes this one starts
    } else {
        const char* entry = std::getenv(kServiceLaunchVariable);
        if (!entry)
            return Fail(kErrorFailedServiceControllerConnect);
        const std::string given(entry);
        ::unsetenv(kServiceLaunchVariable);
        std::string token;
        if (given.compare(0, name.size() + 1, name + ":") != 0 ||
            !ReadSmallFile(EntryFile(name, kLaunchFileName), token) || token.empty() ||
            given.substr(name.size() + 1) != token)
            return Fail(kErrorFailedServiceControllerConnect);
        // One use only.
        ::unlink(EntryFile(name, kLaunchFileName).c_str());
    }

    SDispatcher& d = Dispatcher();
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        // One dispatcher per process: a second call while one runs fails.
        if (d.active)
            return Fail(kErrorServiceAlreadyRunning);
        d.active = true;
        d.name = name;
        d.handler = nullptr;
        d.stopPending = false;
        d.systemd = systemd;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    std::atomic<bool> ended{false};
    std::thread mainThread([&] {
        serviceMain();
        ended.store(true);
    });
    // sigtimedwait wakes at least every 100 ms, so the loop notices the end of the main function
    // within about that time.
    const struct timespec poll = {0, long(kDispatcherPollMs) * 1000000L};
    while (!ended.load()) {
        const int signal = ::sigtimedwait(&stopSignals, nullptr, &poll);
        ServiceControlHandler handler = nullptr;
        {
            std::lock_guard<std::mutex> hold(d.mutex);
            // A stop that arrives before the handler is registered is kept in stopPending and
            // delivered on the first pass after registration.
            if (signal > 0)
                d.stopPending = true;
            // The handler is called after the mutex is released, so it may call
            // SetServiceStatusEntry or RegisterServiceControlHandler, which take the same mutex.
            if (d.stopPending && d.handler) {
                handler = d.handler;
                d.stopPending = false;
            }
        }
        // Like the system's dispatcher, the handler runs on this thread.
        if (handler)
            handler(kServiceControlStop);
    }
    mainThread.join();
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        d.active = false;
        d.handler = nullptr;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Succeed();
}

// Accepted only while the dispatcher runs, for the name it was started with, and with a non-null
// handler; a later call replaces the earlier handler.
uint32_t RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler)
{
    SDispatcher& d = Dispatcher();
    std::lock_guard<std::mutex> hold(d.mutex);
    if (!d.active || d.name != name || !handler) {
        t_lastError = kErrorServiceNotInExe;
        return 0;
    }
    d.handler = handler;
    t_lastError = kErrorSuccess;
    return kStatusHandle;
}

bool SetServiceStatusEntry(uint32_t handle, const SServiceStatus& status)
{
    std::string name;
    bool systemd = false;
    {
        SDispatcher& d = Dispatcher();
        std::lock_guard<std::mutex> hold(d.mutex);
        if (handle != kStatusHandle || !d.active)
            return Fail(kErrorInvalidHandle);
        name = d.name;
        systemd = d.systemd;
    }
    if (status.currentState < kServiceStopped || status.currentState > kServiceRunning)
        return Fail(kErrorInvalidParameter);
    // Under systemd only the state is passed on, and nothing is written to the entry folder.
    if (systemd) {
        NotifySystemd(status.currentState);
        return Succeed();
    }
    SStoredStatus stored;
    stored.status = status;
    // The process id and start time come from this process, whatever the caller put in processId.
    stored.status.processId = uint32_t(::getpid());
    if (!ReadProcessStartTime(int32_t(::getpid()), stored.startTime))
        return Fail(kErrorAccessDenied);
    // A deleted entry stays until a manager has seen it stopped (the next query removes it), so
    // that a stop switch waiting for this status finds it.
    CFileLock lock(EntryFile(name, kLockFileName));
    // An entry whose config is gone, as after a delete has removed the folder, no longer takes
    // status.
    if (!lock.Locked() || !FileExists(EntryFile(name, kConfigFileName)))
        return Fail(kErrorInvalidHandle);
    if (!WriteSmallFile(EntryFile(name, kStatusFileName), FormatStatus(stored)))
        return Fail(kErrorAccessDenied);
    return Succeed();
}

bool ReadProcessStartTime(int32_t processId, uint64_t& startTime)
{
    if (processId <= 0)
        return false;
    const std::string path = "/proc/" + std::to_string(processId) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // /proc files report size 0: read what is there, bounded.
    char buffer[1024];
    const size_t got = ReadUpTo(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string text(buffer, got);
    // "pid (comm) state ..." where comm may hold anything, even ") ": fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    // Zombie and dead processes count as gone, so a service that has exited but is not yet reaped
    // reads as stopped.
    const char state = text[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    // starttime is field 22; the state is field 3.
    size_t pos = close + 2;
    // Each pass skips one field. pos starts at the state in field 3, and 19 passes leave it at the
    // start of field 22.
    for (int field = 3; field < 22; ++field) {
        pos = text.find(' ', pos);
        if (pos == std::string::npos)
            return false;
        ++pos;
    }
    const size_t end = text.find(' ', pos);
    // The field runs to the next space and must be all digits.
    return ParseUnsigned(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos), ~uint64_t(0),
                         startTime);
}

std::string GetOwnExecutablePath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // A result that fills the buffer may be truncated, so it is treated as a failure, like a
    // readlink error.
    if (n <= 0 || size_t(n) >= sizeof buffer - 1)
        return std::string();
    return std::string(buffer, size_t(n));
}

std::string GetComputerName()
{
    char buffer[256] = {};
    // The last byte is left zero, so the name is terminated even if gethostname truncates it.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::string();
    return std::string(buffer);
}

} // namespace ZPlatform
