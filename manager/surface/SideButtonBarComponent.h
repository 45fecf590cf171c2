#pragma once
// The side button bar of a network tab: a column of small image buttons on the tab's right edge
// (help, refresh, centre, zoom, hidden devices, snapshot, the view slots) and the expandable
// how-to panel that the help button opens inside it. The bar follows its owner's size and tells
// its handler what was clicked. GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class ViewPath;

// What the bar's owner hears; the codes of OnSideButton are SideButtonBarComponent::kCode*.
class SideButtonBarHandler {
public:
    virtual ~SideButtonBarHandler() = default;
    virtual void OnSideButton(int code) = 0;
    virtual void OnViewSlot(int index) = 0;
};

// The expandable how-to panel: a title and a scrolled list of plain lines, how-to titles and
// their descriptions; a click on a title opens its description and closes the one open before.
class SideBarHelp : public juce::Component {
public:
    static constexpr int kKindPlain = 1;
    static constexpr int kKindTitle = 2;
    static constexpr int kKindDescription = 3;
    static constexpr float kFontHeight = 15.0f;
    static constexpr int kTitleGap = 10;
    static constexpr int kMinLayoutWidth = 32;
    static constexpr int kScrollbarRoom = 20;
    static constexpr const char* kTitleTooltip = "Click on 'How-to' title to expand/shrink the description.";

    struct Entry {
        int kind = kKindPlain;
        juce::String text;
        int indent = 4;
        int section = -1;
        juce::TextLayout layout;
    };

    class ViewportContent : public juce::Component, public juce::TooltipClient {
    public:
        explicit ViewportContent(SideBarHelp& owner) : owner(owner) {}
        void paint(juce::Graphics& g) override;
        void mouseDown(const juce::MouseEvent& e) override;
        juce::String getTooltip() override { return tooltip; }

        std::vector<Entry> entries;
        int expanded = -1;
        juce::String tooltip;

    private:
        SideBarHelp& owner;
    };

    SideBarHelp();
    // Builds the list from a help page's body lines (see the kinds above).
    void SetPage(const juce::String& title, const juce::StringArray& lines);
    void Clear();
    void Layout();

    const juce::String& GetTitle() const { return title; }
    ViewportContent& GetContent() { return content; }
    juce::Viewport& GetViewport() { return viewport; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::String title;
    juce::Viewport viewport;
    ViewportContent content{*this};
};

class SideButtonBarComponent : public juce::Component,
                               public juce::Button::Listener,
                               public juce::ComponentListener {
public:
    // Codes of SideButtonBarHandler::OnSideButton.
    static constexpr int kCodeRefresh = 1;
    static constexpr int kCodeCentre = 2;
    static constexpr int kCodeZoomOn = 3;
    static constexpr int kCodeZoomOff = 4;
    static constexpr int kCodeHiddenOn = 5;
    static constexpr int kCodeHiddenOff = 6;
    static constexpr int kCodeSnapshot = 7;

    static constexpr int kButtonSize = 19;
    static constexpr int kButtonX = 9;
    static constexpr int kHelpY = 8;
    static constexpr int kRefreshY = 64;
    static constexpr int kCentreY = 92;
    static constexpr int kZoomY = 120;
    static constexpr int kHiddenY = 148;
    static constexpr int kRowStep = 28;
    static constexpr int kSnapshotOffset = 84;
    static constexpr int kSlotsAfterSnapshot = 168;
    static constexpr int kCollapsedWidth = 32;
    static constexpr int kCollapsedInset = 36;
    static constexpr int kInitialHeight = 100;
    static constexpr int kAnimationMs = 200;
    // Each button's pictures: the normal one and the lit one (hovered, pressed or on).
    static constexpr int kImageSize = 20;
    static constexpr int kLitImageSize = 19;
    enum Glyph { kGlyphHelp, kGlyphRefresh, kGlyphCentre, kGlyphZoom, kGlyphHidden, kGlyphSnapshot, kGlyphStore,
                 kGlyphSlot1, kGlyphCount = kGlyphSlot1 + 4 };

    static constexpr const char* kHelpTooltip = "Show help page related to the current tab.";
    static constexpr const char* kRefreshTooltip = "Refresh the current tab content.";
    static constexpr const char* kCentreTooltip =
        "This button will center the view to the middle of all elements currently displayed.";
    static constexpr const char* kZoomTooltip =
        "This button toggles between the normal view and a zoomed out one. The framed zone corresponds to what "
        "will be shown in normal view.";
    static constexpr const char* kHiddenTooltip =
        "This toggle button allows hidden devices to be visible. Available only while running in developer mode.";
    static constexpr const char* kSnapshotTooltip =
        "Take a snapshot of Zelvor application settings and connections on the network.";
    static constexpr const char* kSlotTooltip =
        "First click on this button then on a view slot to store the current view.";

    // viewPath null: no store and slot buttons. The handler and the path outlive the bar.
    SideButtonBarComponent(juce::Component& owner, const juce::String& helpPageId, SideButtonBarHandler& handler,
                           ViewPath* viewPath, bool snapshot, bool developer);
    ~SideButtonBarComponent() override;

    // Where the bar goes for an owner of that width, expanded or not.
    static juce::Rectangle<int> TargetBounds(int ownerWidth, int y, int height, bool expanded);
    // A button's embedded picture; null for a glyph out of range.
    static juce::Image GetButtonImage(int glyph, bool lit);

    juce::ImageButton& GetHelpButton() { return *help; }
    juce::ImageButton& GetRefreshButton() { return *refresh; }
    juce::ImageButton& GetCentreButton() { return *centre; }
    juce::ImageButton& GetZoomButton() { return *zoom; }
    juce::ImageButton* GetHiddenButton() const { return hidden.get(); }
    juce::ImageButton* GetSnapshotButton() const { return snapshotButton.get(); }
    juce::ImageButton* GetStoreButton() const { return store.get(); }
    juce::ImageButton* GetSlotButton(int i) const;
    SideBarHelp& GetHelp() { return helpPanel; }
    bool IsExpanded() const { return expanded; }
    int GetChosenSlot() const { return chosenSlot; }

    void SetExpanded(bool on);
    // Switches the four slot buttons off.
    void ReleaseSlotButtons();

    void buttonClicked(juce::Button* b) override;
    void componentMovedOrResized(juce::Component& c, bool wasMoved, bool wasResized) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::ImageButton* MakeButton(std::unique_ptr<juce::ImageButton>& slot, int glyph, int y, const char* tooltip);
    void OnSlot(int index);

    juce::Component& owner;
    juce::String helpPageId;
    SideButtonBarHandler& handler;
    ViewPath* viewPath;
    std::unique_ptr<juce::ImageButton> help, refresh, centre, zoom, hidden, snapshotButton, store;
    std::unique_ptr<juce::ImageButton> slots[4];
    SideBarHelp helpPanel;
    int chosenSlot = -1;
    bool expanded = false;
};
