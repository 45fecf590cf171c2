#pragma once
// Asking another core for its diagnostics: a task that sends one diagnostics request and waits for
// the answer with its transaction id (the answering side is CVESKCore::AnswerDiagnostics).
#include <cstdint>

#include "protocol/tasks/Task.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class CAppDiagnosticsMessage;
namespace ZVG {
class CPacket;
class CZVMessage_Generic;
}

// The core's receiver of the diagnostics records that arrive for it (the engine sections'
// receiveDiagnostics): the record is rebuilt and answered (CVESKCore::ReceiveDiagnostics).
void ReceiveDiagnosticsRecord(CVESKCore& core, ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message);

namespace ZVNS {

class IVESK_Diagnostics_AsyncReturnHandler {
public:
    static constexpr uint32_t kResultFailed = 0;
    static constexpr uint32_t kResultAnswered = 1;

    virtual ~IVESK_Diagnostics_AsyncReturnHandler() = default;
    // Called once, with the core lock held: result 1 with the answer, or 0 with none when the
    // request timed out or was cancelled. The answer lives for the call only.
    virtual void OnDiagnosticsAnswer(ZVG::CBaseTask* task, uint32_t result, CAppDiagnosticsMessage* answer) = 0;
};

} // namespace ZVNS

class CAppDiagnosticsQueryTask : public ZVG::CBaseTask {
public:
    static constexpr uint16_t kRequestCode = 0x1107;
    static constexpr uint32_t kTimeoutMs = 2000;
    static constexpr uint32_t kRetries = 2;
    static constexpr uint16_t kFrameFlags = 0x3744;
    static constexpr const char* kName = "AppDiagnostics";

    // With the core lock held. Sends request kind (0 to 15) for the index to the core that hosts
    // the target device; the handler hears the outcome. Null when memory runs out.
    static CAppDiagnosticsQueryTask* Start(CVESKCore* core, const ZVNS::DeviceID& target, uint8_t kind,
                                           uint16_t index, ZVNS::IVESK_Diagnostics_AsyncReturnHandler* handler);

    void Send() override;
    void OnEnd(bool failed) override;

    // An answer with this task's transaction id arrived: the handler (when still set) gets it and
    // is cleared; the task is finished.
    void OnAnswer(CAppDiagnosticsMessage* answer);

private:
    CAppDiagnosticsQueryTask(CVESKCore* core, uint8_t kind, uint16_t index);
    ZVNS::IVESK_Diagnostics_AsyncReturnHandler* TakeHandler();

    CVESKCore* m_core;
    uint8_t m_kind;
    uint16_t m_index;
};
