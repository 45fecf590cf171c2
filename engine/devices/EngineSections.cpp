// The engine's top floor knows the class of every section the core owns and makes them.
#include "engine/devices/EngineSectionsMaker.h"

#include <new>

#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/devices/VMIDILinkLocalDevice.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/ListSection.h"
#include "engine/messages/AppDiagnostics.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/LocalSections.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/remote/RemoteDeviceSection.h"
#include "engine/remote/RemoteSearchSection.h"
#include "engine/remote/ServiceSection.h"

namespace {

// Maps a local device kind code to that class's static Create, and is handed to the core as
// factoryOfKind. Any kind not listed, including new ones, gets null.
LocalDeviceFactory FactoryOfKind(uint16_t kind)
{
    switch (kind) {
    case kKindBaseLocalDevice:
        return &BaseLocalDevice::Create;
    case kKindMIDI2ZVLocalDevice:
        return &MIDI2ZVLocalDevice::Create;
    case kKindZV2MIDILocalDevice:
        return &CZV2MIDILocalDevice::Create;
    case kKindHybridMIDILocalDevice:
        return &CHybridMIDILocalDevice::Create;
    case kKindSharedDisplayLocalDevice:
        return &CSharedDisplayLocalDevice::Create;
    case kKindSharedDisplayClientLocalDevice:
        return &CSharedDisplayClientLocalDevice::Create;
    case kKindVMIDILinkInLocalDevice:
        return &CVMIDILinkInLocalDevice::Create;
    case kKindVMIDILinkOutLocalDevice:
        return &CVMIDILinkOutLocalDevice::Create;
    case kKindVMIDILinkInOutLocalDevice:
        return &CVMIDILinkInOutLocalDevice::Create;
    default:
        return nullptr;
    }
}

} // namespace

// Fills the section set for one core. The remote-device and list sections come from nothrow new,
// so either may be null when memory runs out. The other sections come from make_unique.
// rootHandler must be made before deviceTable, which is given a pointer to it. The
// flow-acknowledgement writer and the diagnostics receiver are plain function pointers.
CEngineSections MakeEngineSections(CVESKCore& core)
{
    CEngineSections sections;
    sections.remoteDevices.reset(new (std::nothrow) CRemoteDeviceSection(core));
    sections.lists.reset(new (std::nothrow) CListSection(core));
    sections.rootHandler = std::make_unique<CRootDeviceInputHandler>(&core);
    sections.deviceTable = std::make_unique<CDeviceManager>(&core, sections.rootHandler.get());
    sections.factoryOfKind = &FactoryOfKind;
    sections.writeFlowAcknowledgement = &CAppInternalControlMessage::WriteFlowAcknowledge;
    sections.localPorts = std::make_unique<CLocalPortSection>(core);
    sections.localServices = std::make_unique<CLocalServiceSection>(core);

    // No section except the root handler is handed to another here, so these last two may be made
    // in either order.
    sections.search = std::make_unique<CRemoteSearchSection>(core);
    sections.services = std::make_unique<CServiceSection>(core);
    sections.receiveDiagnostics = &ReceiveDiagnosticsRecord;
    return sections;
}
