// The core's outgoing path to its message link and the worker's receive loop.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/EngineTickDriver.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/FrameBytes.h"

namespace {

constexpr uint16_t kAppFrameMode4 = 0x3704;  // application family, destination lists
constexpr uint16_t kAppFrameSourceOnly = 0x3714;
constexpr uint16_t kLinkManagerFrameMode8 = 0x4208;
// kRemote is a device other than this core's root, so any frame that lists it has to leave through
// the link's send path rather than be posted back.
const ZVNS::DeviceID kRemote(2, 5, 0x77, 0);

// A core with its root device but no worker thread: the test runs the worker's passes itself.
class EngineSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ResetLocalDevices must run before GetRootDeviceID, or the root would still be null and
        // the ASSERT would stop setup; every test relies on root naming a real local device.
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        root = core->GetRootDeviceID();
        ASSERT_FALSE(root.IsNull());
    }
    // The core is released through its own Destroy call; the fixture never deletes the pointer.
    void TearDown() override { core->Destroy(); }

    // The link is a fixture member, so it stays alive for the whole test; tests that check the
    // no-link case simply skip this call.
    void Attach() { core->SetMessageLink(&link); }

    bool Send(ZVG::CPacket& frame)
    {
        // SendFrame is called with the core lock held, as an outside caller would; the lock is
        // released when Send returns.
        CVESKCoreLock lock(*core);
        return core->SendFrame(frame);
    }

    // A frame in addressing mode 4 to the given devices, carrying one small APP record.
    static void BuildTo(ZVG::CPacket& frame, const std::vector<ZVNS::DeviceID>& devices,
                        const std::vector<ZVNS::DeviceID>& recording = {})
    {
        // Both destination lists are reserved before they are filled, even when a list is empty,
        // so a frame with no recording devices still carries an empty recording list.
        frame.SetUp(kAppFrameMode4);
        ASSERT_EQ(frame.ReserveDestinations(uint32_t(devices.size())), ZVG::kPacketOK);
        for (const auto& d : devices)
            ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(d, 1)), ZVG::kPacketOK);
        ASSERT_EQ(frame.ReserveRecordingDestinations(uint32_t(recording.size())), ZVG::kPacketOK);
        for (const auto& d : recording)
            ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(d, 1)), ZVG::kPacketOK);
        // ASSERT_* inside a void helper only leaves the helper, so the calling test goes on with a
        // partly built frame if a step fails.
        ASSERT_NE(frame.AddAPP_Generic(4, 1), nullptr);
    }

    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    // The fake link keeps frames given to Send separate from those posted back, and it holds a
    // queue of delivered bytes that the worker's pass reads.
    ZTest::FakeMessageLink link;
    CVESKCore* core = nullptr;
    ZVNS::DeviceID root;
};

} // namespace

TEST_F(EngineSenderTest, WithoutALinkNothingIsSent)
{
    ZVG::CPacket frame;
    BuildTo(frame, {kRemote});
    // With no link attached, both the outgoing send path and the post-back path fail, so the
    // core's sent-frame counter must stay at zero.
    EXPECT_FALSE(Send(frame));
    ZVG::CPacket local;
    BuildTo(local, {root});
    EXPECT_FALSE(Send(local));
    EXPECT_EQ(core->GetSender().framesSent, 0u);
}

TEST_F(EngineSenderTest, FrameForTheRootAloneIsPostedBackAndReceivedOnTheNextPass)
{
    Attach();
    ZVG::CPacket frame;
    BuildTo(frame, {root});
    const std::vector<uint8_t> bytes = ZVTest::SerializeFrame(frame);

    // A frame whose only destination is the root never reaches the send path: its bytes are
    // posted, equal to SerializeFrame's output, and it is counted as sent but not yet received.
    EXPECT_TRUE(Send(frame));
    EXPECT_EQ(link.GetSentCount(), 0u);
    ASSERT_EQ(link.GetPostedCount(), 1u);
    EXPECT_EQ(link.GetPosted()[0], bytes);
    EXPECT_EQ(core->GetSender().framesSent, 1u);
    EXPECT_EQ(core->GetSender().framesReceived, 0u);

    ZTest::EngineTickDriver driver(*core, clock);
    // The posted bytes wait in the link's queue until a worker pass reads them; only then does
    // framesReceived go from 0 to 1 and the queue empty.
    driver.EventPass();
    EXPECT_EQ(core->GetSender().framesReceived, 1u);
    EXPECT_EQ(link.GetQueuedCount(), 0u);
}

TEST_F(EngineSenderTest, WhereTheFrameGoes)
{
    Attach();
    // Each row says whether the frame must go through Send, through Post, or neither. A remote
    // device in either list sends the whole frame out. Only frames for the root alone, even when
    // it is listed twice, are posted back. An empty frame goes nowhere, yet SendFrame still
    // reports success.
    const struct {
        const char* what;
        std::vector<ZVNS::DeviceID> destinations;
        std::vector<ZVNS::DeviceID> recording;
        bool sent;
        bool posted;
    } cases[] = {
        {"root and a remote device", {root, kRemote}, {}, true, false},
        {"a remote device", {kRemote}, {}, true, false},
        {"the root twice", {root, root}, {}, false, true},
        {"root, recorded by a remote device", {root}, {kRemote}, true, false},
        {"nobody", {}, {}, false, false},
    };
    for (const auto& c : cases) {
        // The link's totals build up across the loop, so each row is checked against the counts
        // taken just before it.
        const size_t sent = link.GetSentCount(), posted = link.GetPostedCount();
        ZVG::CPacket frame;
        BuildTo(frame, c.destinations, c.recording);
        EXPECT_TRUE(Send(frame)) << c.what;
        EXPECT_EQ(link.GetSentCount() - sent, c.sent ? 1u : 0u) << c.what;
        EXPECT_EQ(link.GetPostedCount() - posted, c.posted ? 1u : 0u) << c.what;
    }
}

TEST_F(EngineSenderTest, FramesWithoutDestinationListsAlwaysGoToTheLink)
{
    Attach();
    ZVG::CPacket toManager;
    toManager.SetUp(kLinkManagerFrameMode8);
    ASSERT_NE(toManager.BuildLM_SetFitness(7), nullptr);
    // A link-manager frame has no destination list to examine, so it goes out through Send.
    EXPECT_TRUE(Send(toManager));

    ZVG::CPacket announcement;
    announcement.SetUp(kAppFrameSourceOnly);
    // Even with the root as its source, an announcement with no destination lists goes through
    // Send, not Post.
    announcement.SetSourceDevice(root);
    ASSERT_NE(announcement.AddAPP_Generic(4, 1), nullptr);
    EXPECT_TRUE(Send(announcement));

    EXPECT_EQ(link.GetSentCount(), 2u);
    EXPECT_EQ(link.GetPostedCount(), 0u);
}

TEST_F(EngineSenderTest, RefusedFramesAreReportedAndNotCounted)
{
    Attach();
    // With both paths refused, SendFrame reports false for the remote and the local frame alike,
    // and framesSent does not move.
    link.RefuseSend(true);
    link.RefusePost(true);
    ZVG::CPacket remote, local;
    BuildTo(remote, {kRemote});
    BuildTo(local, {root});
    EXPECT_FALSE(Send(remote));
    EXPECT_FALSE(Send(local));
    EXPECT_EQ(core->GetSender().framesSent, 0u);

    // Only sending is allowed again; the remote frame now goes through and is the one frame
    // counted.
    link.RefuseSend(false);
    EXPECT_TRUE(Send(remote));
    EXPECT_EQ(core->GetSender().framesSent, 1u);
}

TEST_F(EngineSenderTest, OnePassTakesSixteenFramesAndComesBackForTheRest)
{
    Attach();
    ZVG::CPacket frame;
    BuildTo(frame, {root});
    const std::vector<uint8_t> bytes = ZVTest::SerializeFrame(frame);
    // Seventeen frames are queued, one more than a single pass takes.
    for (int i = 0; i < 17; ++i)
        link.Deliver(bytes);
    // The event is cleared first, so any signal seen afterwards can only come from the pass
    // itself.
    core->GetEvent().Reset();

    ZTest::EngineTickDriver driver(*core, clock);
    driver.EventPass();
    EXPECT_EQ(core->GetSender().framesReceived, 16u);
    EXPECT_EQ(link.GetQueuedCount(), 1u);
    // The pass stops at sixteen frames with one still queued, and it sets the core's event so the
    // worker runs again at once; Wait(0) checks the signal without blocking.
    EXPECT_TRUE(core->GetEvent().Wait(0)) << "the worker must come back at once";
    driver.EventPass();
    EXPECT_EQ(core->GetSender().framesReceived, 17u);
    // Once the second pass has drained the queue, the event stays unset.
    EXPECT_FALSE(core->GetEvent().Wait(0));
}

TEST_F(EngineSenderTest, MalformedFrameIsDroppedAndTheNextOneStillTaken)
{
    Attach();
    ZVG::CPacket frame;
    BuildTo(frame, {root});
    const std::vector<uint8_t> good = ZVTest::SerializeFrame(frame);
    // Three byte strings that cannot parse as frames: an empty one, two bytes, and the first
    // twenty bytes of a good frame.
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                   // nothing
        {0x00, 0x01},                         // header cut short
        std::vector<uint8_t>(good.begin(), good.begin() + 20), // addressing block cut short
    };
    for (const auto& b : bad)
        link.Deliver(b);
    link.Deliver(good);

    ZTest::EngineTickDriver driver(*core, clock);
    driver.EventPass();
    // Each bad frame is counted as dropped, and the good one queued after them is still received
    // in the same pass.
    EXPECT_EQ(core->GetSender().framesDropped, bad.size());
    EXPECT_EQ(core->GetSender().framesReceived, 1u);
    EXPECT_EQ(link.GetQueuedCount(), 0u);
}

TEST_F(EngineSenderTest, FrameSentToOneCoreCanBeRoutedToAnother)
{
    // The shape a fake network manager takes: what one core sends, another receives.
    CVESKCore* other = new CVESKCore(3, &threads, kEngineSectionsMaker);
    // The second core gets its own link, whose waker wakes that core's worker whenever bytes are
    // delivered to it.
    ZTest::FakeMessageLink otherLink;
    other->SetMessageLink(&otherLink);
    otherLink.SetWaker([other] { other->WakeWorker(); });
    // Whatever the first core sends is handed straight to the second core's link, which then calls
    // its waker.
    link.SetOnSend([&](const std::vector<uint8_t>& bytes) { otherLink.Deliver(bytes); });
    Attach();

    ZVG::CPacket frame;
    BuildTo(frame, {kRemote});
    other->GetEvent().Reset();
    EXPECT_TRUE(Send(frame));
    EXPECT_TRUE(other->GetEvent().Wait(0)) << "the receiving core is woken";
    ZTest::EngineTickDriver(*other, clock).EventPass();
    EXPECT_EQ(other->GetSender().framesReceived, 1u);

    // Both callbacks refer to otherLink and other, so they are cleared before other is destroyed
    // and before otherLink goes out of scope.
    link.SetOnSend(nullptr);
    otherLink.SetWaker(nullptr);
    other->Destroy();
}

TEST_F(EngineSenderTest, ReplacingOrDroppingTheLinkDetachesTheOldOne)
{
    ZTest::FakeMessageLink other;
    Attach();
    // Attaching registers the core, through its ILinkStateHandler base, as the link's receiver.
    EXPECT_EQ(link.GetReceiver(), static_cast<ZVG::ILinkStateHandler*>(core));
    // Attaching another link clears the old link's receiver, and attaching null clears the current
    // one.
    core->SetMessageLink(&other);
    EXPECT_EQ(link.GetReceiver(), nullptr);
    EXPECT_EQ(other.GetReceiver(), static_cast<ZVG::ILinkStateHandler*>(core));
    core->SetMessageLink(nullptr);
    EXPECT_EQ(other.GetReceiver(), nullptr);
}

// Frames are serialised into one buffer the core keeps; a frame still queued on the link keeps its
// bytes while the core builds the next ones.
TEST_F(EngineSenderTest, FramesStillQueuedKeepTheirBytes)
{
    Attach();
    std::vector<std::vector<uint8_t>> expected;
    for (uint8_t i = 0; i < 3; ++i) {
        ZVG::CPacket frame;
        BuildTo(frame, {root});
        // Each local frame gets its own tag, so the three queued byte strings differ and any
        // mix-up between them would show.
        frame.SetTag(0x100u + i);
        expected.push_back(ZVTest::SerializeFrame(frame));
        ASSERT_TRUE(Send(frame));
    }
    ZVG::CPacket remote;
    BuildTo(remote, {kRemote});
    // The remote frame is built while the three posted frames still wait in the queue, so it
    // reuses the core's buffer during that time.
    ASSERT_TRUE(Send(remote));
    EXPECT_EQ(link.GetSent().back(), ZVTest::SerializeFrame(remote));

    // Read back as the core's worker would, after everything above was built.
    for (const auto& bytes : expected) {
        // Receive hands out a reference-counted buffer; the test drops its reference with Release
        // once the bytes are compared.
        ZVG::CRefCountedBuffer* queued = nullptr;
        ASSERT_EQ(link.Receive(queued), 0);
        ASSERT_NE(queued, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(queued->GetData(), queued->GetData() + queued->GetSize()), bytes);
        queued->Release();
    }
    // With the queue drained the kept buffer carries the next frame, and its bytes are right.
    ZVG::CPacket again;
    BuildTo(again, {kRemote});
    // A tag not used before makes sure these bytes could not match an earlier frame by chance.
    again.SetTag(0x200);
    ASSERT_TRUE(Send(again));
    EXPECT_EQ(link.GetSent().back(), ZVTest::SerializeFrame(again));
}
