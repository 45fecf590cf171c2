// The plug-in interface as a host meets it: size negotiation, Init, ports reported through the
// callbacks, receiving and sending, removal and refusal. Driven through the test plug-ins built
// into ZELVOR_TEST_PLUGIN_DIR, loaded the way the host loads them (dlopen / dlsym).
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/ZRPInterface.h"
#include "TestPluginSupport.h"

using ZTestPlugins::LoadedPlugin;
using ZTestPlugins::IsResident;

namespace {

// Everything the host side of these tests sees of its ports.
struct HostRecord {
    // Guards every field below, because the plug-in's threads run the callbacks while the test
    // thread reads the results; WaitFor's predicate runs under it.
    std::mutex mutex;
    // Only OnRemoval and OnReceive notify; OnArrivalV1 does not, and the tests read the arrival
    // fields right after AddPort returns instead of waiting.
    std::condition_variable changed;
    // One entry per arrival, in order; a three-argument arrival records 0.
    std::vector<uint32_t> arrivalKinds;
    // The port of the latest arrival; each arrival overwrites it, so with two ports it names the
    // second.
    ZRP_PORT port = nullptr;
    // What every arrival returns to the plug-in; RefusedPortIsFreedAtOnce sets kZRPResultFailure
    // to refuse the next port.
    uint32_t arrivalAnswer = kZRPResultSuccess;
    std::vector<uint8_t> received;
    std::vector<ZRP_PORT> removedPorts;
    std::vector<void*> removedHandles;
    void* removalContext = nullptr;

    // Returns false if the predicate still fails after 5 seconds, so an unmet condition fails the
    // test instead of hanging it.
    bool WaitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

// Stores the record itself as the host handle, so the hostHandle that OnReceive and OnRemoval get
// back casts to the same HostRecord; PeerClosingReportsRemovalWithTheHostHandle checks that round
// trip.
uint32_t OnArrivalV1(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind)
{
    auto* host = static_cast<HostRecord*>(context);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->arrivalKinds.push_back(kind);
    host->port = port;
    *hostHandle = host;
    return host->arrivalAnswer;
}

// Forwards with kind 0, so arrivalKinds shows 0 for a plug-in that calls the three-argument form,
// whatever kind the test port was added with.
uint32_t OnArrivalV0(ZRP_PORT port, void* context, void** hostHandle)
{
    // Version 0.x ports are application links.
    return OnArrivalV1(port, context, hostHandle, 0);
}

// context comes from RemovalContext and hostHandle from what the arrival stored; both are kept so
// a test can compare them with what it expects.
void OnRemoval(ZRP_PORT port, void* context, void* hostHandle)
{
    auto* host = static_cast<HostRecord*>(context);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->removedPorts.push_back(port);
    host->removedHandles.push_back(hostHandle);
    host->changed.notify_all();
}

// Appends instead of replacing, because one write from the peer may reach the host in several
// receive callbacks; waiters check the total size.
void OnReceive(void* hostHandle, const uint8_t* data, uint32_t length)
{
    auto* host = static_cast<HostRecord*>(hostHandle);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->received.insert(host->received.end(), data, data + length);
    host->changed.notify_all();
}

// fourArguments picks which member of the Arrival union is set, matching the plug-in's major
// version; Size must be exactly kZRPCallbacksSize, since Init refuses a block one byte short or
// four bytes long.
ZRP_CALLBACKS CallbacksFor(HostRecord& host, bool fourArguments = true)
{
    ZRP_CALLBACKS c{};
    c.Size = kZRPCallbacksSize;
    if (fourArguments)
        c.Arrival.v1 = OnArrivalV1;
    else
        c.Arrival.v0 = OnArrivalV0;
    c.ArrivalContext = &host;
    c.Removal = OnRemoval;
    c.RemovalContext = &host;
    return c;
}

// Stops at want bytes, end of file or an error, and may return more than want because one read
// takes up to 256 bytes; an empty result means the plug-in closed its end. It blocks while the
// other end stays open and silent.
std::vector<uint8_t> ReadSome(int fd, size_t want)
{
    std::vector<uint8_t> out;
    while (out.size() < want) {
        uint8_t buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Entry points that only the test plug-ins export, looked up by name with dlsym in SetUp.
struct TestControls {
    // Returns the test's end of the new port's connection, or -1 when no port could be made, as
    // before a successful Init.
    int (*addPort)(uint32_t);
    uint32_t (*portCount)();
    void (*setFlags)(uint16_t);
};

class ZRPTestPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The plug-in is loaded when the fixture is constructed, before SetUp, so a failed load
        // shows here with dlerror's text.
        ASSERT_TRUE(m_plugin.IsLoaded()) << dlerror();
        m_controls.addPort = m_plugin.Symbol<int (*)(uint32_t)>("ZRPTest_AddPort");
        m_controls.portCount = m_plugin.Symbol<uint32_t (*)()>("ZRPTest_PortCount");
        m_controls.setFlags = m_plugin.Symbol<void (*)(uint16_t)>("ZRPTest_SetFlags");
        ASSERT_TRUE(m_controls.addPort && m_controls.portCount && m_controls.setFlags);
        // Flags are copied into the record at negotiation, so each test starts from 0 unless it
        // sets them before Negotiate, as OwnBuffersFlagMeansStartReceiveWithoutABuffer does.
        m_controls.setFlags(0);
    }
    void TearDown() override
    {
        // Term comes before the peers close, so no plug-in thread is still using a port when its
        // other end goes.
        m_plugin.Terminate();
        for (int fd : m_peers)
            close(fd);
    }
    // Keeps the returned descriptor so TearDown closes it; a test that closes a peer itself must
    // take it out of m_peers, or TearDown closes that number a second time.
    int AddPort(uint32_t kind)
    {
        int fd = m_controls.addPort(kind);
        if (fd >= 0)
            m_peers.push_back(fd);
        return fd;
    }

    // The host record outlives the plug-in, whose threads call into it.
    HostRecord m_host;
    LoadedPlugin m_plugin{"TestLink"};
    TestControls m_controls{};
    std::vector<int> m_peers;
};

// ZRPUsesPortKinds decides from the major version alone which Arrival signature a plug-in calls;
// EveryPluginUnloadsWhenClosed chooses v0 or v1 with it.
TEST(ZRPInterface, AcceptsVersionsZeroAnyMinorAndOneZeroOnly)
{
    struct Case { uint8_t major, minor; bool supported; };
    const Case cases[] = {{0, 0, true}, {0, 9, true}, {0, 255, true}, {1, 0, true},
                          {1, 1, false}, {2, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ZRPIsSupportedVersion(c.major, c.minor), c.supported) << int(c.major) << "." << int(c.minor);
    EXPECT_FALSE(ZRPUsesPortKinds(0));
    EXPECT_TRUE(ZRPUsesPortKinds(1));
}

TEST_F(ZRPTestPlugin, GetInterfaceNegotiatesTheRecordSize)
{
    ZRP_GetInterfaceFunction get = m_plugin.GetInterface();
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr, nullptr), kZRPResultBadArgument);

    // Too small: nothing is written, the needed size is reported.
    for (uint32_t offered : {0u, 100u, kZRPInterfaceSize - 1}) {
        ZRP_INTERFACE untouched;
        // The 0xAB fill makes any byte the plug-in wrote visible; the check below reads the first
        // byte only.
        std::memset(&untouched, 0xAB, sizeof untouched);
        uint32_t size = offered;
        EXPECT_EQ(get(&untouched, &size), kZRPResultBufferTooSmall) << offered;
        EXPECT_EQ(size, kZRPInterfaceSize);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&untouched)[0], 0xAB);
    }

    // Larger than needed: exactly the record is copied and the size set back.
    struct { ZRP_INTERFACE record; uint8_t tail[16]; } big;
    // The 0xCD fill lets the tail show any write past the record.
    std::memset(&big, 0xCD, sizeof big);
    // Offers the record plus the tail, so a plug-in that copied all it was offered would overwrite
    // the tail.
    uint32_t size = kZRPInterfaceSize + sizeof big.tail;
    ASSERT_EQ(get(&big.record, &size), kZRPResultSuccess);
    EXPECT_EQ(size, kZRPInterfaceSize);
    EXPECT_EQ(big.record.Size, kZRPInterfaceSize);
    // Version 1.0, so this plug-in calls the four-argument arrival with a port kind.
    EXPECT_EQ(big.record.Version[0], 1);
    EXPECT_EQ(big.record.Version[1], 0);
    EXPECT_STREQ(big.record.Description, "Zelvor Test Link Port");
    EXPECT_NE(big.record.Init, nullptr);
    EXPECT_NE(big.record.Send, nullptr);
    for (uint8_t b : big.tail)
        EXPECT_EQ(b, 0xCD);
}

TEST_F(ZRPTestPlugin, InitChecksTheCallbackBlockAndRefusesASecondInit)
{
    // Record() refers to the copy inside m_plugin, so r stays valid for the whole test.
    ASSERT_TRUE(m_plugin.Negotiate());
    const ZRP_INTERFACE& r = m_plugin.Record();
    ZRP_CALLBACKS c = CallbacksFor(m_host);

    EXPECT_EQ(r.Init(nullptr), kZRPResultBadArgument);
    // Exactly kZRPCallbacksSize is accepted: 16, one byte short and four bytes long are all
    // refused.
    for (uint32_t wrong : {16u, kZRPCallbacksSize - 1, kZRPCallbacksSize + 4}) {
        c.Size = wrong;
        EXPECT_EQ(r.Init(&c), kZRPResultBadArgument) << wrong;
    }
    // A block refused for its size leaves the plug-in uninitialised: no ports.
    EXPECT_EQ(AddPort(kZRPPortKindEngineDevice), -1);

    c.Size = kZRPCallbacksSize;
    EXPECT_EQ(r.Init(&c), kZRPResultSuccess);
    // A second Init is refused while the first holds; after Term the plug-in accepts Init again,
    // which TermWaitsForAReaderThatClosedItsOwnPort relies on in its loop.
    EXPECT_EQ(r.Init(&c), kZRPResultAlreadyInitialised);
    EXPECT_EQ(r.Term(), kZRPResultSuccess);
    EXPECT_EQ(r.Init(&c), kZRPResultSuccess);
}

TEST_F(ZRPTestPlugin, PortCarriesBytesBothWaysUntilClosed)
{
    ASSERT_TRUE(m_plugin.Negotiate());
    const ZRP_INTERFACE& r = m_plugin.Record();
    ZRP_CALLBACKS c = CallbacksFor(m_host);
    ASSERT_EQ(r.Init(&c), kZRPResultSuccess);

    int peer = AddPort(kZRPPortKindEngineDevice);
    ASSERT_GE(peer, 0);
    // The kind given to the test port reaches the host unchanged through the four-argument
    // arrival.
    ASSERT_EQ(m_host.arrivalKinds, std::vector<uint32_t>{kZRPPortKindEngineDevice});
    ZRP_PORT port = m_host.port;
    ASSERT_NE(port, nullptr);

    // The test plug-in reports 256; the receive buffer is sized from that value.
    EXPECT_EQ(r.GetMaxPacketSize(port), 256);
    std::vector<uint8_t> buffer(r.GetMaxPacketSize(port));
    // Without kZRPFlagOwnReceiveBuffers a null buffer is refused, unlike in
    // OwnBuffersFlagMeansStartReceiveWithoutABuffer, and so is a missing receive function.
    EXPECT_EQ(r.StartReceive(port, nullptr, 0, OnReceive), kZRPResultBadArgument);
    EXPECT_EQ(r.StartReceive(port, buffer.data(), uint32_t(buffer.size()), nullptr), kZRPResultBadArgument);
    EXPECT_EQ(r.StartReceive(port, buffer.data(), uint32_t(buffer.size()), OnReceive), kZRPResultSuccess);
    // Receiving is started once per port; a second start is refused while the first runs.
    EXPECT_EQ(r.StartReceive(port, buffer.data(), uint32_t(buffer.size()), OnReceive), kZRPResultAlreadyReceiving);

    const uint8_t fromPeer[] = {0xEF, 0x51, 0x00, 0x80, 1, 2, 3};
    ASSERT_EQ(write(peer, fromPeer, sizeof fromPeer), ssize_t(sizeof fromPeer));
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.received.size() >= sizeof fromPeer; }));
    // The bytes reach the host in the order the peer wrote them, with nothing added or dropped.
    EXPECT_EQ(m_host.received, std::vector<uint8_t>(fromPeer, fromPeer + sizeof fromPeer));

    const uint8_t toPeer[] = {9, 8, 7, 6, 5};
    // Send returns the number of bytes it sent, here 5.
    EXPECT_EQ(r.Send(port, toPeer, sizeof toPeer), int32_t(sizeof toPeer));
    EXPECT_EQ(ReadSome(peer, sizeof toPeer), std::vector<uint8_t>(toPeer, toPeer + sizeof toPeer));

    // Closed by the host: the peer sees the end, and no removal callback follows.
    EXPECT_EQ(r.ClosePort(port), kZRPResultSuccess);
    EXPECT_TRUE(ReadSome(peer, 1).empty());
    EXPECT_EQ(m_controls.portCount(), 0u);
    // Once closed the port handle is dead: Send moves 0 bytes and a second ClosePort is refused as
    // a bad argument.
    EXPECT_EQ(r.Send(port, toPeer, sizeof toPeer), 0);
    EXPECT_EQ(r.ClosePort(port), kZRPResultBadArgument);
    EXPECT_TRUE(m_host.removedPorts.empty());
}

TEST_F(ZRPTestPlugin, PeerClosingReportsRemovalWithTheHostHandle)
{
    ASSERT_TRUE(m_plugin.Negotiate());
    const ZRP_INTERFACE& r = m_plugin.Record();
    ZRP_CALLBACKS c = CallbacksFor(m_host);
    ASSERT_EQ(r.Init(&c), kZRPResultSuccess);
    int peer = AddPort(kZRPPortKindBootLoader);
    ASSERT_GE(peer, 0);
    ZRP_PORT port = m_host.port;
    // A buffer of the default receive size works as well as one sized from GetMaxPacketSize.
    std::vector<uint8_t> buffer(kZRPDefaultReceiveBufferSize);
    ASSERT_EQ(r.StartReceive(port, buffer.data(), uint32_t(buffer.size()), OnReceive), kZRPResultSuccess);

    close(peer);
    // The descriptor is already closed, so TearDown must not close it again.
    m_peers.clear();
    ASSERT_TRUE(m_host.WaitFor([&] { return !m_host.removedPorts.empty(); }));
    EXPECT_EQ(m_host.removedPorts, std::vector<ZRP_PORT>{port});
    // The handle passed back is the one OnArrivalV1 stored, the address of m_host.
    EXPECT_EQ(m_host.removedHandles, std::vector<void*>{&m_host});
    // The host answers the removal with ClosePort, which frees the port.
    EXPECT_EQ(r.ClosePort(port), kZRPResultSuccess);
    EXPECT_EQ(m_controls.portCount(), 0u);
}

TEST_F(ZRPTestPlugin, RefusedPortIsFreedAtOnce)
{
    ASSERT_TRUE(m_plugin.Negotiate());
    ZRP_CALLBACKS c = CallbacksFor(m_host);
    ASSERT_EQ(m_plugin.Record().Init(&c), kZRPResultSuccess);
    // From now on every arrival refuses its port.
    m_host.arrivalAnswer = kZRPResultFailure;
    int peer = AddPort(3);
    ASSERT_GE(peer, 0);
    // The refused arrival still saw the kind it was added with.
    EXPECT_EQ(m_host.arrivalKinds, std::vector<uint32_t>{3});
    EXPECT_EQ(m_controls.portCount(), 0u);
    // The plug-in closed its end of the refused port, so the peer reads end of file.
    EXPECT_TRUE(ReadSome(peer, 1).empty());
}

TEST_F(ZRPTestPlugin, OwnBuffersFlagMeansStartReceiveWithoutABuffer)
{
    // Set before Negotiate, because the record's Flags are copied at negotiation.
    m_controls.setFlags(kZRPFlagOwnReceiveBuffers);
    ASSERT_TRUE(m_plugin.Negotiate());
    const ZRP_INTERFACE& r = m_plugin.Record();
    EXPECT_EQ(r.Flags, kZRPFlagOwnReceiveBuffers);
    ZRP_CALLBACKS c = CallbacksFor(m_host);
    ASSERT_EQ(r.Init(&c), kZRPResultSuccess);
    int peer = AddPort(kZRPPortKindApplicationLink);
    ASSERT_GE(peer, 0);
    // With the flag set, a null buffer of length 0 is accepted.
    ASSERT_EQ(r.StartReceive(m_host.port, nullptr, 0, OnReceive), kZRPResultSuccess);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(write(peer, bytes, sizeof bytes), ssize_t(sizeof bytes));
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.received.size() >= sizeof bytes; }));
    EXPECT_EQ(m_host.received, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

TEST_F(ZRPTestPlugin, TermClosesEveryOpenPort)
{
    ASSERT_TRUE(m_plugin.Negotiate());
    const ZRP_INTERFACE& r = m_plugin.Record();
    ZRP_CALLBACKS c = CallbacksFor(m_host);
    ASSERT_EQ(r.Init(&c), kZRPResultSuccess);
    int first = AddPort(kZRPPortKindEngineDevice);
    std::vector<uint8_t> buffer(256);
    // m_host.port is still the first port here; the second is never receiving, and Term must close
    // both.
    ASSERT_EQ(r.StartReceive(m_host.port, buffer.data(), 256, OnReceive), kZRPResultSuccess);
    int second = AddPort(kZRPPortKindEngineDevice);
    ASSERT_EQ(m_controls.portCount(), 2u);
    EXPECT_EQ(r.Term(), kZRPResultSuccess);
    EXPECT_EQ(m_controls.portCount(), 0u);
    EXPECT_TRUE(ReadSome(first, 1).empty());
    EXPECT_TRUE(ReadSome(second, 1).empty());
    // Term closes its ports without calling the removal callback.
    EXPECT_TRUE(m_host.removedPorts.empty());
}

// A host that closes a port from one of that port's own callbacks (as the service does when the
// peer goes), then lingers a little in the callback before returning into the plug-in.
struct SelfClosingHost {
    const ZRP_INTERFACE* record = nullptr;
    ZRP_PORT port = nullptr;
    // Atomic because the plug-in's reader thread sets these while the test thread polls them.
    std::atomic<bool> closed{false};
    std::atomic<bool> returned{false};
};
// The linger makes an early return from Term visible: returned is still false if Term did not wait
// for the callback to finish.
constexpr int kLingerMs = 20;

void CloseOwnPort(SelfClosingHost* host)
{
    // Makes a second call a no-op, for a removal callback that comes after a receive callback has
    // already closed the port.
    if (host->closed.load())
        return;
    EXPECT_EQ(host->record->ClosePort(host->port), kZRPResultSuccess);
    host->closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLingerMs));
    // Set only after the linger, just before the callback returns into plug-in code.
    host->returned = true;
}
uint32_t SelfClosingArrival(ZRP_PORT port, void* context, void** hostHandle, uint32_t)
{
    auto* host = static_cast<SelfClosingHost*>(context);
    host->port = port;
    *hostHandle = host;
    return kZRPResultSuccess;
}
uint32_t SelfClosingArrivalV0(ZRP_PORT port, void* context, void** hostHandle)
{
    return SelfClosingArrival(port, context, hostHandle, 0);
}
void CloseOnReceive(void* hostHandle, const uint8_t*, uint32_t)
{
    CloseOwnPort(static_cast<SelfClosingHost*>(hostHandle));
}
void CloseOnRemoval(ZRP_PORT, void*, void* hostHandle)
{
    CloseOwnPort(static_cast<SelfClosingHost*>(hostHandle));
}
// No receive function here; CloseOnReceive is handed to StartReceive instead.
ZRP_CALLBACKS SelfClosingCallbacks(SelfClosingHost& host)
{
    ZRP_CALLBACKS c{};
    c.Size = kZRPCallbacksSize;
    c.Arrival.v1 = SelfClosingArrival;
    c.ArrivalContext = &host;
    c.Removal = CloseOnRemoval;
    c.RemovalContext = &host;
    return c;
}

// A port's reader cannot join itself when the host closes the port from its callback; Term must
// still wait for it, or the reader runs plug-in code after the library is unloaded.
TEST_F(ZRPTestPlugin, TermWaitsForAReaderThatClosedItsOwnPort)
{
    struct Case {
        const char* name;
        bool byPeerClosing; // removal callback; otherwise receive callback
    };
    // One case closes the port from the receive callback after a byte arrives, the other from the
    // removal callback after the peer closes.
    for (const Case c : {Case{"receive", false}, Case{"removal", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_plugin.Negotiate());
        const ZRP_INTERFACE& r = m_plugin.Record();
        SelfClosingHost host;
        host.record = &r;
        ZRP_CALLBACKS callbacks = SelfClosingCallbacks(host);
        ASSERT_EQ(r.Init(&callbacks), kZRPResultSuccess);
        // Calls the control directly rather than AddPort, so the descriptor stays out of m_peers;
        // this loop closes it itself.
        int peer = m_controls.addPort(kZRPPortKindEngineDevice);
        ASSERT_GE(peer, 0);
        std::vector<uint8_t> buffer(256);
        ASSERT_EQ(r.StartReceive(host.port, buffer.data(), uint32_t(buffer.size()), CloseOnReceive), kZRPResultSuccess);
        if (c.byPeerClosing) {
            close(peer);
        } else {
            const uint8_t byte = 1;
            ASSERT_EQ(write(peer, &byte, 1), 1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!host.closed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(host.closed.load());
        // A port closed from its own callback is freed at once, before Term.
        EXPECT_EQ(m_controls.portCount(), 0u);
        EXPECT_EQ(r.Term(), kZRPResultSuccess);
        // Term must not return before the callback's linger ends.
        EXPECT_TRUE(host.returned.load()) << "Term returned while the reader still ran";
        // The receive case kept the peer open until the port was closed and Term had returned.
        if (!c.byPeerClosing)
            close(peer);
    }
}

TEST(ZRPTestPlugins, VersionZeroPluginCallsTheThreeArgumentArrival)
{
    // A version 0.9 plug-in: supported, and it calls the three-argument arrival.
    LoadedPlugin plugin("TestLinkV09");
    ASSERT_TRUE(plugin.Negotiate());
    EXPECT_EQ(plugin.Record().Version[0], 0);
    EXPECT_EQ(plugin.Record().Version[1], 9);
    EXPECT_TRUE(ZRPIsSupportedVersion(plugin.Record().Version[0], plugin.Record().Version[1]));
    HostRecord host;
    ZRP_CALLBACKS c = CallbacksFor(host, false);
    ASSERT_EQ(plugin.Record().Init(&c), kZRPResultSuccess);
    auto addPort = plugin.Symbol<int (*)(uint32_t)>("ZRPTest_AddPort");
    ASSERT_NE(addPort, nullptr);
    int peer = addPort(kZRPPortKindEngineDevice);
    ASSERT_GE(peer, 0);
    // The port was added as an engine device, but the host sees 0 because no kind reaches a
    // three-argument arrival.
    EXPECT_EQ(host.arrivalKinds, std::vector<uint32_t>{0}); // no kind passed
    EXPECT_NE(host.port, nullptr);
    close(peer);
}

// Every variant really leaves the process when its last handle goes, also after a reader closed
// its own port: nothing of it keeps running or pins it.
TEST(ZRPTestPlugins, EveryPluginUnloadsWhenClosed)
{
    // TestBadVersion is refused by a host, but it still negotiates and initialises here, so it can
    // be checked for unloading.
    for (const char* name : {"TestLink", "TestLinkV09", "TestBadVersion"}) {
        SCOPED_TRACE(name);
        {
            // The host record and the receive buffer outlive the plug-in's Term, which waits for
            // the reader that still uses them after it closed the port.
            SelfClosingHost host;
            // Declared before the plug-in, so destroyed after its Term and unload.
            std::vector<uint8_t> buffer(256);
            LoadedPlugin plugin(name);
            ASSERT_TRUE(plugin.Negotiate());
            const ZRP_INTERFACE& r = plugin.Record();
            host.record = &r;
            ZRP_CALLBACKS callbacks = SelfClosingCallbacks(host);
            // Plug-ins of major version 0 get the three-argument arrival, as the host gives them.
            if (!ZRPUsesPortKinds(r.Version[0]))
                callbacks.Arrival.v0 = SelfClosingArrivalV0;
            ASSERT_EQ(r.Init(&callbacks), kZRPResultSuccess);
            auto addPort = plugin.Symbol<int (*)(uint32_t)>("ZRPTest_AddPort");
            ASSERT_NE(addPort, nullptr);
            const int peer = addPort(kZRPPortKindEngineDevice);
            ASSERT_GE(peer, 0);
            ASSERT_EQ(r.StartReceive(host.port, buffer.data(), uint32_t(buffer.size()), CloseOnReceive),
                      kZRPResultSuccess);
            close(peer); // the removal callback closes the port from the reader
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!host.closed && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(host.closed.load());
        } // Term, then unload
        // IsResident opens with RTLD_NOLOAD, so it only finds the library if it is still mapped,
        // and does not load it again.
        EXPECT_FALSE(IsResident(name));
    }
    // These two are never initialised; only loading and unloading are checked.
    for (const char* name : {"TestBadSize", "TestNoExport"}) {
        { LoadedPlugin plugin(name); ASSERT_TRUE(plugin.IsLoaded()) << name; }
        EXPECT_FALSE(IsResident(name)) << name;
    }
}

// The plug-ins the host must refuse fail exactly where they are meant to.
TEST(ZRPTestPlugins, RefusedPluginsFailTheirCheck)
{
    LoadedPlugin badVersion("TestBadVersion");
    ASSERT_TRUE(badVersion.Negotiate());
    // Negotiation succeeds; only the version check rejects this plug-in.
    EXPECT_FALSE(ZRPIsSupportedVersion(badVersion.Record().Version[0], badVersion.Record().Version[1]));

    LoadedPlugin badSize("TestBadSize");
    ASSERT_TRUE(badSize.IsLoaded());
    ASSERT_NE(badSize.GetInterface(), nullptr);
    // The interface function exists, yet the two-step negotiation fails.
    EXPECT_FALSE(badSize.Negotiate());

    LoadedPlugin noExport("TestNoExport");
    ASSERT_TRUE(noExport.IsLoaded());
    // The library loads but has no interface function to find.
    EXPECT_EQ(noExport.GetInterface(), nullptr);
}

} // namespace
