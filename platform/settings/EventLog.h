#pragma once
// Stand-in for the system event log: events go to syslog under their source name, and to a hook
// that tests install to capture them. A program may also keep them as lines of a file under
// $ZELVOR_ROOT (see SetEventLogFileEnabled), which users and tests can read without syslog.
#include <cstdint>
#include <functional>
#include <string>

namespace ZPlatform {

// Event types, with the event log's numbers.
constexpr uint16_t kEventSuccess = 0;
constexpr uint16_t kEventError = 1;
constexpr uint16_t kEventWarning = 2;
constexpr uint16_t kEventInformation = 4;

struct SEventRecord {
    std::string source;
    uint16_t type = kEventSuccess;
    std::string message; // UTF-8
};

using EventLogHook = std::function<void(const SEventRecord&)>;

// Installs the hook (an empty one removes it). Every later event is handed to it after syslog.
void SetEventLogHook(EventLogHook hook);

// The event-log file: $ZELVOR_ROOT/log/events.log, one line per event:
//   <UTC time> <source>[<process id>] <type name>: <message>
// with line breaks and other control characters of the source and the message written as \n, \r,
// \t or \xHH (and a backslash as \\), so that an event is always exactly one line.
constexpr char kEventLogFolderName[] = "log";
constexpr char kEventLogFileName[] = "events.log";

// The file is off by default (a library test must not write to the machine's state folder); the
// service program turns it on. The setting is also kept in the environment variable below, so
// that modules loaded later with their own copy of this layer (plug-ins) and child processes
// follow it: set it before starting threads.
constexpr char kEventLogFileVariable[] = "ZELVOR_EVENT_LOG_FILE";
void SetEventLogFileEnabled(bool enabled);
bool IsEventLogFileEnabled();
// Full path of the file for the current $ZELVOR_ROOT.
std::string GetEventLogFilePath();
// The line written for an event (without its terminating line feed), time stamp excluded.
std::string FormatEventLogLine(const SEventRecord& record, int processId);

// Writes one event. False, and nothing written, when the source name cannot be used (empty).
// Thread safety: any thread.
bool WriteEventLog(const std::string& source, uint16_t type, const std::string& message);

} // namespace ZPlatform
