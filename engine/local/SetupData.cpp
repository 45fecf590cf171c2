#include "engine/local/SetupData.h"

#include <new>

#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/SnapshotTasks.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/tasks/TaskManager.h"

static_assert(CSetupData::kRecordSize == Output::kSetupRecordSize);
static_assert(CSetupData::kStatusBadLength == Output::kRestoreBadLength);
static_assert(CSetupData::kStatusBadVersion == Output::kRestoreBadVersion);
static_assert(CSetupData::kStatusBadIndex == Output::kRestoreBadIndex);
static_assert(CSetupData::kStatusBadKind == Output::kRestoreBadKind);

// ---- the device's setup data -------------------------------------------------------------------------

void CLocalDevice::SetSetupData(const uint8_t* data, uint32_t size)
{
    LockCore();
    m_setupData.Assign(data, size);
    UnlockCore();
}

uint32_t CLocalDevice::GetSetupData(uint8_t* buffer, uint32_t capacity)
{
    LockCore();
    const uint32_t n = m_setupData.CopyTo(buffer, capacity);
    UnlockCore();
    return n;
}

void CLocalDevice::ClearSetupData()
{
    LockCore();
    m_setupData.Clear();
    UnlockCore();
}

bool CLocalDevice::BuildSetupData()
{
    m_setupData.Clear();
    const uint16_t records = Output::CountSetupRecords(m_outputs);
    if (records == 0 || !m_setupData.Allocate(uint32_t(records) * CSetupData::kRecordSize))
        return false;
    const uint16_t written = Output::WriteSetupRecords(m_outputs, records, m_setupData.GetData());
    if (written != records) // cannot happen under the lock; never hand out a half-written blob
        m_setupData.Clear();
    return m_setupData.HasBuffer();
}

int CLocalDevice::ApplySetupData()
{
    return Output::RestoreSetupRecords(m_outputs, m_setupData.GetSize(), m_setupData.GetData());
}

bool CLocalDevice::CollectChunk(uint16_t maximum, uint32_t taskId, uint8_t mode, uint32_t cookie, uint32_t offset)
{
    if (!m_core)
        return false;
    CVESKCoreLock frame(*m_core);
    // The handler may drop the device.
    const ZVG::CRefPtr<CLocalDevice> self(this);
    // Other modes are the application's. The engine's own goes to the application first when it
    // has a handler; one that declines it (most handle only their own data) leaves the routing to
    // the engine, so a program with a handler still gives its connections.
    if (mode != CSetupData::kModeInternal || (m_flags & kDeviceFlagOwnSetupData)) {
        if (!m_snapshotHandler)
            return false;
        CEngineStatistics& statistics = m_core->GetStatistics();
        statistics.callback.Start();
        const bool taken = m_snapshotHandler->OnCollectSnapshotData(this, taskId, mode, cookie, offset, maximum);
        statistics.callback.Stop();
        if (taken || mode != CSetupData::kModeInternal)
            return taken;
    }
    if (m_flags & kDeviceFlagOption)
        return false;
    if (maximum <= CSetupData::kChunkHeadSize) {
        // No room for any of the blob: the end-of-data answer (status 1).
        // The task may be gone already (finished, cancelled or timed out).
        (void)CompleteSnapshotTask(taskId);
        return true;
    }
    if (offset == 0)
        BuildSetupData();
    if (offset >= m_setupData.GetSize()) {
        // The task may be gone already (finished, cancelled or timed out).
        (void)CompleteSnapshotTask(taskId);
        return true;
    }
    const uint16_t limit = maximum < CSetupData::kMaxChunk ? maximum : CSetupData::kMaxChunk;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[limit]);
    if (!chunk) {
        // The task may be gone already (finished, cancelled or timed out).
        (void)CompleteSnapshotTask(taskId);
        m_setupData.Clear();
        return true;
    }
    uint32_t nextOffset = 0;
    bool last = false;
    const uint32_t length = m_setupData.WriteChunk(offset, limit, chunk.get(), nextOffset, last);
    // The task may be gone already (finished, cancelled or timed out).
    (void)CollectSnapshotDataReply(taskId, CSetupData::kFormatInternal, nextOffset, uint16_t(length), last, chunk.get());
    if (last)
        m_setupData.Clear();
    return true;
}

bool CLocalDevice::RestoreChunk(uint32_t offset, uint32_t taskId, uint8_t mode, uint32_t cookie, uint16_t length,
                                bool last, const uint8_t* data)
{
    if (!m_core)
        return false;
    CVESKCoreLock frame(*m_core);
    // The handler may drop the device.
    const ZVG::CRefPtr<CLocalDevice> self(this);
    // As for a collect: the routing a handler declines is restored by the engine.
    if (mode != CSetupData::kModeInternal || (m_flags & kDeviceFlagOwnSetupData)) {
        if (!m_snapshotHandler)
            return false;
        CEngineStatistics& statistics = m_core->GetStatistics();
        statistics.callback.Start();
        const bool taken =
            m_snapshotHandler->OnRestoreSnapshotData(this, taskId, mode, cookie, offset, length, last, data);
        statistics.callback.Stop();
        if (taken || mode != CSetupData::kModeInternal)
            return taken;
    }
    uint32_t nextOffset = 0;
    bool complete = false;
    int status = m_setupData.TakeChunk(offset, data, data ? length : 0, last, nextOffset, complete);
    if (status == CSetupData::kStatusOK && complete) {
        status = ApplySetupData();
        m_setupData.Clear();
    }
    // The task may be gone already (finished, cancelled or timed out).
    (void)RestoreSnapshotDataReply(taskId, uint8_t(status), nextOffset);
    return true;
}

// ---- replies to the service tasks ---------------------------------------------------------------------

namespace {

// The unfinished task of that id if it is one of the setup-data kind T (held: the caller releases
// it with ReleaseInUse), or none.
template <class T>
T* FindSetupDataTask(CVESKCore& core, uint32_t taskId, ZVG::CBaseTask*& held)
{
    held = taskId <= 0xFFFF ? core.GetTaskManager().FindTask(uint16_t(taskId)) : nullptr;
    return held && held->GetRequestCode() == T::kTaskKind ? dynamic_cast<T*>(held) : nullptr;
}

} // namespace

EEngineResult CLocalDevice::CollectSnapshotDataReply(uint32_t taskId, uint8_t format, uint32_t nextOffset, uint16_t length,
                                           bool last, const uint8_t* data)
{
    if (!m_core)
        return kResultNoTask;
    CVESKCoreLock frame(*m_core);
    ZVG::CBaseTask* held = nullptr;
    auto* task = FindSetupDataTask<CTaskProcessSMCollectSnapshotData>(*m_core, taskId, held);
    EEngineResult result = kResultNoTask;
    if (task)
        result = CTaskProcessSMCollectSnapshotData::Complete(task, format, data, data ? length : 0, last ? 1 : 0,
                                                             nextOffset);
    if (held)
        held->ReleaseInUse();
    return result;
}

EEngineResult CLocalDevice::RestoreSnapshotDataReply(uint32_t taskId, uint8_t status, uint32_t nextOffset)
{
    if (!m_core)
        return kResultNoTask;
    CVESKCoreLock frame(*m_core);
    ZVG::CBaseTask* held = nullptr;
    auto* task = FindSetupDataTask<CTaskProcessSMRestoreSnapshotData>(*m_core, taskId, held);
    EEngineResult result = kResultNoTask;
    if (task)
        result = CTaskProcessSMRestoreSnapshotData::Complete(task, status, nextOffset);
    if (held)
        held->ReleaseInUse();
    return result;
}

EEngineResult CLocalDevice::CompleteSnapshotTask(uint32_t taskId)
{
    if (!m_core)
        return kResultNoTask;
    CVESKCoreLock frame(*m_core);
    ZVG::CBaseTask* held = nullptr;
    CTaskProcessSMBase* task = FindSetupDataTask<CTaskProcessSMCollectSnapshotData>(*m_core, taskId, held);
    if (!task && held && held->GetRequestCode() == CTaskProcessSMRestoreSnapshotData::kTaskKind)
        task = dynamic_cast<CTaskProcessSMRestoreSnapshotData*>(held);
    EEngineResult result = kResultNoTask;
    if (task) {
        // The reply as the task prepared it: collect status 1 without data, restore status 0.
        task->SendAnswer();
        result = kResultOK;
    }
    if (held)
        held->ReleaseInUse();
    return result;
}

// ---- the core's service section ----------------------------------------------------------------------

bool CLocalServiceSection::CollectSetupDataChunk(CLocalDevice* device, uint16_t maximum, uint32_t taskId,
                                                 uint8_t mode, uint32_t context, uint32_t offset)
{
    return device && device->CollectChunk(maximum, taskId, mode, context, offset);
}

bool CLocalServiceSection::RestoreSetupDataChunk(CLocalDevice* device, uint32_t offset, uint32_t taskId,
                                                 uint8_t mode, uint32_t context, uint16_t length, bool last,
                                                 const uint8_t* data)
{
    return device && device->RestoreChunk(offset, taskId, mode, context, length, last, data);
}

void CLocalServiceSection::StartSetupDataTask(CLocalDevice* device, ZVG::CZVMessage_Generic* request,
                                              const ZVNS::Endpoint& source)
{
    m_core.AnswerSnapshotRequest(device, request, source);
}
