#include "manager/tabs/snapshot/SnapshotComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "manager/tabs/snapshot/PopupRecall.h"
#include "manager/tabs/snapshot/PopupStore.h"
#include "manager/widgets/BaseDialogWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

SnapshotRename RenameSnapshotFile(const juce::File& file, const juce::String& name)
{
    SnapshotRename result;
    result.renamed = file;
    if (name.trim().isEmpty()) {
        result.message = "The name is empty.";
        return result;
    }
    if (name.containsChar('/') || name.containsChar('\\')) {
        result.message = "A name cannot hold \"/\" or \"\\\".";
        return result;
    }
    if (name.contains("..")) {
        result.message = "A name cannot hold \"..\".";
        return result;
    }
    // Such a file would be hidden from the list.
    if (name.startsWithChar('.') || name.startsWithChar('~')) {
        result.message = "A name cannot start with \".\" or \"~\".";
        return result;
    }
    const juce::File folder = file.getParentDirectory();
    const juce::File target(folder.getFullPathName() + "/" + name + file.getFileExtension());
    if (target.getParentDirectory() != folder) {
        result.message = "A name cannot leave the snapshot folder.";
        return result;
    }
    if (target == file) {
        result.done = true;
        return result;
    }
    if (target.exists()) {
        result.message = "A snapshot named \"" + name + "\" already exists.";
        return result;
    }
    const std::string from = file.getFullPathName().toStdString(), to = target.getFullPathName().toStdString();
    // One rename, which fails rather than replace a file that appeared since the check; a file
    // system that cannot refuse so gets the plain rename.
    int status = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (status != 0 && (errno == EINVAL || errno == ENOSYS))
        status = std::rename(from.c_str(), to.c_str());
    if (status != 0) {
        result.message = "The file could not be renamed: " + juce::String(std::strerror(errno)) + ".";
        return result;
    }
    result.done = true;
    result.renamed = target;
    return result;
}

SnapshotFileComponent::SnapshotFileComponent(const juce::File& file_, MessengerListener* messenger)
    : BaseSurfaceComponent(true, false, kType, 0, kWidth, false, file_.getFileNameWithoutExtension(), {}, {}, true,
                           messenger),
      file(file_)
{
    SetBubbleAction(true, kActionRestore);
    SetBubbleAction(true, kActionRename);
    SetBubbleAction(true, kActionDelete);
    // Dragging on the editor must not drag the item.
    editor.getProperties().set("NODRAG", true);
    editor.addListener(this);
    addChildComponent(editor);
    // The base laid the item out before the editor was there.
    resized();
}

SnapshotFileComponent::~SnapshotFileComponent() { editor.removeListener(this); }

template <class Fn>
void SnapshotFileComponent::Notify(Fn fn)
{
    // The last added hears first; a listener may rebuild the surface, so work on a copy.
    const auto copy = listeners;
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
        fn(**it);
}

bool SnapshotFileComponent::OnBubbleAction(int code)
{
    switch (code) {
    case kActionRestore:
        Notify([this](SnapshotFileComponentListener& l) { l.OnSnapshotRestoreRequested(this); });
        return true;
    case kActionRename:
        editor.setText(file.getFileNameWithoutExtension(), false);
        resized();
        editor.setVisible(true);
        editor.toFront(false);
        editor.selectAll();
        if (editor.isShowing())
            editor.grabKeyboardFocus();
        return true;
    case kActionDelete:
        if (PopupAlert::Show("Are you sure?", "Yes", PopupAlert::kQuestion,
                             "Delete file " + file.getFileNameWithoutExtension(), "No", "Confirm file deletion",
                             "Cancel file deletion") == BaseDialogWindow::kResultConfirm) {
            file.deleteFile();
            Notify([this](SnapshotFileComponentListener& l) { l.OnSnapshotFileDeleted(this); });
        }
        return true;
    default:
        return false;
    }
}

void SnapshotFileComponent::resized()
{
    BaseSurfaceComponent::resized();
    // Over the name, across the text area of the header.
    editor.setBounds(GetTextLeft(), (getHeight() - kEditorHeight) / 2, juce::jmax(0, GetTextRight() - GetTextLeft()),
                     kEditorHeight);
}

void SnapshotFileComponent::textEditorReturnKeyPressed(juce::TextEditor&)
{
    const juce::String text = editor.getText();
    // Hidden first: the alert below takes the focus, which would cancel the rename again.
    editor.setVisible(false);
    const SnapshotRename result = RenameSnapshotFile(file, text);
    if (!result.done) {
        // The old name stays, on the file and on the item.
        editor.setText(file.getFileNameWithoutExtension(), false);
        PopupAlert::Show(result.message + "\nThe snapshot keeps the name \"" + file.getFileNameWithoutExtension() +
                             "\".",
                         "Ok", PopupAlert::kWarning, kRenameAlertTitle);
        return;
    }
    if (result.renamed == file)
        return;
    file = result.renamed;
    SetName(file.getFileNameWithoutExtension());
    Notify([this](SnapshotFileComponentListener& l) { l.OnSnapshotFileRenamed(this); });
}

void SnapshotFileComponent::CancelRename()
{
    editor.setText(file.getFileNameWithoutExtension(), false);
    editor.setVisible(false);
}

SnapshotComponent::SnapshotComponent(CVESKCore* engine, bool developer)
    : BaseTabComponent(true, kHelpPageId, false, true, engine, developer)
{
    setName(kSurfaceName);
}

SnapshotComponent::~SnapshotComponent() { Reset(); }

juce::File SnapshotComponent::GetQuickSavesFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile(kFolderName)
        .getChildFile(kQuickSaves);
}

void SnapshotComponent::Initialise()
{
    CreateSnapshotDevice();
    const juce::File dir = GetQuickSavesFolder();
    folder = dir.getFullPathName();
    if (!dir.isDirectory())
        dir.createDirectory();
    thread.startThread(juce::Thread::Priority::normal);
    list = std::make_unique<juce::DirectoryContentsList>(&filter, thread);
    listing = true;
    list->setDirectory(dir, false, true);
    list->addChangeListener(this);
    // A folder that could not be made is never scanned, so no change would end the listing.
    Rebuild();
}

void SnapshotComponent::CreateSnapshotDevice()
{
    if (!snapshotDevice)
        snapshotDevice = CreateOwnSubDevice(kSubDeviceClass, kSubDeviceName);
}

void SnapshotComponent::Reset()
{
    thread.stopThread(kThreadStopMs);
    if (list)
        list->removeChangeListener(this);
    list.reset();
    listing = false;
    ClearSurface();
}

void SnapshotComponent::Refresh()
{
    if (!list)
        return;
    listing = true;
    list->refresh();
    // Without a folder to scan the list is already final.
    Rebuild();
}

void SnapshotComponent::changeListenerCallback(juce::ChangeBroadcaster*) { Rebuild(); }

void SnapshotComponent::Rebuild()
{
    // While the thread scans, the list is partial and changes under every read; the items stay as
    // they are until the scan has ended, which always sends one more change.
    if (!list || list->isStillLoading())
        return;
    listing = false;

    std::vector<juce::File> files;
    for (int i = 0, n = list->getNumFiles(); i < n; ++i)
        files.push_back(list->getFile(i));

    // An item whose file is still there stays as it is, with a rename or a bubble it may have
    // open; items whose file has gone are removed, and new files get an item after the one of the
    // file before them.
    bool changed = false;
    std::vector<SnapshotFileComponent*> items = GetFileItems();
    for (auto*& item : items)
        if (std::find(files.begin(), files.end(), item->GetFile()) == files.end()) {
            delete item;
            item = nullptr;
            changed = true;
        }
    SnapshotFileComponent* previous = nullptr;
    for (const juce::File& file : files) {
        auto kept = std::find_if(items.begin(), items.end(),
                                 [&](SnapshotFileComponent* item) { return item && item->GetFile() == file; });
        if (kept != items.end()) {
            previous = *kept;
            continue;
        }
        auto* item = new SnapshotFileComponent(file, this);
        item->AddListener(this);
        if (previous)
            InsertItem(previous, item);
        else if (GetFirstItem())
            InsertItem(nullptr, item);
        else
            AddTopLevelItem(item);
        previous = item;
        changed = true;
    }
    if (changed)
        CenterView();
}

std::vector<SnapshotFileComponent*> SnapshotComponent::GetFileItems() const
{
    std::vector<SnapshotFileComponent*> items;
    ForEachItem([&](BaseSurfaceComponent& item) {
        if (auto* f = dynamic_cast<SnapshotFileComponent*>(&item))
            items.push_back(f);
        return true;
    });
    return items;
}

void SnapshotComponent::OnSideButton(int code)
{
    if (code != SideButtonBarComponent::kCodeSnapshot) {
        BaseTabComponent::OnSideButton(code);
        return;
    }
    {
        PopupStore store(GetEngine(), folder);
        store.Start();
    }
    Refresh();
}

void SnapshotComponent::OnSnapshotRestoreRequested(SnapshotFileComponent* item)
{
    const juce::String path = item->GetFile().getFullPathName();
    {
        PopupRecall recall(GetEngine(), path);
        recall.Start();
    }
    RefreshLater();
}

void SnapshotComponent::RefreshLater()
{
    // The item that asked is still on the call stack: rebuild once its action has returned.
    juce::Component::SafePointer<SnapshotComponent> self(this);
    juce::MessageManager::callAsync([self] {
        if (self)
            self->Refresh();
    });
}
