/*
 * Answers a device-information request addressed to a local device. Start creates the task, builds
 * an empty reply in the answer frame and registers the task with the task manager. Some questions
 * (name, identity, ports, destinations) are filled in at once and sent. Others go to the device or
 * core lookups, which complete the task now or later through the Complete methods. Each Complete
 * method checks that the task is open and that the request kind matches, fills the reply and calls
 * Finish, which sends the answer at most once. The selector helpers move section, parameter and
 * controller identifiers to and from the fixed 16-bit word arrays carried in request and reply.
 */
#include "engine/local/TaskProcessSMGetDeviceInfo.h"

#include <new>

#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/tasks/TaskManager.h"

namespace {

using Reply = ZVG::CZVMessage_SM_GetDeviceInfoReply;

const char* TextOf(const ZVNS::UTF8String& text) { return text.GetText(); }

// The request codes of one port kind (inputs or outputs) that walk its ports.
struct PortRequests {
    uint16_t first, next, previous, last;
};

// The port a first/last/next/previous request names, or the one at the index for any other; a
// pipe index names none.
template <class Port>
Port* PickPort(CPortCollection<Port>& ports, uint16_t request, const PortRequests& codes, uint16_t index)
{
    // First and last are checked before the pipe bit, so they ignore the index entirely. Next,
    // previous and any other code given a pipe index get no port.
    if (request == codes.first)
        return ports.GetFirst();
    if (request == codes.last)
        return ports.GetLast();
    if (index & kPortIndexPipeBit)
        return nullptr;
    if (request == codes.next)
        return ports.GetNext(index);
    if (request == codes.previous)
        return ports.GetPrevious(index);
    // Exact and any code not in the struct look the index up directly.
    return ports.Get(index);
}

// The request codes of one information kind (parameters or controllers), each with its find mode.
struct InfoRequests {
    uint16_t next, previous, last, exact;
};

// The first request is not in InfoRequests, so it and any unlisted code fall through to
// kModeFirst.
uint32_t InfoModeOf(uint16_t request, const InfoRequests& codes)
{
    if (request == codes.next)
        return CTaskProcessSMGetDeviceInfo::kModeNext;
    if (request == codes.previous)
        return CTaskProcessSMGetDeviceInfo::kModePrevious;
    if (request == codes.last)
        return CTaskProcessSMGetDeviceInfo::kModeLast;
    if (request == codes.exact)
        return CTaskProcessSMGetDeviceInfo::kModeExact;
    return CTaskProcessSMGetDeviceInfo::kModeFirst;
}

// Asks the port at the index (none for a pipe index); with `everyPort`, the ports of the filter's
// type in order until one answers or the task ends.
template <class Port, class Answer>
bool AskPorts(CPortCollection<Port>& ports, uint16_t index, bool everyPort, const ZVNS::SectionID& filter,
              const ZVG::CBaseTask& task, Answer answer)
{
    if (everyPort) {
        // The finished check matters because an answer may complete the task synchronously through
        // a Complete method. Once that happens, later ports must not be asked.
        for (uint32_t i = 0; i < ports.GetCount() && !task.IsFinished(); ++i) {
            Port* port = ports.GetAt(i);
            if (port && CVESKCore::TypeFilterMatch(filter.type, port->GetSection().type) && answer(port))
                return true;
        }
        return false;
    }
    // A pipe index, or an index with no port, answers false without calling the lookup.
    Port* port = index & kPortIndexPipeBit ? nullptr : ports.Get(index);
    return port && answer(port);
}

} // namespace

// ---- wire forms of the identifiers -----------------------------------------------------------------

void CTaskProcessSMGetDeviceInfo::SectionToSelector(const ZVNS::SectionID& section, uint16_t (&selector)[5])
{
    // Each 32-bit type half is split low word first. For example, TypeLow 0x00020001 gives
    // selector[0] = 0x0001 and selector[1] = 0x0002; SectionFromSelector joins them back in the
    // same order.
    selector[0] = uint16_t(section.TypeLow());
    selector[1] = uint16_t(section.TypeLow() >> 16);
    selector[2] = uint16_t(section.TypeHigh());
    selector[3] = uint16_t(section.TypeHigh() >> 16);
    selector[4] = section.index;
}

ZVNS::SectionID CTaskProcessSMGetDeviceInfo::SectionFromSelector(const uint16_t (&selector)[5])
{
    ZVNS::SectionID section;
    section.SetType(uint32_t(selector[0]) | (uint32_t(selector[1]) << 16),
                    uint32_t(selector[2]) | (uint32_t(selector[3]) << 16));
    section.index = selector[4];
    return section;
}

void CTaskProcessSMGetDeviceInfo::ParameterToSelector(const ZVNS::ParameterID& parameter, uint16_t (&selector)[4])
{
    // The field order here must match ParameterFromSelector, so that a parameter survives the
    // round trip.
    selector[0] = parameter.inputIndex;
    selector[1] = uint16_t(parameter.kind);
    selector[2] = parameter.number;
    selector[3] = parameter.item;
}

ZVNS::ParameterID CTaskProcessSMGetDeviceInfo::ParameterFromSelector(const uint16_t (&selector)[4])
{
    ZVNS::ParameterID parameter;
    parameter.inputIndex = selector[0];
    parameter.kind = selector[1];
    parameter.number = selector[2];
    parameter.item = selector[3];
    return parameter;
}

void CTaskProcessSMGetDeviceInfo::ControllerToSelector(const ZVNS::ControllerID& controller, uint16_t (&selector)[3])
{
    // The first two words are swapped on the wire, and ControllerFromSelector swaps them back. For
    // example, selector {3, 7, 9} becomes words {7, 3, 9}, and AskController then reads output
    // index 3 from words[1].
    selector[0] = controller.words[1];
    selector[1] = controller.words[0];
    selector[2] = controller.words[2];
}

ZVNS::ControllerID CTaskProcessSMGetDeviceInfo::ControllerFromSelector(const uint16_t (&selector)[3])
{
    ZVNS::ControllerID controller;
    controller.words[0] = selector[1];
    controller.words[1] = selector[0];
    controller.words[2] = selector[2];
    return controller;
}

// ---- start -------------------------------------------------------------------------------------------

CTaskProcessSMGetDeviceInfo* CTaskProcessSMGetDeviceInfo::Start(CLocalDevice* device, const ZVNS::DeviceID& asking,
                                                                const ZVG::CZVMessage_SM_GetDeviceInfoRequest& request,
                                                                ZVG::CTaskManager& taskManager)
{
    // Without a device or core no task exists and nothing is sent.
    if (!device || !device->GetCore())
        return nullptr;
    auto* task = new (std::nothrow) CTaskProcessSMGetDeviceInfo(device->GetCore());
    if (!task)
        return nullptr; // the asking side times out
    // The reply must be built before the switch below, which writes into m_reply. A null m_reply
    // means the frame could not hold the reply.
    task->m_reply = task->m_answer.BuildSM_GetDeviceInfoReply(device->GetID(), asking, request.transactionId);
    ZVG::CTaskManager::StartTask(device, &taskManager, task, device->GetID(), nullptr, kAnswerTimeoutMs,
                                 kAnswerRetries, nullptr);
    // Without a reply there is nothing to fill. The already registered task is terminated and no
    // pointer is returned.
    if (!task->m_reply) {
        task->Terminate();
        return nullptr;
    }
    // Stored before the switch, because PickPort, InfoModeOf, the Ask methods and every Complete
    // guard read m_request.
    task->m_request = request.request;

    // The immediate cases fill the reply and break to Finish below, which sends it. A null return
    // here therefore means the answer is already out, not that the request failed.
    switch (request.request) {
    case kRequestName:
        // operand1 selects which name is sent and is echoed in the reply.
        task->m_reply->SetKind00020101(request.operand1, TextOf(device->GetNameText(request.operand1)));
        break;
    case kRequestIdentity:
        // Here operand1 is the port index and operand2 chooses whose identity is sent.
        task->AnswerIdentity(device, request.operand1, request.operand2);
        break;
    case kRequestInputFirst:
    case kRequestInputNext:
    case kRequestInputPrevious:
    case kRequestInputLast:
    case kRequestInputExact:
        task->AnswerInput(device, request.operand2);
        break;
    case kRequestOutputFirst:
    case kRequestOutputNext:
    case kRequestOutputPrevious:
    case kRequestOutputLast:
    case kRequestOutputExact:
        task->AnswerOutput(device, request.operand2);
        break;
    case kRequestDestination:
    case kRequestRecordingDestination:
        // operand2 is the output index and operand3 the position in the chosen destination list.
        task->AnswerDestination(device, request.operand2, request.operand3,
                                request.request == kRequestRecordingDestination);
        break;
    default: {
        // Delegated answers: the lookup completes the reply now or later.
        task->m_sectionFilter = SectionFromSelector(request.selectorA);
        task->m_parameter = ParameterFromSelector(request.selectorB);
        task->m_controller = ControllerFromSelector(request.selectorC);
        bool found = false;
        CVESKCore& core = *device->GetCore();
        switch (request.request) {
        case kRequestInfoItem:
            // For a plain info item, operand2 carries the find mode. The by-key form always uses
            // exact mode.
            found = device->AnswerInfoItem(request.operand1, task, request.operand2);
            break;
        case kRequestInfoItemByKey:
            found = device->AnswerInfoItem(request.operand1, task, kModeExact);
            break;
        case kRequestParameterFirst:
        case kRequestParameterNext:
        case kRequestParameterPrevious:
        case kRequestParameterLast:
        case kRequestParameterExact:
            found = task->AskParameter(device, request.operand1);
            break;
        case kRequestValueEntry:
            found = core.AnswerParameterValueEntry(device, task, request.operand1, request.operand2);
            break;
        case kRequestControllerFirst:
        case kRequestControllerNext:
        case kRequestControllerPrevious:
        case kRequestControllerLast:
        case kRequestControllerExact:
            found = task->AskController(device, request.operand1);
            break;
        case kRequestSelectorTexts:
        case kRequestSelectorText:
            // The operand order differs between the two text families. Selector texts take the
            // item from operand1 and the list from operand4, while index-list texts take the list
            // from operand1 and the item from operand2.
            task->m_item = request.operand1;
            task->m_listId = request.operand4;
            found = core.AnswerSelectorTexts(task);
            break;
        case kRequestIndexListTexts:
        case kRequestIndexListText:
            task->m_listId = request.operand1;
            task->m_item = request.operand2;
            found = core.AnswerIndexListTexts(task);
            break;
        default:
            break; // unknown question: an empty reply at once
        }
        // A task is handed back only when a lookup took it and has not completed it yet. A
        // synchronous completion already called Finish, so the Finish below only marks it finished
        // again, since m_sent is set.
        if (found && !task->IsFinished())
            return task;
        break;
    }
    }
    // When nothing was found, the reply goes out with whatever was set, possibly nothing beyond
    // its header.
    task->Finish();
    return nullptr;
}

void CTaskProcessSMGetDeviceInfo::AnswerIdentity(CLocalDevice* device, uint16_t port, uint16_t of)
{
    CVESKCore& core = *device->GetCore();
    ZVNS::UTF8String text;
    switch (of) {
    case kIdentityOfDevice:
        text = device->GetNameText(CLocalDevice::kNameDisplay);
        break;
    case kIdentityOfOutput:
    case kIdentityOfInput:
        // For a port, the text is the device's full name, a slash and the port's name. For
        // example, full name A and input B give "A/B". A pipe index or missing port leaves just
        // "A/".
        text = device->GetFullName();
        text.Append("/");
        if (port & kPortIndexPipeBit)
            break;
        if (of == kIdentityOfOutput) {
            if (Output* output = device->GetOutputs().Get(port))
                text.Append(output->GetName());
        } else if (Input* input = device->GetInputs().Get(port)) {
            text.Append(input->GetNameRef());
        }
        break;
    default:
        break;
    }
    // The flags and names are sent for every value of `of`. An unknown value only leaves the
    // identity text empty.
    m_reply->SetKind0001F302(device->GetParentDeviceID(), device->GetOwnInputFlags(), device->GetOwnOutputFlags(),
                             device->GetFlags(), device->GetAllInputFlags(), device->GetAllOutputFlags(),
                             device->GetAggregateFlags(), device->GetOptions(), core.GetGroups(), TextOf(text),
                             TextOf(core.GetApplicationNameText()));
}

void CTaskProcessSMGetDeviceInfo::AnswerInput(CLocalDevice* device, uint16_t index)
{
    static constexpr PortRequests kInputRequests{kRequestInputFirst, kRequestInputNext, kRequestInputPrevious,
                                                 kRequestInputLast};
    Input* input = PickPort(device->GetInputs(), m_request, kInputRequests, index);
    // With no port the reply is left unfilled and Start sends it as built.
    if (!input)
        return;
    uint16_t section[5];
    SectionToSelector(input->GetSection(), section);
    m_reply->SetKind10022104(TextOf(input->GetNameRef()), input->GetIndex(), input->GetFlags(), section);
}

void CTaskProcessSMGetDeviceInfo::AnswerOutput(CLocalDevice* device, uint16_t index)
{
    static constexpr PortRequests kOutputRequests{kRequestOutputFirst, kRequestOutputNext, kRequestOutputPrevious,
                                                  kRequestOutputLast};
    Output* output = PickPort(device->GetOutputs(), m_request, kOutputRequests, index);
    if (!output)
        return;
    uint16_t section[5];
    SectionToSelector(output->GetSection(), section);
    // Unlike inputs, outputs also send the name of their section.
    m_reply->SetKind10024303(TextOf(output->GetName()), output->GetIndex(), output->GetFlags(), section,
                             TextOf(device->GetSectionName(output->GetSection())));
}

void CTaskProcessSMGetDeviceInfo::AnswerDestination(CLocalDevice* device, uint16_t outputIndex, uint16_t n,
                                                    bool recording)
{
    // A pipe index, a missing output, a position past the chosen list's count or a null
    // destination device each leave the reply unfilled.
    Output* output = outputIndex & kPortIndexPipeBit ? nullptr : device->GetOutputs().Get(outputIndex);
    if (!output)
        return;
    const uint16_t count = recording ? output->GetRecordingDestinationCount() : output->GetDestinationCount();
    if (n >= count)
        return;
    const ZVNS::Endpoint destination = recording ? output->GetRecordingDestination(n) : output->GetDestination(n);
    if (destination.device.IsNull())
        return;
    m_reply->SetKind001E1005(outputIndex, n, destination.port, destination.disabled, destination.device);
}

bool CTaskProcessSMGetDeviceInfo::AskParameter(CLocalDevice* device, uint16_t inputIndex)
{
    static constexpr InfoRequests kParameterRequests{kRequestParameterNext, kRequestParameterPrevious,
                                                     kRequestParameterLast, kRequestParameterExact};
    CVESKCore& core = *device->GetCore();
    const uint32_t mode = InfoModeOf(m_request, kParameterRequests);
    // The exact form takes the input index from the decoded parameter selector, not from operand1.
    if (m_request == kRequestParameterExact)
        inputIndex = m_parameter.inputIndex;
    // Only the last request with kAnyPort scans every input, in order. Every other request asks
    // the single input at the index.
    const bool everyPort = m_request == kRequestParameterLast && inputIndex == kAnyPort;
    // The lambda captures core and mode by reference, which is sound because AskPorts calls it
    // before returning.
    return AskPorts(device->GetInputs(), inputIndex, everyPort, m_sectionFilter, *this,
                    [&](Input* input) { return core.AnswerParameterInfo(input, this, mode); });
}

bool CTaskProcessSMGetDeviceInfo::AskController(CLocalDevice* device, uint16_t outputIndex)
{
    static constexpr InfoRequests kControllerRequests{kRequestControllerNext, kRequestControllerPrevious,
                                                      kRequestControllerLast, kRequestControllerExact};
    CVESKCore& core = *device->GetCore();
    const uint32_t mode = InfoModeOf(m_request, kControllerRequests);
    // The exact form takes the output index from words[1], which travels as the first controller
    // selector word.
    if (m_request == kRequestControllerExact)
        outputIndex = m_controller.words[1];
    const bool everyPort = m_request == kRequestControllerLast && outputIndex == kAnyPort;
    return AskPorts(device->GetOutputs(), outputIndex, everyPort, m_sectionFilter, *this,
                    [&](Output* output) { return core.AnswerControllerInfo(output, this, mode); });
}

// ---- end and completions ---------------------------------------------------------------------------------

void CTaskProcessSMGetDeviceInfo::Finish()
{
    // m_sent makes sending happen at most once. Every later call, and a call with no reply, only
    // marks the task finished.
    if (m_sent || !m_reply) {
        MarkFinished();
        return;
    }
    m_sent = true;
    SendAnswer();
}

void CTaskProcessSMGetDeviceInfo::OnEnd(bool)
{
    // Time-out, abort or shutdown: what the reply holds goes out (often nothing).
    Finish();
}

bool CTaskProcessSMGetDeviceInfo::IsParameterRequest() const
{
    switch (m_request) {
    case kRequestParameterFirst:
    case kRequestParameterNext:
    case kRequestParameterPrevious:
    case kRequestParameterLast:
    case kRequestParameterExact:
        return true;
    default:
        return false;
    }
}

bool CTaskProcessSMGetDeviceInfo::IsControllerRequest() const
{
    switch (m_request) {
    case kRequestControllerFirst:
    case kRequestControllerNext:
    case kRequestControllerPrevious:
    case kRequestControllerLast:
    case kRequestControllerExact:
        return true;
    default:
        return false;
    }
}

int CTaskProcessSMGetDeviceInfo::CompleteTextProperty(const ZVNS::UTF8String& text, uint16_t key)
{
    // An answer that does not fit this request's kind leaves the reply untouched and reports
    // kCompleteNotServed.
    if (!IsOpen() || (m_request != kRequestInfoItem && m_request != kRequestInfoItemByKey))
        return kCompleteNotServed;
    m_reply->SetContents(kContentsTextProperty);
    m_reply->shorts[0] = key;
    m_reply->SetTextA(TextOf(text));
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteNumericProperty(uint64_t number, uint16_t key)
{
    if (!IsOpen() || (m_request != kRequestInfoItem && m_request != kRequestInfoItemByKey))
        return kCompleteNotServed;
    m_reply->SetContents(kContentsNumericProperty);
    m_reply->shorts[0] = key;
    // The 64-bit number goes as two 32-bit halves, low first. For example, 0x0000000500000007
    // gives value64[0] = 7 and value64[1] = 5.
    m_reply->value64[0] = uint32_t(number);
    m_reply->value64[1] = uint32_t(number >> 32);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteValueParameterInfo(const ZVNS::ParameterID& parameter,
                                                            const ZVNS::UTF8String& name,
                                                            const ZVNS::UTF8String& text1,
                                                            const ZVNS::SectionID& section, uint16_t a, uint16_t b,
                                                            const ZVNS::UTF8String& text2,
                                                            const ZVNS::UTF8String& text3, uint16_t c, uint16_t d,
                                                            uint16_t e, uint16_t f)
{
    if (!IsOpen() || !IsParameterRequest())
        return kCompleteNotServed;
    uint16_t selectorA[5];
    uint16_t selectorB[4];
    SectionToSelector(section, selectorA);
    ParameterToSelector(parameter, selectorB);
    const uint16_t shorts[6] = {a, b, c, d, e, f};
    m_reply->SetKind187E0F18(selectorA, selectorB, TextOf(name), TextOf(text1), TextOf(text2), TextOf(text3),
                             shorts);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteSelectorParameterInfo(const ZVNS::ParameterID& parameter,
                                                               const ZVNS::UTF8String& name,
                                                               const ZVNS::SectionID& section, uint16_t a,
                                                               uint16_t b, uint16_t c, uint16_t d, uint16_t e,
                                                               uint16_t f)
{
    if (!IsOpen() || !IsParameterRequest())
        return kCompleteNotServed;
    uint16_t selectorA[5];
    uint16_t selectorB[4];
    SectionToSelector(section, selectorA);
    ParameterToSelector(parameter, selectorB);
    // The selector-item list's id travels last.
    const uint16_t shorts[6] = {a, b, d, e, f, c};
    m_reply->SetKind187E0119(selectorA, selectorB, TextOf(name), shorts);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteTextParameterInfo(const ZVNS::ParameterID& parameter,
                                                           const ZVNS::UTF8String& name,
                                                           const ZVNS::SectionID& section, uint16_t a, uint16_t b,
                                                           uint16_t c, uint16_t d)
{
    if (!IsOpen() || !IsParameterRequest())
        return kCompleteNotServed;
    uint16_t selectorA[5];
    uint16_t selectorB[4];
    SectionToSelector(section, selectorA);
    ParameterToSelector(parameter, selectorB);
    m_reply->SetKind181E011A(selectorA, selectorB, TextOf(name), a, b, c, d);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteControllerInfo(const ZVNS::ControllerID& controller,
                                                        const ZVNS::UTF8String& name, const ZVNS::SectionID& section,
                                                        const uint16_t (&numbers)[6])
{
    if (!IsOpen() || !IsControllerRequest())
        return kCompleteNotServed;
    uint16_t selectorA[5];
    uint16_t selectorC[3];
    SectionToSelector(section, selectorA);
    ControllerToSelector(controller, selectorC);
    m_reply->SetKind307E0120(selectorA, selectorC, TextOf(name), numbers);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteValueEntry(const ZVNS::Value& a, const ZVNS::Value& b, const ZVNS::Value& c)
{
    if (!IsOpen() || m_request != kRequestValueEntry)
        return kCompleteNotServed;
    uint16_t selectorB[4];
    // The parameter comes from the request's selector B, stored in Start, not from the lookup.
    ParameterToSelector(m_parameter, selectorB);
    m_reply->SetKind0F00001E(selectorB, a, b, c);
    Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteIndexListText(const ZVNS::UTF8String& text, bool last)
{
    if (!IsOpen() || (m_request != kRequestIndexListText && m_request != kRequestIndexListTexts))
        return kCompleteNotServed;
    // The single-text form fills one reply and finishes. The list form below gathers texts over
    // several calls.
    if (m_request == kRequestIndexListText) {
        m_reply->SetKind00060121(TextOf(text), m_listId, m_item);
        Finish();
        return kCompleteTaken;
    }
    // The first accepted text opens the list with its id and item. m_listBegun is set only after a
    // successful add, so a failed opening never marks the list as begun.
    const bool added = m_listBegun ? m_reply->AddText(TextOf(text))
                                   : m_reply->BeginTextList(m_listId, m_item, TextOf(text));
    if (!added) {
        // The list ends with what fits; the asking side sees its last entry as the end.
        Finish();
        return kCompleteFull;
    }
    m_listBegun = true;
    // Without last, the task stays open for the next text.
    if (last)
        Finish();
    return kCompleteTaken;
}

int CTaskProcessSMGetDeviceInfo::CompleteSelectorText(uint16_t value, const ZVNS::UTF8String& text, bool last)
{
    if (!IsOpen() || (m_request != kRequestSelectorText && m_request != kRequestSelectorTexts))
        return kCompleteNotServed;
    // As for index lists, the single form answers one value and text, while the list form gathers
    // value and text pairs until last or until the frame is full.
    if (m_request == kRequestSelectorText) {
        m_reply->SetKind000E011F(m_item, value, m_listId, TextOf(text));
        Finish();
        return kCompleteTaken;
    }
    const bool added = m_listBegun ? m_reply->AddIndexedText(value, TextOf(text))
                                   : m_reply->BeginIndexedTextList(m_listId, m_item, value, TextOf(text));
    // A pair that does not fit ends the list with the pairs already added, and kCompleteFull tells
    // the caller that this pair was not taken.
    if (!added) {
        Finish();
        return kCompleteFull;
    }
    m_listBegun = true;
    if (last)
        Finish();
    return kCompleteTaken;
}
