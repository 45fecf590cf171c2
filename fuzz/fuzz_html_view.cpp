// Pages as the HTML view reads them (the news page and an update's description, from servers that
// may be plain HTTP): any bytes give a result, never a crash. Text the nesting gate passes reaches
// JUCE's XML parser, and the tree it builds is never deeper than the gate's limit, so the view's
// own build, which follows the tree, stays shallow too. The bytes become text as the manager makes
// every page text (malformed UTF-8 repaired), which the checks then walk to its end.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "manager/shell/MarkupNesting.h"
#include "manager/shell/MarkupText.h"

namespace {

// News pages are a few kilobytes; larger inputs only slow the search down.
constexpr size_t kMaxInput = 64 * 1024;

int TreeDepth(const juce::XmlElement& root)
{
    int deepest = 0;
    std::vector<std::pair<const juce::XmlElement*, int>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        for (const juce::XmlElement* child : element->getChildIterator())
            if (!child->isTextElement())
                stack.push_back({child, depth + 1});
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const auto copy = ZFuzz::ExactCopy(data, size);
    const juce::String text = MarkupText::TextFromBytes(copy.get(), size);
    const MarkupText::Page page = MarkupText::ParsePage(text);
    // Exactly one outcome: a tree, plain words, a refusal, or nothing (not well-formed).
    ZFuzz::Check(int(page.root != nullptr) + int(page.plainText.isNotEmpty()) + int(page.refusal.isNotEmpty()) <= 1);
    if (page.root)
        ZFuzz::Check(TreeDepth(*page.root) <= MarkupNesting::kMaxDepth);
    if (page.plainText.isNotEmpty())
        ZFuzz::Check(!page.plainText.contains("</"));
    // Every character of the text is reached without leaving it.
    int chars = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        ++chars;
    ZFuzz::Check(chars == text.length());
    return 0;
}
