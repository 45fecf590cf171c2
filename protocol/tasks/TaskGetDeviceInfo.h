#pragma once
// Device-information task: one SM get-device-info request per attempt to the asked device. The
// engine derives its query tasks from it and implements OnInfo.
#include <cstdint>

#include "protocol/tasks/Task.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

class CTaskManager;
class CTrashCanItem;
class CZVMessage_SM_GetDeviceInfoReply;

inline constexpr uint32_t kDeviceInfoTaskTimeoutMs = 2000;
inline constexpr uint32_t kDeviceInfoTaskRetries = 2;
inline constexpr uint8_t kDeviceInfoReplyNumber = 1;

class CTaskGetDeviceInfo : public CSMTask {
public:
    // What the request carries besides its header (the fields of the request message).
    struct RequestValues {
        uint16_t request = 0;
        uint16_t operand1 = 0;
        uint16_t operand2 = 0;
        uint16_t operand3 = 0;
        uint16_t operand4 = 0;
        uint16_t selectorA[5] = {};
        uint16_t selectorB[4] = {};
        uint16_t selectorC[3] = {};
    };

    CTaskGetDeviceInfo(uint16_t requestCode, const char* name) : CSMTask(requestCode, name) {}

    // withTimeout false: the task waits for ever (time-out 0). The task's target is the asked
    // device, so it ends with that device (CTaskManager::AbortTasksForDevice).
    bool Start(const ZVNS::DeviceID& requester, const ZVNS::DeviceID& device, bool withTimeout,
               const RequestValues& values, CTaskManager* manager, void* completion, CTrashCanItem* object,
               void* context);

    void Send() override;
    // Number 1: OnInfo(reply), finished when OnInfo accepts it; answers true. Any other number:
    // OnInfo(none), finished, false.
    bool OnReply(CZVMessage_Generic_Reply_Request* message) override;
    // The reply, or none when an answer of another kind came. True when the task is done.
    virtual bool OnInfo(CZVMessage_SM_GetDeviceInfoReply* reply) = 0;

    const ZVNS::DeviceID& GetRequester() const { return requester; }
    const ZVNS::DeviceID& GetDevice() const { return device; }
    const RequestValues& GetValues() const { return values; }

protected:
    ZVNS::DeviceID requester;
    ZVNS::DeviceID device;
    RequestValues values;
};

} // namespace ZVG
