// A downloaded software package's zip as the manager unpacks it (after its signature held, but
// the signing side is not trusted blindly either): any bytes give a result, never a crash or an
// overread; what an accepted package leaves is inside its folder and holds no link, and a refused
// one leaves no folder at all.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "support/TempRoot.h"

namespace {

// Packages worth searching are small; larger inputs only slow the search down.
constexpr size_t kMaxInput = 64 * 1024;

// A folder of the run's own, removed when the run ends.
juce::File WorkFolder()
{
    static const ZTest::TempRoot root;
    return juce::File(root.path().string());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const juce::File work = WorkFolder();
    const juce::File package = work.getChildFile("package.zip");
    const juce::File unpacked = work.getChildFile("unpacked");
    unpacked.deleteRecursively();
    ZFuzz::Check(package.replaceWithData(data, size));
    juce::File program;
    const juce::Result result = SoftwarePackage::Unpack(package, unpacked, program);
    if (result.failed()) {
        ZFuzz::Check(!unpacked.exists());
    } else {
        for (const juce::RangedDirectoryIterator::value_type& entry :
             juce::RangedDirectoryIterator(unpacked, true, "*", juce::File::findFilesAndDirectories)) {
            const juce::File f = entry.getFile();
            ZFuzz::Check(f.isAChildOf(unpacked) && !f.isSymbolicLink());
        }
        ZFuzz::Check(program == juce::File() || (program.isAChildOf(unpacked) && program.existsAsFile()));
    }
    unpacked.deleteRecursively();
    package.deleteFile();
    return 0;
}
