/*
 * Makes outside bytes and text ready for the pages and the settings file. Bytes are first made
 * valid UTF-8, and every text passes the MarkupNesting scan before juce::XmlDocument parses it.
 * ParsePage keeps one of three results: the parsed tree, a plain-text fallback or a refusal.
 * CheckSettings and CheckSettingsBytes only give a reason, which is empty when the text can be
 * read, and they run their tests from the cheapest up to the full parse.
 */
#include "manager/shell/MarkupText.h"

#include <string_view>

#include "manager/shell/MarkupNesting.h"

namespace MarkupText {
namespace {

MarkupNesting::Verdict Gate(const juce::String& text)
{
    // The scan gets the string's UTF-8 bytes and its byte count, not its character count, so a
    // character of several bytes is scanned whole.
    return MarkupNesting::Check(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

// Text in which nothing starts a tag.
bool HasNoTags(const juce::String& text)
{
    // Only a '<' followed by a letter, '/', '!' or '?' counts as the start of a tag, so a lone '<'
    // as in "a < b" still lets the text show as plain text. At the last character, p[1] reads the
    // string's terminating zero, which matches none of these.
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        if (*p == '<' && (juce::CharacterFunctions::isLetter(p[1]) || p[1] == '/' || p[1] == '!' || p[1] == '?'))
            return false;
    return true;
}

} // namespace

juce::String TextFromBytes(const void* data, size_t size)
{
    // With size zero the data pointer is never read.
    if (size == 0)
        return {};
    const std::string valid = MarkupNesting::ValidUtf8(std::string_view(static_cast<const char*>(data), size));
    return juce::String::fromUTF8(valid.data(), int(valid.size()));
}

juce::String PageRefusal(const juce::String& text)
{
    const MarkupNesting::Verdict verdict = Gate(text);
    if (verdict == MarkupNesting::Verdict::kOk)
        return {};
    return juce::String("The page was not shown: ") + MarkupNesting::Describe(verdict) + ".";
}

Page ParsePage(const juce::String& text)
{
    Page page;
    page.refusal = PageRefusal(text);
    if (page.refusal.isNotEmpty())
        return page;
    page.root = juce::XmlDocument::parse(text);
    // Plain text is the fallback only when the parse fails and the text has no tag start; text
    // with tags that fails to parse leaves both root and plainText empty.
    if (!page.root && HasNoTags(text))
        page.plainText = text.trim().replace("\r\n", "\n");
    return page;
}

juce::String CheckSettings(const juce::String& text)
{
    // Whitespace-only text gets its own reason before the scan and the parse run.
    if (text.trim().isEmpty())
        return "it is empty";
    const MarkupNesting::Verdict verdict = Gate(text);
    if (verdict != MarkupNesting::Verdict::kOk)
        return MarkupNesting::Describe(verdict);
    // The manager never writes a document type; one naming an outside file would be read too.
    if (text.contains("<!DOCTYPE"))
        return "it declares a document type";
    const std::unique_ptr<juce::XmlElement> root = juce::XmlDocument::parse(text);
    if (!root)
        return "it is cut off or not a settings file";
    if (!root->hasTagName("PROPERTIES"))
        return "it is not a settings file";
    return {};
}

juce::String CheckSettingsBytes(const void* data, size_t size)
{
    std::string_view bytes(static_cast<const char*>(data), size);
    // JUCE writes no byte-order mark, but takes one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    // Settings bytes that are not UTF-8 are refused, where TextFromBytes would replace them with
    // U+FFFD.
    if (!MarkupNesting::IsValidUtf8(bytes))
        return "it is not text";
    // A zero byte is valid UTF-8, but a juce::String ends at a zero character, so only the part
    // before it would be checked.
    if (bytes.find('\0') != std::string_view::npos)
        return "it is not text";
    return CheckSettings(juce::String::fromUTF8(bytes.data(), int(bytes.size())));
}

} // namespace MarkupText
