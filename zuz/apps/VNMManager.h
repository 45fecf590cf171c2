#pragma once
// The network settings of the service's own device: the "Network adapter" selector on the input
// "Network settings", which lists the Ethernet adapters the core knows and binds the one a
// manager program picks (remove the active one, then add the new one, both by name). The list is
// refreshed from the core on connection, from the application's timer and after a change. Owns
// the device watcher.
//
// Threads: every callback (network notifications, parameter requests, selector items, task
// results) comes from the engine with its lock held; Start and Stop from the application's start
// and stop.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "protocol/runtime/RefPtr.h"
#include "zuz/apps/BigBrother.h"
#include "zuz/apps/TransportTasks.h"

class CLocalDevice;
class CParameter;

namespace ZUZ {

constexpr char kNetworkAdapterParameterName[] = "Network adapter";
constexpr uint16_t kNetworkAdapterParameterId = 0xFFFD;
constexpr uint16_t kNetworkAdapterAttributes[3] = {0, 0, 9};
constexpr char kNetworkAdapterNoneText[] = "-- none --";
constexpr char kNetworkAdapterOutOfRangeText[] = "OUT OF RANGE";
constexpr int kNoActiveAdapter = -1;

class CVNMManager : public ZVNS::IVESK_NotificationHandler,
                    public ZVNS::IInput_ParameterNotificationHandler,
                    public ZVNS::ISelectorItemList_NotificationHandler,
                    public ITaskTransport_NotificationHandler {
public:
    // One adapter of the core's list, as the last answer gave it.
    struct AdapterEntry {
        uint8_t kind = 0;
        bool active = false;
        std::u16string name;
        std::u16string description;
        friend bool operator==(const AdapterEntry&, const AdapterEntry&) = default;
    };

    CVNMManager() = default;
    ~CVNMManager() override;
    CVNMManager(const CVNMManager&) = delete;
    CVNMManager& operator=(const CVNMManager&) = delete;

    // Registers with the engine and as parameter handler of the input, and starts the watcher.
    void Start(CVESKCore* engine, CLocalDevice* device, Input* networkSettings);
    // Stops the watcher; when started, cancels the remembered tasks and forgets the adapters.
    void Stop();

    // Asks the core for its adapters unless such a request is still out.
    void RequestAdapterList();

    // IVESK_NotificationHandler
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override {}
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }

    // IInput_ParameterNotificationHandler: the value asked for, and a value set by a remote.
    void OnParameterValueChanged(CParameter* parameter, uint16_t item) override;
    void OnParameterModifier(CParameter*, uint16_t, BaseAppMessage*) override {}
    void OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String* text,
                             BaseAppMessage* message) override;
    void OnParameterText(CParameter*, BaseAppMessage*) override {}

    // ISelectorItemList_NotificationHandler
    void GetItem(CSelectorItemList* list, uint16_t index, ZVNS::UTF8String& text, uint16_t& value) override;

    // ITaskTransport_NotificationHandler
    void OnTransportGet(ZVG::CBaseTask* task, bool ok, uint16_t count,
                        const ZVG::CTransportInterface* entries) override;
    void OnTransportAdd(ZVG::CBaseTask* task, bool ok,
                        const ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply* reply) override;
    void OnTransportRemove(ZVG::CBaseTask* task, bool ok) override;

    // The value a new remote value v leads to: the active position becomes v - 1.
    void SetAdapter(uint16_t value);

    // Readers (engine lock held by the caller).
    const std::vector<AdapterEntry>& GetAdapters() const { return m_adapters; }
    int GetActivePosition() const { return m_active; }
    CParameter* GetParameter() const { return m_parameter; }
    CSelectorItemList* GetSelectorList() const { return m_list.Get(); }
    CBigBrother& GetWatcher() { return m_watcher; }
    bool IsStarted() const { return m_started; }

private:
    // The list changed: new selector list, the parameter made again on the input and announced.
    void RebuildSelector();
    void DropSelectorList();
    // The active adapter's entry, or null when none is active or the position is off the list.
    AdapterEntry* ActiveEntry();
    void Forget(ZVG::CRequestHandle& remembered, ZVG::CBaseTask* task);
    // An add or a remove sent to the core and not yet answered.
    bool IsChanging() const;

    CVESKCore* m_engine = nullptr;
    CLocalDevice* m_device = nullptr;
    Input* m_input = nullptr;
    std::vector<AdapterEntry> m_adapters; // in the order of the core's answer
    int m_active = kNoActiveAdapter;
    ZVG::CRefPtr<CSelectorItemList> m_list;
    CParameter* m_parameter = nullptr;   // held by the input's chain
    ZVG::CRequestHandle m_getTask;
    ZVG::CRequestHandle m_addTask;
    ZVG::CRequestHandle m_removeTask;
    uint32_t m_changes = 0;        // adapter changes made so far
    uint32_t m_getAfterChange = 0; // the number of changes made when the list was last asked for
    bool m_started = false;
    CBigBrother m_watcher;
};

} // namespace ZUZ
