/*
 * Implements the selector's item storage, the lazy rebuild of its child controls and the passing
 * on of choices. The setters edit the identifier and text vectors, set rebuildNeeded and repaint.
 * The next paint or resize then calls LayOut, which calls Rebuild to make fresh controls for the
 * current item count and reapply the current selection. A click or list change only passes the
 * item's identifier to Tell. The shown selection moves when the owner calls SelectItem.
 */
#include "manager/widgets/SelectorComponent.h"

#include <algorithm>

#include "manager/widgets/Palette.h"

namespace {
// Property key set on the selector and on each child control it creates.
constexpr const char* kNoDrag = "NODRAG";
} // namespace

SelectorComponent::SelectorComponent(bool ro, bool always) : readOnly(ro), alwaysList(always)
{
    getProperties().set(kNoDrag, 1);
}

SelectorComponent::~SelectorComponent() = default;

void SelectorComponent::AddListener(SelectorComponentListener* listener)
{
    // Null and repeated listeners are ignored, so each listener is told at most once per choice.
    if (listener && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

void SelectorComponent::RemoveListener(SelectorComponentListener* listener)
{
    // Removing a listener that was never added does nothing.
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

void SelectorComponent::SetShowIdentifiers(bool on)
{
    showIdentifiers = on;
    rebuildNeeded = true;
    repaint();
}

juce::String SelectorComponent::ShownText(int index) const
{
    // The index must be in range. With identifiers shown, text "Mono" with identifier 26 becomes
    // "Mono [0x001a]".
    juce::String text = texts[size_t(index)];
    if (showIdentifiers)
        text << juce::String::formatted(" [0x%04x]", unsigned(identifiers[size_t(index)]));
    return text;
}

void SelectorComponent::SetItemAt(int index, int identifier, const juce::String& text)
{
    if (index < 0)
        return;
    // Writing past the end pads with placeholders. With two items, SetItemAt(4, ...) appends
    // placeholders at indexes 2 and 3, then the new item at 4.
    while (int(identifiers.size()) < index) {
        identifiers.push_back(kPlaceholderIdentifier);
        texts.push_back(kPlaceholderText);
    }
    if (int(identifiers.size()) == index) {
        identifiers.push_back(identifier);
        texts.push_back(text);
    } else {
        identifiers[size_t(index)] = identifier;
        texts[size_t(index)] = text;
    }
    rebuildNeeded = true;
    repaint();
}

void SelectorComponent::Clear()
{
    identifiers.clear();
    texts.clear();
    // The controls go at once. With no items, LayOut will not rebuild them, so an empty selector
    // shows no control.
    firstButton.reset();
    secondButton.reset();
    list.reset();
    rebuildNeeded = true;
    repaint();
}

void SelectorComponent::Enable() { setEnabled(true); }

void SelectorComponent::Disable() { setEnabled(false); }

void SelectorComponent::SelectItem(const juce::String& text, int identifier)
{
    // The identifier is kept even when no item has it, so a later Rebuild that finds it selects
    // it.
    currentIdentifier = identifier;
    const auto it = std::find(identifiers.begin(), identifiers.end(), identifier);
    if (it != identifiers.end()) {
        const int i = int(it - identifiers.begin());
        // A new non-empty text for a known identifier renames the item and returns. The rebuild
        // that follows calls SelectItem again with empty text, which then reaches the selection
        // branch below.
        if (text.isNotEmpty() && text != texts[size_t(i)]) {
            SetItemAt(i, identifier, text);
            return;
        }
        // No notification is sent, so the owner's confirmation does not come back as a fresh
        // choice. The two buttons share a radio group, so turning one on turns the other off.
        if (i == 0 && firstButton)
            firstButton->setToggleState(true, juce::dontSendNotification);
        else if (i == 1 && secondButton)
            secondButton->setToggleState(true, juce::dontSendNotification);
        else if (list)
            list->setSelectedItemIndex(i, juce::dontSendNotification);
        return;
    }
    // An unknown identifier with text is appended as a new item; with empty text it is only
    // remembered.
    if (text.isNotEmpty()) {
        identifiers.push_back(identifier);
        texts.push_back(text);
        rebuildNeeded = true;
        repaint();
    }
}

void SelectorComponent::Rebuild()
{
    // Every rebuild discards the previous controls, so anything set on them through the getters is
    // lost.
    firstButton.reset();
    secondButton.reset();
    list.reset();
    const int w = getWidth();
    const int h = getHeight();
    const int n = int(identifiers.size());
    auto makeButton = [&](int index) {
        // Style 0 means a click never changes the button's toggle state; only SelectItem turns it
        // on.
        auto button = std::make_unique<PushButton>(ShownText(index), juce::String(), 0, w / 2, h);
        // Off: button fill with dark plain text. On: orange fill with light bold text.
        button->SetFillColours(Palette::kButtonFill, Palette::kOrange);
        button->SetAltFillColours(Palette::kButtonText, Palette::kLightText);
        button->SetBoldWhenOn();
        return button;
    };
    // Buttons are half the selector's width. With w=200, a lone button sits at x=50, 100 wide,
    // while two buttons sit at x=0 and x=100.
    if (n == 1) {
        firstButton = makeButton(0);
        firstButton->setTopLeftPosition(w / 4, 0);
    } else if (n == 2 && !alwaysList) {
        firstButton = makeButton(0);
        secondButton = makeButton(1);
        firstButton->setTopLeftPosition(0, 0);
        secondButton->setTopLeftPosition(w / 2, 0);
        firstButton->setRadioGroupId(kRadioGroup, juce::dontSendNotification);
        secondButton->setRadioGroupId(kRadioGroup, juce::dontSendNotification);
        firstButton->setConnectedEdges(juce::Button::ConnectedOnRight);
        secondButton->setConnectedEdges(juce::Button::ConnectedOnLeft);
    } else {
        list = std::make_unique<juce::ComboBox>();
        list->setBounds(0, 0, w, h);
        list->setColour(juce::ComboBox::backgroundColourId, Palette::kButtonFill);
        list->setJustificationType(juce::Justification::centred);
        for (int i = 0; i < n; ++i) {
            const juce::String text = ShownText(i);
            // Combo ids are index + 1 because JUCE reserves id 0 for "nothing selected". An empty
            // shown text is listed as kEmptyListText.
            list->addItem(text.isEmpty() ? juce::String(kEmptyListText) : text, i + 1);
        }
    }
    for (juce::Component* c : {static_cast<juce::Component*>(firstButton.get()),
                               static_cast<juce::Component*>(secondButton.get()),
                               static_cast<juce::Component*>(list.get())}) {
        if (!c)
            continue;
        c->getProperties().set(kNoDrag, 1);
        // Read-only disables the child controls, not the selector itself.
        c->setEnabled(!readOnly);
        addAndMakeVisible(c);
    }
    if (firstButton)
        firstButton->addListener(this);
    if (secondButton)
        secondButton->addListener(this);
    if (list)
        list->addListener(this);
    rebuildNeeded = false;
    // Reapplies the current selection to the new controls. With empty text, this call cannot lead
    // back into SetItemAt.
    SelectItem({}, currentIdentifier);
}

void SelectorComponent::LayOut()
{
    // A pending rebuild takes the place of the layout pass, since Rebuild sizes the children from
    // the current size.
    if (rebuildNeeded) {
        if (!identifiers.empty())
            Rebuild();
        return;
    }
    const int w = getWidth();
    const int h = getHeight();
    std::vector<juce::Component*> children;
    for (juce::Component* c : {static_cast<juce::Component*>(firstButton.get()),
                               static_cast<juce::Component*>(secondButton.get()),
                               static_cast<juce::Component*>(list.get())})
        if (c)
            children.push_back(c);
    const int n = int(children.size());
    if (n == 0)
        return;
    // Splits the width evenly among the controls present. A lone button is therefore stretched to
    // the full width here, not the centred half width Rebuild gave it.
    for (int i = 0; i < n; ++i)
        children[size_t(i)]->setBounds(i * (w / n), 0, w / n, h);
}

void SelectorComponent::resized() { LayOut(); }

// Nothing is drawn here. Painting is where a rebuild that a setter requested through repaint
// actually runs.
void SelectorComponent::paint(juce::Graphics&)
{
    if (rebuildNeeded)
        LayOut();
}

void SelectorComponent::Tell(int identifier)
{
    // Iterates over a copy, so changes to the listener list during a call do not disturb the loop.
    // Listeners are told in reverse order of adding.
    const std::vector<SelectorComponentListener*> told = listeners;
    for (auto it = told.rbegin(); it != told.rend(); ++it)
        (*it)->SelectorItemChosen(this, identifier);
}

void SelectorComponent::buttonClicked(juce::Button* button)
{
    // The buttons do not toggle on a click: the owner confirms the choice with SelectItem.
    if (button == firstButton.get() && !identifiers.empty())
        Tell(identifiers[0]);
    else if (button == secondButton.get() && identifiers.size() > 1)
        Tell(identifiers[1]);
}

void SelectorComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box != list.get())
        return;
    const int index = box->getSelectedItemIndex();
    // An index of -1, meaning nothing is selected, is ignored.
    if (index >= 0 && index < int(identifiers.size()))
        Tell(identifiers[size_t(index)]);
}
