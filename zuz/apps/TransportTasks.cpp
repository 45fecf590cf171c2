#include "zuz/apps/TransportTasks.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "protocol/wire/Packet.h"

namespace ZUZ {

CTaskTransport::CTaskTransport(uint16_t requestCode, const char* taskName, CVESKCore* core,
                               ITaskTransport_NotificationHandler* handler)
    : CSMTask(requestCode, taskName), m_core(core), m_handler(handler)
{
}

ZVG::CRequestHandle CTaskTransport::Launch(CVESKCore* core, CTaskTransport* task, uint32_t timeoutMs,
                                           uint32_t retries)
{
    if (!task)
        return nullptr;
    if (!core) {
        delete task;
        return nullptr;
    }
    CVESKCoreLock frame(*core);
    task->m_asker = core->GetRootDeviceID();
    if (!ZVG::CTaskManager::StartTask(nullptr, &core->GetTaskManager(), task, ZVNS::DeviceID(), nullptr, timeoutMs,
                                      retries, nullptr)) {
        delete task;
        return nullptr;
    }
    task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    core->WakeWorker();
    return ZVG::CRequestHandle(task);
}

ZVG::CZVMessage_Generic_Reply_Request* CTaskTransport::Accept(ZVG::CZVMessage_Generic_Reply_Request* message,
                                                              uint32_t replyCode)
{
    if (!message || message->GetNumber() != ZVG::MessageNumber(replyCode) || !ZVG::IsReplyCode(message->code))
        return nullptr;
    return message;
}

ITaskTransport_NotificationHandler* CTaskTransport::TakeHandler()
{
    ITaskTransport_NotificationHandler* handler = m_handler;
    m_handler = nullptr;
    return handler;
}

void CTaskTransportGet::Send()
{
    ZVG::CPacket frame;
    if (!frame.BuildLM_ZUZTray_GetInterfacesRequest(transactionId, m_asker)) {
        Abort();
        return;
    }
    SendFrame(frame);
}

bool CTaskTransportGet::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = dynamic_cast<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply*>(
        Accept(message, ZVG::kCodeLM_ZUZTray_GetInterfacesReply));
    if (ITaskTransport_NotificationHandler* handler = TakeHandler()) {
        CVESKCoreLock frame(*m_core);
        if (reply)
            handler->OnTransportGet(this, true, reply->GetEntryCount(), reply->GetInterfaces());
        else
            handler->OnTransportGet(this, false, 0, nullptr);
    }
    MarkFinished();
    return true;
}

void CTaskTransportAdd::Send()
{
    ZVG::CPacket frame;
    if (!frame.BuildLM_ZUZTray_AddEthernetInterfaceRequest(transactionId, m_asker, m_adapter)) {
        Abort();
        return;
    }
    SendFrame(frame);
}

bool CTaskTransportAdd::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = dynamic_cast<ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply*>(
        Accept(message, ZVG::kCodeLM_ZUZTray_AddEthernetInterfaceReply));
    if (ITaskTransport_NotificationHandler* handler = TakeHandler()) {
        CVESKCoreLock frame(*m_core);
        handler->OnTransportAdd(this, reply && reply->added, reply);
    }
    MarkFinished();
    return true;
}

void CTaskTransportRemove::Send()
{
    ZVG::CPacket frame;
    if (!frame.BuildLM_ZUZTray_RemEthernetInterfaceRequest(transactionId, m_asker, m_adapter, kOptionByName)) {
        Abort();
        return;
    }
    SendFrame(frame);
}

bool CTaskTransportRemove::OnReply(ZVG::CZVMessage_Generic_Reply_Request* message)
{
    auto* reply = dynamic_cast<ZVG::CZVMessage_Generic_Reply*>(
        Accept(message, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply));
    if (ITaskTransport_NotificationHandler* handler = TakeHandler()) {
        CVESKCoreLock frame(*m_core);
        handler->OnTransportRemove(this, reply && reply->status != 0);
    }
    MarkFinished();
    return true;
}

} // namespace ZUZ
