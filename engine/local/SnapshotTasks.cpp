/*
 * Answers a local device's snapshot and signal requests with tasks in the core's task manager. The
 * collect and restore starters build the reply, list the task, then hand the chunk to the core. If
 * the core takes the chunk, the task waits until the device calls Complete; if the task ends
 * first, OnEnd sends a no-answer reply. The connected-devices task sends one answer per worker
 * tick and ends with a closing answer. The core's entries pick a task by the request's message
 * type.
 */
#include "engine/local/SnapshotTasks.h"

#include <new>

#include "engine/local/DeviceIDCollection.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"

namespace {

// Lists the task for the device: object = the device, target = its identity, no retries. False
// (the task deleted) when the manager would not take it.
template <class Task>
bool StartForDevice(CLocalDevice* device, ZVG::CTaskManager* manager, Task* task, uint32_t timeoutMs)
{
    // When this fails, the task was never listed, so it is deleted here. Callers must not touch it
    // after a false return.
    if (ZVG::CTaskManager::StartTask(device, manager, task, device->GetID(), nullptr, timeoutMs, 0, nullptr))
        return true;
    delete task;
    return false;
}

} // namespace

// ---- restore ------------------------------------------------------------------------------------------

CTaskProcessSMRestoreSnapshotData* CTaskProcessSMRestoreSnapshotData::Start(
    CLocalDevice* device, const ZVNS::DeviceID& asking, ZVG::CZVMessage_SM_D_RestoreSetupDataRequest* request,
    ZVG::CTaskManager* manager)
{
    if (!device || !request || !manager || !device->GetCore())
        return nullptr;
    CVESKCore* core = device->GetCore();
    auto* task = new (std::nothrow) CTaskProcessSMRestoreSnapshotData(core);
    if (!task)
        return nullptr; // the asking side times out
    // The reply is built before the task is listed, so OnEnd can fill it whenever the task ends. A
    // null reply is tolerated: the task is still listed and answered at once.
    task->m_reply = task->m_answer.BuildSM_D_RestoreSetupDataReply(device->GetID(), asking, request->transactionId);
    task->m_context = request->context;
    if (!StartForDevice(device, manager, task, kAnswerTimeoutMs))
        return nullptr;
    if (!task->m_reply) {
        task->SendAnswer();
        return nullptr;
    }
    // True means the core took the chunk and the device will answer later through Complete. On
    // false, the task may already have been finished inside this call, which is why IsFinished is
    // checked before refusing.
    if (core->RestoreSetupDataChunk(device, request->offset, task->GetTransactionId(), request->mode,
                                    request->context, request->GetDataLength(), request->last != 0,
                                    request->GetData()))
        return task;
    if (!task->IsFinished()) {
        task->m_reply->status = kStatusNoTaker;
        task->m_reply->context = 0;
        task->m_reply->nextOffset = 0;
        task->SendAnswer();
    }
    return nullptr;
}

// A null or finished task gets kResultNoTask. This stops a late answer after a time-out, or a
// second answer, from sending again. The context echoed is the one the request carried.
EEngineResult CTaskProcessSMRestoreSnapshotData::Complete(CTaskProcessSMRestoreSnapshotData* task, uint8_t status,
                                                uint32_t nextOffset)
{
    if (!task || task->IsFinished())
        return kResultNoTask;
    if (task->m_reply) {
        task->m_reply->status = status;
        task->m_reply->context = task->m_context;
        task->m_reply->nextOffset = nextOffset;
    }
    task->SendAnswer();
    return kResultOK;
}

// The failed flag is ignored, so every early end reports kStatusNoAnswer with zero context and
// offset.
void CTaskProcessSMRestoreSnapshotData::OnEnd(bool)
{
    // Time-out, abort and shutdown alike: the asking side hears the restore was not answered.
    if (m_reply) {
        m_reply->status = kStatusNoAnswer;
        m_reply->context = 0;
        m_reply->nextOffset = 0;
    }
    SendAnswer();
}

// ---- collect --------------------------------------------------------------------------------------------

CTaskProcessSMCollectSnapshotData* CTaskProcessSMCollectSnapshotData::Start(
    CLocalDevice* device, const ZVNS::DeviceID& asking, ZVG::CZVMessage_SM_D_CollectSetupDataRequest* request,
    ZVG::CTaskManager* manager)
{
    if (!device || !request || !manager || !device->GetCore())
        return nullptr;
    CVESKCore* core = device->GetCore();
    auto* task = new (std::nothrow) CTaskProcessSMCollectSnapshotData(core);
    if (!task)
        return nullptr;
    task->m_reply = task->m_answer.BuildSM_D_CollectSetupDataReply(device->GetID(), asking, request->transactionId);
    task->m_mode = request->mode;
    task->m_context = request->context;
    if (!StartForDevice(device, manager, task, kAnswerTimeoutMs))
        return nullptr;
    if (!task->m_reply) {
        task->SendAnswer();
        return nullptr;
    }
    // A request for more than ZVG::kSetupDataMaxChunk bytes is cut to that size; smaller requests
    // keep their own length.
    const uint16_t maximum = request->maxLength > ZVG::kSetupDataMaxChunk ? ZVG::kSetupDataMaxChunk : request->maxLength;
    if (core->CollectSetupDataChunk(device, maximum, task->GetTransactionId(), uint8_t(request->mode),
                                    request->context, request->offset))
        return task;
    if (!task->IsFinished()) {
        // The SetData order is format, mode, status, context, next offset, length, last, data. A
        // refusal therefore carries status kStatusRefused, zero everywhere else, marked last, with
        // no data.
        task->m_reply->SetData(0, 0, kStatusRefused, 0, 0, 0, true, nullptr);
        task->SendAnswer();
    }
    return nullptr;
}

EEngineResult CTaskProcessSMCollectSnapshotData::Complete(CTaskProcessSMCollectSnapshotData* task, uint8_t format,
                                                const uint8_t* data, uint16_t length, uint8_t last,
                                                uint32_t nextOffset)
{
    if (!task || task->IsFinished())
        return kResultNoTask;
    // The mode and context are echoed from the request, and the status is always kStatusChunk.
    if (task->m_reply)
        task->m_reply->SetData(format, uint8_t(task->m_mode), ZVG::CZVMessage_SM_D_CollectSetupDataReply::kStatusChunk,
                               task->m_context, nextOffset, length, last != 0, data);
    task->SendAnswer();
    return kResultOK;
}

void CTaskProcessSMCollectSnapshotData::OnEnd(bool)
{
    // Unlike the refusal, the no-answer reply keeps the request's mode and context.
    if (m_reply)
        m_reply->SetData(0, uint8_t(m_mode), kStatusNoAnswer, m_context, 0, 0, true, nullptr);
    SendAnswer();
}

// ---- connected devices -----------------------------------------------------------------------------------

CTaskProcessSIGConnectedDevices::CTaskProcessSIGConnectedDevices(const ZVNS::DeviceID& asking, CLocalDevice* device,
                                                                 uint32_t walkMode)
    : ZVG::CBaseTask(kTaskKind, kName), m_asking(asking), m_walkMode(walkMode), m_start(device), m_current(nullptr)
{
    // m_start stays a plain pointer, while the walk position is held through the reference-counted
    // m_current.
    SetCurrent(device);
}

CTaskProcessSIGConnectedDevices::~CTaskProcessSIGConnectedDevices() = default;

CTaskProcessSIGConnectedDevices* CTaskProcessSIGConnectedDevices::Start(const ZVNS::DeviceID& asking,
                                                                        CLocalDevice* device, uint32_t walkMode,
                                                                        ZVG::CTaskManager* manager)
{
    if (!device || !manager || !device->GetCore())
        return nullptr;
    auto* task = new (std::nothrow) CTaskProcessSIGConnectedDevices(asking, device, walkMode);
    if (!task)
        return nullptr;
    if (!StartForDevice(device, manager, task, kWalkTimeoutMs))
        return nullptr;
    // A start delay of kStartDelayNow plus a worker wake-up makes the first OnTick run without
    // waiting for the next scheduled pass.
    task->SetStartDelayMs(kStartDelayNow);
    device->GetCore()->WakeWorker();
    return task;
}

void CTaskProcessSIGConnectedDevices::SetCurrent(CLocalDevice* device)
{
    m_current.Reset(device);
}

// This is a linear search over every answer sent so far, so each check costs one comparison per
// reported device.
bool CTaskProcessSIGConnectedDevices::WasReported(const ZVNS::DeviceID& device) const
{
    for (const ZVNS::DeviceID& known : m_reported)
        if (known == device)
            return true;
    return false;
}

namespace {

// Depth-first pre-order of the device's sub-devices; an optional sub-device (flag bit 0x01) is
// passed over with its own sub-devices unless every device is asked for. Bounded by the depth
// limit, so a damaged tree cannot recurse for ever.
constexpr uint32_t kMaxWalkDepth = 64;

// A null entry ends the scan of that sub-device list rather than being skipped. A device at depth
// kMaxWalkDepth is still listed, but its sub-devices are not.
void WalkOrder(CLocalDevice* device, bool everyDevice, uint32_t depth, std::vector<CLocalDevice*>& order)
{
    order.push_back(device);
    if (depth >= kMaxWalkDepth)
        return;
    const CPointerArray<CLocalDevice>& subs = device->GetSubDevices();
    for (uint32_t i = 0; i < subs.GetCount(); ++i) {
        CLocalDevice* sub = subs.Get(i);
        if (!sub)
            break;
        if ((sub->GetFlags() & kDeviceFlagOption) && !everyDevice)
            continue;
        WalkOrder(sub, everyDevice, depth + 1, order);
    }
}

} // namespace

// The order is rebuilt on each call, so it reflects the current tree. Only kWalkAll includes
// optional sub-devices; any other mode passes over them.
CLocalDevice* CTaskProcessSIGConnectedDevices::NextDevice() const
{
    std::vector<CLocalDevice*> order;
    WalkOrder(m_start, m_walkMode == kWalkAll, 0, order);
    for (size_t i = 0; i + 1 < order.size(); ++i)
        if (order[i] == m_current)
            return order[i + 1];
    return nullptr; // back at the start, or the current device has left the tree
}

void CTaskProcessSIGConnectedDevices::OnTick(uint32_t)
{
    // With no current device, the tick sends nothing and leaves the task as it is.
    if (!m_current)
        return;
    // Each turn of the loop moves to a later device of a finite walk order.
    for (;;) {
        // m_entry carries the table position across ticks, so each tick resumes where the last
        // answer left off.
        CDeviceIDDestinationCollection& table = m_current->GetPeerDestinations();
        for (; m_entry < table.GetCount(); ++m_entry) {
            if (!table.IsInUse(m_entry) || table.GetState(m_entry) != kDestinationStateReachable)
                continue;
            const ZVNS::DeviceID device = table.GetDevice(m_entry);
            // A destination reachable from several devices is answered only once for the whole
            // walk.
            if (WasReported(device))
                continue;
            m_reported.push_back(device);
            // The index is advanced before sending, so the next tick starts after this entry even
            // when the send fails.
            ++m_entry;
            // A send that fails is not retried: the walk goes on at the next tick.
            // Signals are best effort: receivers time out on a lost one.
            (void)m_current->SendServiceMessageWithData(m_asking, kSignalAnswer, kAnswerDevice, 0, 0, 0, ZVNS::UTF8String(),
                                                  ZVNS::Endpoint(device, 0));
            return;
        }
        // In kWalkDeviceOnly mode, only the starting device's own table is listed.
        if (m_walkMode == kWalkDeviceOnly)
            break;
        CLocalDevice* next = NextDevice();
        if (!next)
            break;
        // The walk moves to the next device in pre-order and restarts at that device's first table
        // entry.
        SetCurrent(next);
        m_entry = 0;
    }
    // Signals are best effort: receivers time out on a lost one.
    (void)m_current->SendServiceMessageWithData(m_asking, kSignalAnswer, kAnswerEnd, 0, 0, 0, ZVNS::UTF8String(),
                                          ZVNS::Endpoint());
    // The reported list is cleared before the task terminates itself.
    m_reported.clear();
    Terminate();
}

// ---- the core's entries -------------------------------------------------------------------------------------

bool CVESKCore::AnswerSnapshotRequest(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                      const ZVNS::Endpoint& source)
{
    if (!device || !message)
        return false;
    if (auto* collect = dynamic_cast<ZVG::CZVMessage_SM_D_CollectSetupDataRequest*>(message)) {
        // The answer goes to the source's device, or to the device named in the request when the
        // source device is null.
        const ZVNS::DeviceID asking = source.device.IsNull() ? collect->device : source.device;
        // Start's result is discarded: the message counts as handled even when no task could be
        // started.
        CTaskProcessSMCollectSnapshotData::Start(device, asking, collect, &GetTaskManager());
        return true;
    }
    if (auto* restore = dynamic_cast<ZVG::CZVMessage_SM_D_RestoreSetupDataRequest*>(message)) {
        const ZVNS::DeviceID asking = source.device.IsNull() ? restore->device : source.device;
        CTaskProcessSMRestoreSnapshotData::Start(device, asking, restore, &GetTaskManager());
        return true;
    }
    // Any other message type is left to the caller.
    return false;
}

void CVESKCore::AnswerConnectedDevicesQuery(CLocalDevice* device, const ZVNS::DeviceID& asking, uint32_t walkMode)
{
    // Null checks on the device and its core happen inside Start.
    CTaskProcessSIGConnectedDevices::Start(asking, device, walkMode, &GetTaskManager());
}
