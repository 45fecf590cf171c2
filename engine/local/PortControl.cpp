/*
 * Routes received control messages, source messages and application frames to the ports of a local
 * device, handles the output's side of control messages, and distributes a clock from outputs to
 * their destinations. DeliverMessage picks a handler by control code and then by port; upstream
 * control messages go on to OutputReceiveControl, which switches on the code. Source messages and
 * frames go by port index to one input, to every input, or to a pipe. Each clock operation takes
 * the core lock, checks the output's class flags, builds a frame of destinations and gives a newly
 * created control message to AccountAndSend. CLocalPortSection's methods are the core's entry
 * points into these functions.
 */
#include "engine/local/PortControl.h"

#include "engine/messages/AppMessage.h"
#include "engine/local/Controller.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"

// These asserts make the build fail if the header's class flags or result code stop matching
// Output's or the VESK result codes.
static_assert(ToResultCode(kResultTooManyDestinations) == kVESKResultTooManyDestinations);
static_assert(CPortControl::kClassClockGenerator == Output::kClassClockGenerator);
static_assert(CPortControl::kClassClockControl == Output::kClassClockControl);

namespace {

// Control codes 0x60 through 0x67, both included, are smart-connect steps; DeliverMessage checks
// for them before it looks at the port.
constexpr uint8_t kSmartConnectFirst = 0x60;
constexpr uint8_t kSmartConnectLast = 0x67;

// An output with no device gets a default DeviceID paired with its own index.
ZVNS::Endpoint OwnEndpoint(const Output& output)
{
    return ZVNS::Endpoint(output.GetDevice() ? output.GetDevice()->GetID() : ZVNS::DeviceID(), output.GetIndex());
}

// Returns 0 when the output has no core.
uint32_t GroupMask(const Output& output) { return output.GetCore() ? output.GetCore()->GetGroups() : 0; }

// The test is strictly greater, so a port equal to the pipe bit is not a pipe port; the callers'
// following bit test also keeps it from the input and output lookups.
bool IsPipePort(uint16_t port) { return port > kPortIndexPipeBit; }

// Serialises the message into the frame under flow control and sends it when allowed; the message
// is released.
void AccountAndSend(CVESKCore* core, ZVG::CPacket& frame, CAppInternalControlMessage* message)
{
    // A null message sends nothing and releases nothing.
    if (!message)
        return;
    // Adopting the creation reference releases the message on every path, including when flow
    // control does not accept the send.
    const auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    const uint8_t accounted = core->GetFlowControl().AccountSend(message, frame);
    // The frame is sent here only when the accepted bit is set.
    if (accounted & CFlowControl::kAccountAccepted)
        core->SendFrame(frame);
}

} // namespace

// ---- delivery --------------------------------------------------------------------------------------

void CPortControl::DeliverMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message)
{
    // Only internal control messages are handled; another message type, a null device or a device
    // without a core returns without being accounted.
    auto* control = dynamic_cast<CAppInternalControlMessage*>(message);
    if (!device || !control || !device->GetCore())
        return;
    CVESKCore* core = device->GetCore();
    // A flow acknowledgement goes to flow control and returns early, so it is never counted by
    // AccountReceived below.
    if (control->code == CAppInternalControlMessage::kCodeFlowAcknowledge) {
        core->GetFlowControl().OnAcknowledgement(control->GetSource().device, control->p3, control->p1);
        return;
    }
    // Smart-connect steps also return before the receive accounting.
    if (control->code >= kSmartConnectFirst && control->code <= kSmartConnectLast) {
        core->ReceiveSmartConnectStep(device, *control); // the device's smart-connect exchange
        return;
    }
    if (IsPipePort(port)) {
        Pipe::DeliverControl(device, port, control);
    } else if (!(port & kPortIndexPipeBit)) {
        // Upstream control messages are for the output with this index; all others are for the
        // input with this index.
        if (control->IsUpstream()) {
            if (Output* output = device->GetOutputs().Get(port)) {
                // The reference keeps the output alive until the handlers it calls have returned.
                const ZVG::CRefPtr<Output> held(output);
                OutputReceiveControl(*output, *control);
            }
        } else if (Input* input = device->GetInputs().Get(port)) {
            const ZVG::CRefPtr<Input> held(input);
            input->HandleControlMessage(control);
        }
    }
    // The message is accounted against the port it was sent to, even when no input or output had
    // that index.
    core->GetFlowControl().AccountReceived(message, ZVNS::Endpoint(device->GetID(), port));
}

void CPortControl::DeliverSourceMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message)
{
    if (!device || !message || !device->GetCore())
        return;
    // kPortIndexAll is tested before IsPipePort, so the all-inputs index is never treated as a
    // pipe.
    if (port == kPortIndexAll) {
        ForEachHeldPort(device->GetInputs(), [&](Input* input) { input->ReceiveMessage(message); });
    } else if (IsPipePort(port)) {
        Pipe::DeliverMessage(device, port, message);
    } else if (!(port & kPortIndexPipeBit)) {
        if (Input* input = device->GetInputs().Get(port)) {
            const ZVG::CRefPtr<Input> held(input);
            input->ReceiveMessage(message);
        }
    }
    // The message is accounted once per call, even when it was given to every input.
    device->GetCore()->GetFlowControl().AccountReceived(message, ZVNS::Endpoint(device->GetID(), port));
}

namespace {

// A packet goes to one of two Input methods depending on recording; the reader overload below
// passes the flag through instead.
void ReceiveAtInput(Input* input, ZVG::CPacket& frame, bool recording)
{
    if (recording)
        input->ReceiveRecordingFrame(frame);
    else
        input->ReceiveFrame(frame);
}

void ReceiveAtInput(Input* input, const ZVG::CEventFrameReader& frame, bool recording)
{
    input->ReceiveFrame(frame, recording);
}

// Both frame types share this dispatch; overload resolution on Frame picks the ReceiveAtInput to
// use.
template <class Frame>
void DeliverToInputsOf(CLocalDevice* device, Frame& frame, uint16_t port, bool recording)
{
    if (!device)
        return;
    auto receive = [&](Input* input) { ReceiveAtInput(input, frame, recording); };
    if (port == kPortIndexAll) {
        ForEachHeldPort(device->GetInputs(), receive);
    } else if (IsPipePort(port)) {
        // Recording frames never reach pipes; for a pipe port they are dropped.
        if (!recording)
            Pipe::DeliverFrame(device, frame, port);
    } else if (!(port & kPortIndexPipeBit)) {
        if (Input* input = device->GetInputs().Get(port)) {
            const ZVG::CRefPtr<Input> held(input);
            receive(input);
        }
    }
}

} // namespace

void CPortControl::DeliverFrameToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port, bool recording)
{
    DeliverToInputsOf(device, frame, port, recording);
}

void CPortControl::DeliverFrameToInputs(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                        bool recording)
{
    DeliverToInputsOf(device, frame, port, recording);
}

// ---- the output's side -------------------------------------------------------------------------------

void CPortControl::OutputReceiveControl(Output& output, CAppInternalControlMessage& message)
{
    // Control messages for an output with no core are ignored.
    CVESKCore* core = output.GetCore();
    if (!core)
        return;
    CEngineStatistics& statistics = core->GetStatistics();
    const ZVNS::Endpoint source = message.GetSource();
    switch (message.code) {
    case CAppInternalControlMessage::kCodeClockDivision:
        // The division is stored for each source endpoint, truncated to 8 bits; SendClockTicks
        // later filters ticks with it through DivisionAllowsTick.
        output.Destinations().SetClockDivision(source, uint8_t(message.p1));
        break;
    case CAppInternalControlMessage::kCodeTransferAcknowledge:
        // An acknowledgement counts only while the output is waiting on a long message; otherwise
        // it is ignored.
        if (output.GetLongMessageWait() != 0) {
            output.NotifyTransferAcknowledged();
            // The device event is a fallback: it is raised only when no notification handler sits
            // in slot 0 and the output has kClassAcknowledgeEvent.
            if (!output.GetNotificationHandlers().Get(0) && (output.GetFlags() & kClassAcknowledgeEvent) &&
                output.GetDevice())
                output.GetDevice()->NotifyDeviceEvent(kDeviceEventTransferAcknowledged);
        }
        break;
    case CAppInternalControlMessage::kCodeInputClass:
        output.Destinations().SetInputClass(source, message.p1);
        // Handlers are told after the class is stored, so a handler that reads the destinations
        // sees the new value.
        output.NotifyDestinationChanged(source, kDestinationChangeInputClass);
        break;
    case CAppInternalControlMessage::kCodeClockValue: {
        const uint8_t value = uint8_t(message.p1);
        // The low 8 bits of p1 go to each clock-generator handler.
        CallEachHandler(statistics, output.GetClockGeneratorHandlers(),
                        [&](ZVNS::IOutput_ClockGeneratorNotificationHandler* h) { h->OnClockGenerator(&output, value); });
        break;
    }
    case CAppInternalControlMessage::kCodeClockCommand: {
        const uint8_t command = uint8_t(message.p3);
        // A nonzero p5 asks for relaying; the forwarded copy is sent with relay 0, so it goes at
        // most one hop further, and SendClockCommand's class check skips it on outputs without a
        // clock class.
        if (message.p5 != 0)
            // A relayed clock command is best effort; the sender expects no answer.
            (void)SendClockCommand(output, command, 0, message.p1);
        if (Input* input = output.GetClockInput())
            input->DeliverClockCommand(source, command, message.p1);
        break;
    }
    case CAppInternalControlMessage::kCodeParametersChanged:
        CallEachHandler(statistics, output.GetNotificationHandlers(), [&](ZVNS::IOutput_NotificationHandler* h) {
            h->OnDestinationParametersChanged(&output, source);
        });
        break;
    case CAppInternalControlMessage::kCodeValueParameter:
    case CAppInternalControlMessage::kCodeSelectorParameter:
    case CAppInternalControlMessage::kCodeKind4Parameter:
        // Only from an input this output really sends to.
        if (!output.Destinations().FindReachable(source))
            break;
        // A controller assigned to the parameter takes the value; the output's handlers do not see it.
        if (CController::DeliverParameterValue(output, message))
            break;
        // The code picks which of the three handler callbacks is called, and with which of the
        // message's fields.
        CallEachHandler(statistics, output.GetNotificationHandlers(), [&](ZVNS::IOutput_NotificationHandler* h) {
            if (message.code == CAppInternalControlMessage::kCodeValueParameter)
                h->OnParameterValue(&output, source, message.parameter, message.value, message.text1,
                                    uint16_t(message.p1));
            else if (message.code == CAppInternalControlMessage::kCodeSelectorParameter)
                h->OnParameterSelectorValue(&output, source, message.parameter, uint16_t(message.p1), message.text1,
                                            message.p2, message.p4);
            else
                h->OnParameterKind4Value(&output, source, message.parameter, message.text1, uint16_t(message.p1));
        });
        break;
    default:
        break;
    }
}

// For example, with u=24: t=6 gives u/t=4 and allows ticks 0, 4, 8 and so on; t=48 allows every
// tick; t=5 divides neither way, so only ticks that are multiples of 24 pass; t=0 allows none.
// With u=0 and t nonzero, t divides 0, so every tick passes.
bool CPortControl::DivisionAllowsTick(uint8_t division, uint8_t resolution, uint16_t tick)
{
    const uint32_t t = division;
    const uint32_t u = resolution;
    if (t == 0)
        return false;
    const bool tDividesU = u % t == 0;
    const bool uDividesT = u != 0 && t % u == 0;
    if (!tDividesU && !uDividesT)
        return tick % u == 0; // u is not 0 here: t divides 0
    if (t >= u)
        return true;
    return tick % (u / t) == 0;
}

// ---- clock operations ----------------------------------------------------------------------------

EEngineResult CPortControl::SetClockResolution(Output& output, uint16_t clockId, uint8_t resolution)
{
    // The lock is taken before the class check, so the flag read and the clock change happen under
    // it.
    CVESKCoreLock lock(*output.GetCore());
    if (!(output.GetFlags() & kClassClockGenerator))
        return kResultWrongClass;
    output.SetClock(clockId, resolution);
    // The resolution announcement is best effort; the setting stands.
    (void)output.SendClockResolution();
    return kResultOK;
}

EEngineResult CPortControl::SendClockTicks(Output& output, uint16_t tick)
{
    CVESKCore* core = output.GetCore();
    CVESKCoreLock lock(*core);
    if (!(output.GetFlags() & kClassClockGenerator))
        return kResultWrongClass;
    const uint8_t resolution = output.GetClockResolution();
    // For example, resolution 4 gives 96 pulses, and ticks 0 through 96 are allowed; any larger
    // tick other than kAnyTick returns kResultTickOutOfRange.
    const uint32_t pulses = uint32_t(resolution) * kPulsesPerResolution;
    CDestinationCollection& destinations = output.Destinations();
    const uint16_t reachable = destinations.CountReachable(false);
    if (reachable == 0)
        return kResultNoDestination;
    if (tick != kAnyTick && tick > pulses)
        return kResultTickOutOfRange;
    ZVG::CPacket frame;
    frame.SetUp(kTickFrameFlags, GroupMask(output));
    frame.SetSource(OwnEndpoint(output));
    // Room is reserved for every reachable destination before the loop, so the division filter can
    // only leave places unused.
    if (frame.ReserveDestinations(reachable) != ZVG::kPacketOK)
        return kResultTooManyDestinations;
    // The loop skips destinations that are not reachable, have a null device or no item, or whose
    // clock division filters out this tick.
    for (uint16_t i = 0; i < destinations.GetCount(); ++i) {
        if (destinations.GetStateAt(i) != kDestinationStateReachable)
            continue;
        const ZVNS::Endpoint endpoint = destinations.GetAt(i);
        const CDestinationItem* item = destinations.GetItem(i);
        if (endpoint.device.IsNull() || !item || !DivisionAllowsTick(item->clockDivision, resolution, tick))
            continue;
        // Every reachable destination has a reserved place, so an append cannot fail.
        (void)frame.AddDestination(endpoint);
    }
    // If the filter removed every destination, nothing is sent and the result is still kResultOK.
    if (frame.GetDestinations().GetCount() == 0)
        return kResultOK;
    // The pulse count fits in 16 bits: at most 255 times 24, which is 6120.
    AccountAndSend(core, frame,
                   CAppInternalControlMessage::CreateClockTicks(core, output.GetClockId(), uint16_t(pulses), tick));
    return kResultOK;
}

EEngineResult CPortControl::SendClockValue(Output& output, uint8_t value)
{
    CVESKCore* core = output.GetCore();
    CVESKCoreLock lock(*core);
    // A clock value may come from a clock generator or a clock-control output.
    if (!(output.GetFlags() & (kClassClockGenerator | kClassClockControl)))
        return kResultWrongClass;
    if (output.Destinations().CountReachable(true) == 0)
        return kResultNoDestination;
    ZVG::CPacket frame;
    const EEngineResult listed = output.Destinations().BuildDestinationList(frame, CDestinationCollection::kClassApplication,
                                                                  GroupMask(output), OwnEndpoint(output), true);
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(output.GetCore(), OwnEndpoint(output));
    // Any failure to build the destination list sends nothing but still returns kResultOK; only
    // the too-many case leaves a warning.
    if (listed != kResultOK)
        return kResultOK;
    AccountAndSend(core, frame, CAppInternalControlMessage::CreateClockValue(core, value, false));
    return kResultOK;
}

EEngineResult CPortControl::SendClockCommand(Output& output, uint8_t command, uint8_t relay, uint32_t argument)
{
    CVESKCore* core = output.GetCore();
    CVESKCoreLock lock(*core);
    if (!(output.GetFlags() & (kClassClockGenerator | kClassClockControl)))
        return kResultWrongClass;
    // The linked clock input gets the command, with an empty source endpoint, before the
    // destination check, so it hears it even when the result is kResultNoDestination.
    if (Input* input = output.GetClockInput())
        input->DeliverClockCommand(ZVNS::Endpoint(), command, argument);
    if (output.Destinations().CountReachable(true) == 0)
        return kResultNoDestination;
    ZVG::CPacket frame;
    const EEngineResult listed = output.Destinations().BuildDestinationList(frame, CDestinationCollection::kClassApplication,
                                                                  GroupMask(output), OwnEndpoint(output), true);
    if (listed == kResultTooManyDestinations)
        WarnTooManyDestinations(output.GetCore(), OwnEndpoint(output));
    if (listed != kResultOK)
        return kResultOK;
    // A clock generator is the origin of its clock: what it sends is never relayed further up.
    const bool relayOn = !(output.GetFlags() & kClassClockGenerator) && relay != 0;
    // For example, a clock-control output called with relay 1 sends relayOn true, while a clock
    // generator called with relay 1 sends false.
    AccountAndSend(core, frame, CAppInternalControlMessage::CreateClockCommand(core, command, relayOn, argument, false));
    return kResultOK;
}

// These wrappers each pass a fixed command to SendClockCommand, so they share its class check,
// local delivery and relay rule; song position and the command-5 handle are the only nonzero
// arguments.
EEngineResult CPortControl::SendClockStart(Output& output, uint8_t relay) { return SendClockCommand(output, kCommandStart, relay, 0); }

EEngineResult CPortControl::SendClockStop(Output& output, uint8_t relay) { return SendClockCommand(output, kCommandStop, relay, 0); }

EEngineResult CPortControl::SendClockContinue(Output& output, uint8_t relay)
{
    return SendClockCommand(output, kCommandContinue, relay, 0);
}

EEngineResult CPortControl::SendSongPosition(Output& output, uint8_t relay, uint32_t position)
{
    return SendClockCommand(output, kCommandSongPosition, relay, position);
}

EEngineResult CPortControl::SendClockCommand5(Output& output, uint8_t relay, CVESKObject* object)
{
    return SendClockCommand(output, kCommand5, relay, object ? object->GetHandle() : 0);
}

EEngineResult CPortControl::SendClockCommand6(Output& output, uint8_t relay) { return SendClockCommand(output, kCommand6, relay, 0); }

EEngineResult CPortControl::SendClockCommand7(Output& output, uint8_t relay) { return SendClockCommand(output, kCommand7, relay, 0); }

EEngineResult CPortControl::SendClockCommand8or9(Output& output, uint8_t relay, bool eight)
{
    return SendClockCommand(output, eight ? kCommand8 : kCommand9, relay, 0);
}

// ---- the core's port section ---------------------------------------------------------------------

void CLocalPortSection::DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port)
{
    // Parameter messages go to the inputs as non-recording frames; DeliverToInputs below passes
    // recording as true.
    CPortControl::DeliverFrameToInputs(device, frame, port, false);
}

void CLocalPortSection::DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port)
{
    CPortControl::DeliverFrameToInputs(device, frame, port, true);
}

void CLocalPortSection::DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                          bool recording)
{
    CPortControl::DeliverFrameToInputs(device, frame, port, recording);
}

void CLocalPortSection::DeliverApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message, uint8_t number)
{
    // Only application records are delivered; any other message type is ignored.
    auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(message);
    if (!record)
        return;
    // One message is built from the record and shared by every destination; the adopted reference
    // releases it after the last delivery.
    const auto built = ZVG::CRefPtr<BaseAppMessage>::Adopt(BaseAppMessage::CreateFromRecord(*record, &m_core));
    if (!built)
        return;
    built->SetReceived(true);
    built->TakeFrameContext(frame);
    const ZVG::CEndpointList& destinations = frame.GetDestinations();
    // Message-number frames go to each destination as control messages; source-only frames go to
    // port 0 of every local device; all others go to each destination as source messages.
    if (number == CVESKCore::kAppNumberMessage) {
        for (uint32_t i = 0; i < destinations.GetCount(); ++i) {
            const ZVNS::Endpoint endpoint = destinations.GetAt(i);
            // Endpoints whose device is not local are skipped; the adopted reference is released
            // after each delivery.
            if (const auto device = ZVG::CRefPtr<CLocalDevice>::Adopt(m_core.TakeLocalDevice(endpoint.device)))
                CPortControl::DeliverMessage(device.Get(), endpoint.port, built.Get());
        }
    } else if (frame.GetFlags() & ZVG::kPacketFlagSourceOnly) {
        CDeviceManager* manager = m_core.GetDeviceManager();
        const uint32_t count = manager ? manager->GetDeviceCount() : 0;
        CLocalDevice* device = manager ? manager->GetFirstDevice() : nullptr;
        // The count is read before the loop, so the walk visits at most that many devices even if
        // delivery changes the manager's list.
        for (uint32_t visited = 0; device && visited < count; ++visited) {
            // Let go only after the next one is found.
            const ZVG::CRefPtr<CLocalDevice> held(device);
            CPortControl::DeliverSourceMessage(device, 0, built.Get());
            // The walk goes on only if the device is still registered under its ID; if delivery
            // removed it, the walk stops, because its next link can no longer be followed.
            device =
                manager->FindLocalDevice(device->GetID()) == device ? CDeviceManager::GetNextDevice(device) : nullptr;
        }
    } else {
        for (uint32_t i = 0; i < destinations.GetCount(); ++i) {
            const ZVNS::Endpoint endpoint = destinations.GetAt(i);
            if (const auto device = ZVG::CRefPtr<CLocalDevice>::Adopt(m_core.TakeLocalDevice(endpoint.device)))
                CPortControl::DeliverSourceMessage(device.Get(), endpoint.port, built.Get());
        }
    }
}

uint32_t CLocalPortSection::CombinedInputFlags(CLocalDevice* device)
{
    return Input::CombinedFlags(device->GetInputs());
}

uint16_t CLocalPortSection::TotalInputSources(CLocalDevice* device) { return Input::TotalSources(device->GetInputs()); }

void CLocalPortSection::SweepInputs(CLocalDevice* device)
{
    // Inputs refresh what they heard before the sweep; the device's heard peer sources are cleared
    // only after both have run.
    Input::ForEachRefreshHeard(device->GetInputs());
    Input::ForEachSweep(device->GetInputs());
    device->GetPeerSources().ClearHeard();
}

void CLocalPortSection::InputsExpireDevice(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    // Only the given peer expires, both from the inputs and from the device's heard peer sources.
    Input::ForEachExpireDevice(device->GetInputs(), peer);
    device->GetPeerSources().ClearHeard(peer);
}
