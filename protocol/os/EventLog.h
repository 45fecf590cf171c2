#pragma once
// The service's important events, written to the system log (platform/settings/EventLog.h).
//
// Thread safety: any thread.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace ZVG {

// Event kinds, with the event log's numbers; any other kind is written as kEventLogSuccess.
constexpr int kEventLogSuccess = 0;
constexpr int kEventLogError = 1;
constexpr int kEventLogWarning = 2;
constexpr int kEventLogInformation = 4;

// The message is formatted into this many UTF-16 units, terminator included; longer text is cut.
constexpr size_t kEventLogMessageUnits = 1024;

// Formats the message and writes one event of the kind under the source. The format is the
// Windows wide formatter's: flags "-", "0", "#", a width, a precision, and the types d, i, u, x,
// X (int; with "l" long, with "ll" or "I64" long long), c (char16_t), C (char), s (const
// char16_t*; "hs" or S for const char*) and "%%". False, and nothing written, when the source name
// is null or empty or the format is null.
bool ReportEventLog(const char16_t* sourceName, int kind, const char16_t* format, ...);
bool ReportEventLogV(const char16_t* sourceName, int kind, const char16_t* format, va_list args);

} // namespace ZVG
