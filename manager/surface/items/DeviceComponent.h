#pragma once
// The surface item of one device of the network: its name, the machine it runs on and its groups;
// its bubble actions; and, on request of its tab, its child items: its outputs under section
// titles, its inputs, or the sub-devices an engine search finds. It talks to the device through
// its proxy, keeps its outstanding requests in a pool, and receives the engine's results on the
// GUI thread through its own message listener.
//
// Thread safety: the engine result operations run on engine threads under the core lock and only
// touch the pool and post messages; everything else runs on the GUI thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "manager/widgets/SettingsBox.h"

#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteQuery.h"
#include "engine/core/AsyncPool.h"
#include "manager/link/MessengerListener.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "protocol/runtime/RefPtr.h"

class RemoteDevice;

class DeviceComponent : public BaseSurfaceComponent,
                        public juce::Button::Listener,
                        public MessengerListener,
                        public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler {
public:
    static constexpr int kWidth = 240;
    static constexpr uint16_t kPropertyHasDestinations = 132;
    static constexpr int kChildGap = 8;
    // Devices of the virtual MIDI driver: {1, 2, x, n}.
    static constexpr uint16_t kVirtualMIDIMajor = 1;
    static constexpr uint16_t kVirtualMIDIMinor = 2;
    static constexpr uint16_t kWholeCableIndex = 0xFFFE;
    static constexpr int kMidiCableOutputs = 18;

    // Values handed unchanged to the items this one creates.
    struct PassOn {
        int listCache = 0;
        int controlOutput = 0;
        bool learning = false;
    };

    // Own messages (results delivered on the GUI thread).
    struct DeviceMessage : public MessengerBaseMessage {
        enum Kind { kProperty = 0, kFound = 1, kOutput = 2, kInput = 3 };
        explicit DeviceMessage(int kind) : MessengerBaseMessage(kind) {}
        ZVG::CRefPtr<RemoteDevice> found;
        uint16_t index = 0;
        juce::String name, sectionName;
        uint32_t flags = 0;
        ZVNS::SectionID section;
    };

    class InfoPopup;
    class RenamePopup;
    class DuplicatePopup;
    class GroupPopup;

    // device: one reference is taken. messenger: the tab's listener.
    DeviceComponent(RemoteDevice* device, int subKind, bool queryEnabled, bool levelSelect, bool draggable,
                    bool subDevicesAllowed, PassOn passOn, MessengerListener* messenger);
    ~DeviceComponent() override;

    RemoteDevice* GetRemoteDevice() const { return device.Get(); }
    ZVNS::DeviceID GetDeviceKey() const;
    CVESKCore* GetEngine() const { return pool.GetEngine(); }
    bool HasDestinations() const { return hasDestinations; }
    bool IsQueryEnabled() const { return queryEnabled; }
    const PassOn& GetPassOn() const { return passOn; }
    void SetLearning(bool on) { passOn.learning = on; }
    BaseSurfaceButton* GetSubDevicesButton() const { return subDevicesButton; }
    uint32_t GetInputFilter() const { return inputFilter; }
    ZVNS::AsyncPool& GetPool() { return pool; }

    void AttachRemoteDevice(RemoteDevice* device);
    void RefreshTree(bool recurse, bool refreshOutputs);
    // Cancels the requests, voids the queued messages and deletes the children.
    void Reset();
    void StartFind(const uint32_t (&masks)[6]);
    void RequestOutputs();
    void RequestInputInfo(uint32_t filter);
    void ConnectMidiCable(RemoteDevice* target);
    void DisconnectMidiCable(const ZVNS::DeviceID& target);

    // The item's texts for a device (also used by the tab's tests).
    static juce::String SecondLineFor(const RemoteDevice& device);
    static juce::String NameOf(const RemoteDevice& device);

    void FillPathStep(ViewPathStep& step) const override;
    void PaintOverlay(juce::Graphics& g, int width, int height) override;
    void OnSelectedHook() override;
    void OnDeselectedHook() override;
    bool OnBubbleAction(int code) override;
    void buttonClicked(juce::Button* b) override;
    void HandleMessage(MessengerBaseMessage& message) override;

    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    void OnOutputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name,
                            uint32_t flags, const ZVNS::SectionID& section,
                            const ZVNS::UTF8String& sectionName) override;
    void OnInputInfoResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name,
                           uint32_t flags, const ZVNS::SectionID& section) override;
    void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                              const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key, uint32_t low,
                                 uint32_t high) override;

    // The pop-ups (modal). Only one is open at a time; the item closes it when it goes.
    void ShowInfoPopup();
    void ShowRenamePopup();
    void ShowDuplicatePopup();
    void ShowGroupPopup();
    SettingsBox* GetOpenPopup() const { return popup.get(); }
    void ClosePopup();

private:
    void PostToTab(int code, int value = 0);
    // Runs the pop-up modally; true when the item is still there afterwards and Apply was chosen.
    bool RunPopup(const juce::String& title, int minimumHeight);
    void SetTexts();
    void UpdateActions();
    void AddOutputItem(const DeviceMessage& m);
    void AddInputItem(const DeviceMessage& m);

    ZVG::CRefPtr<RemoteDevice> device;
    ZVNS::AsyncPool pool;
    const bool queryEnabled;
    const bool subDevicesAllowed;
    PassOn passOn;
    bool hasDestinations = false;
    juce::String lastSectionTitle;
    juce::WeakReference<juce::Component> lastOutput;
    uint32_t inputFilter = 0;
    BaseSurfaceButton* subDevicesButton = nullptr;
    std::unique_ptr<SettingsBox> popup;
    // A reset is under way: results of cancelled requests start nothing new.
    bool resetting = false;
};
