#pragma once
// Request tasks: an object that sends a request after a short start delay, waits for the reply
// carrying its transaction id, resends with a new id and a doubled time-out when none comes, and
// finally reports success or failure to its owner. The task manager (TaskManager.h) holds, ticks
// and deletes them.
//
// Lifetime: the owner creates a task with new and starts it with CTaskManager::StartTask; from then
// on the manager owns it and deletes it once it has finished and no caller holds it (inUse).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/ValueTypes.h"
#include "protocol/runtime/ZVList.h"

namespace ZVG {

class CPacket;
class CTaskManager;
class CTrashCanItem;
class CZVMessage_Generic_Reply_Request;

// What the task manager sends through: the engine core implements it.
class ITaskSender {
public:
    virtual ~ITaskSender() = default;
    // Hands the frame to the send path; false when it was not accepted. The frame stays the
    // caller's.
    virtual bool SendTaskFrame(CPacket& frame) = 0;
    // Wakes the worker that runs CTaskManager::Process.
    virtual void WakeWorker() = 0;
};

class CBaseTask {
public:
    static constexpr uint16_t kDefaultStartDelayMs = 50;
    static constexpr uint16_t kStartDelayNow = 0;
    static constexpr uint16_t kStartDelayHold = 0xFFFF; // never sent by the tick
    static constexpr uint32_t kNoTimeout = 0;
    // Request-code bit of a task that accepts replies (a CSMTask).
    static constexpr uint16_t kRequestCodeAcceptsReplies = 0x2000;

    CBaseTask(uint16_t requestCode, const char* name);
    // Releases the engine object the task worked for.
    virtual ~CBaseTask();
    CBaseTask(const CBaseTask&) = delete;
    CBaseTask& operator=(const CBaseTask&) = delete;

    // Called on every tick that leaves the task unfinished, with the elapsed ms of the current
    // attempt (0 before the first send).
    virtual void OnTick(uint32_t elapsedMs) { (void)elapsedMs; }
    // Builds and sends the request frame (through SendFrame, which aborts on refusal).
    virtual void Send() = 0;
    // failed: true when the task ended without an answer (time-out, send failure, abort), false
    // when it ends quietly (manager shutdown).
    virtual void OnEnd(bool failed) = 0;
    // Reports read `name` directly; this stays empty for every task of the system.
    virtual ZVNS::UTF8String GetName();

    // Ends the task as failed: OnEnd(true) once, then finished. Nothing when it already ended or
    // finished.
    void Abort();
    // Ends the task quietly: OnEnd(false) once, then finished.
    void Terminate();
    // The task is done; the manager deletes it once nobody holds it.
    void MarkFinished();

    // Callers that got the task from a manager lookup drop their hold with this.
    void AddInUse() { inUse.fetch_add(1, std::memory_order_acq_rel); }
    void ReleaseInUse() { inUse.fetch_sub(1, std::memory_order_acq_rel); }

    uint32_t GetPhaseStart() const { return phaseStart; }
    uint32_t GetTimeoutMs() const { return timeoutMs; }
    uint32_t GetRetries() const { return retries; }
    int32_t GetInUse() const { return inUse.load(std::memory_order_acquire); }
    uint16_t GetTransactionId() const { return transactionId; }
    uint16_t GetRequestCode() const { return requestCode; }
    uint32_t GetLastTickMs() const { return lastTickMs; }
    void* GetContext() const { return context; }
    // The user field: an application-link server keeps its call id here.
    void SetContext(void* value) { context = value; }
    void* GetCompletion() const { return completion; }
    CTaskManager* GetManager() const { return manager; }
    CTrashCanItem* GetObject() const { return object.Get(); }
    const char* GetTaskName() const { return name; }
    const ZVNS::DeviceID& GetTarget() const { return target; }
    bool IsStarted() const { return started != 0; }
    bool IsFinished() const { return finished != 0; }
    bool HasEnded() const { return ended != 0; }
    uint16_t GetStartDelayMs() const { return startDelayMs; }
    void SetStartDelayMs(uint16_t ms) { startDelayMs = ms; }
    // Microseconds from the first send to the finish once finished; the first send's time before.
    uint64_t GetElapsedUs() const { return elapsedUs; }
    // Given at construction, never twice in a process: it tells this task from a later one that
    // happens to get the same memory.
    uint64_t GetGeneration() const { return generation; }

    ZVListLinks<CBaseTask> links; // the manager's list

protected:
    // Hands the frame to the manager's sender; a refused frame aborts the task at once.
    bool SendFrame(CPacket& frame);

    uint32_t phaseStart = 0; // 0 = not yet ticked
    uint32_t timeoutMs = 0;  // 0 = wait for ever; doubled on every resend
    uint32_t retries = 0;    // resends left
    std::atomic<int32_t> inUse{0};
    uint16_t transactionId = 0;
    uint16_t requestCode;
    uint32_t lastTickMs = 0;
    ITaskSender* sender = nullptr;
    void* context = nullptr;
    CTaskManager* manager = nullptr;
    CRefPtr<CTrashCanItem> object;
    const char* name;
    ZVNS::DeviceID target; // null for broadcast requests
    uint8_t started = 0;
    // Set by MarkFinished / Abort on whichever thread ends the task, read by the worker's walk.
    std::atomic<uint8_t> finished{0};
    std::atomic<uint8_t> ended{0};
    uint16_t startDelayMs = kDefaultStartDelayMs;
    void* completion = nullptr; // the owner's result target (the engine's return handler)
    uint64_t elapsedUs = 0;
    const uint64_t generation;

private:
    friend class CTaskManager;
    void End(bool failed);
    // One step of the task's life, outside the manager's lock.
    void Tick(uint32_t nowMs);
};

// A task that can take replies: the manager routes a reply with its transaction id here when its
// request code carries kRequestCodeAcceptsReplies.
class CSMTask : public CBaseTask {
public:
    CSMTask(uint16_t requestCode, const char* name) : CBaseTask(requestCode, name) {}
    // True when the reply was taken as the task's answer.
    virtual bool OnReply(CZVMessage_Generic_Reply_Request* message) = 0;
};

// What an application holds for a request: the task and the task's generation. A task's memory
// may be given to a newer task once the old one is deleted; the generation keeps a stale handle
// from naming the newer request. Made from a live task only (the engine does so when it starts a
// request and in every result call); the task may be reached through the handle only while it is
// known to live: during a result call, or under the manager's lock once IsListed said so.
class CRequestHandle {
public:
    CRequestHandle() = default;
    CRequestHandle(std::nullptr_t) {}
    CRequestHandle(CBaseTask* task) : m_task(task), m_generation(task ? task->GetGeneration() : 0) {}

    CBaseTask* Get() const { return m_task; }
    CBaseTask* operator->() const { return m_task; }
    uint64_t GetGeneration() const { return m_generation; }
    explicit operator bool() const { return m_task != nullptr; }
    friend bool operator==(const CRequestHandle&, const CRequestHandle&) = default;

private:
    CBaseTask* m_task = nullptr;
    uint64_t m_generation = 0;
};

} // namespace ZVG
