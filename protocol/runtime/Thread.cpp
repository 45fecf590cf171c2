#include "protocol/runtime/Thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/base/ThreadSupport.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/SystemInfo.h"
#include "protocol/runtime/ThreadManager.h"

namespace ZVG {

namespace {

std::atomic<uint32_t> g_overdueStops{0};

} // namespace

// ---- CThread callbacks -----------------------------------------------------------------------

void CThread::OnStart()
{
    if (manager)
        manager->Add(this);
    if (IThreadNotificationHandler* h = handler.load(std::memory_order_acquire))
        h->OnThreadStart();
    state.store(kThreadStateStarted);
}

void CThread::OnTimeout()
{
    if (IThreadNotificationHandler* h = handler.load(std::memory_order_acquire))
        h->OnThreadTimeout();
}

void CThread::OnEvent()
{
    if (IThreadNotificationHandler* h = handler.load(std::memory_order_acquire))
        h->OnThreadEvent();
}

void CThread::OnStopRequest()
{
    if (IThreadNotificationHandler* h = handler.load(std::memory_order_acquire))
        h->OnThreadStopRequest();
}

void CThread::OnStop()
{
    if (state.load() == kThreadStateStopped)
        return;
    if (IThreadNotificationHandler* h = handler.load(std::memory_order_acquire))
        h->OnThreadStop();
    state.store(kThreadStateStopped);
    if (manager)
        manager->Remove(this);
}

// ---- CWin32Thread ----------------------------------------------------------------------------

CWin32Thread::CWin32Thread() { CheckWindowsXP(); }

CWin32Thread::~CWin32Thread()
{
    // No callbacks reach the owner while it is being torn down.
    handler.store(nullptr, std::memory_order_release);
    if (IsWorkerThread()) {
        // Destroyed from its own callback: the routine will return into freed memory. Nothing can
        // make that safe here; say so loudly so the owner gets fixed.
        std::fprintf(stderr, "ZVG: thread \"%s\" destroyed from its own callback\n", name.c_str());
        stopRequested.store(1, std::memory_order_release);
        m_thread.detach();
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (running.load() && state.load() == kThreadStateStarted)
        state.store(kThreadStateStopping);
    // Always waits for the worker, whatever its state: it must not outlive this object.
    StopLocked();
}

bool CWin32Thread::Start()
{
    if (IsWorkerThread())
        return true;  // a worker cannot restart itself; it is running
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (state.load() == kThreadStateStarted) {
        state.store(kThreadStateStopping);
        StopLocked();
    }
    if (m_alive.load())
        return true;
    if (m_thread.joinable())
        m_thread.join();  // a worker that has ended on its own

    // Set here, before the worker exists, so a Stop that comes before the worker's first
    // instruction is neither lost nor mistaken for an ended worker.
    stopRequested.store(0);
    running.store(1);
    m_alive.store(true);
    m_threadId.store(0);
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_suspended = true;  // created suspended: the priority is applied before it runs
        m_threadIdKnown = false;
    }
    try {
        m_thread = std::thread(&CWin32Thread::Routine, this);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "ZVG: cannot create thread \"%s\": %s\n", name.c_str(), error.what());
        running.store(0);
        m_alive.store(false);
        return false;
    }
    {
        std::unique_lock<std::mutex> gate(m_gateMutex);
        m_gate.wait(gate, [this] { return m_threadIdKnown; });
    }
    ApplyPriority();
    state.store(kThreadStateStarted);
    Resume();
    return true;
}

void CWin32Thread::Resume()
{
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_suspended = false;
    }
    m_gate.notify_all();
}

void CWin32Thread::Suspend()
{
    if (!m_alive.load())
        return;
    std::lock_guard<std::mutex> gate(m_gateMutex);
    m_suspended = true;
}

void CWin32Thread::Stop()
{
    if (IsWorkerThread()) {
        // Waiting for itself would never end; the loop ends after this callback.
        RequestStop();
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopLocked();
}

void CWin32Thread::StopLocked()
{
    if (!m_thread.joinable())
        return;
    if (m_alive.load()) {
        stopRequested.store(1, std::memory_order_release);
        OnStopRequest();
        if (event)
            event->Set();
        WakeWorker();
        // A real-time wait on purpose: an injected clock may stand still while the worker runs.
        std::unique_lock<std::mutex> gate(m_gateMutex);
        auto ended = [this] { return running.load(std::memory_order_acquire) == 0; };
        if (!m_gate.wait_for(gate, std::chrono::milliseconds(stopTimeoutMs), ended)) {
            std::fprintf(stderr,
                         "ZVG: thread \"%s\" has not stopped within %u ms; it cannot be ended "
                         "safely, waiting for it\n",
                         name.c_str(), stopTimeoutMs);
            g_overdueStops.fetch_add(1);
            m_gate.wait(gate, ended);
        }
    }
    m_thread.join();
    running.store(0);
    m_alive.store(false);
    m_threadId.store(0);
}

void CWin32Thread::RequestStop()
{
    OnStopRequest();
    stopRequested.store(1, std::memory_order_release);
    if (event)
        event->Set();
    WakeWorker();
}

void CWin32Thread::ApplyPriority()
{
    const int32_t threadId = m_threadId.load();
    if (threadId == 0)
        return;
    ZPlatform::ThreadPriorityLevel level = ZPlatform::ThreadPriorityLevel::Normal;
    if (priority == kThreadPriorityTimeCritical) {
        if (IsWindowsXP())
            return;
        level = ZPlatform::ThreadPriorityLevel::TimeCritical;
    } else if (priority == kThreadPriorityBelowNormal) {
        level = ZPlatform::ThreadPriorityLevel::BelowNormal;
    }
    // Best effort: without the privilege to raise a thread it keeps its level.
    ZPlatform::SetThreadPriorityLevel(threadId, level);
}

uint32_t CWin32Thread::GetOverdueStopCount() { return g_overdueStops.load(); }

bool CWin32Thread::IsWorkerThread() const
{
    const int32_t threadId = m_threadId.load();
    return threadId != 0 && threadId == ZPlatform::CurrentThreadId();
}

void CWin32Thread::WakeWorker()
{
    {
        // Taking the gate orders the flag change before any wait that checks it.
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_suspended = false;
    }
    m_gate.notify_all();
}

void CWin32Thread::IdleWait(uint32_t periodMs)
{
    if (periodMs == 0) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> gate(m_gateMutex);
    auto stop = [this] { return stopRequested.load(std::memory_order_acquire) != 0; };
    if (periodMs == kInfinite)
        m_gate.wait(gate, stop);
    else
        m_gate.wait_for(gate, std::chrono::milliseconds(periodMs), stop);
}

void CWin32Thread::WaitWhileSuspended()
{
    std::unique_lock<std::mutex> gate(m_gateMutex);
    m_gate.wait(gate, [this] { return !m_suspended || stopRequested.load(std::memory_order_acquire) != 0; });
}

void CWin32Thread::Routine()
{
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_threadId.store(ZPlatform::CurrentThreadId(), std::memory_order_release);
        m_threadIdKnown = true;
    }
    m_gate.notify_all();
    WaitWhileSuspended();
    if (!name.empty())
        ZPlatform::SetCurrentThreadName(name.c_str());

    OnStart();
    while (!stopRequested.load(std::memory_order_acquire)) {
        bool signalled = false;
        if (event)
            signalled = event->Wait(period);
        else
            IdleWait(period);
        if (stopRequested.load(std::memory_order_acquire))
            break;
        WaitWhileSuspended();
        if (stopRequested.load(std::memory_order_acquire))
            break;
        if (signalled)
            OnEvent();
        else
            OnTimeout();
    }
    OnStop();
    {
        std::lock_guard<std::mutex> gate(m_gateMutex);
        m_alive.store(false, std::memory_order_release);
        running.store(0, std::memory_order_release);
    }
    m_gate.notify_all();
}

} // namespace ZVG
