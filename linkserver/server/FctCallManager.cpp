/*
 * Routes each application call frame to its handler. Dispatch decodes the frame, drops it unless
 * the reply bit is set, and makes a reply sized to the server's largest payload. Run picks the
 * registered group by the id's group bits, looks up the call's object by the group's rule, then
 * finds the function entry by its whole id and checks the payload length. The result code goes
 * into the reply header, and the reply is sent under the core lock.
 */
#include "linkserver/server/FctCallManager.h"

#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

namespace {

// With the group bits at 13-8, id 0x0712 gives slot 7, so every slot stays below kGroupSlots.
constexpr size_t SlotOf(uint16_t id) { return size_t((id & kZRGroupMask) >> 8); }

bool PayloadFits(const SFctEntry& entry, uint32_t length)
{
    // With an entry length of 8, a 10-byte payload fails kExact but passes kAtLeast.
    return entry.rule == EPayloadRule::kExact ? length == entry.length : length >= entry.length;
}

} // namespace

CFctCallManager::CFctCallManager(CVESKLinkServer& server) : m_server(server)
{
    RegisterGroup(kLinkControlGroup);
    RegisterGroup(kAsyncCancelGroup);
    RegisterGroup(kCoreGroup);
    RegisterGroup(kReferenceGroup);
    RegisterGroup(kRemoteDeviceGroup);
    RegisterGroup(kLocalDeviceGroup);
    RegisterGroup(kInputGroup);
    RegisterGroup(kOutputGroup);
    RegisterGroup(kPipeGroup);
    RegisterGroup(kParameterGroup);
    RegisterGroup(kControllerGroup);
    // These are registered after the fixed groups, so one that shares a slot with a fixed group
    // replaces it.
    for (size_t i = 0; i < kSpecialGroupCount; ++i)
        RegisterGroup(kSpecialGroups[i]);
}

bool CFctCallManager::RegisterGroup(const SFctGroup& group)
{
    if (group.group & ~kZRGroupMask)
        return false;
    const size_t slot = SlotOf(group.group);
    // A later registration for the same slot overwrites the earlier one.
    m_groups[slot] = group;
    m_registered[slot] = true;
    return true;
}

const SFctGroup* CFctCallManager::FindGroup(uint16_t id) const
{
    const size_t slot = SlotOf(id);
    return m_registered[slot] ? &m_groups[slot] : nullptr;
}

ZVG::CTrashCanItem* CFctCallManager::LookupObject(const SFctGroup& group, uint32_t handle)
{
    switch (group.objectRule) {
    case EObjectRule::kNone:
        return nullptr;
    case EObjectRule::kKindMask: {
        CVESKCore* core = m_server.GetCore();
        auto object =
            ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(core && handle ? core->GetTrashCan().Lookup(handle) : nullptr);
        if (object && (object->GetKind() & group.kindMask) != group.kind)
            object.Reset();
        return object.Detach();
    }
    case EObjectRule::kCustom:
        return group.lookup ? group.lookup(m_server, handle) : nullptr;
    }
    return nullptr;
}

uint16_t CFctCallManager::Run(CIncomingZRMessage& in, COutgoingZRMessage& reply)
{
    const SFctGroup* group = FindGroup(in.GetId());
    if (!group)
        return kZRResultNoSuchGroup;
    // The dispatcher's reference keeps the object for the whole call.
    const auto object = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(LookupObject(*group, in.GetHandle()));
    // Groups that need an object fail here, before any function is matched.
    if (group->objectRule != EObjectRule::kNone && !object)
        return kZRResultNoSuchObject;
    // This stays the answer when no entry has the whole id; the first entry that matches ends the
    // search.
    uint16_t result = kZRResultNoSuchFunction;
    for (size_t i = 0; i < group->functionCount; ++i) {
        const SFctEntry& entry = group->functions[i];
        if (entry.id != in.GetId())
            continue;
        if (!PayloadFits(entry, in.GetPayloadLength())) {
            result = kZRResultBadLength;
        } else {
            SFctCall call{m_server, in.GetHandle(), in.GetId(), in, reply, object.Get()};
            result = entry.handler(call);
        }
        break;
    }
    return result;
}

void CFctCallManager::Dispatch(const uint8_t* frame, uint32_t length)
{
    CIncomingZRMessage in;
    // A frame that does not decode gets no reply.
    if (!in.Decode(frame, length))
        return;
    // Every function id has the reply bit: a call without it matches nothing and is not answered.
    if (!(in.GetId() & kZRReplyBit))
        return;
    const auto reply =
        ZVG::CRefPtr<COutgoingZRMessage>::Adopt(COutgoingZRMessage::Create(m_server.GetLargestPayload()));
    if (!reply)
        return;
    const uint16_t result = Run(in, *reply);
    // The header is written after the handler has run, so it carries the handler's result code.
    reply->WriteHeader(in.GetHandle(), in.GetId(), result);
    // Without a core the reply is not sent; the reply's reference is released when Dispatch
    // returns in either case.
    if (CVESKCore* core = m_server.GetCore()) {
        CVESKCoreLock lock(*core);
        m_server.SendDataFrame(reply->GetData(), reply->GetLength());
    }
}

} // namespace ZRS
