#pragma once
// Base of every modal dialog of the manager: a content component with a dark or white rounded
// panel and up to two push buttons (confirm on the left ends the dialog with 1, cancel on the
// right with 0), shown in a JUCE dialog window run modally. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "manager/widgets/PushButton.h"

class BaseDialogWindow : public juce::Component, public juce::Button::Listener {
public:
    static constexpr int kResultConfirm = 1;
    static constexpr int kResultCancel = 0;
    static constexpr int kButtonWidth = 80;
    static constexpr int kButtonHeight = 20;
    static constexpr float kButtonTextFontHeight = 16.0f;
    static constexpr int kButtonSideMargin = 20;
    static constexpr float kPanelCorner = 8.0f;

    BaseDialogWindow(bool whitePanel, const juce::String& confirmText, const juce::String& cancelText,
                     const juce::String& confirmTooltip = {}, const juce::String& cancelTooltip = {});
    ~BaseDialogWindow() override;

    // Runs the content modally in a dialog window with the title and returns the result: the
    // button's (1 confirm, 0 cancel), 0 for Escape or the close button. The content is laid out
    // first and is not owned by the window.
    static int ShowModal(const juce::String& title, juce::Component& content);

    // Replaces the modal run, for tests and for callers that script dialogs: the runner gets the
    // title and the laid-out content and returns the result. An empty runner restores the real run.
    using ModalRunner = std::function<int(const juce::String& title, juce::Component& content)>;
    static void SetModalRunner(ModalRunner runner);

    // Installs a runner for its own lifetime.
    class ScopedModalRunner {
    public:
        explicit ScopedModalRunner(ModalRunner runner) { SetModalRunner(std::move(runner)); }
        ~ScopedModalRunner() { SetModalRunner({}); }
        ScopedModalRunner(const ScopedModalRunner&) = delete;
        ScopedModalRunner& operator=(const ScopedModalRunner&) = delete;
    };

    // The nearest enclosing JUCE dialog window, or null.
    static juce::DialogWindow* FindParentDialogWindow(juce::Component* component);

    // The area above the buttons left for a subclass's own controls.
    juce::Rectangle<int> GetContentBounds() const;
    int GetFreeHeight() const { return m_freeHeight; }
    bool HasWhitePanel() const { return m_whitePanel; }
    PushButton* GetConfirmButton() const { return m_confirm.get(); }
    PushButton* GetCancelButton() const { return m_cancel.get(); }

    void resized() override;
    void paint(juce::Graphics&) override;
    void buttonClicked(juce::Button*) override;

protected:
    // A component placed, centred, under the buttons (not owned; the subclass adds it).
    juce::Component* m_bottomComponent = nullptr;

private:
    std::unique_ptr<PushButton> m_confirm;
    std::unique_ptr<PushButton> m_cancel;
    bool m_whitePanel;
    int m_freeHeight = 0;
};

// An alert box for questions and warnings: a message in the right two thirds, an icon in the left.
class PopupAlert : public BaseDialogWindow {
public:
    enum Kind { kNoIcon = 0, kQuestion = 1, kWarning = 2, kInformation = 3 };
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 240;

    PopupAlert(const juce::String& message, const juce::String& confirmText, int kind,
               const juce::String& cancelText = {}, const juce::String& confirmTooltip = {},
               const juce::String& cancelTooltip = {});

    // Shows an alert modally: 1 for the confirm (left) button, 0 for the cancel button or closing.
    static int Show(const juce::String& message, const juce::String& confirmText, int kind, const juce::String& title,
                    const juce::String& cancelText = {}, const juce::String& confirmTooltip = {},
                    const juce::String& cancelTooltip = {});

    int GetKind() const { return m_kind; }
    juce::Label& GetMessageLabel() { return m_message; }
    // The icon of a kind in an alert of width w (its glyph cut out) and its colour; an empty path
    // for kind 0.
    static juce::Path CreateIconPath(int kind, int w, juce::Colour* colour);

    void resized() override;
    void paint(juce::Graphics&) override;

private:
    juce::Label m_message;
    int m_kind;
};

// The About box: a picture, the program's title, version, details and a link.
class AboutBox : public BaseDialogWindow {
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 350;

    AboutBox();

    void SetTexts(const juce::String& title, const juce::String& version, const juce::String& body,
                  const juce::String& linkText, const juce::String& linkAddress);
    void SetInfo(const juce::String& info);
    juce::HyperlinkButton& GetLink() { return *m_link; }

    void resized() override;
    void paint(juce::Graphics&) override;

private:
    void MakeLink(const juce::String& text, const juce::String& address);

    juce::String m_title, m_version, m_info, m_body, m_linkText, m_linkAddress;
    std::unique_ptr<juce::HyperlinkButton> m_link;
};
