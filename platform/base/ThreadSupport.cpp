/*
 * Kernel thread ids, thread names and nice levels for the threads of this process.
 */
#include "platform/base/ThreadSupport.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZPlatform {

// The kernel thread id differs from pthread_self and is the id that setpriority and getpriority
// take.
int32_t CurrentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

bool SetCurrentThreadName(const char* name)
{
    // Copies at most 15 bytes into a zeroed 16-byte buffer, so the name always ends with a
    // terminator and is never too long for pthread_setname_np; a null name sets an empty one.
    char shortName[kKernelThreadNameBytes + 1] = {};
    if (name)
        std::strncpy(shortName, name, kKernelThreadNameBytes);
    return pthread_setname_np(pthread_self(), shortName) == 0;
}

bool SetThreadPriorityLevel(int32_t threadId, ThreadPriorityLevel level)
{
    if (threadId <= 0)
        return false;
    int nice = kNiceNormal;
    if (level == ThreadPriorityLevel::BelowNormal)
        nice = kNiceBelowNormal;
    else if (level == ThreadPriorityLevel::TimeCritical)
        nice = kNiceTimeCritical;
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread alone.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0;
}

bool GetThreadNice(int32_t threadId, int* nice)
{
    if (threadId <= 0 || !nice)
        return false;
    // getpriority can answer -1 as a real nice value, so errno is cleared first and only -1
    // together with a set errno counts as failure.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (value == -1 && errno != 0)
        return false;
    *nice = value;
    return true;
}

} // namespace ZPlatform
