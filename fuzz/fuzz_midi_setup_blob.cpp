// A MIDI bridge module's settings as they come back from the registry ("Setup") and from a
// snapshot on the network: the module blob, its controller data and the snapshot data. Whatever
// the lengths say, parsing reads only the bytes present, and what parses builds back to a blob
// that parses to the same values. The snapshot data also arrive in pieces: the first byte chooses
// the piece size and whether one piece comes at a wrong offset, which refuses the restore.
#include "fuzz/FuzzCheck.h"
#include "service/midi/MIDISetupBlob.h"

#include <algorithm>

using namespace ZUZ;

namespace {

void CheckControllerData(const uint8_t* data, size_t size)
{
    SControllerData parsed;
    if (ParseControllerData(data, size, &parsed) != EBlobParse::Ok)
        return;
    const MIDIBytes rebuilt = BuildControllerData(parsed);
    SControllerData again;
    ZFuzz::Check(ParseControllerData(rebuilt.data(), rebuilt.size(), &again) == EBlobParse::Ok);
    ZFuzz::Check(again == parsed);
}

// A snapshot restore of bytes [1, size) in pieces, as the module gathers them before it applies
// the controller data.
void CheckSnapshotRestore(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const size_t piece = 1 + data[0] % 64;
    const bool skewed = (data[0] & 0x80) != 0;
    CMIDISnapshotGather gather;
    uint32_t offset = 0;
    for (size_t pos = 1; pos < size;) {
        const size_t length = std::min(piece, size - pos);
        const bool last = pos + length == size;
        const bool wrong = skewed && pos > 1;
        const auto result = gather.Add(wrong ? offset + 1 : offset, data + pos, length, last);
        if (wrong) {
            ZFuzz::Check(result == CMIDISnapshotGather::EPiece::Refused);
            ZFuzz::Check(gather.Bytes().empty());
            return;
        }
        if (!last) {
            ZFuzz::Check(result == CMIDISnapshotGather::EPiece::More);
            pos += length;
            offset += uint32_t(length);
            continue;
        }
        ZFuzz::Check(result == CMIDISnapshotGather::EPiece::Complete);
        const MIDIBytes& bytes = gather.Bytes();
        ZFuzz::Check(bytes.size() == size - 1 && std::equal(bytes.begin(), bytes.end(), data + 1));
        MIDIBytes controllerData;
        if (ParseMIDI2ZVSnapshot(bytes.data(), bytes.size(), &controllerData) == EBlobParse::Ok)
            CheckControllerData(controllerData.data(), controllerData.size());
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMIDISetupMaxRead * 4)
        return 0;
    const auto exact = ZFuzz::ExactCopy(data, size);
    const uint8_t* bytes = exact.get();

    SMIDI2ZVSetup setup;
    if (ParseMIDI2ZVSetup(bytes, size, &setup) == EBlobParse::Ok) {
        ZFuzz::Check(setup.controllerData.size() + setup.deviceSetup.size() <= size);
        CheckControllerData(setup.controllerData.data(), setup.controllerData.size());
        const MIDIBytes rebuilt = BuildMIDI2ZVSetup(setup);
        SMIDI2ZVSetup again;
        ZFuzz::Check(ParseMIDI2ZVSetup(rebuilt.data(), rebuilt.size(), &again) == EBlobParse::Ok);
        ZFuzz::Check(again == setup);
    }
    MIDIBytes controllerData;
    if (ParseMIDI2ZVSnapshot(bytes, size, &controllerData) == EBlobParse::Ok)
        CheckControllerData(controllerData.data(), controllerData.size());
    CheckControllerData(bytes, size);
    CheckSnapshotRestore(bytes, size);
    return 0;
}
