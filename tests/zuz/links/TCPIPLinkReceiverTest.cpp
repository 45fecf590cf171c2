// The node's one TCP/IP receive thread: several real links on 127.0.0.1 served by it, with the
// test as every link's peer and as the core that routes what the links read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "protocol/os/Win32Sockets.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/links/TCPIPLinkReceiver.h"
#include "zuz/links/TCPIPMessageLink.h"

namespace {

using namespace ZLinkTest;
using ZUZ::CBaseMessageLinkZUZ;
using ZUZ::CTCPIPLinkReceiver;
using ZUZ::CTCPIPMessageLinkZUZ;

constexpr uint8_t kDirected = 0x04; // frame flags: directed to devices, routed on the read thread
constexpr uint32_t kFrameBytes = 40;

Bytes Frame(uint32_t sequence) { return MakeFrameBytes(ZVG::kFamilyAPP, kDirected, kFrameBytes, sequence); }

Bytes Stream(const std::vector<Bytes>& frames)
{
    Bytes out;
    for (const Bytes& f : frames)
        Append(out, Framed(f));
    return out;
}

// The core: routes on the receive thread and records, per call, the link, the frames, the thread
// and whether the core lock was held; withdrawals are recorded as the collection's would be.
class RoutingCore : public RecordingRegistry, public ZUZ::ILinkFrameRouter {
public:
    struct SCall {
        const CBaseMessageLinkZUZ* source;
        std::vector<Bytes> frames;
        std::vector<const ZVG::CRefCountedBuffer*> buffers;
        pid_t thread;
        bool lockHeld;
    };

    explicit RoutingCore(ZVG::CNamedMutex& lock) : coreLock(lock) {}
    ~RoutingCore()
    {
        for (ZVG::CRefCountedBuffer* b : kept)
            b->Release();
    }
    ZUZ::ILinkFrameRouter* GetFrameRouter() override { return this; }
    void RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count, CBaseMessageLinkZUZ* source) override
    {
        SCall call{source, {}, {}, ::gettid(), coreLock.GetDepth() == 1};
        std::lock_guard<std::mutex> guard(mutex);
        for (uint32_t i = 0; i < count; ++i) {
            call.frames.push_back(ToBytes(frames[i]));
            call.buffers.push_back(frames[i]);
            if (keep) {
                // As a link's output queue does with a frame its peer has not read yet.
                frames[i]->AddRef();
                kept.push_back(frames[i]);
            }
        }
        calls.push_back(std::move(call));
    }
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    // Every frame routed from the link, in order.
    std::vector<Bytes> RoutedFrom(const CBaseMessageLinkZUZ* link)
    {
        std::vector<Bytes> out;
        for (const SCall& c : Calls())
            if (c.source == link)
                out.insert(out.end(), c.frames.begin(), c.frames.end());
        return out;
    }

    void Keep(bool on)
    {
        std::lock_guard<std::mutex> guard(mutex);
        keep = on;
    }
    std::vector<Bytes> Kept()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Bytes> out;
        for (const ZVG::CRefCountedBuffer* b : kept)
            out.push_back(ToBytes(b));
        return out;
    }

private:
    ZVG::CNamedMutex& coreLock;
    std::mutex mutex;
    std::vector<SCall> calls;
    bool keep = false;
    std::vector<ZVG::CRefCountedBuffer*> kept;
};

class TCPIPLinkReceiverTest : public ::testing::Test {
protected:
    struct SConnection {
        ZVG::CWin32TCPIPSocket peer;
        std::unique_ptr<CTCPIPMessageLinkZUZ> link;
        bool Write(const Bytes& bytes) { return peer.Send(bytes.data(), uint32_t(bytes.size())) == ZVG::kSocketOk; }
    };

    void SetUp() override
    {
        ASSERT_TRUE(listener.Bind(0));
        ASSERT_TRUE(listener.Listen());
        receiver = CTCPIPLinkReceiver::Create(&threads);
        ASSERT_NE(receiver, nullptr);
    }

    void TearDown() override
    {
        // Links first: they point at the core.
        connections.clear();
    }

    // n links on the shared receiver, each with the test as its peer.
    void Connect(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<SConnection>();
            ASSERT_TRUE(c->peer.ConnectTo(ZVG::kLoopbackAddressText, listener.LocalPort()));
            std::unique_ptr<ZVG::ITCPIPSocket> accepted = listener.Accept();
            ASSERT_NE(accepted, nullptr);
            c->link = std::make_unique<CTCPIPMessageLinkZUZ>();
            ASSERT_EQ(c->link->Init(&wake, &coreLock, &errors, &threads), ZUZ::kLinkResultOK);
            c->link->SetLinkCollection(&core);
            c->link->SetRegistry(&core);
            c->link->SetReceiver(receiver);
            ASSERT_EQ(c->link->AttachSocket(std::move(accepted)), ZUZ::kLinkResultOK);
            connections.push_back(std::move(c));
        }
    }

    bool WaitFor(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 800 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    }

    ZVG::CNamedEvent wake{"TestCoreWake"};
    ZVG::CNamedMutex coreLock{"TestCoreLock"};
    ZVG::CThreadManager threads;
    RecordingErrorHandler errors;
    RoutingCore core{coreLock};
    ZVG::CWin32TCPIPSocket listener;
    std::shared_ptr<CTCPIPLinkReceiver> receiver;
    std::vector<std::unique_ptr<SConnection>> connections;
};

TEST_F(TCPIPLinkReceiverTest, OneThreadReadsEveryLinkAndEachLinkKeepsItsOwnStream)
{
    constexpr size_t kLinks = 6;
    constexpr uint32_t kFramesEach = 3;
    Connect(kLinks);
    EXPECT_EQ(receiver->GetServedCount(), kLinks);

    std::map<const CBaseMessageLinkZUZ*, std::vector<Bytes>> sent;
    for (size_t i = 0; i < kLinks; ++i) {
        std::vector<Bytes> frames;
        for (uint32_t f = 0; f < kFramesEach; ++f)
            frames.push_back(Frame(uint32_t(i * 100 + f)));
        ASSERT_TRUE(connections[i]->Write(Stream(frames)));
        sent[connections[i]->link.get()] = frames;
    }
    ASSERT_TRUE(WaitFor([&] {
        size_t routed = 0;
        for (const auto& c : core.Calls())
            routed += c.frames.size();
        return routed == kLinks * kFramesEach;
    }));

    for (const auto& [link, frames] : sent)
        EXPECT_EQ(core.RoutedFrom(link), frames);
    for (const auto& c : core.Calls()) {
        EXPECT_EQ(c.thread, pid_t(receiver->GetThreadId()));
        EXPECT_TRUE(c.lockHeld);
    }
    for (const auto& c : connections)
        EXPECT_EQ(c->link->GetQueueCount(), 0u);
}

TEST_F(TCPIPLinkReceiverTest, TheFramesOfOneReadAreRoutedInOneCallUnderOneHoldOfTheLock)
{
    Connect(1);
    CTCPIPMessageLinkZUZ& link = *connections[0]->link;
    const std::vector<Bytes> frames = {Frame(1), Frame(2), Frame(3), Frame(4), Frame(5)};
    ASSERT_TRUE(connections[0]->Write(Stream(frames)));
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&link).size() == frames.size(); }));

    // One small write arrives in one read: one call carries all of it, and no read found nothing.
    const std::vector<RoutingCore::SCall> calls = core.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frames, frames);
    EXPECT_TRUE(calls[0].lockHeld);
    EXPECT_EQ(link.GetSocketReads(), 1u);
    EXPECT_EQ(link.GetFramesReceived(), 5u);
}

TEST_F(TCPIPLinkReceiverTest, BuffersOfFramesNoOneKeptAreUsedAgainAndKeptOnesAreLeftAlone)
{
    Connect(1);
    CTCPIPMessageLinkZUZ& link = *connections[0]->link;
    auto sendAndWait = [&](const std::vector<Bytes>& frames, size_t total) {
        return connections[0]->Write(Stream(frames)) && WaitFor([&] { return core.RoutedFrom(&link).size() == total; });
    };
    ASSERT_TRUE(sendAndWait({Frame(1), Frame(2), Frame(3)}, 3));
    ASSERT_TRUE(sendAndWait({Frame(4), Frame(5), Frame(6)}, 6));
    std::vector<RoutingCore::SCall> calls = core.Calls();
    ASSERT_EQ(calls.size(), 2u);
    std::vector<const ZVG::CRefCountedBuffer*> first = calls[0].buffers;
    std::vector<const ZVG::CRefCountedBuffer*> second = calls[1].buffers;
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, second); // no new buffer for the second read
    EXPECT_EQ(calls[1].frames, (std::vector<Bytes>{Frame(4), Frame(5), Frame(6)}));

    // Frames the core holds on to are not written over by the next reads.
    core.Keep(true);
    ASSERT_TRUE(sendAndWait({Frame(7), Frame(8)}, 8));
    core.Keep(false);
    ASSERT_TRUE(sendAndWait({Frame(9), Frame(10)}, 10));
    ASSERT_TRUE(sendAndWait({Frame(11), Frame(12)}, 12));
    EXPECT_EQ(core.Kept(), (std::vector<Bytes>{Frame(7), Frame(8)}));
    EXPECT_EQ(core.RoutedFrom(&link).back(), Frame(12));
}

TEST_F(TCPIPLinkReceiverTest, EveryBufferOfAFullReadOfSmallFramesIsKeptWithinTheBound)
{
    // No link is served, so the receive thread stays in its wait and the test may act as it.
    constexpr uint32_t kSize = 1;
    constexpr uint32_t kFramesPerRead = ZUZ::kTCPIPLinkChunkSize / (ZUZ::kTCPIPLinkFrameOverhead + kSize);
    auto takeAll = [&](uint32_t n) {
        std::vector<ZVG::CRefCountedBuffer*> out;
        for (uint32_t i = 0; i < n; ++i) {
            out.push_back(receiver->TakeFrameBuffer(kSize));
            EXPECT_NE(out.back(), nullptr);
            EXPECT_EQ(out.back()->GetSize(), kSize);
        }
        return out;
    };
    std::vector<ZVG::CRefCountedBuffer*> first = takeAll(kFramesPerRead);
    const std::vector<ZVG::CRefCountedBuffer*> firstSorted = [&] {
        auto v = first;
        std::sort(v.begin(), v.end());
        return v;
    }();
    for (ZVG::CRefCountedBuffer* b : first)
        receiver->Recycle(b);
    EXPECT_GT(receiver->GetSpareBytes(), 0u);
    EXPECT_LE(receiver->GetSpareBytes(), ZUZ::kTCPIPReceiverSpareBytes);
    // Buffers made meanwhile would take the addresses of any that were freed rather than kept.
    std::vector<ZVG::CRefCountedBuffer*> others;
    for (uint32_t i = 0; i < kFramesPerRead; ++i)
        others.push_back(ZVG::CRefCountedBuffer::Create(ZUZ::kTCPIPReceiverBufferGranule));
    std::vector<ZVG::CRefCountedBuffer*> second = takeAll(kFramesPerRead);
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, firstSorted); // the next read of the same frames makes no buffer
    EXPECT_EQ(receiver->GetSpareBytes(), 0u);

    // A buffer someone else still holds is not kept.
    ZVG::CRefCountedBuffer* held = receiver->TakeFrameBuffer(kSize);
    held->AddRef();
    receiver->Recycle(held);
    EXPECT_EQ(receiver->GetSpareBytes(), 0u);
    EXPECT_EQ(held->GetRefCount(), 1u);
    held->Release();

    // Many reads' worth handed back at once: kept only up to the bound, the rest let go.
    std::vector<ZVG::CRefCountedBuffer*> more = takeAll(4 * kFramesPerRead);
    for (ZVG::CRefCountedBuffer* b : second)
        receiver->Recycle(b);
    for (ZVG::CRefCountedBuffer* b : more)
        receiver->Recycle(b);
    EXPECT_LE(receiver->GetSpareBytes(), ZUZ::kTCPIPReceiverSpareBytes);
    EXPECT_GT(receiver->GetSpareBytes() + ZUZ::kTCPIPReceiverBufferGranule + sizeof(ZVG::CRefCountedBuffer),
              ZUZ::kTCPIPReceiverSpareBytes);

    for (ZVG::CRefCountedBuffer* b : others)
        b->Release();
}

TEST_F(TCPIPLinkReceiverTest, AFrameCutBetweenReadsIsCompletedWhileAnotherLinkIsReadInBetween)
{
    Connect(2);
    CTCPIPMessageLinkZUZ& cut = *connections[0]->link;
    CTCPIPMessageLinkZUZ& other = *connections[1]->link;
    const Bytes whole = Framed(Frame(7));
    // Cut inside the payload: the read of the other link in between goes through the same buffer.
    const size_t cutAt = ZUZ::kTCPIPLinkHeaderSize + 10;
    ASSERT_TRUE(connections[0]->Write(Bytes(whole.begin(), whole.begin() + cutAt)));
    ASSERT_TRUE(WaitFor([&] { return cut.GetSocketReads() == 1; }));
    ASSERT_TRUE(connections[1]->Write(Stream({Frame(8)})));
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&other).size() == 1; }));
    EXPECT_TRUE(core.RoutedFrom(&cut).empty());

    ASSERT_TRUE(connections[0]->Write(Bytes(whole.begin() + cutAt, whole.end())));
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&cut).size() == 1; }));
    EXPECT_EQ(core.RoutedFrom(&cut), std::vector<Bytes>{Frame(7)});
    EXPECT_EQ(core.RoutedFrom(&other), std::vector<Bytes>{Frame(8)});
    EXPECT_EQ(cut.GetSocketReads(), 2u);
    EXPECT_EQ(other.GetSocketReads(), 1u);
    EXPECT_EQ(cut.GetReceiveCounters().checkMismatches, 0u);
}

TEST_F(TCPIPLinkReceiverTest, LinksThatEndAreLetGoWhileTheOthersCarryOn)
{
    Connect(3);
    std::unique_ptr<CTCPIPMessageLinkZUZ>& byPeer = connections[0]->link;
    std::unique_ptr<CTCPIPMessageLinkZUZ>& byNode = connections[1]->link;
    CTCPIPMessageLinkZUZ& staying = *connections[2]->link;

    // One peer goes away; the node closes another link itself.
    connections[0]->peer.Close();
    byNode->Close();
    ASSERT_TRUE(WaitFor([&] { return core.removes.load() == 2; }));
    EXPECT_TRUE(byPeer->IsDeleted());
    EXPECT_TRUE(byNode->IsDeleted());
    ASSERT_TRUE(WaitFor([&] { return byPeer->IsReadyForDeletion() && byNode->IsReadyForDeletion(); }));
    EXPECT_EQ(receiver->GetServedCount(), 1u);
    byPeer.reset(); // what the collection's purge does
    byNode.reset();

    ASSERT_TRUE(connections[2]->Write(Stream({Frame(9)})));
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&staying).size() == 1; }));
    EXPECT_FALSE(staying.IsDeleted());
    EXPECT_EQ(core.removes.load(), 2);

    // The receiver lives as long as a link it serves, and ends with the last one.
    std::weak_ptr<CTCPIPLinkReceiver> watch = receiver;
    receiver.reset();
    ASSERT_TRUE(connections[2]->Write(Stream({Frame(10)})));
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&staying).size() == 2; }));
    EXPECT_FALSE(watch.expired());
    connections[2]->link.reset(); // a live link: its destructor closes it and waits for the receiver
    EXPECT_TRUE(watch.expired());
}

TEST_F(TCPIPLinkReceiverTest, ALinkWithoutASharedReceiverMakesItsOwn)
{
    ZVG::CWin32TCPIPSocket peer;
    ASSERT_TRUE(peer.ConnectTo(ZVG::kLoopbackAddressText, listener.LocalPort()));
    std::unique_ptr<ZVG::ITCPIPSocket> accepted = listener.Accept();
    ASSERT_NE(accepted, nullptr);
    CTCPIPMessageLinkZUZ link;
    ASSERT_EQ(link.Init(&wake, &coreLock, &errors, &threads), ZUZ::kLinkResultOK);
    link.SetLinkCollection(&core);
    link.SetRegistry(&core);
    ASSERT_EQ(link.AttachSocket(std::move(accepted)), ZUZ::kLinkResultOK);
    const Bytes stream = Stream({Frame(11)});
    ASSERT_EQ(peer.Send(stream.data(), uint32_t(stream.size())), ZVG::kSocketOk);
    ASSERT_TRUE(WaitFor([&] { return core.RoutedFrom(&link).size() == 1; }));
    const std::vector<RoutingCore::SCall> calls = core.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, pid_t(receiver->GetThreadId())); // not the fixture's shared one
    EXPECT_EQ(receiver->GetServedCount(), 0u);
    EXPECT_FALSE(link.IsReadyForDeletion()); // served; this asks its connection to end
    EXPECT_TRUE(WaitFor([&] { return link.IsReadyForDeletion(); }));
}

} // namespace
