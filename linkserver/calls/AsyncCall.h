#pragma once
// Starting an engine request for the application and registering it as its asynchronous call.
#include "engine/core/VESKCore.h"
#include "linkserver/calls/FctCallManager.h"
#include "linkserver/calls/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"

namespace ZRS {

// Runs `start` (which starts the engine request, or answers none) and registers the request as the
// application's call with its tag, all under the core lock so that the result cannot arrive
// before the registration; the reply is the call id. 0x0202 when nothing was started or it cannot
// be registered (a started request then runs on and its result is dropped).
template <class Start>
uint16_t RunAsyncCall(SFctCall& call, uint32_t tag, Start start)
{
    CVESKCoreLock lock(*call.server.GetCore());
    ZVG::CBaseTask* request = start();
    const uint32_t id = request ? call.server.RegisterAsyncCall(request, tag) : 0;
    if (!id)
        return kZRResultAsyncNotRegistered;
    call.reply.WriteU32(id);
    return kZRResultOK;
}

} // namespace ZRS
