#pragma once
// The surface items of a device's outputs and inputs. An output item shows how many destinations
// the output has and, when selected, lists them (a network link and a destination item each);
// its bubble asks the tab to add or clear destinations, MIDI cables or clock listeners. An input
// item is what a target search offers: opening one finishes the tab's operation; in a search for
// a controller's target it lists its parameters.
//
// Thread safety: the engine result operations run on engine threads under the core lock; they
// only touch the pool and post messages. Everything else runs on the GUI thread.
#include <memory>
#include <vector>

#include "engine/remote/RemoteQuery.h"
#include "engine/core/AsyncPool.h"
#include "manager/link/MessengerListener.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "protocol/runtime/RefPtr.h"
#include "manager/surface/items/ControllerComponent.h"
#include "manager/surface/items/ParamComponent.h"

class DeviceComponent;
class RemoteDevice;
class SettingsBox;
class NetworkLinkComponent;

// What an output item and an input item share: the port (its device, held; the device's key, the
// port's index, capability flags and section), the engine requests outstanding for it and its
// information pop-up.
class PortComponent : public BaseSurfaceComponent, public MessengerListener {
public:
    ~PortComponent() override;

    uint32_t GetFlags() const { return flags; }
    const juce::String& GetSectionName() const { return sectionName; }
    const ZVNS::SectionID& GetSection() const { return section; }
    ZVNS::AsyncPool& GetPool() { return pool; }
    SettingsBox* GetOpenPopup() const { return popup.get(); }
    void FillPathStep(ViewPathStep& step) const override;

protected:
    // idTag names the port's kind in the item's component id (device key, tag, index).
    PortComponent(DeviceComponent& owner, bool selectable, int type, int subKind, int width, const juce::String& name,
                  const char* idTag, uint16_t index, uint32_t flags, const ZVNS::SectionID& section,
                  const juce::String& sectionName, MessengerListener* messenger);
    // Cancels the outstanding requests; a result that IsCancelling() sees posts nothing. Under the
    // engine lock, which engine threads hold while they deliver results.
    void CancelRequests();
    bool IsCancelling() const { return cancelling; }
    bool DeviceMissing() const;

    ZVG::CRefPtr<RemoteDevice> device;
    const ZVNS::DeviceID deviceKey;
    const uint16_t index;
    const uint32_t flags;
    const ZVNS::SectionID section;
    const juce::String sectionName;
    ZVNS::AsyncPool pool;
    std::unique_ptr<SettingsBox> popup;

private:
    bool cancelling = false;
};

class OutputComponent : public PortComponent,
                        public ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler,
                        public ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler {
public:
    static constexpr int kWidth = 240;
    static constexpr uint16_t kWholeCableIndex = 0xFFFE;
    // The whole cable lists the destinations of the device's first channel output.
    static constexpr uint16_t kWholeCableListedOutput = 1;
    static constexpr int kChildGap = 8;
    static constexpr const char* kWholeCableTitle = "MIDI virtual cable";

    struct OutMessage : public MessengerBaseMessage {
        enum Kind { kCounts = 0, kDestination = 1, kCableDestination = 2, kController = 3, kSelect = 4 };
        explicit OutMessage(int kind) : MessengerBaseMessage(kind) {}
        ZVNS::Endpoint endpoint;
        ZVG::CRefPtr<RemoteDevice> device;
        juce::String name, machine;
        ControllerInfo controller;
    };
    // The query modes of the controller listing: the output's first controller, then the next.
    static constexpr uint32_t kFirstController = 1;
    static constexpr uint32_t kNextController = 2;

    // type: SurfaceItemType::kOutput, kOutputWholeCable, kOutputClock or kOutputController (the
    // variants choose it from the flags, see TypeForFlags).
    OutputComponent(DeviceComponent& owner, int type, uint16_t index, uint32_t flags, const ZVNS::SectionID& section,
                    const juce::String& name, const juce::String& sectionName, MessengerListener* messenger,
                    uint8_t passOn);
    ~OutputComponent() override;

    static int TypeForFlags(uint32_t flags);

    uint16_t GetOutputIndex() const { return index; }
    int GetDestinationCount() const { return destinationCount; }
    RemoteDevice* GetRemoteDevice() const { return device.Get(); }
    void SetLearning(bool on) { learning = on; }
    bool IsLearning() const { return learning; }

    void RefreshCount();
    void ListDestinations();
    // A controller output's controllers, one item each to its right.
    void ListControllers();
    // Each controller item asks for its controller's assignment again.
    void RefreshControllers();
    // Under the engine lock: each controller item sends its assignment again.
    void UpdateControllers();
    // The information pop-up ("Output info"), modal; the item closes it when it goes.
    void ShowInfoPopup();
    // Cancels the requests, voids the queued messages and deletes the children.
    void Reset();

    void OnSelectedHook() override;
    void OnDeselectedHook() override;
    bool OnBubbleAction(int code) override;
    void PaintOverlay(juce::Graphics& g, int width, int height) override;
    void HandleMessage(MessengerBaseMessage& message) override;

    void OnDestinationCountResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex,
                                  uint16_t count) override;
    void OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint8_t recording,
                                     uint16_t ordinal, const ZVNS::Endpoint& endpoint, RemoteDevice* device,
                                     const ZVNS::UTF8String& name, const ZVNS::UTF8String& host) override;
    void OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::SectionID& section,
                                const ZVNS::ControllerID& controller, const ZVNS::UTF8String& name, uint16_t s0,
                                uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5) override;

private:
    void UpdateActions();
    uint16_t ListedOutput() const;

    [[maybe_unused]] const uint8_t passOn;
    int destinationCount = 0;
    bool learning = false;
    juce::WeakReference<juce::Component> lastLink;
};

class InputComponent : public PortComponent, public ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler {
public:
    static constexpr int kWidth = 240;
    // Items of a clock-listener or destination search are opened but never stay selected.
    static constexpr int kClockTargetSubKind = 3;
    static constexpr int kDestinationTargetSubKind = 4;
    // The gap between the input and its first parameter, to its right.
    static constexpr int kChildGap = 8;
    // The query modes of the parameter enumeration: the input's first parameter, then the one
    // after a given parameter.
    static constexpr uint32_t kFirstParameter = 1;
    static constexpr uint32_t kNextParameter = 2;

    // One parameter result (types 0 to 2, its form), or a list of the input's parameters that
    // changed (type 3 an index list, 4 a selector's texts; the list in the result's fields), for
    // the item itself on the GUI thread.
    struct InpMessage : public MessengerBaseMessage {
        static constexpr int kIndexListChanged = 3;
        static constexpr int kSelectorTextsChanged = 4;
        // The end of the parameters, queued behind them: the owner hears of it only once every
        // parameter item exists and listens for its value.
        static constexpr int kParametersDone = 5;
        explicit InpMessage(const ParameterResult& r) : MessengerBaseMessage(r.form), result(r) {}
        InpMessage(int kind, const ParameterResult& r) : MessengerBaseMessage(kind), result(r) {}
        ParameterResult result;
    };

    InputComponent(DeviceComponent& owner, int subKind, uint16_t index, uint32_t flags, const ZVNS::SectionID& section,
                   const juce::String& name, const juce::String& sectionName, MessengerListener* messenger);
    ~InputComponent() override;
    // The information pop-up ("Input info"), modal; the item closes it when it goes.
    void ShowInfoPopup();
    bool OnBubbleAction(int code) override;

    uint16_t GetInputIndex() const { return index; }
    // The input as an endpoint: its device and its index.
    ZVNS::Endpoint GetEndpoint() const { return ZVNS::Endpoint(deviceKey, index); }

    // Lists the input's parameters to its right, one item each; administrative ones only when
    // asked. The list is over when the device answers with a parameter already met, or with none.
    void RequestParameterInfo(bool showAdministrative);
    // The last parameter item created by the current enumeration.
    ParamComponent* GetLastParameter() const;
    // How parameter items show values and where their changes go.
    void SetParameterView(const ParamView& view);

    void OnSelectedHook() override;
    void OnDeselectedHook() override;
    void HandleMessage(MessengerBaseMessage& message) override;

    void OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                              const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                              CRemoteListReference* indexList, uint16_t short1, const ZVNS::UTF8String& textB,
                              const ZVNS::UTF8String& textC, const ZVNS::UTF8String& textD, uint16_t short2,
                              uint16_t short3, uint16_t short4, uint16_t short5) override;
    void OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                 const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                 CRemoteListReference* indexList, uint16_t short1, CRemoteListReference* selectorList,
                                 uint16_t short2, uint16_t short3, uint16_t short4) override;
    void OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                             const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                             CRemoteListReference* indexList, uint16_t short1, uint16_t short2,
                             uint16_t short3) override;
    void OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID& filter) override;

private:
    // The result of one of the three forms, begun: its form, section, identifier, name and index list.
    static ParameterResult Begin(int form, const ZVNS::SectionID& section, const ZVNS::ParameterID& parameter,
                                 const ZVNS::UTF8String& name, CRemoteListReference* indexList);
    void OnParameter(ZVG::CRequestHandle request, ParameterResult& result);

    // Engine threads and the GUI thread, under the core lock.
    std::vector<ZVNS::ParameterID> seen;
    bool showAdministrative = false;
    // GUI thread.
    juce::WeakReference<juce::Component> lastParameter;
    ParamView parameterView;
};
