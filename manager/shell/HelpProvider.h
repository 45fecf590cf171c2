#pragma once
// The manager's help pages, parsed once from the built-in help text, looked up by page id for the
// context help engine and the tabs' how-to panels.
//
// Help text: lines end at LF, CR or CR LF. "#" starts a comment line, skipped anywhere. "[" starts
// a page head, cut into tokens at every "|" and "]": "[id]title", "[id|FLAG]title" with FLAG one of
// "AUTO", "ANCHOREDH", "ANCHOREDV" (only one is read); a head without any separator is ignored
// together with its body. The lines after a head, up to the next head, are the page's body.
#include <memory>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

struct HelpPage {
    // Anchor modes.
    static constexpr int kAnchorNone = 0;
    static constexpr int kAnchorHorizontal = 1;
    static constexpr int kAnchorVertical = 2;

    int index = 0;        // position among the pages in text order
    juce::String id;      // the key of look-ups and of "Help_KeysToHide"
    juce::String title;
    juce::StringArray lines; // the body; a non-empty body ends with an empty entry
    bool automatic = false;  // "AUTO": offered by the help engine on its own
    int anchorMode = kAnchorNone;
};

// Flag words of a page head.
constexpr const char* kHelpFlagAuto = "AUTO";
constexpr const char* kHelpFlagAnchoredH = "ANCHOREDH";
constexpr const char* kHelpFlagAnchoredV = "ANCHOREDV";
// A body line starting with this is shown as the link that clears the hidden pages.
constexpr const char* kHelpResetLinkPrefix = "~RESET:";

class CHelpProviderBase {
public:
    virtual ~CHelpProviderBase() = default;
    // The empty id gives the first page in id order; none when no page has the id.
    virtual const HelpPage* FindPage(const juce::String& id) const = 0;
    // None given: the first page in text order. Otherwise the nearest automatic page before it,
    // continuing cyclically from the end (a full turn can end on the page itself).
    virtual const HelpPage* GetPreviousAutoPage(const HelpPage* page) const = 0;
    // None given: the first page in text order. Otherwise the next automatic page after it,
    // continuing from the start when `wrap` is set, else stopping at the end.
    virtual const HelpPage* GetNextAutoPage(const HelpPage* page, bool wrap) const = 0;
    virtual void Clear() = 0;
};

class CHelpProvider : public CHelpProviderBase {
public:
    // The built-in help text.
    CHelpProvider();
    explicit CHelpProvider(std::string_view text);

    const HelpPage* FindPage(const juce::String& id) const override;
    const HelpPage* GetPreviousAutoPage(const HelpPage* page) const override;
    const HelpPage* GetNextAutoPage(const HelpPage* page, bool wrap) const override;
    void Clear() override;

    // In text order.
    size_t GetPageCount() const { return m_pagesInTextOrder.size(); }
    const HelpPage* GetPage(size_t index) const
    {
        return index < m_pagesInTextOrder.size() ? m_pagesInTextOrder[index].get() : nullptr;
    }

    // The help text built into the program.
    static std::string_view GetBuiltInText();

private:
    void Parse(std::string_view text);
    void Add(std::unique_ptr<HelpPage> page, const std::vector<juce::String>& body);

    std::vector<const HelpPage*> m_pagesById;
    std::vector<std::unique_ptr<HelpPage>> m_pagesInTextOrder;
};
