// The message thread's loop as the manager builds it: a descriptor callback that runs a nested
// loop (every modal dialog does, from a click) must leave the outer pass as it was.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

namespace {

// A pipe whose read end is watched by the message loop; each call of its callback is counted.
struct WatchedPipe {
    WatchedPipe(const WatchedPipe&) = delete;
    WatchedPipe& operator=(const WatchedPipe&) = delete;
    WatchedPipe()
    {
        EXPECT_EQ(::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~WatchedPipe()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void MakeReady() const { ASSERT_EQ(::write(ends[1], "x", 1), 1); }
    void Drain() const
    {
        char bytes[16];
        while (::read(ends[0], bytes, sizeof bytes) > 0) {
        }
    }
    int ReadEnd() const { return ends[0]; }
    std::array<int, 2> ends{-1, -1};
};

class MessageLoopTest : public ::testing::Test {
protected:
    void Watch(const WatchedPipe& pipe, std::function<void()> onReady)
    {
        const int fd = pipe.ReadEnd();
        watched.push_back(fd);
        juce::LinuxEventLoop::registerFdCallback(fd, [this, onReady = std::move(onReady)](int readyFd) {
            ++calls[readyFd];
            onReady();
        });
    }
    void UnwatchAll()
    {
        for (int fd : watched)
            juce::LinuxEventLoop::unregisterFdCallback(fd);
        watched.clear();
        calls.clear();
    }
    void TearDown() override { UnwatchAll(); }
    // One pass of the loop: the callbacks of the descriptors ready now, then back.
    static void RunOnePass() { juce::MessageManager::getInstance()->runDispatchLoopUntil(0); }

    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<int> watched;
    std::map<int, int> calls;
};

// The outer pass finds two pipes ready. The first one's callback makes later pipes ready and runs a
// nested pass, as a dialog's loop would, which handles the second pipe and the later ones. Back in
// the outer pass, only what was ready for it may be called: no later pipe's callback a second time.
// When the nested pass found more pipes ready than the outer one, the outer pass used to walk its
// list in freed memory.
TEST_F(MessageLoopTest, ANestedLoopInACallbackLeavesTheOuterPassAsItWas)
{
    for (const size_t lateCount : {size_t(1), size_t(6)}) {
        SCOPED_TRACE(lateCount);
        WatchedPipe opener, waiting;
        ASSERT_LT(opener.ReadEnd(), waiting.ReadEnd()); // the loop walks its descriptors in order
        std::vector<WatchedPipe> late(lateCount);
        bool nested = false;
        Watch(opener, [&] {
            opener.Drain();
            if (nested)
                return;
            nested = true;
            for (const WatchedPipe& pipe : late)
                pipe.MakeReady();
            RunOnePass();
        });
        Watch(waiting, [&] { waiting.Drain(); });
        for (const WatchedPipe& pipe : late)
            Watch(pipe, [&pipe] { pipe.Drain(); });

        opener.MakeReady();
        waiting.MakeReady();
        RunOnePass();

        ASSERT_TRUE(nested);
        EXPECT_EQ(calls[opener.ReadEnd()], 1);
        EXPECT_GE(calls[waiting.ReadEnd()], 1);
        for (const WatchedPipe& pipe : late)
            EXPECT_EQ(calls[pipe.ReadEnd()], 1) << "the outer pass called a callback it never found ready";
        UnwatchAll();
    }
}

} // namespace
