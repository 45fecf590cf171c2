#pragma once
// Shared by the multi-node tests: bounded waits, parsing of the frames programs receive, and the
// application frames an output sends.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
    frame.ReserveDestinations(1);
    frame.AddDestination(ZVNS::Endpoint(to, 0));
    ZVG::CZVMessage_APP_Generic* m = frame.AddAPP_Generic(kOutputPayload, 1);
    if (m) {
        uint8_t* p = m->GetWritablePayload();
        for (uint32_t i = 0; i < kOutputPayload; ++i)
            p[i] = uint8_t((sequence >> (8 * (i % 4))) + i);
    }
    return ZNodeTest::Serialize(frame);
}

} // namespace ZE2E
