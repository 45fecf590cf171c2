#pragma once
// Turns the engine's answers to the application's asynchronous requests into result messages
// (handle 0, the result id, 0, the application's tag first), posts them on the result list of the
// outgoing queue and ends the call on its final result. A result for a call that was cancelled,
// or dropped with the link, is not forwarded. Every operation runs on an engine thread with the
// engine core lock held.
#include <cstdint>

#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteQuery.h"

namespace ZRS {

class CVESKLinkServer;
class COutgoingZRMessage;

// Result message ids.
constexpr uint16_t kResultFindFound = 0x4630;
constexpr uint16_t kResultFindNone = 0x4631;
constexpr uint16_t kResultGetName = 0x4701;
constexpr uint16_t kResultTextProperty = 0x4708;
constexpr uint16_t kResultNumericProperty = 0x4709;
constexpr uint16_t kResultInputInfo = 0x4710;
constexpr uint16_t kResultOutputInfo = 0x4711;
constexpr uint16_t kResultDestination = 0x4720;
constexpr uint16_t kResultDetailedDestination = 0x4721;
constexpr uint16_t kResultNoDetailedDestination = 0x4722;
constexpr uint16_t kResultDestinationCount = 0x4723;
constexpr uint16_t kResultConnectedDevice = 0x4724;
constexpr uint16_t kResultValueParameterInfo = 0x4730;
constexpr uint16_t kResultSelectorParameterInfo = 0x4731;
constexpr uint16_t kResultTextParameterInfo = 0x4732;
constexpr uint16_t kResultParameterInfoFailed = 0x4733;
constexpr uint16_t kResultControllerInfo = 0x4738;
constexpr uint16_t kResultModifierDataTypeInfo = 0x4740;
constexpr uint16_t kResultSelectorValueText = 0x4741;
constexpr uint16_t kResultIndexListItem = 0x4748;
constexpr uint16_t kResultCollectSnapshot = 0x4750;
constexpr uint16_t kResultRestoreSnapshot = 0x4751;

class CAsyncReturnHandlerManager : public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetName_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler {
public:
    explicit CAsyncReturnHandlerManager(CVESKLinkServer& server) : m_server(server) {}

    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    void OnGetNameResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t selector,
                         const ZVNS::UTF8String& text) override;
    void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                 uint32_t high) override;
    void OnDestinationCountResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint16_t count) override;
    // One message per connection; the call ends with the message that has `more` 0.
    void OnConnectedDeviceResult(ZVG::CRequestHandle request, uint8_t more, const ZVNS::DeviceID& answering,
                                 const ZVNS::DeviceID& connected) override;
    // Status 2 is an entry of a multi-entry answer: the call stays for the entries after it.
    void OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                   uint16_t position, uint16_t value, const ZVNS::UTF8String& text) override;
    void OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list, uint16_t item,
                               const ZVNS::UTF8String& text) override;

    void OnInputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name,
                           uint32_t flags, const ZVNS::SectionID& section) override;
    void OnOutputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name,
                            uint32_t flags, const ZVNS::SectionID& section,
                            const ZVNS::UTF8String& sectionName) override;
    void OnDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint8_t recording,
                             uint16_t ordinal, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint) override;
    void OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint8_t recording,
                                     uint16_t ordinal, const ZVNS::Endpoint& endpoint, RemoteDevice* device,
                                     const ZVNS::UTF8String& name, const ZVNS::UTF8String& host) override;
    void OnModifierDataTypeInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::ParameterID& parameter,
                                      const ZVNS::Value& a, const ZVNS::Value& b, const ZVNS::Value& c) override;
    // A chunk that does not fit one message is not forwarded; the call ends either way.
    void OnCollectSnapshotDataResult(ZVG::CRequestHandle request, uint8_t ok, uint8_t format, uint8_t mode,
                                     uint32_t context, uint32_t nextOffset, uint16_t length, bool last,
                                     const uint8_t* data) override;
    void OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status, uint32_t context,
                                     uint32_t nextOffset) override;

    void OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                              const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                              CRemoteListReference* indexList, uint16_t short1, const ZVNS::UTF8String& textB,
                              const ZVNS::UTF8String& textC, const ZVNS::UTF8String& textD, uint16_t short2,
                              uint16_t short3, uint16_t short4, uint16_t short5) override;
    void OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                 const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                 CRemoteListReference* indexList, uint16_t short1, CRemoteListReference* selectorList,
                                 uint16_t short2, uint16_t short3, uint16_t short4) override;
    void OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section, const ZVNS::ParameterID& parameter,
                             const ZVNS::UTF8String& name, CRemoteListReference* indexList, uint16_t short1,
                             uint16_t short2, uint16_t short3) override;
    // The fields make 24 bytes: tag, a u16 (always 0: the failure carries no value for it) and
    // the filter that was asked.
    void OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID& filter) override;
    void OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::SectionID& section,
                                const ZVNS::ControllerID& controller, const ZVNS::UTF8String& name, uint16_t s0,
                                uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5) override;

    // The status of a multi-entry answer that more entries follow.
    static constexpr uint8_t kStatusMoreEntries = 2;

private:
    // The result message, its tag written, for the call the request belongs to; none when the
    // request has no call (cancelled, link dropped) or no memory. `capacity` 0: the largest
    // payload the application accepts.
    COutgoingZRMessage* Begin(ZVG::CRequestHandle request, uint16_t id, uint32_t capacity);
    // Posts the message (holding the objects given until it is sent) and, on the final result,
    // ends the call. With no message only the end is done.
    void Finish(ZVG::CRequestHandle request, COutgoingZRMessage* message, bool final, ZVG::CTrashCanItem* first = nullptr,
                ZVG::CTrashCanItem* second = nullptr);
    void EndCall(ZVG::CRequestHandle request);
    // The application receives a handle for the object: one reference of its own.
    void GiveToApplication(ZVG::CTrashCanItem* object);

    CVESKLinkServer& m_server;
};

// Writes a text that may take at most half the room left, so a second text still fits.
bool WriteHalfText(COutgoingZRMessage& message, const ZVNS::UTF8String& text);

} // namespace ZRS

namespace ZRS {
// The 52-byte descriptor of a remote device: its identifier, its parent's identifier, then its
// eight values: own device, output and input capabilities, the consolidated device, output and
// input capabilities, the extended capabilities, the group mask.
bool WriteRemoteDeviceDescriptor(COutgoingZRMessage& message, const RemoteDevice& device);
// The descriptor's two parts: the 20-byte head (identifier, parent identifier) and the eight values,
// in the descriptor's order or in a declaration's (input capabilities before output ones).
enum class EDescriptorOrder { kDescriptor, kDeclaration };
bool WriteRemoteDeviceHead(COutgoingZRMessage& message, const RemoteDevice& device);
bool WriteRemoteDeviceValues(COutgoingZRMessage& message, const RemoteDevice& device, EDescriptorOrder order);
// A section identifier in the word-reversed link form: its type's 64 bits read as the first word
// (bits 0-15), the second word (16-31) and the serial number (32-63), then the index.
bool WriteWordReversedSection(COutgoingZRMessage& message, const ZVNS::SectionID& section);
} // namespace ZRS
