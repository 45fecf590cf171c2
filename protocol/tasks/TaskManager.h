#pragma once
// The tasks of one engine core: started by the owners, ticked by the core's worker (Process),
// answered through DispatchReply, and deleted once finished and not held by any caller.
//
// Every operation that answers a task adds one to its inUse; the caller drops it with
// CBaseTask::ReleaseInUse when done. Ticks, sends and task callbacks of Process run outside the
// manager's lock; Abort, Terminate and MarkFinished take it (it is recursive).
#include <cstdint>

#include "protocol/runtime/NamedMutex.h"
#include "protocol/tasks/Task.h"
#include "protocol/runtime/ZVList.h"

namespace ZVG {

class CZVMessage_Generic;

class CTaskManager {
public:
    static constexpr const char* kMutexName = "TaskManagerMtx";
    static constexpr uint16_t kFirstTransactionId = 1;
    static constexpr uint16_t kRequestCodeWhereIsDeviceID = 0x1001;

    explicit CTaskManager(ITaskSender* sender);
    // Ends and deletes every task still listed (RemoveAll).
    virtual ~CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;

    // Sets the task's fields for a fresh start (one reference on `object` taken, start delay 50 ms)
    // and lists it. `completion` and `context` are the owner's, kept for it. Always true.
    static bool StartTask(CTrashCanItem* object, CTaskManager* manager, CBaseTask* task,
                          const ZVNS::DeviceID& target, void* completion, uint32_t timeoutMs,
                          uint32_t retries, void* context);
    // Lists the task and gives it a transaction id.
    bool AddTask(CBaseTask* task);

    // Ticks every task and deletes the finished ones nobody holds.
    void Process(uint32_t nowMs);

    // The unfinished listed task with that transaction id (inUse + 1), or none.
    CBaseTask* FindTask(uint16_t transactionId);
    // Hands a reply to the task that waits for its transaction id; true when the task took it.
    bool DispatchReply(CZVMessage_Generic* reply);

    // Abort on the task when it is listed.
    void AbortTask(CBaseTask* task);
    // Abort on the first task with that context that has not ended yet.
    void AbortTaskWithContext(void* context);
    bool HasTaskWithContext(void* context);
    // Abort on every task whose target has that major, minor and serial (any sub-index): a device
    // and all its sub-devices. Tasks with a null target are left alone.
    void AbortTasksForDevice(const ZVNS::DeviceID& device);

    // The index-th listed task (inUse + 1), or none.
    CBaseTask* GetTaskAt(uint32_t index);
    // The first unfinished where-is-device-id task (inUse + 1), or none.
    CBaseTask* FindFirstWhereIsDeviceIDTask();
    // From `task` onward, the first unfinished task with the same request code as the unfinished
    // task just before it in the list (inUse + 1), or none.
    CBaseTask* FindNextDuplicateTask(CBaseTask* task);

    // Terminate on every task, then deletes them all whatever their inUse.
    void RemoveAll();

    uint32_t GetCount();
    uint16_t GetMaxCount();
    uint16_t GetNextTransactionId();
    void SetNextTransactionId(uint16_t id); // for tests; 0 becomes 1
    ITaskSender* GetSender() const { return sender; }
    CNamedMutex& GetMutex() { return mutex; }
    bool IsListed(CBaseTask* task);
    // Whether the request's task is listed and is still the task the handle was made for.
    bool IsListed(const CRequestHandle& request);
    // Abort on the request's task when IsListed holds; answers that.
    bool AbortRequest(const CRequestHandle& request);

private:
    friend class CBaseTask;
    using TaskList = ZVList<CBaseTask, &CBaseTask::links>;

    // Under the lock: a free transaction id for the task, advancing past every id in use.
    void AssignTransactionId(CBaseTask* task);
    bool IsTransactionIdTaken(uint16_t id);
    // Under the lock: whether the task sits in this list (its links say so without a walk).
    bool IsLinked(CBaseTask* task) const { return task->links.previous || tasks.GetFirst() == task; }

    TaskList tasks;
    // Taken under the owning engine's lock, never the other way round (CVESKCore::m_lock has the
    // lock order); task ends run under it.
    CNamedMutex mutex{kMutexName};
    uint16_t nextTransactionId = kFirstTransactionId;
    uint16_t maxCount = 0;
    ITaskSender* sender;
};

} // namespace ZVG
