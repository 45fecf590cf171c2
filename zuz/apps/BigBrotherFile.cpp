#include "zuz/apps/BigBrotherFile.h"

#include <algorithm>

namespace ZUZ {

namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    PutU16(out, uint16_t(v));
    PutU16(out, uint16_t(v >> 16));
}

uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) { return uint32_t(GetU16(p)) | (uint32_t(GetU16(p + 2)) << 16); }

// Room for `more` bytes, the capacity growing in whole steps.
void Reserve(std::vector<uint8_t>& image, size_t more)
{
    const size_t need = image.size() + more;
    if (need > image.capacity())
        image.reserve((need + kBigBrotherImageStep - 1) / kBigBrotherImageStep * kBigBrotherImageStep);
}

} // namespace

void WriteBigBrotherHeader(std::vector<uint8_t>& image, uint32_t count)
{
    Reserve(image, kBigBrotherHeaderSize);
    PutU32(image, kBigBrotherFileVersion);
    PutU32(image, count);
}

void AppendBigBrotherEntry(std::vector<uint8_t>& image, const BigBrotherRecord& record)
{
    size_t size = kBigBrotherEntryFixedSize;
    for (const ZVNS::UTF8String& text : record.texts)
        size += 2 + text.GetLength() + 1;
    Reserve(image, size);
    PutU32(image, record.sightings);
    PutU16(image, record.device.major);
    PutU16(image, record.device.minor);
    PutU32(image, record.device.serial);
    PutU16(image, record.device.subIndex);
    for (const ZVNS::UTF8String& text : record.texts) {
        const uint16_t length = text.GetLength();
        PutU16(image, length);
        const char* bytes = text.GetText();
        if (bytes)
            image.insert(image.end(), bytes, bytes + length);
        if (image.size() % 2)
            image.push_back(0);
    }
}

namespace {

// One entry at pos, which moves behind it; false when a text runs past the end or is no text.
bool ReadEntry(const uint8_t* data, size_t size, size_t& pos, BigBrotherRecord& record)
{
    if (size - pos < kBigBrotherEntryFixedSize)
        return false;
    record.sightings = GetU32(data + pos);
    record.device.major = GetU16(data + pos + 4);
    record.device.minor = GetU16(data + pos + 6);
    record.device.serial = GetU32(data + pos + 8);
    record.device.subIndex = GetU16(data + pos + 12);
    pos += kBigBrotherEntryFixedSize;
    for (ZVNS::UTF8String& text : record.texts) {
        if (size - pos < 2)
            return false;
        const uint16_t length = GetU16(data + pos);
        pos += 2;
        if (size - pos < length)
            return false;
        if (!text.Assign(reinterpret_cast<const char*>(data + pos), length))
            return false;
        pos += length;
        // The pad byte of the last text may be missing at the very end of the data.
        pos = pos + (pos % 2) > size ? size : pos + (pos % 2);
    }
    return true;
}

bool OnlyZerosFrom(const uint8_t* data, size_t from, size_t size)
{
    for (size_t i = from; i < size; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

// Device texts are names, makers, versions: no control characters. Junk read as an entry mostly
// has some among its texts.
bool HasPlainTexts(const BigBrotherRecord& record)
{
    for (const ZVNS::UTF8String& text : record.texts)
        for (uint32_t i = 0; i < text.GetLength(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text.GetText()[i]);
            if (c < 0x20 || c == 0x7F)
                return false;
        }
    return true;
}

bool HasIdentifier(const uint8_t* data, size_t size, size_t pos)
{
    return pos + kBigBrotherEntryFixedSize <= size && !OnlyZerosFrom(data + pos + 4, 0, 10);
}

// Whether an entry a reader meets behind damage is one the writer made: it has an identifier (a
// null one names no device: zeros and most junk end here, before any text is read) and plain
// texts, and behind it come the end of the data, zeros only (nothing after `zerosFrom`), a rest
// too short for any entry, or another entry with an identifier and plain texts.
bool LooksWritten(const uint8_t* data, size_t size, size_t zerosFrom, size_t pos, size_t& behind,
                  BigBrotherRecord& record)
{
    if (!HasIdentifier(data, size, pos))
        return false;
    behind = pos;
    if (!ReadEntry(data, size, behind, record) || !HasPlainTexts(record))
        return false;
    // The smallest entry (all texts empty) takes 26 bytes: a shorter rest holds none.
    if (behind >= zerosFrom || size - behind <= kBigBrotherMinEntryRest)
        return true;
    size_t next = behind;
    BigBrotherRecord following;
    return HasIdentifier(data, size, behind) && ReadEntry(data, size, next, following) && HasPlainTexts(following);
}

} // namespace

uint32_t ReadBigBrotherFile(const uint8_t* data, size_t size, const std::function<void(BigBrotherRecord&&)>& sink,
                            bool* whole)
{
    if (whole)
        *whole = true;
    if (!data || size < kBigBrotherHeaderSize) {
        if (whole)
            *whole = size == 0;
        return 0;
    }
    const uint32_t count = GetU32(data + 4);
    size_t pos = kBigBrotherHeaderSize;
    uint32_t read = 0;
    while (read < count && size - pos > kBigBrotherMinEntryRest) {
        BigBrotherRecord record;
        size_t behind = pos;
        // A null identifier names no device: the writer never writes one.
        if (!HasIdentifier(data, size, pos) || !ReadEntry(data, size, behind, record))
            break;
        sink(std::move(record));
        ++read;
        pos = behind;
    }
    // Where the zeros at the end begin.
    size_t zerosFrom = size;
    while (zerosFrom > 0 && data[zerosFrom - 1] == 0)
        --zerosFrom;
    // A writer leaves nothing but the stated entries (zeros behind them are no damage).
    if (read == count && pos >= zerosFrom)
        return read;
    if (whole)
        *whole = false;
    // Behind the damage (or behind a count that fell short), entries are found again where they
    // begin on a 2-byte boundary, as every entry does.
    for (size_t at = pos + (pos % 2); at + kBigBrotherEntryFixedSize <= size;) {
        BigBrotherRecord record;
        size_t behind = at;
        if (!LooksWritten(data, size, zerosFrom, at, behind, record)) {
            at += 2;
            continue;
        }
        sink(std::move(record));
        ++read;
        at = behind + (behind % 2);
    }
    return read;
}

} // namespace ZUZ
