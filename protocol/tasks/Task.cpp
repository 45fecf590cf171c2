#include "protocol/tasks/Task.h"

#include "protocol/runtime/Clock.h"
#include "protocol/wire/Packet.h"
#include "protocol/tasks/TaskManager.h"
#include "protocol/runtime/TrashCan.h"

namespace ZVG {

namespace {

// A doubled time-out saturates rather than wrapping to a short one (or to 0, "wait for ever").
constexpr uint32_t DoubleTimeout(uint32_t ms) { return ms > 0x7FFFFFFFu ? 0xFFFFFFFFu : ms * 2; }

// 64 bits: no process lives long enough to wrap it.
std::atomic<uint64_t> g_nextGeneration{1};

} // namespace

CBaseTask::CBaseTask(uint16_t requestCode, const char* name)
    : requestCode(requestCode), name(name ? name : ""),
      generation(g_nextGeneration.fetch_add(1, std::memory_order_relaxed))
{
}

CBaseTask::~CBaseTask() = default;

ZVNS::UTF8String CBaseTask::GetName()
{
    return ZVNS::UTF8String();
}

void CBaseTask::End(bool failed)
{
    if (ended)
        return;
    // The manager's lock makes OnEnd run once even when two threads end the task together.
    if (manager)
        manager->mutex.Lock();
    if (!ended && !finished) {
        ended = 1;
        OnEnd(failed);
        MarkFinished();
    }
    if (manager)
        manager->mutex.Unlock();
}

void CBaseTask::Abort()
{
    End(true);
}

void CBaseTask::Terminate()
{
    End(false);
}

void CBaseTask::MarkFinished()
{
    if (manager)
        manager->mutex.Lock();
    if (!finished) {
        if (elapsedUs)
            elapsedUs = GetMicroseconds() - elapsedUs;
        finished = 1;
    }
    if (manager)
        manager->mutex.Unlock();
}

bool CBaseTask::SendFrame(CPacket& frame)
{
    if (sender && sender->SendTaskFrame(frame))
        return true;
    Abort();
    return false;
}

void CBaseTask::Tick(uint32_t nowMs)
{
    if (finished)
        return;
    lastTickMs = nowMs;
    if (phaseStart == 0)
        phaseStart = nowMs;
    if (startDelayMs != kStartDelayNow && startDelayMs != kStartDelayHold && nowMs - phaseStart > startDelayMs) {
        startDelayMs = kStartDelayNow;
        phaseStart = nowMs;
    }
    if (startDelayMs == kStartDelayNow && !started) {
        elapsedUs = GetMicroseconds();
        started = 1;
        phaseStart = nowMs;
        Send();
    }
    if (started && !finished && timeoutMs != kNoTimeout && nowMs - phaseStart > timeoutMs) {
        if (retries) {
            // A new id, so that a late reply to the previous attempt finds no task.
            if (manager)
                manager->AssignTransactionId(this);
            timeoutMs = DoubleTimeout(timeoutMs);
            phaseStart = nowMs;
            Send();
            --retries;
        } else {
            Abort();
        }
    }
    if (!finished)
        OnTick(started ? nowMs - phaseStart : 0);
}

} // namespace ZVG
