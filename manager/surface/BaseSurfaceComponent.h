#pragma once
// The base of every item view on a work surface: a type code, up to three lines of text, an
// optional icon and side buttons, the actions its contextual bubble offers, and a sub-content
// area below the header in which derived items place their widgets. Drawn as a rounded box.
// GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

#include "manager/surface/SurfaceItem.h"

class BaseSurfaceComponent;
class MessengerListener;
class ContextualBubble;
struct ViewPathStep;

// A side button of an item: toggles (unless fixed), shows a count badge, mirrors the selection
// of its item, and selects the item when clicked. Carries "NODRAG".
class BaseSurfaceButton : public juce::Button {
public:
    static constexpr int kWidth = 32;
    static constexpr int kArrowSize = 12;

    BaseSurfaceButton(BaseSurfaceComponent& owner, const juce::String& tooltip);

    bool GetToggle() const { return toggled; }
    void SetToggle(bool on) { toggled = on; repaint(); }
    bool IsFixed() const { return fixed; }
    void SetFixed(bool on) { fixed = on; repaint(); }
    int GetCount() const { return count; }
    void SetCount(int c) { count = c; repaint(); }
    bool IsHighlighted() const { return highlighted; }
    // Returns whether the flag changed.
    bool SetHighlighted(bool on);
    bool IsLeftEdge() const { return leftEdge; }
    void SetLeftEdge(bool on) { leftEdge = on; repaint(); }

    // The arrow drawn for each toggle state (12 by 12).
    static const juce::Image& GetArrowImage(bool toggled);

    void clicked() override;
    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

private:
    BaseSurfaceComponent& owner;
    bool toggled = false;
    bool fixed = false;
    int count = -1;
    bool highlighted = false;
    bool leftEdge = true;
};

class BaseSurfaceComponent : public SurfaceItem {
public:
    static constexpr int kHeaderHeight = 36;
    static constexpr int kCompactHeaderHeight = 2;
    static constexpr int kInitialHeight = 38;
    static constexpr int kActionCount = 21;
    // Action code 2 opens the item's help page; a set flag 20 means the item never shows a bubble.
    static constexpr int kActionHelp = 2;
    static constexpr int kActionNoBubble = 20;

    BaseSurfaceComponent(bool selectable, bool levelSelect, int type, int subKind, int width, bool compact,
                         const juce::String& name, const juce::String& secondLine, const juce::String& thirdLine,
                         bool draggable, MessengerListener* messenger);
    ~BaseSurfaceComponent() override;

    // The area below the header in which derived items place their widgets; a click on the area
    // itself (not on the widgets in it) reaches the item.
    class SubContent : public juce::Component {
    public:
        explicit SubContent(BaseSurfaceComponent& owner);
        void resized() override;

    private:
        juce::WeakReference<juce::Component> owner;
    };

    void OnSelected() override;
    void OnDeselected() override;
    int GetType() const override { return type; }
    // The room its bubble takes right of it, when it gets one.
    int GetViewReserve() const override;
    virtual void OnSubContentResized(int, int) {}
    virtual void PaintOverlay(juce::Graphics&, int, int) {}
    virtual void OnSelectedHook() {}
    virtual void OnDeselectedHook() {}
    // Carries out a bubble action; true closes the bubble.
    virtual bool OnBubbleAction(int) { return false; }
    // Writes the keys that identify this item in a navigation path (device identifier, input or
    // output index, parameter key, controller identifier); item views with such keys override it.
    virtual void FillPathStep(ViewPathStep&) const {}

    int GetSubKind() const { return subKind; }
    bool IsCompact() const { return compact; }
    int GetHeaderHeight() const { return headerHeight; }
    MessengerListener* GetMessenger() const { return messenger; }

    const juce::String& GetItemName() const { return name; }
    const juce::String& GetSecondLine() const { return secondLine; }
    const juce::String& GetThirdLine() const { return thirdLine; }
    void SetName(const juce::String& text);
    void SetLines(const juce::String& second, const juce::String& third);

    void SetBubbleAction(bool enabled, int code);
    bool GetBubbleAction(int code) const;
    // Whether a bubble may show for this item at all.
    bool OffersBubble() const { return !GetBubbleAction(kActionNoBubble); }
    void SetHelpPage(const juce::String& pageId);

    // The action bubble bound to this item, or null.
    ContextualBubble* GetBubble() const;
    void SetBubble(ContextualBubble* b);

    void SetIcon(const juce::Image& image);
    const juce::Image& GetIcon() const { return icon; }
    void AddToSubContent(juce::Component* component);
    SubContent& GetSubContent() { return *subContent; }
    BaseSurfaceButton* AddRightButton(const juce::String& tooltip);
    const std::vector<BaseSurfaceButton*>& GetRightButtons() const { return rightButtons; }

    void SetArrows(bool left, bool right);
    bool HasLeftArrow() const { return leftArrow; }
    bool HasRightArrow() const { return rightArrow; }
    void SetTitleStyle(bool on);
    bool IsTitleStyle() const { return titleStyle; }
    void SetSeparator(bool on);
    bool HasSeparator() const { return separator; }

    // Layout results of resized.
    int GetIconX() const { return iconX; }
    int GetTextLeft() const { return textLeft; }
    int GetTextRight() const { return textRight; }

    // From this item up the line of parents, the first of this type whose sub-kind matches
    // (sub-kind kAnySubKind matches any), this item included; null when none.
    static constexpr int kAnySubKind = 1;
    BaseSurfaceComponent* FindAncestor(int type, int subKind);
    static BaseSurfaceComponent* GetSurfaceComponent(const juce::WeakReference<juce::Component>& ref);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void moved() override;

private:
    juce::WeakReference<juce::Component> bubble;
    const int type;
    const int subKind;
    const bool compact;
    juce::String name, secondLine, thirdLine;
    const int headerHeight;
    std::array<bool, kActionCount> actions{};
    std::unique_ptr<SubContent> subContent;
    std::vector<std::unique_ptr<BaseSurfaceButton>> ownedButtons;
    std::vector<BaseSurfaceButton*> rightButtons;
    int iconX = 0, textLeft = 0, textRight = 0;
    juce::Image icon;
    MessengerListener* messenger;
    bool leftArrow = false, rightArrow = false;
    bool titleStyle = false;
    bool separator = false;
};
