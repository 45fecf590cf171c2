#pragma once
// A scrolling view of a small subset of HTML (h1, h2, p, ul, li, b, i, br), read as XML: the news
// page of the Support tab and the description of a software update. The text becomes a tree of
// items whose fonts and margins come from an exchangeable style; the tree is laid out for the
// view's width. Other elements add no item of their own; their text still shows. Text without
// any tag shows as one paragraph. Text nested deeper than the manager takes, or declaring entities
// of its own, is refused before it is parsed: the view stays empty and a notice says why.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class HTMLView : public juce::Viewport {
public:
    static constexpr int kScrollBarAllowance = 18;
    static constexpr int kInitialContentHeight = 300;
    static constexpr int kMinTextWidth = 10;
    static constexpr float kBulletSize = 6.0f;
    static constexpr const char* kNotFoundMarker = "404 - ";
    static constexpr int kUrlTimeoutMs = 10000;
    // A news page is a few kilobytes; a larger reply is not one.
    static constexpr int kMaxUrlBytes = 1 << 20;

    // Item kinds: the index of an element's name in the table below, the root and a text run.
    enum Kind { kH1 = 0, kH2 = 1, kP = 2, kUl = 3, kLi = 4, kB = 5, kBr = 6, kI = 7, kRoot = 9, kTextRun = 10 };
    static int KindOfElement(const juce::String& name); // -1 for any other name

    enum InlineStyle { kInlineBold = 0, kInlineItalic = 1 };

    class Item : public juce::Component {
    public:
        explicit Item(int kind);

        int kind;
        juce::Font font;
        juce::Colour colour;
        float marginTop = 0, marginLeft = 0, marginRight = 0, marginBottom = 0;
        juce::AttributedString text; // text runs only
        std::vector<int> inlineStyles;
        int availableWidth = -1; // -1: from the parent

        // The font of text added inside this item: its own with the inline styles applied.
        juce::Font InlineFont() const;
        // The width children are laid out for.
        int InnerWidth() const;
        void Layout();
        const juce::TextLayout& GetTextLayout() const { return layout; }
        // Children that are items, in order.
        std::vector<Item*> Children() const;

        void paint(juce::Graphics& g) override;

    private:
        juce::TextLayout layout;
    };

    class Style {
    public:
        virtual ~Style() = default;
        virtual void Apply(Item& item) const = 0;
    };

    class DefaultStyle : public Style {
    public:
        void Apply(Item& item) const override;
    };

    using ViewContent = Item;

    explicit HTMLView(std::unique_ptr<Style> style = nullptr);
    ~HTMLView() override;

    static constexpr const char* kRefusedTitle = "Page not shown";

    // Replaces the content; text that is not well-formed XML (and has tags) leaves the view empty,
    // as does refused text. True when the text was shown.
    bool SetHtml(const juce::String& html, int width);
    // Nothing (true) for an empty path or a folder; a file that cannot be read leaves the view
    // empty. True when the file's text was shown.
    bool LoadFile(const juce::File& file, int width);
    // A page read from the address (off the message thread, by the caller): a text that is not
    // empty, not a server's error page ("404 - ") and not refused is shown and refreshes its copy
    // in the cache folder (named after the address's last path element, rewritten only when it
    // differs); false (view unchanged) otherwise.
    bool AcceptUrlText(const juce::File& cacheFolder, const juce::URL& url, const juce::String& text, int width);

    ViewContent& GetContent() { return *content; }
    bool IsEmpty() const { return content->getNumChildComponents() == 0; }
    // The text of every run, in order, runs separated by "\n" (for tests and the state dump).
    juce::String GetPlainText() const;

    void resized() override;

    // Why the last text was refused ("" when it was not).
    const juce::String& GetRefusal() const { return refusal; }

private:
    void Build(const juce::XmlElement& element, Item& parent);
    void AppendText(Item& parent, const juce::String& text);
    void Relayout();

    std::unique_ptr<Style> style;
    std::unique_ptr<ViewContent> content;
    std::vector<std::unique_ptr<Item>> items;
    juce::String refusal;

    JUCE_DECLARE_NON_COPYABLE(HTMLView)
};
