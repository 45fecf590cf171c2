#pragma once
// The dialog that restores a snapshot file: it loads the file, finds the device of every record on
// the network, lets the user choose what to restore and how, and sends each chosen record's blocks
// back to its device. Engine results arrive on engine threads under the engine lock: they only
// store, set the state and trigger the asynchronous update.
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "manager/tabs/snapshot/SnapshotOperationDialog.h"
#include "manager/views/snapshot/SnapshotFile.h"
#include "protocol/runtime/RefPtr.h"

class PopupRecall : public SnapshotOperationDialog,
                    public ZVNS::IRemoteDevice_NotificationHandler,
                    public ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler {
public:
    static constexpr const char* kTitle = "Restoring Zelvor settings";
    static constexpr const char* kSelectTitle = "Restore options";
    static constexpr const char* kSelectOk = "Recall snapshot";

    // Its own states, beside the shared kIdle, kNetworkChanged and kChoose.
    enum RecallState {
        kLoad = 2,
        kWaitDevices = 3,
        kNextRecord = 5,
        kRecordFailed = 6,
        kCancelled = 7,
        kStopped = 8,
        kDone = 9,
    };

    PopupRecall(CVESKCore* core, const juce::String& path);
    ~PopupRecall() override;

    void handleAsyncUpdate() override;

    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override;
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override;
    void OnRemoteDeviceReady(RemoteDevice* device, bool success) override;
    void OnRestoreSnapshotDataResult(ZVG::CRequestHandle request, uint8_t status, uint32_t context,
                                     uint32_t nextOffset) override;

private:
    struct Entry {
        juce::String text;
        ZVG::CRefPtr<RemoteDevice> device; // once the engine gave it
        bool answered = false;
        bool found = false;
        bool hasData = false;
        bool selected = false;
        // The outcome of its records: how many went back whole, how many failed.
        int restored = 0;
        int failed = 0;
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
    // Logs what the recall did: each device restored, each one that failed or was missing, and
    // the count.
    void LogOutcome();
    void ClearMap();
    void RequestDevice(const ZVNS::DeviceID& id);

    juce::String m_path;
    size_t m_index = 0;
    size_t m_block = 0;
    [[maybe_unused]] uint32_t m_nextValue = 0;
    [[maybe_unused]] bool m_blockAnswered = false;
    SnapshotRecordList m_records;
    std::map<ZVNS::DeviceID, std::unique_ptr<Entry>> m_map;
};
