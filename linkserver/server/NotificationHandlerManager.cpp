/*
 * Turns engine notifications into result messages for one application link and posts them to the
 * server. Core notices are filtered by m_subscriptions. Notices on local devices, ports, pipes and
 * remote devices are filtered by a per-handle record in m_objects, whose word holds the subscribed
 * bits and whose options shape application messages. SetSubscription changes those bits through
 * the kObjectKinds table, which names the bits each kind owns and registers or removes the manager
 * on the engine object. Remote-device ready notices reach the manager through a process-wide relay
 * keyed by handle. ClearSubscriptions undoes all of it. Each handler checks its gate, builds a
 * message with Begin or BeginObject, and hands it to Post.
 */
#include "linkserver/server/NotificationHandlerManager.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>

#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Parameter.h"
#include "engine/messages/AppMessage.h"
#include "linkserver/framing/LinkMessages.h"
#include "linkserver/server/AsyncContexts.h"
#include "linkserver/server/AsyncReturnHandlerManager.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

namespace {

// Message capacities below count this header, so kHeader + 7 is the header, a 4-byte user value, a
// 2-byte kind and one byte.
constexpr uint32_t kHeader = kZRHeaderSize;
constexpr uint32_t kDeviceIDSize = ZVNS::DeviceID::kWireSize;
constexpr uint32_t kEndpointSize = ZVNS::Endpoint::kWireSize;

// Kept bits of each object kind.
constexpr uint32_t kDeviceBit = 0x01;
// These bits are only tested inside one object's word, so one value can serve kinds that never
// name the same object; kMIDIBit and kDisplayBit, for example, are both 0x10000.
constexpr uint32_t kSnapshotBit = 0x10;
constexpr uint32_t kDeviceSignalBit = 0x20;
constexpr uint32_t kSmartSourceBit = 0x40;
constexpr uint32_t kSmartTargetBit = 0x80;
constexpr uint32_t kMIDIBit = 0x10000;
// Covers kLinkInConnectionBit and kLinkInClockBit, so one link-in subscription replaces both.
constexpr uint32_t kLinkInBits = 0x3F00000;
constexpr uint32_t kLinkInConnectionBit = 0x100000;
constexpr uint32_t kLinkInClockBit = 0x2000000;
// The connection and ready bits together.
constexpr uint32_t kLinkOutBits = 0x30000000;
constexpr uint32_t kLinkOutConnectionBit = 0x10000000;
constexpr uint32_t kLinkOutReadyBit = 0x20000000;
constexpr uint32_t kDisplayBit = 0x10000;
// Bit 0x01 gates source changes, and 0x10 to 0x100 gate application messages outside the recording
// list.
constexpr uint32_t kInputBits = 0x3F1;
constexpr uint32_t kInputClockBit = 0x100000;
// The recording-list gates 0x1000 to 0x8000 from InputMessageGate fall here, so they belong to the
// second subscription.
constexpr uint32_t kInputSecondBits = 0x3F000;
constexpr uint32_t kInputParameterBit = 0x1000000;
// Covers the output gates 0x01 to 0x100 used by the output handlers below.
constexpr uint32_t kOutputBits = 0x1FF;
constexpr uint32_t kOutputClockBit = 0x1000;
constexpr uint32_t kOutputControllerBit = 0x10000;
// Covers the pipe gates 0x01 to 0x800 used by the pipe handlers below.
constexpr uint32_t kPipeBits = 0xFFF;
constexpr uint32_t kRemoteBit = 0x01;

// Option bits of an input or pipe for its application messages.
constexpr uint8_t kOptionTiming = 0x01;
constexpr uint8_t kOptionDestinations = 0x02;
// At most this many endpoints are written, while the full count is still reported beside it.
constexpr uint16_t kMaxDestinationsSent = 8;

// Both ends are included.
bool IsLocalDeviceKind(uint16_t kind) { return kind >= kKindFirstLocalDevice && kind <= kKindLastLocalDevice; }

// Which manager hears the ready notice of which remote device (by handle). Lives as long as the
// process: the engine's delayed ready notices hold it, not a manager.
class CRemoteReadyRelay final : public ZVNS::IRemoteDevice_NotificationHandler,
                                public ZVNS::IRemoteDevice_NotificationHandler2 {
public:
    // One manager per handle: a later Bind for the same handle replaces the earlier manager.
    void Bind(uint32_t handle, CNotificationHandlerManager* manager)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // When the map cannot grow the handle stays unbound, so its ready notices reach no
        // manager.
        try {
            m_managers[handle] = manager;
        } catch (const std::bad_alloc&) {
        }
    }
    // Removes the entry only when it still names this manager, so a manager that bound the handle
    // later keeps it.
    void Unbind(uint32_t handle, const CNotificationHandlerManager* manager)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_managers.find(handle);
        if (it != m_managers.end() && it->second == manager)
            m_managers.erase(it);
    }
    void UnbindAll(const CNotificationHandlerManager* manager)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Used on teardown to drop every handle this manager bound, including those whose objects
        // are already gone.
        std::erase_if(m_managers, [&](const auto& entry) { return entry.second == manager; });
    }

    // Called with the proxy's core lock held, the lock under which its manager unbinds: the
    // manager found stays alive for the call.
    void OnRemoteDeviceReady(RemoteDevice* device, bool success) override
    {
        if (CNotificationHandlerManager* manager = Find(device))
            manager->OnRemoteDeviceReady(device, success);
    }
    void OnRemoteDeviceReady(RemoteDevice* device, bool success, const ZVNS::UTF8String& name,
                             const ZVNS::UTF8String& host) override
    {
        if (CNotificationHandlerManager* manager = Find(device))
            manager->OnRemoteDeviceReady(device, success, name, host);
    }

private:
    // The mutex is held only for the lookup; a null device finds nothing.
    CNotificationHandlerManager* Find(const RemoteDevice* device)
    {
        if (!device)
            return nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_managers.find(device->GetHandle());
        return it == m_managers.end() ? nullptr : it->second;
    }

    std::mutex m_mutex;
    std::map<uint32_t, CNotificationHandlerManager*> m_managers;
};

CRemoteReadyRelay& Relay()
{
    // Built on first use and kept for the rest of the process, so the engine may keep its pointer.
    static CRemoteReadyRelay relay;
    return relay;
}

// Takes the handler off the target and, with add, puts it on again: registered at most once.
template <class Target, class Handler>
void Reregister(Target* target, Handler* handler, bool add, void (Target::*remove)(Handler*),
                void (Target::*put)(Handler*))
{
    // The handler is removed before it is added, so repeated subscriptions still leave it
    // registered once. A failed dynamic_cast arrives here as null and does nothing.
    if (!target)
        return;
    (target->*remove)(handler);
    if (add)
        (target->*put)(handler);
}

// The same for the kinds whose device keeps a single handler: set, or cleared when it is ours.
template <class Handler>
void SetOrClear(CLocalDevice* device, Handler* handler, bool add, Handler* (CLocalDevice::*get)() const,
                void (CLocalDevice::*set)(Handler*))
{
    // A null device, from a failed cast, does nothing.
    if (!device)
        return;
    if (add)
        (device->*set)(handler);
    else if ((device->*get)() == handler)
        (device->*set)(nullptr);
}

using MIDIHandler = ZVNS::IZV2MIDILocalDevice_NotificationHandler;
using LinkInHandler = ZVNS::IVMIDILinkInLocalDevice_NotificationHandler;
using LinkOutHandler = ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler;
using DisplayHandler = ZVNS::ISharedDisplayLocalDevice_NotificationHandler;
using ClientHandler = ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler;
using Manager = CNotificationHandlerManager;
using Item = ZVG::CTrashCanItem;

// An object kind: the bits of the object's word it keeps, the object types it names, and the
// handler it adds (add) to or removes from the object.
struct SObjectKind {
    // The subscription kind the application names; kObjectKinds holds each value once.
    uint8_t kind;
    // The bits of the object's word this kind owns; SetObjectSubscription changes only these.
    uint32_t kept;
    // Checked against the object's type code before any bit is changed.
    bool (*accepts)(uint16_t type);
    // Adds or removes the handler on the object. Each one casts the object itself, so an object of
    // another class is left alone.
    void (*registers)(Manager& m, Item* object, bool add);
};

// Any type in the local-device range.
bool AnyLocalDevice(uint16_t type) { return IsLocalDeviceKind(type); }

// For example, OneOf<A, B>(B) is true and OneOf<A, B>(C) is false.
template <uint16_t... Types>
bool OneOf(uint16_t type)
{
    return ((type == Types) || ...);
}

// Adding only binds the handle in the relay. The relay becomes the proxy's ready handler through
// the lookups that use GetRemoteReadyHandler.
void RegisterRemoteDevice(Manager& m, Item* object, bool add)
{
    // Remote-device notices reach the manager through the relay given to its lookups; a cleared
    // subscription also drops a lookup's pending notice to this link.
    auto* remote = dynamic_cast<RemoteDevice*>(object);
    // Objects that are not remote devices are left alone.
    if (!remote)
        return;
    if (add) {
        Relay().Bind(remote->GetHandle(), &m);
        return;
    }
    // Removing also clears the proxy's ready handlers when they name this manager or the relay, so
    // a pending ready notice is dropped.
    Relay().Unbind(remote->GetHandle(), &m);
    if (remote->readyHandler == &m || remote->readyHandler == &Relay())
        remote->readyHandler = nullptr;
    if (remote->readyHandler2 == &m || remote->readyHandler2 == &Relay())
        remote->readyHandler2 = nullptr;
}

// One row per subscription kind; SetObjectSubscription and Unregister both walk it to reach the
// bits and the register function.
constexpr SObjectKind kObjectKinds[] = {
    {kSubscribeDevice, kDeviceBit, AnyLocalDevice,
     [](Manager& m, Item* object, bool add) {
         Reregister<CLocalDevice, ZVNS::IBaseLocalDevice_NotificationHandler>(
             dynamic_cast<CLocalDevice*>(object), &m, add, &CLocalDevice::RemoveNotificationHandler,
             &CLocalDevice::AddNotificationHandler);
     }},
    {kSubscribeDeviceSnapshot, kSnapshotBit, AnyLocalDevice,
     [](Manager& m, Item* object, bool add) {
         SetOrClear<ZVNS::IBaseLocalDevice_SnapshotNotificationHandler>(
             dynamic_cast<CLocalDevice*>(object), &m, add, &CLocalDevice::GetSnapshotHandler,
             &CLocalDevice::SetSnapshotNotificationHandler);
     }},
    {kSubscribeDeviceSignal, kDeviceSignalBit, AnyLocalDevice,
     [](Manager& m, Item* object, bool add) {
         Reregister<CLocalDevice, ZVNS::IBaseLocalDevice_SignalNotificationHandler>(
             dynamic_cast<CLocalDevice*>(object), &m, add, &CLocalDevice::RemoveSignalNotificationHandler,
             &CLocalDevice::AddSignalNotificationHandler);
     }},
    {kSubscribeSmartConnectSource, kSmartSourceBit, AnyLocalDevice,
     [](Manager& m, Item* object, bool add) {
         SetOrClear<ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler>(
             dynamic_cast<CLocalDevice*>(object), &m, add, &CLocalDevice::GetSmartConnectSourceHandler,
             &CLocalDevice::SetSmartConnectSourceNotificationHandler);
     }},
    {kSubscribeSmartConnectTarget, kSmartTargetBit, AnyLocalDevice,
     [](Manager& m, Item* object, bool add) {
         SetOrClear<ZVNS::IBaseLocalDevice_SmartConnectTargetNotificationHandler>(
             dynamic_cast<CLocalDevice*>(object), &m, add, &CLocalDevice::GetSmartConnectTargetHandler,
             &CLocalDevice::SetSmartConnectTargetNotificationHandler);
     }},
    {kSubscribeZV2MIDI, kMIDIBit,
     OneOf<kKindZV2MIDILocalDevice, kKindVMIDILinkInLocalDevice, kKindVMIDILinkInOutLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         // All three calls run; each does something only when its cast succeeds.
         Reregister<CZV2MIDILocalDevice, MIDIHandler>(dynamic_cast<CZV2MIDILocalDevice*>(object), &m, add,
                                                      &CZV2MIDILocalDevice::RemoveNotificationHandler,
                                                      &CZV2MIDILocalDevice::AddNotificationHandler);
         Reregister<CVMIDILinkInLocalDevice, MIDIHandler>(
             dynamic_cast<CVMIDILinkInLocalDevice*>(object), &m, add,
             &CVMIDILinkInLocalDevice::RemoveZV2MIDINotificationHandler,
             &CVMIDILinkInLocalDevice::AddZV2MIDINotificationHandler);
         Reregister<CVMIDILinkInOutLocalDevice, MIDIHandler>(
             dynamic_cast<CVMIDILinkInOutLocalDevice*>(object), &m, add,
             &CVMIDILinkInOutLocalDevice::RemoveZV2MIDINotificationHandler,
             &CVMIDILinkInOutLocalDevice::AddZV2MIDINotificationHandler);
     }},
    {kSubscribeHybridMIDI, kMIDIBit, OneOf<kKindHybridMIDILocalDevice>,
     [](Manager& m, Item* object, bool add) {
         Reregister<CHybridMIDILocalDevice, MIDIHandler>(dynamic_cast<CHybridMIDILocalDevice*>(object), &m, add,
                                                         &CHybridMIDILocalDevice::RemoveNotificationHandler,
                                                         &CHybridMIDILocalDevice::AddNotificationHandler);
     }},
    {kSubscribeVMIDILinkIn, kLinkInBits, OneOf<kKindVMIDILinkInLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         Reregister<CVMIDILinkInLocalDevice, LinkInHandler>(dynamic_cast<CVMIDILinkInLocalDevice*>(object), &m, add,
                                                            &CVMIDILinkInLocalDevice::RemoveNotificationHandler,
                                                            &CVMIDILinkInLocalDevice::AddNotificationHandler);
     }},
    {kSubscribeVMIDILinkOut, kLinkOutBits, OneOf<kKindVMIDILinkOutLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         // The link-out kinds register the manager's separate link-out handler, not the manager
         // itself.
         Reregister<CVMIDILinkOutLocalDevice, LinkOutHandler>(
             dynamic_cast<CVMIDILinkOutLocalDevice*>(object), &m.GetLinkOutHandler(), add,
             &CVMIDILinkOutLocalDevice::RemoveNotificationHandler, &CVMIDILinkOutLocalDevice::AddNotificationHandler);
     }},
    {kSubscribeVMIDIInOutLinkIn, kLinkInBits, OneOf<kKindVMIDILinkInOutLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         Reregister<CVMIDILinkInOutLocalDevice, LinkInHandler>(
             dynamic_cast<CVMIDILinkInOutLocalDevice*>(object), &m, add,
             &CVMIDILinkInOutLocalDevice::RemoveLinkInNotificationHandler,
             &CVMIDILinkInOutLocalDevice::AddLinkInNotificationHandler);
     }},
    {kSubscribeVMIDIInOutLinkOut, kLinkOutBits, OneOf<kKindVMIDILinkInOutLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         // The same separate link-out handler, on the in/out device's link-out list.
         Reregister<CVMIDILinkInOutLocalDevice, LinkOutHandler>(
             dynamic_cast<CVMIDILinkInOutLocalDevice*>(object), &m.GetLinkOutHandler(), add,
             &CVMIDILinkInOutLocalDevice::RemoveLinkOutNotificationHandler,
             &CVMIDILinkInOutLocalDevice::AddLinkOutNotificationHandler);
     }},
    {kSubscribeSharedDisplay, kDisplayBit, OneOf<kKindSharedDisplayLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         Reregister<CSharedDisplayLocalDevice, DisplayHandler>(
             dynamic_cast<CSharedDisplayLocalDevice*>(object), &m, add,
             &CSharedDisplayLocalDevice::RemoveNotificationHandler, &CSharedDisplayLocalDevice::AddNotificationHandler);
     }},
    {kSubscribeSharedDisplayClient, kDisplayBit, OneOf<kKindSharedDisplayClientLocalDevice>,
     [](Manager& m, Item* object, bool add) {
         Reregister<CSharedDisplayClientLocalDevice, ClientHandler>(
             dynamic_cast<CSharedDisplayClientLocalDevice*>(object), &m, add,
             &CSharedDisplayClientLocalDevice::RemoveNotificationHandler,
             &CSharedDisplayClientLocalDevice::AddNotificationHandler);
     }},
    {kSubscribeInput, kInputBits, OneOf<Input::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Input, ZVNS::IInput_NotificationHandler>(dynamic_cast<Input*>(object), &m, add,
                                                             &Input::RemoveNotificationHandler,
                                                             &Input::AddNotificationHandler);
     }},
    {kSubscribeInputClock, kInputClockBit, OneOf<Input::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Input, ZVNS::IInput_ClockListenerControlNotificationHandler>(
             dynamic_cast<Input*>(object), &m, add, &Input::RemoveClockListenerControlNotificationHandler,
             &Input::AddClockListenerControlNotificationHandler);
     }},
    {kSubscribeInputSecond, kInputSecondBits, OneOf<Input::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Input, ZVNS::IInput_NotificationHandler>(dynamic_cast<Input*>(object), &m, add,
                                                             &Input::RemoveSecondNotificationHandler,
                                                             &Input::AddSecondNotificationHandler);
     }},
    {kSubscribeInputParameters, kInputParameterBit, OneOf<Input::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Input, ZVNS::IInput_ParameterNotificationHandler>(
             dynamic_cast<Input*>(object), &m, add, &Input::RemoveParameterNotificationHandler,
             &Input::AddParameterNotificationHandler);
     }},
    {kSubscribeOutput, kOutputBits, OneOf<Output::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Output, ZVNS::IOutput_NotificationHandler>(dynamic_cast<Output*>(object), &m, add,
                                                               &Output::RemoveNotificationHandler,
                                                               &Output::AddNotificationHandler);
     }},
    {kSubscribeOutputClock, kOutputClockBit, OneOf<Output::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Output, ZVNS::IOutput_ClockGeneratorNotificationHandler>(
             dynamic_cast<Output*>(object), &m, add, &Output::RemoveClockGeneratorNotificationHandler,
             &Output::AddClockGeneratorNotificationHandler);
     }},
    {kSubscribeOutputControllers, kOutputControllerBit, OneOf<Output::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Output, ZVNS::IOutput_ControllerNotificationHandler>(
             dynamic_cast<Output*>(object), &m, add, &Output::RemoveControllerNotificationHandler,
             &Output::AddControllerNotificationHandler);
     }},
    {kSubscribePipe, kPipeBits, OneOf<Pipe::kKind>,
     [](Manager& m, Item* object, bool add) {
         Reregister<Pipe, ZVNS::IPipe_NotificationHandler>(dynamic_cast<Pipe*>(object), &m, add,
                                                           &Pipe::RemoveNotificationHandler,
                                                           &Pipe::AddNotificationHandler);
     }},
    {kSubscribeRemoteDevice, kRemoteBit, OneOf<RemoteDevice::kKind>, RegisterRemoteDevice},
};

// Checks every pair of rows at compile time. A duplicate kind would be hidden because
// FindObjectKind returns the first row that matches.
constexpr bool EachKindListedOnce()
{
    for (const SObjectKind& a : kObjectKinds)
        for (const SObjectKind& b : kObjectKinds)
            if (&a != &b && a.kind == b.kind)
                return false;
    return true;
}
static_assert(EachKindListedOnce(), "an object kind is listed twice");

const SObjectKind* FindObjectKind(uint8_t kind)
{
    for (const SObjectKind& row : kObjectKinds)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

// A value goes out as twelve bytes: two words, then two 32-bit values.
void WriteValue(COutgoingZRMessage& m, const ZVNS::Value& v)
{
    m.WriteU16(v.word0);
    m.WriteU16(v.word1);
    m.WriteU32(v.dword0);
    m.WriteU32(v.dword1);
}

void WriteWords(COutgoingZRMessage& m, const uint16_t* words, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        m.WriteU16(words[i]);
}

} // namespace

// Both link-in clock notices use one id and differ only in length, so the length tells them apart:
// 0 for a pulse, 1 for a transport command, -1 for any other length.
int ClockOrTransportLength(uint32_t messageLength)
{
    if (messageLength == CNotificationHandlerManager::kLinkInClockPulseLength)
        return 0;
    if (messageLength == CNotificationHandlerManager::kLinkInTransportLength)
        return 1;
    return -1;
}

CNotificationHandlerManager::~CNotificationHandlerManager()
{
    // The server clears every registration under the core lock before it lets go of the
    // manager; the relay must not name it past this point whatever happened.
    Relay().UnbindAll(this);
}

// Both interfaces answer the shared relay. The engine then calls the relay, which finds the
// manager that bound the device's handle.
ZVNS::IRemoteDevice_NotificationHandler* CNotificationHandlerManager::GetRemoteReadyHandler() { return &Relay(); }
ZVNS::IRemoteDevice_NotificationHandler2* CNotificationHandlerManager::GetRemoteReadyHandler2() { return &Relay(); }

bool CNotificationHandlerManager::SetSubscription(uint16_t extra, uint32_t mask, uint8_t kind,
                                                  ZVG::CTrashCanItem* object)
{
    // Without a core, no subscription is changed and the call answers false.
    CVESKCore* core = m_server.GetCore();
    if (!core)
        return false;
    switch (kind) {
    case kSubscribeCore:
        // Removed before it is added, so the handler is registered at most once. Only the core
        // bits of the mask are stored.
        core->RemoveNotificationHandler(this);
        m_subscriptions = (m_subscriptions & ~kCoreBits) | (mask & kCoreBits);
        if (mask)
            core->AddNotificationHandler(this);
        return true;
    case kSubscribeCoreSignal:
        core->RemoveSignalHandler(this);
        m_subscriptions = (m_subscriptions & ~kCoreSignalBit) | (mask & kCoreSignalBit);
        if (mask)
            core->AddSignalHandler(this);
        return true;
    case kSubscribeGlobalTimer:
        // The filter is stored even when the subscription is cleared. The bit is set only when
        // both mask and extra are nonzero, because OnGlobalTimer tests bits against this filter
        // and a zero filter would pass nothing.
        m_globalTimerFilter = extra;
        if (mask && extra)
            m_subscriptions = (m_subscriptions & ~kGlobalTimerBit) | (mask & kGlobalTimerBit);
        else
            m_subscriptions &= ~kGlobalTimerBit;
        return true;
    default:
        // Every other kind names an engine object.
        return SetObjectSubscription(mask, kind, object);
    }
}

bool CNotificationHandlerManager::SetObjectSubscription(uint32_t mask, uint8_t kind, ZVG::CTrashCanItem* object)
{
    const SObjectKind* row = FindObjectKind(kind);
    // Fails for an unknown kind, a missing object, a type the kind does not accept, or an object
    // without a handle; no bit changes in these cases.
    if (!object || !row || !row->accepts(object->GetKind()) || !object->GetHandle())
        return false;
    const uint32_t kept = row->kept;
    const uint32_t handle = object->GetHandle();
    auto it = m_objects.find(handle);
    if (mask) {
        if (it == m_objects.end()) {
            try {
                it = m_objects.emplace(handle, SObjectRecord{}).first;
            } catch (const std::bad_alloc&) {
                // No record could be made, so nothing is changed and the application receives
                // false.
                return false;
            }
        }
        // Only the kind's own bits change. For example, input word 0x1001 with kind bits 0x3F1 and
        // mask 0x20 becomes 0x1020, so the second-subscription bit 0x1000 stays.
        it->second.word = (it->second.word & ~kept) | (mask & kept);
        row->registers(*this, object, true);
        return true;
    }
    // The handler is removed even when this link had no record for the handle.
    row->registers(*this, object, false);
    if (it != m_objects.end()) {
        it->second.word &= ~kept;
        // The record stays while other bits or option bits remain.
        if (!it->second.word && !it->second.options)
            m_objects.erase(it);
    }
    return true;
}

void CNotificationHandlerManager::SetOptionBits(uint32_t handle, uint8_t bits)
{
    try {
        // Creates the record when there is none, so options can be set before any subscription.
        // Without memory the options are lost.
        m_objects[handle].options = bits;
    } catch (const std::bad_alloc&) {
    }
}

uint8_t CNotificationHandlerManager::GetOptionBits(uint32_t handle) const
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? 0 : it->second.options;
}

uint16_t CNotificationHandlerManager::GetDisplayValue(uint32_t handle, uint32_t index) const
{
    auto it = m_objects.find(handle);
    // No record, or an index past the stored values, gives 0.
    return it == m_objects.end() || index >= std::size(it->second.display) ? 0 : it->second.display[index];
}

uint32_t CNotificationHandlerManager::GetObjectSubscriptions(uint32_t handle) const
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? 0 : it->second.word;
}

// Removes the handler of every kind whose bits are set in the word and whose type test the object
// passes. Several kinds can share an object, for example an input's four subscriptions.
void CNotificationHandlerManager::Unregister(ZVG::CTrashCanItem* object, uint32_t word)
{
    for (const SObjectKind& row : kObjectKinds)
        if ((word & row.kept) && row.accepts(object->GetKind()))
            row.registers(*this, object, false);
}

void CNotificationHandlerManager::ClearSubscriptions()
{
    // Without a core the records are dropped and the engine objects are not touched.
    if (CVESKCore* core = m_server.GetCore()) {
        core->RemoveNotificationHandler(this);
        core->RemoveSignalHandler(this);
        core->RemoveGlobalTimerHandler(this);
        // Objects deleted since they were subscribed are no longer found: their handler arrays
        // went with them.
        for (const auto& [handle, record] : m_objects) {
            // The lookup gives a reference, which is adopted so it is released at the end of each
            // pass.
            const auto object = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(core->GetTrashCan().Lookup(handle));
            if (!object)
                continue;
            Unregister(object.Get(), record.word);
            // A remote device's pending ready notice to this link is dropped whatever its word.
            if (object->GetKind() == RemoteDevice::kKind)
                RegisterRemoteDevice(*this, object.Get(), false);
        }
    }
    // Cleared after the loop because the loop walks the map.
    m_objects.clear();
    // Removes relay bindings whose objects are no longer found.
    Relay().UnbindAll(this);
    m_subscriptions = 0;
    m_globalTimerFilter = 0;
}

bool CNotificationHandlerManager::Gate(const ZVG::CTrashCanItem* object, uint32_t bit) const
{
    // A null object, or a handle without a record, never passes.
    return object && (GetObjectSubscriptions(object->GetHandle()) & bit) != 0;
}

uint32_t CNotificationHandlerManager::UserValueOf(const ZVG::CTrashCanItem* object) const
{
    return object ? m_server.GetReferences().UserValueOf(object->GetHandle()) : 0;
}

uint32_t CNotificationHandlerManager::LargestMessage() const { return m_server.GetLargestPayload(); }

// The header carries result code 0; callers write the payload after it.
COutgoingZRMessage* CNotificationHandlerManager::Begin(uint32_t capacity, uint32_t handle, uint16_t id) const
{
    COutgoingZRMessage* m = COutgoingZRMessage::Create(capacity);
    if (m)
        m->WriteHeader(handle, id, 0);
    return m;
}

// Writes the object's handle in the header, then its user value, then, with withType, its 2-byte
// kind. This is where the 6 in capacities such as kHeader + 6 + 5 comes from.
COutgoingZRMessage* CNotificationHandlerManager::BeginObject(uint32_t capacity, const ZVG::CTrashCanItem* object,
                                                             uint16_t id, bool withType) const
{
    COutgoingZRMessage* m = Begin(capacity, object->GetHandle(), id);
    if (!m)
        return nullptr;
    m->WriteU32(UserValueOf(object));
    if (withType)
        m->WriteU16(object->GetKind());
    return m;
}

void CNotificationHandlerManager::Post(COutgoingZRMessage* message, ZVG::CTrashCanItem* keep)
{
    // A message that Begin failed to make arrives here as null and is ignored, which lets handlers
    // write Post(BeginObject(...)).
    auto heldMessage = ZVG::CRefPtr<COutgoingZRMessage>::Adopt(message);
    if (!heldMessage)
        return;
    // A context that cannot be made lets go of the kept object, then of the message; one made
    // takes both over.
    ZVG::CRefPtr<ZVG::CTrashCanItem> heldKeep(keep);
    // With a kept object the context holds both until the message is sent.
    CBaseAsyncContext* context = keep ? static_cast<CBaseAsyncContext*>(new (std::nothrow) CNHContext1CO(message, keep))
                                      : new (std::nothrow) CNHContext(message);
    if (!context)
        return;
    (void)heldMessage.Detach();
    (void)heldKeep.Detach();
    m_server.PostContext(context);
}

// ---- core -----------------------------------------------------------------------------------

void CNotificationHandlerManager::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint& endpoint)
{
    // Bits 0x01 to 0x10 of m_subscriptions each gate one core notice, in the order of these
    // handlers.
    if (!(m_subscriptions & 0x01))
        return;
    COutgoingZRMessage* m = Begin(kHeader + kEndpointSize + 1, 0, 0x4600);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    // The code is cut to its low byte.
    m->WriteU8(uint8_t(code));
    Post(m);
}

void CNotificationHandlerManager::OnDeviceDeclaration(CVESKCore*, uint32_t code, RemoteDevice* device)
{
    if (!(m_subscriptions & 0x02) || !device)
        return;
    // Sized to the largest message, because the name's length is not known in advance.
    COutgoingZRMessage* m = Begin(LargestMessage(), 0, 0x4601);
    if (!m)
        return;
    // The same head and values as the descriptor call answers, the values in declaration order.
    WriteRemoteDeviceHead(*m, *device);
    // The device handle sits between the head and the values.
    m->WriteU32(device->GetHandle());
    WriteRemoteDeviceValues(*m, *device, EDescriptorOrder::kDeclaration);
    m->WriteU8(uint8_t(code));
    m->WriteText(device->CopyName());
    // The device is kept until the message is sent, so the handle in it still names it.
    Post(m, device);
}

void CNotificationHandlerManager::OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& device, uint32_t reason)
{
    if (!(m_subscriptions & 0x04))
        return;
    COutgoingZRMessage* m = Begin(kHeader + kDeviceIDSize + 1, 0, 0x4602);
    if (!m)
        return;
    m->WriteDeviceID(device);
    m->WriteU8(uint8_t(reason));
    Post(m);
}

void CNotificationHandlerManager::OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID& previous,
                                                          const ZVNS::DeviceID& device)
{
    if (!(m_subscriptions & 0x08))
        return;
    COutgoingZRMessage* m = Begin(kHeader + 2 * kDeviceIDSize, 0, 0x4603);
    if (!m)
        return;
    m->WriteDeviceID(previous);
    m->WriteDeviceID(device);
    Post(m);
}

void CNotificationHandlerManager::OnWarning(CVESKCore*, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                                            const ZVNS::UTF8String& title, const ZVNS::UTF8String& content)
{
    if (!(m_subscriptions & 0x10))
        return;
    COutgoingZRMessage* m = Begin(LargestMessage(), 0, 0x4604);
    if (!m)
        return;
    m->WriteEndpoint(source);
    m->WriteU16(code);
    m->WriteU16(domain);
    // The title takes at most half the room, so the content still finds space after it.
    WriteHalfText(*m, title);
    m->WriteText(content);
    Post(m);
}

void CNotificationHandlerManager::OnGlobalTimer(CVESKCore*, uint64_t globalUs, uint16_t bits)
{
    // The bit alone does not pass: at least one bit must also match the filter. For example,
    // filter 0x0004 passes bits 0x0006 but not bits 0x0003.
    if (!(m_subscriptions & kGlobalTimerBit) || !(bits & m_globalTimerFilter))
        return;
    // Ten bytes: the 64-bit time and the bit word.
    COutgoingZRMessage* m = Begin(kHeader + 10, 0, 0x4610);
    if (!m)
        return;
    m->WriteU64(globalUs);
    m->WriteU16(bits);
    Post(m);
}

void CNotificationHandlerManager::OnSignal(CVESKCore*, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                                           uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                                           const ZVNS::DeviceID& sender)
{
    if (!(m_subscriptions & kCoreSignalBit))
        return;
    COutgoingZRMessage* m = Begin(LargestMessage(), 0, 0x4620);
    if (!m)
        return;
    // The sender comes first here, while the local-device signal below writes it after the
    // endpoint.
    m->WriteDeviceID(sender);
    for (uint16_t v : {code, p0, p1, p2, p3})
        m->WriteU16(v);
    m->WriteEndpoint(endpoint);
    m->WriteText(text);
    Post(m);
}

// ---- local devices ----------------------------------------------------------------------------

void CNotificationHandlerManager::OnDeviceEvent(CLocalDevice* device, uint32_t code)
{
    if (!Gate(device, kDeviceBit))
        return;
    // Seven bytes: user value, kind and the code's low byte.
    COutgoingZRMessage* m = BeginObject(kHeader + 7, device, 0x4800, true);
    if (!m)
        return;
    m->WriteU8(uint8_t(code));
    Post(m);
}

bool CNotificationHandlerManager::OnCollectSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode,
                                                        uint32_t cookie, uint32_t offset, uint16_t maximum)
{
    // Answers false without a subscription, and also when no request could be posted.
    if (!Gate(device, kSnapshotBit))
        return false;
    const uint32_t largest = LargestMessage();
    // The requested size is limited to the room after the 28 bytes this message uses. For example,
    // a largest message of 1024 turns a maximum of 2000 into 996; a largest message of 28 or less
    // gives 0.
    const uint16_t asked = uint16_t(std::min<uint32_t>(maximum, largest > 28 ? largest - 28 : 0));
    // Built with Begin rather than BeginObject because the task and cookie sit between the user
    // value and the kind.
    COutgoingZRMessage* m = Begin(28, device->GetHandle(), 0x4810);
    if (!m)
        return false;
    m->WriteU32(UserValueOf(device));
    m->WriteU32(taskId);
    m->WriteU32(cookie);
    m->WriteU16(device->GetKind());
    // Only the low 16 bits of the offset go out.
    m->WriteU16(uint16_t(offset));
    m->WriteU16(asked);
    m->WriteU8(mode);
    // The last flag has no meaning in a collect request.
    m->WriteU8(0);
    Post(m);
    return true;
}

bool CNotificationHandlerManager::OnRestoreSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode,
                                                        uint32_t cookie, uint32_t offset, uint16_t length, bool last,
                                                        const uint8_t* data)
{
    if (!Gate(device, kSnapshotBit))
        return false;
    const uint32_t largest = LargestMessage();
    // A chunk larger than the room of one message is not forwarded.
    if (largest < 28 || length > largest - 28 || (length && !data))
        return false;
    COutgoingZRMessage* m = Begin(28 + length, device->GetHandle(), 0x4811);
    if (!m)
        return false;
    m->WriteU32(UserValueOf(device));
    m->WriteU32(taskId);
    m->WriteU32(cookie);
    m->WriteU16(device->GetKind());
    m->WriteU16(uint16_t(offset));
    m->WriteU16(length);
    m->WriteU8(mode);
    m->WriteU8(last ? 1 : 0);
    m->WriteBytes(data, length);
    Post(m);
    return true;
}

void CNotificationHandlerManager::OnSignal(CLocalDevice* device, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                                           uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint,
                                           const ZVNS::DeviceID& sender)
{
    // Gated by the device's signal bit; device events use another bit.
    if (!Gate(device, kDeviceSignalBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), device, 0x4820, true);
    if (!m)
        return;
    for (uint16_t v : {code, p0, p1, p2, p3})
        m->WriteU16(v);
    m->WriteEndpoint(endpoint);
    m->WriteDeviceID(sender);
    m->WriteText(text);
    Post(m);
}

// The smart-connect messages carry the step's first identity as the peer.
namespace {
// An empty or missing list gives an empty identity.
ZVNS::DeviceID FirstItem(uint16_t count, const ZVNS::DeviceID* items)
{
    return count && items ? items[0] : ZVNS::DeviceID();
}
} // namespace

void CNotificationHandlerManager::OnSmartConnectWire(CLocalDevice* device, bool, const ZVNS::DeviceID& peer)
{
    if (!Gate(device, kSmartSourceBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 2 + kDeviceIDSize, device, 0x4830, true);
    if (!m)
        return;
    // The count slot is 0 because this notice carries a single peer.
    m->WriteU16(0);
    m->WriteDeviceID(peer);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnect98(CLocalDevice* device, bool, uint16_t count,
                                                   const ZVNS::DeviceID* items, uint16_t value)
{
    if (!Gate(device, kSmartSourceBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 2 + kDeviceIDSize + 2, device, 0x4831, true);
    if (!m)
        return;
    m->WriteU16(count);
    // Identities in these notices use the word-reversed form.
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    m->WriteU16(value);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnect100(CLocalDevice* device, bool, uint16_t count,
                                                    const ZVNS::DeviceID* items, const ZVNS::Endpoint& endpoint)
{
    if (!Gate(device, kSmartSourceBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 2 + kDeviceIDSize + kEndpointSize, device, 0x4832, true);
    if (!m)
        return;
    m->WriteU16(count);
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    m->WriteEndpoint(endpoint);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnect102(CLocalDevice* device, bool, uint16_t count,
                                                    const ZVNS::DeviceID* items, const ZVNS::Endpoint& first,
                                                    const ZVNS::Endpoint& second, const ZVNS::UTF8String& text,
                                                    uint16_t value)
{
    if (!Gate(device, kSmartSourceBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), device, 0x4833, true);
    if (!m)
        return;
    m->WriteU16(count);
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    m->WriteEndpoint(first);
    // The controller assignment slot carries the second endpoint's twelve bytes.
    m->WriteEndpoint(second);
    m->WriteU16(value);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnectEnded(CLocalDevice* device, bool, uint16_t reason)
{
    // One end notice for each side this link watches, with id 0x4834 for the source and 0x4844 for
    // the target.
    for (auto [bit, id] : {std::pair<uint32_t, uint16_t>{kSmartSourceBit, 0x4834}, {kSmartTargetBit, 0x4844}}) {
        if (!Gate(device, bit))
            continue;
        COutgoingZRMessage* m = BeginObject(kHeader + 6 + 3, device, id, true);
        // When a message cannot be made, the other side is not tried.
        if (!m)
            return;
        m->WriteU16(reason);
        // A fixed 1 after the reason.
        m->WriteU8(1);
        Post(m);
    }
}

void CNotificationHandlerManager::PostSmartConnectList(CLocalDevice* device, uint16_t value, uint16_t count,
                                                       const ZVNS::DeviceID* items)
{
    const uint32_t largest = LargestMessage();
    // How many identities fit after 20 bytes. Missing items send none.
    const uint32_t room = largest > 20 ? (largest - 20) / kDeviceIDSize : 0;
    const uint16_t sent = uint16_t(std::min<uint32_t>(items ? count : 0, room));
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 6 + sent * kDeviceIDSize, device, 0x4840, true);
    if (!m)
        return;
    m->WriteU16(value);
    m->WriteU16(sent);
    // The flag is 1 when the list was cut: a count of 12 with room for 10 sends 10 and flag 1.
    m->WriteU8(sent < count ? 1 : 0);
    m->WriteU8(0);
    for (uint16_t i = 0; i < sent; ++i)
        m->WriteWordReversedDeviceID(items[i]);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnectOpen(CLocalDevice* device, bool one, uint16_t count,
                                                     const ZVNS::DeviceID* items)
{
    // The bool goes out as the value word, 1 or 0.
    if (Gate(device, kSmartTargetBit))
        PostSmartConnectList(device, one ? 1 : 0, count, items);
}

void CNotificationHandlerManager::OnSmartConnect99(CLocalDevice* device, bool, uint16_t count,
                                                   const ZVNS::DeviceID* items, uint32_t value)
{
    if (!Gate(device, kSmartTargetBit))
        return;
    // Built with Begin because the 32-bit value sits between the user value and the kind.
    COutgoingZRMessage* m = Begin(kHeader + 4 + 4 + 2 + 2 + kDeviceIDSize, device->GetHandle(), 0x4841);
    if (!m)
        return;
    m->WriteU32(UserValueOf(device));
    m->WriteU32(value);
    m->WriteU16(device->GetKind());
    m->WriteU16(count);
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnect101(CLocalDevice* device, bool, uint16_t count,
                                                    const ZVNS::DeviceID* items, const ZVNS::ControllerID& controller,
                                                    uint16_t v0, uint16_t v1, uint16_t v2, uint16_t v3)
{
    if (!Gate(device, kSmartTargetBit))
        return;
    COutgoingZRMessage* m =
        BeginObject(kHeader + 6 + 2 + kDeviceIDSize + ZVNS::ControllerID::kWireSize + 8, device, 0x4842, true);
    if (!m)
        return;
    m->WriteU16(count);
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    m->WriteControllerID(controller);
    for (uint16_t v : {v0, v1, v2, v3})
        m->WriteU16(v);
    Post(m);
}

void CNotificationHandlerManager::OnSmartConnect103(CLocalDevice* device, bool, uint16_t count,
                                                    const ZVNS::DeviceID* items)
{
    if (!Gate(device, kSmartTargetBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 2 + kDeviceIDSize, device, 0x4843, true);
    if (!m)
        return;
    m->WriteU16(count);
    m->WriteWordReversedDeviceID(FirstItem(count, items));
    Post(m);
}

void CNotificationHandlerManager::OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes,
                                             const ZVNS::Endpoint& origin)
{
    if (!Gate(device, kMIDIBit))
        return;
    // The count is one byte on the link: longer runs go out in pieces.
    while (length > 0 && bytes) {
        // The count is one byte, so a run of 600 bytes goes out as 255, 255 and 90.
        const uint8_t n = uint8_t(std::min<uint16_t>(length, 255));
        COutgoingZRMessage* m = BeginObject(kHeader + 6 + kDeviceIDSize + 3 + n, device, 0x4900, true);
        // The pieces already posted stay posted.
        if (!m)
            return;
        m->WriteDeviceID(origin.device);
        m->WriteU16(origin.port);
        m->WriteU8(n);
        m->WriteBytes(bytes, n);
        Post(m);
        bytes += n;
        length = uint16_t(length - n);
    }
}

void CNotificationHandlerManager::OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                                              const ZVNS::Endpoint& origin)
{
    // A SysEx chunk's length is one byte, so it always fits one message.
    if (!Gate(device, kMIDIBit) || (length && !bytes))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + kDeviceIDSize + 4 + length, device, 0x4901, true);
    if (!m)
        return;
    m->WriteDeviceID(origin.device);
    m->WriteU16(origin.port);
    m->WriteU8(last ? 1 : 0);
    m->WriteU8(length);
    m->WriteBytes(bytes, length);
    Post(m);
}

// ---- shared display ---------------------------------------------------------------------------

void CNotificationHandlerManager::OnClientAnnounced(CLocalDevice* device, const ZVNS::DeviceID& client)
{
    if (!Gate(device, kDisplayBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + kDeviceIDSize + 2, device, 0x4F00, true);
    if (!m)
        return;
    m->WriteDeviceID(client);
    // A fixed 0 after the client's identity.
    m->WriteU16(0);
    Post(m);
}

void CNotificationHandlerManager::OnClientRemoved(CLocalDevice* device)
{
    // No payload beyond the user value and kind.
    if (Gate(device, kDisplayBit))
        Post(BeginObject(kHeader + 6, device, 0x4F01, true));
}

void CNotificationHandlerManager::OnRequest(CLocalDevice* device)
{
    if (Gate(device, kDisplayBit))
        Post(BeginObject(kHeader + 6, device, 0x4F10, true));
}

void CNotificationHandlerManager::OnTextEvent(CLocalDevice* device, uint16_t a, uint16_t b,
                                              const ZVNS::UTF8String& text)
{
    if (!Gate(device, kDisplayBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), device, 0x4F11, true);
    if (!m)
        return;
    m->WriteU16(a);
    m->WriteU16(b);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnEvent(CLocalDevice* device, uint16_t a, uint16_t b, uint8_t value)
{
    if (!Gate(device, kDisplayBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 5, device, 0x4F12, true);
    if (!m)
        return;
    m->WriteU16(a);
    m->WriteU16(b);
    m->WriteU8(value);
    Post(m);
}

void CNotificationHandlerManager::OnDisplayValues(CLocalDevice* device, uint16_t a, uint16_t b, uint16_t c)
{
    if (!Gate(device, kDisplayBit))
        return;
    // Kept for the application to read back (0x9023, 0x9024).
    auto it = m_objects.find(device->GetHandle());
    // Stored before the message is made, so the values can be read back even when no message is
    // posted.
    it->second.display[0] = a;
    it->second.display[1] = b;
    it->second.display[2] = c;
    COutgoingZRMessage* m = BeginObject(kHeader + 6 + 6, device, 0x5000, true);
    if (!m)
        return;
    for (uint16_t v : {a, b, c})
        m->WriteU16(v);
    Post(m);
}

void CNotificationHandlerManager::OnDisplayRemoved(CLocalDevice* device)
{
    if (Gate(device, kDisplayBit))
        Post(BeginObject(kHeader + 6, device, 0x5001, true));
}

void CNotificationHandlerManager::OnDisplayText(CLocalDevice* device, uint16_t value, const ZVNS::UTF8String& text)
{
    if (!Gate(device, kDisplayBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), device, 0x5010, true);
    if (!m)
        return;
    m->WriteU16(value);
    m->WriteText(text);
    Post(m);
}

// ---- virtual MIDI links -----------------------------------------------------------------------

void CNotificationHandlerManager::OnConnectionChanged(CLocalDevice* device, bool connected)
{
    // Link-in and link-out connection changes have separate bits and ids.
    if (!Gate(device, kLinkInConnectionBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 7, device, 0x5300, true);
    if (!m)
        return;
    m->WriteU8(connected ? 1 : 0);
    Post(m);
}

void CNotificationHandlerManager::OnLinkOutConnectionChanged(CLocalDevice* device, bool connected)
{
    if (!Gate(device, kLinkOutConnectionBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 7, device, 0x5400, true);
    if (!m)
        return;
    m->WriteU8(connected ? 1 : 0);
    Post(m);
}

void CNotificationHandlerManager::OnLinkMessage(CLocalDevice*, uint8_t, BaseAppMessage*)
{
    // Not forwarded to the application.
}

void CNotificationHandlerManager::OnLinkClockPulse(CLocalDevice* device)
{
    // The length constant is also the capacity, so ClockOrTransportLength recognises this message.
    if (Gate(device, kLinkInClockBit))
        Post(BeginObject(kLinkInClockPulseLength, device, kNotifyLinkInClock, true));
}

void CNotificationHandlerManager::OnLinkTransport(CLocalDevice* device, uint32_t command)
{
    if (!Gate(device, kLinkInClockBit))
        return;
    // The same id as the clock pulse: one byte longer.
    COutgoingZRMessage* m = BeginObject(kLinkInTransportLength, device, kNotifyLinkInClock, true);
    if (!m)
        return;
    m->WriteU8(uint8_t(command));
    Post(m);
}

void CNotificationHandlerManager::OnLinkSongPosition(CLocalDevice* device, uint32_t position)
{
    if (!Gate(device, kLinkInClockBit))
        return;
    // Built with Begin because the position sits between the user value and the kind.
    COutgoingZRMessage* m = Begin(kHeader + 10, device->GetHandle(), 0x5304);
    if (!m)
        return;
    m->WriteU32(UserValueOf(device));
    m->WriteU32(position);
    m->WriteU16(device->GetKind());
    Post(m);
}

void CNotificationHandlerManager::OnReadyForLongMessage(CLocalDevice* device)
{
    if (Gate(device, kLinkOutReadyBit))
        Post(BeginObject(kHeader + 6, device, 0x5401, true));
}

// ---- remote devices ---------------------------------------------------------------------------

void CNotificationHandlerManager::OnRemoteDeviceReady(RemoteDevice* device, bool success)
{
    if (!Gate(device, kRemoteBit))
        return;
    COutgoingZRMessage* m = Begin(kHeader + 2, device->GetHandle(), 0x4700);
    if (!m)
        return;
    m->WriteU8(success ? 1 : 0);
    // The second byte 0 marks the form without name and host.
    m->WriteU8(0);
    Post(m);
}

void CNotificationHandlerManager::OnRemoteDeviceReady(RemoteDevice* device, bool success,
                                                      const ZVNS::UTF8String& name, const ZVNS::UTF8String& host)
{
    if (!Gate(device, kRemoteBit))
        return;
    COutgoingZRMessage* m = Begin(LargestMessage(), device->GetHandle(), 0x4700);
    if (!m)
        return;
    m->WriteU8(success ? 1 : 0);
    // The second byte 1 marks the form that carries the name (at most half the room) and the host.
    m->WriteU8(1);
    WriteHalfText(*m, name);
    m->WriteText(host);
    Post(m);
}

// ---- inputs -----------------------------------------------------------------------------------

namespace {

// The gate of an application message of the type on an input (flag: the recording list) or a
// pipe; 0 when it is never forwarded, 0xFFFFFFFF when always.
uint32_t InputMessageGate(uint16_t type, bool flag)
{
    // For example, an event gives 0x20, or 0x2000 from the recording list; SysEx gives 0 and is
    // never forwarded from an input. A text from the recording list gives 0xFFFFFFFF, which
    // OnMessage forwards without looking at any bit.
    switch (type) {
    case kObjectTypeAppEvent: return flag ? 0x2000 : 0x20;
    case kObjectTypeAppModifier: return flag ? 0x4000 : 0x40;
    case kObjectTypeAppSelector: return flag ? 0x8000 : 0x80;
    case kObjectTypeAppMIDISysex: return 0;
    case kObjectTypeAppText: return flag ? 0xFFFFFFFF : 0x100;
    default: return flag ? 0x1000 : 0x10;
    }
}

// Pipes have no recording list and forward SysEx under 0x200.
uint32_t PipeMessageGate(uint16_t type)
{
    switch (type) {
    case kObjectTypeAppEvent: return 0x20;
    case kObjectTypeAppModifier: return 0x40;
    case kObjectTypeAppSelector: return 0x80;
    case kObjectTypeAppMIDISysex: return 0x200;
    case kObjectTypeAppText: return 0x100;
    default: return 0x10;
    }
}

void AlignTo(COutgoingZRMessage& m, uint32_t alignment)
{
    // Pads with zero bytes: a length of 13 aligned to 4 gains 3 bytes.
    while (m.GetLength() % alignment)
        m.WriteU8(0);
}

} // namespace

void CNotificationHandlerManager::PostAppMessage(ZVG::CTrashCanItem* port, uint16_t id, BaseAppMessage* message,
                                                 uint8_t flag)
{
    // Held so that any early return releases the message. The kind is written later, as the
    // message's type rather than the port's.
    auto m = ZVG::CRefPtr<COutgoingZRMessage>::Adopt(BeginObject(LargestMessage(), port, id, false));
    if (!m)
        return;
    const uint8_t options = GetOptionBits(port->GetHandle());
    // The message's header values: where it came from.
    m->WriteU16(message->GetKind());
    m->WriteEndpoint(message->GetSource());
    m->WriteU8(flag);
    // The option bits are echoed so the application knows which optional blocks follow.
    m->WriteU8(options);
    if (options & kOptionTiming) {
        const uint64_t stamp = message->GetTimeStamp();
        m->WriteU32(uint32_t(stamp));
        // The 64-bit time stamp goes out low half first.
        m->WriteU32(uint32_t(stamp >> 32));
        m->WriteU32(message->GetExtensionValue());
        m->WriteU16(message->GetSendOptions());
    }
    if (options & kOptionDestinations) {
        const ZVG::CEndpointList& destinations = message->GetDestinations();
        const uint32_t total = destinations.GetCount();
        const uint16_t written = uint16_t(std::min<uint32_t>(total, kMaxDestinationsSent));
        // With 11 destinations, 11 and 8 go out, followed by 8 endpoints.
        m->WriteU16(uint16_t(total));
        m->WriteU16(written);
        for (uint16_t i = 0; i < written; ++i)
            m->WriteEndpoint(destinations.GetAt(i));
    }
    // Word alignment before the type-specific words.
    AlignTo(*m, 2);
    ZVG::CTrashCanItem* keep = nullptr;
    switch (message->GetKind()) {
    case kObjectTypeAppEvent:
        WriteWords(*m, static_cast<AppEventMessage*>(message)->words, AppEventMessage::kWordCount);
        break;
    case kObjectTypeAppModifier: {
        auto* modifier = static_cast<AppModifierMessage*>(message);
        WriteWords(*m, modifier->words, AppControlWords::kCount);
        WriteValue(*m, modifier->GetValue());
        break;
    }
    case kObjectTypeAppSelector:
        WriteWords(*m, static_cast<AppSelectorMessage*>(message)->words, AppSelectorMessage::kWordCount);
        break;
    case kObjectTypeAppMIDISysex: {
        auto* sysex = static_cast<CAppMIDISysex*>(message);
        m->WriteU8(sysex->last);
        m->WriteU8(sysex->count);
        m->WriteBytes(sysex->bytes, sysex->count);
        break;
    }
    case kObjectTypeAppText: {
        auto* text = static_cast<AppTextMessage*>(message);
        WriteWords(*m, text->words, AppControlWords::kCount);
        m->WriteText(text->text);
        break;
    }
    default: {
        // The application reaches other messages by handle: registered for that, and held until
        // the notification is sent.
        CVESKCore* core = m_server.GetCore();
        // A message without a handle is added to the trash can to get one; if that fails, the held
        // message is released and nothing is posted.
        if (!message->GetHandle() && (!core || !core->GetTrashCan().Add(message))) {
            return;
        }
        // The handle is aligned to four bytes.
        AlignTo(*m, 4);
        m->WriteU32(message->GetHandle());
        keep = message;
        break;
    }
    }
    // Kept messages stay alive until the application has received their handle.
    Post(m.Detach(), keep);
}

void CNotificationHandlerManager::OnMessage(Input* input, BaseAppMessage* message, bool recording)
{
    if (!input || !message)
        return;
    const uint32_t gate = InputMessageGate(message->GetKind(), recording);
    // Any gate except 0xFFFFFFFF must be a set bit in the input's word.
    if (!gate || (gate != 0xFFFFFFFF && !Gate(input, gate)))
        return;
    PostAppMessage(input, 0x4C00, message, recording ? 1 : 0);
}

void CNotificationHandlerManager::OnSourceChanged(Input* input, const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (!Gate(input, 0x01))
        return;
    // BeginObject without the kind: port notices carry only the user value after the header.
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 1, input, 0x4C01, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteU8(uint8_t(code));
    Post(m);
}

void CNotificationHandlerManager::OnClockResolution(Input* input, const ZVNS::Endpoint& source, uint16_t clockId,
                                                    uint8_t resolution)
{
    if (!Gate(input, kInputClockBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 3, input, 0x4C10, false);
    if (!m)
        return;
    m->WriteEndpoint(source);
    m->WriteU16(clockId);
    m->WriteU8(resolution);
    Post(m);
}

void CNotificationHandlerManager::OnClockPulse(Input* input, const ZVNS::Endpoint& source, uint16_t clockId,
                                               uint16_t divisionTimes24, uint16_t scaledTick)
{
    if (!Gate(input, kInputClockBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 6, input, 0x4C11, false);
    if (!m)
        return;
    m->WriteEndpoint(source);
    for (uint16_t v : {clockId, divisionTimes24, scaledTick})
        m->WriteU16(v);
    Post(m);
}

void CNotificationHandlerManager::OnTransport(Input* input, const ZVNS::Endpoint& source, uint8_t command)
{
    if (!Gate(input, kInputClockBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 1, input, 0x4C12, false);
    if (!m)
        return;
    m->WriteEndpoint(source);
    m->WriteU8(command);
    Post(m);
}

void CNotificationHandlerManager::OnSongPosition(Input* input, const ZVNS::Endpoint& source, uint32_t argument,
                                                 bool songPosition)
{
    if (!Gate(input, kInputClockBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + 4 + kEndpointSize + 1, input, 0x4C13, false);
    if (!m)
        return;
    // The argument comes before the endpoint here.
    m->WriteU32(argument);
    m->WriteEndpoint(source);
    m->WriteU8(songPosition ? 1 : 0);
    Post(m);
}

void CNotificationHandlerManager::OnParameterValueChanged(CParameter* parameter, uint16_t item)
{
    // Parameter notices go out on the input: its handle, user value and parameter bit. The
    // parameter's own handle and user value follow in the payload.
    Input* input = parameter ? parameter->GetInput() : nullptr;
    if (!Gate(input, kInputParameterBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + 8 + 4, input, 0x4C20, false);
    if (!m)
        return;
    m->WriteU32(parameter->GetHandle());
    m->WriteU32(UserValueOf(parameter));
    m->WriteU16(parameter->GetKind());
    m->WriteU16(item);
    Post(m);
}

void CNotificationHandlerManager::OnParameterModifier(CParameter* parameter, uint16_t value, BaseAppMessage* message)
{
    Input* input = parameter ? parameter->GetInput() : nullptr;
    auto* modifier = dynamic_cast<AppModifierMessage*>(message);
    if (!Gate(input, kInputParameterBit) || !modifier)
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + 8 + 32 + 2, input, 0x4C21, false);
    if (!m)
        return;
    m->WriteU32(parameter->GetHandle());
    m->WriteU32(UserValueOf(parameter));
    WriteWords(*m, modifier->words, AppControlWords::kCount);
    WriteValue(*m, modifier->GetValue());
    m->WriteU16(value);
    Post(m);
}

void CNotificationHandlerManager::OnParameterSelector(CParameter* parameter, uint16_t value,
                                                      const ZVNS::UTF8String*, BaseAppMessage* message)
{
    Input* input = parameter ? parameter->GetInput() : nullptr;
    auto* selector = dynamic_cast<AppSelectorMessage*>(message);
    if (!Gate(input, kInputParameterBit) || !selector)
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + 8 + 4 + 22 + 2, input, 0x4C22, false);
    if (!m)
        return;
    m->WriteU32(parameter->GetHandle());
    m->WriteU32(UserValueOf(parameter));
    CSelectorItemList* list = parameter->GetSelectorList();
    // 0 when the parameter has no selector list.
    m->WriteU32(list ? list->GetHandle() : 0);
    WriteWords(*m, selector->words, AppSelectorMessage::kWordCount);
    m->WriteU16(value);
    Post(m);
}

void CNotificationHandlerManager::OnParameterText(CParameter* parameter, BaseAppMessage* message)
{
    Input* input = parameter ? parameter->GetInput() : nullptr;
    auto* text = dynamic_cast<AppTextMessage*>(message);
    if (!Gate(input, kInputParameterBit) || !text)
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), input, 0x4C23, false);
    if (!m)
        return;
    m->WriteU32(parameter->GetHandle());
    m->WriteU32(UserValueOf(parameter));
    WriteWords(*m, text->words, AppControlWords::kCount);
    m->WriteText(text->text);
    Post(m);
}

// ---- parameter values an output or pipe hears of ------------------------------------------------

void CNotificationHandlerManager::PostParameterValue(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate,
                                                     const ZVNS::Endpoint& endpoint,
                                                     const ZVNS::ParameterID& parameter, const ZVNS::Value& value,
                                                     const ZVNS::UTF8String& text, uint16_t extra)
{
    if (!Gate(port, gate))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), port, id, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteParameterID(parameter);
    WriteValue(*m, value);
    m->WriteU16(extra);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::PostParameterSelectorValue(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate,
                                                             const ZVNS::Endpoint& endpoint,
                                                             const ZVNS::ParameterID& parameter, uint16_t value,
                                                             const ZVNS::UTF8String& text, uint16_t a, uint16_t b)
{
    if (!Gate(port, gate))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), port, id, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteParameterID(parameter);
    for (uint16_t v : {value, a, b})
        m->WriteU16(v);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::PostParameterKind4Value(ZVG::CTrashCanItem* port, uint16_t id, uint32_t gate,
                                                          const ZVNS::Endpoint& endpoint,
                                                          const ZVNS::ParameterID& parameter,
                                                          const ZVNS::UTF8String& text, uint16_t value)
{
    if (!Gate(port, gate))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), port, id, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteParameterID(parameter);
    m->WriteU16(value);
    m->WriteText(text);
    Post(m);
}

// ---- outputs ----------------------------------------------------------------------------------

void CNotificationHandlerManager::OnActiveChanged(Output* output, bool ready)
{
    if (!Gate(output, 0x01))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 5, output, 0x4D00, false);
    if (!m)
        return;
    m->WriteU8(ready ? 1 : 0);
    Post(m);
}

void CNotificationHandlerManager::OnTransferAcknowledged(Output* output)
{
    // Only the header and the user value.
    if (Gate(output, 0x100))
        Post(BeginObject(kHeader + 4, output, 0x4D04, false));
}

void CNotificationHandlerManager::OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (!Gate(output, 0x02))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 2, output, 0x4D08, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteU16(uint16_t(code));
    Post(m);
}

void CNotificationHandlerManager::OnDestinationParametersChanged(Output* output, const ZVNS::Endpoint& input)
{
    if (!Gate(output, 0x04))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize, output, 0x4D10, false);
    if (!m)
        return;
    m->WriteEndpoint(input);
    Post(m);
}

void CNotificationHandlerManager::OnIndexListChanged(Output* output, CVESKObject* list)
{
    if (!Gate(output, 0x08) || !list)
        return;
    // Built with Begin and without a user value; the list is kept until sent so its handle stays
    // valid.
    COutgoingZRMessage* m = Begin(kHeader + 4, output->GetHandle(), 0x4D11);
    if (!m)
        return;
    m->WriteU32(list->GetHandle());
    Post(m, list);
}

void CNotificationHandlerManager::OnSelectorListChanged(Output* output, CVESKObject* list, uint16_t item)
{
    if (!Gate(output, 0x10) || !list)
        return;
    COutgoingZRMessage* m = Begin(kHeader + 6, output->GetHandle(), 0x4D12);
    if (!m)
        return;
    m->WriteU32(list->GetHandle());
    m->WriteU16(item);
    Post(m, list);
}

void CNotificationHandlerManager::OnParameterValue(Output* output, const ZVNS::Endpoint& endpoint,
                                                   const ZVNS::ParameterID& parameter, const ZVNS::Value& value,
                                                   const ZVNS::UTF8String& text, uint16_t extra)
{
    PostParameterValue(output, 0x4D18, 0x20, endpoint, parameter, value, text, extra);
}

void CNotificationHandlerManager::OnParameterSelectorValue(Output* output, const ZVNS::Endpoint& endpoint,
                                                           const ZVNS::ParameterID& parameter, uint16_t value,
                                                           const ZVNS::UTF8String& text, uint16_t a, uint16_t b)
{
    PostParameterSelectorValue(output, 0x4D19, 0x40, endpoint, parameter, value, text, a, b);
}

void CNotificationHandlerManager::OnParameterKind4Value(Output* output, const ZVNS::Endpoint& endpoint,
                                                        const ZVNS::ParameterID& parameter,
                                                        const ZVNS::UTF8String& text, uint16_t value)
{
    PostParameterKind4Value(output, 0x4D1A, 0x80, endpoint, parameter, text, value);
}

void CNotificationHandlerManager::OnClockGenerator(Output* output, uint8_t value)
{
    if (!Gate(output, kOutputClockBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 5, output, 0x4D20, false);
    if (!m)
        return;
    m->WriteU8(value);
    Post(m);
}

namespace {
// Controller notifications go out on behalf of the output: its handle and user value first.
Output* OutputOf(CController* controller) { return controller ? controller->GetOutput() : nullptr; }
} // namespace

void CNotificationHandlerManager::OnControllerValue(CController* controller, const ZVNS::Value& value,
                                                    const ZVNS::UTF8String& text, uint16_t extra)
{
    Output* output = OutputOf(controller);
    // Gated by the output's controller bit; the controller's handle and user value follow the
    // output's.
    if (!Gate(output, kOutputControllerBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), output, 0x4D30, false);
    if (!m)
        return;
    m->WriteU32(controller->GetHandle());
    m->WriteU32(UserValueOf(controller));
    WriteValue(*m, value);
    m->WriteU16(extra);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnControllerSelectorValue(CController* controller, uint16_t value,
                                                            const ZVNS::UTF8String& text, uint16_t a, uint16_t b)
{
    Output* output = OutputOf(controller);
    if (!Gate(output, kOutputControllerBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), output, 0x4D31, false);
    if (!m)
        return;
    m->WriteU32(controller->GetHandle());
    m->WriteU32(UserValueOf(controller));
    for (uint16_t v : {value, a, b})
        m->WriteU16(v);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnControllerKind4Value(CController* controller, const ZVNS::UTF8String& text,
                                                         uint16_t value)
{
    Output* output = OutputOf(controller);
    if (!Gate(output, kOutputControllerBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), output, 0x4D32, false);
    if (!m)
        return;
    m->WriteU32(controller->GetHandle());
    m->WriteU32(UserValueOf(controller));
    m->WriteU16(value);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnLearnAssigned(CController* controller, const ControllerAssignment& assignment,
                                                  const ZVNS::UTF8String& text)
{
    Output* output = OutputOf(controller);
    if (!Gate(output, kOutputControllerBit))
        return;
    COutgoingZRMessage* m = BeginObject(LargestMessage(), output, 0x4D33, false);
    if (!m)
        return;
    m->WriteU32(controller->GetHandle());
    m->WriteU32(UserValueOf(controller));
    // The assignment's link form: kind (low, high), parameter, item, mode (low, high).
    for (uint16_t v : {uint16_t(assignment.kind), uint16_t(assignment.kind >> 16), assignment.parameter,
                       assignment.item, uint16_t(assignment.mode), uint16_t(assignment.mode >> 16)})
        m->WriteU16(v);
    m->WriteText(text);
    Post(m);
}

void CNotificationHandlerManager::OnLearnChanged(CController* controller, bool learning)
{
    Output* output = OutputOf(controller);
    if (!Gate(output, kOutputControllerBit))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + 8 + 1, output, 0x4D34, false);
    if (!m)
        return;
    m->WriteU32(controller->GetHandle());
    m->WriteU32(UserValueOf(controller));
    m->WriteU8(learning ? 1 : 0);
    Post(m);
}

// ---- pipes ------------------------------------------------------------------------------------

void CNotificationHandlerManager::OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint& endpoint, bool connected)
{
    if (!Gate(pipe, 0x01))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize + 1, pipe, 0x4E00, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    m->WriteU8(connected ? 1 : 0);
    Post(m);
}

void CNotificationHandlerManager::OnTransferAcknowledged(Pipe* pipe)
{
    // The pipe's acknowledgement bit is 0x800, while an output's is 0x100.
    if (Gate(pipe, 0x800))
        Post(BeginObject(kHeader + 4, pipe, 0x4E04, false));
}

void CNotificationHandlerManager::OnMessage(Pipe* pipe, BaseAppMessage* message)
{
    // Each message type has its own pipe bit from PipeMessageGate.
    if (!pipe || !message || !Gate(pipe, PipeMessageGate(message->GetKind())))
        return;
    // The flag byte is always 0 for pipes.
    PostAppMessage(pipe, 0x4E08, message, 0);
}

void CNotificationHandlerManager::OnParameterValue(Pipe* pipe, const ZVNS::Endpoint& endpoint,
                                                   const ZVNS::ParameterID& parameter, const ZVNS::Value& value,
                                                   const ZVNS::UTF8String& text, uint16_t extra)
{
    PostParameterValue(pipe, 0x4E10, 0x02, endpoint, parameter, value, text, extra);
}

void CNotificationHandlerManager::OnParameterSelectorValue(Pipe* pipe, const ZVNS::Endpoint& endpoint,
                                                           const ZVNS::ParameterID& parameter, uint16_t value,
                                                           const ZVNS::UTF8String& text, uint16_t a, uint16_t b)
{
    PostParameterSelectorValue(pipe, 0x4E11, 0x04, endpoint, parameter, value, text, a, b);
}

void CNotificationHandlerManager::OnParameterKind4Value(Pipe* pipe, const ZVNS::Endpoint& endpoint,
                                                        const ZVNS::ParameterID& parameter,
                                                        const ZVNS::UTF8String& text, uint16_t value)
{
    PostParameterKind4Value(pipe, 0x4E12, 0x08, endpoint, parameter, text, value);
}

void CNotificationHandlerManager::OnParameterRefreshRequest(Pipe* pipe, const ZVNS::Endpoint& endpoint)
{
    // Bit 0x400 gates refresh requests.
    if (!Gate(pipe, 0x400))
        return;
    COutgoingZRMessage* m = BeginObject(kHeader + 4 + kEndpointSize, pipe, 0x4E18, false);
    if (!m)
        return;
    m->WriteEndpoint(endpoint);
    Post(m);
}

} // namespace ZRS
