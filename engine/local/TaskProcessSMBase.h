#pragma once
// Base of the tasks that answer an incoming request on behalf of a local device and wait for the
// application's reply. The request came from outside, so there is nothing to send; the derived
// task fills the answer frame and sends it with SendAnswer. A task whose application has not
// replied within 60 seconds warns and ends as failed.
#include <cstdint>

#include "protocol/wire/Packet.h"
#include "protocol/tasks/Task.h"

class CVESKCore;

class CTaskProcessSMBase : public ZVG::CBaseTask {
public:
    static constexpr uint32_t kReplyTimeoutMs = 60000;

    // core: where the no-reply warning goes.
    CTaskProcessSMBase(CVESKCore* core, uint16_t requestCode, const char* name)
        : ZVG::CBaseTask(requestCode, name), m_core(core)
    {
    }

    // More than 60000 ms in the current phase: the no-reply warning, then the task is aborted.
    void OnTick(uint32_t elapsedMs) override;
    void Send() override {}

    // The answer frame to the task's sender; the task is finished. False when the sender refused
    // it (the task is finished all the same: its answer is lost either way).
    bool SendAnswer();

protected:
    ZVG::CPacket m_answer;
    CVESKCore* m_core;
};
