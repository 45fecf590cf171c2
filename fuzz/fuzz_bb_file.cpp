// "bb.dta", the device watcher's file in the common application-data folder, which other
// programs can write. Whatever it holds is read without a read past its bytes; the entries read
// are written again and read back the same, and never more are read than the count states.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "zuz/apps/BigBrotherFile.h"

using ZFuzz::Check;

namespace {

constexpr size_t kMaxInput = 65536;

uint32_t CountOf(const uint8_t* data, size_t size)
{
    return size >= ZUZ::kBigBrotherHeaderSize ? uint32_t(data[4] | (data[5] << 8) | (data[6] << 16) | (uint32_t(data[7]) << 24))
                                              : 0;
}

bool Same(const ZUZ::BigBrotherRecord& a, const ZUZ::BigBrotherRecord& b)
{
    if (!(a.device == b.device) || a.sightings != b.sightings)
        return false;
    for (size_t i = 0; i < a.texts.size(); ++i)
        if (std::string(a.texts[i].GetText(), a.texts[i].GetLength()) !=
            std::string(b.texts[i].GetText(), b.texts[i].GetLength()))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const auto exact = ZFuzz::ExactCopy(data, size);
    std::vector<ZUZ::BigBrotherRecord> records;
    bool whole = false;
    const uint32_t read = ZUZ::ReadBigBrotherFile(
        exact.get(), size, [&](ZUZ::BigBrotherRecord&& r) { records.push_back(std::move(r)); }, &whole);
    Check(read == records.size());
    // Beyond the stated count only when the file is said to be damaged.
    Check(!whole || read == CountOf(exact.get(), size));

    std::vector<uint8_t> image;
    ZUZ::WriteBigBrotherHeader(image, uint32_t(records.size()));
    for (const auto& r : records)
        ZUZ::AppendBigBrotherEntry(image, r);
    std::vector<ZUZ::BigBrotherRecord> again;
    bool againWhole = false;
    ZUZ::ReadBigBrotherFile(
        image.data(), image.size(), [&](ZUZ::BigBrotherRecord&& r) { again.push_back(std::move(r)); }, &againWhole);
    Check(againWhole);
    // An entry takes at least 26 bytes, so the 25-byte rule never cuts a written image short.
    Check(again.size() == records.size());
    for (size_t i = 0; i < again.size(); ++i)
        Check(Same(again[i], records[i]));
    return 0;
}
