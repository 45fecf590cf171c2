// A MIDI bridge module's settings as they come back from the registry ("Setup") and from a
// snapshot on the network: the module blob, its controller data and the snapshot data. Whatever
// the lengths say, parsing reads only the bytes present, and what parses builds back to a blob
// that parses to the same values.
#include "fuzz/FuzzCheck.h"
#include "service/midi/MIDISetupBlob.h"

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
    return 0;
}
