// A plug-in whose size negotiation is wrong: it always asks for a buffer smaller than the
// interface record and never hands the record out. The host must refuse and unload it.
#include "plugins/ZRPInterface.h"

namespace {
constexpr uint32_t kWrongSize = 100;
}

extern "C" ZRP_EXPORT uint32_t ZRP_GetInterface(ZRP_INTERFACE*, uint32_t* size)
{
    if (!size)
        return kZRPResultBadArgument;
    *size = kWrongSize;
    return kZRPResultBufferTooSmall;
}
