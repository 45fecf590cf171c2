#pragma once
// Periodic worker threads. A worker calls its owner back once at start, then after every period
// or wake-up event, then once at the end. Owners implement IThreadNotificationHandler and embed a
// CWin32Thread; they never derive from it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ZVG {

class CNamedEvent;
class CThreadManager;

class IThreadNotificationHandler {
public:
    virtual ~IThreadNotificationHandler() = default;
    virtual void OnThreadStart() {}        // on the worker, before the first wait
    virtual void OnThreadTimeout() {}      // on the worker, a period passed without the event
    virtual void OnThreadEvent() {}        // on the worker, the wake-up event was signalled
    virtual void OnThreadStopRequest() {}  // on the caller of Stop / RequestStop
    virtual void OnThreadStop() {}         // on the worker, after its loop has ended
};

constexpr int32_t kThreadStateStopped = 0;
constexpr int32_t kThreadStateStopping = 1;
constexpr int32_t kThreadStateStarted = 2;

constexpr uint8_t kThreadPriorityBelowNormal = 0;
constexpr uint8_t kThreadPriorityNormal = 1;
constexpr uint8_t kThreadPriorityTimeCritical = 2;

constexpr uint32_t kDefaultThreadPeriodMs = 1000;
// How long Stop waits for a worker before it reports it as hung.
constexpr uint32_t kThreadStopTimeoutMs = 10000;

class CThread {
public:
    CThread() = default;
    virtual ~CThread() = default;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // True when a worker runs afterwards.
    virtual bool Start() = 0;
    virtual void Resume() = 0;
    virtual void Suspend() = 0;
    virtual void Stop() = 0;
    virtual void RequestStop() = 0;
    virtual void ApplyPriority() = 0;

    virtual void OnStart();
    virtual void OnTimeout();
    virtual void OnEvent();
    virtual void OnStopRequest();
    virtual void OnStop();

    // Handlers poll this to leave long callbacks early.
    bool IsStopRequested() const { return stopRequested.load(std::memory_order_acquire) != 0; }

    std::atomic<int32_t> state{kThreadStateStopped};
    std::atomic<uint8_t> stopRequested{0};
    std::atomic<uint8_t> running{0};

    // Set by the owner after construction and before Start.
    std::atomic<IThreadNotificationHandler*> handler{nullptr};
    CNamedEvent* event = nullptr;  // none: a pure period
    std::string name;              // kept in full here; the kernel keeps 15 bytes of it
    CThreadManager* manager = nullptr;
    uint32_t period = kDefaultThreadPeriodMs;
    uint8_t priority = kThreadPriorityNormal;
};

// The worker on a std::thread.
// Thread safety: Start, Stop, Suspend, Resume and destruction may come from any thread but the
// worker (they are serialised inside); Stop and RequestStop are also safe from the worker's own
// callbacks, where Stop only requests the end. An owner stops its worker in its own destructor,
// before its members go away.
// There is no safe way to end a thread from outside on this system:
// a worker that does not leave its loop within stopTimeoutMs of Stop is reported on stderr and
// then waited for, so no worker ever runs on the state of a destroyed owner.
class CWin32Thread : public CThread {
public:
    CWin32Thread();
    ~CWin32Thread() override;

    bool Start() override;
    // Suspension is cooperative: it takes effect before the worker's next callback.
    void Resume() override;
    void Suspend() override;
    void Stop() override;
    void RequestStop() override;
    void ApplyPriority() override;

    // Kernel id of the worker while one exists, else 0.
    int32_t GetThreadId() const { return m_threadId.load(std::memory_order_acquire); }
    // True from Start until the worker routine has ended.
    bool IsThreadAlive() const { return m_alive.load(std::memory_order_acquire); }

    // Stops that found a worker still running after stopTimeoutMs (process-wide).
    static uint32_t GetOverdueStopCount();

    uint32_t stopTimeoutMs = kThreadStopTimeoutMs;

private:
    void Routine();
    void StopLocked();
    bool IsWorkerThread() const;
    void WakeWorker();
    void IdleWait(uint32_t periodMs);
    void WaitWhileSuspended();

    std::mutex m_controlMutex;  // serialises Start, Stop and destruction
    std::thread m_thread;
    std::atomic<bool> m_alive{false};
    std::atomic<int32_t> m_threadId{0};

    // Guards the two flags below and the end of the worker; the worker's idle sleep and Stop's
    // wait for the end both wait on it.
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_suspended = false;
    bool m_threadIdKnown = false;
};

} // namespace ZVG
