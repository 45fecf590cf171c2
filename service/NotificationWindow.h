#pragma once
// The service's watcher of device changes and of resume from sleep (the "hidden window" thread).
// A burst of device changes becomes one re-scan request once 500 ms pass without a new change,
// seen at the next 250 ms wake-up; a resume resets the node's network control so that it re-joins
// its neighbours. Started after the core, stopped before it.
//
// Threads: everything but Start and Stop runs on the watcher's own thread "ZVSMsgOnlyWnd"; the
// pending flag and its tick need no lock for that reason. Stop blocks until the thread has ended.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/ResumeDetector.h"
#include "platform/base/UEventListener.h"
#include "protocol/runtime/Thread.h"

constexpr char kNotificationWindowName[] = "ZVSMsgOnlyWnd";
constexpr uint32_t kNotificationWaitMs = 250;
constexpr uint32_t kDeviceChangeQuietMs = 500;

// The events handed to the core.
constexpr int kSystemEventDevicesChanged = 0;
constexpr int kSystemEventResumed = 1;

// Start's results.
enum class [[nodiscard]] ENotificationWindowResult : int {
    kNotificationWindowStarted = 0,
    kNotificationWindowFailed = 1,
};
using enum ENotificationWindowResult;

// What the watcher drives: the core in the service (which takes its own lock), a recorder in tests.
class ISystemEventTarget {
public:
    virtual ~ISystemEventTarget() = default;
    virtual void OnSystemEvent(int event) = 0;
};

class CNotificationWindow : public ZVG::IThreadNotificationHandler {
public:
    // Null arguments take the machine's uevent listener and clocks.
    explicit CNotificationWindow(std::unique_ptr<ZPlatform::IDeviceChangeSource> source = nullptr,
                                 std::unique_ptr<ZPlatform::CResumeDetector> resume = nullptr);
    ~CNotificationWindow() override;
    CNotificationWindow(const CNotificationWindow&) = delete;
    CNotificationWindow& operator=(const CNotificationWindow&) = delete;

    // Clears the pending flag and starts the thread for the target. kNotificationWindowFailed (after
    // Stop) when the thread cannot be created. A null target lets the thread end at once.
    ENotificationWindowResult Start(ISystemEventTarget* target);
    // Ends the thread and waits for it; nothing when none was started.
    void Stop();

    // The window procedure's cases, on the watcher's thread.
    void OnDeviceChange();
    void OnPowerResume();
    // A wait ran out: the pending burst is reported once it has been quiet long enough.
    void OnWaitTimeout();

    bool IsRunning() const { return m_thread.IsThreadAlive(); }
    // The source could not be opened: the thread ended at once.
    bool HasOpenFailed() const { return m_openFailed.load() != 0; }

    void OnThreadStart() override;
    void OnThreadTimeout() override;
    void OnThreadStopRequest() override;
    void OnThreadStop() override;

private:
    ZVG::CWin32Thread m_thread;
    std::unique_ptr<ZPlatform::IDeviceChangeSource> m_source;
    std::unique_ptr<ZPlatform::CResumeDetector> m_resume;
    std::atomic<ISystemEventTarget*> m_target{nullptr};
    bool m_sourceOpen = false;
    std::atomic<uint8_t> m_openFailed{0};
    bool m_devicePending = false;
    uint32_t m_lastDeviceChangeTick = 0;
};
