// Incoming frame dispatch: every frame the worker takes from the link is filtered by group,
// decoded, and each message handed to the receiver of its family and number.
#include <vector>

#include "engine/core/DeviceTable.h"
#include "engine/core/GlobalClock.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/Packet.h"

namespace {

// Service-message numbers (families 0x10 and 0x23).
constexpr uint8_t kNumberDeviceInfo = 0x01;
// Only this number, kNumberSetupRestore and kNumberDeviceInfo are served when a request arrives as
// a broadcast. DispatchServiceMessage drops any other broadcast request before it reaches a
// device.
constexpr uint8_t kNumberSetupCollection = 0x70;
constexpr uint8_t kNumberSetupRestore = 0x71;
// These two numbers ignore the frame's destination list. DispatchServiceMessage hands them to
// every local device, with an empty endpoint as the destination.
constexpr uint8_t kNumberRecordingBroadcast = 0x60;
constexpr uint8_t kNumberSignalBroadcast = 0x81;
// Declared and Redeclared take the same path and differ only in the code passed to
// OnDeviceDeclared. Modified, Discarded and IdentityChanged each have their own case.
constexpr uint8_t kNumberDeclared = 0xF0;
constexpr uint8_t kNumberModified = 0xF1;
constexpr uint8_t kNumberDiscarded = 0xF2;
constexpr uint8_t kNumberIdentityChanged = 0xF3;
constexpr uint8_t kNumberRedeclared = 0xF4;
// Service messages handed to the addressed devices.
constexpr uint8_t kDeviceServiceNumbers[] = {0x40, 0x51, 0x52, 0x61, 0x80, 0x90, 0x91, 0x92, 0x93};

// Link-manager numbers.
constexpr uint8_t kLMDuplicateReply = 0x02;
// These numbers are matched against the message's whole number byte, not a masked part of it.
constexpr uint8_t kLMIdentityChanged = 0x06;
constexpr uint8_t kLMLostOrNotFound = 0x07;
constexpr uint8_t kLMInfoReply = 0x20;
constexpr uint8_t kLMClock = 0x21;
constexpr uint8_t kLMNetworkModified = 0x22;
constexpr uint8_t kLMFlowControl = 0x30;
// These numbers reach the task manager only when the message is also a reply. Any other message
// carrying one of them is dropped in DispatchLinkManagerMessage's default case.
constexpr uint8_t kLMManagementReplies[] = {0xF0, 0xF1, 0xF2, 0xF4, 0xF5};

// These are local constexpr copies, so the switch in DispatchFrame can use them as case labels.
constexpr uint8_t kFamilyNCM = ZVG::kFamilyNCM;
constexpr uint8_t kFamilySM = ZVG::kFamilySM;
constexpr uint8_t kFamilyAPP = ZVG::kFamilyAPP;
constexpr uint8_t kFamilyLM = ZVG::kFamilyLM;
constexpr uint8_t kFamilyHM = ZVG::kFamilyHM;

// Linear scan of a fixed table; a number that is not in the table gives false.
template <size_t N>
bool IsOneOf(uint8_t number, const uint8_t (&numbers)[N])
{
    for (uint8_t n : numbers)
        if (n == number)
            return true;
    return false;
}

// When the source-only flag is set, the dispatchers skip the destination and recording loops of
// the frame.
bool IsBroadcast(const ZVG::CPacket& frame) { return (frame.GetFlags() & ZVG::kPacketFlagSourceOnly) != 0; }

// The application number of an APP message (bits 0..5 of the number byte).
uint8_t AppNumber(const ZVG::CZVMessage_Generic* message) { return message->GetNumber() & CVESKCore::kAppNumberMask; }

// The transaction id of a reply; 0 for reply codes that carry none.
uint16_t TransactionIdOf(ZVG::CZVMessage_Generic* message)
{
    // The cast gives null for every message that is not a reply-request, so those also yield 0.
    // DispatchServiceMessage reads 0 as "no transaction".
    auto* reply = dynamic_cast<ZVG::CZVMessage_Generic_Reply_Request*>(message);
    return reply ? reply->transactionId : 0;
}

// Holds one reference on a local device for a receiver call.
class CHeldDevice {
public:
    // The local device of the identity, or none (a null identity is none).
    CHeldDevice(IDeviceTable& table, const ZVNS::DeviceID& id)
        : m_table(table), m_device(id.IsNull() ? nullptr : table.TakeDevice(id))
    {
    }
    // The reference is given back on every exit from the holder's scope. When no device was taken,
    // GiveBackDevice is called with null.
    ~CHeldDevice() { m_table.GiveBackDevice(m_device); }
    // Copying is deleted so each taken reference is given back exactly once.
    CHeldDevice(const CHeldDevice&) = delete;
    CHeldDevice& operator=(const CHeldDevice&) = delete;
    CLocalDevice* get() const { return m_device; }
    explicit operator bool() const { return m_device != nullptr; }

private:
    // The table the reference goes back to; it must outlive the holder.
    IDeviceTable& m_table;
    CLocalDevice* m_device;
};

// Every local device in tree order, each held while the walk runs (a receiver may remove some).
class CHeldDevices {
public:
    // All references are taken before the walk starts. A receiver that removes a device therefore
    // cannot invalidate the vector or free a device still to be visited.
    explicit CHeldDevices(IDeviceTable& table) : m_table(table) { table.TakeAllDevices(m_devices); }
    ~CHeldDevices()
    {
        // Each device taken in the constructor is given back once, in vector order.
        for (CLocalDevice* d : m_devices)
            m_table.GiveBackDevice(d);
    }
    CHeldDevices(const CHeldDevices&) = delete;
    CHeldDevices& operator=(const CHeldDevices&) = delete;
    const std::vector<CLocalDevice*>& devices() const { return m_devices; }

private:
    IDeviceTable& m_table;
    std::vector<CLocalDevice*> m_devices;
};

} // namespace

// Does the same lookup as CHeldDevice's constructor, but the returned reference is left with the
// caller. A null identity never reaches the table.
CLocalDevice* CVESKCore::TakeLocalDevice(const ZVNS::DeviceID& device)
{
    if (device.IsNull())
        return nullptr;
    return GetDeviceTable()->TakeDevice(device);
}

// Each frame passes three filters in order: group, decoding, and whether it is a parameter frame.
// Only after these are its messages dispatched one by one by family.
void CVESKCore::DispatchFrame(ZVG::CPacket& frame)
{
    // A frame outside this core's groups is counted and dropped before any decoding work is done.
    if (!GroupsMatch(frame.GetTag(), m_groupMask)) {
        ++m_framesOtherGroup;
        return;
    }
    // A frame that fails to parse and a frame that parses to no messages both count as undecoded.
    if (!frame.ParseMessages() || !frame.GetFirstMessage()) {
        ++m_framesUndecoded;
        return;
    }
    ZVG::CZVMessage_Generic* first = frame.GetFirstMessage();
    // An APP first message numbered 1..kAppLastParameterNumber sends the whole frame to
    // DispatchParameterFrame. The frame's other messages are then never dispatched on their own.
    // Number 0 is excluded by the lower bound.
    if (first->GetFamily() == kFamilyAPP && AppNumber(first) >= 1 && AppNumber(first) <= kAppLastParameterNumber) {
        DispatchParameterFrame(frame);
        return;
    }
    // Messages are visited in frame order until Next returns null.
    for (ZVG::CZVMessage_Generic* m = first; m; m = ZVG::CMessageList::Next(m)) {
        switch (m->GetFamily()) {
        case kFamilyNCM:
        case kFamilySM:
            DispatchServiceMessage(frame, m);
            break;
        case kFamilyAPP:
            DispatchApplicationMessage(frame, m);
            break;
        case kFamilyLM:
            DispatchLinkManagerMessage(frame, m);
            break;
        case kFamilyHM:
            // An HM message that is not a warning is ignored.
            if (auto* warning = dynamic_cast<ZVG::CZVMessage_HM_Warning*>(m))
                OnWarningReceived(frame.GetSource(), warning->warningCode, warning->domain, warning->title,
                                  warning->content);
            break;
        default:
            break;
        }
    }
}

// This is the fast path for application frames. It returns false when the caller should run the
// general parse, and true when it handled the frame, including a broadcast it drops on purpose.
bool CVESKCore::DispatchEventFrame(const ZVG::CRefCountedBuffer& bytes)
{
    // Every check of the general parse is the reader's too; anything it does not answer as a
    // well-formed application frame goes the general way, and is dropped and counted there.
    ZVG::CEventFrameReader frame;
    if (frame.Parse(bytes.GetData(), bytes.GetSize()) != ZVG::kEventFrameOK || !GroupsMatch(frame.GetTag(), m_groupMask))
        return false;
    // The copy is read for the first record, so `frame` stays whole for DeliverEventFrame.
    ZVG::CEventFrameReader records = frame;
    ZVG::SEventRecord first;
    if (!records.Next(first))
        return false;
    // This is the same mask as AppNumber, so both paths accept the same numbers
    // 1..kAppLastParameterNumber.
    const uint8_t number = first.GetNumber() & kAppNumberMask;
    if (number < 1 || number > kAppLastParameterNumber)
        return false;
    // Taken whole by the destinations' inputs, as DispatchParameterFrame does.
    if (frame.GetFlags() & ZVG::kPacketFlagSourceOnly)
        return true;
    IDeviceTable& table = *GetDeviceTable();
    for (uint16_t i = 0; i < frame.GetDestinationCount(); ++i) {
        const ZVNS::Endpoint endpoint = frame.GetDestination(i);
        // The holder lives for one iteration, so each device's reference is given back before the
        // next destination is looked up. Unknown or null identities are skipped.
        CHeldDevice device(table, endpoint.device);
        if (device)
            DeliverEventFrame(device.get(), frame, endpoint.port, false);
    }
    // Recording destinations go through the same delivery as ordinary destinations, with recording
    // set to true.
    for (uint16_t i = 0; i < frame.GetRecordingCount(); ++i) {
        const ZVNS::Endpoint endpoint = frame.GetRecordingDestination(i);
        CHeldDevice device(table, endpoint.device);
        if (device)
            DeliverEventFrame(device.get(), frame, endpoint.port, true);
    }
    return true;
}

// Ordinary destinations get the frame as a parameter message. Recording destinations get it
// through DeliverToInputs. A broadcast frame gets neither.
void CVESKCore::DispatchParameterFrame(ZVG::CPacket& frame)
{
    if (IsBroadcast(frame))
        return;
    IDeviceTable& table = *GetDeviceTable();
    const ZVG::CEndpointList& destinations = frame.GetDestinations();
    for (uint32_t i = 0; i < destinations.GetCount(); ++i) {
        const ZVNS::Endpoint endpoint = destinations.GetAt(i);
        CHeldDevice device(table, endpoint.device);
        if (device)
            DeliverParameterMessage(device.get(), frame, endpoint.port);
    }
    const ZVG::CEndpointList& recording = frame.GetRecordingDestinations();
    for (uint32_t i = 0; i < recording.GetCount(); ++i) {
        const ZVNS::Endpoint endpoint = recording.GetAt(i);
        CHeldDevice device(table, endpoint.device);
        if (device)
            DeliverToInputs(device.get(), frame, endpoint.port);
    }
}

// Cases are tried in a fixed order: replies, then requests, then device-service numbers, then the
// network notices in the switch. A message matching an earlier case never reaches a later one.
void CVESKCore::DispatchServiceMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message)
{
    const ZVG::CEndpointList& destinations = frame.GetDestinations();
    const ZVNS::Endpoint& source = frame.GetSource();
    const uint8_t number = message->GetNumber();

    if (message->IsReply()) {
        // A reply goes to the task manager if it has a transaction id, or if it has any
        // destination count other than one. For example, id 0 with two destinations still goes
        // there. Only a transactionless reply to exactly one destination is treated as a liveness
        // answer.
        if (TransactionIdOf(message) != 0 || destinations.GetCount() != 1) {
            m_taskManager.DispatchReply(message);
            return;
        }
        // A reply without a transaction: the source answered, so it is reachable.
        MarkPeerReachable(source.device, false);
        RequestFlush();
        return;
    }
    if (message->IsRequest()) {
        // A broadcast request is started on every local device, each held while its task starts.
        if (IsBroadcast(frame)) {
            if (number != kNumberDeviceInfo && number != kNumberSetupCollection && number != kNumberSetupRestore)
                return;
            CHeldDevices all(*GetDeviceTable());
            for (CLocalDevice* device : all.devices())
                StartBroadcastServiceTask(device, message, source);
            return;
        }
        IDeviceTable& table = *GetDeviceTable();
        // Each addressed device gets its own service task. Addressed identities with no local
        // device are skipped silently.
        for (uint32_t i = 0; i < destinations.GetCount(); ++i) {
            CHeldDevice device(table, destinations.GetAt(i).device);
            if (device)
                DispatchServiceTask(device.get(), message, source);
        }
        return;
    }
    // Messages that are neither requests nor replies are delivered here with the endpoint they
    // were addressed to. The endpoint carries the port.
    if (IsOneOf(number, kDeviceServiceNumbers)) {
        IDeviceTable& table = *GetDeviceTable();
        for (uint32_t i = 0; i < destinations.GetCount(); ++i) {
            const ZVNS::Endpoint destination = destinations.GetAt(i);
            CHeldDevice device(table, destination.device);
            if (device)
                OnServiceMessage(device.get(), destination, source, message);
        }
        return;
    }
    switch (number) {
    // Every local device receives the recording broadcast, whatever the frame's destinations are.
    case kNumberRecordingBroadcast: {
        CHeldDevices all(*GetDeviceTable());
        for (CLocalDevice* device : all.devices())
            OnServiceMessage(device, ZVNS::Endpoint(), source, message);
        return;
    }
    case kNumberSignalBroadcast: {
        auto* signal = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(message);
        if (!signal)
            return;
        // words[0] selects the signal and words[1] is its argument. The cast failing drops the
        // message.
        const uint16_t code = signal->words[0];
        // RegisterWatcher is given the sender and the mask it asked for. The local devices are
        // marked only when RegisterWatcher reports true.
        if (code == kWatchSubscriptionSignal) {
            if (RegisterWatcher(source, signal->words[1]))
                MarkDevicesForWatchers();
        } else if (code == kSignalGlobalLearning) {
            // Any nonzero argument turns global learning on; 0 turns it off.
            SetGlobalLearning(signal->words[1] != 0, signal->endpoint);
        } else {
            CHeldDevices all(*GetDeviceTable());
            for (CLocalDevice* device : all.devices())
                OnServiceMessage(device, ZVNS::Endpoint(), source, message);
        }
        return;
    }
    case kNumberDeclared:
    case kNumberRedeclared: {
        auto* declaration = dynamic_cast<ZVG::CZVMessage_SM_DeviceDeclarationXXX*>(message);
        if (!declaration)
            return;
        OnDeviceDeclared(number == kNumberDeclared ? ZVNS::DDNT_DeviceDeclared : ZVNS::DDNT_DeviceRedeclared,
                         *declaration);
        // The peer is marked reachable only after the declaration has been reported. Here the flag
        // passed is true; the transactionless-reply path above passes false.
        MarkPeerReachable(declaration->device, true);
        RemoteDevicesMarkReachable(declaration->device);
        return;
    }
    case kNumberModified: {
        auto* declaration = dynamic_cast<ZVG::CZVMessage_SM_DeviceDeclarationXXX*>(message);
        if (!declaration)
            return;
        // The remote-device record is updated from the declaration before OnDeviceDeclared runs.
        RemoteDevicesUpdateFromDeclaration(declaration);
        OnDeviceDeclared(ZVNS::DDNT_DeviceModified, *declaration);
        MarkPeerForProbe(declaration->device, false);
        // The last property word holds the device's group tag. A modified device that no longer
        // shares a group with this core is marked unreachable instead of reachable.
        if (GroupsMatch(declaration->properties[ZVG::kDevicePropertyWordCount - 1], m_groupMask))
            RemoteDevicesMarkReachable(declaration->device);
        else
            RemoteDevicesMarkUnreachable(declaration->device);
        return;
    }
    case kNumberDiscarded:
        if (auto* discarded = dynamic_cast<ZVG::CZVMessage_SM_DeviceDiscarded*>(message))
            OnDeviceDisappeared(discarded->device, discarded->reason);
        return;
    // The remote-device table is renamed before the applications hear of the change.
    case kNumberIdentityChanged:
        if (auto* changed = dynamic_cast<ZVG::CZVMessage_SM_DeviceIdentityChanged*>(message)) {
            RemoteDevicesIdentityChanged(changed->previousDevice, changed->device);
            OnDeviceIdentityChanged(changed->previousDevice, changed->device);
        }
        return;
    default:
        return;
    }
}

void CVESKCore::DispatchApplicationMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message)
{
    // Diagnostics, Message and SourceMessage are handled here. Message and SourceMessage both go
    // to DeliverApplicationMessage, with the masked number telling them apart.
    switch (AppNumber(message)) {
    case kAppNumberDiagnostics:
        OnDiagnosticsMessage(frame, message);
        break;
    case kAppNumberMessage:
    case kAppNumberSourceMessage:
        DeliverApplicationMessage(frame, message, AppNumber(message));
        break;
    default:
        // Parameter messages count only as the first message of a frame.
        break;
    }
}

// The frame is not used; every case reads only the message.
void CVESKCore::DispatchLinkManagerMessage(ZVG::CPacket&, ZVG::CZVMessage_Generic* message)
{
    const uint8_t number = message->GetNumber();
    switch (number) {
    case kLMDuplicateReply:
        if (auto* reply = dynamic_cast<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply*>(message))
            OnDuplicateResolutionReply(reply->device, reply->resolvedDevice, reply->result);
        return;
    // The local change is applied before the remote table is renamed. This is the reverse of the
    // service-message identity path.
    case kLMIdentityChanged:
        if (auto* changed = dynamic_cast<ZVG::CZVMessage_LM_DeviceIdentityChanged*>(message)) {
            OnLocalIdentityChanged(changed->previousDevice, changed->device);
            RemoteDevicesIdentityChanged(changed->previousDevice, changed->device);
        }
        return;
    case kLMLostOrNotFound:
        if (auto* lost = dynamic_cast<ZVG::CZVMessage_LM_DeviceLostOrNotFound*>(message))
            OnDeviceLostOrNotFound(lost->reason, lost->device);
        return;
    case kLMInfoReply:
        if (auto* info = dynamic_cast<ZVG::CZVMessage_LM_GetZUZInfoReply*>(message))
            OnGetZUZInfoReply(info->protocolVersion, info->machineName, info->mac);
        return;
    case kLMClock:
        // The sample is applied to this core as a whole.
        if (auto* clock = dynamic_cast<ZVG::CZVMessage_LM_GlobalSynchronizedClock*>(message))
            ApplyGlobalClockSample(*this, *clock);
        return;
    // This notice carries nothing that is read, so no cast is made.
    case kLMNetworkModified:
        OnNetworkModified(true);
        return;
    case kLMFlowControl:
        if (auto* flow = dynamic_cast<ZVG::CZVMessage_LM_TransportFlowControl*>(message))
            m_flowControl.SetPaused(flow->state == CFlowControl::kTransportPause);
        return;
    default:
        // Any other link-manager message is dropped.
        if (message->IsReply() && IsOneOf(number, kLMManagementReplies))
            m_taskManager.DispatchReply(message);
        return;
    }
}
