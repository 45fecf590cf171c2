/*
 * Detects a sleep as growth of the difference between the boot-time and monotonic clocks, both
 * read through replaceable functions. Prime sets the reference gap; each Check compares against it
 * and moves the reference only when it reports a resume.
 */
#include "platform/base/ResumeDetector.h"

#include <time.h>
#include <utility>

namespace ZPlatform {

namespace {

constexpr uint64_t kNanosecondsPerMs = 1000000;

uint64_t ReadClockNs(clockid_t id)
{
    struct timespec ts = {};
    if (::clock_gettime(id, &ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace

CResumeDetector::Sources CResumeDetector::DefaultSources()
{
    return Sources{[] { return ReadClockNs(CLOCK_BOOTTIME); }, [] { return ReadClockNs(CLOCK_MONOTONIC); }};
}

CResumeDetector::CResumeDetector(Sources sources, uint64_t thresholdMs)
    : m_sources(std::move(sources)), m_thresholdNs(thresholdMs * kNanosecondsPerMs)
{
}

int64_t CResumeDetector::Gap()
{
    if (!m_sources.readBootTimeNs || !m_sources.readMonotonicNs)
        return 0;
    // Monotonic first: a sleep between the two readings then widens the gap rather than hiding.
    const uint64_t monotonic = m_sources.readMonotonicNs();
    const uint64_t boot = m_sources.readBootTimeNs();
    // Unsigned subtraction followed by a signed cast, so a boot reading below the monotonic one
    // gives a small negative gap instead of a huge positive one.
    return int64_t(boot - monotonic);
}

void CResumeDetector::Prime() { m_reference = Gap(); }

bool CResumeDetector::Check()
{
    const int64_t gap = Gap();
    // Example with the 1000 ms threshold: the reference is 5 ms, and a 3 s sleep makes the gap
    // about 3005 ms; the growth of 3000 ms exceeds the threshold, so Check reports once and 3005
    // ms becomes the reference. A missing source keeps the gap at 0, so nothing is reported.
    if (gap - m_reference > int64_t(m_thresholdNs)) {
        m_reference = gap;
        return true;
    }
    return false;
}

} // namespace ZPlatform
