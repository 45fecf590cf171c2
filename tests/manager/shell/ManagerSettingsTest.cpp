// User settings: the table's defaults under an empty HOME, the file they are saved to, values
// surviving a restart, the closed state, and the command-line switches.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ManagerHome.h"
#include "manager/shell/ManagerNotices.h"
#include "manager/shell/ManagerSettings.h"

namespace {

using Settings = ManagerHome;

// Every key: its getter's value as text, the default as text, and a setter of a value unlike it.
struct KeyCase {
    // The key's name as it appears in the settings file.
    const char* key;
    // Reads the value through its public getter and renders it as text for comparison.
    std::function<juce::String()> get;
    const char* defaultText;
    // Stores a value that differs from the default, so reading it back proves it was kept.
    std::function<void()> setOther;
    const char* otherText;
};

// Builds a fresh list on each call; the lambdas call the global getters and setters, so they act
// on whatever settings are open at that moment.
std::vector<KeyCase> AllKeys()
{
    // Booleans render as "1" and "0", so every key compares as text.
    auto b = [](bool v) { return juce::String(v ? "1" : "0"); };
    return {
        {"LatestTab", [] { return juce::String(GetLatestTab()); }, "4", [] { SetLatestTab(2); }, "2"},
        {"VESKGroups", [] { return juce::String::toHexString(GetVESKGroups()); }, "80000000",
         [] { SetVESKGroups(0x80000005); }, "80000005"},
        {"Info_ShowNoEthernet", [=] { return b(GetInfoShowNoEthernet()); }, "1", [] { SetInfoShowNoEthernet(false); }, "0"},
        {"CheckFirmwareUpdate", [=] { return b(GetCheckFirmwareUpdate()); }, "1", [] { SetCheckFirmwareUpdate(false); }, "0"},
        {"Startup_CheckUpdate", [=] { return b(GetStartupCheckUpdate()); }, "1", [] { SetStartupCheckUpdate(false); }, "0"},
        {"Help_EnableTips", [=] { return b(GetHelpEnableTips()); }, "1", [] { SetHelpEnableTips(false); }, "0"},
        {"Tip_KeysToHide", [] { return GetTipKeysToHide(); }, "", [] { SetTipKeysToHide("3;1"); }, "3;1"},
        {"Help_KeysToHide", [] { return GetHelpKeysToHide(); }, "", [] { SetHelpKeysToHide("EDITTAB"); }, "EDITTAB"},
        {"Help_EnableBubbles", [=] { return b(GetHelpEnableBubbles()); }, "1", [] { SetHelpEnableBubbles(false); }, "0"},
        {"HelpEnabled", [=] { return b(GetHelpEnabled()); }, "1", [] { SetHelpEnabled(false); }, "0"},
        {"Display_EnableSharedDisplay", [=] { return b(GetDisplayEnableSharedDisplay()); }, "1",
         [] { SetDisplayEnableSharedDisplay(false); }, "0"},
        {"Editor_SliderYEnabled", [=] { return b(GetEditorSliderYEnabled()); }, "1", [] { SetEditorSliderYEnabled(false); }, "0"},
        {"Editor_ShowAdminParams", [=] { return b(GetEditorShowAdminParams()); }, "0", [] { SetEditorShowAdminParams(true); }, "1"},
        {"Advanced_EnableDupChg", [=] { return b(GetAdvancedEnableDupChg()); }, "0", [] { SetAdvancedEnableDupChg(true); }, "1"},
        {"Advanced_EnableGroups", [=] { return b(GetAdvancedEnableGroups()); }, "0", [] { SetAdvancedEnableGroups(true); }, "1"},
        {"Snapshot_RestoreMode", [] { return juce::String(GetSnapshotRestoreMode()); }, "0", [] { SetSnapshotRestoreMode(1); }, "1"},
        {"mainWindowPos", [] { return GetMainWindowPos(); }, "", [] { SetMainWindowPos("fs 10 20 640 480"); }, "fs 10 20 640 480"},
    };
}

// Reads the whole file; a missing file gives an empty string, because the failed stream yields no
// characters.
std::string ReadText(const std::filesystem::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Under the fresh HOME, every getter returns its default and reading alone writes no settings
// file.
TEST_F(Settings, FirstStartGivesTheDefaults)
{
    for (const KeyCase& k : AllKeys())
        EXPECT_EQ(k.get(), k.defaultText) << k.key;
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(Settings, StorageOptions)
{
    // The options the settings are opened with: per user, case-sensitive key names, XML, saved
    // 1000 ms after a change.
    const auto o = ManagerSettings::GetStorageOptions();
    EXPECT_EQ(o.applicationName, "Zelvor Manager");
    EXPECT_EQ(o.filenameSuffix, "settings");
    EXPECT_EQ(o.folderName, "");
    EXPECT_EQ(o.osxLibrarySubFolder, "Preferences");
    EXPECT_FALSE(o.commonToAllUsers);
    EXPECT_FALSE(o.ignoreCaseOfKeyNames);
    EXPECT_EQ(o.millisecondsBeforeSaving, 1000);
    EXPECT_EQ(o.storageFormat, juce::PropertiesFile::storeAsXML);
}

// The values must show at once, reach the file when Close runs before the 1000 ms save delay ends,
// and come back after Open.
TEST_F(Settings, ValuesReachTheFileAtCloseAndComeBack)
{
    for (const KeyCase& k : AllKeys())
        k.setOther();
    for (const KeyCase& k : AllKeys())
        EXPECT_EQ(k.get(), k.otherText) << k.key;

    // Closed before the save delay ran out: closing saves.
    ManagerSettings::Close();
    // Each key must appear as a name attribute in the XML.
    const std::string xml = ReadText(SettingsFile());
    EXPECT_NE(xml.find("<PROPERTIES>"), std::string::npos) << xml;
    for (const KeyCase& k : AllKeys())
        EXPECT_NE(xml.find(std::string("name=\"") + k.key + "\""), std::string::npos) << k.key;

    ManagerSettings::Open();
    for (const KeyCase& k : AllKeys())
        EXPECT_EQ(k.get(), k.otherText) << k.key;
}

TEST_F(Settings, KeyNamesAreCaseSensitiveAndBadValuesConvert)
{
    // The file is written by hand; Close then Open makes the settings read it.
    std::filesystem::create_directories(SettingsFile().parent_path());
    std::ofstream(SettingsFile()) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                     "  <VALUE name=\"latesttab\" val=\"1\"/>\n"
                                     "  <VALUE name=\"Snapshot_RestoreMode\" val=\"abc\"/>\n"
                                     "  <VALUE name=\"Help_EnableTips\" val=\"0\"/>\n</PROPERTIES>\n";
    ManagerSettings::Close();
    ManagerSettings::Open();
    // "latesttab" is a different key from LatestTab, so the default 4 stays.
    EXPECT_EQ(GetLatestTab(), 4);
    // "abc" does not parse and reads as 0, and the read does not fail.
    EXPECT_EQ(GetSnapshotRestoreMode(), 0);
    EXPECT_FALSE(GetHelpEnableTips());
}

TEST_F(Settings, ClosedSettingsAnswerDefaultsAndIgnoreSetters)
{
    // Once closed, the properties object is null, setters are dropped and getters return defaults;
    // reopening shows nothing was stored.
    ManagerSettings::Close();
    EXPECT_EQ(ManagerSettings::GetApplicationProperties(), nullptr);
    SetLatestTab(1);
    SetHelpEnableTips(false);
    EXPECT_EQ(GetLatestTab(), 4);
    EXPECT_TRUE(GetHelpEnableTips());
    ManagerSettings::Open();
    EXPECT_EQ(GetLatestTab(), 4);
}

// Binary mode sends the NUL and high bytes in the test text to the file unchanged.
void WriteText(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST_F(Settings, ADamagedFileIsKeptAsideWithANoticeAndTheDefaultsAreUsed)
{
    // 50000 nested tags, far past any nesting limit the reader allows.
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += "<VALUE>";
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  "
                             "<VALUE name=\"LatestTab\" val=\"2\"/>\n</PROPERTIES>\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // The garbage text gives its length, 10, because it starts with a NUL.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"garbage", std::string("\x00\x7f\xfe junk \x01", 10)},
        {"empty", ""},
        {"too deep", "<PROPERTIES>" + deep},
        {"another document", "<html><p>x</p></html>"},
        // Well-formed XML, but a cut-off UTF-8 sequence, which JUCE's reading walks past.
        {"not UTF-8", "<PROPERTIES><VALUE name=\"LatestTab\" val=\"\xF0\"/></PROPERTIES>"},
        {"entities", "<!DOCTYPE P [<!ENTITY a \"&a;\">]><PROPERTIES><VALUE name=\"LatestTab\" val=\"&a;\"/></PROPERTIES>"},
    };
    // Kept copies are never removed, so they stack up across rounds: the names run .damaged,
    // .damaged.2 and on to .damaged.7 for the seven cases.
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed before writing, so the text lands while nothing is open; TakeHeld drains held
        // notices so the count below sees only this round's.
        ManagerSettings::Close();
        ManagerNotices::TakeHeld();
        WriteText(SettingsFile(), c.text);
        ManagerSettings::Open();
        ++copies;
        // The first copy takes the plain name, the next ones a number.
        const std::filesystem::path kept = SettingsFile().string() + ".damaged" +
                                           (copies == 1 ? std::string() : "." + std::to_string(copies));
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_EQ(ReadText(kept), c.text);
        // The damaged file is moved aside, not copied: nothing is left under the settings name.
        EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
        // With the file set aside, the defaults apply.
        EXPECT_EQ(GetLatestTab(), 4);
        const auto notices = ManagerNotices::TakeHeld();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, "Settings file damaged");
        // The notice names the path of the kept copy.
        EXPECT_TRUE(notices[0].text.contains(juce::String(kept.string()))) << notices[0].text;
        // Saving starts a fresh file that reads back.
        SetLatestTab(1);
        ManagerSettings::Close();
        ManagerSettings::Open();
        EXPECT_EQ(GetLatestTab(), 1);
        // The fresh file reads back cleanly, so no further notice is raised.
        EXPECT_TRUE(ManagerNotices::TakeHeld().empty());
        // Removed so the next round writes its own text to an empty place.
        std::filesystem::remove(SettingsFile());
    }

    // A sound file stays where it is.
    ManagerSettings::Close();
    // A readable file is used where it is: LatestTab reads 2, and no notice is raised.
    WriteText(SettingsFile(), good);
    ManagerSettings::Open();
    EXPECT_EQ(GetLatestTab(), 2);
    EXPECT_TRUE(ManagerNotices::TakeHeld().empty());
}

TEST(ManagerSwitches, SubstringTestsOnTheCommandLine)
{
    struct Case {
        const char* commandLine;
        bool developer, minimised, noPopup, forceFirmwareUpgrade, testSoftwareUpgrade;
    };
    // Each switch is a plain, case-sensitive substring test: "-min" matches inside "-minimal",
    // "-forcefu" and "-testsu" match inside other words, and "-MIN" matches nothing.
    const Case cases[] = {
        {"", false, false, false, false, false},
        {"-developer", true, false, false, false, false},
        {"-min -nopopup", false, true, true, false, false},
        {"-minimal", false, true, false, false, false}, // inside a longer word
        {"x-forcefuy -testsu", false, false, false, true, true},
        {"-Developer -MIN", false, false, false, false, false},
        {"-developer -min -nopopup -forcefu -testsu", true, true, true, true, true},
    };
    for (const Case& c : cases) {
        const auto s = ManagerSwitches::FromCommandLine(c.commandLine);
        EXPECT_EQ(s.developer, c.developer) << c.commandLine;
        EXPECT_EQ(s.minimised, c.minimised) << c.commandLine;
        EXPECT_EQ(s.noPopup, c.noPopup) << c.commandLine;
        EXPECT_EQ(s.forceFirmwareUpgrade, c.forceFirmwareUpgrade) << c.commandLine;
        EXPECT_EQ(s.testSoftwareUpgrade, c.testSoftwareUpgrade) << c.commandLine;
    }
}

} // namespace
