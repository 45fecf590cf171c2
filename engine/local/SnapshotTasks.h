#pragma once
// Answers a local device gives to snapshot and signal requests of other devices, each as a task in
// the core's task manager: collecting a chunk of the device's setup data, restoring a chunk into
// it, and listing the devices it sends to (one per worker pass). The setup-data tasks hold the
// reply while the device or the application produces it; the reply goes out exactly once, from
// the device's answer, from the refusal path, or when the task ends unanswered.
#include <cstdint>
#include <vector>

#include "engine/core/EngineResult.h"
#include "engine/local/TaskProcessSMBase.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "protocol/tasks/Task.h"
#include "protocol/wire/ValueTypes.h"

class CLocalDevice;
class CVESKCore;

namespace ZVG {
class CTaskManager;
}

class CTaskProcessSMRestoreSnapshotData : public CTaskProcessSMBase {
public:
    static constexpr uint16_t kTaskKind = 0x3100;
    static constexpr const char* kName = "CTaskProcessSMRestoreSnapshotData";
    static constexpr uint32_t kAnswerTimeoutMs = 2000;
    static constexpr uint8_t kStatusNoTaker = 7;
    static constexpr uint8_t kStatusNoAnswer = 28;

    // A restore request to the device: the task while it waits for the device's answer, else
    // null (answered at once, or nothing could be made).
    static CTaskProcessSMRestoreSnapshotData* Start(CLocalDevice* device, const ZVNS::DeviceID& asking,
                                                    ZVG::CZVMessage_SM_D_RestoreSetupDataRequest* request,
                                                    ZVG::CTaskManager* manager);
    // The device's answer: fills the reply, sends it and finishes the task; 0.
    static EEngineResult Complete(CTaskProcessSMRestoreSnapshotData* task, uint8_t status, uint32_t nextOffset);

    void OnEnd(bool failed) override;

private:
    explicit CTaskProcessSMRestoreSnapshotData(CVESKCore* core) : CTaskProcessSMBase(core, kTaskKind, kName) {}

    uint32_t m_context = 0;
    ZVG::CZVMessage_SM_D_RestoreSetupDataReply* m_reply = nullptr; // owned by m_answer
};

class CTaskProcessSMCollectSnapshotData : public CTaskProcessSMBase {
public:
    static constexpr uint16_t kTaskKind = 0x3102;
    static constexpr const char* kName = "CTaskProcessSMCollectSnapshotData";
    static constexpr uint32_t kAnswerTimeoutMs = 2000;
    static constexpr uint8_t kStatusRefused = 1;
    static constexpr uint8_t kStatusNoAnswer = 2;

    static CTaskProcessSMCollectSnapshotData* Start(CLocalDevice* device, const ZVNS::DeviceID& asking,
                                                    ZVG::CZVMessage_SM_D_CollectSetupDataRequest* request,
                                                    ZVG::CTaskManager* manager);
    // The device's chunk: fills the reply with status 0, sends it and finishes the task; 0.
    static EEngineResult Complete(CTaskProcessSMCollectSnapshotData* task, uint8_t format, const uint8_t* data, uint16_t length,
                        uint8_t last, uint32_t nextOffset);

    void OnEnd(bool failed) override;

private:
    explicit CTaskProcessSMCollectSnapshotData(CVESKCore* core) : CTaskProcessSMBase(core, kTaskKind, kName) {}

    uint16_t m_mode = 0;
    uint32_t m_context = 0;
    ZVG::CZVMessage_SM_D_CollectSetupDataReply* m_reply = nullptr; // owned by m_answer
};

class CTaskProcessSIGConnectedDevices : public ZVG::CBaseTask {
public:
    static constexpr uint16_t kTaskKind = 0x3103;
    static constexpr const char* kName = "CTaskProcessSIGConnectedDevices";
    static constexpr uint32_t kWalkTimeoutMs = 2000;
    static constexpr uint16_t kSignalAnswer = 0x9209;
    static constexpr uint16_t kAnswerDevice = 1;
    static constexpr uint16_t kAnswerEnd = 0;
    // Walk modes: only the device itself; its sub-devices too, passing over those with flag bit
    // 0x01 (and theirs); every sub-device.
    static constexpr uint32_t kWalkDeviceOnly = 0;
    static constexpr uint32_t kWalkAll = 2;

    static CTaskProcessSIGConnectedDevices* Start(const ZVNS::DeviceID& asking, CLocalDevice* device, uint32_t walkMode,
                                                  ZVG::CTaskManager* manager);

    ~CTaskProcessSIGConnectedDevices() override;
    // One step of the walk: at most one answer.
    void OnTick(uint32_t elapsedMs) override;
    void Send() override {}
    void OnEnd(bool) override {}

private:
    CTaskProcessSIGConnectedDevices(const ZVNS::DeviceID& asking, CLocalDevice* device, uint32_t walkMode);

    void SetCurrent(CLocalDevice* device);
    // The device after the current one in the walk's pre-order; null at the end.
    CLocalDevice* NextDevice() const;
    bool WasReported(const ZVNS::DeviceID& device) const;

    ZVNS::DeviceID m_asking;
    uint32_t m_walkMode;
    CLocalDevice* m_start;   // held by the task as its object
    ZVG::CRefPtr<CLocalDevice> m_current;
    uint16_t m_entry = 0;
    std::vector<ZVNS::DeviceID> m_reported;
};
