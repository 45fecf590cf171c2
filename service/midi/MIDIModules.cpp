#include "service/midi/MIDIModules.h"

#include "engine/local/DestinationCollection.h"
#include "protocol/os/EventLog.h"

#include <vector>

namespace ZUZ {

namespace {

// For a scope, this thread lets go of every hold it has on the engine lock, its callers' holds
// included; they are all taken back at the end. Closing an input waits for a delivery in flight,
// and that delivery may be waiting for the engine lock.
class CEngineLockRelease {
public:
    explicit CEngineLockRelease(CVESKCore& core) : m_core(core)
    {
        ZVG::CNamedMutex& lock = core.GetLock();
        // Taken at once only when this thread holds it already or nobody does.
        if (!lock.TryLock())
            return;
        m_holds = lock.GetDepth() - 1;
        lock.Unlock();
        for (int i = 0; i < m_holds; ++i)
            m_core.LeaveLock();
    }
    ~CEngineLockRelease()
    {
        for (int i = 0; i < m_holds; ++i)
            m_core.EnterLock();
    }
    CEngineLockRelease(const CEngineLockRelease&) = delete;
    CEngineLockRelease& operator=(const CEngineLockRelease&) = delete;

private:
    CVESKCore& m_core;
    int m_holds = 0;
};

} // namespace

// ---- every kind ------------------------------------------------------------------------------

CMIDIModuleBase::CMIDIModuleBase(EMIDIModuleKind kind, CVESKCore& core, CLocalDevice* parent,
                                 std::function<void()> redeclare)
    : m_kind(kind), m_core(core), m_parent(parent), m_redeclare(std::move(redeclare))
{
    CVESKCoreLock lock(m_core);
    m_timer = m_core.CreateTimer(this);
}

CMIDIModuleBase::~CMIDIModuleBase()
{
    CVESKCoreLock lock(m_core);
    if (m_timer) {
        m_timer->Stop();
        m_core.DeleteTimer(m_timer);
    }
}

void CMIDIModuleBase::OnTimer(CVESKCore*, CTimer*, uint64_t) { Save(); }

void CMIDIModuleBase::SaveLater(uint32_t ms)
{
    CVESKCoreLock lock(m_core);
    if (m_timer)
        m_timer->Start(ms, true);
}

void CMIDIModuleBase::Start(const std::string* portName, uint32_t virtualPort)
{
    if (!portName) {
        // No such port: nothing to bridge, and nothing stored under a made-up name.
        m_settings.portName = m_settings.displayName = kNoMIDIPortName;
        m_settings.active = false;
        return;
    }
    m_settings = LoadMIDIModuleSettings(m_kind, *portName, virtualPort);
    if (m_settings.active)
        SwitchOn();
}

void CMIDIModuleBase::SwitchOn()
{
    CVESKCoreLock lock(m_core);
    if (PortIsOpen() || !OpenPort())
        return;
    StartReceiving();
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
    // From here on nothing the port still delivers reaches the device. The port closes without
    // the engine lock: closing waits for a delivery in flight, which waits for that lock.
    StopReceiving();
    bool closed = false;
    {
        CEngineLockRelease unlocked(m_core);
        closed = ClosePort();
    }
    if (!closed) {
        StartReceiving();
        return;
    }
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

MIDIBytes CMIDIModuleBase::DeviceSetupData(CLocalDevice* device) { return ReadDeviceSetupData(device); }

void CMIDIModuleBase::ApplyDeviceSetupData(CLocalDevice* device, const MIDIBytes& setup)
{
    WriteDeviceSetupData(device, setup);
}

// ---- MIDI to protocol ------------------------------------------------------------------------

MIDI2ZVDevice::MIDI2ZVDevice(EMIDIModuleKind kind, IZVLMIDIManager& manager, IZVLMIDIInPort* port,
                             uint32_t virtualPort, CVESKCore& core, CLocalDevice* parent,
                             std::function<void()> redeclare)
    : CMIDIModuleBase(kind, core, parent, std::move(redeclare)), m_manager(manager), m_port(port)
{
    if (m_port)
        m_port->SetListener(this);
    Start(m_port ? &m_port->GetName() : nullptr, virtualPort);
}

MIDI2ZVDevice::~MIDI2ZVDevice()
{
    CVESKCoreLock lock(m_core);
    StopReceiving();
    // The port first, and outside the engine lock: closing waits for a delivery in flight, which
    // may itself be waiting for that lock. No MIDI arrives once the port is closed.
    if (m_port) {
        {
            CEngineLockRelease unlocked(m_core);
            m_port->Close();
        }
        m_port->SetListener(nullptr);
        m_manager.ReleasePort(m_port);
        m_port = nullptr;
    }
    if (m_device) {
        DeleteDevice();
        RequestRedeclare();
    }
}

bool MIDI2ZVDevice::CreateDevice()
{
    const ZVNS::UTF8String name(kMIDI2ZVDeviceName);
    CLocalDevice* device =
        m_parent ? m_parent->CreateMIDI2ZVSubDevice(m_settings.moduleId, false, kMIDI2ZVSubDeviceOptions, &name)
                 : nullptr;
    if (!device || device->GetKind() != kKindMIDI2ZVLocalDevice)
        return false;
    m_device = static_cast<MIDI2ZVLocalDevice*>(device);
    m_device->SetUserName(ZVNS::UTF8String(m_settings.displayName.c_str()));
    // Best effort: nothing here to report a failure to.
    (void)m_device->SetOptionFlag(false);
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        if (::Output* output = m_device->GetOutput(i))
            output->AddNotificationHandler(this);
    m_device->SetSnapshotNotificationHandler(this);
    if (IsPhysicalModule(m_kind))
        m_helper.Setup(this, m_device, m_settings.moduleId);
    return true;
}

void MIDI2ZVDevice::DeleteDevice()
{
    if (!m_device)
        return;
    m_queue.Drop();
    m_helper.Teardown();
    m_snapshotIn.Clear();
    m_snapshotOut.clear();
    m_device->SetSnapshotNotificationHandler(nullptr);
    m_core.DeleteLocalDevice(m_device);
    m_device = nullptr;
}

void MIDI2ZVDevice::ApplySetup(const MIDIBytes& setup)
{
    SMIDI2ZVSetup parsed;
    switch (ParseMIDI2ZVSetup(setup.data(), setup.size(), &parsed)) {
    case EBlobParse::OtherTag:
        // Not a tagged blob: the whole value is the device's setup data.
        WriteDeviceSetupData(m_device, setup);
        break;
    case EBlobParse::Ok:
        // Controller data with another tag, or lengths that do not fit, change nothing.
        if (IsPhysicalModule(m_kind))
            m_helper.ApplyControllerData(parsed.controllerData.data(), parsed.controllerData.size());
        WriteDeviceSetupData(m_device, parsed.deviceSetup);
        break;
    case EBlobParse::Malformed:
        break;
    }
}

MIDIBytes MIDI2ZVDevice::BuildSetup()
{
    if (!m_device)
        return {};
    SMIDI2ZVSetup setup;
    if (IsPhysicalModule(m_kind))
        setup.controllerData = m_helper.BuildControllerData();
    setup.deviceSetup = ReadDeviceSetupData(m_device);
    return BuildMIDI2ZVSetup(setup);
}

MIDIFeed MIDI2ZVDevice::Feed()
{
    return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
        consumed = 0;
        return m_device->ProcessMIDI(length, bytes, 1, consumed);
    };
}

void MIDI2ZVDevice::OnMIDIData(uint32_t length, const uint8_t* bytes)
{
    CVESKCoreLock lock(m_core);
    if (!m_receiving || !m_device || length == 0 || length >= kMIDIRetryKept)
        return;
    // A control change being learned, or one that drives a learned controller, is not MIDI for
    // the device.
    if (IsPhysicalModule(m_kind) && m_helper.Filter(bytes, length))
        return;
    m_queue.Push(bytes, uint16_t(length), Feed());
    NoteDrops();
}

bool MIDI2ZVDevice::ResumeWaiting(size_t maxChunks)
{
    const bool more = m_device && m_queue.Waiting() != 0 && m_queue.Resume(Feed(), maxChunks);
    NoteDrops();
    return more;
}

void MIDI2ZVDevice::ResumeInDispatch()
{
    if (m_device && m_queue.Resume(Feed(), kMIDIDispatchOfferChunks) && !(m_port && m_port->RequestReoffer()))
        m_queue.Resume(Feed());
    NoteDrops();
}

void MIDI2ZVDevice::NoteDrops()
{
    const uint64_t dropped = m_queue.Dropped();
    if (dropped != m_dropsNoted) {
        if (!m_dropReported)
            ZVG::ReportEventLog(kMIDIModuleEventSource, ZVG::kEventLogWarning,
                                u"MIDI from port \"%hs\" dropped: its destination did not take it (%u chunks so far)",
                                m_port ? m_port->GetName().c_str() : "", unsigned(dropped));
        m_dropReported = true;
        m_dropsNoted = dropped;
    } else if (m_queue.Waiting() == 0) {
        m_dropReported = false; // caught up: the next drop is noted again
    }
}

void MIDI2ZVDevice::OnActiveChanged(::Output*, bool ready)
{
    if (ready)
        ResumeInDispatch();
}

void MIDI2ZVDevice::OnTransferAcknowledged(::Output*) { ResumeInDispatch(); }

void MIDI2ZVDevice::OnDestinationChanged(::Output*, const ZVNS::Endpoint&, uint32_t code)
{
    // The changed routing is saved a second later.
    SaveLater(kRoutingSaveDelayMs);
    switch (code & ~kDestinationChangeRecording) {
    case kDestinationChangeReachable:
        ResumeInDispatch();
        break;
    case kDestinationChangeRemoved:
    case kDestinationChangeSwept:
    case kDestinationChangeEmpty:
        // The destination is gone: what waited for it has nowhere to go.
        m_queue.Drop();
        break;
    default:
        // Added, probed again, or its input class reported (the answer to every connect): the
        // destination is still there, and the waiting MIDI still goes to it.
        break;
    }
}

void MIDI2ZVDevice::OnControllerFeedback(const uint8_t* bytes, uint32_t length)
{
    if (!IsPhysicalModule(m_kind) || !m_partner || !m_partner->Port() || length == 0)
        return;
    m_partner->Port()->OnMIDIData(nullptr, uint16_t(length), bytes, ZVNS::Endpoint());
}

bool MIDI2ZVDevice::OnCollectSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t,
                                          uint32_t offset, uint16_t maximum)
{
    if (mode != kMIDIModuleSnapshotMode || !device)
        return false;
    if (offset == 0)
        m_snapshotOut = BuildMIDI2ZVSnapshot(IsPhysicalModule(m_kind) ? m_helper.BuildControllerData() : MIDIBytes{});
    const SSnapshotPiece piece = SnapshotPiece(m_snapshotOut.size(), offset, maximum, CSetupData::kMaxChunk);
    if (piece.length == 0) {
        // Past the end, or no room: the end of the data.
        // The task may be gone already (finished, cancelled or timed out).
        (void)device->CompleteSnapshotTask(taskId);
        m_snapshotOut.clear();
        return true;
    }
    // The task may be gone already (finished, cancelled or timed out).
    (void)device->CollectSnapshotDataReply(taskId, mode, piece.next, uint16_t(piece.length), piece.last,
                                     m_snapshotOut.data() + offset);
    if (piece.last)
        m_snapshotOut.clear();
    return true;
}

bool MIDI2ZVDevice::OnRestoreSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t,
                                          uint32_t offset, uint16_t length, bool last, const uint8_t* data)
{
    if (mode != kMIDIModuleSnapshotMode || !device)
        return false;
    uint8_t status = CSetupData::kStatusOK;
    switch (m_snapshotIn.Add(offset, data, length, last)) {
    case CMIDISnapshotGather::EPiece::More:
        break;
    case CMIDISnapshotGather::EPiece::Refused:
        status = CSetupData::kStatusDoesNotFit;
        break;
    case CMIDISnapshotGather::EPiece::Complete: {
        MIDIBytes controllerData;
        const MIDIBytes& bytes = m_snapshotIn.Bytes();
        // Data whose lengths do not fit the bytes present are refused whole.
        if (ParseMIDI2ZVSnapshot(bytes.data(), bytes.size(), &controllerData) != EBlobParse::Ok ||
            (IsPhysicalModule(m_kind) && !m_helper.ApplyControllerData(controllerData.data(), controllerData.size())))
            status = CSetupData::kStatusBadLength;
        m_snapshotIn.Clear();
        break;
    }
    }
    // The task may be gone already (finished, cancelled or timed out).
    (void)device->RestoreSnapshotDataReply(taskId, status, uint32_t(offset + (status == CSetupData::kStatusOK ? length : 0)));
    return true;
}

// ---- protocol to MIDI ------------------------------------------------------------------------

ZV2MIDIDevice::ZV2MIDIDevice(EMIDIModuleKind kind, IZVLMIDIOutPort* port, uint32_t virtualPort, CVESKCore& core,
                             CLocalDevice* parent, std::function<void()> redeclare, bool activeSensing)
    : CMIDIModuleBase(kind, core, parent, std::move(redeclare)), m_port(port), m_activeSensing(activeSensing)
{
    Start(m_port ? &m_port->GetName() : nullptr, virtualPort);
}

ZV2MIDIDevice::~ZV2MIDIDevice()
{
    CVESKCoreLock lock(m_core);
    if (m_device) {
        DeleteDevice();
        RequestRedeclare();
    }
    if (m_port)
        m_port->Close();
}

bool ZV2MIDIDevice::CreateDevice()
{
    const ZVNS::UTF8String name(kZV2MIDIDeviceName);
    CLocalDevice* device =
        m_parent ? m_parent->CreateZV2MIDISubDevice(m_settings.moduleId, false, kZV2MIDISubDeviceOptions, &name)
                 : nullptr;
    if (!device || device->GetKind() != kKindZV2MIDILocalDevice)
        return false;
    m_device = static_cast<CZV2MIDILocalDevice*>(device);
    m_device->SetUserName(ZVNS::UTF8String(m_settings.displayName.c_str()));
    m_device->GetTranslator().SetActiveSensing(m_activeSensing);
    m_device->AddNotificationHandler(m_port.get());
    return true;
}

void ZV2MIDIDevice::SetActiveSensing(bool on)
{
    CVESKCoreLock lock(m_core);
    m_activeSensing = on;
    if (m_device)
        m_device->GetTranslator().SetActiveSensing(on);
}

void ZV2MIDIDevice::DeleteDevice()
{
    if (!m_device)
        return;
    m_device->RemoveNotificationHandler(m_port.get());
    m_core.DeleteLocalDevice(m_device);
    m_device = nullptr;
}

MIDIBytes ZV2MIDIDevice::BuildSetup() { return ReadDeviceSetupData(m_device); }

void ZV2MIDIDevice::ApplySetup(const MIDIBytes& setup) { WriteDeviceSetupData(m_device, setup); }

} // namespace ZUZ
