#pragma once
// The group of useful web links on the Support tab: each row a link and what it is for. A link
// opens its address through the manager's URL launcher. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class UsefulLinks : public juce::GroupComponent {
public:
    static constexpr const char* kTitle = "Useful internet links";
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 200;
    static constexpr float kFontHeight = 16.0f;
    static constexpr int kButtonHeight = 20;
    static constexpr int kFirstRowY = 20;
    static constexpr int kButtonX = 10;
    static constexpr int kDescriptionGap = 18; // between the widest button and the descriptions
    static constexpr int kDescriptionMargin = 28;
    static constexpr int kRowGap = 8;

    // A link that opens its address through the launcher rather than by itself.
    class Link : public juce::HyperlinkButton {
    public:
        Link(const juce::String& caption, const juce::URL& target);
        const juce::URL& GetTarget() const { return target; }

    protected:
        void clicked() override;

    private:
        juce::URL target;
    };

    struct Row {
        std::unique_ptr<Link> link;
        juce::AttributedString description;
        juce::TextLayout layout;
        juce::Rectangle<float> descriptionArea;
    };

    UsefulLinks();

    int GetNumRows() const { return int(rows.size()); }
    Link& GetLink(int index) { return *rows[size_t(index)].link; }
    const Row& GetRow(int index) const { return rows[size_t(index)]; }

    void resized() override;
    void paint(juce::Graphics& g) override;

private:
    void AddRow(const juce::String& caption, const juce::String& description, const char* address);

    std::vector<Row> rows;
};
