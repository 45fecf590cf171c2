#pragma once
// The questions a snapshot save puts to the user, as the manager's dialogs: the overwrite alert
// and the file chooser. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "manager/views/snapshot/SnapshotFile.h"

class SnapshotSaveDialogs : public ISnapshotSavePrompts {
public:
    // The chooser the save falls back to (title, start folder, filter); none for cancel.
    using Chooser = std::function<std::optional<std::filesystem::path>(const juce::String& title,
                                                                       const juce::File& folder,
                                                                       const juce::String& filter)>;

    // Without a chooser the system's save chooser runs modally, with its own overwrite warning.
    explicit SnapshotSaveDialogs(Chooser chooser = {});

    bool ConfirmOverwrite(const std::filesystem::path& path) override;
    std::optional<std::filesystem::path> ChooseFile() override;

private:
    Chooser m_chooser;
};
