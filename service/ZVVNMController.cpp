#include "service/ZVVNMController.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "engine/local/Input.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/ProtocolVersion.h"

namespace {

std::unique_ptr<ZPlatform::IMIDISystem> OrAlsa(std::unique_ptr<ZPlatform::IMIDISystem> system)
{
    if (system)
        return system;
    // The port layer hides the virtual MIDI driver's ports by their names itself.
    return ZPlatform::CreateAlsaMIDISystem(kZVVNMControllerMIDIClientName, {}, kZVVNMControllerEventSource);
}

} // namespace

CZVVNMController::CZVVNMController(std::unique_ptr<ZPlatform::IMIDISystem> midiSystem)
    : m_midiSystem(OrAlsa(std::move(midiSystem))), m_midiManager(*m_midiSystem)
{
    SetName(kZVVNMControllerApplicationName);
}

CZVVNMController::~CZVVNMController()
{
    // The bridge, the settings and the watcher are engine handlers: they go while the engine still
    // runs, and the engine goes before the members it calls.
    m_midiManager.Stop();
    m_vnmManager.Stop();
    // A destructor has nobody to report to.
    if (IsAttached())
        (void)Detach();
}

ZUZ::ELinkResult CZVVNMController::Start()
{
    CVESKCore* engine = GetEngine();
    if (!IsAttached() || !engine)
        return kZVVNMControllerNoEngine;
    if (!IsEnabled())
        return kZVVNMControllerNotEnabled;
    if (CBaseApplication::Start() != ZUZ::kLinkResultOK)
        return kZVVNMControllerNoEngine;
    engine->SetApplicationName(kZVVNMControllerApplicationName);
    if (!m_device) {
        // {1, 2, machine identifier}; the engine moves the serial up when it is taken.
        m_device = engine->CreateLocalDevice(kZVVNMControllerDeviceMinor, m_machineID, kIdentityPolicyResolvable,
                                             false, kZVVNMControllerDeviceClass,
                                             ZVNS::UTF8String(kZVVNMControllerDeviceName));
        if (m_device) {
            m_device->AddNotificationHandler(this);
            // The key and text are fixed and valid here.
            (void)m_device->SetProperty(kZVVNMControllerPropertyProduct, ZVNS::UTF8String(kZVVNMControllerDeviceName));
            ZVNS::UTF8String version("Version ");
            version.Append(ZVG::FormatProtocolVersion(kZVVNMControllerVersion));
            // The key and text are fixed and valid here.
            (void)m_device->SetProperty(kZVVNMControllerPropertyVersion, version);
            for (uint32_t i = 0; i < kZVVNMControllerInputCount; ++i) {
                ZVNS::SectionID section;
                section.SetType(kZVVNMControllerInputTypeLow, kZVVNMControllerInputTypeHigh);
                section.index = uint16_t(i);
                m_inputs[i] = m_device->CreateInput(kZVVNMControllerInputClasses[i],
                                                    ZVNS::UTF8String(kZVVNMControllerInputNames[i]), section);
            }
            m_midiManager.Init(engine, m_device, m_inputs[kZVVNMControllerMIDISettings],
                               m_inputs[kZVVNMControllerMIDIToZV], m_inputs[kZVVNMControllerZVToMIDI]);
            m_vnmManager.Start(engine, m_device, m_inputs[kZVVNMControllerNetworkSettings]);
            m_device->SetUserName(ZVNS::UTF8String(kZVVNMControllerUserName));
        }
    }
    engine->Connect();
    CVESKCoreLock frame(*engine);
    if (!m_timer)
        m_timer = engine->CreateTimer(this);
    if (m_timer)
        m_timer->Start(kZVVNMControllerTimerMs, true);
    return kZVVNMControllerOK;
}

ZUZ::ELinkResult CZVVNMController::Stop()
{
    if (!IsEnabled())
        return kZVVNMControllerNotEnabled;
    if (CVESKCore* engine = GetEngine()) {
        {
            CVESKCoreLock frame(*engine);
            if (m_timer)
                m_timer->Stop();
        }
        // Not under the engine lock: the bridge waits for its port-count thread.
        m_midiManager.Stop();
        m_vnmManager.Stop();
        engine->Disconnect();
        if (m_device) {
            engine->DeleteLocalDevice(m_device);
            m_device = nullptr;
            for (Input*& input : m_inputs)
                input = nullptr;
        }
    }
    // Not attached: there is no engine to stop, and the answer rests on the enabled state alone.
    (void)CBaseApplication::Stop();
    // The engine's stop releases its objects, the timer among them.
    m_timer = nullptr;
    return kZVVNMControllerOK;
}

void CZVVNMController::OnDevicesChanged()
{
    m_devicesChanged.store(1);
    CVESKCore* engine = GetEngine();
    if (!engine)
        return;
    CVESKCoreLock frame(*engine);
    if (m_timer)
        m_timer->Start(kZVVNMControllerDevicesChangedDelayMs, true);
}

void CZVVNMController::OnTimer(CVESKCore* /*core*/, CTimer* timer, uint64_t /*globalUs*/)
{
    // One device change is consumed by one run: the physical MIDI ports are taken again now and
    // looked over once more after the quiet time; the adapter list waits for the next run.
    if (m_devicesChanged.exchange(0) != 0) {
        m_midiManager.RebuildPhysical();
        m_midiManager.RequestRescan();
    } else {
        m_vnmManager.RequestAdapterList();
    }
    if (timer)
        timer->Start(kZVVNMControllerTimerMs, true);
}

void CZVVNMController::OnDeviceEvent(CLocalDevice* device, uint32_t code)
{
    if (device && device == m_device && code == CVESKCore::kDeviceEventSerialChanged)
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZVVNMControllerMachineIDValue, device->GetID().serial);
}

ZUZ::CBaseApplication* CZVVNMControllerFactory::Create() { return new (std::nothrow) CZVVNMController(); }
