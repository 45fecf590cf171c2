/*
 * Checks a worker thread object that calls its handler on start, after each period without a
 * signal, when its event is set, on a stop request and on stop. The object can register itself in
 * a thread manager and names its kernel thread. RecordingHandler logs each callback with the
 * calling thread's kernel id and the real time, and lets the test block on a condition variable
 * until a count is reached. Tests set the public fields before Start, then drive Start, Stop,
 * Suspend and Resume. They check callback order, timing bounds, manager contents, kernel names and
 * nice levels.
 */
#include "protocol/runtime/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/OSVersion.h"
#include "platform/base/ThreadSupport.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/SystemInfo.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// Real wall time in milliseconds; the workers run in real time, so the timing bounds are checked
// against it.
uint64_t RealMs() { return ZPlatform::SystemClock().Milliseconds(); }

// Generous limit for anything a worker should do "at once" on a loaded, sanitised CI machine.
constexpr auto kPatience = 10s;

// Records every callback with the kernel id of the thread it ran on.
class RecordingHandler : public ZVG::IThreadNotificationHandler {
public:
    // One callback: its name, the thread it ran on, and when it was recorded.
    struct Call {
        std::string what;
        int32_t threadId;
        uint64_t atMs;
    };

    void OnThreadStart() override { Record("start"); }
    void OnThreadTimeout() override
    {
        // Runs the test's hook before recording, so a hook that blocks also delays the recorded
        // time-out until it returns.
        if (onTimeout)
            onTimeout();
        Record("timeout");
    }
    void OnThreadEvent() override { Record("event"); }
    void OnThreadStopRequest() override { Record("stoprequest"); }
    void OnThreadStop() override { Record("stop"); }

    // Counts under the lock because the worker appends concurrently.
    int Count(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Call& c : m_calls)
            n += c.what == what;
        return n;
    }
    // Returns a copy, so the caller can inspect it while the worker keeps recording.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const Call& c : Calls())
            names.push_back(c.what);
        return names;
    }
    // Returns false if the count is not reached within kPatience. The predicate is checked again
    // on every notification and on spurious wake-ups.
    bool WaitForCount(const std::string& what, int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] {
            int seen = 0;
            for (const Call& c : m_calls)
                seen += c.what == what;
            return seen >= n;
        });
    }

    std::function<void()> onTimeout;

private:
    // Appends under the lock and notifies after releasing it, so a woken waiter does not block
    // straight away on the same mutex.
    void Record(const char* what)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({what, ZPlatform::CurrentThreadId(), RealMs()});
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Reads the kernel's name for one thread of this process; a missing file yields an empty string.
std::string ReadComm(int32_t threadId)
{
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(Win32Thread, PeriodicWorkerTimesOutAtItsPeriodAndStopsCleanly)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    // These are the defaults of a freshly built thread object.
    EXPECT_EQ(thread.period, ZVG::kDefaultThreadPeriodMs);
    EXPECT_EQ(thread.priority, ZVG::kThreadPriorityNormal);
    thread.handler = &handler;
    thread.name = "Periodic";
    thread.period = 20;

    const uint64_t started = RealMs();
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(thread.state.load(), ZVG::kThreadStateStarted);
    // The start call comes first, so three time-outs make at least four recorded calls.
    ASSERT_TRUE(handler.WaitForCount("timeout", 3));
    const std::vector<RecordingHandler::Call> calls = handler.Calls();
    ASSERT_GE(calls.size(), 4u);
    // Never early: three periods at least lie between the start and the third time-out.
    EXPECT_GE(calls[3].atMs - started, 3u * 20u);
    const int32_t worker = thread.GetThreadId();
    EXPECT_NE(worker, 0);
    EXPECT_NE(worker, ZPlatform::CurrentThreadId());

    thread.Stop();
    // Each time-out needs a full period of waiting, so there cannot be more than fit.
    EXPECT_LE(handler.Count("timeout"), static_cast<int>((RealMs() - started) / 20 + 1));
    EXPECT_EQ(thread.state.load(), ZVG::kThreadStateStopped);
    EXPECT_EQ(thread.running.load(), 0);
    EXPECT_FALSE(thread.IsThreadAlive());
    EXPECT_EQ(handler.Count("event"), 0);

    const std::vector<RecordingHandler::Call> all = handler.Calls();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all.front().what, "start");
    EXPECT_EQ(all.front().threadId, worker);
    // The stop request runs on the thread that calls Stop, here the test thread, while stop is the
    // worker's own final call.
    EXPECT_EQ(all[all.size() - 2].what, "stoprequest");
    EXPECT_EQ(all[all.size() - 2].threadId, ZPlatform::CurrentThreadId());
    EXPECT_EQ(all.back().what, "stop");
    EXPECT_EQ(all.back().threadId, worker);

    // Once Stop has returned, no further callback arrives: the count stays the same across three
    // periods.
    const int calls_after_stop = static_cast<int>(all.size());
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(static_cast<int>(handler.Calls().size()), calls_after_stop);
}

TEST(Win32Thread, EventWakesTheWorkerAtOnceAndStopDoesNotWaitForThePeriod)
{
    RecordingHandler handler;
    // The worker waits on this event as well as on its period.
    ZVG::CNamedEvent event("WorkerEvt");
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.event = &event;
    thread.name = "Evented";
    thread.period = 60000;  // a time-out would make every wait below fail
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("start", 1));

    for (int i = 1; i <= 3; ++i) {
        const uint64_t before = RealMs();
        event.Set();
        ASSERT_TRUE(handler.WaitForCount("event", i));
        // Each Set wakes the worker long before the 60 s period could end.
        EXPECT_LT(RealMs() - before, 10000u);
    }
    EXPECT_EQ(handler.Count("timeout"), 0);

    const uint64_t before = RealMs();
    thread.Stop();
    // Stop returns long before the period would end, so it cuts the wait short.
    EXPECT_LT(RealMs() - before, 10000u);
    EXPECT_EQ(handler.Count("event"), 3);  // the stop signal is not reported as an event
    EXPECT_EQ(handler.Count("stop"), 1);
}

TEST(Win32Thread, StopWithoutEventEndsTheWaitEarly)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.period = 60000;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("start", 1));
    // Without an event, Stop still interrupts the 60 s wait.
    const uint64_t before = RealMs();
    thread.Stop();
    EXPECT_LT(RealMs() - before, 10000u);
    // No time-out or event comes before the stop request.
    EXPECT_EQ(handler.Names(), (std::vector<std::string>{"start", "stoprequest", "stop"}));
}

TEST(Win32Thread, StopOfANeverStartedThreadReturnsAtOnceWithoutCallbacks)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    const uint64_t before = RealMs();
    thread.Stop();
    // With nothing to stop, Stop returns without waiting and without callbacks.
    EXPECT_LT(RealMs() - before, 1000u);
    EXPECT_TRUE(handler.Calls().empty());
    EXPECT_EQ(thread.state.load(), ZVG::kThreadStateStopped);
}

// A Stop that comes before the new worker has run a single instruction must still end it.
TEST(Win32Thread, ImmediateStopAfterStartAlwaysEndsTheWorker)
{
    ZVG::CThreadManager manager;
    // Fifty rounds give the race between the new worker's first step and Stop many chances to
    // show.
    for (int i = 0; i < 50; ++i) {
        RecordingHandler handler;
        ZVG::CWin32Thread thread;
        thread.handler = &handler;
        thread.manager = &manager;
        thread.period = 0;  // as busy as a worker gets
        ASSERT_TRUE(thread.Start());
        thread.Stop();
        EXPECT_FALSE(thread.IsThreadAlive());
        // Even when stopped at once, the worker reports its start exactly once before stopping.
        EXPECT_EQ(handler.Count("start"), 1);
        EXPECT_EQ(handler.Count("stop"), 1);
        // The worker has left the manager by the time Stop returns.
        EXPECT_EQ(manager.GetCount(), 0u);
    }
}

TEST(Win32Thread, StartOnAStartedThreadStopsItFirstAndAStoppedThreadRestarts)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.period = 5;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("timeout", 1));

    ASSERT_TRUE(thread.Start());  // restart: stop, then a new worker
    ASSERT_TRUE(handler.WaitForCount("start", 2));
    // The first worker was stopped before the second one started.
    EXPECT_EQ(handler.Count("stop"), 1);
    ASSERT_TRUE(handler.WaitForCount("timeout", 2));

    thread.Stop();
    EXPECT_EQ(handler.Count("stop"), 2);
    // A stopped thread object can start again with a new worker.
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("start", 3));
    EXPECT_NE(thread.GetThreadId(), 0);
    thread.Stop();
    EXPECT_EQ(handler.Count("stop"), 3);
}

TEST(Win32Thread, AWorkerCanEndItselfFromItsCallback)
{
    // Holds the thread so that the hook can stop it from inside the worker's own callback.
    struct SelfStopping : RecordingHandler {
        ZVG::CWin32Thread* thread = nullptr;
        std::atomic<int> ticks{0};
    } handler;
    ZVG::CWin32Thread thread;
    handler.thread = &thread;
    handler.onTimeout = [&] {
        if (++handler.ticks == 2)
            thread.Stop();  // on its own thread: must not wait for itself
    };
    thread.handler = &handler;
    thread.period = 5;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("stop", 1));
    EXPECT_EQ(handler.ticks.load(), 2);
    // Stop called on the worker returned without waiting, so the test polls until the worker has
    // ended.
    while (thread.IsThreadAlive())
        std::this_thread::sleep_for(1ms);
    thread.Stop();  // the worker has ended: nothing more is reported
    // The only stop request came from the callback's own Stop.
    EXPECT_EQ(handler.Count("stoprequest"), 1);
    ASSERT_TRUE(thread.Start());  // and a new one can be started
    ASSERT_TRUE(handler.WaitForCount("start", 2));
}

// There is no forced termination: a hung worker is reported, then waited for, so it never runs
// on a destroyed owner.
TEST(Win32Thread, StopReportsAnOverdueWorkerAndStillWaitsForIt)
{
    RecordingHandler handler;
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    handler.onTimeout = [&] {
        blocked = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    };
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.name = "Hung";
    thread.period = 1;
    // After this many milliseconds of waiting, Stop counts the worker as overdue.
    thread.stopTimeoutMs = 30;
    ASSERT_TRUE(thread.Start());
    // Waits until the worker is stuck inside its callback.
    while (!blocked.load())
        std::this_thread::sleep_for(1ms);

    // The overdue count is shared by all thread objects, so the test compares against its value
    // from before this Stop.
    const uint32_t overdueBefore = ZVG::CWin32Thread::GetOverdueStopCount();
    // The worker stays hung until Stop has reported it overdue.
    std::thread releaser([&] {
        ZTest::WaitFor([&] { return ZVG::CWin32Thread::GetOverdueStopCount() != overdueBefore; }, 30000);
        release = true;
    });
    const uint64_t before = RealMs();
    thread.Stop();
    const uint64_t took = RealMs() - before;
    // Read before the join: it is true only if the releaser set it while Stop was still waiting,
    // so Stop kept waiting after reporting.
    const bool releasedBeforeStopReturned = release.load();
    releaser.join();
    EXPECT_TRUE(releasedBeforeStopReturned);
    // At least the stop time-out passed before Stop returned.
    EXPECT_GE(took, 30u);
    EXPECT_EQ(ZVG::CWin32Thread::GetOverdueStopCount(), overdueBefore + 1);
    EXPECT_EQ(handler.Count("stop"), 1);  // it ended normally, callbacks and all
    EXPECT_FALSE(thread.IsThreadAlive());
}

TEST(Win32Thread, DestructionStopsTheWorkerWithoutCallingTheOwner)
{
    RecordingHandler handler;
    ZVG::CThreadManager manager;
    {
        ZVG::CWin32Thread thread;
        thread.handler = &handler;
        thread.manager = &manager;
        thread.period = 5;
        ASSERT_TRUE(thread.Start());
        ASSERT_TRUE(handler.WaitForCount("timeout", 1));
    }
    // Leaving the scope destroys the running thread, and neither a stop request nor a stop reaches
    // the handler.
    EXPECT_EQ(handler.Count("stop"), 0);
    EXPECT_EQ(handler.Count("stoprequest"), 0);
    EXPECT_EQ(manager.GetCount(), 0u);  // it still left the manager
}

TEST(Win32Thread, SuspendHoldsCallbacksUntilResumeAndStopEndsASuspendedWorker)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.period = 2;
    std::atomic<int> entered{0};
    // Counts entries into the callback before they are recorded, so equal counts mean no callback
    // is still under way.
    handler.onTimeout = [&] { ++entered; };
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(handler.WaitForCount("timeout", 1));
    thread.Suspend();
    // A callback already under way finishes.
    ASSERT_TRUE(ZTest::WaitFor([&] { return handler.Count("timeout") == entered.load(); }, 10000));
    const int held = handler.Count("timeout");
    std::this_thread::sleep_for(50ms); // a suspended worker stays quiet (the behaviour itself)
    EXPECT_EQ(handler.Count("timeout"), held);
    thread.Resume();
    // After Resume, time-outs flow again: two more beyond the held count.
    ASSERT_TRUE(handler.WaitForCount("timeout", held + 2));

    thread.Suspend();
    const uint64_t before = RealMs();
    // Stop still ends a suspended worker promptly and delivers its stop callback.
    thread.Stop();
    EXPECT_LT(RealMs() - before, 10000u);
    EXPECT_EQ(handler.Count("stop"), 1);
}

// A fake version query for the priority test, separate from the one in the system-info tests.
ZPlatform::OSVersionInfo g_version;
bool FakeVersion(ZPlatform::OSVersionInfo* info)
{
    *info = g_version;
    return true;
}

// Starts a worker at the given priority and waits for its start callback, so the kernel thread
// exists. It then reads the worker's nice value by kernel id and stops it. -100 lies outside the
// Linux nice range, so a value that was never read cannot pass for a level.
int NiceOfWorker(uint8_t priority)
{
    RecordingHandler handler;
    ZVG::CWin32Thread thread;
    thread.handler = &handler;
    thread.priority = priority;
    thread.period = 60000;
    EXPECT_TRUE(thread.Start());
    EXPECT_TRUE(handler.WaitForCount("start", 1));
    int nice = -100;
    EXPECT_TRUE(ZPlatform::GetThreadNice(thread.GetThreadId(), &nice));
    thread.Stop();
    return nice;
}

TEST(Win32Thread, PriorityLevels)
{
    int base = 0;
    ASSERT_TRUE(ZPlatform::GetThreadNice(ZPlatform::CurrentThreadId(), &base));
    // The expected values are fixed nice levels, which hold only when the process itself runs at
    // the normal one.
    if (base != ZPlatform::kNiceNormal)
        GTEST_SKIP() << "the test process runs at nice " << base << "; the levels are checked at nice 0";
    EXPECT_EQ(NiceOfWorker(ZVG::kThreadPriorityBelowNormal), ZPlatform::kNiceBelowNormal);
    EXPECT_EQ(NiceOfWorker(ZVG::kThreadPriorityNormal), ZPlatform::kNiceNormal);

    // Time-critical on XP leaves the thread at normal priority (the thread object checks the
    // version when it is built).
    g_version = ZPlatform::OSVersionInfo{true, 5, 1, false, "", ""};
    // Installed before NiceOfWorker builds its thread object; the previous query is put back right
    // after.
    ZPlatform::OSVersionQuery previous = ZPlatform::SetOSVersionQuery(&FakeVersion);
    EXPECT_EQ(NiceOfWorker(ZVG::kThreadPriorityTimeCritical), ZPlatform::kNiceNormal);
    ZPlatform::SetOSVersionQuery(previous);
    // Refreshes the XP flag from the restored query, so this test and later ones see the real,
    // non-XP host.
    ZVG::CheckWindowsXP();
    EXPECT_FALSE(ZVG::IsWindowsXP());
}

TEST(ThreadManager, ListsRunningWorkersByFullNameAndTheKernelKeepsFifteenBytes)
{
    ZVG::CThreadManager manager;
    // The manager's mutex carries a fixed name.
    EXPECT_STREQ(manager.GetMutex().GetName(), "ThreadManagerMtx");
    RecordingHandler h1, h2;
    ZVG::CNamedEvent event("VESKEvt");
    ZVG::CWin32Thread core, link;
    core.handler = &h1;
    core.event = &event;
    core.name = "VESK Thread";
    core.manager = &manager;
    core.period = 250;
    link.handler = &h2;
    link.name = "TCP/IP Message Link ZUZ";
    link.manager = &manager;
    link.period = 60000;

    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(h1.WaitForCount("start", 1));
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(h2.WaitForCount("start", 1));

    // Both workers are registered, in the order they started.
    EXPECT_EQ(manager.GetCount(), 2u);
    EXPECT_EQ(manager.GetThreadNames(),
              (std::vector<std::string>{"VESK Thread", "TCP/IP Message Link ZUZ"}));
    // GetThreadAt returns the thread objects themselves, and null past the end.
    EXPECT_EQ(manager.GetThreadAt(0), &core);
    EXPECT_EQ(manager.GetThreadAt(1), &link);
    EXPECT_EQ(manager.GetThreadAt(2), nullptr);
    std::string name;
    EXPECT_TRUE(manager.GetThreadNameAt(1, &name));
    EXPECT_EQ(name, "TCP/IP Message Link ZUZ");
    // An index past the end returns false.
    EXPECT_FALSE(manager.GetThreadNameAt(2, &name));

    EXPECT_EQ(ReadComm(core.GetThreadId()), "VESK Thread");
    // The kernel keeps at most 15 bytes of a thread name, so the second name is cut to "TCP/IP
    // Message ", while the manager keeps the whole name.
    EXPECT_EQ(ReadComm(link.GetThreadId()), "TCP/IP Message ");

    core.Stop();
    // Stopping a worker removes it from the manager, and the remaining workers keep their order.
    EXPECT_EQ(manager.GetThreadNames(), (std::vector<std::string>{"TCP/IP Message Link ZUZ"}));
    EXPECT_EQ(manager.GetThreadAt(0), &link);
    link.Stop();
    EXPECT_EQ(manager.GetCount(), 0u);
    EXPECT_GE(manager.GetMutex().GetStatistics().GetCount(), 4u);  // two adds, two removals
}

} // namespace
