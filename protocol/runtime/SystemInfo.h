#pragma once
// Facts about the operating system: the Windows XP flag consulted by thread priorities, and the
// operating-system name carried in device-information answers.
#include <cstddef>
#include <string>

#include "platform/OSVersion.h"
#include "protocol/wire/UTF8String.h"

namespace ZVG {

// Queries the version and sets the process-wide Windows XP flag (true only for version 5.1).
// Answers the flag.
bool CheckWindowsXP();
bool IsWindowsXP();

// The longest name handed out, in bytes (the Windows names are well within it).
constexpr size_t kOSNameMaxLength = 63;

// The name for a version record: the Windows name in the NT family (empty for unknown major
// versions); outside it the system's name and release ("Linux 6.1.0-18-amd64"), empty when the
// system did not say, at most kOSNameMaxLength bytes.
std::string OSNameFromVersion(const ZPlatform::OSVersionInfo& info);

// The name of the running system.
ZVNS::UTF8String GetOSName();

} // namespace ZVG
