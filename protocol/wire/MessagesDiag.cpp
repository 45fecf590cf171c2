/*
 * Encodes and decodes the timing diagnostics message: a 16-byte fixed part (generic header, kind,
 * reference and entry count, with zero padding) followed by 12-byte entries. GetSize, Serialize
 * and Deserialize all use the clamped entry count, so a count above 64 never reaches past the
 * entries array.
 */
#include "protocol/wire/MessagesDiag.h"

namespace ZVG {

namespace {
constexpr uint32_t kKindPadSize = 1;  // kind ends at 7; reference starts at 8
constexpr uint32_t kCountPadSize = 2; // count ends at 14; entries start at 16
constexpr uint32_t kEntryPadSize = 2; // point, zero word, stamp
} // namespace

// With three entries the size is 16 + 12 * 3 = 52 bytes.
uint32_t CZVMessage_Diag_Timing::GetSize() const { return kFixedSize + kEntryWireSize * GetEntryCount(); }

void CZVMessage_Diag_Timing::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU8(cursor, kind);
    PutZeros(cursor, kKindPadSize);
    PutU32(cursor, reference);
    const uint16_t n = GetEntryCount();
    PutU16(cursor, n);
    PutZeros(cursor, kCountPadSize);
    for (uint16_t i = 0; i < n; ++i) {
        PutU16(cursor, entries[i].point);
        PutZeros(cursor, kEntryPadSize);
        PutU64(cursor, entries[i].stamp);
    }
}

bool CZVMessage_Diag_Timing::Deserialize(CWireReader& in)
{
    // Cleared first so every early return leaves no entries reported; count takes the kept number
    // only after all reads succeed.
    count = 0;
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    kind = in.U8();
    in.Skip(kKindPadSize);
    reference = in.U32();
    const uint16_t wireCount = in.U16();
    in.Skip(kCountPadSize);
    // A declared count of 100 keeps 64 entries, so 64 * 12 = 768 bytes must be present; the whole
    // block is checked before any entry is read.
    const uint16_t kept = wireCount < kMaxEntries ? wireCount : kMaxEntries;
    if (!in.Has(size_t(kept) * kEntryWireSize)) {
        in.Fail();
        return false;
    }
    for (uint16_t i = 0; i < kept; ++i) {
        entries[i].point = in.U16();
        in.Skip(kEntryPadSize);
        entries[i].stamp = in.U64();
    }
    if (!in.ok())
        return false;
    count = kept;
    return true;
}

} // namespace ZVG

static const ZVG::MessageFactoryEntry kDiagFactory[] = {
    {ZVG::kFamilyDiag, 0x01, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_Diag_Timing>},
};
ZVG_REGISTER_MESSAGE_FACTORY(Diag, kDiagFactory)
