#include "service/midi/MIDIModules.h"

#include "engine/local/DestinationCollection.h"

#include <vector>

namespace ZUZ {

CPhysicalMIDI2ZV::CPhysicalMIDI2ZV(IZVLMIDIManager& manager, uint32_t portIndex, CVESKCore& core,
                                   CLocalDevice* parent, std::function<void()> redeclare)
    : m_core(core), m_parent(parent), m_redeclare(std::move(redeclare))
{
    m_port.reset(manager.OpenPhysicalInput(portIndex));
    if (!m_port) {
        // No such port: nothing to bridge, and nothing stored under a made-up name.
        m_settings.portName = m_settings.displayName = kNoMIDIPortName;
        m_settings.active = false;
        return;
    }
    m_settings = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, m_port->GetName(), 0);
    m_port->SetListener(this);
    if (m_settings.active)
        SwitchOn();
}

CPhysicalMIDI2ZV::~CPhysicalMIDI2ZV()
{
    // The port first: no MIDI may arrive once the device is gone.
    if (m_port) {
        m_port->Close();
        m_port->SetListener(nullptr);
    }
    CVESKCoreLock lock(m_core);
    DeleteDevice();
}

void CPhysicalMIDI2ZV::SwitchOn()
{
    if (!m_port || m_port->IsOpen())
        return;
    if (!m_port->Open())
        return;
    {
        CVESKCoreLock lock(m_core);
        if (!CreateDevice())
            return;
    }
    ApplySetup(ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, m_settings.portName));
    Save();
}

void CPhysicalMIDI2ZV::SwitchOff()
{
    if (!m_port || !m_port->IsOpen())
        return;
    // The routing is kept before the device goes.
    Save();
    if (!m_port->Close())
        return;
    CVESKCoreLock lock(m_core);
    DeleteDevice();
    m_settings.active = false;
    SaveMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, m_settings, {});
}

void CPhysicalMIDI2ZV::Save()
{
    m_settings.active = IsActive();
    SaveMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, m_settings, BuildSetup());
}

bool CPhysicalMIDI2ZV::CreateDevice()
{
    const ZVNS::UTF8String name(kMIDI2ZVDeviceName);
    CLocalDevice* device = m_parent ? m_parent->CreateMIDI2ZVSubDevice(m_settings.moduleId, false,
                                                                      kMIDI2ZVSubDeviceOptions, &name)
                                    : nullptr;
    if (!device || device->GetKind() != kKindMIDI2ZVLocalDevice)
        return false;
    m_device = static_cast<MIDI2ZVLocalDevice*>(device);
    m_device->SetUserName(ZVNS::UTF8String(m_settings.displayName.c_str()));
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        if (::Output* output = m_device->GetOutput(i))
            output->AddNotificationHandler(this);
    if (m_redeclare)
        m_redeclare();
    return true;
}

void CPhysicalMIDI2ZV::DeleteDevice()
{
    if (!m_device)
        return;
    m_queue.Drop();
    m_core.DeleteLocalDevice(m_device);
    m_device = nullptr;
    if (m_redeclare)
        m_redeclare();
}

void CPhysicalMIDI2ZV::ApplySetup(const MIDIBytes& setup)
{
    if (setup.empty())
        return;
    CVESKCoreLock lock(m_core);
    if (!m_device)
        return;
    SMIDI2ZVSetup parsed;
    switch (ParseMIDI2ZVSetup(setup.data(), setup.size(), &parsed)) {
    case EBlobParse::OtherTag:
        // Not a tagged blob: the whole value is the device's setup data.
        m_device->SetSetupData(setup.data(), uint32_t(setup.size()));
        break;
    case EBlobParse::Ok:
        m_device->SetSetupData(parsed.deviceSetup.data(), uint32_t(parsed.deviceSetup.size()));
        break;
    case EBlobParse::Malformed:
        return;
    }
    m_device->ApplySetupData();
}

MIDIBytes CPhysicalMIDI2ZV::BuildSetup()
{
    CVESKCoreLock lock(m_core);
    if (!m_device)
        return {};
    SMIDI2ZVSetup setup;
    if (m_device->BuildSetupData()) {
        setup.deviceSetup.resize(m_device->GetSetupDataBuffer().GetSize());
        setup.deviceSetup.resize(m_device->GetSetupData(setup.deviceSetup.data(), uint32_t(setup.deviceSetup.size())));
    }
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

} // namespace ZUZ
