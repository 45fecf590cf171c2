#include "zuz/core/DuplicateRepository.h"

#include <cstring>
#include <new>

#include "protocol/wire/WireCodec.h"

namespace ZUZ {

namespace {

uint32_t WordAt(const uint8_t* bytes, uint32_t offset)
{
    const uint8_t* p = bytes + offset;
    return ZVG::GetU32(p);
}

void PutWordAt(uint8_t* bytes, uint32_t offset, uint32_t value)
{
    uint8_t* p = bytes + offset;
    ZVG::PutU32(p, value);
}

// A record starting at offset is well formed when its length is a whole number of words, covers
// at least its header, and leaves room behind it for at least the end mark.
bool IsRecordSound(uint32_t offset, uint32_t length, uint64_t contentSize)
{
    return length % kDuplicateRepositoryWordSize == 0 && length >= kDuplicateRepositoryRecordHeaderSize &&
           uint64_t(offset) + length + kDuplicateRepositoryWordSize <= contentSize;
}

// The offset behind the well-formed records of a file's content: the walk from behind the magic
// ends at the end mark, at the first record that is not whole (length not a whole number of
// words, shorter than its header, or running past the content) and at the end of the content.
uint32_t EndOfSoundRecords(const uint8_t* bytes, uint64_t fileSize)
{
    uint64_t offset = kDuplicateRepositoryWordSize;
    while (offset + kDuplicateRepositoryWordSize <= fileSize) {
        const uint32_t length = WordAt(bytes, uint32_t(offset));
        if (length == kDuplicateRepositoryEndMark || length % kDuplicateRepositoryWordSize != 0 ||
            length < kDuplicateRepositoryRecordHeaderSize || offset + length > fileSize)
            break;
        offset += length;
    }
    return uint32_t(offset);
}

} // namespace

CDuplicateRepository::CDuplicateRepository()
{
    path[0] = 0;
    ZVG::GetCommonAppDataPath(kDuplicateRepositoryFileName, path);
}

CDuplicateRepository::~CDuplicateRepository()
{
    buffer.reset();
    capacity = 0;
    size = 0;
}

bool CDuplicateRepository::StartEmpty()
{
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[kDuplicateRepositoryInitialCapacity]());
    if (!fresh)
        return false;
    PutWordAt(fresh.get(), 0, kDuplicateRepositoryMagic);
    PutWordAt(fresh.get(), kDuplicateRepositoryWordSize, kDuplicateRepositoryEndMark);
    buffer = std::move(fresh);
    capacity = kDuplicateRepositoryInitialCapacity;
    size = kDuplicateRepositoryEmptySize;
    return true;
}

bool CDuplicateRepository::Load()
{
    if (capacity != 0)
        return true;
    std::unique_ptr<uint8_t[]> data;
    uint64_t allocated = 0;
    uint64_t fileSize = 0;
    if (path[0] && ZVG::ReadWholeFile(allocated, path, data, fileSize)) {
        // The magic is not compared: whatever the file holds, its well-formed records are kept,
        // and the next Record writes them back behind a sound magic. A file too short for the
        // magic holds nothing.
        if (allocated > UINT32_MAX || fileSize < kDuplicateRepositoryWordSize)
            return StartEmpty();
        const uint32_t end = EndOfSoundRecords(data.get(), fileSize);
        // The read buffer has room behind the content, so the end mark fits after the last
        // record even where the file stopped without one.
        PutWordAt(data.get(), 0, kDuplicateRepositoryMagic);
        PutWordAt(data.get(), end, kDuplicateRepositoryEndMark);
        buffer = std::move(data);
        capacity = uint32_t(allocated);
        size = end + kDuplicateRepositoryWordSize;
        return true;
    }
    if (!StartEmpty())
        return false;
    if (fileSize == ZVG::kWholeFileCannotOpen || fileSize == 0)
        Rewrite();
    return true;
}

uint32_t CDuplicateRepository::Find(uint32_t key) const
{
    if (size < kDuplicateRepositoryNewRecordSize)
        return 0;
    uint32_t offset = kDuplicateRepositoryWordSize;
    while (uint64_t(offset) + kDuplicateRepositoryWordSize <= size) {
        uint32_t length = WordAt(buffer.get(), offset);
        if (length == kDuplicateRepositoryEndMark || !IsRecordSound(offset, length, size))
            return 0;
        if (WordAt(buffer.get(), offset + kDuplicateRepositoryWordSize) == key)
            return offset;
        offset += length;
    }
    return 0;
}

uint32_t CDuplicateRepository::Lookup(uint32_t key, uint32_t index)
{
    if (!Load())
        return 0;
    uint32_t offset = Find(key);
    if (offset == 0)
        return 0;
    uint32_t length = WordAt(buffer.get(), offset);
    uint32_t count = (length - kDuplicateRepositoryRecordHeaderSize) / kDuplicateRepositoryWordSize;
    if (index >= count)
        return 0;
    return WordAt(buffer.get(), offset + kDuplicateRepositoryRecordHeaderSize + index * kDuplicateRepositoryWordSize);
}

bool CDuplicateRepository::Reserve(uint32_t needed)
{
    if (needed <= capacity)
        return true;
    uint64_t grown = capacity;
    while (grown < needed)
        grown += kDuplicateRepositoryGrowth;
    if (grown > UINT32_MAX)
        return false;
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size_t(grown)]());
    if (!fresh)
        return false;
    std::memcpy(fresh.get(), buffer.get(), size);
    buffer = std::move(fresh);
    capacity = uint32_t(grown);
    return true;
}

bool CDuplicateRepository::Record(const ZVNS::DeviceID& device)
{
    if (!Load())
        return false;
    uint32_t key = MakeKey(device);
    uint32_t value = device.serial;
    uint32_t offset = Find(key);
    if (offset != 0) {
        uint32_t length = WordAt(buffer.get(), offset);
        for (uint32_t at = offset + kDuplicateRepositoryRecordHeaderSize; at < offset + length;
             at += kDuplicateRepositoryWordSize) {
            if (WordAt(buffer.get(), at) == value)
                return unsaved ? Rewrite() : true;
        }
        if (!Reserve(size + kDuplicateRepositoryWordSize))
            return false;
        uint32_t insertAt = offset + length;
        std::memmove(buffer.get() + insertAt + kDuplicateRepositoryWordSize, buffer.get() + insertAt,
                     size - insertAt);
        PutWordAt(buffer.get(), insertAt, value);
        PutWordAt(buffer.get(), offset, length + kDuplicateRepositoryWordSize);
        size += kDuplicateRepositoryWordSize;
    } else {
        if (!Reserve(size + kDuplicateRepositoryNewRecordSize))
            return false;
        // The content always ends with the end mark (checked on load, kept by every change).
        uint32_t at = size - kDuplicateRepositoryWordSize;
        PutWordAt(buffer.get(), at, kDuplicateRepositoryNewRecordSize);
        PutWordAt(buffer.get(), at + kDuplicateRepositoryWordSize, key);
        PutWordAt(buffer.get(), at + kDuplicateRepositoryRecordHeaderSize, value);
        PutWordAt(buffer.get(), at + kDuplicateRepositoryNewRecordSize, kDuplicateRepositoryEndMark);
        size += kDuplicateRepositoryNewRecordSize;
    }
    return Rewrite();
}

bool CDuplicateRepository::Rewrite()
{
    unsaved = !(path[0] && ZVG::WriteWholeFile(path, buffer.get(), size));
    return !unsaved;
}

} // namespace ZUZ
