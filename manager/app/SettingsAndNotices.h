#pragma once
// What the main component shows for the program as a whole besides its tabs: the settings menu
// (top right), the notices and the tips in the notification bubbles (bottom left). The main
// component owns one and tells it of the service's adapter, its GUI messages and tab changes.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include "manager/app/InfoComponent.h"
#include "manager/app/PopupSettings.h"
#include "manager/shell/Tips.h"
#include "manager/widgets/NotificationBubbles.h"
#include "manager/widgets/TipsBubbleDisplay.h"

class CVESKCore;
class MyTooltipWindow;
class StatusBar;

class SettingsAndNotices {
public:
    static constexpr int kMenuSize = 32;
    static constexpr const char* kTipsFile = "Zelvor Manager/zvmanagertips.dta";

    // main: the main component (the bubbles' parent and the menu's owner). engine and statusBar may
    // be null (tests). tooltips: the main window's tooltip window, which the menu's help-bubble
    // switch turns on and off (null: none).
    SettingsAndNotices(juce::Component& main, ZUZManagerController& controller, CVESKCore* engine,
                       StatusBar* statusBar, MyTooltipWindow* tooltips = nullptr);
    ~SettingsAndNotices();

    // The menu button at the top right, the notices at their place.
    void Layout();
    // The service's adapter as the controller reports it; noEthernetPending: the first report
    // after a connection may still bring the no-interface notice.
    void OnServiceInfo(int currentIndex, bool noEthernetPending);
    // A GUI message of the main component (its type), with the engine's version text.
    void OnMessage(int type, const juce::String& versionText);
    void OnTabShown(bool supportTab);

    // The tips file, made with the default tips when it is missing.
    static juce::File TipsFile();

    PopupSettings& GetMenu() { return menu; }
    InfoComponent& GetNotices() { return notices; }
    TipsBubbles& GetTips() { return tips; }
    NotificationBubbleManager& GetBubbles() { return bubbles; }

private:
    juce::Component& main;
    CVESKCore* engine;
    NotificationBubbleManager bubbles;
    InfoComponent notices;
    TipsBubbleDisplay tipsDisplay;
    TipsBubbles tips;
    PopupSettings menu;
    bool tipsTab = true;
};
