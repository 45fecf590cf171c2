#include "engine/core/GlobalClock.h"

#include "protocol/wire/MessagesLM.h"

uint64_t CGlobalClock::Read(uint64_t localUs)
{
    uint64_t t;
    if (m_average < 0 && uint64_t(-m_average) > localUs)
        t = 0; // an offset further back than the local clock's origin
    else
        t = localUs + uint64_t(m_average);
    if (t < m_lastReturned)
        t = m_lastReturned;
    m_lastReturned = t;
    return t;
}

void CGlobalClock::ApplySample(uint64_t announcedUs, uint32_t value, bool flag1, bool flag2, uint64_t localUs)
{
    if (flag2 || m_flag != 0) {
        // Restart the average. The last answer stays: the global time must not run backwards
        // because a new clock source is behind the old one.
        m_index = 0;
        m_full = 0;
        m_average = 0;
        m_sum = 0;
    }
    int64_t d = int64_t(announcedUs - localUs);
    if (d > kMaxOffsetUs)
        d = kMaxOffsetUs;
    else if (d < -kMaxOffsetUs)
        d = -kMaxOffsetUs;

    if (m_full)
        m_sum -= m_samples[m_index];
    m_samples[m_index] = d;
    m_sum += d;
    if (++m_index >= kSampleCount) {
        m_index = 0;
        m_full = 1;
    }
    m_average = m_full ? (m_sum >> kSampleShift) : m_sum / m_index;

    m_lastSampleTime = localUs;
    m_value = value;
    m_flag = flag1 ? 1 : 0;
}

void CGlobalClock::ApplySample(const ZVG::CZVMessage_LM_GlobalSynchronizedClock& message, uint64_t localUs)
{
    ApplySample(message.time, message.value, message.flag1, message.flag2, localUs);
}
