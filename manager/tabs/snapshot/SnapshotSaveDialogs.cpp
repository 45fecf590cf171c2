/*
 * Implements the save prompts with the manager's alert and an injectable file chooser. An empty
 * chooser given to the constructor is replaced by the system's modal save chooser.
 */
#include "manager/tabs/snapshot/SnapshotSaveDialogs.h"

#include "manager/widgets/BaseDialogWindow.h"

namespace {

std::optional<std::filesystem::path> RunSystemChooser(const juce::String& title, const juce::File& folder,
                                                      const juce::String& filter)
{
    juce::FileChooser chooser(title, folder, filter);
    // Passing true makes the system chooser warn before overwriting an existing file; a cancel
    // gives nullopt.
    if (!chooser.browseForFileToSave(true))
        return std::nullopt;
    return std::filesystem::path(chooser.getResult().getFullPathName().toStdString());
}

} // namespace

SnapshotSaveDialogs::SnapshotSaveDialogs(Chooser chooser)
    : m_chooser(chooser ? std::move(chooser) : Chooser(RunSystemChooser))
{
}

bool SnapshotSaveDialogs::ConfirmOverwrite(const std::filesystem::path& path)
{
    // Only the confirm result counts as yes, so any other way of closing the alert refuses the
    // overwrite.
    return PopupAlert::Show(juce::String::fromUTF8(SnapshotOverwriteMessage(path).c_str()), kSnapshotOverwriteYes,
                            PopupAlert::kQuestion, kSnapshotOverwriteTitle, kSnapshotOverwriteNo,
                            kSnapshotOverwriteYesTooltip, kSnapshotOverwriteNoTooltip) == BaseDialogWindow::kResultConfirm;
}

std::optional<std::filesystem::path> SnapshotSaveDialogs::ChooseFile()
{
    // The chooser always starts in the process's current working directory.
    return m_chooser(kSnapshotChooserTitle, juce::File::getCurrentWorkingDirectory(), kSnapshotChooserFilter);
}
