#pragma once
// The manager's push button: custom painted, with a fill, text colour and font style per toggle
// state, an optional icon (and another while held down) and an image-only mode. A button of a
// non-zero style flips its toggle state at each click before its listeners hear of the click.
#include <juce_gui_basics/juce_gui_basics.h>

class PushButton : public juce::Button {
public:
    static constexpr int kMaxYIndent = 4;
    static constexpr int kTextMargin = 8; // the text's font is this much lower than the button
    static constexpr float kImageOnlyHoverAlpha = 0.2f;
    static constexpr float kImageOnlyCorner = 8.0f;

    PushButton(const juce::String& text, const juce::String& tooltip, int style, int width, int height);

    void SetFillColours(juce::Colour off, juce::Colour on);
    // The text colours.
    void SetAltFillColours(juce::Colour off, juce::Colour on);
    // Plain while off, bold while on.
    void SetBoldWhenOn();

    void SetIcon(const juce::Image& icon, const juce::Image& pressedIcon = {});
    void SetImageOnly(bool imageOnly);
    void SetTag(int tag) { m_tag = tag; }
    int GetTag() const { return m_tag; }
    int GetStyle() const { return m_style; }

    juce::Colour GetFillColour(bool on) const { return m_fill[on ? 1 : 0]; }
    juce::Colour GetTextColour(bool on) const { return m_text[on ? 1 : 0]; }
    int GetFontStyle(bool on) const { return m_fontStyle[on ? 1 : 0]; }

    // Where the parts of a button of this size go, given the height of the painting context's
    // current font (it sets the side indents) and whether the button is held down.
    struct Geometry {
        int yIndent;
        int left;  // start of the text, after the icon when there is one
        int right; // right indent of the text
        juce::Rectangle<int> iconArea; // empty without an icon
        juce::Rectangle<int> textArea;
        float textFontHeight;
    };
    Geometry ComputeGeometry(float currentFontHeight, bool down) const;
    // The colours the button paints with in its present state.
    juce::Colour CurrentBackgroundColour() const;
    juce::Colour CurrentTextColour() const;

protected:
    using juce::Button::clicked;
    void clicked() override;
    void paintButton(juce::Graphics&, bool mouseOver, bool down) override;

private:
    const juce::Image& IconFor(bool down) const;

    int m_style;
    int m_tag = 0;
    juce::Colour m_fill[2];
    juce::Colour m_text[2];
    int m_fontStyle[2] = {juce::Font::plain, juce::Font::plain};
    juce::Image m_icon;
    juce::Image m_pressedIcon;
    bool m_imageOnly = false;
};
