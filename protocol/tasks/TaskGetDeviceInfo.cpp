/*
 * Request, send and reply steps of the device-information task. Start stores the request fields
 * and starts the task with the asked device as its target. The time-out is either
 * kDeviceInfoTaskTimeoutMs or none. Send builds the request with the current transaction id, and
 * OnReply passes each answer to OnInfo.
 */
#include "protocol/tasks/TaskGetDeviceInfo.h"

#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"

namespace ZVG {

bool CTaskGetDeviceInfo::Start(const ZVNS::DeviceID& requester_, const ZVNS::DeviceID& device_, bool withTimeout,
                               const RequestValues& values_, CTaskManager* manager_, void* completion_,
                               CTrashCanItem* object_, void* context_)
{
    requester = requester_;
    device = device_;
    values = values_;
    // With kNoTimeout, Tick never runs its resend check, so the retry count is never used.
    return CTaskManager::StartTask(object_, manager_, this, device_, completion_,
                                   withTimeout ? kDeviceInfoTaskTimeoutMs : kNoTimeout, kDeviceInfoTaskRetries,
                                   context_);
}

void CTaskGetDeviceInfo::Send()
{
    CPacket frame;
    if (!frame.BuildSM_GetDeviceInfoRequest(requester, device, transactionId, values.request, values.operand1,
                                            values.operand2, values.operand3, values.operand4, values.selectorA,
                                            values.selectorB, values.selectorC)) {
        Abort(); // a request that cannot be built would only time out
        return;
    }
    SendFrame(frame);
}

bool CTaskGetDeviceInfo::OnReply(CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = message && message->GetNumber() == kDeviceInfoReplyNumber
                      ? dynamic_cast<CZVMessage_SM_GetDeviceInfoReply*>(message)
                      : nullptr;
    if (reply) {
        // When OnInfo returns false, the task stays unfinished and listed under the same id.
        // Further replies can still reach it until its time-out runs out.
        if (OnInfo(reply))
            MarkFinished();
        return true;
    }
    OnInfo(nullptr);
    MarkFinished();
    return false;
}

} // namespace ZVG
