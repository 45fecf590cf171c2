#pragma once
// Notification bubbles: small dark bands with an icon, a title, a text and an optional footer,
// stacked in the bottom-left corner of the main component (notices and tips). The manager slides
// each into place, makes them glow softly and drops the self-closing ones after 15 s. One tip at a
// time, and none beside a notice that keeps tips away (a snapshot being saved or restored). Bubbles
// delete themselves when closed; the manager's list does not own them. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

class BaseNotificationBubble : public juce::Component {
public:
    static constexpr int kLifetimeMs = 15000;
    // A bubble that stays until closed glows as long as a self-closing one lives, then rests
    // unlit: a notice left on screen does not keep the window repainting.
    static constexpr int kGlowMs = kLifetimeMs;
    static constexpr int kFadeOutMs = 400;
    static constexpr float kFontHeight = 13.0f;
    static constexpr int kIconTextX = 46;
    static constexpr int kPlainTextX = 10;
    static constexpr int kTextRight = 240;
    static constexpr int kFooterIconGap = 4;

    // The clock of the creation times and the life-time check (milliseconds); tests replace it.
    using Clock = std::function<int64_t()>;
    static void SetClock(Clock clock);
    static int64_t Now();

    explicit BaseNotificationBubble(bool closesItself);
    ~BaseNotificationBubble() override;

    // Fills icon, title, body and footer for the given width.
    virtual void Prepare(int width) = 0;
    virtual void PaintContent(juce::Graphics& g);
    // A tip: only one is in the column at a time.
    virtual bool IsTip() const { return false; }
    // A notice no tip may stand over: while it is in the column, no tip is.
    virtual bool KeepsTipsAway() const { return false; }

    void SetIcon(const juce::Image& image);
    void SetTitle(const juce::String& text);
    void SetBody(const juce::String& text);
    void SetFooter(const juce::String& text);
    // A small picture drawn just left of the footer text, the two centred together.
    void SetFooterIcon(const juce::Image& image);

    // Fades out and deletes the bubble.
    void Close();
    // One glow step; true when the bubble has outlived its life and closed itself (it is deleted).
    bool Tick(float phase);
    // Whether later ticks still change the bubble (a glow to show or a life to end).
    bool NeedsTicks() const;

    // The height the content needs.
    int GetContentHeight() const { return contentHeight; }
    int64_t GetCreatedAt() const { return createdAt; }
    float GetGlow() const { return glow; }
    const juce::String& GetTitle() const { return titleText; }
    const juce::String& GetFooter() const { return footerText; }
    const juce::Image& GetIcon() const { return icon; }
    const juce::Image& GetFooterIcon() const { return footerIcon; }
    // Where the footer icon is drawn at the current size (empty without a footer text or icon).
    juce::Rectangle<int> GetFooterIconBounds() const;
    juce::String GetBodyText() const { return bodyText; }
    juce::Rectangle<float> GetBodyBounds() const { return body.getBoundingBox(0, -1, true); }
    // The fill colour of the middle band at the current glow.
    juce::Colour GetGlowColour() const;

    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;

protected:
    juce::Image icon;
    juce::Colour background{5, 5, 20};
    juce::Font titleFont{kFontHeight, juce::Font::bold};
    juce::Colour titleColour{0xFFFFA500};
    juce::String titleText;
    int titleHeight = 4;
    juce::Font bodyFont{kFontHeight, juce::Font::plain};
    juce::Colour bodyColour{0xFFFFFF00};
    juce::GlyphArrangement body;
    juce::String bodyText;
    int footerY = 4;
    juce::Font footerFont{kFontHeight, juce::Font::italic};
    juce::Colour footerColour{0xFFFFFFFF};
    juce::String footerText;
    juce::Image footerIcon;

private:
    void Measure();
    void LayOutBody();

    float glow = 1.0f;
    int64_t createdAt = 0;
    int64_t shownSince = 0;
    int contentHeight = 8;
};

class NotificationBubbleManager : public juce::ComponentListener, public juce::Timer {
public:
    static constexpr int kMargin = 10;
    static constexpr int kBubbleWidth = 250;
    static constexpr int kGap = 2;
    static constexpr int kTickMs = 100;
    static constexpr int kSlideMs = 800;
    static constexpr float kStartAlpha = 0.1f;
    // The glow phase runs 0 .. 0.2 in steps of 0.01 and back.
    static constexpr int kGlowSteps = 20;
    static constexpr float kGlowStep = 0.01f;

    // The timer runs only while a bubble in the column needs its ticks.
    explicit NotificationBubbleManager(juce::Component& parent);
    ~NotificationBubbleManager() override;

    // Takes the bubble into the column (the bubble still deletes itself when closed). A new tip
    // replaces the tip in the column; a tip that comes while a notice keeps tips away is deleted
    // unseen (false); a notice that keeps tips away closes the tip in the column.
    bool AddBubble(BaseNotificationBubble* bubble);
    void Layout();

    // The tops of bubbles of the given heights, bottom-up from the parent's height.
    static std::vector<int> StackPositions(int parentHeight, const std::vector<int>& heights);

    void timerCallback() override;
    void componentMovedOrResized(juce::Component& c, bool moved, bool resized) override;
    void componentBeingDeleted(juce::Component& c) override;

    const std::vector<BaseNotificationBubble*>& GetBubbles() const { return bubbles; }
    float GetGlowPhase() const { return float(glowIndex) * kGlowStep; }

private:
    juce::Component* parent;
    std::vector<BaseNotificationBubble*> bubbles;
    int glowIndex = 0;
    int glowDirection = 1;
};
