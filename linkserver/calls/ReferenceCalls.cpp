// The references the application holds on engine objects whose type code has bit 15 set (remote
// devices, find cursors, request and message objects): group 0x0400. The application can give
// back only references it holds, so no call of its can drop one of the engine's own.
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

namespace {

uint16_t AddReference(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    return call.server.GetReferences().Give(call.object) != 0 ? kZRResultOK : kZRResultNoMemory;
}

uint16_t ReleaseReference(SFctCall& call)
{
    CVESKCoreLock lock(*call.server.GetCore());
    // A remote device about to be let go by the application (only its reference and the
    // call's remain) stops forwarding its notices first.
    if (call.object->GetKind() == RemoteDevice::kKind && call.object->GetRefCount() == 2 &&
        call.server.GetReferences().Holds(call.handle))
        call.server.GetNotificationManager().SetSubscription(0, 0, kSubscribeRemoteDevice, call.object);
    // The dispatcher's own reference keeps the object until the call ends, where the last
    // release deletes it.
    return call.server.GetReferences().Release(call.handle) ? kZRResultOK : kZRResultNoSuchObject;
}

uint16_t GetReferenceCount(SFctCall& call)
{
    call.reply.WriteU32(uint32_t(call.object->GetRefCount()));
    return kZRResultOK;
}

const SFctEntry kReferenceFunctions[] = {
    {0x8400, EPayloadRule::kExact, 0, &AddReference},
    {0x8401, EPayloadRule::kExact, 0, &ReleaseReference},
    {0x8402, EPayloadRule::kExact, 0, &GetReferenceCount},
};

} // namespace

const SFctGroup kReferenceGroup = {0x0400, EObjectRule::kKindMask, 0x8000, 0x8000, nullptr, kReferenceFunctions,
                                   std::size(kReferenceFunctions)};

} // namespace ZRS
