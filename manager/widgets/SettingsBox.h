#pragma once
// A modal dialog with a scrolling list of typed rows: section titles, title-and-text pairs,
// separators, check boxes, drop-down lists, text fields and bit-field editors. A row of a deeper
// level belongs to the nearest earlier row of a lower level, which gets an expander that shows or
// hides its children. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/BitfieldComponent2.h"
#include "manager/widgets/CheckButton.h"
#include "manager/widgets/TextComponent.h"

class SettingsBoxBaseComponent : public juce::Component, public juce::SettableTooltipClient {
public:
    static constexpr int kIndentStep = 16;
    static constexpr float kFontHeight = 14.0f;

    SettingsBoxBaseComponent(const juce::String& name, const juce::String& tooltip, int level, bool open, int height);
    ~SettingsBoxBaseComponent() override;

    // The height the row wants at a given width.
    virtual int GetPreferredHeight(int width);

    int GetLevel() const { return level; }
    int GetIndent() const { return indent; }
    bool IsOpen() const { return open; }
    juce::ImageButton* GetExpander() const { return expander.get(); }

    void resized() override;

protected:
    // The label dot and text (white, or grey when asked).
    void PaintLabel(juce::Graphics& g, int x, int width, juce::Colour colour, bool ellipsis);

private:
    friend class SettingsBoxCore;
    int level;
    int indent;
    bool open;
    std::unique_ptr<juce::ImageButton> expander;
};

class SettingsBoxTitle : public SettingsBoxBaseComponent {
public:
    explicit SettingsBoxTitle(const juce::String& title);
    void paint(juce::Graphics& g) override;
};

class SettingsBoxTitleAndLabel : public SettingsBoxBaseComponent {
public:
    SettingsBoxTitleAndLabel(const juce::String& title, const juce::String& text);
    int GetPreferredHeight(int width) override;
    void paint(juce::Graphics& g) override;
    void SetText(const juce::String& text) { this->text = text; repaint(); }
    const juce::String& GetText() const { return text; }

private:
    int TextX() const;
    juce::TextLayout Layout(int width) const;
    juce::String text;
};

class SettingsBoxSeparator : public SettingsBoxBaseComponent {
public:
    SettingsBoxSeparator();
    void paint(juce::Graphics& g) override;
};

class SettingsBoxToggleButton : public SettingsBoxBaseComponent {
public:
    SettingsBoxToggleButton(const juce::String& label, const juce::String& tooltip, int level, bool open);
    void paint(juce::Graphics& g) override;
    void resized() override;
    CheckButton& GetCheckButton() { return check; }

private:
    CheckButton check;
};

// The place of a combo box's or text field's control, from the label's width.
int SettingsBoxControlX(int rowWidth, const juce::String& label);

class SettingsBoxCombo : public SettingsBoxBaseComponent {
public:
    SettingsBoxCombo(const juce::String& label, const juce::String& tooltip);
    void paint(juce::Graphics& g) override;
    void resized() override;
    juce::ComboBox& GetComboBox() { return combo; }

private:
    juce::ComboBox combo;
};

class SettingsTextBox : public SettingsBoxBaseComponent {
public:
    SettingsTextBox(const juce::String& label, const juce::String& tooltip);
    void paint(juce::Graphics& g) override;
    void resized() override;
    TextComponent& GetTextComponent() { return field; }

private:
    TextComponent field{false, false, false};
};

class SettingsBoxBitField : public SettingsBoxBaseComponent {
public:
    SettingsBoxBitField(const juce::String& label, const juce::String& tooltip);
    void paint(juce::Graphics& g) override;
    void resized() override;
    void enablementChanged() override;
    BitfieldComponent2& GetEditor() { return editor; }

private:
    BitfieldComponent2 editor;
};

class SettingsBoxCore : public TextComponent::Listener {
public:
    static constexpr int kRowWidth = 492;
    static constexpr int kRowX = 4;

    class ItemCollection : public juce::Button::Listener {
    public:
        explicit ItemCollection(juce::Component& content) : content(content) {}
        void Add(SettingsBoxBaseComponent* row, const juce::Image& closed, const juce::Image& open);
        // Places every row, then stacks the visible ones; returns the height of all rows.
        int Layout();
        void buttonClicked(juce::Button* button) override;
        const std::vector<SettingsBoxBaseComponent*>& GetRows() const { return rows; }

    private:
        juce::Component& content;
        std::vector<SettingsBoxBaseComponent*> rows; // owned through the content's children
    };

    explicit SettingsBoxCore(juce::Component& content);
    ~SettingsBoxCore() override;

    SettingsBoxTitle* AddTitle(const juce::String& title);
    SettingsBoxTitleAndLabel* AddTitleAndLabel(const juce::String& title, const juce::String& text);
    SettingsBoxSeparator* AddSeparator();
    SettingsBoxToggleButton* AddToggleButton(const juce::String& label, const juce::String& tooltip, int level = 0,
                                             bool open = false);
    SettingsBoxCombo* AddCombo(const juce::String& label, const juce::String& tooltip);
    SettingsTextBox* AddTextBox(const juce::String& label, const juce::String& tooltip);
    SettingsBoxBitField* AddBitField(const juce::String& label, const juce::String& tooltip);
    void SetImages(const juce::Image& closed, const juce::Image& open);

    void TextCommitted(TextComponent* source, const juce::String& text) override;

    ItemCollection& GetItems() { return items; }

protected:
    ItemCollection items;
    juce::Button* focusButton = nullptr;

private:
    template <class Row>
    Row* AddRow(Row* row);
    std::vector<std::unique_ptr<SettingsBoxBaseComponent>> owned;
    juce::Image closedImage, openImage;
};

class SettingsBox : public BaseDialogWindow, public SettingsBoxCore {
public:
    static constexpr int kContentWidth = 500;
    static constexpr int kBoxWidth = 530;
    static constexpr int kTitleHeight = 26;
    static constexpr int kButtonsHeight = 44;
    static constexpr float kHeightLimit = 0.9f;

    class Content : public juce::Component {};

    SettingsBox();
    SettingsBox(const juce::String& confirmText, const juce::String& cancelText, const juce::String& confirmTooltip,
                const juce::String& cancelTooltip);
    ~SettingsBox() override;

    // Sizes the box for its rows (at most 90 % of the reference's height; the rest scrolls) and
    // runs it modally; returns the modal result.
    int ShowModal(const juce::String& title, int minimumContentHeight, juce::Component* reference);
    // Sizes the box for its rows once more; the box keeps its height.
    void Relayout();
    // The size ShowModal gives the box, without running it.
    void SizeFor(int minimumContentHeight, int referenceHeight);

    void resized() override;

    juce::Viewport& GetViewport() { return viewport; }
    Content& GetContent() { return content; }

private:
    int Extra() const;

    Content content;
    juce::Viewport viewport;
};
