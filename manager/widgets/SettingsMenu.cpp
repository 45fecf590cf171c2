/*
 * Implements the settings button and its drop-down panel. The Add functions build rows, and Append
 * hands them to ownedRows, lists them in rows and tracks the widest one. Open lays the rows out at
 * that shared width, makes the Popup a sibling behind the button, hides the rows and animates the
 * panel down from a 10 px strip. When the animator reports the end, FinishOpening snaps the panel
 * to its final place and fades the rows in. Close cancels any animation and fades out. While open,
 * the Popup listens to the button and follows its moves and parent changes.
 */
#include "manager/widgets/SettingsMenu.h"

#include <algorithm>

#include "manager/shell/ManagerSettings.h"
#include "manager/widgets/BaseLookAndFeel.h"
#include "manager/widgets/MyTooltipWindow.h"
#include "manager/widgets/Palette.h"

namespace {

constexpr int kTitleWidth = 150;
constexpr int kMenuSeparatorHeight = 8;
constexpr int kBitFieldMinHeight = 28;
constexpr int kAboutButtonWidth = 100;
constexpr int kAboutButtonHeight = 22;
constexpr float kPanelCorner = 16.0f;
constexpr float kOutline = 1.5f;
constexpr int kLeaderGap = 10;

// The menu button's picture: a cog.
void DrawCog(juce::Graphics& g, juce::Rectangle<float> area)
{
    const juce::Point<float> c = area.getCentre();
    // The outer tooth radius is 0.38 of the shorter side; a 24×24 area gives 9.12, with gaps at
    // 7.11.
    const float outer = std::min(area.getWidth(), area.getHeight()) * 0.38f;
    juce::Path cog;
    constexpr int kTeeth = 8;
    // There are 16 chords, alternating between the outer and inner radius, each spanning 1/16 of
    // the circle.
    for (int i = 0; i < kTeeth * 2; ++i) {
        const float r = i % 2 == 0 ? outer : outer * 0.78f;
        const float a0 = juce::MathConstants<float>::twoPi * float(i) / float(kTeeth * 2);
        const float a1 = juce::MathConstants<float>::twoPi * float(i + 1) / float(kTeeth * 2);
        const juce::Point<float> p0 = c.getPointOnCircumference(r, a0);
        const juce::Point<float> p1 = c.getPointOnCircumference(r, a1);
        // Every vertex after the first joins on with a lineTo from the previous chord's end, which
        // is at the other radius; these radial steps form the tooth sides.
        if (i == 0)
            cog.startNewSubPath(p0);
        else
            cog.lineTo(p0);
        cog.lineTo(p1);
    }
    cog.closeSubPath();
    // The centre ellipse has a diameter of 0.7 × outer.
    cog.addEllipse(c.x - outer * 0.35f, c.y - outer * 0.35f, outer * 0.7f, outer * 0.7f);
    // Even-odd filling makes the centre ellipse a hole whichever way it winds.
    cog.setUsingNonZeroWinding(false);
    g.setColour(Palette::kLightItemFill);
    g.fillPath(cog);
    g.setColour(Palette::kOrange);
    g.strokePath(cog, juce::PathStrokeType(1.0f));
}

} // namespace

// ---- rows -------------------------------------------------------------------------------------------

SettingsMenu::BaseSettingItem::BaseSettingItem(const juce::String& text, float fontHeight, bool bold)
    : label(text), font(fontHeight, bold ? juce::Font::bold : juce::Font::plain), colour(Palette::kLightText),
      labelWidth(juce::roundToInt(font.getStringWidthFloat(text) + 10.0f))
{
    setName(text);
    // The initial width is the text width plus 10 px. Append folds this into widest, and
    // LayOutRows later stretches every row to widest.
    setSize(labelWidth, kRowHeight);
}

void SettingsMenu::BaseSettingItem::paint(juce::Graphics& g)
{
    g.setColour(colour);
    g.setFont(font);
    g.drawText(label, 0, 0, labelWidth, getHeight(), juce::Justification::centredLeft, true);
    // ControlX is -1 for rows without a control, and then no leader is drawn.
    const int control = ControlX();
    // Dots are drawn only when the control starts more than kLeaderGap past the label. With a
    // label of 80 and a control at 200, they run from 90 to 190 at mid-height.
    if (control >= 0 && labelWidth < control - kLeaderGap)
        BaseLookAndFeel::DrawHorizontalDottedLine(labelWidth + kLeaderGap, control - kLeaderGap, g, getHeight() / 2, 3,
                                                  colour.withAlpha(0.6f));
}

SettingsMenu::Title::Title(const juce::String& text) : BaseSettingItem(text, 16.0f, true)
{
    colour = Palette::kOrange;
    // A title ignores its text width and takes a fixed width of 150.
    setSize(kTitleWidth, kRowHeight);
}

SettingsMenu::Separator::Separator() : BaseSettingItem({}) { setSize(kTitleWidth, kMenuSeparatorHeight); }

void SettingsMenu::Separator::paint(juce::Graphics& g)
{
    g.setColour(Palette::kSeparator);
    // For the 8 px separator this gives floor(5.6) = 5. The line is inset 40 px from each side of
    // the width the layout gives it.
    const float y = std::floor(float(getHeight()) * 0.7f);
    g.drawHorizontalLine(int(y), 40.0f, float(getWidth() - 40));
}

SettingsMenu::DropDown::DropDown(const juce::String& text, const juce::String& tooltip) : BaseSettingItem(text)
{
    setTooltip(tooltip);
    combo.setTooltip(tooltip);
    addAndMakeVisible(combo);
}

// The combo takes everything right of the label, clamped to zero width when the row is no wider
// than its label.
void SettingsMenu::DropDown::resized() { combo.setBounds(labelWidth, 0, std::max(getWidth() - labelWidth, 0), getHeight()); }

SettingsMenu::Check::Check(const juce::String& text, const juce::String& tooltip) : BaseSettingItem(text), check(tooltip)
{
    setTooltip(tooltip);
    check.SetOwner(this);
    addAndMakeVisible(check);
}

void SettingsMenu::Check::resized()
{
    const int side = getHeight();
    // The box is a square as tall as the row, at its right end; the leader dots fill the gap
    // before it.
    check.setBounds(getWidth() - side, 0, side, side);
}

SettingsMenu::BitField::BitField(const juce::String& text, const juce::String& tooltip) : BaseSettingItem(text)
{
    setTooltip(tooltip);
    editor.setTooltip(tooltip);
    addAndMakeVisible(editor);
    // The row's height is the editor's plus 8, but at least 28.
    setSize(labelWidth + editor.getWidth(), std::max(editor.getHeight() + 8, kBitFieldMinHeight));
}

void SettingsMenu::BitField::resized()
{
    editor.setTopLeftPosition(getWidth() - editor.getWidth(), (getHeight() - editor.getHeight()) / 2);
}

// The editor is enabled only while the row is both enabled and visible. Open hides the rows until
// FinishOpening, so the editor stays disabled during the opening animation.
void SettingsMenu::BitField::UpdateEditor() { editor.setEnabled(isEnabled() && isVisible()); }

void SettingsMenu::BitField::enablementChanged() { UpdateEditor(); }

void SettingsMenu::BitField::visibilityChanged() { UpdateEditor(); }

SettingsMenu::HelpBubbleOnOff::HelpBubbleOnOff(SettingsMenu& m) : BaseSettingItem(kLabel), menu(m), check(kCheckTooltip)
{
    check.SetOwner(this);
    check.addListener(this);
    addAndMakeVisible(check);
    // This reads the stored choice and applies it at once. If SetTooltipWindow has not been called
    // yet, Apply finds no window, and only the check box reflects the choice.
    const bool on = GetHelpEnabled();
    check.SetState(on ? CheckButton::kOn : CheckButton::kOff);
    Apply(on);
}

SettingsMenu::HelpBubbleOnOff::~HelpBubbleOnOff() { check.removeListener(this); }

void SettingsMenu::HelpBubbleOnOff::resized()
{
    const int side = getHeight();
    check.setBounds(getWidth() - side, 0, side, side);
}

void SettingsMenu::HelpBubbleOnOff::Apply(bool on)
{
    if (MyTooltipWindow* tips = menu.GetTooltipWindow()) {
        tips->showAll = on;
        // Hiding the current tip makes the switch take effect without waiting for the next hover.
        tips->HideTip();
    }
}

void SettingsMenu::HelpBubbleOnOff::buttonClicked(juce::Button*)
{
    const bool on = check.GetState() == CheckButton::kOn;
    // The choice is stored before it is applied to the tooltip window.
    SetHelpEnabled(on);
    Apply(on);
}

SettingsMenu::About::About(const juce::String& productName, const juce::String& version, const juce::String& linkCaption)
    : BaseSettingItem(kLabel), button("About the " + productName, {}, 0, kAboutButtonWidth, kAboutButtonHeight)
{
    box.SetTexts(productName, version, {}, linkCaption, linkCaption);
    button.addListener(this);
    addAndMakeVisible(button);
}

SettingsMenu::About::~About() { button.removeListener(this); }

void SettingsMenu::About::resized()
{
    button.setCentrePosition(getWidth() / 2, getHeight() / 2);
}

// Shows the about box modally, titled with the row's label.
void SettingsMenu::About::buttonClicked(juce::Button*) { BaseDialogWindow::ShowModal(kLabel, box); }

// ---- the panel ----------------------------------------------------------------------------------------

SettingsMenu::Popup::Popup(SettingsMenu& m) : menu(m) { setInterceptsMouseClicks(true, true); }

// The listener is removed here as well, in case the popup dies while an opening animation is still
// registered.
SettingsMenu::Popup::~Popup() { juce::Desktop::getInstance().getAnimator().removeChangeListener(this); }

void SettingsMenu::Popup::paint(juce::Graphics& g)
{
    // Insetting by the outline width keeps the 1.5 px stroke inside the bounds.
    const juce::Rectangle<float> area = getLocalBounds().toFloat().reduced(kOutline);
    g.setColour(Palette::kDarkPanel);
    g.fillRoundedRectangle(area, kPanelCorner);
    g.setColour(Palette::kLightText);
    g.drawRoundedRectangle(area, kPanelCorner, kOutline);
}

void SettingsMenu::Popup::componentMovedOrResized(juce::Component& c, bool, bool)
{
    // While opening, the animator drives the bounds, and FinishOpening places the panel at the
    // end.
    if (&c != &menu || !isVisible() || opening)
        return;
    setBounds(menu.FollowButton(getBounds()));
}

void SettingsMenu::Popup::componentParentHierarchyChanged(juce::Component& c)
{
    if (&c != &menu)
        return;
    juce::Component* parent = menu.getParentComponent();
    // The panel is moved into the button's new parent so that it stays a sibling positioned in the
    // same coordinates.
    if (parent && getParentComponent() != parent)
        parent->addChildComponent(this);
}

void SettingsMenu::Popup::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // The animator broadcasts for every animated component, so this checks that this popup has
    // stopped.
    if (opening && !juce::Desktop::getInstance().getAnimator().isAnimating(this))
        FinishOpening();
}

void SettingsMenu::Popup::FinishOpening()
{
    // This guard makes a second call a no-op once opening has been cleared by an earlier finish or
    // by Close.
    if (!opening)
        return;
    opening = false;
    juce::Desktop::getInstance().getAnimator().removeChangeListener(this);
    setBounds(menu.FollowButton(finalBounds));
    for (BaseSettingItem* row : menu.rows) {
        row->setVisible(true);
        // Only rows that are actually on screen get a fade.
        if (row->isShowing())
            juce::Desktop::getInstance().getAnimator().fadeIn(row, kFadeInMs);
    }
}

// ---- the menu -------------------------------------------------------------------------------------------

SettingsMenu::SettingsMenu(juce::Component* o) : juce::Button("Settings"), owner(o), popup(*this)
{
    setTooltip(kTooltip);
    // The popup hears the button's moves and parent changes through this.
    addComponentListener(&popup);
}

SettingsMenu::~SettingsMenu()
{
    removeComponentListener(&popup);
    // The popup is a member of the button but a child of the button's parent, so it is detached
    // from that parent here.
    if (juce::Component* parent = popup.getParentComponent())
        parent->removeChildComponent(&popup);
}

void SettingsMenu::SetTooltipWindow(MyTooltipWindow* window) { tooltipWindow = window; }

void SettingsMenu::Append(BaseSettingItem* row)
{
    // ownedRows owns the row, and rows keeps the order used for layout.
    ownedRows.emplace_back(row);
    rows.push_back(row);
    row->setVisible(true);
    popup.addAndMakeVisible(row);
    widest = std::max(widest, row->getWidth());
}

void SettingsMenu::AddTitle(const juce::String& text) { Append(new Title(text)); }

void SettingsMenu::AddSeparator() { Append(new Separator()); }

juce::ComboBox* SettingsMenu::AddDropDown(const juce::String& text, const juce::String& tooltip)
{
    auto* row = new DropDown(text, tooltip);
    Append(row);
    return &row->GetComboBox();
}

CheckButton* SettingsMenu::AddCheck(const juce::String& text, const juce::String& tooltip)
{
    auto* row = new Check(text, tooltip);
    Append(row);
    return &row->GetCheckButton();
}

BitfieldComponent2* SettingsMenu::AddBitField(const juce::String& text, const juce::String& tooltip)
{
    auto* row = new BitField(text, tooltip);
    Append(row);
    return &row->GetEditor();
}

void SettingsMenu::AddHelpBubbleOnOff() { Append(new HelpBubbleOnOff(*this)); }

void SettingsMenu::AddAbout(const juce::String& productName, const juce::String& version,
                            const juce::String& linkCaption)
{
    // The pointer is kept so that SetAboutDetails can reach the box later.
    about = new About(productName, version, linkCaption);
    Append(about);
}

void SettingsMenu::SetAboutDetails(const juce::String& text)
{
    if (about)
        about->GetAboutBox().SetInfo(text);
}

juce::Rectangle<int> SettingsMenu::LayOutRows()
{
    int y = kFirstRowY;
    int bottom = kFirstRowY;
    // Rows stack with 2 px gaps from y = 10. Heights of 20, 8 and 28 with widest = 200 give rows
    // at 10–30, 32–40 and 42–70, and a size of 240 × 78.
    for (BaseSettingItem* row : rows) {
        row->setBounds(kRowX, y, widest, row->getHeight());
        bottom = row->getBottom();
        y = bottom + kRowGap;
    }
    return {0, 0, widest + 2 * kRowX, bottom + 8};
}

juce::Rectangle<int> SettingsMenu::FollowButton(juce::Rectangle<int> size) const
{
    // Right edge on the button's, moved right only as far as keeps the whole panel inside the
    // parent. In a parent narrower than the panel it stays on the button, so that the controls at
    // the rows' right ends are the part that shows, not the labels.
    int x = getRight() - size.getWidth();
    // A button whose right edge is at 100 and a panel 240 wide give x = -140. In a parent 500 wide
    // this becomes 0; in one 200 wide it stays -140.
    if (const juce::Component* parent = getParentComponent(); parent && x < 0 && size.getWidth() <= parent->getWidth())
        x = 0;
    return {x, getBottom() - 2, size.getWidth(), size.getHeight()};
}

void SettingsMenu::clicked()
{
    SetOpen(!getToggleState());
}

void SettingsMenu::SetOpen(bool open)
{
    // Asking for the current state does nothing, so repeated calls cannot restart the animation.
    if (open == getToggleState())
        return;
    // The toggle is set without notification, so button listeners hear nothing about it.
    setToggleState(open, juce::dontSendNotification);
    if (open)
        Open();
    else
        Close();
    repaint();
}

void SettingsMenu::Open()
{
    const juce::Rectangle<int> size = LayOutRows();
    // The final bounds are worked out before the panel is reparented and shrunk, and both the
    // animation and FinishOpening use them.
    popup.SetFinalBounds(FollowButton(size));
    if (juce::Component* parent = getParentComponent()) {
        if (popup.getParentComponent() != parent)
            parent->addChildComponent(popup);
        // Placing the panel behind the button lets the button's tab cover the 2 px where the two
        // overlap.
        popup.toBehind(this);
    }
    popup.setBounds(getX(), getBottom(), getWidth(), kStartHeight);
    // The panel is restored to full opacity before each opening.
    popup.setAlpha(1.0f);
    popup.setVisible(true);
    OnPanelOpening();
    for (BaseSettingItem* row : rows)
        row->setVisible(false);
    // The flag is set before the listener and the animation start, so the callback that ends the
    // animation finds it set.
    popup.opening = true;
    auto& animator = juce::Desktop::getInstance().getAnimator();
    animator.addChangeListener(&popup);
    // With no proxy and both speeds at 1.0, the panel itself moves at a constant rate to its final
    // bounds over 500 ms.
    animator.animateComponent(&popup, popup.GetFinalBounds(), 1.0f, kOpenMs, false, 1.0, 1.0);
}

void SettingsMenu::Close()
{
    auto& animator = juce::Desktop::getInstance().getAnimator();
    // The flag is cleared first so that no pending animator callback can run FinishOpening after
    // closing.
    popup.opening = false;
    animator.removeChangeListener(&popup);
    animator.cancelAnimation(&popup, false);
    // A fade is started only when the panel is on screen; it is then hidden at once.
    if (popup.isShowing())
        animator.fadeOut(&popup, kFadeOutMs);
    popup.setVisible(false);
    OnPanelClosed();
}

void SettingsMenu::parentHierarchyChanged()
{
    juce::Button::parentHierarchyChanged();
    // This forwards the change so the panel follows the button into its new parent.
    popup.componentParentHierarchyChanged(*this);
}

void SettingsMenu::paintButton(juce::Graphics& g, bool mouseOver, bool)
{
    const juce::Rectangle<float> area = getLocalBounds().toFloat();
    if (getToggleState()) {
        // The tab that joins the button to the open panel.
        juce::Path tab;
        // Only the top corners are rounded, and the shape reaches kPanelCorner below the button so
        // that its flat bottom is clipped and it merges into the panel.
        tab.addRoundedRectangle(area.getX() + kOutline, area.getY() + kOutline, area.getWidth() - 2 * kOutline,
                                area.getHeight() + kPanelCorner, kPanelCorner, kPanelCorner, true, true, false, false);
        g.setColour(Palette::kDarkPanel);
        g.fillPath(tab);
        g.setColour(Palette::kLightText);
        g.strokePath(tab, juce::PathStrokeType(kOutline));
    }
    if (mouseOver) {
        g.setColour(juce::Colours::white.withAlpha(0.2f));
        g.fillRoundedRectangle(area, 8.0f);
    }
    // The cog is drawn last, on top of the tab and the hover tint.
    DrawCog(g, area);
}
