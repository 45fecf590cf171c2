#pragma once
// Polls until a condition that a real thread makes true holds, in real time and bounded; false when
// the time ran out first.
#include <chrono>
#include <thread>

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

} // namespace ZTest
