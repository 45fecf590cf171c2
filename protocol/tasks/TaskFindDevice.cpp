/*
 * Reply handling, start and send steps of the two enumeration tasks. Start stores the request
 * fields and passes the task to CTaskManager::StartTask with the enumeration time-out and resends,
 * no engine object and a null target. The manager's tick then calls Send, which builds the frame
 * and either aborts or passes it to SendFrame. The manager's reply dispatch calls OnReply, and
 * every answer finishes the task.
 */
#include "protocol/tasks/TaskFindDevice.h"

#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"

namespace ZVG {

// Every path calls MarkFinished, so the first answer ends the task. A null message reads as number
// 0. A number-20 reply that is not a device-enumeration reply falls through to the end-of-walk
// path. In both cases the answer is reported as the end and OnReply returns false.
bool CTaskDeviceEnumerationBase::OnReply(CZVMessage_Generic_Reply_Request* message)
{
    const uint8_t number = message ? message->GetNumber() : 0;
    if (number == kEnumerationReplyNumber) {
        if (auto* found = dynamic_cast<CZVMessage_SM_DeviceEnumerationReply*>(message)) {
            OnDeviceFound(found);
            MarkFinished();
            return true;
        }
    } else if (number == kEnumerationDoneReplyNumber) {
        OnEnumerationEnd();
        MarkFinished();
        return true;
    }
    OnEnumerationEnd();
    MarkFinished();
    return false;
}

bool CTaskFindFirstDevice::Start(const ZVNS::DeviceID& scope_, const ZVNS::DeviceID& requester_, bool anyScope_,
                                 uint32_t flagsIncludeA, uint32_t flagsExcludeA, uint32_t flagsIncludeB,
                                 uint32_t flagsExcludeB, uint32_t flagsIncludeC, uint32_t flagsExcludeC,
                                 uint32_t groupMask, CTaskManager* manager_, void* completion_, void* context_)
{
    CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = flagsIncludeA;
    n.flagsExcludeA = flagsExcludeA;
    n.flagsIncludeB = flagsIncludeB;
    n.flagsExcludeB = flagsExcludeB;
    n.flagsIncludeC = flagsIncludeC;
    n.flagsExcludeC = flagsExcludeC;
    n.groupMask = groupMask;
    // The numeric filters are given their "any" values, so only the flag words and the group mask
    // narrow this walk.
    n.majorFilter = CDeviceDescriptor::kAnyU16;
    n.minorFilter = CDeviceDescriptor::kAnyU16;
    n.serialMin = CDeviceDescriptor::kAnyU32;
    n.serialMax = CDeviceDescriptor::kAnyU32;
    n.subIndexMin = CDeviceDescriptor::kAnyU16;
    n.subIndexMax = CDeviceDescriptor::kAnyU16;
    return StartFiltered(scope_, requester_, anyScope_, n, manager_, completion_, context_);
}

bool CTaskFindFirstDevice::StartFiltered(const ZVNS::DeviceID& scope_, const ZVNS::DeviceID& requester_,
                                         bool anyScope_, const CDeviceDescriptor::Numbers& numbers_,
                                         CTaskManager* manager_, void* completion_, void* context_)
{
    scope = scope_;
    requester = requester_;
    anyScope = anyScope_;
    // The four option bits are always set here; only anyScope comes from the caller.
    option02 = option01 = option08 = option40 = true;
    numbers = numbers_;
    // The null target means CTaskManager::AbortTasksForDevice never matches an enumeration task.
    return CTaskManager::StartTask(nullptr, manager_, this, ZVNS::DeviceID(), completion_, kEnumerationTaskTimeoutMs,
                                   kEnumerationTaskRetries, context_);
}

void CTaskFindFirstDevice::Send()
{
    CPacket frame;
    // transactionId is read at each send. A resend gets a fresh id from AssignTransactionId, so
    // every attempt carries its own id.
    if (!frame.BuildSM_DeviceEnumerationFindFirstRequest(requester, transactionId, scope, numbers, anyScope, option02,
                                                         option01, option08, option40)) {
        Abort(); // a request that cannot be built would only time out
        return;
    }
    SendFrame(frame);
}

bool CTaskFindForeignDevice::Start(const ZVNS::DeviceID& requester_, uint8_t direction_,
                                   const CDeviceDescriptor& descriptor_, CTaskManager* manager_, void* completion_,
                                   void* context_)
{
    requester = requester_;
    direction = direction_;
    descriptor = descriptor_;
    return CTaskManager::StartTask(nullptr, manager_, this, ZVNS::DeviceID(), completion_, kEnumerationTaskTimeoutMs,
                                   kEnumerationTaskRetries, context_);
}

void CTaskFindForeignDevice::Send()
{
    CPacket frame;
    // Any direction other than kDirectionPrevious builds a find-next request, not only
    // kDirectionNext.
    const bool built = direction == kDirectionPrevious
                           ? frame.BuildSM_DeviceEnumerationFindPreviousRequest(requester, transactionId, descriptor) != nullptr
                           : frame.BuildSM_DeviceEnumerationFindNextRequest(requester, transactionId, descriptor) != nullptr;
    if (!built) {
        Abort();
        return;
    }
    SendFrame(frame);
}

} // namespace ZVG
