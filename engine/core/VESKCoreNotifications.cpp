// Application notifications of the core: the handler arrays, and the fan-outs of network
// notifications, device disappearances, identity changes, warnings and watcher notices.
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesSMDeclaration.h"

// Holds two handler arrays and one watch mask shared by every watcher handler.
struct CVESKCore::NotificationSection {
    CPointerArray<ZVNS::IVESK_NotificationHandler> handlers;
    CPointerArray<ZVNS::IVESK_WatcherNotificationHandler> watchers;
    // Overwritten by each SetWatcherHandler call and reset to 0 by ClearHandlers.
    uint16_t watchMask = 0;
};

namespace {

// The root local devices that every core creates are no news to the applications.
constexpr uint16_t kSuppressedMajor = 1;
// IsSuppressedIdentity compares only the major and minor parts, so every serial and sub-index with
// 1/1 counts as suppressed.
constexpr uint16_t kSuppressedMinor = 1;

// Network states: a change restarts the settling from 0; a declaration sets 1.
constexpr uint32_t kChangedNetworkState = 0;
// The states run 0 (changed), 1 (declared), then 2 and up (settled). OnDeviceDisappeared restarts
// only from a settled state.
constexpr uint32_t kDeclaredNetworkState = 1;
constexpr uint32_t kFirstSettledNetworkState = 2;
// With this mask the value passes to the watcher unchanged.
constexpr uint32_t kWholeValue = 0xFFFFFFFFu;
// The top byte is cleared before the watcher sees the value; for example 0x12345678 is passed as
// 0x00345678.
constexpr uint32_t kOutputDestinationsValueMask = 0x00FFFFFF; // the low 24 bits

// Pairs the handler method to call with the bits of the value it receives.
struct WatcherNoticeRule {
    void (ZVNS::IVESK_WatcherNotificationHandler::*call)(uint16_t, uint16_t, uint32_t, uint16_t, uint32_t);
    uint32_t valueMask;
};

// Indexed by notice number, so the row order must follow the notice numbering used with
// kWatcherNoticeMaskBits.
constexpr WatcherNoticeRule kWatcherNotices[CVESKCore::kWatcherNoticeCount] = {
    {&ZVNS::IVESK_WatcherNotificationHandler::OnDestinationsChanged, kWholeValue},
    {&ZVNS::IVESK_WatcherNotificationHandler::OnSourcesChanged, kWholeValue},
    {&ZVNS::IVESK_WatcherNotificationHandler::OnOutputDestinationsChanged, kOutputDestinationsValueMask},
    {&ZVNS::IVESK_WatcherNotificationHandler::OnSmartConnectExchange, kWholeValue},
    {&ZVNS::IVESK_WatcherNotificationHandler::OnSmartConnectExchangeReply, kWholeValue},
    {&ZVNS::IVESK_WatcherNotificationHandler::OnApplicationPropertyChanged, kWholeValue},
};

} // namespace

// Uses plain new, not the nothrow form used for lists. The notification methods below use
// m_notifications without a null check.
void CVESKCore::BuildNotificationSection() { m_notifications = new NotificationSection; }

void CVESKCore::FreeNotificationSection()
{
    delete m_notifications;
    m_notifications = nullptr;
}

// Takes no lock and drops the handlers of both arrays along with the watch mask.
void CVESKCore::ClearHandlers()
{
    m_notifications->handlers.Clear();
    m_notifications->watchers.Clear();
    m_notifications->watchMask = 0;
}

bool CVESKCore::IsSuppressedIdentity(const ZVNS::DeviceID& device)
{
    return device.major == kSuppressedMajor && device.minor == kSuppressedMinor;
}

void CVESKCore::AddNotificationHandler(ZVNS::IVESK_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_notifications->handlers.Add(handler);
}

void CVESKCore::RemoveNotificationHandler(ZVNS::IVESK_NotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_notifications->handlers.Remove(handler);
}

void CVESKCore::AddSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    GetRootHandler()->AddSignalHandler(handler);
}

void CVESKCore::RemoveSignalHandler(ZVNS::IVESK_SignalNotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    GetRootHandler()->RemoveSignalHandler(handler);
}

void CVESKCore::SetWatcherHandler(uint16_t watchMask, ZVNS::IVESK_WatcherNotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    // Every call adds the handler and replaces the single mask, so the last caller's mask applies
    // to all watchers. RemoveWatcherHandler leaves the mask as it is.
    m_notifications->watchers.Add(handler);
    m_notifications->watchMask = watchMask;
}

void CVESKCore::RemoveWatcherHandler(ZVNS::IVESK_WatcherNotificationHandler* handler)
{
    CVESKCoreLock frame(*this);
    m_notifications->watchers.Remove(handler);
}

uint16_t CVESKCore::GetWatchMask()
{
    CVESKCoreLock frame(*this);
    return m_notifications->watchMask;
}

void CVESKCore::NotifyNetwork(uint32_t code, const ZVNS::Endpoint& endpoint)
{
    // Takes no lock itself, unlike the On… methods below.
    CallEachHandler(m_statistics, m_notifications->handlers,
                    [&](ZVNS::IVESK_NotificationHandler* h) { h->OnNetworkNotification(this, code, endpoint); });
}

void CVESKCore::NotifyDeviceDeclaration(uint32_t code, RemoteDevice* device)
{
    CallEachHandler(m_statistics, m_notifications->handlers,
                    [&](ZVNS::IVESK_NotificationHandler* h) { h->OnDeviceDeclaration(this, code, device); });
}

void CVESKCore::OnDeviceDeclared(uint32_t code, const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration)
{
    // Records that the network is in the "declared" state and marks the remote devices of the
    // declared major/minor for a check. Only an identity that is reported and not local gets a
    // proxy, and the proxy is released right after the handlers have seen it.
    CVESKCoreLock frame(*this);
    const ZVNS::DeviceID& device = declaration.device;
    m_flowControl.ResetOutgoing(ZVNS::DeviceID());
    RemoteDevicesMarkForCheck(device.major, device.minor);
    m_networkState = kDeclaredNetworkState;
    if (IsReportedIdentity(device) && !HasLocalDevice(device)) {
        if (RemoteDevice* proxy = TakeRemoteDeviceForDeclaration(declaration)) {
            NotifyDeviceDeclaration(code, proxy);
            ReleaseRemoteDevice(proxy);
        }
    }
    // The network changed; the state stays at "declared".
    m_networkChanged = true;
    m_networkChangeTime = ZVG::GetMilliseconds32();
}

void CVESKCore::OnDeviceDisappeared(const ZVNS::DeviceID& device, uint32_t reason)
{
    // Reachability, probing, task abort and flow-control reset run for every identity. Only
    // reported identities reach the handlers and the network-state change.
    CVESKCoreLock frame(*this);
    RemoteDevicesMarkUnreachable(device);
    MarkPeerForProbe(device, true);
    m_taskManager.AbortTasksForDevice(device);
    m_flowControl.ResetOutgoing(device);
    if (!IsReportedIdentity(device))
        return;
    CallEachHandler(m_statistics, m_notifications->handlers,
                    [&](ZVNS::IVESK_NotificationHandler* h) { h->OnDeviceDisappearance(this, device, reason); });
    if (reason == ZVNS::DDR_DeviceRemoved) {
        m_networkChanged = true;
        m_networkChangeTime = ZVG::GetMilliseconds32();
        // A settled state such as 3 restarts at 0; a state of 1 (declared) stays 1.
        if (m_networkState >= kFirstSettledNetworkState)
            m_networkState = kChangedNetworkState;
    }
}

void CVESKCore::OnDeviceIdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device)
{
    CVESKCoreLock frame(*this);
    // Ports are renamed for every identity; handlers are called only for reported ones.
    m_flowControl.ResetOutgoing(ZVNS::DeviceID());
    PortsIdentityChanged(previous, device);
    if (!IsReportedIdentity(device))
        return;
    CallEachHandler(m_statistics, m_notifications->handlers, [&](ZVNS::IVESK_NotificationHandler* h) {
        h->OnDeviceIdentityChanged(this, previous, device);
    });
}

void CVESKCore::OnWarningReceived(const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                                  const ZVNS::UTF8String& title, const ZVNS::UTF8String& content)
{
    CVESKCoreLock frame(*this);
    // Each warning goes to every handler with its source endpoint, code, domain, title and content
    // unchanged.
    CallEachHandler(m_statistics, m_notifications->handlers, [&](ZVNS::IVESK_NotificationHandler* h) {
        h->OnWarning(this, source, code, domain, title, content);
    });
}

void CVESKCore::NotifyWatchers(uint32_t notice, const ZVNS::DeviceID& sender, uint32_t value)
{
    // Out-of-range notices are dropped before the rule table is indexed.
    if (notice >= kWatcherNoticeCount)
        return;
    const WatcherNoticeRule& rule = kWatcherNotices[notice];
    // A notice is delivered only if its bit is set in the shared watch mask.
    if (!(m_notifications->watchMask & kWatcherNoticeMaskBits[notice]))
        return;
    // The rule's mask is applied once, and every watcher receives the same value.
    const uint32_t passed = value & rule.valueMask;
    CallEachHandler(m_statistics, m_notifications->watchers, [&](ZVNS::IVESK_WatcherNotificationHandler* h) {
        (h->*rule.call)(sender.major, sender.minor, sender.serial, sender.subIndex, passed);
    });
}

void CVESKCore::RunWatchSubscription()
{
    // Nothing is broadcast unless the first watcher slot is filled.
    if (!m_notifications->watchers.Get(0))
        return;
    // Every engine on the network then registers this core as a watcher of its local devices.
    GetRootHandler()->BroadcastSignal(kWatchSubscriptionSignal, m_notifications->watchMask, 0, 0, 0,
                                      ZVNS::UTF8String(), ZVNS::Endpoint());
}
