#pragma once
// Queries about a remote device through its proxy: the handlers through which the answers reach
// the application, and the request tasks that send the requests, wait for the answers and turn
// them into result calls. The query operations are RemoteDevice's (RemoteDevice.h); the request
// handle they answer is the task itself, accepted by CVESKCore::IsRequestPending and
// CVESKCore::CancelRequest.
//
// Every result call is made with the core lock held (on the worker for answers and time-outs, on
// the caller's thread for CancelRequest) and may call back into the engine. A handler is called
// once per query, except for the multi-entry list answers and the connected-devices answers.
// Objects handed to a handler (proxies, list references) are held for the call only: take a
// reference to keep one. Texts are valid during the call.
#include <cstdint>

#include "engine/remote/RemoteDevice.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/Task.h"
#include "protocol/tasks/TaskGetDeviceInfo.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CRemoteListReference;

namespace ZVNS {

// ok: 1 for an answer, 0 for a failure.
class IRemoteDevice_GetName_AsyncReturnHandler {
public:
    virtual void OnGetNameResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t selector, const UTF8String& text) = 0;
    virtual ~IRemoteDevice_GetName_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetProperty_AsyncReturnHandler {
public:
    virtual void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, const UTF8String& text) = 0;
    virtual void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                         uint32_t high) = 0;
    virtual ~IRemoteDevice_GetProperty_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetInputInfo_AsyncReturnHandler {
public:
    virtual void OnInputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const UTF8String& name,
                                   uint32_t flags, const SectionID& section) = 0;
    virtual ~IRemoteDevice_GetInputInfo_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetOutputInfo_AsyncReturnHandler {
public:
    virtual void OnOutputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const UTF8String& name,
                                    uint32_t flags, const SectionID& section, const UTF8String& sectionName) = 0;
    virtual ~IRemoteDevice_GetOutputInfo_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetDestination_AsyncReturnHandler {
public:
    virtual void OnDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint8_t recording,
                                     uint16_t ordinal, const UTF8String& text, const Endpoint& endpoint) = 0;
    virtual ~IRemoteDevice_GetDestination_AsyncReturnHandler() = default;
};

// device: a proxy of the destination's device when it answered its identity query, else null.
class IRemoteDevice_GetDetailedDestination_AsyncReturnHandler {
public:
    virtual void OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex,
                                             uint8_t recording, uint16_t ordinal, const Endpoint& endpoint,
                                             RemoteDevice* device, const UTF8String& name,
                                             const UTF8String& host) = 0;
    virtual ~IRemoteDevice_GetDetailedDestination_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetDestinationCount_AsyncReturnHandler {
public:
    virtual void OnDestinationCountResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex,
                                          uint16_t count) = 0;
    virtual ~IRemoteDevice_GetDestinationCount_AsyncReturnHandler() = default;
};

// more: 1 for each connection; 0 with null identifiers ends the list (or reports the failure).
class IRemoteDevice_GetConnectedDevices_AsyncReturnHandler {
public:
    virtual void OnConnectedDeviceResult(ZVG::CRequestHandle request, uint8_t more, const DeviceID& answering,
                                         const DeviceID& connected) = 0;
    virtual ~IRemoteDevice_GetConnectedDevices_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetParameterInfo_AsyncReturnHandler {
public:
    virtual void OnValueParameterInfo(ZVG::CRequestHandle request, const SectionID& section, const ParameterID& parameter,
                                      const UTF8String& name, CRemoteListReference* indexList, uint16_t short1,
                                      const UTF8String& textB, const UTF8String& textC, const UTF8String& textD,
                                      uint16_t short2, uint16_t short3, uint16_t short4, uint16_t short5) = 0;
    virtual void OnSelectorParameterInfo(ZVG::CRequestHandle request, const SectionID& section,
                                         const ParameterID& parameter, const UTF8String& name,
                                         CRemoteListReference* indexList, uint16_t short1,
                                         CRemoteListReference* selectorList, uint16_t short2, uint16_t short3,
                                         uint16_t short4) = 0;
    virtual void OnTextParameterInfo(ZVG::CRequestHandle request, const SectionID& section, const ParameterID& parameter,
                                     const UTF8String& name, CRemoteListReference* indexList, uint16_t short1,
                                     uint16_t short2, uint16_t short3) = 0;
    // The section filter that was asked.
    virtual void OnParameterInfoFailed(ZVG::CRequestHandle request, const SectionID& filter) = 0;
    virtual ~IRemoteDevice_GetParameterInfo_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetControllerInfo_AsyncReturnHandler {
public:
    virtual void OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const SectionID& section,
                                        const ControllerID& controller, const UTF8String& name, uint16_t s0,
                                        uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5) = 0;
    virtual ~IRemoteDevice_GetControllerInfo_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler {
public:
    virtual void OnModifierDataTypeInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ParameterID& parameter,
                                              const Value& a, const Value& b, const Value& c) = 0;
    virtual ~IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler() = default;
};

// status: 1 single answer, 0 failure, 2 an entry of a multi-entry answer, 3 its last entry.
class IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler {
public:
    virtual void OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                           uint16_t position, uint16_t value, const UTF8String& text) = 0;
    virtual ~IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler() = default;
};

class IRemoteDevice_GetIndexListItem_AsyncReturnHandler {
public:
    virtual void OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                       uint16_t item, const UTF8String& text) = 0;
    virtual ~IRemoteDevice_GetIndexListItem_AsyncReturnHandler() = default;
};

class IRemoteDevice_CollectSnapshotData_AsyncReturnHandler {
public:
    virtual void OnCollectSnapshotDataResult(ZVG::CRequestHandle request, uint8_t ok, uint8_t format, uint8_t mode,
                                             uint32_t context, uint32_t nextOffset, uint16_t length, bool last,
                                             const uint8_t* data) = 0;
    virtual ~IRemoteDevice_CollectSnapshotData_AsyncReturnHandler() = default;
};

// status: the answering side's (0 taken), 1 for an answer of the wrong kind, 14 for a failure.
class IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler {
public:
    virtual void OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status, uint32_t context,
                                             uint32_t nextOffset) = 0;
    virtual ~IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler() = default;
};

} // namespace ZVNS

// Request codes of the device-information queries (the answering side gives their meaning).
namespace RemoteQueryRequest {
constexpr uint16_t kName = 0x0101;
constexpr uint16_t kPropertyByKey = 0x0128;
constexpr uint16_t kPropertyStep = 0x0328;
// Input and output information by mode 1 to 5 (first, next, previous, last, exact).
constexpr uint16_t kInput[5] = {0x0024, 0x0225, 0x022A, 0x0041, 0x0204};
constexpr uint16_t kOutput[5] = {0x0026, 0x0227, 0x022B, 0x0042, 0x0203};
constexpr uint16_t kDestination = 0x0605;
constexpr uint16_t kRecordingDestination = 0x0606;
constexpr uint16_t kParameter[5] = {0x1131, 0x3133, 0x3132, 0x113D, 0x2034};
constexpr uint16_t kController[5] = {0x1138, 0x513A, 0x5139, 0x113E, 0x403B};
constexpr uint16_t kModifierDataType = 0x2336;
constexpr uint16_t kSelectorText = 0x0937;
constexpr uint16_t kSelectorTextsAll = 0x0940;
constexpr uint16_t kIndexItem = 0x033C;
constexpr uint16_t kIndexItemsAll = 0x033F;
} // namespace RemoteQueryRequest

// Property query modes: 3 and 4 are refused; 5 asks for the key itself.
constexpr uint32_t kPropertyModeByKey = 5;
constexpr uint32_t kPropertyModeRefusedFirst = 3;
constexpr uint32_t kPropertyModeRefusedLast = 4;
// Modes of the input, output, parameter and controller queries.
constexpr uint32_t kQueryModeFirst = 1;
constexpr uint32_t kQueryModeLast = 5;

// What every device-information query of a proxy shares: the proxy it asks (held by the task
// manager as the task's object), the timed handler call and, for most kinds, the proxy's query
// statistics.
class CTaskDeviceInfoQuery : public ZVG::CTaskGetDeviceInfo {
public:
    CTaskDeviceInfoQuery(uint16_t kind, const char* name, RemoteDevice* proxy, bool countsStatistics);
    ~CTaskDeviceInfoQuery() override;

    // Asks from the root local device the proxy's device with the values; false when it could not
    // start. With a time-out of 2000 ms and two resends, sent on the worker's next pass.
    bool StartQuery(const RequestValues& values, void* context = nullptr);

    // Failure: the failure form (once); shutdown: the handler is dropped without a call.
    void OnEnd(bool failed) override;

protected:
    virtual void ReportFailure() = 0;
    virtual void DropHandler() = 0;
    // The handler call, timed in the core's callback statistics.
    template <class Call>
    void Timed(Call call);

    CVESKCore* m_core;
    RemoteDevice* m_proxy;

private:
    bool m_countsStatistics;
    bool m_listed = false; // a task discarded before it was listed is no query
};

class CTaskDeviceInfoGetName : public CTaskDeviceInfoQuery {
public:
    static constexpr uint16_t kTaskKind = 0x2004;
    static constexpr const char* kName = "CTaskDeviceInfoGetName";

    CTaskDeviceInfoGetName(RemoteDevice* proxy, ZVNS::IRemoteDevice_GetName_AsyncReturnHandler* handler,
                           uint16_t selector)
        : CTaskDeviceInfoQuery(kTaskKind, kName, proxy, true), m_handler(handler), m_selector(selector)
    {
    }
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;

protected:
    void ReportFailure() override;
    void DropHandler() override { m_handler = nullptr; }

private:
    ZVNS::IRemoteDevice_GetName_AsyncReturnHandler* m_handler;
    uint16_t m_selector;
};

class CTaskDeviceInfoGetProperty : public CTaskDeviceInfoQuery {
public:
    static constexpr uint16_t kTaskKind = 0x200C;
    static constexpr const char* kName = "CTaskDeviceInfoGetProperty";

    CTaskDeviceInfoGetProperty(RemoteDevice* proxy, ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler* handler,
                               uint16_t key)
        : CTaskDeviceInfoQuery(kTaskKind, kName, proxy, true), m_handler(handler), m_key(key)
    {
    }
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;

protected:
    void ReportFailure() override;
    void DropHandler() override { m_handler = nullptr; }

private:
    ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler* m_handler;
    uint16_t m_key;
};

class CTaskDeviceInfoGetInputOutputInformation : public CTaskDeviceInfoQuery {
public:
    static constexpr uint16_t kTaskKind = 0x2005;
    static constexpr const char* kName = "CTaskDeviceInfoGetInputOutputInformation";

    // Exactly one handler is set: it tells an input query from an output query.
    CTaskDeviceInfoGetInputOutputInformation(RemoteDevice* proxy,
                                             ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler* input,
                                             ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler* output,
                                             uint16_t request, uint16_t index)
        : CTaskDeviceInfoQuery(kTaskKind, kName, proxy, true), m_input(input), m_output(output),
          m_request(request), m_index(index)
    {
    }
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;

protected:
    void ReportFailure() override;
    void DropHandler() override
    {
        m_input = nullptr;
        m_output = nullptr;
    }

private:
    ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler* m_input;
    ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler* m_output;
    uint16_t m_request;
    uint16_t m_index;
};

// A destination of an output; the detailed form also makes a proxy of the destination's device
// and waits (without time-out) for that proxy's identity before it reports. The task holds its
// own reference on that sub-proxy for as long as it keeps it.
class CTaskDeviceInfoGetDestination : public CTaskDeviceInfoQuery, public ZVNS::IRemoteDevice_NotificationHandler2 {
public:
    static constexpr uint16_t kTaskKind = 0x2007;
    static constexpr const char* kName = "CTaskDeviceInfoGetDestination";
    static constexpr const char* kTextPrefix = "Destination #";
    static constexpr const char* kTextUnreachable = "[Unreachable]";

    CTaskDeviceInfoGetDestination(RemoteDevice* proxy, ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* simple,
                                  ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* detailed,
                                  uint16_t outputIndex, uint8_t recording, uint16_t ordinal)
        : CTaskDeviceInfoQuery(kTaskKind, kName, proxy, false), m_simple(simple), m_detailed(detailed),
          m_outputIndex(outputIndex), m_recording(recording), m_ordinal(ordinal)
    {
    }
    // Cancels and releases the sub-proxy.
    ~CTaskDeviceInfoGetDestination() override;

    // While the sub-proxy's identity is awaited, further replies are ignored.
    bool OnReply(ZVG::CZVMessage_Generic_Reply_Request* message) override;
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;
    void OnEnd(bool failed) override;
    // The sub-proxy's identity query ended.
    void OnRemoteDeviceReady(RemoteDevice* device, bool success, const ZVNS::UTF8String& name,
                             const ZVNS::UTF8String& host) override;

    RemoteDevice* GetSubProxy() const { return m_subProxy; }

protected:
    void ReportFailure() override;
    void DropHandler() override
    {
        m_simple = nullptr;
        m_detailed = nullptr;
    }

private:
    void ReportUnreachable();
    void DropSubProxy();

    ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* m_simple;
    ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* m_detailed;
    uint16_t m_outputIndex;
    uint8_t m_recording;
    uint16_t m_ordinal;
    ZVNS::Endpoint m_endpoint;
    RemoteDevice* m_subProxy = nullptr; // one reference held
};

// Parameter, controller, value-entry, selector-text and index-list queries.
class TaskDeviceInfoGetPerfMsgInfo : public CTaskDeviceInfoQuery {
public:
    static constexpr uint16_t kTaskKind = 0x2003;
    static constexpr const char* kName = "TaskDeviceInfoGetPerfMsgInfo";

    enum class Family : uint8_t { Parameter, Controller, ModifierDataType, SelectorText, IndexItem };

    // The handler of the family (one of the pointers below), the request code and the asked values.
    struct Handlers {
        ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler* parameter = nullptr;
        ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler* controller = nullptr;
        ZVNS::IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler* modifier = nullptr;
        ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler* selector = nullptr;
        ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler* index = nullptr;
    };

    TaskDeviceInfoGetPerfMsgInfo(RemoteDevice* proxy, Family family, const Handlers& handlers, uint16_t request)
        : CTaskDeviceInfoQuery(kTaskKind, kName, proxy, true), m_family(family), m_handlers(handlers),
          m_request(request)
    {
    }
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override;

    // The asked values, as sent.
    uint16_t operand1 = 0;
    uint16_t operand2 = 0;
    uint16_t operand4 = 0;
    ZVNS::SectionID section;
    ZVNS::ParameterID parameter;
    ZVNS::ControllerID controller;

protected:
    void ReportFailure() override;
    void DropHandler() override { m_handlers = Handlers(); }

private:
    // The core's reference for a list of the asked device (held for the call), or none.
    ZVG::CRefPtr<CRemoteListReference> TakeList(uint16_t listKind, uint16_t listId);
    bool ReportParameter(ZVG::CZVMessage_SM_GetDeviceInfoReply& reply);
    bool ReportSelectorTexts(ZVG::CZVMessage_SM_GetDeviceInfoReply& reply);
    bool ReportIndexTexts(ZVG::CZVMessage_SM_GetDeviceInfoReply& reply);

    Family m_family;
    Handlers m_handlers;
    uint16_t m_request;
};

// The number of destinations of an output, or the devices connected to a device: a signal to
// the device, answered by a signal to this engine's root device (CVESKCore::PassSignalToQueries).
class CTaskVESKDevice_SignalQuery : public ZVG::CBaseTask {
public:
    static constexpr uint16_t kTaskKind = 0x1001;
    static constexpr const char* kName = "CTaskVESKDevice_SignalQuery";
    static constexpr uint32_t kTimeoutMs = 500;
    static constexpr uint32_t kRetries = 1;
    static constexpr uint16_t kSignalDestinationCount = 0x5201;
    static constexpr uint16_t kAnswerDestinationCount = 0x9202;
    static constexpr uint16_t kSignalConnectedDevices = 0x5208;
    static constexpr uint16_t kAnswerConnectedDevices = 0x9209;
    // p1 of the destination-count signal: count the destinations (not the recording ones).
    static constexpr uint16_t kCountDestinations = 1;

    // Takes a reference of its own on the proxy.
    CTaskVESKDevice_SignalQuery(RemoteDevice* proxy, ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler* count,
                                uint16_t outputIndex);
    CTaskVESKDevice_SignalQuery(RemoteDevice* proxy,
                                ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler* connected,
                                bool withSubDevices);
    ~CTaskVESKDevice_SignalQuery() override;

    bool StartQuery();
    // From the root local device; without one nothing goes out and the query times out.
    void Send() override;
    void OnEnd(bool failed) override;

    // Whether this query waits for that answer.
    bool Expects(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0) const;
    void OnAnswer(uint16_t code, uint16_t p0, uint16_t p2, const ZVNS::DeviceID& sender,
                  const ZVNS::Endpoint& endpoint);

private:
    template <class Call>
    void Timed(Call call);

    ZVG::CRefPtr<RemoteDevice> m_proxy; // held while the query lives
    CVESKCore* m_core;
    uint16_t m_signal[5] = {};
    uint16_t m_expectedCode;
    uint16_t m_expectedP0 = 0;
    bool m_matchP0;
    bool m_anySubDevice;
    ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler* m_countHandler = nullptr;
    ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler* m_connectedHandler = nullptr;
};

// One chunk of a device's setup data fetched from it.
class CTaskCollectSnapshotData : public ZVG::CSMTask {
public:
    static constexpr uint16_t kTaskKind = 0x2009;
    static constexpr const char* kName = "CTaskCollectSnapshotData";
    static constexpr uint32_t kTimeoutMs = 20000;
    static constexpr uint8_t kReplyNumber = 0x70;

    CTaskCollectSnapshotData(CVESKCore* core, ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler* handler,
                             const ZVNS::DeviceID& asking, const ZVNS::DeviceID& asked, uint16_t mode,
                             uint32_t context, uint32_t offset, uint16_t maxLength)
        : CSMTask(kTaskKind, kName), m_core(core), m_handler(handler), m_asking(asking), m_asked(asked),
          m_mode(mode), m_context(context), m_offset(offset), m_maxLength(maxLength)
    {
    }

    void Send() override;
    bool OnReply(ZVG::CZVMessage_Generic_Reply_Request* message) override;
    void OnEnd(bool failed) override;

private:
    void Report(uint8_t ok, uint8_t format, uint8_t mode, uint32_t context, uint32_t nextOffset, uint16_t length,
                bool last, const uint8_t* data);

    CVESKCore* m_core;
    ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler* m_handler;
    ZVNS::DeviceID m_asking;
    ZVNS::DeviceID m_asked;
    uint16_t m_mode;
    uint32_t m_context;
    uint32_t m_offset;
    uint16_t m_maxLength;
};

// One chunk of setup data pushed into a device; the request frame is built when the task starts.
class CTaskRestoreSnapshotData : public ZVG::CSMTask {
public:
    static constexpr uint16_t kTaskKind = 0x2002;
    static constexpr const char* kName = "CTaskRestoreSnapshotData";
    static constexpr uint32_t kTimeoutMs = 20000;
    static constexpr uint8_t kReplyNumber = 0x71;
    static constexpr uint8_t kStatusWrongAnswer = 1;
    static constexpr uint8_t kStatusFailed = 14;

    CTaskRestoreSnapshotData(CVESKCore* core, ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler* handler)
        : CSMTask(kTaskKind, kName), m_core(core), m_handler(handler)
    {
    }

    // After the start (the transaction id is known): builds the request; false when it cannot.
    bool BuildRequest(const ZVNS::DeviceID& asking, const ZVNS::DeviceID& asked, uint8_t mode, uint32_t context,
                      uint32_t offset, uint16_t length, uint8_t last, const uint8_t* data);
    // Ends the task without a result call (its request could not be built).
    void Discard();

    void Send() override;
    bool OnReply(ZVG::CZVMessage_Generic_Reply_Request* message) override;
    void OnEnd(bool failed) override;

private:
    void Report(uint8_t status, uint32_t context, uint32_t nextOffset);

    CVESKCore* m_core;
    ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler* m_handler;
    ZVG::CPacket m_frame;
};
