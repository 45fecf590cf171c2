// A library in the plug-in folder that lacks ZRP_GetInterface. The host must skip and unload it.
#include "plugins/ZRPInterface.h"

extern "C" ZRP_EXPORT uint32_t ZRPTest_NotAPlugin()
{
    return kZRPResultFailure;
}
