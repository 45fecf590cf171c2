#pragma once
// The Connect tab: the surface on which the user makes message connections. It lists every
// device of the network that can send data as a top-level device item sorted by name; opening a
// device shows its outputs; an output's bubble starts a search for targets whose results hang
// under a link item below that output (devices that can receive it, clock listeners, MIDI-cable
// targets, Smart Connect targets); opening a target input sends the engine request and selects
// the source output again.
//
// Thread safety: everything runs on the GUI thread from delivered messages, except the device
// list's engine results (see DeviceListTab).
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/core/EngineResult.h"
#include "manager/surface/items/DeviceListTab.h"

class DeviceComponent;
class NetworkLinkComponent;
class OutputComponent;
class ParamComponent;

class ConnectionComponent : public DeviceListTab {
public:
    static constexpr const char* kHelpPageId = "CONNECTTAB";

    // Browse modes: what the device items being added are for (their sub-kind).
    static constexpr int kModeSenders = 2;
    static constexpr int kModeClockListeners = 3;
    static constexpr int kModeDestinations = 4;
    static constexpr int kModeMidiCable = 5;
    static constexpr int kModeSmartConnect = 6;
    static constexpr int kModeParameters = 7;
    // How long an assignment is given before the controller's targets are listed again.
    static constexpr int kAssignSettleMs = 500;

    static constexpr uint32_t kSenderOutputs = 0xC8FFF;
    static constexpr uint32_t kDeclaredSenderOutputs = 0x88FFF;
    static constexpr uint32_t kClockInputs = 0x8000;
    static constexpr uint32_t kExplorableInputs = 0x40000;
    static constexpr uint32_t kClassMaskBits = 0xC0000FFF;
    static constexpr uint32_t kClassTopBits = 0xC0000000;
    static constexpr int kLinkGap = 8;
    static constexpr int kNoticeHeight = 24;

    ConnectionComponent(CVESKCore* engine, bool developer);
    ~ConnectionComponent() override;

    void Initialise() override;
    void Reset() override;
    void Refresh() override;
    void OnLearnMode(bool running, const ZVNS::Endpoint& endpoint) override;
    void HandleTabMessage(MessengerBaseMessage& message) override;

    // The engine's watcher reported a change of this device.
    void RefreshDevice(const ZVNS::DeviceID& key);
    // The same reports as the engine's watcher gives them (any thread): a device's content, or
    // the controllers of one of its outputs (the output's port), changed. Carried out on the GUI
    // thread.
    void PostDeviceChanged(const ZVNS::DeviceID& key);
    void PostOutputControllersChanged(const ZVNS::DeviceID& key, uint16_t outputIndex);
    // Tab-internal message codes of those reports.
    static constexpr int kDeviceChangedMessage = 1001;
    static constexpr int kControllersChangedMessage = 1002;

    int GetBrowseMode() const { return browseMode; }
    uint32_t GetClassMask() const { return classMask; }
    bool IsLearning() const { return learning; }
    NetworkLinkComponent* GetLinkItem() const;
    // The last refusal or failure the user should read; empty when the last operation went well.
    juce::String GetNotice() const { return notice.getText(); }
    juce::Label& GetNoticeLabel() { return notice; }

    // The class mask a destination or clock-listener search uses for an output's flags.
    static uint32_t ClassMaskFor(uint32_t outputFlags);
    // The text shown when the engine refuses a route (an AddDestination or RemoveDestination
    // result other than 0).
    static juce::String RefusalText(const juce::String& what, EEngineResult result);

    void resized() override;

private:
    void StartSearch(int mode, const uint32_t (&masks)[6]);
    void StartTargetSearch(BaseSurfaceComponent* source, int mode);
    void AddDevice(RemoteDevice* device);
    void DeviceOpened(DeviceComponent& item);
    void SearchDone(BaseSurfaceComponent* target);
    void InputOpened(BaseSurfaceComponent& input);
    // A parameter chosen as a controller's target: assigned, its input made a destination of
    // the controller's output, then the controller selected again.
    void AssignParameter(ParamComponent& parameter);
    void ShowNotice(const juce::String& text);

    juce::WeakReference<juce::Component> linkItem;
    int browseMode = kModeSenders;
    uint32_t classMask = 0;
    bool learning = false;
    juce::Label notice;
};
