/*
 * Builds the rows of a scrolling settings dialog and the box that holds them. Each row is a
 * component that paints a dotted label and places its control toward the right. Rows carry a
 * nesting level, and a row followed by deeper rows gets an expander button that shows or hides
 * them. SettingsBoxCore owns the rows and hands each to ItemCollection, which adds it to the
 * content component, tracks nesting and stacks rows top to bottom. SettingsBox puts that content
 * in a viewport inside a dialog window and sizes itself to it, up to a share of a reference
 * height, before showing modally.
 */
#include "manager/widgets/SettingsBox.h"

#include <algorithm>
#include <cmath>

#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/Palette.h"

namespace {

constexpr int kTitleRowHeight = 26;
constexpr int kTitleAndLabelHeight = 18;
constexpr int kSeparatorHeight = 7;
constexpr int kControlRowHeight = 28;
constexpr int kTextRowWidth = 400;
// Dot draws a filled circle of this diameter centred on the given point.
constexpr float kDotSize = 6.0f;
// Used only to measure labels when placing controls; the labels themselves are painted at
// kFontHeight.
constexpr float kLabelMeasureFontHeight = 20.0f;

void Dot(juce::Graphics& g, int cx, int cy)
{
    g.fillEllipse(float(cx) - kDotSize / 2, float(cy) - kDotSize / 2, kDotSize, kDotSize);
}

} // namespace

// ---- rows -------------------------------------------------------------------------------------------

SettingsBoxBaseComponent::SettingsBoxBaseComponent(const juce::String& name, const juce::String& tooltip, int l,
                                                   bool o, int height)
    : level(std::max(l, 0)), indent(std::max(l, 0) * kIndentStep), open(o)
{
    // A negative level counts as 0, and the indent grows by kIndentStep per level. Every row
    // starts kRowWidth wide.
    setName(name);
    setTooltip(tooltip);
    setSize(SettingsBoxCore::kRowWidth, height);
}

SettingsBoxBaseComponent::~SettingsBoxBaseComponent() = default;

// Rows keep the height they were made with unless they override this; the width is ignored here.
int SettingsBoxBaseComponent::GetPreferredHeight(int) { return getHeight(); }

void SettingsBoxBaseComponent::resized()
{
    // The expander is a square of the row's height, set 4 pixels in from the right edge.
    if (expander)
        expander->setBounds(getWidth() - getHeight() - 4, 0, getHeight(), getHeight());
}

// The dot goes 12 pixels left of x and the name starts at x; a negative width is clamped to 0.
void SettingsBoxBaseComponent::PaintLabel(juce::Graphics& g, int x, int width, juce::Colour colour, bool ellipsis)
{
    g.setColour(colour);
    Dot(g, x - 12, 11);
    g.setFont(juce::Font(kFontHeight));
    g.drawText(getName(), x, 4, std::max(width, 0), 20, juce::Justification::centredLeft, ellipsis);
}

SettingsBoxTitle::SettingsBoxTitle(const juce::String& title)
    : SettingsBoxBaseComponent(title, {}, 0, false, kTitleRowHeight)
{
}

void SettingsBoxTitle::paint(juce::Graphics& g)
{
    g.setColour(Palette::kOrange);
    juce::Path triangle;
    triangle.addTriangle(4.0f, 18.0f, 0.0f, 10.0f, 8.0f, 10.0f);
    // The triangle's bounds are 8 wide, so it shifts by 14 and ends at x=22, just before the title
    // text at 24.
    triangle.applyTransform(juce::AffineTransform::translation(22.0f - triangle.getBounds().getWidth(), 0.0f));
    g.fillPath(triangle);
    g.setFont(juce::Font(kFontHeight));
    g.drawText(getName(), 24, 4, getWidth() - 24, 20, juce::Justification::centredLeft, true);
}

SettingsBoxTitleAndLabel::SettingsBoxTitleAndLabel(const juce::String& title, const juce::String& t)
    : SettingsBoxBaseComponent(title, {}, 0, false, kTitleAndLabelHeight), text(t)
{
}

int SettingsBoxTitleAndLabel::TextX() const
{
    // The text starts 28 pixels past the title's width, leaving a 4-pixel gap after the title,
    // which begins at x=24.
    return juce::roundToInt(juce::Font(kFontHeight).getStringWidthFloat(getName())) + 28;
}

juce::TextLayout SettingsBoxTitleAndLabel::Layout(int width) const
{
    juce::AttributedString attributed;
    attributed.setWordWrap(juce::AttributedString::byWord);
    attributed.append(text, juce::Font(kFontHeight), juce::Colours::white);
    juce::TextLayout layout;
    // Wraps by word into the width right of TextX. The width is at least 1 pixel, so a narrow row
    // still gets a layout.
    layout.createLayout(attributed, float(std::max(width - TextX(), 1)));
    return layout;
}

int SettingsBoxTitleAndLabel::GetPreferredHeight(int width)
{
    const juce::TextLayout layout = Layout(width);
    // The row grows with its wrapped text plus 4 pixels but is never shorter than
    // kTitleAndLabelHeight.
    return std::max(kTitleAndLabelHeight, juce::roundToInt(layout.getHeight() + 4.0f));
}

void SettingsBoxTitleAndLabel::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.setColour(Palette::kOrange);
    g.setFont(juce::Font(kFontHeight));
    g.drawText(getName(), 24, 0, w - 24, h, juce::Justification::topLeft, true);
    const int x0 = TextX();
    // The layout is rebuilt from the current width on every paint.
    Layout(w).draw(g, juce::Rectangle<float>(float(x0), 0.0f, float(w - x0), float(h)));
}

SettingsBoxSeparator::SettingsBoxSeparator() : SettingsBoxBaseComponent({}, {}, 0, false, kSeparatorHeight) {}

void SettingsBoxSeparator::paint(juce::Graphics& g)
{
    BaseLookAndFeel::DrawHorizontalDottedLine(0, getWidth(), g, 4, 2, Palette::kGrey);
}

SettingsBoxToggleButton::SettingsBoxToggleButton(const juce::String& label, const juce::String& tooltip, int level,
                                                 bool open)
    : SettingsBoxBaseComponent(label, tooltip, level, open, kControlRowHeight), check(tooltip)
{
    check.SetOwner(this);
    addAndMakeVisible(check);
}

void SettingsBoxToggleButton::paint(juce::Graphics& g)
{
    // The label runs from the indented start to 4 pixels before the check box and ends with an
    // ellipsis if it is too long.
    PaintLabel(g, GetIndent() + 24, check.getX() - GetIndent() - 28, juce::Colours::white, true);
}

void SettingsBoxToggleButton::resized()
{
    SettingsBoxBaseComponent::resized();
    const int h = getHeight();
    // The check box sits two row heights from the right, clear of the expander square, and is
    // inset 4 pixels. In a row 400 wide and 28 tall it is 20 pixels wide at x=344, and the
    // expander starts at 368.
    check.setBounds(getWidth() - 2 * h, 4, h - 8, h - 8);
}

int SettingsBoxControlX(int w, const juce::String& label)
{
    // The label width here includes a 28-pixel allowance. The control starts at a third of the row
    // if the label fits there, at half if the label fits in half, else at three quarters. With
    // w=300, labels of 80, 120 and 160 give 100, 150 and 225.
    const int labelWidth = juce::roundToInt(juce::Font(kLabelMeasureFontHeight).getStringWidthFloat(label)) + 28;
    if (w / 3 >= labelWidth)
        return w / 3;
    if (labelWidth > w / 2)
        return 3 * w / 4;
    return w / 2;
}

SettingsBoxCombo::SettingsBoxCombo(const juce::String& label, const juce::String& tooltip)
    : SettingsBoxBaseComponent(label, tooltip, 0, false, kControlRowHeight)
{
    combo.setTooltip(tooltip);
    addAndMakeVisible(combo);
}

void SettingsBoxCombo::paint(juce::Graphics& g)
{
    PaintLabel(g, 24, combo.getX() - 28, juce::Colours::white, false);
}

void SettingsBoxCombo::resized()
{
    SettingsBoxBaseComponent::resized();
    const int x = SettingsBoxControlX(getWidth(), getName());
    // The combo runs from that x to 4 pixels short of the right edge, 20 tall.
    combo.setBounds(x, 4, getWidth() - x - 4, 20);
}

SettingsTextBox::SettingsTextBox(const juce::String& label, const juce::String& tooltip)
    : SettingsBoxBaseComponent(label, tooltip, 0, false, kControlRowHeight)
{
    // Narrows the row from kRowWidth to kTextRowWidth, though ItemCollection::Layout later gives
    // every row kRowWidth.
    setSize(kTextRowWidth, kControlRowHeight);
    field.setTooltip(tooltip);
    addAndMakeVisible(field);
}

void SettingsTextBox::paint(juce::Graphics& g)
{
    PaintLabel(g, 24, field.getX() - 28, juce::Colours::white, false);
}

void SettingsTextBox::resized()
{
    SettingsBoxBaseComponent::resized();
    const int x = SettingsBoxControlX(getWidth(), getName());
    field.setBounds(x, 4, getWidth() - x - 4, 20);
}

SettingsBoxBitField::SettingsBoxBitField(const juce::String& label, const juce::String& tooltip)
    : SettingsBoxBaseComponent(label, tooltip, 0, false, kControlRowHeight)
{
    editor.setTooltip(tooltip);
    addAndMakeVisible(editor);
    // The row is as tall as the editor plus 4 pixels above and below, and at least
    // kControlRowHeight.
    setSize(getWidth(), std::max(editor.getHeight() + 8, kControlRowHeight));
}

void SettingsBoxBitField::paint(juce::Graphics& g)
{
    // A disabled row paints its label grey.
    PaintLabel(g, 24, getWidth() - editor.getWidth() - 28, isEnabled() ? juce::Colours::white : Palette::kGrey,
               false);
}

void SettingsBoxBitField::resized()
{
    SettingsBoxBaseComponent::resized();
    editor.setTopLeftPosition(getWidth() - editor.getWidth(), (getHeight() - editor.getHeight()) / 2);
}

void SettingsBoxBitField::enablementChanged()
{
    // The editor follows the row's enablement, and the repaint updates the label colour.
    editor.setEnabled(isEnabled());
    repaint();
}

// ---- the row collection --------------------------------------------------------------------------------

void SettingsBoxCore::ItemCollection::Add(SettingsBoxBaseComponent* row, const juce::Image& closed,
                                          const juce::Image& openImage)
{
    // Rows start visible; a nested row is hidden below if its parent is closed or hidden.
    row->setVisible(true);
    content.addAndMakeVisible(row);
    rows.push_back(row);
    row->resized(); // its controls: the row was sized before it could place them
    if (row->GetLevel() == 0)
        return;
    SettingsBoxBaseComponent* parent = nullptr;
    // The parent is the nearest earlier row with a lower level. For levels 0,1,2,1, the last row's
    // parent is the level-0 row.
    for (auto it = rows.rbegin() + 1; it != rows.rend(); ++it) {
        if ((*it)->GetLevel() < row->GetLevel()) {
            parent = *it;
            break;
        }
    }
    // A nested row with no lower-level row before it stays visible and has no expander.
    if (!parent)
        return;
    // A row's first child creates its expander, whose toggle starts from the row's open flag. The
    // expander uses the images set by SetImages at this moment.
    if (!parent->expander) {
        auto expander = std::make_unique<juce::ImageButton>();
        expander->setImages(false, true, true, closed, 1.0f, juce::Colours::transparentBlack, juce::Image(), 1.0f,
                            juce::Colours::transparentBlack, openImage, 1.0f, juce::Colours::transparentBlack);
        expander->setClickingTogglesState(true);
        expander->setToggleState(parent->open, juce::dontSendNotification);
        expander->addListener(this);
        parent->addAndMakeVisible(*expander);
        parent->expander = std::move(expander);
        // Runs again so the new expander gets its bounds.
        parent->resized();
    }
    // A parent that is itself hidden keeps the child hidden too, whatever its expander shows.
    row->setVisible(parent->expander->getToggleState() && parent->isVisible());
}

int SettingsBoxCore::ItemCollection::Layout()
{
    // First pass: every row, hidden ones included, gets its preferred height and a place as if all
    // were shown, and their sum is the returned total. Second pass: visible rows are packed upward
    // with no gaps.
    int y = 0;
    for (SettingsBoxBaseComponent* row : rows) {
        const int h = row->GetPreferredHeight(kRowWidth);
        row->setBounds(kRowX, y, kRowWidth, h);
        y += h;
    }
    const int total = y;
    y = 0;
    for (SettingsBoxBaseComponent* row : rows) {
        if (!row->isVisible())
            continue;
        row->setTopLeftPosition(row->getX(), y);
        y += row->getHeight();
    }
    return total;
}

void SettingsBoxCore::ItemCollection::buttonClicked(juce::Button* button)
{
    // Finds the row that owns the clicked expander; a button that is no row's expander is ignored.
    size_t r = 0;
    while (r < rows.size() && rows[r]->expander.get() != button)
        ++r;
    if (r == rows.size())
        return;
    const int level = rows[r]->GetLevel();
    const bool opening = button->getToggleState();
    rows[r]->open = opening;
    // c is the y where the next visible row goes.
    int c = rows[r]->getBottom();
    size_t i = r + 1;
    // The group is the run of following rows with a deeper level. Opening shows only the direct
    // children, stacked under the row, and resets their expanders to closed; grandchildren are not
    // touched. Closing hides every row in the group.
    for (; i < rows.size() && rows[i]->GetLevel() > level; ++i) {
        SettingsBoxBaseComponent* row = rows[i];
        if (opening) {
            if (row->GetLevel() == level + 1) {
                row->setVisible(true);
                row->setTopLeftPosition(row->getX(), c);
                c = row->getBottom();
                if (row->expander) {
                    row->expander->setToggleState(false, juce::dontSendNotification);
                    row->open = false;
                }
            }
        } else {
            row->setVisible(false);
        }
    }
    // The rows after the group move up or down to follow on from c.
    for (; i < rows.size(); ++i) {
        if (!rows[i]->isVisible())
            continue;
        rows[i]->setTopLeftPosition(rows[i]->getX(), c);
        c = rows[i]->getBottom();
    }
}

// ---- the core -------------------------------------------------------------------------------------------

SettingsBoxCore::SettingsBoxCore(juce::Component& content) : items(content) {}

SettingsBoxCore::~SettingsBoxCore()
{
    // Detaches the collection from every expander while the rows still exist.
    for (auto& row : owned)
        if (row->expander)
            row->expander->removeListener(&items);
}

template <class Row>
Row* SettingsBoxCore::AddRow(Row* row)
{
    owned.emplace_back(row);
    items.Add(row, closedImage, openImage);
    return row;
}

SettingsBoxTitle* SettingsBoxCore::AddTitle(const juce::String& title) { return AddRow(new SettingsBoxTitle(title)); }

SettingsBoxTitleAndLabel* SettingsBoxCore::AddTitleAndLabel(const juce::String& title, const juce::String& text)
{
    return AddRow(new SettingsBoxTitleAndLabel(title, text));
}

SettingsBoxSeparator* SettingsBoxCore::AddSeparator() { return AddRow(new SettingsBoxSeparator()); }

SettingsBoxToggleButton* SettingsBoxCore::AddToggleButton(const juce::String& label, const juce::String& tooltip,
                                                          int level, bool open)
{
    return AddRow(new SettingsBoxToggleButton(label, tooltip, level, open));
}

SettingsBoxCombo* SettingsBoxCore::AddCombo(const juce::String& label, const juce::String& tooltip)
{
    return AddRow(new SettingsBoxCombo(label, tooltip));
}

SettingsTextBox* SettingsBoxCore::AddTextBox(const juce::String& label, const juce::String& tooltip)
{
    SettingsTextBox* row = AddRow(new SettingsTextBox(label, tooltip));
    // Committing this text box moves keyboard focus; see TextCommitted.
    row->GetTextComponent().AddListener(this);
    return row;
}

SettingsBoxBitField* SettingsBoxCore::AddBitField(const juce::String& label, const juce::String& tooltip)
{
    return AddRow(new SettingsBoxBitField(label, tooltip));
}

void SettingsBoxCore::SetImages(const juce::Image& closed, const juce::Image& open)
{
    // Only expanders created after this call use these images.
    closedImage = closed;
    openImage = open;
}

void SettingsBoxCore::TextCommitted(TextComponent*, const juce::String&)
{
    // After a commit, focus goes to focusButton, but only if that button is showing.
    if (focusButton && focusButton->isShowing())
        focusButton->grabKeyboardFocus();
}

// ---- the box ------------------------------------------------------------------------------------------

SettingsBox::SettingsBox() : SettingsBox({}, "Close", {}, "Close this window") {}

SettingsBox::SettingsBox(const juce::String& confirmText, const juce::String& cancelText,
                         const juce::String& confirmTooltip, const juce::String& cancelTooltip)
    : BaseDialogWindow(false, confirmText, cancelText, confirmTooltip, cancelTooltip), SettingsBoxCore(content)
{
    // Committing a text field moves focus to the cancel button.
    focusButton = GetCancelButton();
    // The content starts at zero height until SizeFor or Relayout sets it, and the viewport does
    // not own it.
    content.setSize(kContentWidth, 0);
    viewport.setViewedComponent(&content, false);
    viewport.setScrollBarsShown(false, false);
    addAndMakeVisible(viewport);
}

// Detaches the content from the viewport before the members are destroyed.
SettingsBox::~SettingsBox() { viewport.setViewedComponent(nullptr, false); }

// The height of the button row, or 0 when there is no cancel button.
int SettingsBox::Extra() const { return GetCancelButton() ? kButtonsHeight : 0; }

void SettingsBox::resized()
{
    BaseDialogWindow::resized();
    const int w = getWidth();
    const int h = getHeight();
    if (GetCancelButton())
        viewport.setBounds(0, kTitleHeight, w - 12, h - 70);
    else
        viewport.setBounds(0, kTitleHeight, w - 12, h - kTitleHeight);
}

void SettingsBox::SizeFor(int minimumContentHeight, int referenceHeight)
{
    // The content is as tall as Layout's total, hidden rows included, or the given minimum if that
    // is larger. The box gets title + content + buttons if that is under kHeightLimit times the
    // reference height, else it is capped there with a vertical scroll bar. For example, need 570
    // against a limit of 600 gives a box 570 tall.
    const int contentHeight = std::max(items.Layout(), minimumContentHeight);
    const int limit = int(kHeightLimit * float(referenceHeight));
    const int need = contentHeight + Extra() + kTitleHeight;
    content.setSize(kContentWidth, contentHeight);
    if (need < limit) {
        viewport.setScrollBarsShown(false, false);
        setSize(kBoxWidth, need);
    } else {
        viewport.setScrollBarsShown(true, false);
        setSize(kBoxWidth, limit);
    }
}

int SettingsBox::ShowModal(const juce::String& title, int minimumContentHeight, juce::Component* reference)
{
    // The reference height is the given component's, or else the height of the primary display's
    // usable area.
    int referenceHeight = 0;
    if (reference) {
        referenceHeight = reference->getHeight();
    } else if (const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()) {
        referenceHeight = display->userArea.getHeight();
    }
    SizeFor(minimumContentHeight, referenceHeight);
    return BaseDialogWindow::ShowModal(title, *this);
}

void SettingsBox::Relayout()
{
    // Re-lays out the rows without resizing the box. The content is at least as tall as the box,
    // and the vertical scroll bar shows once title, rows and buttons together reach the box
    // height.
    const int total = items.Layout();
    const int contentHeight = std::max(total, getHeight());
    const bool scroll = total + Extra() + kTitleHeight >= getHeight();
    viewport.setScrollBarsShown(scroll, false);
    content.setSize(kContentWidth, contentHeight);
    content.repaint();
}
