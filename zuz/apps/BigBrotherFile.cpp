#include "zuz/apps/BigBrotherFile.h"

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

uint32_t ReadBigBrotherFile(const uint8_t* data, size_t size, const std::function<void(BigBrotherRecord&&)>& sink)
{
    if (!data || size < kBigBrotherHeaderSize)
        return 0;
    const uint32_t count = GetU32(data + 4);
    size_t pos = kBigBrotherHeaderSize;
    uint32_t read = 0;
    while (read < count && size - pos > kBigBrotherMinEntryRest) {
        BigBrotherRecord record;
        record.sightings = GetU32(data + pos);
        record.device.major = GetU16(data + pos + 4);
        record.device.minor = GetU16(data + pos + 6);
        record.device.serial = GetU32(data + pos + 8);
        record.device.subIndex = GetU16(data + pos + 12);
        pos += kBigBrotherEntryFixedSize;
        for (ZVNS::UTF8String& text : record.texts) {
            if (size - pos < 2)
                return read;
            const uint16_t length = GetU16(data + pos);
            pos += 2;
            if (size - pos < length)
                return read;
            if (!text.Assign(reinterpret_cast<const char*>(data + pos), length))
                return read;
            pos += length;
            // The pad byte of the last text may be missing at the very end of the data.
            pos = pos + (pos % 2) > size ? size : pos + (pos % 2);
        }
        sink(std::move(record));
        ++read;
    }
    return read;
}

} // namespace ZUZ
