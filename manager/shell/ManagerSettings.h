#pragma once
// The manager's user settings: one process-wide juce::ApplicationProperties whose user settings
// file ("Zelvor Manager.settings", JUCE's XML properties format) holds every key below, and the
// command-line switches. The application object opens the settings at start and closes them at
// shutdown; outside that span getters answer the defaults and setters do nothing. A settings file
// that cannot be read (truncated, garbage, nested too deeply) is kept aside beside itself
// (".damaged", then ".damaged.2", ...) before anything reads it, a notice says so, and the
// defaults are used.
//
// Thread safety: getters may be called from engine threads as well as the GUI thread (the
// properties file locks every read and write); Open and Close run on the GUI thread.
#include <juce_data_structures/juce_data_structures.h>

namespace ManagerSettings {

constexpr const char* kApplicationName = "Zelvor Manager";
constexpr const char* kFileNameSuffix = "settings";
constexpr const char* kMacLibrarySubFolder = "Preferences";
constexpr int kSaveDelayMs = 1000;

// The storage parameters of the settings file.
juce::PropertiesFile::Options GetStorageOptions();

constexpr const char* kDamagedSuffix = ".damaged";
constexpr int kMaxDamagedCopies = 16;
// Larger than any settings file the manager writes.
constexpr juce::int64 kMaxFileBytes = 4 << 20;
constexpr const char* kDamagedTitle = "Settings file damaged";

// The settings file for the storage options of the current user.
juce::File GetSettingsFile();
// Keeps a settings file that cannot be read aside; "" when there is none, else the notice's text.
juce::String SetDamagedFileAside();

// Sets a damaged settings file aside, then creates the process-wide ApplicationProperties (the
// file itself opens on first use).
void Open();
// Saves pending changes, then deletes the settings files and the ApplicationProperties.
void Close();
// Null outside Open..Close.
juce::ApplicationProperties* GetApplicationProperties();

template <class T>
struct Key {
    const char* name;
    T defaultValue;
};

inline constexpr Key<int> kLatestTab{"LatestTab", 4}; // the Support tab
inline constexpr Key<int> kVESKGroups{"VESKGroups", int(0x80000000u)}; // the super-group
inline constexpr Key<bool> kInfoShowNoEthernet{"Info_ShowNoEthernet", true};
inline constexpr Key<bool> kCheckFirmwareUpdate{"CheckFirmwareUpdate", true};
inline constexpr Key<bool> kStartupCheckUpdate{"Startup_CheckUpdate", true};
inline constexpr Key<bool> kHelpEnableTips{"Help_EnableTips", true};
inline constexpr Key<const char*> kTipKeysToHide{"Tip_KeysToHide", ""};
inline constexpr Key<const char*> kHelpKeysToHide{"Help_KeysToHide", ""};
inline constexpr Key<bool> kHelpEnableBubbles{"Help_EnableBubbles", true};
inline constexpr Key<bool> kHelpEnabled{"HelpEnabled", true};
inline constexpr Key<bool> kDisplayEnableSharedDisplay{"Display_EnableSharedDisplay", true};
inline constexpr Key<bool> kEditorSliderYEnabled{"Editor_SliderYEnabled", true};
inline constexpr Key<bool> kEditorShowAdminParams{"Editor_ShowAdminParams", false};
inline constexpr Key<bool> kAdvancedEnableDupChg{"Advanced_EnableDupChg", false};
inline constexpr Key<bool> kAdvancedEnableGroups{"Advanced_EnableGroups", false};
inline constexpr Key<int> kSnapshotRestoreMode{"Snapshot_RestoreMode", 0};
inline constexpr Key<const char*> kMainWindowPos{"mainWindowPos", ""};

int Get(const Key<int>& key);
bool Get(const Key<bool>& key);
juce::String Get(const Key<const char*>& key);
void Set(const Key<int>& key, int value);
void Set(const Key<bool>& key, bool value);
void Set(const Key<const char*>& key, const juce::String& value);

} // namespace ManagerSettings

// One getter and one setter per key.
int GetLatestTab();
void SetLatestTab(int index);
int GetVESKGroups();
void SetVESKGroups(int mask);
bool GetInfoShowNoEthernet();
void SetInfoShowNoEthernet(bool on);
bool GetCheckFirmwareUpdate();
void SetCheckFirmwareUpdate(bool on);
bool GetStartupCheckUpdate();
void SetStartupCheckUpdate(bool on);
bool GetHelpEnableTips();
void SetHelpEnableTips(bool on);
juce::String GetTipKeysToHide();
void SetTipKeysToHide(const juce::String& keys);
juce::String GetHelpKeysToHide();
void SetHelpKeysToHide(const juce::String& keys);
bool GetHelpEnableBubbles();
void SetHelpEnableBubbles(bool on);
bool GetHelpEnabled();
void SetHelpEnabled(bool on);
bool GetDisplayEnableSharedDisplay();
void SetDisplayEnableSharedDisplay(bool on);
bool GetEditorSliderYEnabled();
void SetEditorSliderYEnabled(bool on);
bool GetEditorShowAdminParams();
void SetEditorShowAdminParams(bool on);
bool GetAdvancedEnableDupChg();
void SetAdvancedEnableDupChg(bool on);
bool GetAdvancedEnableGroups();
void SetAdvancedEnableGroups(bool on);
int GetSnapshotRestoreMode();
void SetSnapshotRestoreMode(int mode);
juce::String GetMainWindowPos();
void SetMainWindowPos(const juce::String& state);

// Command-line switches: a switch is on when its text occurs anywhere in the command line, also
// inside a longer parameter.
constexpr const char* kSwitchDeveloper = "-developer";
constexpr const char* kSwitchMinimised = "-min";
constexpr const char* kSwitchNoPopup = "-nopopup";
constexpr const char* kSwitchForceFirmwareUpgrade = "-forcefu";
constexpr const char* kSwitchTestSoftwareUpgrade = "-testsu";

struct ManagerSwitches {
    bool developer = false;
    bool minimised = false;
    bool noPopup = false;
    bool forceFirmwareUpgrade = false;
    bool testSoftwareUpgrade = false;

    static bool IsOn(const juce::String& commandLine, const char* switchText);
    static ManagerSwitches FromCommandLine(const juce::String& commandLine);
};
