#include "service/midi/MIDIChunkQueue.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZUZ;

namespace {

// A device that takes what it is fed unless it is blocked, at most `takeAtMost` bytes per call.
// Like the translator, it may keep a message it could not send; the call without bytes sends it.
struct CFakeDevice {
    bool blocked = false;
    int refuseWith = 0;           // a result other than 0 and 30 to answer once
    uint16_t takeAtMost = 0xFFFF; // 0 with fewer bytes taken
    std::string kept;             // a message taken but not yet sent
    std::string taken;
    int retries = 0;

    MIDIFeed Feed()
    {
        return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
            consumed = 0;
            if (!bytes && length == kMIDIRetryKept) {
                ++retries;
                if (blocked)
                    return kMIDIFeedBlocked;
                taken += kept;
                kept.clear();
                return kMIDIFeedNoBytes;
            }
            if (refuseWith) {
                const int r = refuseWith;
                refuseWith = 0;
                return r;
            }
            if (blocked)
                return kMIDIFeedBlocked;
            consumed = std::min(length, takeAtMost);
            taken.append(reinterpret_cast<const char*>(bytes), consumed);
            return kMIDIFeedAllTaken;
        };
    }
};

const uint8_t kNote[3] = {0x90, 0x3C, 0x40};

} // namespace

TEST(MIDIChunkQueue, ChunksWaitWhileBlockedAndGoOutInOrderOnResume)
{
    CFakeDevice device;
    CMIDIChunkQueue queue;
    queue.Push(kNote, 3, device.Feed());
    EXPECT_EQ(device.taken, std::string("\x90\x3C\x40"));
    EXPECT_EQ(queue.Waiting(), 0u);

    device.blocked = true;
    const uint8_t a[2] = {0xC0, 0x01}, b[2] = {0xC0, 0x02};
    queue.Push(a, 2, device.Feed());
    device.blocked = false;
    queue.Push(b, 2, device.Feed()); // others wait: it queues behind them, not past them
    EXPECT_EQ(queue.Waiting(), 2u);
    EXPECT_EQ(device.taken.size(), 3u);

    // The device takes one byte at a time: the queue keeps feeding each chunk's rest.
    device.takeAtMost = 1;
    queue.Resume(device.Feed());
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(device.taken, std::string("\x90\x3C\x40\xC0\x01\xC0\x02"));
}

TEST(MIDIChunkQueue, PartlyTakenChunkLeavesItsRestWaiting)
{
    CFakeDevice device;
    device.takeAtMost = 2;
    CMIDIChunkQueue queue;
    const uint8_t sysex[6] = {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7};
    queue.Push(sysex, 6, device.Feed());
    EXPECT_EQ(queue.Waiting(), 1u);
    EXPECT_EQ(device.taken.size(), 2u);
    device.blocked = true;
    queue.Resume(device.Feed());
    EXPECT_EQ(queue.Waiting(), 1u) << "still blocked";
    device.blocked = false;
    device.takeAtMost = 0xFFFF;
    queue.Resume(device.Feed());
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(device.taken, std::string(reinterpret_cast<const char*>(sysex), 6));
}

TEST(MIDIChunkQueue, AFullQueueIsDroppedWithTheNextChunk)
{
    CFakeDevice device;
    device.blocked = true;
    CMIDIChunkQueue queue;
    for (size_t i = 0; i < kMaxWaitingMIDIChunks; ++i)
        queue.Push(kNote, 3, device.Feed());
    EXPECT_EQ(queue.Waiting(), kMaxWaitingMIDIChunks);
    EXPECT_EQ(device.retries, 0);
    queue.Push(kNote, 3, device.Feed());
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(device.retries, 1);
    EXPECT_EQ(queue.Dropped(), kMaxWaitingMIDIChunks + 1);

    // Afterwards the queue works as before.
    device.blocked = false;
    queue.Push(kNote, 3, device.Feed());
    EXPECT_EQ(device.taken.size(), 3u);
}

TEST(MIDIChunkQueue, OtherResultsDropTheData)
{
    CFakeDevice device;
    CMIDIChunkQueue queue;
    device.refuseWith = 22;
    queue.Push(kNote, 3, device.Feed());
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.Dropped(), 1u);

    device.blocked = true;
    queue.Push(kNote, 3, device.Feed());
    queue.Push(kNote, 3, device.Feed());
    device.blocked = false;
    device.refuseWith = 22;
    queue.Resume(device.Feed());
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.Dropped(), 3u);
    EXPECT_TRUE(device.taken.empty());
}

TEST(MIDIChunkQueue, ResumeSendsTheDevicesKeptMessageFirstEvenWithNothingWaiting)
{
    // The last chunk of a system exclusive may be kept by the device with no bytes left behind
    // it: the acknowledgement that frees the output must still send it.
    CFakeDevice device;
    CMIDIChunkQueue queue;
    device.kept = "\xF7";
    device.blocked = true;
    queue.Resume(device.Feed());
    EXPECT_TRUE(device.taken.empty()) << "still blocked";
    device.blocked = false;
    queue.Resume(device.Feed());
    EXPECT_EQ(device.taken, std::string("\xF7"));

    // With chunks waiting, the kept message still goes before them.
    device.blocked = true;
    queue.Push(kNote, 3, device.Feed());
    device.kept = "K";
    device.blocked = false;
    queue.Resume(device.Feed());
    EXPECT_EQ(device.taken, std::string("\xF7K\x90\x3C\x40"));
    EXPECT_EQ(queue.Waiting(), 0u);
}

// A resume limited to a number of chunks feeds that many in order and says whether more may go at
// once; a device that blocks again, or a queue fed empty, ends it with false.
TEST(MIDIChunkQueue, ALimitedResumeFeedsThatManyChunksAndSaysWhetherMoreMayGo)
{
    struct SCase {
        const char* name;
        size_t maxChunks;
        bool blockAfterFirst;
        bool mayGoOn;
        std::string taken;
        size_t waiting;
    };
    const SCase cases[] = {
        {"two of four", 2, false, true, "ab", 2},
        {"exactly all", 4, false, false, "abcd", 0},
        {"more than all", 9, false, false, "abcd", 0},
        {"blocked after the first", 3, true, false, "a", 3},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeDevice device;
        device.blocked = true;
        CMIDIChunkQueue queue;
        for (char ch : std::string("abcd"))
            queue.Push(reinterpret_cast<const uint8_t*>(&ch), 1, device.Feed());
        ASSERT_EQ(queue.Waiting(), 4u);
        device.blocked = false;
        MIDIFeed feed = device.Feed();
        MIDIFeed limited = [&](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
            const int result = feed(bytes, length, consumed);
            if (bytes && c.blockAfterFirst)
                device.blocked = true;
            return result;
        };
        EXPECT_EQ(queue.Resume(limited, c.maxChunks), c.mayGoOn);
        EXPECT_EQ(device.taken, c.taken);
        EXPECT_EQ(queue.Waiting(), c.waiting);
    }
}
