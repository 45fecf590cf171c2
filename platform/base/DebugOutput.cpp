/*
 * Sends debug text to stderr, flushed at once, but only while the environment variable holds
 * exactly "1".
 */
#include "platform/base/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZPlatform {

bool DebugOutputEnabled()
{
    const char* v = std::getenv(kDebugOutputVariable);
    // Any other value, such as "true" or "01", leaves output off.
    return v && std::strcmp(v, "1") == 0;
}

void OutputDebugText(const char* text)
{
    if (!text || !DebugOutputEnabled())
        return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

} // namespace ZPlatform
