/*
 * Each event goes first to syslog under its source name, then to an optional hook. One mutex
 * guards the syslog calls and the stored hook together.
 */
#include "platform/EventLog.h"

#include <mutex>
#include <syslog.h>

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

// Types with no syslog match, such as kEventSuccess, are logged as LOG_NOTICE.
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
        return LOG_NOTICE;
    }
}

} // namespace

void SetEventLogHook(EventLogHook hook)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    Hook() = std::move(hook);
}

bool WriteEventLog(const std::string& source, uint16_t type, const std::string& message)
{
    // A NUL inside the name would cut short the ident string given to openlog.
    if (source.empty() || source.find('\0') != std::string::npos)
        return false;
    EventLogHook hook;
    {
        // openlog keeps the ident pointer until closelog, so the three calls stay together.
        std::lock_guard<std::mutex> lock(LogMutex());
        ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
        ::syslog(SyslogPriority(type), "%s", message.c_str());
        ::closelog();
        // The hook is copied and called after the lock is released, so it may itself call
        // SetEventLogHook or WriteEventLog without deadlocking.
        hook = Hook();
    }
    if (hook)
        hook(SEventRecord{source, type, message});
    return true;
}

} // namespace ZPlatform
