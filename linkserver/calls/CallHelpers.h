#pragma once
// Steps the call families share: engine results, texts, typed lookups by handle, and starting an
// engine request as the application's asynchronous call.
#include "engine/core/EngineResult.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "linkserver/server/VESKLinkServer.h"

namespace ZRS {

// The engine operation's own result, passed through as the reply's result code.
inline uint16_t EngineResult(int result) { return uint16_t(result); }
inline uint16_t EngineResult(EEngineResult result) { return uint16_t(ToResultCode(result)); }

// A text of the call's payload; false (the call answers 0x0305) when it does not end inside it.
inline bool ReadUTF8Text(SFctCall& call, ZVNS::UTF8String& text)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (!call.in.ReadText(bytes, length))
        return false;
    text = ZVNS::UTF8String(bytes, length);
    return true;
}

// The code, four parameters, the endpoint and the text of a signal or service message.
struct SSignal {
    uint16_t code = 0;
    uint16_t p[4] = {};
    ZVNS::Endpoint endpoint;
    ZVNS::UTF8String text;
};

inline bool ReadSignal(SFctCall& call, SSignal& s)
{
    ZVG::CWireReader& r = call.in.Reader();
    s.code = r.U16();
    for (uint16_t& p : s.p)
        p = r.U16();
    return call.in.ReadEndpoint(s.endpoint) && ReadUTF8Text(call, s.text);
}

// The object of that class with the handle, with one reference for the caller; none when the
// handle names nothing or an object of another kind.
template <class T>
T* LookupOfKind(CVESKCore& core, uint32_t handle)
{
    auto item = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(core.GetTrashCan().LookupOfKind(handle, T::kKind));
    auto* object = dynamic_cast<T*>(item.Get());
    if (object)
        (void)item.Detach(); // the caller's
    return object;
}

// Runs `start` (which starts the engine request, or answers none) and registers the request as the
// application's call with its tag, all under the core lock so that the result cannot arrive
// before the registration; the reply is the call id. 0x0202 when nothing was started or it cannot
// be registered (a started request then runs on and its result is dropped).
template <class Start>
uint16_t RunAsyncCall(SFctCall& call, uint32_t tag, Start start)
{
    CVESKCoreLock lock(*call.server.GetCore());
    // Refused before anything starts: a request the server cannot keep would run on unseen.
    if (!call.server.HasRoomForAsyncCall())
        return kZRResultAsyncNotRegistered;
    ZVG::CRequestHandle request = start();
    const uint32_t id = request ? call.server.RegisterAsyncCall(request, tag) : 0;
    if (!id)
        return kZRResultAsyncNotRegistered;
    call.reply.WriteU32(id);
    return kZRResultOK;
}

// A subscription whose kind the call names; the mask is the payload. Refused: result 1.
template <uint8_t Kind>
uint16_t Subscribe(SFctCall& call)
{
    const uint32_t mask = call.in.Reader().U32();
    CVESKCoreLock lock(*call.server.GetCore());
    return call.server.GetNotificationManager().SetSubscription(0, mask, Kind, call.object) ? kZRResultOK
                                                                                             : kZRResultFailed;
}

} // namespace ZRS
