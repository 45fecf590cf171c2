/*
 * Parses help text into pages held in two orders: a vector owning each page in text order, and a
 * vector of pointers kept sorted by id. Parse walks the lines once, collecting a page's body until
 * the next head, and hands each finished page to Add, which numbers it and inserts it into both
 * orders. FindPage binary-searches the id order, and the auto-page walks step through the text
 * order by each page's stored index. After Clear, pointers handed out earlier no longer point to
 * live pages.
 */
#include "manager/shell/HelpProvider.h"

#include <algorithm>

namespace {

// Lines of the text; a line ends at LF, CR or CR LF.
std::vector<std::string_view> SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        // A CR directly followed by LF is one break, so "a\r\n\r\nb" gives "a", "", "b"; a final
        // break adds no empty line, so "a\n" gives only "a".
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

// Tokens between separators; n separators always give n + 1 tokens, empty ones included.
std::vector<std::string_view> SplitHead(std::string_view line)
{
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (;;) {
        // Both separators split alike: "[id|AUTO]title" gives "[id", "AUTO", "title", and a ']' or
        // '|' inside a title starts one more token.
        const size_t end = line.find_first_of("|]", start);
        if (end == std::string_view::npos) {
            tokens.push_back(line.substr(start));
            return tokens;
        }
        tokens.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

// Views are not NUL-terminated, so the conversion is given an explicit length.
juce::String Text(std::string_view s) { return juce::String::fromUTF8(s.data(), int(s.size())); }

// Case-sensitive order; insertion and search both use it, so they always agree.
bool IdLess(const HelpPage* a, const HelpPage* b) { return a->id.compare(b->id) < 0; }

} // namespace

CHelpProvider::CHelpProvider() : CHelpProvider(GetBuiltInText()) {}

CHelpProvider::CHelpProvider(std::string_view text) { Parse(text); }

void CHelpProvider::Parse(std::string_view text)
{
    // The page is null before the first head and after an ignored one, and body lines seen then
    // are dropped.
    std::unique_ptr<HelpPage> page;
    std::vector<juce::String> body;
    for (std::string_view line : SplitLines(text)) {
        // Comment lines are skipped inside bodies too, so no body line can start with '#'.
        if (!line.empty() && line[0] == '#')
            continue;
        if (!line.empty() && line[0] == '[') {
            // Add takes the page by value, so the page is null after this; if the new head is then
            // ignored, nothing more is added until a valid head.
            if (page)
                Add(std::move(page), body);
            body.clear();
            const auto tokens = SplitHead(line);
            if (tokens.size() < 2)
                continue; // an ignored head: its body goes with it
            page = std::make_unique<HelpPage>();
            // Drops the leading '[': "[WELCOME1_1" gives the id "WELCOME1_1".
            page->id = Text(tokens[0].substr(1));
            if (tokens.size() == 2) {
                page->title = Text(tokens[1]);
            } else {
                // Only the second token is read as a flag; an unknown word keeps the defaults, and
                // tokens after the title are ignored.
                const std::string_view flag = tokens[1];
                page->title = Text(tokens[2]);
                if (flag == kHelpFlagAuto)
                    page->automatic = true;
                else if (flag == kHelpFlagAnchoredH)
                    page->anchorMode = HelpPage::kAnchorHorizontal;
                else if (flag == kHelpFlagAnchoredV)
                    page->anchorMode = HelpPage::kAnchorVertical;
            }
            continue;
        }
        if (page)
            body.push_back(Text(line));
    }
    // The last page has no following head to close it.
    if (page)
        Add(std::move(page), body);
}

void CHelpProvider::Add(std::unique_ptr<HelpPage> page, const std::vector<juce::String>& body)
{
    // Every body line followed by a line break, split again: a non-empty body ends with an empty
    // line, which the help bubble shows as its bottom margin.
    juce::String joined;
    for (const juce::String& line : body)
        joined << line << "\n";
    page->lines.addLines(joined);
    // The index equals the page's position in the text-order vector, which both auto-page walks
    // rely on.
    page->index = int(m_pagesInTextOrder.size());
    const HelpPage* raw = page.get();
    // upper_bound puts a page after earlier pages with an equal id, so duplicates keep text order
    // and FindPage returns the first of them in the text.
    m_pagesById.insert(std::upper_bound(m_pagesById.begin(), m_pagesById.end(), raw, IdLess), raw);
    m_pagesInTextOrder.push_back(std::move(page));
}

const HelpPage* CHelpProvider::FindPage(const juce::String& id) const
{
    if (m_pagesById.empty())
        return nullptr;
    if (id.isEmpty())
        return m_pagesById.front();
    // A throwaway page serves as the search key so that IdLess can compare pointers.
    HelpPage key;
    key.id = id;
    const auto it = std::lower_bound(m_pagesById.begin(), m_pagesById.end(), &key, IdLess);
    return it != m_pagesById.end() && (*it)->id == id ? *it : nullptr;
}

const HelpPage* CHelpProvider::GetNextAutoPage(const HelpPage* page, bool wrap) const
{
    const size_t n = m_pagesInTextOrder.size();
    if (!page)
        return n ? m_pagesInTextOrder.front().get() : nullptr;
    const size_t from = size_t(page->index);
    // Example with 5 pages and index 3: step 1 checks 4; without wrap, step 2 gives i = 5 and
    // returns null; with wrap it checks 0, 1, 2 and finally 3, the page itself.
    for (size_t step = 1; step <= n; ++step) {
        const size_t i = from + step;
        if (i >= n && !wrap)
            return nullptr;
        const HelpPage* candidate = m_pagesInTextOrder[i % n].get();
        if (candidate->automatic)
            return candidate;
    }
    return nullptr;
}

const HelpPage* CHelpProvider::GetPreviousAutoPage(const HelpPage* page) const
{
    const size_t n = m_pagesInTextOrder.size();
    if (!page)
        return n ? m_pagesInTextOrder.front().get() : nullptr;
    const size_t from = size_t(page->index);
    for (size_t step = 1; step <= n; ++step) {
        // With 5 pages and index 1: step 1 gives 0, step 2 gives 4, and step 5 gives 1, the page
        // itself; adding n first keeps the unsigned sum from going below zero.
        const HelpPage* candidate = m_pagesInTextOrder[(from + n - step % n) % n].get();
        if (candidate->automatic)
            return candidate;
    }
    return nullptr;
}

// Afterwards FindPage and both walks from null return null, and GetPageCount is 0.
void CHelpProvider::Clear()
{
    m_pagesById.clear();
    m_pagesInTextOrder.clear();
}
