// Two Ethernet transports on the in-memory driver and the fake clock. The test carries the frames
// each one writes to the other (dropping, repeating or reordering them as a case needs) and drives
// the background work itself, so every step is deterministic.
#include "zuz/transport/TransportEthernet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "TransportTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "platform/settings/EventLog.h"
#include "support/FakeClock.h"

namespace {

using namespace ZUZ;
using ZTest::EthAddress;
using ZTest::Mac;
using ZTest::MakeMessage;
using ZTest::MessageId;

struct Wire {
    Mac dst{}, src{};
    std::vector<uint8_t> payload;
    uint32_t Flags() const { return ZVG::LoadU32(payload.data()); }
    uint32_t Sequence() const { return ZVG::LoadU32(payload.data() + 4); }
    uint16_t Count() const { return ZVG::LoadU16(payload.data() + 24); }
};

// Forwards to the in-memory driver and keeps what was written in a queue the test drains, so
// taking new frames does not copy everything ever written.
class CTapDriver : public ZPlatform::IEthernetDriver {
public:
    CTapDriver(std::unique_ptr<ZPlatform::IEthernetDriver> inner, std::deque<std::vector<uint8_t>>* tap,
               std::mutex* mutex, const std::function<void()>* beforeWrite = nullptr)
        : m_inner(std::move(inner)), m_tap(tap), m_mutex(mutex), m_beforeWrite(beforeWrite)
    {
    }
    DWORD Open() override { return m_inner->Open(); }
    void Close() override { m_inner->Close(); }
    DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) override
    {
        return m_inner->Control(code, in, inSize, out, outSize, returned);
    }
    DWORD Read(BYTE* frame, DWORD capacity, DWORD* received) override { return m_inner->Read(frame, capacity, received); }
    void CancelRead() override { m_inner->CancelRead(); }
    void ResetCancel() override { m_inner->ResetCancel(); }
    DWORD Write(const BYTE* frame, DWORD size) override
    {
        if (m_beforeWrite && *m_beforeWrite)
            (*m_beforeWrite)();
        const DWORD err = m_inner->Write(frame, size);
        if (err == ZPlatform::EthError::Success) {
            std::lock_guard<std::mutex> lock(*m_mutex);
            m_tap->emplace_back(frame, frame + size);
        }
        return err;
    }

private:
    std::unique_ptr<ZPlatform::IEthernetDriver> m_inner;
    std::deque<std::vector<uint8_t>>* m_tap;
    std::mutex* m_mutex;
    const std::function<void()>* m_beforeWrite;
};

class TransportEthernetTest : public ::testing::Test {
protected:
    const Mac macA{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
    const Mac macB{0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
    const Mac macC{0x02, 0x00, 0x00, 0x00, 0x00, 0x0C}; // a peer without a transport of ours

    void SetUp() override
    {
        device.AddAdapter(u"ethA", u"adapter A", macA);
        device.AddAdapter(u"ethB", u"adapter B", macB);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] {
            return std::unique_ptr<ZPlatform::IEthernetDriver>(new CTapDriver(device.CreateDriver(), &tap, &tapMutex, &beforeWrite));
        };
        ZVEth::SetHooks(hooks);
        a = std::make_unique<CTransportEthernet>(&wakeA, &handlerA, nullptr, nullptr);
        b = std::make_unique<CTransportEthernet>(&wakeB, &handlerB, nullptr, &bootB);
        ASSERT_TRUE(a->Init());
        ASSERT_TRUE(b->Init());
        ASSERT_TRUE(a->Open(u"ethA", false));
        ASSERT_TRUE(b->Open(u"ethB", false));
    }

    void TearDown() override
    {
        a.reset();
        b.reset();
        ZVEth::ResetHooks();
    }

    // Messages 1..count queued for B, one frame each, and sent: the frames written.
    std::vector<Wire> SendFramesToB(uint32_t count)
    {
        for (uint32_t id = 1; id <= count; ++id)
            SendToB(id, 1000);
        a->ProcessAllWindows();
        return Take();
    }

    // Frames written by either transport since the last call.
    std::vector<Wire> Take()
    {
        std::deque<std::vector<uint8_t>> taken;
        {
            std::lock_guard<std::mutex> lock(tapMutex);
            taken.swap(tap);
        }
        std::vector<Wire> out;
        for (const auto& f : taken) {
            Wire w;
            std::copy(f.begin(), f.begin() + 6, w.dst.begin());
            std::copy(f.begin() + 6, f.begin() + 12, w.src.begin());
            w.payload.assign(f.begin() + 14, f.end());
            out.push_back(w);
        }
        return out;
    }

    CTransportEthernet* Target(const Wire& w)
    {
        if (w.dst == macA)
            return a.get();
        if (w.dst == macB)
            return b.get();
        if (w.dst == Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
            return w.src == macA ? b.get() : a.get();
        return nullptr;
    }

    void Deliver(const Wire& w)
    {
        if (CTransportEthernet* t = Target(w))
            t->OnFrameReceived(w.payload.data(), uint32_t(w.payload.size()), w.src.data());
    }

    // Background work of both ends and delivery of what they send (through `net` when given,
    // which may drop, repeat or reorder), until nothing more is sent.
    void Exchange(const std::function<void(std::vector<Wire>&)>& net = {}, int maxRounds = 500)
    {
        for (int round = 0; round < maxRounds; ++round) {
            a->ProcessAllWindows();
            b->ProcessAllWindows();
            std::vector<Wire> frames = Take();
            if (frames.empty()) {
                // Quiet: the held acknowledgements' hold is over.
                a->SendHeldAcknowledgements();
                b->SendHeldAcknowledgements();
                frames = Take();
            }
            if (frames.empty())
                return;
            if (net)
                net(frames);
            for (const Wire& w : frames)
                Deliver(w);
        }
        ADD_FAILURE() << "the transports did not go quiet";
    }

    // Injects a frame from A's address to B as if it came off the wire.
    void InjectToB(uint32_t flags, uint32_t sequence, const std::vector<ZVG::CRefCountedBuffer*>& messages,
                   const Mac& from = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A})
    {
        std::vector<CEthMessageView> views;
        for (auto* m : messages)
            views.push_back({m->GetData(), m->GetSize()});
        std::vector<uint8_t> f(kEthFrameMaxSize);
        f.resize(BuildEthFrame(f.data(), flags, sequence, EthAddress(macB), EthAddress(from, 0x21), views.data(),
                               uint32_t(views.size())));
        ASSERT_FALSE(f.empty());
        b->OnFrameReceived(f.data(), uint32_t(f.size()), from.data());
        for (auto* m : messages)
            m->Release();
    }

    std::vector<uint32_t> DrainB()
    {
        std::vector<uint32_t> ids;
        ZVG::CRefCountedBuffer* m = nullptr;
        while (b->Receive(&m, nullptr, nullptr, nullptr)) {
            ids.push_back(MessageId(m));
            m->Release();
        }
        return ids;
    }

    void SendToB(uint32_t id, uint32_t size = 16)
    {
        ZVG::CRefCountedBuffer* m = MakeMessage(id, size);
        EXPECT_TRUE(a->SendTo(m, EthAddress(macB)));
        m->Release();
    }

    // B's core takes nothing: messages from id on go to B, a window's worth at a time, until B's
    // receive queue is full and B tells A to stop (or the rounds run out). id ends as the next id.
    void SendToBUntilItStopsA(uint32_t& id)
    {
        for (int round = 0; round < 200 && b->GetStoppedSourceCount() == 0; ++round) {
            for (int i = 0; i < 19 * 32; ++i)
                SendToB(id++);
            Exchange();
        }
    }

    ZTest::FakeClock clock;
    ZPlatform::CFakeEthernetDevice device;
    ZVG::CNamedEvent wakeA{"wakeA"}, wakeB{"wakeB"};
    ZTest::CRecordingHandler handlerA, handlerB;
    ZTest::CRecordingBootLoader bootB;
    std::unique_ptr<CTransportEthernet> a, b;
    std::mutex tapMutex;
    std::deque<std::vector<uint8_t>> tap;
    // Run by the driver before each write (set before the transports send).
    std::function<void()> beforeWrite;
};

TEST_F(TransportEthernetTest, MessagesArriveWithTheirAddressesAndTheFirstAckOpensTheWindow)
{
    ZVG::CTransportAddress own;
    ASSERT_TRUE(a->GetOwnAddress(&own));
    EXPECT_EQ(own, EthAddress(macA));
    EXPECT_EQ(std::u16string(a->GetAdapterName()), u"ethA");

    for (uint32_t id = 1; id <= 3; ++id)
        SendToB(id);
    a->ProcessAllWindows();
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Flags(), 0xC11u); // sequenced, restart, version 17
    EXPECT_EQ(frames[0].Count(), 3u);
    EXPECT_EQ(frames[0].dst, macB);
    Deliver(frames[0]);

    // B acknowledged with its window and queue limits.
    std::vector<Wire> answers = Take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Flags(), 0x450111u);
    EXPECT_EQ(answers[0].Sequence(), frames[0].Sequence());
    Deliver(answers[0]);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.windowSize, 32u);
    EXPECT_EQ(info.queueLimit, 2048u);
    EXPECT_EQ(info.resumeThreshold, 256u);
    EXPECT_FALSE(info.restartPending);
    EXPECT_EQ(info.messagesWaiting, 0u);

    ZVG::CRefCountedBuffer* m = nullptr;
    ZVG::CTransportAddress sender, source, destination;
    ASSERT_TRUE(b->Receive(&m, &sender, &source, &destination));
    EXPECT_EQ(MessageId(m), 1u);
    EXPECT_EQ(sender, EthAddress(macA));
    EXPECT_EQ(source, EthAddress(macA));
    EXPECT_EQ(destination, EthAddress(macB));
    m->Release();
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(wakeB.Wait(0));
    EXPECT_EQ(b->GetCounter(kEthReceived), 3u);
    EXPECT_EQ(b->GetCounter(kEthSentAck), 1u);
    EXPECT_EQ(a->GetCounter(kEthReceivedAck), 1u);

    // With the window open, 40 frames' worth waiting go out 32 at a time without the restart flag.
    std::vector<uint32_t> sizes;
    for (uint32_t id = 10; id < 50; ++id) {
        SendToB(id, 1000); // one per frame
        a->ProcessAllWindows();
    }
    frames = Take();
    ASSERT_EQ(frames.size(), 32u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].Flags(), 0x411u);
        EXPECT_EQ(frames[i].Sequence(), (answers[0].Sequence() + 1 + i) % kEthSequenceModulo);
    }
    for (const Wire& w : frames)
        Deliver(w);
    Exchange();
    std::vector<uint32_t> expect;
    for (uint32_t id = 10; id < 50; ++id)
        expect.push_back(id);
    EXPECT_EQ(DrainB(), expect);
}

TEST_F(TransportEthernetTest, WithItsBackgroundThreadAMessageLeavesOnTheCallersThreadWhileTheWindowHasRoom)
{
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(a->Open(u"ethA", true));

    // Room in the window: the frame is on the wire when SendTo returns, without the background
    // thread's turn.
    SendToB(1);
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Flags(), 0xC11u);
    EXPECT_EQ(frames[0].Count(), 1u);

    // No room before the first acknowledgement: the next messages wait, packed into one frame.
    SendToB(2);
    SendToB(3);
    EXPECT_TRUE(Take().empty());

    // The acknowledgement opens the window; the waiting frame leaves on the thread that took the
    // acknowledgement, carrying both messages.
    Deliver(frames[0]);
    const std::vector<Wire> ack = Take();
    ASSERT_EQ(ack.size(), 1u);
    Deliver(ack[0]);
    const std::vector<Wire> next = Take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Count(), 2u);
    EXPECT_EQ(next[0].dst, macB);
}

TEST_F(TransportEthernetTest, WhileTheDriverSendsACallersFrameTheWindowTableIsFree)
{
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(a->Open(u"ethA", true));

    // The driver holds the first frame written until the test lets it go.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool armed = true, inDriver = false, released = false;
    beforeWrite = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        if (!armed)
            return;
        armed = false;
        inDriver = true;
        gateChanged.notify_all();
        gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    };
    auto release = [&] {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
        gateChanged.notify_all();
    };
    std::thread sender([&] { SendToB(1); });
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return inDriver; }));
    }

    // What an acknowledgement takes (the window table) is free meanwhile: the window is read on
    // another thread while the caller's frame is still in the driver.
    std::atomic<bool> read{false};
    CEthWindowInfo info;
    std::thread reader([&] {
        a->GetWindowInfo(EthAddress(macB), &info);
        read = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!read && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool readWhileSending = read;
    release();
    reader.join();
    sender.join();
    beforeWrite = nullptr;
    EXPECT_TRUE(readWhileSending) << "the window table stayed locked while the driver sent";
    EXPECT_EQ(info.framesWaiting, 1u);

    // The frame went out as it would have under the lock, and its acknowledgement closes it.
    const std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Flags(), 0xC11u);
    Deliver(frames[0]);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{1}));
    const std::vector<Wire> ack = Take();
    ASSERT_EQ(ack.size(), 1u);
    Deliver(ack[0]);
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 0u);
}

TEST_F(TransportEthernetTest, ACallersFrameTheDriverRefusesIsRepeatedAfterTheShortPausesOfAFailedSend)
{
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(a->Open(u"ethA", true));
    device.SetWriteError(ZPlatform::EthError::NotEnoughMemory);
    SendToB(1);
    EXPECT_EQ(a->GetCounter(kEthSentFailedApi), 1u);
    EXPECT_EQ(a->GetCounter(kEthSent), 0u);

    // A refused frame is tried again after more than 4 ms (a sent one would wait 500 ms); once the
    // driver takes it, it arrives once.
    device.SetWriteError(ZPlatform::EthError::Success);
    clock.AdvanceMs(5);
    a->ProcessAllWindows();
    EXPECT_EQ(a->GetCounter(kEthSent), 1u);
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    Deliver(frames[0]);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{1}));
}

TEST_F(TransportEthernetTest, AFrameIsHandedToTheOwnerBeforeItIsAcknowledged)
{
    SendToB(1);
    SendToB(2);
    a->ProcessAllWindows();
    const std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);

    // The owner takes the messages on the receive thread: nothing has answered the frame yet.
    std::vector<uint32_t> delivered;
    size_t answersBefore = 99;
    handlerB.onQueued = [&] {
        {
            std::lock_guard<std::mutex> lock(tapMutex);
            answersBefore = tap.size();
        }
        delivered = DrainB();
        return true;
    };
    Deliver(frames[0]);
    EXPECT_EQ(answersBefore, 0u);
    EXPECT_EQ(delivered, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(wakeB.Wait(0)); // taken by the owner there: its thread is not woken

    // Then the acknowledgement follows.
    const std::vector<Wire> answers = Take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Flags(), 0x450111u);
    EXPECT_EQ(answers[0].Sequence(), frames[0].Sequence());
}

TEST_F(TransportEthernetTest, BeforeTheFirstAckOnlyOneFrameIsInFlight)
{
    for (uint32_t id = 0; id < 5; ++id)
        SendToB(id, 1000);
    a->ProcessAllWindows();
    a->ProcessAllWindows();
    EXPECT_EQ(Take().size(), 1u);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.windowSize, 1u);
    EXPECT_EQ(info.framesWaiting, 5u);
    EXPECT_TRUE(info.restartPending);
}

TEST_F(TransportEthernetTest, MessagesArePackedNineteenToAFrameAndByExactSize)
{
    // Twenty small ones before the first transmission: 19 + 1.
    for (uint32_t id = 0; id < 20; ++id)
        SendToB(id);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 2u);
    Exchange();
    EXPECT_EQ(DrainB().size(), 20u);

    // A message queued while the last frame is in flight starts a new frame.
    SendToB(100);
    a->ProcessAllWindows();
    SendToB(101);
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 2u);
    Exchange();
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{100, 101}));

    // 734 + 732 bytes make exactly 1500 and share a frame; 734 + 733 would make 1504 and do not.
    SendToB(200, 734);
    SendToB(201, 732);
    SendToB(202, 734);
    SendToB(203, 733);
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 3u);
    a->ProcessAllWindows();
    std::vector<Wire> frames = Take();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].payload.size(), 1500u);
    for (const Wire& w : frames)
        Deliver(w);
    Exchange();
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{200, 201, 202, 203}));
    EXPECT_EQ(b->GetCounter(kEthReceivedTooLarge), 0u);
}

TEST_F(TransportEthernetTest, MessagesTheReceiverWouldRefuseAreRefusedAtOnce)
{
    struct Case {
        uint32_t size;
        bool accepted;
    };
    for (const Case c : {Case{1420, true}, Case{1421, false}, Case{1464, false}, Case{0, false}}) {
        ZVG::CRefCountedBuffer* m = ZVG::CRefCountedBuffer::Create(c.size);
        if (c.size)
            std::memset(m->GetData(), 0, c.size);
        EXPECT_EQ(a->SendTo(m, EthAddress(macB)), c.accepted) << c.size;
        EXPECT_EQ(a->Broadcast(m), c.accepted) << c.size;
        m->Release();
    }
    EXPECT_EQ(handlerA.errors, std::vector<uint32_t>(6, kTransportErrorMessageTooLarge));
    EXPECT_EQ(a->GetCounter(kEthSentTooLarge), 6u);
    EXPECT_EQ(a->GetSendQueued(), 1u);

    // Only Ethernet addresses are destinations.
    ZVG::CRefCountedBuffer* m = MakeMessage(1);
    ZVG::CTransportAddress none;
    EXPECT_FALSE(a->SendTo(m, none));
    m->Release();
}

TEST_F(TransportEthernetTest, BroadcastIsDeliveredWithoutAnswerOrSourceRecord)
{
    ZVG::CRefCountedBuffer* m = MakeMessage(7, 16, 0x40);
    EXPECT_TRUE(a->Broadcast(m));
    m->Release();
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dst, (Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(frames[0].Flags(), 0x11u);
    EXPECT_EQ(frames[0].Sequence(), 0xF0F0F0F0u);
    Deliver(frames[0]);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(b->GetSourceCount(), 0u);
    ZVG::CTransportAddress destination;
    ASSERT_TRUE(b->Receive(&m, nullptr, nullptr, &destination));
    EXPECT_EQ(MessageId(m), 7u);
    EXPECT_EQ(destination.mac[0], 0xFF);
    m->Release();
}

TEST_F(TransportEthernetTest, MalformedFramesAreDroppedAndCounted)
{
    auto valid = [&](uint32_t flags) {
        ZVG::CRefCountedBuffer* m = MakeMessage(1);
        std::vector<uint8_t> f(kEthFrameMaxSize);
        const CEthMessageView v{m->GetData(), m->GetSize()};
        f.resize(BuildEthFrame(f.data(), flags, 1, EthAddress(macB), EthAddress(macA), &v, 1));
        m->Release();
        return f;
    };
    auto reseal = [](std::vector<uint8_t> f) {
        ZVG::StoreU32(f.data() + f.size() - 4, ComputeEthCheckValue(f.data(), f.size() - 4));
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        Mac from;
        EEthCounter counter;
    };
    std::vector<Case> cases;
    cases.push_back({"own address, unchecked", std::vector<uint8_t>(50, 0xAB), macB, kEthReceivedLoopback});
    cases.push_back({"12 bytes", std::vector<uint8_t>(12), macA, kEthReceivedTooSmall});
    cases.push_back({"50 bytes", std::vector<uint8_t>(50), macA, kEthReceivedInvalidSize});
    cases.push_back({"1504 bytes", std::vector<uint8_t>(1504), macA, kEthReceivedTooLarge});
    auto f = valid(kEthSendData);
    f[27] ^= 0x40;
    cases.push_back({"check value", f, macA, kEthReceivedCheckFailed});
    f = valid(kEthSendData);
    f[3] = 7;
    cases.push_back({"class 7", reseal(f), macA, kEthReceivedUnknownClass});
    f = valid(kEthSendData);
    f[0] = 18;
    cases.push_back({"version 18", reseal(f), macA, kEthReceivedBadVersion});
    f = valid(kEthSendData);
    ZVG::StoreU16(f.data() + 26, 1421);
    cases.push_back({"message above 1420", reseal(f), macA, kEthReceivedTooLarge});
    f = valid(kEthSendData);
    ZVG::StoreU16(f.data() + 26, 19);
    cases.push_back({"message past the end", reseal(f), macA, kEthReceivedTooLarge});
    f = valid(kEthSendData);
    ZVG::StoreU16(f.data() + 26, 0);
    cases.push_back({"empty message", reseal(f), macA, kEthReceivedTooSmall});
    f = valid(kEthSendData);
    ZVG::StoreU16(f.data() + 24, 2);
    cases.push_back({"count above the messages", reseal(f), macA, kEthReceivedTooSmall});
    std::vector<uint8_t> tiny(16, 0);
    ZVG::StoreU32(tiny.data(), kEthVersion | kEthFlagSequenced);
    cases.push_back({"no room for addresses", reseal(tiny), macA, kEthReceivedTooSmall});
    f = valid(kEthSendAck);
    cases.push_back({"ack without window", f, macA, kEthReceivedInvalidAck});

    for (const Case& c : cases) {
        const uint32_t before = b->GetCounter(c.counter);
        b->OnFrameReceived(c.frame.data(), uint32_t(c.frame.size()), c.from.data());
        EXPECT_EQ(b->GetCounter(c.counter), before + 1) << c.name;
        EXPECT_TRUE(Take().empty()) << c.name << ": a dropped frame is not answered";
    }
    EXPECT_TRUE(DrainB().empty());
    EXPECT_EQ(b->GetCounter(kEthReceived), 0u);
    // A refused sequenced frame leaves no record, so the sender's repetition is still accepted.
    EXPECT_EQ(b->GetSourceCount(), 0u);
}

TEST_F(TransportEthernetTest, SourceSequencingAcceptsOnceAnswersRepeatsAndIgnoresGaps)
{
    for (uint32_t s = 0; s <= 9; ++s)
        InjectToB(s == 0 ? kEthSendDataRestart : kEthSendData, s, {MakeMessage(s)});
    EXPECT_EQ(DrainB().size(), 10u);
    b->SendHeldAcknowledgements();
    std::vector<Wire> acks = Take();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().Sequence(), 9u); // the last one answered

    struct Step {
        uint32_t flags, sequence;
        bool delivered;
        uint32_t answer; // 0: none
        bool held;       // the answer comes when the hold is over
    };
    const std::vector<Step> steps = {
        {kEthSendData, 5, false, 0x454211, false},          // recent: duplicate
        {kEthSendData, 20, false, 0, false},                // gap: silently dropped
        {kEthSendData, 0xF0000001, false, 0, false},        // outside the numbering
        {kEthSendData, 10, true, 0x450111, true},           // the expected one
        {kEthSendDataRestart, 5000, true, 0x450111, false}, // restart: any number, answered at once
        {kEthSendData, 5001, true, 0x450111, true},
    };
    for (const Step& s : steps) {
        InjectToB(s.flags, s.sequence, {MakeMessage(s.sequence)});
        EXPECT_EQ(DrainB().size(), s.delivered ? 1u : 0u) << s.sequence;
        std::vector<Wire> answers = Take();
        if (s.held) {
            EXPECT_TRUE(answers.empty()) << s.sequence;
            b->SendHeldAcknowledgements();
            answers = Take();
        }
        if (s.answer == 0) {
            EXPECT_TRUE(answers.empty()) << s.sequence;
        } else {
            ASSERT_EQ(answers.size(), 1u) << s.sequence;
            EXPECT_EQ(answers[0].Flags(), s.answer) << s.sequence;
            EXPECT_EQ(answers[0].Sequence(), s.sequence);
            EXPECT_EQ(answers[0].dst, macA);
        }
    }
    EXPECT_EQ(b->GetCounter(kEthReceivedMoreThanOnce), 2u);
}

// After the first acknowledgement a sender's frames are answered together: one acknowledgement
// for the newest when the hold is over empties the sender's window.
TEST_F(TransportEthernetTest, ABurstIsAnsweredByOneAcknowledgementWhenTheHoldIsOver)
{
    SendToB(0);
    a->ProcessAllWindows();
    std::vector<Wire> first = Take();
    ASSERT_EQ(first.size(), 1u);
    Deliver(first[0]);
    std::vector<Wire> answers = Take();
    ASSERT_EQ(answers.size(), 1u) << "a source's first frame is answered at once";
    EXPECT_EQ(answers[0].Flags() & kEthFlagAck, kEthFlagAck);
    Deliver(answers[0]);
    DrainB();

    std::vector<Wire> frames = SendFramesToB(5);
    ASSERT_EQ(frames.size(), 5u);
    for (const Wire& w : frames)
        Deliver(w);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 1u);

    // The receive thread's wait ends when the hold is over, not before.
    const uint32_t wait = b->OnReceiveIdle();
    EXPECT_EQ(wait, uint32_t((kEthAckHoldUs + 999) / 1000));
    clock.AdvanceUs(kEthAckHoldUs - 1);
    EXPECT_GE(b->OnReceiveIdle(), 1u);
    EXPECT_TRUE(Take().empty());
    clock.AdvanceUs(1);
    EXPECT_EQ(b->OnReceiveIdle(), ZVETH_WAIT_FOREVER);
    answers = Take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Flags(), 0x450111u);
    EXPECT_EQ(answers[0].Sequence(), frames.back().Sequence());
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);

    Deliver(answers[0]);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 0u);
    EXPECT_EQ(info.messagesWaiting, 0u);
    EXPECT_EQ(info.windowSize, 32u);
    EXPECT_EQ(a->GetCounter(kEthReceivedInvalidAck), 0u);
}

// What is answered at once, and what a held acknowledgement does when it is answered early.
TEST_F(TransportEthernetTest, HeldAcknowledgementsGiveWayToTheAnswersThatCannotWait)
{
    auto flagsAndSequences = [](const std::vector<Wire>& ws) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Wire& w : ws)
            out.emplace_back(w.Flags(), w.Sequence());
        return out;
    };
    using Answers = std::vector<std::pair<uint32_t, uint32_t>>;
    constexpr uint32_t kAck = 0x450111, kDuplicate = 0x454211;

    InjectToB(kEthSendDataRestart, 100, {MakeMessage(1)});
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, 100}}));

    // The frame that reaches the limit of waiting frames is answered at once, for all of them.
    for (uint32_t s = 101; s < 101 + kEthAckAtOnceFrames; ++s)
        InjectToB(kEthSendData, s, {MakeMessage(s)});
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, 100 + kEthAckAtOnceFrames}}));
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);

    // A frame that comes after the hold has run out is answered at once.
    uint32_t next = 101 + kEthAckAtOnceFrames;
    InjectToB(kEthSendData, next, {MakeMessage(next)});
    clock.AdvanceUs(kEthAckHoldUs);
    ++next;
    InjectToB(kEthSendData, next, {MakeMessage(next)});
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, next}}));

    // A refusal names the sender's first frame: the held acknowledgement goes out before it.
    ++next;
    InjectToB(kEthSendData, next, {MakeMessage(next)});
    EXPECT_TRUE(Take().empty());
    InjectToB(kEthSendData, next - 1, {MakeMessage(next - 1)});
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, next}, {kDuplicate, next - 1}}));

    // A restart is answered at once and takes the place of what was held.
    ++next;
    InjectToB(kEthSendData, next, {MakeMessage(next)});
    InjectToB(kEthSendDataRestart, 9000, {MakeMessage(9000)});
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, 9000}}));
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);

    // Closing answers what is still held, so nothing accepted is sent again.
    InjectToB(kEthSendData, 9001, {MakeMessage(9001)});
    EXPECT_TRUE(Take().empty());
    b->Close();
    EXPECT_EQ(flagsAndSequences(Take()), (Answers{{kAck, 9001}}));
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);
}

// A held acknowledgement never holds up a message on its way out: one that falls due while the
// caller's frame is in the driver is neither sent by the receive thread nor waited for there; it
// follows the frame from the caller's thread. One not yet due stays held for its whole hold.
TEST_F(TransportEthernetTest, AHeldAcknowledgementDueDuringACallersSendFollowsItsFrame)
{
    ASSERT_TRUE(b->Close());
    ASSERT_TRUE(b->Open(u"ethB", true));
    InjectToB(kEthSendDataRestart, 100, {MakeMessage(1)}); // a new source: answered at once
    InjectToB(kEthSendData, 101, {MakeMessage(2)});
    ASSERT_EQ(Take().size(), 1u);
    ASSERT_EQ(b->GetHeldAcknowledgementCount(), 1u);

    // The hold runs out while B's frame is in the driver, and the receive thread looks at what it
    // holds as its wait ends.
    bool armed = true;
    std::atomic<bool> idleReturned{false};
    bool returnedDuringSend = false;
    uint32_t idleWait = 0;
    std::thread receiveThread;
    beforeWrite = [&] {
        if (!armed)
            return;
        armed = false;
        clock.AdvanceUs(kEthAckHoldUs);
        receiveThread = std::thread([&] {
            idleWait = b->OnReceiveIdle();
            idleReturned = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!idleReturned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returnedDuringSend = idleReturned;
    };
    ZVG::CRefCountedBuffer* note = MakeMessage(7);
    EXPECT_TRUE(b->SendTo(note, EthAddress(macA)));
    note->Release();
    beforeWrite = nullptr;
    if (receiveThread.joinable())
        receiveThread.join();
    EXPECT_TRUE(returnedDuringSend) << "the receive thread waited for the caller's send";
    EXPECT_LE(idleWait, 1u) << "a deferred acknowledgement is looked at again within a millisecond";

    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].dst, macA);
    EXPECT_EQ(frames[0].Count(), 1u) << "the caller's frame leaves first";
    EXPECT_EQ(frames[1].Flags(), 0x450111u);
    EXPECT_EQ(frames[1].Sequence(), 101u);
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 0u);

    // A's answer opens B's window; the next frame from A is held, and a send meanwhile leaves it
    // held until its hold is over.
    Deliver(frames[0]);
    frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    Deliver(frames[0]);
    InjectToB(kEthSendData, 102, {MakeMessage(3)});
    note = MakeMessage(8);
    EXPECT_TRUE(b->SendTo(note, EthAddress(macA)));
    note->Release();
    frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dst, macA);
    EXPECT_EQ(frames[0].Flags() & kEthFlagAck, 0u);
    EXPECT_EQ(b->GetHeldAcknowledgementCount(), 1u);
    clock.AdvanceUs(kEthAckHoldUs);
    b->OnReceiveIdle();
    frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Flags(), 0x450111u);
    EXPECT_EQ(frames[0].Sequence(), 102u);
}

TEST_F(TransportEthernetTest, RepeatedRestartFrameIsAnsweredAsDuplicateNotDeliveredTwice)
{
    InjectToB(kEthSendDataRestart, 700, {MakeMessage(1)});
    EXPECT_EQ(DrainB().size(), 1u);
    InjectToB(kEthSendData, 701, {MakeMessage(2)});
    // A copy of the restart frame (lost ack, or the network repeated it) within the repeat time.
    clock.AdvanceMs(600);
    InjectToB(kEthSendDataRestart, 700, {MakeMessage(1)});
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{2}));
    std::vector<Wire> answers = Take();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].Flags(), 0x454211u);
    // The record still expects 702.
    InjectToB(kEthSendData, 702, {MakeMessage(3)});
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{3}));
    // A new window (another number) is accepted at once; so is an old peer's restart at the same
    // number once the repeat time is over.
    InjectToB(kEthSendDataRestart, 9000, {MakeMessage(4)});
    clock.AdvanceMs(kEthRestartRepeatMs);
    InjectToB(kEthSendDataRestart, 9000, {MakeMessage(5)});
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{4, 5}));
}

TEST_F(TransportEthernetTest, ReceiveTakesHighThenMediumThenLowPriority)
{
    InjectToB(kEthSendBroadcast, kEthBroadcastSequence,
              {MakeMessage(1, 16, 0x40), MakeMessage(2, 16, 0xC0), MakeMessage(3, 16, 0x80), MakeMessage(4, 16, 0x00),
               MakeMessage(5, 16, 0xC0)});
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{2, 5, 3, 1}));
    EXPECT_EQ(b->GetCounter(kEthReceived), 4u);
}

TEST_F(TransportEthernetTest, PassThroughFramesGoToTheBootLoaderManager)
{
    uint8_t frame[kEthFrameMaxSize];
    uint8_t* p = frame;
    ZVG::PutU32(p, kEthPassThroughFlags);
    ZVG::PutU32(p, 5);
    ZVG::PutBytes(p, "hello", 5);
    ASSERT_TRUE(a->SendPassThrough(13, frame, macB.data()));
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 48u);
    Deliver(frames[0]);
    ASSERT_EQ(bootB.frames.size(), 1u);
    EXPECT_EQ(bootB.frames[0].size(), 44u);
    EXPECT_EQ(std::vector<uint8_t>(bootB.frames[0].begin(), bootB.frames[0].begin() + 13),
              std::vector<uint8_t>(frame, frame + 13));
    EXPECT_EQ(bootB.sources[0], macA);
    EXPECT_FALSE(a->SendPassThrough(0, frame, macB.data()));
    EXPECT_FALSE(a->SendPassThrough(13, frame, nullptr));
    EXPECT_FALSE(a->SendPassThrough(1497, frame, macB.data()));
}

TEST_F(TransportEthernetTest, SilentPeerIsRepeatedEvery500MsWithRestartAndGivenUpAfterTheFourth)
{
    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) { logged.push_back(r.message); });
    for (uint32_t id = 0; id < 3; ++id) {
        ZVG::CRefCountedBuffer* m = MakeMessage(id);
        ASSERT_TRUE(a->SendTo(m, EthAddress(macC, 0x05)));
        m->Release();
    }
    const uint64_t start = clock.Milliseconds();
    std::vector<uint64_t> times;
    for (int tick = 0; tick < 100 && handlerA.LostCount() == 0; ++tick) {
        a->OnThreadTimeout();
        for (const Wire& w : Take()) {
            times.push_back(clock.Milliseconds() - start);
            // Every transmission asks for a restart: nothing has been acknowledged yet.
            EXPECT_EQ(w.Flags(), 0xC11u);
        }
        clock.AdvanceMs(kEthBackgroundPeriodMs);
    }
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], 500u);
        EXPECT_LE(times[i] - times[i - 1], 550u);
    }
    ASSERT_EQ(handlerA.lost.size(), 1u);
    EXPECT_EQ(handlerA.lost[0], EthAddress(macC, 0x05));
    const uint64_t gaveUp = clock.Milliseconds() - start - kEthBackgroundPeriodMs;
    EXPECT_GT(gaveUp - times.back(), 500u);
    EXPECT_LE(gaveUp - times.back(), 550u);
    EXPECT_EQ(a->GetCounter(kEthSentRemoved), 3u);
    EXPECT_EQ(a->GetWindowCount(), 0u);
    EXPECT_EQ(a->GetSendQueued(), 0u);
    // The messages given up are noted in the event log, with the peer.
    ZPlatform::SetEventLogHook({});
    char peer[18];
    std::snprintf(peer, sizeof peer, "%02X:%02X:%02X:%02X:%02X:%02X", macC[0], macC[1], macC[2], macC[3], macC[4],
                  macC[5]);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], std::string("Ethernet transport gave up 3 message(s) for ") + peer +
                             ": they were not acknowledged");
}

// Answers to where-is requests from spoofed addresses each open a window that nobody
// acknowledges: the table stays at its cap (an idle window makes room first, else the least
// recently active one is given up), and every window due is given up in one pass.
TEST_F(TransportEthernetTest, WindowsAreCappedAndEveryDueWindowIsGivenUpInOnePass)
{
    auto spoofed = [](uint32_t i) {
        return EthAddress(Mac{0x02, 0x30, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i)}, 0x05);
    };
    auto sendTo = [&](const ZVG::CTransportAddress& to, uint32_t id) {
        ZVG::CRefCountedBuffer* m = MakeMessage(id);
        EXPECT_TRUE(a->SendTo(m, to));
        m->Release();
    };
    auto lost = [&] {
        std::lock_guard<std::mutex> lock(handlerA.mutex);
        return handlerA.lost;
    };
    for (uint32_t i = 0; i + 1 < kEthMaxWindows; ++i) {
        sendTo(spoofed(i), i);
        clock.AdvanceMs(1);
    }
    // The most recent window, to B, is acknowledged: nothing waits on it.
    SendToB(1);
    Exchange();
    DrainB();
    ASSERT_EQ(a->GetWindowCount(), kEthMaxWindows);

    sendTo(spoofed(5000), 5000);
    EXPECT_EQ(a->GetWindowCount(), kEthMaxWindows);
    CEthWindowInfo info;
    EXPECT_FALSE(a->GetWindowInfo(EthAddress(macB), &info));
    a->ProcessAllWindows();
    EXPECT_TRUE(lost().empty()) << "an idle window goes without a word";

    sendTo(spoofed(5001), 5001);
    EXPECT_EQ(a->GetWindowCount(), kEthMaxWindows);
    EXPECT_FALSE(a->GetWindowInfo(spoofed(0), &info));
    a->ProcessAllWindows();
    ASSERT_EQ(lost().size(), 1u);
    EXPECT_EQ(lost()[0], spoofed(0));
    EXPECT_EQ(a->GetCounter(kEthSentWindowEvicted), 2u);

    // Four unanswered transmissions, 500 ms apart: then all of them go in the same pass.
    int ticks = 0;
    for (; ticks < 200 && a->GetWindowCount() > 0; ++ticks) {
        a->OnThreadTimeout();
        Take();
        clock.AdvanceMs(kEthBackgroundPeriodMs);
    }
    EXPECT_EQ(a->GetWindowCount(), 0u);
    EXPECT_LT(ticks, 60);
    EXPECT_EQ(lost().size(), 1u + kEthMaxWindows);
    EXPECT_EQ(a->GetSendQueued(), 0u);
}

TEST_F(TransportEthernetTest, FailingDriverIsRetriedWithGrowingPausesUpToTenTimes)
{
    SendToB(1);
    device.SetWriteError(ZPlatform::EthError::NotEnoughMemory);
    a->ProcessAllWindows();
    uint32_t failures = a->GetCounter(kEthSentFailedApi);
    EXPECT_EQ(failures, 1u);
    // Pauses of more than 4, 8, 16 ... 1024 ms, then 2048 ms before giving up.
    for (uint32_t t = 1; t < 10; ++t) {
        clock.AdvanceMs(1u << (t + 1));
        a->ProcessAllWindows();
        EXPECT_EQ(a->GetCounter(kEthSentFailedApi), failures) << "too early after " << t;
        clock.AdvanceMs(1);
        a->ProcessAllWindows();
        EXPECT_EQ(a->GetCounter(kEthSentFailedApi), ++failures) << t;
    }
    EXPECT_EQ(handlerA.LostCount(), 0u);
    clock.AdvanceMs(2049);
    a->ProcessAllWindows();
    EXPECT_EQ(handlerA.LostCount(), 1u);
    device.SetWriteError(ZPlatform::EthError::Success);
}

TEST_F(TransportEthernetTest, LostFirstFrameOfANewWindowIsStillDeliveredOnce)
{
    // B knows A from an earlier window.
    SendToB(1);
    Exchange();
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{1}));
    Take();
    // A gives that window up (B's answers are lost), B keeps its record.
    SendToB(2);
    for (int tick = 0; tick < 60 && handlerA.LostCount() == 0; ++tick) {
        a->OnThreadTimeout();
        for (const Wire& w : Take())
            if (w.src == macA)
                Deliver(w); // B receives and delivers; its acks never reach A
        Take();
        clock.AdvanceMs(kEthBackgroundPeriodMs);
    }
    ASSERT_EQ(handlerA.LostCount(), 1u);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{2}));

    // The new window's first transmission is lost; its repetition must still be taken as new.
    SendToB(3);
    a->ProcessAllWindows();
    std::vector<Wire> lost = Take();
    ASSERT_EQ(lost.size(), 1u);
    clock.AdvanceMs(kEthRepeatMs + 1);
    a->ProcessAllWindows();
    std::vector<Wire> repeat = Take();
    ASSERT_EQ(repeat.size(), 1u);
    EXPECT_EQ(repeat[0].Flags(), 0xC11u);
    EXPECT_EQ(repeat[0].Sequence(), lost[0].Sequence());
    Deliver(repeat[0]);
    std::vector<Wire> answer = Take();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].Flags(), 0x450111u);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{3}));
}

TEST_F(TransportEthernetTest, InOrderOnceOnlyUnderScriptedLossDuplicationAndReordering)
{
    uint32_t rng = 12345;
    auto next = [&rng] {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 16) % 100;
    };
    // Both directions: 10 % lost, 5 % repeated, neighbours swapped a quarter of the time. No
    // frame is lost more than twice, so the peer is never given up: that case is tested apart.
    std::map<std::vector<uint8_t>, int> drops;
    auto net = [&](std::vector<Wire>& frames) {
        std::vector<Wire> out;
        for (const Wire& w : frames) {
            if (next() < 10 && drops[w.payload] < 2) {
                ++drops[w.payload];
                continue;
            }
            out.push_back(w);
            if (next() < 5)
                out.push_back(w);
        }
        for (size_t i = 1; i < out.size(); ++i)
            if (next() < 25)
                std::swap(out[i - 1], out[i]);
        frames = out;
    };
    constexpr uint32_t kMessages = 3000;
    uint32_t sent = 0;
    std::vector<uint32_t> received;
    for (int tick = 0; tick < 20000 && received.size() < kMessages && handlerA.LostCount() == 0; ++tick) {
        for (int i = 0; i < 40 && sent < kMessages && !handlerA.IsCongested(); ++i) {
            SendToB(sent, 8 + sent % 200);
            ++sent;
        }
        a->OnThreadTimeout();
        b->OnThreadTimeout();
        for (int round = 0; round < 4; ++round) {
            std::vector<Wire> frames = Take();
            net(frames);
            for (const Wire& w : frames)
                Deliver(w);
            a->ProcessAllWindows();
        }
        for (uint32_t id : DrainB())
            received.push_back(id);
        clock.AdvanceMs(kEthBackgroundPeriodMs);
    }
    ASSERT_EQ(handlerA.LostCount(), 0u);
    ASSERT_EQ(received.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_GT(b->GetCounter(kEthReceivedMoreThanOnce), 0u);
}

TEST_F(TransportEthernetTest, ReceiverThatStopsDrainingTurnsFlowControlOnAndOff)
{
    const ZVG::CTransportAddress toB = EthAddress(macB);
    // Open the window first, so the queue limit is 2048.
    SendToB(0);
    Exchange();
    DrainB();

    // B's core takes nothing: its queue reaches 2048 and it tells A to stop.
    uint32_t id = 1;
    SendToBUntilItStopsA(id);
    ASSERT_EQ(b->GetStoppedSourceCount(), 1u);
    EXPECT_GE(b->GetReceiveQueueTotal(), kEthReceiveQueueStopLimit);
    EXPECT_EQ(b->GetCounter(kEthFlowControlRequestsSent), 1u);
    EXPECT_GE(a->GetCounter(kEthFlowControlRequestsReceived), 1u);
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(toB, &info));
    EXPECT_TRUE(info.stopped);

    // A keeps queueing: at half its limit it reports congestion to its core.
    while (!handlerA.IsCongested() && id < 20000)
        SendToB(id++);
    ASSERT_TRUE(handlerA.IsCongested());
    ASSERT_TRUE(a->GetWindowInfo(toB, &info));
    EXPECT_EQ(info.messagesWaiting, 1024u);
    EXPECT_EQ(a->GetFlowControlCount(), 1u);
    EXPECT_EQ(a->GetCounter(kEthTxFlowControlActivations), 1u);

    // B's core drains: the next relief step sends the resume notice, A goes on, drains, and
    // reports the end of congestion as the last of its batch.
    std::vector<uint32_t> got = DrainB();
    b->ReliefStep();
    std::vector<Wire> resume = Take();
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0].Flags(), 0x2211u);
    Deliver(resume[0]);
    ASSERT_TRUE(a->GetWindowInfo(toB, &info));
    EXPECT_FALSE(info.stopped);
    for (int round = 0; round < 200 && got.size() + 1 < id; ++round) {
        Exchange();
        for (uint32_t x : DrainB())
            got.push_back(x);
        a->OnThreadTimeout();
        clock.AdvanceMs(kEthBackgroundPeriodMs);
    }
    ASSERT_EQ(got.size(), id - 1);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i + 1);
    ASSERT_FALSE(handlerA.flow.empty());
    EXPECT_TRUE(handlerA.flow.front().on);
    EXPECT_FALSE(handlerA.flow.back().on);
    EXPECT_TRUE(handlerA.flow.back().last);
    EXPECT_EQ(handlerA.flow.back().address, toB);
    EXPECT_EQ(a->GetFlowControlCount(), 0u);
    EXPECT_EQ(b->GetStoppedSourceCount(), 0u);
}

TEST_F(TransportEthernetTest, StopPausesTheWindowForASecondUnlessResumed)
{
    SendToB(1);
    a->ProcessAllWindows();
    const Wire first = Take().at(0);
    auto nak = [&](uint32_t flags) {
        std::vector<uint8_t> f(kEthFrameMaxSize);
        f.resize(BuildEthFrame(f.data(), flags, first.Sequence(), EthAddress(macA), EthAddress(macB), nullptr, 0));
        a->OnFrameReceived(f.data(), uint32_t(f.size()), macB.data());
    };
    nak(kEthSendNakStop);
    clock.AdvanceMs(900);
    a->ProcessAllWindows();
    EXPECT_TRUE(Take().empty());
    clock.AdvanceMs(101);
    a->ProcessAllWindows();
    EXPECT_EQ(Take().size(), 1u); // the stop ended and the frame was due

    nak(kEthSendNakStop);
    nak(kEthSendResume);
    clock.AdvanceMs(kEthRepeatMs + 1);
    a->ProcessAllWindows();
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(a->GetCounter(kEthReceivedNak), 3u);
}

// A receiver whose core takes nothing for seconds answers each repeat of the first frame with a
// stop: it is alive, so its window waits for it past the four tries of a silent peer, and when
// its core drains everything arrives in order, once. A receiver that goes on refusing for
// kEthRefusedLimitMs from the frame's first transmission is given up like a silent one.
TEST_F(TransportEthernetTest, AReceiverThatAnswersWithStopsIsWaitedForUntilTheRefusalLimit)
{
    const ZVG::CTransportAddress toB = EthAddress(macB);
    SendToB(0);
    Exchange();
    DrainB();
    uint32_t id = 1;
    auto fillB = [&] {
        SendToBUntilItStopsA(id);
        ASSERT_EQ(b->GetStoppedSourceCount(), 1u);
    };
    // Both background threads run and every frame reaches its peer; the time run is returned.
    auto runFor = [&](uint64_t ms) {
        uint64_t ran = 0;
        for (; ran < ms && handlerA.LostCount() == 0; ran += kEthBackgroundPeriodMs) {
            a->OnThreadTimeout();
            b->OnThreadTimeout();
            for (const Wire& w : Take())
                Deliver(w);
            clock.AdvanceMs(kEthBackgroundPeriodMs);
        }
        return ran;
    };

    fillB();
    const uint64_t stopsBefore = a->GetCounter(kEthFlowControlRequestsReceived);
    runFor(6000);
    EXPECT_EQ(handlerA.LostCount(), 0u) << "a receiver that answers was given up";
    EXPECT_GT(a->GetCounter(kEthFlowControlRequestsReceived) - stopsBefore, uint64_t(kEthMaxTransmissions))
        << "the repeats were not answered with stops";
    std::vector<uint32_t> got;
    for (int round = 0; round < 400 && got.size() + 1 < id; ++round) {
        for (uint32_t x : DrainB())
            got.push_back(x);
        runFor(kEthBackgroundPeriodMs);
        Exchange();
    }
    ASSERT_EQ(got.size(), id - 1);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i + 1);
    EXPECT_EQ(a->GetCounter(kEthSentRemoved), 0u);

    // The receiver refuses for good: given up within the tries after the limit.
    fillB();
    const uint64_t ran = runFor(kEthRefusedLimitMs + 20 * kEthRepeatMs);
    ASSERT_EQ(handlerA.LostCount(), 1u) << "a receiver that refuses for ever holds the window for ever";
    EXPECT_EQ(handlerA.lost[0], toB);
    EXPECT_GE(ran, uint64_t(kEthRefusedLimitMs));
    EXPECT_GT(a->GetCounter(kEthSentRemoved), 0u);
    EXPECT_EQ(a->GetWindowCount(), 0u);
}

TEST_F(TransportEthernetTest, AckOfALaterFrameRemovesEveryFrameBeforeIt)
{
    SendToB(0);
    Exchange(); // window 32 now
    DrainB();
    std::vector<Wire> frames = SendFramesToB(5);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(a->OnAck(EthAddress(macB), frames[2].Sequence(), kEthSendAck));
    CEthWindowInfo info;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &info));
    EXPECT_EQ(info.framesWaiting, 2u);
    EXPECT_EQ(info.messagesWaiting, 2u);
    EXPECT_FALSE(a->OnAck(EthAddress(macC), 1, kEthSendAck));
}

TEST_F(TransportEthernetTest, IdleWindowIsDroppedAndARecreatedOneRestartsAtAFreshNumber)
{
    SendToB(1);
    Exchange();
    DrainB();
    CEthWindowInfo before;
    ASSERT_TRUE(a->GetWindowInfo(EthAddress(macB), &before));
    clock.AdvanceMs(kEthWindowIdleMs);
    for (int i = 0; i < kEthCleanupTicks; ++i)
        a->OnThreadTimeout();
    EXPECT_EQ(a->GetWindowCount(), 0u);

    SendToB(2);
    a->ProcessAllWindows();
    std::vector<Wire> frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Flags(), 0xC11u);
    const uint32_t distance =
        uint32_t((uint64_t(frames[0].Sequence()) + kEthSequenceModulo - before.nextSequence) % kEthSequenceModulo);
    EXPECT_GE(distance, kEthDuplicateRange);
    Deliver(frames[0]);
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{2}));
}

TEST_F(TransportEthernetTest, FullReceiveQueueStopsKnownSourcesAndDropsUnknownOnes)
{
    InjectToB(kEthSendDataRestart, 0, {MakeMessage(0)});
    for (uint32_t s = 1; s <= 2048 / 16; ++s) {
        std::vector<ZVG::CRefCountedBuffer*> ms;
        for (int i = 0; i < 16; ++i)
            ms.push_back(MakeMessage(s));
        InjectToB(kEthSendBroadcast, kEthBroadcastSequence, ms);
    }
    Take();
    InjectToB(kEthSendData, 1, {MakeMessage(1)});
    std::vector<Wire> answers = Take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Flags(), 0x451211u);
    const Mac other{0x02, 0x00, 0x00, 0x00, 0x00, 0x0D};
    InjectToB(kEthSendDataRestart, 0, {MakeMessage(1)}, other);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(b->GetReceiveQueueTotal(), 2049u);
    EXPECT_EQ(b->GetCounter(kEthReceivedMoreThanOnce), 1u);
}

// Broadcasts have no sender that flow control could stop: past their bound they are dropped and
// counted, and room made by the core is taken again.
TEST_F(TransportEthernetTest, BroadcastsBeyondTheirBoundAreDroppedAndCounted)
{
    constexpr uint32_t kPerFrame = 16;
    constexpr uint32_t kExtraFrames = 10;
    auto injectBroadcasts = [&](uint32_t frames) {
        for (uint32_t f = 0; f < frames; ++f) {
            std::vector<ZVG::CRefCountedBuffer*> ms;
            for (uint32_t i = 0; i < kPerFrame; ++i)
                ms.push_back(MakeMessage(f));
            InjectToB(kEthSendBroadcast, kEthBroadcastSequence, ms);
        }
    };
    injectBroadcasts(kEthReceiveUnsequencedLimit / kPerFrame + kExtraFrames);
    EXPECT_EQ(b->GetReceiveQueueTotal(), kEthReceiveUnsequencedLimit);
    EXPECT_EQ(b->GetCounter(kEthReceivedUnsequencedDropped), kExtraFrames * kPerFrame);
    EXPECT_EQ(b->GetCounter(kEthReceived), kEthReceiveUnsequencedLimit);

    // The core takes one frame's worth: exactly that many fit again.
    for (uint32_t i = 0; i < kPerFrame; ++i) {
        ZVG::CRefCountedBuffer* m = nullptr;
        ASSERT_TRUE(b->Receive(&m, nullptr, nullptr, nullptr));
        m->Release();
    }
    injectBroadcasts(2);
    EXPECT_EQ(b->GetReceiveQueueTotal(), kEthReceiveUnsequencedLimit);
    EXPECT_EQ(b->GetCounter(kEthReceivedUnsequencedDropped), (kExtraFrames + 1) * kPerFrame);
    EXPECT_EQ(DrainB().size(), kEthReceiveUnsequencedLimit);
    injectBroadcasts(1);
    EXPECT_EQ(DrainB().size(), kPerFrame);
}

TEST_F(TransportEthernetTest, SourceTableKeepsAtMost1024ReplacingTheLeastRecentlyHeard)
{
    for (uint32_t i = 0; i < kEthMaxSources; ++i) {
        const Mac m{0x02, 0x10, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i)};
        InjectToB(kEthSendDataRestart, 0, {MakeMessage(i)}, m);
        clock.AdvanceMs(1);
    }
    // The first source is heard again, so the second is now the least recent.
    InjectToB(kEthSendData, 1, {MakeMessage(1)}, Mac{0x02, 0x10, 0x00, 0x00, 0x00, 0x00});
    InjectToB(kEthSendDataRestart, 0, {MakeMessage(9)}, Mac{0x02, 0x20, 0, 0, 0, 0});
    EXPECT_EQ(b->GetSourceCount(), kEthMaxSources);
    DrainB();
    Take();
    // The replaced source is new again: any number is accepted, without restart.
    InjectToB(kEthSendData, 77, {MakeMessage(77)}, Mac{0x02, 0x10, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(DrainB(), (std::vector<uint32_t>{77}));
    // The one heard again kept its record: 1 was its last number, 5 is a gap.
    InjectToB(kEthSendData, 5, {MakeMessage(5)}, Mac{0x02, 0x10, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(DrainB().empty());
}

TEST_F(TransportEthernetTest, StatisticsTextsAndCloseReleaseEverything)
{
    SendToB(1);
    SendToB(2);
    a->ProcessAllWindows();
    ZVNS::UTF8String text;
    ASSERT_TRUE(a->FormatStatistics(&text));
    const std::string s(text.GetText() ? text.GetText() : "");
    EXPECT_NE(s.find("Transport Ethernet; \n"), std::string::npos);
    EXPECT_NE(s.find("#Sent directed;2\n"), std::string::npos);
    EXPECT_NE(s.find("#Sent;1\n"), std::string::npos);
    std::u16string name;
    uint32_t received = 9, sent = 0, queued = 9, maxQueued = 9, sendQueued = 0, maxSendQueued = 0;
    ASSERT_TRUE(a->GetInfo(&name, &received, &sent, &queued, &maxQueued, &sendQueued, &maxSendQueued));
    EXPECT_EQ(name, u"ethA");
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(sendQueued, 2u);
    EXPECT_EQ(maxSendQueued, 2u);
    ASSERT_TRUE(a->ResetStatistics());
    EXPECT_EQ(a->GetCounter(kEthSentDirected), 0u);

    EXPECT_TRUE(a->Close());
    EXPECT_FALSE(a->IsOpen());
    EXPECT_EQ(a->GetAdapterName(), nullptr);
    ZVG::CTransportAddress own;
    EXPECT_FALSE(a->GetOwnAddress(&own));
    EXPECT_EQ(a->GetWindowCount(), 0u);
    EXPECT_EQ(a->GetSendQueued(), 0u);
    EXPECT_EQ(device.OpenDrivers(), 1);
    ZVG::CRefCountedBuffer* m = MakeMessage(3);
    EXPECT_FALSE(a->Broadcast(m));
    m->Release();
}

} // namespace
