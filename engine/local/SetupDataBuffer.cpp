// The setup-data buffer and its "DISD" chunks: no engine state here, so the restore side, which
// reads bytes from the network, can be tested and fuzzed on its own.
#include <cstring>
#include <new>

#include "engine/local/SetupData.h"
#include "protocol/wire/WireCodec.h"

static_assert(CSetupData::kMaxRecords * CSetupData::kRecordSize / CSetupData::kRecordSize == CSetupData::kMaxRecords,
              "the largest blob fits in 32 bits");

// ---- the buffer ------------------------------------------------------------------------------------

bool CSetupData::Assign(const uint8_t* data, uint32_t size)
{
    if (!Allocate(data ? size : 0))
        return false;
    if (m_size)
        std::memcpy(m_data.get(), data, m_size);
    return true;
}

uint32_t CSetupData::CopyTo(uint8_t* buffer, uint32_t capacity) const
{
    if (!buffer || !m_data)
        return 0;
    const uint32_t n = m_size < capacity ? m_size : capacity;
    std::memcpy(buffer, m_data.get(), n);
    return n;
}

void CSetupData::Clear()
{
    m_data.reset();
    m_size = 0;
    m_received = 0;
    m_restoring = false;
}

bool CSetupData::Allocate(uint32_t size)
{
    Clear();
    if (size == 0)
        return true;
    m_data.reset(new (std::nothrow) uint8_t[size]());
    if (!m_data)
        return false;
    m_size = size;
    return true;
}

// ---- chunks ----------------------------------------------------------------------------------------

uint32_t CSetupData::WriteChunk(uint32_t offset, uint16_t maximum, uint8_t* chunk, uint32_t& nextOffset,
                                bool& last) const
{
    nextOffset = 0;
    last = false;
    const uint32_t limit = maximum < kMaxChunk ? maximum : kMaxChunk;
    // A maximum that leaves no room after the head would give empty chunks for ever.
    if (!chunk || !m_data || limit <= kChunkHeadSize || offset >= m_size)
        return 0;
    const uint32_t remaining = m_size - offset;
    const uint32_t payload = limit - kChunkHeadSize < remaining ? limit - kChunkHeadSize : remaining;
    uint8_t* cursor = chunk;
    for (uint8_t byte : kMark)
        ZVG::PutU8(cursor, byte);
    ZVG::PutU32(cursor, m_size);
    std::memcpy(cursor, m_data.get() + offset, payload);
    nextOffset = offset + payload;
    last = nextOffset == m_size;
    return kChunkHeadSize + payload;
}

int CSetupData::TakeChunk(uint32_t offset, const uint8_t* chunk, uint32_t length, bool last, uint32_t& nextOffset,
                          bool& complete)
{
    nextOffset = 0;
    complete = false;
    auto fail = [&](int status) {
        Clear();
        return status;
    };
    if (!chunk || length < kChunkHeadSize)
        return fail(kStatusShortChunk);
    if (std::memcmp(chunk, kMark, sizeof(kMark)) != 0)
        return fail(kStatusNoMark);
    const uint8_t* cursor = chunk + sizeof(kMark);
    const uint32_t total = ZVG::GetU32(cursor);
    const uint32_t payload = length - kChunkHeadSize;
    if (offset == 0) {
        // A new blob: its size comes from the peer, so it is checked before anything is allocated.
        if (total > kMaxSize)
            return fail(kStatusDoesNotFit);
        if (total % kRecordSize != 0)
            return fail(kStatusBadLength);
        if (!Allocate(total))
            return fail(kStatusDoesNotFit);
        m_restoring = true;
    }
    // Chunks come in order, each one where the previous ended; m_received never passes m_size, so
    // the room left cannot wrap.
    if (!m_restoring || offset != m_received)
        return fail(kStatusDoesNotFit);
    if (payload > m_size - m_received)
        return fail(kStatusDoesNotFit);
    if (payload)
        std::memcpy(m_data.get() + m_received, cursor, payload);
    m_received += payload;
    if (last) {
        // Only a whole blob is ever applied.
        if (m_received != m_size)
            return fail(kStatusDoesNotFit);
        complete = true;
    }
    nextOffset = m_received;
    return kStatusOK;
}
