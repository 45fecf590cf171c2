#include "service/midi/MIDIModules.h"

#include "engine/local/DestinationCollection.h"

#include <vector>

namespace ZUZ {

// ---- every kind ------------------------------------------------------------------------------

void CMIDIModuleBase::Start(const std::string* portName)
{
    if (!portName) {
        // No such port: nothing to bridge, and nothing stored under a made-up name.
        m_settings.portName = m_settings.displayName = kNoMIDIPortName;
        m_settings.active = false;
        return;
    }
    m_settings = LoadMIDIModuleSettings(m_kind, *portName, 0);
    if (m_settings.active)
        SwitchOn();
}

void CMIDIModuleBase::SwitchOn()
{
    CVESKCoreLock lock(m_core);
    if (PortIsOpen() || !OpenPort())
        return;
    if (!CreateDevice())
        return; // the port stays open: the module reads On without a device
    RequestRedeclare();
    ApplySetup(ReadMIDIModuleSetup(m_kind, m_settings.portName));
    Save();
}

void CMIDIModuleBase::SwitchOff()
{
    CVESKCoreLock lock(m_core);
    if (!PortIsOpen())
        return;
    // The routing is kept before the device goes.
    Save();
    if (!ClosePort())
        return;
    DeleteDevice();
    RequestRedeclare();
    m_settings.active = false;
    SaveMIDIModuleSettings(m_kind, m_settings, {});
}

void CMIDIModuleBase::Save()
{
    CVESKCoreLock lock(m_core);
    m_settings.active = IsActive();
    SaveMIDIModuleSettings(m_kind, m_settings, BuildSetup());
}

MIDIBytes CMIDIModuleBase::DeviceSetupData(CLocalDevice* device)
{
    MIDIBytes setup;
    if (device && device->BuildSetupData()) {
        setup.resize(device->GetSetupDataBuffer().GetSize());
        setup.resize(device->GetSetupData(setup.data(), uint32_t(setup.size())));
    }
    return setup;
}

void CMIDIModuleBase::ApplyDeviceSetupData(CLocalDevice* device, const MIDIBytes& setup)
{
    if (!device || setup.empty())
        return;
    device->SetSetupData(setup.data(), uint32_t(setup.size()));
    device->ApplySetupData();
}

// ---- MIDI to protocol ------------------------------------------------------------------------

CPhysicalMIDI2ZV::CPhysicalMIDI2ZV(IZVLMIDIManager& manager, uint32_t portIndex, CVESKCore& core,
                                   CLocalDevice* parent, std::function<void()> redeclare)
    : CMIDIModuleBase(EMIDIModuleKind::PhysicalMIDI2ZV, core, parent, std::move(redeclare))
{
    m_port.reset(manager.OpenPhysicalInput(portIndex));
    if (m_port)
        m_port->SetListener(this);
    Start(m_port ? &m_port->GetName() : nullptr);
}

CPhysicalMIDI2ZV::~CPhysicalMIDI2ZV()
{
    // The port first: no MIDI may arrive once the device is gone.
    if (m_port) {
        m_port->Close();
        m_port->SetListener(nullptr);
    }
    CVESKCoreLock lock(m_core);
    if (m_device) {
        DeleteDevice();
        RequestRedeclare();
    }
}

bool CPhysicalMIDI2ZV::CreateDevice()
{
    const ZVNS::UTF8String name(kMIDI2ZVDeviceName);
    CLocalDevice* device =
        m_parent ? m_parent->CreateMIDI2ZVSubDevice(m_settings.moduleId, false, kMIDI2ZVSubDeviceOptions, &name)
                 : nullptr;
    if (!device || device->GetKind() != kKindMIDI2ZVLocalDevice)
        return false;
    m_device = static_cast<MIDI2ZVLocalDevice*>(device);
    m_device->SetUserName(ZVNS::UTF8String(m_settings.displayName.c_str()));
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        if (::Output* output = m_device->GetOutput(i))
            output->AddNotificationHandler(this);
    return true;
}

void CPhysicalMIDI2ZV::DeleteDevice()
{
    if (!m_device)
        return;
    m_queue.Drop();
    m_core.DeleteLocalDevice(m_device);
    m_device = nullptr;
}

void CPhysicalMIDI2ZV::ApplySetup(const MIDIBytes& setup)
{
    SMIDI2ZVSetup parsed;
    switch (ParseMIDI2ZVSetup(setup.data(), setup.size(), &parsed)) {
    case EBlobParse::OtherTag:
        // Not a tagged blob: the whole value is the device's setup data.
        ApplyDeviceSetupData(m_device, setup);
        break;
    case EBlobParse::Ok: {
        SControllerData controllers;
        // Controller data with another tag, or lengths that do not fit, change nothing.
        if (ParseControllerData(parsed.controllerData.data(), parsed.controllerData.size(), &controllers) ==
            EBlobParse::Ok)
            m_learning.FromRecords(controllers.controllers);
        ApplyDeviceSetupData(m_device, parsed.deviceSetup);
        break;
    }
    case EBlobParse::Malformed:
        break;
    }
}

MIDIBytes CPhysicalMIDI2ZV::BuildSetup()
{
    if (!m_device)
        return {};
    SMIDI2ZVSetup setup;
    SControllerData controllers;
    controllers.controllers = m_learning.ToRecords();
    setup.controllerData = BuildControllerData(controllers);
    setup.deviceSetup = DeviceSetupData(m_device);
    return BuildMIDI2ZVSetup(setup);
}

MIDIFeed CPhysicalMIDI2ZV::Feed()
{
    return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
        consumed = 0;
        return m_device->ProcessMIDI(length, bytes, 1, consumed);
    };
}

void CPhysicalMIDI2ZV::OnMIDIData(uint32_t length, const uint8_t* bytes)
{
    CVESKCoreLock lock(m_core);
    if (!m_device || length == 0 || length >= kMIDIParserReset)
        return;
    // A control change being learned, or one that drives a learned controller, is not MIDI for
    // the device.
    if (m_learning.Filter(bytes, length, m_core.GetMicroseconds()).action != EControllerFilter::Pass)
        return;
    m_queue.Push(bytes, uint16_t(length), Feed());
}

void CPhysicalMIDI2ZV::OnActiveChanged(::Output*, bool ready)
{
    if (ready && m_device)
        m_queue.Resume(Feed());
}

void CPhysicalMIDI2ZV::OnTransferAcknowledged(::Output*)
{
    if (m_device)
        m_queue.Resume(Feed());
}

void CPhysicalMIDI2ZV::OnDestinationChanged(::Output*, const ZVNS::Endpoint&, uint32_t code)
{
    const uint32_t change = code & ~kDestinationChangeRecording;
    if (change == kDestinationChangeAdded)
        return;
    if (change == kDestinationChangeReachable && m_device)
        m_queue.Resume(Feed());
    else
        m_queue.Drop();
}

// ---- protocol to MIDI ------------------------------------------------------------------------

CPhysicalZV2MIDI::CPhysicalZV2MIDI(IZVLMIDIManager& manager, uint32_t portIndex, CVESKCore& core,
                                   CLocalDevice* parent, std::function<void()> redeclare)
    : CMIDIModuleBase(EMIDIModuleKind::PhysicalZV2MIDI, core, parent, std::move(redeclare))
{
    m_port.reset(manager.OpenPhysicalOutput(portIndex));
    Start(m_port ? &m_port->GetName() : nullptr);
}

CPhysicalZV2MIDI::~CPhysicalZV2MIDI()
{
    CVESKCoreLock lock(m_core);
    if (m_device) {
        DeleteDevice();
        RequestRedeclare();
    }
    if (m_port)
        m_port->Close();
}

bool CPhysicalZV2MIDI::CreateDevice()
{
    const ZVNS::UTF8String name(kZV2MIDIDeviceName);
    CLocalDevice* device =
        m_parent ? m_parent->CreateZV2MIDISubDevice(m_settings.moduleId, false, kZV2MIDISubDeviceOptions, &name)
                 : nullptr;
    if (!device || device->GetKind() != kKindZV2MIDILocalDevice)
        return false;
    m_device = static_cast<CZV2MIDILocalDevice*>(device);
    m_device->SetUserName(ZVNS::UTF8String(m_settings.displayName.c_str()));
    m_device->AddNotificationHandler(m_port.get());
    return true;
}

void CPhysicalZV2MIDI::DeleteDevice()
{
    if (!m_device)
        return;
    m_device->RemoveNotificationHandler(m_port.get());
    m_core.DeleteLocalDevice(m_device);
    m_device = nullptr;
}

MIDIBytes CPhysicalZV2MIDI::BuildSetup() { return DeviceSetupData(m_device); }

void CPhysicalZV2MIDI::ApplySetup(const MIDIBytes& setup) { ApplyDeviceSetupData(m_device, setup); }

} // namespace ZUZ
