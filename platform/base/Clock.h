#pragma once
// The process clock and its injection seam.
//
// Everything above this layer reads time through GetClock(), so a test can install a fake clock
// and drive time-outs without sleeping. Only readings of time go through the seam: real waits on
// events and sleeps are real time, measured with SystemClock() directly.
#include <atomic>
#include <cstdint>

namespace ZPlatform {

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic time with an arbitrary origin; only differences mean anything.
    virtual uint64_t Microseconds() = 0;
    virtual uint64_t Milliseconds() = 0;
};

// The machine's monotonic clock. The high-resolution source is CLOCK_MONOTONIC in nanoseconds;
// the fallback is a millisecond tick count of the same clock, used while the high-resolution
// source is not known to be available. Both derive from one origin, so switching between them
// never makes time run backwards by more than the fallback's millisecond truncation.
class CMonotonicClock final : public IClock {
public:
    struct Sources {
        // Answers false when the high-resolution source cannot be used.
        bool (*queryHighResolution)();
        // Nanoseconds of the high-resolution source.
        uint64_t (*readNanoseconds)();
        // Millisecond tick count of the fallback source, 64 bits wide.
        uint64_t (*readTickMilliseconds)();
    };
    static Sources DefaultSources();

    // Probes the sources once; Probe() repeats that.
    explicit CMonotonicClock(const Sources& sources = DefaultSources());

    // Clears the availability flag, then sets it when the high-resolution source answers. Other
    // threads may read the clock meanwhile; they see the old or the new answer, never a cleared
    // flag in between (a switch to the fallback could step time back by up to a millisecond).
    bool Probe();
    bool HasHighResolution() const;

    uint64_t Microseconds() override;
    uint64_t Milliseconds() override;

private:
    Sources m_sources;
    std::atomic<bool> m_highResolution{false};
};

// The machine's clock (never a fake).
CMonotonicClock& SystemClock();

// The clock every reading goes through: the injected one when set, otherwise SystemClock().
IClock& GetClock();

// Installs a clock for the whole process (nullptr goes back to SystemClock()); answers the clock
// that was installed before, or nullptr when that was the system clock. The caller keeps the clock
// alive while it is installed.
IClock* SetClock(IClock* clock);

} // namespace ZPlatform
