// Delivery of messages to the message thread: order, voiding, posting during delivery, release
// of the engine objects the messages hold, and posting from engine-like threads.
#include "manager/link/MessengerListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// An engine object that counts how many of its kind are alive.
struct CountedObject : ZVG::CTrashCanItem {
    static inline std::atomic<int> alive{0};
    CountedObject() : ZVG::CTrashCanItem(0x7001, 1) { ++alive; }
    ~CountedObject() override { --alive; }
};

class RecordingListener : public MessengerListener {
public:
    void HandleMessage(MessengerBaseMessage& message) override
    {
        auto& m = static_cast<BaseMessage&>(message);
        handled.push_back(m.type * 1000 + m.value);
        if (m.object)
            objectRefs.push_back(m.object->GetRefCount());
        // Type 5 posts a follow-up to this listener from inside the handler.
        if (m.type == 5) {
            auto* follow = new BaseMessage(6, {});
            follow->value = m.value;
            PostMessage(follow);
        }
    }
    std::vector<int> handled;
    std::vector<int32_t> objectRefs;
};

BaseMessage* Message(int type, int value)
{
    auto* m = new BaseMessage(type, {});
    m->value = value;
    return m;
}

class MessengerListenerTest : public ::testing::Test {
protected:
    // Runs the message loop until the listener's queue is empty (bounded).
    void Dispatch(MessengerListener& listener)
    {
        for (int i = 0; i < 200 && listener.GetQueuedCount() > 0; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    juce::ScopedJuceInitialiser_GUI juce;
};

} // namespace

TEST_F(MessengerListenerTest, DeliversInPostingOrderAndFollowUpsInTheSameUpdate)
{
    RecordingListener listener;
    listener.PostMessage(Message(1, 1));
    listener.PostMessage(Message(5, 2)); // posts 6/2 while it is handled
    listener.PostMessage(Message(1, 3));
    listener.PostMessage(nullptr);
    EXPECT_EQ(listener.GetQueuedCount(), 3);
    // One asynchronous update delivers everything, the message posted during delivery too.
    listener.DeliverPending();
    EXPECT_EQ(listener.handled, (std::vector<int>{1001, 5002, 1003, 6002}));
    EXPECT_EQ(listener.GetQueuedCount(), 0);
}

TEST_F(MessengerListenerTest, VoidedMessagesAreDroppedButReleaseTheirObjects)
{
    RecordingListener listener;
    auto* object = new CountedObject;
    listener.PostMessage(new BaseMessage(2, {}, object));
    listener.PostMessage(Message(3, 7));
    listener.PostMessage(new BaseMessage(4, {}, object));
    EXPECT_EQ(object->GetRefCount(), 3);
    listener.VoidQueuedMessages([](const MessengerBaseMessage& m) { return m.type == 2; });
    Dispatch(listener);
    // The voided message never reached the handler; the other one saw the object held by itself
    // and the test.
    EXPECT_EQ(listener.handled, (std::vector<int>{3007, 4000}));
    EXPECT_EQ(listener.objectRefs, (std::vector<int32_t>{2}));
    EXPECT_EQ(object->GetRefCount(), 1);
    object->Release();
    EXPECT_EQ(CountedObject::alive.load(), 0);
}

TEST_F(MessengerListenerTest, MessagesCarryTheirKeyAndCopiesHoldTheirOwnReference)
{
    auto* object = new CountedObject;
    const ZVNS::DeviceID key(1, 2, 0x12345678, 3);
    BaseMessage keyed({}, 9, key);
    EXPECT_EQ(keyed.value, 0);
    EXPECT_EQ(keyed.object, nullptr);
    EXPECT_TRUE(keyed.key == key);
    {
        BaseMessage withObject(8, {}, object);
        BaseMessage copy(withObject);
        EXPECT_EQ(copy.type, 8);
        EXPECT_EQ(object->GetRefCount(), 3);
    }
    EXPECT_EQ(object->GetRefCount(), 1);
    object->Release();
}

TEST_F(MessengerListenerTest, ADestroyedListenerReleasesWhatItStillHeld)
{
    auto* object = new CountedObject;
    {
        RecordingListener listener;
        listener.PostMessage(new BaseMessage(2, {}, object));
        listener.PostMessage(new BaseMessage(2, {}, object));
        EXPECT_EQ(object->GetRefCount(), 3);
    }
    EXPECT_EQ(object->GetRefCount(), 1);
    object->Release();
    // Nothing is delivered to the gone listener afterwards.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(CountedObject::alive.load(), 0);
}

TEST_F(MessengerListenerTest, PostsFromEngineThreadsArriveOnTheMessageThreadInEachThreadsOrder)
{
    class ThreadCheckingListener : public RecordingListener {
    public:
        void HandleMessage(MessengerBaseMessage& message) override
        {
            onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            RecordingListener::HandleMessage(message);
        }
        bool onMessageThread = true;
    } listener;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&listener, t] {
            for (int i = 0; i < kPerThread; ++i)
                listener.PostMessage(Message(t + 1, i));
        });
    }
    for (int i = 0; i < 2000 && int(listener.handled.size()) < kThreads * kPerThread; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    for (auto& thread : threads)
        thread.join();
    Dispatch(listener);
    ASSERT_EQ(listener.handled.size(), size_t(kThreads * kPerThread));
    EXPECT_TRUE(listener.onMessageThread);
    std::vector<int> next(kThreads + 1, 0);
    for (int code : listener.handled) {
        const int type = code / 1000, value = code % 1000;
        ASSERT_EQ(value, next[type]) << "thread " << type;
        ++next[type];
    }
}
