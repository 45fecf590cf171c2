#pragma once
// A one-line text field that commits its text on Return (and, when asked, on losing the focus)
// and shows the last committed text again on Escape. Return moves the focus on; that focus loss
// is part of the same commit and does not notify again. Its listeners hear of each commit, the last
// added first.
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class TextComponent : public juce::TextEditor {
public:
    static constexpr const char* kNoDragProperty = "NODRAG";

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void TextCommitted(TextComponent* source, const juce::String& text) = 0;
    };

    TextComponent(bool readOnly, bool password, bool commitOnFocusLost);

    // Ignored when null or already present.
    void AddListener(Listener* listener);
    void RemoveListener(Listener* listener);
    // Shows the text as the committed one, without notifying.
    void SetText(const juce::String& text);
    const juce::String& GetCommittedText() const { return m_committed; }

protected:
    void returnPressed() override;
    void escapePressed() override;
    void focusGained(FocusChangeType) override;
    void focusLost(FocusChangeType) override;

private:
    void Commit();

    bool m_commitOnFocusLost;
    bool m_movingFocusAfterReturn = false;
    juce::String m_committed;
    std::vector<Listener*> m_listeners;
};
