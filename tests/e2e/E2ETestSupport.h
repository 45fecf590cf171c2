#pragma once
// Shared by the multi-node tests: bounded waits, parsing of the frames programs receive, and the
// application frames an output sends.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../zuz/VNMCoreTestSupport.h"

namespace ZE2E {

using ZNodeTest::Bytes;
using SteadyClock = std::chrono::steady_clock;

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Polls the condition until it holds or the time is up; whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 5)
{
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (SteadyClock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

inline long long MsSince(SteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Parses p when its first message has the code; m points into frame.
template <class M>
bool ParseFirst(const Bytes& p, uint32_t code, ZVG::CPacket& frame, M*& m)
{
    if (ZNodeTest::FirstCode(p) != code || !ZNodeTest::Parse(p, frame))
        return false;
    m = static_cast<M*>(frame.GetFirstMessage());
    return m != nullptr;
}

// -1: not a global clock notice; else its flag1 (1: the sending node's own clock).
inline int ClockKind(const Bytes& p)
{
    ZVG::CPacket f;
    ZVG::CZVMessage_LM_GlobalSynchronizedClock* m = nullptr;
    if (!ParseFirst(p, ZVG::kCodeLM_GlobalSynchronizedClock, f, m))
        return -1;
    return m->flag1 ? 1 : 0;
}

// Frame flags of an output's application frame: family, addressing mode 4 and the medium priority
// the Ethernet transport queues it by.
constexpr uint16_t kOutputFrameFlags = 0x3784;
constexpr uint32_t kOutputPayload = 48;

// An application frame as an output sends it, its payload numbered by `sequence`.
inline Bytes OutputFrame(const ZVNS::DeviceID& from, const ZVNS::DeviceID& to, uint32_t sequence)
{
    ZVG::CPacket frame;
    frame.SetUp(kOutputFrameFlags, 0);
    frame.SetSourceDevice(from);
    EXPECT_EQ(frame.ReserveDestinations(1), ZVG::kPacketOK);
    EXPECT_EQ(frame.AddDestination(ZVNS::Endpoint(to, 0)), ZVG::kPacketOK);
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(kOutputPayload, 1);
    if (m) {
        uint8_t* p = m->GetWritablePayload();
        for (uint32_t i = 0; i < kOutputPayload; ++i)
            p[i] = uint8_t((sequence >> (8 * (i % 4))) + i);
    }
    return ZNodeTest::Serialize(frame);
}

// Takes the rest of a declaration after the identity request: waits for the identity granted,
// declares it and waits until the node announces it. The identifier (null on failure).
inline ZVNS::DeviceID FinishDeviceDeclaration(ZNodeTest::NodeClient& client, int identityWaitMs, int answerWaitMs)
{
    const Bytes reply = client.WaitFor(ZNodeTest::IsResolutionReply, identityWaitMs);
    ZVG::CPacket parsed;
    ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply* m = nullptr;
    if (!ParseFirst(reply, ZVG::kCodeLM_RootDeviceDuplicateResolutionReply, parsed, m)) {
        ADD_FAILURE() << "no identity granted";
        return {};
    }
    EXPECT_EQ(m->result, ZUZ::kResolutionGranted);
    const ZVNS::DeviceID granted = m->resolvedDevice;
    uint32_t words[ZVG::kLMPropertyCount] = {};
    ZVG::CPacket declare;
    EXPECT_TRUE(declare.BuildLM_DeviceDeclared(granted, ZVNS::DeviceID(), words, "Device", 0));
    EXPECT_TRUE(client.Send(declare));
    // The node announces the device to its programs once it is in its table.
    EXPECT_TRUE(client.Gets(
        [&](const Bytes& b) {
            ZVG::CPacket f;
            ZVG::CZVMessage_SM_DeviceDeclarationXXX* d = nullptr;
            return ParseFirst(b, ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared, f, d) && d->device == granted;
        },
        answerWaitMs))
        << "the node did not announce " << granted.ToString();
    return granted;
}

// Asks the node for the identity, then declares what was granted; the identifier (null on failure).
inline ZVNS::DeviceID DeclareDevice(ZNodeTest::NodeClient& client, const ZVNS::DeviceID& wanted, int identityWaitMs,
                                    int answerWaitMs)
{
    ZVG::CPacket request;
    EXPECT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(wanted, false));
    EXPECT_TRUE(client.Send(request));
    return FinishDeviceDeclaration(client, identityWaitMs, answerWaitMs);
}

// Sends `count` output frames numbered from `first` and collects what the receiver gets within
// the time. Over a lossy network a sender gives its peer up after four unanswered transmissions
// of one frame and drops what waited for it, so frames may be missing; what arrives is checked
// to be the sent frames, in order, each once. Answers the numbers (offsets from first) that did
// not arrive.
inline std::vector<uint32_t> StreamAllowingGiveUp(ZNodeTest::NodeClient& sender, ZNodeTest::NodeClient& receiver,
                                                  const ZVNS::DeviceID& from, const ZVNS::DeviceID& to,
                                                  uint32_t first, uint32_t count, int timeoutMs)
{
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < count; ++i) {
        sent.push_back(OutputFrame(from, to, first + i));
        EXPECT_TRUE(sender.Send(sent.back())) << "frame " << i;
    }
    std::vector<bool> arrived(count, false);
    uint32_t next = 0; // every frame before this one has arrived or was skipped for good
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (next < count && SteadyClock::now() < deadline) {
        const Bytes p = receiver.WaitFor(ZNodeTest::IsAPP, 200);
        if (p.empty())
            continue;
        uint32_t at = next;
        while (at < count && sent[at] != p)
            ++at;
        EXPECT_LT(at, count) << "a frame arrived out of order, twice, or was never sent (after frame " << next
                             << ")";
        if (at == count)
            continue;
        arrived[at] = true;
        next = at + 1;
    }
    EXPECT_FALSE(receiver.Gets(ZNodeTest::IsAPP, 300)) << "a frame came twice";
    std::vector<uint32_t> missing;
    for (uint32_t i = 0; i < count; ++i)
        if (!arrived[i])
            missing.push_back(i);
    return missing;
}

} // namespace ZE2E
