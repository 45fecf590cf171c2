#pragma once
// A small button that opens an animated drop-down panel of setting rows under itself: titles,
// separators, drop-down lists, check boxes, bit-field editors, the help-bubble switch and an
// About row. A program's own menu derives from it and fills it; this knows no single setting.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/BitfieldComponent2.h"
#include "manager/widgets/CheckButton.h"
#include "manager/widgets/PushButton.h"

class MyTooltipWindow;

class SettingsMenu : public juce::Button {
public:
    static constexpr const char* kTooltip = "Open the settings popup menu";
    static constexpr int kRowX = 20;
    static constexpr int kFirstRowY = 10;
    static constexpr int kRowGap = 2;
    static constexpr int kOpenMs = 500;
    static constexpr int kFadeInMs = 150;
    static constexpr int kFadeOutMs = 150;
    static constexpr int kStartHeight = 10;
    static constexpr int kRowHeight = 20;

    class BaseSettingItem : public juce::Component, public juce::SettableTooltipClient {
    public:
        explicit BaseSettingItem(const juce::String& label, float fontHeight = 14.0f, bool bold = false);
        void paint(juce::Graphics& g) override;
        int GetLabelWidth() const { return labelWidth; }
        const juce::String& GetLabel() const { return label; }

    protected:
        // x of the row's control, for the leader line; none when the row has no control.
        virtual int ControlX() const { return -1; }
        juce::String label;
        juce::Font font;
        juce::Colour colour;
        int labelWidth;
    };

    class Title : public BaseSettingItem {
    public:
        explicit Title(const juce::String& text);
    };

    class Separator : public BaseSettingItem {
    public:
        Separator();
        void paint(juce::Graphics& g) override;
    };

    class DropDown : public BaseSettingItem {
    public:
        DropDown(const juce::String& text, const juce::String& tooltip);
        void resized() override;
        juce::ComboBox& GetComboBox() { return combo; }

    protected:
        int ControlX() const override { return combo.getX(); }

    private:
        juce::ComboBox combo;
    };

    class Check : public BaseSettingItem {
    public:
        Check(const juce::String& text, const juce::String& tooltip);
        void resized() override;
        CheckButton& GetCheckButton() { return check; }

    protected:
        int ControlX() const override { return check.getX(); }

    private:
        CheckButton check;
    };

    class BitField : public BaseSettingItem {
    public:
        BitField(const juce::String& text, const juce::String& tooltip);
        void resized() override;
        void enablementChanged() override;
        void visibilityChanged() override;
        BitfieldComponent2& GetEditor() { return editor; }

    protected:
        int ControlX() const override { return editor.getX(); }

    private:
        void UpdateEditor();
        BitfieldComponent2 editor;
    };

    class HelpBubbleOnOff : public BaseSettingItem, public juce::Button::Listener {
    public:
        static constexpr const char* kLabel = "Help bubbles";
        static constexpr const char* kCheckTooltip = "Enable help bubbles";
        explicit HelpBubbleOnOff(SettingsMenu& menu);
        ~HelpBubbleOnOff() override;
        void resized() override;
        void buttonClicked(juce::Button* button) override;
        CheckButton& GetCheckButton() { return check; }

    protected:
        int ControlX() const override { return check.getX(); }

    private:
        void Apply(bool on);
        SettingsMenu& menu;
        CheckButton check;
    };

    class About : public BaseSettingItem, public juce::Button::Listener {
    public:
        static constexpr const char* kLabel = "About";
        About(const juce::String& productName, const juce::String& version, const juce::String& linkCaption);
        ~About() override;
        void resized() override;
        void buttonClicked(juce::Button* button) override;
        PushButton& GetButton() { return button; }
        AboutBox& GetAboutBox() { return box; }

    protected:
        int ControlX() const override { return button.getX(); }

    private:
        PushButton button;
        AboutBox box;
    };

    class Popup : public juce::Component, public juce::ComponentListener, public juce::ChangeListener {
    public:
        explicit Popup(SettingsMenu& menu);
        ~Popup() override;
        void paint(juce::Graphics& g) override;
        void componentMovedOrResized(juce::Component& c, bool moved, bool resized) override;
        void componentParentHierarchyChanged(juce::Component& c) override;
        void changeListenerCallback(juce::ChangeBroadcaster* source) override;
        // The opening animation has ended: the rows fade in.
        void FinishOpening();
        juce::Rectangle<int> GetFinalBounds() const { return finalBounds; }
        void SetFinalBounds(juce::Rectangle<int> bounds) { finalBounds = bounds; }

    private:
        SettingsMenu& menu;
        juce::Rectangle<int> finalBounds;
        bool opening = false;
        friend class SettingsMenu;
    };

    explicit SettingsMenu(juce::Component* owner);
    ~SettingsMenu() override;

    // Called when the panel starts opening and after it has closed.
    virtual void OnPanelOpening() {}
    virtual void OnPanelClosed() {}

    void AddTitle(const juce::String& text);
    void AddSeparator();
    juce::ComboBox* AddDropDown(const juce::String& text, const juce::String& tooltip);
    CheckButton* AddCheck(const juce::String& text, const juce::String& tooltip);
    BitfieldComponent2* AddBitField(const juce::String& text, const juce::String& tooltip);
    void AddHelpBubbleOnOff();
    void AddAbout(const juce::String& productName, const juce::String& version, const juce::String& linkCaption);
    void SetAboutDetails(const juce::String& text);

    // The tooltip window the help row switches (the owner's); none: the row only stores the choice.
    void SetTooltipWindow(MyTooltipWindow* window);
    MyTooltipWindow* GetTooltipWindow() const { return tooltipWindow; }

    // Opens or closes the panel as a click would.
    void SetOpen(bool open);
    bool IsOpen() const { return getToggleState(); }

    Popup& GetPopup() { return popup; }
    int GetWidestRow() const { return widest; }
    const std::vector<BaseSettingItem*>& GetRows() const { return rows; }
    juce::Component* GetOwner() const { return owner; }
    // Rows laid out; returns the panel's final size.
    juce::Rectangle<int> LayOutRows();

    void paintButton(juce::Graphics& g, bool mouseOver, bool down) override;
    void clicked() override;
    void parentHierarchyChanged() override;

private:
    void Append(BaseSettingItem* row);
    void Open();
    void Close();
    // Where the open panel sits: its right edge on the button's (its left edge at most at the
    // parent's), its top 2 px above the button's bottom.
    juce::Rectangle<int> FollowButton(juce::Rectangle<int> size) const;

    juce::Component* owner;
    MyTooltipWindow* tooltipWindow = nullptr;
    std::vector<std::unique_ptr<BaseSettingItem>> ownedRows;
    std::vector<BaseSettingItem*> rows;
    About* about = nullptr;
    int widest = 0;
    Popup popup;
};
