// Building, serialising and parsing typical frames. The allocation counters show that serialising
// allocates once and that parsing allocates only the message objects (and what they own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// Counting replacements of the global allocation functions (malloc underneath, so that free is the
// matching release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

const DeviceID kSender(0x0010, 0x0020, 0x12345678, 0);
constexpr uint16_t kAppFrameFlags = 0x3704; // tag, addressing in mode 4, extension allowed
constexpr uint32_t kEventPayload = 12;

void BuildEvent(CPacket& frame, uint32_t destinations)
{
    frame.SetUp(kAppFrameFlags, 1);
    frame.SetSourceDevice(kSender);
    frame.ReserveDestinations(destinations);
    for (uint32_t i = 0; i < destinations; ++i)
        frame.AddDestination(Endpoint(DeviceID(0x0011, 0x0021, 1000 + i, 0), uint16_t(1 + i % 4)));
    CZVMessage_APP_Generic* m = frame.AddAPP_Generic(kEventPayload, 1);
    for (uint32_t i = 0; i < kEventPayload; ++i)
        m->GetWritablePayload()[i] = uint8_t(i);
}

void BuildDeviceInfoReply(CPacket& frame)
{
    CZVMessage_SM_GetDeviceInfoReply* r = frame.BuildSM_GetDeviceInfoReply(kSender, DeviceID(0x11, 0x21, 7, 0), 42);
    r->SetKind0001F302(kSender, 1, 2, 3, 4, 5, 6, 7, 8, "Mixer 1", "Zelvor");
}

void BuildGenerics(CPacket& frame)
{
    frame.SetUp(0x4204);
    frame.SetSourceDevice(kSender);
    frame.AddDestinationDevice(DeviceID(0x11, 0x21, 7, 0));
    for (uint16_t i = 0; i < 8; ++i)
        frame.AddMessage(new CZVMessage_Generic_Reply(0x100242F2, i, kSender, uint8_t(i)));
}

template <class Build>
void BuildAndSerialize(benchmark::State& state, Build build)
{
    uint64_t serializeAllocations = 0;
    for (auto _ : state) {
        CPacket frame;
        build(frame);
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        CRefCountedBuffer* b = frame.Serialize();
        serializeAllocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(b->GetData());
        b->Release();
    }
    state.counters["allocs_per_serialize"] = benchmark::Counter(double(serializeAllocations), benchmark::Counter::kAvgIterations);
}

template <class Build>
void Parse(benchmark::State& state, Build build)
{
    CPacket source;
    build(source);
    CRefCountedBuffer* wire = source.Serialize();
    uint64_t allocations = 0;
    uint64_t messages = 0;
    for (auto _ : state) {
        CPacket frame;
        wire->AddRef(); // the frame takes one reference over
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        if (!frame.ParseHeader(wire) || !frame.ParseMessages())
            state.SkipWithError("parse failed");
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        messages += frame.GetMessages().GetCount();
        benchmark::DoNotOptimize(frame.GetFirstMessage());
    }
    state.counters["allocs_per_parse"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    state.counters["messages_per_parse"] = benchmark::Counter(double(messages), benchmark::Counter::kAvgIterations);
    state.counters["frame_bytes"] = double(wire->GetSize());
    wire->Release();
}

template <class Build>
void Iterate(benchmark::State& state, Build build)
{
    CPacket source;
    build(source);
    CRefCountedBuffer* wire = source.Serialize();
    uint64_t allocations = 0;
    for (auto _ : state) {
        CPacket frame;
        wire->AddRef();
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        frame.ParseHeader(wire);
        uint32_t sum = 0;
        for (CPacketIterator it(frame); it.IsValid(); it.Advance())
            sum += it.GetCode() + it.GetLength();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["allocs_per_walk"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    wire->Release();
}

void BM_BuildSerialize_EventOneDestination(benchmark::State& s) { BuildAndSerialize(s, [](CPacket& f) { BuildEvent(f, 1); }); }
void BM_BuildSerialize_Event36Destinations(benchmark::State& s) { BuildAndSerialize(s, [](CPacket& f) { BuildEvent(f, 36); }); }
void BM_BuildSerialize_DeviceInfoReply(benchmark::State& s) { BuildAndSerialize(s, BuildDeviceInfoReply); }
void BM_BuildSerialize_EightGenericReplies(benchmark::State& s) { BuildAndSerialize(s, BuildGenerics); }
void BM_Parse_EventOneDestination(benchmark::State& s) { Parse(s, [](CPacket& f) { BuildEvent(f, 1); }); }
void BM_Parse_Event36Destinations(benchmark::State& s) { Parse(s, [](CPacket& f) { BuildEvent(f, 36); }); }
void BM_Parse_DeviceInfoReply(benchmark::State& s) { Parse(s, BuildDeviceInfoReply); }
void BM_Parse_EightGenericReplies(benchmark::State& s) { Parse(s, BuildGenerics); }
void BM_Walk_Event36Destinations(benchmark::State& s) { Iterate(s, [](CPacket& f) { BuildEvent(f, 36); }); }
void BM_Walk_EightGenericReplies(benchmark::State& s) { Iterate(s, BuildGenerics); }

} // namespace

BENCHMARK(BM_BuildSerialize_EventOneDestination);
BENCHMARK(BM_BuildSerialize_Event36Destinations);
BENCHMARK(BM_BuildSerialize_DeviceInfoReply);
BENCHMARK(BM_BuildSerialize_EightGenericReplies);
BENCHMARK(BM_Parse_EventOneDestination);
BENCHMARK(BM_Parse_Event36Destinations);
BENCHMARK(BM_Parse_DeviceInfoReply);
BENCHMARK(BM_Parse_EightGenericReplies);
BENCHMARK(BM_Walk_Event36Destinations);
BENCHMARK(BM_Walk_EightGenericReplies);
