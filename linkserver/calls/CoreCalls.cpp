// The calls on the engine instance itself (group 0x0600): versions and name, fitness, the global
// clock, local devices, the link with the network manager, groups, recording control, warnings,
// signals and snapshot announcements. The header handle is not looked at.
#include <iterator>

#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "engine/messages/AppMessage.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/calls/ServerLists.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

namespace {

// Payload lengths below are the whole-message lengths of the calls less the 8 header bytes.
constexpr uint32_t kIdentityRefusedLow = 0;
// CreateLocalDevice refuses identities 0 and 0xFFFFFFFF with kZRResultBadIdentity before it takes
// the lock or makes a device.
constexpr uint32_t kIdentityRefusedHigh = 0xFFFFFFFF;

// The reply is u16 own protocol version, then u16 manager version, then the version text; the
// request carries no payload (exact 0 in the table).
uint16_t GetVersions(SFctCall& call)
{
    CVESKCore& core = *call.server.GetCore();
    uint16_t own = 0;
    uint16_t manager = 0;
    core.GetProtocolVersions(own, manager);
    call.reply.WriteU16(own);
    call.reply.WriteU16(manager);
    call.reply.WriteText(core.GetVersionText());
    return kZRResultOK;
}

// The name text fills the whole payload, so the table accepts any length of at least one byte. A
// text that cannot be read answers kZRResultBadLength and leaves the name unchanged.
uint16_t SetApplicationName(SFctCall& call)
{
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    call.server.GetCore()->SetApplicationName(name);
    return kZRResultOK;
}

// The one-byte payload is passed to the engine unchecked; any range rule belongs to the engine.
uint16_t SetFitness(SFctCall& call)
{
    call.server.GetCore()->SetFitness(call.in.Reader().U8());
    return kZRResultOK;
}

// The clock is replied as u64 and read without taking the engine lock.
uint16_t GetGlobalClockTime(SFctCall& call)
{
    call.reply.WriteU64(call.server.GetCore()->GetGlobalClockTime());
    return kZRResultOK;
}

uint16_t GetGlobalClockFlag(SFctCall& call)
{
    call.reply.WriteU8(call.server.GetCore()->GetGlobalClockFlag());
    return kZRResultOK;
}

// This runs under the engine lock because redeclaring walks the local devices the engine holds.
uint16_t RedeclareLocalDevices(SFctCall& call)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    core.RedeclareLocalDevices();
    return kZRResultOK;
}

// The fixed part is identity, identity policy and user value (4 bytes each), type and minor (2
// each), then options and option (1 each), 18 bytes in all. At least one byte of name brings it to
// the table's minimum of 19. The checks run in order: text, identity, type range, then room for
// another device under the lock.
uint16_t CreateLocalDevice(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t identity = r.U32();
    const uint32_t identityPolicy = r.U32();
    const uint32_t userValue = r.U32();
    const uint16_t type = r.U16();
    const uint16_t minor = r.U16();
    const uint8_t options = r.U8();
    // Any non-zero byte counts as true.
    const bool option = r.U8() != 0;
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    if (identity == kIdentityRefusedLow || identity == kIdentityRefusedHigh)
        return kZRResultBadIdentity;
    if (type < kKindBaseLocalDevice || type > kKindSharedDisplayClientLocalDevice)
        return kZRResultDeviceNotCreated;
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // The room test runs with the lock already held, so the test and the creation share one locked
    // section.
    if (!call.server.HasRoomForLocalDevice())
        return kZRResultDeviceNotCreated;
    CLocalDevice* device = core.CreateLocalDeviceOfKind(type, minor, identity, identityPolicy, option, options, name);
    // The device tree holds the engine's reference; the application gets one of its own.
    call.reply.WriteU32(call.server.GetReferences().Give(device, userValue));
    return kZRResultOK;
}

// The call answers OK only when the handle names a CLocalDevice that the application's ledger
// holds. A handle that names nothing, names another kind of object, or is not held answers
// kZRResultNoSuchObject.
uint16_t DeleteLocalDevice(SFctCall& call)
{
    const uint32_t handle = call.in.Reader().U32();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // Adopt takes over the reference the lookup returns, so it is dropped when object leaves
    // scope, after the deletion below.
    const auto object = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(core.GetTrashCan().Lookup(handle));
    auto* device = dynamic_cast<CLocalDevice*>(object.Get());
    uint16_t result = kZRResultNoSuchObject;
    // Only a device the application holds: deleting one it never received, or deleting twice,
    // must leave the engine's own references alone.
    if (device && call.server.GetReferences().Holds(handle)) {
        core.DeleteLocalDevice(device);
        // The entry is released only after the engine deletion, so repeating this call finds no
        // ledger entry and answers kZRResultNoSuchObject.
        call.server.GetReferences().Release(handle);
        result = kZRResultOK;
    }
    return result;
}

uint16_t Disconnect(SFctCall& call)
{
    call.server.GetCore()->Disconnect();
    return kZRResultOK;
}

uint16_t IsLinkEstablished(SFctCall& call)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // The reply is 1 only in kConnectionEstablished; every other state gives 0.
    call.reply.WriteU8(core.GetConnectionState() == kConnectionEstablished ? 1 : 0);
    return kZRResultOK;
}

uint16_t SetGroups(SFctCall& call)
{
    // The four-byte mask replaces the current groups. GetGroups reads it back, and FindFirst
    // passes the current value into each search.
    call.server.GetCore()->SetGroups(call.in.Reader().U32());
    return kZRResultOK;
}

uint16_t GetGroups(SFctCall& call)
{
    call.reply.WriteU32(call.server.GetCore()->GetGroups());
    return kZRResultOK;
}

// The engine's result is passed through EngineResult rather than returned as is.
uint16_t StartRecordingAll(SFctCall& call) { return EngineResult(call.server.GetCore()->StartRecordingAll()); }
uint16_t StopRecordingAll(SFctCall& call) { return EngineResult(call.server.GetCore()->StopRecordingAll()); }

// The table routes both 0x8662 and 0x8663 here. 0x8662 starts recording on the device and any
// other id stops it; the 10-byte payload is the device ID alone.
uint16_t RecordingOnDevice(SFctCall& call)
{
    ZVNS::DeviceID device;
    call.in.ReadDeviceID(device);
    CVESKCore& core = *call.server.GetCore();
    return EngineResult(call.id == 0x8662 ? core.StartRecordingOnDevice(device) : core.StopRecordingOnDevice(device));
}

// The same split applies for 0x8664 (start) and 0x8665 (stop). The payload is the 10-byte device
// ID followed by the u16 output, 12 bytes.
uint16_t RecordingOnOutput(SFctCall& call)
{
    ZVNS::DeviceID device;
    call.in.ReadDeviceID(device);
    const uint16_t output = call.in.Reader().U16();
    CVESKCore& core = *call.server.GetCore();
    return EngineResult(call.id == 0x8664 ? core.StartRecordingOnOutput(device, output)
                                          : core.StopRecordingOnOutput(device, output));
}

// The payload is a 10-byte device ID, then code, domain and port (u16 each), then the title and
// content texts. 16 fixed bytes plus at least one byte per text gives the minimum of 18. The port
// joins the device ID to form the warning's endpoint.
uint16_t PostWarning(SFctCall& call)
{
    ZVNS::DeviceID device;
    call.in.ReadDeviceID(device);
    ZVG::CWireReader& r = call.in.Reader();
    const uint16_t code = r.U16();
    const uint16_t domain = r.U16();
    const uint16_t port = r.U16();
    ZVNS::UTF8String title;
    ZVNS::UTF8String content;
    if (!ReadUTF8Text(call, title) || !ReadUTF8Text(call, content))
        return kZRResultBadLength;
    return EngineResult(call.server.GetCore()->PostWarning(ZVNS::Endpoint(device, port), code, domain, title, content));
}

// The 10-byte target ID in front of the signal accounts for the difference between this call's
// minimum of 33 and SendSignal's 23. Here a failed device ID read also answers kZRResultBadLength.
uint16_t SendSignalToDevice(SFctCall& call)
{
    ZVNS::DeviceID target;
    SSignal s;
    if (!call.in.ReadDeviceID(target) || !ReadSignal(call, s))
        return kZRResultBadLength;
    return EngineResult(call.server.GetCore()->SendSignalToDevice(target, s.code, s.p[0], s.p[1], s.p[2], s.p[3],
                                                                  s.text, s.endpoint));
}

// ReadSignal reads a code, four parameters, a text and an endpoint. A signal that cannot be read
// answers kZRResultBadLength before the engine is called.
uint16_t SendSignal(SFctCall& call)
{
    SSignal s;
    if (!ReadSignal(call, s))
        return kZRResultBadLength;
    return EngineResult(
        call.server.GetCore()->SendSignal(s.code, s.p[0], s.p[1], s.p[2], s.p[3], s.text, s.endpoint));
}

// The payload order is tag, the kFindMaskCount masks, serial minimum and maximum, the scope device
// ID and five u16 words; the table demands exactly 56 bytes. RunAsyncCall gets the tag and the
// search as a lambda, with the server's async result handler as the receiver.
uint16_t FindFirst(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    uint32_t masks[CVESKCore::kFindMaskCount] = {};
    for (uint32_t& mask : masks)
        mask = r.U32();
    const uint32_t serialMin = r.U32();
    const uint32_t serialMax = r.U32();
    ZVNS::DeviceID scope;
    call.in.ReadDeviceID(scope);
    uint16_t words[5] = {};
    for (uint16_t& w : words)
        w = r.U16();
    CVESKCore& core = *call.server.GetCore();
    // The lambda captures locals by reference, so it must run before FindFirst returns.
    return RunAsyncCall(call, tag, [&] {
        // words[0] is narrowed to 8 bits, so only its low byte reaches the search. The group mask
        // is the engine's current one, read when the lambda runs, not taken from the payload.
        return core.FindFirstDevice(uint8_t(words[0]), scope, masks, core.GetGroups(), words[1], words[2], serialMin,
                                    serialMax, words[3], words[4], &call.server.GetAsyncResults(), 0);
    });
}

// 0x8641 searches forward and 0x8642 backward from a cursor. Both payloads are the tag and the
// cursor handle, 8 bytes.
uint16_t FindNextOrPrevious(SFctCall& call)
{
    ZVG::CWireReader& r = call.in.Reader();
    const uint32_t tag = r.U32();
    const uint32_t handle = r.U32();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // If the handle names no CFindCursor, the call answers kZRResultNoSuchObject. The adopted
    // reference keeps the cursor alive for the whole RunAsyncCall.
    const auto cursor = ZVG::CRefPtr<CFindCursor>::Adopt(LookupOfKind<CFindCursor>(core, handle));
    if (!cursor)
        return kZRResultNoSuchObject;
    ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler = &call.server.GetAsyncResults();
    return RunAsyncCall(call, tag, [&] {
        return call.id == 0x8641 ? core.FindNextDevice(cursor.Get(), handler, 0)
                                 : core.FindPreviousDevice(cursor.Get(), handler, 0);
    });
}

// The u16 flags go to the engine. The reply is the new message's handle, or 0 when creation,
// adding it to the trash can, or recording it in the ledger fails; the call answers OK either way.
uint16_t CreateAppDataTransferMessage(SFctCall& call)
{
    const uint16_t flags = call.in.Reader().U16();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    auto message = ZVG::CRefPtr<AppDataTransferMessage>::Adopt(core.CreateAppDataTransferMessage(flags));
    uint32_t handle = 0;
    // The application names the message by handle; its creation reference is the application's.
    if (message && core.GetTrashCan().Add(message.Get())) {
        // Detach stops message from releasing the creation reference when it leaves scope; the raw
        // pointer is then offered to the ledger.
        AppDataTransferMessage* const given = message.Detach();
        if (call.server.GetReferences().Record(given))
            handle = given->GetHandle();
    }
    call.reply.WriteU32(handle);
    return kZRResultOK;
}

// Both answers come from the engine through EngineResult. EndSnapshotOperation finishes either one
// and always answers OK.
uint16_t BeginSnapshotSave(SFctCall& call) { return EngineResult(call.server.GetCore()->BeginSnapshotSave()); }
uint16_t BeginSnapshotRestore(SFctCall& call) { return EngineResult(call.server.GetCore()->BeginSnapshotRestore()); }

uint16_t EndSnapshotOperation(SFctCall& call)
{
    call.server.GetCore()->EndSnapshotOperation();
    return kZRResultOK;
}

uint16_t GetSnapshotOperation(SFctCall& call)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // The engine's current snapshot operation is read directly under the lock and narrowed to u16.
    call.reply.WriteU16(uint16_t(core.m_snapshotOperation));
    return kZRResultOK;
}

// ---- subscriptions and remote-device lookups ----------------------------------------------------

uint16_t Subscribe(SFctCall& call, uint8_t kind, uint16_t extra, uint32_t mask, ZVG::CTrashCanItem* object)
{
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // SetSubscription stores the kind, extra word, mask and optional object with the notification
    // manager. A false return becomes kZRResultFailed.
    return call.server.GetNotificationManager().SetSubscription(extra, mask, kind, object) ? kZRResultOK
                                                                                            : kZRResultFailed;
}

uint16_t SubscribeCore(SFctCall& call)
{
    // The four-byte payload is the notification mask; extra is 0 and no object is attached.
    return Subscribe(call, kSubscribeCore, 0, call.in.Reader().U32(), nullptr);
}

uint16_t SubscribeCoreSignals(SFctCall& call)
{
    return Subscribe(call, kSubscribeCoreSignal, 0, call.in.Reader().U32(), nullptr);
}

// A non-zero u16 filter registers the notification manager as a global timer handler with that
// filter, and 0 removes it. In both cases the subscription is then stored with the filter as its
// extra word and only the global timer bit as mask.
uint16_t SubscribeGlobalTimer(SFctCall& call)
{
    const uint16_t filter = call.in.Reader().U16();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    CNotificationHandlerManager& manager = call.server.GetNotificationManager();
    if (filter)
        core.AddGlobalTimerHandler(filter, &manager);
    else
        core.RemoveGlobalTimerHandler(&manager);
    return manager.SetSubscription(filter, CNotificationHandlerManager::kGlobalTimerBit, kSubscribeGlobalTimer, nullptr)
               ? kZRResultOK
               : kZRResultFailed;
}

// Hands a proxy the engine gave with one reference to the application: its handle, or 0 (the
// reference given back) when it has none or cannot be recorded. With notify, the proxy's ready
// notice is forwarded (subscription kind 240).
uint32_t GiveRemoteDevice(SFctCall& call, RemoteDevice* proxy, bool notify)
{
    // Adopt takes over the engine's reference. On the early returns it is released when held
    // leaves scope.
    auto held = ZVG::CRefPtr<RemoteDevice>::Adopt(proxy);
    if (!held || !held->GetHandle())
        return 0;
    // The handle is read while held still owns the proxy, before Detach passes the reference on.
    const uint32_t handle = proxy->GetHandle();
    if (!call.server.GetReferences().Record(held.Detach()))
        return 0;
    if (notify)
        call.server.GetNotificationManager().SetSubscription(0, 1, kSubscribeRemoteDevice, proxy);
    return handle;
}

uint16_t ResendAllWithTag(SFctCall& call)
{
    const uint32_t tag = call.in.Reader().U32();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // The u32 tag is the whole payload and is handed to the flow control under the lock.
    core.GetFlowControl().ResendAllWithTag(tag);
    return kZRResultOK;
}

uint16_t GetRemoteDeviceOfObject(SFctCall& call)
{
    const uint32_t handle = call.in.Reader().U32();
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // Handle 0 skips the lookup. Without a CLocalDevice the call answers kZRResultNoSuchObject
    // rather than replying a zero handle.
    const auto object =
        ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(handle ? core.GetTrashCan().Lookup(handle) : nullptr);
    auto* device = dynamic_cast<CLocalDevice*>(object.Get());
    if (!device)
        return kZRResultNoSuchObject;
    // The proxy is given without forwarding its ready notice. A proxy that cannot be given replies
    // handle 0 with result OK.
    call.reply.WriteU32(GiveRemoteDevice(call, core.GetRemoteDeviceOfObject(device), false));
    return kZRResultOK;
}

uint16_t GetRemoteDevice(SFctCall& call)
{
    ZVNS::DeviceID id;
    call.in.ReadDeviceID(id);
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    // The whole payload is the 10-byte device ID. The engine gets the first remote ready handler,
    // and the reply is the proxy handle or 0.
    RemoteDevice* proxy = core.GetRemoteDevice(id, CNotificationHandlerManager::GetRemoteReadyHandler());
    call.reply.WriteU32(GiveRemoteDevice(call, proxy, true));
    return kZRResultOK;
}

uint16_t GetRemoteDeviceForEndpoint(SFctCall& call)
{
    ZVNS::Endpoint endpoint;
    call.in.ReadEndpoint(endpoint);
    // The payload is a 12-byte endpoint and then this flag byte, 13 in all; any non-zero byte
    // means output.
    const bool output = call.in.Reader().U8() != 0;
    CVESKCore& core = *call.server.GetCore();
    CVESKCoreLock lock(core);
    RemoteDevice* proxy = core.GetRemoteDeviceForEndpoint(endpoint, output, CNotificationHandlerManager::GetRemoteReadyHandler2());
    call.reply.WriteU32(GiveRemoteDevice(call, proxy, true));
    return kZRResultOK;
}

// Payload lengths: the whole-message lengths of the calls less the 8 header bytes.
const SFctEntry kCoreFunctions[] = {
    {0x8600, EPayloadRule::kExact, 0, &GetVersions},
    {0x8601, EPayloadRule::kAtLeast, 1, &SetApplicationName},
    {0x8602, EPayloadRule::kExact, 1, &SetFitness},
    {0x8610, EPayloadRule::kExact, 0, &GetGlobalClockTime},
    {0x8611, EPayloadRule::kExact, 0, &GetGlobalClockFlag},
    {0x8620, EPayloadRule::kExact, 0, &RedeclareLocalDevices},
    {0x8621, EPayloadRule::kAtLeast, 19, &CreateLocalDevice},
    {0x8622, EPayloadRule::kExact, 4, &DeleteLocalDevice},
    {0x8631, EPayloadRule::kExact, 0, &Disconnect},
    {0x8632, EPayloadRule::kExact, 0, &IsLinkEstablished},
    {0x8638, EPayloadRule::kExact, 4, &SetGroups},
    {0x8639, EPayloadRule::kExact, 0, &GetGroups},
    {0x8640, EPayloadRule::kExact, 56, &FindFirst},
    {0x8641, EPayloadRule::kExact, 8, &FindNextOrPrevious},
    {0x8642, EPayloadRule::kExact, 8, &FindNextOrPrevious},
    {0x8660, EPayloadRule::kExact, 0, &StartRecordingAll},
    {0x8661, EPayloadRule::kExact, 0, &StopRecordingAll},
    {0x8662, EPayloadRule::kExact, 10, &RecordingOnDevice},
    {0x8663, EPayloadRule::kExact, 10, &RecordingOnDevice},
    {0x8664, EPayloadRule::kExact, 12, &RecordingOnOutput},
    {0x8665, EPayloadRule::kExact, 12, &RecordingOnOutput},
    {0x8670, EPayloadRule::kAtLeast, 18, &PostWarning},
    {0x8681, EPayloadRule::kAtLeast, 33, &SendSignalToDevice},
    {0x8682, EPayloadRule::kAtLeast, 23, &SendSignal},
    {0x8693, EPayloadRule::kExact, 2, &CreateAppDataTransferMessage},
    {0x86B0, EPayloadRule::kExact, 0, &BeginSnapshotSave},
    {0x86B1, EPayloadRule::kExact, 0, &BeginSnapshotRestore},
    {0x86B2, EPayloadRule::kExact, 0, &EndSnapshotOperation},
    {0x86B3, EPayloadRule::kExact, 0, &GetSnapshotOperation},
    {0x86C0, EPayloadRule::kExact, 2, &CreateIndexListCall},
    {0x86C1, EPayloadRule::kAtLeast, 7, &AppendIndexListCall},
    {0x86C2, EPayloadRule::kExact, 4, &DeleteServerListCall},
    {0x86C3, EPayloadRule::kExact, 6, &CreateIndexListCall},
    {0x86C8, EPayloadRule::kExact, 2, &CreateSelectorListCall},
    {0x86C9, EPayloadRule::kAtLeast, 7, &AppendSelectorListCall},
    {0x86CA, EPayloadRule::kExact, 4, &DeleteServerListCall},
    // Subscriptions and remote-device lookups.
    {0x8603, EPayloadRule::kExact, 4, &SubscribeCore},
    {0x8650, EPayloadRule::kExact, 2, &SubscribeGlobalTimer},
    {0x8680, EPayloadRule::kExact, 4, &SubscribeCoreSignals},
    {0x8690, EPayloadRule::kExact, 4, &GetRemoteDeviceOfObject},
    {0x8691, EPayloadRule::kExact, 10, &GetRemoteDevice},
    {0x8692, EPayloadRule::kExact, 13, &GetRemoteDeviceForEndpoint},
    {0x86A0, EPayloadRule::kExact, 4, &ResendAllWithTag},
};

} // namespace

// This binds group 0x0600 to kCoreFunctions. std::size keeps the count in step with the table.
const SFctGroup kCoreGroup = {0x0600, EObjectRule::kNone, 0, 0, nullptr, kCoreFunctions,
                              std::size(kCoreFunctions)};

} // namespace ZRS
