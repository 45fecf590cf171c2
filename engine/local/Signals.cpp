// Signals from the core's root device, recording control of other devices' outputs, and the
// snapshot announcement: the engine that runs a save or restore repeats its signal while the
// operation lasts, and every engine (the sender too) follows the operation from the signals it
// receives, ending it by itself when they stop.
#include "engine/local/LocalDevice.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

namespace {

// Null when the core has no root-device input handler or the handler has no root device; every
// signal and recording frame below is sent on behalf of this device.
CLocalDevice* RootOf(CVESKCore& core)
{
    CRootDeviceInputHandler* handler = core.GetRootDeviceInputHandler();
    return handler ? handler->GetRootDevice() : nullptr;
}

// With no root device this is a default-constructed DeviceID, and the recording frames below are
// still built with it as their sender.
ZVNS::DeviceID RootIdOf(CVESKCore& core)
{
    CLocalDevice* root = RootOf(core);
    return root ? root->GetID() : ZVNS::DeviceID();
}

} // namespace

// Returns kVESKResultNotSent without a root device; otherwise the service message's own result,
// mapped by ToResultCode.
int CVESKCore::SendSignal(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                          const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    CVESKCoreLock frame(*this);
    CLocalDevice* root = RootOf(*this);
    if (!root)
        return kVESKResultNotSent;
    return ToResultCode(root->SendServiceMessage(code, p0, p1, p2, p3, text, endpoint));
}

// The same as SendSignal, but it goes through the with-data service message and names a target
// device.
int CVESKCore::SendSignalToDevice(const ZVNS::DeviceID& target, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                                  uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    CVESKCoreLock frame(*this);
    CLocalDevice* root = RootOf(*this);
    if (!root)
        return kVESKResultNotSent;
    return ToResultCode(root->SendServiceMessageWithData(target, code, p0, p1, p2, p3, text, endpoint));
}

// ---- recording control ---------------------------------------------------------------------------

namespace {

// A frame that cannot be built or that SendFrame does not take reports kVESKResultNotSent.
EVESKResult SendRecordingToAll(CVESKCore& core, uint16_t operation)
{
    CVESKCoreLock lock(core);
    ZVG::CPacket frame;
    if (!frame.BuildSM_B_RecordingControl(RootIdOf(core), core.GetGroups(), operation))
        return kVESKResultNotSent;
    return core.SendFrame(frame) ? kVESKResultOK : kVESKResultNotSent;
}

// The whole-device operations pass output 0; only StartRecordingOnOutput and StopRecordingOnOutput
// pass a real output index.
EVESKResult SendRecordingToDevice(CVESKCore& core, const ZVNS::DeviceID& device, uint16_t operation, uint16_t output)
{
    CVESKCoreLock lock(core);
    ZVG::CPacket frame;
    if (!frame.BuildSM_D_RecordingControl(RootIdOf(core), device, core.GetGroups(), operation, output))
        return kVESKResultNotSent;
    return core.SendFrame(frame) ? kVESKResultOK : kVESKResultNotSent;
}

} // namespace

EVESKResult CVESKCore::StartRecordingAll() { return SendRecordingToAll(*this, kRecordingStartAll); }

EVESKResult CVESKCore::StopRecordingAll() { return SendRecordingToAll(*this, kRecordingStopAll); }

EVESKResult CVESKCore::StartRecordingOnDevice(const ZVNS::DeviceID& device)
{
    return SendRecordingToDevice(*this, device, kRecordingStartAll, 0);
}

EVESKResult CVESKCore::StopRecordingOnDevice(const ZVNS::DeviceID& device)
{
    return SendRecordingToDevice(*this, device, kRecordingStopAll, 0);
}

EVESKResult CVESKCore::StartRecordingOnOutput(const ZVNS::DeviceID& device, uint16_t output)
{
    return SendRecordingToDevice(*this, device, kRecordingStartOutput, output);
}

EVESKResult CVESKCore::StopRecordingOnOutput(const ZVNS::DeviceID& device, uint16_t output)
{
    return SendRecordingToDevice(*this, device, kRecordingStopOutput, output);
}

// ---- snapshot announcement -------------------------------------------------------------------------

namespace {

// m_snapshotOperation is set only when a running signal is received, so Busy means this core
// already follows some engine's save or restore.
EVESKResult BeginSnapshot(CVESKCore& core, uint16_t runningSignal)
{
    CVESKCoreLock lock(core);
    if (core.m_snapshotOperation != CVESKCore::kSnapshotNone)
        return kVESKResultBusy;
    // A begin whose announcement never left would otherwise be repeated by nobody and still keep
    // this core announcing: report it and stay out of the operation.
    if (core.SendSignal(runningSignal, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint()) != kVESKResultOK)
        return kVESKResultNotSent;
    // From here RunSnapshotCountdown repeats the running signal each period, once this core's own
    // signal has come back and set the operation.
    core.m_snapshotAnnounce = true;
    return kVESKResultOK;
}

// The send result is ignored because a lost repeat is covered by the next period's repeat.
void Announce(CVESKCore& core, uint16_t code)
{
    core.SendSignal(code, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint());
}

} // namespace

EVESKResult CVESKCore::BeginSnapshotSave() { return BeginSnapshot(*this, kSignalSnapshotSaveRunning); }

EVESKResult CVESKCore::BeginSnapshotRestore() { return BeginSnapshot(*this, kSignalSnapshotRestoreRunning); }

// The ended signal goes out only for an operation being followed. The local state is not cleared
// here: that happens when the signal comes back through OnSnapshotSignal, or when the countdown
// runs out. The announce flag is cleared in every case, so the repeats stop.
void CVESKCore::EndSnapshotOperation()
{
    CVESKCoreLock frame(*this);
    if (m_snapshotOperation == kSnapshotSave)
        Announce(*this, kSignalSnapshotSaveEnded);
    else if (m_snapshotOperation == kSnapshotRestore)
        Announce(*this, kSignalSnapshotRestoreEnded);
    m_snapshotAnnounce = false;
}

// Only the first running signal records the operation and notifies the network handlers. Every
// running signal, a repeat or one of the other kind, only reloads the countdown, so the operation
// first recorded stays.
void CVESKCore::OnSnapshotRunning(uint32_t operation)
{
    if (m_snapshotOperation == kSnapshotNone) {
        m_snapshotOperation = operation;
        NotifyNetwork(operation == kSnapshotSave ? ZVNS::CNT_SnapshotSavingRunning : ZVNS::CNT_SnapshotRestoreRunning,
                      ZVNS::Endpoint());
    }
    m_snapshotCountdown = kSnapshotCountdownPeriods;
}

// The notice follows the signal's operation, not the one stored: an ended-save while a restore is
// followed still clears the state and reports a completed save.
void CVESKCore::OnSnapshotComplete(uint32_t operation)
{
    m_snapshotOperation = kSnapshotNone;
    NotifyNetwork(operation == kSnapshotSave ? ZVNS::CNT_SnapshotSavingComplete : ZVNS::CNT_SnapshotRestoreComplete,
                  ZVNS::Endpoint());
}

// Codes other than the four snapshot signals are ignored.
void CVESKCore::OnSnapshotSignal(uint16_t code)
{
    switch (code) {
    case kSignalSnapshotSaveRunning:
        OnSnapshotRunning(kSnapshotSave);
        break;
    case kSignalSnapshotRestoreRunning:
        OnSnapshotRunning(kSnapshotRestore);
        break;
    case kSignalSnapshotSaveEnded:
        OnSnapshotComplete(kSnapshotSave);
        break;
    case kSignalSnapshotRestoreEnded:
        OnSnapshotComplete(kSnapshotRestore);
        break;
    default:
        break;
    }
}

// While this core announces, it never counts down, because its own echoed running signals keep
// reloading the countdown. Every other core counts down one step per call: after
// kSnapshotCountdownPeriods calls with no running signal in between, it ends the operation by
// itself.
void CLocalServiceSection::RunSnapshotCountdown()
{
    if (m_core.m_snapshotAnnounce) {
        // Until the own announcement has come back the operation is 0 and nothing repeats.
        if (m_core.m_snapshotOperation == CVESKCore::kSnapshotSave)
            Announce(m_core, CVESKCore::kSignalSnapshotSaveRunning);
        else if (m_core.m_snapshotOperation == CVESKCore::kSnapshotRestore)
            Announce(m_core, CVESKCore::kSignalSnapshotRestoreRunning);
        return;
    }
    if (m_core.m_snapshotOperation == CVESKCore::kSnapshotNone || m_core.m_snapshotCountdown == 0)
        return;
    if (--m_core.m_snapshotCountdown == 0)
        m_core.OnSnapshotComplete(m_core.m_snapshotOperation);
}
