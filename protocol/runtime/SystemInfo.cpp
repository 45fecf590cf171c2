#include "protocol/runtime/SystemInfo.h"

#include <atomic>

namespace ZVG {

namespace {

std::atomic<bool> g_windowsXP{false};

constexpr uint32_t kMajorXP = 5;
constexpr uint32_t kMinorWindows2000 = 0;
constexpr uint32_t kMinorXP = 1;
constexpr uint32_t kMajorVista = 6;
constexpr uint32_t kMinorVista = 0;
constexpr uint32_t kMinorWindows7 = 1;
constexpr uint32_t kMinorWindows8 = 2;

} // namespace

bool CheckWindowsXP()
{
    ZPlatform::OSVersionInfo info;
    const bool xp = ZPlatform::QueryOSVersion(&info) && info.ntFamily && info.major == kMajorXP &&
                    info.minor == kMinorXP;
    g_windowsXP.store(xp, std::memory_order_relaxed);
    return xp;
}

bool IsWindowsXP() { return g_windowsXP.load(std::memory_order_relaxed); }

std::string OSNameFromVersion(const ZPlatform::OSVersionInfo& info)
{
    if (!info.ntFamily)
        return std::string();
    if (info.major == kMajorXP)
        return info.minor == kMinorWindows2000 ? "Windows 2000" : "Windows XP";
    if (info.major != kMajorVista)
        return std::string();
    std::string name;
    switch (info.minor) {
    case kMinorVista: name = "Windows Vista"; break;
    case kMinorWindows7: name = "Windows 7"; break;
    case kMinorWindows8: name = "Windows 8"; break;
    default: name = "Windows > 8"; break;
    }
    name += info.wow64 ? "(64)" : "(32)";
    return name;
}

ZVNS::UTF8String GetOSName()
{
    ZPlatform::OSVersionInfo info;
    if (!ZPlatform::QueryOSVersion(&info))
        return ZVNS::UTF8String();
    return ZVNS::UTF8String(OSNameFromVersion(info).c_str());
}

} // namespace ZVG
