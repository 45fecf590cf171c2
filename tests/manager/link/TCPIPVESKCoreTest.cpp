// The manager's engine link against a scripted service (a loopback listener the test speaks
// through) and against the real ZVVNM.
#include "manager/link/TCPIPVESKCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "protocol/os/Registry.h"
#include "protocol/os/Win32Sockets.h"
#include "support/TempRoot.h"
#include "tests/service/ProgramRunner.h"

namespace {

using ZServiceTest::WaitFor;

std::vector<uint8_t> Payload(uint32_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> p(n);
    for (uint32_t i = 0; i < n; ++i)
        p[i] = uint8_t(seed + i * 7);
    return p;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(payload.size() + ZUZ::kTCPIPLinkFrameOverhead);
    const uint32_t n = uint32_t(payload.size());
    std::memcpy(out.data(), ZUZ::kTCPIPLinkStartPattern, 4);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(n >> (8 * i));
    if (n)
        std::memcpy(out.data() + 8, payload.data(), n);
    const uint32_t check = ZUZ::ComputeTCPIPLinkChecksum(payload.data(), n);
    for (int i = 0; i < 4; ++i)
        out[8 + n + i] = uint8_t(check >> (8 * i));
    return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

ZVG::CRefCountedBuffer* Buffer(const std::vector<uint8_t>& bytes)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (!bytes.empty())
        std::memcpy(b->GetData(), bytes.data(), bytes.size());
    return b;
}

// Takes every queued frame off the link as byte vectors.
std::vector<std::vector<uint8_t>> Drain(CTCPIPMessageLinkVESK& link)
{
    std::vector<std::vector<uint8_t>> frames;
    ZVG::CRefCountedBuffer* b = nullptr;
    while (link.Receive(b) == kTCPIPLinkOK) {
        frames.emplace_back(b->GetData(), b->GetData() + b->GetSize());
        b->Release();
    }
    return frames;
}

struct LostCounter : ZVG::ILinkStateHandler {
    std::atomic<int> lost{0};
    void OnLinkLost() override { ++lost; }
};

// The service's side of one connection, scripted by the test.
class ScriptedService {
public:
    ScriptedService()
    {
        EXPECT_TRUE(listener.Bind(0));
        EXPECT_TRUE(listener.Listen());
    }
    uint16_t Port() const { return listener.LocalPort(); }
    bool Accept()
    {
        listener.SetTimeout(5000000);
        if (!WaitFor([&] { return listener.HasPending(); }, 10000))
            return false;
        peer = listener.Accept();
        if (peer)
            peer->SetTimeout(200000);
        return peer != nullptr;
    }
    bool Write(const std::vector<uint8_t>& bytes) { return peer->Send(bytes.data(), uint32_t(bytes.size())) == ZVG::kSocketOk; }
    // Reads until n bytes arrived or the deadline passes.
    std::vector<uint8_t> Read(size_t n)
    {
        std::vector<uint8_t> got;
        uint8_t chunk[4096];
        WaitFor([&] {
            uint32_t r = 0;
            if (peer->Receive(chunk, sizeof chunk, r) == ZVG::kSocketOk)
                got.insert(got.end(), chunk, chunk + r);
            return got.size() >= n;
        }, 10000);
        return got;
    }
    void Hangup() { peer.reset(); }

private:
    ZVG::CWin32TCPIPSocket listener;
    std::unique_ptr<ZVG::ITCPIPSocket> peer;
};

class TCPIPLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(link.Init(&event, service.Port(), nullptr), kTCPIPLinkOK);
        link.SetReceiver(&receiver);
    }
    void OpenAndAccept()
    {
        ASSERT_EQ(link.Open(), kTCPIPLinkOK);
        ASSERT_TRUE(service.Accept());
    }

    ScriptedService service;
    ZVG::CNamedEvent event{"test"};
    LostCounter receiver;
    CTCPIPMessageLinkVESK link;
};

} // namespace

TEST(TCPIPLinkCodes, RefusalsBeforeAndWithoutAConnection)
{
    ZVG::CNamedEvent event{"test"};
    CTCPIPMessageLinkVESK uninitialised;
    ZVG::CRefCountedBuffer* b = Buffer(Payload(4));
    ZVG::CRefCountedBuffer* out = nullptr;
    EXPECT_EQ(uninitialised.Send(b), kTCPIPLinkNotInitialised);
    EXPECT_EQ(uninitialised.Receive(out), kTCPIPLinkNotInitialised);
    EXPECT_EQ(uninitialised.Connect(), kTCPIPLinkNotInitialised);
    EXPECT_EQ(uninitialised.Init(nullptr, 1, nullptr), kTCPIPLinkNoOwner);
    EXPECT_EQ(uninitialised.Send(b), kTCPIPLinkNotInitialised);

    CTCPIPMessageLinkVESK link;
    ASSERT_EQ(link.Init(&event, ZServiceTest::FreeTcpPort(), nullptr), kTCPIPLinkOK);
    EXPECT_EQ(link.Send(b), kTCPIPLinkNotOpen);
    EXPECT_EQ(link.Receive(out), kTCPIPLinkQueueEmpty);
    EXPECT_EQ(out, nullptr);
    // Nobody listens on the port.
    EXPECT_EQ(link.Connect(), kTCPIPLinkConnectFailed);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.GetFramesSent(), 0u);
    b->Release();
}

TEST_F(TCPIPLinkTest, SendFramesThePayloadAndRefusesWhatDoesNotFit)
{
    OpenAndAccept();
    EXPECT_TRUE(link.IsConnected());
    EXPECT_EQ(link.Open(), kTCPIPLinkAlreadyOpen);
    EXPECT_EQ(link.Send(nullptr), kTCPIPLinkNoBuffer);

    const std::vector<uint8_t> tooLong = Payload(1489);
    ZVG::CRefCountedBuffer* big = Buffer(tooLong);
    EXPECT_EQ(link.Send(big), kTCPIPLinkPayloadTooLong);
    big->Release();

    const std::vector<uint8_t> largest = Payload(1488, 3);
    const std::vector<uint8_t> small = Payload(5, 9);
    for (const auto* p : {&largest, &small}) {
        ZVG::CRefCountedBuffer* b = Buffer(*p);
        EXPECT_EQ(link.Send(b), kTCPIPLinkOK);
        b->Release();
    }
    std::vector<uint8_t> expected = Frame(largest);
    ASSERT_EQ(expected.size(), 1500u);
    Append(expected, Frame(small));
    // Nothing of the refused payload reached the socket.
    EXPECT_EQ(service.Read(expected.size()), expected);
    EXPECT_EQ(link.GetFramesSent(), 2u);
    EXPECT_EQ(link.GetBytesSent(true), 1500u + 17u);
    EXPECT_EQ(link.GetBytesSent(), 0u);
}

TEST_F(TCPIPLinkTest, ReceiveKeepsGoodFramesAndSkipsDamagedOnes)
{
    OpenAndAccept();
    const std::vector<uint8_t> a = Payload(10, 1), b = Payload(1500, 2), c = Payload(1, 3), d = Payload(7, 4),
                               e = Payload(3, 5);
    std::vector<uint8_t> stream = {0x00, 0x12, 0xAB, 0xEB, 0x01}; // junk and a broken start pattern
    Append(stream, Frame(a));
    // Zero length and an oversized length: dropped, then hunting goes on.
    Append(stream, {0xAB, 0xEB, 0xAF, 0xEC, 0, 0, 0, 0});
    Append(stream, {0xAB, 0xEB, 0xAF, 0xEC, 0xDD, 0x05, 0, 0}); // 1501
    Append(stream, Frame(b)); // the largest accepted payload
    // A lone sync byte before a start pattern: the second 0xAB is consumed as a mismatch and the
    // frame behind it is lost.
    stream.push_back(0xAB);
    Append(stream, Frame(e));
    // A wrong check value.
    std::vector<uint8_t> bad = Frame(d);
    bad.back() ^= 0x40;
    Append(stream, bad);
    Append(stream, Frame(c));
    ASSERT_TRUE(service.Write(stream));
    ASSERT_TRUE(WaitFor([&] { return link.GetFramesReceived() == 3; }, 10000));

    // One byte at a time assembles exactly like a whole frame.
    for (uint8_t byte : Frame(d))
        ASSERT_TRUE(service.Write({byte}));
    ASSERT_TRUE(WaitFor([&] { return link.GetFramesReceived() == 4; }, 10000));

    const auto frames = Drain(link);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);
    EXPECT_EQ(frames[2], c);
    EXPECT_EQ(frames[3], d);
    EXPECT_EQ(link.GetBytesReceived(), 10u + 1500u + 1u + 7u);
    const auto counters = link.GetParserCounters();
    EXPECT_EQ(counters.zeroLengths, 1u);
    EXPECT_EQ(counters.lengthsTooLarge, 1u);
    EXPECT_EQ(counters.checkMismatches, 1u);
}

TEST(TCPIPLinkQueue, AFullQueueDropsTheNextFrameAndPostLoopsBack)
{
    ZVG::CNamedEvent event{"test"};
    CTCPIPMessageLinkVESK link;
    ASSERT_EQ(link.Init(&event, 1, nullptr), kTCPIPLinkOK);
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < kTCPIPLinkReceiveQueueLimit + 1; ++i)
        Append(stream, Frame(Payload(4, uint8_t(i))));
    link.ReceiveBytes(stream.data(), stream.size());
    EXPECT_EQ(link.GetPendingCount(), kTCPIPLinkReceiveQueueLimit);
    EXPECT_EQ(link.GetFramesReceived(), kTCPIPLinkReceiveQueueLimit);
    EXPECT_EQ(link.GetQueueOverflows(), 1u);

    ZVG::CRefCountedBuffer* first = nullptr;
    ASSERT_EQ(link.Receive(first), kTCPIPLinkOK);
    EXPECT_EQ(first->GetData()[0], Payload(4, 0)[0]);
    first->Release();

    // Post queues behind what arrived, with the link's own reference.
    ZVG::CRefCountedBuffer* posted = Buffer(Payload(2, 0x77));
    EXPECT_EQ(link.Post(posted), kTCPIPLinkOK);
    EXPECT_EQ(posted->GetRefCount(), 2u);
    posted->Release();
    const auto frames = Drain(link);
    ASSERT_EQ(frames.size(), kTCPIPLinkReceiveQueueLimit);
    EXPECT_EQ(frames.back(), Payload(2, 0x77));
    EXPECT_FALSE(link.HasPending());
}

TEST_F(TCPIPLinkTest, ALostConnectionEndsTheLinkAndItCanOpenAgain)
{
    OpenAndAccept();
    service.Hangup();
    ASSERT_TRUE(WaitFor([&] { return receiver.lost.load() == 1; }, 10000));
    EXPECT_FALSE(link.IsConnected());
    ZVG::CRefCountedBuffer* b = Buffer(Payload(3));
    EXPECT_EQ(link.Send(b), kTCPIPLinkNotOpen);

    OpenAndAccept();
    EXPECT_EQ(link.Send(b), kTCPIPLinkOK);
    EXPECT_EQ(service.Read(15), Frame(Payload(3)));
    b->Release();

    // Closing from this side tells the receiver once and empties the queue.
    ZVG::CRefCountedBuffer* queued = Buffer(Payload(1));
    link.Post(queued);
    queued->Release();
    EXPECT_EQ(link.Disconnect(), kTCPIPLinkOK);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.GetPendingCount(), 0u);
    EXPECT_EQ(receiver.lost.load(), 2);
}

namespace {

uint32_t ConnectionState(CVESKCore& core)
{
    core.EnterLock();
    const uint32_t state = core.GetConnectionState();
    core.LeaveLock();
    return state;
}

} // namespace

// The real service on loopback: the core reads the port from the service's settings store,
// connects, notices the service going away and reconnects once it listens again.
TEST(TCPIPVESKCoreService, ConnectsToZVVNMAndReconnectsAfterARestart)
{
    ZTest::TempRoot root;
    const uint16_t port = ZServiceTest::UseFreePort();
    EXPECT_EQ(ReadServiceTCPIPPort(), port);

    auto service = std::make_unique<ZServiceTest::ProgramRunner>();
    ASSERT_TRUE(service->Start({"-console"}));
    ASSERT_TRUE(service->WaitForOutput("TCPIP Port: ")) << service->Output();

    CTCPIPVESKCore* core = CTCPIPVESKCore::Create();
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->GetTCPIPLink(), nullptr);
    EXPECT_EQ(core->GetTCPIPLink()->GetPort(), port);
    EXPECT_FALSE(core->GetTCPIPLink()->IsConnected()); // Create does not connect
    // The console prints its port before the listener is up: the first attempts may be refused.
    EXPECT_TRUE(WaitFor([&] { return core->Connect() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return ConnectionState(*core) == kConnectionEstablished; }));
    EXPECT_GT(core->GetTCPIPLink()->GetFramesReceived(), 0u);

    service.reset(); // killed and reaped
    EXPECT_TRUE(WaitFor([&] { return !core->GetTCPIPLink()->IsConnected(); }));
    EXPECT_TRUE(WaitFor([&] { return ConnectionState(*core) != kConnectionEstablished; }));

    // The service is started again once its port can be taken: the old connection's server end
    // may linger in the kernel a moment after the kill, and a bind then fails even with address
    // reuse (what the service reports and ends on).
    EXPECT_TRUE(WaitFor(
        [&] {
            ZVG::CWin32TCPIPSocket probe;
            return probe.Bind(port);
        },
        60000));
    service = std::make_unique<ZServiceTest::ProgramRunner>();
    ASSERT_TRUE(service->Start({"-console"}));
    ASSERT_TRUE(service->WaitForOutput("TCPIP Port: ")) << service->Output();
    // The engine tries again only every few seconds (a try that came just before the listener was
    // up waits for the next), so the wait covers two of its periods and the handshake.
    constexpr int kReconnectWaitMs =
        int(2 * (CVESKCore::kReconnectDelayMs + CVESKCore::kConnectionCheckPeriodMs)) + 10000;
    EXPECT_TRUE(WaitFor([&] { return ConnectionState(*core) == kConnectionEstablished; }, kReconnectWaitMs))
        << service->Output();
    EXPECT_TRUE(core->GetTCPIPLink()->IsConnected());
    core->Destroy();
}

TEST(TCPIPVESKCoreService, WithoutAStoredPortTheDefaultIsUsed)
{
    ZTest::TempRoot root;
    EXPECT_EQ(ReadServiceTCPIPPort(), kDefaultServiceTCPIPPort);
}

// A service that stops reading: the engine sends with its core lock held, so no send may wait for
// it. The first frame the socket cannot take whole gives the link up through the link-lost path
// (well within one of the socket's stall time-outs), while a link to a service that reads carries
// every frame.
TEST(TCPIPLinkStall, AServiceThatStopsReadingLosesTheLinkAtTheFirstStallAndOthersGoOn)
{
    ScriptedService hostile; // accepts and never reads
    ScriptedService innocent;
    ZVG::CNamedEvent event{"test"};
    LostCounter hostileLost, innocentLost;
    CTCPIPMessageLinkVESK stalled, healthy;
    ASSERT_EQ(stalled.Init(&event, hostile.Port(), nullptr), kTCPIPLinkOK);
    ASSERT_EQ(healthy.Init(&event, innocent.Port(), nullptr), kTCPIPLinkOK);
    stalled.SetReceiver(&hostileLost);
    healthy.SetReceiver(&innocentLost);
    ASSERT_EQ(stalled.Open(), kTCPIPLinkOK);
    ASSERT_TRUE(hostile.Accept());
    ASSERT_EQ(healthy.Open(), kTCPIPLinkOK);
    ASSERT_TRUE(innocent.Accept());

    ZVG::CRefCountedBuffer* b = Buffer(Payload(1000));
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    uint16_t result = kTCPIPLinkOK;
    // Far more than any socket buffers between the two ends hold.
    for (int i = 0; i < 100000 && result == kTCPIPLinkOK; ++i) {
        result = stalled.Send(b);
        accepted += result == kTCPIPLinkOK ? 1 : 0;
    }
    const auto sendingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, kTCPIPLinkWriteFailed);
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(stalled.GetSendStalls(), 1u);
    EXPECT_LT(sendingMs, ZVG::kSendStallTimeoutMs) << "a send waited for the service";
    ASSERT_TRUE(WaitFor([&] { return hostileLost.lost.load() == 1; }, 10000)) << "the link was not given up";
    EXPECT_FALSE(stalled.IsConnected());
    EXPECT_EQ(stalled.Send(b), kTCPIPLinkNotOpen);

    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(healthy.Send(b), kTCPIPLinkOK) << i;
    const std::vector<uint8_t> one = Frame(Payload(1000));
    const std::vector<uint8_t> got = innocent.Read(one.size() * kFrames);
    ASSERT_EQ(got.size(), one.size() * kFrames);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin() + long(i * one.size()))) << i;
    EXPECT_EQ(healthy.GetSendStalls(), 0u);
    EXPECT_EQ(innocentLost.lost.load(), 0);
    b->Release();
    healthy.Disconnect();
}

namespace {

// A listener on 127.0.0.1 that never accepts, with its queue filled, so that a further connect
// gets no answer at all (the kernel drops its SYN).
class NeverAcceptingPort {
public:
    NeverAcceptingPort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port = ntohs(sa.sin_port);
        // Connections until one is left waiting: the queue is then full.
        for (int i = 0; i < 16 && !full; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                continue;
            pollfd p{fd, POLLOUT, 0};
            full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~NeverAcceptingPort()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
    bool Ready() const { return full; }
    uint16_t Port() const { return port; }
    // Takes the queued connections and drops the one left waiting, which makes room again.
    void AcceptQueued()
    {
        pollfd p{listener, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                break;
            fillers.push_back(fd);
        }
    }

private:
    int listener = -1;
    uint16_t port = 0;
    bool full = false;
    std::vector<int> fillers;
};

} // namespace

// The engine opens the link with its core lock held, and the window's thread waits for that lock.
TEST(TCPIPLinkConnect, APortThatNeverAcceptsCostsOnlyTheShortConnectTimeOut)
{
    NeverAcceptingPort never;
    ASSERT_TRUE(never.Ready()) << "the listener's queue could not be filled";
    ZVG::CNamedEvent event{"never"};
    CTCPIPMessageLinkVESK link;
    ASSERT_EQ(link.Init(&event, never.Port(), nullptr), kTCPIPLinkOK);
    // A blocking connect waits here for the kernel's SYN retries (over a minute); the link gives up
    // after its short time-out, every time it tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link.Open(), kTCPIPLinkConnectFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(link.IsConnected());
    }
    EXPECT_EQ(link.GetConnectionCount(), 0u);
    // Once the port takes connections again, the next attempt connects.
    never.AcceptQueued();
    EXPECT_TRUE(WaitFor([&] { return link.Open() == kTCPIPLinkOK; }, 10000));
    EXPECT_EQ(link.GetConnectionCount(), 1u);
    link.Disconnect();
}
