/*
 * Lines live in m_lines, and the list box is its own model. AddLine and Clear only trigger an
 * asynchronous update, so many calls in a row lead to one updateContent, scroll and repaint on the
 * message thread.
 */
#include "manager/widgets/TextList.h"

void TextListItem::paint(juce::Graphics& g)
{
    g.setColour(juce::Colours::white);
    g.setFont(getFont());
    g.drawFittedText(getText(), 0, 0, getWidth(), getHeight(), juce::Justification::centredLeft, 1, 0.5f);
}

TextList::TextList()
{
    setModel(this);
    setOpaque(false);
    setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
}

TextList::~TextList()
{
    // Drops any pending update so handleAsyncUpdate cannot run during destruction, then unhooks
    // the model.
    cancelPendingUpdate();
    setModel(nullptr);
}

void TextList::AddLine(const juce::String& text)
{
    m_lines.add(text);
    triggerAsyncUpdate();
}

void TextList::Clear()
{
    m_lines.clear();
    triggerAsyncUpdate();
}

int TextList::getNumRows() { return m_lines.size(); }

juce::Component* TextList::refreshComponentForRow(int row, bool, juce::Component* existing)
{
    auto* item = dynamic_cast<TextListItem*>(existing);
    if (item == nullptr) {
        delete existing;
        item = new TextListItem();
        item->setInterceptsMouseClicks(false, false);
    }
    item->setText(row < m_lines.size() ? m_lines[row] : juce::String(), juce::dontSendNotification);
    return item;
}

void TextList::handleAsyncUpdate()
{
    updateContent();
    if (!m_lines.isEmpty())
        scrollToEnsureRowIsOnscreen(m_lines.size() - 1);
    repaint();
}
