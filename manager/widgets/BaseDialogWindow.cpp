/*
 * Provides a dialog base that lays out up to two push buttons along the bottom and paints a
 * rounded panel above them, and builds an alert with a drawn icon and an about box on it.
 * ShowModal either hands the dialog to a replaceable runner or launches a JUCE dialog window and
 * runs its modal loop. The buttons end the modal loop of the enclosing DialogWindow with
 * kResultConfirm or kResultCancel. While that loop runs, a listener on the launched window raises
 * it and takes the focus after each time the toolkit brings it to the front.
 */
#include "manager/widgets/BaseDialogWindow.h"

#include "manager/widgets/NativeWindowStack.h"
#include "manager/widgets/Palette.h"
#include "manager/widgets/WidgetArtwork.h"

namespace {

// A single runner shared by every dialog; SetModalRunner replaces it, and ShowModal uses it
// whenever one is set.
BaseDialogWindow::ModalRunner& Runner()
{
    static BaseDialogWindow::ModalRunner runner;
    return runner;
}

std::unique_ptr<PushButton> MakeButton(const juce::String& text, const juce::String& tooltip)
{
    // Blank or whitespace-only text means no button; the constructor and resized skip a null
    // button.
    if (text.trim().isEmpty())
        return nullptr;
    return std::make_unique<PushButton>(text, tooltip, 0, BaseDialogWindow::kButtonWidth,
                                        BaseDialogWindow::kButtonHeight);
}

// Keeps a dialog window in front of the dialogs it blocks, with the keyboard focus. When the
// toolkit brings its modal windows to the front (a click on a blocked window, a focus change, a
// dialog closing), it asks the window manager to raise the topmost one (nothing happens without
// one) and then restacks each window below it with a call that, on X11, puts that lower window on
// top instead. So once the toolkit is done, the foremost dialog raises itself directly.
class KeepInFront : public juce::ComponentListener {
public:
    explicit KeepInFront(juce::Component& window) : m_window(&window) { window.addComponentListener(this); }
    ~KeepInFront() override
    {
        if (m_window)
            m_window->removeComponentListener(this);
    }
    KeepInFront(const KeepInFront&) = delete;
    KeepInFront& operator=(const KeepInFront&) = delete;

    void Schedule()
    {
        // Runs after the toolkit has finished its own restacking; the SafePointer becomes null if
        // the window is deleted first, and only the foremost modal window acts.
        juce::MessageManager::callAsync([window = juce::Component::SafePointer<juce::Component>(m_window)] {
            if (!window || !window->isCurrentlyModal(true))
                return;
            if (auto* peer = window->getPeer()) {
                NativeWindowStack::Raise(peer->getNativeHandle());
                if (!peer->isFocused())
                    peer->grabFocus();
            }
        });
    }

    void componentBroughtToFront(juce::Component&) override { Schedule(); }
    // Clearing m_window keeps the destructor from touching a window that is already gone.
    void componentBeingDeleted(juce::Component& component) override
    {
        component.removeComponentListener(this);
        m_window = nullptr;
    }

private:
    juce::Component* m_window;
};

constexpr int kAlertIconTop = 50;
constexpr int kAlertIconLeft = 10;
constexpr float kAboutImageOpacity = 0.5f;
constexpr float kAboutLinkFontHeight = 18.0f;

} // namespace

BaseDialogWindow::BaseDialogWindow(bool whitePanel, const juce::String& confirmText, const juce::String& cancelText,
                                   const juce::String& confirmTooltip, const juce::String& cancelTooltip)
    : m_confirm(MakeButton(confirmText, confirmTooltip)),
      m_cancel(MakeButton(cancelText, cancelTooltip)),
      m_whitePanel(whitePanel)
{
    // Both buttons get the width of the wider text, but never less than kButtonWidth: with texts
    // measuring 60 and 140 and a 100-pixel minimum, both are 140 wide.
    const juce::Font font(kButtonTextFontHeight);
    int width = kButtonWidth;
    for (auto* b : {m_confirm.get(), m_cancel.get()})
        if (b)
            width = std::max(width, juce::roundToInt(font.getStringWidthFloat(b->getButtonText())));
    for (auto* b : {m_confirm.get(), m_cancel.get()}) {
        if (!b)
            continue;
        b->setSize(width, b->getHeight());
        b->addListener(this);
        addAndMakeVisible(b);
    }
}

BaseDialogWindow::~BaseDialogWindow() = default;

void BaseDialogWindow::SetModalRunner(ModalRunner runner) { Runner() = std::move(runner); }

juce::DialogWindow* BaseDialogWindow::FindParentDialogWindow(juce::Component* component)
{
    for (auto* c = component ? component->getParentComponent() : nullptr; c; c = c->getParentComponent())
        if (auto* dialog = dynamic_cast<juce::DialogWindow*>(c))
            return dialog;
    return nullptr;
}

juce::Rectangle<int> BaseDialogWindow::GetContentBounds() const
{
    // Content sits inside the panel, 8 in from the sides and 28 from the top, ending 4 above the
    // panel's bottom; with m_freeHeight 154 it is 122 high.
    return {8, 28, getWidth() - 16, m_freeHeight - 32};
}

void BaseDialogWindow::resized()
{
    const int w = getWidth();
    // Layout goes upward from 8 pixels above the bottom: the optional bottom component, a 4-pixel
    // gap, then the buttons on one baseline. m_freeHeight ends as the space above them less 8, so
    // a height of 200 with 30-pixel buttons gives 192 - 30 - 8 = 154.
    int base = getHeight() - 8;
    m_freeHeight = base;
    if (m_bottomComponent) {
        const int cw = m_bottomComponent->getWidth();
        const int ch = m_bottomComponent->getHeight();
        m_bottomComponent->setTopLeftPosition(w / 2 - cw / 2, base - ch);
        base = base - ch - 4;
        m_freeHeight = base;
    }
    if (m_cancel) {
        m_cancel->setTopLeftPosition(w - m_cancel->getWidth() - kButtonSideMargin, base - m_cancel->getHeight());
        m_freeHeight = base - m_cancel->getHeight() - 8;
    }
    if (m_confirm) {
        m_confirm->setTopLeftPosition(kButtonSideMargin, base - m_confirm->getHeight());
        m_freeHeight = base - m_confirm->getHeight() - 8;
    }
}

void BaseDialogWindow::paint(juce::Graphics& g)
{
    g.setColour(m_whitePanel ? Palette::kWhitePanel : Palette::kDarkPanel);
    // m_freeHeight is 0 until the first resized, so no panel is painted before layout.
    if (m_freeHeight != 0)
        g.fillRoundedRectangle(10.0f, 0.0f, (float)(getWidth() - 20), (float)m_freeHeight, kPanelCorner);
}

void BaseDialogWindow::buttonClicked(juce::Button* button)
{
    // Any other button is ignored, and a dialog with no enclosing DialogWindow stays open.
    const int result = button == m_confirm.get() ? kResultConfirm : kResultCancel;
    if (button != m_confirm.get() && button != m_cancel.get())
        return;
    if (auto* dialog = FindParentDialogWindow(this))
        dialog->exitModalState(result);
}

int BaseDialogWindow::ShowModal(const juce::String& title, juce::Component& content)
{
    // Lays the content out before the runner or the launched window reads its size.
    content.resized();
    if (Runner())
        return Runner()(title, content);

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = title;
    options.dialogBackgroundColour = juce::Colour(0xFF000000);
    // The caller keeps ownership, so the content must outlive the modal loop, as the local alert
    // in PopupAlert::Show does.
    options.content.setNonOwned(&content);
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    auto* window = options.launchAsync();
    // The listener lives only as long as the modal loop; the first Schedule raises the new window
    // without waiting for a front event.
    KeepInFront front(*window);
    front.Schedule();
    // Returns the code passed to exitModalState, such as kResultConfirm from the confirm button.
    return window->runModalLoop();
}

PopupAlert::PopupAlert(const juce::String& message, const juce::String& confirmText, int kind,
                       const juce::String& cancelText, const juce::String& confirmTooltip,
                       const juce::String& cancelTooltip)
    : BaseDialogWindow(true, confirmText, cancelText, confirmTooltip, cancelTooltip), m_kind(kind)
{
    m_message.setText(message, juce::dontSendNotification);
    m_message.setColour(juce::Label::textColourId, juce::Colour(0xFF000000));
    m_message.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(m_message);
    setSize(kWidth, kHeight);
}

int PopupAlert::Show(const juce::String& message, const juce::String& confirmText, int kind, const juce::String& title,
                     const juce::String& cancelText, const juce::String& confirmTooltip,
                     const juce::String& cancelTooltip)
{
    PopupAlert alert(message, confirmText, kind, cancelText, confirmTooltip, cancelTooltip);
    return ShowModal(title, alert);
}

void PopupAlert::resized()
{
    BaseDialogWindow::resized();
    const int w = getWidth();
    // The message takes the right two-thirds; the left third is left for the icon.
    m_message.setBounds(w / 3, 0, 2 * w / 3, getHeight() - 40);
}

juce::Path PopupAlert::CreateIconPath(int kind, int w, juce::Colour* colour)
{
    juce::Path icon;
    if (kind == kNoIcon)
        return icon;
    // The icon square is the left third less 20 pixels, placed at (10, 50); a width of 450 gives b
    // = 130.
    const float b = (float)(w / 3 - 20);
    const juce::Rectangle<float> box((float)kAlertIconLeft, (float)kAlertIconTop, b, b);
    juce::juce_wchar glyph;
    juce::Colour c;
    if (kind == kWarning) {
        // The triangle's apex is at the top centre of the square, and its base runs along the
        // square's bottom edge.
        icon.addTriangle(b / 2 + 10, 50.0f, b + 10, b + 50, 10.0f, b + 50);
        icon = icon.createPathWithRoundedCorners(5.0f);
        c = Palette::kRed;
        glyph = '!';
    } else {
        icon.addEllipse(box);
        // Any kind other than kWarning and kInformation draws an orange circle with '?'.
        c = kind == kInformation ? Palette::kDarkBlue : Palette::kOrange;
        glyph = kind == kInformation ? 'i' : '?';
    }
    juce::GlyphArrangement ga;
    ga.addFittedText(juce::Font(0.9f * b, juce::Font::bold), juce::String::charToString(glyph), box.getX(), box.getY(),
                     box.getWidth(), box.getHeight(), juce::Justification::centred, 1, 0.7f);
    ga.createPath(icon);
    // With even-odd filling the glyph, added to the same path, is cut out of the shape and shows
    // as a hole.
    icon.setUsingNonZeroWinding(false);
    if (colour)
        *colour = c;
    return icon;
}

void PopupAlert::paint(juce::Graphics& g)
{
    BaseDialogWindow::paint(g);
    juce::Colour colour;
    const auto icon = CreateIconPath(m_kind, getWidth(), &colour);
    if (!icon.isEmpty()) {
        g.setColour(colour);
        g.fillPath(icon);
    }
}

AboutBox::AboutBox() : BaseDialogWindow(false, {}, "Close", {}, "Close this window")
{
    setName("About");
    // An empty link exists from the start because resized dereferences m_link; the setSize that
    // follows lays it out.
    MakeLink({}, {});
    setSize(kWidth, kHeight);
}

// The link button is made anew for each address: JUCE's URL assignment copies an empty buffer
// through a null pointer, which the undefined-behaviour checks reject; its copy construction
// does not.
void AboutBox::MakeLink(const juce::String& text, const juce::String& address)
{
    // The old button is removed as a child before the assignment to m_link destroys it.
    if (m_link)
        removeChildComponent(m_link.get());
    m_link = std::make_unique<juce::HyperlinkButton>(text, juce::URL(address));
    m_link->setFont(juce::Font(kAboutLinkFontHeight), false, juce::Justification::centred);
    m_link->setColour(juce::HyperlinkButton::textColourId, juce::Colours::white);
    addAndMakeVisible(*m_link);
    m_link->setBounds(0, getHeight() - 60, getWidth(), 20);
}

void AboutBox::SetTexts(const juce::String& title, const juce::String& version, const juce::String& body,
                        const juce::String& linkText, const juce::String& linkAddress)
{
    m_title = title;
    m_version = version;
    m_body = body;
    m_linkText = linkText;
    m_linkAddress = linkAddress;
    MakeLink(linkText, linkAddress);
    repaint();
}

void AboutBox::SetInfo(const juce::String& info)
{
    m_info = info;
    repaint();
}

void AboutBox::resized()
{
    BaseDialogWindow::resized();
    m_link->setBounds(0, getHeight() - 60, getWidth(), 20);
}

void AboutBox::paint(juce::Graphics& g)
{
    BaseDialogWindow::paint(g);
    const int w = getWidth();
    const int h = getHeight();
    const auto image = WidgetArtwork::GetAboutImage();
    g.setOpacity(kAboutImageOpacity);
    // The artwork is drawn half transparent at x 130, and the opacity is reset before the texts
    // are drawn.
    g.drawImageAt(image, 130, 0);
    g.setOpacity(1.0f);

    const juce::Colour lightGrey = Palette::kLightGrey;
    struct Text {
        juce::String text;
        juce::Colour colour;
        float height;
        juce::Rectangle<int> area;
        juce::Justification just;
        int lines;
    };
    // Version and info share one strip, one justified left and the other right; the body may wrap
    // to 30 lines in the space above the link.
    const Text texts[] = {
        {m_title, juce::Colours::white, 36.0f, {30, 24, w - 60, 80}, juce::Justification::bottomLeft, 1},
        {"Version " + m_version, lightGrey, 18.0f, {30, 104, w - 60, 20}, juce::Justification::centredLeft, 1},
        {m_info, lightGrey, 12.0f, {30, 104, w - 60, 20}, juce::Justification::centredRight, 1},
        {m_body, juce::Colours::white, 18.0f, {30, 124, w - 60, h - 194}, juce::Justification::centredLeft, 30},
    };
    for (const auto& t : texts) {
        g.setColour(t.colour);
        g.setFont(juce::Font(t.height));
        g.drawFittedText(t.text, t.area, t.just, t.lines);
    }
}
