#pragma once
// The action bubble of the selected item: a small bubble at the item's top-right corner with one
// button per action the item offers (its action flags). What an action does is up to the item,
// except Help, which the bubble handles itself. Once bound to an item on a surface the bubble is
// a child of the surface viewport, so it moves with the content and goes when the surface is
// cleared: owners hold it by a weak reference. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class BaseSurfaceComponent;

class ContextualBubble : public juce::Component {
public:
    static constexpr int kWidth = 180;
    static constexpr int kInitialHeight = 100;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonLeft = 28;
    static constexpr int kButtonTop = 4;
    static constexpr int kButtonWidthInset = 36;
    static constexpr int kExtraHeight = 28;
    // Where the bubble's bottom-left corner overlaps the item's top-right corner.
    static constexpr int kOverlapX = 10;
    static constexpr int kOverlapY = 15;

    struct Action {
        int code;
        const char* label;
        const char* tooltip;
    };
    // The buttons, in child order.
    static const std::vector<Action>& GetActions();
    // Whether a bubble shown for the item would show: its type may have one, it does not refuse
    // one, and it offers at least one action.
    static bool WouldShowFor(const BaseSurfaceComponent& item);
    // The icon drawn at the left of an action's button; none for the actions without one
    // (duplicate, group). Some actions share theirs (adding, removing, renaming).
    static juce::Image GetActionIcon(int code);

    class ContextualBubbleButton : public juce::Button {
    public:
        ContextualBubbleButton(ContextualBubble& bubble, const Action& action);
        int GetCode() const { return code; }
        const juce::Image& GetIcon() const { return icon; }
        void clicked() override;
        void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

    private:
        ContextualBubble& bubble;
        const int code;
        const juce::Image icon;
    };

    ContextualBubble();
    ~ContextualBubble() override;

    // Binds the bubble and the item to each other and shows the bubble when the item offers an
    // action; otherwise hides it.
    void ShowFor(BaseSurfaceComponent* item);
    // Re-places the bubble against its item; with rebuild, first chooses the visible buttons
    // from the item's action flags (hiding the bubble when none is left).
    void Layout(bool rebuild);

    BaseSurfaceComponent* GetItem() const;
    const std::vector<ContextualBubbleButton*>& GetButtons() const { return buttons; }
    ContextualBubbleButton* FindButton(int code) const;

    void paint(juce::Graphics& g) override;

private:
    void Run(int code);

    std::vector<std::unique_ptr<ContextualBubbleButton>> owned;
    std::vector<ContextualBubbleButton*> buttons;
    juce::WeakReference<juce::Component> item;
};
