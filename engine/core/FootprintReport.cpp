/*
 * Prints each class's size to the debugger output, in the fixed order of the name table.
 * PrintFootprint walks the table and, for each name, searches the caller's array by string
 * comparison. It prints the first match and skips names that have none, so entries whose name is
 * not in the table never appear.
 */
#include "engine/core/FootprintReport.h"

#include <cstdio>
#include <cstring>

#include "platform/base/DebugOutput.h"

// Names are matched by content, so each must be spelled exactly as the caller spells it, namespace
// prefix included.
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

void PrintFootprint(const FootprintSize* sizes, size_t count)
{
    ZPlatform::OutputDebugText(kFootprintReportTitle);
    ZPlatform::OutputDebugText("\n");
    for (const char* name : kFootprintClassNames) {
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(sizes[i].name, name) != 0)
                continue;
            char line[96];
            // snprintf cuts a line longer than the 96-byte buffer short, and the size is printed
            // converted to int.
            std::snprintf(line, sizeof line, "%s: %i\n", name, int(sizes[i].size));
            ZPlatform::OutputDebugText(line);
            // Stops at the first match, so when a name appears twice in sizes, only its first
            // entry is printed.
            break;
        }
    }
}
