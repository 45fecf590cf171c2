#pragma once
// Facts about the operating system: the Windows XP flag consulted by thread priorities. The
// operating-system name of device-information answers is protocol/os/OSName.h.
#include <cstdint>

#include "platform/base/OSVersion.h"

namespace ZVG {

// Queries the version and sets the process-wide Windows XP flag (true only for version 5.1).
// Answers the flag.
bool CheckWindowsXP();
bool IsWindowsXP();

// Version numbers of the NT family that the flag and the names go by.
constexpr uint32_t kOSMajorXP = 5;
constexpr uint32_t kOSMinorWindows2000 = 0;
constexpr uint32_t kOSMinorXP = 1;
constexpr uint32_t kOSMajorVista = 6;
constexpr uint32_t kOSMinorVista = 0;
constexpr uint32_t kOSMinorWindows7 = 1;
constexpr uint32_t kOSMinorWindows8 = 2;

} // namespace ZVG
