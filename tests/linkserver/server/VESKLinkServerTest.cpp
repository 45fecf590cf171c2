/*
 * Tests for the link server that sits between the engine and a program on a byte stream. The
 * rig-based tests drive a server directly: open, start and close; a message queue that holds one
 * unacknowledged message at a time; acknowledgement and keep-alive time-outs on a fake clock;
 * payload limits; pass-through and boot-loader notifications; asynchronous call ids; and the
 * cleanup done when the link is lost. The last fixture starts the engine's real worker with a
 * clock that stands still. It then checks that calls are answered on the calls' own path, without
 * waiting for another device pass.
 */
#include "linkserver/server/VESKLinkServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "LinkServerRig.h"
#include "platform/settings/EventLog.h"
#include "engine/local/LocalDevice.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "support/WaitFor.h"

using namespace ZLinkTest;
using ZRS::CStreamFraming;
using ZRS::CVESKLinkServer;

namespace {

// Sending kAck acknowledges the message in flight. kSetAckTimeout takes the time-out in
// milliseconds as two little-endian bytes, so {100, 0} sets 100 ms.
constexpr uint16_t kAck = 0x8201;
constexpr uint16_t kSetAckTimeout = 0x8200;

// Everything the tests use (server, core, transport, owner, clock and the call helpers) comes from
// the rig.
class LinkServerTest : public LinkServerRig {};

TEST(LinkServerLifecycle, OpenStartCloseAndTheEnginesPeriodicHandler)
{
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    // The engine is made with new and ended with Destroy at the end, after every server that
    // pointed at it has gone.
    CVESKCore* core = new CVESKCore(3, &threads, kEngineSectionsMaker);
    MemoryTransport transport;
    RecordingOwner owner;
    {
        CVESKLinkServer server;
        // Open refuses a null core even with an owner and a good transport, and Start refuses a
        // server that was never opened.
        EXPECT_FALSE(server.Open(&owner, nullptr, transport.Get()));
        EXPECT_FALSE(server.Start());
        ZRS::StreamTransport broken = transport.Get();
        // A transport without a receive entry is refused, and IsOpened stays false after that
        // failure.
        broken.startReceive = nullptr;
        EXPECT_FALSE(server.Open(nullptr, core, broken));
        EXPECT_FALSE(server.IsOpened());

        // A successful open makes the server the engine's notification handler and the owner's
        // pass-through and boot handler. It also hands the server's framing to the transport.
        ASSERT_TRUE(server.Open(&owner, core, transport.Get()));
        EXPECT_EQ(core->GetSTNotificationHandler(), &server);
        EXPECT_EQ(owner.passthruHandler, &server);
        EXPECT_EQ(owner.bootHandler, &server);
        EXPECT_EQ(transport.framing, &server.GetFraming());
        // Close before Start leaves the engine handler in place. Only a close after a start clears
        // it.
        server.Close(); // not started: nothing
        EXPECT_EQ(core->GetSTNotificationHandler(), &server);
        ASSERT_TRUE(server.Start());
        server.Close();
        EXPECT_FALSE(server.IsStarted());
        EXPECT_EQ(core->GetSTNotificationHandler(), nullptr);
    }
    {
        // Deleted while still the engine's handler (never started, so never closed): the engine
        // must not keep a pointer to it.
        auto server = std::make_unique<CVESKLinkServer>();
        // A null owner is accepted. Destroying the server must unhook it from the engine, or the
        // engine would keep a pointer to freed memory.
        ASSERT_TRUE(server->Open(nullptr, core, transport.Get()));
        server.reset();
        EXPECT_EQ(core->GetSTNotificationHandler(), nullptr);
    }
    core->Destroy();
}

TEST_F(LinkServerTest, CallsAreDroppedUnlessStartedAndUp)
{
    // Link down: data before the open is a protocol violation answered by the framing alone.
    transport.Deliver(DataFrame(Message(0, 0x8500, {1, 0, 0, 0})));
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeClose, {}}}));
    OpenLink();
    EXPECT_EQ(CallOne(Message(0, 0x8500, {1, 0, 0, 0})).result, 0);
    // After Close the same call gets no reply at all, not even an error result.
    server->Close();
    EXPECT_TRUE(Call(Message(0, 0x8500, {1, 0, 0, 0})).empty());
}

// Only the first post is sent. The other three wait until the message in flight is acknowledged.
TEST_F(LinkServerTest, OneMessageInFlightResultsFirst)
{
    OpenLink();
    ASSERT_TRUE(PostNotification(0x4001));
    ASSERT_TRUE(PostNotification(0x4002));
    ASSERT_TRUE(PostNotification(0x4003));
    ASSERT_TRUE(PostNotification(0x4701, 3, true));
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4001);
    server->OnPeriodic(); // no acknowledgement, no time-out: nothing moves
    EXPECT_TRUE(TakeMessages().empty());

    std::vector<uint16_t> order;
    // Each acknowledgement lets one waiting message out. The fourth acknowledges 0x4003 and finds
    // the queue empty, so the order collects three ids. The notification posted last comes out
    // ahead of 0x4002 and 0x4003.
    for (int i = 0; i < 4; ++i) {
        out = Call(Message(0, kAck));
        // The acknowledgement serves the queue inside the call, so its reply comes last.
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out.back().id, kAck);
        EXPECT_LE(out.size(), 2u);
        for (size_t j = 0; j + 1 < out.size(); ++j)
            order.push_back(out[j].id);
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{0x4701, 0x4002, 0x4003}));
    EXPECT_FALSE(server->GetQueue().HasInFlight());
}

// Worked timing: 0x4001 was sent 10010 ms before the first tick under the 100 ms time-out, so it
// is dropped and 0x4002 goes. At exactly 100 ms 0x4002 still waits. At 101 ms it is dropped and
// 0x4003 goes.
TEST_F(LinkServerTest, AcknowledgementTimeOutDropsTheMessageInFlight)
{
    OpenLink();
    ASSERT_TRUE(PostNotification(0x4001));
    ASSERT_TRUE(PostNotification(0x4002));
    TakeMessages();
    clock.AdvanceMs(10000);
    server->OnPeriodic();
    EXPECT_TRUE(TakeMessages().empty()); // time-out 0 waits for ever

    EXPECT_EQ(CallOne(Message(0, kSetAckTimeout, {100, 0})).result, 0);
    ASSERT_TRUE(PostNotification(0x4003));
    clock.AdvanceMs(10);
    server->OnPeriodic(); // long past: dropped, the next goes
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4002);
    clock.AdvanceMs(100);
    server->OnPeriodic();
    EXPECT_TRUE(TakeMessages().empty());
    clock.AdvanceMs(1);
    server->OnPeriodic();
    out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0x4003);
}

TEST_F(LinkServerTest, NothingIsPostedWhileTheLinkIsDown)
{
    EXPECT_FALSE(PostNotification(0x4001));
    // A null context is refused while the link is down, before anything else is looked at.
    EXPECT_FALSE(server->PostContext(nullptr));
    OpenLink();
    // A close from the program brings the link down without any frame sent back, and later posts
    // are refused.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_FALSE(PostNotification(0x4001));
    EXPECT_TRUE(transport.TakeFrames().empty());
}

TEST_F(LinkServerTest, NoDataFrameExceedsTheNegotiatedPayload)
{
    // Worked sizes with a 400-byte largest payload: a message has 8 header bytes, so a 393-byte
    // body makes 401 and is dropped, while a 392-byte body fits exactly.
    OpenLink(CStreamFraming::kOpenFlagPassthru, 400);
    // A notification of 401 bytes is dropped and counted; it does not block the queue.
    EXPECT_FALSE(PostNotification(0x4001, 401 - 8));
    EXPECT_EQ(server->GetOversizeDropCount(), 1u);
    EXPECT_FALSE(server->GetQueue().HasInFlight());
    ASSERT_TRUE(PostNotification(0x4002, 400 - 8));
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 392u);
    // The acknowledgement empties the in-flight slot so that the pass-through below can be sent.
    Call(Message(0, kAck));

    // Pass-through: 8 + 2 + 391 bytes would not fit.
    Bytes payload(391, 0x33);
    // Pass-through adds two bytes before the data. With 391 data bytes that gives 8 + 2 + 391 =
    // 401, which is dropped and counted. With 390 bytes it makes 400 and goes out, with a 392-byte
    // body.
    server->OnPassthru(payload.data(), 391);
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(server->GetOversizeDropCount(), 2u);
    server->OnPassthru(payload.data(), 390);
    out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 392u);
}

TEST_F(LinkServerTest, PassthruIsForwardedUpTo1518BytesWhenAskedFor)
{
    OpenLink(CStreamFraming::kOpenFlagPassthru);
    Bytes payload(1519);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 3);
    // 1519 bytes is over the fixed pass-through limit, so it is dropped. 1518 bytes is forwarded
    // with handle 0.
    owner.passthruHandler->OnPassthru(payload.data(), 1519);
    EXPECT_TRUE(TakeMessages().empty());
    owner.passthruHandler->OnPassthru(payload.data(), 1518);
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle, 0u);
    EXPECT_EQ(out[0].id, CVESKLinkServer::kNotifyPassthru);
    Bytes expected = {0xEE, 0x05};
    expected.insert(expected.end(), payload.begin(), payload.begin() + 1518);
    EXPECT_EQ(out[0].payload, expected);

    // Without the open flag nothing is forwarded.
    transport.Deliver(OpenRequest(1533, 1528, 0));
    transport.TakeFrames();
    owner.passthruHandler->OnPassthru(payload.data(), 10);
    EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(LinkServerTest, EnterBootLoaderIsAnEmptyNotification)
{
    // Refused while the link is down. Once the link is up the notification carries handle 0,
    // result 0 and no body.
    EXPECT_FALSE(owner.bootHandler->EnterBootLoader()); // link down
    OpenLink();
    EXPECT_TRUE(owner.bootHandler->EnterBootLoader());
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handle, 0u);
    EXPECT_EQ(out[0].id, CVESKLinkServer::kNotifyEnterBootLoader);
    EXPECT_EQ(out[0].result, 0);
    EXPECT_TRUE(out[0].payload.empty());
}

TEST_F(LinkServerTest, CallIdsSkipZeroAndLandInTheRequest)
{
    auto ends = std::make_shared<int>(0);
    ZVG::CRequestHandle first = StartPendingTask(ends);
    ZVG::CRequestHandle second = StartPendingTask(ends);
    ZVG::CRequestHandle third = StartPendingTask(ends);
    // A null request is refused with id 0, which is never handed out.
    EXPECT_EQ(server->RegisterAsyncCall(nullptr, 1), 0u);
    // Worked wrap: from 0xFFFFFFFE the next id is 0xFFFFFFFF, and the counter then skips 0 and
    // gives 1 and 2. The id is also stored as the request's context.
    CVESKLinkServer::SetCallIdCounter(0xFFFFFFFEu);
    EXPECT_EQ(server->RegisterAsyncCall(first, 11), 0xFFFFFFFFu);
    EXPECT_EQ(server->RegisterAsyncCall(second, 12), 1u);
    EXPECT_EQ(server->RegisterAsyncCall(third, 13), 2u);
    EXPECT_EQ(second->GetContext(), reinterpret_cast<void*>(uintptr_t(1)));
    ASSERT_NE(server->FindAsyncCall(2), nullptr);
    EXPECT_EQ(server->FindAsyncCall(2)->GetTag(), 13u);
    EXPECT_EQ(server->FindAsyncCall(2)->GetRequest(), third);
    EXPECT_EQ(server->GetAsyncCallCount(), 3u);
    // The counter is shared by every server, so it is put back for the tests that follow.
    CVESKLinkServer::SetCallIdCounter(1);
}

TEST_F(LinkServerTest, CancelAsksTheEngineAndKeepsTheEntryUntilItsEnd)
{
    OpenLink();
    auto ends = std::make_shared<int>(0);
    const uint32_t id = server->RegisterAsyncCall(StartPendingTask(ends), 7);
    ASSERT_NE(id, 0u);
    // An unknown id: answered 0, nothing changes.
    const uint32_t unknown = id + 1000;
    // 0x8500 takes the id as four little-endian bytes. An unknown id is still answered with result
    // 0 and ends no task.
    EXPECT_EQ(CallOne(Message(0, 0x8500, {uint8_t(unknown), uint8_t(unknown >> 8), uint8_t(unknown >> 16), 0})).result, 0);
    EXPECT_EQ(*ends, 0);
    // The known id cancels the task, but its entry stays registered until it is removed.
    EXPECT_EQ(CallOne(Message(0, 0x8500, {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)})).result, 0);
    EXPECT_EQ(*ends, 1);
    EXPECT_EQ(server->GetAsyncCallCount(), 1u);
    // The removed context now belongs to the test, which deletes it.
    std::unique_ptr<ZRS::CIAsyncContext> removed(server->RemoveAsyncCall(id));
    EXPECT_NE(removed, nullptr);
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
}

TEST_F(LinkServerTest, LosingTheLinkRemovesTheApplicationsDevicesAndDropsItsState)
{
    enum Loss { kCloseFromApp, kKeepAliveTimeout, kProtocolViolation };
    const std::pair<Loss, const char*> cases[] = {
        {kCloseFromApp, "close from the application"},
        {kKeepAliveTimeout, "keep-alive time-out"},
        {kProtocolViolation, "keep-alive answer on a link without supervision"},
    };
    for (const auto& [loss, name] : cases) {
        SCOPED_TRACE(name);
        // The keep-alive flag is asked for only in the time-out case. In the violation case a
        // keep-alive answer arrives on a link that never asked for supervision.
        OpenLink(loss == kKeepAliveTimeout ? CStreamFraming::kOpenFlagKeepAlive : 0);
        CLocalDevice* device =
            core->CreateLocalDevice(7, 0x1234, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("Program device"));
        ASSERT_NE(device, nullptr);
        const ZVNS::DeviceID id = device->GetID();
        EXPECT_TRUE(core->HasLocalDevice(id));
        auto ends = std::make_shared<int>(0);
        ASSERT_NE(server->RegisterAsyncCall(StartPendingTask(ends), 1), 0u);
        {
            CVESKCoreLock lock(*core);
            // The subscription is changed under the engine lock, as the notification manager is
            // shared with the engine.
            ASSERT_TRUE(server->GetNotificationManager().SetSubscription(0, 0x10, ZRS::kSubscribeCore, nullptr));
        }
        ASSERT_TRUE(PostNotification(0x4001));
        ASSERT_TRUE(PostNotification(0x4002));
        transport.TakeFrames();

        switch (loss) {
        case kCloseFromApp:
            transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
            break;
        case kKeepAliveTimeout:
            // The first tick sends the keep-alive request. 2001 ms later with no answer, the next
            // tick drops the link.
            server->OnPeriodic(); // the request
            clock.AdvanceMs(2001);
            server->OnPeriodic(); // the time-out
            break;
        case kProtocolViolation:
            transport.Deliver(MakeFrame(CStreamFraming::kTypeKeepAliveAnswer, {}));
            break;
        }
        // After each kind of loss the program's device is gone but the root device stays. Pending
        // tasks have ended, the queue and subscriptions are empty, and the largest payload is back
        // to 0. The server is still the engine's handler, because only the link went down and the
        // server was not closed.
        transport.TakeFrames();
        EXPECT_FALSE(server->IsLinkUp());
        EXPECT_EQ(server->GetLargestPayload(), 0u);
        EXPECT_FALSE(core->HasLocalDevice(id));
        EXPECT_FALSE(core->GetRootDeviceID().IsNull());
        EXPECT_EQ(*ends, 1);
        EXPECT_EQ(server->GetAsyncCallCount(), 0u);
        EXPECT_FALSE(server->GetQueue().HasInFlight());
        EXPECT_EQ(server->GetQueue().GetCount(ZRS::CBaseAsyncContext::kNotificationList), 0u);
        EXPECT_EQ(server->GetNotificationManager().GetSubscriptions(), 0u);
        EXPECT_EQ(core->GetSTNotificationHandler(), server.get());

        // Opening again starts clean: the first post goes out at once.
        OpenLink();
        ASSERT_TRUE(PostNotification(0x4003));
        std::vector<SReply> out = TakeMessages();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, 0x4003);
        transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    }
}

TEST_F(LinkServerTest, CloseCancelsPendingCallsAndEmptiesTheQueue)
{
    OpenLink();
    auto ends = std::make_shared<int>(0);
    ASSERT_NE(server->RegisterAsyncCall(StartPendingTask(ends), 1), 0u);
    ASSERT_TRUE(PostNotification(0x4001));
    ASSERT_TRUE(PostNotification(0x4002));
    // Close ends the pending task, empties the queue and detaches the server from the engine.
    server->Close();
    EXPECT_EQ(*ends, 1);
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
    EXPECT_FALSE(server->GetQueue().HasInFlight());
    EXPECT_EQ(server->GetQueue().GetCount(ZRS::CBaseAsyncContext::kNotificationList), 0u);
    EXPECT_EQ(core->GetSTNotificationHandler(), nullptr);
}

// What one program may make its server keep is bounded: pending asynchronous calls beyond the
// bound are refused before anything starts, and a program that leaves more messages than the
// queue's bound unacknowledged loses its link (a close frame, its devices and calls given back,
// a line in the event log). Before the bound nothing is refused or dropped.
TEST_F(LinkServerTest, PendingCallsAndQueuedMessagesAreBoundedPerProgram)
{
    std::vector<ZPlatform::SEventRecord> events;
    std::mutex eventsLock;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& e) {
        std::lock_guard<std::mutex> hold(eventsLock);
        events.push_back(e);
    });
    OpenLink();
    auto ends = std::make_shared<int>(0);
    // Exactly kMaxPendingAsyncCalls registrations succeed. The next one is refused before its task
    // is recorded.
    for (uint32_t i = 0; i < CVESKLinkServer::kMaxPendingAsyncCalls; ++i)
        ASSERT_NE(server->RegisterAsyncCall(StartPendingTask(ends), i), 0u) << i;
    ZVG::CRequestHandle extra = StartPendingTask(ends);
    EXPECT_EQ(server->RegisterAsyncCall(extra, 1), 0u);
    {
        // HasRoomForAsyncCall is read under the engine lock, which the call path holds when it
        // checks.
        CVESKCoreLock lock(*core);
        EXPECT_FALSE(server->HasRoomForAsyncCall());
    }
    EXPECT_EQ(server->GetAsyncCallCount(), CVESKLinkServer::kMaxPendingAsyncCalls);

    // Nothing is acknowledged: the first message is in flight, the rest wait, up to the bound.
    for (uint32_t i = 0; i <= CVESKLinkServer::kMaxQueuedMessages; ++i)
        ASSERT_TRUE(PostNotification(0x4001)) << i;
    EXPECT_FALSE(PostNotification(0x4002));
    EXPECT_TRUE(server->IsLinkUp()); // the tick closes it, not the engine thread that posted
    std::vector<SReply> out = TakeMessages();
    ASSERT_EQ(out.size(), 1u);
    // The tick sends a close frame, gives back the calls and queue, and writes exactly one
    // event-log line.
    server->OnPeriodic();
    EXPECT_FALSE(server->IsLinkUp());
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeClose, {}}}));
    EXPECT_EQ(server->GetAsyncCallCount(), 0u);
    EXPECT_FALSE(server->GetQueue().HasInFlight());
    ZPlatform::SetEventLogHook(nullptr);
    std::lock_guard<std::mutex> hold(eventsLock);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "ZVVNM");
    EXPECT_NE(events[0].message.find("Application link closed"), std::string::npos) << events[0].message;

    // A new open starts with room again.
    OpenLink();
    EXPECT_TRUE(PostNotification(0x4003));
    EXPECT_NE(server->RegisterAsyncCall(StartPendingTask(ends), 2), 0u);
}


// ---- calls and the engine's pass -----------------------------------------------------------------

// Generous for a sanitizer build on a loaded machine; a passing test never waits this long.
constexpr int kReplyWithinMs = 30000;

// A transport that the engine's worker may send on while the test reads.
class LockedTransport {
public:
    // The transport's context is this object, so it must outlive the server that sends through it.
    ZRS::StreamTransport Get()
    {
        ZRS::StreamTransport t;
        t.send = &LockedTransport::Send;
        t.startReceive = &LockedTransport::StartReceive;
        t.context = this;
        return t;
    }
    // This works only after the server has called StartReceive, which stores the entry and framing
    // used here.
    void Deliver(const Bytes& bytes) { entry(bytes.data(), uint32_t(bytes.size()), framing); }
    // The next whole frame the server sent, waiting for it as long as the limit allows.
    std::optional<SFrame> NextFrame()
    {
        std::optional<SFrame> frame;
        ZTest::WaitFor([&] {
            std::lock_guard<std::mutex> hold(m_guard);
            // Frame layout as read here: the 16-bit little-endian word at bytes 2 and 3 holds the
            // length in its low 11 bits and the type in its top 5 bits. The body starts at byte 4,
            // and the whole frame takes length + 5 bytes. For example, a length of 3 consumes 8
            // bytes.
            if (m_sent.size() < 5)
                return false;
            const uint16_t word = uint16_t(m_sent[2] | (m_sent[3] << 8));
            const size_t length = word & 0x7FF;
            if (m_sent.size() < length + 5)
                return false;
            frame = SFrame{uint16_t(word & 0xF800), Bytes(m_sent.begin() + 4, m_sent.begin() + long(4 + length))};
            m_sent.erase(m_sent.begin(), m_sent.begin() + long(length + 5));
            return true;
        }, kReplyWithinMs);
        return frame;
    }

    ZRS::StreamReceiveEntry entry = nullptr;
    void* framing = nullptr;

private:
    // The engine's worker may call this while the test thread is reading, so the whole append is
    // done under the guard. Every byte is reported as written.
    static bool Send(const uint8_t* bytes, uint32_t length, uint32_t* written, void* context)
    {
        auto* self = static_cast<LockedTransport*>(context);
        std::lock_guard<std::mutex> hold(self->m_guard);
        self->m_sent.insert(self->m_sent.end(), bytes, bytes + length);
        *written = length;
        return true;
    }
    static void StartReceive(ZRS::StreamReceiveEntry entry, void* framing, void* context)
    {
        auto* self = static_cast<LockedTransport*>(context);
        self->entry = entry;
        self->framing = framing;
    }

    std::mutex m_guard;
    Bytes m_sent;
};

// The engine runs its worker as in the service, but its clock stands still: after the worker's
// first tick no pass comes again, so a call that waited for one would never be answered.
class CallsWithoutThePassTest : public ::testing::Test {
protected:
    // Unlike the rig, the engine is started, so its worker thread runs and sends through the
    // locked transport.
    void SetUp() override
    {
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        ASSERT_TRUE(core->Start());
        server = std::make_unique<CVESKLinkServer>();
        ASSERT_TRUE(server->Open(nullptr, core, transport.Get()));
        ASSERT_TRUE(server->Start());
        // The open asks for no keep-alive, so the worker sends no requests that could be read here
        // as replies.
        transport.Deliver(OpenRequest(1533, 1528, 0));
        const std::optional<SFrame> answer = transport.NextFrame();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->type, CStreamFraming::kTypeOpenAnswer);
        // The worker's first tick, which the stopped clock still lets through, is over before the
        // calls start.
        ASSERT_TRUE(ZTest::WaitFor([&] { return Count(core->GetStatistics().workerTick) > 0; }));
    }
    void TearDown() override
    {
        // The server is closed and freed before the engine it points at is destroyed.
        server->Close();
        server.reset();
        core->Destroy();
    }
    // The statistics are read under the engine lock, since the worker updates them.
    uint32_t Count(const ZVG::CPerfCounter& counter)
    {
        CVESKCoreLock lock(*core);
        return counter.GetCount();
    }
    // Each call expects exactly one frame back. A missing reply fails the test and returns an
    // empty SReply.
    SReply Call(const Bytes& message)
    {
        transport.Deliver(DataFrame(message));
        const std::optional<SFrame> frame = transport.NextFrame();
        EXPECT_TRUE(frame) << "no reply";
        return frame ? ParseMessage(frame->payload) : SReply{};
    }

    // The fake clock is in place before SetUp makes the engine.
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = nullptr;
    LockedTransport transport;
    std::unique_ptr<CVESKLinkServer> server;
};

// The test passes only if every reply comes on the call path. The tick and device-pass counts read
// first must be unchanged at the end.
TEST_F(CallsWithoutThePassTest, SequentialCallsAreAnsweredWhileNoPassRuns)
{
    const uint32_t ticks = Count(core->GetStatistics().workerTick);
    const uint32_t passes = Count(core->GetStatistics().jobs[CEngineStatistics::kJobDevicePass]);
    for (int i = 0; i < 200; ++i) {
        const SReply versions = Call(Message(0, 0x8600));
        ASSERT_EQ(versions.id, 0x8600);
        ASSERT_EQ(versions.result, 0);
    }
    // A program setting itself up: devices made and deleted one after the other.
    for (uint32_t i = 0; i < 50; ++i) {
        // The create request is a run of little-endian fields ending in a name. Its 4-byte reply
        // is passed unchanged as the delete request's body.
        const Bytes create = Join({Le32(0x10000 + i), Le32(0), Le32(0), Le16(0x0100), Le16(0), {0, 0}, {'d', 0}});
        const SReply created = Call(Message(0, 0x8621, create));
        ASSERT_EQ(created.result, 0);
        ASSERT_EQ(created.payload.size(), 4u);
        const SReply deleted = Call(Message(0, 0x8622, created.payload));
        ASSERT_EQ(deleted.result, 0);
    }
    EXPECT_EQ(Count(core->GetStatistics().workerTick), ticks);
    EXPECT_EQ(Count(core->GetStatistics().jobs[CEngineStatistics::kJobDevicePass]), passes);
}

} // namespace
