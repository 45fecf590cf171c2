#include "zuz/ZVVNMController.h"

#include "engine/VESKCore.h"

CZVVNMController::CZVVNMController() { SetName(kZVVNMControllerApplicationName); }

CZVVNMController::~CZVVNMController() = default;

int CZVVNMController::Start()
{
    CVESKCore* engine = GetEngine();
    if (!IsAttached() || !engine)
        return kZVVNMControllerNoEngine;
    if (!IsEnabled())
        return kZVVNMControllerNotEnabled;
    if (CBaseApplication::Start() != 0)
        return kZVVNMControllerNoEngine;
    engine->SetApplicationName(kZVVNMControllerApplicationName);
    engine->Connect();
    CVESKCoreLock frame(*engine);
    if (!m_timer)
        m_timer = engine->CreateTimer(this);
    if (m_timer)
        m_timer->Start(kZVVNMControllerTimerMs, true);
    return kZVVNMControllerOK;
}

int CZVVNMController::Stop()
{
    if (!IsEnabled())
        return kZVVNMControllerNotEnabled;
    if (CVESKCore* engine = GetEngine()) {
        {
            CVESKCoreLock frame(*engine);
            if (m_timer)
                m_timer->Stop();
        }
        engine->Disconnect();
    }
    CBaseApplication::Stop();
    // The engine's stop releases its objects, the timer among them.
    m_timer = nullptr;
    return kZVVNMControllerOK;
}

void CZVVNMController::OnDevicesChanged()
{
    m_devicesChanged.store(1);
    CVESKCore* engine = GetEngine();
    if (!engine)
        return;
    CVESKCoreLock frame(*engine);
    if (m_timer)
        m_timer->Start(kZVVNMControllerDevicesChangedDelayMs, true);
}

void CZVVNMController::OnTimer(CVESKCore* /*core*/, CTimer* timer, uint64_t /*globalUs*/)
{
    // The MIDI ports are scanned again by the MIDI bridge once it is hosted here; the flag is
    // consumed so that one change causes one rescan.
    m_devicesChanged.store(0);
    if (timer)
        timer->Start(kZVVNMControllerTimerMs, true);
}
