/*
 * Answers the OS version through a function pointer held in an atomic, so a test query can be
 * swapped in while other threads query.
 */
#include "platform/base/OSVersion.h"

#include <sys/utsname.h>

#include <atomic>

namespace ZPlatform {

namespace {

bool QueryLinuxVersion(OSVersionInfo* info)
{
    *info = OSVersionInfo{};
    struct utsname names {};
    // When uname fails the fields keep their defaults, yet the query still answers true.
    if (uname(&names) == 0) {
        info->systemName = names.sysname;
        info->release = names.release;
    }
    return true;
}

std::atomic<OSVersionQuery> g_query{&QueryLinuxVersion};

} // namespace

bool QueryOSVersion(OSVersionInfo* info)
{
    if (!info)
        return false;
    return g_query.load(std::memory_order_acquire)(info);
}

OSVersionQuery SetOSVersionQuery(OSVersionQuery query)
{
    // Null restores the uname query, so g_query never holds null and QueryOSVersion can always
    // call it.
    return g_query.exchange(query ? query : &QueryLinuxVersion, std::memory_order_acq_rel);
}

} // namespace ZPlatform
