// The footprint report of the engine's classes: printed from the top floor, which knows the size of
// every class of the floors below.
#include "engine/devices/EngineSectionsMaker.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/FlowControl.h"
#include "engine/core/FootprintReport.h"
#include "engine/core/GlobalTimer.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKObject.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/local/Controller.h"
#include "engine/local/DestinationCollection.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Parameter.h"
#include "engine/local/Pipe.h"
#include "engine/local/SmartConnect.h"
#include "engine/local/SourceCollection.h"
#include "engine/messages/AppMessage.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/ServiceSection.h"

// Builds one table of report labels and byte sizes and hands it to PrintFootprint in the order
// listed. Messages come first, then devices, collections, flow control, timers and the wire value
// types. A label need not be the measured type's name, so a size must be read against the
// expression beside it and not the label. The table is a function-local static const, so it is
// built no later than the first call and reused by later calls. Every entry except the CWatchers
// one is a compile-time sizeof.
void PrintEngineFootprint()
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
        {"CWatchers", CServiceSection::GetWatchListSize()},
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
    // The table now has 56 lines. If its length and kFootprintClassCount differ, the build fails,
    // so adding or removing a line here also means changing that constant.
    static_assert(sizeof kSizes / sizeof kSizes[0] == kFootprintClassCount, "one size for every line");
    // The count is taken from the array itself, so PrintFootprint gets the exact number of entries
    // even when lines change.
    PrintFootprint(kSizes, sizeof kSizes / sizeof kSizes[0]);
}
