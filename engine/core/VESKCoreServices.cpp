// The core's search, query and service operations: the ones that need only the core run here, the
// others forward to the sections that carry them out (ServiceSections.h).
#include "engine/core/DeviceTable.h"
#include "engine/core/VESKCore.h"

namespace {

// Slots of the search mask array, as include and exclude pairs for three groups A, B and C.
enum MaskIndex : int { kIncludeA = 0, kExcludeA, kIncludeB, kExcludeB, kIncludeC, kExcludeC };

// An include mask with every bit set, used where a group should pass every value.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

} // namespace

// ---- device search -----------------------------------------------------------------------------------

ZVG::CRequestHandle CVESKCore::FindFirstDevice(uint8_t options, const ZVNS::DeviceID& scope,
                                           const uint32_t (&masks)[kFindMaskCount], uint32_t extraFilter,
                                           uint16_t majorFilter, uint16_t minorFilter, uint32_t serialMin,
                                           uint32_t serialMax, uint16_t subIndexMin, uint16_t subIndexMax,
                                           ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                           uint32_t userValue)
{
    // The search section is optional. Without it, every search entry point in this file returns a
    // null request handle and no handler is called.
    if (!m_sections.search)
        return nullptr;
    return m_sections.search->FindFirstDevice(options, scope, masks, extraFilter, majorFilter, minorFilter, serialMin,
                                              serialMax, subIndexMin, subIndexMax, handler, userValue);
}

ZVG::CRequestHandle CVESKCore::FindFirstDeviceByMasks(uint8_t options, const ZVNS::DeviceID& scope,
                                                  const uint32_t (&masks)[kFindMaskCount],
                                                  ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                  uint32_t userValue)
{
    using D = ZVG::CDeviceDescriptor;
    // Every numeric filter is given the descriptor's "any" value, and the extra filter is the
    // core's current groups. Only the masks and those groups narrow this search, and options come
    // from the caller.
    return FindFirstDevice(options, scope, masks, GetGroups(), D::kAnyU16, D::kAnyU16, D::kAnyU32, D::kAnyU32,
                           D::kAnyU16, D::kAnyU16, handler, userValue);
}

ZVG::CRequestHandle CVESKCore::FindFirstDeviceByFlags(const ZVNS::DeviceID& scope, uint32_t include, uint32_t exclude,
                                                  ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                  uint32_t userValue)
{
    // Only pair A carries the caller's flags; B and C include all ones and exclude zero. For
    // example, include 0x04 and exclude 0x01 give {0x04, 0x01, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    // searched with options 0. Any slots beyond the six stay zero from the initializer.
    uint32_t masks[kFindMaskCount] = {};
    masks[kIncludeA] = include;
    masks[kExcludeA] = exclude;
    masks[kIncludeB] = kAllOnes;
    masks[kExcludeB] = 0;
    masks[kIncludeC] = kAllOnes;
    masks[kExcludeC] = 0;
    return FindFirstDeviceByMasks(0, scope, masks, handler, userValue);
}

ZVG::CRequestHandle CVESKCore::FindPreviousDevice(CFindCursor* cursor,
                                              ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                              uint32_t userValue)
{
    // The cursor is passed through unchanged; its validity is left to the search section.
    return m_sections.search ? m_sections.search->FindPreviousDevice(cursor, handler, userValue) : nullptr;
}

ZVG::CRequestHandle CVESKCore::FindNextDevice(CFindCursor* cursor,
                                          ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                          uint32_t userValue)
{
    return m_sections.search ? m_sections.search->FindNextDevice(cursor, handler, userValue) : nullptr;
}

// ---- requests and queries ----------------------------------------------------------------------------

bool CVESKCore::PassSignalToQueries(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                    uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                    const ZVNS::Endpoint& endpoint)
{
    // False when there is no search section; otherwise the section's answer.
    return m_sections.search && m_sections.search->PassSignalToQueries(sender, code, p0, p1, p2, p3, text, endpoint);
}

RemoteDevice* CVESKCore::StartDestinationProxy(const ZVNS::Endpoint& endpoint,
                                              ZVNS::IRemoteDevice_NotificationHandler2* handler)
{
    // A destination proxy is an endpoint proxy with output false, so it queries the input
    // identity; it always makes a new proxy.
    return GetRemoteDeviceForEndpoint(endpoint, false, handler);
}

bool CVESKCore::IsRequestPending(const ZVG::CRequestHandle& request)
{
    // True while the task manager still lists the request; this is read under the core lock.
    CVESKCoreLock frame(*this);
    return m_taskManager.IsListed(request);
}

bool CVESKCore::CancelRequest(const ZVG::CRequestHandle& request)
{
    CVESKCoreLock frame(*this);
    // Aborts under the core lock and returns the task manager's result, so a finished or unknown
    // request yields whatever AbortRequest reports.
    return m_taskManager.AbortRequest(request);
}

// ---- the local devices' services ---------------------------------------------------------------------

void CVESKCore::OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination,
                                 const ZVNS::Endpoint& source, ZVG::CZVMessage_Generic* message)
{
    // Without a services section, service messages are dropped silently.
    if (m_sections.services)
        m_sections.services->OnServiceMessage(device, destination, source, message);
}

void CVESKCore::DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                    const ZVNS::Endpoint& source)
{
    if (m_sections.services)
        m_sections.services->DispatchServiceTask(device, message, source);
}

void CVESKCore::StartBroadcastServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                          const ZVNS::Endpoint& source)
{
    // A broadcast takes the same path as a directed service task.
    DispatchServiceTask(device, message, source);
}

bool CVESKCore::ChangeLocalSerial(CLocalDevice* device, uint32_t serial)
{
    // This goes through the device table, not the services section. It returns false for a missing
    // table or a null device; the short-circuit keeps ChangeSerial from being called with either.
    IDeviceTable* table = GetDeviceTable();
    return table && device && table->ChangeSerial(device, serial);
}

bool CVESKCore::ChangeSerialFromNetwork(CLocalDevice* device, uint32_t serial)
{
    // A serial change that comes from the network is handled by the services section; without it
    // the change is refused with false.
    return m_sections.services && m_sections.services->ChangeSerialFromNetwork(device, serial);
}

void CVESKCore::OnRootDeviceSignal(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                   uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                   const ZVNS::Endpoint& endpoint)
{
    // Without a services section, root-device signals are dropped.
    if (m_sections.services)
        m_sections.services->OnRootDeviceSignal(sender, code, p0, p1, p2, p3, text, endpoint);
}

// ---- watchers -----------------------------------------------------------------------------------------

bool CVESKCore::RegisterWatcher(const ZVNS::Endpoint& source, uint16_t watchMask)
{
    // Registration fails with false when there is no services section.
    return m_sections.services && m_sections.services->RegisterWatcher(source, watchMask);
}

void CVESKCore::MarkDevicesForWatchers()
{
    if (m_sections.services)
        m_sections.services->MarkDevicesForWatchers();
}

void CVESKCore::SendCoreChangeNotice(CLocalDevice* device, uint32_t notice, uint16_t p1, uint16_t p2)
{
    if (m_sections.services)
        m_sections.services->SendCoreChangeNotice(device, notice, p1, p2);
}

void CVESKCore::RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value)
{
    // Forwarded to the services section; dropped without one.
    if (m_sections.services)
        m_sections.services->RemoteDevicesWatcherNotice(sender, slot, value);
}

// ---- diagnostics -------------------------------------------------------------------------------------

void CVESKCore::OnDiagnosticsMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message)
{
    // The diagnostics receiver is a function pointer, called with the core itself. When it is
    // null, diagnostics messages are ignored.
    if (m_sections.receiveDiagnostics)
        m_sections.receiveDiagnostics(*this, frame, message);
}
