#pragma once
// The device item's pop-ups: the information pop-up, which lists what is known about the device
// and adds the device's properties as they arrive, and the rename, duplicate and group pop-ups,
// which send the change to the device on Apply. Each is a modal settings box owned by the item;
// the item closes an open one when it goes (its device left the network).
//
// Thread safety: the property results arrive on engine threads with the core lock held; they
// only store, post or trigger an update. Rows are touched on the GUI thread only.
#include <atomic>

#include "engine/remote/RemoteQuery.h"
#include "manager/link/MessengerListener.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/widgets/SettingsBox.h"

// Closes a pop-up an item owns: an open modal run ends with -1 and the box goes once the run has
// returned; a box that is not shown goes at once.
void CloseItemPopup(std::unique_ptr<SettingsBox>& popup);

// The rows of an input's or output's information pop-up: its index, capabilities and section.
void FillPortInfo(SettingsBox& box, const juce::String& idTitle, uint16_t index, uint32_t flags,
                  const juce::String& sectionName, const ZVNS::SectionID& section);

class DeviceComponent::InfoPopup : public SettingsBox,
                                   public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler,
                                   public MessengerListener {
public:
    static constexpr int kMinimumHeight = 200;
    static constexpr const char* kTitle = "Device info";

    struct InfoMessage : public MessengerBaseMessage {
        InfoMessage() : MessengerBaseMessage(0) {}
        uint16_t id = 0;
        uint64_t value = 0;
        juce::String text;
    };

    explicit InfoPopup(DeviceComponent& owner);
    ~InfoPopup() override;

    // Fills the fixed rows and asks for the first property.
    void Fill();
    // The row title and the value text of a property.
    static juce::String RowTitle(uint16_t id);
    static juce::String ValueText(uint16_t id, uint64_t value, const juce::String& text);
    int GetStage() const { return stage; }

    void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                              const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                 uint32_t high) override;
    void HandleMessage(MessengerBaseMessage& message) override;

private:
    void Result(ZVG::CRequestHandle request, bool ok, uint16_t key, uint64_t value, const juce::String& text);
    void Ask(uint32_t mode, uint16_t key);

    DeviceComponent& owner;
    ZVG::CRequestHandle request = nullptr;
    int stage = 0;
    bool closing = false;
};

class DeviceComponent::RenamePopup : public SettingsBox {
public:
    static constexpr int kMinimumHeight = 60;
    static constexpr const char* kTitle = "Device rename";
    explicit RenamePopup(DeviceComponent& owner);
    SettingsTextBox& GetNameRow() { return *nameRow; }
    // Sends the change (Apply); the device's answer is what the network shows next.
    int Apply();

private:
    DeviceComponent& owner;
    SettingsTextBox* nameRow;
};

class DeviceComponent::DuplicatePopup : public SettingsBox,
                                        public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler,
                                        public juce::AsyncUpdater {
public:
    static constexpr int kMinimumHeight = 60;
    static constexpr const char* kTitle = "Duplicate management";
    static constexpr uint16_t kPropertyDuplicateMode = 135;
    static constexpr int kItemAuto = 1;
    static constexpr int kItemFixed = 2;

    explicit DuplicatePopup(DeviceComponent& owner);
    ~DuplicatePopup() override;
    // Asks the device for its duplicate mode.
    void AskMode();
    // A typed duplicate number: hexadecimal after "0x", else decimal; anything else is 0
    // (automatic allocation).
    static uint32_t ParseNumber(const juce::String& text);
    int Apply();
    SettingsBoxCombo& GetModeRow() { return *modeRow; }
    SettingsTextBox& GetNumberRow() { return *numberRow; }

    void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                              const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                 uint32_t high) override;
    void handleAsyncUpdate() override;

private:
    DeviceComponent& owner;
    SettingsBoxCombo* modeRow;
    SettingsTextBox* numberRow;
    ZVG::CRequestHandle request = nullptr;
    std::atomic<int> modeValue{-1};
};

class DeviceComponent::GroupPopup : public SettingsBox {
public:
    static constexpr int kMinimumHeight = 60;
    static constexpr const char* kTitle = "Group ownership";
    explicit GroupPopup(DeviceComponent& owner);
    int Apply();
    SettingsBoxBitField& GetGroupsRow() { return *groupsRow; }

private:
    DeviceComponent& owner;
    SettingsBoxBitField* groupsRow;
};
