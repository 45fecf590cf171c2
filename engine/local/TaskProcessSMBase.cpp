/*
 * Implements the reply time-out warning and the answer sending shared by tasks that answer
 * requests for a local device.
 */
#include "engine/local/TaskProcessSMBase.h"

#include "engine/core/Warning.h"

void CTaskProcessSMBase::OnTick(uint32_t elapsedMs)
{
    if (elapsedMs <= kReplyTimeoutMs)
        return;
    const ZVNS::UTF8String content = FormatTaskNoReplyWarning(GetTaskName(), GetTransactionId());
    SendWarning(kWarningTitleTask, m_core, ZVNS::Endpoint(), kWarningCodeTaskRunning, kWarningDomainEngine,
                content.GetText());
    Abort();
}

bool CTaskProcessSMBase::SendAnswer()
{
    // With no sender the answer is not sent, yet the task is still marked finished.
    const bool sent = sender && sender->SendTaskFrame(m_answer);
    MarkFinished();
    return sent;
}
