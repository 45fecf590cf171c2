#pragma once
// Shared by the node tests: one network manager core on 127.0.0.1 (any free port, fake clock,
// fresh ZELVOR_ROOT) and scripted protocol clients that speak to it over TCP links.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/Packet.h"
#include "protocol/os/Registry.h"
#include "protocol/os/Win32Sockets.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "zuz/core/VNMCore.h"

namespace ZNodeTest {

using Bytes = std::vector<uint8_t>;

inline ZVG::CRefCountedBuffer* ToBuffer(const Bytes& bytes)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (b && !bytes.empty())
        std::memcpy(b->GetData(), bytes.data(), bytes.size());
    return b;
}

inline Bytes Serialize(const ZVG::CPacket& frame)
{
    ZVG::CRefCountedBuffer* b = frame.Serialize();
    Bytes out(b->GetData(), b->GetData() + b->GetSize());
    b->Release();
    return out;
}

// Parses a payload; false when it is not a whole frame.
inline bool Parse(const Bytes& payload, ZVG::CPacket& frame, bool messages = true)
{
    ZVG::CRefCountedBuffer* b = ToBuffer(payload);
    if (!b || !frame.ParseHeader(b))
        return false;
    return !messages || frame.ParseMessages();
}

inline uint32_t FirstCode(const Bytes& payload)
{
    ZVG::CPacket frame;
    if (!Parse(payload, frame, false))
        return 0;
    ZVG::CPacketIterator it(frame);
    return it.IsValid() ? it.GetCode() : 0;
}

inline bool IsFlowNotice(const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_TransportFlowControl; }
inline bool IsAPP(const Bytes& p) { return p.size() >= 4 && p[3] == ZVG::kFamilyAPP; }

// The state of a flow-control notice (255 on, 0 off), -1 for any other payload.
inline int NoticeState(const Bytes& p)
{
    ZVG::CPacket frame;
    if (!Parse(p, frame) || frame.GetMessageCount() != 1)
        return -1;
    auto* m = frame.GetFirstMessage();
    if (!m || m->code != ZVG::kCodeLM_TransportFlowControl)
        return -1;
    return static_cast<ZVG::CZVMessage_LM_TransportFlowControl*>(m)->state;
}

// An application frame from `from` to the destinations (and recording destinations), with the
// tag as group mask; the payload bytes carry `sequence`.
inline Bytes AppFrame(const ZVNS::DeviceID& from, const std::vector<ZVNS::DeviceID>& to, uint32_t tag,
                      uint32_t sequence, const std::vector<ZVNS::DeviceID>& recording = {}, bool announcement = false)
{
    ZVG::CPacket frame;
    uint16_t flags = uint16_t(ZVG::kFamilyAPP << 8) | ZVG::kPacketFlagAddressing | ZVG::kPacketAddressingMode4;
    if (tag)
        flags |= ZVG::kPacketFlagTag;
    if (announcement)
        flags |= ZVG::kPacketFlagSourceOnly;
    frame.SetUp(flags, tag);
    frame.SetSourceDevice(from);
    if (!announcement) {
        EXPECT_EQ(frame.ReserveDestinations(uint32_t(to.size())), ZVG::kPacketOK);
        for (const auto& d : to)
            EXPECT_EQ(frame.AddDestination(ZVNS::Endpoint(d, 0)), ZVG::kPacketOK);
        EXPECT_EQ(frame.ReserveRecordingDestinations(uint32_t(recording.size())), ZVG::kPacketOK);
        for (const auto& d : recording)
            EXPECT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(d, 0)), ZVG::kPacketOK);
    }
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(8, 1);
    if (m) {
        uint8_t* p = m->GetWritablePayload();
        for (uint32_t i = 0; i < 8; ++i)
            p[i] = uint8_t(sequence >> (8 * (i % 4)));
    }
    return Serialize(frame);
}

// A program on this computer speaking to the node over a TCP link.
class NodeClient : public ZUZ::ITCPIPLinkFrameSink {
public:
    ~NodeClient() { socket.Close(); }

    bool Connect(uint16_t port)
    {
        socket.SetTimeout(20000);
        return socket.ConnectTo("127.0.0.1", port);
    }
    void Close() { socket.Close(); }

    bool Send(const Bytes& payload)
    {
        Bytes out(payload.size() + ZUZ::kTCPIPLinkFrameOverhead);
        const uint32_t n = ZUZ::WriteTCPIPLinkFrame(payload.data(), uint32_t(payload.size()), out.data(),
                                                    uint32_t(out.size()));
        return n != 0 && socket.Send(out.data(), n) == ZVG::kSocketOk;
    }
    bool Send(const ZVG::CPacket& frame) { return Send(Serialize(frame)); }
    // Bytes already in the stream format, written as they are.
    bool SendStream(const uint8_t* bytes, size_t n) { return socket.Send(bytes, uint32_t(n)) == ZVG::kSocketOk; }
    // Shrinks the socket's receive buffer (before Connect), so that a client that stops reading
    // holds the node's output back after little.
    bool LimitReceiveBuffer(int bytes)
    {
        const int fd = socket.DuplicateHandle();
        const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }

    // The next payload that matches; frames that do not match are set aside. Empty on time-out.
    Bytes WaitFor(const std::function<bool(const Bytes&)>& match, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = received.begin(); it != received.end(); ++it) {
                if (match(*it)) {
                    Bytes found = std::move(*it);
                    received.erase(it);
                    return found;
                }
            }
            if (std::chrono::steady_clock::now() >= end)
                return {};
            ReadSome();
        }
    }
    // Whether a matching payload arrives within the time.
    bool Gets(const std::function<bool(const Bytes&)>& match, int timeoutMs) { return !WaitFor(match, timeoutMs).empty(); }
    // Drops what arrived so far.
    void Drain(int ms = 30)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            ReadSome();
        received.clear();
    }

    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override
    {
        received.emplace_back(frame->GetData(), frame->GetData() + frame->GetSize());
        frame->Release();
    }

private:
    void ReadSome()
    {
        uint8_t chunk[4096];
        uint32_t got = 0;
        if (socket.Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        if (got)
            parser.Feed(chunk, got, *this);
    }

    ZVG::CWin32TCPIPSocket socket;
    ZUZ::CTCPIPLinkFrameParser parser;
    std::deque<Bytes> received;
};

// The adapter saved as the active one ("ActiveEthernet"), or "<absent>".
inline std::u16string ActiveEthernet()
{
    char16_t name[256] = {};
    DWORD size = sizeof name;
    if (!ZVG::RegReadString(ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet, name, size))
        return u"<absent>";
    return name;
}

inline bool IsResolutionReply(const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_RootDeviceDuplicateResolutionReply; }

// One node on the fake clock. The own application is left out unless a test asks for it.
// Enough fake time for any identifier to be granted.
constexpr uint32_t kIdentityGrantMs = 800;

class NodeFixture : public ::testing::Test {
protected:
    void SetUp() override {}

    void TearDown() override
    {
        if (started)
            core->Stop();
        core.reset();
    }

    // Builds and starts the node with local links only; its own application comes from the
    // factory when one is given.
    void StartNode(bool withOwnApplication = false, ZUZ::IOwnApplicationFactory* factory = nullptr)
    {
        core = std::make_unique<ZUZ::CVNMCore>(0);
        ZUZ::CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = 0;
        s.acceptPeriodMs = 0;
        s.discoveryPeriodMs = 0;
        core->GetLinkManager().GetTCPIPLinkController().SetSettings(s);
        core->SetOwnApplicationFactory(withOwnApplication ? factory : nullptr);
        ASSERT_TRUE(core->Start());
        started = true;
        port = core->GetLinkManager().GetTCPIPLinkController().GetListenPort();
        ASSERT_NE(port, 0);
    }

    // Moves the fake clock in background steps of 50 ms, running each step.
    void Advance(uint32_t ms)
    {
        for (uint32_t done = 0; done < ms; done += ZUZ::kVNMCoreDeviceTablePeriodMs) {
            clock.AdvanceMs(ZUZ::kVNMCoreDeviceTablePeriodMs);
            core->OnBackgroundTick();
        }
    }

    uint32_t LinkCount() { return core->GetLinkManager().GetLinkCollection().GetCount(); }

    bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Connects a client and waits until its link is registered.
    void Connect(NodeClient& client)
    {
        const uint32_t before = LinkCount();
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitUntil([&] { return LinkCount() == before + 1; }));
    }

    uint32_t TableCount()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetDeviceTable().GetCount();
    }

    // Asks the node for a root identifier and runs the clock until it is granted; the reply.
    Bytes RequestIdentity(NodeClient& client, const ZVNS::DeviceID& wanted, bool fixed = false)
    {
        const uint32_t before = TableCount();
        ZVG::CPacket request;
        EXPECT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, fixed));
        EXPECT_TRUE(client.Send(request));
        EXPECT_TRUE(WaitUntil([&] { return TableCount() == before + 1; }));
        // The table waits a random delay (at most 500 ms), then a quiet time of 200 ms.
        Advance(kIdentityGrantMs);
        return client.WaitFor(IsResolutionReply);
    }

    // Resolves the root identifier through the node and declares it with the group word; answers
    // the identifier granted.
    ZVNS::DeviceID ResolveAndDeclare(NodeClient& client, const ZVNS::DeviceID& wanted, uint32_t group = 0,
                                     bool fixed = false)
    {
        const Bytes reply = RequestIdentity(client, wanted, fixed);
        ZVG::CPacket parsed;
        EXPECT_TRUE(Parse(reply, parsed));
        auto* m = static_cast<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply*>(parsed.GetFirstMessage());
        if (!m)
            return {};
        EXPECT_EQ(m->result, ZUZ::kResolutionGranted);
        const ZVNS::DeviceID granted = m->resolvedDevice;
        uint32_t words[ZVG::kLMPropertyCount] = {};
        words[ZUZ::kDeviceWordGroup] = group;
        ZVG::CPacket declare;
        EXPECT_TRUE(declare.BuildLM_DeviceDeclared(granted, ZVNS::DeviceID(), words, "Device", 0));
        EXPECT_TRUE(client.Send(declare));
        EXPECT_TRUE(WaitUntil([&] {
            ZVG::CNamedMutexLock hold(core->GetLock());
            ZUZ::CDeviceEntry* e = core->GetDeviceTable().Find(granted);
            return e && e->GetState() == ZUZ::kDeviceStateResolved;
        }));
        return granted;
    }

    ZTest::TempRoot root;
    ZTest::FakeClock clock;
    std::unique_ptr<ZUZ::CVNMCore> core;
    uint16_t port = 0;
    bool started = false;
};

} // namespace ZNodeTest
