// Watchdog, application warnings and the footprint report of the core.
#include <cstdio>
#include <cstring>

#include "engine/messages/AppMessage.h"
#include "engine/local/Controller.h"
#include "engine/local/DestinationCollection.h"
#include "engine/core/DeviceIDCollection.h"
#include "engine/core/DeviceManager.h"
#include "engine/core/FlowControl.h"
#include "engine/core/FootprintReport.h"
#include "engine/core/GlobalTimer.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Parameter.h"
#include "engine/local/Pipe.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/local/SmartConnect.h"
#include "engine/local/SourceCollection.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKObject.h"
#include "engine/core/Warning.h"
#include "platform/base/DebugOutput.h"
#include "protocol/runtime/Clock.h"

// The order of the footprint report. Each name must equal a name in PrintFootprintReport's size
// table exactly, because lines are matched by string comparison.
const char* const kFootprintClassNames[kFootprintClassCount] = {
    "CAppInternalControlMessage",
    "AppEventMessage",
    "CAppMIDISysex",
    "AppModifierMessage",
    "AppSelectorMessage",
    "AppTextMessage",
    "BaseAppMessage",
    "BaseLocalDevice",
    "CVESKCore",
    "CVESKDevice",
    "CVESKObject",
    "CVESKPort",
    "CZV2MIDILocalDevice",
    "CDestinationItem",
    "CDestinationCollection",
    "CSourceItem",
    "CSourceCollection",
    "CDeviceIDSourceCollection",
    "CDeviceIDDestinationCollection",
    "CDeviceManager",
    "CFlowControlOutgoingCollectionItem",
    "CFlowControlOutgoingCollection",
    "CFlowControlIncomingCollectionItemKey",
    "CFlowControlIncomingCollectionItem",
    "CFlowControlIncomingCollection",
    "CFlowControl",
    "CHybridMIDILocalDevice",
    "Input",
    "CLocalDevice",
    "MIDI2ZVLocalDevice",
    "CMIDITranslator",
    "Output",
    "Pipe",
    "RemoteDevice",
    "SectionNameItem",
    "SectionNameCollection",
    "CSharedDisplayClientLocalDevice",
    "CSharedDisplayLocalDevice",
    "SmartConnect",
    "CTimer",
    "CTimerCollection",
    "CGlobalTimerItem",
    "CGlobalTimer",
    "CWatchers",
    "CParameter",
    "CController",
    "CIndexList",
    "CSelectorItemList",
    "ZVNS::UTF8String",
    "ZVNS::DeviceID",
    "ZVNS::Endpoint",
    "ZVNS::ParameterID",
    "ZVNS::ControllerID",
    "ZVNS::SectionID",
    "ZVNS::Value",
    "ZVNS::SelectorItem",
};

// For each name in report order, scans `sizes` for an equal name and prints the first match. Names
// without an entry are left out, and any later duplicate is never printed.
void PrintFootprint(const FootprintSize* sizes, size_t count)
{
    ZPlatform::OutputDebugText(kFootprintReportTitle);
    ZPlatform::OutputDebugText("\n");
    for (const char* name : kFootprintClassNames) {
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(sizes[i].name, name) != 0)
                continue;
            // snprintf truncates anything past 95 characters, so an overlong line is cut, not
            // overrun.
            char line[96];
            std::snprintf(line, sizeof line, "%s: %i\n", name, int(sizes[i].size));
            ZPlatform::OutputDebugText(line);
            break;
        }
    }
}

void CVESKCore::PrintFootprintReport()
{
    // Devices and ports build directly on the engine object base here, so the device and port
    // base lines give its size; the watchers line is the core's watch list.
    static const FootprintSize kSizes[] = {
        {"CAppInternalControlMessage", sizeof(CAppInternalControlMessage)},
        {"AppEventMessage", sizeof(AppEventMessage)},
        {"CAppMIDISysex", sizeof(CAppMIDISysex)},
        {"AppModifierMessage", sizeof(AppModifierMessage)},
        {"AppSelectorMessage", sizeof(AppSelectorMessage)},
        {"AppTextMessage", sizeof(AppTextMessage)},
        {"BaseAppMessage", sizeof(BaseAppMessage)},
        {"BaseLocalDevice", sizeof(BaseLocalDevice)},
        {"CVESKCore", sizeof(CVESKCore)},
        {"CVESKDevice", sizeof(CVESKObject)},
        {"CVESKObject", sizeof(CVESKObject)},
        {"CVESKPort", sizeof(CVESKObject)},
        {"CZV2MIDILocalDevice", sizeof(CZV2MIDILocalDevice)},
        {"CDestinationItem", sizeof(CDestinationItem)},
        {"CDestinationCollection", sizeof(CDestinationCollection)},
        {"CSourceItem", sizeof(CSourceItem)},
        {"CSourceCollection", sizeof(CSourceCollection)},
        {"CDeviceIDSourceCollection", sizeof(CDeviceIDSourceCollection)},
        {"CDeviceIDDestinationCollection", sizeof(CDeviceIDDestinationCollection)},
        {"CDeviceManager", sizeof(CDeviceManager)},
        {"CFlowControlOutgoingCollectionItem", sizeof(CFlowControlOutgoingCollectionItem)},
        {"CFlowControlOutgoingCollection", sizeof(CFlowControlOutgoingCollection)},
        {"CFlowControlIncomingCollectionItemKey", sizeof(CFlowControlIncomingCollectionItemKey)},
        {"CFlowControlIncomingCollectionItem", sizeof(CFlowControlIncomingCollectionItem)},
        {"CFlowControlIncomingCollection", sizeof(CFlowControlIncomingCollection)},
        {"CFlowControl", sizeof(CFlowControl)},
        {"CHybridMIDILocalDevice", sizeof(CHybridMIDILocalDevice)},
        {"Input", sizeof(Input)},
        {"CLocalDevice", sizeof(CLocalDevice)},
        {"MIDI2ZVLocalDevice", sizeof(MIDI2ZVLocalDevice)},
        {"CMIDITranslator", sizeof(CMIDITranslator)},
        {"Output", sizeof(Output)},
        {"Pipe", sizeof(Pipe)},
        {"RemoteDevice", sizeof(RemoteDevice)},
        {"SectionNameItem", sizeof(SectionNameItem)},
        {"SectionNameCollection", sizeof(SectionNameCollection)},
        {"CSharedDisplayClientLocalDevice", sizeof(CSharedDisplayClientLocalDevice)},
        {"CSharedDisplayLocalDevice", sizeof(CSharedDisplayLocalDevice)},
        {"SmartConnect", sizeof(SmartConnect)},
        {"CTimer", sizeof(CTimer)},
        {"CTimerCollection", sizeof(CTimerCollection)},
        {"CGlobalTimerItem", sizeof(CGlobalTimerItem)},
        {"CGlobalTimer", sizeof(CGlobalTimer)},
        {"CWatchers", GetWatchListSize()},
        {"CParameter", sizeof(CParameter)},
        {"CController", sizeof(CController)},
        {"CIndexList", sizeof(CIndexList)},
        {"CSelectorItemList", sizeof(CSelectorItemList)},
        {"ZVNS::UTF8String", sizeof(ZVNS::UTF8String)},
        {"ZVNS::DeviceID", sizeof(ZVNS::DeviceID)},
        {"ZVNS::Endpoint", sizeof(ZVNS::Endpoint)},
        {"ZVNS::ParameterID", sizeof(ZVNS::ParameterID)},
        {"ZVNS::ControllerID", sizeof(ZVNS::ControllerID)},
        {"ZVNS::SectionID", sizeof(ZVNS::SectionID)},
        {"ZVNS::Value", sizeof(ZVNS::Value)},
        {"ZVNS::SelectorItem", sizeof(ZVNS::SelectorItem)},
    };
    // The count is checked at compile time. The names are matched only at run time, where one
    // without a partner is left out of the report.
    static_assert(sizeof kSizes / sizeof kSizes[0] == kFootprintClassCount, "one size for every line");
    PrintFootprint(kSizes, sizeof kSizes / sizeof kSizes[0]);
}

void CVESKCore::RunWatchdog(uint32_t nowMs)
{
    // Runs at most once per kWatchdogPeriodMs; lastCheck moves only when a check actually runs.
    CEngineStatistics& s = m_statistics;
    if (ZVG::ElapsedMs32(nowMs, s.lastCheck) < kWatchdogPeriodMs)
        return;
    s.lastCheck = nowMs;
    // The scope records how long this watchdog pass takes in the watchdog job statistics.
    CPerfScope timing(s.jobs[CEngineStatistics::kJobWatchdog]);
    const ZVNS::Endpoint root; // null: the warning sender puts in the root device

    // Growth counts saturate, so a list that never stops growing warns once, not every 2^16 checks.
    const uint32_t items = m_trashCan.GetCount();
    // The growth count rises on each check where the trash count grew and resets on any check
    // where it did not. The warning fires only on the check that reaches kWatchdogGrowthChecks.
    // With a threshold of 3, counts 5, 6, 7, 8 warn at 8; a following 8 resets the count to 0.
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

    // Task-count growth uses the same saturating count and reset as the trash can above.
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

    // Walks the tasks by index until GetTaskAt gives null. Each task returned is released with
    // ReleaseInUse at the end of its step, so every iteration must reach that call.
    for (uint32_t i = 0;; ++i) {
        ZVG::CBaseTask* task = m_taskManager.GetTaskAt(i);
        if (!task)
            break;
        const uint32_t elapsed = ZVG::ElapsedMs32(nowMs, task->GetPhaseStart());
        // Unlike the growth warnings, this repeats on every watchdog pass for each task that is
        // started, not finished, and past kWatchdogTaskRunningMs in its current phase.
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
    // SendWarning's success maps to kVESKResultOK and its failure to kVESKResultNotSent.
    return SendWarning(title.GetText(), this, source, code, domain, content.GetText()) ? kVESKResultOK
                                                                                     : kVESKResultNotSent;
}
