#pragma once
// Facts about the operating system: the Windows XP flag consulted by thread priorities, and the
// operating-system name carried in device-information answers.
#include <string>

#include "platform/OSVersion.h"
#include "protocol/wire/UTF8String.h"

namespace ZVG {

// Queries the version and sets the process-wide Windows XP flag (true only for version 5.1).
// Answers the flag.
bool CheckWindowsXP();
bool IsWindowsXP();

// The name for a version record: empty outside the NT family and for unknown major versions.
std::string OSNameFromVersion(const ZPlatform::OSVersionInfo& info);

// The name of the running system (empty on Linux, which is not one of the named systems).
ZVNS::UTF8String GetOSName();

} // namespace ZVG
