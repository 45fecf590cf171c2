#pragma once
// A 32-bit mask edited as 32 toggle buttons, "1" to "31" and "S" (the super-group, bit 31), in
// two rows of 16. Clicks change the mask without telling anybody: the owner reads it when it
// needs it. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>

#include "manager/widgets/PushButton.h"

class BitfieldComponent2 : public juce::Component, public juce::SettableTooltipClient, public juce::Button::Listener {
public:
    static constexpr int kBits = 32;
    static constexpr int kColumns = 16;
    static constexpr int kButtonSize = 18;
    static constexpr int kCellSize = 20;

    BitfieldComponent2();
    ~BitfieldComponent2() override;

    // Sets the mask and the buttons, without notifications.
    void SetValue(uint32_t mask);
    uint32_t GetValue() const { return mask; }

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    PushButton& GetButton(int bit) { return *buttons[size_t(bit)]; }

private:
    std::array<std::unique_ptr<PushButton>, kBits> buttons;
    uint32_t mask = 0;
};
