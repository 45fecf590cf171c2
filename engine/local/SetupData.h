#pragma once
// Setup data of a local device: the buffer that a network-wide snapshot collects from the device
// and restores into it, in chunks. Mode 1 is the engine's own setup (the routing of the device's
// outputs as 19-byte records, see Output::WriteSetupRecords); every other mode belongs to the
// application's snapshot handler.
//
// A chunk of mode 1, in both directions: "DISD", the u32 total size of the blob, then the blob's
// bytes from the chunk's offset on. A chunk is at most 1024 bytes.
//
// CSetupData holds no engine state and reads restore chunks from the network, so every length and
// offset in them is checked here, in one place. Used under the core lock.
#include "engine/core/EngineResult.h"
#include <cstdint>
#include <memory>

class CLocalDevice;

namespace ZVNS {

class IBaseLocalDevice_SnapshotNotificationHandler {
public:
    // True: the application takes the task and answers it later through the device's reply
    // operations; false: the engine answers.
    virtual bool OnCollectSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie,
                                       uint32_t offset, uint16_t maximum) = 0;
    virtual bool OnRestoreSnapshotData(CLocalDevice* device, uint32_t taskId, uint8_t mode, uint32_t cookie,
                                       uint32_t offset, uint16_t length, bool last, const uint8_t* data) = 0;
    virtual ~IBaseLocalDevice_SnapshotNotificationHandler() = default;
};

} // namespace ZVNS

class CSetupData {
public:
    static constexpr uint8_t kModeInternal = 1;
    static constexpr uint8_t kFormatInternal = 0x40;
    static constexpr uint32_t kChunkHeadSize = 8; // "DISD" and the total size
    static constexpr uint8_t kMark[4] = {'D', 'I', 'S', 'D'};
    static constexpr uint16_t kMaxChunk = 1024;
    static constexpr uint32_t kRecordSize = 19;
    // A device counts its records in 16 bits, so no blob of ours is larger; a restore that
    // announces more is refused before anything is allocated.
    static constexpr uint32_t kMaxRecords = 0xFFFF;
    static constexpr uint32_t kMaxSize = kMaxRecords * kRecordSize;

    // Statuses of a restore (0 accepted; on the last chunk: applied).
    static constexpr int kStatusOK = 0;
    static constexpr int kStatusNoMark = 1;
    static constexpr int kStatusBadLength = 5; // not a multiple of the record size
    static constexpr int kStatusNoTaker = 7;
    static constexpr int kStatusBadVersion = 15;
    static constexpr int kStatusBadIndex = 16;
    static constexpr int kStatusBadKind = 17;
    static constexpr int kStatusDoesNotFit = 19;  // beyond the announced size, out of order, or no first chunk
    static constexpr int kStatusShortChunk = 26;  // shorter than the chunk head

    CSetupData() = default;
    CSetupData(const CSetupData&) = delete;
    CSetupData& operator=(const CSetupData&) = delete;

    // A copy of the bytes replaces the buffer; size 0 empties it. False, with the buffer empty,
    // when the copy cannot be allocated.
    bool Assign(const uint8_t* data, uint32_t size);
    // Copies min(size, capacity) bytes and answers that count; 0 without a buffer to copy to.
    uint32_t CopyTo(uint8_t* buffer, uint32_t capacity) const;
    void Clear();
    // A zeroed buffer of the size (none for 0); false, with the buffer empty, when it cannot be had.
    bool Allocate(uint32_t size);

    uint8_t* GetData() { return m_data.get(); }
    const uint8_t* GetData() const { return m_data.get(); }
    uint32_t GetSize() const { return m_size; }
    bool HasBuffer() const { return m_data != nullptr; }
    bool IsRestoring() const { return m_restoring; }
    uint32_t GetReceived() const { return m_received; }

    // Collect: the chunk that starts at `offset` for a requester that takes at most `maximum`
    // bytes (capped at 1024), written into `chunk` (room for `maximum` bytes). Answers the chunk's
    // length, and in nextOffset/last where the next one starts and whether this one ends the
    // blob; 0 when there is nothing to give (offset at or beyond the size, or a maximum that
    // leaves no room after the head).
    uint32_t WriteChunk(uint32_t offset, uint16_t maximum, uint8_t* chunk, uint32_t& nextOffset, bool& last) const;

    // Restore: one received chunk. A chunk at offset 0 starts a new blob of its announced size;
    // every later one must start where the bytes received so far end and fit into that size.
    // Answers a status; on a failure the buffer is freed and nextOffset is 0. `complete` is set
    // when the last chunk filled the blob exactly (a last chunk that leaves it short fails).
    int TakeChunk(uint32_t offset, const uint8_t* chunk, uint32_t length, bool last, uint32_t& nextOffset,
                  bool& complete);

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_size = 0;
    uint32_t m_received = 0; // restore: bytes taken so far
    bool m_restoring = false;
};
