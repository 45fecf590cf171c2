/*
 * Watches for device changes and resume from sleep on its own thread and reports them to a target.
 * The thread's start hook opens the device-change source and primes the resume detector. Each pass
 * then blocks in the source's Wait for up to 250 ms. After each wake it checks for a resume and
 * either records a change or, once a wait runs out, reports a pending burst.
 */
#include "service/NotificationWindow.h"

#include "protocol/runtime/Clock.h"

CNotificationWindow::CNotificationWindow(std::unique_ptr<ZPlatform::IDeviceChangeSource> source,
                                         std::unique_ptr<ZPlatform::CResumeDetector> resume)
    : m_source(source ? std::move(source) : std::make_unique<ZPlatform::CUEventListener>()),
      m_resume(resume ? std::move(resume) : std::make_unique<ZPlatform::CResumeDetector>())
{
    m_thread.handler.store(this);
    m_thread.name = kNotificationWindowName;
    // Each pass blocks in the source's own wait, so the thread adds no period of its own.
    m_thread.period = 0;
    m_thread.priority = ZVG::kThreadPriorityNormal;
}

CNotificationWindow::~CNotificationWindow() { Stop(); }

ENotificationWindowResult CNotificationWindow::Start(ISystemEventTarget* target)
{
    // Stopping first means a second Start never leaves an older thread running.
    Stop();
    m_devicePending = false;
    m_lastDeviceChangeTick = 0;
    m_openFailed.store(0);
    // The target is stored before the thread starts because OnThreadStart ends the thread at once
    // when it finds no target.
    m_target.store(target);
    if (!m_thread.Start()) {
        Stop();
        return kNotificationWindowFailed;
    }
    return kNotificationWindowStarted;
}

void CNotificationWindow::Stop()
{
    m_thread.Stop();
    m_target.store(nullptr);
}

void CNotificationWindow::OnThreadStart()
{
    if (!m_target.load()) {
        m_thread.RequestStop();
        return;
    }
    m_sourceOpen = m_source->Open();
    if (!m_sourceOpen) {
        m_openFailed.store(1);
        m_thread.RequestStop();
        return;
    }
    // Sets the detector's starting point, so later Check calls compare against the moment watching
    // began.
    m_resume->Prime();
}

void CNotificationWindow::OnThreadTimeout()
{
    if (!m_sourceOpen || !m_target.load()) {
        m_thread.RequestStop();
        return;
    }
    const int result = m_source->Wait(kNotificationWaitMs);
    if (result == ZPlatform::kDeviceWaitStop || result == ZPlatform::kDeviceWaitFailed) {
        m_thread.RequestStop();
        return;
    }
    // The clocks are compared at every wake, which comes at least every 250 ms.
    if (m_resume->Check())
        OnPowerResume();
    // A change only records the time; the burst is reported later, from a wait that ran out.
    if (result == ZPlatform::kDeviceWaitChange)
        OnDeviceChange();
    else
        OnWaitTimeout();
}

// Asks the source to end a wait that is blocking, so that Stop need not wait out a full pass.
void CNotificationWindow::OnThreadStopRequest() { m_source->RequestStop(); }

void CNotificationWindow::OnThreadStop()
{
    if (m_sourceOpen) {
        m_source->Close();
        m_sourceOpen = false;
    }
}

void CNotificationWindow::OnDeviceChange()
{
    // Each change restarts the quiet time.
    m_devicePending = true;
    m_lastDeviceChangeTick = ZVG::GetMilliseconds32();
}

void CNotificationWindow::OnPowerResume()
{
    if (ISystemEventTarget* target = m_target.load())
        target->OnSystemEvent(kSystemEventResumed);
}

void CNotificationWindow::OnWaitTimeout()
{
    // With the last change at 1000 ms, a wake at 1400 sees 400 ≤ 500 and waits again; a wake at
    // 1650 sees 650 and reports.
    if (!m_devicePending ||
        ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), m_lastDeviceChangeTick) <= kDeviceChangeQuietMs)
        return;
    if (ISystemEventTarget* target = m_target.load())
        target->OnSystemEvent(kSystemEventDevicesChanged);
    m_devicePending = false;
    m_lastDeviceChangeTick = 0;
}
