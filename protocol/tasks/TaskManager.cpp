#include "protocol/tasks/TaskManager.h"

#include "protocol/wire/Message.h"
#include "protocol/runtime/TrashCan.h"

namespace ZVG {

namespace {

constexpr uint16_t AdvanceTransactionId(uint16_t id) { return id == 0xFFFF ? CTaskManager::kFirstTransactionId : uint16_t(id + 1); }
constexpr uint32_t kTransactionIdCount = 0xFFFF; // ids 1 to 0xFFFF; 0 is never given

} // namespace

CTaskManager::CTaskManager(ITaskSender* sender) : sender(sender) {}

CTaskManager::~CTaskManager()
{
    RemoveAll();
}

bool CTaskManager::StartTask(CTrashCanItem* object, CTaskManager* manager, CBaseTask* task,
                             const ZVNS::DeviceID& target, void* completion, uint32_t timeoutMs,
                             uint32_t retries, void* context)
{
    if (!manager || !task)
        return false;
    // The lock stays held through AddTask, so nobody sees the half-reset fields.
    CNamedMutexLock lock(manager->mutex);
    if (manager->IsLinked(task))
        return false; // already running: restarting would reset a listed task under its walkers
    task->phaseStart = 0;
    task->timeoutMs = timeoutMs;
    task->retries = retries;
    task->inUse.store(0, std::memory_order_release);
    task->transactionId = 0;
    task->lastTickMs = 0;
    task->sender = manager->sender;
    task->context = context;
    task->manager = manager;
    task->object.Reset(object); // a task started again drops its earlier object
    task->target = target;
    task->started = 0;
    task->finished = 0;
    task->ended = 0;
    task->startDelayMs = CBaseTask::kDefaultStartDelayMs;
    task->completion = completion;
    task->elapsedUs = 0;
    return manager->AddTask(task);
}

bool CTaskManager::AddTask(CBaseTask* task)
{
    if (!task)
        return false;
    CNamedMutexLock lock(mutex);
    // Listing a task twice would tie the list into a loop.
    if (IsLinked(task))
        return false;
    task->manager = this;
    task->sender = sender;
    tasks.AddTail(task);
    AssignTransactionId(task);
    uint32_t n = tasks.GetCount();
    if (n > maxCount)
        maxCount = n > 0xFFFF ? 0xFFFF : uint16_t(n);
    return true;
}

bool CTaskManager::IsTransactionIdTaken(uint16_t id)
{
    // Finished tasks still listed count too: a late reply to one must not reach a new task.
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t))
        if (t->transactionId == id)
            return true;
    return false;
}

void CTaskManager::AssignTransactionId(CBaseTask* task)
{
    CNamedMutexLock lock(mutex);
    uint16_t candidate = nextTransactionId;
    // Advance past every id in use, not just one: a run of taken ids is common after a wrap.
    for (uint32_t tries = 0; tries < kTransactionIdCount && IsTransactionIdTaken(candidate); ++tries)
        candidate = AdvanceTransactionId(candidate);
    task->transactionId = candidate;
    nextTransactionId = AdvanceTransactionId(candidate);
}

void CTaskManager::Process(uint32_t nowMs)
{
    mutex.Lock();
    CBaseTask* task = tasks.GetFirst();
    if (task)
        task->AddInUse();
    while (task) {
        CBaseTask* next = TaskList::Next(task);
        if (next)
            next->AddInUse();
        mutex.Unlock();

        if (!task->finished) {
            task->Tick(nowMs);
            task->ReleaseInUse();
        } else {
            CBaseTask* doomed = nullptr;
            mutex.Lock();
            // Only this walk holds it; every other hold is taken under the lock, so none can
            // appear between this check and the unlink.
            if (task->GetInUse() == 1 && tasks.Unlink(task))
                doomed = task;
            else
                task->ReleaseInUse();
            mutex.Unlock();
            delete doomed;
        }

        mutex.Lock();
        task = next;
    }
    mutex.Unlock();
}

CBaseTask* CTaskManager::FindTask(uint16_t transactionId)
{
    if (transactionId == 0)
        return nullptr;
    CNamedMutexLock lock(mutex);
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t)) {
        if (t->transactionId == transactionId) {
            if (t->finished)
                return nullptr;
            t->AddInUse();
            return t;
        }
    }
    return nullptr;
}

bool CTaskManager::DispatchReply(CZVMessage_Generic* reply)
{
    // Some reply-flagged codes have no transaction id at all; those match no task.
    auto* message = dynamic_cast<CZVMessage_Generic_Reply_Request*>(reply);
    if (!message)
        return false;
    CBaseTask* task = FindTask(message->transactionId);
    if (!task)
        return false;
    bool taken = false;
    if (task->requestCode & CBaseTask::kRequestCodeAcceptsReplies) {
        if (auto* smTask = dynamic_cast<CSMTask*>(task))
            taken = smTask->OnReply(message);
    }
    task->ReleaseInUse();
    return taken;
}

bool CTaskManager::IsListed(CBaseTask* task)
{
    if (!task)
        return false;
    CNamedMutexLock lock(mutex);
    return tasks.Contains(task);
}

bool CTaskManager::IsListed(const CRequestHandle& request)
{
    CBaseTask* task = request.Get();
    if (!task)
        return false;
    CNamedMutexLock lock(mutex);
    // The generation is read only once the address is known to hold a live task.
    return tasks.Contains(task) && task->GetGeneration() == request.GetGeneration();
}

bool CTaskManager::AbortRequest(const CRequestHandle& request)
{
    CNamedMutexLock lock(mutex);
    // Held across Abort, so Process cannot delete the task meanwhile.
    if (!IsListed(request))
        return false;
    request->Abort();
    return true;
}

void CTaskManager::AbortTask(CBaseTask* task)
{
    CNamedMutexLock lock(mutex);
    // Held across Abort, so Process cannot delete the task meanwhile.
    if (task && tasks.Contains(task))
        task->Abort();
}

void CTaskManager::AbortTaskWithContext(void* context)
{
    CNamedMutexLock lock(mutex);
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t)) {
        if (t->context == context && !t->ended && !t->finished) {
            t->Abort();
            return;
        }
    }
}

bool CTaskManager::HasTaskWithContext(void* context)
{
    CNamedMutexLock lock(mutex);
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t))
        if (t->context == context)
            return true;
    return false;
}

void CTaskManager::AbortTasksForDevice(const ZVNS::DeviceID& device)
{
    CNamedMutexLock lock(mutex);
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t)) {
        const ZVNS::DeviceID& d = t->target;
        if (!d.IsNull() && d.major == device.major && d.minor == device.minor && d.serial == device.serial)
            t->Abort();
    }
}

CBaseTask* CTaskManager::GetTaskAt(uint32_t index)
{
    CNamedMutexLock lock(mutex);
    CBaseTask* t = tasks.GetFirst();
    while (t && index--)
        t = TaskList::Next(t);
    if (t)
        t->AddInUse();
    return t;
}

CBaseTask* CTaskManager::FindFirstWhereIsDeviceIDTask()
{
    CNamedMutexLock lock(mutex);
    for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t)) {
        if (!t->finished && t->requestCode == kRequestCodeWhereIsDeviceID) {
            t->AddInUse();
            return t;
        }
    }
    return nullptr;
}

CBaseTask* CTaskManager::FindNextDuplicateTask(CBaseTask* task)
{
    CNamedMutexLock lock(mutex);
    if (!task || !tasks.Contains(task))
        return nullptr;
    for (CBaseTask* t = task; t; t = TaskList::Next(t)) {
        CBaseTask* before = TaskList::Previous(t);
        if (!t->finished && before && !before->finished && before->requestCode == t->requestCode) {
            t->AddInUse();
            return t;
        }
    }
    return nullptr;
}

void CTaskManager::RemoveAll()
{
    CBaseTask* chain = nullptr;
    {
        CNamedMutexLock lock(mutex);
        // OnEnd may start new tasks; they are appended and terminated by the same walk.
        for (CBaseTask* t = tasks.GetFirst(); t; t = TaskList::Next(t))
            t->Terminate();
        chain = tasks.GetFirst();
        tasks.Reset();
    }
    // Deleted outside the lock: a destructor releases its engine object, which may take other
    // locks. The list is already empty, so nobody can find these tasks any more.
    while (chain) {
        CBaseTask* next = chain->links.next;
        chain->links.previous = chain->links.next = nullptr;
        delete chain;
        chain = next;
    }
}

uint32_t CTaskManager::GetCount()
{
    CNamedMutexLock lock(mutex);
    return tasks.GetCount();
}

uint16_t CTaskManager::GetMaxCount()
{
    CNamedMutexLock lock(mutex);
    return maxCount;
}

uint16_t CTaskManager::GetNextTransactionId()
{
    CNamedMutexLock lock(mutex);
    return nextTransactionId;
}

void CTaskManager::SetNextTransactionId(uint16_t id)
{
    CNamedMutexLock lock(mutex);
    nextTransactionId = id ? id : kFirstTransactionId;
}

} // namespace ZVG
