/*
 * Turns the results the engine reports for the application's asynchronous calls into reply
 * messages queued for the link. Each result handler calls Begin, which finds the pending call by
 * the id kept in the request's context, refuses a cancelled or mismatched call, and writes the
 * header and the application's tag. The handler then writes its own fields and passes the message
 * to Finish. Finish wraps the message, with up to two engine objects, in a result-list context and
 * posts it. On the final result, EndCall removes and deletes the call's table entry. The free
 * writers lay out device descriptors and length-capped text for several results.
 */
#include "linkserver/server/AsyncReturnHandlerManager.h"

#include <algorithm>

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/framing/LinkMessages.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/RefPtr.h"

namespace ZRS {

namespace {

// The call id is the value of the request's context pointer; a null request gives 0, which Begin
// and EndCall treat as no call.
uint32_t CallIdOf(const ZVG::CRequestHandle request)
{
    return request ? uint32_t(reinterpret_cast<uintptr_t>(request->GetContext())) : 0;
}

} // namespace

bool WriteHalfText(COutgoingZRMessage& message, const ZVNS::UTF8String& text)
{
    // The text is capped at one byte less than half the free room, so that text written after it
    // still finds space. With 100 bytes of room, a 60-byte name is cut to 49 and the result is
    // false. The result is true only when the whole text went in, and with a room of 1 nothing is
    // written.
    const uint32_t half = message.GetRoom() / 2;
    const uint32_t length = std::min<uint32_t>(uint32_t(text.GetLength()), half ? half - 1 : 0);
    return message.WriteText(text.GetData(), length) && length == text.GetLength();
}

bool WriteRemoteDeviceHead(COutgoingZRMessage& message, const RemoteDevice& device)
{
    return message.WriteDeviceID(device.device) && message.WriteDeviceID(device.owner);
}

bool WriteRemoteDeviceValues(COutgoingZRMessage& message, const RemoteDevice& device, EDescriptorOrder order)
{
    const uint32_t values[8] = {device.flags,          device.ownOutputFlags, device.ownInputFlags,
                                device.aggregateFlags, device.allOutputFlags, device.allInputFlags,
                                device.options,        device.groupMask};
    // A declaration names the input capabilities before the output ones, for the device's own
    // ports and for the consolidated ones.
    static constexpr int kDescriptorPositions[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Declaration order writes flags, own input, own output, aggregate, all input, all output,
    // options and group mask, so positions 1 and 2 and positions 4 and 5 are swapped.
    static constexpr int kDeclarationPositions[8] = {0, 2, 1, 3, 5, 4, 6, 7};
    const int* positions = order == EDescriptorOrder::kDeclaration ? kDeclarationPositions : kDescriptorPositions;
    bool ok = true;
    for (int i = 0; i < 8; ++i)
        ok = ok && message.WriteU32(values[positions[i]]);
    return ok;
}

bool WriteRemoteDeviceDescriptor(COutgoingZRMessage& message, const RemoteDevice& device)
{
    return WriteRemoteDeviceHead(message, device) && WriteRemoteDeviceValues(message, device, EDescriptorOrder::kDescriptor);
}

void CAsyncReturnHandlerManager::GiveToApplication(ZVG::CTrashCanItem* object)
{
    m_server.GetReferences().Give(object);
}

// capacity counts the bytes after the header, tag included, and 0 asks for the link's largest
// payload. A null result means there is nothing to send, yet callers still pass it to Finish so
// that a final result ends the call.
COutgoingZRMessage* CAsyncReturnHandlerManager::Begin(ZVG::CRequestHandle request, uint16_t id, uint32_t capacity)
{
    const uint32_t callId = CallIdOf(request);
    if (!callId)
        return nullptr;
    CIAsyncContext* call = m_server.FindAsyncCall(callId);
    // The stored request must match, because a call id may belong to a newer call, and a cancelled
    // call gets no more replies.
    if (!call || call->GetRequest() != request || call->IsCancelled())
        return nullptr;
    COutgoingZRMessage* message =
        COutgoingZRMessage::Create(capacity ? kZRHeaderSize + capacity : m_server.GetLargestPayload());
    if (!message)
        return nullptr;
    message->WriteHeader(0, id, 0);
    message->WriteU32(call->GetTag());
    return message;
}

void CAsyncReturnHandlerManager::EndCall(ZVG::CRequestHandle request)
{
    const uint32_t callId = CallIdOf(request);
    if (!callId)
        return;
    // The table lookup and the removal both run under the core lock.
    CVESKCoreLock lock(*m_server.GetCore());
    CIAsyncContext* call = m_server.FindAsyncCall(callId);
    // A wrapped call id may name a newer call of another request: that one stays.
    if (call && call->GetRequest() == request)
        delete m_server.RemoveAsyncCall(callId);
}

void CAsyncReturnHandlerManager::Finish(ZVG::CRequestHandle request, COutgoingZRMessage* message, bool final,
                                        ZVG::CTrashCanItem* first, ZVG::CTrashCanItem* second)
{
    // Without a message nothing is posted, and a final result still ends the call.
    if (message) {
        // Declared so that a context that cannot be made lets go of the message, then the first
        // object, then the second; a context made takes all three over.
        ZVG::CRefPtr<ZVG::CTrashCanItem> heldSecond(second);
        ZVG::CRefPtr<ZVG::CTrashCanItem> heldFirst(first);
        auto heldMessage = ZVG::CRefPtr<COutgoingZRMessage>::Adopt(message);
        CBaseAsyncContext* context = nullptr;
        // The context type follows the objects given: two objects, one (whichever is non-null) or
        // none. All three types go to the result list.
        if (first && second)
            context = new (std::nothrow) CARHContext2CO(message, first, second);
        else if (first || second)
            context = new (std::nothrow) CARHContext1CO(message, first ? first : second);
        else
            context = new (std::nothrow) CARHContext(message);
        // The held pointers are detached only when a context was made; otherwise they release the
        // message and the objects when the block is left.
        if (context) {
            (void)heldMessage.Detach();
            (void)heldFirst.Detach();
            (void)heldSecond.Detach();
            m_server.PostContext(context);
        }
    }
    // The call is ended after posting, so the reply is queued before the call leaves the table.
    if (final)
        EndCall(request);
}

void CAsyncReturnHandlerManager::OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device,
                                              CFindCursor* cursor)
{
    // Any missing piece counts as not found. The reply then carries only the tag (capacity 4), and
    // the call ends.
    if (!found || !device || !cursor) {
        Finish(request, Begin(request, kResultFindNone, 4), true);
        return;
    }
    auto message = ZVG::CRefPtr<COutgoingZRMessage>::Adopt(Begin(request, kResultFindFound, 0));
    // With no message (a cancelled or mismatched call, or no memory), the call ends without a
    // reply.
    if (!message) {
        EndCall(request);
        return;
    }
    CVESKCore& core = *m_server.GetCore();
    // The cursor gets a handle so that the application can continue the search with it.
    if (!cursor->GetHandle() && !core.GetTrashCan().Add(cursor)) {
        message.Reset();
        EndCall(request);
        return;
    }
    message->WriteU32(device->GetHandle());
    message->WriteU32(cursor->GetHandle());
    // The descriptor goes first, then the name capped to half the room so that the host name after
    // it still fits.
    WriteRemoteDeviceDescriptor(*message, *device);
    WriteHalfText(*message, device->name);
    message->WriteText(device->hostName);
    // The application holds one reference on each until it gives them back.
    GiveToApplication(device);
    GiveToApplication(cursor);
    // The device and the cursor stay alive with the queued reply. The call is final because a find
    // answers once.
    Finish(request, message.Detach(), true, device, cursor);
}

void CAsyncReturnHandlerManager::OnGetNameResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t selector,
                                                 const ZVNS::UTF8String& text)
{
    // Capacity 0, because the text has no fixed length.
    COutgoingZRMessage* message = Begin(request, kResultGetName, 0);
    if (message) {
        message->WriteU16(selector);
        message->WriteU8(ok);
        message->WriteText(text);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                                                      const ZVNS::UTF8String& text)
{
    COutgoingZRMessage* message = Begin(request, kResultTextProperty, 0);
    if (message) {
        message->WriteU16(key);
        message->WriteU8(ok);
        message->WriteText(text);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                                                         uint32_t low, uint32_t high)
{
    // This result carries its tag third: the two value words come first.
    const uint32_t callId = CallIdOf(request);
    CIAsyncContext* call = callId ? m_server.FindAsyncCall(callId) : nullptr;
    COutgoingZRMessage* message = nullptr;
    // The message is built without Begin because the tag is not first; the same call checks as in
    // Begin are repeated, and Create gets the size with the header included.
    if (call && call->GetRequest() == request && !call->IsCancelled() && (message = COutgoingZRMessage::Create(23)) != nullptr) {
        message->WriteHeader(0, kResultNumericProperty, 0);
        message->WriteU32(low);
        message->WriteU32(high);
        message->WriteU32(call->GetTag());
        message->WriteU16(key);
        message->WriteU8(ok);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnDestinationCountResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex,
                                                          uint16_t count)
{
    // The capacity of 9 covers the tag (4), two u16 and the ok byte.
    COutgoingZRMessage* message = Begin(request, kResultDestinationCount, 9);
    if (message) {
        message->WriteU16(outputIndex);
        message->WriteU16(count);
        message->WriteU8(ok);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnConnectedDeviceResult(ZVG::CRequestHandle request, uint8_t more,
                                                         const ZVNS::DeviceID& answering,
                                                         const ZVNS::DeviceID& connected)
{
    COutgoingZRMessage* message = Begin(request, kResultConnectedDevice, 4 + 10 + 10 + 1);
    if (message) {
        message->WriteDeviceID(answering);
        message->WriteDeviceID(connected);
        message->WriteU8(more);
    }
    // The call is final only when the engine reports no more devices; until then it stays in the
    // table for the next result.
    Finish(request, message, more == 0);
}

void CAsyncReturnHandlerManager::OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status,
                                                           CRemoteListReference* list, uint16_t position,
                                                           uint16_t value, const ZVNS::UTF8String& text)
{
    COutgoingZRMessage* message = Begin(request, kResultSelectorValueText, 0);
    if (message) {
        // A handle of zero means there is no list.
        message->WriteU32(list ? list->GetHandle() : 0);
        message->WriteU16(position);
        message->WriteU16(value);
        message->WriteU8(status);
        message->WriteText(text);
        GiveToApplication(list);
    }
    // While the status is kStatusMoreEntries the call stays open for further entries, and the list
    // is kept alive by the queued reply.
    Finish(request, message, status != kStatusMoreEntries, list);
}

void CAsyncReturnHandlerManager::OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status,
                                                       CRemoteListReference* list, uint16_t item,
                                                       const ZVNS::UTF8String& text)
{
    COutgoingZRMessage* message = Begin(request, kResultIndexListItem, 0);
    if (message) {
        message->WriteU32(list ? list->GetHandle() : 0);
        message->WriteU16(item);
        message->WriteU8(status);
        message->WriteText(text);
        GiveToApplication(list);
    }
    Finish(request, message, status != kStatusMoreEntries, list);
}

void CAsyncReturnHandlerManager::OnInputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index,
                                                   const ZVNS::UTF8String& name, uint32_t flags,
                                                   const ZVNS::SectionID& section)
{
    COutgoingZRMessage* message = Begin(request, kResultInputInfo, 0);
    if (message) {
        message->WriteU32(flags);
        message->WriteU16(index);
        message->WriteWordReversedSectionID(section);
        message->WriteU8(ok);
        message->WriteText(name);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnOutputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index,
                                                    const ZVNS::UTF8String& name, uint32_t flags,
                                                    const ZVNS::SectionID& section,
                                                    const ZVNS::UTF8String& sectionName)
{
    COutgoingZRMessage* message = Begin(request, kResultOutputInfo, 0);
    if (message) {
        message->WriteU32(flags);
        message->WriteU16(index);
        message->WriteWordReversedSectionID(section);
        message->WriteU8(ok);
        // The output name takes at most half the room, so the section name after it still fits.
        WriteHalfText(*message, name);
        message->WriteText(sectionName);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex,
                                                     uint8_t recording, uint16_t ordinal,
                                                     const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    COutgoingZRMessage* message = Begin(request, kResultDestination, 0);
    if (message) {
        message->WriteU16(outputIndex);
        message->WriteU16(ordinal);
        message->WriteEndpoint(endpoint);
        message->WriteU8(ok);
        message->WriteU8(recording);
        message->WriteText(text);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok,
                                                             uint16_t outputIndex, uint8_t recording,
                                                             uint16_t ordinal, const ZVNS::Endpoint& endpoint,
                                                             RemoteDevice* device, const ZVNS::UTF8String& name,
                                                             const ZVNS::UTF8String& host)
{
    if (!ok) {
        // A failed lookup sends only the tag, under its own result id.
        Finish(request, Begin(request, kResultNoDetailedDestination, 4), true);
        return;
    }
    COutgoingZRMessage* message = Begin(request, kResultDetailedDestination, 0);
    if (message) {
        message->WriteU32(device ? device->GetHandle() : 0);
        message->WriteU16(outputIndex);
        message->WriteU16(ordinal);
        message->WriteEndpoint(endpoint);
        message->WriteU8(recording);
        message->WriteU8(0);
        WriteHalfText(*message, name);
        message->WriteText(host);
        GiveToApplication(device);
    }
    Finish(request, message, true, device);
}

void CAsyncReturnHandlerManager::OnModifierDataTypeInfoResult(ZVG::CRequestHandle request, uint8_t ok,
                                                              const ZVNS::ParameterID& parameter,
                                                              const ZVNS::Value& a, const ZVNS::Value& b,
                                                              const ZVNS::Value& c)
{
    // The capacity of 49 covers the tag (4), the 8 for the parameter id, three values of 12 bytes
    // each (two u16 and two u32) and the ok byte.
    COutgoingZRMessage* message = Begin(request, kResultModifierDataTypeInfo, 4 + 8 + 36 + 1);
    if (message) {
        message->WriteParameterID(parameter);
        for (const ZVNS::Value* v : {&a, &b, &c}) {
            message->WriteU16(v->word0);
            message->WriteU16(v->word1);
            message->WriteU32(v->dword0);
            message->WriteU32(v->dword1);
        }
        message->WriteU8(ok);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnCollectSnapshotDataResult(ZVG::CRequestHandle request, uint8_t ok, uint8_t format,
                                                             uint8_t mode, uint32_t context, uint32_t nextOffset,
                                                             uint16_t length, bool last, const uint8_t* data)
{
    // Tag 4, two u32, the count, four bytes: 22 bytes behind the header.
    constexpr uint32_t kFixed = 4 + 4 + 4 + 2 + 4;
    const uint32_t largest = m_server.GetLargestPayload();
    COutgoingZRMessage* message = nullptr;
    // The fixed fields plus the data must fit the link's largest payload. Data that is too large,
    // or a null pointer with a nonzero length, gives no message, and Finish ends the call without
    // a reply.
    if (kZRHeaderSize + kFixed + length <= largest && (data || length == 0))
        message = Begin(request, kResultCollectSnapshot, kFixed + length);
    if (message) {
        message->WriteU32(context);
        message->WriteU32(nextOffset);
        message->WriteU16(length);
        message->WriteU8(ok);
        message->WriteU8(format);
        message->WriteU8(mode);
        // last is sent as exactly 0 or 1.
        message->WriteU8(last ? 1 : 0);
        message->WriteBytes(data, length);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status,
                                                             uint32_t context, uint32_t nextOffset)
{
    // The capacity of 13 covers the tag (4), two u32 and the status byte.
    COutgoingZRMessage* message = Begin(request, kResultRestoreSnapshot, 4 + 9);
    if (message) {
        message->WriteU32(context);
        message->WriteU32(nextOffset);
        message->WriteU8(status);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                                      const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                                      CRemoteListReference* indexList, uint16_t short1,
                                                      const ZVNS::UTF8String& textB, const ZVNS::UTF8String& textC,
                                                      const ZVNS::UTF8String& textD, uint16_t short2, uint16_t short3,
                                                      uint16_t short4, uint16_t short5)
{
    COutgoingZRMessage* message = Begin(request, kResultValueParameterInfo, 0);
    if (message) {
        message->WriteU32(indexList ? indexList->GetHandle() : 0);
        message->WriteWordReversedSectionID(section);
        message->WriteParameterID(parameter);
        // The shorts are written together before the texts, out of argument order, so every text
        // follows all the fixed fields.
        for (uint16_t v : {short1, short2, short3, short4, short5})
            message->WriteU16(v);
        for (const ZVNS::UTF8String* text : {&name, &textB, &textC, &textD})
            message->WriteText(*text);
        GiveToApplication(indexList);
    }
    Finish(request, message, true, indexList);
}

void CAsyncReturnHandlerManager::OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                                         const ZVNS::ParameterID& parameter,
                                                         const ZVNS::UTF8String& name, CRemoteListReference* indexList,
                                                         uint16_t short1, CRemoteListReference* selectorList,
                                                         uint16_t short2, uint16_t short3, uint16_t short4)
{
    COutgoingZRMessage* message = Begin(request, kResultSelectorParameterInfo, 0);
    if (message) {
        message->WriteU32(indexList ? indexList->GetHandle() : 0);
        message->WriteU32(selectorList ? selectorList->GetHandle() : 0);
        message->WriteWordReversedSectionID(section);
        message->WriteParameterID(parameter);
        for (uint16_t v : {short1, short2, short3, short4})
            message->WriteU16(v);
        message->WriteText(name);
        // Both lists go to the application and stay alive with the reply, passed to Finish as
        // first and second.
        GiveToApplication(indexList);
        GiveToApplication(selectorList);
    }
    Finish(request, message, true, indexList, selectorList);
}

void CAsyncReturnHandlerManager::OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                                     const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                                     CRemoteListReference* indexList, uint16_t short1, uint16_t short2,
                                                     uint16_t short3)
{
    COutgoingZRMessage* message = Begin(request, kResultTextParameterInfo, 0);
    if (message) {
        message->WriteU32(indexList ? indexList->GetHandle() : 0);
        message->WriteWordReversedSectionID(section);
        message->WriteParameterID(parameter);
        for (uint16_t v : {short1, short2, short3})
            message->WriteU16(v);
        message->WriteText(name);
        GiveToApplication(indexList);
    }
    Finish(request, message, true, indexList);
}

void CAsyncReturnHandlerManager::OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID& filter)
{
    // The capacity of 16 covers the tag, a zero word and the 10 for the filter's section id.
    COutgoingZRMessage* message = Begin(request, kResultParameterInfoFailed, 4 + 2 + 10);
    if (message) {
        message->WriteU16(0);
        message->WriteWordReversedSectionID(filter);
    }
    Finish(request, message, true);
}

void CAsyncReturnHandlerManager::OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok,
                                                        const ZVNS::SectionID& section,
                                                        const ZVNS::ControllerID& controller,
                                                        const ZVNS::UTF8String& name, uint16_t s0, uint16_t s1,
                                                        uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5)
{
    COutgoingZRMessage* message = Begin(request, kResultControllerInfo, 0);
    if (message) {
        message->WriteWordReversedSectionID(section);
        message->WriteControllerID(controller);
        // The six shorts are written in order, then ok, with the name last because it has no fixed
        // length.
        for (uint16_t v : {s0, s1, s2, s3, s4, s5})
            message->WriteU16(v);
        message->WriteU8(ok);
        message->WriteText(name);
    }
    Finish(request, message, true);
}

} // namespace ZRS
