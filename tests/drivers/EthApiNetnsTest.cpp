// The library on real raw sockets: two network namespaces joined by a veth pair. Needs root.
#include "drivers/ethapi/EthApiHooks.h"
#include "drivers/ethapi/ZVoEthAPI.h"
#include "platform/ethernet/EthernetDriver.h"
#include "support/Netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ZTest::CNetnsPair;
using ZTest::RunCommand;
using ZPlatform::kEthMaxDescriptionLength;
using Mac = std::array<uint8_t, 6>;
constexpr const char* kNamespacePrefix = "zveth-";
constexpr uint16_t kEtherType = 0x8927;

#define SKIP_UNLESS_NAMESPACES(pair)                                                                     \
    do {                                                                                                 \
        const std::string why_ = (pair).SkipReason();                                                    \
        if (!why_.empty()) {                                                                             \
            GTEST_SKIP() << why_;                                                                        \
        }                                                                                                \
    } while (0)

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Narrow(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out.push_back(char(*s));
    return out;
}

// A raw socket of our own on an interface: sees the frames exactly as they are on the wire.
struct CRawSocket {
    int fd = -1;
    int ifindex = 0;
    ~CRawSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Open(const std::string& ifname)
    {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
        ifindex = int(if_nametoindex(ifname.c_str()));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kEtherType);
        sll.sll_ifindex = ifindex;
        timeval tv{2, 0}; // never hang
        return fd >= 0 && ifindex > 0 && bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    std::vector<uint8_t> Receive()
    {
        for (int i = 0; i < 100; ++i) {
            std::vector<uint8_t> buf(4096);
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t r = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0)
                return {};
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            buf.resize(size_t(r));
            return buf;
        }
        return {};
    }
    bool Send(const std::vector<uint8_t>& frame)
    {
        return send(fd, frame.data(), frame.size(), 0) == ssize_t(frame.size());
    }
};

std::vector<uint8_t> Frame(const Mac& dst, const Mac& src, size_t payloadSize, uint8_t fill)
{
    std::vector<uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(0x89);
    f.push_back(0x27);
    f.resize(f.size() + payloadSize, fill);
    return f;
}

struct CReceived {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<Mac> sources;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1500);

    static void Callback(void* context, uint32_t length, const uint8_t* source)
    {
        auto* self = static_cast<CReceived*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->payloads.emplace_back(self->buffer.begin(), self->buffer.begin() + length);
        Mac m;
        std::memcpy(m.data(), source, 6);
        self->sources.push_back(m);
        self->changed.notify_all();
    }
    bool WaitFor(size_t count, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return payloads.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads.size();
    }
};

// An open handle with its MAC, closed at the end of the test.
struct COpened {
    ZVETH_HANDLE h = nullptr;
    Mac mac{};
    ~COpened() { ZVEth_Close(h); }
};

void OpenIn(const std::string& ns, const std::string& ifname, COpened* out, CReceived* receiver = nullptr)
{
    ASSERT_TRUE(CNetnsPair::RunIn(ns, [&] {
        out->h = ZVEth_Open(Wide(ifname).c_str());
        if (!out->h)
            return;
        ZVEth_GetInterfaceMac(out->h, out->mac.data());
        // The receive thread starts here, so it lives in this namespace too.
        if (receiver) {
            EXPECT_EQ(ZVEth_StartReceive(out->h, receiver->buffer.data(), &CReceived::Callback, receiver), 1);
        }
    }));
    ASSERT_NE(out->h, nullptr) << "cannot open " << ifname;
}

// A host on A's side of the pair that is neither end.
const Mac kOtherHost = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// B's adapter receiving, and a raw socket on A's end that writes whatever frame a case needs.
struct CWireToAdapter {
    CReceived atB;
    COpened b;
    CRawSocket wireA;

    void Open(const CNetnsPair& pair)
    {
        OpenIn(pair.nsB, pair.ifB, &b, &atB);
        ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] { ASSERT_TRUE(wireA.Open(pair.ifA)); }));
    }
};

ZVEth::CStatistics StatisticsOf(ZVETH_HANDLE h)
{
    ZVEth::CStatistics s;
    EXPECT_TRUE(ZVEth::GetStatistics(h, &s));
    return s;
}

TEST(EthApiNetnsTest, ListsEthernetAdaptersOfTheNamespaceByNameWithoutLoopback)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    // A second pair inside "a" whose names sort in the other order than they were made.
    const std::string ifC = pair.ifA + "c", ifD = pair.ifA + "d";
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add " + ifD + " type veth peer name " + ifC), 0);

    std::vector<std::string> names, descriptions;
    auto list = [&] {
        names.clear();
        descriptions.clear();
        ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] {
            ZVETH_INTERFACES_INFO* info = ZVEth_GetInterfacesInfo();
            ASSERT_NE(info, nullptr);
            for (uint32_t i = 0; i < info->count; ++i) {
                names.push_back(Narrow(info->names[i]));
                descriptions.push_back(Narrow(info->descriptions[i]));
            }
            ZVEth_FreeInterfacesInfo(info);
        }));
    };
    list();
    EXPECT_EQ(names, (std::vector<std::string>{pair.ifA, ifC, ifD}));
    ASSERT_EQ(descriptions.size(), names.size());
    for (size_t i = 0; i < descriptions.size(); ++i) {
        // Kind, driver and the interface's own name: adapters alike still read apart.
        EXPECT_EQ(descriptions[i], "Ethernet adapter " + names[i] + " (veth)");
    }

    setenv("ZELVOR_TEST_ETH_DESCRIPTIONS", (ifC + "=wireless test adapter").c_str(), 1);
    list();
    unsetenv("ZELVOR_TEST_ETH_DESCRIPTIONS");
    ASSERT_EQ(descriptions.size(), 3u);
    EXPECT_EQ(descriptions[1], "wireless test adapter");
    EXPECT_EQ(descriptions[0].find("wireless"), std::string::npos);

    // Loopback is not an adapter, so it cannot be opened either.
    ZVETH_HANDLE lo = nullptr;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] { lo = ZVEth_Open(u"lo"); }));
    EXPECT_EQ(lo, nullptr);
    ZVEth_Close(lo);
}

// Each kind the namespace can hold, twice: the list tells the two apart by their interface names,
// and the longest name the kernel allows reaches the list whole.
TEST(EthApiNetnsTest, AdaptersOfOneKindHaveDescriptionsNamingTheirInterfaces)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    const std::string longest(IFNAMSIZ - 1, 'w');
    struct Kind {
        std::string driver;
        std::vector<std::string> names;
    };
    const Kind kinds[] = {
        {"veth", {"zvv1", "zvv2"}}, // each the end of a pair whose other end is listed too
        {"bridge", {"zvbr1", longest}},
    };
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add zvv1 type veth peer name zvv1p"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add zvv2 type veth peer name zvv2p"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add zvbr1 type bridge"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add " + longest + " type bridge"), 0);

    std::vector<std::string> names, descriptions;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] {
        ZVETH_INTERFACES_INFO* info = ZVEth_GetInterfacesInfo();
        ASSERT_NE(info, nullptr);
        for (uint32_t i = 0; i < info->count; ++i) {
            names.push_back(Narrow(info->names[i]));
            descriptions.push_back(Narrow(info->descriptions[i]));
        }
        ZVEth_FreeInterfacesInfo(info);
    }));
    auto descriptionOf = [&](const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return descriptions[i];
        ADD_FAILURE() << name << " is not listed";
        return std::string();
    };
    for (const Kind& kind : kinds) {
        const std::string first = descriptionOf(kind.names[0]), second = descriptionOf(kind.names[1]);
        EXPECT_NE(first, second);
        for (size_t i = 0; i < 2; ++i) {
            const std::string& d = i == 0 ? first : second;
            EXPECT_EQ(d, "Ethernet adapter " + kind.names[i] + " (" + kind.driver + ")");
            EXPECT_LE(d.size(), kEthMaxDescriptionLength);
        }
    }
    // No two adapters of the namespace share a description.
    std::vector<std::string> sorted = descriptions;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(EthApiNetnsTest, PaddedFramesCrossBetweenNamespacesBothWays)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    CReceived atA, atB;
    COpened a, b;
    OpenIn(pair.nsA, pair.ifA, &a, &atA);
    OpenIn(pair.nsB, pair.ifB, &b, &atB);
    CRawSocket wireB;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsB, [&] { ASSERT_TRUE(wireB.Open(pair.ifB)); }));

    std::vector<uint8_t> payload(1501);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i % 251 + 1);
    EXPECT_EQ(ZVEth_Send(a.h, payload.data(), 10, b.mac.data()), 1);
    EXPECT_EQ(ZVEth_Send(a.h, payload.data(), 1500, b.mac.data()), 1);
    EXPECT_EQ(ZVEth_Send(a.h, payload.data(), 1501, b.mac.data()), 0);

    // On the wire: 60 bytes for the short one (veth does not pad), the header as built.
    const std::vector<uint8_t> shortFrame = wireB.Receive();
    ASSERT_EQ(shortFrame.size(), 60u);
    EXPECT_TRUE(std::equal(b.mac.begin(), b.mac.end(), shortFrame.begin()));
    EXPECT_TRUE(std::equal(a.mac.begin(), a.mac.end(), shortFrame.begin() + 6));
    EXPECT_EQ(shortFrame[12], 0x89);
    EXPECT_EQ(shortFrame[13], 0x27);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 10, shortFrame.begin() + 14));
    EXPECT_EQ(std::vector<uint8_t>(shortFrame.begin() + 24, shortFrame.end()), std::vector<uint8_t>(36, 0));
    EXPECT_EQ(wireB.Receive().size(), 1514u);

    ASSERT_TRUE(atB.WaitFor(2));
    std::vector<uint8_t> expectShort(payload.begin(), payload.begin() + 10);
    expectShort.resize(46, 0);
    EXPECT_EQ(atB.payloads[0], expectShort);
    EXPECT_EQ(atB.payloads[1], std::vector<uint8_t>(payload.begin(), payload.begin() + 1500));
    EXPECT_EQ(atB.sources[0], a.mac);

    const uint8_t back[3] = {'a', 'c', 'k'};
    EXPECT_EQ(ZVEth_Send(b.h, back, sizeof back, a.mac.data()), 1);
    ASSERT_TRUE(atA.WaitFor(1));
    EXPECT_EQ(atA.payloads[0].size(), 46u);
    EXPECT_EQ(atA.payloads[0][0], 'a');
    EXPECT_EQ(atA.sources[0], b.mac);
    // A sender does not hear itself on veth.
    EXPECT_EQ(atA.Count(), 1u);
    EXPECT_EQ(atB.Count(), 2u);
}

TEST(EthApiNetnsTest, RuntsOwnAddressAndOversizedFramesFromTheWireAreNotDelivered)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    // Room on the link for frames longer than the protocol allows.
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link set " + pair.ifA + " mtu 2000"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set " + pair.ifB + " mtu 2000"), 0);
    CWireToAdapter rig;
    ASSERT_NO_FATAL_FAILURE(rig.Open(pair));
    auto& [atB, b, wireA] = rig;

    EXPECT_TRUE(wireA.Send(Frame(b.mac, kOtherHost, 0, 0)));       // header only
    EXPECT_TRUE(wireA.Send(Frame(b.mac, b.mac, 46, 0x01)));   // claims to come from b itself
    EXPECT_TRUE(wireA.Send(Frame(b.mac, kOtherHost, 1501, 0x02))); // one byte too long
    EXPECT_TRUE(wireA.Send(Frame(b.mac, kOtherHost, 1900, 0x03))); // longer than the read buffer
    EXPECT_TRUE(wireA.Send(Frame(b.mac, kOtherHost, 46, 0x7E)));   // the one to deliver, last
    ASSERT_TRUE(atB.WaitFor(1));
    EXPECT_EQ(atB.payloads[0], std::vector<uint8_t>(46, 0x7E));
    const ZVEth::CStatistics s = StatisticsOf(b.h);
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.runts, 1u);
    EXPECT_EQ(s.ownFrames, 1u);
    EXPECT_EQ(s.oversized, 2u);
}

// The receive socket takes only the protocol's frames of the bound interface: anything else would
// wake the receive thread for nothing (and, from another interface, be taken for the adapter's).
TEST(EthApiNetnsTest, FramesOfAnotherEtherTypeOrAnotherInterfaceNeverReachTheReceiver)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    // A second link between the same namespaces, beside the bound one.
    const std::string otherA = pair.ifA + "x", otherB = pair.ifB + "x";
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add " + otherA + " type veth peer name " + otherB + " netns " +
                         pair.nsB),
              0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link set " + otherA + " up"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set " + otherB + " up"), 0);
    CWireToAdapter rig;
    ASSERT_NO_FATAL_FAILURE(rig.Open(pair));
    auto& [atB, b, wireA] = rig;
    CRawSocket otherWireA;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] { ASSERT_TRUE(otherWireA.Open(otherA)); }));
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    const struct {
        CRawSocket* wire;
        Mac destination;
        uint16_t etherType;
        const char* what;
    } strays[] = {
        {&wireA, b.mac, 0x88B5, "another EtherType to the adapter"},
        {&wireA, broadcast, 0x88B5, "another EtherType broadcast"},
        {&otherWireA, broadcast, kEtherType, "the protocol's broadcast on another interface"},
        {&otherWireA, b.mac, kEtherType, "the protocol's frame to the adapter's address on another interface"},
    };
    for (const auto& stray : strays) {
        std::vector<uint8_t> frame = Frame(stray.destination, kOtherHost, 46, 0x5A);
        frame[12] = uint8_t(stray.etherType >> 8);
        frame[13] = uint8_t(stray.etherType & 0xFF);
        EXPECT_TRUE(stray.wire->Send(frame)) << stray.what;
    }
    EXPECT_TRUE(wireA.Send(Frame(broadcast, kOtherHost, 46, 0x7E))); // the protocol's broadcast: taken
    EXPECT_TRUE(wireA.Send(Frame(b.mac, kOtherHost, 46, 0x7F)));     // and its frame to the adapter, last
    ASSERT_TRUE(atB.WaitFor(2));
    EXPECT_EQ(atB.Count(), 2u);
    EXPECT_EQ(atB.payloads[0], std::vector<uint8_t>(46, 0x7E));
    EXPECT_EQ(atB.payloads[1], std::vector<uint8_t>(46, 0x7F));
    const ZVEth::CStatistics s = StatisticsOf(b.h);
    EXPECT_EQ(s.delivered, 2u);
    EXPECT_EQ(s.otherTypes, 0u);
    EXPECT_EQ(s.ownFrames, 0u);
}

// Batches that together go round the receive ring more than twice arrive whole and in order.
TEST(EthApiNetnsTest, FramesKeepTheirOrderAcrossManyBatches)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    CWireToAdapter rig;
    ASSERT_NO_FATAL_FAILURE(rig.Open(pair));
    auto& [atB, b, wireA] = rig;
    constexpr size_t kBatches = 8, kPerBatch = 100;
    for (size_t batch = 0; batch < kBatches; ++batch) {
        for (size_t i = 0; i < kPerBatch; ++i) {
            const size_t n = batch * kPerBatch + i;
            // Sizes vary so a slot's length is never left over from the frame before.
            std::vector<uint8_t> frame = Frame(b.mac, kOtherHost, 46 + n % 7 * 200, uint8_t(n));
            frame[14] = uint8_t(n >> 8);
            ASSERT_TRUE(wireA.Send(frame));
        }
        ASSERT_TRUE(atB.WaitFor((batch + 1) * kPerBatch)) << "batch " << batch;
    }
    ASSERT_EQ(atB.Count(), kBatches * kPerBatch);
    for (size_t n = 0; n < kBatches * kPerBatch; ++n) {
        std::vector<uint8_t> expected(46 + n % 7 * 200, uint8_t(n));
        expected[0] = uint8_t(n >> 8);
        ASSERT_EQ(atB.payloads[n], expected) << "frame " << n;
    }
}

// The raw-socket driver's reads with a time limit keep their own limit whatever the read before
// asked: a frame ends them, a shorter limit after a longer one is not held back, a longer one after
// a shorter one is not cut short, and a read without a limit ends only on a frame.
TEST(EthApiNetnsTest, ReadsEndOnTheirOwnTimeLimitOrAFrameWhateverTheReadBeforeAsked)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    using namespace ZPlatform;
    std::unique_ptr<IEthernetDriver> driver;
    Mac macB{};
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsB, [&] {
        driver = CreateEthernetDriver();
        ASSERT_EQ(driver->Open(), EthError::Success);
        DWORD returned = 0;
        ASSERT_EQ(driver->Control(kEthIoctlInit, nullptr, 0, nullptr, 0, &returned), EthError::Success);
        std::vector<BYTE> name;
        for (char c : pair.ifB) {
            name.push_back(BYTE(c));
            name.push_back(0);
        }
        ASSERT_EQ(driver->Control(kEthIoctlBind, name.data(), DWORD(name.size()), nullptr, 0, &returned),
                  EthError::Success);
        BYTE query[kEthOidBufferSize] = {};
        query[0] = BYTE(kOidCurrentAddress);
        query[1] = BYTE(kOidCurrentAddress >> 8);
        query[2] = BYTE(kOidCurrentAddress >> 16);
        query[3] = BYTE(kOidCurrentAddress >> 24);
        ASSERT_EQ(driver->Control(kEthIoctlQueryOid, query, sizeof query, query, sizeof query, &returned),
                  EthError::Success);
        std::memcpy(macB.data(), query + kEthOidValueOffset, 6);
    }));
    ASSERT_TRUE(driver);
    CRawSocket wireA;
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] { ASSERT_TRUE(wireA.Open(pair.ifA)); }));

    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    std::array<BYTE, 1518> frame{};
    DWORD received = 0;
    const auto read = [&](DWORD limitMs) { return driver->ReadWithin(frame.data(), DWORD(frame.size()), &received, limitMs); };

    ASSERT_TRUE(wireA.Send(Frame(macB, kOtherHost, 46, 0x01)));
    ASSERT_EQ(read(60000), EthError::Success);
    EXPECT_EQ(received, kEthMinFrame);
    EXPECT_EQ(frame[kEthHeaderSize], 0x01);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(read(40), EthError::Timeout);
    EXPECT_GE(msSince(start), 40);
    EXPECT_LT(msSince(start), 30000); // the minute asked before is not waited out

    ASSERT_TRUE(wireA.Send(Frame(macB, kOtherHost, 46, 0x02)));
    ASSERT_EQ(read(50), EthError::Success);
    EXPECT_EQ(frame[kEthHeaderSize], 0x02);
    // The timer set for the 50 ms fires first; this read then sleeps on until its own limit
    // instead of looking again and again at a timer that stays ready.
    const auto threadCpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    };
    const auto cpuBefore = threadCpuMs();
    start = Clock::now();
    EXPECT_EQ(read(300), EthError::Timeout);
    EXPECT_GE(msSince(start), 300);
    EXPECT_LT(threadCpuMs() - cpuBefore, 100);

    ASSERT_TRUE(wireA.Send(Frame(macB, kOtherHost, 46, 0x03)));
    ASSERT_EQ(read(100), EthError::Success);
    EXPECT_EQ(frame[kEthHeaderSize], 0x03);
    DWORD endless = EthError::GenFailure;
    std::thread reader([&] { endless = read(kEthWaitForever); });
    // Long past the 100 ms of the read before, whose timer must not end this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(wireA.Send(Frame(macB, kOtherHost, 46, 0x04)));
    reader.join();
    EXPECT_EQ(endless, EthError::Success);
    EXPECT_EQ(frame[kEthHeaderSize], 0x04);

    // A read with a limit right after one without (as after a note played alone) waits with the
    // wait's own limit: it keeps that limit too, and a frame ends it.
    start = Clock::now();
    EXPECT_EQ(read(60), EthError::Timeout);
    EXPECT_GE(msSince(start), 60);
    EXPECT_EQ(read(0), EthError::Timeout); // a look without a wait: the next limit is again the first
    ASSERT_TRUE(wireA.Send(Frame(macB, kOtherHost, 46, 0x05)));
    start = Clock::now();
    ASSERT_EQ(read(30000), EthError::Success);
    EXPECT_EQ(frame[kEthHeaderSize], 0x05);
    EXPECT_LT(msSince(start), 30000);
}

TEST(EthApiNetnsTest, ReceiverRecoversAfterLinkDownAndUp)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    CReceived atB;
    COpened a, b;
    OpenIn(pair.nsA, pair.ifA, &a);
    OpenIn(pair.nsB, pair.ifB, &b, &atB);

    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set " + pair.ifB + " down"), 0);
    ZVEth::CStatistics s;
    for (int i = 0; i < 300 && ZVEth::GetStatistics(b.h, &s) && s.reopens == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(s.reopens, 1u) << "the read error of the downed link did not lead to a reopen";
    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set " + pair.ifB + " up"), 0);

    // Bounded: at most 100 frames over at most about 5 s.
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 100 && atB.Count() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        ZVEth_Send(a.h, hello, sizeof hello, b.mac.data());
        atB.WaitFor(1, 50);
    }
    ASSERT_GE(atB.Count(), 1u) << "no frame arrived after the link came back";
    EXPECT_EQ(atB.payloads[0][0], 'h');
    EXPECT_EQ(atB.sources[0], a.mac);
}

// The interfaces are deleted and made again (new interface indices): both ends find theirs by name.
TEST(EthApiNetnsTest, BothEndsRebindByNameWhenTheInterfaceIsMadeAgain)
{
    CNetnsPair pair(kNamespacePrefix);
    SKIP_UNLESS_NAMESPACES(pair);
    CReceived atB;
    COpened a, b;
    OpenIn(pair.nsA, pair.ifA, &a);
    OpenIn(pair.nsB, pair.ifB, &b, &atB);

    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link del " + pair.ifA), 0); // takes the peer along
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link add " + pair.ifA + " type veth peer name " + pair.ifB +
                         " netns " + pair.nsB),
              0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsA + " link set " + pair.ifA + " up"), 0);
    ASSERT_EQ(RunCommand("ip -n " + pair.nsB + " link set " + pair.ifB + " up"), 0);
    // The new pair has new addresses.
    Mac newB{};
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsB, [&] {
        CRawSocket probe;
        ASSERT_TRUE(probe.Open(pair.ifB));
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, pair.ifB.c_str(), IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(probe.fd, SIOCGIFHWADDR, &ifr), 0);
        std::memcpy(newB.data(), ifr.ifr_hwaddr.sa_data, 6);
    }));

    // Sends run in "a": a failed send reopens the device from the sending thread. Bounded: at most
    // 100 frames over at most about 10 s.
    ASSERT_TRUE(CNetnsPair::RunIn(pair.nsA, [&] {
        const uint8_t hello[5] = {'a', 'g', 'a', 'i', 'n'};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 100 && atB.Count() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
            ZVEth_Send(a.h, hello, sizeof hello, newB.data());
            atB.WaitFor(1, 50);
        }
    }));
    ASSERT_GE(atB.Count(), 1u) << "no frame arrived over the new interfaces";
    EXPECT_EQ(atB.payloads[0][1], 'g');
    ZVEth::CStatistics sa, sb;
    ASSERT_TRUE(ZVEth::GetStatistics(a.h, &sa));
    ASSERT_TRUE(ZVEth::GetStatistics(b.h, &sb));
    EXPECT_GE(sa.reopens, 1u);
    EXPECT_GE(sb.reopens, 1u);
}

// Without CAP_NET_RAW (dropped for one thread only) the library fails and says why.
TEST(EthApiNetnsTest, WithoutRawCapabilityOpeningFailsWithAClearMessage)
{
    ZVETH_INTERFACES_INFO* info = reinterpret_cast<ZVETH_INTERFACES_INFO*>(1);
    ZVETH_HANDLE h = reinterpret_cast<ZVETH_HANDLE>(1);
    bool dropped = false;
    testing::internal::CaptureStderr();
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return;
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        if (syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        info = ZVEth_GetInterfacesInfo();
        h = ZVEth_Open(u"eth0");
    });
    t.join();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(log.find("needs CAP_NET_RAW"), std::string::npos) << log;
}

} // namespace
