#pragma once
// The duplicate repository: the serials this node has handed to root devices that asked for serial
// 0, kept per device kind in "DupRepos.dta" in the common application-data folder, so that a
// device gets the same serial again after the service restarts.
//
// File layout (u32 words, little-endian): magic 0x70700001; records {length = 8 + 4 * n,
// key = (w0 << 16) | w1, n serials in the order recorded}; end mark 0.
//
// Used only with the core lock held.
#include <cstdint>
#include <memory>

#include "protocol/os/DataFiles.h"
#include "protocol/wire/ValueTypes.h"

namespace ZUZ {

constexpr char kDuplicateRepositoryFileName[] = "/DupRepos.dta";
constexpr uint32_t kDuplicateRepositoryMagic = 0x70700001;
constexpr uint32_t kDuplicateRepositoryEndMark = 0;
constexpr uint32_t kDuplicateRepositoryWordSize = 4;
constexpr uint32_t kDuplicateRepositoryEmptySize = 8;         // magic and end mark
constexpr uint32_t kDuplicateRepositoryRecordHeaderSize = 8;  // length and key
constexpr uint32_t kDuplicateRepositoryNewRecordSize = 12;    // header and one serial
constexpr uint32_t kDuplicateRepositoryInitialCapacity = 1024;
constexpr uint32_t kDuplicateRepositoryGrowth = 256;
constexpr char16_t kDuplicateRepositoryEventSource[] = u"ZVVNM";

class CDuplicateRepository {
public:
    // Builds the path; touches nothing on disk until the first operation.
    CDuplicateRepository();
    ~CDuplicateRepository();
    CDuplicateRepository(const CDuplicateRepository&) = delete;
    CDuplicateRepository& operator=(const CDuplicateRepository&) = delete;

    static uint32_t MakeKey(const ZVNS::DeviceID& device)
    {
        return (uint32_t(device.major) << 16) | device.minor;
    }

    // The index-th serial recorded for the key; 0 when there is none.
    uint32_t Lookup(uint32_t key, uint32_t index);
    // Adds the identifier's serial to the record of its kind and rewrites the file. True when the
    // serial was already there or the file now holds it; false when it could not be written (the
    // memory copy keeps it and the next Record writes it again).
    bool Record(const ZVNS::DeviceID& device);

    const char* GetPath() const { return path; }
    // 0 until the first operation loaded the file.
    uint32_t GetCapacity() const { return capacity; }
    uint32_t GetSize() const { return size; }
    const uint8_t* GetContent() const { return buffer.get(); }

private:
    // Loads the file on first use. A file that is missing, unreadable or empty is replaced by an
    // empty repository at once. One that is damaged (wrong magic, a record that runs past the
    // content or has a bad length, no end mark, bytes behind it, larger than a data file may be)
    // keeps every well-formed record a reader finds in it, also behind the damage; the file
    // itself is kept aside (".damaged"), the event log says so, and the records are written anew.
    bool Load();
    // Moves the records found behind the damage at `end` down behind the sound ones; the new end.
    static uint32_t Salvage(uint8_t* bytes, uint32_t end, uint64_t contentSize);
    void KeepDamagedFile();
    uint32_t CountRecords() const;
    bool StartEmpty();
    // Offset of the key's record; 0 (the magic's offset) when there is none.
    uint32_t Find(uint32_t key) const;
    bool Reserve(uint32_t needed);
    // Replaces the file through a temporary file and a rename.
    bool Rewrite();

    char path[ZVG::kDataPathSize];
    uint32_t capacity = 0; // bytes allocated; 0 = not loaded yet
    uint32_t size = 0;     // bytes of file content, end mark included
    std::unique_ptr<uint8_t[]> buffer;
    bool unsaved = false; // the last rewrite failed: the next Record writes even without a change
};

} // namespace ZUZ
