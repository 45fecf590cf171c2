#pragma once
// The Snapshot tab: the snapshot files of the QuickSaves folder as surface items, a side button
// that takes a new snapshot, and restore, rename and delete on each file item. The folder is
// listed on a thread of its own; once a scan has ended, the items follow it on the message thread
// (an item whose file is still there is kept as it is), so files added or removed by another
// program show up without user action and a rename in progress survives a rescan.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/BaseTabComponent.h"

class CLocalDevice;
class SnapshotFileComponent;

// How a file item reports to its owner.
class SnapshotFileComponentListener {
public:
    virtual ~SnapshotFileComponentListener() = default;
    virtual void OnSnapshotFileDeleted(SnapshotFileComponent* item) = 0;
    virtual void OnSnapshotFileRenamed(SnapshotFileComponent* item) = 0;
    virtual void OnSnapshotRestoreRequested(SnapshotFileComponent* item) = 0;
};

// Renames a snapshot file within its folder to `name` and the snapshot extension, by one rename
// of the file system that never replaces another file. A name that is empty, holds a path
// separator or "..", starts with "." or "~" (hidden from the list), or names a file that exists
// is refused; a refused or failed rename leaves
// the file as it was. `message` says why it did not happen; `renamed` is the file's new place.
struct SnapshotRename {
    bool done = false;
    juce::String message;
    juce::File renamed;
};
SnapshotRename RenameSnapshotFile(const juce::File& file, const juce::String& name);

class SnapshotFileComponent : public BaseSurfaceComponent, public juce::TextEditor::Listener {
public:
    static constexpr int kType = 9;
    static constexpr int kWidth = 400;
    static constexpr int kEditorHeight = 22;
    static constexpr int kActionRestore = 12;
    static constexpr int kActionRename = 13;
    static constexpr int kActionDelete = 14;
    static constexpr const char* kRenameAlertTitle = "Rename snapshot";

    SnapshotFileComponent(const juce::File& file, MessengerListener* messenger);
    ~SnapshotFileComponent() override;

    void AddListener(SnapshotFileComponentListener* listener) { listeners.push_back(listener); }
    const juce::File& GetFile() const { return file; }
    juce::TextEditor& GetEditor() { return editor; }

    bool OnBubbleAction(int code) override;
    void resized() override;

    void textEditorReturnKeyPressed(juce::TextEditor&) override;
    void textEditorEscapeKeyPressed(juce::TextEditor&) override { CancelRename(); }
    void textEditorFocusLost(juce::TextEditor&) override { CancelRename(); }

private:
    template <class Fn>
    void Notify(Fn fn);
    void CancelRename();

    juce::File file;
    juce::TextEditor editor;
    std::vector<SnapshotFileComponentListener*> listeners; // not owned
};

class SnapshotComponent : public BaseTabComponent,
                          public juce::ChangeListener,
                          public SnapshotFileComponentListener {
public:
    static constexpr const char* kTabName = "Snapshot";
    static constexpr const char* kSurfaceName = "SNAPSHOTTAB";
    static constexpr const char* kHelpPageId = "SNAPSHOTTAB";
    // The tab's own device on the network, below the manager's device.
    static constexpr uint16_t kSubDeviceClass = 0x1005;
    static constexpr const char* kSubDeviceName = "Snapshot";
    static constexpr const char* kFolderName = "Zelvor Manager";
    static constexpr const char* kQuickSaves = "QuickSaves";
    // Long enough for the listing thread to finish its step: a thread JUCE has to kill may die
    // holding a lock the rest of the process still needs.
    static constexpr int kThreadStopMs = 5000;

    SnapshotComponent(CVESKCore* engine, bool developer);
    ~SnapshotComponent() override;

    // The user's application-data folder / "Zelvor Manager" / "QuickSaves".
    static juce::File GetQuickSavesFolder();

    void Initialise() override;
    void Reset() override;
    void Refresh() override;
    void OnDeviceDisappeared(const ZVNS::DeviceID&) override {}
    void OnDeviceDeclared(RemoteDevice*) override {}
    void OnLearnMode(bool, const ZVNS::Endpoint&) override {}
    void HandleTabMessage(MessengerBaseMessage&) override {}
    void OnSideButton(int code) override;

    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void OnSnapshotFileDeleted(SnapshotFileComponent*) override { RefreshLater(); }
    void OnSnapshotFileRenamed(SnapshotFileComponent*) override {}
    void OnSnapshotRestoreRequested(SnapshotFileComponent* item) override;

    // True from a rescan until its result is on the surface: while the thread scans and until the
    // change that ends the scan has been handled.
    bool IsListing() const { return listing; }
    std::vector<SnapshotFileComponent*> GetFileItems() const;
    // Null before set-up or without an engine.
    CLocalDevice* GetSnapshotDevice() const { return snapshotDevice; }

private:
    void CreateSnapshotDevice();
    void Rebuild();
    void RefreshLater();

    juce::TimeSliceThread thread{"DirectoryListThread"};
    juce::WildcardFileFilter filter{"*.zvs", {}, "QuickSnapshot files"};
    juce::String folder;
    std::unique_ptr<juce::DirectoryContentsList> list;
    bool listing = false;
    CLocalDevice* snapshotDevice = nullptr; // the engine's; kept for the tab's life
};
