// The diagnostics message (APP kind 7), the core's answer to diagnostics requests, and the task that
// asks another core.
#include "engine/messages/AppDiagnostics.h"

#include <new>
#include <string>

#include "engine/messages/AppMessage.h"
#include "engine/core/DeviceTable.h"
#include "engine/messages/DiagnosticsBlocks.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ProtocolVersion.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/WireCodec.h"

namespace {

using Diag = CAppDiagnosticsMessage;

// Request kinds.
constexpr uint8_t kRequestName = 0;
// Request kinds sit in the low bits of the kind word. The query task masks its kind with kKindMask
// before sending, and each answer word below carries the same kind in those bits.
constexpr uint8_t kRequestStatistics = 1;
constexpr uint8_t kRequestTrashItem = 2;
constexpr uint8_t kRequestTask = 3;
constexpr uint8_t kRequestThread = 4;
constexpr uint8_t kRequestResetTimings = 5;

// Answer kind words.
constexpr uint16_t kAnswerName = Diag::kKindText | Diag::kKindCounters;
// Each answer word ORs the block flags that GetPayloadSize and WritePayload test with the request
// kind. The name answer adds no kind bits because kRequestName is 0.
constexpr uint16_t kAnswerStatistics = Diag::kKindCounters | Diag::kKindTiming | kRequestStatistics;
// Shifts an item layout number into its place in the kind word.
constexpr uint16_t LayoutBits(uint8_t layout) { return uint16_t(layout << Diag::kKindLayoutShift); }
constexpr uint16_t kAnswerTrashItem = LayoutBits(Diag::kLayoutTrashItem) | Diag::kKindText | kRequestTrashItem;
constexpr uint16_t kAnswerTask = LayoutBits(Diag::kLayoutTask) | Diag::kKindText | kRequestTask;
constexpr uint16_t kAnswerThread = LayoutBits(Diag::kLayoutThread) | Diag::kKindText | kRequestThread;

// Each timing record fills eight 32-bit words: total low and high, count, a zero word, minimum low
// and high, maximum low and high.
constexpr uint32_t kTimingWordsPerRecord = 8;

// These split a 64-bit value into the two 32-bit words that are written low first.
uint32_t Low(uint64_t v) { return uint32_t(v); }
uint32_t High(uint64_t v) { return uint32_t(v >> 32); }

uint32_t TextBlockSize(const ZVNS::UTF8String& text)
{
    // Fill up to a multiple of 4 from the payload start; the block starts at offset 16.
    return ZVG::RoundUp4(uint32_t(text.GetWireSize()));
}

} // namespace

// ---- CAppDiagnosticsMessage -------------------------------------------------------------------

CAppDiagnosticsMessage::CAppDiagnosticsMessage(CVESKCore* core) : BaseAppMessage(kObjectTypeAppInternal, core, 0)
{
    // The header starts with this core's own machine id, mode and versions. FromPayload overwrites
    // them with the sender's.
    engineVersion = ZVG::kProtocolVersion;
    if (core) {
        machineId = core->m_machineID;
        mode = uint8_t(core->GetMode());
        managerVersion = core->m_zuzProtocolVersion;
    }
}

// Returns null instead of throwing when memory runs out. The callers here adopt the result into a
// CRefPtr.
CAppDiagnosticsMessage* CAppDiagnosticsMessage::Create(CVESKCore* core)
{
    return new (std::nothrow) CAppDiagnosticsMessage(core);
}

// Size of the item block after the fixed blocks. A result of 0 means the kind word names no item
// layout, so no item block is written or read.
uint32_t CAppDiagnosticsMessage::ItemLayoutSize(uint8_t layout)
{
    switch (layout) {
    case kLayoutTrashItem:
        return kLayoutTrashItemSize;
    case kLayoutTask:
        return kLayoutTaskSize;
    case kLayoutThread:
        return kLayoutThreadSize;
    default:
        return 0;
    }
}

// Sums the blocks in the order WritePayload writes them. A kind word with only the text flag gives
// the header plus the text's wire size rounded up to 4.
uint32_t CAppDiagnosticsMessage::GetPayloadSize() const
{
    uint32_t size = kHeaderSize;
    if (kindWord & kKindText)
        size += TextBlockSize(text);
    if (kindWord & kKindCounters)
        size += kCountersSize;
    if (kindWord & kKindTiming)
        size += kTimingSize;
    return size + ItemLayoutSize(GetItemLayout());
}

void CAppDiagnosticsMessage::WritePayload(uint8_t* payload) const
{
    const uint8_t* start = payload;
    // c aliases the parameter, so each Put advances payload itself. start keeps the first byte as
    // the origin for the padding.
    uint8_t*& c = payload;
    // The header fields take 4 + 1 + 1 + 2 × 5 = 16 bytes. Padding measured from start therefore
    // equals the rounding in TextBlockSize.
    ZVG::PutU32(c, machineId);
    ZVG::PutU8(c, mode);
    ZVG::PutU8(c, 0);
    ZVG::PutU16(c, engineVersion);
    ZVG::PutU16(c, managerVersion);
    ZVG::PutU16(c, kindWord);
    ZVG::PutU16(c, index);
    ZVG::PutU16(c, transactionId);
    if (kindWord & kKindText) {
        text.Write(c);
        ZVG::PutPad(c, start, kTextAlign);
    }
    if (kindWord & kKindCounters) {
        // The 32-bit counters come before the 16-bit ones, and FromPayload reads them in the same
        // order.
        for (uint32_t v : counters32)
            ZVG::PutU32(c, v);
        for (uint16_t v : counters16)
            ZVG::PutU16(c, v);
    }
    if (kindWord & kKindTiming)
        for (uint32_t v : timing)
            ZVG::PutU32(c, v);
    const uint8_t layout = GetItemLayout();
    if (ItemLayoutSize(layout) == 0)
        return;
    // Item block: the last flag and three zero bytes, then age and the layout's further words.
    ZVG::PutU8(c, lastFlag);
    ZVG::PutZeros(c, 3);
    // A task item carries only its age, a trash item one further word, and a thread item every
    // further word.
    if (layout == kLayoutTask)
        ZVG::PutU32(c, age);
    else if (layout == kLayoutTrashItem) {
        ZVG::PutU32(c, age);
        ZVG::PutU32(c, further[0]);
    } else {
        ZVG::PutU32(c, age);
        for (uint32_t v : further)
            ZVG::PutU32(c, v);
    }
}

CAppDiagnosticsMessage* CAppDiagnosticsMessage::FromPayload(const uint8_t* start, const uint8_t* end,
                                                            CVESKCore* core, bool upstream, bool flowBit)
{
    // A null start, or an end not past it, gives an empty reader. The header check then fails and
    // null comes back.
    ZVG::CWireReader in(start, start && end > start ? size_t(end - start) : 0);
    if (!in.Has(kHeaderSize))
        return nullptr;
    // Early returns drop the adopted message; Detach at the end hands the reference to the caller.
    auto m = ZVG::CRefPtr<CAppDiagnosticsMessage>::Adopt(Create(core));
    if (!m)
        return nullptr;
    // The header is the sender's, not this core's.
    m->machineId = in.U32();
    m->mode = in.U8();
    // Skips the header's zero byte.
    in.U8();
    m->engineVersion = in.U16();
    m->managerVersion = in.U16();
    m->kindWord = in.U16();
    m->index = in.U16();
    m->transactionId = in.U16();
    if (m->kindWord & kKindText) {
        // The text is read without a size check. A short payload leaves the reader failed, which
        // the ok check at the end catches.
        m->text.Deserialize(in);
        ZVG::SkipPad(in, start, kTextAlign);
    }
    if (m->kindWord & kKindCounters) {
        if (!in.Has(kCountersSize))
            return nullptr;
        for (uint32_t& v : m->counters32)
            v = in.U32();
        for (uint16_t& v : m->counters16)
            v = in.U16();
    }
    const uint32_t itemSize = ItemLayoutSize(m->GetItemLayout());
    // The full timing block is assumed only when it and the item block both still fit in what is
    // left. Otherwise only the shorter word count is read, and the rest of timing is left
    // untouched.
    if (m->kindWord & kKindTiming) {
        // An older sender reports three timing records.
        const uint32_t words = in.Has(kTimingSize + itemSize) ? kTimingWordCount : kShortTimingWordCount;
        for (uint32_t i = 0; i < words; ++i)
            m->timing[i] = in.U32();
    }
    // The item block is read only when the kind word names a layout. A task item fills only age.
    if (itemSize != 0) {
        m->lastFlag = in.U8();
        in.Skip(3);
        m->age = in.U32();
        if (m->GetItemLayout() == kLayoutTrashItem)
            m->further[0] = in.U32();
        else if (m->GetItemLayout() == kLayoutThread)
            for (uint32_t& v : m->further)
                v = in.U32();
    }
    // Any read past the end in the text, counters, timing or item block shows up here.
    if (!in.ok())
        return nullptr;
    m->SetUpstream(upstream);
    // The received size is the number of bytes consumed, which can be less than the payload.
    m->SetReceivedFlowSize(flowBit, uint32_t(in.cursor() - start));
    return m.Detach();
}

void CAppDiagnosticsMessage::SetCounters(const CDiagnosticsCounters& c)
{
    // Each wide counter takes two words, low first. counters32[0..7] hold the four 64-bit counters
    // and [8..12] the five 32-bit ones.
    const uint64_t wide[] = {c.framesReceived, c.framesSent, c.messagesSent, c.messagesReceived};
    uint32_t i = 0;
    for (uint64_t v : wide) {
        counters32[i++] = Low(v);
        counters32[i++] = High(v);
    }
    for (uint32_t v : {c.linkCounter1, c.linkCounter2, c.linkPending, c.incomingFlowEntries, c.outgoingFlowEntries})
        counters32[i++] = v;
    // counters16 takes the trash and task counts and maxima, then one word per device statistic,
    // then the thread count last.
    uint32_t j = 0;
    for (uint16_t v : {c.trashCount, c.trashMaxCount, c.taskCount, c.taskMaxCount})
        counters16[j++] = v;
    for (uint16_t v : c.devices)
        counters16[j++] = v;
    counters16[j] = c.threads;
}

void CAppDiagnosticsMessage::SetTimings(const CDiagnosticsTimings& t)
{
    for (uint32_t r = 0; r < CDiagnosticsTimings::kRecordCount; ++r) {
        // Record r starts at word r × 8; for example, record 2 fills timing[16..23].
        uint32_t* w = timing + r * kTimingWordsPerRecord;
        const CDiagnosticsTimingRecord& record = t.records[r];
        w[0] = Low(record.total);
        w[1] = High(record.total);
        w[2] = record.count;
        w[3] = 0;
        w[4] = Low(record.minimum);
        w[5] = High(record.minimum);
        w[6] = Low(record.maximum);
        w[7] = High(record.maximum);
    }
}

// ---- the core's answer ------------------------------------------------------------------------

void CVESKCore::ReceiveDiagnostics(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message)
{
    // A record that is not an APP record, or that rebuilds into another APP message kind, is
    // dropped without an answer.
    auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(message);
    if (!record)
        return;
    const auto built = ZVG::CRefPtr<BaseAppMessage>::Adopt(BaseAppMessage::CreateFromRecord(*record, this));
    auto* diagnostics = dynamic_cast<CAppDiagnosticsMessage*>(built.Get());
    if (!diagnostics)
        return;
    // The frame's source is kept on the message so that the answer can be addressed back to it.
    diagnostics->SetSource(frame.GetSource());
    AnswerDiagnostics(diagnostics);
}

void CVESKCore::AnswerDiagnostics(CAppDiagnosticsMessage* request)
{
    if (!request)
        return;
    // An answer is routed to the waiting task by its transaction id instead of being answered.
    if (request->IsAnswer()) {
        ZVG::CBaseTask* task = m_taskManager.FindTask(request->transactionId);
        if (!task)
            return;
        // Only a diagnostics query takes an answer: a forged transaction id must not end some
        // other request.
        if (auto* query = dynamic_cast<CAppDiagnosticsQueryTask*>(task))
            query->OnAnswer(request);
        // The found task is released whatever its type.
        task->ReleaseInUse();
        return;
    }
    // Nobody to answer.
    if (request->GetSource().device.IsNull())
        return;

    // The answer frame goes from this core's root device to the asking device only. If that
    // destination cannot be added, no answer is sent.
    ZVG::CPacket frame;
    frame.SetUp(CAppDiagnosticsQueryTask::kFrameFlags, 0);
    frame.SetSource(ZVNS::Endpoint(GetRootDeviceID(), 0));
    if (frame.AddDestinationDevice(request->GetSource().device) != ZVG::kPacketOK)
        return;
    const auto answer = ZVG::CRefPtr<CAppDiagnosticsMessage>::Adopt(CAppDiagnosticsMessage::Create(this));
    if (!answer)
        return;
    answer->transactionId = request->transactionId;
    // Ages are 32-bit millisecond differences that wrap: registered at 0xFFFFFFF0 and now at 100
    // gives an age of 116.
    const uint32_t now = ZVG::GetMilliseconds32();
    const uint8_t kind = request->GetRequestKind();
    switch (kind) {
    case kRequestName:
        // The counters block is announced but not filled.
        answer->kindWord = kAnswerName;
        answer->text = GetApplicationNameText();
        break;
    case kRequestStatistics: {
        answer->kindWord = kAnswerStatistics;
        // Device statistics stay zero when the core has no device table.
        uint16_t devices[CDevicePassState::kStatisticsCount] = {};
        if (IDeviceTable* table = GetDeviceTable()) {
            const uint16_t* statistics = table->GetStatistics();
            for (uint16_t i = 0; i < CDevicePassState::kStatisticsCount; ++i)
                devices[i] = statistics[i];
        }
        answer->SetCounters(CollectDiagnosticsCounters(*this, devices));
        answer->SetTimings(TakeDiagnosticsTimings(*this));
        break;
    }
    case kRequestTrashItem: {
        answer->kindWord = kAnswerTrashItem;
        answer->index = request->index;
        const uint32_t count = m_trashCan.GetCount();
        // GetAt's result is adopted, so its reference is dropped when the branch ends.
        if (const auto item = ZVG::CRefPtr<ZVG::CTrashCanItem>::Adopt(m_trashCan.GetAt(request->index))) {
            answer->text.AppendDecimal(item->GetKind());
            answer->age = now - item->GetRegisteredMs();
            answer->further[0] = uint32_t(item->GetRefCount());
            // Last when the index is the can's final slot: with count 5 and index 4, 4 + 1 >= 5
            // gives 1.
            answer->lastFlag = uint32_t(request->index) + 1 >= count ? 1 : 0;
        } else {
            // An index with no item still gets an answer, with no text and lastFlag 1.
            answer->lastFlag = 1;
        }
        break;
    }
    case kRequestTask:
        answer->kindWord = kAnswerTask;
        answer->index = request->index;
        if (ZVG::CBaseTask* task = m_taskManager.GetTaskAt(request->index)) {
            answer->text = task->GetTaskName();
            answer->age = now - task->GetPhaseStart();
            answer->lastFlag = request->index == m_taskManager.GetCount() ? 1 : 0;
            // The task from GetTaskAt is released once its name and age are copied.
            task->ReleaseInUse();
        } else {
            answer->lastFlag = 1;
        }
        break;
    case kRequestThread: {
        answer->kindWord = kAnswerThread;
        answer->index = request->index;
        std::string name;
        ZVG::CThreadManager* threads = GetThreadManager();
        if (threads && threads->GetThreadNameAt(request->index, &name)) {
            answer->text.Assign(name.data(), name.size());
            answer->lastFlag = request->index == threads->GetCount() ? 1 : 0;
        } else {
            answer->lastFlag = 1;
        }
        break;
    }
    // Resetting answers with the answer flag and the echoed kind and no blocks, so only the header
    // goes out.
    case kRequestResetTimings:
        ResetDiagnosticsTimings(*this);
        answer->kindWord = Diag::kKindAnswer | kind;
        break;
    // An unknown kind gets the same header-only answer echoing the kind.
    default:
        answer->kindWord = Diag::kKindAnswer | kind;
        break;
    }
    uint16_t size = 0;
    // The frame is sent only when the message fit into it; otherwise the request goes unanswered.
    if (answer->Serialise(frame, size))
        SendFrame(frame);
}

// ---- asking another core ----------------------------------------------------------------------

CAppDiagnosticsQueryTask::CAppDiagnosticsQueryTask(CVESKCore* core, uint8_t kind, uint16_t index)
    : ZVG::CBaseTask(kRequestCode, kName), m_core(core), m_kind(uint8_t(kind & Diag::kKindMask)), m_index(index)
{
}

CAppDiagnosticsQueryTask* CAppDiagnosticsQueryTask::Start(CVESKCore* core, const ZVNS::DeviceID& target,
                                                          uint8_t kind, uint16_t index,
                                                          ZVNS::IVESK_Diagnostics_AsyncReturnHandler* handler)
{
    if (!core)
        return nullptr;
    auto* task = new (std::nothrow) CAppDiagnosticsQueryTask(core, kind, index);
    if (!task)
        return nullptr;
    // Runs with kTimeoutMs (2000 ms) and kRetries (2).
    ZVG::CTaskManager::StartTask(nullptr, &core->GetTaskManager(), task, target, handler, kTimeoutMs, kRetries,
                                 nullptr);
    return task;
}

// Builds one request frame. It carries this task's transaction id, which AnswerDiagnostics uses to
// find the task again.
void CAppDiagnosticsQueryTask::Send()
{
    ZVG::CPacket frame;
    frame.SetUp(kFrameFlags, 0);
    frame.SetSource(ZVNS::Endpoint(m_core->GetRootDeviceID(), 0));
    auto request = ZVG::CRefPtr<CAppDiagnosticsMessage>::Adopt(CAppDiagnosticsMessage::Create(m_core));
    uint16_t size = 0;
    const bool built = request && frame.AddDestinationDevice(GetTarget()) == ZVG::kPacketOK;
    if (built) {
        request->kindWord = m_kind;
        request->index = m_index;
        request->transactionId = GetTransactionId();
    }
    const bool ready = built && request->Serialise(frame, size);
    request.Reset();
    // Any failure aborts the task instead of sending: no message, a destination that cannot be
    // added, or a message that did not fit.
    if (!ready) {
        Abort();
        return;
    }
    SendFrame(frame);
}

ZVNS::IVESK_Diagnostics_AsyncReturnHandler* CAppDiagnosticsQueryTask::TakeHandler()
{
    // Clearing completion means the handler is reached at most once. Whichever of OnAnswer and
    // OnEnd comes first gets it, and the other finds null.
    auto* handler = static_cast<ZVNS::IVESK_Diagnostics_AsyncReturnHandler*>(completion);
    completion = nullptr;
    return handler;
}

void CAppDiagnosticsQueryTask::OnAnswer(CAppDiagnosticsMessage* answer)
{
    if (ZVNS::IVESK_Diagnostics_AsyncReturnHandler* handler = TakeHandler()) {
        // The handler call is timed into the core's callback statistics.
        CPerfScope timing(m_core->GetStatistics().callback);
        handler->OnDiagnosticsAnswer(this, ZVNS::IVESK_Diagnostics_AsyncReturnHandler::kResultAnswered, answer);
    }
    // The task is finished even when the handler had already been taken.
    MarkFinished();
}

void CAppDiagnosticsQueryTask::OnEnd(bool failed)
{
    ZVNS::IVESK_Diagnostics_AsyncReturnHandler* handler = TakeHandler();
    // Only a failed end reports, with kResultFailed. After an answer the handler is already
    // cleared, and an end that is not a failure calls nothing.
    if (handler && failed) {
        CPerfScope timing(m_core->GetStatistics().callback);
        handler->OnDiagnosticsAnswer(this, ZVNS::IVESK_Diagnostics_AsyncReturnHandler::kResultFailed, nullptr);
    }
}

// Plain-function form of CVESKCore::ReceiveDiagnostics.
void ReceiveDiagnosticsRecord(CVESKCore& core, ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message)
{
    core.ReceiveDiagnostics(frame, message);
}
