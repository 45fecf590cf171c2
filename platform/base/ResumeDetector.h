#pragma once
// Resume from sleep, in place of the system's power broadcast: CLOCK_BOOTTIME counts the time the
// machine slept and CLOCK_MONOTONIC does not, so the gap between them grows by the length of each
// sleep and by nothing else. The detector notes the gap and reports a resume once each time it has
// grown by more than a threshold. The clock readers are a seam that tests drive.
#include <cstdint>
#include <functional>

namespace ZPlatform {

// Sleeps shorter than this go unnoticed; the two clocks otherwise stay within microseconds.
constexpr uint64_t kResumeJumpThresholdMs = 1000;

class CResumeDetector {
public:
    struct Sources {
        std::function<uint64_t()> readBootTimeNs;
        std::function<uint64_t()> readMonotonicNs;
    };
    static Sources DefaultSources();

    explicit CResumeDetector(Sources sources = DefaultSources(), uint64_t thresholdMs = kResumeJumpThresholdMs);

    // Takes the present gap as the one to compare with.
    void Prime();
    // True when the gap has grown by more than the threshold since the last Prime or reported
    // resume; that gap becomes the new reference, so one sleep is reported once.
    bool Check();

private:
    int64_t Gap();

    Sources m_sources;
    uint64_t m_thresholdNs;
    int64_t m_reference = 0;
};

} // namespace ZPlatform
