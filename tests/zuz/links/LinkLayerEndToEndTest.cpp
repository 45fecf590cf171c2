// The link layer as a program on this computer sees it: a node made of the link manager and a
// pump that sends every frame it takes through the merger back on its link, and a client on
// 127.0.0.1. Here the pump is held back so that the receive queue fills, and the client watches
// the flow-control notices arrive in its stream between the echoes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "protocol/wire/Message.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/os/Win32Sockets.h"
#include "support/FakeClock.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace ZUZ;
using ZLinkTest::Bytes;

constexpr uint8_t kPlainFamily = 0x10; // no blocks: an 8-byte header the merger accepts
constexpr uint32_t kFrameSize = 16;
// Frames past the on threshold, and how many the pump has taken when the off notice leaves.
constexpr uint32_t kFramesToFlowControlOn = kFlowControlOnQueueCount + 1;
constexpr uint32_t kTakenWhenOffLeaves = kFramesToFlowControlOn - kFlowControlOffQueueCount;

template <class F>
bool WaitFor(F condition) { return ZTest::WaitFor(condition, 10000); }

class DetachRecorder : public IDeviceTableHandler {
public:
    void DetachLink(CBaseMessageLinkZUZ* link) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        detached.push_back(link->GetLinkID());
    }
    std::vector<int32_t> Detached()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return detached;
    }

private:
    std::mutex mutex;
    std::vector<int32_t> detached;
};

// The node: link manager on any free port, and a pump standing in for the core's work loop. The
// pump purges withdrawn links only in a pass it was allowed to make, so a test that holds it back
// sees a withdrawn link stay registered.
class PausableNode : public ZVG::IThreadNotificationHandler {
public:
    // Frames per pass; the rest wait for the next wake or period, which gives the link's writer
    // time to empty its bounded output queue.
    static constexpr int kFramesPerPass = 256;
    static constexpr uint32_t kPumpPeriodMs = 5;

    PausableNode()
    {
        pump.handler.store(this);
        pump.event = &event;
        pump.name = "Test pausable pump";
        pump.period = kPumpPeriodMs;
    }
    ~PausableNode() override
    {
        pump.Stop();
        manager.Stop();
    }

    bool Start()
    {
        CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = 0;
        s.acceptPeriodMs = 0;
        s.discoveryPeriodMs = 0;
        manager.GetTCPIPLinkController().SetSettings(s);
        if (manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, nullptr) != kLinkResultOK)
            return false;
        if (manager.Start() != kLinkResultOK)
            return false;
        port = manager.GetTCPIPLinkController().GetListenPort();
        return port != 0 && pump.Start();
    }

    // Taken under the core lock: once it returns no pass is running with the old setting.
    void Pause(bool on)
    {
        {
            ZVG::CNamedMutexLock hold(lock);
            paused = on;
        }
        if (!on)
            event.Set();
    }

    void OnThreadEvent() override { Pass(false); }
    void OnThreadTimeout() override { Pass(true); }

    uint32_t Taken() const { return taken.load(); }
    uint32_t LinkCount() { return manager.GetLinkCollection().GetCount(); }
    // The first registered link (null when none); the test does not keep it across a purge.
    CBaseMessageLinkZUZ* FirstLink() { return manager.GetLinkCollection().GetAt(0); }

    ZVG::CNamedEvent event{"ZUZCore"};
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CThreadManager threads;
    DetachRecorder deviceTable;
    ZLinkTest::RecordingErrorHandler errors;
    CLinkManager manager;
    uint16_t port = 0;

private:
    void Pass(bool purge)
    {
        ZVG::CNamedMutexLock hold(lock);
        if (paused)
            return;
        for (int i = 0; i < kFramesPerPass; ++i) {
            ZVG::CPacket packet;
            CBaseMessageLinkZUZ* from = nullptr;
            if (manager.GetMerger().GetNextFrame(packet, from) != kLinkResultOK)
                break;
            taken.fetch_add(1);
            // A client that has gone may refuse its echo; the cases count what comes back.
            (void)from->Send(packet.GetAttachedBuffer());
        }
        // The manager is initialised for the whole test, so the purge runs.
        if (purge)
            (void)manager.PurgeDeletedLinks();
    }

    ZVG::CWin32Thread pump;
    bool paused = false; // under the core lock
    std::atomic<uint32_t> taken{0};
};

// A program on this computer. It checks the stream it reads with the link's own parser and keeps
// every payload, flow-control notices included, in stream order.
class StreamClient : private ITCPIPLinkFrameSink {
public:
    bool Connect(uint16_t port)
    {
        constexpr uint32_t kPollUs = 20000;
        socket.SetTimeout(kPollUs);
        return socket.ConnectTo(ZVG::kLoopbackAddressText, port);
    }
    bool Write(const Bytes& bytes) { return socket.Send(bytes.data(), uint32_t(bytes.size())) == ZVG::kSocketOk; }
    void Close() { socket.Close(); }

    // Up to n payloads; fewer when the time runs out or the node ends the connection.
    std::vector<Bytes> Read(size_t n, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (payloads.size() < n && std::chrono::steady_clock::now() < end) {
            uint8_t chunk[4096];
            uint32_t got = 0;
            if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk)
                break;
            parser.Feed(chunk, got, *this);
        }
        const size_t count = std::min(n, payloads.size());
        std::vector<Bytes> out(payloads.begin(), payloads.begin() + count);
        payloads.erase(payloads.begin(), payloads.begin() + count);
        return out;
    }

    uint32_t CheckMismatches() const { return parser.GetCounters().checkMismatches; }

private:
    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override
    {
        payloads.push_back(ZLinkTest::ToBytes(frame));
        frame->Release();
    }

    ZVG::CWin32TCPIPSocket socket;
    CTCPIPLinkFrameParser parser;
    std::vector<Bytes> payloads;
};

class LinkLayerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(node.Start());
        ASSERT_TRUE(client.Connect(node.port));
        ASSERT_TRUE(WaitFor([&] { return node.LinkCount() == 1; }));
    }

    static Bytes Payload(uint32_t sequence) { return ZLinkTest::MakeFrameBytes(kPlainFamily, 0, kFrameSize, sequence); }

    // Writes frames [from, to) in one go and waits until the link has queued all it has been sent.
    void SendFrames(uint32_t from, uint32_t to)
    {
        Bytes stream;
        for (uint32_t i = from; i < to; ++i)
            ZLinkTest::Append(stream, ZLinkTest::Framed(Payload(i)));
        ASSERT_TRUE(client.Write(stream));
        ASSERT_TRUE(WaitFor([&] { return node.FirstLink()->GetQueueCount() == to; })) << "queued "
                                                                                      << node.FirstLink()->GetQueueCount();
    }

    // A frozen clock: no notice is repeated for time passing, so every notice the client sees
    // comes from the queue thresholds. Installed before the node so that its links read it.
    ZTest::FakeClock clock;
    PausableNode node;
    StreamClient client;
};

TEST_F(LinkLayerEndToEndTest, FlowControlNoticesLeaveAtTheQueueThresholdsWhileThePumpIsHeldBack)
{
    node.Pause(true);

    // Up to the threshold the peer may go on sending.
    SendFrames(0, kFlowControlOnQueueCount);
    EXPECT_EQ(node.FirstLink()->GetFlowControlOnSent(), 0u);
    EXPECT_TRUE(client.Read(1, 50).empty()) << "a notice left before the queue passed its threshold";

    // One more: the on notice is the only thing the client gets while the pump is held back.
    SendFrames(kFlowControlOnQueueCount, kFramesToFlowControlOn);
    std::vector<Bytes> got = client.Read(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ZLinkTest::NoticeState(got[0]), ZVG::kFlowControlOn);
    EXPECT_EQ(node.FirstLink()->GetFlowControlStatus(), kFlowControlReasonQueue);
    EXPECT_EQ(node.Taken(), 0u);

    // Let the pump go: every frame comes back in order, and the off notice sits where the queue fell
    // below its threshold, between the echoes taken before and after.
    node.Pause(false);
    got = client.Read(kFramesToFlowControlOn + 1);
    ASSERT_EQ(got.size(), size_t(kFramesToFlowControlOn + 1));
    std::vector<size_t> noticeAt;
    std::vector<int> noticeStates;
    uint32_t nextEcho = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int state = ZLinkTest::NoticeState(got[i]);
        if (state >= 0) {
            noticeAt.push_back(i);
            noticeStates.push_back(state);
            continue;
        }
        ASSERT_EQ(got[i], Payload(nextEcho)) << "echo " << nextEcho << " at " << i;
        ++nextEcho;
    }
    EXPECT_EQ(nextEcho, kFramesToFlowControlOn);
    EXPECT_EQ(noticeAt, std::vector<size_t>{kTakenWhenOffLeaves});
    EXPECT_EQ(noticeStates, std::vector<int>{ZVG::kFlowControlOff});
    EXPECT_EQ(client.CheckMismatches(), 0u);

    CBaseMessageLinkZUZ* link = node.FirstLink();
    EXPECT_EQ(link->GetFlowControlStatus(), 0u);
    EXPECT_EQ(link->GetFlowControlOnSent(), 1u);
    EXPECT_EQ(link->GetFlowControlOffSent(), 1u);
    EXPECT_EQ(link->GetFlowControlOnRepeated(), 0u);
    EXPECT_EQ(link->GetFlowControlOffRepeated(), 0u);
    EXPECT_EQ(link->GetMaxQueueCount(), kFramesToFlowControlOn);
    EXPECT_EQ(node.errors.bits.load() & kLinkErrorSendQueueOverflow, 0u);
}

TEST_F(LinkLayerEndToEndTest, APeerThatLeavesWithFramesQueuedIsPurgedWithoutAnyBeingTaken)
{
    node.Pause(true);
    SendFrames(0, kFramesToFlowControlOn);
    std::vector<Bytes> got = client.Read(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ZLinkTest::NoticeState(got[0]), ZVG::kFlowControlOn);

    client.Close();
    ASSERT_TRUE(WaitFor([&] { return node.deviceTable.Detached() == std::vector<int32_t>{0}; }));
    EXPECT_EQ(node.LinkCount(), 1u); // withdrawn, still registered until a purge

    // The pump's passes skip the withdrawn link; the purge frees it with its queued frames (the
    // leak check sees any that stay behind).
    node.Pause(false);
    ASSERT_TRUE(WaitFor([&] { return node.LinkCount() == 0; }));
    EXPECT_EQ(node.Taken(), 0u);
    EXPECT_FALSE(node.manager.GetLinkCollection().Contains(0));

    // The node goes on: a new client gets its own link and its echo.
    StreamClient next;
    ASSERT_TRUE(next.Connect(node.port));
    const Bytes frame = Payload(7);
    ASSERT_TRUE(next.Write(ZLinkTest::Framed(frame)));
    EXPECT_EQ(next.Read(1), std::vector<Bytes>{frame});
    EXPECT_TRUE(node.manager.GetLinkCollection().Contains(1));
}

} // namespace
