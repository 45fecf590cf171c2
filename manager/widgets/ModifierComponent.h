#pragma once
// A continuous value edited as a bar with a thumb and a value bubble. Raw values run 0 to 65535
// over the whole bar; the owner converts them from and to parameter values. A drag reports at
// most one value per 10 ms and one last tick confirms the final value. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class ModifierComponent;

class ModifierComponentListener {
public:
    virtual ~ModifierComponentListener() = default;
    virtual void ModifierValueChanged(ModifierComponent* source, int rawValue) = 0;
};

// The bar's arithmetic, kept apart from the component so that it can be checked without a display.
// Integer divisions truncate toward zero, as the drawing does.
namespace ModifierMath {
constexpr int kRawMax = 65535;
constexpr int kDefaultOrigin = 32768;
constexpr int kBubbleGap = 32;      // between the thumb and the value bubble
constexpr int kBubbleNearGap = 16;  // when neither side has room for the full gap
constexpr int kTitleWidth = 38;
constexpr int kBarInset = 40;

struct Bar {
    int third = 0;  // thumb radius and the track's end margins
    int height = 0; // thickness of the track
    int top = 0;
    int length = 0; // track length
    // x of a raw value on the bar.
    int Position(int raw) const;
};

Bar BarFor(int width, int height, bool displayOnly);

// The value a drag gives: the anchor's share of the width, plus, when fine-tuning, one w-th of a
// pixel's step per pixel above the middle; clamped to 0..kRawMax.
int DragValue(int anchorX, int mouseY, int width, int height, bool fine);

struct BubbleSpot {
    int x = 0;
    bool onLeft = false;
};
// Where the value bubble of a text textWidth wide goes beside the thumb at x = p on a bar width
// wide, starting from the side used last.
BubbleSpot PlaceBubble(int p, int textWidth, int width, bool onLeft);
} // namespace ModifierMath

class ModifierComponent : public juce::Component, public juce::Timer {
public:
    class MySlider2 : public juce::Component {
    public:
        explicit MySlider2(ModifierComponent& owner);

        void paint(juce::Graphics& g) override;
        void mouseDown(const juce::MouseEvent& e) override;
        void mouseDrag(const juce::MouseEvent& e) override;
        void mouseUp(const juce::MouseEvent& e) override;
        void mouseDoubleClick(const juce::MouseEvent& e) override;

        // The interaction steps the mouse handlers run; tests drive them directly.
        void Press();
        void DragTo(int x, int y, bool ctrl);
        void Release();
        void ReturnToOrigin();

        bool CanInteract() const;
        bool IsHeld() const { return held; }

        int origin = ModifierMath::kDefaultOrigin;
        bool fromOrigin = false;
        bool displayOnly = false;
        bool fineDrag = false;
        bool fineMode = false;
        juce::String valueText;
        bool bubbleOnLeft = false;
        int anchorX = 0;
        int value = 0;

    private:
        ModifierComponent& owner;
        bool held = false;
    };

    ModifierComponent(const juce::String& title, const juce::String& unit, int origin, bool readOnly,
                      bool fromOrigin, bool fineMode);
    ~ModifierComponent() override;

    // The raw value is left alone while the user holds the bar; the text is always taken.
    void SetValue(const juce::String& text, int rawValue, bool fromOrigin);
    void EnableEditing();
    void DisableEditing();
    void SetDisplayOnly();

    void AddListener(ModifierComponentListener* listener);
    void RemoveListener(ModifierComponentListener* listener);

    void paint(juce::Graphics& g) override;
    void resized() override;
    // One notification step (every 10 ms while a change is being reported).
    void timerCallback() override;

    MySlider2& GetBar() { return bar; }
    int GetLastNotifiedValue() const { return lastNotified; }
    bool IsReadOnly() const { return readOnly; }

    static constexpr int kNotifyIntervalMs = 10;

private:
    friend class MySlider2;
    void StartNotification();

    MySlider2 bar;
    std::vector<ModifierComponentListener*> listeners;
    int lastNotified = -1;
    juce::String title;
    juce::String unit;
    bool readOnly = false;
};
