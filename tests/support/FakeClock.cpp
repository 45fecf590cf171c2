/*
 * Constructor installs this clock and keeps the previous one; destructor restores it.
 */
#include "support/FakeClock.h"

namespace ZTest {

FakeClock::FakeClock(uint64_t startMs) : m_us(startMs * 1000), m_previous(ZPlatform::SetClock(this)) {}

FakeClock::~FakeClock() { ZPlatform::SetClock(m_previous); }

} // namespace ZTest
