/*
 * Fills the counters block and the timing block of a diagnostics answer from a core.
 * CollectDiagnosticsCounters reads the sender, the statistics, flow control, the trash can, the
 * task manager and the thread manager. It narrows several counts to 16 bits by saturating them.
 * TakeDiagnosticsTimings copies five timing records, then restarts the minimum and maximum of the
 * three that live in the core's statistics, so those extremes cover only the time since the
 * previous take. ResetDiagnosticsTimings clears the same three records completely.
 */
#include "engine/messages/DiagnosticsBlocks.h"

#include "engine/core/VESKCore.h"
#include "protocol/runtime/ThreadManager.h"

namespace {

// Counts reported in 16 bits saturate rather than wrap.
uint16_t Clamp16(uint32_t n) { return n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n); }

CDiagnosticsTimingRecord Copy(const ZVG::CPerfCounter& record)
{
    CDiagnosticsTimingRecord r;
    r.total = record.total;
    r.count = record.count;
    r.minimum = record.minimum;
    r.maximum = record.maximum;
    return r;
}

// Only the extremes restart; total and count are left as they are, so they keep running across
// reports.
void RestartExtremes(ZVG::CPerfCounter& record)
{
    record.minimum = ZVG::CPerfCounter::kNoMinimum;
    record.maximum = 0;
}

} // namespace

CDiagnosticsCounters CollectDiagnosticsCounters(CVESKCore& core, const uint16_t deviceStatistics[5])
{
    CDiagnosticsCounters c;
    const CEngineSender& sender = core.GetSender();
    c.framesReceived = sender.framesReceived;
    c.framesSent = sender.framesSent;
    const CEngineStatistics& statistics = core.GetStatistics();
    c.messagesSent = statistics.messagesSent;
    c.messagesReceived = statistics.messagesReceived;
    // Without a link the three link counters stay 0.
    if (ZVG::IMessageLinkVESK* link = sender.link) {
        c.linkCounter1 = link->GetCounter1(0);
        c.linkCounter2 = link->GetCounter2(0);
        c.linkPending = link->GetPendingCount();
    }
    c.incomingFlowEntries = core.GetFlowControl().GetIncomingCount();
    c.outgoingFlowEntries = core.GetFlowControl().GetOutgoingCount();
    // For example, a count of 70000 is reported as 65535 rather than wrapping to 4464.
    c.trashCount = Clamp16(core.GetTrashCan().GetCount());
    c.trashMaxCount = Clamp16(core.GetTrashCan().GetMaxCount());
    c.taskCount = Clamp16(core.GetTaskManager().GetCount());
    c.taskMaxCount = core.GetTaskManager().GetMaxCount();
    // A null deviceStatistics reports all five device values as 0.
    for (int i = 0; i < 5; ++i)
        c.devices[i] = deviceStatistics ? deviceStatistics[i] : 0;
    // A core without a thread manager reports 0 threads.
    if (ZVG::CThreadManager* threads = core.GetThreadManager())
        c.threads = Clamp16(threads->GetCount());
    return c;
}

CDiagnosticsTimings TakeDiagnosticsTimings(CVESKCore& core)
{
    CEngineStatistics& statistics = core.GetStatistics();
    CDiagnosticsTimings t;
    t.records[0] = Copy(statistics.receive);
    t.records[1] = Copy(statistics.workerTick);
    t.records[2] = Copy(statistics.callback);
    t.records[3] = Copy(core.GetEvent().GetStatistics());
    t.records[4] = Copy(core.GetLock().GetStatistics());
    // The event's and the lock's records are copied but not restarted here.
    RestartExtremes(statistics.receive);
    RestartExtremes(statistics.workerTick);
    RestartExtremes(statistics.callback);
    return t;
}

void ResetDiagnosticsTimings(CVESKCore& core)
{
    CEngineStatistics& statistics = core.GetStatistics();
    statistics.receive.Reset();
    statistics.workerTick.Reset();
    statistics.callback.Reset();
}
