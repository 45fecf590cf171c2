// The TCP/IP link's receive parser on arbitrary streams. However the stream is cut into reads, and
// whether a sink takes frames in place or in buffers, the parser must find the same frames and
// count the same errors; every frame it delivers is within the accepted size and carries a
// matching check value in the stream; a parser whose allocations fail must not crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace {

// A few frames' worth; longer inputs only slow the search down.
constexpr size_t kMaxInput = 16384;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class Sink : public ZUZ::ITCPIPLinkFrameSink {
public:
    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override
    {
        Check(frame->GetSize() > 0 && frame->GetSize() <= ZUZ::kTCPIPLinkMaxReceivePayload);
        frames.emplace_back(frame->GetData(), frame->GetData() + frame->GetSize());
        frame->Release();
    }
    void OnTCPIPLinkCheckMismatch() override { ++mismatches; }
    void OnTCPIPLinkOutOfMemory() override { ++outOfMemory; }

    // Frames offered in place are taken every other time (when inPlace is set); each must be the
    // stream form of its payload, lying within the read being fed.
    bool OnTCPIPLinkFrameInPlace(const uint8_t* frame, uint32_t length) override
    {
        if (!inPlace || (++offered & 1))
            return false;
        Check(length > 0 && length <= ZUZ::kTCPIPLinkMaxReceivePayload);
        Check(frame >= readStart && frame + length + ZUZ::kTCPIPLinkFrameOverhead <= readEnd);
        Check(std::memcmp(frame, ZUZ::kTCPIPLinkStartPattern, ZUZ::kTCPIPLinkStartPatternSize) == 0);
        const uint8_t* payload = frame + ZUZ::kTCPIPLinkHeaderSize;
        const uint32_t check = ZUZ::ComputeTCPIPLinkChecksum(payload, length);
        uint32_t stored = 0;
        for (int i = 0; i < 4; ++i)
            stored |= uint32_t(payload[length + i]) << (8 * i);
        Check(stored == check);
        frames.emplace_back(payload, payload + length);
        return true;
    }

    std::vector<std::vector<uint8_t>> frames;
    uint32_t mismatches = 0;
    uint32_t outOfMemory = 0;
    bool inPlace = false;
    uint32_t offered = 0;
    const uint8_t* readStart = nullptr;
    const uint8_t* readEnd = nullptr;
};

bool SameCounters(const ZUZ::CTCPIPLinkFrameParser::SCounters& a, const ZUZ::CTCPIPLinkFrameParser::SCounters& b)
{
    return a.framesAccepted == b.framesAccepted && a.checkMismatches == b.checkMismatches &&
           a.lengthsTooLarge == b.lengthsTooLarge && a.zeroLengths == b.zeroLengths &&
           a.allocationFailures == b.allocationFailures;
}

unsigned g_allocations = 0;

ZVG::CRefCountedBuffer* FailEveryOther(uint32_t size)
{
    return (++g_allocations & 1) ? nullptr : ZVG::CRefCountedBuffer::Create(size);
}

// Feeds the input copied into exactly sized reads, so a read past one shows up under ASan.
void FeedInReads(ZUZ::CTCPIPLinkFrameParser& parser, Sink& sink, const uint8_t* data, size_t size,
                 const uint8_t* cuts, size_t cutCount)
{
    size_t at = 0;
    size_t cut = 0;
    while (at < size) {
        size_t n = cutCount ? size_t(cuts[cut++ % cutCount]) % 97 + 1 : 1;
        if (n > size - at)
            n = size - at;
        std::vector<uint8_t> read(data + at, data + at + n);
        sink.readStart = read.data();
        sink.readEnd = read.data() + read.size();
        parser.Feed(read.data(), read.size(), sink);
        at += n;
    }
}

// Each delivered payload appears in the input, in delivery order, framed with its own length and
// check value.
void CheckFramedInInput(const std::vector<std::vector<uint8_t>>& frames, const uint8_t* data, size_t size)
{
    const uint8_t* searchFrom = data;
    for (const std::vector<uint8_t>& f : frames) {
        uint8_t framed[ZUZ::kTCPIPLinkMaxReceivePayload + ZUZ::kTCPIPLinkFrameOverhead];
        uint8_t* p = framed;
        std::memcpy(p, ZUZ::kTCPIPLinkStartPattern, ZUZ::kTCPIPLinkStartPatternSize);
        p += ZUZ::kTCPIPLinkStartPatternSize;
        const uint32_t n = uint32_t(f.size());
        const uint32_t check = ZUZ::ComputeTCPIPLinkChecksum(f.data(), n);
        for (int i = 0; i < 4; ++i)
            *p++ = uint8_t(n >> (8 * i));
        std::memcpy(p, f.data(), n);
        p += n;
        for (int i = 0; i < 4; ++i)
            *p++ = uint8_t(check >> (8 * i));
        const size_t framedSize = size_t(p - framed);
        bool found = false;
        for (const uint8_t* s = searchFrom; !found && s + framedSize <= data + size; ++s) {
            if (std::memcmp(s, framed, framedSize) == 0) {
                found = true;
                searchFrom = s + framedSize;
            }
        }
        Check(found);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;

    ZUZ::CTCPIPLinkFrameParser whole;
    Sink wholeSink;
    std::vector<uint8_t> copy(data, data + size);
    whole.Feed(copy.data(), copy.size(), wholeSink);
    Check(wholeSink.mismatches == whole.GetCounters().checkMismatches);
    Check(wholeSink.frames.size() == whole.GetCounters().framesAccepted);
    // Only zero lengths are reported as buffers that could not be made.
    Check(wholeSink.outOfMemory == whole.GetCounters().zeroLengths);

    CheckFramedInInput(wholeSink.frames, data, size);

    // The same stream in other reads: one byte at a time, and cut where the input's bytes say.
    ZUZ::CTCPIPLinkFrameParser bytewise;
    Sink bytewiseSink;
    FeedInReads(bytewise, bytewiseSink, data, size, nullptr, 0);
    Check(bytewiseSink.frames == wholeSink.frames);
    Check(SameCounters(bytewise.GetCounters(), whole.GetCounters()));

    // Cut into reads, and again with the frames lying whole in a read taken in place: the same
    // frames and counts.
    for (const bool inPlace : {false, true}) {
        ZUZ::CTCPIPLinkFrameParser cut;
        Sink cutSink;
        cutSink.inPlace = inPlace;
        FeedInReads(cut, cutSink, data, size, data, size);
        Check(cutSink.frames == wholeSink.frames);
        Check(SameCounters(cut.GetCounters(), whole.GetCounters()));
    }
    ZUZ::CTCPIPLinkFrameParser inPlaceWhole;
    Sink inPlaceWholeSink;
    inPlaceWholeSink.inPlace = true;
    inPlaceWholeSink.readStart = copy.data();
    inPlaceWholeSink.readEnd = copy.data() + copy.size();
    inPlaceWhole.Feed(copy.data(), copy.size(), inPlaceWholeSink);
    Check(inPlaceWholeSink.frames == wholeSink.frames);
    Check(SameCounters(inPlaceWhole.GetCounters(), whole.GetCounters()));

    // With allocations failing every other time: no crash, no leak, and nothing made up.
    g_allocations = 0;
    ZUZ::CTCPIPLinkFrameParser starved(&FailEveryOther);
    Sink starvedSink;
    starved.Feed(copy.data(), copy.size(), starvedSink);
    Check(starvedSink.outOfMemory ==
          starved.GetCounters().allocationFailures + starved.GetCounters().zeroLengths);
    CheckFramedInInput(starvedSink.frames, data, size);
    return 0;
}
