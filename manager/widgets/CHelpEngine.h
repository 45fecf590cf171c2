#pragma once
// Context help: help pages shown in speech-bubble windows over the main window, on request (the
// "Help" action of an item, or what lies under the pointer) or on their own: automatic pages are
// offered one at a time every 2000 ms while no modal dialog is open. Pages the user ticks away are
// kept in "Help_KeysToHide". One process-wide engine; GUI thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <optional>

#include "manager/shell/HelpProvider.h"

class CHelpEngine : public juce::Timer, public juce::ComponentListener {
public:
    static constexpr int kAutoPeriodMs = 2000;
    static constexpr int kFadeMs = 200;
    static constexpr float kTextFontHeight = 16.0f;
    static constexpr const char* kContextProperty = "HELPCONTEXT";
    static constexpr const char* kHideToggleText = "Do not show this information again.";
    static constexpr const char* kMissingTitle = "[Missing help page]";

    // Where a bubble of a given size goes and where its tail points (bubble coordinates).
    struct Placement {
        juce::Rectangle<int> bounds;
        bool hasTail = false;
        juce::Point<int> base0, base2, tip;
    };
    // anchor: bounds relative to the root (none: centred). rootWidth/rootHeight: the root's size.
    static Placement Place(int anchorMode, std::optional<juce::Rectangle<int>> anchor, int width, int height,
                           int rootWidth, int rootHeight);

    class CHelpBubble : public juce::Component, public juce::ComponentListener, public juce::Button::Listener {
    public:
        class HelpDoc : public juce::Component {
        public:
            void paint(juce::Graphics& g) override;
            juce::GlyphArrangement glyphs;
        };

        CHelpBubble(CHelpEngine& engine, juce::Component* anchor, const HelpPage& page);
        ~CHelpBubble() override;

        void SetPage(const HelpPage& page);
        void PlaceBubble();

        void paint(juce::Graphics& g) override;
        void resized() override;
        void mouseDown(const juce::MouseEvent& e) override;
        void focusLost(FocusChangeType cause) override;
        void buttonClicked(juce::Button* button) override;
        void componentMovedOrResized(juce::Component& c, bool moved, bool resized) override;
        void componentBeingDeleted(juce::Component& c) override;

        const juce::String& GetPageId() const { return pageId; }
        const juce::String& GetTitle() const { return title; }
        juce::ToggleButton& GetHideToggle() { return hideToggle; }
        HelpDoc& GetDoc() { return *doc; }
        int GetTextWidth() const { return textWidth; }
        juce::Button* GetResetLink() const { return resetLink.get(); }

    private:
        juce::Path shape;
        juce::ToggleButton hideToggle{kHideToggleText};
        juce::Viewport viewport;
        CHelpEngine& engine;
        juce::Component::SafePointer<juce::Component> anchor;
        juce::String title;
        HelpDoc* doc = nullptr; // owned by the viewport
        std::unique_ptr<juce::HyperlinkButton> resetLink;
        juce::String pageId;
        int anchorMode = HelpPage::kAnchorNone;
        int textWidth = 0;
    };

    static CHelpEngine& GetInstance();
    // Deletes the engine (the main window, when it closes).
    static void DeleteInstance();
    // Hides the bubble of the engine when there is one, without making the engine.
    static void HideAnyBubble();

    void Init(juce::Component* root, const CHelpProviderBase* provider);
    void RegisterComponent(const juce::String& pageId, juce::Component* component);
    // Title and body of a page; an unknown id gives "[Missing help page]" and "Key: " + id.
    std::pair<juce::String, juce::StringArray> GetPage(const juce::String& pageId) const;
    void ShowBubbleFor(juce::Component* component);
    // The help of what lies at a point of the root (the component there or its nearest parent
    // that has a help page).
    void ShowBubbleAt(juce::Point<int> rootPosition);
    void HideBubble();
    void ResetHiddenPages();

    void SetEnabled(bool on) { enabled = on; }
    CHelpBubble* GetCurrentBubble() const { return current.getComponent(); }
    const juce::StringArray& GetPendingPages() const { return pending; }
    const juce::StringArray& GetHiddenPages() const { return hidden; }
    void HidePageForGood(const juce::String& pageId, bool hide);

    void timerCallback() override;
    void componentBeingDeleted(juce::Component& c) override;

    juce::Component* GetRoot() const { return root.getComponent(); }

    CHelpEngine();
    ~CHelpEngine() override;

private:
    void CollectAutoPages();
    bool CanShowPage(const HelpPage* page) const;
    void ShowPage(const HelpPage* page);
    // Visible all the way up to the root: the bubbles live on the root, so that is where it shows.
    bool IsShownInRoot(const juce::Component* c) const;
    juce::Component* FirstShowing(const juce::String& pageId) const;

    juce::Component::SafePointer<juce::Component> root;
    const CHelpProviderBase* provider = nullptr;
    juce::Component::SafePointer<CHelpBubble> current;
    juce::StringArray pending;
    juce::StringArray hidden;
    std::map<juce::String, juce::Array<juce::Component::SafePointer<juce::Component>>> registered;
    bool enabled = true;
    bool hiding = false;
};
