/*
 * Runs the remote proxy's asynchronous queries as tasks of the core's task manager. Each public
 * RemoteDevice query takes the core lock through QueryFrame and rejects a missing core, an
 * unreachable device or a null handler. It then fills request values and passes a newly allocated
 * task to Launch or a similar starter, which lists it, clears its start delay and wakes the
 * worker; the task pointer becomes the request handle. Replies arrive in OnInfo, OnReply or
 * OnAnswer, which check the reply's contents code, turn wire words back into IDs and call the
 * handler inside Timed. The handler field is cleared first, so ReportFailure or OnEnd find none to
 * call again. Signal queries are matched to incoming service messages by PassSignalToQueries, and
 * snapshot tasks carry setup-data chunks.
 */
#include "engine/remote/RemoteQuery.h"

#include <new>

#include "engine/local/IndexSelectorLists.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/remote/RemoteSearchSection.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "protocol/tasks/TaskManager.h"

using Reply = ZVG::CZVMessage_SM_GetDeviceInfoReply;

namespace {

// The core lock for the length of a query operation.
class QueryFrame {
public:
    // Takes the core lock through the proxy for the frame's lifetime, so every early return in a
    // starter lets it go.
    explicit QueryFrame(RemoteDevice& proxy) : m_proxy(proxy) { m_proxy.LockCore(); }
    ~QueryFrame() { m_proxy.UnlockCore(); }
    QueryFrame(const QueryFrame&) = delete;
    QueryFrame& operator=(const QueryFrame&) = delete;

private:
    RemoteDevice& m_proxy;
};

// A section travels as its type's low word, its high word, then its index.
ZVNS::SectionID SectionFromWire(const uint16_t (&a)[ZVG::kDeviceInfoSelectorAWords])
{
    // Example: words {0x5678, 0x1234, 0x0002, 0x0001, 7} give type low 0x12345678, type high
    // 0x00010002 and index 7.
    ZVNS::SectionID section;
    section.SetType(uint32_t(a[0]) | uint32_t(a[1]) << 16, uint32_t(a[2]) | uint32_t(a[3]) << 16);
    section.index = a[4];
    return section;
}

void SectionToWire(const ZVNS::SectionID& section, uint16_t (&a)[ZVG::kDeviceInfoSelectorAWords])
{
    // The inverse of SectionFromWire: each 32-bit type half is split into its low and high 16
    // bits, low first.
    a[0] = uint16_t(section.TypeLow());
    a[1] = uint16_t(section.TypeLow() >> 16);
    a[2] = uint16_t(section.TypeHigh());
    a[3] = uint16_t(section.TypeHigh() >> 16);
    a[4] = section.index;
}

// A parameter travels as input index, kind (low 16 bits), number, item.
ZVNS::ParameterID ParameterFromWire(const uint16_t (&b)[ZVG::kDeviceInfoSelectorBWords])
{
    ZVNS::ParameterID parameter;
    parameter.inputIndex = b[0];
    parameter.kind = b[1];
    parameter.number = b[2];
    parameter.item = b[3];
    return parameter;
}

void ParameterToWire(const ZVNS::ParameterID& parameter, uint16_t (&b)[ZVG::kDeviceInfoSelectorBWords])
{
    b[0] = parameter.inputIndex;
    b[1] = uint16_t(parameter.kind);
    b[2] = parameter.number;
    b[3] = parameter.item;
}

// A controller travels with its first two words exchanged.
ZVNS::ControllerID ControllerFromWire(const uint16_t (&c)[ZVG::kDeviceInfoSelectorCWords])
{
    ZVNS::ControllerID controller;
    // Example: an ID with words {A, B, C} travels as {B, A, C}; ControllerToWire swaps them back
    // the same way, so a round trip gives the same ID.
    controller.words[0] = c[1];
    controller.words[1] = c[0];
    controller.words[2] = c[2];
    return controller;
}

void ControllerToWire(const ZVNS::ControllerID& controller, uint16_t (&c)[ZVG::kDeviceInfoSelectorCWords])
{
    c[0] = controller.words[1];
    c[1] = controller.words[0];
    c[2] = controller.words[2];
}

bool ModeInRange(uint32_t mode)
{
    // Both bounds are inclusive; callers index the request tables with mode - kQueryModeFirst, so
    // only modes passing this check may be used as an index.
    return mode >= kQueryModeFirst && mode <= kQueryModeLast;
}

// The empty text given to handlers in failure results.
const ZVNS::UTF8String kNoText;

// Starts a device-information task; a task that cannot start is discarded without a call.
ZVG::CBaseTask* Launch(CTaskDeviceInfoQuery* task, const ZVG::CTaskGetDeviceInfo::RequestValues& values,
                       void* context = nullptr)
{
    // A null task, from a failed nothrow allocation, gives a null request handle.
    if (!task)
        return nullptr;
    if (!task->StartQuery(values, context)) {
        // A task whose start failed was never listed, so it is deleted here rather than by the
        // task manager.
        delete task;
        return nullptr;
    }
    return task;
}

} // namespace

// ---- the shared part of the device-information queries -------------------------------------------

CTaskDeviceInfoQuery::CTaskDeviceInfoQuery(uint16_t kind, const char* name, RemoteDevice* proxy,
                                           bool countsStatistics)
    : CTaskGetDeviceInfo(kind, name), m_core(proxy ? proxy->GetCore() : nullptr), m_proxy(proxy),
      m_countsStatistics(countsStatistics)
{
}

// Elapsed time goes into the proxy's query statistics only for a task built to count statistics
// that StartQuery managed to list and that still has its object. A task deleted by Launch after a
// failed start adds nothing.
CTaskDeviceInfoQuery::~CTaskDeviceInfoQuery()
{
    // The proxy is the task's object: the base class releases it after this.
    if (m_countsStatistics && m_listed && m_proxy && object)
        m_proxy->AddQueryStatistics(GetElapsedUs());
}

bool CTaskDeviceInfoQuery::StartQuery(const RequestValues& values_, void* context_)
{
    // Without a core or a proxy the query cannot start, and Launch deletes the task.
    if (!m_core || !m_proxy)
        return false;
    // The root device is the sender, the proxy's device the target, and the proxy the task's
    // object.
    if (!Start(m_core->GetRootDeviceID(), m_proxy->device, true, values_, &m_core->GetTaskManager(), nullptr,
               m_proxy, context_))
        return false;
    // Marks the task as listed with the task manager, which the destructor checks before counting
    // statistics.
    m_listed = true;
    // Out on the worker's next pass rather than after the default delay.
    SetStartDelayMs(kStartDelayNow);
    m_core->WakeWorker();
    return true;
}

void CTaskDeviceInfoQuery::OnEnd(bool failed)
{
    // A failed end reports the failure result; a normal end only drops the handler, which has
    // already been answered.
    if (failed)
        ReportFailure();
    else
        DropHandler();
}

template <class Call>
void CTaskDeviceInfoQuery::Timed(Call call)
{
    // Without a core the handler is called with no lock and no timing.
    if (!m_core) {
        call();
        return;
    }
    // The lock is held across the handler call, and the callback statistic measures only the time
    // spent inside it.
    CVESKCoreLock frame(*m_core);
    m_core->GetStatistics().callback.Start();
    call();
    m_core->GetStatistics().callback.Stop();
}

// ---- name, property, input and output information -----------------------------------------------

bool CTaskDeviceInfoGetName::OnInfo(Reply* reply)
{
    // A null reply or any other contents code gives the failure result.
    if (!reply || reply->GetContents() != Reply::kContents00020101) {
        ReportFailure();
        return true;
    }
    // Cleared before the call, so a later ReportFailure finds no handler and the handler is called
    // at most once.
    auto* handler = m_handler;
    m_handler = nullptr;
    if (handler) {
        // Status is 1 only when the reply's text is non-empty.
        const uint8_t ok = reply->GetTextA().IsEmpty() ? 0 : 1;
        Timed([&] { handler->OnGetNameResult(this, ok, m_selector, reply->GetTextA()); });
    }
    return true;
}

void CTaskDeviceInfoGetName::ReportFailure()
{
    auto* handler = m_handler;
    m_handler = nullptr;
    if (handler)
        Timed([&] { handler->OnGetNameResult(this, 0, m_selector, kNoText); });
}

namespace {
// A property reply must carry one of these two contents codes; anything else, including a null
// reply read as 0, is a failure.
constexpr uint32_t kContentsTextProperty = 0x00020116;
constexpr uint32_t kContentsNumericProperty = 0x00820017;
} // namespace

bool CTaskDeviceInfoGetProperty::OnInfo(Reply* reply)
{
    const uint32_t contents = reply ? reply->GetContents() : 0;
    if (contents != kContentsTextProperty && contents != kContentsNumericProperty) {
        ReportFailure();
        return true;
    }
    auto* handler = m_handler;
    m_handler = nullptr;
    if (!handler)
        return true;
    // The contents code chooses the handler method: a text property passes TextA, a numeric one
    // the two 64-bit values; both pass shorts[0] as the key.
    if (contents == kContentsTextProperty)
        Timed([&] { handler->OnTextPropertyResult(this, 1, reply->shorts[0], reply->GetTextA()); });
    else
        Timed(
            [&] { handler->OnNumericPropertyResult(this, 1, reply->shorts[0], reply->value64[0], reply->value64[1]); });
    return true;
}

void CTaskDeviceInfoGetProperty::ReportFailure()
{
    auto* handler = m_handler;
    m_handler = nullptr;
    // A failure is always reported in the text form, with the key the task was built with.
    if (handler)
        Timed([&] { handler->OnTextPropertyResult(this, 0, m_key, kNoText); });
}

bool CTaskDeviceInfoGetInputOutputInformation::OnInfo(Reply* reply)
{
    const uint32_t contents = reply ? reply->GetContents() : 0;
    // The starters build the task with either an input or an output handler, so the handler that
    // is set decides which contents code is accepted. An input reply passes numbers[1]; an output
    // reply passes numbers[2] and also TextB.
    if (m_input && contents == Reply::kContents10022104) {
        auto* handler = m_input;
        m_input = nullptr;
        const ZVNS::SectionID section = SectionFromWire(reply->selectorA);
        Timed([&] {
            handler->OnInputInfoResult(this, 1, reply->shorts[0], reply->GetTextA(), reply->numbers[1], section);
        });
    } else if (m_output && contents == Reply::kContents10024303) {
        auto* handler = m_output;
        m_output = nullptr;
        const ZVNS::SectionID section = SectionFromWire(reply->selectorA);
        Timed([&] {
            handler->OnOutputInfoResult(this, 1, reply->shorts[0], reply->GetTextA(), reply->numbers[2], section,
                                        reply->GetTextB());
        });
    } else {
        ReportFailure();
    }
    return true;
}

void CTaskDeviceInfoGetInputOutputInformation::ReportFailure()
{
    auto* input = m_input;
    auto* output = m_output;
    m_input = nullptr;
    m_output = nullptr;
    const ZVNS::SectionID none;
    // Only one handler is called: the input one when set, otherwise the output one.
    if (input)
        Timed([&] { input->OnInputInfoResult(this, 0, m_index, kNoText, 0, none); });
    else if (output)
        Timed([&] { output->OnOutputInfoResult(this, 0, m_index, kNoText, 0, none, kNoText); });
}

// ---- destinations ---------------------------------------------------------------------------------

CTaskDeviceInfoGetDestination::~CTaskDeviceInfoGetDestination()
{
    // A destination task ended while the identity is still awaited gives the sub-proxy up here.
    DropSubProxy();
}

void CTaskDeviceInfoGetDestination::DropSubProxy()
{
    if (!m_subProxy)
        return;
    // Its identity query must not call back into a task that has let it go.
    m_subProxy->CancelIdentityQuery();
    ZVG::CTrashCanItem::Release(m_subProxy);
}

bool CTaskDeviceInfoGetDestination::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    if (m_subProxy)
        return false; // the answer is in; the sub-proxy's identity is awaited
    return CTaskGetDeviceInfo::OnReply(message);
}

bool CTaskDeviceInfoGetDestination::OnInfo(Reply* reply)
{
    // While the identity of the destination's device is awaited, a further reply is not taken, as
    // in OnReply.
    if (m_subProxy)
        return false;
    if (!reply || reply->GetContents() != Reply::kContents001E1005) {
        ReportFailure();
        return true;
    }
    // The endpoint is the reply's deviceA with port shorts[2]; any non-zero shorts[3] marks it
    // disabled.
    m_endpoint = ZVNS::Endpoint(reply->deviceA, reply->shorts[2]);
    m_endpoint.disabled = reply->shorts[3] != 0 ? 1 : 0;
    if (auto* simple = m_simple) {
        m_simple = nullptr;
        // The simple form's text is kTextPrefix followed by the ordinal in decimal; for ordinal 3
        // it is the prefix, then "3".
        ZVNS::UTF8String text(kTextPrefix);
        text.AppendDecimal(m_ordinal);
        Timed([&] { simple->OnDestinationResult(this, 1, m_outputIndex, m_recording, m_ordinal, text, m_endpoint); });
        return true;
    }
    // No detailed handler is left, either already answered or never set, so the reply ends the
    // task.
    if (!m_detailed)
        return true;
    // A disabled endpoint is reported as unreachable without asking its device for an identity.
    if (m_endpoint.disabled) {
        ReportUnreachable();
        return true;
    }
    // From here the identity of the destination's device decides; that query has its own
    // time-out, so this task waits without one.
    timeoutMs = kNoTimeout;
    // The task is the sub-proxy's ready handler, so its result arrives in OnRemoteDeviceReady.
    RemoteDevice* sub = m_core ? m_core->StartDestinationProxy(m_endpoint, this) : nullptr;
    if (!sub) {
        // The follow-up cannot start: the query still ends with its failure result.
        ReportFailure();
        return true;
    }
    m_subProxy = sub; // the reference the core handed over is the task's
    // False, unlike the reporting paths, since the result is still to come from the sub-proxy.
    return false;
}

void CTaskDeviceInfoGetDestination::ReportUnreachable()
{
    auto* detailed = m_detailed;
    m_detailed = nullptr;
    if (!detailed)
        return;
    // The unreachable result still carries status 1, with a null proxy, the endpoint's text as the
    // name and kTextUnreachable in place of the host.
    const ZVNS::UTF8String text(m_endpoint.ToString().c_str());
    const ZVNS::UTF8String unreachable(kTextUnreachable);
    Timed([&] {
        detailed->OnDetailedDestinationResult(this, 1, m_outputIndex, m_recording, m_ordinal, m_endpoint, nullptr, text,
                                              unreachable);
    });
}

void CTaskDeviceInfoGetDestination::OnRemoteDeviceReady(RemoteDevice* device, bool success,
                                                        const ZVNS::UTF8String& name, const ZVNS::UTF8String& host)
{
    // Notices from any other proxy, or ones arriving after the sub-proxy was given up, are
    // ignored.
    if (!m_subProxy || device != m_subProxy)
        return;
    if (success) {
        auto* detailed = m_detailed;
        m_detailed = nullptr;
        if (detailed) {
            Timed([&] {
                detailed->OnDetailedDestinationResult(this, 1, m_outputIndex, m_recording, m_ordinal, m_endpoint,
                                                      m_subProxy, name, host);
            });
        }
    } else {
        // A failed identity is reported as a disabled, unreachable destination, still with status
        // 1, not as a failure.
        m_endpoint.disabled = 1;
        ReportUnreachable();
    }
    DropSubProxy();
    // The task ends here; its handlers are already cleared, so OnEnd reports nothing more.
    MarkFinished();
}

void CTaskDeviceInfoGetDestination::OnEnd(bool failed)
{
    // The sub-proxy goes before the base class reports a possible failure.
    DropSubProxy();
    CTaskDeviceInfoQuery::OnEnd(failed);
}

void CTaskDeviceInfoGetDestination::ReportFailure()
{
    auto* simple = m_simple;
    auto* detailed = m_detailed;
    m_simple = nullptr;
    m_detailed = nullptr;
    const ZVNS::Endpoint none;
    // Only one handler is called, the simple one first; a failure passes a default endpoint and
    // empty texts.
    if (simple)
        Timed([&] { simple->OnDestinationResult(this, 0, m_outputIndex, m_recording, m_ordinal, kNoText, none); });
    else if (detailed)
        Timed([&] {
            detailed->OnDetailedDestinationResult(this, 0, m_outputIndex, m_recording, m_ordinal, none, nullptr,
                                                  kNoText, kNoText);
        });
}

// ---- parameters, controllers, value entries and list texts --------------------------------------------

ZVG::CRefPtr<CRemoteListReference> TaskDeviceInfoGetPerfMsgInfo::TakeList(uint16_t listKind, uint16_t listId)
{
    // Adopt takes over the reference GetListReference returns; without a core the list is null,
    // and handlers are still called with a null list.
    return ZVG::CRefPtr<CRemoteListReference>::Adopt(
        m_core ? m_core->GetListReference(GetDevice(), listKind, listId) : nullptr);
}

bool TaskDeviceInfoGetPerfMsgInfo::OnInfo(Reply* reply)
{
    // Any reply the family does not accept, and a null reply, leaves this false and gives the
    // failure result.
    bool reported = false;
    if (reply) {
        switch (m_family) {
        case Family::Parameter:
            reported = ReportParameter(*reply);
            break;
        case Family::Controller:
            if (reply->GetContents() == Reply::kContents307E0120) {
                auto* handler = m_handlers.controller;
                // All handlers are cleared, not only the one used, so ReportFailure finds none
                // afterwards.
                m_handlers = Handlers();
                const ZVNS::SectionID section = SectionFromWire(reply->selectorA);
                const ZVNS::ControllerID id = ControllerFromWire(reply->selectorC);
                const uint16_t* s = reply->shorts;
                if (handler)
                    Timed([&] {
                        // The six shorts of the reply go to the controller handler in order after
                        // the text.
                        handler->OnControllerInfoResult(this, 1, section, id, reply->GetTextA(), s[0], s[1], s[2],
                                                        s[3], s[4], s[5]);
                    });
                reported = true;
            }
            break;
        case Family::ModifierDataType:
            if (reply->GetContents() == Reply::kContents0F00001E) {
                auto* handler = m_handlers.modifier;
                m_handlers = Handlers();
                const ZVNS::ParameterID id = ParameterFromWire(reply->selectorB);
                if (handler)
                    Timed([&] {
                        handler->OnModifierDataTypeInfoResult(this, 1, id, reply->valueA, reply->valueB, reply->valueC);
                    });
                reported = true;
            }
            break;
        case Family::SelectorText:
            // A request for all texts expects a list reply; any other request expects a single
            // text, with the list ID in shorts[2].
            if (m_request == RemoteQueryRequest::kSelectorTextsAll) {
                reported = ReportSelectorTexts(*reply);
            } else if (reply->GetContents() == Reply::kContents000E011F) {
                auto* handler = m_handlers.selector;
                m_handlers = Handlers();
                const auto list = TakeList(kListKindSelector, reply->shorts[2]);
                if (handler)
                    Timed([&] {
                        handler->OnSelectorValueTextResult(this, 1, list.Get(), reply->shorts[0], reply->shorts[1],
                                                           reply->GetTextA());
                    });
                reported = true;
            }
            break;
        case Family::IndexItem:
            if (m_request == RemoteQueryRequest::kIndexItemsAll) {
                reported = ReportIndexTexts(*reply);
            } else if (reply->GetContents() == Reply::kContents00060121) {
                auto* handler = m_handlers.index;
                m_handlers = Handlers();
                // For an index item the list ID is shorts[0] and the item shorts[1].
                const auto list = TakeList(kListKindIndex, reply->shorts[0]);
                if (handler)
                    Timed([&] {
                        handler->OnIndexListItemResult(this, 1, list.Get(), reply->shorts[1], reply->GetTextA());
                    });
                reported = true;
            }
            break;
        }
    }
    if (!reported)
        ReportFailure();
    return true;
}

bool TaskDeviceInfoGetPerfMsgInfo::ReportParameter(Reply& reply)
{
    const uint32_t contents = reply.GetContents();
    // Only these three contents codes are parameter replies; each selects a different handler
    // method below.
    if (contents != Reply::kContents187E0F18 && contents != Reply::kContents187E0119 &&
        contents != Reply::kContents181E011A)
        return false;
    auto* handler = m_handlers.parameter;
    m_handlers = Handlers();
    // A matching reply with no handler still counts as reported, so no failure result follows.
    if (!handler)
        return true;
    const ZVNS::SectionID sectionId = SectionFromWire(reply.selectorA);
    const ZVNS::ParameterID id = ParameterFromWire(reply.selectorB);
    const uint16_t* s = reply.shorts;
    // The index list ID is shorts[0] for all three forms; only the selector form also takes a
    // selector list, from shorts[5].
    const auto indexList = TakeList(kListKindIndex, s[0]);
    if (contents == Reply::kContents187E0F18) {
        Timed([&] {
            handler->OnValueParameterInfo(this, sectionId, id, reply.GetTextA(), indexList.Get(), s[1],
                                          reply.GetTextB(), reply.GetTextC(), reply.GetTextD(), s[2], s[3], s[4], s[5]);
        });
    } else if (contents == Reply::kContents187E0119) {
        const auto selectorList = TakeList(kListKindSelector, s[5]);
        Timed([&] {
            handler->OnSelectorParameterInfo(this, sectionId, id, reply.GetTextA(), indexList.Get(), s[1],
                                             selectorList.Get(), s[2], s[3], s[4]);
        });
    } else {
        Timed([&] {
            handler->OnTextParameterInfo(this, sectionId, id, reply.GetTextA(), indexList.Get(), s[1], s[2], s[3]);
        });
    }
    return true;
}

bool TaskDeviceInfoGetPerfMsgInfo::ReportSelectorTexts(Reply& reply)
{
    if (reply.GetContents() != Reply::kContentsIndexedTextList)
        return false;
    // Only entries with both an index and a text count.
    const uint16_t n = reply.GetTextCount() < reply.GetIndexCount() ? reply.GetTextCount() : reply.GetIndexCount();
    // Because the handlers are not yet cleared, ReportFailure can still answer with the failure
    // form.
    if (n == 0)
        return false; // nothing to report: the failure form instead of silence
    auto* handler = m_handlers.selector;
    // Cleared first: a handler that cancels the query half-way gets no failure call on top.
    m_handlers = Handlers();
    if (!handler)
        return true;
    const auto list = TakeList(kListKindSelector, reply.shorts[0]);
    // A handler that cancels the query hears no further entries.
    for (uint16_t i = 0; i < n && !HasEnded(); ++i) {
        // Each entry but the last has status 2, and the last has 3; for n = 3 the handler sees 2,
        // 2, 3. If the query ends half-way, no status 3 arrives.
        const uint8_t status = i + 1 == n ? 3 : 2;
        Timed([&] {
            // The value number counts up from shorts[1] in 16-bit arithmetic, so it wraps after
            // 0xFFFF.
            handler->OnSelectorValueTextResult(this, status, list.Get(), uint16_t(reply.shorts[1] + i),
                                               reply.GetIndexAt(i), reply.GetTextAt(i));
        });
    }
    return true;
}

bool TaskDeviceInfoGetPerfMsgInfo::ReportIndexTexts(Reply& reply)
{
    if (reply.GetContents() != Reply::kContentsTextList)
        return false;
    // An index-text list holds texts only, so its count alone bounds the loop.
    const uint16_t n = reply.GetTextCount();
    if (n == 0)
        return false;
    auto* handler = m_handlers.index;
    m_handlers = Handlers();
    if (!handler)
        return true;
    const auto list = TakeList(kListKindIndex, reply.shorts[0]);
    for (uint16_t i = 0; i < n && !HasEnded(); ++i) {
        const uint8_t status = i + 1 == n ? 3 : 2;
        Timed([&] {
            handler->OnIndexListItemResult(this, status, list.Get(), uint16_t(reply.shorts[1] + i), reply.GetTextAt(i));
        });
    }
    return true;
}

void TaskDeviceInfoGetPerfMsgInfo::ReportFailure()
{
    // Copied before clearing, so the handler is called with the task's field already empty.
    const Handlers handlers = m_handlers;
    m_handlers = Handlers();
    switch (m_family) {
    case Family::Parameter:
        if (handlers.parameter)
            Timed([&] { handlers.parameter->OnParameterInfoFailed(this, section); });
        break;
    case Family::Controller:
        if (handlers.controller)
            Timed([&] {
                handlers.controller->OnControllerInfoResult(this, 0, section, ZVNS::ControllerID(), kNoText, 0, 0, 0, 0,
                                                            0, 0);
            });
        break;
    case Family::ModifierDataType:
        if (handlers.modifier) {
            const ZVNS::Value zero;
            Timed([&] { handlers.modifier->OnModifierDataTypeInfoResult(this, 0, parameter, zero, zero, zero); });
        }
        break;
    case Family::SelectorText:
        if (handlers.selector) {
            // The failure result rebuilds the asked list and value from the operands StartPerf
            // stored: for selector texts the list ID is operand4 and the value operand1.
            const auto list = TakeList(kListKindSelector, operand4);
            Timed([&] { handlers.selector->OnSelectorValueTextResult(this, 0, list.Get(), operand1, 0, kNoText); });
        }
        break;
    case Family::IndexItem:
        if (handlers.index) {
            // For index items the list ID is operand1 and the item operand2, the reverse of the
            // selector layout.
            const auto list = TakeList(kListKindIndex, operand1);
            Timed([&] { handlers.index->OnIndexListItemResult(this, 0, list.Get(), operand2, kNoText); });
        }
        break;
    }
}

// ---- signal queries -----------------------------------------------------------------------------------

CTaskVESKDevice_SignalQuery::CTaskVESKDevice_SignalQuery(
    RemoteDevice* proxy, ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler* count, uint16_t outputIndex)
    : CBaseTask(kTaskKind, kName), m_proxy(proxy), m_core(proxy->GetCore()),
      m_signal{kSignalDestinationCount, outputIndex, kCountDestinations, 0, 0}, m_expectedCode(kAnswerDestinationCount),
      m_expectedP0(outputIndex), m_matchP0(true), m_anySubDevice(false), m_countHandler(count)
{
}

// The count form sends the output index and accepts only an answer whose p0 equals it, from the
// asked device with the same sub-index. This connected form sends the sub-device flag as the
// second word and accepts any p0 from any sub-device of the asked device.
CTaskVESKDevice_SignalQuery::CTaskVESKDevice_SignalQuery(
    RemoteDevice* proxy, ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler* connected, bool withSubDevices)
    : CBaseTask(kTaskKind, kName), m_proxy(proxy), m_core(proxy->GetCore()),
      m_signal{kSignalConnectedDevices, uint16_t(withSubDevices ? 1 : 0), 0, 0, 0},
      m_expectedCode(kAnswerConnectedDevices), m_matchP0(false), m_anySubDevice(true), m_connectedHandler(connected)
{
}

CTaskVESKDevice_SignalQuery::~CTaskVESKDevice_SignalQuery() = default;

bool CTaskVESKDevice_SignalQuery::StartQuery()
{
    // Unlike the device-information tasks, this one has its own time-out and retry count, and the
    // proxy is its object.
    if (!m_core || !ZVG::CTaskManager::StartTask(m_proxy.Get(), &m_core->GetTaskManager(), this, m_proxy->device, nullptr,
                                                 kTimeoutMs, kRetries, nullptr))
        return false;
    SetStartDelayMs(kStartDelayNow);
    m_core->WakeWorker();
    return true;
}

void CTaskVESKDevice_SignalQuery::Send()
{
    CVESKCoreLock frame(*m_core);
    CLocalDevice* root = m_core->GetRootDeviceInputHandler()->GetRootDevice();
    if (!root)
        return; // nothing to send from: the query times out
    // The five signal words go out as a service message from the root device, with an empty text
    // and a default endpoint.
    const EEngineResult result = root->SendServiceMessageWithData(m_proxy->device, m_signal[0], m_signal[1], m_signal[2],
                                                        m_signal[3], m_signal[4], ZVNS::UTF8String(), ZVNS::Endpoint());
    // Any send result other than OK aborts the task at once instead of waiting for the time-out.
    if (result != kResultOK)
        Abort();
}

bool CTaskVESKDevice_SignalQuery::Expects(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0) const
{
    // A finished task takes no more answers; the code must match, and so must p0 for the count
    // form.
    if (IsFinished() || code != m_expectedCode || (m_matchP0 && p0 != m_expectedP0))
        return false;
    const ZVNS::DeviceID& asked = m_proxy->device;
    // Major, minor and serial must always match; the sub-index only matters when the query did not
    // ask for any sub-device.
    if (sender.major != asked.major || sender.minor != asked.minor || sender.serial != asked.serial)
        return false;
    return m_anySubDevice || sender.subIndex == asked.subIndex;
}

template <class Call>
void CTaskVESKDevice_SignalQuery::Timed(Call call)
{
    CVESKCoreLock frame(*m_core);
    m_core->GetStatistics().callback.Start();
    call();
    m_core->GetStatistics().callback.Stop();
}

void CTaskVESKDevice_SignalQuery::OnAnswer(uint16_t code, uint16_t p0, uint16_t p2, const ZVNS::DeviceID& sender,
                                           const ZVNS::Endpoint& endpoint)
{
    // A count answer passes p0 and p2 to the handler and ends the task.
    if (code == kAnswerDestinationCount) {
        auto* handler = m_countHandler;
        m_countHandler = nullptr;
        if (handler)
            Timed([&] { handler->OnDestinationCountResult(this, 1, p0, p2); });
        MarkFinished();
        return;
    }
    auto* handler = m_connectedHandler;
    // A p0 of 1 carries one connected device; any other p0 ends the list.
    if (p0 == 1) {
        // A long list keeps the query alive: its time-out starts again with every answer.
        phaseStart = lastTickMs;
        if (handler)
            Timed([&] { handler->OnConnectedDeviceResult(this, 1, sender, endpoint.device); });
        return;
    }
    // The end of the list reaches the handler as status 0 with empty IDs, the same form as a
    // failure, and the task then finishes.
    m_connectedHandler = nullptr;
    if (handler)
        Timed([&] { handler->OnConnectedDeviceResult(this, 0, ZVNS::DeviceID(), ZVNS::DeviceID()); });
    MarkFinished();
}

void CTaskVESKDevice_SignalQuery::OnEnd(bool failed)
{
    auto* count = m_countHandler;
    auto* connected = m_connectedHandler;
    m_countHandler = nullptr;
    m_connectedHandler = nullptr;
    // A normal end drops the handlers silently; only a failed end reports, and then to just one of
    // them.
    if (!failed)
        return;
    if (count)
        Timed([&] { count->OnDestinationCountResult(this, 0, 0, 0); });
    else if (connected)
        Timed([&] { connected->OnConnectedDeviceResult(this, 0, ZVNS::DeviceID(), ZVNS::DeviceID()); });
}

bool CRemoteSearchSection::PassSignalToQueries(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t,
                                               uint16_t p2, uint16_t, const ZVNS::UTF8String&,
                                               const ZVNS::Endpoint& endpoint)
{
    CVESKCoreLock frame(m_core);
    // Walks the tasks by index until GetTaskAt returns null, at which point no query took the
    // signal.
    for (uint32_t i = 0;; ++i) {
        ZVG::CBaseTask* task = m_core.GetTaskManager().GetTaskAt(i);
        if (!task)
            return false;
        // The request code is checked first, so the cast is only tried on tasks of the
        // signal-query kind.
        auto* query = task->GetRequestCode() == CTaskVESKDevice_SignalQuery::kTaskKind
                          ? dynamic_cast<CTaskVESKDevice_SignalQuery*>(task)
                          : nullptr;
        const bool taken = query && query->Expects(sender, code, p0);
        if (taken)
            query->OnAnswer(code, p0, p2, sender, endpoint);
        // Every task handed out by GetTaskAt is given back with ReleaseInUse, whether or not it
        // took the signal.
        task->ReleaseInUse();
        if (taken)
            return true;
    }
}

// ---- setup-data chunks ------------------------------------------------------------------------------------

void CTaskCollectSnapshotData::Report(uint8_t ok, uint8_t format, uint8_t mode, uint32_t context_,
                                      uint32_t nextOffset, uint16_t length, bool last, const uint8_t* data)
{
    // The handler is cleared before the call, so a snapshot chunk is reported at most once per
    // task.
    auto* handler = m_handler;
    m_handler = nullptr;
    if (!handler)
        return;
    CVESKCoreLock frame(*m_core);
    m_core->GetStatistics().callback.Start();
    handler->OnCollectSnapshotDataResult(this, ok, format, mode, context_, nextOffset, length, last, data);
    m_core->GetStatistics().callback.Stop();
}

void CTaskCollectSnapshotData::Send()
{
    ZVG::CPacket frame;
    // A request that cannot be built aborts the task instead of sending.
    if (!frame.BuildSM_D_CollectSetupDataRequest(m_asking, m_asked, m_core->GetGroups(), transactionId, m_mode,
                                                 m_context, m_offset, m_maxLength)) {
        Abort();
        return;
    }
    SendFrame(frame);
}

bool CTaskCollectSnapshotData::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    // Only a reply carrying kReplyNumber is cast; anything else counts as no reply.
    auto* reply = message && message->GetNumber() == kReplyNumber
                      ? dynamic_cast<ZVG::CZVMessage_SM_D_CollectSetupDataReply*>(message)
                      : nullptr;
    // Only a chunk status gives ok = 1 with the data; any other status or reply gives the empty
    // failure form. The task finishes either way, and the answer is true only for a reply of the
    // right type.
    if (reply && reply->status == ZVG::CZVMessage_SM_D_CollectSetupDataReply::kStatusChunk)
        Report(1, reply->format, reply->mode, reply->context, reply->nextOffset, reply->GetDataLength(),
               reply->last != 0, reply->GetData());
    else
        Report(0, 0, 0, 0, 0, 0, false, nullptr);
    MarkFinished();
    return reply != nullptr;
}

void CTaskCollectSnapshotData::OnEnd(bool failed)
{
    // A normal end after the chunk was reported only drops the handler.
    if (failed)
        Report(0, 0, 0, 0, 0, 0, false, nullptr);
    else
        m_handler = nullptr;
}

void CTaskRestoreSnapshotData::Report(uint8_t status, uint32_t context_, uint32_t nextOffset)
{
    auto* handler = m_handler;
    m_handler = nullptr;
    if (!handler)
        return;
    CVESKCoreLock frame(*m_core);
    m_core->GetStatistics().callback.Start();
    handler->OnRestoreSnapshotDataResult(this, status, context_, nextOffset);
    m_core->GetStatistics().callback.Stop();
}

bool CTaskRestoreSnapshotData::BuildRequest(const ZVNS::DeviceID& asking, const ZVNS::DeviceID& asked, uint8_t mode,
                                            uint32_t context_, uint32_t offset, uint16_t length, uint8_t last,
                                            const uint8_t* data)
{
    // The request frame is built once and kept in m_frame, which Send then sends.
    auto* request = m_frame.BuildSM_D_RestoreSetupDataRequest(asking, asked, m_core->GetGroups(), transactionId);
    return request && request->SetData(mode, context_, offset, length, last != 0, data);
}

void CTaskRestoreSnapshotData::Discard()
{
    // The handler is cleared before finishing, so the listed task ends without calling it.
    m_handler = nullptr;
    MarkFinished();
}

void CTaskRestoreSnapshotData::Send()
{
    SendFrame(m_frame);
}

bool CTaskRestoreSnapshotData::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = message && message->GetNumber() == kReplyNumber
                      ? dynamic_cast<ZVG::CZVMessage_SM_D_RestoreSetupDataReply*>(message)
                      : nullptr;
    // The device's status and offsets are passed through as they come; a reply of the wrong type
    // gives kStatusWrongAnswer.
    if (reply)
        Report(reply->status, reply->context, reply->nextOffset);
    else
        Report(kStatusWrongAnswer, 0, 0);
    MarkFinished();
    return reply != nullptr;
}

void CTaskRestoreSnapshotData::OnEnd(bool failed)
{
    // A failed end reports kStatusFailed unless Report already cleared the handler.
    if (failed)
        Report(kStatusFailed, 0, 0);
    else
        m_handler = nullptr;
}

// ---- the query operations of the proxy ----------------------------------------------------------------------

ZVG::CRequestHandle RemoteDevice::GetName(ZVNS::IRemoteDevice_GetName_AsyncReturnHandler* handler, uint16_t selector)
{
    QueryFrame frame(*this);
    // The checks every query starter shares: a core, a reachable device and a handler.
    if (!m_core || IsUnreachable() || !handler)
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = RemoteQueryRequest::kName;
    values.operand1 = selector;
    // The selector is also kept in the task, so the failure result can name it.
    return Launch(new (std::nothrow) CTaskDeviceInfoGetName(this, handler, selector), values);
}

ZVG::CRequestHandle RemoteDevice::GetProperty(ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler* handler, uint32_t mode,
                                          uint16_t key, void* context)
{
    QueryFrame frame(*this);
    // The two refused property modes are rejected before a task is made.
    if (!m_core || IsUnreachable() || !handler || mode == kPropertyModeRefusedFirst ||
        mode == kPropertyModeRefusedLast)
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    // The by-key mode asks for one key; every other mode is a step request, with the mode sent, in
    // 16 bits, as operand2. The context goes to Start through Launch.
    values.request =
        mode == kPropertyModeByKey ? RemoteQueryRequest::kPropertyByKey : RemoteQueryRequest::kPropertyStep;
    values.operand1 = key;
    values.operand2 = uint16_t(mode);
    return Launch(new (std::nothrow) CTaskDeviceInfoGetProperty(this, handler, key), values, context);
}

ZVG::CRequestHandle RemoteDevice::GetInputInfo(ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler* handler, uint32_t mode,
                                           uint16_t index)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler || !ModeInRange(mode))
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    // The request comes from the input table at mode - kQueryModeFirst, which ModeInRange keeps
    // inside it.
    values.request = RemoteQueryRequest::kInput[mode - kQueryModeFirst];
    values.operand2 = index;
    return Launch(new (std::nothrow)
                      CTaskDeviceInfoGetInputOutputInformation(this, handler, nullptr, values.request, index),
                  values);
}

ZVG::CRequestHandle RemoteDevice::GetOutputInfo(ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler* handler,
                                            uint32_t mode, uint16_t index)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler || !ModeInRange(mode))
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = RemoteQueryRequest::kOutput[mode - kQueryModeFirst];
    values.operand2 = index;
    // Same as the input query, with the handler in the output place and the output request table.
    return Launch(new (std::nothrow)
                      CTaskDeviceInfoGetInputOutputInformation(this, nullptr, handler, values.request, index),
                  values);
}

namespace {

// The starters that take the lock themselves answer the handle, made while the lock is still held:
// once it is let go the worker may take the answer and delete the task.
ZVG::CRequestHandle StartDestination(RemoteDevice& proxy, ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* simple,
                                 ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* detailed,
                                 bool recording, uint16_t outputIndex, uint16_t ordinal)
{
    QueryFrame frame(proxy);
    // At least one of the two handler forms must be given.
    if (!proxy.GetCore() || proxy.IsUnreachable() || (!simple && !detailed))
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = recording ? RemoteQueryRequest::kRecordingDestination : RemoteQueryRequest::kDestination;
    values.operand2 = outputIndex;
    values.operand3 = ordinal;
    return Launch(new (std::nothrow) CTaskDeviceInfoGetDestination(&proxy, simple, detailed, outputIndex,
                                                                    recording ? 1 : 0, ordinal),
                  values);
}

} // namespace

ZVG::CRequestHandle RemoteDevice::GetDestination(ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* handler,
                                             uint16_t outputIndex, uint16_t ordinal)
{
    // Each public destination query fills exactly one handler form and the recording flag.
    return handler ? StartDestination(*this, handler, nullptr, false, outputIndex, ordinal) : nullptr;
}

ZVG::CRequestHandle RemoteDevice::GetRecordingDestination(ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler* handler,
                                                      uint16_t outputIndex, uint16_t ordinal)
{
    return handler ? StartDestination(*this, handler, nullptr, true, outputIndex, ordinal) : nullptr;
}

ZVG::CRequestHandle RemoteDevice::GetDetailedDestination(
    ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* handler, uint16_t outputIndex, uint16_t ordinal)
{
    return handler ? StartDestination(*this, nullptr, handler, false, outputIndex, ordinal) : nullptr;
}

ZVG::CRequestHandle RemoteDevice::GetDetailedRecordingDestination(
    ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler* handler, uint16_t outputIndex, uint16_t ordinal)
{
    return handler ? StartDestination(*this, nullptr, handler, true, outputIndex, ordinal) : nullptr;
}

namespace {

using Perf = TaskDeviceInfoGetPerfMsgInfo;

// Starts a task of the parameter family with the values it sends, kept as the asked ones.
ZVG::CBaseTask* StartPerf(RemoteDevice& proxy, Perf::Family family, const Perf::Handlers& handlers,
                          const ZVG::CTaskGetDeviceInfo::RequestValues& values, const ZVNS::SectionID& section,
                          const ZVNS::ParameterID& parameter, const ZVNS::ControllerID& controller)
{
    // Besides sending them, the task keeps the operands and IDs it was asked for, which its
    // failure result reports back.
    auto* task = new (std::nothrow) Perf(&proxy, family, handlers, values.request);
    if (!task)
        return nullptr;
    task->operand1 = values.operand1;
    task->operand2 = values.operand2;
    task->operand4 = values.operand4;
    task->section = section;
    task->parameter = parameter;
    task->controller = controller;
    return Launch(task, values);
}

} // namespace

ZVG::CRequestHandle RemoteDevice::GetParameterInfo(ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler* handler,
                                               uint32_t mode, const ZVNS::SectionID& filter, uint16_t inputIndex,
                                               const ZVNS::ParameterID& parameter)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler || !ModeInRange(mode))
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = RemoteQueryRequest::kParameter[mode - kQueryModeFirst];
    values.operand1 = inputIndex;
    // The filter and parameter are sent in their wire form and also kept unencoded in the task.
    SectionToWire(filter, values.selectorA);
    ParameterToWire(parameter, values.selectorB);
    Perf::Handlers handlers;
    handlers.parameter = handler;
    return StartPerf(*this, Perf::Family::Parameter, handlers, values, filter, parameter, ZVNS::ControllerID());
}

ZVG::CRequestHandle RemoteDevice::GetControllerInfo(ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler* handler,
                                                uint32_t mode, const ZVNS::SectionID& filter, uint16_t outputIndex,
                                                const ZVNS::ControllerID& controller)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler || !ModeInRange(mode))
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = RemoteQueryRequest::kController[mode - kQueryModeFirst];
    values.operand1 = outputIndex;
    SectionToWire(filter, values.selectorA);
    ControllerToWire(controller, values.selectorC);
    Perf::Handlers handlers;
    handlers.controller = handler;
    return StartPerf(*this, Perf::Family::Controller, handlers, values, filter, ZVNS::ParameterID(), controller);
}

ZVG::CRequestHandle RemoteDevice::GetModifierDataTypeInfo(
    ZVNS::IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler* handler, const ZVNS::ParameterID& parameter,
    uint32_t mode, uint16_t key)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler)
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = RemoteQueryRequest::kModifierDataType;
    values.operand1 = key;
    values.operand2 = uint16_t(mode);
    ParameterToWire(parameter, values.selectorB);
    Perf::Handlers handlers;
    handlers.modifier = handler;
    return StartPerf(*this, Perf::Family::ModifierDataType, handlers, values, ZVNS::SectionID(), parameter,
                     ZVNS::ControllerID());
}

ZVG::CRequestHandle RemoteDevice::GetSelectorParameterValueText(
    ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler* handler, CRemoteListReference* list,
    uint16_t value, bool all)
{
    QueryFrame frame(*this);
    // The list must belong to this proxy's device and be a selector list.
    if (!m_core || IsUnreachable() || !handler || !list || !list->IsOfDevice(device) ||
        list->listKind != kListKindSelector)
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = all ? RemoteQueryRequest::kSelectorTextsAll : RemoteQueryRequest::kSelectorText;
    values.operand1 = value;
    values.operand4 = list->listId;
    Perf::Handlers handlers;
    handlers.selector = handler;
    return StartPerf(*this, Perf::Family::SelectorText, handlers, values, ZVNS::SectionID(), ZVNS::ParameterID(),
                     ZVNS::ControllerID());
}

ZVG::CRequestHandle RemoteDevice::GetIndexListItem(ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler* handler,
                                               CRemoteListReference* list, uint16_t item, bool all)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler || !list || !list->IsOfDevice(device) ||
        list->listKind != kListKindIndex)
        return nullptr;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    values.request = all ? RemoteQueryRequest::kIndexItemsAll : RemoteQueryRequest::kIndexItem;
    // Index requests carry the list ID in operand1 and the item in operand2.
    values.operand1 = list->listId;
    values.operand2 = item;
    Perf::Handlers handlers;
    handlers.index = handler;
    return StartPerf(*this, Perf::Family::IndexItem, handlers, values, ZVNS::SectionID(), ZVNS::ParameterID(),
                     ZVNS::ControllerID());
}

namespace {

template <class Handler, class Argument>
ZVG::CRequestHandle StartSignalQuery(RemoteDevice& proxy, Handler* handler, Argument argument)
{
    QueryFrame frame(proxy);
    if (!proxy.GetCore() || proxy.IsUnreachable() || !handler)
        return nullptr;
    // The handler type selects the task's constructor: an output index for the count query, the
    // sub-device flag for the connected-devices query.
    auto* task = new (std::nothrow) CTaskVESKDevice_SignalQuery(&proxy, handler, argument);
    if (!task)
        return nullptr;
    // A task that could not start was never listed, so it is deleted here.
    if (!task->StartQuery()) {
        delete task;
        return nullptr;
    }
    return task;
}

} // namespace

ZVG::CRequestHandle RemoteDevice::GetDestinationCount(ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler* handler,
                                                  uint16_t outputIndex)
{
    return StartSignalQuery(*this, handler, outputIndex);
}

ZVG::CRequestHandle RemoteDevice::GetConnectedDevices(ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler* handler,
                                                  bool withSubDevices)
{
    return StartSignalQuery(*this, handler, withSubDevices);
}

namespace {

// Lists a snapshot task, not tied to a proxy; false (the task deleted) when it is null or cannot
// be listed.
template <class Task>
bool ListSnapshotTask(CVESKCore& core, Task* task)
{
    if (!task)
        return false;
    // Snapshot tasks have no proxy object and no target device ID; they use their own time-out and
    // no retries.
    if (!ZVG::CTaskManager::StartTask(nullptr, &core.GetTaskManager(), task, ZVNS::DeviceID(), nullptr,
                                      Task::kTimeoutMs, 0, nullptr)) {
        delete task;
        return false;
    }
    return true;
}

// Only called on a listed task: it clears the start delay and wakes the worker.
ZVG::CBaseTask* StartNow(CVESKCore& core, ZVG::CBaseTask* task)
{
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    core.WakeWorker();
    return task;
}

} // namespace

ZVG::CRequestHandle RemoteDevice::CollectSnapshotData(ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler* handler,
                                                  uint16_t mode, uint32_t context, uint32_t offset, uint16_t maxLength)
{
    QueryFrame frame(*this);
    if (!m_core || IsUnreachable() || !handler)
        return nullptr;
    auto* task = new (std::nothrow) CTaskCollectSnapshotData(m_core, handler, m_core->GetRootDeviceID(), device, mode,
                                                             context, offset, maxLength);
    // The task is returned as the handle only once it is listed and started.
    return ListSnapshotTask(*m_core, task) ? StartNow(*m_core, task) : nullptr;
}

ZVG::CRequestHandle RemoteDevice::RestoreSnapshotData(ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler* handler,
                                                  uint8_t mode, uint32_t context, uint32_t offset, uint16_t length,
                                                  uint8_t last, const uint8_t* data)
{
    QueryFrame frame(*this);
    // A chunk the request cannot carry would go out empty and be taken as restored.
    if (!m_core || IsUnreachable() || !handler || length > ZVG::kSetupDataMaxChunk || (length != 0 && !data))
        return nullptr;
    auto* task = new (std::nothrow) CTaskRestoreSnapshotData(m_core, handler);
    if (!ListSnapshotTask(*m_core, task))
        return nullptr;
    // The request is built after listing, so a failure goes through Discard rather than delete.
    if (!task->BuildRequest(m_core->GetRootDeviceID(), device, mode, context, offset, length, last, data)) {
        task->Discard(); // listed already: the task manager deletes it
        return nullptr;
    }
    return StartNow(*m_core, task);
}
