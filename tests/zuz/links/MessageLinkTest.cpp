// The receive queue and flow control every message link shares, on a link that records what it
// sends and a clock that only moves when the test moves it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LinkTestSupport.h"
#include "protocol/wire/Message.h"
#include "support/FakeClock.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/links/MessageLink.h"

namespace {

using namespace ZLinkTest;
using ZUZ::CBaseMessageLinkZUZ;

// Low flag bytes handed to MakeFrameBytes; the link treats frames built with kUrgent as urgent, so
// they neither raise nor repeat the on notice, while kNormal frames count toward it.
constexpr uint8_t kUrgent = 0xC0;
constexpr uint8_t kNormal = 0x40;

// Records every frame it sends, as bytes in sent, and receives by taking from the queue the base
// class keeps; Push and PushMany feed that queue the way a transport would.
class RecordingLink : public CBaseMessageLinkZUZ {
public:
    RecordingLink() : CBaseMessageLinkZUZ("recording link", ZUZ::kLinkKindInProcess) {}

    // Runs overtakeNextSend, if set, before recording, so that a notice the overtaking change
    // sends lands in sent ahead of the notice whose Send was already under way.
    ZUZ::ELinkResult Send(ZVG::CRefCountedBuffer* frame) override
    {
        // Another thread's work that lands between a notice's decision and its send.
        if (std::function<void()> overtake = std::move(overtakeNextSend)) {
            // Cleared before the call: the overtaking change sends its own notice through this
            // same Send, which must not run the overtake a second time.
            overtakeNextSend = nullptr;
            overtake();
        }
        sent.push_back(ToBytes(frame));
        return ZUZ::kLinkResultOK;
    }
    ZUZ::ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override
    {
        // Dequeue is where the base class lowers the queue count and may send the off or idle
        // notices the tests look for; a null frame maps to the empty-queue result.
        frame = Dequeue();
        return frame ? ZUZ::kLinkResultOK : ZUZ::kInProcessLinkQueueEmpty;
    }
    void GetStatistics(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f) override
    {
        a = b = c = d = e = f = 0;
    }
    void Print() override {}

    void Push(const Bytes& bytes)
    {
        // ToBuffer hands back one reference; Enqueue takes its own, so the test's reference is
        // released and the queue becomes the only owner.
        ZVG::CRefCountedBuffer* b = ToBuffer(bytes);
        Enqueue(b);
        b->Release();
    }
    // Unlike Push, this leaves the caller's reference in place; the caller must release it.
    void PushBuffer(ZVG::CRefCountedBuffer* b) { Enqueue(b); }
    // Every frame is 16 bytes and carries the next value of pushed as its sequence, so sequences
    // run 0, 1, 2 and on across calls, which SequenceOf checks later.
    void PushMany(uint32_t n, uint8_t family, uint8_t lowFlags)
    {
        for (uint32_t i = 0; i < n; ++i)
            Push(MakeFrameBytes(family, lowFlags, 16, pushed++));
    }
    // Takes one frame; answers whether there was one.
    bool Take()
    {
        ZVG::CRefCountedBuffer* f = nullptr;
        // An empty queue leaves f null, which is the answer.
        (void)Receive(f);
        if (f)
            f->Release();
        return f != nullptr;
    }
    // One entry per sent frame, in send order: that frame's notice state.
    std::vector<int> Notices() const
    {
        std::vector<int> states;
        for (const Bytes& b : sent)
            states.push_back(NoticeState(b));
        return states;
    }
    // The event is the one the link sets when a frame is queued; errors receives the link's error
    // bits.
    void AttachCore(ZVG::CNamedEvent* event, ZUZ::ILinkErrorNotificationHandler* errors = nullptr)
    {
        SetCore(nullptr, event, errors);
    }

    std::vector<Bytes> sent;
    uint32_t pushed = 0;
    // Run once, by the next Send only.
    std::function<void()> overtakeNextSend;
};

class MessageLinkTest : public ::testing::Test {
protected:
    // Declared before the link so that the link reads this clock, which moves only when a test
    // advances it.
    ZTest::FakeClock clock;
    RecordingLink link;
};

TEST_F(MessageLinkTest, OnNoticeLeavesAboveThresholdButNotForUrgentFrames)
{
    link.PushMany(ZUZ::kFlowControlOnQueueCount, ZVG::kFamilyAPP, kNormal);
    EXPECT_TRUE(link.sent.empty());

    // The 2049th frame carries the urgent priority bits: it may not stop the peer.
    link.Push(MakeFrameBytes(ZVG::kFamilyLM, kUrgent, 16));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(link.GetFlowControlStatus(), 0u);

    link.PushMany(1, ZVG::kFamilyAPP, kNormal);
    // The queue now holds the threshold plus two frames, one of them urgent, so this normal frame
    // is the one that sends the on notice.
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn}));
    EXPECT_EQ(link.GetFlowControlStatus(), ZUZ::kFlowControlReasonQueue);
    EXPECT_EQ(link.GetActivationCount(), 1u);
    EXPECT_EQ(link.GetFlowControlOnSent(), 1u);
    EXPECT_EQ(link.GetQueueCount(), ZUZ::kFlowControlOnQueueCount + 2);
    EXPECT_EQ(link.GetMaxQueueCount(), ZUZ::kFlowControlOnQueueCount + 2);
}

TEST_F(MessageLinkTest, FrameWithoutFlagsCountsAsNotUrgent)
{
    link.PushMany(ZUZ::kFlowControlOnQueueCount, ZVG::kFamilyAPP, kNormal);
    // Four bytes only: byte 2 looks urgent, but such a frame has no flags word to read.
    link.Push(Bytes{0x00, 0x01, kUrgent, ZVG::kFamilyLM});
    // Counted as not urgent, the short frame is the one past the threshold, and it raises the on
    // notice.
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn}));
}

TEST_F(MessageLinkTest, OnNoticeRepeatsAtMostEveryFourMs)
{
    link.PushMany(ZUZ::kFlowControlOnQueueCount + 1, ZVG::kFamilyAPP, kNormal);
    ASSERT_EQ(link.sent.size(), 1u);

    link.PushMany(1, ZVG::kFamilyAPP, kNormal); // same millisecond
    // One millisecond short of the repeat interval, so neither of these frames repeats the notice.
    clock.AdvanceMs(ZUZ::kFlowControlOnRepeatMs - 1);
    link.PushMany(1, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(link.sent.size(), 1u);

    // Exactly kFlowControlOnRepeatMs since the notice: the urgent frame still sends nothing, and
    // the next normal frame repeats it.
    clock.AdvanceMs(1);
    link.Push(MakeFrameBytes(ZVG::kFamilyLM, kUrgent, 16)); // urgent frames never repeat it
    EXPECT_EQ(link.sent.size(), 1u);
    link.PushMany(1, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn, ZVG::kFlowControlOn}));
    EXPECT_EQ(link.GetFlowControlOnSent(), 1u);
    EXPECT_EQ(link.GetFlowControlOnRepeated(), 1u);

    link.PushMany(1, ZVG::kFamilyAPP, kNormal); // the repeat restarted the 4 ms
    EXPECT_EQ(link.sent.size(), 2u);
    // A repeat is not a new activation.
    EXPECT_EQ(link.GetActivationCount(), 1u);
}

TEST_F(MessageLinkTest, OffNoticeWhenFewerThan256RemainAndFramesKeepTheirOrder)
{
    const uint32_t total = ZUZ::kFlowControlOnQueueCount + 1;
    link.PushMany(total, ZVG::kFamilyAPP, kNormal);
    ASSERT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn}));

    // Taking total minus kFlowControlOffQueueCount frames leaves exactly the off count queued, and
    // each frame comes out in the order it was pushed.
    for (uint32_t i = 0; i < total - ZUZ::kFlowControlOffQueueCount; ++i) {
        ZVG::CRefCountedBuffer* f = nullptr;
        ASSERT_EQ(link.Receive(f), ZUZ::kLinkResultOK);
        EXPECT_EQ(SequenceOf(ToBytes(f)), i);
        f->Release();
    }
    EXPECT_EQ(link.GetQueueCount(), ZUZ::kFlowControlOffQueueCount);
    // Still on at exactly the off count; the off notice waits for the queue to drop below it.
    EXPECT_EQ(link.sent.size(), 1u);

    ASSERT_TRUE(link.Take()); // 255 remain
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn, ZVG::kFlowControlOff}));
    EXPECT_EQ(link.GetFlowControlStatus(), 0u);
    EXPECT_EQ(link.GetFlowControlOffSent(), 1u);

    // Draining the rest sends nothing more: the off notice leaves once per activation.
    while (link.Take()) {
    }
    EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(MessageLinkTest, CoreReasonKeepsPeerStoppedWhileQueueReasonComesAndGoes)
{
    // SetFlowControl answers true only when the status goes from zero to stopped; setting the same
    // reason again sends no notice and answers false.
    EXPECT_TRUE(link.SetFlowControl(ZUZ::kFlowControlReasonTransport));
    EXPECT_FALSE(link.SetFlowControl(ZUZ::kFlowControlReasonTransport));
    ASSERT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn}));

    // The queue reason joins a peer the transport reason has already stopped, so no second on
    // notice leaves.
    link.PushMany(ZUZ::kFlowControlOnQueueCount + 1, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(link.GetFlowControlStatus(), ZUZ::kFlowControlReasonTransport | ZUZ::kFlowControlReasonQueue);
    EXPECT_EQ(link.sent.size(), 1u);

    while (link.Take()) {
    }
    // The queue reason clears on draining, but the transport reason keeps the status nonzero, so
    // no off notice leaves.
    EXPECT_EQ(link.GetFlowControlStatus(), ZUZ::kFlowControlReasonTransport);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.GetFlowControlOffSent(), 0u);

    EXPECT_FALSE(link.ClearFlowControl(ZUZ::kFlowControlReasonQueue));
    // Clearing the last reason is the step that resumes the peer and sends the off notice.
    EXPECT_TRUE(link.ClearFlowControl(ZUZ::kFlowControlReasonTransport));
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOn, ZVG::kFlowControlOff}));
    EXPECT_FALSE(link.ClearFlowControl(ZUZ::kFlowControlReasonTransport));
    EXPECT_EQ(link.GetActivationCount(), 1u);
}

// A notice is decided under the link's lock and sent after it; a change on another thread in
// between sends its own notice first. The peer must still end on the current status: a peer left
// stopped sends nothing more, so no later check would ever free it.
TEST_F(MessageLinkTest, NoticeOvertakenByTheOppositeChangeStillLeavesPeerOnCurrentStatus)
{
    const uint32_t kTransport = ZUZ::kFlowControlReasonTransport;
    struct Case {
        const char* name;
        bool startStopped;
        std::function<void(RecordingLink&)> decide;
        std::function<void(RecordingLink&)> overtake;
    };
    // In each case decide sends a notice and overtake flips the status while that notice is being
    // sent.
    const Case cases[] = {
        {"stop overtaken by resume", false, [&](RecordingLink& l) { l.SetFlowControl(kTransport); },
         [&](RecordingLink& l) { l.ClearFlowControl(kTransport); }},
        {"resume overtaken by stop", true, [&](RecordingLink& l) { l.ClearFlowControl(kTransport); },
         [&](RecordingLink& l) { l.SetFlowControl(kTransport); }},
        {"repeated stop overtaken by resume", true,
         [&](RecordingLink& l) {
             // A whole repeat interval has passed, so the next normal frame on a stopped link
             // repeats the on notice.
             clock.AdvanceMs(ZUZ::kFlowControlOnRepeatMs);
             l.PushMany(1, ZVG::kFamilyAPP, kNormal); // a busy stopped peer is told again
         },
         [&](RecordingLink& l) { l.ClearFlowControl(kTransport); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink l;
        if (c.startStopped) {
            ASSERT_TRUE(l.SetFlowControl(kTransport));
        }
        // Drops the on notice the starting stop sent, so sent holds only this case's notices.
        l.sent.clear();
        l.overtakeNextSend = [&] { c.overtake(l); };
        c.decide(l);
        EXPECT_FALSE(l.overtakeNextSend);
        ASSERT_GE(l.sent.size(), 2u);
        // Traced for the first case: Set decides on, its Send runs Clear, which sends off first,
        // then on is recorded; the status is zero yet the last notice is on, so the link has to
        // send a further off.
        const int expected = l.GetFlowControlStatus() != 0 ? ZVG::kFlowControlOn : ZVG::kFlowControlOff;
        EXPECT_EQ(l.Notices().back(), expected);
        EXPECT_GE(l.GetFlowControlNoticesCorrected(), 1u);
    }
}

TEST_F(MessageLinkTest, IdlePeerGetsOffNoticeAbout500MsApartWhileCorePolls)
{
    // Taking a non-application frame does not count the peer as active.
    link.Push(MakeFrameBytes(ZVG::kFamilyLM, kNormal, 16)); // not an application frame
    EXPECT_TRUE(link.Take());
    clock.AdvanceMs(ZUZ::kFlowControlIdleRepeatMs);
    // At exactly kFlowControlIdleRepeatMs the empty queue still sends nothing; one millisecond
    // more does.
    EXPECT_FALSE(link.Take());
    EXPECT_TRUE(link.sent.empty());

    clock.AdvanceMs(1);
    EXPECT_FALSE(link.Take());
    // A second empty take in the same millisecond does not repeat the off notice.
    EXPECT_FALSE(link.Take());
    EXPECT_EQ(link.Notices(), std::vector<int>({ZVG::kFlowControlOff}));
    EXPECT_EQ(link.GetFlowControlOffRepeated(), 1u);

    clock.AdvanceMs(ZUZ::kFlowControlIdleRepeatMs + 1);
    EXPECT_FALSE(link.Take());
    EXPECT_EQ(link.sent.size(), 2u);

    // Application frames keep the peer counted as active.
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(ZUZ::kFlowControlIdleRepeatMs);
        // By the second pass more than the interval has gone since the last off notice, so only
        // these application frames keep another from leaving.
        link.PushMany(1, ZVG::kFamilyAPP, kNormal);
        EXPECT_TRUE(link.Take());
    }
    EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(MessageLinkTest, DeletedLinkNeitherSendsNorQueues)
{
    link.SetDeleted();
    // A deleted link refuses flow-control changes, keeps no frames and sends no idle notices.
    EXPECT_FALSE(link.SetFlowControl(ZUZ::kFlowControlReasonTransport));
    EXPECT_EQ(link.GetFlowControlStatus(), 0u);
    link.PushMany(ZUZ::kFlowControlOnQueueCount + 1, ZVG::kFamilyAPP, kNormal);
    EXPECT_FALSE(link.HasPending());
    clock.AdvanceMs(10 * ZUZ::kFlowControlIdleRepeatMs);
    EXPECT_FALSE(link.Take());
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(MessageLinkTest, QueueBoundHoldsForEveryFrameAndIsReported)
{
    // A peer that ignores the on notice: urgent frames and frames without a header count too.
    RecordingErrorHandler errors;
    link.AttachCore(nullptr, &errors);
    // kLinkReceiveQueueLimit minus two normal frames plus two urgent ones fill the queue exactly,
    // with no error yet.
    link.PushMany(ZUZ::kLinkReceiveQueueLimit - 2, ZVG::kFamilyAPP, kNormal);
    link.PushMany(2, ZVG::kFamilyLM, kUrgent);
    EXPECT_EQ(errors.bits.load(), 0u);
    // Three urgent, one headerless and six normal frames: all ten are dropped at the full queue,
    // which gives the 10 overflows below.
    link.PushMany(3, ZVG::kFamilyLM, kUrgent);
    link.Push(Bytes{0x00, 0x01});
    link.PushMany(6, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(link.GetQueueCount(), ZUZ::kLinkReceiveQueueLimit);
    EXPECT_EQ(link.GetMaxQueueCount(), ZUZ::kLinkReceiveQueueLimit);
    EXPECT_EQ(link.GetReceiveQueueOverflows(), 10u);
    EXPECT_EQ(errors.bits.load(), ZUZ::kLinkErrorReceiveQueueFull);

    // Room again after one is taken; the oldest frame is still the first one pushed.
    ZVG::CRefCountedBuffer* first = nullptr;
    // The drops took the new frames, so the oldest queued frame is still sequence 0.
    ASSERT_EQ(link.Receive(first), ZUZ::kLinkResultOK);
    EXPECT_EQ(SequenceOf(ToBytes(first)), 0u);
    first->Release();
    // One taken and one pushed brings the queue back to the limit without a new overflow.
    link.PushMany(1, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(link.GetQueueCount(), ZUZ::kLinkReceiveQueueLimit);
    EXPECT_EQ(link.GetReceiveQueueOverflows(), 10u);
}

TEST_F(MessageLinkTest, TheCollectionCountsFramesDroppedAtFullQueuesAlsoAfterTheLinkIsPurged)
{
    ZUZ::CLinkCollection links;
    links.Init(nullptr, nullptr);
    auto* first = new RecordingLink();
    auto* second = new RecordingLink();
    ASSERT_EQ(links.Add(first), ZUZ::kLinkResultOK);
    ASSERT_EQ(links.Add(second), ZUZ::kLinkResultOK);
    first->PushMany(ZUZ::kLinkReceiveQueueLimit + 3, ZVG::kFamilyAPP, kNormal);
    second->PushMany(ZUZ::kLinkReceiveQueueLimit + 2, ZVG::kFamilyAPP, kNormal);
    // The first link overflows by 3 and the second by 2; the collection reports their sum.
    EXPECT_EQ(links.GetReceiveQueueOverflows(), 5u);

    first->ClearQueue();
    ASSERT_EQ(links.Remove(first), ZUZ::kLinkResultOK);
    ASSERT_EQ(links.Purge(), ZUZ::kLinkResultOK);
    EXPECT_EQ(links.GetCount(), 1u);
    // The purged link's 3 drops stay in the collection's total.
    EXPECT_EQ(links.GetReceiveQueueOverflows(), 5u);
    second->PushMany(1, ZVG::kFamilyAPP, kNormal);
    EXPECT_EQ(links.GetReceiveQueueOverflows(), 6u);
    second->ClearQueue();
    ASSERT_EQ(links.Remove(second), ZUZ::kLinkResultOK);
    ASSERT_EQ(links.Purge(), ZUZ::kLinkResultOK);
}

TEST_F(MessageLinkTest, EnqueueTakesItsOwnReferenceAndWakesTheCore)
{
    ZVG::CNamedEvent wake("TestCoreWake");
    link.AttachCore(&wake);
    ZVG::CRefCountedBuffer* b = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, kNormal, 16));
    // Not set before anything is queued.
    EXPECT_FALSE(wake.Wait(0));
    link.PushBuffer(b);
    EXPECT_TRUE(wake.Wait(0));
    // The test's reference plus the one the queue took.
    EXPECT_EQ(b->GetRefCount(), 2u);

    link.ClearQueue();
    EXPECT_FALSE(link.HasPending());
    // ClearQueue releases the queue's reference, leaving only the test's.
    EXPECT_EQ(b->GetRefCount(), 1u);
    link.PushMany(2, ZVG::kFamilyAPP, kNormal);
    EXPECT_TRUE(link.HasPending());
    b->Release();
    // The queue still holds two frames here; the destructor releases them (the leak check sees it).
}

} // namespace
