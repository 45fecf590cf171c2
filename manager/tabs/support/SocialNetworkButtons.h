#pragma once
// The pair of image buttons in the main window's frame that open the product's pages on two
// social networks, through the manager's URL launcher. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SocialNetworkButtons : public juce::Component {
public:
    static constexpr int kWidth = 68;
    static constexpr int kHeight = 32;
    static constexpr int kButtonSize = 32;
    static constexpr int kSecondButtonX = 36;
    static constexpr int kImageInset = 6;
    static constexpr float kCornerRadius = 8.0f;
    static constexpr float kHoverOpacity = 0.2f;
    static constexpr int kNumButtons = 2;

    class _SNB : public juce::Button {
    public:
        _SNB(int index, SocialNetworkButtons& parent, juce::Image image);
        int GetIndex() const { return index; }
        const juce::Image& GetImage() const { return image; }

    protected:
        void clicked() override;
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    private:
        int index;
        SocialNetworkButtons& parent;
        juce::Image image;
    };

    SocialNetworkButtons();
    ~SocialNetworkButtons() override;

    _SNB& GetButton(int index) { return *buttons[index]; }
    // The page a button opens.
    static juce::URL PageOf(int index);

    void handleCommandMessage(int index) override;

private:
    std::unique_ptr<_SNB> buttons[kNumButtons];
};
