/*
 * Declares a selector that shows (identifier, text) items as push buttons or a combo box, and the
 * listener interface through which it reports a pick. Items live in two parallel vectors, and any
 * change only marks the controls for rebuilding, which happens at the next layout or paint. The
 * selector listens to its own buttons and list and turns their events into identifiers for its
 * listeners.
 */
#pragma once
// One choice among a list of identified items: one button for one item, two exclusive buttons for
// two (unless always shown as a list), else a drop-down list. A user's choice only tells the
// listeners; the owner confirms it with SelectItem. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "manager/widgets/PushButton.h"

class SelectorComponent;

class SelectorComponentListener {
public:
    virtual ~SelectorComponentListener() = default;
    virtual void SelectorItemChosen(SelectorComponent* source, int identifier) = 0;
};

class SelectorComponent : public juce::Component, public juce::Button::Listener, public juce::ComboBox::Listener {
public:
    // Filler identifier for the gaps left when SetItemAt writes past the end.
    static constexpr int kPlaceholderIdentifier = 0xFFFF;
    static constexpr const char* kPlaceholderText = "-";
    // Shown in the drop-down in place of an item whose shown text is empty.
    static constexpr const char* kEmptyListText = "_";
    static constexpr int kRadioGroup = 1;

    SelectorComponent(bool readOnly, bool alwaysList);
    ~SelectorComponent() override;

    void SelectItem(const juce::String& text, int identifier);
    void SetItemAt(int index, int identifier, const juce::String& text);
    void Clear();
    void Enable();
    void Disable();
    void SetShowIdentifiers(bool on);

    void AddListener(SelectorComponentListener* listener);
    void RemoveListener(SelectorComponentListener* listener);

    void resized() override;
    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox* box) override;

    int GetCurrentIdentifier() const { return currentIdentifier; }
    int GetItemCount() const { return int(identifiers.size()); }
    // No bounds check: the index must be below GetItemCount.
    int GetItemIdentifier(int index) const { return identifiers[size_t(index)]; }
    juce::String GetItemText(int index) const { return texts[size_t(index)]; }
    bool IsRebuildNeeded() const { return rebuildNeeded; }
    PushButton* GetFirstButton() const { return firstButton.get(); }
    PushButton* GetSecondButton() const { return secondButton.get(); }
    juce::ComboBox* GetList() const { return list.get(); }

private:
    void Rebuild();
    void LayOut();
    juce::String ShownText(int index) const;
    void Tell(int identifier);

    bool readOnly;
    bool alwaysList;
    std::vector<SelectorComponentListener*> listeners;
    std::vector<int> identifiers;
    std::vector<juce::String> texts;
    bool rebuildNeeded = true;
    bool showIdentifiers = false;
    // -1 until SelectItem is first called; it may name an identifier that no item has yet.
    int currentIdentifier = -1;
    std::unique_ptr<PushButton> firstButton;
    std::unique_ptr<PushButton> secondButton;
    std::unique_ptr<juce::ComboBox> list;
};
