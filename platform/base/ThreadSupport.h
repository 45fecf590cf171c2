#pragma once
// The few per-thread facilities the thread classes need from the system.
#include <cstdint>

namespace ZPlatform {

// The kernel keeps 15 bytes of a thread's name (plus the terminator).
constexpr unsigned kKernelThreadNameBytes = 15;

enum class ThreadPriorityLevel { BelowNormal, Normal, TimeCritical };

// Nice values used for the levels. Raising a thread above normal (or back to normal from below)
// needs CAP_SYS_NICE; without it the thread keeps its current value. There is deliberately no
// real-time scheduling class: a spinning worker must not be able to starve the machine.
constexpr int kNiceBelowNormal = 5;
constexpr int kNiceNormal = 0;
constexpr int kNiceTimeCritical = -15;

// Kernel id of the calling thread.
int32_t CurrentThreadId();

// Names the calling thread; names longer than the kernel keeps are cut to their first 15 bytes.
bool SetCurrentThreadName(const char* name);

// Sets the scheduling level of the thread with the given kernel id (of this process).
bool SetThreadPriorityLevel(int32_t threadId, ThreadPriorityLevel level);

// The nice value of a thread of this process, or false when it cannot be read.
bool GetThreadNice(int32_t threadId, int* nice);

} // namespace ZPlatform
