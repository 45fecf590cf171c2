#pragma once
// The manager's appearance: glossy lozenge buttons and combo boxes whose gradient flips when
// pressed, rounded text fields that turn beige while focused, textured window backgrounds with
// their own title-bar buttons, a dark tooltip with a small markup for errors, warnings and notes,
// and its own menus, bubbles, group and table headers and resizer bars. The static helpers are
// shared with the components that paint themselves. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

class BaseLookAndFeel : public juce::LookAndFeel_V2 {
public:
    // Tooltip text markers; each is recognised only at the start of a line.
    static constexpr const char* kErrorMarker = "$Error$";
    static constexpr const char* kWarningMarker = "$Warning$";
    static constexpr const char* kNoteMarker = "$Note$";
    static constexpr const char* kVisibleMarker = "$Visible$";
    static constexpr float kTooltipFontHeight = 13.0f;
    static constexpr float kTooltipMaxWidth = 400.0f;
    static constexpr int kTooltipExtraWidth = 16;
    static constexpr int kTooltipExtraHeight = 12;

    // Title-bar button types JUCE asks for.
    static constexpr int kMinimiseButton = 1;
    static constexpr int kMaximiseButton = 2;
    static constexpr int kCloseButton = 4;

    BaseLookAndFeel();

    // Controls.
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool mouseOver, bool pressed) override;
    void drawAlertBox(juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                      juce::TextLayout&) override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawBubble(juce::Graphics&, juce::BubbleComponent&, const juce::Point<float>& tip,
                    const juce::Rectangle<float>& body) override;
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator,
                           bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                           const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColour) override;
    void drawComboBox(juce::Graphics&, int width, int height, bool pressed, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;

    // Tooltips: the size of a tip's window for its text (markers included), and its drawing.
    void getTooltipSize(const juce::String& tipText, int& width, int& height);
    juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;

    // Windows.
    void fillResizableWindowBackground(juce::Graphics&, int w, int h, const juce::BorderSize<int>&,
                                       juce::ResizableWindow&) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics&, int w, int h,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton(int buttonType) override;
    void positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY,
                                       int titleBarW, int titleBarH, juce::Button* minimiseButton,
                                       juce::Button* maximiseButton, juce::Button* closeButton,
                                       bool positionTitleBarButtonsOnLeft) override;
    void drawStretchableLayoutResizerBar(juce::Graphics&, int w, int h, bool isVerticalBar,
                                         bool isMouseOver, bool isMouseDragging) override;
    void drawGroupComponentOutline(juce::Graphics&, int w, int h, const juce::String& text,
                                   const juce::Justification&, juce::GroupComponent&) override;
    void drawTableHeaderBackground(juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn(juce::Graphics&, juce::TableHeaderComponent&,
                               const juce::String& columnName, int columnId, int width, int height,
                               bool isMouseOver, bool isMouseDown, int columnFlags) override;

    // The layout both tooltip operations use: one line per text line, markers turned into
    // coloured prefixes, wrapped at kTooltipMaxWidth.
    static juce::TextLayout CreateTooltipLayout(const juce::String& tipText);
    // The attributed text of that layout (what the layout shows, with its colours and fonts).
    static juce::AttributedString CreateTooltipText(const juce::String& tipText);

    // A control's base colour: brighter while it (or a child) has the keyboard focus, duller
    // otherwise, and moved a little toward contrast while the mouse is over it.
    static juce::Colour CreateBaseColour(juce::Colour colour, bool focused, bool mouseOver);

    // A glossy rounded shape; its vertical gradient is upside down while pressed. Flat edges get
    // square corners. A negative corner size means half the smaller side.
    static void DrawLozenge(juce::Graphics&, float x, float y, float width, float height,
                            juce::Colour colour, float outlineThickness, float cornerSize,
                            bool pressed, bool flatOnLeft, bool flatOnRight, bool flatOnTop,
                            bool flatOnBottom);
    // The lozenge's outline path, for tests and callers that clip to it.
    static juce::Path CreateLozengePath(float x, float y, float width, float height,
                                        float cornerSize, bool flatOnLeft, bool flatOnRight,
                                        bool flatOnTop, bool flatOnBottom);

    static void DrawRoundedBox(juce::Graphics&, int x, int width, int height, juce::Colour fill,
                               juce::Colour outline);
    static void DrawDottedLine(int fromY, int toY, juce::Graphics&, int x, int step, juce::Colour colour);
    static void DrawHorizontalDottedLine(int fromX, int toX, juce::Graphics&, int y, int step,
                                         juce::Colour colour);
    static void DrawGlowLine(juce::Graphics&, int y, int left, int right);
    static void DrawEmbossedDots(int right, juce::Graphics&, juce::Colour colour);

    // Where a title bar of size (w, h) writes a title of the given width: at the title space's
    // start when the title goes on the left, else centred, and never past the title space.
    static juce::Rectangle<int> TitleTextArea(int w, int h, int titleWidth, int titleSpaceX, int titleSpaceW,
                                              bool titleOnLeft);

    // The window artwork (embedded images).
    static juce::Image GetBackgroundTile();
    static juce::Image GetBandStrip();

    // The outline thickness a button background is drawn with, for its state.
    static float ButtonOutlineThickness(const juce::Button&, bool mouseOver, bool pressed);
    // The outline thickness of a combo box, for its state.
    static float ComboBoxOutlineThickness(const juce::ComboBox&, bool pressed);
};
