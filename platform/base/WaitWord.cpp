/*
 * Blocks on and wakes a 32-bit atomic word through the Linux futex call, in its form private to
 * this process.
 */
#include "platform/base/WaitWord.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZPlatform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

bool WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs)
{
    timespec limit{};
    timespec* limitPointer = nullptr;
    // kWaitWordForever passes a null limit for an unbounded wait; a negative time-out becomes
    // zero, so the call returns at once. Example: 1500000000 ns becomes 1 s and 500000000 ns.
    if (timeoutNs != kWaitWordForever) {
        if (timeoutNs < 0)
            timeoutNs = 0;
        limit.tv_sec = time_t(timeoutNs / 1000000000);
        limit.tv_nsec = long(timeoutNs % 1000000000);
        limitPointer = &limit;
    }
    // The kernel sleeps only while the word still equals expected, checked atomically as the
    // waiter is queued, so a wake between the caller's load and this call is not lost.
    const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limitPointer,
                           nullptr, 0);
    // Only ETIMEDOUT answers false; a changed value (EAGAIN), a signal (EINTR) or a wake all
    // answer true, so callers must check the word again.
    return !(r != 0 && errno == ETIMEDOUT);
}

void WakeWord(std::atomic<uint32_t>& word, int count)
{
    // count is the largest number of waiters woken by this call.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace ZPlatform
