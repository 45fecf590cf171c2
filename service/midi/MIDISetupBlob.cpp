/*
 * Builds and parses the tagged byte blobs the MIDI modules store and exchange, all written with
 * the wire codec's u16 and u32 helpers. The controller data holds a tag, a u16 count and
 * fixed-size records, zero-padded to 4 bytes, then a sized device setup block. A snapshot is {tag;
 * u32 n; n bytes}, and a setup blob is that snapshot, padded, followed by a sized device setup
 * block. Parsers return OtherTag when the tag differs, Malformed when a length runs past the
 * bytes, and Ok otherwise. SnapshotPiece cuts outgoing data into reply pieces, and
 * CMIDISnapshotGather joins incoming pieces, which must arrive in order.
 */
#include "service/midi/MIDISetupBlob.h"

#include "protocol/wire/WireCodec.h"

#include <algorithm>
#include <cstring>

namespace ZUZ {

namespace {

// Rounds up to a multiple of 4, for example 13 to 16; 16 stays 16.
size_t PaddedTo4(size_t n) { return (n + 3) & ~size_t(3); }

bool HasTag(const uint8_t* bytes, size_t size, const uint8_t (&tag)[kMIDISetupTagSize])
{
    return size >= kMIDISetupTagSize && std::memcmp(bytes, tag, kMIDISetupTagSize) == 0;
}

// Reads a u32 length at `offset` and the block it announces; false when either runs past `size`.
bool ReadSizedBlock(const uint8_t* bytes, size_t size, size_t offset, size_t* blockStart, size_t* blockSize)
{
    // The first test keeps `size - offset` from wrapping around when offset lies past the end.
    if (offset > size || size - offset < 4)
        return false;
    const uint32_t n = ZVG::LoadU32(bytes + offset);
    // Comparing n with the bytes left, instead of adding it to offset, cannot overflow. With size
    // 10 and offset 2, n may be at most 4.
    if (n > size - offset - 4)
        return false;
    *blockStart = offset + 4;
    *blockSize = n;
    return true;
}

void AppendU32(MIDIBytes& out, uint32_t v)
{
    uint8_t b[4];
    ZVG::StoreU32(b, v);
    out.insert(out.end(), b, b + 4);
}

void AppendSizedBlock(MIDIBytes& out, const MIDIBytes& block)
{
    AppendU32(out, uint32_t(block.size()));
    out.insert(out.end(), block.begin(), block.end());
}

} // namespace

MIDIBytes BuildControllerData(const SControllerData& data)
{
    MIDIBytes out(kControllerDataTag, kControllerDataTag + kMIDISetupTagSize);
    // The count is stored as a u16, so any controllers beyond 0xFFFF are left out of the blob.
    const size_t count = data.controllers.size() > 0xFFFF ? 0xFFFF : data.controllers.size();
    out.resize(out.size() + 2 + count * kLearnedControllerRecordSize);
    uint8_t* p = out.data() + kMIDISetupTagSize;
    ZVG::PutU16(p, uint16_t(count));
    for (size_t i = 0; i < count; ++i) {
        const SLearnedControllerRecord& c = data.controllers[i];
        ZVG::PutU16(p, c.key);
        ZVG::PutU16(p, c.value1);
        ZVG::PutU16(p, c.value2);
        ZVG::PutU16(p, c.active);
    }
    // The zero padding puts the sized block at a 4-aligned offset; the parser pads the same way to
    // find it.
    out.resize(PaddedTo4(out.size()), 0);
    AppendSizedBlock(out, data.deviceSetup);
    return out;
}

EBlobParse ParseControllerData(const uint8_t* bytes, size_t size, SControllerData* out)
{
    if (!HasTag(bytes, size, kControllerDataTag))
        return EBlobParse::OtherTag;
    size_t offset = kMIDISetupTagSize;
    // HasTag has already ensured size >= kMIDISetupTagSize, so this subtraction cannot wrap.
    if (size - offset < 2)
        return EBlobParse::Malformed;
    const size_t count = ZVG::LoadU16(bytes + offset);
    offset += 2;
    // Dividing instead of multiplying count by the record size avoids overflow on large inputs.
    if (count > (size - offset) / kLearnedControllerRecordSize)
        return EBlobParse::Malformed;
    SControllerData parsed;
    parsed.controllers.resize(count);
    const uint8_t* p = bytes + offset;
    for (SLearnedControllerRecord& c : parsed.controllers) {
        c.key = ZVG::GetU16(p);
        c.value1 = ZVG::GetU16(p);
        c.value2 = ZVG::GetU16(p);
        c.active = ZVG::GetU16(p);
    }
    offset = PaddedTo4(offset + count * kLearnedControllerRecordSize);
    size_t start = 0, length = 0;
    if (!ReadSizedBlock(bytes, size, offset, &start, &length))
        return EBlobParse::Malformed;
    // `out` is written only on success; a malformed blob leaves it unchanged.
    parsed.deviceSetup.assign(bytes + start, bytes + start + length);
    *out = std::move(parsed);
    return EBlobParse::Ok;
}

namespace {

// The part the module blob and the snapshot data share: {tag; u32 n; n bytes of controller data}.
EBlobParse ParseControllerPart(const uint8_t* bytes, size_t size, size_t* start, size_t* length)
{
    if (!HasTag(bytes, size, kMIDI2ZVSetupTag))
        return EBlobParse::OtherTag;
    if (!ReadSizedBlock(bytes, size, kMIDISetupTagSize, start, length))
        return EBlobParse::Malformed;
    return EBlobParse::Ok;
}

} // namespace

MIDIBytes BuildMIDI2ZVSnapshot(const MIDIBytes& controllerData)
{
    MIDIBytes out(kMIDI2ZVSetupTag, kMIDI2ZVSetupTag + kMIDISetupTagSize);
    AppendSizedBlock(out, controllerData);
    return out;
}

EBlobParse ParseMIDI2ZVSnapshot(const uint8_t* bytes, size_t size, MIDIBytes* controllerData)
{
    size_t start = 0, length = 0;
    const EBlobParse result = ParseControllerPart(bytes, size, &start, &length);
    if (result == EBlobParse::Ok)
        controllerData->assign(bytes + start, bytes + start + length);
    return result;
}

SSnapshotPiece SnapshotPiece(size_t size, uint32_t offset, size_t maximum, size_t chunkLimit)
{
    SSnapshotPiece piece;
    if (offset >= size)
        return piece;
    // With size 100, offset 60, maximum 32 and chunkLimit 64, this gives length 32, next 92 and
    // last false. The next call, at offset 92, gives length 8, next 100 and last true.
    piece.length = std::min({size - offset, maximum, chunkLimit});
    piece.next = uint32_t(offset + piece.length);
    piece.last = piece.next == size;
    return piece;
}

CMIDISnapshotGather::EPiece CMIDISnapshotGather::Add(uint32_t offset, const uint8_t* data, size_t length, bool last)
{
    // A piece at offset 0 starts over and also clears an earlier refusal.
    if (offset == 0)
        Clear();
    // Each piece must begin exactly where the gathered bytes end. After one refusal, every later
    // piece is refused until offset 0 comes again. The size bound is written as a subtraction so
    // it cannot overflow.
    if (m_refused || offset != m_bytes.size() || (length > 0 && !data) ||
        length > kMaxMIDI2ZVSnapshotSize - m_bytes.size()) {
        Clear();
        m_refused = true;
        return EPiece::Refused;
    }
    const size_t needed = m_bytes.size() + length;
    if (needed > m_bytes.capacity())
        m_bytes.reserve((needed + kGrowth - 1) / kGrowth * kGrowth);
    m_bytes.insert(m_bytes.end(), data, data + length);
    return last ? EPiece::Complete : EPiece::More;
}

void CMIDISnapshotGather::Clear()
{
    m_bytes.clear();
    m_refused = false;
}

MIDIBytes BuildMIDI2ZVSetup(const SMIDI2ZVSetup& setup)
{
    MIDIBytes out = BuildMIDI2ZVSnapshot(setup.controllerData);
    out.resize(PaddedTo4(out.size()), 0);
    AppendSizedBlock(out, setup.deviceSetup);
    return out;
}

EBlobParse ParseMIDI2ZVSetup(const uint8_t* bytes, size_t size, SMIDI2ZVSetup* out)
{
    size_t controllerStart = 0, controllerSize = 0;
    const EBlobParse result = ParseControllerPart(bytes, size, &controllerStart, &controllerSize);
    if (result != EBlobParse::Ok)
        return result;
    size_t setupStart = 0, setupSize = 0;
    // The device setup block starts at the padded end of the controller data, as BuildMIDI2ZVSetup
    // lays it out.
    if (!ReadSizedBlock(bytes, size, PaddedTo4(controllerStart + controllerSize), &setupStart, &setupSize))
        return EBlobParse::Malformed;
    out->controllerData.assign(bytes + controllerStart, bytes + controllerStart + controllerSize);
    out->deviceSetup.assign(bytes + setupStart, bytes + setupStart + setupSize);
    return EBlobParse::Ok;
}

} // namespace ZUZ
