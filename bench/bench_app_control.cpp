// Engine-internal control messages through their payload layout: built, written as an APP payload
// and rebuilt from it, as a flow acknowledgement (sent for every acknowledged window) and two
// of the longer layouts (a smart-connect controller request and a value parameter with texts).
// The plainest baseline measured beside them: the same flow acknowledgement's eight bytes written
// and read by hand, in interleaved blocks of one run (p50/p99 ns per message, ratio over blocks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "AppPayloadRoundTrip.h"
#include "engine/messages/AppMessage.h"
#include "protocol/wire/WireCodec.h"

namespace {

using Msg = CAppInternalControlMessage;

// Writes the message's payload and rebuilds it: answers a word of the rebuilt message.
uint32_t RoundTrip(Msg* sent, std::vector<uint8_t>& payload)
{
    BaseAppMessage* received = ZBench::PayloadRoundTrip(sent, payload);
    if (!received)
        return 0;
    const uint32_t word = static_cast<Msg*>(received)->p1 + static_cast<Msg*>(received)->p2;
    received->Release();
    return word;
}

uint32_t FlowAcknowledgement(std::vector<uint8_t>& payload, uint32_t i)
{
    return RoundTrip(Msg::CreateFlowAcknowledge(nullptr, uint16_t(i), 4096 + i), payload);
}

// The same eight bytes by hand: code, zero, count, limit.
uint32_t FlowAcknowledgementByHand(std::vector<uint8_t>& payload, uint32_t i)
{
    payload.resize(8);
    uint8_t* c = payload.data();
    ZVG::PutU8(c, Msg::kCodeFlowAcknowledge);
    ZVG::PutU8(c, 0);
    ZVG::PutU16(c, uint16_t(i));
    ZVG::PutU32(c, 4096 + i);
    // Read back from memory, as the receiver does, not from what the compiler still holds.
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
    ZVG::CWireReader in(payload.data(), payload.size());
    const uint8_t code = in.U8();
    in.U8();
    const uint16_t count = in.U16();
    const uint32_t limit = in.U32();
    return in.ok() && code == Msg::kCodeFlowAcknowledge ? count + limit : 0;
}

uint32_t SmartConnectController(std::vector<uint8_t>& payload, uint32_t i)
{
    const ZVNS::DeviceID identity(1, 2, 3, uint16_t(i));
    ZVNS::ControllerID controller;
    const uint16_t words[4] = {1, 2, 3, uint16_t(i)};
    return RoundTrip(Msg::CreateSmartConnect101(nullptr, identity, controller, words), payload);
}

uint32_t ValueParameter(std::vector<uint8_t>& payload, uint32_t i)
{
    static const ZVNS::UTF8String name("Cutoff"), unit("Hz");
    ZVNS::ParameterID parameter;
    parameter.number = uint16_t(i);
    return RoundTrip(Msg::CreateValueParameter(nullptr, parameter, 7, ZVNS::Value{1, 2, i, 4}, name, unit), payload);
}

template <uint32_t (*Step)(std::vector<uint8_t>&, uint32_t)>
void BM_Control(benchmark::State& state)
{
    std::vector<uint8_t> payload;
    uint32_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Step(payload, ++i));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Flow acknowledgement through its layout and by hand, in interleaved blocks.
void BM_FlowAcknowledgementSideBySide(benchmark::State& state)
{
    constexpr int kBlocks = 40;
    constexpr int kPerBlock = 20000;
    using Clock = std::chrono::steady_clock;
    std::vector<double> layout, byHand, ratios;
    std::vector<uint8_t> payload;
    uint32_t sink = 0;
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            auto t0 = Clock::now();
            for (int n = 0; n < kPerBlock; ++n)
                sink += FlowAcknowledgement(payload, uint32_t(n));
            auto t1 = Clock::now();
            for (int n = 0; n < kPerBlock; ++n)
                sink += FlowAcknowledgementByHand(payload, uint32_t(n));
            auto t2 = Clock::now();
            const double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / kPerBlock;
            const double b = std::chrono::duration<double, std::nano>(t2 - t1).count() / kPerBlock;
            layout.push_back(a);
            byHand.push_back(b);
            ratios.push_back(a / b);
        }
    }
    benchmark::DoNotOptimize(sink);
    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[size_t(q * double(v.size() - 1))];
    };
    state.counters["layout_p50_ns"] = at(layout, 0.5);
    state.counters["layout_p99_ns"] = at(layout, 0.99);
    state.counters["hand_p50_ns"] = at(byHand, 0.5);
    state.counters["hand_p99_ns"] = at(byHand, 0.99);
    state.counters["ratio_min"] = at(ratios, 0.0);
    state.counters["ratio_med"] = at(ratios, 0.5);
    state.counters["ratio_max"] = at(ratios, 1.0);
}

} // namespace

BENCHMARK(BM_FlowAcknowledgementSideBySide)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Control, FlowAcknowledgement);
BENCHMARK_TEMPLATE(BM_Control, SmartConnectController);
BENCHMARK_TEMPLATE(BM_Control, ValueParameter);
