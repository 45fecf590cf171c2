/*
 * Keeps the last committed text in m_committed apart from what the editor shows. Commit copies the
 * shown text there and tells the listeners, and Escape copies it back. Return and, when enabled,
 * focus loss call Commit. Each path that calls out to listeners or moves the focus holds a
 * SafePointer and stops once the component has been deleted.
 */
#include "manager/widgets/TextComponent.h"

#include <algorithm>

TextComponent::TextComponent(bool readOnly, bool password, bool commitOnFocusLost)
    : juce::TextEditor({}, 0), m_commitOnFocusLost(commitOnFocusLost)
{
    setOpaque(false);
    getProperties().set(kNoDragProperty, 1);
    setReadOnly(readOnly);
    if (password)
        setPasswordCharacter('*');
    setSelectAllWhenFocused(true);
    setWantsKeyboardFocus(true);
}

void TextComponent::AddListener(Listener* listener)
{
    if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void TextComponent::RemoveListener(Listener* listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void TextComponent::SetText(const juce::String& text)
{
    // Set before the editor text so that a later Escape brings back exactly this text.
    m_committed = text;
    setText(text, juce::dontSendNotification);
}

void TextComponent::Commit()
{
    m_committed = getText();
    const auto text = m_committed;
    // A listener may remove listeners (or itself) while it is told.
    juce::Component::SafePointer<TextComponent> self(this);
    // Walks back to front so the last added listener hears first. The size check skips indices
    // left past the end when a listener removes others: with three listeners where the third
    // removes the first two, the size becomes 1, so index 1 is skipped and index 0 runs.
    for (size_t i = m_listeners.size(); i-- > 0;) {
        if (i >= m_listeners.size())
            continue;
        m_listeners[i]->TextCommitted(this, text);
        // A listener may delete this component, and no member may be touched after that.
        if (self == nullptr)
            return;
    }
}

void TextComponent::returnPressed()
{
    juce::Component::SafePointer<TextComponent> self(this);
    Commit();
    if (self == nullptr)
        return;
    // The focus move below is part of this commit: the focus loss it causes must not commit and
    // notify a second time.
    m_movingFocusAfterReturn = true;
    // Without the flag, focusLost would see a commit-on-focus-lost field and commit the same text
    // again.
    moveKeyboardFocusToSibling(true);
    if (self == nullptr)
        return;
    m_movingFocusAfterReturn = false;
    repaint();
}

void TextComponent::escapePressed() { setText(m_committed, juce::dontSendNotification); }

void TextComponent::focusGained(FocusChangeType cause)
{
    juce::TextEditor::focusGained(cause);
    repaint();
}

void TextComponent::focusLost(FocusChangeType cause)
{
    juce::Component::SafePointer<TextComponent> self(this);
    if (m_commitOnFocusLost && !m_movingFocusAfterReturn) {
        Commit();
        if (self == nullptr)
            return;
    }
    juce::TextEditor::focusLost(cause);
    repaint();
}
