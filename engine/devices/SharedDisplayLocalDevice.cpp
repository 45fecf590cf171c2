/*
 * Implements both ends of display sharing: each device builds its own pipe after its identity,
 * registers itself as that pipe's notification handler, and turns display control messages
 * arriving on the pipe into calls on its handler list. Outgoing controls come from
 * CAppInternalControlMessage factories and go through SendThrough, which owns each new message for
 * the length of the send. Public methods take the core lock; notification methods act only for the
 * device's own pipe and only when a core exists. The display also listens for the client
 * announcement signal and replays its three stored values to each newly connected destination.
 */
#include "engine/devices/SharedDisplayLocalDevice.h"

#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"

namespace {

// The creation reference is adopted at once, so a null return after a failed InitIdentity or
// SetUpSection releases the half-built device; Detach hands the reference to the caller only on
// success. SetUpSection runs only after InitIdentity succeeded, because of the short-circuit.
template <class Device>
CLocalDevice* CreateDisplayDevice(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                  uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                  const ZVNS::UTF8String& name)
{
    auto device = ZVG::CRefPtr<Device>::Adopt(new (std::nothrow) Device(&manager));
    if (!device)
        return nullptr;
    if (!device->InitIdentity(name, minor, serial, subIndex, identityPolicy, flags, options) || !device->SetUpSection())
        return nullptr;
    return device.Detach();
}

// A display control message of this code, or none.
const CAppInternalControlMessage* DisplayControl(BaseAppMessage* message)
{
    // Filters out null messages, messages of another kind and internal controls outside
    // kCodeDisplayFirst to kCodeDisplayLast, so the switches below only ever see display codes.
    if (!message || message->GetKind() != kObjectTypeAppInternal)
        return nullptr;
    // The static_cast is valid only because the kind check comes first.
    const auto* control = static_cast<const CAppInternalControlMessage*>(message);
    if (control->code < CAppInternalControlMessage::kCodeDisplayFirst ||
        control->code > CAppInternalControlMessage::kCodeDisplayLast)
        return nullptr;
    return control;
}

// Takes the caller's message: sends it through the pipe to every destination and lets it go.
EEngineResult SendThrough(Pipe* pipe, BaseAppMessage* message)
{
    // A null message means its factory failed, reported as kResultNoMemory (22).
    if (!message)
        return kResultNoMemory;
    // The reference is adopted before the pipe check, so the message is released both on the
    // no-pipe path and after the send, and the raw pointer stays valid during SendAppMessage.
    const auto held = ZVG::CRefPtr<BaseAppMessage>::Adopt(message);
    if (!pipe)
        return kResultNoPipe;
    return pipe->SendAppMessage(message, true);
}

} // namespace

// ---- display -------------------------------------------------------------------------------------

CSharedDisplayLocalDevice::CSharedDisplayLocalDevice(CDeviceManager* manager)
    : CLocalDevice(kKindSharedDisplayLocalDevice, manager)
{
}

// The destructor takes the core lock with LockCore and UnlockCore around the teardown. It
// unregisters from the signal list and from the pipe before dropping its pipe reference, so the
// pipe keeps no pointer to this device.
CSharedDisplayLocalDevice::~CSharedDisplayLocalDevice()
{
    LockCore();
    RemoveSignalNotificationHandler(this);
    if (m_pipe) {
        m_pipe->RemoveNotificationHandler(this);
        m_pipe.Reset();
    }
    m_handlers.Clear();
    UnlockCore();
}

// The signal handler is registered before the pipe is tried. If CreatePipe fails, false makes
// CreateDisplayDevice release the device, and the destructor then removes that registration again.
bool CSharedDisplayLocalDevice::SetUpSection()
{
    AddSignalNotificationHandler(this);
    // The device's pipe collection keeps the creation reference; this one is ours.
    m_pipe.Reset(CreatePipe(false));
    if (!m_pipe)
        return false;
    m_pipe->AddNotificationHandler(this);
    return true;
}

CLocalDevice* CSharedDisplayLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                                uint16_t subIndex, uint32_t identityPolicy, uint32_t flags,
                                                uint32_t options, const ZVNS::UTF8String& name)
{
    // Only the display side adds kDisplayFlag to the caller's flags; the client's Create passes
    // them unchanged.
    return CreateDisplayDevice<CSharedDisplayLocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                          flags | SharedDisplayCodes::kDisplayFlag, options, name);
}

EEngineResult CSharedDisplayLocalDevice::AttachClient(const ZVNS::DeviceID& client, uint16_t a, uint16_t b, uint16_t c)
{
    CVESKCoreLock lock(*m_core);
    // The values are stored before the pipe check, so they are kept even when kResultNoPipe comes
    // back; OnDestinationChanged sends them once the destination connects.
    m_values[0] = a;
    m_values[1] = b;
    m_values[2] = c;
    if (!m_pipe)
        return kResultNoPipe;
    // The client is addressed as its device at pipe index kPipeIndex (0xFFFE), the index of the
    // client's own pipe.
    return m_pipe->AddDestination(ZVNS::Endpoint(client, SharedDisplayCodes::kPipeIndex));
}

EEngineResult CSharedDisplayLocalDevice::SendText(uint16_t value, const ZVNS::UTF8String& text)
{
    CVESKCoreLock lock(*m_core);
    // A null result of CreateDisplay244 comes back as kResultNoMemory through SendThrough.
    return SendThrough(m_pipe.Get(), CAppInternalControlMessage::CreateDisplay244(m_core, value, text));
}

void CSharedDisplayLocalDevice::Disconnect()
{
    CVESKCoreLock lock(*m_core);
    if (m_pipe)
        m_pipe->RemoveAllDestinations();
}

void CSharedDisplayLocalDevice::AddNotificationHandler(ZVNS::ISharedDisplayLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_handlers.Add(handler);
}

void CSharedDisplayLocalDevice::RemoveNotificationHandler(
    ZVNS::ISharedDisplayLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_handlers.Remove(handler);
}

void CSharedDisplayLocalDevice::OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint&, bool connected)
{
    // Notifications for any other pipe, or on a device without a core, are ignored.
    if (!m_core || pipe != m_pipe)
        return;
    if (connected) {
        // A newly attached client learns the display's values at once.
        // Display updates are best effort; the next update repeats the state.
        (void)SendThrough(m_pipe.Get(), CAppInternalControlMessage::CreateDisplay240(m_core, m_values[0], m_values[1], m_values[2]));
        return;
    }
    // Any destination going away calls OnClientRemoved; the endpoint is not passed on, so handlers
    // cannot tell which client left.
    CallEachHandler(m_core->GetStatistics(), m_handlers,
                    [&](ZVNS::ISharedDisplayLocalDevice_NotificationHandler* h) { h->OnClientRemoved(this); });
}

void CSharedDisplayLocalDevice::OnMessage(Pipe* pipe, BaseAppMessage* message)
{
    const CAppInternalControlMessage* control = DisplayControl(message);
    if (!control || !m_core || pipe != m_pipe)
        return;
    CEngineStatistics& statistics = m_core->GetStatistics();
    // p1 is narrowed to 16 bits for a; OnEvent also narrows p3 to 8 bits for its value.
    const uint16_t a = uint16_t(control->p1);
    switch (control->code) {
    case CAppInternalControlMessage::kCodeDisplay241:
        CallEachHandler(statistics, m_handlers,
                        [&](ZVNS::ISharedDisplayLocalDevice_NotificationHandler* h) { h->OnRequest(this); });
        break;
    case CAppInternalControlMessage::kCodeDisplay242:
        CallEachHandler(statistics, m_handlers, [&](ZVNS::ISharedDisplayLocalDevice_NotificationHandler* h) {
            h->OnTextEvent(this, a, control->p2, control->text1);
        });
        break;
    case CAppInternalControlMessage::kCodeDisplay243:
        CallEachHandler(statistics, m_handlers, [&](ZVNS::ISharedDisplayLocalDevice_NotificationHandler* h) {
            h->OnEvent(this, a, control->p2, uint8_t(control->p3));
        });
        break;
    default:
        break; // 240 and 244 are the display's own
    }
}

void CSharedDisplayLocalDevice::OnSignal(CLocalDevice*, uint16_t code, uint16_t, uint16_t, uint16_t, uint16_t,
                                         const ZVNS::UTF8String&, const ZVNS::Endpoint&,
                                         const ZVNS::DeviceID& sender)
{
    // Only the announcement code is handled; the sender's DeviceID is what a handler would pass to
    // AttachClient.
    if (code != SharedDisplayCodes::kSignalClientAnnounce || !m_core)
        return;
    CallEachHandler(m_core->GetStatistics(), m_handlers,
                    [&](ZVNS::ISharedDisplayLocalDevice_NotificationHandler* h) { h->OnClientAnnounced(this, sender); });
}

// ---- client --------------------------------------------------------------------------------------

CSharedDisplayClientLocalDevice::CSharedDisplayClientLocalDevice(CDeviceManager* manager)
    : CLocalDevice(kKindSharedDisplayClientLocalDevice, manager)
{
}

CSharedDisplayClientLocalDevice::~CSharedDisplayClientLocalDevice()
{
    // The client registered no signal handler, so teardown only leaves the pipe and clears the
    // handler list, under the core lock.
    LockCore();
    if (m_pipe) {
        m_pipe->RemoveNotificationHandler(this);
        m_pipe.Reset();
    }
    m_handlers.Clear();
    UnlockCore();
}

bool CSharedDisplayClientLocalDevice::SetUpSection()
{
    // The device's pipe collection keeps the creation reference; this one is ours.
    m_pipe.Reset(CreatePipe(false));
    if (!m_pipe)
        return false;
    m_pipe->AddNotificationHandler(this);
    return true;
}

CLocalDevice* CSharedDisplayClientLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                                      uint16_t subIndex, uint32_t identityPolicy, uint32_t flags,
                                                      uint32_t options, const ZVNS::UTF8String& name)
{
    return CreateDisplayDevice<CSharedDisplayClientLocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                                flags, options, name);
}

EEngineResult CSharedDisplayClientLocalDevice::SendServiceMessage2020()
{
    // The announcement carries code 0x2020 with zero parameters, empty text and a default
    // endpoint; the display turns it into OnClientAnnounced.
    return SendServiceMessage(SharedDisplayCodes::kSignalClientAnnounce, 0, 0, 0, 0, ZVNS::UTF8String(),
                              ZVNS::Endpoint());
}

EEngineResult CSharedDisplayClientLocalDevice::SendRequest()
{
    CVESKCoreLock lock(*m_core);
    // Each client sender returns kResultNoPipe without a pipe and kResultNoMemory when the factory
    // fails.
    return SendThrough(m_pipe.Get(), CAppInternalControlMessage::CreateDisplay241(m_core));
}

EEngineResult CSharedDisplayClientLocalDevice::SendTextEvent(uint16_t a, uint16_t b, const ZVNS::UTF8String& text)
{
    CVESKCoreLock lock(*m_core);
    return SendThrough(m_pipe.Get(), CAppInternalControlMessage::CreateDisplay242(m_core, a, b, text));
}

EEngineResult CSharedDisplayClientLocalDevice::SendEvent(uint16_t a, uint16_t b, uint8_t value)
{
    CVESKCoreLock lock(*m_core);
    return SendThrough(m_pipe.Get(), CAppInternalControlMessage::CreateDisplay243(m_core, a, b, value));
}

void CSharedDisplayClientLocalDevice::Disconnect()
{
    CVESKCoreLock lock(*m_core);
    if (m_pipe)
        m_pipe->RemoveAllDestinations();
}

void CSharedDisplayClientLocalDevice::AddNotificationHandler(
    ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_handlers.Add(handler);
}

void CSharedDisplayClientLocalDevice::RemoveNotificationHandler(
    ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_handlers.Remove(handler);
}

void CSharedDisplayClientLocalDevice::OnDestinationChanged(Pipe* pipe, const ZVNS::Endpoint&, bool connected)
{
    // The client reports only disconnects; a connection is silent on this side, because the
    // display answers it with control 240.
    if (connected || !m_core || pipe != m_pipe)
        return;
    CallEachHandler(m_core->GetStatistics(), m_handlers,
                    [&](ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* h) { h->OnDisplayRemoved(this); });
}

void CSharedDisplayClientLocalDevice::OnMessage(Pipe* pipe, BaseAppMessage* message)
{
    const CAppInternalControlMessage* control = DisplayControl(message);
    if (!control || !m_core || pipe != m_pipe)
        return;
    CEngineStatistics& statistics = m_core->GetStatistics();
    switch (control->code) {
    case CAppInternalControlMessage::kCodeDisplay240:
        CallEachHandler(statistics, m_handlers, [&](ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* h) {
            // p1 is narrowed to 16 bits; p2 and p3 are passed unchanged.
            h->OnDisplayValues(this, uint16_t(control->p1), control->p2, control->p3);
        });
        break;
    case CAppInternalControlMessage::kCodeDisplay244:
        CallEachHandler(statistics, m_handlers, [&](ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler* h) {
            h->OnDisplayText(this, uint16_t(control->p1), control->text1);
        });
        break;
    default:
        // Codes 241 to 243 arriving here are dropped without a handler call.
        break; // 241 to 243 are the clients' own
    }
}
