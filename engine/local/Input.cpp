/*
 * Creates and runs the receiving ports of a local device: Create places an input in the device's
 * input collection and the core's trash can, and the rest keep its source list, handler lists,
 * flags and clock source. Incoming frames and messages first record their sender as a source, then
 * reach the parameter chain or the notification or recording handlers. Control messages from
 * sources update the source list, feed the clock-listener handlers or are passed on to the clock
 * source. Upstream sends build one frame addressed to the listed sources. Public operations take
 * the core lock; the rest run with it already held.
 */
#include "engine/local/Input.h"

#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/LocalDevice.h"
#include "engine/messages/ReceivedRecords.h"
#include "engine/local/Parameter.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"

// Create refuses only when the count already exceeds kMaxInputs, so a tree can reach kMaxInputs +
// 1 (32767) inputs, exactly kMaxPorts.
static_assert(Input::kMaxInputs + 1 == kMaxPorts);
// Keeps the engine's too-many-destinations result mapped onto the public result code of the same
// meaning.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);

// ---- creation ------------------------------------------------------------------------------------

Input* CLocalDevice::CreateInput(uint32_t flags, const ZVNS::UTF8String& name, const ZVNS::SectionID& type)
{
    // Without a core there is no lock to take, so no input is made.
    if (!m_core)
        return nullptr;
    CVESKCoreLock frame(*m_core);
    return Input::Create(this, name, flags, type);
}

Input* Input::Create(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags,
                     const ZVNS::SectionID& given)
{
    if (!device || !device->GetCore())
        return nullptr;
    CInputTree& tree = device->GetInputs();
    // An explicit index counts only with a non-empty type (either half non-zero) and an index
    // other than kNoIndex; type (0,0) with index 3 skips the duplicate check.
    const bool indexGiven = !(given.TypeLow() == 0 && given.TypeHigh() == 0) && given.index != kNoIndex;
    // The duplicate check below compares against this assigned section, not the one passed in.
    const ZVNS::SectionID section = AssignPortSection(tree, given, kDefaultTypeHigh, kNoIndex);
    if (indexGiven) {
        // Unlike outputs, two inputs of one type never share a sub-index.
        for (uint32_t i = 0; i < tree.GetCount(); ++i) {
            const Input* other = tree.GetAt(i);
            if (other && other->m_section.type == section.type && other->m_section.index == section.index)
                return nullptr;
        }
    }
    // Checked after the duplicate scan; with 32767 inputs present the next one is refused.
    if (tree.GetCount() > kMaxInputs)
        return nullptr;
    // The nothrow allocation yields null when memory runs out, which returns null here.
    auto input = ZVG::CRefPtr<Input>::Adopt(new (std::nothrow) Input(device, name, flags, section));
    if (!input)
        return nullptr;
    if (!device->GetCore()->GetTrashCan().Add(input.Get()))
        return nullptr;
    // The index is the count before insertion, so inputs are numbered 0, 1, 2 in creation order.
    input->m_index = tree.GetCount();
    if (!tree.Insert(input->m_index, input.Get()))
        return nullptr;
    // The collection took the reference over.
    return input.Detach();
}

// A null device leaves the core and the source table null.
Input::Input(CLocalDevice* device, const ZVNS::UTF8String& name, uint32_t flags, const ZVNS::SectionID& section)
    : CVESKObject(kOrderOther, kKind, device ? device->GetCore() : nullptr), m_device(device), m_flags(flags),
      m_sources(device ? &device->GetPeerSources() : nullptr), m_section(section), m_name(name)
{
}

// Parameters are released without taking the lock, then every handler list, the recording flag and
// the sources are cleared.
Input::~Input()
{
    ReleaseParameters();
    m_notificationHandlers.Clear();
    m_recordingHandlers.Clear();
    m_clockListenerHandlers.Clear();
    m_parameterHandlers.Clear();
    m_flags &= ~kClassRecording;
    m_sources.Clear();
}

// Afterwards OwnEndpoint carries a default device ID and GetFullName returns just "/" and the
// name.
void Input::DetachFromDevice()
{
    m_sources.DetachTable();
    m_device = nullptr;
}

// ---- helpers -------------------------------------------------------------------------------------

ZVNS::Endpoint Input::OwnEndpoint() const
{
    // The endpoint pairs the device's ID with this input's index in the collection.
    return ZVNS::Endpoint(m_device ? m_device->GetID() : ZVNS::DeviceID(), m_index);
}

// Without a core, frames go out with group mask 0.
uint32_t Input::GroupMask() const { return m_core ? m_core->GetGroups() : 0; }

// Handlers hear of the change first; the device is then marked as having pending source changes.
void Input::NotifySourceChanged(const ZVNS::Endpoint& endpoint, uint32_t code)
{
    if (m_core)
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                        [&](ZVNS::IInput_NotificationHandler* h) { h->OnSourceChanged(this, endpoint, code); });
    if (m_device)
        m_device->MarkChanged(kPendingSources);
}

void Input::AddOrRefreshSource(const ZVNS::Endpoint& source)
{
    if (m_sources.AddSource(source))
        NotifySourceChanged(source, kSourceAdded);
}

// The recording flag picks which handler list receives the message.
void Input::DeliverToHandlers(BaseAppMessage* message, bool recording)
{
    if (!m_core)
        return;
    CallEachHandler(m_core->GetStatistics(), recording ? m_recordingHandlers : m_notificationHandlers,
                    [&](ZVNS::IInput_NotificationHandler* h) { h->OnMessage(this, message, recording); });
}

// ---- public operations ---------------------------------------------------------------------------

ZVNS::Endpoint Input::GetEndpoint()
{
    CVESKCoreLock frame(*m_core);
    return OwnEndpoint();
}

ZVNS::UTF8String Input::GetFullName()
{
    CVESKCoreLock frame(*m_core);
    ZVNS::UTF8String text;
    if (m_device)
        text = m_device->GetFullName();
    // The separator is appended even without a device.
    text.Append("/");
    text.Append(m_name);
    return text;
}

bool Input::HasSources()
{
    CVESKCoreLock frame(*m_core);
    return m_sources.GetCount() != 0;
}

void Input::AddNotificationHandler(ZVNS::IInput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_notificationHandlers.Add(handler);
}

void Input::RemoveNotificationHandler(ZVNS::IInput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_notificationHandlers.Remove(handler);
}

// The second list is the recording list: a non-null handler sets kClassRecording and a null one
// clears it.
void Input::AddSecondNotificationHandler(ZVNS::IInput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_recordingHandlers.Add(handler);
    if (handler)
        m_flags |= kClassRecording;
    else
        m_flags &= ~kClassRecording;
}

void Input::RemoveSecondNotificationHandler(ZVNS::IInput_NotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_recordingHandlers.Remove(handler);
    // The flag is cleared only when the list's first slot is empty after removal.
    if (!m_recordingHandlers.Get(0))
        m_flags &= ~kClassRecording;
}

void Input::AddClockListenerControlNotificationHandler(ZVNS::IInput_ClockListenerControlNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_clockListenerHandlers.Add(handler);
    // kClassClockHandlers sets both the listener and control bits; flags 0x4 become 0x88004, which
    // enables SetClockSource and SetClockDivision.
    if (handler)
        m_flags |= kClassClockHandlers;
    else
        m_flags &= ~kClassClockHandlers;
}

void Input::RemoveClockListenerControlNotificationHandler(
    ZVNS::IInput_ClockListenerControlNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_clockListenerHandlers.Remove(handler);
    // Clearing both bits makes SetClockDivision answer kResultWrongClass and SetClockSource do
    // nothing.
    if (!m_clockListenerHandlers.Get(0))
        m_flags &= ~kClassClockHandlers;
}

void Input::AddParameterNotificationHandler(ZVNS::IInput_ParameterNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_parameterHandlers.Add(handler);
}

void Input::RemoveParameterNotificationHandler(ZVNS::IInput_ParameterNotificationHandler* handler)
{
    CVESKCoreLock frame(*m_core);
    m_parameterHandlers.Remove(handler);
}

// ---- upstream sends ------------------------------------------------------------------------------

EEngineResult Input::SendControlToSources(CAppInternalControlMessage* message)
{
    // A null message returns before anything is adopted.
    if (!message)
        return kResultNotSent;
    // The adopted reference is released on every return below.
    auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    if (m_sources.GetCount() == 0)
        return kResultNoSource;
    ZVG::CPacket frame;
    // A result other than OK is answered with a warning and kResultTooManyDestinations, and
    // nothing is sent.
    const EEngineResult listed = m_sources.BuildSourceList(frame, kFrameClassApplication, GroupMask(), OwnEndpoint(), false, true);
    if (listed != kResultOK) {
        held.Reset();
        WarnTooManyDestinations(m_core, OwnEndpoint());
        return kResultTooManyDestinations;
    }
    EEngineResult result = kResultOK;
    // Sources that did not allow upstream messages are left out; with none left nothing goes.
    if (frame.GetDestinations().GetCount() != 0) {
        bool serialised = false;
        // A flow-controlled message counts as serialised only when flow control reports
        // kAccountAccepted; others serialise directly and the size is unused.
        if (message->IsFlowControlled()) {
            serialised = (m_core->GetFlowControl().AccountSend(message, frame) & CFlowControl::kAccountAccepted) != 0;
        } else {
            uint16_t size = 0;
            serialised = message->Serialise(frame, size);
        }
        // A failed serialisation or send gives kResultNotSent; an empty destination list leaves
        // kResultOK with nothing sent.
        if (!serialised || !m_core->SendFrame(frame))
            result = kResultNotSent;
    }
    return result;
}

EEngineResult Input::SendTransferAcknowledge()
{
    CVESKCoreLock lock(*m_core);
    return SendControlToSources(CAppInternalControlMessage::CreateTransferAcknowledge(m_core));
}

EEngineResult Input::SendControl192ToSources()
{
    CVESKCoreLock lock(*m_core);
    return SendControlToSources(CAppInternalControlMessage::CreateParametersChanged(m_core));
}

EEngineResult Input::SendServiceMessageToSources(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                       const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    CVESKCoreLock lock(*m_core);
    // Only codes carrying bit 0x1000 are sent: 0x1005 passes, 0x0005 returns
    // kResultNotServiceCode.
    if (!(code & kServiceCodeBit))
        return kResultNotServiceCode;
    if (m_sources.GetCount() == 0)
        return kResultNoSource;
    ZVG::CPacket frame;
    const EEngineResult listed = m_sources.BuildSourceList(frame, kFrameClassService, GroupMask(), OwnEndpoint(), true, false);
    if (listed != kResultOK) {
        // The frame would carry no destination at all: it is not sent.
        WarnTooManyDestinations(m_core, OwnEndpoint());
        return kResultTooManyDestinations;
    }
    // When no destination is left, nothing is sent and the result is still OK.
    if (frame.GetDestinations().GetCount() == 0)
        return kResultOK;
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    // A null text goes out as an empty string.
    if (!frame.AddSM_Signal(words, text.GetText() ? text.GetText() : "", endpoint) || !m_core->SendFrame(frame))
        return kResultNotSent;
    return kResultOK;
}

bool Input::SendControlTo(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage* message, uint16_t frameFlags,
                          bool account)
{
    if (!message)
        return false;
    // The message is adopted so it is released whether or not the frame goes.
    const auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    ZVG::CPacket frame;
    frame.SetUp(frameFlags, GroupMask());
    frame.SetSource(OwnEndpoint());
    ZVNS::Endpoint target = endpoint;
    // Only the copy's disabled field is cleared; the caller's endpoint stays as given.
    target.disabled = 0;
    bool sent = false;
    if (frame.AddDestinationDevice(target) == ZVG::kPacketOK) {
        if (account) {
            const uint8_t accounted = m_core->GetFlowControl().AccountSend(message, frame);
            // With accounting, the frame is sent only when flow control accepts the message.
            sent = (accounted & CFlowControl::kAccountAccepted) && m_core->SendFrame(frame);
        } else {
            uint16_t size = 0;
            sent = message->Serialise(frame, size) && m_core->SendFrame(frame);
        }
    }
    return sent;
}

// ---- receiving -----------------------------------------------------------------------------------

template <class Frame>
void Input::ReceiveRecords(Frame& frame, bool recording)
{
    if (!m_core)
        return;
    // The sender is recorded before delivery, so handlers already see it among the sources.
    AddOrRefreshSource(frame.GetSource());
    // A handler may release the device and with it this input.
    const ZVG::CRefPtr<Input> self(this);
    // Each record is passed to the lambda below; outside recording, a parameter of the chain gets
    // the first chance to take it.
    DeliverReceivedRecords(
        *m_core, frame,
        [this, recording](BaseAppMessage* message) {
            // A message a parameter takes does not reach the general handlers.
            if (recording || !DeliverToParameters(message))
                DeliverToHandlers(message, recording);
        },
        [this] { return OwnEndpoint(); });
}

void Input::ReceiveFrame(ZVG::CPacket& frame) { ReceiveRecords(frame, false); }

void Input::ReceiveRecordingFrame(ZVG::CPacket& frame) { ReceiveRecords(frame, true); }

void Input::ReceiveFrame(const ZVG::CEventFrameReader& frame, bool recording) { ReceiveRecords(frame, recording); }

void Input::ReceiveMessage(BaseAppMessage* message)
{
    if (!message || !m_core)
        return;
    AddOrRefreshSource(message->GetSource());
    // Counted in the core's statistics before the handlers run.
    ++m_core->GetStatistics().messagesReceived;
    DeliverToHandlers(message, false);
}

void Input::Sweep()
{
    // Bounded by the items present when the sweep starts.
    for (uint32_t budget = m_sources.GetCount(); budget > 0; --budget) {
        const ZVNS::Endpoint expired = m_sources.PopExpired();
        // A null device means no expired source is left.
        if (expired.device.IsNull())
            break;
        // Losing the clock source clears it, which stops forwarding of clock values and commands.
        if (!m_clockSource.device.IsNull() && expired == m_clockSource)
            m_clockSource = ZVNS::Endpoint();
        NotifySourceChanged(expired, kSourceRemoved);
    }
    // Ageing follows the removals, so only the surviving sources age one step.
    m_sources.Age();
}

// ---- control messages ----------------------------------------------------------------------------

void Input::DeliverClockCommand(const ZVNS::Endpoint& source, uint8_t command, uint32_t argument)
{
    if (!m_core)
        return;
    // Commands 1 to 3, 6 and 7 go to OnTransport; 4 and 5 go to OnSongPosition with true for 4;
    // every other value is ignored.
    switch (command) {
    case kCommandStart:
    case kCommandStop:
    case kCommandContinue:
    case kCommand6:
    case kCommand7:
        CallEachHandler(m_core->GetStatistics(), m_clockListenerHandlers,
                        [&](ZVNS::IInput_ClockListenerControlNotificationHandler* h) {
                            h->OnTransport(this, source, command);
                        });
        break;
    case kCommandSongPosition:
    case kCommand5:
        CallEachHandler(m_core->GetStatistics(), m_clockListenerHandlers,
                        [&](ZVNS::IInput_ClockListenerControlNotificationHandler* h) {
                            h->OnSongPosition(this, source, argument, command == kCommandSongPosition);
                        });
        break;
    default:
        break;
    }
}

void Input::HandleControlMessage(CAppInternalControlMessage* message)
{
    if (!message || !m_core)
        return;
    const ZVNS::Endpoint source = message->GetSource();
    AddOrRefreshSource(source);
    // A handler may release the device and with it this input.
    const ZVG::CRefPtr<Input> self(this);
    switch (message->code) {
    case CAppInternalControlMessage::kCodeConnect:
        // A non-zero p1 marks the source as upstream; the reply carries this input's class flags
        // in its own frame, without flow accounting.
        m_sources.SetUpstream(source, message->p1 != 0);
        SendControlTo(source, CAppInternalControlMessage::CreateInputClass(m_core, m_flags), kControlFrameFlags,
                      false);
        break;
    case CAppInternalControlMessage::kCodeClockResolution: {
        const uint16_t clockId = uint16_t(message->p1);
        const uint8_t resolution = uint8_t(message->p2);
        CallEachHandler(m_core->GetStatistics(), m_clockListenerHandlers,
                        [&](ZVNS::IInput_ClockListenerControlNotificationHandler* h) {
                            h->OnClockResolution(this, source, clockId, resolution);
                        });
        // The resolution's sender becomes the clock source, but only for an input of the
        // clock-listener class.
        SetClockSource(source);
        break;
    }
    case CAppInternalControlMessage::kCodeDisconnect:
        // Handlers are told only when the source was actually present.
        if (m_sources.Remove(source))
            NotifySourceChanged(source, kSourceRemoved);
        break;
    case CAppInternalControlMessage::kCodeParameterRefresh:
        CParameter::NotifyAll(m_parameters);
        break;
    case CAppInternalControlMessage::kCodeClockValue:
        // The clock value is forwarded with flow accounting, and only when a clock source is
        // known.
        if (!m_clockSource.device.IsNull())
            SendControlTo(m_clockSource, CAppInternalControlMessage::CreateClockValue(m_core, uint8_t(message->p1), true),
                          kFlowFrameFlags, true);
        break;
    case CAppInternalControlMessage::kCodeClockCommand: {
        const uint8_t command = uint8_t(message->p3);
        // p5 zero means local delivery; otherwise the command goes on to the clock source, or
        // nowhere when none is known.
        if (message->p5 == 0)
            DeliverClockCommand(source, command, message->p1);
        else if (!m_clockSource.device.IsNull())
            SendControlTo(m_clockSource,
                          CAppInternalControlMessage::CreateClockCommand(m_core, command, true, message->p1, true),
                          kFlowFrameFlags, true);
        break;
    }
    case CAppInternalControlMessage::kCodeClockTicks: {
        const uint16_t clockId = uint16_t(message->p1);
        const uint32_t pulses = message->p2;
        const uint32_t tick = message->p3;
        // Zero pulses would divide by zero, so such a message is dropped.
        if (pulses == 0)
            break;
        // Division 2 gives 48; tick 12 with 24 pulses scales to 12 * 48 / 24 = 24, and the result
        // is truncated to 16 bits.
        const uint32_t divisionTimes24 = uint32_t(m_clockDivision) * kPulsesPerResolution;
        const uint16_t scaled = uint16_t(tick * divisionTimes24 / pulses);
        CallEachHandler(m_core->GetStatistics(), m_clockListenerHandlers,
                        [&](ZVNS::IInput_ClockListenerControlNotificationHandler* h) {
                            h->OnClockPulse(this, source, clockId, uint16_t(divisionTimes24), scaled);
                        });
        break;
    }
    default:
        break;
    }
}

// ---- clock ---------------------------------------------------------------------------------------

void Input::SetClockSource(const ZVNS::Endpoint& source)
{
    if (!(m_flags & kClassClockListener) || !m_core)
        return;
    // Only a different, non-null previous source gets the drop request; setting the same source
    // again just resends the division.
    if (!m_clockSource.device.IsNull() && m_clockSource != source) {
        // The old generator would otherwise keep sending its clock here.
        ZVG::CPacket frame;
        ZVNS::Endpoint own = OwnEndpoint();
        // The request comes from the root device and names the old source's device and port
        // together with this input; it is sent only when the frame could be built.
        if (frame.BuildSM_Remote_Destination(m_core->GetRootDeviceID(), m_clockSource.device, GroupMask(),
                                             kRemoteDropDestination, m_clockSource.port, own, ZVNS::Endpoint()))
            m_core->SendFrame(frame);
    }
    m_clockSource = source;
    // The new source is told the current division at once.
    SendClockDivision();
}

void Input::SendClockDivision()
{
    // A division is reported only by an input of the clock-listener class that has a clock source.
    if (!(m_flags & kClassClockListener) || m_clockSource.device.IsNull() || !m_core)
        return;
    SendControlTo(m_clockSource, CAppInternalControlMessage::CreateClockDivision(m_core, m_clockDivision),
                  kControlFrameFlags, true);
}

EEngineResult Input::SetClockDivision(uint8_t division)
{
    CVESKCoreLock lock(*m_core);
    if (!(m_flags & kClassClockListener))
        return kResultWrongClass;
    m_clockDivision = division;
    SendClockDivision();
    return kResultOK;
}

// ---- every input of a tree -----------------------------------------------------------------------

void Input::ForEachSweep(CInputTree& tree)
{
    // Null entries are skipped.
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        if (Input* input = tree.GetAt(i))
            input->Sweep();
}

void Input::ForEachRefreshHeard(CInputTree& tree)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        if (Input* input = tree.GetAt(i))
            input->m_sources.RefreshHeard();
}

bool Input::ForEachRefreshDevice(CInputTree& tree, const ZVNS::DeviceID& device)
{
    bool any = false;
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        if (Input* input = tree.GetAt(i))
            any = input->m_sources.RefreshDevice(device) || any;
    return any;
}

bool Input::ForEachExpireDevice(CInputTree& tree, const ZVNS::DeviceID& device)
{
    bool any = false;
    for (uint32_t i = 0; i < tree.GetCount(); ++i)
        if (Input* input = tree.GetAt(i))
            any = input->m_sources.ExpireDevice(device) || any;
    return any;
}

uint32_t Input::CombinedFlags(const CInputTree& tree)
{
    uint32_t flags = 0;
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        const Input* input = tree.GetAt(i);
        // Hidden inputs are left out: inputs with flags 0x4 and 0x10008 combine to 0x4.
        if (input && !(input->m_flags & kClassHidden))
            flags |= input->m_flags;
    }
    return flags;
}

uint16_t Input::TotalSources(const CInputTree& tree)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        const Input* input = tree.GetAt(i);
        if (input && !(input->m_flags & kClassHidden))
            total += input->m_sources.GetCount();
    }
    // The total is clamped to 16 bits: 70000 sources report 0xFFFF.
    return total > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(total);
}
