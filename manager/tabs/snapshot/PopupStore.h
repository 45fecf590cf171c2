#pragma once
// The dialog that takes a snapshot: it finds the devices of the network that can give setup data,
// lets the user choose among them, collects each chosen device's data in three passes (application
// data, additional application data, system data and connections) and writes it all into a new
// snapshot file. Engine results arrive on engine threads under the engine lock: they only store,
// set the state and trigger the asynchronous update, so every visible step runs on the message
// thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "manager/tabs/snapshot/SnapshotOperationDialog.h"
#include "manager/views/snapshot/SnapshotFile.h"

// Device class bits the snapshot dialogs look at.
namespace SnapshotDeviceClass {
constexpr uint32_t kHidden = 0x00000001;
constexpr uint32_t kSupportSnapshot = 0x08000000;
constexpr uint32_t kSupportInternalSnapshot = 0x04000000;
constexpr uint32_t kParent = 0x02000000;
constexpr uint32_t kVESK = 0x80000000;
} // namespace SnapshotDeviceClass

class PopupStore : public SnapshotOperationDialog,
                   public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                   public ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler {
public:
    static constexpr uint16_t kBlockSize = 1024;
    // A device that keeps saying "more" is cut off after this many blocks of one kind (16 MiB).
    static constexpr size_t kMaxBlocksPerKind = 16384;
    static constexpr const char* kTitle = "Storing Zelvor settings";
    static constexpr const char* kSelectTitle = "Select what to save";
    static constexpr const char* kSelectOk = "Take snapshot";

    // Its own states, beside the shared kIdle, kNetworkChanged and kChoose.
    enum StoreState {
        kEnumerate = 2,
        kSearching = 3,
        kApplicationStart = 5,
        kApplication = 6,
        kAdditionalStart = 7,
        kAdditional = 8,
        kSystemStart = 9,
        kSystem = 10,
        kCancel = 12,
    };

    // The file goes into `folder`, named from the local time.
    PopupStore(CVESKCore* core, const juce::String& folder);
    ~PopupStore() override;

    // The file the last save wrote, empty before.
    const juce::File& GetWrittenFile() const { return m_written; }
    // The save questions (replaced by tests).
    void SetSavePrompts(ISnapshotSavePrompts* prompts) { m_prompts = prompts; }

    void handleAsyncUpdate() override;

    // Engine callbacks.
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice*) override;
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override;
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    void OnCollectSnapshotDataResult(ZVG::CRequestHandle request, uint8_t ok, uint8_t format, uint8_t mode,
                                     uint32_t context, uint32_t nextOffset, uint16_t length, bool last,
                                     const uint8_t* data) override;

private:
    struct Slot {
        int order = 0;
        std::vector<SnapshotItem> items;
        // Where the next block sits in the data as this dialog numbers it (the offset an item
        // keeps); the device has its own position, handed back with each block.
        uint32_t position = 0;
        // The device stopped answering after some of the data: the blocks are dropped, since
        // a part could not be restored.
        bool incomplete = false;
    };
    struct Entry {
        DeviceSelectionRow* row;
        Slot slots[3]; // kinds 1, 2, 3
        bool refused = false; // the engine could not ask the device at all
    };

    void NetworkChanged();
    void Enumerate();
    void Choose();
    void CollectStep();
    void Write();
    void Stop(bool closeDialog);
    // Starts a search below `scope` (null: the root devices) for rows under the row numbered
    // `context` (0 none); false when the engine gave no request.
    void Search(const ZVNS::DeviceID& scope, uint32_t context);

    juce::String m_folder;
    size_t m_index = 0;
    std::vector<std::unique_ptr<Entry>> m_entries;
    SnapshotRecordList m_records;
    ISnapshotSavePrompts* m_prompts = nullptr;
    juce::File m_written;
};
