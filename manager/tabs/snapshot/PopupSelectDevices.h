#pragma once
// The box in which the user chooses the devices that take part in a snapshot or a recall, and, for
// a recall, whether the restore first clears the current connections. The owning dialog fills the
// rows while it talks to the engine, then shows the box. Rows may be added from an engine thread
// while no box is shown; everything else runs on the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <vector>

#include "manager/widgets/CheckButton.h"
#include "manager/widgets/SettingsBox.h"
#include "protocol/runtime/RefPtr.h"

class RemoteDevice;

struct DeviceSelectionRow {
    static constexpr int kUnchecked = CheckButton::kOff;
    static constexpr int kPartly = CheckButton::kPartial;
    static constexpr int kChecked = CheckButton::kOn;

    // Holds one reference on the device for the row's life.
    explicit DeviceSelectionRow(RemoteDevice* device);
    ~DeviceSelectionRow();
    DeviceSelectionRow(const DeviceSelectionRow&) = delete;
    DeviceSelectionRow& operator=(const DeviceSelectionRow&) = delete;

    ZVG::CRefPtr<RemoteDevice> device;
    juce::String name;
    juce::String machineName;
    int state = kChecked;
    bool missing = false;
    void* mapEntry = nullptr;          // the recall dialog's entry the row stands for
    CheckButton* toggle = nullptr;     // once shown
    CheckButton* group = nullptr;      // the machine heading it sits under
    DeviceSelectionRow* parent = nullptr;
    std::vector<DeviceSelectionRow*> children;
    int level = 0;
};

class PopupSelectDevices {
public:
    static constexpr const char* kOkTooltip = "Continue opreration for the selected devices";
    static constexpr const char* kCancelText = "Cancel";
    static constexpr const char* kCancelTooltip = "Cancel operation";
    static constexpr const char* kMissingPrefix = "[Missing] ";
    static constexpr const char* kSetupDataSuffix = " (setup data)";
    static constexpr const char* kRestoreModeTitle = "Restore mode";
    static constexpr const char* kCleanRestore = "Clean restore";
    static constexpr const char* kCleanRestoreTooltip = "Clear all destination before restoring.";
    static constexpr const char* kFillUpRestore = "Fill up restore";
    static constexpr const char* kFillUpRestoreTooltip = "Restore over the current setup.";
    static constexpr const char* kRestoreSelectTitle = "Select what to restore from this snapshot";
    static constexpr const char* kHeadingTooltip = "Change selection of the whole content of a machine.";
    static constexpr const char* kRowTooltip = "Change selection of a single application.";
    static constexpr int kModeClean = 0;
    static constexpr int kModeFillUp = 1;
    static constexpr int kResultClosed = -1;
    static constexpr int kMinimumContentHeight = 100;

    explicit PopupSelectDevices(const juce::String& okText);
    ~PopupSelectDevices();

    // Take dialog: a row for a found device, below `parent` when given.
    DeviceSelectionRow* AddFoundDevice(RemoteDevice* device, DeviceSelectionRow* parent);
    // Recall dialog: a row for a device of the file; top-level when it is a machine's root device
    // or missing (marked so by the engine, or `notFound` when the engine could not find it).
    DeviceSelectionRow* AddRecallDevice(RemoteDevice* device, const juce::String& entryText, bool hasData,
                                        void* mapEntry, bool notFound = false);
    // Puts each recall row below the row of its machine's root device.
    void LinkRecallRows();
    void Clear();

    // Builds the box and runs it: 1 OK, 0 Cancel (or no rows at all: nothing shown), -1 closed by
    // Close.
    int Show(const juce::String& title, juce::Component* parent, bool withRestoreMode);
    // Ends a running box with -1.
    void Close();

    const std::vector<std::unique_ptr<DeviceSelectionRow>>& GetRows() const { return m_rows; }
    const std::vector<DeviceSelectionRow*>& GetTopRows() const { return m_topRows; }
    // The box of the current or last showing, or null.
    SettingsBox* GetBox() const { return m_box.get(); }
    CheckButton* GetCleanToggle() const { return m_clean; }
    CheckButton* GetFillUpToggle() const { return m_fillUp; }

private:
    class ButtonHandler : public juce::Button::Listener {
    public:
        explicit ButtonHandler(PopupSelectDevices& owner) : owner(owner) {}
        void buttonClicked(juce::Button* button) override;
        PopupSelectDevices& owner;
    };
    class ModeButtonHandler : public juce::Button::Listener {
    public:
        explicit ModeButtonHandler(PopupSelectDevices& owner) : owner(owner) {}
        void buttonClicked(juce::Button* button) override;
        PopupSelectDevices& owner;
    };

    void AddRowToggles(DeviceSelectionRow& row, CheckButton* group, int level);
    void RowClicked(DeviceSelectionRow& row, int state);
    void HeadingClicked(CheckButton& heading);
    static void SetState(DeviceSelectionRow& row, int state);
    static void SetSubtreeState(DeviceSelectionRow& row, int state);
    static int CombinedState(const std::vector<DeviceSelectionRow*>& rows);

    juce::String m_okText;
    std::vector<std::unique_ptr<DeviceSelectionRow>> m_rows;
    std::vector<DeviceSelectionRow*> m_topRows;
    std::unique_ptr<SettingsBox> m_box;
    std::vector<CheckButton*> m_headings;
    std::map<CheckButton*, DeviceSelectionRow*> m_rowOfToggle;
    CheckButton* m_clean = nullptr;
    CheckButton* m_fillUp = nullptr;
    ButtonHandler m_buttonHandler{*this};
    ModeButtonHandler m_modeHandler{*this};
    bool m_showing = false;
};
