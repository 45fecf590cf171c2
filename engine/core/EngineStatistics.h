#pragma once
// Timing records and counters of one engine core. The core's send, receive and worker paths fill
// them; the watchdog and the diagnostics answer read them.
#include <cstdint>

#include "protocol/runtime/PerfCounter.h"

class CVESKCore;

class CEngineStatistics {
public:
    // Job records, in this order.
    enum Job : uint32_t {
        kJobDeviceSweep = 0,
        kJobLearningExpiry,
        kJobDevicePass,
        kJobDeviceStep1, // seven steps of a local device's periodic work
        kJobDeviceStep2,
        kJobDeviceStep3,
        kJobDeviceStep4,
        kJobDeviceStep5,
        kJobDeviceStep6,
        kJobDeviceStep7,
        kJobSend,
        kJobWatchdog,
        kJobFlowControlAgeing,
        kJobSTHandler,
        kJobTaskManager,
        kJobCount
    };
    // Phases of an output's send call.
    enum SendPhase : uint32_t { kSendWhole = 0, kSendReadiness, kSendPrepare, kSendFlowControl, kSendPhaseCount };

    explicit CEngineStatistics(CVESKCore* core_) : core(core_) {}
    virtual ~CEngineStatistics() = default;
    CEngineStatistics(const CEngineStatistics&) = delete;
    CEngineStatistics& operator=(const CEngineStatistics&) = delete;

    ZVG::CPerfCounter globalTimer;
    ZVG::CPerfCounter jobs[kJobCount];
    uint64_t messagesSent = 0;
    uint64_t messagesReceived = 0;
    ZVG::CPerfCounter receive;
    ZVG::CPerfCounter workerTick;
    ZVG::CPerfCounter callback;
    ZVG::CPerfCounter send[kSendPhaseCount];
    CVESKCore* core;
    uint16_t trashGrowthCount = 0;
    uint32_t lastTrashCount = 0;
    uint16_t taskGrowthCount = 0;
    uint32_t lastTaskCount = 0;
    uint32_t lastCheck = 0;
};

// Times one job for the scope of the object.
class CPerfScope {
public:
    explicit CPerfScope(ZVG::CPerfCounter& counter) : m_counter(counter) { m_counter.Start(); }
    ~CPerfScope() { m_counter.Stop(); }
    CPerfScope(const CPerfScope&) = delete;
    CPerfScope& operator=(const CPerfScope&) = delete;

private:
    ZVG::CPerfCounter& m_counter;
};
