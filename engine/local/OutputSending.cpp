// How an output turns application messages into frames: the pending frame, flow control, long
// messages, the service and refresh messages, the sweep and the announce.
#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/core/VESKCore.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesSMControl.h"

namespace {

// True when the frame lists at least one destination or recording destination; PrepareFrame and
// FlushPending use it to tell a header with no one to send to from a usable one.
bool HasDestinations(const ZVG::CPacket& frame)
{
    return frame.GetDestinations().GetCount() != 0 || frame.GetRecordingDestinations().GetCount() != 0;
}

} // namespace

// Data transfer and MIDI system exclusive count as long. SendAppMessage refuses them to more than
// one destination, sends them at once, and after sending one to a plain destination waits
// kLongMessageSweeps sweeps before the next.
bool Output::IsLongMessage(const BaseAppMessage* message)
{
    const uint16_t kind = message->GetKind();
    return kind == kObjectTypeAppDataTransfer || kind == kObjectTypeAppMIDISysex;
}

// Drops the held messages and the header snapshot and marks kStateRebuild, so the next
// SendAppMessage calls PrepareFrame instead of reusing the header.
void Output::ResetPending()
{
    m_pending.Reset();
    m_pendingHeader.valid = false;
    m_state |= kStateRebuild;
}

// Compares the snapshot taken at the end of PrepareFrame with the current values: probing mode, an
// attached device, the destination table's state-change counter, the core's group mask, the send
// options and the source endpoint. For example, a SetSendTimestamp after the last frame changes
// m_sendOptions, so the next frame started with nothing held is rebuilt. After DetachFromDevice,
// m_device is null and the answer is always false.
bool Output::PendingHeaderHolds(bool probingOnly) const
{
    const SPendingHeader& h = m_pendingHeader;
    return h.valid && h.probingOnly == probingOnly && m_device &&
           h.stateChanges == m_device->GetPeerDestinations().GetStateChanges() && h.groups == m_core->GetGroupMask() &&
           h.options == m_sendOptions && m_pending.GetSource() == OwnEndpoint();
}

bool Output::SendPending()
{
    // The gathered records go out as the bytes they were written to when gathered; the serialiser
    // stays the answer for a frame the writer refuses.
    ZVG::CEventFrameWriter writer(m_core->GetSender().sendBuffer);
    ZVG::CRefCountedBuffer* bytes = nullptr;
    // When the writer accepts the frame, its bytes are handed to SendFrameBytes; otherwise
    // SendFrame serialises the packet itself.
    const bool sent = writer.WriteFrame(m_pending, bytes) == ZVG::kPacketOK ? m_core->SendFrameBytes(m_pending, bytes)
                                                                            : m_core->SendFrame(m_pending);
    // The header and lists stay for the next frame; PendingHeaderHolds tells whether it may use them.
    m_pending.ClearMessages();
    return sent;
}

// Runs only after a sweep removed destinations. It picks probing-only mode the same way
// SendAppMessage does: no reachable destination in either list. The recording list is used only
// while kStateRecording is set.
void Output::ReaddressPending()
{
    if (m_pending.GetMessageCount() == 0)
        return;
    const bool probingOnly =
        m_destinations.CountReachable(false) == 0 && m_recordingDestinations.CountReachable(false) == 0;
    // Fewer destinations than before always fit; anything else drops the held messages rather
    // than let them reach a destination that has left.
    if (m_destinations.AppendTo(m_pending, probingOnly) != kResultOK ||
        ((m_state & kStateRecording) && m_recordingDestinations.AppendTo(m_pending, probingOnly) != kResultOK))
        ResetPending();
}

// ---- control messages to one endpoint ----------------------------------------------------------

void Output::SendControlTo(const ZVNS::Endpoint& endpoint, BaseAppMessage* message)
{
    // A null message, such as a failed Create, sends nothing.
    if (!message)
        return;
    // Adopting the message releases it on every return, including when the destination or the
    // serialisation fails.
    const auto held = ZVG::CRefPtr<BaseAppMessage>::Adopt(message);
    ZVG::CPacket frame;
    frame.SetUp(kControlFrameFlags, GroupMask());
    frame.SetSource(OwnEndpoint());
    ZVNS::Endpoint target = endpoint;
    // The frame addresses a copy with disabled cleared, whatever the caller's endpoint holds.
    target.disabled = 0;
    uint16_t size = 0;
    // The frame goes only when both the destination and the message fit; otherwise it is dropped
    // without an answer.
    if (frame.AddDestinationDevice(target) == ZVG::kPacketOK && message->Serialise(frame, size))
        m_core->SendFrame(frame);
}

void Output::SendConnect(const ZVNS::Endpoint& endpoint)
{
    // Upstream is allowed unless the class has kClassNoUpstream.
    SendControlTo(endpoint, CAppInternalControlMessage::CreateConnect(m_core, (m_flags & kClassNoUpstream) == 0));
}

void Output::SendDisconnect(const ZVNS::Endpoint& endpoint)
{
    SendControlTo(endpoint, CAppInternalControlMessage::CreateDisconnect(m_core));
}

EEngineResult Output::SendClockResolution()
{
    CVESKCoreLock lock(*m_core);
    if (!IsClockGenerator())
        return kResultWrongClass;
    // Counted with probing destinations included; with none, there is nothing to send and the call
    // still succeeds.
    if (m_destinations.CountReachable(true) == 0)
        return kResultOK;
    ZVG::CPacket frame;
    const EEngineResult listed = m_destinations.BuildDestinationList(frame, CDestinationCollection::kClassApplication,
                                                           GroupMask(), OwnEndpoint(), true);
    // Too many destinations is warned about and answered; any other failure of the list is
    // answered as OK with nothing sent.
    if (listed == kResultTooManyDestinations) {
        WarnTooManyDestinations(m_core, OwnEndpoint(), false);
        return listed;
    }
    if (listed != kResultOK)
        return kResultOK;
    const auto message = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(
        CAppInternalControlMessage::CreateClockResolution(m_core, m_clockId, m_clockResolution));
    if (!message)
        return kResultNotSent;
    uint16_t size = 0;
    // SendFrame runs only when serialisation succeeded.
    const bool sent = message->Serialise(frame, size) && m_core->SendFrame(frame);
    return sent ? kResultOK : kResultNotSent;
}

// ---- send options ------------------------------------------------------------------------------

void Output::SetSendTimestampNow()
{
    CVESKCoreLock lock(*m_core);
    // The stamp comes from the core's global time. Like every send option, it shapes the next
    // frame started with nothing held, because PendingHeaderHolds sees the changed options.
    m_sendOptions.SetTimestamp(m_core->ReadGlobalTime());
}

void Output::SetSendTimestamp(uint64_t timestamp)
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetTimestamp(timestamp);
}

void Output::SetSendExtensionValue(uint32_t value)
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetExtensionValue(value);
}

void Output::SetSendFrameFlag()
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetFrameFlag();
}

void Output::ClearSendOptions()
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.Clear();
}

// ---- the pending frame -------------------------------------------------------------------------

EEngineResult Output::PrepareFrame(bool includeProbing)
{
    // Held messages go out under their old header before it is rebuilt; whatever the flush could
    // not send is dropped by the reset below.
    if (m_pending.GetMessageCount() != 0)
        // A flush that cannot send leaves the output marked; not this call's outcome.
        (void)FlushPending();
    // Cleared before building. An error return below leaves the header invalid, so a later send
    // with nothing held rebuilds anyway through PendingHeaderHolds.
    m_state &= uint8_t(~kStateRebuild);
    m_pending.Reset();
    m_pendingHeader.valid = false;
    const uint32_t groups = GroupMask();
    m_sendOptions.SetUpFrame(m_pending, groups);
    m_pending.SetSource(OwnEndpoint());
    // With includeProbing, destinations that are only probing are listed too.
    if (m_destinations.AppendTo(m_pending, includeProbing) != kResultOK) {
        WarnTooManyDestinations(m_core, OwnEndpoint(), false);
        return kResultTooManyDestinations;
    }
    // Recording destinations join the frame only while kStateRecording is set.
    if ((m_state & kStateRecording) && m_recordingDestinations.AppendTo(m_pending, includeProbing) != kResultOK) {
        WarnTooManyDestinations(m_core, OwnEndpoint(), true);
        return kResultTooManyRecordingDestinations;
    }
    if (!HasDestinations(m_pending))
        return kResultNoDestination;
    // The snapshot is recorded only after a fully successful build; the zero for a detached device
    // is never matched, since PendingHeaderHolds also needs m_device.
    m_pendingHeader = SPendingHeader{true, includeProbing, groups,
                                     m_device ? m_device->GetPeerDestinations().GetStateChanges() : 0, m_sendOptions};
    return kResultOK;
}

EEngineResult Output::FlushPending()
{
    CVESKCoreLock lock(*m_core);
    if (m_pending.GetMessageCount() == 0)
        return kResultOK;
    // The held messages stay; the rebuild mark makes the next send set up a new header.
    if (!HasDestinations(m_pending)) {
        m_state |= kStateRebuild;
        return kResultNoDestination;
    }
    // When any destination of either list cannot take more, readiness is dropped and the messages
    // stay held for a later flush.
    if (!m_destinations.CanSendToAll(false) || !m_recordingDestinations.CanSendToAll(false)) {
        m_state &= uint8_t(~kStateReady);
        return kResultHeldBack;
    }
    return SendPending() ? kResultOK : kResultNotSent;
}

EEngineResult Output::SendAppMessage(BaseAppMessage* message, bool immediate)
{
    // This check runs before the lock, since locking needs the core.
    if (!message || !m_core)
        return kResultNoDestination;
    CVESKCoreLock lock(*m_core);
    // The core's statistics are shared by every sender of the core: timed under its lock only.
    CEngineStatistics& statistics = m_core->GetStatistics();
    CPerfScope whole(statistics.send[CEngineStatistics::kSendWhole]);
    CDeviceManager* manager = m_core->GetDeviceManager();
    // While the device manager has a learning expiry set, messages are refused unless the output's
    // options carry kOptionSendWhileLearning.
    if (manager && manager->m_learningExpiry != 0 && !(m_options & kOptionSendWhileLearning))
        return kResultLearnPending;

    const bool isLong = IsLongMessage(message);
    bool probingOnly = false;
    {
        CPerfScope phase(statistics.send[CEngineStatistics::kSendReadiness]);
        // With no reachable destination, the output falls back to probing ones; with neither, the
        // header is marked for rebuild.
        if (m_destinations.CountReachable(false) == 0 && m_recordingDestinations.CountReachable(false) == 0) {
            if (m_destinations.CountReachable(true) == 0 && m_recordingDestinations.CountReachable(true) == 0) {
                m_state |= kStateRebuild;
                return kResultNoDestination;
            }
            probingOnly = true;
        } else if (isLong && m_destinations.GetCount() > 1) {
            return kResultLongToMany;
        }
        if (!m_destinations.CanSendToAll(probingOnly) || !m_recordingDestinations.CanSendToAll(probingOnly)) {
            m_state &= uint8_t(~kStateReady);
            return kResultHeldBack;
        }
    }
    // A new frame keeps the header of the one before while nothing it was built from has changed.
    if ((m_state & kStateRebuild) || (m_pending.GetMessageCount() == 0 && !PendingHeaderHolds(probingOnly))) {
        CPerfScope phase(statistics.send[CEngineStatistics::kSendPrepare]);
        const EEngineResult prepared = PrepareFrame(probingOnly);
        if (prepared != kResultOK)
            return prepared;
    }
    // The pending frame has been set up, so the stamp cannot be refused (only flags 0 are).
    if ((m_state & kStateRecording) && !m_sendOptions.Any())
        (void)m_pending.SetExtensionTimestamp(ZVG::GetMilliseconds() * 1000);
    // Checked after the frame is prepared: a long message arriving within the sweeps after the
    // previous one is held back.
    if (isLong && m_longMessageWait != 0)
        return kResultHeldBack;

    {
        CPerfScope phase(statistics.send[CEngineStatistics::kSendFlowControl]);
        CFlowControl& flow = m_core->GetFlowControl();
        // Gathered as record bytes in the pending frame: no record object per message.
        auto gather = [&](uint16_t& size) { return message->SerialiseHeld(m_pending, size); };
        uint8_t accounted = flow.AccountSend(message, m_pending, gather);
        // The message did not fit. What the frame holds is sent as it is, a new frame is prepared,
        // and the message is accounted once more; a second refusal ends as held back below.
        if (accounted == CFlowControl::kAccountNotSerialised) {
            // The frame is full: what it holds goes as it is, the message starts a new one.
            if (m_pending.GetMessageCount() != 0 && !SendPending())
                return kResultNotSent;
            ResetPending();
            const EEngineResult prepared = PrepareFrame(probingOnly);
            if (prepared != kResultOK)
                return prepared;
            accounted = flow.AccountSend(message, m_pending, gather);
        }
        if (!(accounted & CFlowControl::kAccountAccepted))
            return kResultHeldBack;
        ++statistics.messagesSent;
        // The message is accepted but beyond the flow-control window, so readiness drops and the
        // application waits for it to return.
        if (accounted == CFlowControl::kAccountOverWindow)
            m_state &= uint8_t(~kStateReady);
    }

    // Immediate requests, frames of the diagnostic family and long messages go out at once;
    // everything else waits in the pending frame for FlushPending or a later frame.
    if (immediate || m_pending.GetFamily() == kDiagnosticFamily || isLong) {
        if (!SendPending())
            return kResultNotSent;
        // The wait counter is set only when the destination state is kDestinationStatePlain; Sweep
        // counts it down and NotifyTransferAcknowledged lets the next long message go at once.
        if (isLong && GetDestinationState() == kDestinationStatePlain)
            m_longMessageWait = kLongMessageSweeps;
    }
    return probingOnly ? kResultProbingOnly : kResultOK;
}

// ---- refresh and service messages --------------------------------------------------------------

EEngineResult Output::SendParameterRefreshRequest()
{
    CVESKCoreLock lock(*m_core);
    ZVG::CPacket frame;
    // The request gets a frame of its own, outside the pending frame, so held messages are neither
    // sent nor disturbed.
    const EEngineResult listed = m_destinations.BuildDestinationList(frame, CDestinationCollection::kClassApplication,
                                                           GroupMask(), OwnEndpoint(), true);
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(m_core, OwnEndpoint(), false);
    if (listed != kResultOK)
        return listed;
    const auto message =
        ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(CAppInternalControlMessage::CreateParameterRefresh(m_core));
    if (!message)
        return kResultNotSent;
    // The request is accounted in flow control like an application message; an unaccepted one is
    // not sent.
    const uint8_t accounted = m_core->GetFlowControl().AccountSend(message.Get(), frame);
    if (!(accounted & CFlowControl::kAccountAccepted))
        return kResultNotSent;
    return m_core->SendFrame(frame) ? kResultOK : kResultNotSent;
}

EEngineResult Output::SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                               const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    // Checked before the lock: a code without kServiceCodeBit is refused outright.
    if (!(code & kServiceCodeBit))
        return kResultNotServiceCode;
    CVESKCoreLock lock(*m_core);
    // Only reachable destinations count here; probing ones alone answer no destination.
    if (m_destinations.CountReachable(false) == 0)
        return kResultNoDestination;
    ZVG::CPacket frame;
    const EEngineResult listed = m_destinations.BuildDestinationList(frame, CDestinationCollection::kClassService, GroupMask(),
                                                           OwnEndpoint(), false);
    // Too many destinations is warned about, but the frame still goes, and the warning's result is
    // answered once the send succeeds.
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(m_core, OwnEndpoint(), false);
    // Five words are given; any further words of kWordCount are zero by aggregate initialisation.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    if (!frame.AddSM_Signal(words, text.GetText(), endpoint))
        return kResultNotSent;
    if (!m_core->SendFrame(frame))
        return kResultNotSent;
    return listed;
}

// ---- sweep -------------------------------------------------------------------------------------

void Output::SweepList(CDestinationCollection& list)
{
    // Each destination the sweep removes is reported to the handlers with its change code and
    // marks the device's destination list as changed.
    const uint16_t removed = list.SweepUnreachable(OwnEndpoint(), [&](const ZVNS::Endpoint& endpoint, uint32_t code) {
        NotifyDestinationChanged(endpoint, code);
        MarkDeviceDestinationsChanged();
    });
    // Held messages are readdressed only when something actually left.
    if (removed)
        ReaddressPending();
}

void Output::Sweep()
{
    // One step per sweep: after a long message to a plain destination the wait is 2, so two sweeps
    // pass before the next long message may go.
    if (m_longMessageWait)
        --m_longMessageWait;
    SweepList(m_destinations);
    SweepList(m_recordingDestinations);
}

// ---- announce ----------------------------------------------------------------------------------

uint64_t& Output::NextAnnounceSlot() { return m_core->m_nextOutputAnnounceUs; }

void Output::Announce(const ZVNS::DeviceID& device)
{
    // A kept announce is never delayed further: a second request for the same device changes
    // nothing, one for another device widens the kept one to all.
    if (m_announcePending) {
        // A second announce before the kept one went: it goes to every destination instead.
        if (m_announceDevice != device)
            m_announceDevice = ZVNS::DeviceID();
        return;
    }
    const uint64_t now = ZVG::GetMicroseconds();
    uint64_t& slot = NextAnnounceSlot();
    // The slot is shared by every output of the core. With the slot at 9000 and now 10000, this
    // output sends and the slot becomes 12000. Another output at 10500 keeps its announce due at
    // 12000 and moves the slot to 14000.
    if (slot <= now) {
        slot = now + kAnnounceSpacingUs;
        SendAnnounce(device);
        return;
    }
    // Too soon after the previous announce of this core: kept for the device's next tick rather
    // than waited for with the engine lock held.
    m_announcePending = true;
    m_announceDevice = device;
    m_announceDueUs = slot;
    slot += kAnnounceSpacingUs;
}

bool Output::RunPendingAnnounce(uint64_t nowUs)
{
    if (!m_announcePending)
        return false;
    // Not yet due: true tells the caller an announce is still waiting.
    if (nowUs < m_announceDueUs)
        return true;
    m_announcePending = false;
    SendAnnounce(m_announceDevice);
    return false;
}

void Output::SendAnnounce(const ZVNS::DeviceID& device)
{
    // A clock generator repeats its resolution before the connect.
    if (IsClockGenerator())
        // The resolution announcement is best effort; the setting stands.
        (void)SendClockResolution();
    // Reachable and probing destinations of both lists, used to reserve room in the frame.
    const uint16_t n =
        uint16_t(m_destinations.CountReachable(true) + m_recordingDestinations.CountReachable(true));
    if (n == 0)
        return;
    ZVG::CPacket frame;
    frame.SetUp(kControlFrameFlags, GroupMask());
    frame.SetSource(OwnEndpoint());
    uint16_t added = 0;
    if (frame.ReserveDestinations(n) != ZVG::kPacketOK) {
        WarnTooManyDestinations(m_core, OwnEndpoint(), false);
    } else {
        for (CDestinationCollection* list : {&m_destinations, &m_recordingDestinations}) {
            for (uint16_t i = 0; i < list->GetCount(); ++i) {
                ZVNS::Endpoint endpoint = list->GetAt(i);
                if (endpoint.device.IsNull())
                    continue;
                const uint32_t state = list->GetStateAt(i);
                // With no device given, only reachable or probing entries are taken. With a
                // device, each entry of that device is taken whatever its state.
                const bool take = device.IsNull() ? (state == kDestinationStateReachable ||
                                                     state == kDestinationStateProbing)
                                                  : DeviceIDSameDevice(endpoint.device, device);
                if (!take)
                    continue;
                endpoint.disabled = 0;
                if (frame.AddDestination(endpoint) != ZVG::kPacketOK)
                    break; // the list is full
                ++added;
            }
        }
    }
    // The connect goes only when at least one destination was added.
    if (added > 0) {
        const auto message = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(
            CAppInternalControlMessage::CreateConnect(m_core, (m_flags & kClassNoUpstream) == 0));
        uint16_t size = 0;
        if (message && message->Serialise(frame, size))
            m_core->SendFrame(frame);
    }
    // Reached whenever either list has a reachable or probing destination, even when no connect
    // went out.
    MarkDeviceDestinationsChanged();
}
