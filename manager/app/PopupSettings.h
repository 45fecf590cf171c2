#pragma once
// The manager's settings menu: the Ethernet interface the service uses (through the service
// device's adapter selector), the start-up notice, tips, the update check, the shared display,
// the editor's options, advanced editing and the manager's own groups. Every check box writes its
// setting at once; the groups are applied when the menu closes.
//
// A choice of interface is checked before it goes (the list may have changed under the open menu)
// and watched after it went: when the service cannot be told, or reports another interface within
// kConfirmMs, the user is told so in plain words.
//
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/link/ZUZManagerController.h"
#include "manager/widgets/SettingsMenu.h"

class CVESKCore;
class InfoComponent;
class StatusBar;
class TipsBubbles;

class PopupSettings : public SettingsMenu,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener,
                      public ZUZManagerControllerListener,
                      private juce::Timer {
public:
    static constexpr const char* kProductName = "Zelvor Manager";
    static constexpr const char* kVersion = "1.2(7)";
    static constexpr const char* kWebAddress = "https://www.zelvor.example";
    static constexpr int kConfirmMs = 15000;
    // Texts longer than this are cut in the list (the whole name still goes to the service).
    static constexpr int kMaxShownLength = 64;
    static constexpr const char* kUnnamedText = "(unnamed interface)";
    static constexpr const char* kProblemTitle = "Ethernet interface";

    // Shows the wireless warning; 1 to go on. Replaceable for tests and scripted runs.
    using WirelessQuestion = std::function<int()>;
    // Sends the chosen adapter index to the service device; the engine's result (0: sent).
    // Replaceable for tests.
    using AdapterSender = std::function<int(int index)>;

    PopupSettings(juce::Component* owner, ZUZManagerController& controller);
    ~PopupSettings() override;

    void BuildMenu();
    // What the menu acts on beyond the controller; each may be null.
    void Attach(CVESKCore* engine, StatusBar* statusBar, TipsBubbles* tips, InfoComponent* notices);
    void SetWirelessQuestion(WirelessQuestion question) { wirelessQuestion = std::move(question); }
    void SetAdapterSender(AdapterSender sender) { adapterSender = std::move(sender); }
    // The program's command line (for "-nopopup"); JUCE's by default.
    void SetCommandLine(const juce::String& commandLine) { this->commandLine = commandLine; hasCommandLine = true; }

    // The text an adapter name is listed under.
    static juce::String DisplayText(const std::string& utf8Name);
    static bool LooksWireless(const juce::String& text);

    void OnPanelOpening() override;
    void OnPanelClosed() override;
    void OnServiceInfo(ZUZManagerController* controller, int currentIndex) override;
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox* box) override;
    // The choice's watch ran out: the service kept it.
    void timerCallback() override;

    juce::ComboBox* GetAdapterList() const { return adapters; }
    CheckButton* GetCheck(const char* settingKey) const;
    BitfieldComponent2* GetGroupsEditor() const { return groups; }
    // The last problem told to the user (empty when none).
    const juce::String& GetLastProblem() const { return lastProblem; }
    int GetPendingChoice() const { return pendingChoice; }

private:
    struct CheckRow {
        const char* key;
        CheckButton* button;
    };
    void FillAdapterList(int currentIndex);
    void ChooseAdapter(int itemId);
    void Tell(const juce::String& problem);
    bool NoPopup() const;
    void SetGroupsEditable(bool on);
    int SendAdapter(int index);

    ZUZManagerController& controller;
    CVESKCore* engine = nullptr;
    StatusBar* statusBar = nullptr;
    TipsBubbles* tips = nullptr;
    InfoComponent* notices = nullptr;
    juce::ComboBox* adapters = nullptr;
    std::vector<CheckRow> checks;
    BitfieldComponent2* groups = nullptr;
    // The adapter names the list shows, as the controller gave them.
    std::vector<std::string> listed;
    WirelessQuestion wirelessQuestion;
    AdapterSender adapterSender;
    juce::String commandLine;
    bool hasCommandLine = false;
    int pendingChoice = -1;
    juce::String pendingText;
    juce::String lastProblem;
};
