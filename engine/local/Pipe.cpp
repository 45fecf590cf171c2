/*
 * A pipe is a port of the local device that carries application messages to a list of peer
 * endpoints and takes them in from sources, with both lists kept over the device's shared peer
 * tables. Outgoing messages gather in one pending frame that is rebuilt whenever m_rebuild is set,
 * as list changes, reachability events and relaying do, and it is flushed when a message asks for
 * it, is long, or is refused by flow control. Peers join through AddDestination, by sending to the
 * pipe or by a connect control message, and connect and disconnect messages keep both sides' lists
 * in step. The device's sweep drops silent sources and unreachable destinations; the Deliver
 * entries and ForEach walkers hold each pipe by reference while it works, and the public
 * operations take the core lock.
 */
#include "engine/local/Pipe.h"

#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/LocalSections.h"
#include "engine/messages/ReceivedRecords.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"

// The pipe hands its frame classes straight to the lists' frame builders and passes these results
// on, so the build stops if a pair drifts apart.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);
static_assert(ToResultCode(kResultHeldBack) == kVESKResultHeldBack);
static_assert(kResultNotPipeEndpoint == kResultNullEndpoint);
static_assert(Pipe::kFrameClassApplication == CDestinationCollection::kClassApplication);
static_assert(Pipe::kFrameClassService == CDestinationCollection::kClassService);

namespace {

// Only device and port count; the disabled flag and any other field are ignored.
bool SameEndpoint(const ZVNS::Endpoint& a, const ZVNS::Endpoint& b)
{
    return a.device == b.device && a.port == b.port;
}

// Endpoints from callers, frames and the lists pass through here before they are stored, compared
// or reported, so handlers never see the disabled flag set.
ZVNS::Endpoint Enabled(ZVNS::Endpoint endpoint)
{
    endpoint.disabled = 0;
    return endpoint;
}

// The index must lie strictly above the pipe bit, and kPortIndexAll is excluded. AddDestination
// refuses anything else, and WithPipe does not look it up.
bool IsPipeIndex(uint16_t port) { return port > kPortIndexPipeBit && port != kPortIndexAll; }

} // namespace

// ---- creation ------------------------------------------------------------------------------------

Pipe* CLocalDevice::CreatePipe(bool option)
{
    if (!m_core)
        return nullptr;
    CVESKCoreLock frame(*m_core);
    // A true option gives relay value 1, which DeliverToHandlers tests against kRelayMask to
    // forward received messages to the destinations.
    return Pipe::Create(this, option ? 1u : 0u);
}

// CreatePipe calls this under the core lock. The index is drawn first, so nothing is built once
// indices run out; any failure after allocation returns null, and the local reference in `pipe` is
// then released on return.
Pipe* Pipe::Create(CLocalDevice* device, uint32_t relay)
{
    if (!device || !device->GetCore())
        return nullptr;
    CPipeTree& tree = device->GetPipes();
    // The collection stops handing out indices before 0x8000, which no lookup reaches.
    const uint16_t index = tree.NextPipeIndex();
    if (index == kNoPortIndex)
        return nullptr;
    auto pipe = ZVG::CRefPtr<Pipe>::Adopt(new (std::nothrow) Pipe(device, relay));
    if (!pipe)
        return nullptr;
    if (!device->GetCore()->GetTrashCan().Add(pipe.Get()))
        return nullptr;
    // Set before the insert, so the pipe reports its own endpoint as soon as the tree can hand it
    // out.
    pipe->m_index = index;
    if (!tree.Insert(index, pipe.Get()))
        return nullptr;
    // The collection took the reference over.
    return pipe.Detach();
}

// m_core here is the base class's member, already set because the base is constructed before the
// members. The destinations work over the device's peer destination table and the core's flow
// control, and the sources over the peer source table; without a device both get null.
Pipe::Pipe(CLocalDevice* device, uint32_t relay)
    : CVESKObject(kOrderOther, kKind, device ? device->GetCore() : nullptr), m_device(device), m_relay(relay),
      m_destinations(device ? &device->GetPeerDestinations() : nullptr, m_core ? &m_core->GetFlowControl() : nullptr,
                     false),
      m_sources(device ? &device->GetPeerSources() : nullptr)
{
    // Every change of the list makes the next message start a new frame.
    m_destinations.SetRebuildMark(&m_rebuild, 1);
}

Pipe::~Pipe()
{
    m_notificationHandlers.Clear();
    m_pending.Reset();
    m_sources.Clear();
    m_destinations.Clear();
}

// Leaves the pipe alive without a device. Held messages are dropped, both lists let go of the
// device's tables, and OwnEndpoint then reports a null device ID with the pipe's index. The
// rebuild mark makes any later send start from a fresh frame.
void Pipe::DetachFromDevice()
{
    m_pending.Reset();
    m_rebuild = 1;
    m_sources.DetachTable();
    m_destinations.DetachTable();
    m_device = nullptr;
}

// ---- helpers -------------------------------------------------------------------------------------

ZVNS::Endpoint Pipe::OwnEndpoint() const
{
    return ZVNS::Endpoint(m_device ? m_device->GetID() : ZVNS::DeviceID(), m_index);
}

uint32_t Pipe::GroupMask() const { return m_core ? m_core->GetGroups() : 0; }

// Data transfers and MIDI system-exclusive messages count as long. They are flushed at once, and
// further long messages are then held back until the peer acknowledges or kLongMessageSweeps
// sweeps pass.
bool Pipe::IsLongMessage(const BaseAppMessage* message)
{
    const uint16_t kind = message->GetKind();
    return kind == kObjectTypeAppDataTransfer || kind == kObjectTypeAppMIDISysex;
}

void Pipe::NotifyDestinationChanged(const ZVNS::Endpoint& endpoint, bool connected)
{
    if (!m_core)
        return;
    const ZVNS::Endpoint reported = Enabled(endpoint);
    CallEachHandler(m_core->GetStatistics(), m_notificationHandlers, [&](ZVNS::IPipe_NotificationHandler* h) {
        h->OnDestinationChanged(this, reported, connected);
    });
}

// Builds a one-destination control frame outside the pending frame. The message reference is
// adopted at once, so it is released on every path. Returns false when the destination cannot be
// added, flow control refuses, or the core does not send.
bool Pipe::SendControlTo(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage* message)
{
    if (!message)
        return false;
    const auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    ZVG::CPacket frame;
    frame.SetUp(kControlFrameFlags, GroupMask());
    frame.SetSource(OwnEndpoint());
    bool sent = false;
    if (frame.AddDestinationDevice(Enabled(endpoint)) == ZVG::kPacketOK) {
        const uint8_t accounted = m_core->GetFlowControl().AccountSend(message, frame);
        sent = (accounted & CFlowControl::kAccountAccepted) && m_core->SendFrame(frame);
    }
    return sent;
}

void Pipe::SendConnect(const ZVNS::Endpoint& endpoint)
{
    // The probe follows only a connect frame that went out; all three of its selector blocks are
    // zero.
    if (!SendControlTo(endpoint, CAppInternalControlMessage::CreateConnect(m_core, true)))
        return;
    // The device-information probe that makes the peer reachable (a lost one is made up by the
    // probe rounds of the destination table).
    const uint16_t selectorA[ZVG::kDeviceInfoSelectorAWords] = {};
    const uint16_t selectorB[ZVG::kDeviceInfoSelectorBWords] = {};
    const uint16_t selectorC[ZVG::kDeviceInfoSelectorCWords] = {};
    ZVG::CPacket probe;
    if (probe.BuildSM_GetDeviceInfoRequest(OwnEndpoint().device, endpoint.device,
                                           CDeviceIDDestinationCollection::kProbeTransactionId,
                                           CDeviceIDDestinationCollection::kProbeRequest, 0, 0, 0, 0, selectorA,
                                           selectorB, selectorC))
        m_core->SendFrame(probe);
}

void Pipe::SendDisconnect(const ZVNS::Endpoint& endpoint)
{
    SendControlTo(endpoint, CAppInternalControlMessage::CreateDisconnect(m_core));
}

// Goes to the pipe's sources, not its destinations, and takes over the message reference on every
// path. A null message gives kResultNotSent, no sources give kResultNoDestination, and an
// overflowing source list gives a warning and kResultTooManyDestinations.
EEngineResult Pipe::SendControlToSources(CAppInternalControlMessage* message, bool onlyUpstream)
{
    if (!message)
        return kResultNotSent;
    auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    if (m_sources.GetCount() == 0)
        return kResultNoDestination;
    ZVG::CPacket frame;
    if (m_sources.BuildSourceList(frame, kFrameClassApplication, GroupMask(), OwnEndpoint(), false, onlyUpstream) !=
        kResultOK) {
        held.Reset();
        WarnTooManyDestinations(m_core, OwnEndpoint());
        return kResultTooManyDestinations;
    }
    EEngineResult result = kResultOK;
    // When the source list leaves no destination in the frame, the result is kResultOK with
    // nothing sent.
    if (frame.GetDestinations().GetCount() != 0) {
        const uint8_t accounted = m_core->GetFlowControl().AccountSend(message, frame);
        if (!(accounted & CFlowControl::kAccountAccepted) || !m_core->SendFrame(frame))
            result = kResultNotSent;
    }
    return result;
}

void Pipe::ResetPending()
{
    m_pending.Reset();
    m_rebuild = 1;
}

// The frame is discarded whether or not the core sent it, so a failed send loses its messages, and
// the next send rebuilds.
bool Pipe::SendPending()
{
    const bool sent = m_core->SendFrame(m_pending);
    ResetPending();
    return sent;
}

// Called after destinations left, to readdress messages already held. When no reachable
// destination remains, probing ones are used, as SendAppMessage does. If the list cannot be
// written into the frame, the held messages are dropped.
void Pipe::ReaddressPending()
{
    if (m_pending.GetMessageCount() == 0)
        return;
    // Fewer destinations than before always fit.
    const bool probingOnly = m_destinations.CountReachable(false) == 0;
    if (m_destinations.AppendTo(m_pending, probingOnly) != kResultOK)
        ResetPending();
}

// ---- simple operations ---------------------------------------------------------------------------

ZVNS::Endpoint Pipe::GetEndpoint()
{
    CVESKCoreLock lock(*m_core);
    return OwnEndpoint();
}

uint16_t Pipe::GetDestinationCount()
{
    CVESKCoreLock lock(*m_core);
    return m_destinations.GetCount();
}

ZVNS::Endpoint Pipe::GetDestination(uint16_t n)
{
    CVESKCoreLock lock(*m_core);
    return m_destinations.GetAt(n);
}

bool Pipe::CanSend()
{
    CVESKCoreLock lock(*m_core);
    return m_destinations.CanSendToAll(false);
}

// Send options take effect when PrepareFrame sets up the next frame, not on a frame already
// pending.
void Pipe::SetSendTimestampNow()
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetTimestamp(m_core->ReadGlobalTime());
}

void Pipe::SetSendTimestamp(uint64_t timestamp)
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetTimestamp(timestamp);
}

void Pipe::SetSendExtensionValue(uint32_t value)
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetExtensionValue(value);
}

void Pipe::SetSendFrameFlag()
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.SetFrameFlag();
}

void Pipe::ClearSendOptions()
{
    CVESKCoreLock lock(*m_core);
    m_sendOptions.Clear();
}

// ---- destination list ----------------------------------------------------------------------------

EEngineResult Pipe::AddDestination(const ZVNS::Endpoint& given)
{
    // The port is checked before the lock is taken. Held messages are flushed first, so they go to
    // the list as it was before this call changes it.
    if (!IsPipeIndex(given.port))
        return kResultNotPipeEndpoint;
    CVESKCoreLock lock(*m_core);
    const ZVNS::Endpoint endpoint = Enabled(given);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    EEngineResult result = kResultOK;
    // Add returns true for a new entry. False with kResultOK means the endpoint was already
    // listed; false with another result means it was refused.
    if (m_destinations.Add(endpoint, result))
        NotifyDestinationChanged(endpoint, true);
    else if (result != kResultOK)
        return result; // not in the list: nothing to connect
    // Sent again for a known destination: the peer may have forgotten this pipe.
    SendConnect(endpoint);
    return result;
}

// Unlike AddDestination, there is no pipe-index check here, and a missing entry gives
// kResultNotFound. Held messages are readdressed to the destinations that stay before the removed
// peer hears of it and the handlers are told.
EEngineResult Pipe::RemoveDestination(const ZVNS::Endpoint& given)
{
    CVESKCoreLock lock(*m_core);
    const ZVNS::Endpoint endpoint = Enabled(given);
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    if (!m_destinations.Remove(endpoint))
        return kResultNotFound;
    ReaddressPending();
    SendDisconnect(endpoint);
    NotifyDestinationChanged(endpoint, false);
    return kResultOK;
}

void Pipe::RemoveAllDestinations()
{
    CVESKCoreLock lock(*m_core);
    // What was held for these destinations goes to them before they leave; whatever cannot go
    // now is dropped rather than sent later to whoever is added next.
    if (FlushPending() != kResultOK)
        ResetPending();
    // Bounded by the list's size: each pass removes one item.
    for (uint16_t budget = m_destinations.GetCount(); budget > 0 && m_destinations.GetCount() > 0; --budget) {
        const ZVNS::Endpoint first = Enabled(m_destinations.GetAt(0));
        m_destinations.RemoveAt(0);
        if (first.device.IsNull())
            continue;
        SendDisconnect(first);
        NotifyDestinationChanged(first, false);
    }
}

// The endpoint must already be listed and reachable, or the call gives kResultNotFound and nothing
// changes. Example: with A, B and C listed and B asked, A and C each get a disconnect and a
// handler notice, the list then holds only B, and the call reports kResultOK whatever Add
// returned.
EEngineResult Pipe::SetSingleDestination(const ZVNS::Endpoint& given)
{
    CVESKCoreLock lock(*m_core);
    const ZVNS::Endpoint endpoint = Enabled(given);
    if (!m_destinations.FindReachable(endpoint))
        return kResultNotFound;
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    // The others are copied out first because Clear drops them; the copy stops at
    // kMaxDestinations.
    ZVNS::Endpoint others[CDestinationCollection::kMaxDestinations];
    uint16_t n = 0;
    for (uint16_t i = 0; i < m_destinations.GetCount() && n < CDestinationCollection::kMaxDestinations; ++i) {
        const ZVNS::Endpoint e = Enabled(m_destinations.GetAt(i));
        if (!e.device.IsNull() && !SameEndpoint(e, endpoint))
            others[n++] = e;
    }
    for (uint16_t i = 0; i < n; ++i) {
        SendDisconnect(others[i]);
        NotifyDestinationChanged(others[i], false);
    }
    m_destinations.Clear();
    EEngineResult result = kResultOK;
    m_destinations.Add(endpoint, result);
    // Messages still held go to the one destination that stays.
    ReaddressPending();
    return kResultOK;
}

// ---- the pending frame ---------------------------------------------------------------------------

EEngineResult Pipe::PrepareFrame(const ZVNS::Endpoint& excluded, bool includeProbing)
{
    // Starts the pending frame afresh, addressed to the reachable destinations (and the probing
    // ones when asked) except `excluded`. Held messages are flushed first. Any failure other than
    // held back still lets the frame start over, dropping what was held, and that failure is
    // returned at the end once the new frame has destinations.
    EEngineResult result = kResultOK;
    if (m_pending.GetMessageCount() != 0) {
        result = FlushPending();
        // Held back by flow control: the messages wait in the frame for the window to open, so
        // the frame must not be started afresh under them.
        if (result == kResultHeldBack)
            return result;
    }
    m_rebuild = 0;
    m_pending.Reset();
    m_sendOptions.SetUpFrame(m_pending, GroupMask());
    m_pending.SetSource(OwnEndpoint());
    // Room is reserved for every counted entry, though the loop may skip some. Example: A
    // reachable, B probing, C reachable but excluded, without probing: room for 2 is reserved and
    // only A is added.
    if (m_pending.ReserveDestinations(m_destinations.CountReachable(includeProbing)) != ZVG::kPacketOK)
        return kResultTooManyDestinations;
    for (uint16_t i = 0; i < m_destinations.GetCount(); ++i) {
        const uint32_t state = m_destinations.GetStateAt(i);
        if (state != kDestinationStateReachable && !(includeProbing && state == kDestinationStateProbing))
            continue;
        const ZVNS::Endpoint endpoint = Enabled(m_destinations.GetAt(i));
        if (endpoint.device.IsNull() || SameEndpoint(endpoint, excluded))
            continue;
        if (m_pending.AddDestination(endpoint) != ZVG::kPacketOK) {
            WarnTooManyDestinations(m_core, OwnEndpoint());
            return kResultTooManyDestinations;
        }
    }
    // Every entry was skipped, so the rebuild mark stays set and the next send tries again.
    if (m_pending.GetDestinations().GetCount() == 0) {
        m_rebuild = 1;
        return kResultNoDestination;
    }
    return result;
}

// An empty frame gives kResultOK with nothing sent, and a frame without destinations gives
// kResultNoDestination and a rebuild. Otherwise the result is SendPending's, which discards the
// frame either way.
EEngineResult Pipe::FlushPending()
{
    CVESKCoreLock lock(*m_core);
    if (m_pending.GetMessageCount() == 0)
        return kResultOK;
    if (m_pending.GetDestinations().GetCount() == 0) {
        m_rebuild = 1;
        return kResultNoDestination;
    }
    // Like an output: a blocked destination keeps the frame, and the caller hears it was held.
    if (!m_destinations.CanSendToAll(true))
        return kResultHeldBack;
    return SendPending() ? kResultOK : kResultNotSent;
}

// The order of the checks matters. With no destination even among probing ones, or with a
// destination that cannot take more, the call ends before the frame is touched. A long message
// that comes while an earlier one awaits acknowledgement is held back before it is accounted, so
// it never enters the frame.
EEngineResult Pipe::SendAppMessage(BaseAppMessage* message, bool immediate)
{
    if (!message || !m_core)
        return kResultNoDestination;
    CVESKCoreLock lock(*m_core);
    // Example: one destination, still probing. The reachable count is 0, so probingOnly is set;
    // the count with probing is 1, so the send goes on; the frame is addressed to the probing
    // peer, and a successful send reports kResultProbingOnly.
    const bool probingOnly = m_destinations.CountReachable(false) == 0;
    if (m_destinations.CountReachable(true) == 0) {
        m_rebuild = 1;
        return kResultNoDestination;
    }
    if (!m_destinations.CanSendToAll(probingOnly))
        return kResultHeldBack;
    if (m_rebuild) {
        const EEngineResult prepared = PrepareFrame(ZVNS::Endpoint(), probingOnly);
        if (prepared != kResultOK)
            return prepared;
    }
    const bool isLong = IsLongMessage(message);
    if (isLong && m_longMessageWait != 0)
        return kResultHeldBack;

    // When flow control refuses the message, the frame is flushed and started over and the message
    // is tried once more; a second refusal gives kResultNotSent. The sent counter grows only after
    // the message is accepted.
    CFlowControl& flow = m_core->GetFlowControl();
    uint8_t accounted = flow.AccountSend(message, m_pending);
    if (!(accounted & CFlowControl::kAccountAccepted)) {
        const EEngineResult flushed = FlushPending();
        if (flushed != kResultOK)
            return flushed;
        const EEngineResult prepared = PrepareFrame(ZVNS::Endpoint(), probingOnly);
        if (prepared != kResultOK)
            return prepared;
        accounted = flow.AccountSend(message, m_pending);
        if (!(accounted & CFlowControl::kAccountAccepted))
            return kResultNotSent;
    }
    ++m_core->GetStatistics().messagesSent;

    EEngineResult result = kResultOK;
    // Immediate requests, diagnostic-family frames and long messages go out at once; the others
    // wait in the frame for a later flush. The long-message wait starts only if that flush
    // succeeded.
    if (immediate || m_pending.GetFamily() == kDiagnosticFamily || isLong) {
        result = FlushPending();
        if (isLong && result == kResultOK)
            m_longMessageWait = kLongMessageSweeps;
    }
    if (result == kResultOK && probingOnly)
        result = kResultProbingOnly;
    return result;
}

// ---- upstream and service sends ------------------------------------------------------------------

EEngineResult Pipe::SendTransferAcknowledge()
{
    CVESKCoreLock lock(*m_core);
    CAppInternalControlMessage* message = CAppInternalControlMessage::CreateTransferAcknowledge(m_core);
    if (message)
        message->SetUpstream(true);
    return SendControlToSources(message, true);
}

// Parameter values travel back to the pipe's sources, not to its destinations.
EEngineResult Pipe::SendParameterValue(const ZVNS::ParameterID& parameter, const ZVNS::Value& value,
                             const ZVNS::UTF8String& text, uint16_t extra)
{
    CVESKCoreLock lock(*m_core);
    return SendControlToSources(
        CAppInternalControlMessage::CreateValueParameter(m_core, parameter, extra, value, text, ZVNS::UTF8String()),
        false);
}

EEngineResult Pipe::SendParameterSelectorValue(const ZVNS::ParameterID& parameter, uint16_t value,
                                     const ZVNS::UTF8String& text, uint16_t a, uint16_t b)
{
    CVESKCoreLock lock(*m_core);
    return SendControlToSources(CAppInternalControlMessage::CreateSelectorParameter(m_core, parameter, value, a, text, b),
                                false);
}

EEngineResult Pipe::SendParameterKind4Value(const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& text, uint16_t value)
{
    CVESKCoreLock lock(*m_core);
    return SendControlToSources(CAppInternalControlMessage::CreateKind4Parameter(m_core, parameter, value, text),
                                false);
}

// The refresh request goes to the destinations, in a frame of its own outside the pending one, and
// the message is made only after the list is built.
EEngineResult Pipe::SendParameterRefreshRequest()
{
    CVESKCoreLock lock(*m_core);
    ZVG::CPacket frame;
    const EEngineResult listed =
        m_destinations.BuildDestinationList(frame, kFrameClassApplication, GroupMask(), OwnEndpoint(), true);
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(m_core, OwnEndpoint());
    if (listed != kResultOK)
        return listed;
    const auto message =
        ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(CAppInternalControlMessage::CreateParameterRefresh(m_core));
    if (!message)
        return kResultNotSent;
    const uint8_t accounted = m_core->GetFlowControl().AccountSend(message.Get(), frame);
    if (!(accounted & CFlowControl::kAccountAccepted))
        return kResultNotSent;
    return m_core->SendFrame(frame) ? kResultOK : kResultNotSent;
}

// Codes without kServiceCodeBit are refused before the lock is taken. An overflowing destination
// list is warned about, but the frame is still sent, and a successful send returns that result. A
// null text is sent as empty.
EEngineResult Pipe::SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                             const ZVNS::UTF8String& text)
{
    if (!(code & kServiceCodeBit))
        return kResultNotServiceCode;
    CVESKCoreLock lock(*m_core);
    if (m_destinations.CountReachable(false) == 0)
        return kResultNoDestination;
    ZVG::CPacket frame;
    const EEngineResult listed =
        m_destinations.BuildDestinationList(frame, kFrameClassService, GroupMask(), OwnEndpoint(), false);
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(m_core, OwnEndpoint());
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    if (!frame.AddSM_Signal(words, text.GetText() ? text.GetText() : "", ZVNS::Endpoint()))
        return kResultNotSent;
    if (!m_core->SendFrame(frame))
        return kResultNotSent;
    return listed;
}

// ---- receiving -----------------------------------------------------------------------------------

bool Pipe::TakeSender(const ZVNS::Endpoint& given)
{
    // True only when the sender has a device, the source list accepts it, and it is new among the
    // destinations; the next frame is then rebuilt to include it.
    const ZVNS::Endpoint sender = Enabled(given);
    if (sender.device.IsNull() || !m_sources.AddSource(sender))
        return false;
    EEngineResult result = kResultOK;
    if (!m_destinations.Add(sender, result))
        return false;
    m_rebuild = 1;
    return true;
}

void Pipe::DeliverToHandlers(BaseAppMessage* message)
{
    if (m_relay & kRelayMask)
        Relay(message);
    CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                    [&](ZVNS::IPipe_NotificationHandler* h) { h->OnMessage(this, message); });
}

void Pipe::ReceiveFrame(ZVG::CPacket& frame) { ReceiveRecordsOf(frame); }

void Pipe::ReceiveFrame(const ZVG::CEventFrameReader& frame) { ReceiveRecordsOf(frame); }

// Shared by both frame forms: a new sender becomes a destination and is announced before any of
// the frame's records reach the handlers, and relaying, when set, comes before the handlers for
// each message.
template <class Frame>
void Pipe::ReceiveRecordsOf(Frame& frame)
{
    if (!m_core)
        return;
    // A handler may release the device and with it this pipe.
    const ZVG::CRefPtr<Pipe> self(this);
    if (TakeSender(frame.GetSource()))
        NotifyDestinationChanged(frame.GetSource(), true);
    DeliverReceivedRecords(
        *m_core, frame, [this](BaseAppMessage* message) { DeliverToHandlers(message); },
        [this] { return OwnEndpoint(); });
}

void Pipe::ReceiveMessage(BaseAppMessage* message)
{
    if (!message || !m_core)
        return;
    // A handler may release the device and with it this pipe.
    const ZVG::CRefPtr<Pipe> self(this);
    if (TakeSender(message->GetSource()))
        NotifyDestinationChanged(message->GetSource(), true);
    ++m_core->GetStatistics().messagesReceived;
    DeliverToHandlers(message);
}

// Sends a received message on in a frame that carries the sender's send options when it had any.
// After a refusal by flow control, it tries once more only after a successful flush; otherwise the
// message is not relayed.
void Pipe::Relay(BaseAppMessage* message)
{
    if (!message || m_destinations.CountReachable(false) == 0)
        return;
    // Never back to where it came from.
    if (PrepareFrame(message->GetSource(), false) == kResultOK) {
        const CSendOptions carried{message->GetSendOptions(), message->GetExtensionValue(), message->GetTimeStamp()};
        if (carried.Any()) {
            m_pending.SetFlags(kFrameFlagsWithOptions);
            carried.ApplyTo(m_pending);
        }
        CFlowControl& flow = m_core->GetFlowControl();
        if (flow.AccountSend(message, m_pending) & CFlowControl::kAccountAccepted) {
            // A flush that cannot send leaves the output marked; not this call's outcome.
            (void)FlushPending();
        } else if (FlushPending() == kResultOK &&
                   (flow.AccountSend(message, m_pending) & CFlowControl::kAccountAccepted)) {
            // A flush that cannot send leaves the output marked; not this call's outcome.
            (void)FlushPending();
        }
    }
    // The frame was built without the sender: the pipe's own next message starts a new one.
    m_rebuild = 1;
}

void Pipe::HandleControlMessage(CAppInternalControlMessage* message)
{
    if (!message || !m_core)
        return;
    const ZVNS::Endpoint sender = Enabled(message->GetSource());
    // A handler may release the device and with it this pipe.
    const ZVG::CRefPtr<Pipe> self(this);
    switch (message->code) {
    // A connect is answered with one of this pipe's own only when the sender is a new destination.
    // Example: A adds B and sends a connect; B lists A as new and connects back; A already lists B
    // and stays silent, so the exchange ends after two messages.
    case CAppInternalControlMessage::kCodeConnect: {
        if (sender.device.IsNull())
            break;
        m_sources.AddSource(sender);
        EEngineResult result = kResultOK;
        if (m_destinations.Add(sender, result)) {
            SendConnect(sender);
            m_rebuild = 1;
            NotifyDestinationChanged(sender, true);
        }
        break;
    }
    // The handlers hear of a disconnect only when the sender was a source; a destination that goes
    // only causes the held messages to be readdressed.
    case CAppInternalControlMessage::kCodeDisconnect:
        if (m_sources.Remove(sender))
            NotifyDestinationChanged(sender, false);
        if (m_destinations.Remove(sender))
            ReaddressPending();
        break;
    case CAppInternalControlMessage::kCodeTransferAcknowledge:
        // Only a running wait is ended, so an acknowledgement that comes while none is waited for
        // reaches no handler.
        if (m_longMessageWait != 0) {
            m_longMessageWait = 0;
            CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                            [&](ZVNS::IPipe_NotificationHandler* h) { h->OnTransferAcknowledged(this); });
        }
        break;
    case CAppInternalControlMessage::kCodeParameterRefresh:
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers,
                        [&](ZVNS::IPipe_NotificationHandler* h) { h->OnParameterRefreshRequest(this, sender); });
        break;
    // Parameter messages from peers are passed to the handlers together with the sender; nothing
    // is stored here.
    case CAppInternalControlMessage::kCodeValueParameter:
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers, [&](ZVNS::IPipe_NotificationHandler* h) {
            h->OnParameterValue(this, sender, message->parameter, message->value, message->text1,
                                uint16_t(message->p1));
        });
        break;
    case CAppInternalControlMessage::kCodeSelectorParameter:
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers, [&](ZVNS::IPipe_NotificationHandler* h) {
            h->OnParameterSelectorValue(this, sender, message->parameter, uint16_t(message->p1), message->text1,
                                        message->p2, message->p4);
        });
        break;
    case CAppInternalControlMessage::kCodeKind4Parameter:
        CallEachHandler(m_core->GetStatistics(), m_notificationHandlers, [&](ZVNS::IPipe_NotificationHandler* h) {
            h->OnParameterKind4Value(this, sender, message->parameter, message->text1, uint16_t(message->p1));
        });
        break;
    default:
        break;
    }
}

// ---- sweep and reachability ----------------------------------------------------------------------

void Pipe::Sweep()
{
    // Each sweep shortens the long-message wait by one.
    if (m_longMessageWait)
        --m_longMessageWait;
    // Silent sources: bounded by the items present when the sweep starts.
    for (uint32_t budget = m_sources.GetCount(); budget > 0; --budget) {
        // An expired source is removed through RemoveDestination, so it gets a disconnect and the
        // handlers are told.
        const ZVNS::Endpoint expired = m_sources.PopExpired();
        if (expired.device.IsNull())
            break;
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)RemoveDestination(expired);
    }
    // Unreachable destinations go without a disconnect or a warning.
    ZVNS::Endpoint endpoint;
    bool removed = false;
    for (uint16_t budget = m_destinations.GetCount(); budget > 0 && m_destinations.PopUnreachable(endpoint);
         --budget) {
        removed = true;
        if (!endpoint.device.IsNull())
            NotifyDestinationChanged(endpoint, false);
    }
    // Held messages are readdressed once, after every unreachable entry is gone.
    if (removed)
        ReaddressPending();
    m_sources.Age();
}

// Held messages go out before the list changes. The rebuild mark brings the newly reachable peers
// into the next frame, and each endpoint that the list reports is announced as connected.
void Pipe::OnDeviceReachable(const ZVNS::DeviceID& device)
{
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    m_rebuild = 1;
    m_destinations.ReportReachable(device,
                                   [&](const ZVNS::Endpoint& e, uint32_t) { NotifyDestinationChanged(e, true); });
}

// Each endpoint reported for a device that falls back to probing is announced as disconnected, and
// if any was reported, the long-message wait ends.
void Pipe::OnDeviceProbing(const ZVNS::DeviceID& device)
{
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    // As for outputs: an acknowledgement from a device that left will not come.
    if (m_destinations.ReportProbing(device,
                                     [&](const ZVNS::Endpoint& e, uint32_t) { NotifyDestinationChanged(e, false); }))
        m_longMessageWait = 0;
}

// Endpoints matching `old` by DeviceIDSameDevice are copied with the new serial before the list
// changes and are announced afterwards, so handlers see the new identity. The copy stops at
// kMaxDestinations.
void Pipe::OnDeviceIdentityChanged(const ZVNS::DeviceID& old, uint32_t serial)
{
    // A flush that cannot send leaves the output marked; not this call's outcome.
    (void)FlushPending();
    m_rebuild = 1;
    ZVNS::Endpoint moved[CDestinationCollection::kMaxDestinations];
    uint16_t n = 0;
    for (uint16_t i = 0; i < m_destinations.GetCount() && n < CDestinationCollection::kMaxDestinations; ++i) {
        ZVNS::Endpoint e = Enabled(m_destinations.GetAt(i));
        if (e.device.IsNull() || !DeviceIDSameDevice(e.device, old))
            continue;
        e.device.serial = serial;
        moved[n++] = e;
    }
    m_destinations.ReplaceSerial(old, serial);
    for (uint16_t i = 0; i < n; ++i)
        NotifyDestinationChanged(moved[i], true);
}

// ---- delivery and walks over a device's pipes ----------------------------------------------------

namespace {

// The pipe of the index, held while it works (a handler may drop it).
template <class F>
void WithPipe(CLocalDevice* device, uint16_t port, F f)
{
    // Does nothing for a null device or a port that is not a pipe index. The local reference keeps
    // the pipe alive until f returns, even if f releases the device.
    if (!device || !IsPipeIndex(port))
        return;
    Pipe* pipe = device->GetPipes().Get(port);
    if (!pipe)
        return;
    const ZVG::CRefPtr<Pipe> held(pipe);
    f(pipe);
}

// Every pipe, each held while it works; the walk goes by position and re-reads the count.
template <class F>
void ForEachPipe(CPipeTree& tree, F f)
{
    // The count is read again on every pass because handlers can change the tree; a null entry
    // ends the walk.
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        Pipe* pipe = tree.GetAt(i);
        if (!pipe)
            break;
        const ZVG::CRefPtr<Pipe> held(pipe);
        f(pipe);
    }
}

} // namespace

void Pipe::DeliverFrame(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port)
{
    WithPipe(device, port, [&](Pipe* pipe) { pipe->ReceiveFrame(frame); });
}

void Pipe::DeliverFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port)
{
    WithPipe(device, port, [&](Pipe* pipe) { pipe->ReceiveFrame(frame); });
}

void Pipe::DeliverControl(CLocalDevice* device, uint16_t port, CAppInternalControlMessage* message)
{
    WithPipe(device, port, [&](Pipe* pipe) { pipe->HandleControlMessage(message); });
}

void Pipe::DeliverMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message)
{
    WithPipe(device, port, [&](Pipe* pipe) { pipe->ReceiveMessage(message); });
}

void Pipe::ForEachSweep(CPipeTree& tree)
{
    ForEachPipe(tree, [](Pipe* pipe) { pipe->Sweep(); });
}

bool Pipe::ForEachRefreshDevice(CPipeTree& tree, const ZVNS::DeviceID& device)
{
    bool any = false;
    // RefreshDevice comes first in the expression so that every pipe is refreshed; the other way
    // round, the short-circuit would skip the remaining pipes after the first true.
    ForEachPipe(tree, [&](Pipe* pipe) { any = pipe->m_sources.RefreshDevice(device) || any; });
    return any;
}

void Pipe::ForEachDeviceReachable(CPipeTree& tree, const ZVNS::DeviceID& device)
{
    ForEachPipe(tree, [&](Pipe* pipe) { pipe->OnDeviceReachable(device); });
}

void Pipe::ForEachDeviceProbing(CPipeTree& tree, const ZVNS::DeviceID& device)
{
    ForEachPipe(tree, [&](Pipe* pipe) { pipe->OnDeviceProbing(device); });
}

void Pipe::ForEachDeviceIdentityChanged(CPipeTree& tree, const ZVNS::DeviceID& old, uint32_t serial)
{
    ForEachPipe(tree, [&](Pipe* pipe) { pipe->OnDeviceIdentityChanged(old, serial); });
}

// ---- the core's sections ------------------------------------------------------------------------------

void CLocalPortSection::SweepPipes(CLocalDevice* device) { Pipe::ForEachSweep(device->GetPipes()); }

// False for a null device, or when RefreshDevice returns true for no pipe.
bool CLocalServiceSection::PipesRefreshSourceDevice(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    return device && Pipe::ForEachRefreshDevice(device->GetPipes(), peer);
}
