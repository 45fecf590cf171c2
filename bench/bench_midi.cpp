// One MIDI message through the translator's conversions as it crosses the network: the sender's
// parser completes it from the bytes, the message is built and written as its APP payload, the
// receiver rebuilds it from that payload and turns it back into MIDI bytes. Per message, for the
// main kinds and for a mixed stream with running status.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "AppPayloadRoundTrip.h"
#include "engine/messages/AppMessage.h"
#include "engine/devices/MIDITranslator.h"

namespace {

// Parser, builder, payload, rebuild, MIDI out; answers the bytes produced.
uint16_t CrossOnce(CMIDIStreamParser& parser, uint8_t byte, std::vector<uint8_t>& payload,
                   uint8_t (&out)[CMIDITranslator::kMaxProducedBytes])
{
    if (parser.Feed(byte) != MIDIParseEvent::kChannel)
        return 0;
    BaseAppMessage* received = ZBench::PayloadRoundTrip(
        CMIDITranslator::BuildChannelMessage(nullptr, parser.status, parser.data1, parser.data2), payload);
    if (!received)
        return 0;
    const uint16_t input = uint16_t((parser.status & MIDIByte::kChannelMask) + CMIDITranslator::kFirstChannelInput);
    const uint16_t n = CMIDITranslator::MessageToMIDI(received, input, false, out);
    received->Release();
    return n;
}

void RunMessages(benchmark::State& state, const std::vector<uint8_t>& stream, int messages)
{
    CMIDIStreamParser parser;
    std::vector<uint8_t> payload;
    payload.reserve(64);
    uint8_t out[CMIDITranslator::kMaxProducedBytes];
    uint64_t produced = 0;
    for (auto _ : state) {
        for (uint8_t byte : stream)
            produced += CrossOnce(parser, byte, payload, out);
        benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(produced);
    state.SetItemsProcessed(int64_t(state.iterations()) * messages);
}

void BM_MIDIRoundTrip_NoteOn(benchmark::State& state) { RunMessages(state, {0x90, 0x3C, 0x40}, 1); }
void BM_MIDIRoundTrip_Controller(benchmark::State& state) { RunMessages(state, {0xB3, 0x07, 0x64}, 1); }
void BM_MIDIRoundTrip_ProgramChange(benchmark::State& state) { RunMessages(state, {0xC1, 0x10}, 1); }
void BM_MIDIRoundTrip_PitchBend(benchmark::State& state) { RunMessages(state, {0xE0, 0x00, 0x40}, 1); }

// Sixteen messages of mixed kinds, half of them under running status.
void BM_MIDIRoundTrip_MixedStream(benchmark::State& state)
{
    const std::vector<uint8_t> stream = {
        0x90, 0x3C, 0x40, 0x3E, 0x40, 0x40, 0x40, 0x43, 0x40,  // four notes on
        0xB0, 0x07, 0x64, 0x0A, 0x40, 0x01, 0x10,              // three controllers
        0xE0, 0x00, 0x40, 0x10, 0x41,                          // two bends
        0xA0, 0x3C, 0x20,                                      // key pressure
        0xD0, 0x30,                                            // channel pressure
        0xC0, 0x05,                                            // program
        0x80, 0x3C, 0x00, 0x3E, 0x00, 0x40, 0x00, 0x43, 0x00}; // four notes off
    RunMessages(state, stream, 16);
}

// The parser alone over the same stream, for comparison.
void BM_MIDIParserOnly_MixedStream(benchmark::State& state)
{
    const std::vector<uint8_t> stream = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x40, 0x40, 0x43, 0x40, 0xB0, 0x07, 0x64,
                                         0x0A, 0x40, 0x01, 0x10, 0xE0, 0x00, 0x40, 0x10, 0x41, 0xA0, 0x3C, 0x20,
                                         0xD0, 0x30, 0xC0, 0x05, 0x80, 0x3C, 0x00, 0x3E, 0x00, 0x40, 0x00, 0x43,
                                         0x00};
    CMIDIStreamParser parser;
    int events = 0;
    for (auto _ : state) {
        for (uint8_t byte : stream)
            events += parser.Feed(byte) == MIDIParseEvent::kChannel ? 1 : 0;
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(int64_t(state.iterations()) * 16);
}

} // namespace

BENCHMARK(BM_MIDIRoundTrip_NoteOn);
BENCHMARK(BM_MIDIRoundTrip_Controller);
BENCHMARK(BM_MIDIRoundTrip_ProgramChange);
BENCHMARK(BM_MIDIRoundTrip_PitchBend);
BENCHMARK(BM_MIDIRoundTrip_MixedStream);
BENCHMARK(BM_MIDIParserOnly_MixedStream);
