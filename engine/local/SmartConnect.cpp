/*
 * Runs a per-device "smart connect" exchange, a small state machine between a source device and a
 * target device, where the role comes from which handler the device has installed. The core keeps
 * a map from device to exchange, created on first use by a send or a received step; each exchange
 * watches its device and deletes itself, and the map once it is empty, when the device is
 * destroyed. Outgoing steps are built as control messages and sent from the device's port 0 to the
 * peer's port 0. Incoming steps pass through Receive, which checks role, peer and state, advances
 * the state and calls the handler. Every step reloads a countdown that Tick, driven by the service
 * section, runs down to end a silent exchange with a timeout.
 */
#include "engine/local/SmartConnect.h"

#include <map>
#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/core/EngineStatistics.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/Packet.h"

// These asserts keep the step codes and the item limit equal to the message class's range, which
// the receive path relies on.
static_assert(SmartConnect::kStepOpen == CAppInternalControlMessage::kCodeSmartConnectFirst);
static_assert(SmartConnect::kStep103 == CAppInternalControlMessage::kCodeSmartConnectLast);
static_assert(SmartConnect::kMaxItems == CAppInternalControlMessage::kMaxIdentities);

// Keyed by the device; each entry is deleted by its own OnObjectDestroyed. The section itself
// exists only while at least one exchange does.
struct CVESKCore::SmartConnectSection {
    std::map<const CLocalDevice*, SmartConnect*> exchanges;
};

// Never creates anything, so the periodic countdown costs nothing for devices that never exchanged
// steps.
SmartConnect* CVESKCore::FindSmartConnect(const CLocalDevice* device)
{
    if (!m_smartConnects)
        return nullptr;
    auto it = m_smartConnects->exchanges.find(device);
    return it == m_smartConnects->exchanges.end() ? nullptr : it->second;
}

// Allocation failures give nullptr, which WithExchange reports as not sent and
// ReceiveSmartConnectStep answers by dropping the step.
SmartConnect* CVESKCore::GetSmartConnect(CLocalDevice* device)
{
    if (!device)
        return nullptr;
    if (SmartConnect* known = FindSmartConnect(device))
        return known;
    if (!m_smartConnects)
        m_smartConnects = new (std::nothrow) SmartConnectSection;
    if (!m_smartConnects)
        return nullptr;
    auto* exchange = new (std::nothrow) SmartConnect(device);
    if (!exchange)
        return nullptr;
    // The exchange is registered as a watcher so that the device's destruction removes this entry
    // and frees the exchange.
    m_smartConnects->exchanges[device] = exchange;
    device->AddWatcher(exchange);
    return exchange;
}

void CVESKCore::ReceiveSmartConnectStep(CLocalDevice* device, CAppInternalControlMessage& step)
{
    if (SmartConnect* exchange = GetSmartConnect(device))
        exchange->Receive(step);
}

void CLocalServiceSection::RunSmartConnectCountdown(CLocalDevice* device)
{
    if (SmartConnect* exchange = m_core.FindSmartConnect(device))
        exchange->Tick();
}

// The entry is erased by m_owner before `delete this`, since the member cannot be read afterwards.
void SmartConnect::OnObjectDestroyed(CVESKObject* object)
{
    CVESKCore* core = object ? object->GetCore() : nullptr;
    if (core && core->m_smartConnects) {
        core->m_smartConnects->exchanges.erase(m_owner);
        if (core->m_smartConnects->exchanges.empty()) {
            delete core->m_smartConnects;
            core->m_smartConnects = nullptr;
        }
    }
    delete this;
}

// ---- helpers ------------------------------------------------------------------------------------------

bool SmartConnect::IsSource() const { return m_owner->GetSmartConnectSourceHandler() != nullptr; }

// The roles come only from the installed handlers, so a device with both handlers acts as source
// and target at once.
bool SmartConnect::IsTarget() const { return m_owner->GetSmartConnectTargetHandler() != nullptr; }

// Adopt takes ownership of the message, so it is released on every return path, including no core;
// a null message, from a failed Create, gives false. Serialise runs only after the destination was
// added, and SendFrame only after Serialise succeeded.
bool SmartConnect::SendStep(const ZVNS::DeviceID& to, CAppInternalControlMessage* message)
{
    CVESKCore* core = m_owner->GetCore();
    if (!message)
        return false;
    const auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    bool sent = false;
    if (core) {
        ZVG::CPacket frame;
        frame.SetUp(kFrameFlags, core->GetGroups());
        frame.SetSource(ZVNS::Endpoint(m_owner->GetID(), 0));
        uint16_t size = 0;
        sent = frame.AddDestinationDevice(ZVNS::Endpoint(to, 0)) == ZVG::kPacketOK && message->Serialise(frame, size) &&
               core->SendFrame(frame);
    }
    return sent;
}

// A refusal is a step 97 with the reason; it does not touch this exchange's own state, and its
// send result is ignored.
void SmartConnect::Refuse(const ZVNS::DeviceID& to, uint16_t reason)
{
    SendStep(to, CAppInternalControlMessage::CreateSmartConnect97(m_owner->GetCore(), reason));
}

// kResultSent here only means "go ahead": the callers build and send the step only on that value.
EEngineResult SmartConnect::CheckSend(bool role, uint32_t requiredState) const
{
    if (!role)
        return kResultNoRole;
    return m_state == requiredState ? kResultSent : kResultWrongState;
}

void SmartConnect::SendWatcherNotice()
{
    m_owner->SendChangeNotice(kWatcherNotice, 0, kWatcherNoticeValue);
}

namespace {

// Handler calls are timed like every application callback.
template <class F>
void Timed(CLocalDevice* device, F call)
{
    CVESKCore* core = device->GetCore();
    if (!core) {
        call();
        return;
    }
    CPerfScope timing(core->GetStatistics().callback);
    call();
}

} // namespace

// A device with both handlers has both told. Only a source also sends the watcher change notice.
void SmartConnect::NotifyEnded(uint16_t reason)
{
    CLocalDevice* device = m_owner;
    if (auto* source = device->GetSmartConnectSourceHandler())
        Timed(device, [&] { source->OnSmartConnectEnded(device, true, reason); });
    if (auto* target = device->GetSmartConnectTargetHandler())
        Timed(device, [&] { target->OnSmartConnectEnded(device, true, reason); });
    if (device->GetSmartConnectSourceHandler())
        SendWatcherNotice();
}

// ---- sending --------------------------------------------------------------------------------------------

EEngineResult SmartConnect::Send96(const ZVNS::DeviceID& peer, uint16_t count, const ZVNS::DeviceID* items, uint16_t* outValue)
{
    // *outValue is 1 whatever the outcome, and the watcher notice goes out even before the role
    // check.
    if (outValue)
        *outValue = 1;
    SendWatcherNotice();
    if (!IsSource())
        return kResultNoRole;
    // Extra items are dropped silently rather than refused.
    if (count > kMaxItems)
        count = kMaxItems;
    if (!SendStep(peer, CAppInternalControlMessage::CreateSmartConnectIdentities(m_owner->GetCore(), items, count)))
        return kResultNotSent;
    // Only an opening step that left names the peer: a failed one keeps a running exchange as it was.
    m_peer = peer;
    m_state = kStateStarted;
    m_countdown = kCountdownTicks;
    return kResultSent;
}

// The exchange ends locally even when the message did not leave: the state goes to idle and the
// handlers hear the caller's reason.
EEngineResult SmartConnect::Send97(uint16_t reason)
{
    if (!IsSource() && !IsTarget())
        return kResultNoRole;
    if (m_state == kStateIdle)
        return kResultWrongState;
    const bool sent = SendStep(m_peer, CAppInternalControlMessage::CreateSmartConnect97(m_owner->GetCore(), reason));
    m_state = kStateIdle;
    m_countdown = 0;
    NotifyEnded(reason);
    return sent ? kResultSent : kResultNotSent;
}

// Step 98 leaves the state unchanged; the countdown is reloaded before the send, even if the send
// then fails.
EEngineResult SmartConnect::Send98(const ZVNS::DeviceID& item, uint16_t value)
{
    const EEngineResult checked = CheckSend(IsTarget(), kStateOpen);
    if (checked != kResultSent)
        return checked;
    m_countdown = kCountdownTicks;
    return SendStep(m_peer, CAppInternalControlMessage::CreateSmartConnect98(m_owner->GetCore(), item, value))
               ? kResultSent
               : kResultNotSent;
}

// The state moves to Wait99 before the send, so a failed send still waits. The value is split into
// 16-bit halves: 0x00012345 goes out as p2 0x2345 and p3 0x0001, which Receive joins back the same
// way.
EEngineResult SmartConnect::Send99(const ZVNS::DeviceID& item, uint32_t value)
{
    const EEngineResult checked = CheckSend(IsSource(), kStateOpen);
    if (checked != kResultSent)
        return checked;
    m_state = kStateWait99;
    m_countdown = kCountdownTicks;
    return SendStep(m_peer, CAppInternalControlMessage::CreateSmartConnect99(m_owner->GetCore(), item,
                                                                             uint16_t(value), uint16_t(value >> 16)))
               ? kResultSent
               : kResultNotSent;
}

// The target's answer to a 99 returns both sides to Open.
EEngineResult SmartConnect::Send100(const ZVNS::DeviceID& item, const ZVNS::Endpoint& endpoint)
{
    const EEngineResult checked = CheckSend(IsTarget(), kStateWait99);
    if (checked != kResultSent)
        return checked;
    m_state = kStateOpen;
    m_countdown = kCountdownTicks;
    return SendStep(m_peer, CAppInternalControlMessage::CreateSmartConnect100(m_owner->GetCore(), item, endpoint))
               ? kResultSent
               : kResultNotSent;
}

EEngineResult SmartConnect::Send101(const ZVNS::DeviceID& item, const ZVNS::ControllerID& controller,
                          const uint16_t (&values)[4])
{
    const EEngineResult checked = CheckSend(IsSource(), kStateOpen);
    if (checked != kResultSent)
        return checked;
    m_state = kStateWait101;
    m_countdown = kCountdownTicks;
    return SendStep(m_peer,
                    CAppInternalControlMessage::CreateSmartConnect101(m_owner->GetCore(), item, controller, values))
               ? kResultSent
               : kResultNotSent;
}

// The message has room for one endpoint, so the second one is packed into the parameter fields and
// p2 to p4. If the message cannot be created, the state has already moved to Open and the call
// reports NotSent.
EEngineResult SmartConnect::Send102(const ZVNS::DeviceID& item, const ZVNS::Endpoint& first, const ZVNS::Endpoint& second,
                          const ZVNS::UTF8String& text, uint16_t value)
{
    const EEngineResult checked = CheckSend(IsTarget(), kStateWait101);
    if (checked != kResultSent)
        return checked;
    m_state = kStateOpen;
    m_countdown = kCountdownTicks;
    CAppInternalControlMessage* message = CAppInternalControlMessage::CreateSmartConnect102(
        m_owner->GetCore(), item, first, ZVNS::ParameterID(), 0, 0, 0, text, value);
    if (message)
        PackSecondEndpoint(second, *message);
    return SendStep(m_peer, message) ? kResultSent : kResultNotSent;
}

// Step 103 leaves the state unchanged.
EEngineResult SmartConnect::Send103(const ZVNS::DeviceID& item)
{
    const EEngineResult checked = CheckSend(IsSource(), kStateOpen);
    if (checked != kResultSent)
        return checked;
    m_countdown = kCountdownTicks;
    return SendStep(m_peer, CAppInternalControlMessage::CreateSmartConnect103(m_owner->GetCore(), item))
               ? kResultSent
               : kResultNotSent;
}

// Must stay the exact reverse of UnpackSecondEndpoint. The 32-bit serial is split: 0x00A1B2C3
// becomes number 0xB2C3 and item 0x00A1.
void SmartConnect::PackSecondEndpoint(const ZVNS::Endpoint& endpoint, CAppInternalControlMessage& message)
{
    message.parameter.inputIndex = endpoint.device.major;
    message.parameter.kind = endpoint.device.minor;
    message.parameter.number = uint16_t(endpoint.device.serial);
    message.parameter.item = uint16_t(endpoint.device.serial >> 16);
    message.p2 = endpoint.device.subIndex;
    message.p3 = endpoint.port;
    message.p4 = endpoint.disabled;
}

ZVNS::Endpoint SmartConnect::UnpackSecondEndpoint(const CAppInternalControlMessage& message)
{
    ZVNS::Endpoint endpoint;
    endpoint.device.major = message.parameter.inputIndex;
    endpoint.device.minor = uint16_t(message.parameter.kind);
    endpoint.device.serial = uint32_t(message.parameter.number) | uint32_t(message.parameter.item) << 16;
    endpoint.device.subIndex = message.p2;
    endpoint.port = message.p3;
    endpoint.disabled = message.p4;
    return endpoint;
}

// ---- receiving -------------------------------------------------------------------------------------------

void SmartConnect::Receive(CAppInternalControlMessage& step)
{
    const ZVNS::DeviceID sender = step.GetSource().device;
    const uint8_t code = step.code;
    const uint16_t count = step.GetIdentityCount();
    const ZVNS::DeviceID* items = step.GetIdentities();

    // Step 97 may reach either role. 98, 100 and 102 are answers that arrive at the source; open,
    // 99, 101 and 103 arrive at the target. Unknown codes are dropped without an answer.
    bool roleNeeded = true;
    switch (code) {
    case kStepEnd:
        roleNeeded = IsSource() || IsTarget();
        break;
    case kStep98:
    case kStep100:
    case kStep102:
        roleNeeded = IsSource();
        break;
    case kStepOpen:
    case kStep99:
    case kStep101:
    case kStep103:
        roleNeeded = IsTarget();
        break;
    default:
        return;
    }
    if (!roleNeeded)
        return; // not ours to answer

    // A running exchange belongs to its peer: a third device neither joins, steers nor ends it.
    if (m_state != kStateIdle && sender != m_peer) {
        if (code != kStepEnd)
            Refuse(sender, code == kStepOpen ? kReasonRefused : kReasonWrongState);
        return;
    }
    // Any step from the peer reloads the countdown, even one that is refused below.
    if (m_state != kStateIdle)
        m_countdown = kCountdownTicks;

    CLocalDevice* device = m_owner;
    // A handler that drops the device must not take the exchange away under this call.
    const ZVG::CRefPtr<CLocalDevice> hold(device);
    auto* source = device->GetSmartConnectSourceHandler();
    auto* target = device->GetSmartConnectTargetHandler();
    bool refuse = false;
    switch (code) {
    case kStepOpen:
        // An open needs an idle exchange and at least one identity. A repeated open from the
        // current peer falls to the refusal too.
        if (m_state == kStateIdle && count > 0) {
            m_peer = sender;
            m_state = kStateOpen;
            m_countdown = kCountdownTicks;
            // Only the item count passed to the handler is capped, not the identities array.
            const uint16_t shown = count > kMaxItems ? kMaxItems : count;
            Timed(device, [&] { target->OnSmartConnectOpen(device, true, shown, items); });
        } else {
            Refuse(sender, kReasonRefused);
        }
        break;
    case kStepEnd:
        // An end from the peer while idle changes nothing. The reason comes from p1.
        if (m_state != kStateIdle) {
            m_state = kStateIdle;
            m_countdown = 0;
            NotifyEnded(uint16_t(step.p1));
        }
        break;
    case kStep98:
        // Step 98 is accepted both in Started, as the first answer to the source's open, and in
        // Open.
        if ((m_state == kStateStarted || m_state == kStateOpen) && count > 0) {
            m_state = kStateOpen;
            Timed(device, [&] { source->OnSmartConnect98(device, true, count, items, step.p2); });
        } else {
            refuse = true;
        }
        break;
    case kStep99:
        if (m_state == kStateOpen && count > 0) {
            m_state = kStateWait99;
            // Joins the two halves that Send99 split, with p2 the low word.
            const uint32_t value = uint32_t(step.p2) | uint32_t(step.p3) << 16;
            Timed(device, [&] { target->OnSmartConnect99(device, true, count, items, value); });
        } else {
            refuse = true;
        }
        break;
    case kStep100:
        if (m_state == kStateWait99 && count > 0) {
            m_state = kStateOpen;
            Timed(device, [&] { source->OnSmartConnect100(device, true, count, items, step.endpoint); });
        } else {
            refuse = true;
        }
        break;
    case kStep101:
        if (m_state == kStateOpen && count > 0) {
            m_state = kStateWait101;
            // The creator exchanged the controller's first two words.
            ZVNS::ControllerID controller;
            controller.words[0] = step.p3;
            controller.words[1] = step.p2;
            controller.words[2] = step.p4;
            Timed(device, [&] {
                target->OnSmartConnect101(device, true, count, items, controller, step.p5, step.p6, step.p7, step.p8);
            });
        } else {
            refuse = true;
        }
        break;
    case kStep102:
        if (m_state == kStateWait101 && count > 0) {
            m_state = kStateOpen;
            const ZVNS::Endpoint second = UnpackSecondEndpoint(step);
            Timed(device, [&] {
                source->OnSmartConnect102(device, true, count, items, step.endpoint, second, step.text1, step.p5);
            });
        } else {
            refuse = true;
        }
        break;
    case kStep103:
        // Step 103 keeps the state at Open.
        if (m_state == kStateOpen && count > 0)
            Timed(device, [&] { target->OnSmartConnect103(device, true, count, items); });
        else
            refuse = true;
        break;
    default:
        break;
    }
    // Steps in the wrong state or with no identities are answered WrongState and leave the state
    // as it was.
    if (refuse)
        Refuse(sender, kReasonWrongState);
}

void SmartConnect::Tick()
{
    // A countdown of 0 means idle or already expired. A non-zero device hold pauses the countdown
    // without reloading it.
    if (m_countdown == 0 || m_owner->GetSmartConnectHold() != 0)
        return;
    if (--m_countdown != 0)
        return;
    // A timeout ends the exchange only locally: no step 97 is sent to the peer.
    m_state = kStateIdle;
    const ZVG::CRefPtr<CLocalDevice> hold(m_owner);
    NotifyEnded(kReasonTimeout);
}

// ---- the device's operations ---------------------------------------------------------------------------------

namespace {

// Runs the operation on the device's exchange under the core lock; 1 when there is none.
template <class F>
EEngineResult WithExchange(CLocalDevice* device, F operation)
{
    CVESKCore* core = device->GetCore();
    if (!core)
        return EEngineResult::kResultNotSent;
    CVESKCoreLock lock(*core);
    SmartConnect* exchange = core->GetSmartConnect(device);
    if (!exchange)
        return EEngineResult::kResultNotSent;
    const ZVG::CRefPtr<CLocalDevice> hold(device);
    return operation(*exchange);
}

} // namespace

EEngineResult CLocalDevice::SendSmartConnect96(const ZVNS::DeviceID& peer, uint16_t count, const ZVNS::DeviceID* items,
                                     uint16_t* outValue)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send96(peer, count, items, outValue); });
}

EEngineResult CLocalDevice::SendSmartConnect97(uint16_t reason)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send97(reason); });
}

EEngineResult CLocalDevice::SendSmartConnect98(const ZVNS::DeviceID& item, uint16_t value)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send98(item, value); });
}

EEngineResult CLocalDevice::SendSmartConnect99(const ZVNS::DeviceID& item, uint32_t value)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send99(item, value); });
}

EEngineResult CLocalDevice::SendSmartConnect100(const ZVNS::DeviceID& item, const ZVNS::Endpoint& endpoint)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send100(item, endpoint); });
}

// The four values travel as one array to Send101.
EEngineResult CLocalDevice::SendSmartConnect101(const ZVNS::DeviceID& item, const ZVNS::ControllerID& controller, uint16_t v0,
                                      uint16_t v1, uint16_t v2, uint16_t v3)
{
    const uint16_t values[4] = {v0, v1, v2, v3};
    return WithExchange(this, [&](SmartConnect& x) { return x.Send101(item, controller, values); });
}

EEngineResult CLocalDevice::SendSmartConnect102(const ZVNS::DeviceID& item, const ZVNS::Endpoint& first,
                                      const ZVNS::Endpoint& second, const ZVNS::UTF8String& text, uint16_t value)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send102(item, first, second, text, value); });
}

EEngineResult CLocalDevice::SendSmartConnect103(const ZVNS::DeviceID& item)
{
    return WithExchange(this, [&](SmartConnect& x) { return x.Send103(item); });
}

// Only a source handler is told, and no exchange state is read or changed.
void CLocalServiceSection::OnSmartConnectWire(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    auto* source = device ? device->GetSmartConnectSourceHandler() : nullptr;
    if (!source)
        return;
    const ZVG::CRefPtr<CLocalDevice> hold(device);
    Timed(device, [&] { source->OnSmartConnectWire(device, true, peer); });
}
