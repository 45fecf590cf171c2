/*
 * Sets a thread's name and nice value and checks the kernel's view of them. Each call runs on a
 * fresh worker thread, whose result is read back through /proc or GetThreadNice before the thread
 * ends, while the main thread is checked to be unchanged.
 */
#include "platform/base/ThreadSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

// Reads the name the kernel holds for a thread, so CurrentThreadId must give the kernel thread id
// that names a folder under /proc/self/task.
std::string ReadComm(int32_t threadId)
{
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(ThreadSupport, NamesAreCutToWhatTheKernelKeeps)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // The kernel keeps 15 characters: a name of exactly 15 stays whole, a 23-character name is cut
    // to its first 15, and an empty name succeeds.
    const Case cases[] = {
        {"VESK Thread", "VESK Thread"},
        {"123456789012345", "123456789012345"},
        {"TCP/IP Message Link ZUZ", "TCP/IP Message "},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string seen;
        bool ok = false;
        std::thread worker([&] {
            ok = ZPlatform::SetCurrentThreadName(c.name);
            seen = ReadComm(ZPlatform::CurrentThreadId());
        });
        worker.join();
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(ThreadSupport, PriorityLevelsChangeOnlyTheGivenThread)
{
    int mainBefore = 0;
    ASSERT_TRUE(ZPlatform::GetThreadNice(ZPlatform::CurrentThreadId(), &mainBefore));
    // An unprivileged thread cannot lower its nice value, so a process already above the
    // below-normal level could not reach it.
    if (mainBefore > ZPlatform::kNiceBelowNormal)
        GTEST_SKIP() << "the test process already runs at nice " << mainBefore;
    // -100 is outside the nice range, so a read that never happened cannot pass for a real value.
    int workerNice = -100;
    bool set = false;
    std::thread worker([&] {
        const int32_t self = ZPlatform::CurrentThreadId();
        set = ZPlatform::SetThreadPriorityLevel(self, ZPlatform::ThreadPriorityLevel::BelowNormal);
        ZPlatform::GetThreadNice(self, &workerNice);
    });
    worker.join();
    EXPECT_TRUE(set);
    EXPECT_EQ(workerNice, ZPlatform::kNiceBelowNormal);
    int mainAfter = 0;
    ASSERT_TRUE(ZPlatform::GetThreadNice(ZPlatform::CurrentThreadId(), &mainAfter));
    EXPECT_EQ(mainAfter, mainBefore);
    // Thread id 0 is refused.
    EXPECT_FALSE(ZPlatform::SetThreadPriorityLevel(0, ZPlatform::ThreadPriorityLevel::Normal));
}

} // namespace
