#pragma once
// The operating-system version facts the protocol library reports. Linux is not one of the
// Windows versions the reports name, so the Linux query answers "not the NT family" with the
// system's own name and release (uname); the query can be replaced so the version rules can be
// checked for every version.
#include <cstdint>
#include <string>

namespace ZPlatform {

struct OSVersionInfo {
    bool ntFamily = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    bool wow64 = false;   // a 32-bit process on a 64-bit system; false when the query is missing or fails
    // Outside the NT family: the kernel's name and release ("Linux", "6.1.0-18-amd64").
    std::string systemName;
    std::string release;
};

using OSVersionQuery = bool (*)(OSVersionInfo* info);

// Fills `info`; false when the version cannot be read.
bool QueryOSVersion(OSVersionInfo* info);

// Replaces the query (nullptr restores the system's); answers the one that was set before.
OSVersionQuery SetOSVersionQuery(OSVersionQuery query);

} // namespace ZPlatform
