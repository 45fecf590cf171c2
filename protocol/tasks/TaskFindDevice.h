#pragma once
// Device enumeration tasks: the first page of a walk (CTaskFindFirstDevice) and the next or
// previous page after a cursor (CTaskFindForeignDevice). The engine derives its concrete tasks
// from these and implements OnDeviceFound / OnEnumerationEnd.
#include <cstdint>

#include "protocol/tasks/Task.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

class CTaskManager;
class CZVMessage_SM_DeviceEnumerationReply;

// Time-out and resends of both enumeration tasks.
inline constexpr uint32_t kEnumerationTaskTimeoutMs = 2000;
inline constexpr uint32_t kEnumerationTaskRetries = 4;
// Message numbers of the answers.
inline constexpr uint8_t kEnumerationReplyNumber = 20;     // one device found
inline constexpr uint8_t kEnumerationDoneReplyNumber = 21; // the step is over

// Both enumeration tasks end on the first answer: one device found, the end of the walk, or
// anything else (taken as the end, not accepted).
class CTaskDeviceEnumerationBase : public CSMTask {
public:
    bool OnReply(CZVMessage_Generic_Reply_Request* message) override;
    // The reply that returned one device.
    virtual void OnDeviceFound(CZVMessage_SM_DeviceEnumerationReply* message) = 0;
    virtual void OnEnumerationEnd() = 0;

protected:
    using CSMTask::CSMTask;
};

class CTaskFindFirstDevice : public CTaskDeviceEnumerationBase {
public:
    static constexpr uint16_t kRequestCode = 0x2000;
    static constexpr const char* kName = "CTaskFindFirstDevice";

    CTaskFindFirstDevice() : CTaskDeviceEnumerationBase(kRequestCode, kName) {}

    // A walk over every device number: the numeric filters all-ones. Options: anyScope for bit
    // 0x04, the other four bits set.
    bool Start(const ZVNS::DeviceID& scope, const ZVNS::DeviceID& requester, bool anyScope,
               uint32_t flagsIncludeA, uint32_t flagsExcludeA, uint32_t flagsIncludeB, uint32_t flagsExcludeB,
               uint32_t flagsIncludeC, uint32_t flagsExcludeC, uint32_t groupMask, CTaskManager* manager,
               void* completion, void* context);
    // The same with the caller's numeric filters (and masks) in `numbers`.
    bool StartFiltered(const ZVNS::DeviceID& scope, const ZVNS::DeviceID& requester, bool anyScope,
                       const CDeviceDescriptor::Numbers& numbers, CTaskManager* manager, void* completion,
                       void* context);

    // One find-first request from the requester; the frame tag carries the group mask.
    void Send() override;

    const ZVNS::DeviceID& GetRequester() const { return requester; }
    const ZVNS::DeviceID& GetScope() const { return scope; }
    const CDeviceDescriptor::Numbers& GetNumbers() const { return numbers; }

protected:
    ZVNS::DeviceID requester;
    bool anyScope = false;
    bool option02 = true;
    bool option01 = true;
    bool option08 = true;
    bool option40 = true;
    ZVNS::DeviceID scope;
    CDeviceDescriptor::Numbers numbers;
};

class CTaskFindForeignDevice : public CTaskDeviceEnumerationBase {
public:
    static constexpr uint16_t kRequestCode = 0x2001;
    static constexpr const char* kName = "CTaskFindForeignDevice";
    static constexpr uint8_t kDirectionNext = 1;
    static constexpr uint8_t kDirectionPrevious = 0;

    CTaskFindForeignDevice() : CTaskDeviceEnumerationBase(kRequestCode, kName) {}

    // direction: kDirectionNext or kDirectionPrevious; the descriptor comes from the previous
    // reply (its cursor is the device to continue from).
    bool Start(const ZVNS::DeviceID& requester, uint8_t direction, const CDeviceDescriptor& descriptor,
               CTaskManager* manager, void* completion, void* context);

    // The find-next (direction 1) or find-previous request with the stored descriptor.
    void Send() override;

    const ZVNS::DeviceID& GetRequester() const { return requester; }
    uint8_t GetDirection() const { return direction; }
    const CDeviceDescriptor& GetDescriptor() const { return descriptor; }

protected:
    ZVNS::DeviceID requester;
    uint8_t direction = kDirectionNext;
    CDeviceDescriptor descriptor;
};

} // namespace ZVG
