/*
 * Runs the core's device searches. With an established connection, a search starts an engine task
 * on the task manager and wakes the worker, and the task later reports through CEngineFindRequest.
 * Without a connection, the search is answered inside the call by walking the local device manager
 * with the same filter rules. FindFirstDevice packs the six masks and the ranges into a filter;
 * FindNextDevice and FindPreviousDevice step from the cursor a previous result left. Each result
 * hands the handler a proxy and a cursor, and both are held only for the duration of that call.
 */
#include "engine/remote/DeviceSearch.h"

#include <new>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteSearchSection.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/tasks/TaskManager.h"

namespace {

enum MaskIndex : int { kIncludeA = 0, kExcludeA, kIncludeB, kExcludeB, kIncludeC, kExcludeC };

// A pair passes when the include mask is the no-test value or shares a bit with the word, and the
// exclude mask shares none. For example, with include 0x6 and exclude 0x1, word 0x4 passes, while
// word 0x5 fails on the exclude bit.
bool PairMatches(uint32_t include, uint32_t exclude, uint32_t word)
{
    const bool included = include == ZVG::CDeviceDescriptor::kNoMaskTest || (include & word) != 0;
    return included && (exclude & word) == 0;
}

// The local devices are filtered as the network manager filters its table: the three mask pairs
// against the words that include the sub-devices, then the scope and the identity ranges.
bool LocalDeviceMatches(CLocalDevice* device, const ZVG::CDeviceDescriptor& filter)
{
    const ZVNS::DeviceID& id = device->GetID();
    // Unless any scope is asked for, the device's parent must equal the filter's scope; a device
    // with no parent compares as a default-constructed ID.
    if (!(filter.options & CVESKCore::kFindOptionAnyScope)) {
        const ZVNS::DeviceID owner = device->GetParent() ? device->GetParent()->GetID() : ZVNS::DeviceID();
        if (owner != filter.scope)
            return false;
    }
    if (!PairMatches(filter.flagsIncludeA, filter.flagsExcludeA, device->GetAggregateFlags()) ||
        !PairMatches(filter.flagsIncludeB, filter.flagsExcludeB, device->GetAllInputFlags()) ||
        !PairMatches(filter.flagsIncludeC, filter.flagsExcludeC, device->GetAllOutputFlags()))
        return false;
    using D = ZVG::CDeviceDescriptor;
    if (filter.majorFilter != D::kAnyU16 && filter.majorFilter != id.major)
        return false;
    if (filter.minorFilter != D::kAnyU16 && filter.minorFilter != id.minor)
        return false;
    // A range is tested only when its two bounds are not both the any value, and the bounds are
    // inclusive. For example, serialMin 10 and serialMax 20 accept serials 10 through 20.
    if (!(filter.serialMin == D::kAnyU32 && filter.serialMax == D::kAnyU32) &&
        (id.serial < filter.serialMin || id.serial > filter.serialMax))
        return false;
    if (!(filter.subIndexMin == D::kAnyU16 && filter.subIndexMax == D::kAnyU16) &&
        (id.subIndex < filter.subIndexMin || id.subIndex > filter.subIndexMax))
        return false;
    return true;
}

enum class LocalWalk { First, Next, Previous };

// The first match in identity order from the lowest (First), or from the cursor's device upward
// (Next) or downward (Previous), as the network's table is walked; none for a cursor whose device
// is not local.
CLocalDevice* FindLocalMatch(CDeviceManager* manager, const ZVG::CDeviceDescriptor& filter, LocalWalk walk)
{
    if (!manager)
        return nullptr;
    if (walk == LocalWalk::First) {
        for (CLocalDevice* d = manager->GetFirstDevice(); d; d = CDeviceManager::GetNextDevice(d))
            if (LocalDeviceMatches(d, filter))
                return d;
        return nullptr;
    }
    // Next and Previous need the cursor's device to be a local device; for any other cursor
    // nothing matches.
    CLocalDevice* start = manager->FindLocalDevice(filter.cursor);
    if (!start)
        return nullptr;
    CLocalDevice* match = nullptr;
    // Order is decided by Compare on identities, not by list position. Next returns the first
    // match met above the cursor, while Previous keeps overwriting match and so ends with the last
    // match met below it.
    for (CLocalDevice* d = manager->GetFirstDevice(); d; d = CDeviceManager::GetNextDevice(d)) {
        const int order = ZVNS::DeviceID::Compare(d->GetID(), start->GetID());
        if (walk == LocalWalk::Next && order > 0 && LocalDeviceMatches(d, filter))
            return d;
        if (walk == LocalWalk::Previous && order < 0 && LocalDeviceMatches(d, filter))
            match = d; // the last one below the cursor is the nearest
    }
    return match;
}

} // namespace

// ---- results of the search tasks ----------------------------------------------------------------

void CEngineFindRequest::ReportFound(ZVG::CBaseTask* self, ZVG::CZVMessage_SM_DeviceEnumerationReply* reply)
{
    // The handler is taken and cleared before any check, so a second report through OnDeviceFound,
    // OnEnumerationEnd or OnEnd finds it null and calls nothing.
    ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler = m_handler;
    m_handler = nullptr;
    if (!handler || !reply || !m_core)
        return;
    CVESKCoreLock frame(*m_core);
    ZVG::CRefPtr<RemoteDevice> proxy;
    // An identified proxy already in the table for the found device is reused; Find adds the
    // reference that Adopt takes over. Otherwise a new proxy is created and registered.
    if (CRemoteDeviceTable* table = m_core->PeekRemoteDeviceTable())
        proxy = ZVG::CRefPtr<RemoteDevice>::Adopt(table->Find(reply->foundDevice));
    if (!proxy)
        proxy = ZVG::CRefPtr<RemoteDevice>::Adopt(RemoteDevice::Create(m_core));
    if (!proxy)
        return; // dropped: nothing to hand over
    // The reply's identity and properties overwrite those of a reused proxy as well.
    proxy->device = reply->foundDevice;
    proxy->SetWireProperties(reply->properties);
    proxy->owner = reply->owner;
    proxy->name = reply->name;
    proxy->hostName = reply->machineName;
    proxy->state |= RemoteDevice::kStateIdentified;
    // A failed cursor allocation, like a failed proxy, ends the search with no call at all,
    // because the handler was already cleared.
    const auto cursor = ZVG::CRefPtr<CFindCursor>::Adopt(new (std::nothrow) CFindCursor(m_core, reply->descriptor));
    if (!cursor)
        return;
    // Start and Stop bracket the application's handler, so its time lands in the callback timing
    // record.
    m_core->GetStatistics().callback.Start();
    handler->OnFindResult(self, true, proxy.Get(), cursor.Get());
    m_core->GetStatistics().callback.Stop();
}

void CEngineFindRequest::ReportNone(ZVG::CBaseTask* self)
{
    ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler = m_handler;
    m_handler = nullptr;
    if (!handler || !m_core)
        return;
    CVESKCoreLock frame(*m_core);
    m_core->GetStatistics().callback.Start();
    handler->OnFindResult(self, false, nullptr, nullptr);
    m_core->GetStatistics().callback.Stop();
}

void CEngineFindFirstTask::OnEnd(bool failed)
{
    // A failed task reports not found. A normal end only clears the handler, so nothing is called
    // if neither result callback ran.
    if (failed)
        ReportNone(this);
    else
        DropHandler();
}

void CEngineFindNextTask::OnEnd(bool failed)
{
    // Same rule as the first-search task.
    if (failed)
        ReportNone(this);
    else
        DropHandler();
}

// ---- the core's find operations -----------------------------------------------------------------

namespace {

// The search of the local devices when there is no connection: answered inside the call.
void SearchLocally(CVESKCore& core, const ZVG::CDeviceDescriptor& filter, LocalWalk walk,
                   ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler, uint32_t userValue)
{
    // Without a handler there is nobody to answer, so no walk is made.
    if (!handler)
        return;
    // A task on the stack stands in as the request handle and has no handler of its own. It
    // carries the user value in its context, so FindRequestUserValue works inside the callback. It
    // ends with this call, so the handler must not keep it.
    CEngineFindFirstTask record(&core, nullptr, userValue);
    CLocalDevice* match = FindLocalMatch(core.GetDeviceManager(), filter, walk);
    // Declared so that the cursor is let go before the proxy.
    ZVG::CRefPtr<RemoteDevice> proxy;
    ZVG::CRefPtr<CFindCursor> cursor;
    if (match) {
        // The cursor's descriptor is the filter with its cursor moved to the match, so the next
        // Next or Previous call walks from this device.
        ZVG::CDeviceDescriptor found = filter;
        found.cursor = match->GetID();
        cursor.Attach(new (std::nothrow) CFindCursor(&core, found));
        if (CRemoteDeviceTable* table = core.PeekRemoteDeviceTable())
            proxy.Attach(table->Find(match->GetID()));
        if (!proxy)
            proxy.Attach(RemoteDevice::CreateFromLocalDevice(&core, match));
    }
    // Found is reported only when both the cursor and the proxy exist; a match whose cursor or
    // proxy could not be made is reported as not found.
    const bool ok = cursor && proxy;
    core.GetStatistics().callback.Start();
    handler->OnFindResult(&record, ok, ok ? proxy.Get() : nullptr, ok ? cursor.Get() : nullptr);
    core.GetStatistics().callback.Stop();
}

ZVG::CDeviceDescriptor FirstFilter(uint8_t options, const ZVNS::DeviceID& scope, const ZVG::CDeviceDescriptor::Numbers& n)
{
    ZVG::CDeviceDescriptor filter;
    filter.SetFilter(scope, n, (options & CVESKCore::kFindOptionAnyScope) != 0, true, true, true, true);
    return filter;
}

} // namespace

// The handle is made before the lock is let go, after which the worker may end and delete the task.
static ZVG::CRequestHandle StartFindFirst(CVESKCore& core, uint8_t options, const ZVNS::DeviceID& scope,
                                      const ZVG::CDeviceDescriptor::Numbers& numbers,
                                      ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler, uint32_t userValue)
{
    CVESKCoreLock frame(core);
    // Without an established connection the search is answered locally inside this call, and a
    // null handle is returned.
    if (core.GetConnectionState() != kConnectionEstablished) {
        SearchLocally(core, FirstFilter(options, scope, numbers), LocalWalk::First, handler, userValue);
        return nullptr;
    }
    auto* task = new (std::nothrow) CEngineFindFirstTask(&core, handler, userValue);
    if (!task)
        return nullptr;
    // The context argument passes the user value along, so the started task still carries it.
    task->StartFiltered(scope, core.GetRootDeviceID(), (options & CVESKCore::kFindOptionAnyScope) != 0, numbers,
                        &core.GetTaskManager(), nullptr, task->GetUserContext());
    // The task is set to start at once, and the worker is woken to run it.
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    core.WakeWorker();
    return task;
}

static ZVG::CRequestHandle StartFindForeign(CVESKCore& core, CFindCursor* cursor, uint8_t direction,
                                        ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                        uint32_t userValue)
{
    CVESKCoreLock frame(core);
    ZVG::CDeviceDescriptor descriptor;
    // The cursor's descriptor is read only when its kind is CFindCursor::kKind.
    const bool valid = cursor && cursor->GetKind() == CFindCursor::kKind;
    if (valid)
        descriptor = cursor->descriptor;
    if (core.GetConnectionState() != kConnectionEstablished) {
        if (valid) {
            SearchLocally(core, descriptor,
                          direction == ZVG::CTaskFindForeignDevice::kDirectionNext ? LocalWalk::Next
                                                                                   : LocalWalk::Previous,
                          handler, userValue);
        } else if (handler) {
            // Offline, an invalid cursor still gets a not-found answer through a temporary record,
            // as in SearchLocally.
            CEngineFindFirstTask record(&core, nullptr, userValue);
            handler->OnFindResult(&record, false, nullptr, nullptr);
        }
        return nullptr;
    }
    // Online, an invalid cursor returns a null handle and the handler is never called.
    if (!valid)
        return nullptr;
    auto* task = new (std::nothrow) CEngineFindNextTask(&core, handler, userValue);
    if (!task)
        return nullptr;
    task->Start(core.GetRootDeviceID(), direction, descriptor, &core.GetTaskManager(), nullptr,
                task->GetUserContext());
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    core.WakeWorker();
    return task;
}

ZVG::CRequestHandle CRemoteSearchSection::FindFirstDevice(uint8_t options, const ZVNS::DeviceID& scope,
                                                     const uint32_t (&masks)[kFindMaskCount], uint32_t extraFilter,
                                                     uint16_t majorFilter, uint16_t minorFilter, uint32_t serialMin,
                                                     uint32_t serialMax, uint16_t subIndexMin, uint16_t subIndexMax,
                                                     ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                     uint32_t userValue)
{
    // The masks are read by MaskIndex, with include and exclude alternating for A, B and C; for
    // example, masks[2] is flagsIncludeB.
    ZVG::CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = masks[kIncludeA];
    n.flagsExcludeA = masks[kExcludeA];
    n.flagsIncludeB = masks[kIncludeB];
    n.flagsExcludeB = masks[kExcludeB];
    n.flagsIncludeC = masks[kIncludeC];
    n.flagsExcludeC = masks[kExcludeC];
    // extraFilter becomes groupMask, which LocalDeviceMatches does not test, so it affects only a
    // search over the network.
    n.groupMask = extraFilter;
    n.majorFilter = majorFilter;
    n.minorFilter = minorFilter;
    n.serialMin = serialMin;
    n.serialMax = serialMax;
    n.subIndexMin = subIndexMin;
    n.subIndexMax = subIndexMax;
    return StartFindFirst(m_core, options, scope, n, handler, userValue);
}

ZVG::CRequestHandle CRemoteSearchSection::FindPreviousDevice(CFindCursor* cursor,
                                                         ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                         uint32_t userValue)
{
    return StartFindForeign(m_core, cursor, ZVG::CTaskFindForeignDevice::kDirectionPrevious, handler, userValue);
}

ZVG::CRequestHandle CRemoteSearchSection::FindNextDevice(CFindCursor* cursor,
                                                     ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                                     uint32_t userValue)
{
    return StartFindForeign(m_core, cursor, ZVG::CTaskFindForeignDevice::kDirectionNext, handler, userValue);
}
