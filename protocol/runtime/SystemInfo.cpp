/*
 * Caches the Windows XP test in one atomic flag, so IsWindowsXP answers false until CheckWindowsXP
 * has run.
 */
#include "protocol/runtime/SystemInfo.h"

#include <atomic>

namespace ZVG {

namespace {

std::atomic<bool> g_windowsXP{false};

} // namespace

bool CheckWindowsXP()
{
    ZPlatform::OSVersionInfo info;
    // A failed version query counts as not XP.
    const bool xp = ZPlatform::QueryOSVersion(&info) && info.ntFamily && info.major == kOSMajorXP &&
                    info.minor == kOSMinorXP;
    g_windowsXP.store(xp, std::memory_order_relaxed);
    return xp;
}

bool IsWindowsXP() { return g_windowsXP.load(std::memory_order_relaxed); }

} // namespace ZVG
