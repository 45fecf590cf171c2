// The manager's settings file as it lies on disk (truncated by a crash, damaged, or written by
// anyone): any bytes give a verdict, never a crash, and a file the check accepts loads into JUCE's
// properties the way the manager then reads it.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "manager/shell/MarkupText.h"

namespace {

// Settings files are a few kilobytes.
constexpr size_t kMaxInput = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const auto copy = ZFuzz::ExactCopy(data, size);
    if (MarkupText::CheckSettingsBytes(copy.get(), size).isNotEmpty())
        return 0;
    // Accepted: the file's text is UTF-8 (a byte-order mark aside), as JUCE then reads it.
    const juce::String text = juce::String::createStringFromData(copy.get(), int(size));
    const std::unique_ptr<juce::XmlElement> root = juce::XmlDocument::parse(text);
    ZFuzz::Check(root != nullptr && root->hasTagName("PROPERTIES"));
    juce::PropertySet values;
    for (const juce::XmlElement* e : root->getChildWithTagNameIterator("VALUE"))
        values.setValue(e->getStringAttribute("name"), e->getStringAttribute("val"));
    return 0;
}
