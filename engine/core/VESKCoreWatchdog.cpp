// Watchdog and application warnings of the core.
#include "engine/core/VESKCore.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/Clock.h"
#include "protocol/tasks/Task.h"

void CVESKCore::RunWatchdog(uint32_t nowMs)
{
    CEngineStatistics& s = m_statistics;
    if (ZVG::ElapsedMs32(nowMs, s.lastCheck) < kWatchdogPeriodMs)
        return;
    s.lastCheck = nowMs;
    CPerfScope timing(s.jobs[CEngineStatistics::kJobWatchdog]);
    const ZVNS::Endpoint root; // null: the warning sender puts in the root device

    // Growth counts saturate, so a list that never stops growing warns once, not every 2^16 checks.
    const uint32_t items = m_trashCan.GetCount();
    if (items > s.lastTrashCount) {
        if (s.trashGrowthCount < 0xFFFF && ++s.trashGrowthCount == kWatchdogGrowthChecks) {
            const ZVNS::UTF8String content = FormatTrashcanWarning(m_trashCan.GetCount());
            SendWarning(kWarningTitleTrashcan, this, root, kWarningCodeTrashcanGrowing, kWarningDomainEngine,
                        content.GetText());
        }
    } else {
        s.trashGrowthCount = 0;
    }
    s.lastTrashCount = items;

    const uint32_t tasks = m_taskManager.GetCount();
    if (tasks > s.lastTaskCount) {
        if (s.taskGrowthCount < 0xFFFF && ++s.taskGrowthCount == kWatchdogGrowthChecks) {
            const ZVNS::UTF8String content = FormatTaskCountWarning(m_taskManager.GetCount());
            SendWarning(kWarningTitleTask, this, root, kWarningCodeTaskCountGrowing, kWarningDomainEngine,
                        content.GetText());
        }
    } else {
        s.taskGrowthCount = 0;
    }
    s.lastTaskCount = tasks;

    for (uint32_t i = 0;; ++i) {
        ZVG::CBaseTask* task = m_taskManager.GetTaskAt(i);
        if (!task)
            break;
        const uint32_t elapsed = ZVG::ElapsedMs32(nowMs, task->GetPhaseStart());
        if (task->IsStarted() && !task->IsFinished() && elapsed > kWatchdogTaskRunningMs) {
            const ZVNS::UTF8String content =
                FormatTaskRunningWarning(task->GetTaskName(), task->GetTransactionId(), elapsed, task->GetName());
            SendWarning(kWarningTitleTask, this, root, kWarningCodeTaskRunning, kWarningDomainEngine,
                        content.GetText());
        }
        task->ReleaseInUse();
    }
}

int CVESKCore::PostWarning(const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                           const ZVNS::UTF8String& title, const ZVNS::UTF8String& content)
{
    CVESKCoreLock frame(*this);
    return SendWarning(title.GetText(), this, source, code, domain, content.GetText()) ? kVESKResultOK
                                                                                     : kVESKResultNotSent;
}
