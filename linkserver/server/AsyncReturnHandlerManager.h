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
constexpr uint16_t kResultDestinationCount = 0x4723;
constexpr uint16_t kResultConnectedDevice = 0x4724;
constexpr uint16_t kResultSelectorValueText = 0x4741;
constexpr uint16_t kResultIndexListItem = 0x4748;

class CAsyncReturnHandlerManager : public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetName_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler,
                                   public ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler {
public:
    explicit CAsyncReturnHandlerManager(CVESKLinkServer& server) : m_server(server) {}

    void OnFindResult(ZVG::CBaseTask* request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    void OnGetNameResult(ZVG::CBaseTask* request, uint8_t ok, uint16_t selector,
                         const ZVNS::UTF8String& text) override;
    void OnTextPropertyResult(ZVG::CBaseTask* request, uint8_t ok, uint16_t key, const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CBaseTask* request, uint8_t ok, uint16_t key, uint32_t low,
                                 uint32_t high) override;
    void OnDestinationCountResult(ZVG::CBaseTask* request, uint8_t ok, uint16_t outputIndex, uint16_t count) override;
    // One message per connection; the call ends with the message that has `more` 0.
    void OnConnectedDeviceResult(ZVG::CBaseTask* request, uint8_t more, const ZVNS::DeviceID& answering,
                                 const ZVNS::DeviceID& connected) override;
    // Status 2 is an entry of a multi-entry answer: the call stays for the entries after it.
    void OnSelectorValueTextResult(ZVG::CBaseTask* request, uint8_t status, CRemoteListReference* list,
                                   uint16_t position, uint16_t value, const ZVNS::UTF8String& text) override;
    void OnIndexListItemResult(ZVG::CBaseTask* request, uint8_t status, CRemoteListReference* list, uint16_t item,
                               const ZVNS::UTF8String& text) override;

    // The status of a multi-entry answer that more entries follow.
    static constexpr uint8_t kStatusMoreEntries = 2;

private:
    // The result message, its tag written, for the call the request belongs to; none when the
    // request has no call (cancelled, link dropped) or no memory. `capacity` 0: the largest
    // payload the application accepts.
    COutgoingZRMessage* Begin(ZVG::CBaseTask* request, uint16_t id, uint32_t capacity);
    // Posts the message (holding the objects given until it is sent) and, on the final result,
    // ends the call. With no message only the end is done.
    void Finish(ZVG::CBaseTask* request, COutgoingZRMessage* message, bool final, ZVG::CTrashCanItem* first = nullptr,
                ZVG::CTrashCanItem* second = nullptr);
    void EndCall(ZVG::CBaseTask* request);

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
} // namespace ZRS
