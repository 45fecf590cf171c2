/*
 * Builds the operating-system name from a version record. NT-family systems are named by their
 * major and minor numbers, with a 32- or 64-bit mark from Vista's major version on. Other systems
 * are named by system name and release, trimmed to a byte limit. GetOSName queries the platform
 * and answers empty when the query fails.
 */
#include "protocol/os/OSName.h"

#include "protocol/runtime/SystemInfo.h"

namespace ZVG {

namespace {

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
        // name[cut] is the first byte dropped. While it is a UTF-8 continuation byte, the cut
        // moves back, so the kept text ends before the sequence that byte belongs to.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

} // namespace

std::string OSNameFromVersion(const ZPlatform::OSVersionInfo& info)
{
    if (!info.ntFamily)
        return OtherSystemName(info);
    if (info.major == kOSMajorXP)
        return info.minor == kOSMinorWindows2000 ? "Windows 2000" : "Windows XP";
    // Majors other than the XP and Vista ones have no name.
    if (info.major != kOSMajorVista)
        return std::string();
    std::string name;
    switch (info.minor) {
    case kOSMinorVista: name = "Windows Vista"; break;
    case kOSMinorWindows7: name = "Windows 7"; break;
    case kOSMinorWindows8: name = "Windows 8"; break;
    default: name = "Windows > 8"; break;
    }
    // The mark follows the wow64 flag: "Windows 7(64)" or "Windows 7(32)".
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
