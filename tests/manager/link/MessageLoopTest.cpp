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
    void TearDown() override
    {
        for (int fd : watched)
            juce::LinuxEventLoop::unregisterFdCallback(fd);
    }
    // One pass of the loop: the callbacks of the descriptors ready now, then back.
    static void RunOnePass() { juce::MessageManager::getInstance()->runDispatchLoopUntil(0); }

    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<int> watched;
    std::map<int, int> calls;
};

// The outer pass finds the first two pipes ready. The first one's callback makes a third ready and
// runs a nested pass, as a dialog's loop would: that pass handles the second and the third. Back in
// the outer pass, only what was ready for it may be called; the third pipe, which became ready
// later, is not called a second time (its callback could read freed memory when the nested pass
// needed a longer list than the outer one).
TEST_F(MessageLoopTest, ANestedLoopInACallbackLeavesTheOuterPassAsItWas)
{
    WatchedPipe opener, waiting, late;
    ASSERT_LT(opener.ReadEnd(), waiting.ReadEnd()); // the loop walks its descriptors in order
    bool nested = false;
    Watch(opener, [&] {
        opener.Drain();
        if (nested)
            return;
        nested = true;
        late.MakeReady();
        RunOnePass();
    });
    Watch(waiting, [&] { waiting.Drain(); });
    Watch(late, [&] { late.Drain(); });

    opener.MakeReady();
    waiting.MakeReady();
    RunOnePass();

    ASSERT_TRUE(nested);
    EXPECT_EQ(calls[opener.ReadEnd()], 1);
    EXPECT_GE(calls[waiting.ReadEnd()], 1);
    EXPECT_EQ(calls[late.ReadEnd()], 1) << "the outer pass called a callback it never found ready";
}

// The nested pass finds more descriptors ready than the outer one did; the outer pass still ends
// with every callback it found ready called, and each late one once.
TEST_F(MessageLoopTest, ANestedPassWithMoreReadyDescriptorsThanTheOuterOne)
{
    WatchedPipe opener, waiting;
    std::array<WatchedPipe, 6> late;
    ASSERT_LT(opener.ReadEnd(), waiting.ReadEnd());
    bool nested = false;
    Watch(opener, [&] {
        opener.Drain();
        if (nested)
            return;
        nested = true;
        for (const auto& pipe : late)
            pipe.MakeReady();
        RunOnePass();
    });
    Watch(waiting, [&] { waiting.Drain(); });
    for (const auto& pipe : late)
        Watch(pipe, [&pipe] { pipe.Drain(); });

    opener.MakeReady();
    waiting.MakeReady();
    RunOnePass();

    ASSERT_TRUE(nested);
    EXPECT_GE(calls[waiting.ReadEnd()], 1);
    for (const auto& pipe : late)
        EXPECT_EQ(calls[pipe.ReadEnd()], 1);
}

} // namespace
