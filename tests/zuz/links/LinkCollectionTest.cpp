// The link collection of a node whose Ethernet receive thread already routes frames when the
// links start (the adapter opens first).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/runtime/NamedMutex.h"
#include "zuz/links/LinkCollection.h"

namespace {

TEST(LinkCollection, StartsWhileAReceiveThreadWalksItUnderTheCoreLock)
{
    ZVG::CNamedMutex coreLock("core lock");
    ZUZ::CLinkCollection links;
    std::atomic<bool> walked{false};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> seen{0};
    std::thread receiver([&] {
        while (!stop) {
            ZVG::CNamedMutexLock hold(coreLock);
            links.ForEach([&](ZUZ::CBaseMessageLinkZUZ*) { ++seen; });
            walked = true;
        }
    });
    while (!walked)
        std::this_thread::yield();
    // ThreadSanitizer reports the lock named outside it; the walk itself must find nothing.
    links.Init(nullptr, &coreLock);
    walked = false;
    while (!walked)
        std::this_thread::yield();
    stop = true;
    receiver.join();
    EXPECT_EQ(seen.load(), 0u);
    EXPECT_EQ(links.GetCount(), 0u);
}

} // namespace
