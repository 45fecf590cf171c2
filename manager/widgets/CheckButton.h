#pragma once
// A three-state check box (off, partial, on). A click turns off or partial into on and on into
// off; listeners hear of the click as from any button.
#include <juce_gui_basics/juce_gui_basics.h>

class CheckButton : public juce::Button {
public:
    static constexpr int kOff = 0;
    static constexpr int kPartial = 1;
    static constexpr int kOn = 2;

    explicit CheckButton(const juce::String& tooltip);

    int GetState() const { return m_state; }
    void SetState(int state);

    // The row or item holding the box, for its listeners.
    void SetOwner(void* owner) { m_owner = owner; }
    void* GetOwner() const { return m_owner; }

    // The mark of a state in a 6 x 6 unit square (a tick, a block for partial, else nothing), and
    // its colour.
    static juce::Path CreateMarkPath(int state);
    static juce::Colour MarkColour(int state, bool enabled);

protected:
    using juce::Button::clicked;
    void clicked() override;
    void paintButton(juce::Graphics&, bool mouseOver, bool down) override;

private:
    void* m_owner = nullptr;
    int m_state = kOff;
};
