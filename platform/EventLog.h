#pragma once
// Stand-in for the system event log: events go to syslog under their source name, and to a hook
// that tests install to capture them.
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

// Writes one event. False, and nothing written, when the source name cannot be used (empty).
// Thread safety: any thread.
bool WriteEventLog(const std::string& source, uint16_t type, const std::string& message);

} // namespace ZPlatform
