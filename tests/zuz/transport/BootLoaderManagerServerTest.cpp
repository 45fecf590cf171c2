// The boot-loader relay between a TCP client on loopback and devices behind pipe senders or on
// the Ethernet (a real Ethernet transport over the in-memory driver).
#include "zuz/transport/BootLoaderManagerServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ethapi/EthApiHooks.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/transport/BLMFrame.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"

using namespace ZUZ;

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr auto kWait = std::chrono::seconds(5);
const Mac kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kDeviceA = {0x00, 0x50, 0xC2, 0x00, 0x00, 0x0A};
const Mac kDeviceB = {0x00, 0x50, 0xC2, 0x00, 0x00, 0x0B};
const Mac kEthDevice = {0x00, 0x50, 0xC2, 0x00, 0x00, 0xEE};
const Mac kEveryDevice = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Built by hand, independently of the codec.
Bytes PipeFrame(const Mac& device, const Bytes& payload, uint16_t declared, const char* endTag = "LBVZ")
{
    Bytes f = {'Z', 'V', 'B', 'L'};
    f.insert(f.end(), device.begin(), device.end());
    f.push_back(uint8_t(declared));
    f.push_back(uint8_t(declared >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), endTag, endTag + 4);
    return f;
}
Bytes PipeFrame(const Mac& device, const Bytes& payload) { return PipeFrame(device, payload, uint16_t(payload.size())); }

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

template <typename Pred>
bool Eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The firmware-upgrade tool's side: a plain blocking TCP client on loopback.
class CClient {
public:
    ~CClient() { Close(); }

    // to: dotted server address; from: dotted source address, or null for any.
    bool Connect(uint16_t port, const char* to = "127.0.0.1", const char* from = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, to, &a.sin_addr) != 1)
            return false;
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    bool Send(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Exactly n bytes, or what arrived before the time-out or the end of the stream.
    Bytes Read(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                break;
            uint8_t chunk[4096];
            const ssize_t r = ::recv(m_fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), chunk, chunk + r);
        }
        return got;
    }

    // True when the server ended the stream within the time.
    bool WaitClosedByPeer()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        uint8_t b;
        return ::recv(m_fd, &b, 1, 0) == 0;
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Applied by the next Connect when not 0.
    int receiveBuffer = 0;

private:
    int m_fd = -1;
};

struct CSent {
    Bytes payload;
    Mac device;
};

class CFakePipeSender : public IBootLoaderPipeMessageSender {
public:
    bool Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CSent s{Bytes(payload, payload + length), {}};
        std::memcpy(s.device.data(), deviceAddress, 6);
        m_sent.push_back(std::move(s));
        m_changed.notify_all();
        return true;
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_sent.size() >= count; });
    }
    std::vector<CSent> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CSent> m_sent;
};

class BootLoaderManagerServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Init(&threads));
        ASSERT_TRUE(server.Start());
        ASSERT_NE(server.GetListeningPort(), 0);
    }

    void TearDown() override
    {
        // The transport goes first: its receive thread calls into the server.
        server.ClearEthernetTransport();
        if (transport) {
            transport->Close();
            transport.reset();
        }
        if (hooksSet)
            ZVEth::ResetHooks();
        EXPECT_TRUE(server.Term());
    }

    void ConnectClient(CClient& c)
    {
        ASSERT_TRUE(c.Connect(server.GetListeningPort()));
        ASSERT_TRUE(Eventually([&] { return server.HasClient(); }));
    }

    // A transport on the in-memory driver, passing its pass-through frames to the server.
    void OpenEthernet()
    {
        device.AddAdapter(u"eth0", u"Ethernet adapter", kOwnMac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return device.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        hooksSet = true;
        transport = std::make_unique<CTransportEthernet>(&wake, nullptr, nullptr, &server);
        ASSERT_TRUE(transport->Init());
        ASSERT_TRUE(transport->Open(u"eth0", false));
        server.SetEthernetTransport(transport.get());
    }

    // Ethernet frames the transport wrote.
    std::vector<Bytes> Written() { return device.WrittenFrames(); }

    // The pass-through frame a device in boot-loader mode sends: header, payload, padding, check.
    void InjectFromDevice(const Mac& from, uint32_t flags, const Bytes& payload)
    {
        Bytes frame(kEthFrameMaxSize, 0);
        uint8_t* p = frame.data();
        ZVG::StoreU32(p, flags);
        ZVG::StoreU32(p + 4, uint32_t(payload.size()));
        std::memcpy(p + 8, payload.data(), payload.size());
        const uint32_t size = SealEthPassThroughFrame(frame.data(), uint32_t(8 + payload.size()));
        ASSERT_GT(size, 0u);
        Bytes eth(kOwnMac.begin(), kOwnMac.end());
        eth.insert(eth.end(), from.begin(), from.end());
        eth.push_back(0x89);
        eth.push_back(0x27);
        eth.insert(eth.end(), frame.begin(), frame.begin() + size);
        device.InjectFrame(eth);
    }

    ZVG::CThreadManager threads;
    CBootLoaderManagerServer server{0};
    ZPlatform::CFakeEthernetDevice device;
    ZVG::CNamedEvent wake{"test wake"};
    std::unique_ptr<CTransportEthernet> transport;
    bool hooksSet = false;
};

// What a pass-through frame to `to` must look like on the wire: Ethernet header, flags 0x01000011,
// length, payload, zero padding to the sealed size, check value.
void ExpectPassThroughOnWire(const Bytes& eth, const Mac& to, const Bytes& payload)
{
    ASSERT_GE(eth.size(), 14u + 48u);
    EXPECT_EQ(Bytes(eth.begin(), eth.begin() + 6), Bytes(to.begin(), to.end()));
    EXPECT_EQ(Bytes(eth.begin() + 6, eth.begin() + 12), Bytes(kOwnMac.begin(), kOwnMac.end()));
    EXPECT_EQ(eth[12], 0x89);
    EXPECT_EQ(eth[13], 0x27);
    const uint8_t* f = eth.data() + 14;
    EXPECT_EQ(ZVG::LoadU32(f), 0x01000011u);
    EXPECT_EQ(ZVG::LoadU32(f + 4), payload.size());
    EXPECT_EQ(Bytes(f + 8, f + 8 + payload.size()), payload);
    const uint32_t size = EthPassThroughFrameSize(uint32_t(8 + payload.size()));
    ASSERT_LE(14u + size, eth.size());
    EXPECT_EQ(ZVG::LoadU32(f + size - 4), ComputeEthCheckValue(f, size - 4));
}

} // namespace

TEST_F(BootLoaderManagerServerTest, PlugInDevicesAnswerTheClientAndGetTheirMessagesOnlyThroughTheirPort)
{
    CFakePipeSender portA, portB;
    server.AddPipeSender(&portA);
    server.AddPipeSender(&portB);
    CClient client;
    ConnectClient(client);

    // Device A speaks first (through port A): the client gets it as a pipe frame, byte for byte.
    const Bytes hello = Pattern(7, 1);
    server.OnPipeMessageFrom(hello.data(), uint16_t(hello.size()), kDeviceA.data(), &portA);
    const Bytes expected = PipeFrame(kDeviceA, hello);
    EXPECT_EQ(client.Read(expected.size()), expected);

    // From then on messages for A go to port A only.
    const Bytes toA = Pattern(300, 2);
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, toA)));
    ASSERT_TRUE(portA.WaitFor(1));
    EXPECT_EQ(portA.Sent()[0].payload, toA);
    EXPECT_EQ(portA.Sent()[0].device, kDeviceA);

    // A broadcast reaches every port, with the broadcast address.
    const Bytes all = Pattern(4, 3);
    ASSERT_TRUE(client.Send(PipeFrame(kEveryDevice, all)));
    ASSERT_TRUE(portA.WaitFor(2));
    ASSERT_TRUE(portB.WaitFor(1));
    EXPECT_EQ(portB.Sent()[0].payload, all);
    EXPECT_EQ(portB.Sent()[0].device, kEveryDevice);
    EXPECT_EQ(portB.Sent().size(), 1u); // the message for A did not reach B

    // A device that moves to another port is routed there.
    server.OnPipeMessageFrom(hello.data(), uint16_t(hello.size()), kDeviceA.data(), &portB);
    EXPECT_EQ(client.Read(expected.size()), expected);
    EXPECT_EQ(server.GetDeviceCount(), 1u);
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, toA)));
    ASSERT_TRUE(portB.WaitFor(2));
    EXPECT_EQ(portA.Sent().size(), 2u);

    // An unknown device with no Ethernet is dropped.
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceB, toA)));
    ASSERT_TRUE(Eventually([&] { return server.GetStatistics().messagesDropped == 1; }));
    EXPECT_EQ(portA.Sent().size() + portB.Sent().size(), 4u);
}

TEST_F(BootLoaderManagerServerTest, EthernetDevicesAreReachedWithPassThroughFramesBothWays)
{
    OpenEthernet();
    CFakePipeSender port;
    server.AddPipeSender(&port);
    CClient client;
    ConnectClient(client);

    // Client -> device on the Ethernet.
    const Bytes request = Pattern(5, 9);
    ASSERT_TRUE(client.Send(PipeFrame(kEthDevice, request)));
    ASSERT_TRUE(Eventually([&] { return Written().size() == 1; }));
    ExpectPassThroughOnWire(Written()[0], kEthDevice, request);
    EXPECT_TRUE(port.Sent().empty());

    // Device -> client: the MAC becomes the device address; not entered in the device table.
    const Bytes answer = Pattern(1200, 4);
    InjectFromDevice(kEthDevice, 0x010000AB, answer);
    const Bytes expected = PipeFrame(kEthDevice, answer);
    EXPECT_EQ(client.Read(expected.size()), expected);
    EXPECT_EQ(server.GetDeviceCount(), 0u);

    // A broadcast goes to every port and out on the Ethernet.
    ASSERT_TRUE(client.Send(PipeFrame(kEveryDevice, request)));
    ASSERT_TRUE(port.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return Written().size() == 2; }));
    ExpectPassThroughOnWire(Written()[1], kEveryDevice, request);

    // A device behind a port is reached there; once the port is gone, through the Ethernet.
    server.OnPipeMessageFrom(request.data(), uint16_t(request.size()), kDeviceA.data(), &port);
    client.Read(PipeFrame(kDeviceA, request).size());
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, request)));
    ASSERT_TRUE(port.WaitFor(2));
    server.RemovePipeSender(&port);
    EXPECT_EQ(server.GetDeviceCount(), 0u);
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, answer)));
    ASSERT_TRUE(Eventually([&] { return Written().size() == 3; }));
    ExpectPassThroughOnWire(Written()[2], kDeviceA, answer);
    EXPECT_EQ(port.Sent().size(), 2u);
}

TEST_F(BootLoaderManagerServerTest, MalformedPassThroughFramesAreNotForwarded)
{
    CClient client;
    ConnectClient(client);
    auto frame = [](uint32_t flags, uint32_t declared, size_t actual) {
        Bytes f(8 + actual, 0x61);
        ZVG::StoreU32(f.data(), flags);
        ZVG::StoreU32(f.data() + 4, declared);
        return f;
    };
    const std::vector<Bytes> bad = {
        frame(0x01000100, 4, 4),       // flags beyond the accepted range
        frame(0x02000011, 4, 4),       // another class
        frame(0x01000011, 1201, 1201), // too long a payload
        frame(0x01000011, 40, 39),     // longer than the frame
        Bytes{0x11, 0x00, 0x00},       // shorter than its header
    };
    for (const Bytes& f : bad)
        server.OnPipeMessage(f.data(), uint32_t(f.size()), kEthDevice.data());
    EXPECT_EQ(server.GetStatistics().passThroughRejected, bad.size());

    const Bytes good = frame(0x01000000, 3, 40); // padding behind the payload is ignored
    server.OnPipeMessage(good.data(), uint32_t(good.size()), kEthDevice.data());
    const Bytes expected = PipeFrame(kEthDevice, Bytes(3, 0x61));
    // The first bytes on the stream are the good frame: nothing of the bad ones went out.
    EXPECT_EQ(client.Read(expected.size()), expected);
    EXPECT_TRUE(client.Read(1, std::chrono::milliseconds(50)).empty());
}

TEST_F(BootLoaderManagerServerTest, ClientStreamsCutAnywhereOrFullOfGarbageOnlyRelayWholeFrames)
{
    CFakePipeSender port;
    server.AddPipeSender(&port);
    const Bytes hello = Pattern(2, 1);
    server.OnPipeMessageFrom(hello.data(), 2, kDeviceA.data(), &port);
    CClient client;
    ConnectClient(client);

    const Bytes first = Pattern(1200, 7); // 1216 bytes: exactly the reassembly buffer
    const Bytes second = Pattern(33, 8);
    Bytes stream = PipeFrame(kDeviceA, first);
    // Sent in pieces that cut the tag, the header and the payload.
    const size_t cuts[] = {0, 2, 11, 700, stream.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(client.Send(Bytes(stream.begin() + cuts[i], stream.begin() + cuts[i + 1])));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(port.WaitFor(1));

    // Garbage in large reads, an oversized length, a wrong end tag, then two frames in one write.
    Bytes junk(5000);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint8_t(i * 7 + 1) == 'Z' ? 'z' : uint8_t(i * 7 + 1);
    ASSERT_TRUE(client.Send(junk));
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, Pattern(1201, 5))));
    ASSERT_TRUE(client.Send(PipeFrame(kDeviceA, second, 33, "LBVQ")));
    Bytes two = PipeFrame(kDeviceA, second);
    const Bytes empty = PipeFrame(kDeviceA, {});
    two.insert(two.end(), empty.begin(), empty.end());
    ASSERT_TRUE(client.Send(two));

    ASSERT_TRUE(port.WaitFor(3));
    const std::vector<CSent> sent = port.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, first);
    EXPECT_EQ(sent[1].payload, second);
    EXPECT_TRUE(sent[2].payload.empty());
    // Nothing is answered to the client for what was skipped.
    EXPECT_TRUE(client.Read(1, std::chrono::milliseconds(50)).empty());
}

TEST_F(BootLoaderManagerServerTest, OneClientAtATimeAndANewOneOnceTheFirstHasGone)
{
    CFakePipeSender port;
    server.AddPipeSender(&port);
    CClient first;
    ConnectClient(first);

    CClient second;
    ASSERT_TRUE(second.Connect(server.GetListeningPort()));
    EXPECT_TRUE(second.WaitClosedByPeer());
    EXPECT_EQ(server.GetStatistics().clientsRefused, 1u);

    // The first still works.
    const Bytes hello = Pattern(3, 3);
    server.OnPipeMessageFrom(hello.data(), 3, kDeviceA.data(), &port);
    EXPECT_EQ(first.Read(PipeFrame(kDeviceA, hello).size()), PipeFrame(kDeviceA, hello));

    first.Close();
    ASSERT_TRUE(Eventually([&] { return !server.HasClient(); }));
    CClient third;
    ConnectClient(third);
    ASSERT_TRUE(third.Send(PipeFrame(kDeviceA, hello)));
    ASSERT_TRUE(port.WaitFor(1));
    server.OnPipeMessageFrom(hello.data(), 3, kDeviceA.data(), &port);
    EXPECT_EQ(third.Read(PipeFrame(kDeviceA, hello).size()), PipeFrame(kDeviceA, hello));
    EXPECT_EQ(server.GetStatistics().clientsAccepted, 2u);
}

// A client that stops reading never holds up the thread that relays device frames to it (the
// Ethernet receive path, a plug-in's reader): its frames wait in a bounded queue, and once that
// is full the client is dropped and a new one is served.
TEST_F(BootLoaderManagerServerTest, AClientThatStopsReadingIsDroppedWithoutStallingTheRelay)
{
    CFakePipeSender port;
    server.AddPipeSender(&port);
    CClient sleeper;
    sleeper.receiveBuffer = 4096;
    ConnectClient(sleeper);

    const Bytes payload = Pattern(ZVBLM::kMaxBootLoaderPayload, 7);
    using Clock = std::chrono::steady_clock;
    Clock::duration slowest{};
    const auto start = Clock::now();
    int sent = 0;
    for (; sent < 4000 && server.GetStatistics().clientsOverflowed == 0; ++sent) {
        const auto before = Clock::now();
        server.OnPipeMessageFrom(payload.data(), uint16_t(payload.size()), kDeviceA.data(), &port);
        slowest = std::max(slowest, Clock::now() - before);
    }
    EXPECT_EQ(server.GetStatistics().clientsOverflowed, 1u);
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_GT(sent, int(kBLMClientQueueLimit));
    ASSERT_TRUE(Eventually([&] { return !server.HasClient(); }));

    CClient next;
    ConnectClient(next);
    const Bytes hello = Pattern(3, 3);
    server.OnPipeMessageFrom(hello.data(), 3, kDeviceA.data(), &port);
    EXPECT_EQ(next.Read(PipeFrame(kDeviceA, hello).size()), PipeFrame(kDeviceA, hello));
}

TEST_F(BootLoaderManagerServerTest, StopsWithAClientConnectedAndStartsAgain)
{
    CClient client;
    ConnectClient(client);
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(client.WaitClosedByPeer());
    EXPECT_FALSE(server.HasClient());

    ASSERT_TRUE(server.Start());
    CClient again;
    ConnectClient(again);
    CFakePipeSender port;
    server.AddPipeSender(&port);
    ASSERT_TRUE(again.Send(PipeFrame(kEveryDevice, Pattern(9, 9))));
    EXPECT_TRUE(port.WaitFor(1));
}

TEST(BootLoaderManagerServer, StartFailsWhenThePortIsTakenAndWithoutInit)
{
    CBootLoaderManagerServer notInitialised(0);
    EXPECT_FALSE(notInitialised.Start());
    EXPECT_FALSE(notInitialised.Stop());
    EXPECT_FALSE(notInitialised.Term());

    CBootLoaderManagerServer first(0);
    ASSERT_TRUE(first.Init(nullptr));
    ASSERT_TRUE(first.Start());
    CBootLoaderManagerServer second(first.GetListeningPort());
    ASSERT_TRUE(second.Init(nullptr));
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(second.Term());
    EXPECT_TRUE(first.Term());
}

// In a network namespace of its own, the test's loopback device also carries 10.1.2.3, an address
// that is not loopback: a client from there stands for another host.
TEST(BootLoaderManagerServer, ClientsFromOtherHostsAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    const char* kOtherHost = "10.1.2.3";
    std::string skipped;
    // Only this thread (and the sockets it makes) moves to the new namespace.
    std::thread inNamespace([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        ifreq up{};
        std::strcpy(up.ifr_name, "lo");
        ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &up), 0);
        up.ifr_flags = short(up.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &up), 0);
        ifreq alias{};
        std::strcpy(alias.ifr_name, "lo:1");
        auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        address->sin_family = AF_INET;
        ::inet_pton(AF_INET, kOtherHost, &address->sin_addr);
        ASSERT_EQ(::ioctl(s, SIOCSIFADDR, &alias), 0) << std::strerror(errno);
        ::close(s);

        CBootLoaderManagerServer server(0);
        ASSERT_TRUE(server.Init(nullptr));
        ASSERT_TRUE(server.Start());
        CClient remote;
        ASSERT_TRUE(remote.Connect(server.GetListeningPort(), kOtherHost, kOtherHost));
        EXPECT_TRUE(remote.WaitClosedByPeer());
        EXPECT_EQ(server.GetStatistics().clientsNotLocal, 1u);
        EXPECT_FALSE(server.HasClient());

        CClient local;
        ASSERT_TRUE(local.Connect(server.GetListeningPort()));
        EXPECT_TRUE(Eventually([&] { return server.HasClient(); }));
        EXPECT_TRUE(server.Term());
    });
    inNamespace.join();
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}
