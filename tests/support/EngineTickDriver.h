#pragma once
// Drives an engine core's worker by hand on the fake clock, so rules of seconds are tested
// without waiting. Use it on a core whose worker thread is not running (the core's public
// ResetLocalDevices(true) builds the root device without starting it); with a running worker
// both would tick and the test could not tell which.
#include <cstdint>

#include "engine/core/VESKCore.h"
#include "support/FakeClock.h"

namespace ZTest {

class EngineTickDriver {
public:
    EngineTickDriver(CVESKCore& core, FakeClock& clock) : m_core(core), m_clock(clock) {}

    // One timeout of the worker at the current time.
    void Tick() { m_core.OnThreadTimeout(); }
    // One event pass of the worker (receive, acknowledgements, flush, tick, tasks).
    void EventPass() { m_core.OnThreadEvent(); }

    // Moves the clock on by `ms` in steps of the worker's current wait period (never above
    // `maxStepMs`), ticking after each step, as the worker would.
    void Advance(uint32_t ms, uint32_t maxStepMs = CVESKCore::kMaxTickDelayMs)
    {
        while (ms > 0) {
            uint32_t step = m_core.GetTickDelay();
            if (step == 0 || step > maxStepMs)
                step = maxStepMs;
            if (step > ms)
                step = ms;
            m_clock.AdvanceMs(step);
            ms -= step;
            Tick();
        }
    }

private:
    CVESKCore& m_core;
    FakeClock& m_clock;
};

} // namespace ZTest
