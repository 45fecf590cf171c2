/*
 * Exchanges one request and its reply through the engine's task manager. Launch takes ownership of
 * a task: it deletes the task on any failure and otherwise starts it at once and returns a handle
 * to it. Send asks the subclass's Build for the frame. OnReply checks the reply and passes it, or
 * null, to the subclass's Report, which turns it into the handler's get, add or remove callback.
 */
#include "zuz/apps/TransportTasks.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "protocol/wire/Packet.h"

namespace ZUZ {

CTaskTransport::CTaskTransport(uint16_t requestCode, const char* taskName, uint32_t replyCode, CVESKCore* core,
                               ITaskTransport_NotificationHandler* handler)
    : CSMTask(requestCode, taskName), m_core(core), m_handler(handler), m_replyCode(replyCode)
{
}

ZVG::CRequestHandle CTaskTransport::Launch(CVESKCore* core, CTaskTransport* task, uint32_t timeoutMs,
                                           uint32_t retries)
{
    // A null task returns null; with a null core the task is deleted here, so the caller never
    // frees it.
    if (!task)
        return nullptr;
    if (!core) {
        delete task;
        return nullptr;
    }
    CVESKCoreLock frame(*core);
    // The root device's identifier is the asker that each Build puts into its request.
    task->m_asker = core->GetRootDeviceID();
    if (!ZVG::CTaskManager::StartTask(nullptr, &core->GetTaskManager(), task, ZVNS::DeviceID(), nullptr, timeoutMs,
                                      retries, nullptr)) {
        delete task;
        return nullptr;
    }
    // The start delay is cleared and the worker woken, so the request is sent without waiting for
    // the next pass.
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    core->WakeWorker();
    return ZVG::CRequestHandle(task);
}

void CTaskTransport::Send()
{
    ZVG::CPacket frame;
    if (!Build(frame)) {
        // A frame that cannot be built ends the task instead of sending anything.
        Abort();
        return;
    }
    SendFrame(frame);
}

bool CTaskTransport::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    // Only a reply whose number matches the expected reply code and whose code is a reply code is
    // passed on; any other reply reports a failure.
    const bool expected = message && message->GetNumber() == ZVG::MessageNumber(m_replyCode) &&
                          ZVG::IsReplyCode(message->code);
    if (ITaskTransport_NotificationHandler* handler = m_handler) {
        // The handler is cleared before reporting, so a second reply reports nothing.
        m_handler = nullptr;
        CVESKCoreLock frame(*m_core);
        Report(handler, expected ? message : nullptr);
    }
    MarkFinished();
    return true;
}

bool CTaskTransportGet::Build(ZVG::CPacket& frame)
{
    return frame.BuildLM_ZUZTray_GetInterfacesRequest(transactionId, m_asker) != nullptr;
}

void CTaskTransportGet::Report(ITaskTransport_NotificationHandler* handler,
                               ZVG::CZVMessage_Generic_Reply_Request* message)
{
    // Any other message type reports failure with no entries.
    if (auto* reply = dynamic_cast<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply*>(message))
        handler->OnTransportGet(this, true, reply->GetEntryCount(), reply->GetInterfaces());
    else
        handler->OnTransportGet(this, false, 0, nullptr);
}

bool CTaskTransportAdd::Build(ZVG::CPacket& frame)
{
    return frame.BuildLM_ZUZTray_AddEthernetInterfaceRequest(transactionId, m_asker, m_adapter) != nullptr;
}

void CTaskTransportAdd::Report(ITaskTransport_NotificationHandler* handler,
                               ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = dynamic_cast<ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply*>(message);
    // Success needs both a reply of the add type and its added flag.
    handler->OnTransportAdd(this, reply && reply->added, reply);
}

bool CTaskTransportRemove::Build(ZVG::CPacket& frame)
{
    return frame.BuildLM_ZUZTray_RemEthernetInterfaceRequest(transactionId, m_asker, m_adapter, kOptionByName) !=
           nullptr;
}

void CTaskTransportRemove::Report(ITaskTransport_NotificationHandler* handler,
                                  ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = dynamic_cast<ZVG::CZVMessage_Generic_Reply*>(message);
    // A nonzero status counts as removed.
    handler->OnTransportRemove(this, reply && reply->status != 0);
}

} // namespace ZUZ
