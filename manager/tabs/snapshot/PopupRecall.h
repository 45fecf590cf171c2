#pragma once
// The dialog that restores a snapshot file: it loads the file, finds the device of every record on
// the network, lets the user choose what to restore and how, and sends each chosen record's blocks
// back to its device. Engine results arrive on engine threads under the engine lock: they only
// store, set the state and trigger the asynchronous update.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <map>
#include <memory>

#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "manager/tabs/snapshot/PopupSelectDevices.h"
#include "manager/tabs/snapshot/SnapshotOperationDialog.h"
#include "manager/views/snapshot/SnapshotFile.h"

class PopupRecall : public SnapshotOperationDialog,
                    public ZVNS::IVESK_NotificationHandler,
                    public ZVNS::IRemoteDevice_NotificationHandler,
                    public ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler {
public:
    static constexpr uint32_t kReasonNotFound = 48;
    static constexpr const char* kTitle = "Restoring Zelvor settings";
    static constexpr const char* kSelectTitle = "Restore options";
    static constexpr const char* kSelectOk = "Recall snapshot";

    enum State {
        kIdle = 0,
        kNetworkChanged = 1,
        kLoad = 2,
        kWaitDevices = 3,
        kChoose = 4,
        kNextRecord = 5,
        kRecordFailed = 6,
        kCancelled = 7,
        kStopped = 8,
        kDone = 9,
    };

    PopupRecall(CVESKCore* core, const juce::String& path);
    ~PopupRecall() override;

    // Runs the dialog until it closes.
    void Start();

    int GetState() const { return m_state.load(); }
    PopupSelectDevices& GetSelection() { return m_select; }

    void handleAsyncUpdate() override;

    void OnNetworkNotification(CVESKCore*, uint32_t, const ZVNS::Endpoint&) override {}
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override;
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t reason) override;
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override;
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    void OnRemoteDeviceReady(RemoteDevice* device, bool success) override;
    void OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status, uint32_t context,
                                     uint32_t nextOffset) override;

private:
    void OnCancel() override;
    struct Entry {
        juce::String text;
        RemoteDevice* device = nullptr; // one reference, once the engine gave it
        bool answered = false;
        bool found = false;
        bool hasData = false;
        bool selected = false;
    };

    void NetworkChanged();
    void Load();
    void Choose();
    void NextRecord();
    // Sends block `index` of the current record with the device's value; false when the engine
    // refused it at once.
    bool SendBlock(size_t index, uint32_t value);
    void RecordFailed();
    void Stopped();
    void ClearMap();
    void RequestDevice(const ZVNS::DeviceID& id);

    juce::String m_path;
    std::atomic<int> m_state{kIdle};
    size_t m_index = 0;
    size_t m_block = 0;
    uint32_t m_nextValue = 0;
    bool m_blockAnswered = false;
    SnapshotRecordList m_records;
    std::map<ZVNS::DeviceID, std::unique_ptr<Entry>> m_map;
    PopupSelectDevices m_select{kSelectOk};
};
