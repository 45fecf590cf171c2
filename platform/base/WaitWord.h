#pragma once
// Sleeping on a 32-bit word shared by the threads of this process, and waking its sleepers (the
// kernel's futex). The word carries the state; these calls only wait for it to change, so a
// caller always looks at the word again after a wait returns.
#include <atomic>
#include <cstdint>

namespace ZPlatform {

// A time limit that never runs out.
constexpr int64_t kWaitWordForever = -1;

// Sleeps while `word` holds `expected`, at most `timeoutNs` nanoseconds (kWaitWordForever: no
// limit). Returns at once when the word holds another value. False only when the time ran out.
bool WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs);

// Wakes at most `count` threads sleeping on `word`.
void WakeWord(std::atomic<uint32_t>& word, int count);

} // namespace ZPlatform
