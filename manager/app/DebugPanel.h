#pragma once
// Developer mode's debug panel: one tab "Log" with the engine spy, a table of every notification
// the manager's engine sends to its applications, which can be cleared and saved to a text file.
//
// Thread safety: the notification operations run on engine threads under the core lock; they
// append to the log under that lock and trigger the asynchronous update. The table reads the log
// under the same lock on the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/VESKNotificationHandlers.h"
#include "manager/app/TabbedBox.h"

class CVESKCore;

class SpyComponent : public juce::Component,
                     public juce::TableListBoxModel,
                     public juce::AsyncUpdater,
                     public juce::Button::Listener,
                     public ZVNS::IVESK_NotificationHandler {
public:
    struct LogItem {
        int64_t time = 0; // milliseconds
        juce::String timeText;
        juce::String typeText;
        juce::String infoText;
    };

    static constexpr int kHeaderHeight = 20;
    static constexpr int kButtonWidth = 40;
    static constexpr int kButtonHeight = 20;
    static constexpr int kTableGap = 2;
    static constexpr int kColumnTime = 1;
    static constexpr int kColumnType = 2;
    static constexpr int kColumnInfo = 3;
    // The save dialog's texts.
    static constexpr const char* kSaveTitle = "Save log file";
    static constexpr const char* kSaveMessage = "Please choose where to save log file...";
    static constexpr const char* kSaveFilter = "*.txt";
    static constexpr const char* kSaveFilterDescription = "Txt files";
    static constexpr const char* kSaveDefaultName = "log.txt";

    explicit SpyComponent(CVESKCore* core);
    ~SpyComponent() override;

    // "hh:mm:ss:mmm" of a local time.
    static juce::String FormatTime(const juce::Time& time);
    // The type and info texts of each notification.
    static juce::String NetworkInfo(uint32_t code);
    static juce::String DeclarationInfo(uint32_t kind, const ZVNS::DeviceID& device, const juce::String& name,
                                        const juce::String& machine);
    static juce::String DisappearanceInfo(const ZVNS::DeviceID& device, uint32_t reason);
    static juce::String IdentityInfo(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device);
    static juce::String WarningInfo(const ZVNS::Endpoint* source, uint16_t code, const juce::String& title,
                                    const juce::String& content);

    // IVESK_NotificationHandler (engine thread, core lock held).
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) override;
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID& device, uint32_t reason) override;
    void OnDeviceIdentityChanged(CVESKCore* core, const ZVNS::DeviceID& previous,
                                 const ZVNS::DeviceID& device) override;
    void OnWarning(CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                   const ZVNS::UTF8String& title, const ZVNS::UTF8String& content) override;

    // Deletes every item.
    void Clear();
    // Writes the log to the file ("time;type;info" lines), replacing it; false when it cannot.
    bool SaveTo(const juce::File& file);
    // A copy of the log (under the core lock).
    std::vector<LogItem> GetItems();

    juce::TableListBox& GetTable() { return table; }
    juce::TextButton& GetSaveButton() { return saveButton; }
    juce::TextButton& GetClearButton() { return clearButton; }
    // The save dialog while it is open ("Save" opens it, modal); null otherwise. Confirming it
    // writes the log to the chosen file.
    juce::FileChooserDialogBox* GetSaveDialog() const { return saveDialog.get(); }
    juce::FileBrowserComponent* GetSaveBrowser() const { return saveBrowser.get(); }
    const juce::WildcardFileFilter& GetSaveFilter() const { return saveFilter; }

    // juce::TableListBoxModel
    int getNumRows() override;
    void paintRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell(juce::Graphics& g, int row, int column, int width, int height, bool selected) override;

    void handleAsyncUpdate() override;
    void buttonClicked(juce::Button* button) override;
    void resized() override;

private:
    void Append(const juce::String& type, const juce::String& info);
    juce::String CellText(int row, int column);

    CVESKCore* engine;
    std::vector<std::unique_ptr<LogItem>> log;
    juce::TableListBox table;
    juce::TextButton saveButton{"Save"};
    juce::TextButton clearButton{"Clear"};
    void OpenSaveDialog();
    void SaveDialogClosed(int result);

    juce::WildcardFileFilter saveFilter{kSaveFilter, {}, kSaveFilterDescription};
    std::unique_ptr<juce::FileBrowserComponent> saveBrowser;
    std::unique_ptr<juce::FileChooserDialogBox> saveDialog;

    JUCE_DECLARE_NON_COPYABLE(SpyComponent)
};

class DebugPanelComponent : public TabbedBox {
public:
    static constexpr int kInitialWidth = 500;
    static constexpr int kInitialHeight = 10;

    explicit DebugPanelComponent(CVESKCore* core);
    ~DebugPanelComponent() override;

    SpyComponent* GetSpy() const { return spy; }

private:
    SpyComponent* spy; // owned by its tab
};
