#pragma once
// The answer of a local device to a device-information request: one reply frame carrying the
// request's transaction id. Simple questions are answered at once from the device's tables;
// properties, parameters, controllers, value entries and list texts are handed to their lookups,
// which fill the reply through the Complete... operations, at once or later. The task holds the
// reply until it is sent; a lookup that never completes gets whatever the reply holds sent about
// two seconds later. The reply goes out exactly once.
//
// Everything runs on the engine's worker with the core lock held.
#include <cstdint>

#include "engine/local/TaskProcessSMBase.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CTaskManager;
class CZVMessage_SM_GetDeviceInfoRequest;
class CZVMessage_SM_GetDeviceInfoReply;
}
class CLocalDevice;

class CTaskProcessSMGetDeviceInfo : public CTaskProcessSMBase {
public:
    static constexpr uint16_t kTaskKind = 0x3101;
    static constexpr const char* kTaskName = "CTaskProcessSMGetDeviceInfo";
    static constexpr uint32_t kAnswerTimeoutMs = 2000;
    static constexpr uint32_t kAnswerRetries = 0;

    // Request codes.
    static constexpr uint16_t kRequestName = 0x0101;
    static constexpr uint16_t kRequestIdentity = 0x0302;
    static constexpr uint16_t kRequestInputFirst = 0x0024;
    static constexpr uint16_t kRequestInputNext = 0x0225;
    static constexpr uint16_t kRequestInputPrevious = 0x022A;
    static constexpr uint16_t kRequestInputLast = 0x0041;
    static constexpr uint16_t kRequestInputExact = 0x0204;
    static constexpr uint16_t kRequestOutputFirst = 0x0026;
    static constexpr uint16_t kRequestOutputNext = 0x0227;
    static constexpr uint16_t kRequestOutputPrevious = 0x022B;
    static constexpr uint16_t kRequestOutputLast = 0x0042;
    static constexpr uint16_t kRequestOutputExact = 0x0203;
    static constexpr uint16_t kRequestDestination = 0x0605;
    static constexpr uint16_t kRequestRecordingDestination = 0x0606;
    static constexpr uint16_t kRequestInfoItem = 0x0328;
    static constexpr uint16_t kRequestInfoItemByKey = 0x0128;
    static constexpr uint16_t kRequestParameterFirst = 0x1131;
    static constexpr uint16_t kRequestParameterNext = 0x3133;
    static constexpr uint16_t kRequestParameterPrevious = 0x3132;
    static constexpr uint16_t kRequestParameterExact = 0x2034;
    static constexpr uint16_t kRequestParameterLast = 0x113D;
    static constexpr uint16_t kRequestValueEntry = 0x2336;
    static constexpr uint16_t kRequestControllerFirst = 0x1138;
    static constexpr uint16_t kRequestControllerNext = 0x513A;
    static constexpr uint16_t kRequestControllerPrevious = 0x5139;
    static constexpr uint16_t kRequestControllerExact = 0x403B;
    static constexpr uint16_t kRequestControllerLast = 0x113E;
    static constexpr uint16_t kRequestSelectorTexts = 0x0940;
    static constexpr uint16_t kRequestSelectorText = 0x0937;
    static constexpr uint16_t kRequestIndexListTexts = 0x033F;
    static constexpr uint16_t kRequestIndexListText = 0x033C;

    // Lookup modes.
    static constexpr uint32_t kModeFirst = 1;
    static constexpr uint32_t kModeNext = 2;
    static constexpr uint32_t kModePrevious = 3;
    static constexpr uint32_t kModeLast = 4;
    static constexpr uint32_t kModeExact = 5;

    // Which port the identity request names (operand2).
    static constexpr uint16_t kIdentityOfDevice = 0;
    static constexpr uint16_t kIdentityOfOutput = 1;
    static constexpr uint16_t kIdentityOfInput = 2;
    static constexpr uint16_t kAnyPort = 0xFFFF;

    // Reply kinds this task sets without a setter of the message.
    static constexpr uint32_t kContentsTextProperty = 0x00020116;
    static constexpr uint32_t kContentsNumericProperty = 0x00820017;

    // Results of the completions.
    static constexpr int kCompleteTaken = 0;
    static constexpr int kCompleteFull = 8;
    static constexpr int kCompleteNotServed = 10;

    // Starts the answer of `device` to the request from `asking`. The task while a lookup still has
    // to complete it; null when the answer went out at once or nothing could be started.
    static CTaskProcessSMGetDeviceInfo* Start(CLocalDevice* device, const ZVNS::DeviceID& asking,
                                              const ZVG::CZVMessage_SM_GetDeviceInfoRequest& request,
                                              ZVG::CTaskManager& taskManager);

    // The request's values, for the lookups.
    uint16_t GetRequest() const { return m_request; }
    const ZVNS::SectionID& GetSectionFilter() const { return m_sectionFilter; }
    const ZVNS::ParameterID& GetParameterID() const { return m_parameter; }
    const ZVNS::ControllerID& GetControllerID() const { return m_controller; }
    uint16_t GetListId() const { return m_listId; }
    uint16_t GetItem() const { return m_item; }
    // The reply inside the answer frame; null when it could not be built.
    ZVG::CZVMessage_SM_GetDeviceInfoReply* GetReply() const { return m_reply; }

    // Completions: 0 taken, 8 the reply was full (the list ends with what it holds; the entry is
    // not sent), 10 this completion does not serve the request or the reply has gone already
    // (nothing changes).
    int CompleteTextProperty(const ZVNS::UTF8String& text, uint16_t key);
    int CompleteNumericProperty(uint64_t number, uint16_t key);
    int CompleteValueParameterInfo(const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                   const ZVNS::UTF8String& text1, const ZVNS::SectionID& section, uint16_t a,
                                   uint16_t b, const ZVNS::UTF8String& text2, const ZVNS::UTF8String& text3,
                                   uint16_t c, uint16_t d, uint16_t e, uint16_t f);
    int CompleteSelectorParameterInfo(const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                      const ZVNS::SectionID& section, uint16_t a, uint16_t b, uint16_t c,
                                      uint16_t d, uint16_t e, uint16_t f);
    int CompleteTextParameterInfo(const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                  const ZVNS::SectionID& section, uint16_t a, uint16_t b, uint16_t c, uint16_t d);
    int CompleteControllerInfo(const ZVNS::ControllerID& controller, const ZVNS::UTF8String& name,
                               const ZVNS::SectionID& section, const uint16_t (&numbers)[6]);
    int CompleteValueEntry(const ZVNS::Value& a, const ZVNS::Value& b, const ZVNS::Value& c);
    // Called once per item from the asked one on; `last` on the list's last item.
    int CompleteIndexListText(const ZVNS::UTF8String& text, bool last);
    int CompleteSelectorText(uint16_t value, const ZVNS::UTF8String& text, bool last);

    // Whatever the reply holds is sent, whatever the reason the task ends.
    void OnEnd(bool failed) override;

    // Wire forms of the identifiers in the reply's selectors.
    static void SectionToSelector(const ZVNS::SectionID& section, uint16_t (&selector)[5]);
    static ZVNS::SectionID SectionFromSelector(const uint16_t (&selector)[5]);
    static void ParameterToSelector(const ZVNS::ParameterID& parameter, uint16_t (&selector)[4]);
    static ZVNS::ParameterID ParameterFromSelector(const uint16_t (&selector)[4]);
    // The first two words exchanged.
    static void ControllerToSelector(const ZVNS::ControllerID& controller, uint16_t (&selector)[3]);
    static ZVNS::ControllerID ControllerFromSelector(const uint16_t (&selector)[3]);

private:
    explicit CTaskProcessSMGetDeviceInfo(CVESKCore* core) : CTaskProcessSMBase(core, kTaskKind, kTaskName) {}

    // Sends the reply (once) and finishes the task.
    void Finish();
    bool IsOpen() const { return m_reply && !IsFinished(); }
    bool IsParameterRequest() const;
    bool IsControllerRequest() const;
    // Direct answers; each leaves `contents` 0 when the item does not exist.
    void AnswerIdentity(CLocalDevice* device, uint16_t port, uint16_t of);
    void AnswerInput(CLocalDevice* device, uint16_t index);
    void AnswerOutput(CLocalDevice* device, uint16_t index);
    void AnswerDestination(CLocalDevice* device, uint16_t outputIndex, uint16_t n, bool recording);
    // Delegated answers: true when the lookup found the item (and has completed the reply or will).
    bool AskParameter(CLocalDevice* device, uint16_t inputIndex);
    bool AskController(CLocalDevice* device, uint16_t outputIndex);

    uint16_t m_request = 0;
    ZVNS::SectionID m_sectionFilter;
    ZVNS::ParameterID m_parameter;
    ZVNS::ControllerID m_controller;
    uint16_t m_listId = 0;
    uint16_t m_item = 0;
    ZVG::CZVMessage_SM_GetDeviceInfoReply* m_reply = nullptr; // owned by m_answer
    bool m_listBegun = false;
    bool m_sent = false;
};
