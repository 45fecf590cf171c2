#pragma once
// The Edit tab: the parameters of any device of the network. It lists, as top-level device items
// sorted by name, the devices whose inputs carry explorable parameters; the user opens a device
// down to an input, and the tab points its own control output ("Control", on its local device
// "Editor") at that input, so that the parameter items under it can send value changes to the
// remote device and hear its list texts.
//
// Thread safety: the device list's engine results (see DeviceListTab) and the control output's
// notifications run on engine threads with the core lock held; they only touch the pool and the
// list cache and post messages (the input item a notification concerns is looked up on the GUI
// thread). Everything else runs on the GUI
// thread; message handling holds the engine lock.
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

#include "engine/local/Output.h"
#include "manager/link/RemoteListCache.h"
#include "manager/surface/items/DeviceListTab.h"
#include "manager/surface/items/ParamComponent.h"

class CLocalDevice;
class DeviceComponent;
class InputComponent;

class ParamsComponent : public DeviceListTab, public ZVNS::IOutput_NotificationHandler {
public:
    static constexpr const char* kHelpPageId = "EDITTAB";
    static constexpr int kBrowseMode = 2;
    static constexpr uint16_t kEditorSubIndex = 0x1000;
    static constexpr const char* kEditorName = "Editor";
    static constexpr uint32_t kControlOutputClass = 0x1010000;
    static constexpr const char* kControlOutputName = "Control";
    static constexpr uint32_t kAny = 0xFFFFFFFFu;
    static constexpr uint32_t kNotVESK = 0x80000000u;
    static constexpr uint32_t kExplorable = 0x40000;
    // Devices of the service's own family {1, 2, machine, n} and their help pages.
    static constexpr uint16_t kServiceMajor = 1;
    static constexpr uint16_t kServiceMinor = 2;
    static constexpr uint16_t kLearningFirst = 0x5000;
    static constexpr uint16_t kLearningLast = 0x5FFF;
    static constexpr const char* kMidiDeviceHelp = "MIDI_DEVICE";
    static constexpr const char* kLearningHelp = "CC_LEARNING";
    // Devices whose list texts change under the cache's feet: {4, 3, ...}.
    static constexpr uint16_t kVolatileListsMajor = 4;
    static constexpr uint16_t kVolatileListsMinor = 3;
    // The tab's own messages: the control output's destination asked for its parameters again;
    // one of its index lists or selector lists changed (the list as the object, a selector's new
    // item count as the value).
    static constexpr int kMsgDestinationParameters = 39;
    static constexpr int kMsgIndexListChanged = 40;
    static constexpr int kMsgSelectorListChanged = 41;
    // The control output's destination device became reachable (its key as the message's key).
    static constexpr int kMsgDestinationReachable = 42;

    ParamsComponent(CVESKCore* engine, bool developer);
    ~ParamsComponent() override;

    void Initialise() override;
    void Reset() override;
    void Refresh() override;
    void OnLearnMode(bool, const ZVNS::Endpoint&) override {}
    void HandleTabMessage(MessengerBaseMessage& message) override;

    // The control output's notifications (engine threads, core lock held).
    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output*) override {}
    void OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    void OnDestinationParametersChanged(Output* output, const ZVNS::Endpoint& input) override;
    void OnIndexListChanged(Output* output, CVESKObject* list) override;
    void OnSelectorListChanged(Output* output, CVESKObject* list, uint16_t item) override;
    void OnParameterValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::Value&,
                          const ZVNS::UTF8String&, uint16_t) override
    {
    }
    void OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, uint16_t,
                                  const ZVNS::UTF8String&, uint16_t, uint16_t) override
    {
    }
    void OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::UTF8String&,
                               uint16_t) override
    {
    }

    CLocalDevice* GetEditorDevice() const { return editorDevice; }
    Output* GetControlOutput() const { return controlOutput; }
    RemoteListCache& GetListCache() { return cache; }
    // The help page a device item gets on this tab ("" for none).
    static juce::String HelpPageFor(const ZVNS::DeviceID& key);

private:
    void AddDevice(RemoteDevice* device);
    void OpenInput(InputComponent& input);
    // The input item the control output serves: from the last top-level-mode input item along its
    // siblings, the first that is selected or current at its depth.
    InputComponent* ServedInput() const;
    // What the parameter items under an input of this tab are given.
    ParamView MakeParamView();
    // The device's opening being handled: whatever its earlier openings started is dropped (their
    // requests cancelled, their results still queued to this tab voided), so that only this one
    // searches and lists the inputs.
    void StartOpening(DeviceComponent& device);

    // The opened view across its device leaving and coming back (a node applying a MIDI setting
    // drops its session and declares its devices again).
    // A device leaving: when it heads the opened path, the path is kept for its return.
    void KeepPathOf(const ZVNS::DeviceID& gone);
    // A device item just listed: when it is the one that left and the user opened nothing else
    // meanwhile, it is opened again along the kept path.
    void ReopenIfLeft(DeviceComponent& item);
    // The device is being opened again along the kept path, and its inputs are not listed yet.
    bool IsReturning(const ZVNS::DeviceID& device) const;
    void ForgetKeptView();

    struct KeptView {
        ZVNS::DeviceID device;
        // The path to open again, and the tab's path when the device left (shorter while the
        // path was being opened again): any other path by the device's return was the user's.
        ViewPath::Path path;
        ViewPath::Path atDeparture;
    };

    RemoteListCache cache;
    CLocalDevice* editorDevice = nullptr;
    Output* controlOutput = nullptr;
    // The opened path whose device left, until it comes back.
    std::optional<KeptView> leftView;
    // The device opened again along its kept path, until its inputs are listed or the user opens
    // something off that path.
    std::optional<KeptView> returningView;
};
