#include "protocol/runtime/NamedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/Clock.h"
#include "support/FakeClock.h"

namespace {

// Spins (with short sleeps) until `done` answers true or a generous limit passes.
template <class F>
bool WaitUntil(F done)
{
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(NamedMutex, IsRecursiveAndCountsTheHoldsOfItsOwner)
{
    ZTest::FakeClock clock;
    ZVG::CNamedMutex mutex("TrashCanMtx");
    EXPECT_STREQ(mutex.GetName(), "TrashCanMtx");
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Lock());
    {
        ZVG::CNamedMutexLock scoped(mutex);
        EXPECT_EQ(mutex.GetDepth(), 3);
    }
    EXPECT_EQ(mutex.GetDepth(), 2);
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_EQ(mutex.GetDepth(), 0);

    // Every acquisition is one sample; uncontended on a still clock they last 0 us.
    const ZVG::CPerfCounter stats = mutex.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 3u);
    EXPECT_EQ(stats.GetMax(), 0u);
    EXPECT_FALSE(stats.IsRunning());

    mutex.ResetStatistics();
    EXPECT_EQ(mutex.GetStatistics().GetCount(), 0u);
}

TEST(NamedMutex, RecordsTheWaitOfABlockedCallerOnTheInjectedClock)
{
    ZTest::FakeClock clock;
    ZVG::CNamedMutex mutex("TaskManagerMtx");
    mutex.Lock();  // one sample of 0 us

    std::atomic<bool> acquired{false};
    std::atomic<int32_t> depthSeen{-1};
    std::thread waiter([&] {
        ZVG::CNamedMutexLock lock(mutex);
        depthSeen = mutex.GetDepth();
        acquired = true;
    });
    // The waiter has opened its measurement once the statistics show one running.
    ASSERT_TRUE(WaitUntil([&] { return mutex.GetStatistics().IsRunning(); }));
    clock.AdvanceMs(50);
    EXPECT_FALSE(acquired.load());
    mutex.Unlock();
    waiter.join();

    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(depthSeen.load(), 1);
    EXPECT_EQ(mutex.GetDepth(), 0);
    const ZVG::CPerfCounter stats = mutex.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 2u);
    EXPECT_EQ(stats.GetLast(), 50'000u);
    EXPECT_EQ(stats.GetMax(), 50'000u);
    EXPECT_EQ(stats.GetMin(), 0u);
}

// A controllable clock that counts how often it is read.
class CountingClock final : public ZPlatform::IClock {
public:
    CountingClock() : m_previous(ZPlatform::SetClock(this)) {}
    ~CountingClock() override { ZPlatform::SetClock(m_previous); }
    uint64_t Microseconds() override
    {
        reads.fetch_add(1);
        return us.load();
    }
    uint64_t Milliseconds() override { return Microseconds() / 1000; }

    std::atomic<uint64_t> us{1'000'000'000};
    std::atomic<uint32_t> reads{0};

private:
    ZPlatform::IClock* m_previous;
};

// Blocks a second thread on the held lock, lets `waitUs` pass on the clock, and releases.
void WaitBehindHolder(ZVG::CNamedMutex& mutex, CountingClock& clock, uint64_t waitUs)
{
    mutex.Lock();
    std::thread waiter([&] { ZVG::CNamedMutexLock lock(mutex); });
    ASSERT_TRUE(WaitUntil([&] { return mutex.GetStatistics().IsRunning(); }));
    clock.us.fetch_add(waitUs);
    mutex.Unlock();
    waiter.join();
}

TEST(NamedMutex, UncontendedAcquisitionsRecordZeroWaitsWithoutReadingTheClock)
{
    CountingClock clock;
    ZVG::CNamedMutex mutex("ZUZCore");
    for (int i = 0; i < 1000; ++i) {
        ZVG::CNamedMutexLock outer(mutex);
        ZVG::CNamedMutexLock inner(mutex); // a recursive hold does not wait either
    }
    EXPECT_EQ(clock.reads.load(), 0u);
    ZVG::CPerfCounter stats = mutex.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 2000u);
    EXPECT_EQ(stats.GetMin(), 0u);
    EXPECT_EQ(stats.GetMax(), 0u);
    EXPECT_EQ(stats.GetTotal(), 0u);
    EXPECT_EQ(stats.GetAverage(), 0u);

    // Real waits mix with the zero samples: 2000 x 0, 30 ms and 50 ms (plus the holders' own
    // immediate acquisitions, two more zeros).
    WaitBehindHolder(mutex, clock, 30'000);
    WaitBehindHolder(mutex, clock, 50'000);
    stats = mutex.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 2004u);
    EXPECT_EQ(stats.GetMin(), 0u);
    EXPECT_EQ(stats.GetMax(), 50'000u);
    EXPECT_EQ(stats.GetTotal(), 80'000u);
    EXPECT_EQ(stats.GetLast(), 50'000u);
    // Without the smallest (0) and the largest (50 ms): 30 ms over 2002 samples.
    EXPECT_EQ(stats.GetAverage(), 30'000u / 2002u);

    mutex.Lock();
    mutex.Unlock();
    EXPECT_EQ(mutex.GetStatistics().GetLast(), 0u);
    EXPECT_EQ(mutex.GetStatistics().GetCount(), 2005u);

    mutex.ResetStatistics();
    stats = mutex.GetStatistics();
    EXPECT_EQ(stats.GetCount(), 0u);
    EXPECT_EQ(stats.GetMin(), 0u);
}

TEST(NamedMutex, ExcludesOtherThreadsUnderContention)
{
    ZVG::CNamedMutex mutex("ThreadManagerMtx");
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    int counter = 0;  // deliberately plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<ZVG::CNamedMutex> lock(mutex);
                ZVG::CNamedMutexLock again(mutex);  // recursion inside contention
                ++counter;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(mutex.GetDepth(), 0);
    // Each acquisition that found no measurement running adds a sample; there is at least one
    // per thread and never more than the acquisitions.
    const uint32_t samples = mutex.GetStatistics().GetCount();
    EXPECT_GE(samples, static_cast<uint32_t>(kThreads));
    EXPECT_LE(samples, static_cast<uint32_t>(2 * kThreads * kRounds));
}

} // namespace
