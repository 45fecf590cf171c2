#pragma once
// Polls until a condition that a real thread makes true holds, in real time and bounded; false when
// the time ran out first.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace ZTest {

template <class Condition>
bool WaitFor(Condition condition, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the thread of this process (kernel id) sleeps in the kernel: a thread that was started to
// block in a call is then inside it.
inline bool ThreadSleeps(pid_t threadId)
{
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ...: the name may hold spaces and parentheses, the state follows the last ')'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

} // namespace ZTest
