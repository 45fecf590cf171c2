/*
 * Sends each event to syslog, may also append it as one escaped, time-stamped line to a file under
 * the state folder, and then hands it to an installed hook. WriteEventLog is the one path. Under a
 * single mutex it opens, writes and closes syslog, copies the hook and appends the file line, and
 * it calls the copied hook after the lock is released. Whether the file is written is an atomic
 * flag seeded from ZELVOR_EVENT_LOG_FILE on first use and mirrored back into that variable by
 * SetEventLogFileEnabled.
 */
#include "platform/settings/EventLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/base/ZelvorRoot.h"

namespace ZPlatform {

namespace {

std::mutex& LogMutex()
{
    static std::mutex m;
    return m;
}

EventLogHook& Hook()
{
    static EventLogHook hook;
    return hook;
}

int SyslogPriority(uint16_t type)
{
    switch (type) {
    case kEventError:
        return LOG_ERR;
    case kEventWarning:
        return LOG_WARNING;
    case kEventInformation:
        return LOG_INFO;
    default:
        // Covers kEventSuccess and any number outside the four event types.
        return LOG_NOTICE;
    }
}

// Plug-ins carry their own copy of this layer: they learn from the environment that the program
// that loaded them keeps the file.
bool FileEnabledByEnvironment()
{
    const char* value = std::getenv(kEventLogFileVariable);
    return value && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& FileEnabled()
{
    // Read from the environment once, on the first call in this module; later changes to the
    // variable reach this flag only through SetEventLogFileEnabled.
    static std::atomic<bool> enabled{FileEnabledByEnvironment()};
    return enabled;
}

const char* TypeName(uint16_t type)
{
    switch (type) {
    case kEventError:
        return "Error";
    case kEventWarning:
        return "Warning";
    case kEventInformation:
        return "Information";
    default:
        // Any number other than 1, 2 or 4, e.g. 3, is also named "Success".
        return "Success";
    }
}

void AppendEscaped(std::string& out, const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Other control bytes and DEL become two upper-case hex digits, e.g. ESC (0x1B)
            // becomes \x1B and a NUL byte \x00; bytes from 0x80 up pass unchanged, so UTF-8 text
            // stays readable.
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += char(c);
            }
        }
    }
}

std::string TimeStamp()
{
    struct timeval now = {};
    ::gettimeofday(&now, nullptr);
    struct tm utc = {};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[96]; // room for any year the clock can give
    // tv_usec / 1000 gives milliseconds from 0 to 999, e.g. 123456 microseconds prints as .123.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_usec / 1000));
    return text;
}

// One write() of the whole line on an O_APPEND descriptor, so lines of several processes never
// interleave. Failures are silent: the event log is best effort, like syslog.
void AppendToFile(const SEventRecord& record)
{
    const std::string folder = GetZelvorRoot() + "/" + kEventLogFolderName;
    if (!MakeDirectories(folder))
        return;
    const std::string line = TimeStamp() + " " + FormatEventLogLine(record, int(::getpid())) + "\n";
    // O_NOFOLLOW makes open fail when the file name is a symbolic link; the 0644 mode applies only
    // when the file is created.
    const int fd = ::open((folder + "/" + kEventLogFileName).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    ssize_t rc;
    do {
        // Retried only when a signal interrupts the call; any other failure is dropped.
        rc = ::write(fd, line.data(), line.size());
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
}

} // namespace

void SetEventLogFileEnabled(bool enabled)
{
    FileEnabled().store(enabled);
    // Plug-ins and child processes that read this variable before their first event follow the
    // same setting.
    if (enabled)
        ::setenv(kEventLogFileVariable, "1", 1);
    else
        ::unsetenv(kEventLogFileVariable);
}

bool IsEventLogFileEnabled() { return FileEnabled().load(); }

std::string GetEventLogFilePath()
{
    return GetZelvorRoot() + "/" + kEventLogFolderName + "/" + kEventLogFileName;
}

std::string FormatEventLogLine(const SEventRecord& record, int processId)
{
    std::string line;
    AppendEscaped(line, record.source);
    line += '[';
    line += std::to_string(processId);
    line += "] ";
    line += TypeName(record.type);
    line += ": ";
    AppendEscaped(line, record.message);
    return line;
}

void SetEventLogHook(EventLogHook hook)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    Hook() = std::move(hook);
}

bool WriteEventLog(const std::string& source, uint16_t type, const std::string& message)
{
    // openlog takes a C string, so a source with an embedded NUL would be cut short; such a name
    // is refused like an empty one.
    if (source.empty() || source.find('\0') != std::string::npos)
        return false;
    EventLogHook hook;
    {
        // openlog keeps the ident pointer until closelog, so the three calls stay together.
        std::lock_guard<std::mutex> lock(LogMutex());
        ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
        ::syslog(SyslogPriority(type), "%s", message.c_str());
        ::closelog();
        // The hook is copied under the lock and called after the lock is released, so a hook may
        // itself call WriteEventLog or SetEventLogHook without deadlocking on the mutex.
        hook = Hook();
        if (FileEnabled().load())
            AppendToFile(SEventRecord{source, type, message});
    }
    if (hook)
        hook(SEventRecord{source, type, message});
    return true;
}

} // namespace ZPlatform
