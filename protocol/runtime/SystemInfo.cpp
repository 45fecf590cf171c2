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

// A system outside the NT family by its own name and release, cut to the name's limit without
// splitting a UTF-8 sequence.
std::string OtherSystemName(const ZPlatform::OSVersionInfo& info)
{
    if (info.systemName.empty())
        return std::string();
    std::string name = info.systemName;
    if (!info.release.empty())
        name += " " + info.release;
    if (name.size() > kOSNameMaxLength) {
        size_t cut = kOSNameMaxLength;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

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
        return OtherSystemName(info);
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
