#pragma once
// A scrolling list of text lines, used as a progress log. Lines may be added many times in a row;
// the list refreshes once per asynchronous update and keeps its last line in view.
#include <juce_gui_basics/juce_gui_basics.h>

class TextListItem : public juce::Label {
public:
    void paint(juce::Graphics&) override;
};

class TextList : public juce::ListBox, public juce::ListBoxModel, public juce::AsyncUpdater {
public:
    TextList();
    ~TextList() override;

    void AddLine(const juce::String& text);
    void Clear();
    const juce::StringArray& GetLines() const { return m_lines; }

    int getNumRows() override;
    void paintListBoxItem(int, juce::Graphics&, int, int, bool) override {}
    juce::Component* refreshComponentForRow(int row, bool selected, juce::Component* existing) override;
    void handleAsyncUpdate() override;

private:
    juce::StringArray m_lines;
};
