// The TCP/IP link's stream format and receive parser byte for byte, then a real link on
// 127.0.0.1 with the test as its peer and as its core.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "platform/settings/EventLog.h"
#include "protocol/wire/Message.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/os/Win32Sockets.h"
#include "support/FakeClock.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "zuz/links/TCPIPMessageLink.h"

namespace {

using namespace ZLinkTest;
using ZUZ::CTCPIPLinkFrameParser;
using ZUZ::CTCPIPMessageLinkZUZ;

// ---- Stream format and parser ------------------------------------------------------------------

class CollectingSink : public ZUZ::ITCPIPLinkFrameSink {
public:
    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override
    {
        frames.push_back(ToBytes(frame));
        frame->Release();
    }
    // Takes frames in place when asked to, keeping a copy of their payload and checking that the
    // bytes around it are the frame's stream form.
    bool OnTCPIPLinkFrameInPlace(const uint8_t* frame, uint32_t length) override
    {
        if (!inPlace)
            return false;
        const Bytes payload(frame + ZUZ::kTCPIPLinkHeaderSize, frame + ZUZ::kTCPIPLinkHeaderSize + length);
        streamFormsIntact &= Bytes(frame, frame + length + ZUZ::kTCPIPLinkFrameOverhead) ==
                             RawStreamFrame(length, payload, ZUZ::ComputeTCPIPLinkChecksum(payload.data(), length));
        frames.push_back(payload);
        ++takenInPlace;
        return true;
    }
    void OnTCPIPLinkCheckMismatch() override { ++mismatches; }
    void OnTCPIPLinkOutOfMemory() override { ++outOfMemory; }

    bool inPlace = false;
    std::vector<Bytes> frames;
    int mismatches = 0;
    int outOfMemory = 0;
    size_t takenInPlace = 0;
    bool streamFormsIntact = true;
};

TEST(TCPIPLinkFramingTest, FrameLayoutAndLimits)
{
    const Bytes payload = {1, 2, 3, 250};
    const Bytes framed = Framed(payload);
    const uint32_t check = (1 + 2 + 3 + 250) ^ ZUZ::kTCPIPLinkChecksumMask;
    const Bytes expected = {0xAB, 0xEB, 0xAF, 0xEC, 4, 0, 0, 0, 1, 2, 3, 250, uint8_t(check), uint8_t(check >> 8),
                            uint8_t(check >> 16), uint8_t(check >> 24)};
    EXPECT_EQ(framed, expected);
    EXPECT_EQ(ZUZ::ComputeTCPIPLinkChecksum(nullptr, 0), ZUZ::kTCPIPLinkChecksumMask);

    // The sum wraps at 32 bits rather than saturating or widening.
    const Bytes ones(ZUZ::kTCPIPLinkMaxReceivePayload, 0xFF);
    EXPECT_EQ(ZUZ::ComputeTCPIPLinkChecksum(ones.data(), uint32_t(ones.size())),
              uint32_t(0xFF * ones.size()) ^ ZUZ::kTCPIPLinkChecksumMask);

    uint8_t out[ZUZ::kTCPIPLinkMaxFrameSize + 16];
    const Bytes largest(ZUZ::kTCPIPLinkMaxSendPayload, 0x5A);
    EXPECT_EQ(ZUZ::WriteTCPIPLinkFrame(largest.data(), uint32_t(largest.size()), out, sizeof out),
              ZUZ::kTCPIPLinkMaxFrameSize);
    const Bytes tooLarge(ZUZ::kTCPIPLinkMaxSendPayload + 1, 0x5A);
    EXPECT_EQ(ZUZ::WriteTCPIPLinkFrame(tooLarge.data(), uint32_t(tooLarge.size()), out, sizeof out), 0u);
    EXPECT_EQ(ZUZ::WriteTCPIPLinkFrame(payload.data(), uint32_t(payload.size()), out, 15), 0u); // no room

    // With the check value given, the same layout and limits, and the value as it stands.
    ASSERT_EQ(ZUZ::WriteTCPIPLinkFrameChecked(payload.data(), uint32_t(payload.size()), check, out, sizeof out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), expected);
    ASSERT_EQ(ZUZ::WriteTCPIPLinkFrameChecked(payload.data(), uint32_t(payload.size()), 0x01020304, out, sizeof out), 16u);
    EXPECT_EQ(Bytes(out + 12, out + 16), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(ZUZ::WriteTCPIPLinkFrameChecked(tooLarge.data(), uint32_t(tooLarge.size()), 0, out, sizeof out), 0u);
    EXPECT_EQ(ZUZ::WriteTCPIPLinkFrameChecked(payload.data(), uint32_t(payload.size()), check, out, 15), 0u);
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames; // expected, in order
    int mismatches;
    uint32_t tooLarge;
    uint32_t zeroLengths;
};

std::vector<StreamCase> StreamCases()
{
    const Bytes a = MakeFrameBytes(ZVG::kFamilyAPP, 0x40, 40, 1);
    const Bytes b = MakeFrameBytes(ZVG::kFamilyLM, 0xC0, 9, 2);
    const Bytes one = {0x77};
    const Bytes full = MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxReceivePayload, 3);
    const Bytes over = MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxReceivePayload + 1, 4);
    std::vector<StreamCase> cases;

    cases.push_back({"two frames back to back", Framed(a), {a, b}, 0, 0, 0});
    Append(cases.back().stream, Framed(b));

    cases.push_back({"one-byte payload after garbage", Bytes{0x00, 0xAB, 0xEB, 0x13}, {one}, 0, 0, 0});
    Append(cases.back().stream, Framed(one));

    // The receiver takes 1500 bytes although no sender of ours writes that much.
    cases.push_back({"length 1500 accepted",
                     RawStreamFrame(uint32_t(full.size()), full, ZUZ::ComputeTCPIPLinkChecksum(full.data(), 1500)),
                     {full, a}, 0, 0, 0});
    Append(cases.back().stream, Framed(a));

    // 1501: back to pattern search; the payload bytes are searched and the next frame is found.
    cases.push_back({"length 1501 skipped", RawStreamFrame(uint32_t(over.size()), over, 0), {a}, 0, 1, 0});
    Append(cases.back().stream, Framed(a));

    // A length no buffer may be made for, with no bytes behind it.
    cases.push_back({"huge length skipped", RawStreamFrame(0xFFFFFFFFu, {}, 0), {b}, 0, 1, 0});
    cases.back().stream.resize(ZUZ::kTCPIPLinkHeaderSize);
    Append(cases.back().stream, Framed(b));

    cases.push_back({"zero length dropped as if no buffer could be made", RawStreamFrame(0, {}, ZUZ::kTCPIPLinkChecksumMask), {a}, 0, 0, 1});
    cases.back().stream.resize(ZUZ::kTCPIPLinkHeaderSize);
    Append(cases.back().stream, Framed(a));

    cases.push_back({"wrong check value", RawStreamFrame(uint32_t(a.size()), a, 0x12345678), {b}, 1, 0, 0});
    Append(cases.back().stream, Framed(b));

    // AB AB EB AF EC: the second AB breaks the pattern and is dropped with it, so this frame is
    // lost and only the next one is found.
    cases.push_back({"broken pattern does not synchronise", Bytes{0xAB}, {b}, 0, 0, 0});
    Append(cases.back().stream, Framed(a));
    Append(cases.back().stream, Framed(b));

    // Frames of every size class side by side, so that each chunk plan cuts some of them and
    // leaves others whole in one read.
    cases.push_back({"many frames of mixed sizes", {}, {}, 0, 0, 0});
    for (uint32_t i = 0; i < 60; ++i) {
        const Bytes f = MakeFrameBytes(ZVG::kFamilyAPP, 0, 1 + (i * 97) % ZUZ::kTCPIPLinkMaxSendPayload, i);
        Append(cases.back().stream, Framed(f));
        cases.back().frames.push_back(f);
    }

    cases.push_back({"partial frame at the end", Framed(a), {a}, 0, 0, 0});
    Bytes tail = Framed(b);
    tail.resize(tail.size() - 1);
    Append(cases.back().stream, tail);
    return cases;
}

std::vector<size_t> ChunkPlans(size_t size) { return {size, 1, 2, 3, 7, 1499, 1500}; }

TEST(TCPIPLinkFrameParserTest, StreamsGiveTheSameFramesWholeAndInAnyChunks)
{
    for (const StreamCase& c : StreamCases()) {
        for (size_t chunk : ChunkPlans(c.stream.size())) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) +
                             (inPlace ? ", in place" : ""));
                CTCPIPLinkFrameParser parser;
                CollectingSink sink;
                sink.inPlace = inPlace;
                // Each chunk from a read buffer that the next read writes over, as a link's reader does.
                Bytes read;
                for (size_t at = 0; at < c.stream.size(); at += chunk) {
                    read.assign(c.stream.begin() + at, c.stream.begin() + at + std::min(chunk, c.stream.size() - at));
                    parser.Feed(read.data(), read.size(), sink);
                    std::fill(read.begin(), read.end(), 0xAB);
                }
                EXPECT_EQ(sink.frames, c.frames);
                EXPECT_TRUE(sink.streamFormsIntact);
                // Whole in one read: every good frame in place; cut byte by byte: none.
                if (inPlace && chunk == c.stream.size()) {
                    EXPECT_EQ(sink.takenInPlace, c.frames.size());
                }
                if (chunk == 1) {
                    EXPECT_EQ(sink.takenInPlace, 0u);
                }
                EXPECT_EQ(sink.mismatches, c.mismatches);
                // Only a zero length is taken for a buffer that could not be made.
                EXPECT_EQ(sink.outOfMemory, int(c.zeroLengths));
                EXPECT_EQ(parser.GetCounters().framesAccepted, c.frames.size());
                EXPECT_EQ(parser.GetCounters().checkMismatches, uint32_t(c.mismatches));
                EXPECT_EQ(parser.GetCounters().lengthsTooLarge, c.tooLarge);
                EXPECT_EQ(parser.GetCounters().zeroLengths, c.zeroLengths);
            }
        }
    }
}

int g_allocations = 0;

ZVG::CRefCountedBuffer* FailFirstAllocation(uint32_t size)
{
    return ++g_allocations == 1 ? nullptr : ZVG::CRefCountedBuffer::Create(size);
}

TEST(TCPIPLinkFrameParserTest, NoMemoryForPayloadIsReportedAndTheNextFrameIsFound)
{
    g_allocations = 0;
    const Bytes a = MakeFrameBytes(ZVG::kFamilyAPP, 0, 30, 1);
    const Bytes b = MakeFrameBytes(ZVG::kFamilyAPP, 0, 20, 2);
    Bytes stream = Framed(a);
    Append(stream, Framed(b));

    CTCPIPLinkFrameParser parser(&FailFirstAllocation);
    CollectingSink sink;
    parser.Feed(stream.data(), stream.size(), sink);
    EXPECT_EQ(sink.outOfMemory, 1);
    EXPECT_EQ(parser.GetCounters().allocationFailures, 1u);
    EXPECT_EQ(sink.frames, std::vector<Bytes>({b}));
}

TEST(TCPIPLinkFrameParserTest, ResetDropsAFrameBeingAssembled)
{
    const Bytes a = MakeFrameBytes(ZVG::kFamilyAPP, 0, 30, 1);
    const Bytes stream = Framed(a);
    CTCPIPLinkFrameParser parser;
    CollectingSink sink;
    parser.Feed(stream.data(), 20, sink);
    EXPECT_EQ(parser.GetState(), CTCPIPLinkFrameParser::kStatePayload);
    parser.Reset();
    EXPECT_EQ(parser.GetState(), CTCPIPLinkFrameParser::kStateStartPattern);
    parser.Feed(stream.data() + 20, stream.size() - 20, sink); // the rest is no frame now
    parser.Feed(stream.data(), stream.size(), sink);
    EXPECT_EQ(sink.frames, std::vector<Bytes>({a}));
}

// ---- A real link on 127.0.0.1 ------------------------------------------------------------------

// Reads the link's output from the peer's socket and parses it.
class Peer {
public:
    Peer()
    {
        constexpr uint32_t kPollUs = 20000;
        socket.SetTimeout(kPollUs);
    }

    // Reads until `count` frames have arrived or about two seconds passed without progress.
    std::vector<Bytes> ReadFrames(size_t count)
    {
        constexpr int kIdleReadsAllowed = 100; // 100 x 20 ms
        uint8_t buffer[4096];
        int idle = 0;
        while (sink.frames.size() < count && idle < kIdleReadsAllowed) {
            uint32_t got = 0;
            if (socket.Receive(buffer, sizeof buffer, got) != ZVG::kSocketOk)
                break;
            idle = got == 0 ? idle + 1 : 0;
            parser.Feed(buffer, got, sink);
        }
        std::vector<Bytes> out;
        out.swap(sink.frames);
        return out;
    }

    bool Write(const Bytes& bytes) { return socket.Send(bytes.data(), uint32_t(bytes.size())) == ZVG::kSocketOk; }

    ZVG::CWin32TCPIPSocket socket;
    CTCPIPLinkFrameParser parser;
    CollectingSink sink;
};

class TCPIPMessageLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.Bind(0));
        ASSERT_TRUE(listener.Listen());
        ASSERT_TRUE(peer.socket.ConnectTo(ZVG::kLoopbackAddressText, listener.LocalPort()));
        accepted = listener.Accept();
        ASSERT_NE(accepted, nullptr);
        link = std::make_unique<CTCPIPMessageLinkZUZ>();
        ASSERT_EQ(link->Init(&wake, &coreLock, &errors, &threads), ZUZ::kLinkResultOK);
        link->SetLinkCollection(&registry);
    }

    void Attach() { ASSERT_EQ(link->AttachSocket(std::move(accepted)), ZUZ::kLinkResultOK); }

    // Waits (the link's receive thread is real) until the link has queued `count` frames.
    bool WaitQueued(uint32_t count)
    {
        // By the clock: the wake event may be set over and over while the frames come in, so a
        // count of waits can run out long before the reader is done.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (link->GetQueueCount() < count && std::chrono::steady_clock::now() < end)
            wake.Wait(10);
        return link->GetQueueCount() >= count;
    }

    bool WaitFor(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 400 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    }

    Bytes TakeFrame()
    {
        ZVG::CRefCountedBuffer* f = nullptr;
        if (link->Receive(f) != ZUZ::kLinkResultOK)
            return {};
        Bytes b = ToBytes(f);
        f->Release();
        return b;
    }

    ZTest::FakeClock clock; // flow-control timing only moves when a test moves it
    ZVG::CNamedEvent wake{"TestCoreWake"};
    ZVG::CNamedMutex coreLock{"TestCoreLock"};
    ZVG::CThreadManager threads;
    RecordingErrorHandler errors;
    RecordingRegistry registry;
    ZVG::CWin32TCPIPSocket listener;
    Peer peer;
    std::unique_ptr<ZVG::ITCPIPSocket> accepted;
    std::unique_ptr<CTCPIPMessageLinkZUZ> link;
};

TEST_F(TCPIPMessageLinkTest, ResultCodesBeforeAndAfterSetUp)
{
    CTCPIPMessageLinkZUZ bare;
    ZVG::CRefCountedBuffer* frame = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, 0, 16));
    ZVG::CRefCountedBuffer* got = frame;
    EXPECT_EQ(bare.Send(frame), ZUZ::kTCPIPLinkNotInitialised);
    EXPECT_EQ(bare.Receive(got), ZUZ::kTCPIPLinkNotInitialised);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(bare.AttachSocket(std::make_unique<ZVG::CWin32TCPIPSocket>()), ZUZ::kTCPIPLinkNotInitialised);
    EXPECT_EQ(bare.Init(nullptr, &coreLock, &errors, &threads), ZUZ::kTCPIPLinkNoEvent);
    EXPECT_EQ(bare.Send(frame), ZUZ::kTCPIPLinkNotInitialised);

    EXPECT_EQ(link->Send(frame), ZUZ::kTCPIPLinkNoSocket);
    std::unique_ptr<ZVG::ITCPIPSocket> none;
    EXPECT_EQ(link->AttachSocket(std::move(none)), ZUZ::kTCPIPLinkNullSocket);
    Attach();
    std::unique_ptr<ZVG::ITCPIPSocket> second = std::make_unique<ZVG::CWin32TCPIPSocket>();
    EXPECT_EQ(link->AttachSocket(std::move(second)), ZUZ::kTCPIPLinkNullSocket);
    EXPECT_NE(second, nullptr); // refused: still the caller's

    ZVG::CRefCountedBuffer* empty = ZVG::CRefCountedBuffer::Create(0);
    ZVG::CRefCountedBuffer* tooLarge = ToBuffer(Bytes(ZUZ::kTCPIPLinkMaxSendPayload + 1, 1));
    EXPECT_EQ(link->Send(nullptr), ZUZ::kTCPIPLinkNullFrame);
    EXPECT_EQ(link->Send(empty), ZUZ::kTCPIPLinkNullFrame);
    EXPECT_EQ(link->Send(tooLarge), ZUZ::kTCPIPLinkTooLargeOrNoMemory);
    EXPECT_EQ(link->Receive(got), ZUZ::kTCPIPLinkQueueEmpty);
    EXPECT_EQ(link->Send(frame), ZUZ::kLinkResultOK);
    empty->Release();
    tooLarge->Release();
    frame->Release();
}

TEST_F(TCPIPMessageLinkTest, FramesPassBothWaysByteForByte)
{
    Attach();
    const std::vector<Bytes> toNode = {MakeFrameBytes(ZVG::kFamilyAPP, 0x40, 64, 1),
                                       MakeFrameBytes(ZVG::kFamilyLM, 0xC0, 12, 2),
                                       MakeFrameBytes(ZVG::kFamilySM, 0x80, ZUZ::kTCPIPLinkMaxSendPayload, 3)};
    Bytes stream;
    for (const Bytes& f : toNode)
        Append(stream, Framed(f));
    ASSERT_TRUE(peer.Write(stream));
    ASSERT_TRUE(WaitQueued(3));
    for (const Bytes& f : toNode)
        EXPECT_EQ(TakeFrame(), f);

    // A frame written one byte per socket write arrives whole.
    const Bytes slow = MakeFrameBytes(ZVG::kFamilyAPP, 0, 100, 4);
    for (uint8_t byte : Framed(slow))
        ASSERT_TRUE(peer.Write(Bytes{byte}));
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ(TakeFrame(), slow);

    // Toward the peer, including the largest frame (a 1500-byte write).
    for (const Bytes& f : toNode) {
        ZVG::CRefCountedBuffer* b = ToBuffer(f);
        EXPECT_EQ(link->Send(b), ZUZ::kLinkResultOK);
        b->Release(); // the caller's own reference: a Send that consumed it would free twice
    }
    EXPECT_EQ(peer.ReadFrames(toNode.size()), toNode);
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == toNode.size(); }));

    uint32_t in = 0, out = 0, q1 = 0, max1 = 0, q2 = 9, max2 = 9;
    link->GetStatistics(in, out, q1, max1, q2, max2);
    EXPECT_EQ(in, 4u);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(q1, 0u);
    EXPECT_EQ(max1, 3u);
    EXPECT_EQ(q2, 0u);
    EXPECT_EQ(max2, 0u);
    EXPECT_EQ(errors.bits.load(), 0u);
}

TEST_F(TCPIPMessageLinkTest, SendsFromSeveralThreadsArriveWholeAndInEachSendersOrder)
{
    Attach();
    constexpr int kSenders = 4;
    constexpr uint32_t kFramesEach = 150; // below the output queue's bound even if nothing is written
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([this, s] {
            for (uint32_t i = 0; i < kFramesEach; ++i) {
                ZVG::CRefCountedBuffer* b = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, 0, 200 + 300 * s, s * 1000 + i));
                EXPECT_EQ(link->Send(b), ZUZ::kLinkResultOK);
                b->Release();
            }
        });
    }
    for (std::thread& t : senders)
        t.join();

    const std::vector<Bytes> got = peer.ReadFrames(kSenders * kFramesEach);
    ASSERT_EQ(got.size(), size_t(kSenders * kFramesEach));
    EXPECT_EQ(peer.sink.mismatches, 0);
    uint32_t next[kSenders] = {};
    for (const Bytes& f : got) {
        const uint32_t seq = SequenceOf(f);
        const uint32_t s = seq / 1000;
        ASSERT_LT(s, uint32_t(kSenders));
        EXPECT_EQ(seq % 1000, next[s]++);
        EXPECT_EQ(f, MakeFrameBytes(ZVG::kFamilyAPP, 0, 200 + 300 * s, seq));
    }
}

TEST_F(TCPIPMessageLinkTest, MalformedInputIsDroppedCountedAndTheNextFrameStillArrives)
{
    Attach();
    const Bytes good = MakeFrameBytes(ZVG::kFamilyAPP, 0, 32, 7);
    Bytes stream = RawStreamFrame(uint32_t(good.size()), good, 0xDEADBEEF); // wrong check value
    Append(stream, RawStreamFrame(ZUZ::kTCPIPLinkMaxReceivePayload + 1, {}, 0));
    stream.resize(stream.size() - ZUZ::kTCPIPLinkCheckSize);               // over-long length field
    Append(stream, RawStreamFrame(0, {}, ZUZ::kTCPIPLinkChecksumMask));    // zero length
    Append(stream, Framed(good));
    ASSERT_TRUE(peer.Write(stream));

    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ(TakeFrame(), good);
    // The counters are published one by one after each read: wait for the whole set.
    CTCPIPMessageLinkZUZ::SReceiveCounters c;
    EXPECT_TRUE(WaitFor([&] {
        c = link->GetReceiveCounters();
        return c.framesAccepted == 1 && c.checkMismatches == 1 && c.lengthsTooLarge == 1 && c.zeroLengths == 1;
    })) << c.framesAccepted << " accepted, " << c.checkMismatches << " check mismatches, " << c.lengthsTooLarge
        << " lengths too large, " << c.zeroLengths << " zero lengths";
    // The check mismatch is reported, and the zero length as link error 1; the over-long length
    // is dropped silently.
    EXPECT_EQ(errors.bits.load(), ZUZ::kLinkErrorInvalidCheck | ZUZ::kLinkErrorOutOfMemory);
    EXPECT_EQ(link->GetFramesReceived(), 1u);
}

TEST_F(TCPIPMessageLinkTest, FlowControlNoticesReachThePeerAtTheQueueThresholds)
{
    Attach();
    const uint32_t total = ZUZ::kFlowControlOnQueueCount + 1;
    Bytes stream;
    for (uint32_t i = 0; i < total; ++i)
        Append(stream, Framed(MakeFrameBytes(ZVG::kFamilyAPP, 0x40, 16, i)));
    ASSERT_TRUE(peer.Write(stream));
    ASSERT_TRUE(WaitQueued(total));

    std::vector<Bytes> notices = peer.ReadFrames(1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(NoticeState(notices[0]), ZVG::kFlowControlOn);
    EXPECT_EQ(link->GetFlowControlStatus(), ZUZ::kFlowControlReasonQueue);

    // The test is the core's pump: take frames until 256 remain, then one more. Until then the
    // status stays on, so nothing could have been sent to correct the stop either.
    for (uint32_t i = 0; i < total - ZUZ::kFlowControlOffQueueCount; ++i)
        ASSERT_EQ(SequenceOf(TakeFrame()), i);
    EXPECT_EQ(link->GetFlowControlOffSent(), 0u);
    EXPECT_EQ(link->GetFlowControlNoticesCorrected(), 0u);
    EXPECT_EQ(SequenceOf(TakeFrame()), total - ZUZ::kFlowControlOffQueueCount);
    EXPECT_EQ(link->GetFlowControlOffSent(), 1u);
    // The receive thread checks the status again after its stop notice: when it gets to that
    // only now, it sends the current state, a second resume, which may come in the same read.
    notices = peer.ReadFrames(1);
    ASSERT_GE(notices.size(), 1u);
    ASSERT_LE(notices.size(), 2u);
    for (const Bytes& n : notices)
        EXPECT_EQ(NoticeState(n), ZVG::kFlowControlOff);
    // The receive thread counts its stop notice after sending it.
    EXPECT_TRUE(WaitFor([&] { return link->GetFlowControlOnSent() == 1u; })) << link->GetFlowControlOnSent();
    EXPECT_EQ(link->GetFlowControlOnRepeated(), 0u);
    EXPECT_EQ(link->GetFlowControlOffRepeated(), 0u);
}

TEST_F(TCPIPMessageLinkTest, PeerThatClosesIsWithdrawnAndCanThenBeDeleted)
{
    Attach();
    ASSERT_TRUE(peer.Write(Framed(MakeFrameBytes(ZVG::kFamilyAPP, 0, 16, 1))));
    ASSERT_TRUE(WaitQueued(1));
    peer.socket.Close();

    ASSERT_TRUE(registry.removed.Wait(2000));
    EXPECT_EQ(registry.removes.load(), 1);
    EXPECT_TRUE(link->IsDeleted());
    EXPECT_TRUE(link->IsClosed());
    EXPECT_TRUE(WaitFor([&] { return link->IsReadyForDeletion(); }));
    ZVG::CRefCountedBuffer* b = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, 0, 16));
    EXPECT_EQ(link->Send(b), ZUZ::kTCPIPLinkSendFailed);
    b->Release();
    link.reset(); // what the collection's purge does
    EXPECT_EQ(registry.removes.load(), 1);
}

TEST_F(TCPIPMessageLinkTest, DeletingALiveLinkNeitherHangsNorWithdrawsIt)
{
    Attach();
    EXPECT_FALSE(link->IsReadyForDeletion()); // the receive thread runs; this asks it to end
    EXPECT_TRUE(link->IsClosed());
    link.reset();
    EXPECT_LE(registry.removes.load(), 1);
}

TEST_F(TCPIPMessageLinkTest, PeerThatStopsReadingCostsTheSenderOnlyTheBoundedQueue)
{
    std::mutex logGuard;
    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) {
        std::lock_guard<std::mutex> guard(logGuard);
        logged.push_back(r.source + ": " + r.message);
    });
    testing::internal::CaptureStdout();
    constexpr uint32_t kCapacity = 8;
    ASSERT_TRUE(link->SetOutputQueueCapacity(kCapacity));
    link->SetLinkID(12);
    Attach();
    EXPECT_FALSE(link->SetOutputQueueCapacity(kCapacity)); // fixed once attached

    // The peer never reads. The kernel's buffers take some frames first; the bound on the loop is
    // far above what they hold.
    constexpr int kMaxSends = 200000;
    ZVG::CRefCountedBuffer* frame = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxSendPayload));
    ZUZ::ELinkResult result = ZUZ::kLinkResultOK;
    int sends = 0;
    while (result == ZUZ::kLinkResultOK && sends < kMaxSends) {
        result = link->Send(frame);
        ++sends;
    }
    EXPECT_EQ(result, ZUZ::kTCPIPLinkSendFailed) << "after " << sends << " sends";
    EXPECT_LE(link->GetMaxOutputQueueCount(), kCapacity);
    EXPECT_EQ(errors.bits.load() & ZUZ::kLinkErrorSendQueueOverflow, ZUZ::kLinkErrorSendQueueOverflow);
    EXPECT_TRUE(link->IsClosed());
    EXPECT_EQ(link->Send(frame), ZUZ::kTCPIPLinkSendFailed);

    // Closing ends the receive side too, which withdraws the link.
    EXPECT_TRUE(registry.removed.Wait(2000));
    EXPECT_TRUE(WaitFor([&] { return link->GetOutputQueueCount() == 0; }));
    link.reset();
    EXPECT_EQ(frame->GetRefCount(), 1u); // every queued reference was given back
    frame->Release();

    // The closing is said once, in the event log and on the console.
    const std::string console = testing::internal::GetCapturedStdout();
    ZPlatform::SetEventLogHook({});
    const std::string line = "TCP/IP link 12 closed: the program did not read its frames (output queue full)";
    EXPECT_EQ(logged, std::vector<std::string>{"ZVVNM: " + line});
    EXPECT_EQ(console, line + "\n");
}

// A core that routes frames on the link's receive thread: records what it was given and whether
// the core lock was held meanwhile.
class RoutingRegistry : public ZLinkTest::RecordingRegistry, public ZUZ::ILinkFrameRouter {
public:
    explicit RoutingRegistry(ZVG::CNamedMutex& lock) : coreLock(lock) {}
    void OnLinkReady(ZUZ::CBaseMessageLinkZUZ*) override { readyCalls.fetch_add(1); }
    ZUZ::ILinkFrameRouter* GetFrameRouter() override { return this; }
    void RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count, ZUZ::CBaseMessageLinkZUZ*) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lockHeldEachTime &= coreLock.GetDepth() == 1;
        for (uint32_t i = 0; i < count; ++i)
            routed.push_back(ToBytes(frames[i]));
    }
    std::vector<Bytes> Routed()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return routed;
    }
    bool LockHeldEachTime()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lockHeldEachTime;
    }

    ZVG::CNamedMutex& coreLock;
    std::atomic<int> readyCalls{0};
    std::mutex mutex;
    std::vector<Bytes> routed;
    bool lockHeldEachTime = true;
};

constexpr uint8_t kDirected = 0x04;   // frame flags: directed to devices
constexpr uint8_t kManagement = 0x08; // frame flags: a request to the node itself

TEST_F(TCPIPMessageLinkTest, FramesAreRoutedOnTheReceiveThreadOnlyWhileNothingOfTheLinkIsQueued)
{
    RoutingRegistry routing(coreLock);
    link->SetRegistry(&routing);
    Attach();
    auto frame = [](uint8_t flags, uint32_t seq) { return MakeFrameBytes(ZVG::kFamilyAPP, flags, 24, seq); };
    auto stream = [](const std::vector<Bytes>& frames) {
        Bytes out;
        for (const Bytes& f : frames)
            Append(out, Framed(f));
        return out;
    };

    // Lock free, queue empty: routed at once, under the core lock, nothing queued.
    const std::vector<Bytes> first = {frame(kDirected, 1), frame(kDirected, 2), frame(kDirected | 0x10, 3)};
    ASSERT_TRUE(peer.Write(stream(first)));
    // The link counts a read's frames before it hands them on: wait for the routing itself.
    ASSERT_TRUE(WaitFor([&] { return link->GetFramesReceived() == 3 && routing.Routed().size() == 3; }));
    EXPECT_EQ(routing.Routed(), first);
    EXPECT_TRUE(routing.LockHeldEachTime());
    EXPECT_EQ(link->GetQueueCount(), 0u);
    EXPECT_EQ(routing.readyCalls.load(), 0);

    // The core busy: queued, and the link is put on the ready list once.
    coreLock.Lock();
    ASSERT_TRUE(peer.Write(stream({frame(kDirected, 4), frame(kDirected, 5)})));
    ASSERT_TRUE(WaitQueued(2));
    coreLock.Unlock();
    // The core free again but frames wait: the next one queues behind them rather than overtake.
    ASSERT_TRUE(peer.Write(stream({frame(kDirected, 6)})));
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ(routing.readyCalls.load(), 1);
    for (uint32_t seq = 4; seq <= 6; ++seq)
        EXPECT_EQ(TakeFrame(), frame(kDirected, seq));

    // A request to the node goes to the core's thread, and what follows it in the same read too.
    ASSERT_TRUE(peer.Write(stream({frame(kDirected, 7), frame(kManagement, 8), frame(kDirected, 9)})));
    ASSERT_TRUE(WaitQueued(2));
    EXPECT_EQ(TakeFrame(), frame(kManagement, 8));
    EXPECT_EQ(TakeFrame(), frame(kDirected, 9));
    const std::vector<Bytes> routed = routing.Routed();
    ASSERT_EQ(routed.size(), 4u);
    EXPECT_EQ(routed.back(), frame(kDirected, 7));
    EXPECT_EQ(link->GetFramesReceived(), 9u);
    link.reset(); // before the registry it points to
}

TEST_F(TCPIPMessageLinkTest, OutputIsWrittenAtOnceOrAtTheEndOfABatch)
{
    Attach();
    const std::vector<Bytes> frames = {MakeFrameBytes(ZVG::kFamilyAPP, 0, 40, 1), MakeFrameBytes(ZVG::kFamilyAPP, 0, 50, 2),
                                       MakeFrameBytes(ZVG::kFamilyAPP, 0, 60, 3)};
    std::vector<ZVG::CRefCountedBuffer*> buffers;
    for (const Bytes& f : frames)
        buffers.push_back(ToBuffer(f));

    // An empty socket takes the frame during Send, on the caller's thread.
    ASSERT_EQ(link->Send(buffers[0]), ZUZ::kLinkResultOK);
    EXPECT_EQ(link->GetFramesSent(), 1u);
    EXPECT_EQ(link->GetOutputQueueCount(), 0u);
    {
        ZUZ::CLinkOutputBatch batch;
        ZUZ::CLinkOutputBatch inner; // joins the outer one
        ASSERT_EQ(link->Send(buffers[1]), ZUZ::kLinkResultOK);
        ASSERT_EQ(link->Send(buffers[2]), ZUZ::kLinkResultOK);
        EXPECT_EQ(link->GetFramesSent(), 1u);
        // Kept back by the batch, each with a reference of the link's own.
        EXPECT_EQ(buffers[1]->GetRefCount(), 2u);
        EXPECT_EQ(buffers[2]->GetRefCount(), 2u);
    }
    EXPECT_EQ(link->GetFramesSent(), 3u);
    EXPECT_EQ(peer.ReadFrames(3), frames);
    for (ZVG::CRefCountedBuffer* b : buffers)
        b->Release();
}

TEST_F(TCPIPMessageLinkTest, TheWriterThreadStartsOnlyOnceOutputIsLeftForIt)
{
    Attach();
    auto frameAt = [](uint32_t i) { return MakeFrameBytes(ZVG::kFamilyAPP, 0, 1000, i); };
    // A link that only ever writes at once (or writes nothing) has no thread of its own.
    ZVG::CRefCountedBuffer* first = ToBuffer(frameAt(0));
    ASSERT_EQ(link->Send(first), ZUZ::kLinkResultOK);
    first->Release();
    ASSERT_EQ(peer.ReadFrames(1), std::vector<Bytes>{frameAt(0)});
    EXPECT_FALSE(link->HasWriterThread());

    // The peer stops reading: once its socket is full, what a send leaves waits for the writer,
    // which runs from then on. The bound on the loop is far above what the kernel's buffers hold.
    constexpr uint32_t kMaxSends = 100000;
    uint32_t sent = 1;
    while (!link->HasWriterThread() && sent < kMaxSends) {
        ZVG::CRefCountedBuffer* b = ToBuffer(frameAt(sent));
        ASSERT_EQ(link->Send(b), ZUZ::kLinkResultOK) << "frame " << sent;
        b->Release();
        ++sent;
    }
    ASSERT_TRUE(link->HasWriterThread()) << "after " << sent << " sends";
    // When the peer reads again, the writer delivers the rest whole and in order.
    const std::vector<Bytes> got = peer.ReadFrames(sent - 1);
    ASSERT_EQ(got.size(), sent - 1);
    for (uint32_t i = 1; i < sent; ++i)
        ASSERT_EQ(got[i - 1], frameAt(i)) << "frame " << i;
    EXPECT_FALSE(link->IsClosed());
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == sent; })) << link->GetFramesSent();
}

// Stream frames handed over from a read (SendStreamFrame) are copied at once: the caller's bytes
// are written over after every call here, as the next read writes over a read buffer.
class StreamFrameSource {
public:
    bool SendTo(CTCPIPMessageLinkZUZ& link, const Bytes& payload)
    {
        read = Framed(payload);
        const bool taken = link.SendStreamFrame(read.data(), uint32_t(payload.size()));
        std::fill(read.begin(), read.end(), 0xAB);
        return taken;
    }

private:
    Bytes read;
};

TEST_F(TCPIPMessageLinkTest, StreamFramesGoOutAsTheyStandInOrderWithTheFramesSentBesideThem)
{
    Attach();
    auto frameAt = [](uint32_t i) { return MakeFrameBytes(ZVG::kFamilyAPP, 0, 20 + 13 * i, i); };
    StreamFrameSource source;
    // Only within a batch.
    EXPECT_FALSE(source.SendTo(*link, frameAt(0)));
    std::vector<ZVG::CRefCountedBuffer*> buffers;
    {
        ZUZ::CLinkOutputBatch batch;
        EXPECT_TRUE(source.SendTo(*link, frameAt(0)));
        EXPECT_TRUE(source.SendTo(*link, frameAt(1)));
        buffers.push_back(ToBuffer(frameAt(2)));
        ASSERT_EQ(link->Send(buffers.back()), ZUZ::kLinkResultOK);
        // Behind a frame kept back by Send, a stream frame would overtake it: the caller sends it.
        EXPECT_FALSE(source.SendTo(*link, frameAt(3)));
        buffers.push_back(ToBuffer(frameAt(3)));
        ASSERT_EQ(link->Send(buffers.back()), ZUZ::kLinkResultOK);
        EXPECT_EQ(link->GetFramesSent(), 0u);
    }
    EXPECT_EQ(peer.ReadFrames(4), (std::vector<Bytes>{frameAt(0), frameAt(1), frameAt(2), frameAt(3)}));
    EXPECT_EQ(link->GetFramesSent(), 4u);
    {
        // What Send refuses is refused here too, for Send to report.
        ZUZ::CLinkOutputBatch batch;
        EXPECT_FALSE(source.SendTo(*link, MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxSendPayload + 1)));
        EXPECT_TRUE(source.SendTo(*link, MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxSendPayload)));
    }
    EXPECT_EQ(peer.ReadFrames(1), (std::vector<Bytes>{MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxSendPayload)}));
    link->Close();
    {
        ZUZ::CLinkOutputBatch batch;
        EXPECT_FALSE(source.SendTo(*link, frameAt(5)));
    }
    for (ZVG::CRefCountedBuffer* b : buffers)
        b->Release();
}

TEST_F(TCPIPMessageLinkTest, StreamFramesForAPeerThatFellBehindWaitAsCopiesAndArriveWhole)
{
    Attach();
    auto frameAt = [](uint32_t i) { return MakeFrameBytes(ZVG::kFamilyAPP, 0, 1 + (i * 89) % 600, i); };
    StreamFrameSource source;
    // The peer reads nothing until the link has had to queue: from then on the stream frames wait
    // in the queue, long after the bytes they were taken from were written over. A frame that does
    // not fit the stage is sent by the caller, as the core does.
    constexpr uint32_t kMaxFrames = 60000;
    constexpr uint32_t kPerBatch = 40;
    uint32_t sent = 0;
    uint32_t batchesAfterQueueing = 0;
    std::vector<ZVG::CRefCountedBuffer*> buffers;
    while (sent < kMaxFrames && batchesAfterQueueing < 20) {
        ZUZ::CLinkOutputBatch batch;
        for (uint32_t i = 0; i < kPerBatch; ++i, ++sent) {
            if (source.SendTo(*link, frameAt(sent)))
                continue;
            buffers.push_back(ToBuffer(frameAt(sent)));
            ASSERT_EQ(link->Send(buffers.back()), ZUZ::kLinkResultOK) << "frame " << sent;
        }
        if (link->GetOutputQueueCount() > 0)
            ++batchesAfterQueueing;
    }
    ASSERT_GT(batchesAfterQueueing, 0u) << "the socket took every frame at once";
    const std::vector<Bytes> got = peer.ReadFrames(sent);
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        ASSERT_EQ(got[i], frameAt(i)) << "frame " << i;
    EXPECT_EQ(peer.sink.mismatches, 0);
    EXPECT_FALSE(link->IsClosed());
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == sent; })) << link->GetFramesSent();
    for (ZVG::CRefCountedBuffer* b : buffers)
        b->Release();
}

// A frame whose check value was verified when it was read is written with that value as it
// stands, whether it goes out at once or waits in the output queue for a peer that fell behind:
// the link sums nothing again. Frames given a value that does not match their bytes show it as
// the peer's mismatches. Such frames keep their order with stream frames and frames of Send.
TEST_F(TCPIPMessageLinkTest, FramesWithAVerifiedCheckValueGoOutWithItAtOnceOrAfterWaiting)
{
    Attach();
    auto frameAt = [](uint32_t i) { return MakeFrameBytes(ZVG::kFamilyAPP, 0, 1 + (i * 89) % 600, i); };
    auto checkOf = [](const Bytes& p) { return ZUZ::ComputeTCPIPLinkChecksum(p.data(), uint32_t(p.size())); };
    // Every seventh frame carries a value off by one.
    auto sendChecked = [&](uint32_t i) {
        const Bytes f = frameAt(i);
        return link->SendCheckedFrame(f.data(), uint32_t(f.size()), checkOf(f) + (i % 7 == 3 ? 1 : 0));
    };
    const Bytes first = frameAt(0);
    EXPECT_FALSE(link->SendCheckedFrame(first.data(), uint32_t(first.size()), checkOf(first))); // only in a batch
    StreamFrameSource source;
    ZVG::CRefCountedBuffer* kept = ToBuffer(frameAt(5));
    {
        ZUZ::CLinkOutputBatch batch;
        EXPECT_TRUE(source.SendTo(*link, frameAt(0)));
        EXPECT_TRUE(sendChecked(1));
        EXPECT_TRUE(source.SendTo(*link, frameAt(2))); // behind it the stream frames still go as they stand
        EXPECT_TRUE(sendChecked(3));
        EXPECT_TRUE(sendChecked(4));
        ASSERT_EQ(link->Send(kept), ZUZ::kLinkResultOK);
        EXPECT_FALSE(sendChecked(6)); // it would overtake the frame of Send: the caller sends a buffer
    }
    kept->Release();
    EXPECT_EQ(peer.ReadFrames(5), (std::vector<Bytes>{frameAt(0), frameAt(1), frameAt(2), frameAt(4), frameAt(5)}));
    EXPECT_EQ(peer.sink.mismatches, 1);

    // The peer reads nothing until the link has had to queue; from then on the frames wait.
    constexpr uint32_t kMaxFrames = 60000;
    constexpr uint32_t kPerBatch = 40;
    std::vector<Bytes> expected;
    int wrong = 0;
    uint32_t batchesAfterQueueing = 0;
    for (uint32_t i = 100; i < kMaxFrames && batchesAfterQueueing < 20;) {
        ZUZ::CLinkOutputBatch batch;
        for (uint32_t n = 0; n < kPerBatch; ++n, ++i) {
            ASSERT_TRUE(sendChecked(i)) << "frame " << i;
            if (i % 7 == 3)
                ++wrong;
            else
                expected.push_back(frameAt(i));
        }
        if (link->GetOutputQueueCount() > 0)
            ++batchesAfterQueueing;
    }
    ASSERT_GT(batchesAfterQueueing, 0u) << "the socket took every frame at once";
    EXPECT_EQ(peer.ReadFrames(expected.size()), expected);
    EXPECT_EQ(peer.sink.mismatches, 1 + wrong);
    EXPECT_FALSE(link->IsClosed());
}

TEST_F(TCPIPMessageLinkTest, ABatchLargerThanItsStagingAndTheWriteBufferKeepsOrderAndFrameBoundaries)
{
    Attach();
    // Sizes from 1 byte to the largest, so that the write buffer fills mid-batch and the batch's
    // staging overflows into the queue more than once.
    constexpr uint32_t kFrames = 3 * ZUZ::kTCPIPLinkStagedFrames + 17;
    auto frameAt = [](uint32_t i) {
        return MakeFrameBytes(ZVG::kFamilyAPP, 0, 1 + (i * 211) % ZUZ::kTCPIPLinkMaxSendPayload, i);
    };
    std::vector<Bytes> got;
    std::thread reader([&] { got = peer.ReadFrames(kFrames); });
    {
        ZUZ::CLinkOutputBatch batch;
        for (uint32_t i = 0; i < kFrames; ++i) {
            ZVG::CRefCountedBuffer* b = ToBuffer(frameAt(i));
            EXPECT_EQ(link->Send(b), ZUZ::kLinkResultOK) << "frame " << i;
            b->Release(); // the link keeps its own reference until the frame is written
        }
    }
    reader.join();
    ASSERT_EQ(got.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(got[i], frameAt(i)) << "frame " << i;
    EXPECT_EQ(peer.sink.mismatches, 0);
    EXPECT_FALSE(link->IsClosed());
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == kFrames; })) << link->GetFramesSent();
}

TEST_F(TCPIPMessageLinkTest, BatchesToAPeerThatStopsReadingCloseTheLinkAtTheQueueBound)
{
    testing::internal::CaptureStdout(); // the closing's console line
    constexpr uint32_t kCapacity = 8;
    ASSERT_TRUE(link->SetOutputQueueCapacity(kCapacity));
    Attach();
    ZVG::CRefCountedBuffer* frame = ToBuffer(MakeFrameBytes(ZVG::kFamilyAPP, 0, ZUZ::kTCPIPLinkMaxSendPayload));
    // Batch after batch while the peer reads nothing: the kernel's buffers fill, then the queue;
    // the bound on the loop is far above what they hold.
    constexpr int kMaxBatches = 20000;
    bool failed = false;
    for (int n = 0; n < kMaxBatches && !failed && !link->IsClosed(); ++n) {
        ZUZ::CLinkOutputBatch batch;
        for (uint32_t i = 0; i < 4 && !failed; ++i)
            failed = link->Send(frame) != ZUZ::kLinkResultOK;
    }
    EXPECT_TRUE(link->IsClosed());
    EXPECT_LE(link->GetMaxOutputQueueCount(), kCapacity);
    EXPECT_EQ(errors.bits.load() & ZUZ::kLinkErrorSendQueueOverflow, ZUZ::kLinkErrorSendQueueOverflow);
    EXPECT_EQ(link->Send(frame), ZUZ::kTCPIPLinkSendFailed);
    EXPECT_TRUE(registry.removed.Wait(2000));
    link.reset();
    EXPECT_EQ(frame->GetRefCount(), 1u); // nothing staged or queued kept a reference
    frame->Release();
    testing::internal::GetCapturedStdout();
}

TEST_F(TCPIPMessageLinkTest, ABurstToAPeerThatReadsNeverClosesTheLink)
{
    Attach();
    // Far more than the output queue held at first, sent as fast as the caller can while the peer
    // reads at its own pace; what the socket does not take at once is cut mid-frame and finished
    // by the writer.
    constexpr uint32_t kBurst = 5 * ZUZ::kTCPIPLinkOutputQueueInitialFrames;
    std::vector<Bytes> got;
    std::thread reader([&] { got = peer.ReadFrames(kBurst); });
    for (uint32_t i = 0; i < kBurst; ++i) {
        ZVG::CRefCountedBuffer* b = ToBuffer(MakeFrameBytes(ZVG::kFamilyLM, 0, 100 + i % 700, i));
        ASSERT_EQ(link->Send(b), ZUZ::kLinkResultOK) << "frame " << i;
        b->Release();
    }
    reader.join();
    ASSERT_EQ(got.size(), kBurst);
    for (uint32_t i = 0; i < kBurst; ++i)
        ASSERT_EQ(got[i], MakeFrameBytes(ZVG::kFamilyLM, 0, 100 + i % 700, i)) << "frame " << i;
    EXPECT_FALSE(link->IsClosed());
    EXPECT_EQ(errors.bits.load() & ZUZ::kLinkErrorSendQueueOverflow, 0u);
    // A batch counts as sent once its write has returned, which can be after the peer has read
    // the last byte.
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == kBurst; })) << link->GetFramesSent();
}

TEST_F(TCPIPMessageLinkTest, APeerThatIgnoresTheStopNoticeLosesWhatPassesTheQueueLimitAndThePageShowsIt)
{
    Attach();
    constexpr uint32_t kOver = 7;
    const uint32_t total = ZUZ::kLinkReceiveQueueLimit + kOver;
    Bytes stream;
    for (uint32_t i = 0; i < total; ++i)
        Append(stream, Framed(MakeFrameBytes(ZVG::kFamilyAPP, 0x40, 16, i)));
    ASSERT_TRUE(peer.Write(stream));
    ASSERT_TRUE(WaitFor([&] { return link->GetReceiveQueueOverflows() == kOver; })) << link->GetReceiveQueueOverflows();
    EXPECT_EQ(link->GetQueueCount(), ZUZ::kLinkReceiveQueueLimit);
    // The frames kept are the first ones; those beyond the limit are the ones lost.
    EXPECT_EQ(SequenceOf(TakeFrame()), 0u);

    link->SetLinkID(3);
    testing::internal::CaptureStdout();
    link->Print();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("      Max In:         4096 Max Out: none\n"
                        "      Dropped In, queue full:        7\n"),
              std::string::npos)
        << text;
}

TEST_F(TCPIPMessageLinkTest, PrintShowsTheLinkState)
{
    Attach();
    link->SetLinkID(5);
    testing::internal::CaptureStdout();
    link->Print();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "Link: Type = TCPIP  ID:5  Deleted:N  ReadyToSend:Y\n"
                    "      Total In:          0 Total Out:          0\n"
                    "      Current In:        0 Current Out: none\n"
                    "      Max In:            0 Max Out: none\n"
                    "      Dropped In, queue full:        0\n"
                    "      Flow Control Status=0x00000000, Activation count=0\n");
    EXPECT_EQ(link->GetKind(), ZUZ::kLinkKindTCPIP);
    EXPECT_STREQ(link->GetName().GetText(), "TCP/IP message link");
}

} // namespace
