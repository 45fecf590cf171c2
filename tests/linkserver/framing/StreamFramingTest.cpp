/*
 * Drives the stream framing layer through an in-memory transport and records every upward callback
 * as text. A frame on the wire is the sync pair FE A1, a little-endian type word whose low 11 bits
 * hold the payload length, the payload, and a CRC-8 check byte; payloads go up to 1528 bytes.
 * Incoming bytes must parse the same however deliveries are split, an open request must come
 * before data, and CheckKeepAlive, timed by the fake clock, polls and times out supervised links.
 * The tests check the frames sent back, the status, data and link events, and that lock takes and
 * releases balance.
 */
#include "linkserver/framing/StreamFraming.h"

#include <gtest/gtest.h>

#include <string>

#include "LinkServerTestSupport.h"
#include "support/FakeClock.h"

using namespace ZLinkTest;
using ZRS::CStreamFraming;

namespace {

// Everything the framing reported upward, in order, as text.
struct Recorder {
    // Holds one entry per callback: "status N", "data N" with the payload length, or "link opened
    // value".
    std::vector<std::string> events;
    std::vector<Bytes> data;
    // This is the net lock count, +1 per take and -1 per release, so 0 at the end means every take
    // was released.
    int locks = 0;

    static void Status(uint32_t code, void* c) { Self(c).events.push_back("status " + std::to_string(code)); }
    static void Data(const uint8_t* p, uint32_t n, void* c)
    {
        Self(c).events.push_back("data " + std::to_string(n));
        Self(c).data.emplace_back(p, p + n);
    }
    static void LinkState(uint32_t opened, uint32_t value, void* c)
    {
        Self(c).events.push_back("link " + std::to_string(opened) + " " + std::to_string(value));
    }
    static void Lock(uint32_t take, void* c) { Self(c).locks += take ? 1 : -1; }
    static Recorder& Self(void* c) { return *static_cast<Recorder*>(c); }

    // Bundles the four static handlers with this recorder as context, and each handler casts the
    // context back through Self.
    ZRS::StreamCallbacks Callbacks()
    {
        ZRS::StreamCallbacks cb;
        cb.status = &Status;
        cb.data = &Data;
        cb.linkState = &LinkState;
        cb.lock = &Lock;
        cb.context = this;
        return cb;
    }
};

class StreamFramingTest : public ::testing::Test {
protected:
    // Every fixture test starts from a framing registered with the transport, and Init returns 0
    // on success.
    void SetUp() override { ASSERT_EQ(framing.Init(transport.Get(), recorder.Callbacks()), 0); }

    // Opens a link at the largest sizes, a 1533-byte frame and a 1528-byte payload. It then throws
    // away the answer and the link event, so the test starts from a clean, open link.
    void Open(uint8_t flags = 0)
    {
        transport.Deliver(OpenRequest(1533, 1528, flags));
        transport.TakeFrames();
        recorder.events.clear();
    }

    ZTest::FakeClock clock;
    MemoryTransport transport;
    Recorder recorder;
    CStreamFraming framing;
};

// A close frame carries no payload.
const SFrame kCloseFrame{CStreamFraming::kTypeClose, {}};

TEST(StreamFramingCRC, IsCRC8DVBS2)
{
    const std::string check = "123456789";
    EXPECT_EQ(CStreamFraming::ComputeCRC(reinterpret_cast<const uint8_t*>(check.data()), 9), 0xBC);
}

TEST_F(StreamFramingTest, ServerFramesHaveTheirExactBytes)
{
    struct Case {
        uint16_t type;
        Bytes payload;
        Bytes wire;
    };
    // Each frame has five bytes of overhead: FE A1, the type word low byte first, and the check
    // byte. The open answer's length 1 shows in its low bits as 01 00.
    const Case cases[] = {
        {CStreamFraming::kTypeKeepAliveRequest, {}, {0xFE, 0xA1, 0x00, 0x08, 0xF7}},
        {CStreamFraming::kTypeClose, {}, {0xFE, 0xA1, 0x00, 0x10, 0x8C}},
        {CStreamFraming::kTypeOpenAnswer, {0x00}, {0xFE, 0xA1, 0x01, 0x00, 0x00, 0x0B}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(framing.SendFrame(c.type, c.payload.data(), uint32_t(c.payload.size())));
        EXPECT_EQ(transport.sent, c.wire);
        transport.sent.clear();
    }
    // The length bits of the type word are not the caller's to set.
    const uint8_t one = 7;
    // 0x7FF sets every length bit, and SendFrame replaces those bits with the real length, so the
    // frame decodes as plain data with one byte.
    ASSERT_TRUE(framing.SendFrame(CStreamFraming::kTypeData | 0x7FF, &one, 1));
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeData, {7}}}));
}

TEST_F(StreamFramingTest, SendReportsRefusedOversizedAndShortWrites)
{
    // 1528 bytes is the largest payload. A 1529-byte payload is refused before anything is sent,
    // while 1528 bytes go out as 1533.
    Bytes big(1529, 1);
    EXPECT_FALSE(framing.SendFrame(CStreamFraming::kTypeData, big.data(), 1529));
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_TRUE(framing.SendFrame(CStreamFraming::kTypeData, big.data(), 1528));
    EXPECT_EQ(transport.sent.size(), 1533u);

    // A transport that refuses makes SendFrame return false and report status 2.
    transport.refuse = true;
    EXPECT_FALSE(framing.SendFrame(CStreamFraming::kTypeClose, nullptr, 0));
    transport.refuse = false;
    // A write that is two bytes short still returns true, but it reports status 3.
    transport.shortBy = 2;
    EXPECT_TRUE(framing.SendFrame(CStreamFraming::kTypeClose, nullptr, 0));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"status 2", "status 3"}));
    EXPECT_FALSE(framing.IsOpen()); // a failed send changes no link state
}

TEST(StreamFramingInit, RefusesMissingPieces)
{
    MemoryTransport transport;
    Recorder recorder;
    CStreamFraming framing;
    const ZRS::StreamTransport good = transport.Get();
    const ZRS::StreamCallbacks callbacks = recorder.Callbacks();
    auto withoutSend = good;
    withoutSend.send = nullptr;
    auto withoutStart = good;
    withoutStart.startReceive = nullptr;
    auto withoutStatus = callbacks;
    withoutStatus.status = nullptr;
    auto withoutData = callbacks;
    withoutData.data = nullptr;
    auto withoutLinkState = callbacks;
    withoutLinkState.linkState = nullptr;
    // A missing send, startReceive, status, data or linkState makes Init return 1, and the
    // transport is left without a receive entry.
    EXPECT_EQ(framing.Init(withoutSend, callbacks), 1);
    EXPECT_EQ(framing.Init(withoutStart, callbacks), 1);
    EXPECT_EQ(framing.Init(good, withoutStatus), 1);
    EXPECT_EQ(framing.Init(good, withoutData), 1);
    EXPECT_EQ(framing.Init(good, withoutLinkState), 1);
    EXPECT_EQ(transport.entry, nullptr);
    // Only lock is optional. On success, Init registers OnReceive with the framing as its context.
    auto withoutLock = callbacks;
    withoutLock.lock = nullptr;
    EXPECT_EQ(framing.Init(good, withoutLock), 0);
    EXPECT_EQ(transport.entry, &CStreamFraming::OnReceive);
    EXPECT_EQ(transport.framing, &framing);
}

TEST_F(StreamFramingTest, OpenChecksTheSizesFrameFirst)
{
    struct Case {
        uint16_t frame, payload;
        uint8_t status;
    };
    // Valid sizes are 405–1533 for the frame and 400–1528 for the payload. A size that is too
    // small answers 7 and one that is too large answers 6. The frame is checked first, so 404/1529
    // gives 7 and 1534/399 gives 6.
    const Case cases[] = {
        {405, 400, 0}, {1533, 1528, 0}, {404, 400, 7}, {405, 399, 7}, {1534, 1528, 6},
        {1533, 1529, 6}, {404, 1529, 7}, {1534, 399, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame) + "/" + std::to_string(c.payload));
        // Reset lets one framing serve every case.
        framing.Reset();
        recorder.events.clear();
        transport.Deliver(OpenRequest(c.frame, c.payload, 0));
        EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeOpenAnswer, {c.status}}}));
        if (c.status == 0) {
            // A successful open reports the link as open with the agreed payload size as its
            // value. A failed open reports only the status and leaves the flags clear.
            EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 1 " + std::to_string(c.payload)}));
            EXPECT_EQ(framing.GetFlags(), CStreamFraming::kFlagOpen);
        } else {
            EXPECT_EQ(recorder.events, (std::vector<std::string>{"status " + std::to_string(c.status)}));
            EXPECT_EQ(framing.GetFlags(), 0u);
        }
    }
    // Lock takes and releases balance across every open, whether it succeeds or not.
    EXPECT_EQ(recorder.locks, 0);
}

TEST_F(StreamFramingTest, OpenFlagsAndMalformedOpens)
{
    transport.Deliver(OpenRequest(600, 500, 0xFF));
    // 0xFF sets every request bit, but only KeepAlive and Passthru come through, next to Open.
    EXPECT_EQ(framing.GetFlags(), CStreamFraming::kFlagOpen | CStreamFraming::kFlagKeepAlive | CStreamFraming::kFlagPassthru);
    framing.Reset();
    transport.TakeFrames();
    recorder.events.clear();
    // An open request of 4 or 6 bytes is no open request: no answer.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeOpenRequest, {0xDD, 0x05, 0xF8, 0x05}));
    transport.Deliver(MakeFrame(CStreamFraming::kTypeOpenRequest, {0xDD, 0x05, 0xF8, 0x05, 0, 0}));
    EXPECT_TRUE(transport.TakeFrames().empty());
    EXPECT_TRUE(recorder.events.empty());
    // A rejected open request also reports no event and leaves the link closed.
    EXPECT_FALSE(framing.IsOpen());
}

TEST_F(StreamFramingTest, SecondOpenClosesWithReasonThreeThenAnswers)
{
    Open(CStreamFraming::kOpenFlagKeepAlive);
    // The data frame behind the second open goes with the reset.
    transport.Deliver(Join({OpenRequest(500, 450, 0), DataFrame(Message(0, 0x8601))}));
    // The open link is first reported closed with reason 3, and then the new open succeeds. No
    // data event follows, and the keep-alive supervision from the first open is gone from the
    // flags.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 0 3", "link 1 450"}));
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeOpenAnswer, {0}}}));
    EXPECT_EQ(framing.GetFlags(), CStreamFraming::kFlagOpen);
}

TEST_F(StreamFramingTest, EverySplitOfTheStreamParsesTheSame)
{
    // Garbage (with a lone FE and a false FE pair) before and between frames, an empty data frame
    // and a data frame that itself holds FE A1.
    const Bytes stream = Join({{0x00, 0xFE, 0x17, 0xFE}, OpenRequest(1533, 1528, 0),
                               DataFrame({0xFE, 0xA1, 0x03, 0xFE}), {0x42, 0xFE},
                               MakeFrame(CStreamFraming::kTypeDataFromApp, {}), DataFrame(Message(5, 0x8201))});
    // The lone FE, the FE followed by 0x17, and the FE just before a real FE A1 are all skipped.
    // The FE A1 inside the data payload is consumed by length, not taken as a new frame, and the
    // empty frame from the application still yields "data 0".
    const std::vector<std::string> expected = {"link 1 1528", "data 4", "data 0", "data 8"};

    // Feeds the stream into a fresh framing in pieces cut at the given offsets, then returns its
    // events and payloads.
    auto run = [&](const std::vector<size_t>& cuts) {
        MemoryTransport t;
        Recorder r;
        CStreamFraming f;
        EXPECT_EQ(f.Init(t.Get(), r.Callbacks()), 0);
        size_t from = 0;
        for (size_t cut : cuts) {
            t.Deliver(Bytes(stream.begin() + long(from), stream.begin() + long(cut)));
            from = cut;
        }
        t.Deliver(Bytes(stream.begin() + long(from), stream.end()));
        return std::make_pair(r.events, r.data);
    };
    const auto whole = run({});
    EXPECT_EQ(whole.first, expected);
    EXPECT_EQ(whole.second[0], (Bytes{0xFE, 0xA1, 0x03, 0xFE}));
    // Every single cut point, and then one byte per delivery, must give exactly the unsplit
    // result.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(run({cut}), whole);
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(run(everyByte), whole);
}

TEST_F(StreamFramingTest, GarbageWithoutSyncIsDiscardedButATrailingFEIsKept)
{
    transport.Deliver({0x01, 0x02, 0xA1, 0x03});
    // Bytes with no FE cannot start a frame, so none of them are kept.
    EXPECT_EQ(framing.GetBufferedCount(), 0u);
    transport.Deliver({0x01, 0x02, 0xFE});
    // A trailing FE may be the first half of a sync pair, so only that byte is kept.
    EXPECT_EQ(framing.GetBufferedCount(), 1u);
    const Bytes open = OpenRequest(1533, 1528, 0);
    transport.Deliver(Bytes(open.begin() + 1, open.end())); // the rest of the frame begun by that FE
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 1 1528"}));
}

TEST_F(StreamFramingTest, OverlongLengthIsReportedAndTheNextFrameFoundAtOnce)
{
    Open();
    // Length 1529 in the word, then a good frame already in the same delivery.
    transport.Deliver(Join({{0xFE, 0xA1, 0xF9, 0x9D, 0x00}, DataFrame(Message(1, 0x8201))}));
    // The overlong length is reported as status 8 and the search for a sync pair resumes at once,
    // so the data frame in the same delivery is found without waiting for more bytes.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"status 8", "data 8"}));
    EXPECT_EQ(framing.GetBufferedCount(), 0u);
}

TEST_F(StreamFramingTest, BadCheckByteDropsOnlyThatFrame)
{
    Open();
    Bytes bad = DataFrame(Message(1, 0x8201));
    // Flipping bits in the check byte makes the CRC fail.
    bad.back() ^= 0x5A;
    transport.Deliver(Join({bad, DataFrame(Message(2, 0x8200, {1, 0}))}));
    // Only the second frame's 10-byte message comes up, and the bad frame raises no status.
    ASSERT_EQ(recorder.events, (std::vector<std::string>{"data 10"}));
    EXPECT_EQ(recorder.data[0], Message(2, 0x8200, {1, 0}));
    EXPECT_TRUE(transport.TakeFrames().empty()); // nobody hears of the bad frame
}

TEST_F(StreamFramingTest, ProtocolViolationsAreAnsweredWithAClose)
{
    // Data before the open; a keep-alive answer on a link without supervision.
    transport.Deliver(DataFrame(Message(0, 0x8201)));
    // Data that arrives before any open is answered with a close frame and reported as a link
    // closed with reason 4.
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{kCloseFrame}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 0 4"}));
    Open(0);
    // The link was opened without keep-alive, so an answer to a request that was never sent is
    // also a violation.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeKeepAliveAnswer, {}));
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{kCloseFrame}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 0 4"}));
    EXPECT_FALSE(framing.IsOpen());
    EXPECT_EQ(recorder.locks, 0);
}

TEST_F(StreamFramingTest, CloseFromTheApplicationIsNotAnswered)
{
    Open();
    // The data frame behind the application's close is dropped along with it.
    transport.Deliver(Join({MakeFrame(CStreamFraming::kTypeCloseFromApp, {}), DataFrame(Message(0, 0x8201))}));
    // The close is reported with reason 2, and no close frame is sent back.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"link 0 2"}));
    EXPECT_TRUE(transport.TakeFrames().empty());
    EXPECT_EQ(framing.GetBufferedCount(), 0u);
    // Unknown types from the application are consumed quietly.
    transport.Deliver(MakeFrame(0xA000, {1, 2}));
    // The close is still the only event, because the unknown frame raised no event and left
    // nothing buffered.
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(framing.GetBufferedCount(), 0u);
}

TEST_F(StreamFramingTest, KeepAliveRequestsAfterSilenceAndTimesOut)
{
    Open(CStreamFraming::kOpenFlagKeepAlive);
    // The activity time starts at 0: the first tick after the open asks at once.
    framing.CheckKeepAlive();
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeKeepAliveRequest, {}}}));
    transport.Deliver(MakeFrame(CStreamFraming::kTypeKeepAliveAnswer, {}));
    // The answer clears the outstanding flag.
    EXPECT_EQ(framing.GetFlags() & CStreamFraming::kFlagKeepAliveOutstanding, 0u);
    EXPECT_EQ(recorder.locks, 0);

    // The answer counts as activity. 500 ms later no request is due yet, but at 501 ms one is.
    clock.AdvanceMs(500);
    framing.CheckKeepAlive();
    EXPECT_TRUE(transport.TakeFrames().empty());
    clock.AdvanceMs(1);
    framing.CheckKeepAlive();
    EXPECT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{CStreamFraming::kTypeKeepAliveRequest, {}}}));

    // Data keeps the link alive without answering the request.
    clock.AdvanceMs(1500);
    // Data refreshes the activity time but leaves the request outstanding, and no new request is
    // sent while one is outstanding.
    transport.Deliver(DataFrame(Message(0, 0x8201)));
    clock.AdvanceMs(2000);
    // Exactly 2000 ms after the data the link survives; one millisecond later it times out and
    // reports reason 1.
    framing.CheckKeepAlive();
    EXPECT_TRUE(framing.IsOpen());
    EXPECT_NE(framing.GetFlags() & CStreamFraming::kFlagKeepAliveOutstanding, 0u);
    clock.AdvanceMs(1);
    framing.CheckKeepAlive();
    EXPECT_FALSE(framing.IsOpen());
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"data 8", "link 0 1"}));
    EXPECT_TRUE(transport.TakeFrames().empty()); // no close frame on a time-out
}

TEST_F(StreamFramingTest, WithoutSupervisionNoKeepAliveIsSent)
{
    Open(0);
    // Ten seconds of silence pass on a link opened without the keep-alive flag.
    for (int i = 0; i < 10; ++i) {
        clock.AdvanceMs(1000);
        framing.CheckKeepAlive();
    }
    EXPECT_TRUE(transport.TakeFrames().empty());
    EXPECT_TRUE(framing.IsOpen());
}

TEST_F(StreamFramingTest, AResetOnTheTickSideEmptiesThePartialFrameBeforeTheNextDelivery)
{
    Open(CStreamFraming::kOpenFlagKeepAlive);
    const Bytes frame = DataFrame(Message(0, 0x8201));
    // Six bytes of a partial frame now sit in the buffer.
    transport.Deliver(Bytes(frame.begin(), frame.begin() + 6));
    EXPECT_EQ(framing.GetBufferedCount(), 6u);
    // Reset drops the partial frame without any link event, so the rest of the frame lacks its
    // start and is discarded.
    framing.Reset();
    transport.Deliver(Bytes(frame.begin() + 6, frame.end()));
    EXPECT_EQ(framing.GetBufferedCount(), 0u);
    EXPECT_TRUE(recorder.events.empty());
}

} // namespace
