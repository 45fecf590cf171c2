#include "zuz/core/DuplicateRepository.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "protocol/os/EventLog.h"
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

// Whether a record a reader meets after damage is one the writer made: a length of a whole number
// of words holding at least one serial, a key (no kind has key 0), room for it in the content,
// and behind it another such record, the end mark or the end of the content.
bool LooksWritten(const uint8_t* bytes, uint64_t offset, uint64_t contentSize)
{
    if (offset + kDuplicateRepositoryNewRecordSize > contentSize)
        return false;
    const uint32_t length = WordAt(bytes, uint32_t(offset));
    if (length % kDuplicateRepositoryWordSize != 0 || length < kDuplicateRepositoryNewRecordSize ||
        offset + length > contentSize || WordAt(bytes, uint32_t(offset + kDuplicateRepositoryWordSize)) == 0)
        return false;
    const uint64_t next = offset + length;
    if (next + kDuplicateRepositoryWordSize > contentSize)
        return next == contentSize;
    const uint32_t nextLength = WordAt(bytes, uint32_t(next));
    return nextLength == kDuplicateRepositoryEndMark ||
           (nextLength % kDuplicateRepositoryWordSize == 0 && nextLength >= kDuplicateRepositoryNewRecordSize &&
            next + nextLength <= contentSize);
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
    uint64_t readSize = 0;
    uint64_t fileSize = 0;
    if (path[0] && ZVG::ReadFileHead(allocated, path, data, readSize, fileSize)) {
        // The magic is not compared: whatever the file holds, its well-formed records are kept.
        // A file too short for the magic holds nothing.
        if (allocated > UINT32_MAX || readSize < kDuplicateRepositoryWordSize) {
            if (!StartEmpty())
                return false;
            KeepDamagedFile();
            return true;
        }
        uint32_t end = EndOfSoundRecords(data.get(), readSize);
        const bool whole = readSize == fileSize && end + uint64_t(kDuplicateRepositoryWordSize) == readSize &&
                           WordAt(data.get(), end) == kDuplicateRepositoryEndMark &&
                           WordAt(data.get(), 0) == kDuplicateRepositoryMagic;
        if (!whole)
            end = Salvage(data.get(), end, readSize);
        // The read buffer has room behind the content, so the end mark fits after the last
        // record even where the file stopped without one.
        PutWordAt(data.get(), 0, kDuplicateRepositoryMagic);
        PutWordAt(data.get(), end, kDuplicateRepositoryEndMark);
        buffer = std::move(data);
        capacity = uint32_t(allocated);
        size = end + kDuplicateRepositoryWordSize;
        if (!whole)
            KeepDamagedFile();
        return true;
    }
    if (!StartEmpty())
        return false;
    if (fileSize == ZVG::kWholeFileCannotOpen || fileSize == 0)
        Rewrite();
    return true;
}

uint32_t CDuplicateRepository::Salvage(uint8_t* bytes, uint32_t end, uint64_t contentSize)
{
    std::unordered_set<uint32_t> keys;
    for (uint32_t at = kDuplicateRepositoryWordSize; at < end; at += WordAt(bytes, at))
        keys.insert(WordAt(bytes, at + kDuplicateRepositoryWordSize));
    // Behind the damage the records are found again where they begin on a word boundary; each one
    // found moves down behind the sound ones. Keys stay unique: the first record of a key counts.
    uint64_t offset = end + uint64_t(kDuplicateRepositoryWordSize);
    while (offset + kDuplicateRepositoryNewRecordSize <= contentSize) {
        if (!LooksWritten(bytes, offset, contentSize)) {
            offset += kDuplicateRepositoryWordSize;
            continue;
        }
        const uint32_t length = WordAt(bytes, uint32_t(offset));
        if (keys.insert(WordAt(bytes, uint32_t(offset + kDuplicateRepositoryWordSize))).second) {
            std::memmove(bytes + end, bytes + offset, length);
            end += length;
        }
        offset += length;
    }
    return end;
}

void CDuplicateRepository::KeepDamagedFile()
{
    // The damaged file is kept as it was and the records read from it are written at once, so
    // that a restart before the next Record does not start from nothing.
    std::string keptAs;
    const bool kept = ZVG::KeepDamagedDataFile(path, keptAs);
    const uint32_t records = CountRecords();
    if (kept)
        ZVG::ReportEventLog(kDuplicateRepositoryEventSource, ZVG::kEventLogWarning,
                            u"%hs is damaged: kept as %hs; %u well-formed records read from it", path, keptAs.c_str(),
                            records);
    else
        ZVG::ReportEventLog(kDuplicateRepositoryEventSource, ZVG::kEventLogError,
                            u"%hs is damaged and could not be kept aside; %u well-formed records read from it", path,
                            records);
    if (kept)
        Rewrite();
}

uint32_t CDuplicateRepository::CountRecords() const
{
    uint32_t count = 0;
    for (uint32_t at = kDuplicateRepositoryWordSize; at + kDuplicateRepositoryWordSize < size;
         at += WordAt(buffer.get(), at)) {
        const uint32_t length = WordAt(buffer.get(), at);
        if (length == kDuplicateRepositoryEndMark)
            break;
        ++count;
    }
    return count;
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
    const bool wasUnsaved = unsaved;
    unsaved = !(path[0] && ZVG::WriteWholeFile(path, buffer.get(), size));
    // Said once per run of failed writes (a full disk fails every one of them).
    if (unsaved && !wasUnsaved)
        ZVG::ReportEventLog(kDuplicateRepositoryEventSource, ZVG::kEventLogError,
                            u"%hs could not be written: the serials stay in memory and are written with the next one",
                            path);
    return !unsaved;
}

} // namespace ZUZ
