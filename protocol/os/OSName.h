#pragma once
// The operating-system name carried in device-information answers.
#include <cstddef>
#include <string>

#include "platform/base/OSVersion.h"
#include "protocol/wire/UTF8String.h"

namespace ZVG {

// The longest name handed out, in bytes (the Windows names are well within it).
constexpr size_t kOSNameMaxLength = 63;

// The name for a version record: the Windows name in the NT family (empty for unknown major
// versions); outside it the system's name and release ("Linux 6.1.0-18-amd64"), empty when the
// system did not say, at most kOSNameMaxLength bytes.
std::string OSNameFromVersion(const ZPlatform::OSVersionInfo& info);

// The name of the running system.
ZVNS::UTF8String GetOSName();

} // namespace ZVG
