/*
 * Wraps one process-wide juce::ApplicationProperties behind a mutex. Open first checks the
 * settings file and sets a damaged one aside, then creates the properties object. The typed Get
 * and Set overloads go through UserSettings, which answers null before Open and after Close, so
 * getters fall back to the key's default and setters do nothing. The per-key functions forward a
 * fixed Key to these overloads, and the command-line switches are read by substring search.
 */
#include "manager/shell/ManagerSettings.h"

#include <memory>
#include <mutex>

#include "manager/shell/ManagerNotices.h"
#include "manager/shell/MarkupText.h"
#include "platform/base/FileAccess.h"

namespace ManagerSettings {
namespace {

std::unique_ptr<juce::ApplicationProperties> g_properties;
// ApplicationProperties opens its user file lazily without a lock of its own, and the first
// getter may run on an engine thread while the GUI thread reads another key.
std::mutex g_openLock;

juce::PropertiesFile* UserSettings()
{
    // The lock covers getUserSettings, which opens the user file on its first call.
    std::lock_guard<std::mutex> lock(g_openLock);
    return g_properties ? g_properties->getUserSettings() : nullptr;
}

} // namespace

juce::PropertiesFile::Options GetStorageOptions()
{
    // The same options serve the damage check and the properties object, so the file checked and
    // set aside is the one JUCE reads.
    juce::PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = kFileNameSuffix;
    options.folderName = "";
    options.osxLibrarySubFolder = kMacLibrarySubFolder;
    options.commonToAllUsers = false;
    // Key names compare case-sensitively, so "mainWindowPos" and "MainWindowPos" are different
    // keys; with the 1000 ms delay, a change is written out about a second after it is made.
    options.ignoreCaseOfKeyNames = false;
    options.millisecondsBeforeSaving = kSaveDelayMs;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

juce::File GetSettingsFile() { return GetStorageOptions().getDefaultFile(); }

juce::String SetDamagedFileAside()
{
    const juce::File file = GetSettingsFile();
    // The checks run cheapest first. A missing file is not damage and gives "". A file above
    // kMaxFileBytes (4 << 20, that is 4194304 bytes) is refused without being read. Otherwise the
    // bytes are loaded and checked.
    if (!file.existsAsFile())
        return {};
    juce::String reason;
    if (file.getSize() > kMaxFileBytes)
        reason = "it is far too large";
    else
    {
        juce::MemoryBlock bytes;
        reason = file.loadFileAsData(bytes) ? MarkupText::CheckSettingsBytes(bytes.getData(), bytes.getSize())
                                           : juce::String("it cannot be read");
    }
    // CheckSettingsBytes answers the reason, and empty means the bytes passed, which ends the
    // check with "".
    if (reason.isEmpty())
        return {};
    std::string keptAs;
    // On success keptAs holds the name used for the kept copy; on failure the notice says the
    // defaults are used and that saving will replace the file.
    if (!ZPlatform::KeepFileAside(file.getFullPathName().toStdString(), kDamagedSuffix, kMaxDamagedCopies, keptAs))
        return "The settings file " + file.getFullPathName() + " cannot be read (" + reason +
               ") and could not be kept aside: default settings are used, and saving them replaces it.";
    return "The settings file could not be read (" + reason + "): it is kept as " + juce::String(keptAs) +
           ", and the default settings are used.";
}

void Open()
{
    // Before JUCE reads the file: its parser would recurse without limit on a deeply nested one.
    const juce::String damaged = SetDamagedFileAside();
    // Posted while no window may exist yet, so ManagerNotices holds it until a sink is set.
    if (damaged.isNotEmpty())
        ManagerNotices::Post(kDamagedTitle, damaged);
    std::lock_guard<std::mutex> lock(g_openLock);
    // The user file is not opened here; the first UserSettings call opens it.
    g_properties = std::make_unique<juce::ApplicationProperties>();
    g_properties->setStorageParameters(GetStorageOptions());
}

void Close()
{
    std::lock_guard<std::mutex> lock(g_openLock);
    // Close without Open, or a second Close, does nothing.
    if (!g_properties)
        return;
    // Each file saves what is pending as it goes.
    g_properties->closeFiles();
    // From here on, getters answer the defaults and setters drop their values.
    g_properties.reset();
}

juce::ApplicationProperties* GetApplicationProperties()
{
    std::lock_guard<std::mutex> lock(g_openLock);
    return g_properties.get();
}

int Get(const Key<int>& key)
{
    juce::PropertiesFile* file = UserSettings();
    // The key's default is answered both while the settings are closed and when the key is absent
    // from the file.
    return file ? file->getIntValue(key.name, key.defaultValue) : key.defaultValue;
}

bool Get(const Key<bool>& key)
{
    juce::PropertiesFile* file = UserSettings();
    return file ? file->getBoolValue(key.name, key.defaultValue) : key.defaultValue;
}

juce::String Get(const Key<const char*>& key)
{
    juce::PropertiesFile* file = UserSettings();
    // Converting the C-string default gives both branches the same return type.
    return file ? file->getValue(key.name, key.defaultValue) : juce::String(key.defaultValue);
}

void Set(const Key<int>& key, int value)
{
    // While closed, the value is dropped, not kept for a later Open.
    if (juce::PropertiesFile* file = UserSettings())
        file->setValue(key.name, value);
}

void Set(const Key<bool>& key, bool value)
{
    if (juce::PropertiesFile* file = UserSettings())
        file->setValue(key.name, value);
}

void Set(const Key<const char*>& key, const juce::String& value)
{
    if (juce::PropertiesFile* file = UserSettings())
        file->setValue(key.name, value);
}

} // namespace ManagerSettings

using namespace ManagerSettings;

// Each forwards a fixed Key, whose default applies until a value is stored; GetLatestTab answers 4
// until then.
int GetLatestTab() { return Get(kLatestTab); }
void SetLatestTab(int index) { Set(kLatestTab, index); }
int GetVESKGroups() { return Get(kVESKGroups); }
void SetVESKGroups(int mask) { Set(kVESKGroups, mask); }
bool GetInfoShowNoEthernet() { return Get(kInfoShowNoEthernet); }
void SetInfoShowNoEthernet(bool on) { Set(kInfoShowNoEthernet, on); }
bool GetCheckFirmwareUpdate() { return Get(kCheckFirmwareUpdate); }
void SetCheckFirmwareUpdate(bool on) { Set(kCheckFirmwareUpdate, on); }
bool GetStartupCheckUpdate() { return Get(kStartupCheckUpdate); }
void SetStartupCheckUpdate(bool on) { Set(kStartupCheckUpdate, on); }
bool GetHelpEnableTips() { return Get(kHelpEnableTips); }
void SetHelpEnableTips(bool on) { Set(kHelpEnableTips, on); }
juce::String GetTipKeysToHide() { return Get(kTipKeysToHide); }
void SetTipKeysToHide(const juce::String& keys) { Set(kTipKeysToHide, keys); }
juce::String GetHelpKeysToHide() { return Get(kHelpKeysToHide); }
void SetHelpKeysToHide(const juce::String& keys) { Set(kHelpKeysToHide, keys); }
bool GetHelpEnableBubbles() { return Get(kHelpEnableBubbles); }
void SetHelpEnableBubbles(bool on) { Set(kHelpEnableBubbles, on); }
bool GetHelpEnabled() { return Get(kHelpEnabled); }
void SetHelpEnabled(bool on) { Set(kHelpEnabled, on); }
bool GetDisplayEnableSharedDisplay() { return Get(kDisplayEnableSharedDisplay); }
void SetDisplayEnableSharedDisplay(bool on) { Set(kDisplayEnableSharedDisplay, on); }
bool GetEditorSliderYEnabled() { return Get(kEditorSliderYEnabled); }
void SetEditorSliderYEnabled(bool on) { Set(kEditorSliderYEnabled, on); }
bool GetEditorShowAdminParams() { return Get(kEditorShowAdminParams); }
void SetEditorShowAdminParams(bool on) { Set(kEditorShowAdminParams, on); }
bool GetAdvancedEnableDupChg() { return Get(kAdvancedEnableDupChg); }
void SetAdvancedEnableDupChg(bool on) { Set(kAdvancedEnableDupChg, on); }
bool GetAdvancedEnableGroups() { return Get(kAdvancedEnableGroups); }
void SetAdvancedEnableGroups(bool on) { Set(kAdvancedEnableGroups, on); }
int GetSnapshotRestoreMode() { return Get(kSnapshotRestoreMode); }
void SetSnapshotRestoreMode(int mode) { Set(kSnapshotRestoreMode, mode); }
juce::String GetMainWindowPos() { return Get(kMainWindowPos); }
void SetMainWindowPos(const juce::String& state) { Set(kMainWindowPos, state); }

bool ManagerSwitches::IsOn(const juce::String& commandLine, const char* switchText)
{
    // A case-sensitive substring test: "-minimised" also turns the minimised switch on, and "-MIN"
    // does not.
    return commandLine.contains(switchText);
}

ManagerSwitches ManagerSwitches::FromCommandLine(const juce::String& commandLine)
{
    // Each switch is tested on its own, so the order of the switches and any repeats in the
    // command line make no difference.
    ManagerSwitches s;
    s.developer = IsOn(commandLine, kSwitchDeveloper);
    s.minimised = IsOn(commandLine, kSwitchMinimised);
    s.noPopup = IsOn(commandLine, kSwitchNoPopup);
    s.forceFirmwareUpgrade = IsOn(commandLine, kSwitchForceFirmwareUpgrade);
    s.testSoftwareUpgrade = IsOn(commandLine, kSwitchTestSoftwareUpgrade);
    return s;
}
