#pragma once
// The surface item of one controller of a remote controller output. Opened, it lists behind a
// network link each parameter the controller drives on the devices its output reaches; its
// bubble asks the tab to browse for, assign or unassign the controller's target.
//
// Thread safety: the engine result operations run on engine threads under the core lock; they
// only touch the pool and post messages. Everything else runs on the GUI thread.
#include <memory>

#include "engine/remote/RemoteQuery.h"
#include "engine/core/AsyncPool.h"
#include "manager/link/MessengerListener.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "protocol/runtime/RefPtr.h"

class OutputComponent;
class RemoteDevice;
class SettingsBox;

// What a controller query answers besides the controller's identity and name.
struct ControllerInfo {
    ZVNS::ControllerID id; // type, output ID, instance
    uint16_t sourceKind = 0;
    uint16_t sourceParameter = 0;
    uint16_t assignment = 0; // non-zero while the controller is assigned
    uint16_t targetParameter = 0;
    uint16_t targetItem = 0;
    uint16_t further = 0;
    // From the six words of the answer.
    static ControllerInfo FromWords(const ZVNS::ControllerID& id, const uint16_t (&words)[6]);
};

class ControllerComponent : public BaseSurfaceComponent,
                            public MessengerListener,
                            public ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler,
                            public ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler,
                            public ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler {
public:
    static constexpr int kWidth = 240;
    static constexpr int kChildGap = 8;
    // Query mode "exact" of the parameter and controller queries.
    static constexpr uint32_t kAskParameter = 5;
    static constexpr uint32_t kAskController = 5;

    // A parameter the controller drives on one destination.
    struct CtrlMessage : public MessengerBaseMessage {
        enum Kind { kDestinationParameter = 0, kAssignmentChanged = 1 };
        explicit CtrlMessage(int kind) : MessengerBaseMessage(kind) {}
        juce::String text, machine;
        ZVNS::ParameterID parameter;
    };

    ControllerComponent(OutputComponent& output, const ControllerInfo& info, const juce::String& name,
                        MessengerListener* messenger);
    ~ControllerComponent() override;

    const ZVNS::ControllerID& GetControllerId() const { return info.id; }
    const ControllerInfo& GetInfo() const { return info; }
    RemoteDevice* GetRemoteDevice() const { return device.Get(); }
    ZVNS::AsyncPool& GetPool() { return pool; }

    void RequestDestinations();
    void RefreshInfo();
    // Under the engine lock: sends the controller's own source again as its assignment.
    int Reassign();
    // Cancels the requests, voids the queued messages and deletes the children.
    void Reset();
    void ShowInfoPopup();
    SettingsBox* GetOpenPopup() const { return popup.get(); }

    void OnSelectedHook() override;
    void OnDeselectedHook() override;
    bool OnBubbleAction(int code) override;
    void HandleMessage(MessengerBaseMessage& message) override;

    void OnDetailedDestinationResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t outputIndex, uint8_t recording,
                                     uint16_t ordinal, const ZVNS::Endpoint& endpoint, RemoteDevice* device,
                                     const ZVNS::UTF8String& name, const ZVNS::UTF8String& host) override;
    void OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&, const ZVNS::ParameterID&,
                              const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t, const ZVNS::UTF8String&,
                              const ZVNS::UTF8String&, const ZVNS::UTF8String&, uint16_t, uint16_t, uint16_t,
                              uint16_t) override;
    void OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&, const ZVNS::ParameterID&,
                                 const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t, CRemoteListReference*,
                                 uint16_t, uint16_t, uint16_t) override;
    void OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&, const ZVNS::ParameterID&,
                             const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t, uint16_t,
                             uint16_t) override;
    void OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID&) override;
    void OnControllerInfoResult(ZVG::CRequestHandle request, uint8_t ok, const ZVNS::SectionID& section,
                                const ZVNS::ControllerID& controller, const ZVNS::UTF8String& name, uint16_t s0,
                                uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5) override;

private:
    struct Pending; // a destination whose parameter is being asked
    void OnParameterName(ZVG::CRequestHandle request, const ZVNS::UTF8String& name);
    void UpdateActions();
    void CancelRequests();

    ZVG::CRefPtr<RemoteDevice> device;
    ControllerInfo info;
    ZVNS::AsyncPool pool;
    // Engine threads, under the core lock: destinations whose parameter names are on their way.
    std::vector<std::unique_ptr<Pending>> pending;
    bool cancelling = false;
    juce::WeakReference<juce::Component> lastLink;
    std::unique_ptr<SettingsBox> popup;
};
