// Building, serialising and parsing typical frames. The allocation counters show that serialising
// allocates once (the wire buffer) and that parsing allocates only the messages that do not fit in
// the frame's own storage (and what they own).
// BM_EventFrameSideBySide puts build+serialise+parse of a one-event frame beside a straight-line
// baseline in interleaved blocks: the same bytes written at fixed offsets into one buffer and read
// back, with p50/p99 (ns per frame) and the ratio's min/median/max over the blocks. The Reused
// variant serialises the built frame into a sender's reusable buffer; the Gathered variant writes
// the built frame with the event-frame writer; the Held variant sends the frame as an output does
// (its header kept, the record held as bytes, no record object, written with the writer); the
// Direct variant writes the frame with the writer from its fields alone. These parse it as the
// first does; the DirectRead variant writes it directly and reads it with the event-frame reader. Instructions per
// frame: valgrind --tool=callgrind bench_packet --benchmark_filter=SideBySide, then the inclusive
// cost of CodecFrame, ReusedCodecFrame, GatheredFrame, HeldFrame, HeldReadFrame, DirectFrame,
// DirectReadFrame and BaselineFrame over their calls (the baseline runs once per variant). The
// HeldRead variant is the Held one read by the event-frame reader: the engine's own send and
// receive of the usual frame. Its sending half makes the calls an output makes for each message
// to destinations that have not changed: the record added to the pending frame whose header and
// list were set up once (by the output's own set-up calls), the frame written by the writer, the
// records cleared (Output::SendPending); its receiving half is the reader of the core's receive
// pass (CVESKCore::DispatchEventFrame).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/BenchSupport.h"
#include "engine/core/SendOptions.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/EventFrameWriter.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"
#include "tests/support/CountingAllocations.h"

namespace {

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

const DeviceID kSender(0x0010, 0x0020, 0x12345678, 0);
// An output's application frame: tag, addressing in mode 4, extension allowed.
constexpr uint16_t kAppFrameFlags = CSendOptions::kFrameFlags;
constexpr uint32_t kOutputTag = 1;
constexpr uint32_t kEventPayload = 12;

void BuildEvent(CPacket& frame, uint32_t destinations)
{
    frame.SetUp(kAppFrameFlags, kOutputTag);
    frame.SetSourceDevice(kSender);
    // The benchmarked counts all fit a frame.
    (void)frame.ReserveDestinations(destinations);
    for (uint32_t i = 0; i < destinations; ++i)
        (void)frame.AddDestination(Endpoint(DeviceID(0x0011, 0x0021, 1000 + i, 0), uint16_t(1 + i % 4)));
    CZVMessage_APP_Generic* m = frame.AddAPP_Generic(kEventPayload, 1);
    for (uint32_t i = 0; i < kEventPayload; ++i)
        m->GetWritablePayload()[i] = uint8_t(i);
}

// The pending frame of an output without send options, set up by the output's own calls
// (Output::PrepareFrame; its destination collection reserves and adds the one destination).
void SetUpHeldFrame(CPacket& frame)
{
    frame.Reset();
    CSendOptions().SetUpFrame(frame, kOutputTag);
    frame.SetSourceDevice(kSender);
    (void)frame.ReserveDestinations(1);
    (void)frame.AddDestination(Endpoint(DeviceID(0x0011, 0x0021, 1000, 0), 1));
}

// The event gathered into the pending frame as record bytes (BaseAppMessage::SerialiseHeld).
bool GatherHeldEvent(CPacket& frame)
{
    uint8_t* payload = frame.AddHeldAPP_Generic(kEventPayload, 1);
    if (!payload)
        return false;
    for (uint32_t i = 0; i < kEventPayload; ++i)
        payload[i] = uint8_t(i);
    return true;
}

void BuildHeldEvent(CPacket& frame)
{
    SetUpHeldFrame(frame);
    (void)GatherHeldEvent(frame);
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
    // One destination and eight short replies fit a frame, so every message is taken.
    (void)frame.AddDestinationDevice(DeviceID(0x11, 0x21, 7, 0));
    for (uint16_t i = 0; i < 8; ++i)
        (void)frame.AddMessage(new CZVMessage_Generic_Reply(0x100242F2, i, kSender, uint8_t(i)));
}

template <class Build>
void BuildAndSerialize(benchmark::State& state, Build build)
{
    uint64_t serializeAllocations = 0;
    for (auto _ : state) {
        CPacket frame;
        build(frame);
        const uint64_t before = ZTest::AllocationCount();
        CRefCountedBuffer* b = frame.Serialize();
        serializeAllocations += ZTest::AllocationCount() - before;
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
        const uint64_t before = ZTest::AllocationCount();
        if (!frame.ParseHeader(wire) || !frame.ParseMessages())
            state.SkipWithError("parse failed");
        allocations += ZTest::AllocationCount() - before;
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
        const uint64_t before = ZTest::AllocationCount();
        frame.ParseHeader(wire);
        uint32_t sum = 0;
        for (CPacketIterator it(frame); it.IsValid(); it.Advance())
            sum += it.GetCode() + it.GetLength();
        allocations += ZTest::AllocationCount() - before;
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

// The reference frame's bytes as little-endian words: what the baseline writes and reads.
std::vector<uint32_t> EventWords(uint32_t& size)
{
    CPacket frame;
    BuildEvent(frame, 1);
    CRefCountedBuffer* b = frame.Serialize();
    size = b->GetSize();
    std::vector<uint32_t> words((size + 3) / 4, 0);
    std::memcpy(words.data(), b->GetData(), size);
    b->Release();
    return words;
}

constexpr uint32_t kOpsPerSample = 500;
constexpr uint32_t kSamplesPerBlock = 20;
constexpr uint32_t kCodecBlocks = 30;

template <class Op>
bool TimeOps(Op op, std::vector<double>& out)
{
    for (uint32_t s = 0; s < kSamplesPerBlock; ++s) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kOpsPerSample; ++i)
            if (!op())
                return false;
        out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                      kOpsPerSample);
    }
    return true;
}

// One frame each way, kept out of line so that an instruction count (callgrind's inclusive cost
// of each function over its calls) sees each side on its own.
[[gnu::noinline]] void BaselineFrame(const std::vector<uint32_t>& words, std::vector<uint8_t>& buffer)
{
    uint8_t* w = buffer.data();
    for (size_t i = 0; i < words.size(); ++i)
        PutU32(w, words[i]);
    benchmark::DoNotOptimize(buffer.data());
    const uint8_t* r = buffer.data();
    uint32_t sum = 0;
    for (size_t i = 0; i < words.size(); ++i)
        sum += GetU32(r);
    benchmark::DoNotOptimize(sum);
}

// The receiving half of every variant but the last: the general parse of the serialised frame,
// checking that its event came through. Takes the buffer's reference over.
[[gnu::always_inline]] inline bool ParseFrame(CRefCountedBuffer* b)
{
    if (!b)
        return false;
    CPacket parsed;
    const bool ok = parsed.ParseHeader(b) && parsed.ParseMessages() && parsed.GetFirstMessage();
    benchmark::DoNotOptimize(parsed.GetFirstMessage());
    return ok;
}

// The same through the direct event-frame reader.
[[gnu::always_inline]] inline bool ReadFrame(CRefCountedBuffer* b)
{
    if (!b)
        return false;
    CEventFrameReader reader;
    SEventRecord record;
    const bool ok = reader.Parse(b->GetData(), b->GetSize()) == kEventFrameOK && reader.Next(record) &&
                    record.payloadLength == kEventPayload;
    benchmark::DoNotOptimize(record.payload);
    b->Release();
    return ok;
}

[[gnu::noinline]] bool CodecFrame()
{
    CPacket frame;
    BuildEvent(frame, 1);
    return ParseFrame(frame.Serialize());
}

[[gnu::noinline]] bool ReusedCodecFrame(CReusableFrameBuffer& reusable)
{
    CPacket frame;
    BuildEvent(frame, 1);
    return ParseFrame(frame.Serialize(reusable));
}

const Endpoint kEventDestination(DeviceID(0x0011, 0x0021, 1000, 0), 1);

// The frame of BuildEvent(frame, 1), written directly.
CRefCountedBuffer* WriteEvent(CEventFrameWriter& writer)
{
    SEventFrameHeader header;
    header.flags = kAppFrameFlags;
    header.tag = kOutputTag;
    header.source = Endpoint(kSender, 0);
    header.destinations = &kEventDestination;
    header.destinationCount = 1;
    if (writer.Begin(header) != kPacketOK)
        return nullptr;
    uint8_t* payload = writer.AddEvent(1, kEventPayload);
    if (!payload)
        return nullptr;
    for (uint32_t i = 0; i < kEventPayload; ++i)
        payload[i] = uint8_t(i);
    return writer.Finish();
}

// The frame an output gathers, written from its records.
CRefCountedBuffer* WriteGathered(const CPacket& frame, CEventFrameWriter& writer)
{
    CRefCountedBuffer* b = nullptr;
    return writer.WriteFrame(frame, b) == kPacketOK ? b : nullptr;
}

[[gnu::noinline]] bool GatheredFrame(CEventFrameWriter& writer)
{
    CPacket frame;
    BuildEvent(frame, 1);
    return ParseFrame(WriteGathered(frame, writer));
}

// The frame is kept from one call to the next, as an output keeps its pending frame: its header,
// its list and the storage of its held records (set up by SetUpHeldFrame before the first call).
// One send: the record gathered, the frame written, the records cleared.
[[gnu::always_inline]] inline CRefCountedBuffer* SendHeld(CPacket& frame, CEventFrameWriter& writer)
{
    CRefCountedBuffer* b = GatherHeldEvent(frame) ? WriteGathered(frame, writer) : nullptr;
    frame.ClearMessages();
    return b;
}

[[gnu::noinline]] bool HeldFrame(CPacket& frame, CEventFrameWriter& writer)
{
    return ParseFrame(SendHeld(frame, writer));
}

[[gnu::noinline]] bool HeldReadFrame(CPacket& frame, CEventFrameWriter& writer)
{
    return ReadFrame(SendHeld(frame, writer));
}

[[gnu::noinline]] bool DirectFrame(CEventFrameWriter& writer) { return ParseFrame(WriteEvent(writer)); }

[[gnu::noinline]] bool DirectReadFrame(CEventFrameWriter& writer) { return ReadFrame(WriteEvent(writer)); }

// Every sending form must give the reference bytes before any is timed.
bool SameBytesAsSerialised(const std::vector<uint32_t>& words, uint32_t size, CReusableFrameBuffer& reusable)
{
    auto same = [&](CRefCountedBuffer* b) {
        const bool ok = b && b->GetSize() == size && std::memcmp(b->GetData(), words.data(), size) == 0;
        if (b)
            b->Release();
        return ok;
    };
    CEventFrameWriter writer(reusable);
    CPacket frame;
    BuildEvent(frame, 1);
    CPacket held;
    BuildHeldEvent(held);
    CRefCountedBuffer* forms[] = {WriteEvent(writer), frame.Serialize(reusable), WriteGathered(frame, writer),
                                  WriteGathered(held, writer), held.Serialize()};
    bool all = true;
    for (CRefCountedBuffer* b : forms)
        all = same(b) && all;
    // The kept frame as the timed loops send it, each frame released before the next as there:
    // the later frames start from the header of the first and go into the reused buffer.
    CPacket kept;
    SetUpHeldFrame(kept);
    for (int i = 0; i < 3; ++i)
        all = same(SendHeld(kept, writer)) && all;
    return all;
}

template <class Frame>
void EventFrameSideBySide(benchmark::State& state, Frame frameOnce)
{
    uint32_t size = 0;
    const std::vector<uint32_t> words = EventWords(size);
    std::vector<uint8_t> buffer(words.size() * 4);
    CReusableFrameBuffer check;
    if (!SameBytesAsSerialised(words, size, check)) {
        state.SkipWithError("the sending forms differ from the serialised frame");
        return;
    }
    auto baseline = [&] {
        BaselineFrame(words, buffer);
        return true;
    };
    uint64_t allocations = 0;
    uint64_t frames = 0;
    auto codec = [&] {
        const uint64_t before = ZTest::AllocationCount();
        const bool ok = frameOnce();
        allocations += ZTest::AllocationCount() - before;
        ++frames;
        return ok;
    };
    ZBench::SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kCodecBlocks, [&](std::vector<double>& o) { return TimeOps(baseline, o); },
                        [&](std::vector<double>& o) { return TimeOps(codec, o); })) {
            state.SkipWithError("codec failed");
            return;
        }
    }
    result.Report(state, "ns");
    state.counters["allocs_per_frame"] = double(allocations) / double(frames ? frames : 1);
    state.counters["frame_bytes"] = double(size);
}

void BM_EventFrameReusedSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    EventFrameSideBySide(state, [&] { return ReusedCodecFrame(reusable); });
}

void BM_EventFrameDirectSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    EventFrameSideBySide(state, [&] { return DirectFrame(writer); });
}

void BM_EventFrameGatheredSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    EventFrameSideBySide(state, [&] { return GatheredFrame(writer); });
}

void BM_EventFrameHeldSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    CPacket frame;
    SetUpHeldFrame(frame);
    EventFrameSideBySide(state, [&] { return HeldFrame(frame, writer); });
}

void BM_EventFrameHeldReadSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    CPacket frame;
    SetUpHeldFrame(frame);
    EventFrameSideBySide(state, [&] { return HeldReadFrame(frame, writer); });
}

void BM_EventFrameDirectReadSideBySide(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    EventFrameSideBySide(state, [&] { return DirectReadFrame(writer); });
}

void BM_Write_EventOneDestinationDirect(benchmark::State& state)
{
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    for (auto _ : state) {
        CRefCountedBuffer* b = WriteEvent(writer);
        benchmark::DoNotOptimize(b->GetData());
        b->Release();
    }
}

// An output's held events leaving in one frame: the frame serialised into the sender's buffer
// beside the same frame written by the event-frame writer (the bytes are compared first).
template <class Send>
void SendHeldEvents(benchmark::State& state, Send send)
{
    constexpr uint8_t kHeld = 4;
    CPacket frame;
    BuildEvent(frame, 1);
    for (uint8_t i = 1; i < kHeld; ++i)
        frame.AddAPP_Generic(kEventPayload, uint8_t(1 + i));
    CReusableFrameBuffer reusable;
    CEventFrameWriter writer(reusable);
    CRefCountedBuffer* serialised = frame.Serialize();
    CRefCountedBuffer* written = send(frame, reusable, writer);
    const bool same = serialised && written && serialised->GetSize() == written->GetSize() &&
                      std::memcmp(serialised->GetData(), written->GetData(), written->GetSize()) == 0;
    for (CRefCountedBuffer* b : {serialised, written})
        if (b)
            b->Release();
    if (!same || frame.GetMessageCount() != kHeld) {
        state.SkipWithError("the frame's forms differ");
        return;
    }
    for (auto _ : state) {
        CRefCountedBuffer* b = send(frame, reusable, writer);
        benchmark::DoNotOptimize(b->GetData());
        b->Release();
    }
}

void BM_SendFourHeldEventsSerialised(benchmark::State& state)
{
    SendHeldEvents(state, [](const CPacket& f, CReusableFrameBuffer& r, CEventFrameWriter&) { return f.Serialize(r); });
}

void BM_SendFourHeldEventsWritten(benchmark::State& state)
{
    SendHeldEvents(state, [](const CPacket& f, CReusableFrameBuffer&, CEventFrameWriter& w) { return WriteGathered(f, w); });
}

void BM_EventFrameSideBySide(benchmark::State& state) { EventFrameSideBySide(state, CodecFrame); }

BENCHMARK(BM_EventFrameSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameReusedSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameDirectSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameGatheredSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameHeldSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameHeldReadSideBySide)->Iterations(1);
BENCHMARK(BM_EventFrameDirectReadSideBySide)->Iterations(1);
BENCHMARK(BM_Write_EventOneDestinationDirect);
BENCHMARK(BM_SendFourHeldEventsSerialised);
BENCHMARK(BM_SendFourHeldEventsWritten);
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
