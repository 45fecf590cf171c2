// The link-port message transport endpoint: a host endpoint talking to a device endpoint over an
// in-memory wire on a fake clock.
#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "protocol/wire/Packet.h"
#include "support/FakeClock.h"
#include "support/WaitFor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZVG::CZRPVESKMsgLinkTransportProtocol;

// Builds one frame into a buffer of the largest frame size and trims it to the length
// BuildMLTPFrame reports, so cases can hand the host exact frames, including malformed ones,
// without going through a device endpoint.
Bytes Frame(uint16_t type, const Bytes& payload)
{
    Bytes out(ZVG::kMLTPMaxFrameSize);
    uint32_t n = ZVG::BuildMLTPFrame(out.data(), out.size(), type, payload.data(), uint32_t(payload.size()));
    out.resize(n);
    return out;
}

// Joins several frames into one byte run, so a single delivery carries frames back to back and the
// parser must find each boundary itself.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Deterministic bytes where byte i is seed + 7*i truncated to 8 bits; with seed 9 that is 9, 16,
// 23, and so on. Different seeds keep payloads of equal length distinguishable.
Bytes Pattern(size_t n, uint8_t seed = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

// ---- Two endpoints over an in-memory wire --------------------------------------------------

struct Recorder : ZVG::IMessageLinkTransportProtocolHandler {
    // Every OnData payload is copied, so the order and content of delivered frames can be compared
    // after the pointer is gone.
    std::vector<Bytes> data;
    std::vector<bool> linkStates;
    std::vector<bool> sendEnables;
    std::vector<std::pair<Bytes, Bytes>> bootLoaderData; // message, address

    void OnData(const uint8_t* payload, uint32_t length) override { data.emplace_back(payload, payload + length); }
    void OnBootLoaderData(const uint8_t* message, uint32_t length, const uint8_t* address) override
    {
        // The address is copied as exactly six bytes, matching the six address bytes the provider
        // writes.
        bootLoaderData.emplace_back(Bytes(message, message + length), Bytes(address, address + 6));
    }
    void OnLinkState(bool up) override { linkStates.push_back(up); }
    void OnSendEnable(bool enabled) override { sendEnables.push_back(enabled); }
};

struct Provider : ZVG::IMLTPDeviceInformationProvider {
    std::vector<uint8_t> reasons;
    // When false, GetDeviceInformation reports failure and writes nothing.
    bool hasInformation = true;
    bool giveUp = false;
    // Counts every ShouldGiveUp call, whatever it answers, so a case can check when the device
    // starts asking.
    int giveUpQuestions = 0;

    void OnEnterBootLoader(uint8_t reason) override { reasons.push_back(reason); }
    // Layout written: byte 0 is 1, byte 1 is 0, bytes 2 to 7 the address A0 to A5, and from byte 8
    // a boot loader message of kMLTPBootLoaderMessageSize bytes, each equal to its index. The
    // caller's buffer must hold 8 plus that size. HostHandlesEachDeviceMessage shows the host
    // rejects the block when byte 0 is 0.
    bool GetDeviceInformation(uint8_t* info) override
    {
        if (!hasInformation)
            return false;
        info[0] = 1;
        info[1] = 0;
        for (int i = 0; i < 6; ++i)
            info[2 + i] = uint8_t(0xA0 + i);
        for (uint32_t i = 0; i < ZVG::kMLTPBootLoaderMessageSize; ++i)
            info[8 + i] = uint8_t(i);
        return true;
    }
    bool ShouldGiveUp() override
    {
        ++giveUpQuestions;
        return giveUp;
    }
};

// The wire: what each side wrote and has not been delivered yet. The host's plug-in record
// points here through the port handle.
struct Wire {
    // Bytes the host endpoint wrote through the plug-in's Send wait in toDevice; bytes the device
    // endpoint wrote through DeviceSend wait in toHost.
    Bytes toDevice;
    Bytes toHost;
    std::optional<int32_t> hostSendAnswer; // none: write everything; otherwise the plug-in's answer
    int closeCalls = 0;
    // Returned by GetMaxPacketSize; with 0 the host falls back to kZRPDefaultReceiveBufferSize,
    // with 64 its buffer is 64 bytes.
    uint16_t maxPacketSize = 0;
};

// The port handle is the Wire passed as the third argument to Init. When hostSendAnswer is set,
// that value is returned and nothing is stored, so with 0 the device hears nothing from the host;
// otherwise all n bytes are queued and n is reported.
int32_t WireSend(ZRP_PORT port, const uint8_t* data, uint32_t n)
{
    auto* wire = static_cast<Wire*>(port);
    if (wire->hostSendAnswer)
        return *wire->hostSendAnswer;
    wire->toDevice.insert(wire->toDevice.end(), data, data + n);
    return int32_t(n);
}
// Counts closes so cases can check that the port is closed once and only by the right call.
uint32_t WireClose(ZRP_PORT port)
{
    ++static_cast<Wire*>(port)->closeCalls;
    return kZRPResultSuccess;
}
uint16_t WireMaxPacket(ZRP_PORT port)
{
    return static_cast<Wire*>(port)->maxPacketSize;
}
// Device writes always land on the wire and are reported with 1; the device side has no failing
// variant here.
uint32_t DeviceSend(void* context, const uint8_t* data, uint32_t n)
{
    auto* wire = static_cast<Wire*>(context);
    wire->toHost.insert(wire->toHost.end(), data, data + n);
    return 1;
}

// The table starts zeroed with its Size set; Flags decides whether the plug-in owns its receive
// buffers or reads into the endpoint's buffer.
ZRP_INTERFACE WireInterface(uint16_t flags)
{
    ZRP_INTERFACE r{};
    r.Size = kZRPInterfaceSize;
    r.Send = WireSend;
    r.ClosePort = WireClose;
    r.GetMaxPacketSize = WireMaxPacket;
    r.Flags = flags;
    return r;
}

class MLTPLink : public ::testing::Test {
protected:
    // Default: the plug-in owns its receive buffers and the device asks for keep-alive.
    void SetUp() override { StartEndpoints(kZRPFlagOwnReceiveBuffers, true); }

    // Replaces both endpoints, destroying any earlier pair. Cases that loop reset the recorders
    // and wire first, because the new endpoints report into and write to them. Both endpoints
    // share one wait recorder, so m_waits holds waits from either side in the order they happen
    // instead of sleeping.
    void StartEndpoints(uint16_t flags, bool deviceWantsKeepAlive)
    {
        m_plugin = WireInterface(flags);
        m_host = std::make_unique<CZRPVESKMsgLinkTransportProtocol>();
        m_device = std::make_unique<CZRPVESKMsgLinkTransportProtocol>();
        ASSERT_TRUE(m_host->Init(&m_hostSide, &m_plugin, &m_wire));
        ASSERT_TRUE(m_device->InitDevice(&m_deviceSide, DeviceSend, &m_wire, &m_provider, deviceWantsKeepAlive));
        auto record = [this](uint32_t ms) { m_waits.push_back(ms); };
        m_host->SetWaitFunction(record);
        m_device->SetWaitFunction(record);
    }

    // Delivers what is on the wire, in pieces of m_chunk, until both directions are quiet.
    void Pump()
    {
        // At most 20 rounds, so a pair that keeps answering each other cannot loop forever. Each
        // direction's pending bytes are swapped out before delivery, so replies written during
        // delivery wait for the next round instead of growing the vector being read.
        for (int round = 0; round < 20 && !(m_wire.toHost.empty() && m_wire.toDevice.empty()); ++round) {
            Bytes toHost;
            toHost.swap(m_wire.toHost);
            Deliver(*m_host, toHost, true);
            Bytes toDevice;
            toDevice.swap(m_wire.toDevice);
            Deliver(*m_device, toDevice, false);
        }
    }
    // Cuts the bytes into pieces of at most m_chunk; with the default SIZE_MAX each direction
    // arrives in one piece.
    void Deliver(CZRPVESKMsgLinkTransportProtocol& to, const Bytes& bytes, bool host)
    {
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min(m_chunk, bytes.size() - at);
            // Without kZRPFlagOwnReceiveBuffers the host reads from its own receive buffer: the
            // bytes are copied there and OnReceive gets a null pointer with the count. Each read
            // is clamped to the buffer size, so a frame longer than the buffer arrives over
            // several calls.
            if (host && !(m_plugin.Flags & kZRPFlagOwnReceiveBuffers)) {
                // The plug-in reads into the endpoint's buffer, never more than it holds.
                n = std::min<size_t>(n, to.GetReceiveBufferSize());
                std::memcpy(to.GetReceiveBuffer(), bytes.data() + at, n);
                to.OnReceive(nullptr, uint32_t(n));
            } else {
                // The piece gets its own copy so the endpoint sees exactly n bytes and nothing
                // after them.
                Bytes piece(bytes.begin() + at, bytes.begin() + at + n);
                to.OnReceive(piece.data(), uint32_t(piece.size()));
            }
            at += n;
        }
    }
    // Device hello on its timer, host answer: both up.
    void Connect()
    {
        // One millisecond past the interval: HelloConnectsBothEnds shows that exactly the interval
        // sends no hello.
        m_clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs + 1);
        m_device->Tick();
        Pump();
        ASSERT_TRUE(m_host->IsConnected());
        ASSERT_TRUE(m_device->IsConnected());
    }
    // Raw bytes as if from the device, bypassing the device endpoint.
    void HostReceives(const Bytes& bytes) { Deliver(*m_host, bytes, true); }

    ZTest::FakeClock m_clock;
    Wire m_wire;
    ZRP_INTERFACE m_plugin{};
    Recorder m_hostSide;
    Recorder m_deviceSide;
    Provider m_provider;
    std::vector<uint32_t> m_waits;
    size_t m_chunk = SIZE_MAX;
    // Declared last, so destroyed first, before the wire, interface, recorders and provider they
    // point to.
    std::unique_ptr<CZRPVESKMsgLinkTransportProtocol> m_host;
    std::unique_ptr<CZRPVESKMsgLinkTransportProtocol> m_device;
};

TEST_F(MLTPLink, HelloConnectsBothEnds)
{
    // The two roles start in different named states: the host kDisconnected, the device
    // kNotConnected.
    EXPECT_EQ(m_host->GetConnectionState(), CZRPVESKMsgLinkTransportProtocol::kDisconnected);
    EXPECT_EQ(m_device->GetConnectionState(), CZRPVESKMsgLinkTransportProtocol::kNotConnected);
    // No hello before the interval has passed.
    m_clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs);
    m_device->Tick();
    EXPECT_TRUE(m_wire.toHost.empty());

    Connect();
    EXPECT_EQ(m_hostSide.linkStates, std::vector<bool>{true});
    EXPECT_EQ(m_deviceSide.linkStates, std::vector<bool>{true});
    // The fixture's device was set up with deviceWantsKeepAlive true, and after connecting the
    // host reports keep-alive wanted.
    EXPECT_TRUE(m_host->IsKeepAliveWanted());
}

TEST_F(MLTPLink, FramesRoundTripOnlyWhileConnected)
{
    const Bytes small = Pattern(6);
    const Bytes largest = Pattern(ZVG::kMLTPMaxPayload, 9);
    // Data before the hello is ignored on both sides.
    EXPECT_TRUE(m_device->SendData(small.data(), uint32_t(small.size())));
    Pump();
    EXPECT_TRUE(m_hostSide.data.empty());

    Connect();
    EXPECT_TRUE(m_host->SendData(largest.data(), uint32_t(largest.size())));
    EXPECT_TRUE(m_device->SendData(small.data(), uint32_t(small.size())));
    // The reference-counted overload; the case drops the reference from Create right after handing
    // the buffer over.
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(3);
    std::memcpy(buffer->GetData(), "\x01\x02\x03", 3);
    EXPECT_TRUE(m_device->SendData(buffer));
    buffer->Release();
    Pump();
    EXPECT_EQ(m_deviceSide.data, std::vector<Bytes>{largest});
    EXPECT_EQ(m_hostSide.data, (std::vector<Bytes>{small, Bytes{1, 2, 3}}));

    // One byte over the largest payload is refused before anything is written to the port.
    const Bytes tooLong = Pattern(ZVG::kMLTPMaxPayload + 1);
    EXPECT_FALSE(m_host->SendData(tooLong.data(), uint32_t(tooLong.size())));
    EXPECT_TRUE(m_wire.toDevice.empty());
}

TEST_F(MLTPLink, ChunkedAndByteAtATimeDeliveryGiveTheSameResult)
{
    // Chunk sizes from single bytes up to 1428 cut frames at many different boundaries; all must
    // give the same frames with none dropped.
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(64), size_t(1428)}) {
        SCOPED_TRACE(chunk);
        m_hostSide = Recorder();
        m_deviceSide = Recorder();
        m_wire = Wire();
        // Keep-alive is off here so only the queued data frames cross the wire.
        StartEndpoints(kZRPFlagOwnReceiveBuffers, false);
        m_chunk = chunk;
        Connect();
        const Bytes a = Pattern(1), b = Pattern(700, 1), c = Pattern(1420, 2);
        // Both directions are queued before any delivery, so each side parses the other's frames
        // while its own are in flight.
        for (const Bytes* p : {&a, &b, &c}) {
            EXPECT_TRUE(m_device->SendData(p->data(), uint32_t(p->size())));
            EXPECT_TRUE(m_host->SendData(p->data(), uint32_t(p->size())));
        }
        Pump();
        EXPECT_EQ(m_hostSide.data, (std::vector<Bytes>{a, b, c}));
        EXPECT_EQ(m_deviceSide.data, (std::vector<Bytes>{a, b, c}));
        EXPECT_EQ(m_host->GetDroppedFrameCount(), 0u);
    }
}

TEST_F(MLTPLink, HostReadsFromItsReceiveBufferWhenThePluginHasNone)
{
    // Flags 0 with a max packet size of 0: the host allocates a buffer of the default size and the
    // plug-in reads into it.
    m_wire.maxPacketSize = 0;
    StartEndpoints(0, true);
    EXPECT_EQ(m_host->GetReceiveBufferSize(), kZRPDefaultReceiveBufferSize);
    Connect();
    const Bytes big = Pattern(1400, 4);
    EXPECT_TRUE(m_device->SendData(big.data(), uint32_t(big.size())));
    Pump();
    EXPECT_EQ(m_hostSide.data, std::vector<Bytes>{big});

    // A plug-in claiming more bytes than the buffer holds gets no read past it.
    m_host->OnReceive(nullptr, m_host->GetReceiveBufferSize() + 100);

    // The plug-in's interface outlives the link, whose end closes the port through it.
    ZRP_INTERFACE ownBuffers = WireInterface(kZRPFlagOwnReceiveBuffers);
    // With its own receive buffers the plug-in needs no endpoint buffer, so none is reported.
    CZRPVESKMsgLinkTransportProtocol own;
    ASSERT_TRUE(own.Init(&m_hostSide, &ownBuffers, &m_wire));
    EXPECT_EQ(own.GetReceiveBuffer(), nullptr);
    // A nonzero max packet size sets the receive buffer size: 64 here gives 64 bytes.
    m_wire.maxPacketSize = 64;
    CZRPVESKMsgLinkTransportProtocol sized;
    ASSERT_TRUE(sized.Init(&m_hostSide, &m_plugin, &m_wire));
    EXPECT_EQ(sized.GetReceiveBufferSize(), 64u);
}

TEST_F(MLTPLink, FlowControlPausesAndResumesTheHost)
{
    Connect();
    // Payload {0} pauses sending and {1} resumes it; the two-byte {0, 1} frame brings no event, so
    // two events follow from three frames.
    HostReceives(Concat({Frame(ZVG::kMLTPFlowControl, {0}), Frame(ZVG::kMLTPFlowControl, {0, 1}),
                         Frame(ZVG::kMLTPFlowControl, {1})}));
    EXPECT_EQ(m_hostSide.sendEnables, (std::vector<bool>{false, true}));
}

TEST_F(MLTPLink, HostGivesUpOnASilentDeviceThatAskedForKeepAlive)
{
    struct Case { bool wantKeepAlive; uint32_t silenceMs; bool down; };
    // A device that wants keep-alive may stay silent 1000 ms and still be up; 1001 ms brings the
    // link down. A device that does not want keep-alive stays up even after 60000 ms.
    for (Case c : {Case{true, 1000, false}, Case{true, 1001, true}, Case{true, 1100, true},
                   Case{false, 60000, false}}) {
        SCOPED_TRACE(testing::Message() << c.wantKeepAlive << " " << c.silenceMs);
        m_hostSide = Recorder();
        m_deviceSide = Recorder();
        m_wire = Wire();
        StartEndpoints(kZRPFlagOwnReceiveBuffers, c.wantKeepAlive);
        Connect();
        m_clock.AdvanceMs(c.silenceMs);
        m_host->Tick();
        EXPECT_EQ(m_host->IsConnected(), !c.down);
        // Going down is reported once as false after the initial true.
        EXPECT_EQ(m_hostSide.linkStates, c.down ? (std::vector<bool>{true, false}) : std::vector<bool>{true});
        m_host->Tick(); // reported once only
        EXPECT_EQ(m_hostSide.linkStates.size(), c.down ? 2u : 1u);
    }
}

TEST_F(MLTPLink, KeepAliveKeepsTheLinkUpAndItsLossBringsTheDeviceDown)
{
    Connect();
    // Answered keep-alives: both stay up for as long as the test runs.
    for (int i = 0; i < 10; ++i) {
        // Each step is just over half the keep-alive period, so ten steps span about five periods
        // with the device and host ticking and the wire pumped each time.
        m_clock.AdvanceMs(ZVG::kMLTPDeviceKeepAliveMs / 2 + 1);
        m_device->Tick();
        m_host->Tick();
        Pump();
    }
    EXPECT_TRUE(m_host->IsConnected());
    EXPECT_TRUE(m_device->IsConnected());

    // The host stops answering: the device sends one keep-alive, waits, gives up, says hello.
    m_wire.hostSendAnswer = 0;
    m_clock.AdvanceMs(ZVG::kMLTPDeviceKeepAliveMs + 1);
    m_device->Tick();
    Pump();
    // The device still counts itself up exactly kMLTPDeviceKeepAliveMs after its keep-alive; one
    // more millisecond and it drops to kNotConnected.
    m_clock.AdvanceMs(ZVG::kMLTPDeviceKeepAliveMs);
    m_device->Tick();
    EXPECT_TRUE(m_device->IsConnected());
    m_clock.AdvanceMs(1);
    m_device->Tick();
    EXPECT_EQ(m_device->GetConnectionState(), CZRPVESKMsgLinkTransportProtocol::kNotConnected);
    EXPECT_EQ(m_deviceSide.linkStates, (std::vector<bool>{true, false}));

    // The host may answer again: the next hello brings both up; the host reports the restart.
    m_wire.hostSendAnswer.reset();
    m_clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs + 1);
    m_device->Tick();
    Pump();
    EXPECT_TRUE(m_device->IsConnected());
    // The host saw the link go down and come back up with the new hello.
    EXPECT_EQ(m_hostSide.linkStates, (std::vector<bool>{true, false, true}));
    // The only wait in the whole case is the restart gap.
    EXPECT_EQ(m_waits, std::vector<uint32_t>{ZVG::kMLTPRestartGapMs});
}

TEST_F(MLTPLink, HostHandlesEachDeviceMessage)
{
    Connect();
    // Drops the hello answer and anything else queued, so later checks see only what these frames
    // cause.
    m_wire.toDevice.clear();
    const Bytes address = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // Built through the provider so it has the layout the host expects; clearing byte 0 makes it
    // not valid.
    Bytes info(ZVG::kMLTPDeviceInformationSize);
    m_provider.GetDeviceInformation(info.data());
    Bytes notValid = info;
    notValid[0] = 0;

    // Ignored: a hello of the wrong size, device information of the wrong size or not valid.
    HostReceives(Concat({Frame(ZVG::kMLTPHello, {1, 0}), Frame(ZVG::kMLTPDeviceInformation, Bytes(219, 1)),
                         Frame(ZVG::kMLTPDeviceInformation, notValid)}));
    EXPECT_TRUE(m_wire.toDevice.empty());
    EXPECT_TRUE(m_hostSide.bootLoaderData.empty());
    EXPECT_EQ(m_hostSide.linkStates, std::vector<bool>{true});

    HostReceives(Frame(ZVG::kMLTPDeviceInformation, info));
    ASSERT_EQ(m_hostSide.bootLoaderData.size(), 1u);
    // The host hands over the bytes from offset 8 as the message and bytes 2 to 7 as the address.
    EXPECT_EQ(m_hostSide.bootLoaderData[0].first, Bytes(info.begin() + 8, info.end()));
    EXPECT_EQ(m_hostSide.bootLoaderData[0].second, address);

    HostReceives(Frame(ZVG::kMLTPEnteringBootLoader, {}));
    EXPECT_EQ(m_waits, std::vector<uint32_t>{ZVG::kMLTPEnteringBootLoaderWaitMs});

    // Wait(0) polls without blocking; only a device acknowledge sets the event.
    EXPECT_FALSE(m_host->GetAcknowledgeEvent().Wait(0));
    HostReceives(Frame(ZVG::kMLTPDeviceAcknowledge, {}));
    EXPECT_TRUE(m_host->GetAcknowledgeEvent().Wait(0));

    HostReceives(Frame(ZVG::kMLTPDisconnect, {}));
    EXPECT_EQ(m_hostSide.linkStates, (std::vector<bool>{true, false}));
    // Keep-alive and data count only while connected.
    HostReceives(Concat({Frame(ZVG::kMLTPKeepAlive, {}), Frame(ZVG::kMLTPDeviceData, {1})}));
    EXPECT_TRUE(m_wire.toDevice.empty());
    EXPECT_TRUE(m_hostSide.data.empty());
}

TEST_F(MLTPLink, EnterBootLoaderReachesTheDeviceAndItsInformationComesBack)
{
    Connect();
    // The request crosses the wire; the device calls its provider with reason 1, then sends its
    // information back.
    EXPECT_TRUE(m_host->EnterBootLoader());
    Pump();
    // Device: announces the boot loader, waits, tells its provider, sends its information.
    EXPECT_EQ(m_provider.reasons, std::vector<uint8_t>{1});
    // Both endpoints share the recorder, so the device's boot loader wait comes first and the
    // host's wait on the device's announcement second.
    EXPECT_EQ(m_waits, (std::vector<uint32_t>{ZVG::kMLTPDeviceBootLoaderWaitMs, ZVG::kMLTPEnteringBootLoaderWaitMs}));
    ASSERT_EQ(m_hostSide.bootLoaderData.size(), 1u);
    EXPECT_EQ(m_hostSide.bootLoaderData[0].second, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

    // A device without information answers a single 0 byte, which the host ignores.
    m_provider.hasInformation = false;
    // The host asks for information again; the provider now fails, so the host gets nothing it
    // reports.
    EXPECT_TRUE(m_host->SendFrame(ZVG::kMLTPSendDeviceInformation, nullptr, 0));
    Pump();
    EXPECT_EQ(m_hostSide.bootLoaderData.size(), 1u);
}

TEST_F(MLTPLink, DeviceAsksItsProviderAfterTooManyUnansweredHellos)
{
    m_wire.hostSendAnswer = 0; // the host never answers
    // The provider is asked only once the unanswered hellos pass kMLTPMaxUnansweredHellos, then on
    // every further hello: with a limit of N, hello N+1 makes 1 question and hello N+2 makes 2.
    // giveUp turns on after the first question, so the second one returns true and the device
    // enters its boot loader.
    for (uint32_t i = 1; i <= ZVG::kMLTPMaxUnansweredHellos + 2; ++i) {
        m_clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs + 1);
        m_device->Tick();
        Pump();
        EXPECT_EQ(m_provider.giveUpQuestions, int(i > ZVG::kMLTPMaxUnansweredHellos ? i - ZVG::kMLTPMaxUnansweredHellos : 0));
        if (i == ZVG::kMLTPMaxUnansweredHellos + 1)
            m_provider.giveUp = true;
    }
    EXPECT_EQ(m_provider.reasons, std::vector<uint8_t>{1});
    EXPECT_FALSE(m_device->IsConnected());
}

TEST_F(MLTPLink, FailedPluginWritesFailTheSendAndLeaveTheStateAlone)
{
    Connect();
    const Bytes payload = Pattern(10);
    // A write of 4 bytes is shorter than the frame holding a 10-byte payload, so it counts as
    // failed like 0 and -1.
    for (int32_t answer : {0, -1, 4}) { // nothing, an error, a part of the frame
        m_wire.hostSendAnswer = answer;
        EXPECT_FALSE(m_host->SendData(payload.data(), uint32_t(payload.size()))) << answer;
    }
    // Failed writes change nothing about the link.
    EXPECT_TRUE(m_host->IsConnected());
}

TEST(MLTPEndpoint, InitChecksItsArgumentsAndTermClosesThePortOnce)
{
    Wire wire;
    Recorder handler;
    ZRP_INTERFACE plugin = WireInterface(0);
    CZRPVESKMsgLinkTransportProtocol endpoint;
    // Init refuses a null handler, a null interface, a null port or an interface without Send, and
    // a refused Init leaves nothing to send on.
    EXPECT_FALSE(endpoint.Init(nullptr, &plugin, &wire));
    EXPECT_FALSE(endpoint.Init(&handler, nullptr, &wire));
    EXPECT_FALSE(endpoint.Init(&handler, &plugin, nullptr));
    ZRP_INTERFACE noSend = plugin;
    noSend.Send = nullptr;
    EXPECT_FALSE(endpoint.Init(&handler, &noSend, &wire));
    EXPECT_FALSE(endpoint.SendFrame(ZVG::kMLTPHelloAnswer, nullptr, 0));

    ASSERT_TRUE(endpoint.Init(&handler, &plugin, &wire));
    // A second Init on an endpoint already set up is refused.
    EXPECT_FALSE(endpoint.Init(&handler, &plugin, &wire));
    endpoint.Term();
    // Term is idempotent: the port is closed once, the receive buffer is gone and sends fail
    // afterwards.
    endpoint.Term();
    EXPECT_EQ(wire.closeCalls, 1);
    EXPECT_EQ(endpoint.GetReceiveBuffer(), nullptr);
    EXPECT_FALSE(endpoint.SendFrame(ZVG::kMLTPHelloAnswer, nullptr, 0));
}

TEST(MLTPEndpoint, ReleaseLetsGoOfThePortWithoutClosingIt)
{
    Wire wire;
    Recorder handler;
    ZRP_INTERFACE plugin = WireInterface(0);
    {
        CZRPVESKMsgLinkTransportProtocol endpoint;
        ASSERT_TRUE(endpoint.Init(&handler, &plugin, &wire));
        // Release leaves the endpoint not set up without calling ClosePort, so a following Term
        // has nothing to close.
        endpoint.Release();
        EXPECT_FALSE(endpoint.IsSetUp());
        EXPECT_EQ(endpoint.GetReceiveBuffer(), nullptr);
        EXPECT_FALSE(endpoint.SendFrame(ZVG::kMLTPHelloAnswer, nullptr, 0));
        endpoint.Term(); // nothing left to close
        EXPECT_TRUE(wire.toDevice.empty());

        // Set up again on another port, it closes that one as usual.
        ASSERT_TRUE(endpoint.Init(&handler, &plugin, &wire));
    }
    // The one close comes from the endpoint set up again and destroyed at the end of the scope.
    EXPECT_EQ(wire.closeCalls, 1);
}

// A plug-in whose Send takes a while and which notes a ClosePort arriving during a Send.
struct SlowWire {
    // Atomic because the sender thread, the releaser thread and the terminating thread all read
    // and write these flags.
    std::atomic<bool> sending{false};
    std::atomic<bool> release{false};
    std::atomic<bool> closedDuringSend{false};
    std::atomic<int> closeCalls{0};
    std::atomic<int> sends{0};
};

// Blocks until release is set, or for at most 30 seconds so a failing case still ends, then
// reports the whole frame written.
int32_t SlowSend(ZRP_PORT port, const uint8_t*, uint32_t n)
{
    auto* wire = static_cast<SlowWire*>(port);
    wire->sends.fetch_add(1);
    wire->sending = true;
    // The send lasts until the case lets it end, so the case cannot miss it however late it looks.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!wire->release && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wire->sending = false;
    return int32_t(n);
}
// A close arriving while a send is still running is recorded, which is what the case checks never
// happens.
uint32_t SlowClose(ZRP_PORT port)
{
    auto* wire = static_cast<SlowWire*>(port);
    if (wire->sending)
        wire->closedDuringSend = true;
    wire->closeCalls.fetch_add(1);
    return kZRPResultSuccess;
}

TEST(MLTPEndpoint, TermWaitsForAFrameBeingWrittenBeforeClosingThePort)
{
    SlowWire wire;
    Recorder handler;
    ZRP_INTERFACE plugin{};
    plugin.Size = kZRPInterfaceSize;
    plugin.Send = SlowSend;
    plugin.ClosePort = SlowClose;
    // No GetMaxPacketSize is given; the plug-in owns its receive buffers.
    plugin.Flags = kZRPFlagOwnReceiveBuffers;
    CZRPVESKMsgLinkTransportProtocol endpoint;
    ASSERT_TRUE(endpoint.Init(&handler, &plugin, &wire));

    std::atomic<bool> sent{false};
    // The sender thread ends up blocked inside SlowSend until it is released.
    std::thread sender([&] { sent = endpoint.SendFrame(ZVG::kMLTPHostData, nullptr, 0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Spins for up to 5 seconds until the send has begun, so Term starts with a frame in flight.
    while (!wire.sending && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(wire.sending.load());
    // The send ends once Term waits for it (this thread sleeps in Term).
    const pid_t terminating = ::gettid();
    std::thread releaser([&] {
        ZTest::WaitFor([&] { return ZTest::ThreadSleeps(terminating); }, 30000);
        wire.release = true;
    });
    endpoint.Term();
    releaser.join();
    sender.join();
    // The in-flight send succeeds, the close comes after it and happens once.
    EXPECT_TRUE(sent.load());
    EXPECT_FALSE(wire.closedDuringSend.load());
    EXPECT_EQ(wire.closeCalls.load(), 1);
    // Nothing is written to the closed port.
    EXPECT_FALSE(endpoint.SendFrame(ZVG::kMLTPHostData, nullptr, 0));
    // The send after Term is refused without reaching the plug-in.
    EXPECT_EQ(wire.sends.load(), 1);
}

} // namespace
