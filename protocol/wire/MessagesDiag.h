#pragma once
// Timing diagnostics (family 0x5B): a record of up to 64 time stamps taken at numbered points.
// This program only receives and passes these on; it builds none.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

constexpr uint32_t kCodeDiag_Timing = 0x10045B01;

class CZVMessage_Diag_Timing : public CZVMessage_Generic {
public:
    static constexpr uint32_t kFixedSize = 16;
    static constexpr uint32_t kEntryWireSize = 12;
    static constexpr uint16_t kMaxEntries = 64;

    struct Entry {
        uint64_t stamp = 0;
        uint16_t point = 0;
    };

    CZVMessage_Diag_Timing() : CZVMessage_Generic(kCodeDiag_Timing) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    // Keeps at most kMaxEntries entries of a longer list and consumes only those (the frame steps
    // over the rest by the declared length). count then holds the number kept.
    bool Deserialize(CWireReader& in) override;

    // count, never more than the array holds.
    uint16_t GetEntryCount() const { return count < kMaxEntries ? count : kMaxEntries; }

    uint8_t kind = 0;
    uint32_t reference = 0;
    uint16_t count = 0;
    Entry entries[kMaxEntries];
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(Diag)
