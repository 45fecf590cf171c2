/*
 * Builds the 32 toggle buttons of the mask editor and keeps the mask in step with them. SetValue
 * writes the mask and every button's state silently, while each click sets or clears the clicked
 * button's bit, found through the tag given at construction; resized lays the buttons out kColumns
 * to a row.
 */
#include "manager/widgets/BitfieldComponent2.h"

#include "manager/widgets/Palette.h"

BitfieldComponent2::BitfieldComponent2()
{
    getProperties().set("NODRAG", 1);
    for (int i = 0; i < kBits; ++i) {
        // The last button, bit 31, is labelled "S" and uses red; the others show their bit plus
        // one, so bit 0 reads "1".
        const bool super = i == kBits - 1;
        auto button = std::make_unique<PushButton>(super ? juce::String("S") : juce::String(i + 1), juce::String(), 1,
                                                   kButtonSize, kButtonSize);
        // The tag is the bit index buttonClicked reads back.
        button->SetTag(i);
        button->SetFillColours(Palette::kButtonFill, super ? Palette::kRed : Palette::kOrange);
        button->SetAltFillColours(super ? Palette::kRed : Palette::kButtonText, Palette::kLightText);
        button->SetBoldWhenOn();
        button->addListener(this);
        addAndMakeVisible(*button);
        buttons[size_t(i)] = std::move(button);
    }
    // 16 columns by 2 rows of 20-pixel cells gives 320 by 40.
    setSize(kColumns * kCellSize, (kBits / kColumns) * kCellSize);
}

BitfieldComponent2::~BitfieldComponent2()
{
    for (auto& button : buttons)
        button->removeListener(this);
}

void BitfieldComponent2::SetValue(uint32_t value)
{
    mask = value;
    for (int i = 0; i < kBits; ++i)
        buttons[size_t(i)]->setToggleState(((value >> i) & 1u) != 0, juce::dontSendNotification);
}

void BitfieldComponent2::resized()
{
    for (int i = 0; i < kBits; ++i)
        buttons[size_t(i)]->setTopLeftPosition((i % kColumns) * kCellSize, (i / kColumns) * kCellSize);
}

void BitfieldComponent2::buttonClicked(juce::Button* button)
{
    auto* push = dynamic_cast<PushButton*>(button);
    if (!push)
        return;
    const int bit = push->GetTag();
    // Tags outside 0..31 are ignored, so the shift below never reaches the width of uint32_t.
    if (bit < 0 || bit >= kBits)
        return;
    if (push->getToggleState())
        mask |= 1u << bit;
    else
        mask &= ~(1u << bit);
}
