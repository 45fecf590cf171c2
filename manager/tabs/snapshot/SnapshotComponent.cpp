#include "manager/tabs/snapshot/SnapshotComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "manager/tabs/snapshot/PopupRecall.h"
#include "manager/tabs/snapshot/PopupStore.h"
#include "manager/widgets/BaseDialogWindow.h"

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
        editor.setVisible(true);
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
    editor.setBounds(0, (getHeight() - kEditorHeight) / 2, getWidth(), kEditorHeight);
}

void SnapshotFileComponent::textEditorReturnKeyPressed(juce::TextEditor&)
{
    const juce::String text = editor.getText();
    const juce::File target = file.getParentDirectory().getChildFile(text + ".zvs");
    SetName(text);
    editor.setVisible(false);
    // A file of that name stays as it is, and so does this one.
    if (target.exists() || text.isEmpty())
        return;
    if (file.copyFileTo(target)) {
        file.deleteFile();
        file = target;
        Notify([this](SnapshotFileComponentListener& l) { l.OnSnapshotFileRenamed(this); });
    }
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
    list->setDirectory(dir, false, true);
    list->addChangeListener(this);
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
    ClearSurface();
}

void SnapshotComponent::Refresh()
{
    if (list)
        list->refresh();
    Rebuild();
}

void SnapshotComponent::changeListenerCallback(juce::ChangeBroadcaster*) { Rebuild(); }

void SnapshotComponent::Rebuild()
{
    ClearSurface();
    if (!list)
        return;
    for (int i = 0; i < list->getNumFiles(); ++i) {
        auto* item = new SnapshotFileComponent(list->getFile(i), this);
        item->AddListener(this);
        AddTopLevelItem(item);
    }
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
